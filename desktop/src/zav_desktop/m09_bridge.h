#pragma once
// The desktop holder of the GPU interpreter of spectrogram-to-audio: the
// one interpreter executable the user picked in the native file dialog.
//
//   M09Bridge m09;
//   Json granted = m09.grant(chosen_path);          // {"id": 32 hex, "name": "bin / python3"}
//   Json answer = m09.check(granted["id"]);          // the probe's record, registered
//
// Interpreter paths come only from the native picker, never from the page's
// envelopes or the service. A grant is kept under an opaque id with the
// file's fingerprint; a new grant replaces the table, so only the latest id
// is valid. A check takes the fingerprint again and refuses a changed file
// before the probe runs; a failed check keeps the grant so that the user can
// check again after fixing the environment.
//
// It also holds the vocoder component archive the user picked to install
// from a file (the Linux release is installed from its archive, never
// downloaded):
//
//   Json picked = m09.grant_archive(chosen_path);    // {"id": 32 hex, "name": "file.zip"}
//   Json status = m09.install_archive(picked["id"]);  // the component's status
//
// The archive's path, like the interpreter's, comes only from the native
// picker; a file changed between the pick and the install is refused, and
// the installer checks its size and digest against the pinned release.
//
// Every refusal is a FileAccessError carrying the zh-CN text and the
// catalogue key as its display descriptor.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_worker/m09_runtime.h"

namespace zav_desktop {

// The failure codes of the GPU check and their catalogue keys.
inline constexpr std::pair<std::string_view, std::string_view> M09_CHECK_TEXTS[] = {
    {zav_worker::m09_runtime::PYTHON_INVALID, "errors.m09.pythonInvalid"},
    {zav_worker::m09_runtime::GPU_UNAVAILABLE, "errors.m09.gpuUnavailable"},
    {zav_worker::m09_runtime::PYTHON_DEPENDENCIES, "errors.m09.pythonDependencies"},
    {zav_worker::m09_runtime::PYTHON_CHANGED, "errors.m09.pythonChanged"},
    {zav_worker::m09_runtime::VOCODER_FAILED, "errors.m09.vocoderTrialFailed"},
    {zav_worker::m09_runtime::PYTHON_CHECK_INCOMPLETE, "errors.m09.pythonCheckIncomplete"},
};
// A check of an id that is not (or no longer) granted.
inline constexpr std::string_view M09_SELECT_ENVIRONMENT = "errors.reconstruction.selectPythonEnvironment";
// The catalogue key of the interpreter dialog's title, and its file filter.
inline constexpr std::string_view M09_PICK_TITLE = "files.pythonPicker";
inline constexpr std::string_view M09_PICK_FILTER = "Python (python python3 python.exe)";
// The vocoder archive dialog's title and filter, and the refusals of an
// install from a file.
inline constexpr std::string_view M09_ARCHIVE_PICK_TITLE = "files.vocoderArchivePicker";
inline constexpr std::string_view M09_ARCHIVE_PICK_FILTER = "ZIP (*.zip)";
inline constexpr std::string_view M09_ARCHIVE_INVALID = "errors.tasks.vocoderArchiveInvalid";
inline constexpr std::string_view M09_ARCHIVE_BUSY = "errors.tasks.vocoderInstallBusy";
inline constexpr std::string_view M09_ARCHIVE_INCOMPLETE = "errors.tasks.vocoderIncomplete";
// Grant ids: random lower-case hexadecimal characters.
inline constexpr std::size_t M09_GRANT_ID_CHARS = 32;

class M09Bridge {
public:
    M09Bridge() = default;
    M09Bridge(const M09Bridge&) = delete;
    M09Bridge& operator=(const M09Bridge&) = delete;

    // Grants the interpreter at `chosen` (from the native dialog): {id, name}.
    nlohmann::json grant(const std::filesystem::path& chosen);
    // Probes and registers the granted interpreter; answers the probe's record.
    nlohmann::json check(const std::string& grant_id,
                         const zav_worker::m09_runtime::ProbeOptions& options = {});

    // Grants the component archive at `chosen` (from the native dialog).
    nlohmann::json grant_archive(const std::filesystem::path& chosen);
    // Installs the vocoder component from the granted archive.
    nlohmann::json install_archive(const std::string& grant_id);

private:
    // The window's thread grants while the task thread checks.
    std::mutex mutex_;
    std::map<std::string, zav_worker::m09_runtime::Fingerprint> grants_;
    std::map<std::string, zav_worker::m09_runtime::Fingerprint> archives_;
};

// Refuses with the table's text and key for a check's failure code; any
// code outside the table with `fallback`'s.
[[noreturn]] void m09_refuse(std::string_view code, std::string_view fallback);

}  // namespace zav_desktop
