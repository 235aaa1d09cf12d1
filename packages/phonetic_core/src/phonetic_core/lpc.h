#pragma once
// The LPC spectrum of one selected stretch of a recording: the all-pole
// envelope by the autocorrelation method (lpc/legacy.h), the plain FFT
// reference of the same samples (lpc/spectrum.h), the checks of samples,
// rate and settings, PCM to one mono vector, and two helpers over interval
// tiers. Arrays in, arrays out; no file, no rendering.
//
//   auto mono = lpc::mono_samples(pcm);                       // PCM -> float64
//   auto seg = lpc::select_segment(mono, fs, 0.10, 0.25);     // [first, last)
//   auto result = lpc::compute_spectrum(seg, fs, lpc::LPCConfig::make(16));
//   auto ref = lpc::fft_reference_spectrum(seg, fs);
//
// Every refusal is an LPCError (lpc/errors.h) whose text is the message the
// user reads. The functions keep no state and may run on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "phonetic_core/lpc/errors.h"
#include "phonetic_core/lpc/legacy.h"
#include "phonetic_core/lpc/spectrum.h"
#include "phonetic_core/models/associations.h"

namespace phonetic_core::lpc {

inline constexpr int MIN_ORDER = 1;
inline constexpr int MAX_ORDER = 200;
inline constexpr double MIN_FREQ_MAX_HZ = 100.0;
inline constexpr double MAX_FREQ_MAX_HZ = 48000.0;
inline constexpr double MIN_AMP_DB = -200.0;
inline constexpr double MAX_AMP_DB = 100.0;
// The margin a dynamic display range leaves below and above the envelope.
inline constexpr double DYNAMIC_MARGIN_DB = 5.0;

// The numerical settings of one analysis, checked when made (invalid_config).
class LPCConfig {
public:
    static constexpr int DEFAULT_ORDER = 50;
    static constexpr double DEFAULT_FREQ_MAX_HZ = 8000.0;
    static constexpr double DEFAULT_AMP_MIN_DB = -5.0;
    static constexpr double DEFAULT_AMP_MAX_DB = 35.0;

    // The defaults: order 50, 8000 Hz, -5 to 35 dB, fixed range.
    LPCConfig() = default;
    // order 1..200; freq_max_hz 100..48000 (the plotted axis and the band a
    // dynamic range looks at; it does not limit the computation);
    // -200 <= amp_min_db < amp_max_db <= 100.
    static LPCConfig make(std::int64_t order = DEFAULT_ORDER, double freq_max_hz = DEFAULT_FREQ_MAX_HZ,
                          double amp_min_db = DEFAULT_AMP_MIN_DB, double amp_max_db = DEFAULT_AMP_MAX_DB,
                          bool dynamic_y = false);

    int order() const { return order_; }
    double freq_max_hz() const { return freq_max_hz_; }
    double amp_min_db() const { return amp_min_db_; }
    double amp_max_db() const { return amp_max_db_; }
    bool dynamic_y() const { return dynamic_y_; }

private:
    int order_ = DEFAULT_ORDER;
    double freq_max_hz_ = DEFAULT_FREQ_MAX_HZ;
    double amp_min_db_ = DEFAULT_AMP_MIN_DB;
    double amp_max_db_ = DEFAULT_AMP_MAX_DB;
    bool dynamic_y_ = false;
};

// 1024 frequencies (Hz) and magnitudes (dB), and the display range to plot
// with: the settings' range, or the dynamic one.
struct LPCResult {
    std::vector<double> frequencies_hz;
    std::vector<double> magnitude_db;
    double amp_min_db = 0.0;
    double amp_max_db = 0.0;
};

// Checks in this order: the callback; the rate; the segment (at least one
// sample); at most 48000 samples (roi_too_large); N > max(order + 1, 2)
// (segment_too_short); finite samples (nonfinite_audio). Then the numerical
// step, where any invalid-value failure or a raised overflow, invalid or
// divide-by-zero flag becomes solver_failed; the callback again; a
// non-finite magnitude is solver_failed too. The caller's floating-point
// flags are left as they were.
LPCResult compute_spectrum(std::span<const double> segment, std::int64_t fs, const LPCConfig& config = {},
                           const CancelCallback& cancelled = {});

// Decoded PCM in its stored type: one dimension (frames) or two (frames by
// channels, interleaved).
using PcmData = std::variant<std::span<const std::uint8_t>, std::span<const std::int16_t>,
                             std::span<const std::int32_t>, std::span<const std::int64_t>, std::span<const float>,
                             std::span<const double>>;
struct Pcm {
    PcmData data;
    std::size_t channels = 1;        // with frames_by_channels
    bool frames_by_channels = false;  // two dimensions
};

// One vector of 64-bit floats: s16 / 32768, s32 / 2^31 (24-bit PCM arrives
// left-justified in 32 bits), u8 as (x - 128) / 128; floats and other
// integer widths unscaled. Two dimensions become the mean over channels per
// frame. No peak normalisation. invalid_audio for no samples or a ragged
// array; nonfinite_audio when any value (or a mean) is not finite.
std::vector<double> mono_samples(const Pcm& pcm);

// The samples [trunc(start fs), trunc(end fs)) as a copy. invalid_roi unless
// 0 <= start < end <= N / fs and the range holds a sample; roi_too_large
// beyond 48000 samples; nonfinite_audio for a non-finite sample in it.
std::vector<double> select_segment(std::span<const double> mono, std::int64_t fs, double start_sec, double end_sec);

// The labels of the intervals of tier `tier_name` that a selection covers,
// trimmed, unique, joined with "+" in order; "" without such a tier.
std::string extract_label(const std::vector<models::Tier>& tiers, const std::string& tier_name, double start_sec,
                          double end_sec);

// The tier after `current` (wrapping), the first tier for an unknown or empty
// name, nothing without tiers.
std::optional<std::string> next_tier_name(const std::vector<models::Tier>& tiers, const std::string& current);

}  // namespace phonetic_core::lpc
