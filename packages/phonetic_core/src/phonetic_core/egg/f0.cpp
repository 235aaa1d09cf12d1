/*
 * Produces the Praat, REAPER and GCI pitch tracks and stores the first two in an analysis result.
 * populate takes its limits from bounds, skips tracks the result already has, then either analyses
 * the whole audio or, for the bounded method, goes through fill_bounded block by block. Both paths
 * end in the same praat_pitch and reaper_pitch, which check their input, run the tracker and mark
 * unvoiced frames as NaN. gci_pitch and glottal_movement instead load a scratch result and let the
 * legacy calculations work on it.
 */
#include "phonetic_core/egg/f0.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/praat/pitch.h"
#include "phonetic_core/praat/sound.h"
#include "phonetic_core/ports/errors.h"

namespace phonetic_core::egg {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

PitchTrack run_praat(std::span<const double> audio, std::int64_t rate, double floor, double ceiling) {
    const double fs = static_cast<double>(rate);
    // Written as a positive condition under a negation so that a NaN floor or ceiling is refused
    // too, since comparisons with NaN are false.
    if (!(0.0 < floor && floor < ceiling && ceiling < fs / 2.0)) throw EggError("pitch_failed");
    PitchTrack track;
    const double duration = static_cast<double>(audio.size()) / fs;
    // With a floor of 30 Hz the limit is 3 / 30 = 0.1 s, with 20 Hz it is 0.15 s; shorter audio
    // gives an empty track, not an error. Above 30 Hz the duration is not tested here and Praat
    // decides.
    if (floor <= LOW_FLOOR_HZ && duration < PERIODS_PER_WINDOW / floor) return track;
    const praat::Sound sound({std::vector<double>(audio.begin(), audio.end())}, fs);
    const praat::Pitch pitch = praat::to_pitch(sound, F0_TIME_STEP_S, floor, ceiling);
    for (std::size_t i = 0; i < pitch.frame_count(); ++i) {
        const double f = pitch.selected_frequency(i);
        track.times.push_back(pitch.frame_time(i));
        track.values.push_back(f > 0.0 ? f : NaN);
        // The fixed grid depends on the frame index alone, so frame 3 gets 3 x 0.01 + 0.005 =
        // 0.035 s whatever time Praat reports for it.
        track.legacy_times.push_back(static_cast<double>(i) * F0_TIME_STEP_S + LEGACY_FRAME_OFFSET_S);
    }
    return track;
}

// The stored times and values of a track kind of the result.
struct Slot {
    // References into the result itself, so filling a slot changes the result and a slot must not
    // outlive it.
    std::optional<std::vector<double>>& times;
    std::optional<std::vector<double>>& values;
};

// Joins the tracks of separate blocks into one on the recording's time axis. Only times and values
// are kept; the fixed grid and source name of each block's track are dropped. A block whose track
// is empty adds no frames, leaving a gap in the joined times.
template <class Analyse>
void fill_bounded(const EGGAnalysisResult& result, bounded::FrameSpan span, Slot slot, Analyse analyse,
                  const CancelFlag* cancel) {
    const std::int64_t rate = result.fs;
    const double fs = static_cast<double>(rate);
    const std::int64_t frames = result.views->time_vector.size();
    const auto context = static_cast<std::int64_t>(F0_CONTEXT_SECONDS * fs);
    std::vector<double> times, values;
    for (const auto& [first, last] : bounded::span_blocks(span, rate)) {
        check_cancel(cancel);
        // The context is cut off at the ends of the recording, so the first block has none before
        // it and the last none after it.
        const std::int64_t wide_first = std::max<std::int64_t>(0, first - context);
        const std::int64_t wide_last = std::min(frames, last + context);
        const std::vector<double> audio =
            bounded::as_array(result.views->audio_signal.range(wide_first, wide_last, 1));
        const PitchTrack track = analyse(std::span<const double>(audio));
        // Track times count from the start of the widened piece, not of the block. At 44100 Hz a
        // block starting at frame 882000 (20 s) is read from frame 837900, so the offset is 19 s
        // and a frame at 1.005 s lands at 20.005 s.
        const double offset = static_cast<double>(wide_first) / fs;
        const double begin = static_cast<double>(first) / fs;
        const double end = static_cast<double>(last) / fs;
        for (std::size_t i = 0; i < track.times.size(); ++i) {
            const double t = track.times[i] + offset;
            // Half-open, so a frame exactly on the border of two adjoining blocks is kept by the
            // later one only and no time appears twice.
            if (t >= begin && t < end) {
                times.push_back(t);
                values.push_back(track.values[i]);
            }
        }
    }
    // Stored only once every block has succeeded; a cancellation or failure part way leaves the
    // slot as it was.
    slot.times = std::move(times);
    slot.values = std::move(values);
}

// The span views the result's own samples, so it is valid only while that audio stays in place.
std::span<const double> whole_audio(const EGGAnalysisResult& result) {
    if (!result.audio_signal) throw EggError("invalid_signal");
    return *result.audio_signal;
}

}  // namespace

