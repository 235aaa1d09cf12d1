#pragma once
// The readable results of a lip analysis, made from its frame stream
// (`frames.jsonl`): a measurement table holding only what was measured, a
// separate legacy-compatible table whose missing frames hold the last (or
// first) measured values, a display preview of at most 241 rows, and for
// videos of up to 6000 frames the lip data JSON the acoustic analysis takes.
//
//   auto names = export_tables(dir / "frames.jsonl", dir, metadata);
//   // {"measurements.csv", "legacy-compatibility.csv", "preview.json"[, "audio_recording.lip.json"]}
//
// Failures are M05Failure with the code as text ("m05_frame_record_limit",
// "m05_cancelled"); an existing output file refuses the exclusive creation.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::size_t M05_FRAME_LINE_LIMIT = 200'000;  // characters
inline constexpr std::int64_t M05_PREVIEW_ROWS = 240;
inline constexpr std::int64_t M05_LIP_JSON_MAX_FRAMES = 6000;
inline constexpr std::int64_t M05_LIP_JSON_MAX_BYTES = 2'000'000;
inline constexpr std::string_view M05_MEASUREMENTS = "measurements.csv";
inline constexpr std::string_view M05_LEGACY_TABLE = "legacy-compatibility.csv";
inline constexpr std::string_view M05_PREVIEW = "preview.json";
inline constexpr std::string_view M05_LIP_JSON = "audio_recording.lip.json";
inline constexpr std::string_view M05_PREVIEW_SCHEMA = "m05-preview/1";

// Reads a frame stream one row at a time.
class FrameRows {
public:
    explicit FrameRows(const std::filesystem::path& path);
    ~FrameRows();
    FrameRows(const FrameRows&) = delete;
    FrameRows& operator=(const FrameRows&) = delete;
    // The next row, or false at the end. M05Failure "m05_frame_record_limit"
    // for a line longer than M05_FRAME_LINE_LIMIT characters.
    bool next(nlohmann::ordered_json& row);

private:
    struct Impl;
    Impl* impl_;
};

// The preview stride: max(1, ceil(frames / 240)).
std::int64_t preview_stride(std::int64_t frames);

// Writes the tables, the preview and (when small enough) the lip JSON into
// `folder`; returns the names written, in that order.
std::vector<std::string> export_tables(const std::filesystem::path& frames, const std::filesystem::path& folder,
                                       const nlohmann::ordered_json& metadata,
                                       const std::function<bool()>& stop = {});

}  // namespace zav_worker
