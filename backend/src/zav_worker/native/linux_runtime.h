#pragma once
// The Linux runtime profile: which executable runs the science children and
// which files it may rely on, each bound to its SHA-256 digest.
//
// The host names the profile with ZAV_LINUX_RUNTIME_PROFILE. In this program
// the "interpreter" of the profile is our own executable, and the child
// bootstrap is its switch --zav-linux-bootstrap: a child's command line is
//     <interpreter> --zav-linux-bootstrap <profile path> <entry> <request argument>
// and the bootstrap verifies the whole profile again inside the child before
// it dispatches the entry. The bootstrap lives inside the interpreter, so the
// interpreter's digest binds both. Every load verifies every listed file;
// digests are reused while a file's signature is unchanged (digest_cache.h).
//
// Profile (JSON, at most 131,072 bytes):
//   {"schema": "p11-runtime/1", "interpreter": "/abs/zav", "cache": "/abs/folder",
//    "sys_paths": [...absolute folders...], "hashes": {"/abs/file": "<sha256>", ...},
//    "versions": {"zav": "<version>"}, "fonts": [...], "reaper_binary": "/abs/reaper",
//    "paper_libraries": "/abs/folder"}
//
//   auto [path, profile] = load_profile();
//   std::string out = run("acoustic", request_path, work_folder, limits, {.stop = stop});
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/io/limits.h"
#include "zav_worker/native/posix.h"

namespace zav_worker::native {

inline constexpr const char* RUNTIME_PROFILE_VARIABLE = "ZAV_LINUX_RUNTIME_PROFILE";
inline constexpr std::string_view RUNTIME_PROFILE_SCHEMA = "p11-runtime/1";
inline constexpr std::size_t MAX_RUNTIME_PROFILE_BYTES = 131'072;
inline constexpr std::string_view LINUX_BOOTSTRAP_SWITCH = "--zav-linux-bootstrap";
inline constexpr std::string_view LINUX_EQUIVALENCE_POLICY = "p11-practical/1";
// The package name under which the profile pins this program's version.
inline constexpr std::string_view PROGRAM_PACKAGE = "zav";
inline constexpr std::string_view UNSUPPORTED_LINUX_ENTRY = "Unsupported fixed Linux entry";
inline constexpr std::string_view UNREGISTERED_FONT = "Unregistered runtime font";
inline constexpr std::size_t MAX_FONT_LINE_BYTES = 8192;

// folder: the entry's one argument is its working folder; it talks through
// files there and writes nothing to its standard output.
enum class BootstrapDispatch { main_program, lpc_run, font_check, preview, folder };

struct LinuxEntry {
    std::string_view entry;
    std::string_view module;
    BootstrapDispatch dispatch;
    bool analysis;  // a science computation (gets the hugetlb malloc setting)
};

inline constexpr std::array<LinuxEntry, 22> LINUX_ENTRIES{{
    {"lip", "zav_worker.m05_child", BootstrapDispatch::folder, true},
    // The lip media child: its argument is its request file.
    {"lip_media", "zav_worker.m05_media_export", BootstrapDispatch::folder, false},
    {"m07", "zav_worker.m07_child", BootstrapDispatch::main_program, true},
    {"m14", "zav_worker.m14_child", BootstrapDispatch::main_program, true},
    {"m06", "zav_worker.m06_child", BootstrapDispatch::main_program, true},
    {"m08", "zav_worker.m08_child", BootstrapDispatch::main_program, true},
    {"lpc", "zav_worker.lpc_child", BootstrapDispatch::lpc_run, true},
    {"egg", "zav_worker.egg_child", BootstrapDispatch::main_program, true},
    {"acoustic", "zav_worker.science_child", BootstrapDispatch::main_program, true},
    {"segment", "zav_worker.segment_child", BootstrapDispatch::main_program, true},
    {"acoustic_stream", "zav_worker.acoustic_stream_child", BootstrapDispatch::folder, true},
    {"fonts", "zav_worker.font_preflight", BootstrapDispatch::font_check, false},
    {"spectrogram", "zav_worker.spectrogram_preview", BootstrapDispatch::preview, false},
    {"recording", "zav_worker.recording_child", BootstrapDispatch::main_program, false},
    {"recording_preview", "zav_worker.recording_preview", BootstrapDispatch::preview, false},
    {"papers", "zav_documents.web_child", BootstrapDispatch::main_program, false},
    {"spec2wav", "zav_worker.spec2wav_child", BootstrapDispatch::main_program, true},
    {"spec2wav_preview", "zav_worker.spec2wav_preview", BootstrapDispatch::preview, false},
    {"egg_interactive", "zav_worker.egg_interactive_child", BootstrapDispatch::preview, false},
    {"parameter_preview", "zav_worker.parameter_preview", BootstrapDispatch::preview, false},
    // A legacy lip file, converted without ever being loaded.
    {"legacy_conversion", "zav_worker.legacy_conversion", BootstrapDispatch::preview, false},
    // The desktop's parameter window: a request folder, like acoustic_stream.
    {"parameter_bundle", "zav_worker.parameter_bundle_child", BootstrapDispatch::folder, false},
}};
// Entries whose children get no figure fonts.
inline constexpr std::array<std::string_view, 7> FONTLESS_ENTRIES{"egg_interactive", "parameter_preview",
                                                                  "spec2wav_preview", "recording_preview",
                                                                  "parameter_bundle", "legacy_conversion",
                                                                  "lip_media"};

// The table row of an entry, or null.
const LinuxEntry* linux_entry(std::string_view entry);

struct RuntimeProfile {
    std::filesystem::path path;
    nlohmann::json profile;
    std::string sha256;  // of the profile file's bytes
};

// Reads and fully verifies a profile (default: the path in
// ZAV_LINUX_RUNTIME_PROFILE), inside the shared digest scope. FormatError
// "linux_runtime_unavailable" (no path, not absolute, not a file, too large,
// interpreter or cache missing), "linux_runtime_mismatch" (anything else
// wrong), "linux_runtime_cache_unsafe".
RuntimeProfile load_profile(const std::optional<std::filesystem::path>& path = std::nullopt,
                            const std::optional<std::filesystem::path>& digest_folder = std::nullopt);

// The child's argument vector for an entry of LINUX_ENTRIES:
// interpreter, --zav-linux-bootstrap, profile path, entry, request argument
// (prefixed with /usr/bin/env LD_LIBRARY_PATH=<folder> for papers with
// paper_libraries). std::invalid_argument "Unsupported fixed Linux entry".
std::vector<std::string> linux_command(std::string_view entry, std::string_view request);

// Runs an entry with an empty payload under run_bounded (limits capped by
// the resource profile); the child's standard output.
std::string run_linux_entry(std::string_view entry, std::string_view request, const std::filesystem::path& cwd,
                            const io::Limits& limits, const BoundedOptions& options = {});

// The runtime description for results: platform, versions, profile_sha256,
// blas, array_blas, equivalence_policy. "linux_runtime_mismatch" when a
// pinned version differs or this executable is not the profile's interpreter.
nlohmann::ordered_json linux_fingerprint(const std::optional<std::filesystem::path>& path = std::nullopt);

// The installed version of a package name this program knows, or nothing.
std::optional<std::string> installed_version(std::string_view package);

// The bootstrap inside the child; `args` are the three arguments after the
// switch. Answers the exit status.
int linux_bootstrap_main(const std::vector<std::string>& args);

}  // namespace zav_worker::native
