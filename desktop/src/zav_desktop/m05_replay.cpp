#include "zav_desktop/m05_replay.h"

#include <algorithm>

#include "zav_desktop/local_service.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

namespace {

using Json = nlohmann::json;
using tasks::refuse;

constexpr std::string_view KEPT_FIELDS[] = {"index", "time_s", "detected", "points", "metrics", "width", "height"};

// The stored "frames.jsonl" record of a finished lip job.
const Json& frames_record(const Json& view) {
    const Json& manifest = view.contains("result_manifest") ? view["result_manifest"] : view;
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_array()) {
        for (const Json& file : manifest["files"]) {
            if (!file.is_object() || file.value("name", Json()) != Json("frames.jsonl")) continue;
            const auto size = file.find("size_bytes");
            if (size == file.end() || !size->is_number_integer() || size->get<std::int64_t>() < 0 ||
                size->get<std::int64_t>() > REPLAY_MAX_FILE_BYTES || !file.value("id", Json()).is_string() ||
                !file.value("sha256", Json()).is_string()) {
                break;
            }
            return file;
        }
    }
    refuse(REPLAY_FRAMES_UNAVAILABLE);
}

Json trimmed(const Json& row) {
    if (!row.is_object()) refuse(REPLAY_FORMAT_INVALID);
    Json kept = Json::object();
    for (const std::string_view field : KEPT_FIELDS) {
        const auto found = row.find(std::string(field));
        if (found != row.end()) kept[std::string(field)] = *found;
    }
    return kept;
}

}  // namespace

Json ReplayReader::read(const LocalService& service, const Json& job_view, const Json& start) {
    return read(
        [&service](const std::string& asset, std::int64_t offset, std::int64_t size) {
            return service.binary("/api/v1/jobs/local-results/" + lower_uuid(asset) + "?offset=" +
                                  std::to_string(offset) + "&size=" + std::to_string(size));
        },
        job_view, start);
}

Json ReplayReader::read(const RangeRead& range, const Json& job_view, const Json& start_value) {
    if (!start_value.is_number_integer()) refuse(REPLAY_RANGE_INVALID);
    const auto start = start_value.get<std::int64_t>();
    if (start < 0 || start > REPLAY_MAX_START || start % REPLAY_PAGE_ROWS != 0) refuse(REPLAY_RANGE_INVALID);
    if (!job_view.is_object() || job_view.value("state", Json()) != Json("succeeded") ||
        job_view.value("operation", Json()) != Json("lip_analysis")) {
        refuse(REPLAY_RESULT_UNAVAILABLE);
    }
    const Json& record = frames_record(job_view);
    const std::string asset = record["id"].get<std::string>();
    const std::int64_t size = record["size_bytes"].get<std::int64_t>();
    const std::string key = asset + "|" + record["sha256"].get<std::string>();

    auto known = std::find_if(indices_.begin(), indices_.end(), [&](const auto& entry) { return entry.first == key; });
    if (known == indices_.end()) {
        if (indices_.size() >= REPLAY_MAX_FILES) indices_.pop_front();
        indices_.emplace_back(key, std::map<std::int64_t, std::int64_t>{{0, 0}});
        known = std::prev(indices_.end());
    }
    std::map<std::int64_t, std::int64_t>& marks = known->second;
    auto from = std::prev(marks.upper_bound(start));  // {0: 0} is always there
    std::int64_t row = from->first;
    std::int64_t line_start = from->second;
    std::int64_t position = line_start;  // next unread byte
    std::string buffer;
    Json rows = Json::array();
    while (position < size || !buffer.empty()) {
        std::size_t newline = buffer.find('\n');
        while (newline == std::string::npos && position < size) {
            if (static_cast<std::int64_t>(buffer.size()) > REPLAY_MAX_LINE_BYTES) refuse(REPLAY_LINE_BUDGET);
            const std::int64_t want = std::min(REPLAY_READ_BYTES, size - position);
            const std::string piece = range(asset, position, want);
            if (static_cast<std::int64_t>(piece.size()) != want) refuse(REPLAY_READ_INCOMPLETE);
            buffer += piece;
            position += want;
            newline = buffer.find('\n');
        }
        const std::size_t length = newline == std::string::npos ? buffer.size() : newline;
        if (length == 0 || static_cast<std::int64_t>(length) > REPLAY_MAX_LINE_BYTES) refuse(REPLAY_FORMAT_INVALID);
        if (row % REPLAY_PAGE_ROWS == 0) marks[row] = line_start;
        if (row >= start) rows.push_back(trimmed(Json::parse(std::string_view(buffer).substr(0, length))));
        const std::size_t taken = newline == std::string::npos ? length : length + 1;
        buffer.erase(0, taken);
        ++row;
        line_start += static_cast<std::int64_t>(taken);
        if (static_cast<std::int64_t>(rows.size()) == REPLAY_PAGE_ROWS) {
            marks[row] = line_start;
            break;
        }
    }
    return Json{{"rows", std::move(rows)}, {"start", start}, {"complete", line_start == size}};
}

std::map<std::int64_t, std::int64_t> ReplayReader::marks(const std::string& file_id, const std::string& sha256) const {
    const std::string key = file_id + "|" + sha256;
    for (const auto& [known, marks] : indices_) {
        if (known == key) return marks;
    }
    return {};
}

}  // namespace zav_desktop
