#pragma once
// The GPU interpreter of the spectrogram-to-audio vocoder: an interpreter
// environment with a GPU tensor library that the user installed apart from
// this program. It is fingerprinted, probed in an isolated child, and
// registered in one registry file; each vocoder run then picks its
// interpreter and device from that registration.
//
//   auto print = m09_runtime::fingerprint("/opt/env/bin/python3");     // RuntimeFailure
//   nlohmann::json answer = m09_runtime::check_and_register(print.path);
//   nlohmann::json gpu = m09_runtime::status();         // {gpu_ready, gpu_name, python_folder}
//   auto run = m09_runtime::interpreter(component_python, "auto");     // {python, "cuda" or "cpu"}
//
// Nothing is installed into the user's environment and nothing in it is
// changed. The registry is replaced atomically, so a reader sees the old or
// the new registration whole.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker::m09_runtime {

// The component root: ZAV_VOCODER_ROOT, else Corvane/v3/components/vocoder
// under the local application-data folder.
inline constexpr std::string_view ROOT_ENVIRONMENT = "ZAV_VOCODER_ROOT";
// The registry file in the component root, unless this variable names another.
inline constexpr std::string_view REGISTRY_ENVIRONMENT = "ZAV_VOCODER_GPU_REGISTRY";
inline constexpr std::string_view REGISTRY_FILE = "gpu-python.json";
inline constexpr std::string_view REGISTRY_SCHEMA = "zav-m09-gpu-python/1";
// Registry and status keys chosen here.
inline constexpr std::string_view DIGEST_KEY = "python_sha256";
inline constexpr std::string_view FOLDER_KEY = "python_folder";
// The interpreter's standard executable names (compared without regard to case).
inline constexpr std::string_view INTERPRETER_NAMES[] = {"python.exe", "python", "python3"};

// The probe: its script, its wall-clock limit and its answer's byte limit.
inline constexpr std::string_view PROBE_SCRIPT = "m09_runtime_child.py";
inline constexpr std::string_view COMPONENT_ROOT_ARGUMENT = "--component-root";
inline constexpr std::chrono::seconds PROBE_TIMEOUT{120};
inline constexpr std::size_t MAX_PROBE_OUTPUT_BYTES = 16'384;

// Failure codes. The first four are named here; the others are public
// catalogue codes of the module.
inline constexpr std::string_view PYTHON_INVALID = "m09_python_invalid";
inline constexpr std::string_view PYTHON_DEPENDENCIES = "m09_python_dependencies";
inline constexpr std::string_view PYTHON_CHECK_INCOMPLETE = "m09_python_check_incomplete";
inline constexpr std::string_view PYTHON_CHANGED = "m09_python_changed";
inline constexpr std::string_view GPU_UNAVAILABLE = "m09_gpu_unavailable";
inline constexpr std::string_view VOCODER_FAILED = "m09_vocoder_failed";
inline constexpr std::string_view INVALID_CONFIG = "invalid_spectrogram_config";

// A refusal whose text is one of the codes above.
class RuntimeFailure : public std::invalid_argument {
public:
    explicit RuntimeFailure(std::string_view code) : std::invalid_argument(std::string(code)) {}
    std::string_view code() const { return what(); }
};

struct Fingerprint {
    std::filesystem::path path;  // absolute
    std::uint64_t bytes = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Fingerprint&) const = default;
};

std::filesystem::path component_root();
std::filesystem::path registry_path();

// The fingerprint of an interpreter executable. The path (made absolute)
// and its parents must be free of links (mfa::ComponentError
// m11_component_link otherwise); it must be an existing regular file with
// one of INTERPRETER_NAMES, else PYTHON_INVALID.
Fingerprint fingerprint(const std::filesystem::path& path);
// The fingerprint of any regular file with the same link rule; nothing when
// the path is not a regular file (m11_component_link is still thrown).
std::optional<Fingerprint> file_fingerprint(const std::filesystem::path& path);

// The registration in force, or nothing: a registry that cannot be read or
// parsed, whose schema differs, whose `cuda` is not true, or whose
// interpreter no longer has the recorded fingerprint counts as none. A
// link on the registry's path is thrown.
std::optional<nlohmann::json> registration();

// {gpu_ready, gpu_name, python_folder}.
nlohmann::json status();

struct ProbeOptions {
    // The installed component folder the probe also tries, when there is one.
    std::optional<std::filesystem::path> component{};
    std::chrono::milliseconds timeout = PROBE_TIMEOUT;
};

// Probes the interpreter at `path` and, when it reports a usable GPU,
// registers it; answers the probe's record. RuntimeFailure with
// PYTHON_CHECK_INCOMPLETE (no usable answer), the probe's own
// GPU_UNAVAILABLE, PYTHON_DEPENDENCIES or VOCODER_FAILED, or PYTHON_CHANGED
// (the file changed while it was probed). A failed check leaves an earlier
// registration in place.
nlohmann::json check_and_register(const std::filesystem::path& path, const ProbeOptions& options = {});

struct Choice {
    std::filesystem::path python;
    std::string device;  // "cuda" or "cpu"
};

// The interpreter and effective device of one vocoder run for a requested
// device "auto", "cpu" or "cuda" (else INVALID_CONFIG); `component_python`
// is the installed component's own interpreter. "cpu" never reads the
// registry. A registered interpreter whose digest changed is PYTHON_CHANGED;
// "cuda" without a registration is GPU_UNAVAILABLE.
Choice interpreter(const std::filesystem::path& component_python, std::string_view device);

// The probe script's text (compiled in from m09_runtime_child.py).
std::string_view probe_script();
// The text of one of the worker's scripts by file name (the probe,
// m09_pipeline_child.py, m09_neural_models.py, vocoder_child.py); empty for
// any other name. The probe imports the other three from its own folder.
std::string_view worker_script(std::string_view name);

}  // namespace zav_worker::m09_runtime