PitchTrack praat_pitch(std::span<const double> audio, std::int64_t rate, double pitch_floor, double pitch_ceiling,
                       const CancelFlag* cancel) {
    check_cancel(cancel);
    // These checks stay outside the try block so that their own error codes reach the caller
    // instead of becoming "pitch_failed".
    sample_rate(rate);
    vector(audio);
    PitchTrack track;
    try {
        track = run_praat(audio, rate, pitch_floor, pitch_ceiling);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw EggError("pitch_failed");
    }
    // The analysis itself is not given the flag, so a cancellation during it is noticed here, and
    // the finished track is discarded.
    check_cancel(cancel);
    return track;
}

PitchTrack reaper_pitch(std::span<const double> audio, std::int64_t rate, const ReaperEngine& engine,
                        double pitch_floor, double pitch_ceiling) {
    vector(audio);
    sample_rate(rate);
    const double fs = static_cast<double>(rate);
    if (!(0.0 < pitch_floor && pitch_floor < pitch_ceiling && pitch_ceiling < fs / 2.0)) {
        throw EggError("invalid_pitch_range");
    }
    PitchTrack track;
    track.source_id = std::string(SOURCE_REAPER);
    const bool silent = std::all_of(audio.begin(), audio.end(), [](double v) { return v == 0.0; });
    // Comes before the test for a missing engine, so short or all-zero audio yields an empty track
    // even when no implementation is set. One nonzero sample is enough to count as not silent.
    if (static_cast<double>(audio.size()) / fs < REAPER_MIN_SECONDS || silent) return track;
    if (!engine.run) throw EggError("egg_reaper_unavailable");
    const models::AudioInput input(models::SampleArray::mono(std::vector<double>(audio.begin(), audio.end())), rate);
    ports::ReaperOptions options;
    options.hilbert = false;
    options.no_highpass = false;
    ports::ReaperTrack out = engine.run(input, F0_TIME_STEP_S, pitch_floor, pitch_ceiling, options);
    if (out.actual_backend != engine.backend || out.times.size() != out.values.size()) {
        throw EggError("egg_reaper_failed");
    }
    for (std::size_t i = 0; i < out.times.size(); ++i) {
        // NaN values pass, as they can stand for unvoiced frames; infinite values and times that
        // repeat or go back do not.
        if (!std::isfinite(out.times[i]) || (i > 0 && !(out.times[i] > out.times[i - 1])) || std::isinf(out.values[i])) {
            throw EggError("egg_reaper_failed");
        }
    }
    track.times = std::move(out.times);
    track.values = std::move(out.values);
    for (double& v : track.values) {
        // Zero, negative and NaN values all fail v > 0, so every unvoiced marking ends up as NaN.
        if (!(v > 0.0)) v = NaN;
    }
    track.legacy_times = track.times;
    return track;
}

std::optional<std::pair<std::vector<double>, std::vector<double>>> gci_pitch(std::span<const double> gci_times) {
    EGGAnalysisResult scratch;
    scratch.gci_times.assign(gci_times.begin(), gci_times.end());
    LegacyCalculations::calculate_gci_f0(scratch);
    if (!scratch.gci_f0_times || !scratch.gci_f0_values) return std::nullopt;
    return std::make_pair(std::move(*scratch.gci_f0_times), std::move(*scratch.gci_f0_values));
}

std::vector<GlottalMovementEvent> glottal_movement(std::span<const double> times, std::span<const double> values) {
    if (times.size() != values.size()) throw EggError("invalid_pitch_grid");
    for (std::size_t i = 0; i < times.size(); ++i) {
        // A NaN value is accepted as unvoiced, while a NaN time is refused.
        if (!std::isfinite(times[i]) || std::isinf(values[i]) || (i > 0 && !(times[i] > times[i - 1]))) {
            throw EggError("invalid_pitch_grid");
        }
    }
    EGGAnalysisResult scratch;
    scratch.audio_f0_times = std::vector<double>(times.begin(), times.end());
    scratch.audio_f0_values = std::vector<double>(values.begin(), values.end());
    LegacyCalculations::detect_glottal_movement(scratch);
    return std::move(scratch.glottal_movement_events);
}

