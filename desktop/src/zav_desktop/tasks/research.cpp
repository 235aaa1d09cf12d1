// The research family: a granted recording as the page can play it (the
// file itself, or a budgeted 16-bit preview keeping every channel), a
// recursive listing of a granted folder, and the local store's result
// retention (its status, its policy and a sweep now).
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using tasks::Json;
using tasks::text_field;

namespace {

constexpr std::string_view LOCAL_STORAGE = "/api/v1/jobs/local-storage";

}  // namespace

Json TaskBridge::op_research_audio(const Json& envelope) { return provider_.audio_preview(text_field(envelope, "id")); }

Json TaskBridge::op_research_scan(const Json& envelope) {
    Json listed = Json::array();
    for (const ListedFile& file : provider_.scan(text_field(envelope, "id"))) {
        listed.push_back({{"id", file.id}, {"name", file.name}, {"kind", file.kind}, {"size", file.size}});
    }
    return listed;
}

Json TaskBridge::op_local_storage_status(const Json&) { return service_.get(LOCAL_STORAGE); }

// The policy goes to the service as the page gave it; the service's model
// refuses any other field or a value out of range.
Json TaskBridge::op_local_storage_policy(const Json& envelope) {
    return service_.request(std::string(LOCAL_STORAGE) + "/policy", "POST", envelope.value("policy", Json()));
}

// A sweep may take long: this path has no time limit (request_wait_seconds).
Json TaskBridge::op_local_storage_cleanup(const Json&) {
    return service_.request(std::string(LOCAL_STORAGE) + "/cleanup", "POST");
}

}  // namespace zav_desktop
