#pragma once
// What GET /api/v1/capabilities answers: which task operations, storage
// operations and algorithm modules this service can run now, its stage and
// its limitations.
//
// Which science operations are ready depends on the host's validated
// runtime. That decision belongs to a ScienceCapabilityProvider. The
// default, host_runtime(), asks the worker's runtime checks: on Linux the
// ready list of linux_capabilities (the validation receipt bound to the
// runtime profile) replaces every other science operation; elsewhere the
// acoustic analysis and segmentation follow m01_capability.
// unvalidated_runtime() answers what a host without any validated runtime
// answers: no science operations and the reason
// "linux_scientific_runtime_unverified" on Linux, "scientific_platform_unverified"
// elsewhere.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zav_contracts/wire_model.h"

namespace zav_worker {
class JobStore;
}

namespace zav_api {

inline constexpr std::string_view LINUX_RUNTIME_UNVERIFIED = "linux_scientific_runtime_unverified";
inline constexpr std::string_view PLATFORM_UNVERIFIED = "scientific_platform_unverified";

inline constexpr std::array<std::string_view, 3> CAPABILITY_LIMITATIONS{
    "Linux science requires host-selected runtime hashes and completed task validation receipts; Windows M01 "
    "requires its registered native resource and matching packages",
    "Capabilities cover configured execution paths only; whole-host concurrency, remote execution and M09 Linux "
    "remain unverified",
    "Storage checks generate engineering fixtures, not scientific analysis results",
};

// The Linux science operations in their fixed order, with their modules.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> LINUX_SCIENCE_MODULES{{
    {"lpc_analysis", "M04"},
    {"egg_analysis", "M03"},
    {"acoustic_analysis", "M01"},
    {"recording_audio", "M16"},
    {"spectrogram_to_audio", "M09"},
    {"speech_synthesis", "M06"},
    {"pitch_manipulation", "M08"},
    {"phonation_synthesis", "M07"},
    {"phonology_induction", "M14"},
    {"lip_analysis", "M05"},
    {"mfa_alignment", "M11"},
}};

struct ScienceCapabilities {
    // Ready science operations, in the platform's order.
    std::vector<std::string> operations;
    // Their algorithm modules, in order, without repeats.
    std::vector<std::string> algorithms;
    // Why the acoustic analysis is not ready, or empty.
    std::string acoustic_reason;
};

class ScienceCapabilityProvider {
public:
    virtual ~ScienceCapabilityProvider() = default;
    // The science operations the job store (or none) can run on this host;
    // `local`: the service is the desktop's local service.
    virtual ScienceCapabilities science(zav_worker::JobStore* store, bool local) const = 0;
};

// The feature modules' own readiness tests, asked in a fixed order on the
// platforms whose science list is not replaced by a validated runtime list
// (Windows): each adds its operation and module when its test passes.
struct ModuleCapabilityQuery {
    zav_worker::JobStore* store = nullptr;
    bool local = false;
};
using ModuleCapabilityTest = bool (*)(const ModuleCapabilityQuery&);
struct ModuleCapability {
    std::string_view operation;
    std::string_view module;
    // Null while the module is not part of this build: it is then absent.
    ModuleCapabilityTest test = nullptr;
};
inline constexpr std::array<ModuleCapability, 6> MODULE_CAPABILITIES{{
    {"lip_analysis", "M05"},
    {"mfa_alignment", "M11"},
    {"phonation_synthesis", "M07"},
    {"speech_synthesis", "M06"},
    {"pitch_manipulation", "M08"},
    {"phonology_induction", "M14"},
}};

// Appends, in table order, the operation and module of every module whose
// test passes (modules already listed are not repeated).
void add_module_capabilities(ScienceCapabilities& science, const ModuleCapabilityQuery& query,
                             std::span<const ModuleCapability> modules);

// The request-scope keys that narrow the answer for one request. No part of
// the service sets them; a layer in front of the application may.
inline constexpr std::string_view ALLOWED_OPERATIONS_KEY = "zav.allowed_operations";
inline constexpr std::string_view STORAGE_READONLY_KEY = "zav.storage_readonly";

// Which operations keep each algorithm listed under an allowed-operations
// set; an algorithm without an entry (M09, M16) is dropped under a set.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> ALGORITHM_OPERATIONS{{
    {"M01", "acoustic_analysis"},
    {"M01", "textgrid_segment"},
    {"M03", "egg_analysis"},
    {"M04", "lpc_analysis"},
    {"M05", "lip_analysis"},
    {"M06", "speech_synthesis"},
    {"M07", "phonation_synthesis"},
    {"M08", "pitch_manipulation"},
    {"M11", "mfa_alignment"},
    {"M14", "phonology_induction"},
}};

struct CapabilityScope {
    // Set: the task operations are reduced to these.
    std::optional<std::vector<std::string>> allowed_operations;
    // Only "download" among the storage operations.
    bool storage_readonly = false;
};

// Narrows a Capabilities answer to `scope`.
Json filter_capabilities(Json answer, const CapabilityScope& scope);

// The provider of a host whose science runtime has not been validated.
const ScienceCapabilityProvider& unvalidated_runtime();
// The provider that asks this host's runtime checks (the default).
const ScienceCapabilityProvider& host_runtime();

// The algorithms of Linux science operations: their modules in the fixed order.
std::vector<std::string> linux_algorithms(const std::vector<std::string>& operations);

struct CapabilityInputs {
    std::string_view mode;
    zav_worker::JobStore* store = nullptr;
    bool storage_ready = false;
    bool account_store = false;
    const ScienceCapabilityProvider* science = nullptr;
    bool vocal_sessions = false;  // a hosted vocal-tract session manager runs
};

// The Capabilities answer: api_version, stage, algorithms, task_operations,
// storage_operations, limitations, vocal_sessions.
Json decide_capabilities(const CapabilityInputs& inputs);

}  // namespace zav_api
