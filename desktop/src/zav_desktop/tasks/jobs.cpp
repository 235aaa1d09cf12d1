// The job family: the local service's batch and job views and actions,
// passed through with the ids checked and written in lower case.
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using tasks::Json;

namespace {

std::string id_field(const Json& envelope, const char* key) { return lower_uuid(tasks::text_field(envelope, key)); }

}  // namespace

Json TaskBridge::op_list(const Json&) {
    return service_.get("/api/v1/jobs/batches/list?" + form_encode({{"project_id", std::string(PROJECT)}}))
        .at("batches");
}

Json TaskBridge::op_get(const Json& envelope) {
    return service_.get("/api/v1/jobs/batches/" + id_field(envelope, "id"));
}

Json TaskBridge::op_cancel(const Json& envelope) {
    return service_.request("/api/v1/jobs/batches/" + id_field(envelope, "id") + "/cancel", "POST");
}

Json TaskBridge::op_job(const Json& envelope) { return service_.get("/api/v1/jobs/" + id_field(envelope, "id")); }

Json TaskBridge::op_retry(const Json& envelope) {
    return service_.request("/api/v1/jobs/" + id_field(envelope, "id") + "/retry", "POST",
                            Json{{"idempotency_key", envelope.value("key", Json())}});
}

// What the service can run now (task operations, algorithm modules): the
// page offers a module only when its operation is listed.
Json TaskBridge::op_capabilities(const Json&) { return service_.get("/api/v1/capabilities"); }

Json TaskBridge::jobs_of(std::string_view operation) {
    const Json reply = service_.get("/api/v1/jobs?" + form_encode({{"project_id", std::string(PROJECT)}}));
    Json kept = Json::array();
    for (const Json& job : reply.value("jobs", Json::array())) {
        if (job.is_object() && job.value("operation", std::string()) == operation) kept.push_back(job);
    }
    return kept;
}

Json TaskBridge::op_cancel_job(const Json& envelope) {
    return service_.request("/api/v1/jobs/" + id_field(envelope, "id") + "/cancel", "POST");
}

}  // namespace zav_desktop
