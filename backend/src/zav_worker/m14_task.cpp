/*
 * Turns a phonology request into one queued job, or answers the job found for an earlier
 * admission. Submission validates the body, checks the host and obtains the port before opening
 * one batch transaction, in which the repeat check, the table's resolution and the queueing take
 * place together. A retry takes the same path, with the retried job's id added to what is
 * digested.
 */
#include "zav_worker/m14_task.h"

#include <algorithm>

#include "zav_contracts/json_text.h"
#include "zav_contracts/m14_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/module_admission.h"
#include "zav_worker/native/capabilities.h"

namespace zav_worker::m14_task {
namespace {

using namespace http_status;


}  // namespace

bool capability(const JobStore& store) {
    if (native::platform_name() != "linux") return false;
    const native::LinuxCapabilities linux_ops = native::linux_capabilities(store);
    return std::find(linux_ops.ready.begin(), linux_ops.ready.end(), OPERATION) != linux_ops.ready.end();
}

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    const Json request = zav_api::M14Request().validate(body);
    // Comes after validation, so a malformed body gets its validation error even on a host that
    // cannot run the job.
    if (!capability(store)) throw JobError(std::string(RUNTIME_UNAVAILABLE), UNAVAILABLE);
    AcousticResourcesPort* found = store.acoustic_files();
    if (found == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    AcousticResourcesPort& port = *found;
    Json payload = request;
    // Without the key, the digest depends on content alone: two requests that differ only in their
    // key have equal digests.
    payload.erase("idempotency_key");
    if (retry_of) payload["retry_of"] = *retry_of;
    const std::string digest = sha256_hex(canonical_json(payload));
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    const Json input_refs = Json{{"table", request.at("table")}};

    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        // Precedes the input check, so a repeat is answered without resolving its table again.
        if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return *earlier;
        const double now = tx.now();
        const ResolvedInputs inputs = port.validate_batch_input(tx, owner, project, input_refs, now);
        // The size is tested first, since front() on an empty list would be undefined.
        if (inputs.size() != 1 || inputs.front().role != "table") throw JobError("input_unavailable", CONFLICT);

        return queue_module_job(store, port, tx, {owner, project, key, digest}, retry_of, inputs, now,
                                {.operation = OPERATION,
                                 .schema_version = zav_api::M14_SCHEMA_VERSION,
                                 .source_ids = Json::array({PENDING_SOURCE}),
                                 .input_refs = input_refs,
                                 .analysis = request.at("config"),
                                 .max_output_bytes = OUTPUT_BUDGET_BYTES,
                                 .run_seconds = RUN_SECONDS});
    });
}

Json readmit(JobStore& store, const Readmission& call) { return submit(store, call.owner, call.request, call.retry_of); }

}  // namespace zav_worker::m14_task
