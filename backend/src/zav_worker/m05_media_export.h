#pragma once
// A recording saved with its clock: the source's video re-encoded as an
// H.264/AAC MP4 in which every decoded frame keeps its decoded presentation
// time (or, when allowed and the source's time stamps are not strictly
// increasing, the source container copied untouched), the decoded WAV with
// its timing file, a digital signal-level summary, the candidate lip record
// of a live capture beside it, and `recording-export.json`.
//
//   ordered_json record = recording_bundle(source, staging, {.preserve_problematic_video = true});
//
// Every file is created exclusively: nothing in the folder is replaced.
// Refusals are M05Failure with the message shown to the user (and the audio
// export's codes); files already written stay for the caller, who works in a
// staging folder of its own.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::string_view RECORDING_EXPORT_NAME = "recording-export.json";
inline constexpr std::string_view RECORDING_EXPORT_SCHEMA = "m05-recording-export/1";
inline constexpr std::string_view RECORDING_VIDEO_NAME = "raw_recording.mp4";
inline constexpr std::string_view CAPTURE_RECORD_NAME = "capture.m05-preview.json";
inline constexpr std::string_view CANDIDATE_LIP_NAME = "candidate.lip.json";
inline constexpr std::int64_t RECORDING_SOURCE_MAX_BYTES = 128'000'000;
inline constexpr std::int64_t RECORDING_DEFAULT_BUDGET = 512'000'000;
inline constexpr double RECORDING_DEADLINE_SECONDS = 600.0;
inline constexpr std::int64_t RECORDING_AUDIO_BIT_RATE = 192'000;
inline constexpr double RECORDING_LOW_SIGNAL = 0.001;
inline constexpr int RECORDING_SIGNAL_BLOCK = 65'536;
// libx264's frame threads for the MP4. A fixed count rather than the
// encoder's own choice (1.5 per processor), because the count shapes the
// encoded bytes: the same source gives the same file on every machine. 12 is
// what the encoder picks on 8 processors.
inline constexpr int RECORDING_ENCODER_THREADS = 12;

inline constexpr std::string_view RECORDING_TOO_LARGE = "录制超过 128 MB 保存预算。";
inline constexpr std::string_view RECORDING_DEADLINE = "MP4 转换超过 10 分钟期限，内存原录制仍保留。";
inline constexpr std::string_view RECORDING_OUTPUT_BUDGET = "MP4/WAV 输出超过保存预算。";
inline constexpr std::string_view RECORDING_NO_VIDEO = "录制没有视频流。";
inline constexpr std::string_view RECORDING_NO_TIMESTAMP = "录制没有有效视频时间戳。";
inline constexpr std::string_view RECORDING_SIZE = "MP4 保存支持偶数尺寸且不超过 1080p 的录制。";
inline constexpr std::string_view RECORDING_MISSING_PTS = "录制缺少解码时间戳。";
inline constexpr std::string_view RECORDING_NOT_INCREASING = "录制视频时间戳不递增。";
inline constexpr std::string_view RECORDING_FRAME_CHECK = "MP4 转换后帧数或时间戳核对失败。";
inline constexpr std::string_view RECORDING_TRACK_CHECK = "MP4 转换后音频流核对失败。";
inline constexpr std::string_view RECORDING_SAMPLE_CHECK = "MP4 转换后音频采样数核对失败。";
inline constexpr std::string_view RECORDING_COPY_CHECK = "原始视频保存校验失败。";
inline constexpr std::string_view RECORDING_TIMING_WARNING =
    "原始视频存在重复或倒退时间戳，已原样保存容器，未强行改写帧时间。请使用检查偏移量核对。";
inline constexpr std::string_view RECORDING_NOTE =
    "MP4 is a transcoded derivative; WAV is decoded PCM. No physical synchronization claim.";
inline constexpr std::string_view CANDIDATE_FEW_FRAMES = "有效唇形不足两帧，未自动关联；媒体和完整候选记录已保留。";
inline constexpr std::string_view CANDIDATE_BUDGET_NOTE =
    "Candidate vectors exceed the shared safe-reader budget; full frames remain in capture.m05-preview.json.";
inline constexpr std::string_view CANDIDATE_CLOCK =
    "observed video clock at MediaRecorder.start; asynchronous origin uncertainty is unknown; not physical synchronization";

struct RecordingOptions {
    std::int64_t max_bytes = RECORDING_DEFAULT_BUDGET;
    bool write_video = true;
    bool preserve_problematic_video = false;
};

nlohmann::ordered_json recording_bundle(const std::filesystem::path& source, const std::filesystem::path& folder,
                                        const RecordingOptions& options = {});

}  // namespace zav_worker
