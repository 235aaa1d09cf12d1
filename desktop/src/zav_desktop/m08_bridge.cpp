#include "zav_desktop/m08_bridge.h"

#include <stdexcept>
#include <string>

#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using tasks::Json;
using tasks::refuse;
using tasks::text_field;

namespace {

constexpr std::string_view ROUTES = "/api/v1/jobs/m08/";

// The managed-result actions with a body, each posted to its own route.
constexpr std::string_view BODY_ACTIONS[] = {"create", "save", "history", "remove", "rename"};

}  // namespace

M08Bridge::M08Bridge(TaskBridge& bridge, FileProvider& provider, LocalService& service)
    : bridge_(bridge), provider_(provider), service_(service) {}

Json M08Bridge::invoke(const Json& envelope) {
    const Json op = envelope.value("op", Json());
    if (op == "m08_source") return source(envelope);
    if (op == "m08_call") return call(envelope);
    refuse(M08_UNAVAILABLE);
}

Json M08Bridge::source(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    const auto expected = envelope.find("sha256");
    const bool check = expected != envelope.end() && !expected->is_null();
    if (check && !expected->is_string()) throw std::invalid_argument("sha256");
    auto [bytes, digest] = provider_.read(file_id);
    if (check && tasks::lower(expected->get<std::string>()) != digest) refuse(M08_SOURCE_CHANGED);
    const auto entry = provider_.find_entry(file_id);
    if (!entry) tasks::file_grant_expired();
    return service_.import_input(bytes, entry->name, "audio");
}

Json M08Bridge::call(const Json& envelope) {
    const std::string action = text_field(envelope, "action");
    if (action == "list") return service_.get(std::string(ROUTES) + "list/" + std::string(PROJECT));
    if (!tasks::one_of(action, BODY_ACTIONS)) refuse(M08_UNAVAILABLE);
    const auto body = envelope.find("body");
    if (body == envelope.end() || !body->is_object()) throw std::invalid_argument("missing body");
    const Json project = body->value("project_id", Json());
    if (!project.is_string() || lower_uuid(project.get<std::string>()) != PROJECT) refuse(M08_PROJECT_MISMATCH);
    return service_.request(std::string(ROUTES) + action, "POST", *body);
}

}  // namespace zav_desktop
