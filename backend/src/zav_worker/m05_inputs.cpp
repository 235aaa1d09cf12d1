#include "zav_worker/m05_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "zav_contracts/sha256.h"
#include "zav_worker/input_names.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/m05_video.h"

namespace zav_worker::m05_inputs {
namespace {

using namespace http_status;
namespace fs = std::filesystem;

[[noreturn]] void refuse(std::string_view code, int status) { throw JobError(std::string(code), status); }

std::string text(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t count(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool uploading_video(const Json& record) {
    return text(record, "role") == ROLE && text(record, "kind") == KIND_INPUT &&
           text(record, "state") == ASSET_UPLOADING;
}

// The length of the asset's file, read through a descriptor that refuses a
// link (the store's _path has refused links and shared files already).
std::int64_t file_length(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) refuse("m05_upload_state", CONFLICT);
    return static_cast<std::int64_t>(st.st_size);
}

void mark_stale(Json& state, double now) {
    for (auto& item : state["assets"].items()) {
        Json& record = item.value();
        if (!uploading_video(record)) continue;
        const auto touched = record.find("touched_at");
        const double at = touched != record.end() && touched->is_number() ? touched->get<double>() : 0.0;
        if (now - at > STALE_SECONDS) {
            record["state"] = INCOMPLETE;
            record["reserved_bytes"] = 0;
        }
    }
}

}  // namespace

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json begin(LocalAcousticFiles& files, const std::string& name, std::int64_t size) {
    if (!valid_input_name(name, SUFFIXES) || size < 1 || size > MAX_VIDEO_BYTES) refuse("m05_invalid_video", UNPROCESSABLE);
    return files.locked([&](Json& state) -> Json {
        const double now = now_seconds();
        mark_stale(state, now);
        files._save(state);
        std::size_t pending = 0;
        for (const auto& item : state["assets"].items()) {
            if (uploading_video(item.value())) ++pending;
        }
        if (pending >= MAX_PENDING) refuse("m05_pending_upload_limit", CONFLICT);
        files._budget(size);
        const std::string id = random_uuid();
        Json record = Json::object();
        record["id"] = id;
        record["name"] = name;
        record["role"] = ROLE;
        record["kind"] = KIND_INPUT;
        record["state"] = ASSET_UPLOADING;
        record["sha256"] = nullptr;
        record["size_bytes"] = 0;
        record["expected_bytes"] = size;
        record["reserved_bytes"] = size;
        record["job_id"] = nullptr;
        record["generation"] = 0;
        record["touched_at"] = now;
        state["assets"][id] = record;
        const fs::path path = files._path(id);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) io::raise_os_error("create", path, errno);
        io::FileDescriptor file(fd);
        io::sync_and_close(file, path);
        files._save(state);
        return Json{{"id", id}};
    });
}

Json block(LocalAcousticFiles& files, const std::string& key, std::int64_t offset, std::string_view base64) {
    const auto decoded = io::base64_decode_strict(base64);
    if (!decoded || decoded->empty() || decoded->size() > BLOCK_BYTES) refuse("m05_invalid_block", UNPROCESSABLE);
    const auto length = static_cast<std::int64_t>(decoded->size());
    return files.locked([&](Json& state) -> Json {
        Json& record = files._asset(key);
        if (!uploading_video(record) || count(record, "size_bytes") != offset || offset < 0 ||
            offset + length > count(record, "expected_bytes")) {
            refuse("m05_upload_state", CONFLICT);
        }
        const fs::path path = files._path(key);
        if (file_length(path) != offset) refuse("m05_upload_state", CONFLICT);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) io::raise_os_error("open", path, errno);
        io::FileDescriptor file(fd);
        io::write_synced(file, path, *decoded);
        record["size_bytes"] = offset + length;
        record["reserved_bytes"] = std::max<std::int64_t>(0, count(record, "expected_bytes") - offset - length);
        record["touched_at"] = now_seconds();
        files._save(state);
        return Json{{"size", offset + length}};
    });
}

Json finish(LocalAcousticFiles& files, const std::string& key) {
    return files.locked([&](Json& state) -> Json {
        Json& record = files._asset(key);
        const fs::path path = files._path(key);
        if (!uploading_video(record) || count(record, "size_bytes") != count(record, "expected_bytes") ||
            file_length(path) != count(record, "expected_bytes")) {
            refuse("m05_upload_incomplete", CONFLICT);
        }
        const std::string digest = sha256_file(path);
        record["state"] = ASSET_READY;
        record["sha256"] = digest;
        record["reserved_bytes"] = 0;
        files._save(state);
        return Json{{"asset_id", key}, {"sha256", digest}};
    });
}

Json abort(LocalAcousticFiles& files, const std::string& key) {
    return files.locked([&](Json& state) -> Json {
        Json& record = files._asset(key);
        const std::string current = text(record, "state");
        if (text(record, "role") != ROLE || (current != ASSET_UPLOADING && current != INCOMPLETE)) {
            refuse("m05_upload_state", CONFLICT);
        }
        record["state"] = INCOMPLETE;
        record["reserved_bytes"] = 0;
        files._save(state);
        return Json{{"aborted", true}};
    });
}

}  // namespace zav_worker::m05_inputs
