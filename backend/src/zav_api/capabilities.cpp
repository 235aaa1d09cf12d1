/*
 * Assembles the answer to a capabilities request and can narrow it afterwards for a single
 * request. decide_capabilities asks a ScienceCapabilityProvider which science operations are
 * ready, then combines them with what the job store and the storage allow. filter_capabilities
 * takes such an answer and removes entries according to a CapabilityScope. Both return their
 * result through Capabilities().validate. The two providers hold no state and are handed out as
 * shared static objects.
 */
#include "zav_api/capabilities.h"

#include <algorithm>

#include "zav_contracts/models.h"
#include "zav_contracts/protocol_version.h"
#include "zav_worker/m05_task.h"
#include "zav_worker/m11_task.h"
#include "zav_worker/native/capabilities.h"
#include "zav_worker/resource_profiles.h"
#include "zav_worker/store.h"

namespace zav_api {

namespace {

class UnvalidatedRuntime final : public ScienceCapabilityProvider {
public:
    ScienceCapabilities science(zav_worker::JobStore*, bool) const override {
#ifdef __linux__
        return {{}, {}, std::string(LINUX_RUNTIME_UNVERIFIED)};
#else
        return {{}, {}, std::string(PLATFORM_UNVERIFIED)};
#endif
    }
};

// The science operations of the acoustic module when m01_capability admits them.
constexpr std::string_view M01_OPERATIONS[] = {"acoustic_analysis", "textgrid_segment"};
constexpr std::string_view M01_MODULE = "M01";

// Follows one of two paths chosen by the runtime platform name: Linux edits the worker's validated
// ready list, while other platforms start from the acoustic capability and add the module table.
class HostRuntime final : public ScienceCapabilityProvider {
public:
    ScienceCapabilities science(zav_worker::JobStore* store, bool local) const override {
        namespace native = zav_worker::native;
        const std::string_view platform = native::platform_name();
        if (platform == "linux") {
            // Must stay ahead of the next line, which dereferences the store.
            if (store == nullptr) return {{}, {}, std::string(LINUX_RUNTIME_UNVERIFIED)};
            // The ready list is edited in place below. These edits have to be finished before
            // linux_algorithms runs, because the modules are derived from what is left.
            native::LinuxCapabilities linux_answer = native::linux_capabilities(*store);
            // Lip analysis is desktop-local: validated or not, it stays closed
            // in server mode and on PostgreSQL.
            if (!zav_worker::m05_task::available(store, local)) {
                std::erase(linux_answer.ready, std::string(zav_worker::m05_task::OPERATION));
            }
            // Recording jobs run on the server's file store only (the desktop
            // processes its recordings in its own child).
            if (local || !store->postgres()) std::erase(linux_answer.ready, std::string("recording_audio"));
            // Alignment runs on the local desktop once an aligner runtime
            // passed its self-test on this machine.
            if (local && !store->postgres() && zav_worker::m11_task::execution_available()) {
                linux_answer.ready.emplace_back(zav_worker::m11_task::OPERATION);
            }
            // Only the first reason is passed on, since ScienceCapabilities has room for one.
            return {linux_answer.ready, linux_algorithms(linux_answer.ready),
                    linux_answer.reasons.empty() ? std::string() : linux_answer.reasons.front()};
        }
        ScienceCapabilities answer;
        if (store == nullptr) {
            answer.acoustic_reason = native::ACOUSTIC_BATCHES_NOT_CONFIGURED;
        } else if (const native::Capability acoustic = native::m01_capability(*store); !acoustic.ready) {
            // A capability that gives no reason yields an empty string, and decide_capabilities
            // then adds no limitation for it.
            answer.acoustic_reason = acoustic.reason.value_or(std::string());
        } else {
            answer = {{std::string(M01_OPERATIONS[0]), std::string(M01_OPERATIONS[1])}, {std::string(M01_MODULE)}, {}};
        }
        // Runs whatever the acoustic result was, so other modules can be ready while M01 is not.
        // The query may carry a null store, which each test has to accept.
        add_module_capabilities(answer, {store, local}, MODULE_CAPABILITIES);
        return answer;
    }
};

// A profile that cannot be selected counts as not ready: the exception ends here, so the zip
// operations are left out and the rest of the answer is still built.
bool archives_ready() {
    try {
        return !zav_worker::selected_profile().shared_admission;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

const ScienceCapabilityProvider& unvalidated_runtime() {
    static const UnvalidatedRuntime provider;
    return provider;
}

const ScienceCapabilityProvider& host_runtime() {
    static const HostRuntime provider;
    return provider;
}

// Walks the table rather than the argument, so the result has table order and names without a row
// are ignored: {"egg_analysis", "lpc_analysis"} gives {"M04", "M03"}.
std::vector<std::string> linux_algorithms(const std::vector<std::string>& operations) {
    std::vector<std::string> algorithms;
    for (const auto& [operation, module] : LINUX_SCIENCE_MODULES) {
        if (std::find(operations.begin(), operations.end(), operation) != operations.end()) {
            algorithms.emplace_back(module);
        }
    }
    return algorithms;
}

void add_module_capabilities(ScienceCapabilities& science, const ModuleCapabilityQuery& query,
                             std::span<const ModuleCapability> modules) {
    for (const ModuleCapability& module : modules) {
        if (module.test == nullptr || !module.test(query)) continue;
        // Only modules are checked for repeats; an operation already in the list would be added a
        // second time.
        science.operations.emplace_back(module.operation);
        auto& algorithms = science.algorithms;
        if (std::find(algorithms.begin(), algorithms.end(), module.module) == algorithms.end()) {
            algorithms.emplace_back(module.module);
        }
    }
}

Json filter_capabilities(Json answer, const CapabilityScope& scope) {
    // An unset list leaves tasks and algorithms alone, whereas a set but empty list removes them
    // all.
    if (scope.allowed_operations) {
        const auto& allowed = *scope.allowed_operations;
        const auto permitted = [&](std::string_view op) {
            return std::find(allowed.begin(), allowed.end(), op) != allowed.end();
        };
        Json tasks = Json::array();
        for (const Json& op : answer["task_operations"]) {
            if (permitted(op.get<std::string>())) tasks.push_back(op);
        }
        Json algorithms = Json::array();
        for (const Json& module : answer["algorithms"]) {
            const std::string code = module.get<std::string>();
            // Looks in the reduced tasks, not in the allowed set, so an operation that is allowed
            // but not ready keeps no module. M01 has two rows and stays if either operation
            // remains.
            const bool kept = std::any_of(ALGORITHM_OPERATIONS.begin(), ALGORITHM_OPERATIONS.end(), [&](const auto& row) {
                return row.first == code &&
                       std::find(tasks.begin(), tasks.end(), Json(std::string(row.second))) != tasks.end();
            });
            if (kept) algorithms.push_back(module);
        }
        // The move comes after the algorithm loop, which still reads tasks.
        answer["task_operations"] = std::move(tasks);
        answer["algorithms"] = std::move(algorithms);
    }
    if (scope.storage_readonly) {
        const Json& storage = answer["storage_operations"];
        // Read before the assignment below, which replaces the array that storage refers to.
        // Download is kept only if it was already offered, never added.
        const bool download = std::find(storage.begin(), storage.end(), Json("download")) != storage.end();
        answer["storage_operations"] = download ? Json::array({"download"}) : Json::array();
    }
    return Capabilities().validate(answer);
}

Json decide_capabilities(const CapabilityInputs& inputs) {
    // The order of the tests matters: files() is called only on a store that exists.
    const bool file_jobs = inputs.storage_ready && inputs.store != nullptr && inputs.store->files() != nullptr;
    const auto& provider = inputs.science != nullptr ? *inputs.science : host_runtime();
    // Asked even without a store: no science task is listed then, but the provider's reason still
    // reaches the limitations.
    const ScienceCapabilities science = provider.science(inputs.store, inputs.mode == "local");

    Json tasks = Json::array();
    if (inputs.store != nullptr) {
        tasks.push_back("pipeline_check");
        if (file_jobs) {
            tasks.push_back("storage_check");
            if (archives_ready()) {
                tasks.push_back("archive_zip");
                tasks.push_back("extract_zip");
            }
        }
        for (const auto& op : science.operations) tasks.push_back(op);
    }
    Json storage = Json::array();
    if (inputs.storage_ready) storage = Json::array({"upload", "download", "delete"});

    // The first matching condition wins, so ready storage gives P07 whether or not a store exists.
    // An account store counts only in server mode; in local mode with nothing else the stage
    // remains P02.
    std::string_view stage = "P02";
    if (inputs.storage_ready) {
        stage = "P07";
    } else if (inputs.store != nullptr) {
        stage = "P06";
    } else if (inputs.account_store && inputs.mode == "server") {
        stage = "P05";
    }
    Json limitations = Json::array();
    for (auto text : CAPABILITY_LIMITATIONS) limitations.push_back(text);
    if (!science.acoustic_reason.empty()) limitations.push_back(science.acoustic_reason);

    Json answer = Json::object();
    answer["api_version"] = API_VERSION;
    answer["stage"] = stage;
    answer["algorithms"] = science.algorithms;
    answer["task_operations"] = tasks;
    answer["storage_operations"] = storage;
    answer["limitations"] = limitations;
    answer["vocal_sessions"] = inputs.vocal_sessions;
    return Capabilities().validate(answer);
}

}  // namespace zav_api
