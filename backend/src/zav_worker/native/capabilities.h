#pragma once
// Which science operations this host may run, asked before the service
// offers them. The answer is conservative: no database row or setting counts
// as proof. On Linux an operation needs a validation receipt
// (ZAV_LINUX_VALIDATION_RECEIPT) bound to the current runtime profile that
// points to a successful validation report for that operation with a
// matching digest; on macOS the package's validation receipt; on Windows the
// registered REAPER executable with its pinned digest.
//
// Nothing here throws: every failure is a negative answer with a reason code.
// No science code is loaded, so the service may call these on any request
// thread.
//
//   auto [ready, reason] = m01_capability(store);       // acoustic analysis and segmentation
//   LinuxCapabilities linux_ops = linux_capabilities(store);
//   for (const auto& op : linux_ops.ready) ...           // the Linux ready list
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker {
class JobStore;
}

namespace zav_worker::native {

inline constexpr const char* VALIDATION_RECEIPT_VARIABLE = "ZAV_LINUX_VALIDATION_RECEIPT";
inline constexpr std::size_t MAX_RECEIPT_BYTES = 32'768;
inline constexpr std::size_t MAX_REPORT_BYTES = 1'000'000;
inline constexpr std::size_t MAX_WINDOWS_REAPER_BYTES = 16'000'000;
// The pinned digest of the Windows REAPER executable; empty until the
// pinned program is registered, so that no file matches it.
inline constexpr std::string_view PINNED_WINDOWS_REAPER_SHA256 = "";

// Reason codes of the capability answer.
inline constexpr std::string_view ACOUSTIC_BATCHES_NOT_CONFIGURED = "acoustic_batches_not_configured";
inline constexpr std::string_view MACOS_RUNTIME_UNVERIFIED = "macos_scientific_runtime_unverified";
inline constexpr std::string_view LINUX_ACOUSTIC_UNVERIFIED = "linux_acoustic_runtime_unverified";
inline constexpr std::string_view PLATFORM_UNVERIFIED = "scientific_platform_unverified";
inline constexpr std::string_view REAPER_UNAVAILABLE = "registered_reaper_unavailable";
inline constexpr std::string_view REAPER_MISMATCH = "registered_reaper_mismatch";
inline constexpr std::string_view M01_VERSION_MISMATCH = "m01_runtime_version_mismatch";
inline constexpr std::string_view M01_PACKAGES_UNAVAILABLE = "m01_runtime_packages_unavailable";
inline constexpr std::string_view LINUX_RUNTIME_UNVERIFIED = "linux_scientific_runtime_unverified";
inline constexpr std::string_view SINGLE_SLOT_REQUIRED = "linux_scheduler_single_slot_required";
inline constexpr std::string_view PROCESS_BOUNDARY_UNAVAILABLE = "linux_process_boundary_unavailable";

struct PhaseRow {
    std::string_view operation;
    std::string_view phase;
    std::string_view module;
};

// Linux operations in the order of evaluation, with their validation phase.
inline constexpr std::array<PhaseRow, 10> LINUX_PHASES{{
    {"lpc_analysis", "lpc", "M04"},
    {"egg_analysis", "egg", "M03"},
    {"acoustic_analysis", "acoustic", "M01"},
    {"recording_audio", "recording", "M16"},
    {"spectrogram_to_audio", "spec2wav", "M09"},
    {"speech_synthesis", "m06", "M06"},
    {"pitch_manipulation", "m08", "M08"},
    {"phonation_synthesis", "m07", "M07"},
    {"phonology_induction", "m14", "M14"},
    {"lip_analysis", "lip", "M05"},
}};

// What the checks need of the job store.
struct StoreFacts {
    bool has_port = false;     // a job-resources port (files)
    bool has_batches = false;  // acoustic batches attached
    int max_running = 0;
    std::optional<std::string> reaper_binary{};  // the port's registered REAPER path
    static StoreFacts of(const JobStore& store);
};

struct Capability {
    bool ready = false;
    std::optional<std::string> reason;  // absent when ready
};

struct LinuxCapabilities {
    std::vector<std::string> ready;    // operations, in LINUX_PHASES order
    std::vector<std::string> reasons;  // empty when anything is ready
};

// "win32", "linux" or "darwin" (anything else: unsupported).
std::string_view platform_name();

Capability m01_capability(const JobStore& store);
LinuxCapabilities linux_capabilities(const JobStore& store);

// The same on given facts and platform (what the two above call).
Capability m01_capability(const StoreFacts& store, std::string_view platform);
LinuxCapabilities linux_capabilities(const StoreFacts& store);

// The Windows REAPER check: nothing when the registered path is an
// absolute, link-free file of at most MAX_WINDOWS_REAPER_BYTES whose SHA-256
// is `pinned_sha256`; else registered_reaper_mismatch (too large, another
// digest) or registered_reaper_unavailable.
std::optional<std::string> windows_reaper_problem(const std::optional<std::string>& registered,
                                                  std::string_view pinned_sha256);

}  // namespace zav_worker::native