// Each limit falls back on its own: a request with only a minimum of 50 Hz gives 50 to 800 under
// "audio-f0/2" and 50 to 600 under any other policy. The pair is not checked here; the trackers
// refuse a floor at or above the ceiling.
std::pair<double, double> bounds(const F0Request& request) {
    const bool audio_f0 = request.f0_policy == POLICY_AUDIO_F0;
    return {request.f0_min_hz.value_or(audio_f0 ? AUDIO_F0_FLOOR_HZ : LEGACY_FLOOR_HZ),
            request.f0_max_hz.value_or(audio_f0 ? AUDIO_F0_CEILING_HZ : LEGACY_CEILING_HZ)};
}

void populate(EGGAnalysisResult& result, const F0Request& request, const ReaperEngine* engine, bool praat,
              std::optional<bounded::FrameSpan> span, const CancelFlag* cancel) {
    // Plain names: lambdas below capture them.
    const std::pair<double, double> f0_bounds = bounds(request);
    const double floor = f0_bounds.first, ceiling = f0_bounds.second;
    const std::int64_t rate = result.fs;
    // Presence of the times decides, so a stored but empty track also counts as done and is not
    // analysed again.
    const bool want_praat = praat && !result.audio_f0_times;
    const bool want_reaper = request.keep_reaper_f0 && !result.reaper_f0_times;
    if (result.method_version == BOUNDED_METHOD_VERSION) {
        if (!result.views) throw EggError("egg_bounded_finder_required");
        const bounded::FrameSpan whole = span.value_or(bounded::FrameSpan{0, result.views->time_vector.size()});
        if (want_praat) {
            fill_bounded(result, whole, {result.audio_f0_times, result.audio_f0_values},
                         [&](std::span<const double> a) { return praat_pitch(a, rate, floor, ceiling, cancel); },
                         cancel);
        }
        if (want_reaper) {
            // Reached after the Praat track has been stored, so that track remains in the result
            // when this throws.
            if (engine == nullptr) throw EggError("egg_reaper_unavailable");
            fill_bounded(result, whole, {result.reaper_f0_times, result.reaper_f0_values},
                         [&](std::span<const double> a) { return reaper_pitch(a, rate, *engine, floor, ceiling); },
                         cancel);
        }
        return;
    }
    if (want_praat) {
        PitchTrack track = praat_pitch(whole_audio(result), rate, floor, ceiling, cancel);
        result.audio_f0_times = std::move(track.times);
        result.audio_f0_values = std::move(track.values);
    }
    if (want_reaper) {
        if (engine == nullptr) throw EggError("egg_reaper_unavailable");
        PitchTrack track;
        // The specific handlers must stay ahead of the general one, which would otherwise turn
        // running out of memory into "egg_reaper_failed". The general one also replaces the codes
        // of reaper_pitch itself, such as "invalid_pitch_range"; the bounded path above lets those
        // through.
        try {
            track = reaper_pitch(whole_audio(result), rate, *engine, floor, ceiling);
        } catch (const EggCancelled&) {
            throw;
        } catch (const ports::BackendAborted&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            throw EggError("egg_reaper_failed");
        }
        result.reaper_f0_times = std::move(track.times);
        result.reaper_f0_values = std::move(track.values);
    }
}

// Built from the request and engine alone, using the same bounds call as populate so that the
// recorded limits match those used for the search. The remaining REAPER fields keep their
// defaults, which have to stay in step with the options set in reaper_pitch.
F0Evidence evidence(const F0Request& request, const ReaperEngine* engine) {
    // Plain names: lambdas below capture them.
    const std::pair<double, double> f0_bounds = bounds(request);
    const double floor = f0_bounds.first, ceiling = f0_bounds.second;
    F0Evidence out;
    out.revision = request.f0_policy;
    out.praat.floor_hz = floor;
    out.praat.ceiling_hz = ceiling;
    if (request.keep_reaper_f0 && engine != nullptr) {
        ReaperEvidence r;
        r.backend = engine->backend;
        r.binary_sha256 = engine->binary_sha256;
        r.floor_hz = floor;
        r.ceiling_hz = ceiling;
        out.reaper = r;
    }
    return out;
}

}  // namespace phonetic_core::egg
