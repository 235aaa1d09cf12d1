/*
 * Picks a handler by the envelope's op and checks the input before handing it to the local
 * service. Two handlers store an input, the table text or a granted recording, and answer with its
 * asset id and hash; the third posts a job body under the fixed project. No state is kept between
 * calls, so the page has to carry the returned references itself.
 */
#include "zav_desktop/m06_bridge.h"

#include <stdexcept>
#include <string>

#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

namespace {

using Json = nlohmann::json;
using tasks::lower;
using tasks::refuse;
using tasks::text_field;

Json reference(const Json& stored) { return Json{{"asset_id", stored.at("asset_id")}, {"sha256", stored.at("sha256")}}; }

}  // namespace

M06Bridge::M06Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service)
    : tasks_(tasks), provider_(provider), service_(service) {}

Json M06Bridge::invoke(const Json& envelope) {
    const std::string op = envelope.value("op", std::string());
    if (op == "m06_parameters") return parameters(envelope);
    if (op == "m06_source") return source(envelope);
    if (op == "m06_create") return create(envelope);
    refuse(M06_UNAVAILABLE);
}

Json M06Bridge::parameters(const Json& envelope) {
    const std::string text = text_field(envelope, "text");
    // The limit counts bytes, not characters, and is inclusive: a text of exactly 2,000,000 bytes
    // passes.
    if (text.empty() || text.size() > M06_MAX_PARAMETER_BYTES) refuse(M06_PARAMETER_SIZE);
    return reference(service_.import_input(text, std::string(M06_PARAMETERS_NAME), "table"));
}

Json M06Bridge::source(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    const auto expected = envelope.find("sha256");
    if (expected != envelope.end() && !expected->is_null() && !expected->is_string())
        throw std::invalid_argument("sha256");
    auto [bytes, digest] = provider_.read(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry) tasks::file_grant_expired();
    if (bytes.size() > M06_MAX_SOURCE_BYTES || !lower(entry->name).ends_with(".wav")) refuse(M06_WAV_SIZE);
    // An absent, null or empty sha256 means no check is wanted. The page's hash is lowered first,
    // so upper-case hex still matches the digest of the bytes just read.
    if (expected != envelope.end() && expected->is_string() && !expected->get<std::string>().empty() &&
        lower(expected->get<std::string>()) != digest)
        refuse(M06_SOURCE_CHANGED);
    return reference(service_.import_input(bytes, entry->name, "audio"));
}

Json M06Bridge::create(const Json& envelope) {
    const auto body = envelope.find("body");
    if (body == envelope.end() || !body->is_object()) throw std::invalid_argument("A synthesis request is required");
    // A missing project_id becomes JSON null, which differs from the project string and is refused
    // like a wrong one.
    if (body->value("project_id", Json()) != Json(std::string(PROJECT))) refuse(M06_PROJECT_MISMATCH);
    return service_.request("/api/v1/jobs/m06/create", "POST", *body);
}

}  // namespace zav_desktop
