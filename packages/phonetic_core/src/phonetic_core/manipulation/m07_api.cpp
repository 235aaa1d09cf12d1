/*
 * Carries phonation analysis from raw audio to a synthesised continuum. analyze turns one
 * recording into a snapshot of signal, f0 track, LPC residual and pulses, and generate mixes the
 * residuals of two such snapshots and synthesises the steps. Between them, controls samples both
 * f0 tracks on one shared axis, and apply_controls writes edited points back into copies of the
 * snapshots. validate_result guards both ends: analyze runs it on what it returns, generate on
 * what it receives. Refusals made here are thrown as PhonationError with a code or message as
 * text, cancellation as PhonationCancelled.
 */
#include "phonetic_core/manipulation/m07_api.h"

#include <algorithm>
#include <cmath>

#include "phonetic_core/manipulation/m07_grid.h"

namespace phonetic_core::manipulation {

namespace {

[[noreturn]] void fail(const char* code) { throw PhonationError(code); }

// Both ends are included. NaN compares false, so the negated checks below refuse it.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

void validate_config(const PhonationAnalysisConfig& c) {
    // Finiteness comes first, so NaN or infinity in one of these fields is reported as
    // m07_nonfinite_parameter and not as a range failure.
    for (double v : {c.min_f0_hz, c.max_f0_hz, c.f0_frame_interval_ms, c.preemphasis, c.negative_peak_threshold,
                     c.pulse_inner_periods, c.pulse_outer_periods, c.silence_threshold_db, c.silence_padding_ms,
                     c.voiced_margin_ms})
        if (!std::isfinite(v)) fail("m07_nonfinite_parameter");
    c.validate();
    if (c.target_sample_rate != M07_SAMPLE_RATE) fail("m07_sample_rate");
    // Past this line the three counts are positive, which the casts to std::size_t in analyze and
    // validate_result rely on.
    if (!(within(c.frame_length, 32, 1024) && within(c.frame_shift, 8, 512) && within(c.lpc_order, 4, 60)))
        fail("m07_frame_budget");
    if (!(within(c.min_f0_hz, 20, 500) && within(c.max_f0_hz, 50, 1000) && within(c.f0_frame_interval_ms, 0.5, 20)))
        fail("m07_f0_range");
    if (!(within(c.negative_peak_threshold, -0.2, 0) && within(c.pulse_inner_periods, 0.1, 1.2) &&
          within(c.pulse_outer_periods, 0.6, 3)))
        fail("m07_pulse_range");
    if (!(within(c.silence_threshold_db, -80, -10) && within(c.silence_padding_ms, 0, 80) &&
          within(c.voiced_margin_ms, 0, 120)))
        fail("m07_silence_range");
}

void validate_result(const PhonationAnalysisResult& r) {
    validate_config(r.config);
    const std::size_t n = r.signal.size();
    // end_sample is inclusive: it must stay below n, and the span holds end - start + 1 samples.
    // Start 0 and end 15999 make 16000 samples and need a signal of at least that length.
    if (r.sample_rate != M07_SAMPLE_RATE || n < 1 || n > MAX_SAMPLES || r.start_sample < 0 ||
        r.start_sample >= r.end_sample || r.end_sample >= static_cast<std::int64_t>(n))
        fail("m07_invalid_snapshot");
    if (r.residual.size() != n || r.f0_hz.size() != millisecond_grid_length(n)) fail("m07_invalid_snapshot");
    const std::size_t rows = frame_count(r.end_sample - r.start_sample + 1, static_cast<std::size_t>(r.config.frame_length),
                                         static_cast<std::size_t>(r.config.frame_shift));
    // The coefficients are tied to the stored config: one row per frame of the span, each with
    // lpc_order + 1 values, so order 18 needs 19. Changing the config of a finished result can
    // therefore invalidate it.
    if (r.lpc_coefficients.size() != rows) fail("m07_invalid_snapshot");
    for (const auto& row : r.lpc_coefficients)
        if (row.size() != static_cast<std::size_t>(r.config.lpc_order) + 1) fail("m07_invalid_snapshot");
    if (r.pulses.size() < 2 || r.pulses.size() > n) fail("m07_invalid_snapshot");
    for (std::size_t i = 0; i < r.pulses.size(); ++i) {
        if (r.pulses[i] < r.start_sample || r.pulses[i] > r.end_sample) fail("m07_invalid_snapshot");
        // Strictly rising positions also rule out duplicates: 100, 100 is refused.
        if (i > 0 && r.pulses[i] <= r.pulses[i - 1]) fail("m07_invalid_snapshot");
    }
    if (!all_finite(r.signal) || !all_finite(r.residual) || !all_finite(r.f0_hz)) fail("m07_nonfinite_result");
    for (const auto& row : r.lpc_coefficients)
        if (!all_finite(row)) fail("m07_nonfinite_result");
    // Zero is legal, as analyze counts only values above 0 as voiced. The finiteness check has to
    // come earlier, because NaN fails both comparisons and would pass here.
    for (double v : r.f0_hz)
        if (v < 0.0 || v > 1000.0) fail("m07_invalid_f0");
}

// The estimator runs twice: its track of the signal fixes the voiced span, the residual is built
// over that span, and its track of the residual then guides the pulse search. The estimator is not
// given the stop callback, so cancellation is polled around those calls.
PhonationAnalysisResult analyze(std::span<const double> audio, long source_rate, const PhonationAnalysisConfig& config,
                                const F0Estimator& estimator, const CancelCheck& stop) {
    auto check = [&] {
        if (stop && stop()) throw PhonationCancelled("m07_cancelled");
    };
    validate_config(config);
    if (audio.empty() || !all_finite(audio)) fail("m07_invalid_audio");
    // The rate is tested first, so the division never sees zero. At 44100 Hz, 441000 samples last
    // exactly 10 s and pass the duration test; one more sample fails it.
    if (source_rate < 1000 || source_rate > 192000 || audio.size() > MAX_INPUT_SAMPLES ||
        static_cast<double>(audio.size()) / static_cast<double>(source_rate) > 10.0)
        fail("m07_input_budget");
    check();
    std::vector<double> signal = resample_audio(audio, source_rate, M07_SAMPLE_RATE);
    // From here on, sample positions count from the start of the resampled and possibly trimmed
    // signal, which is the one the result stores, not from the start of audio.
    if (config.trim_silence)
        signal = trim_edge_silence(signal, M07_SAMPLE_RATE, config.silence_threshold_db, config.silence_padding_ms);
    check();
    const std::vector<double> f0 = estimator(signal, M07_SAMPLE_RATE, config);
    // An empty track is refused here too, since none_of is true for an empty range.
    if (std::none_of(f0.begin(), f0.end(), [](double v) { return v > 0.0; })) fail("m07_no_voiced_region");
    const auto [start, end] =
        voiced_bounds(f0, M07_SAMPLE_RATE, static_cast<std::int64_t>(signal.size()), config.voiced_margin_ms);
    check();
    LpcResidual lpc = build_lpc_residual(signal, start, end, static_cast<std::size_t>(config.frame_length),
                                         static_cast<std::size_t>(config.frame_shift),
                                         static_cast<std::size_t>(config.lpc_order), config.preemphasis,
                                         config.window_name, stop);
    check();
    // The residual's track sets the pulse walk; where it strays more than
    // half an octave from the signal's track, the signal's reading holds.
    std::vector<double> filled = fill_unvoiced_inside(
        mend_octave_slips(estimator(lpc.residual, M07_SAMPLE_RATE, config), f0), M07_SAMPLE_RATE, start, end);
    check();
    std::vector<std::int64_t> pulses;
    try {
        pulses = detect_pulses(lpc.residual, filled, M07_SAMPLE_RATE, start, end, config.negative_peak_threshold,
                               config.pulse_inner_periods, config.pulse_outer_periods, stop);
    } catch (const PhonationError&) {
        fail("m07_insufficient_pulses");
    }
    PhonationAnalysisResult result;
    // The moves wait until here because the steps above still read these buffers.
    result.signal = std::move(signal);
    result.start_sample = start;
    result.end_sample = end;
    result.f0_hz = std::move(filled);
    result.lpc_coefficients = std::move(lpc.coefficients);
    result.residual = std::move(lpc.residual);
    result.pulses = std::move(pulses);
    result.config = config;
    // sample_rate is not assigned above, so this check passes only while the struct's default
    // equals M07_SAMPLE_RATE.
    validate_result(result);
    return result;
}

PhonationContinuumResult generate(const PhonationAnalysisResult& source, const PhonationAnalysisResult& target,
                                  std::int64_t kind, const PhonationGenerationConfig& generation, bool reverse,
                                  const CancelCheck& stop) {
    validate_result(source);
    validate_result(target);
    if (generation.step_count < 2) throw PhonationError("合成步数必须至少为 2。");
    // The negated form refuses NaN, which fails both comparisons.
    if (!(generation.output_peak_limit > 0.0 && generation.output_peak_limit <= 1.0))
        throw PhonationError("峰值限制必须位于 (0, 1] 范围内。");
    if (generation.step_count > MAX_STEPS || !std::isfinite(generation.output_peak_limit))
        fail("m07_generation_budget");
    // The swap comes before the mixing, and synthesis also takes from as its base. With reverse
    // set, the target snapshot therefore fills that role too, which is more than playing the steps
    // backwards.
    const PhonationAnalysisResult& from = reverse ? target : source;
    const PhonationAnalysisResult& to = reverse ? source : target;
    const ContinuumType type = continuum_type_from_int(kind);
    const auto steps = static_cast<std::size_t>(generation.step_count);
    const Matrix residual = make_residual_continuum(from, to, type, steps, generation.energy_match, stop);
    PhonationContinuumResult result;
    result.audio_steps =
        synthesize_from_residual(from, residual, generation.normalize_to_source, generation.output_peak_limit, stop);
    result.continuum_type = type;
    return result;
}

std::vector<std::int16_t> pcm16(std::span<const double> audio) {
    double peak = 0.0;
    for (double v : audio) {
        if (!std::isfinite(v)) fail("m07_nonfinite_result");
        peak = std::max(peak, std::abs(v));
    }
    std::vector<std::int16_t> out(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // Scaling only ever lowers the level: with a peak of 2.0, a sample of 1.0 becomes 0.5, or
        // 16383.5 before rounding, while a peak of 0.8 is left alone. The factor 32767 maps -1 to
        // -32767, so -32768 does not occur.
        const double v = peak > 1.0 ? audio[i] / peak : audio[i];
        out[i] = static_cast<std::int16_t>(round_even(std::clamp(v, -1.0, 1.0) * 32767.0));
    }
    return out;
}

ControlPoints controls(const PhonationAnalysisResult& source, const PhonationAnalysisResult& target,
                       std::int64_t count, F0AlignmentMode mode) {
    if (count < MIN_CONTROL_COUNT || count > MAX_CONTROL_COUNT) fail("m07_control_count");
    ControlPoints points;
    // Both tracks are sampled on this one axis, so index i means the same position in either list.
    points.axis = build_f0_control_axis(source.f0_hz, target.f0_hz, count, mode);
    points.source = sample_f0_on_axis(source.f0_hz, points.axis, mode);
    points.target = sample_f0_on_axis(target.f0_hz, points.axis, mode);
    // Only the f0 values are rounded, to three decimals (123.45678 becomes 123.457); the axis
    // keeps full precision.
    for (auto* list : {&points.source, &points.target})
        for (double& v : *list) v = round_even(v * 1000.0) / 1000.0;
    return points;
}

std::pair<PhonationAnalysisResult, PhonationAnalysisResult> apply_controls(const PhonationAnalysisResult& source,
                                                                           const PhonationAnalysisResult& target,
                                                                           const ControlPoints& points,
                                                                           F0AlignmentMode mode) {
    const std::size_t count = points.axis.size();
    if (count < 2 || count > static_cast<std::size_t>(MAX_CONTROL_COUNT) || points.source.size() != count ||
        points.target.size() != count)
        fail("m07_invalid_controls");
    if (!all_finite(points.axis) || !all_finite(points.source) || !all_finite(points.target))
        fail("m07_nonfinite_parameter");
    const double limit = mode == F0AlignmentMode::normalized ? 100.0 : 10000.0;
    // Checking the two ends is enough because the loop below demands a strictly rising axis. In
    // normalized mode 0, 120, 90 passes this line and is refused there at 90.
    if (points.axis.front() < 0.0 || points.axis.back() > limit) fail("m07_invalid_time_order");
    for (std::size_t i = 1; i < count; ++i)
        if (!(points.axis[i] > points.axis[i - 1])) fail("m07_invalid_time_order");
    for (const auto* list : {&points.source, &points.target}) {
        if (std::any_of(list->begin(), list->end(), [](double v) { return v < 0.0 || v > 1000.0; }))
            fail("m07_invalid_f0");
        // Single zeros are accepted, but a list without one positive value is refused.
        if (std::none_of(list->begin(), list->end(), [](double v) { return v > 0.0; })) fail("m07_invalid_f0");
    }
    // Each track is interpolated against its own snapshot's f0, and the results go into copies, so
    // the arguments keep their original tracks and the edit can be repeated from them.
    return {source.copy_with_f0(interpolate_f0_control_points(points.axis, points.source, source.f0_hz, mode)),
            target.copy_with_f0(interpolate_f0_control_points(points.axis, points.target, target.f0_hz, mode))};
}

}  // namespace phonetic_core::manipulation
