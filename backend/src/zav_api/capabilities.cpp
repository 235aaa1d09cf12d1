#include "zav_api/capabilities.h"

#include <algorithm>

#include "zav_contracts/models.h"
#include "zav_contracts/protocol_version.h"
#include "zav_worker/native/capabilities.h"
#include "zav_worker/resource_profiles.h"
#include "zav_worker/store.h"

namespace zav_api {

namespace {

class UnvalidatedRuntime final : public ScienceCapabilityProvider {
public:
    ScienceCapabilities science(zav_worker::JobStore*) const override {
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

class HostRuntime final : public ScienceCapabilityProvider {
public:
    ScienceCapabilities science(zav_worker::JobStore* store) const override {
        namespace native = zav_worker::native;
        const std::string_view platform = native::platform_name();
        if (platform == "linux") {
            if (store == nullptr) return {{}, {}, std::string(LINUX_RUNTIME_UNVERIFIED)};
            const native::LinuxCapabilities linux_answer = native::linux_capabilities(*store);
            return {linux_answer.ready, linux_algorithms(linux_answer.ready),
                    linux_answer.reasons.empty() ? std::string() : linux_answer.reasons.front()};
        }
        if (store == nullptr) return {{}, {}, std::string(native::ACOUSTIC_BATCHES_NOT_CONFIGURED)};
        const native::Capability acoustic = native::m01_capability(*store);
        if (!acoustic.ready) return {{}, {}, acoustic.reason.value_or(std::string())};
        return {{std::string(M01_OPERATIONS[0]), std::string(M01_OPERATIONS[1])}, {std::string(M01_MODULE)}, {}};
    }
};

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

std::vector<std::string> linux_algorithms(const std::vector<std::string>& operations) {
    std::vector<std::string> algorithms;
    for (const auto& [operation, module] : LINUX_SCIENCE_MODULES) {
        if (std::find(operations.begin(), operations.end(), operation) != operations.end()) {
            algorithms.emplace_back(module);
        }
    }
    return algorithms;
}

Json decide_capabilities(const CapabilityInputs& inputs) {
    const bool file_jobs = inputs.storage_ready && inputs.store != nullptr && inputs.store->files() != nullptr;
    const auto& provider = inputs.science != nullptr ? *inputs.science : host_runtime();
    const ScienceCapabilities science = provider.science(inputs.store);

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
    return Capabilities().validate(answer);
}

}  // namespace zav_api
