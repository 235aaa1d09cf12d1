#pragma once
// The signal side of recording: audio blocks, the level meter, the noise
// profile and spectral-subtraction denoise ("zav-spectral-subtraction/1"),
// linear digital gain ("linear-gain/1"), the block-wise rule by which whole
// recordings are processed, and the plain FFT display (DisplaySpectrum).
//
// Symbols: n frames, c channels, P power, G gain per bin, K transform frames.
// The short-time transform is the periodic Hann window of NFFT points moved
// by HOP, its coefficients divided by the window's sum (512).
//
//   AudioBlock x = audio(frames, channels, samples);
//   auto [profile, details] = noise_profile(x.channel(0) /* noise part */);
//   AudioBlock y = denoise(x, profile, {0, 1}, 1.0);
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/recording/errors.h"

namespace phonetic_core::recording {

inline constexpr std::size_t NFFT = 1024;
inline constexpr std::size_t HOP = 256;
inline constexpr std::size_t PROFILE_BINS = NFFT / 2 + 1;
inline constexpr std::size_t MAX_CHANNELS = 8;
inline constexpr double WINDOW_SUM = 512.0;
inline constexpr double GAIN_FLOOR = 0.15;
inline constexpr double MIN_GAIN_DB = -60.0;
inline constexpr double MAX_GAIN_DB = 24.0;
inline constexpr double MIN_STRENGTH = 0.1;
inline constexpr double MAX_STRENGTH = 2.0;
inline constexpr std::size_t MIN_NOISE_FRAMES = 3 * NFFT;
inline constexpr double SILENCE_POWER = 1e-18;
inline constexpr double SPREAD_WARNING = 6.0;
inline constexpr std::size_t CORE_BLOCK_FRAMES = 131072;
inline constexpr std::size_t HALO_FRAMES = 1024;

inline constexpr const char* DENOISE_ALGORITHM = "zav-spectral-subtraction/1";
inline constexpr const char* GAIN_ALGORITHM = "linear-gain/1";
inline constexpr const char* WINDOW_NAME = "periodic_hann";
inline constexpr const char* BLOCKWISE_BOUNDARY =
    "1024-frame halo; 131072-frame core blocks; zero pad at outer endpoints";

inline constexpr const char* AUDIO_INVALID = "音频须为有限的帧×通道数组（1–8 通道）";
inline constexpr const char* GAIN_INVALID = "数字增益须为 −60 至 +24 dB";
inline constexpr const char* NOISE_SAMPLE_INVALID = "噪声样本至少需要 3072 帧且均为有限值";
inline constexpr const char* NOISE_SAMPLE_SILENT = "噪声样本为静音，无法估计有效噪声谱";
inline constexpr const char* STRENGTH_INVALID = "降噪强度须为 0.1–2.0";
inline constexpr const char* PROFILE_INVALID = "噪声谱无效";
inline constexpr const char* CHANNEL_MISSING = "处理通道不存在";
inline constexpr const char* DENOISE_NOT_FINITE = "降噪产生非有限样本";
inline constexpr const char* GAIN_NOT_FINITE = "数字增益产生非有限样本";
inline constexpr const char* NOISE_SPREAD_WARNING = "噪声段统计变化较大，可能含语音或非定常噪声，请试听确认";

// frames x channels 32-bit floats, interleaved by frame; 1..8 channels, all
// finite. A block of zero frames is valid.
class AudioBlock {
public:
    AudioBlock() = default;
    std::size_t frames() const { return frames_; }
    std::size_t channels() const { return channels_; }
    float at(std::size_t frame, std::size_t channel) const { return samples_[frame * channels_ + channel]; }
    float& at(std::size_t frame, std::size_t channel) { return samples_[frame * channels_ + channel]; }
    const std::vector<float>& samples() const { return samples_; }
    std::vector<float> channel(std::size_t c) const;
    // Frames [first, last) as a block of their own.
    AudioBlock slice(std::size_t first, std::size_t last) const;

private:
    friend AudioBlock audio(std::size_t, std::size_t, std::vector<float>);
    std::size_t frames_ = 0;
    std::size_t channels_ = 0;
    std::vector<float> samples_;
};

// Fails with AUDIO_INVALID unless 1..8 channels, samples.size() == frames *
// channels and every sample finite.
AudioBlock audio(std::size_t frames, std::size_t channels, std::vector<float> samples);
// A two-dimensional JSON array of numbers (frames of channels).
AudioBlock audio(const nlohmann::json& value);

struct Meter {
    std::vector<double> peak, rms, dc;
    std::vector<std::int64_t> raw_clip, digital_clip, near_full_scale;
    std::optional<double> correlation;
    nlohmann::ordered_json to_json() const;
};

Meter meter(const AudioBlock& block, double gain_db = 0.0);

struct NoiseDetails {
    double energy_ratio_p90_p10 = 0.0;
    std::string warning;
    nlohmann::ordered_json to_json() const;  // algorithm, nfft, hop, window, gain_floor, spread, warning
};

std::pair<std::vector<double>, NoiseDetails> noise_profile(std::span<const float> samples);
AudioBlock denoise(const AudioBlock& block, const std::vector<double>& profile, const std::vector<std::int64_t>& channels,
                   double strength = 1.0);
AudioBlock gain_audio(const AudioBlock& block, double gain_db, const std::vector<std::int64_t>& channels);

// Processes a recording of n frames in core blocks of CORE_BLOCK_FRAMES with
// HALO_FRAMES of context on each side: read(left, right) gives frames
// [left, right) of every channel, op transforms such a block, and write(a,
// block) receives output frames [a, a + block.frames()) in order. Channels
// not in `processed` must come back bit-identical, else the run fails with
// std::logic_error. A cut into blocks gives the same output as one pass.
using BlockReader = std::function<AudioBlock(std::size_t left, std::size_t right)>;
using BlockOp = std::function<AudioBlock(const AudioBlock&)>;
using BlockWriter = std::function<void(std::size_t first, const AudioBlock& block)>;
void process_blockwise(std::size_t n, const BlockReader& read, const BlockOp& op, const BlockWriter& write,
                       const std::vector<std::int64_t>& processed);

// The plain FFT display of a view: at most 640 columns, a Hann window of
// NFFT frames centred in each column's slice, fed in order in blocks of any
// size (see PraatDisplaySpectrum for the layout it shares).
inline constexpr std::size_t DISPLAY_MAX_COLUMNS = 640;
inline constexpr double DISPLAY_MAX_FREQUENCY = 5000.0;
inline constexpr const char* DISPLAY_INVALID = "语谱范围、采样率或通道无效";
inline constexpr const char* DISPLAY_CHANNEL_MISSING = "语谱通道不存在";
inline constexpr const char* DISPLAY_OVERFED = "语谱输入超出可见范围";
inline constexpr const char* DISPLAY_UNDERFED = "语谱输入未覆盖完整可见范围";

// C = min(max(1, width), 640, ceil(frames / 256)); 0 for an empty view.
std::size_t display_columns(std::int64_t frames, std::int64_t width);

// Column buffers shared by both displays: placement and feeding.
class DisplayColumns {
public:
    DisplayColumns(std::int64_t frames, std::int64_t width, std::size_t window, std::size_t channel,
                   const std::function<std::int64_t(double first, double last)>& place);
    void add(const AudioBlock& block);
    void check_complete() const;
    std::size_t count() const { return starts_.size(); }
    std::size_t window() const { return window_; }
    std::int64_t frames() const { return frames_; }
    std::int64_t start(std::size_t column) const { return starts_[column]; }
    double edge(std::size_t i) const;
    std::span<const float> buffer(std::size_t column) const { return {buffers_.data() + column * window_, window_}; }

private:
    std::int64_t frames_;
    std::size_t window_;
    std::size_t channel_;
    std::int64_t offset_ = 0;
    std::vector<std::int64_t> starts_;
    std::vector<float> buffers_;
};

class DisplaySpectrum {
public:
    DisplaySpectrum(std::int64_t frames, double sample_rate, std::int64_t channel = 0, std::int64_t width = 640);
    void add(const AudioBlock& block) { columns_.add(block); }
    nlohmann::ordered_json result() const;
    static nlohmann::ordered_json spectrum(const AudioBlock& block, double sample_rate, std::int64_t channel = 0);

private:
    double sample_rate_;
    DisplayColumns columns_;
};

// The package's one-shot display: DisplaySpectrum::spectrum.
inline nlohmann::ordered_json spectrum(const AudioBlock& block, double sample_rate, std::int64_t channel = 0) {
    return DisplaySpectrum::spectrum(block, sample_rate, channel);
}

}  // namespace phonetic_core::recording
