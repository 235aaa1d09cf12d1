#include "zav_worker/lpc_jobs.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "zav_contracts/lpc_models.h"
#include "zav_worker/job_resources.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/module_admission.h"
#include "zav_contracts/sha256.h"

namespace zav_worker::lpc_jobs {
namespace {

using namespace http_status;


AcousticResourcesPort& port_of(JobStore& store) {
    AcousticResourcesPort* port = store.acoustic_files();
    if (port == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    return *port;
}

}  // namespace

Json request_payload(const Json& request, const std::optional<std::string>& retry_of) {
    Json view = zav_api::LpcRequest().validate(request);
    view.erase("idempotency_key");
    view["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    view["config"] = zav_api::lpc_analysis_snapshot(view["config"]);
    return view;
}

std::string request_digest(const Json& request, const std::optional<std::string>& retry_of) {
    return sha256_hex(canonical_json(request_payload(request, retry_of)));
}

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    const Json request = zav_api::LpcRequest().validate(body);
    AcousticResourcesPort& port = port_of(store);
    const Json payload = request_payload(request, retry_of);
    const std::string digest = sha256_hex(canonical_json(payload));
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    const Json input_refs = Json{{"audio", request.at("audio")}, {"textgrid", request.at("textgrid")}};

    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return *earlier;

        const double now = tx.now();
        const ResolvedInputs inputs = port.validate_batch_input(tx, owner, project, input_refs, now);
        const std::size_t expected = request.at("textgrid").is_null() ? 1 : 2;
        if (inputs.size() != expected || inputs.front().role != "audio") throw JobError("input_unavailable", CONFLICT);

        return queue_module_job(store, port, tx, {owner, project, key, digest}, retry_of, inputs, now,
                                {.operation = OPERATION,
                                 .schema_version = zav_api::LPC_SCHEMA_VERSION,
                                 .source_ids = Json::array({PENDING_SOURCE, PRAAT_SOURCE}),
                                 .input_refs = input_refs,
                                 .analysis = payload.at("config"),
                                 .max_output_bytes = OUTPUT_BUDGET_BYTES,
                                 .run_seconds = RUN_SECONDS});
    });
}

Json readmit(JobStore& store, const Readmission& call) {
    return submit(store, call.owner, call.request, call.retry_of);
}

}  // namespace zav_worker::lpc_jobs
