#pragma once
// The numeric routines of phonation continua: edge-silence trimming, framed
// LPC and its residual, voiced bounds, glottal pulses, the F0 continuum,
// the residual continuum and its resynthesis, and the F0 control axis.
//
// The order of arithmetic is fixed: generation and the F0 display recompute
// from stored snapshots and must meet the same values. Rounding is to the
// nearest integer with halves to even unless a floor is named. Routines that
// loop over frames, pulses or steps check `cancel` once per turn and raise
// PhonationCancelled "任务已取消。" when it answers true.
//
//   LpcResidual lpc = build_lpc_residual(x, start, end, 128, 32, 20, 0.98, "hamming");
//   std::vector<std::int64_t> pulses = detect_pulses(lpc.residual, f0, 11025, start, end, -0.005, 0.5, 1.5);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/manipulation/m07_models.h"

namespace phonetic_core::manipulation {

using Matrix = std::vector<std::vector<double>>;

double round_even(double value);

// numpy.linspace(start, stop, count) with its endpoint.
std::vector<double> linspace(double start, double stop, std::size_t count);

// --- analysis ---

std::vector<double> trim_edge_silence(std::span<const double> audio, int sample_rate, double threshold_db = -45.0,
                                      double pad_ms = 8.0);
// Symmetric window of `frame_length` points; other names: "不支持的窗函数：" + name.
std::vector<double> analysis_window(std::size_t frame_length, std::string_view window_name);
Matrix enframe(std::span<const double> audio, std::size_t frame_length, std::size_t frame_shift);
// Autocorrelation LPC by Levinson-Durbin with reflection coefficients clipped
// to +-0.999999: (1, a1, ..., aP) of A(z) = 1 + a1 z^-1 + ...
std::vector<double> lpc_coefficients(std::span<const double> frame, std::size_t order);

struct LpcResidual {
    Matrix coefficients;
    std::vector<double> residual;
};
LpcResidual build_lpc_residual(std::span<const double> audio, std::int64_t start_sample, std::int64_t end_sample,
                               std::size_t frame_length, std::size_t frame_shift, std::size_t order,
                               double preemphasis, std::string_view window_name, const CancelCheck& cancel = {});

// Number of LPC frames of a voiced segment of m samples.
std::size_t frame_count(std::int64_t m, std::size_t frame_length, std::size_t frame_shift);

// Inclusive sample bounds around the voiced milliseconds; PhonationError
// "m07_no_voiced_region" when none is voiced.
std::pair<std::int64_t, std::int64_t> voiced_bounds(std::span<const double> f0_hz, int sample_rate,
                                                    std::int64_t sample_count, double margin_ms);
// The residual of these short LPC frames carries glottal pulses whose
// amplitudes vary with where each pulse falls among the frames (32 samples
// apart, the pulses a period apart): where that pattern repeats every two or
// three periods, the residual's autocorrelation favours two or three periods
// over one and a tracker reads a half or a third of the voice's F0, over a
// whole vowel or over its last stretch, while the signal itself keeps its
// octave. A residual reading further than OCTAVE_SLIP_LOG2 octaves from the
// signal's reading at the same millisecond is such a slip and takes the
// signal's value; before the signal's first or after its last voiced
// millisecond the nearest voiced reading of the signal serves. Readings
// where the residual is unvoiced are left to fill_unvoiced_inside.
inline constexpr double OCTAVE_SLIP_LOG2 = 0.5;
std::vector<double> mend_octave_slips(std::span<const double> residual_f0, std::span<const double> signal_f0);
std::vector<double> fill_unvoiced_inside(std::span<const double> f0_hz, int sample_rate, std::int64_t start_sample,
                                         std::int64_t end_sample);
double f0_at_sample(std::span<const double> f0_hz, int sample_rate, std::int64_t sample);
std::vector<std::int64_t> detect_pulses(std::span<const double> residual, std::span<const double> f0_hz,
                                        int sample_rate, std::int64_t start_sample, std::int64_t end_sample,
                                        double negative_peak_threshold, double pulse_inner_periods,
                                        double pulse_outer_periods, const CancelCheck& cancel = {});

// --- generation ---

// Fourier resampling to `length` values (scipy.signal.resample).
std::vector<double> resample_to_length(std::span<const double> values, std::int64_t length);
// One track per step (step k at index k), each as long as the source's F0 track.
Matrix interpolate_target_f0(const PhonationAnalysisResult& source, const PhonationAnalysisResult& target,
                             std::size_t step_count);
// One residual per step.
Matrix make_residual_continuum(const PhonationAnalysisResult& source, const PhonationAnalysisResult& target,
                               ContinuumType continuum_type, std::size_t step_count, bool energy_match,
                               const CancelCheck& cancel = {});
Matrix synthesize_from_residual(const PhonationAnalysisResult& source, const Matrix& residual_steps,
                                bool normalize_to_source, double output_peak_limit, const CancelCheck& cancel = {});

// --- F0 control points ---

enum class F0AlignmentMode { normalized, onset };
// "normalize" or "onset"; anything else is refused.
F0AlignmentMode alignment_from_text(std::string_view text);
std::string_view alignment_text(F0AlignmentMode mode);

// First and last index whose value is finite and above 0.
std::optional<std::pair<std::size_t, std::size_t>> voiced_range(std::span<const double> track);
std::vector<double> build_f0_control_axis(std::span<const double> source_f0, std::span<const double> target_f0,
                                          std::int64_t count, F0AlignmentMode mode);
std::vector<double> sample_f0_on_axis(std::span<const double> track, std::span<const double> axis,
                                      F0AlignmentMode mode);
std::vector<double> interpolate_f0_control_points(std::span<const double> axis, std::span<const double> values,
                                                  std::span<const double> unedited_f0, F0AlignmentMode mode);
std::pair<std::vector<double>, std::vector<double>> sample_f0_control_points(std::span<const double> track,
                                                                             std::int64_t count,
                                                                             F0AlignmentMode mode);

}  // namespace phonetic_core::manipulation
