#include "zav_desktop/m05_bridge.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <openssl/rand.h>

#include "zav_desktop/file_access.h"
#include "zav_desktop/loopback_http.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/m05_media_child.h"
#include "zav_worker/m05_video.h"

namespace zav_desktop {

namespace {

using Json = nlohmann::json;
using tasks::lower;
using tasks::refuse;
using tasks::text_field;

namespace fs = std::filesystem;

std::string random_token() {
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

// A new private folder in the system's temporary folder.
fs::path scratch_directory(std::string_view prefix) {
    const fs::path base = fs::canonical(fs::temp_directory_path());
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

std::int64_t free_bytes(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "statvfs");
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// A whole number (never a truth value) in [0, size), else the refusal `key`.
std::int64_t checked_offset_in(const Json& envelope, std::int64_t size, std::string_view key) {
    const auto found = envelope.find("offset");
    if (found == envelope.end() || !found->is_number_integer()) refuse(key);
    const auto offset = found->get<std::int64_t>();
    if (offset < 0 || offset >= size) refuse(key);
    return offset;
}

// The record of a stored file: a whole positive size within `limit`.
std::int64_t record_size(const Json& record, std::int64_t limit, std::string_view key) {
    const auto size = record.find("size_bytes");
    if (size == record.end() || !size->is_number_integer()) refuse(key);
    const auto value = size->get<std::int64_t>();
    if (value <= 0 || value > limit) refuse(key);
    return value;
}

[[noreturn]] void refuse_with_key(std::string_view key) {
    try {
        refuse(key);
    } catch (NativeError& e) {
        e.set_display(Json{{"key", "native." + std::string(key)}, {"values", Json::object()}});
        throw;
    }
}

bool video_name(const std::string& name) {
    const std::string folded = lower(name);
    return std::any_of(std::begin(M05_VIDEO_SUFFIXES), std::end(M05_VIDEO_SUFFIXES),
                       [&](std::string_view suffix) { return folded.ends_with(suffix); });
}

}  // namespace

M05Bridge::M05Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service)
    : tasks_(tasks), provider_(provider), service_(service) {}

M05Bridge::~M05Bridge() {
    for (const auto& [token, playback] : playbacks_) {
        std::error_code ignored;
        fs::remove_all(playback.scratch, ignored);
    }
}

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
    if (op == "m05_source_info") return source_info(envelope);
    if (op == "m05_source_block") return source_block(envelope);
    if (op == "m05_playback_info") return playback_info(envelope);
    if (op == "m05_playback_block") return playback_block(envelope);
    if (op == "m05_playback_release") return playback_release(envelope);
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

Json M05Bridge::checked_job(const std::string& job_id) {
    const Json view = service_.get("/api/v1/jobs/" + lower_uuid(job_id));
    if (view.value("operation", std::string()) != M05_OPERATION || view.value("state", std::string()) != "succeeded") {
        refuse(M05_RESULT_UNAVAILABLE);
    }
    return view;
}

Json M05Bridge::result_metadata(const Json& view) {
    const Json* record = nullptr;
    const Json& manifest = view.value("result_manifest", Json());
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_array()) {
        for (const Json& file : manifest["files"]) {
            if (file.is_object() && file.value("name", std::string()) == "manifest.json") record = &file;
        }
    }
    if (record == nullptr || !record->value("sha256", Json()).is_string() || !record->value("id", Json()).is_string()) {
        refuse(M05_METADATA_INCOMPLETE);
    }
    const std::int64_t size = record_size(*record, M05_METADATA_MAX_BYTES, M05_METADATA_INCOMPLETE);
    const std::string sha = (*record)["sha256"].get<std::string>();
    const std::string key = view.at("id").get<std::string>() + "|" + sha;
    for (const auto& [cached, value] : metadata_) {
        if (cached == key) return value;
    }
    const std::string asset = lower_uuid((*record)["id"].get<std::string>());
    std::string bytes;
    zav_worker::Sha256 digest;
    while (static_cast<std::int64_t>(bytes.size()) < size) {
        const std::string piece = service_.binary("/api/v1/jobs/local-results/" + asset + "?offset=" +
                                                  std::to_string(bytes.size()) + "&size=" +
                                                  std::to_string(M05_BLOCK_BYTES));
        if (piece.empty()) break;
        bytes += piece;
        digest.update(piece);
    }
    if (static_cast<std::int64_t>(bytes.size()) != size || digest.hex() != sha) refuse(M05_METADATA_MISMATCH);
    Json parsed = Json::parse(bytes);
    if (metadata_.size() >= M05_METADATA_CACHE) metadata_.pop_front();
    metadata_.emplace_back(key, parsed);
    return parsed;
}

Json M05Bridge::history() {
    const Json reply = service_.get("/api/v1/jobs?" + form_encode({{"project_id", std::string(PROJECT)}}));
    Json listed = Json::array();
    for (const Json& job : reply.value("jobs", Json::array())) {
        if (listed.size() >= M05_HISTORY_MAX) break;
        if (!job.is_object() || job.value("operation", std::string()) != M05_OPERATION ||
            job.value("state", std::string()) != "succeeded" || !job.value("id", Json()).is_string()) {
            continue;
        }
        const std::string id = job["id"].get<std::string>();
        std::string name;
        try {
            const Json metadata = result_metadata(job);
            const Json input = metadata.value("input_name", Json());
            if (input.is_string()) name = input.get<std::string>();
        } catch (const FileAccessError&) {
            continue;  // a result whose manifest cannot be trusted is left out
        } catch (const ServiceHttpError&) {
            continue;
        }
        if (name.empty()) name = "视频 " + id.substr(0, 8);
        listed.push_back(Json{{"id", id}, {"name", name}});
    }
    return listed;
}

Json M05Bridge::source_asset(const Json& envelope) {
    const Json metadata = result_metadata(checked_job(text_field(envelope, "job")));
    const Json asset = metadata.value("input_asset", Json());
    if (!asset.is_object() || !asset.value("id", Json()).is_string()) refuse(M05_SOURCE_MISSING);
    return asset;
}

Json M05Bridge::source_info(const Json& envelope) { return source_asset(envelope); }

Json M05Bridge::source_block(const Json& envelope) {
    const Json asset = source_asset(envelope);
    const std::int64_t size = record_size(asset, M05_MEDIA_READ_MAX_BYTES, M05_SOURCE_RANGE);
    const std::int64_t offset = checked_offset_in(envelope, size, M05_SOURCE_RANGE);
    const std::int64_t want = std::min<std::int64_t>(M05_BLOCK_BYTES, size - offset);
    const std::string bytes = service_.binary("/api/v1/jobs/local-results/" + lower_uuid(asset["id"].get<std::string>()) +
                                              "?offset=" + std::to_string(offset) + "&size=" + std::to_string(want));
    return Json{{"base64", base64_standard(bytes)}};
}

void M05Bridge::download_file(const Json& record, const fs::path& target) {
    const std::int64_t size = record_size(record, M05_MEDIA_READ_MAX_BYTES, M05_MEDIA_BUDGET);
    const auto sha = record.find("sha256");
    const auto id = record.find("id");
    if (sha == record.end() || !sha->is_string() || id == record.end() || !id->is_string()) refuse(M05_MEDIA_MISMATCH);
    const std::string asset = lower_uuid(id->get<std::string>());
    const zav_worker::io::FileDescriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw std::system_error(errno, std::generic_category(), "create " + target.string());
    zav_worker::Sha256 digest;
    std::int64_t done = 0;
    while (done < size) {
        const std::string piece = service_.binary("/api/v1/jobs/local-results/" + asset + "?offset=" +
                                                  std::to_string(done) + "&size=" + std::to_string(M05_BLOCK_BYTES));
        if (piece.empty() || done + static_cast<std::int64_t>(piece.size()) > size) break;
        std::size_t written = 0;
        while (written < piece.size()) {
            const ssize_t n = ::write(out.get(), piece.data() + written, piece.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::system_error(errno, std::generic_category(), "short write " + target.string());
            written += static_cast<std::size_t>(n);
        }
        digest.update(piece);
        done += static_cast<std::int64_t>(piece.size());
    }
    if (::fsync(out.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    if (done != size || digest.hex() != sha->get<std::string>()) refuse(M05_MEDIA_MISMATCH);
}

Json M05Bridge::playback_info(const Json& envelope) {
    const Json asset = source_asset(envelope);
    if (playbacks_.size() >= M05_MAX_PLAYBACKS) refuse(M05_PLAYBACK_BUSY);
    if (free_bytes(fs::canonical(fs::temp_directory_path())) < M05_PLAYBACK_RESERVE_BYTES) refuse(M05_PLAYBACK_DISK);
    const fs::path scratch = scratch_directory("zav-m05-playback-");
    try {
        const fs::path source = scratch / "source.media";
        download_file(asset, source);
        const fs::path request = scratch / zav_worker::m05_media_child::REQUEST;
        {
            const zav_worker::io::FileDescriptor out(
                ::open(request.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.get() < 0) throw std::system_error(errno, std::generic_category(), "create request");
            const std::string text = Json{{"source", source.string()}, {"action", "playback"}}.dump();
            if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                throw std::system_error(errno, std::generic_category(), "write request");
            }
        }
        nlohmann::ordered_json response;
        try {
            response = zav_worker::m05_media_child::run_media_request(request);
        } catch (const zav_worker::M05Failure& e) {
            if (std::string_view(e.what()) == "m05_media_timeout") refuse_with_key(M05_PLAYBACK_TIMEOUT);
            refuse_with_key(M05_PLAYBACK_INCOMPLETE);
        }
        if (response.value("ok", false) != true) {
            const auto error = response.find("error");
            if (error != response.end() && error->is_string() && !error->get<std::string>().empty()) {
                throw FileAccessError(error->get<std::string>());
            }
            refuse_with_key(M05_PLAYBACK_INCOMPLETE);
        }
        const Json info = Json::parse(response.at("value").dump());
        const std::string name = info.at("name").get<std::string>();
        if (name.empty() || fs::path(name).filename() != name) refuse_with_key(M05_PLAYBACK_INCOMPLETE);
        const std::string token = random_token();
        playbacks_[token] = Playback{scratch, scratch / name, info};
        Json reply{{"token", token}};
        reply.update(info);
        return reply;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        throw;
    }
}

Json M05Bridge::playback_block(const Json& envelope) {
    const auto found = playbacks_.find(text_field(envelope, "token"));
    if (found == playbacks_.end()) refuse(M05_PLAYBACK_RANGE);
    const std::int64_t size = found->second.info.value("size_bytes", std::int64_t{0});
    const std::int64_t offset = checked_offset_in(envelope, size, M05_PLAYBACK_RANGE);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(M05_BLOCK_BYTES, size - offset));
    const zav_worker::io::FileDescriptor in(::open(found->second.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) throw std::system_error(errno, std::generic_category(), "open playback");
    std::string bytes(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(in.get(), bytes.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("The playback file ended early");
        got += static_cast<std::size_t>(n);
    }
    return Json{{"base64", base64_standard(bytes)}};
}

Json M05Bridge::playback_release(const Json& envelope) {
    const auto found = playbacks_.find(text_field(envelope, "token"));
    if (found == playbacks_.end()) return Json{{"released", false}};
    std::error_code ignored;
    fs::remove_all(found->second.scratch, ignored);
    playbacks_.erase(found);
    return Json{{"released", true}};
}

Json M05Bridge::events(const Json& envelope) {
    const std::string id = lower_uuid(text_field(envelope, "id"));
    const auto after = envelope.find("after");
    std::int64_t from = 0;
    if (after != envelope.end() && after->is_number_integer() && after->get<std::int64_t>() > 0) from = after->get<std::int64_t>();
    return service_.get("/api/v1/jobs/" + id + "/events?after=" + std::to_string(from));
}

}  // namespace zav_desktop
