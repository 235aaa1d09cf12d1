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

inline constexpr std::string_view OFFSET_APPLICATION = "Add once to audio_relative_time_s; raw frames unchanged";
inline constexpr std::string_view NEVER_OVERWRITE = "Never overwrite original M05 results";

// Writes an offset-annotated copy of a lip job's `manifest.json` at
// `destination` (created exclusively, JSON indented by 2, non-ASCII kept):
// the source with timing.lip_manual_offset set to `offset_seconds`
// ("apply") or 0.0 ("save_without_offset"), `offset_application` and
// `parent_manifest_sha256` (the source file's SHA-256); answers true. The
// action "cancel" writes nothing and answers false. M05Failure
// "invalid_offset" for another action, a non-finite offset or one beyond
// +-2 s; M05Failure NEVER_OVERWRITE when the destination exists.
bool save_offset_metadata(const std::filesystem::path& source, const std::filesystem::path& destination,
                          double offset_seconds, std::string_view action);

}  // namespace zav_worker
