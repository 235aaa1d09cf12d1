/*
 * Admits a pitch manipulation request as a queued job, or returns the job that an earlier
 * identical submission created. submit validates the body, checks that this host can run the
 * operation, and then does the lookup, the input checks and the queueing inside one batch
 * transaction, so a failed check queues nothing. readmit sends a retry down the same path.
 */
#include "zav_worker/m08_task.h"

#include <algorithm>

#include "zav_contracts/json_text.h"
#include "zav_contracts/m08_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/m08_jobs.h"
#include "zav_worker/module_admission.h"
#include "zav_worker/native/capabilities.h"
#include "zav_worker/resource_profiles.h"

namespace zav_worker::m08_task {
namespace {

using namespace http_status;


AcousticResourcesPort& port_of(JobStore& store) {
    AcousticResourcesPort* port = store.acoustic_files();
    if (port == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    return *port;
}

void check_capability(JobStore& store) {
    switch (host_os()) {
        case HostOs::gnu_linux: {
            const auto ready = native::linux_capabilities(store).ready;
            if (std::find(ready.begin(), ready.end(), OPERATION) == ready.end()) {
                throw JobError("m08_runtime_unavailable", UNAVAILABLE);
            }
            return;
        }
        // Both systems depend on the single answer of windows_capability; a host outside the
        // listed systems gets a different code below.
        case HostOs::windows:
        case HostOs::macos:
            if (!windows_capability(store)) throw JobError("m08_runtime_unavailable", UNAVAILABLE);
            return;
        case HostOs::other: break;
    }
    throw JobError("m08_platform_unverified", UNAVAILABLE);
}

// The source's bounds as far as the store can tell before any run: its
// size, and the channels and frames its WAV header declares. A header the
// store cannot read is left to the child, which refuses it when it decodes.
void check_source_bounds(AcousticResourcesPort& port, const ResolvedInput& input) {
    // The limits are inclusive, so a source of exactly INPUT_BYTES passes. Size is tested first,
    // which spares reading the header of a file that is too large.
    if (input.size_bytes > m08_jobs::INPUT_BYTES) throw JobError("m08_input_budget", UNPROCESSABLE);
    const auto layout = port.audio_layout(input);
    if (layout && (layout->channels > m08_jobs::MAX_SOURCE_CHANNELS || layout->frames > m08_jobs::MAX_SOURCE_FRAMES)) {
        throw JobError("m08_input_budget", UNPROCESSABLE);
    }
}

}  // namespace

bool windows_capability(JobStore& /*store*/) { return false; }

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    const Json request = zav_api::M08Request().validate(body);
    AcousticResourcesPort& port = port_of(store);
    // This runs before the lookup of an earlier submission, so even a repeated request is refused
    // while the runtime is not ready.
    check_capability(store);
    Json payload = request;
    // The key travels beside the digest, which therefore covers only what is asked for. retry_of
    // is part of it, so a retry and a first submission of the same body have different digests.
    payload.erase("idempotency_key");
    payload["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    const std::string digest = sha256_hex(canonical_json(payload));
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    const Json input_refs = Json{{"audio", request.at("audio")}};

    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        // An earlier job is returned before the input is validated, so repeating a request does
        // not depend on its source still being usable.
        if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return *earlier;
        // One timestamp serves both the input validation and the queued job.
        const double now = tx.now();
        const ResolvedInputs inputs = port.validate_batch_input(tx, owner, project, input_refs, now);
        if (inputs.size() != 1 || inputs.front().role != "audio") throw JobError("input_unavailable", CONFLICT);
        check_source_bounds(port, inputs.front());

        return queue_module_job(store, port, tx, {owner, project, key, digest}, retry_of, inputs, now,
                                {.operation = OPERATION,
                                 .schema_version = zav_api::M08_SCHEMA_VERSION,
                                 .source_ids = Json::array({PRAAT_SOURCE}),
                                 .input_refs = input_refs,
                                 .analysis = request.at("config"),
                                 .max_output_bytes = OUTPUT_BUDGET_BYTES,
                                 .run_seconds = RUN_SECONDS});
    });
}

// A retry passes the capability and source checks anew, since either may have changed since the
// first run.
Json readmit(JobStore& store, const Readmission& call) { return submit(store, call.owner, call.request, call.retry_of); }

}  // namespace zav_worker::m08_task
