#include "zav_desktop/m05_bridge.h"

#include <algorithm>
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

bool video_name(const std::string& name) {
    const std::string folded = lower(name);
    return std::any_of(std::begin(M05_VIDEO_SUFFIXES), std::end(M05_VIDEO_SUFFIXES),
                       [&](std::string_view suffix) { return folded.ends_with(suffix); });
}

}  // namespace

M05Bridge::M05Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service)
    : tasks_(tasks), provider_(provider), service_(service) {}

Json M05Bridge::invoke(const Json& envelope) {
    const std::string op = envelope.value("op", std::string());
    if (op == "m05_catalog") return catalog();
    if (op == "m05_upload_begin") return upload_begin(envelope);
    if (op == "m05_upload_block") return upload_block(envelope);
    if (op == "m05_upload_finish") return upload_finish(envelope);
    if (op == "m05_upload_abort") return upload_abort(envelope);
    if (op == "m05_create") return create(envelope);
    if (op == "m05_history") return history();
    if (op == "m05_events") return events(envelope);
    refuse(M05_UNSUPPORTED);
}

Json M05Bridge::catalog() { return service_.get("/api/v1/jobs/m05/catalog"); }

Json M05Bridge::upload_begin(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    const auto entry = provider_.find_entry(file_id);
    if (!entry || !entry->fingerprint) tasks::file_grant_expired();
    if (!video_name(entry->name)) refuse(M05_VIDEO_TYPE);
    const std::uint64_t size = entry->fingerprint->size;
    if (size == 0 || size > M05_MAX_VIDEO_BYTES) refuse(M05_VIDEO_SIZE);
    {
        std::lock_guard lock(mutex_);
        if (uploads_.size() >= M05_MAX_OPEN_UPLOADS) refuse(M05_UPLOAD_EXPIRED);
    }
    if (catalog().value("available", false) != true) refuse(M05_UNAVAILABLE);
    // The file as granted, checked once before the service reserves room.
    provider_.read_range(file_id, 0, 0);
    const Json begun =
        service_.request("/api/v1/jobs/m05/uploads", "POST", Json{{"name", entry->name}, {"size", size}});
    const std::string upload = lower_uuid(begun.at("id").get<std::string>());
    std::lock_guard lock(mutex_);
    Upload& open = uploads_[upload];
    open.file_id = file_id;
    open.name = entry->name;
    open.size = size;
    open.digest = std::make_unique<zav_worker::Sha256>();
    return Json{{"upload", upload}, {"name", entry->name}, {"size", size}, {"sent", 0}};
}

Json M05Bridge::upload_block(const Json& envelope) {
    const std::string upload = lower_uuid(text_field(envelope, "upload"));
    std::string file_id;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    {
        std::lock_guard lock(mutex_);
        const auto found = uploads_.find(upload);
        if (found == uploads_.end() || found->second.busy) refuse(M05_UPLOAD_EXPIRED);
        found->second.busy = true;
        file_id = found->second.file_id;
        offset = found->second.sent;
        size = found->second.size;
    }
    struct Release {
        M05Bridge& self;
        const std::string& upload;
        ~Release() {
            std::lock_guard lock(self.mutex_);
            if (const auto found = self.uploads_.find(upload); found != self.uploads_.end()) found->second.busy = false;
        }
    } release{*this, upload};
    if (offset >= size) return Json{{"sent", offset}, {"size", size}};
    const std::string bytes = provider_.read_range(file_id, offset, std::min(M05_BLOCK_BYTES, size - offset));
    if (bytes.empty()) refuse(M05_VIDEO_CHANGED);
    const Json written = service_.request("/api/v1/jobs/m05/uploads/" + upload, "PUT",
                                          Json{{"offset", offset}, {"base64", base64_standard(bytes)}});
    const std::uint64_t sent = written.at("size").get<std::uint64_t>();
    if (sent != offset + bytes.size()) refuse(M05_VIDEO_CHANGED);
    std::lock_guard lock(mutex_);
    Upload& open = uploads_.at(upload);
    open.digest->update(bytes);
    open.sent = sent;
    return Json{{"sent", sent}, {"size", size}};
}

Json M05Bridge::upload_finish(const Json& envelope) {
    const std::string upload = lower_uuid(text_field(envelope, "upload"));
    std::string expected;
    std::string name;
    {
        std::lock_guard lock(mutex_);
        const auto found = uploads_.find(upload);
        if (found == uploads_.end() || found->second.busy) refuse(M05_UPLOAD_EXPIRED);
        if (found->second.sent != found->second.size) refuse(M05_VIDEO_CHANGED);
        expected = found->second.digest->hex();
        name = found->second.name;
        uploads_.erase(found);
    }
    const Json done = service_.request("/api/v1/jobs/m05/uploads/" + upload + "/finalize", "POST");
    // The stored bytes must be the ones read from the granted file.
    if (done.value("sha256", std::string()) != expected) refuse(M05_VIDEO_CHANGED);
    return Json{{"asset_id", done.at("asset_id")}, {"sha256", done.at("sha256")}, {"name", name}};
}

Json M05Bridge::upload_abort(const Json& envelope) {
    const std::string upload = lower_uuid(text_field(envelope, "upload"));
    {
        std::lock_guard lock(mutex_);
        uploads_.erase(upload);
    }
    return service_.request("/api/v1/jobs/m05/uploads/" + upload + "/abort", "POST");
}

Json M05Bridge::create(const Json& envelope) {
    const auto body = envelope.find("body");
    if (body == envelope.end() || !body->is_object()) throw std::invalid_argument("A lip analysis request is required");
    if (body->value("project_id", Json()) != Json(std::string(PROJECT))) refuse(M05_PROJECT_MISMATCH);
    return service_.request("/api/v1/jobs/m05/create", "POST", *body);
}

Json M05Bridge::history() { return tasks_.jobs_of(M05_OPERATION); }

Json M05Bridge::events(const Json& envelope) {
    const std::string id = lower_uuid(text_field(envelope, "id"));
    const auto after = envelope.find("after");
    std::int64_t from = 0;
    if (after != envelope.end() && after->is_number_integer() && after->get<std::int64_t>() > 0) from = after->get<std::int64_t>();
    return service_.get("/api/v1/jobs/" + id + "/events?after=" + std::to_string(from));
}

}  // namespace zav_desktop
