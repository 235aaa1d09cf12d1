#include "zav_worker/m06_task.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "zav_contracts/json_text.h"
#include "zav_contracts/m06_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/module_admission.h"
#include "zav_worker/native/capabilities.h"

namespace zav_worker::m06_task {

using namespace http_status;

bool capability(const JobStore& store) {
    if (native::platform_name() != "linux") return false;
    const native::LinuxCapabilities linux_ops = native::linux_capabilities(store);
    return std::find(linux_ops.ready.begin(), linux_ops.ready.end(), OPERATION) != linux_ops.ready.end();
}

std::uint32_t draw_seed() {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Random generator failed");
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    const Json request = zav_api::M06Request().validate(body);
    if (!capability(store)) throw JobError(std::string(PLATFORM_UNVERIFIED), UNAVAILABLE);
    AcousticResourcesPort* found = store.acoustic_files();
    if (found == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    AcousticResourcesPort& port = *found;
    Json payload = request;
    payload.erase("idempotency_key");
    payload["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    const std::string digest = sha256_hex(canonical_json(payload));
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    const std::string action = request.at("action").get<std::string>();
    Json input_refs = Json{{"table", request.at("parameters")}};
    if (!request.at("audio").is_null()) input_refs["audio"] = request.at("audio");

    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return *earlier;
        const double now = tx.now();
        const ResolvedInputs inputs = port.validate_batch_input(tx, owner, project, input_refs, now);
        for (const ResolvedInput& input : inputs)
            if (input.size_bytes > INPUT_BUDGET_BYTES) throw JobError(std::string(INPUT_BUDGET), PAYLOAD_TOO_LARGE);
        Json ids = Json::array();
        for (const ResolvedInput& input : inputs) ids.push_back(input.id);
        Json members = Json::object();
        members["action"] = action;
        members["seed"] = draw_seed();
        return queue_module_job(store, port, tx, {owner, project, key, digest}, retry_of, inputs, now,
                                {.operation = OPERATION,
                                 .schema_version = zav_api::M06_SCHEMA_VERSION,
                                 .source_ids = Json::array({SYNTHESIZER_SOURCE, PAPER_SOURCE, PRAAT_SOURCE}),
                                 .input_refs = input_refs,
                                 .analysis = nullptr,
                                 .max_output_bytes = OUTPUT_BUDGET_BYTES,
                                 .run_seconds = RUN_SECONDS,
                                 .config_members = members});
    });
}

Json readmit(JobStore& store, const Readmission& call) { return submit(store, call.owner, call.request, call.retry_of); }

}  // namespace zav_worker::m06_task
