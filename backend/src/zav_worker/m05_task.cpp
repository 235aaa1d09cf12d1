#include "zav_worker/m05_task.h"

#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "zav_contracts/json_text.h"
#include "zav_contracts/m05_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/m05_face.h"
#include "zav_worker/m05_face_mesh.h"
#include "zav_worker/m05_runtime.h"
#include "zav_worker/m05_video.h"
#include "zav_worker/module_admission.h"
#include "zav_worker/native/capabilities.h"

namespace zav_worker::m05_task {
namespace {

using namespace http_status;

// The admission for this host: Linux with a validation that ran the lip
// child. The Windows and macOS runtimes are not part of this build.
bool host_admits(const JobStore& store) {
    if (native::platform_name() != "linux") return false;
    const native::LinuxCapabilities linux_ops = native::linux_capabilities(store);
    return std::find(linux_ops.ready.begin(), linux_ops.ready.end(), OPERATION) != linux_ops.ready.end();
}

std::string fresh_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Random generator failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 15]);
    }
    return out;
}

// Why lip analysis is not offered here, or nothing when it is: the host's
// admission first, then the tracker's runtime lock and data files.
std::optional<std::string> refusal(const JobStore* store, bool local) {
    if (!local || store == nullptr || store->postgres() || store->local_files() == nullptr) {
        return std::string(NOT_ADMITTED);
    }
    try {
        if (!host_admits(*store)) return std::string(NOT_ADMITTED);
    } catch (const std::exception&) {
        return std::string(NOT_ADMITTED);
    }
    try {
        verify_tracker_runtime(tracker_resource_folder());
    } catch (const M05Failure& e) {
        return "m05_" + std::string(e.what());
    } catch (const std::exception&) {
        return std::string(NOT_ADMITTED);
    }
    return std::nullopt;
}

}  // namespace

bool available(const JobStore* store, bool local) { return !refusal(store, local).has_value(); }

Json catalog(const JobStore* store, bool local) {
    const auto refused = refusal(store, local);
    const bool ready = !refused.has_value();
    Json record = Json::object();
    record["schema_version"] = zav_api::M05_SCHEMA_VERSION;
    record["available"] = ready;
    record["backend"] = face_tracker_backend();
    record["reason"] = ready ? Json(nullptr) : Json(*refused);
    record["remote_available"] = false;
    record["input_bytes"] = INPUT_BUDGET_BYTES;
    record["output_bytes"] = OUTPUT_BUDGET_BYTES;
    record["process_bytes"] = PROCESS_BUDGET_BYTES;
    return record;
}

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    const Json request = zav_api::M05Request().validate(body);
    AcousticResourcesPort* found = store.acoustic_files();
    if (found == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    AcousticResourcesPort& port = *found;
    if (!available(&store, !store.postgres())) throw JobError(std::string(NOT_ADMITTED), CONFLICT);

    Json stored = request;
    stored.erase("idempotency_key");
    stored["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    const std::string digest = sha256_hex(canonical_json(stored));
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    const Json input_refs = Json{{std::string(VIDEO_ROLE), request.at("video")}};

    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return *earlier;
        const double now = tx.now();
        const ResolvedInputs inputs = port.validate_batch_input(tx, owner, project, input_refs, now);
        if (inputs.size() != 1 || inputs.front().role != VIDEO_ROLE) throw JobError("input_unavailable", CONFLICT);
        if (inputs.front().size_bytes > INPUT_BUDGET_BYTES) {
            throw JobError(std::string(INPUT_BUDGET), PAYLOAD_TOO_LARGE);
        }
        Json extra = Json::object();
        extra["request"] = stored;
        extra["execution_route"] = EXECUTION_ROUTE;
        return queue_module_job(store, port, tx, {owner, project, key, digest}, retry_of, inputs, now,
                                {.operation = OPERATION,
                                 .schema_version = zav_api::M05_SCHEMA_VERSION,
                                 .source_ids = Json::array({TRACKER_SOURCE}),
                                 .input_refs = input_refs,
                                 .analysis = nullptr,
                                 .max_output_bytes = OUTPUT_BUDGET_BYTES,
                                 .run_seconds = RUN_SECONDS,
                                 .config_members = Json::object(),
                                 .snapshot_members = extra});
    });
}

Json repeat(JobStore& store, const std::string& owner, const std::string& job_id, const Json& config) {
    const Json settings = zav_api::M05Config().validate(config);
    const Json snapshot = store.read_transaction([&](db::Transaction& tx) -> Json {
        const auto row = store.find_job(tx, job_id, owner);
        if (!row || row->get<std::string>("state") != "succeeded") throw JobError("job_not_found", NOT_FOUND);
        Json found = snapshot_of(*row);
        if (found.value("operation", std::string()) != OPERATION) throw JobError("job_not_found", NOT_FOUND);
        return found;
    });
    const Json& earlier = snapshot.at("request");
    Json body = Json::object();
    body["schema_version"] = zav_api::M05_SCHEMA_VERSION;
    body["project_id"] = snapshot.at("project_id");
    body["idempotency_key"] = fresh_key();
    body["video"] = earlier.at("video");
    body["config"] = settings;
    return submit(store, owner, body);
}

Json readmit(JobStore& store, const Readmission& call) { return submit(store, call.owner, call.request, call.retry_of); }

}  // namespace zav_worker::m05_task
