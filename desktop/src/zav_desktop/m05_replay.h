#pragma once
// Pages of a finished lip analysis's per-frame record ("frames.jsonl", one
// JSON object per line) for the page's frame-by-frame replay. The stored
// file is read through the local service in ranges of at most 1 MiB, and the
// byte offset of every 90th row is remembered per (file id, SHA-256), so a
// later page starts at, or near, its first row instead of the file's top.
//
//   ReplayReader reader;
//   Json page = reader.read(service, job_view, 90);   // {rows, start, complete}
//
// A row keeps only `index`, `time_s`, `detected`, `points`, `metrics`,
// `width` and `height`, those it has: rows of older results lacking some of
// them are served as they are.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace zav_desktop {

class LocalService;

inline constexpr std::int64_t REPLAY_PAGE_ROWS = 90;
inline constexpr std::int64_t REPLAY_MAX_START = 300'000;
inline constexpr std::int64_t REPLAY_MAX_FILE_BYTES = 512'000'000;
inline constexpr std::int64_t REPLAY_READ_BYTES = 1'048'576;
inline constexpr std::int64_t REPLAY_MAX_LINE_BYTES = 200'000;
inline constexpr std::size_t REPLAY_MAX_FILES = 8;

inline constexpr std::string_view REPLAY_RANGE_INVALID = "errors.lips.replayFrameRangeInvalid";
inline constexpr std::string_view REPLAY_RESULT_UNAVAILABLE = "errors.lips.completeResultUnavailable";
inline constexpr std::string_view REPLAY_FRAMES_UNAVAILABLE = "errors.lips.frameRecordsUnavailable";
inline constexpr std::string_view REPLAY_FORMAT_INVALID = "errors.lips.frameRecordFormatInvalid";
inline constexpr std::string_view REPLAY_READ_INCOMPLETE = "errors.lips.frameReadIncomplete";
inline constexpr std::string_view REPLAY_LINE_BUDGET = "errors.lips.frameRecordBudget";

class ReplayReader {
public:
    // Bytes [offset, offset + size) of the stored result file `asset_id`.
    using RangeRead = std::function<std::string(const std::string& asset_id, std::int64_t offset, std::int64_t size)>;

    // One page through the local service's ranged result reads.
    nlohmann::json read(const LocalService& service, const nlohmann::json& job_view, const nlohmann::json& start);
    // The same over any ranged reader.
    nlohmann::json read(const RangeRead& range, const nlohmann::json& job_view, const nlohmann::json& start);

    // The remembered offsets of a file (row -> byte offset); empty when the
    // file is not remembered.
    std::map<std::int64_t, std::int64_t> marks(const std::string& file_id, const std::string& sha256) const;

private:
    std::deque<std::pair<std::string, std::map<std::int64_t, std::int64_t>>> indices_;  // oldest first
};

}  // namespace zav_desktop
