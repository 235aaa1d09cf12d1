#pragma once
// Records of phonation continua: the analysis settings and snapshot of one
// recording, the generation settings and the continuum they produce.
//
// Every refusal is a PhonationError whose text is a public code
// ("m07_invalid_snapshot", ...) or a message for the user; a cancel request
// is a PhonationCancelled. The working rate is 11025 Hz throughout.
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace phonetic_core::manipulation {

class PhonationError : public std::invalid_argument {
public:
    explicit PhonationError(const std::string& text) : std::invalid_argument(text) {}
};

// A cancel request seen by a routine: "m07_cancelled" from analyze, "任务已取消。" from the loops.
class PhonationCancelled : public std::runtime_error {
public:
    explicit PhonationCancelled(const std::string& text) : std::runtime_error(text) {}
};

inline constexpr int M07_SAMPLE_RATE = 11025;

enum class F0Backend { praat, reaper };

// "praat" or "reaper"; m07_backend_unavailable otherwise.
F0Backend f0_backend_from_text(std::string_view text);
std::string_view f0_backend_text(F0Backend backend);

struct PhonationAnalysisConfig {
    int target_sample_rate = M07_SAMPLE_RATE;
    F0Backend f0_backend = F0Backend::praat;
    double min_f0_hz = 50.0;
    double max_f0_hz = 300.0;
    double f0_frame_interval_ms = 1.0;
    int frame_length = 128;
    int frame_shift = 32;
    int lpc_order = 20;
    double preemphasis = 0.98;
    std::string window_name = "hamming";
    double negative_peak_threshold = -0.005;
    double pulse_inner_periods = 0.5;
    double pulse_outer_periods = 1.5;
    bool trim_silence = true;
    double silence_threshold_db = -45.0;
    double silence_padding_ms = 8.0;
    double voiced_margin_ms = 30.0;

    // The record's own checks, each a PhonationError with its message.
    void validate() const;
};

struct PhonationAnalysisResult {
    int sample_rate = M07_SAMPLE_RATE;
    std::vector<double> signal;
    std::int64_t start_sample = 0;  // inclusive voiced bounds
    std::int64_t end_sample = 0;
    std::vector<double> f0_hz;                          // 1 ms grid from 0
    std::vector<std::vector<double>> lpc_coefficients;  // one row per frame, order + 1 values
    std::vector<double> residual;
    std::vector<std::int64_t> pulses;
    PhonationAnalysisConfig config;

    // The same snapshot with another F0 track of exactly the same length.
    PhonationAnalysisResult copy_with_f0(std::vector<double> f0) const;
};

enum class ContinuumType { phonation_only = 1, f0_only = 2, f0_and_phonation = 3 };

// 1, 2 or 3; any other value is refused.
ContinuumType continuum_type_from_int(std::int64_t value);
std::string_view display_name(ContinuumType type);

struct PhonationGenerationConfig {
    std::int64_t step_count = 9;
    bool energy_match = true;
    bool normalize_to_source = true;
    double output_peak_limit = 0.98;
};

struct PhonationContinuumResult {
    int sample_rate = M07_SAMPLE_RATE;
    std::vector<std::vector<double>> audio_steps;  // one row per step, each n samples
    ContinuumType continuum_type = ContinuumType::f0_only;
};

// The F0 port: F0 in Hz on the 1 ms grid of `signal` (0 where unvoiced).
using F0Estimator =
    std::function<std::vector<double>(std::span<const double> signal, int rate, const PhonationAnalysisConfig&)>;
// True when the caller wants the work to stop.
using CancelCheck = std::function<bool()>;

}  // namespace phonetic_core::manipulation
