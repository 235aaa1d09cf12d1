#pragma once
// The playback derivative of an analysed video: `playback.webm` (VP8 and
// Opus) in which every decoded source frame appears once, at its decoded
// presentation time, turned upright by its display rotation as the analysis
// turned it, with the decoded audio at its own first decoded time. The page
// replays it beside the lip measurements on the source's own clock.
//
//   nlohmann::ordered_json value = playback_bundle(source, folder);
//   // {"name":"playback.webm","size_bytes":..,"sha256":..,"origin_s":..,"video_frames":..,"audio_present":..}
//
// The folder also receives the audio export's `audio_recording.wav` and
// `audio-timing.jsonl` (container time stamps). Times are exact rationals;
// the origin is the earlier of the first frame's and the audio's first
// decoded time. The written file is decoded again and checked: every frame
// within 1/1000 s of its time, the audio's start within 3 ms and its
// duration within 3 ms of the WAV's.
//
// Refusals are M05Failure with the message shown to the user; a partly
// written file is left for the caller, who owns the folder.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::string_view PLAYBACK_NAME = "playback.webm";
inline constexpr std::int64_t PLAYBACK_MAX_BYTES = 128'000'000;
inline constexpr double PLAYBACK_DEADLINE_SECONDS = 600.0;
inline constexpr std::int64_t PLAYBACK_VIDEO_BIT_RATE = 2'000'000;
inline constexpr std::int64_t PLAYBACK_AUDIO_BIT_RATE = 128'000;
inline constexpr int PLAYBACK_AUDIO_RATE = 48'000;
inline constexpr int PLAYBACK_TICKS_PER_SECOND = 90'000;
inline constexpr int PLAYBACK_WAV_BLOCK_FRAMES = 1'024;
inline constexpr double PLAYBACK_FRAME_TOLERANCE_S = 0.001;
inline constexpr double PLAYBACK_AUDIO_TOLERANCE_S = 0.003;

inline constexpr std::string_view PLAYBACK_TIMEOUT = "回放视频转换超时，请缩短视频后重试。";
inline constexpr std::string_view PLAYBACK_OUTPUT_BUDGET = "回放视频超过 128 MB 预算，请分段分析。";
inline constexpr std::string_view PLAYBACK_INPUT_BUDGET = "回放输入超过 128 MB 预算。";
inline constexpr std::string_view PLAYBACK_NO_VIDEO = "原文件没有视频流。";
inline constexpr std::string_view PLAYBACK_NO_TIMESTAMP = "原视频缺少有效时间戳。";
inline constexpr std::string_view PLAYBACK_GEOMETRY = "视频方向或尺寸超出回放范围。";
inline constexpr std::string_view PLAYBACK_FRAMES_INVALID = "回放帧数或时间戳无效。";
inline constexpr std::string_view PLAYBACK_NOT_INCREASING = "原视频时间戳不递增。";
inline constexpr std::string_view PLAYBACK_FRAME_CHECK = "回放视频帧时间核对失败。";
inline constexpr std::string_view PLAYBACK_TRACK_CHECK = "回放音轨核对失败。";
inline constexpr std::string_view PLAYBACK_AUDIO_START_CHECK = "回放音频起点核对失败。";
inline constexpr std::string_view PLAYBACK_AUDIO_LENGTH_CHECK = "回放音频时长核对失败。";

nlohmann::ordered_json playback_bundle(const std::filesystem::path& source, const std::filesystem::path& folder);

}  // namespace zav_worker
