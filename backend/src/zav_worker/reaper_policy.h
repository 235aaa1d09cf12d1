#pragma once
// The per-request choice between the native REAPER program and the science
// library's own port of the tracker.
//
//   PolicyReaper policy("native_then_python", [&] { return native::Reaper(binary, scratch, limits); });
//   ports::AcousticBackends backends{.reaper = std::ref(policy)};
//   ... analyze_audio(audio, config, associations, backends) ...
//   policy.native_sha256();   // the digest of the program that ran, if it did
//
// "native_required" runs only the native program; "native_then_python" falls
// back to the port with the reason "native_failed" when the native program is
// missing, unregistered, or fails or answers an unreadable track;
// "python_only" runs only the port. Cancellation, bound failures and memory
// exhaustion always end the computation, under every policy. The native
// adapter is built afresh for every call, so the program file's digest is
// checked every time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "phonetic_core/ports/acoustic.h"

namespace zav_worker {

inline constexpr std::string_view NATIVE_REQUIRED = "native_required";
inline constexpr std::string_view NATIVE_THEN_PYTHON = "native_then_python";
inline constexpr std::string_view PYTHON_ONLY = "python_only";
inline constexpr std::string_view REAPER_DISABLED = "disabled";
inline constexpr std::string_view INVALID_REAPER_POLICY = "Invalid active REAPER policy";
// The reason recorded when the port stands in for the native program.
inline constexpr std::string_view NATIVE_FAILED_REASON = "native_failed";

// A native adapter of one call: the REAPER backend contract plus the digest
// the program file was checked against.
struct NativeReaper {
    phonetic_core::ports::ReaperBackend run;
    std::string sha256;
};
// Builds the native adapter; throws when the program cannot be used.
using NativeReaperFactory = std::function<NativeReaper()>;

class PolicyReaper {
public:
    // std::invalid_argument INVALID_REAPER_POLICY for any policy but the three above.
    PolicyReaper(std::string_view policy, NativeReaperFactory native_factory,
                 phonetic_core::ports::ReaperBackend port_backend = phonetic_core::ports::port_reaper);

    phonetic_core::ports::ReaperTrack operator()(const phonetic_core::models::AudioInput& audio,
                                                 double frame_interval_s, double min_f0, double max_f0,
                                                 const phonetic_core::ports::ReaperOptions& options);

    const std::string& policy() const { return policy_; }
    // The digest of the native program after a successful native run.
    const std::optional<std::string>& native_sha256() const { return native_sha256_; }

private:
    std::string policy_;
    NativeReaperFactory native_factory_;
    phonetic_core::ports::ReaperBackend port_backend_;
    std::optional<std::string> native_sha256_;
};

}  // namespace zav_worker
