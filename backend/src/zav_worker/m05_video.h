#pragma once
// Per-frame lip analysis of one video file on FFmpeg.
//
// Every decoded frame of the first video stream is tracked, in decoding
// order, at its own decoded presentation time, kept exact as a rational
// (pts x time base) until it is written; no frame is skipped and no time is
// computed from an index and a frame rate. Times are relative to the anchor:
// the presentation time of the first decoded audio frame, or of the first
// video frame when there is no decodable audio. Each frame becomes one
// compact ASCII line of `frames.jsonl`.
//
//   std::ofstream out(dir / "frames.jsonl", std::ios::binary);
//   JsonLinesSink sink(out, M05_CHILD_OUTPUT_BYTES);
//   SyntheticFaceTracker tracker;
//   auto meta = analyze_video(input, sink, LipConfig{}, tracker, limits, stop, progress);
//
// Failures are M05Failure whose text is the code ("no_video_stream",
// "nonmonotonic_decoded_pts", ...); the rows written so far stay.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include "phonetic_core/lip/sequence.h"
#include "zav_worker/m05_face.h"

namespace zav_worker {

inline constexpr std::int64_t M05_INPUT_BYTES = 1'000'000'000;
inline constexpr std::int64_t M05_OUTPUT_BYTES = 512'000'000;
inline constexpr std::int64_t M05_MAX_PIXELS = 2'073'600;
inline constexpr std::int64_t M05_MAX_FRAMES = 300'000;
inline constexpr double M05_TIMEOUT_SECONDS = 1800.0;
// Longest video analysed, in media seconds: the declared duration is
// checked when the container is opened, before any frame is decoded, and
// the decoded presentation times are held to it too (a header may lie or
// say nothing). A video longer than the run may last is refused at once
// instead of holding the job for its whole time.
inline constexpr double M05_MAX_MEDIA_SECONDS = 1800.0;
// What the lip analysis child passes instead of the defaults.
inline constexpr std::int64_t M05_CHILD_INPUT_BYTES = 128'000'000;
inline constexpr std::int64_t M05_CHILD_OUTPUT_BYTES = 400'000'000;
inline constexpr std::size_t M05_MAX_ROW_BYTES = 200'000;
inline constexpr std::int64_t M05_PROGRESS_EVERY = 10;
inline constexpr std::string_view M05_RESULT_SCHEMA = "m05-result/1";

// A failure of the lip analysis; its text is the code.
class M05Failure : public std::runtime_error {
public:
    explicit M05Failure(const std::string& code) : std::runtime_error(code) {}
};

struct VideoLimits {
    std::int64_t input_bytes = M05_INPUT_BYTES;
    std::int64_t output_bytes = M05_OUTPUT_BYTES;
    std::int64_t max_pixels = M05_MAX_PIXELS;
    std::int64_t max_frames = M05_MAX_FRAMES;
    double timeout_seconds = M05_TIMEOUT_SECONDS;
    nlohmann::ordered_json to_json() const;
};

// Exact media clocks.
using Rational = boost::multiprecision::cpp_rational;
// The double nearest to `r`, halves to even.
double rational_to_double(const Rational& r);

// Rows as compact ASCII JSON lines, stopped at a byte limit before the line
// that would pass it ("output_budget_exceeded"); a short write is
// "short_result_write".
class JsonLinesSink {
public:
    JsonLinesSink(std::ostream& out, std::int64_t limit) : out_(out), limit_(limit) {}
    void write(const nlohmann::ordered_json& row);
    std::int64_t written() const { return written_; }

private:
    std::ostream& out_;
    std::int64_t limit_;
    std::int64_t written_ = 0;
};

// The SHA-256 of a file, read in 1 MiB blocks, as 64 lower-case hex digits.
std::string sha256_file(const std::filesystem::path& path);

struct VideoProgress {
    std::int64_t frames = 0;
    std::int64_t detected = 0;
    double media_time_s = 0.0;
};

// Analyses the file and returns the result metadata (schema "m05-result/1").
// `stop` is asked at every checkpoint (with the time limit); `progress` is
// called after every tenth frame.
nlohmann::ordered_json analyze_video(const std::filesystem::path& input, JsonLinesSink& sink,
                                     const phonetic_core::lip::LipConfig& config, FaceTracker& tracker,
                                     const VideoLimits& limits = VideoLimits(),
                                     const std::function<bool()>& stop = {},
                                     const std::function<void(const VideoProgress&)>& progress = {});

}  // namespace zav_worker
