#pragma once
// The server's recording processing child (worker module
// "zav_worker.recording_child", fixed Linux entry "recording"): one action
// on a recording (noise profile, denoise, gain, keep, delete, cut, paste or
// export) with the desktop's edit lists, meters, denoise and gain, answered
// with one frame.
//
// Command line: the request file, then the output channel (a path opened for
// writing; "/dev/stdout" for the standard output).
//
// Request file: UTF-8 JSON {paths: the input payload files in the order of
// config.inputs, config: a RecordingConfig with every field present}.
//
// Answer: u32 little-endian length n (at most MAX_HEADER_BYTES), n bytes of
// JSON header {ok: true, metadata} or {ok: false, error: the first 400
// characters of the failure}, then the output WAV (absent for "noise" and on
// failure). The frame, not the exit status, tells success from failure.
//
//   auto [wav, metadata] = recording_child::compute({recording, reference}, config);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/recording/signal.h"

namespace zav_worker::recording_child {

inline constexpr std::string_view MODULE = "zav_worker.recording_child";
inline constexpr std::string_view ENTRY = "recording";
inline constexpr std::string_view PROCESSING_SCHEMA = "zav-recording-processing/1";
// The largest payload, decoded sample budget (frames x channels x 4 + 80)
// and output WAV.
inline constexpr std::int64_t MAX_AUDIO = 100'000'000;
inline constexpr std::int64_t WAV_HEADER_ALLOWANCE = 80;
inline constexpr std::size_t MAX_HEADER_BYTES = 10'000;
inline constexpr std::size_t MAX_ERROR_CHARS = 400;
inline constexpr int MIN_RATE_HZ = 8'000;
inline constexpr int MAX_RATE_HZ = 96'000;
inline constexpr std::size_t MAX_CHANNELS = 8;
inline constexpr std::int64_t MIN_NOISE_FRAMES = 3'072;
inline constexpr double MAX_NOISE_SECONDS = 60.0;
inline constexpr double PCM_16_MAX = 1.0 - 1.0 / 32768.0;        // 1 - 2^-15
inline constexpr double PCM_24_MAX = 1.0 - 1.0 / 8388608.0;      // 1 - 2^-23
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_UNREPORTED = 2;

inline constexpr const char* PAYLOAD_TOO_LARGE = "录音超过100 MB处理上限";
inline constexpr const char* FORMAT_UNSUPPORTED = "录音格式或采样预算不支持";
inline constexpr const char* EMPTY_OR_NOT_FINITE = "录音为空或含非有限值";
inline constexpr const char* ROLES_MISMATCH = "通道角色与录音不一致";
inline constexpr const char* NOISE_SOURCE_INVALID = "噪声样本必须是同采样率的麦克风通道";
inline constexpr const char* NOISE_RANGE_INVALID = "噪声样本需至少3072帧、最多60秒";
inline constexpr const char* MICROPHONE_REQUIRED = "请选择麦克风通道；EGG和其他通道保持不变";
inline constexpr const char* UNPROCESSED_CHANGED = "未处理通道发生变化";
inline constexpr const char* PASTE_MISMATCH = "仅允许同采样率、通道结构和角色粘贴";
inline constexpr const char* EDIT_EMPTY_OR_LARGE = "操作产生空录音或超过100 MB，当前版本保留";
inline constexpr const char* EXPORT_EMPTY = "导出选区为空";
inline constexpr const char* OUTPUT_NOT_FINITE = "处理产生非有限值";
inline constexpr const char* PCM_OUT_OF_RANGE = "PCM导出超过量化范围，请选float32或先显式减小增益";
inline constexpr const char* OUTPUT_TOO_LARGE = "输出超过100 MB";
inline constexpr const char* READBACK_MISMATCH = "输出回读格式不一致";

struct Loaded {
    std::vector<float> samples;  // frames x channels, interleaved by frame
    std::size_t frames = 0;
    std::size_t channels = 0;
    int rate = 0;
};

// Decodes a payload as 32-bit floats at libsndfile's scale (integer PCM
// divided by 2^(bits-1), floats unchanged). The child reads any container
// libsndfile reads; the browser build reads WAV with our own reader. Fails
// (std::invalid_argument) with the texts above or the reader's own.
Loaded load(std::span<const std::uint8_t> payload);

// The WAV bytes of `out` at `rate` as "FLOAT", "PCM_24" or "PCM_16"
// (samples unclipped, already checked to fit), read back and checked
// (READBACK_MISMATCH); OUTPUT_TOO_LARGE above MAX_AUDIO. Each build brings
// its own writer, as with load.
std::vector<std::uint8_t> write_wav(const phonetic_core::recording::AudioBlock& out, int rate,
                                    const std::string& subtype);

// The display spectrogram of frames [start, end) of `channel` in `width`
// columns (the caller has checked 0 <= start < end <= frames): the display
// record without `rows`, its grey bytes column after column as
// `pixels_base64`, and `columns`.
nlohmann::ordered_json display(const Loaded& x, std::int64_t start, std::int64_t end, std::int64_t channel,
                               std::int64_t width);

// One action: the first payload is the recording, the last the reference
// (the same with one input). Answers the WAV bytes (none for "noise") and
// the processing metadata. Fails with a std::invalid_argument whose text is
// the user's message.
std::pair<std::optional<std::vector<std::uint8_t>>, nlohmann::ordered_json> compute(
    const std::vector<std::span<const std::uint8_t>>& payloads, const nlohmann::json& config);

// The answer frame of a header and an optional WAV.
std::string frame(const nlohmann::ordered_json& header, std::span<const std::uint8_t> wav = {});
// The frame answering one request: never throws for a failing action.
std::string answer(const nlohmann::json& request);

int recording_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::recording_child
