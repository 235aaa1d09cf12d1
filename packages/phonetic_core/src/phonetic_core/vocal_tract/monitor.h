#pragma once
// The output monitor: a bounded ring of what was sent to the sound output,
// and the analysis of its last seconds into a waveform (samples or
// [min, max] columns) and a 16 kHz spectrogram of 8-bit pixels.
//
// Typical use:
//   OutputHistory h(48000);          // 12 s ring
//   h.append(block);                 // audio thread, after shaping
//   auto [x, end, gen] = h.snapshot(3.0);
//   MonitorOptions o; o.end = end; o.generation = gen;
//   nlohmann::ordered_json r = analyze_output(x, 48000, o);
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {

inline constexpr double HISTORY_SECONDS = 12.0;
inline constexpr int MONITOR_INPUT_RATE = 48000;
inline constexpr int MONITOR_RATE = 16000;
inline constexpr double MONITOR_TOP_HZ = 6000.0;
inline constexpr double MONITOR_DB_RANGE = 90.0;
inline constexpr std::size_t MONITOR_MAX_FRAMES = 320;
inline constexpr std::size_t MONITOR_MAX_COLUMNS = 256;
inline constexpr double MONITOR_SAMPLES_MODE_LIMIT = 8192.0;

class OutputHistory {
public:
    explicit OutputHistory(int sample_rate, double seconds = HISTORY_SECONDS);
    void reset();
    void append(std::span<const double> samples);
    void append(std::span<const float> samples);
    // The last min(count, round(seconds × rate), capacity) samples in time
    // order, the end time (count ÷ rate) and the generation.
    std::tuple<std::vector<float>, double, std::uint64_t> snapshot(double seconds) const;
    int sample_rate() const { return sample_rate_; }
    std::uint64_t count() const;
    std::uint64_t generation() const;

private:
    void write(const float* data, std::size_t n);
    int sample_rate_;
    std::vector<float> data_;
    std::uint64_t count_ = 0;
    std::uint64_t generation_ = 0;
    mutable std::mutex lock_;
};

struct MonitorOptions {
    double seconds = 3.0;
    double window_ms = 20.0;
    double hop_ms = 10.0;
    double end = 0.0;
    std::uint64_t generation = 0;
    std::optional<double> view_seconds;
    double view_lag = 0.0;
    double waveform_width = 700.0;
};

// std::invalid_argument with the user-facing text for refused settings, a
// non-finite sample or a rate other than 48 kHz.
nlohmann::ordered_json analyze_output(std::span<const float> samples, int sample_rate, const MonitorOptions& o = {});

}  // namespace phonetic_core::vocal_tract
