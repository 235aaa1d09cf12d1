#include "phonetic_core/acoustic/voice/jitter_shimmer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <numbers>
#include <stdexcept>

#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/acoustic/pitch/f0_irapt.h"
#include "phonetic_core/dsp/stats.h"
#include "phonetic_core/ports/errors.h"
#include "phonetic_core/praat/pitch.h"

namespace phonetic_core::acoustic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Failures that abort the whole computation instead of leading to a fallback.
bool is_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const ports::BackendAborted&) {
        return true;
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

void record(std::vector<models::BackendEvent>* events, const char* actual, std::optional<std::string> reason) {
    if (events) events->push_back({WM_F0_STAGE, actual, std::move(reason)});
}

// The frames whose F0 is finite and above 0 and whose time is finite; the
// two arrays must be equally long.
F0Contour valid_frames(const std::vector<double>& times, const std::vector<double>& f0) {
    if (times.size() != f0.size()) throw std::invalid_argument("F0 values and time marks differ in length");
    F0Contour c;
    for (std::size_t i = 0; i < f0.size(); ++i) {
        if (std::isfinite(f0[i]) && f0[i] > 0.0 && std::isfinite(times[i])) {
            c.times.push_back(times[i]);
            c.f0.push_back(f0[i]);
        }
    }
    return c;
}

double mean_of(std::span<const double> x) {
    double s = 0.0;
    for (double v : x) s += v;
    return s / static_cast<double>(x.size());
}

// Candidate shifts of a period boundary around its predicted place, into
// shifts: the rounded values -0.8 o, -0.8 o + 1, ..., 1.2 o (below
// 1.2 o + 1), ascending and without repeats; only 0 when o is 0.
void boundary_shifts(double o, std::vector<std::ptrdiff_t>& shifts) {
    shifts.clear();
    if (o == 0.0) {
        shifts.push_back(0);
        return;
    }
    const double start = -WM_SEARCH_BACK * o;
    // o is a whole number, so exactly 2 o + 1 values lie below 1.2 o + 1.
    const auto count = static_cast<std::size_t>((WM_SEARCH_FORWARD + WM_SEARCH_BACK) * o + 0.5) + 1;
    for (std::size_t i = 0; i < count; ++i) {
        const auto b = static_cast<std::ptrdiff_t>(round_half_even(start + static_cast<double>(i)));
        if (shifts.empty() || shifts.back() != b) shifts.push_back(b);
    }
}

}  // namespace

namespace {

PraatPitchFrames frames_of(const praat::Pitch& pitch) {
    PraatPitchFrames f;
    f.times.reserve(pitch.frame_count());
    f.f0.reserve(pitch.frame_count());
    for (std::size_t i = 0; i < pitch.frame_count(); ++i) {
        f.times.push_back(pitch.frame_time(i));
        f.f0.push_back(pitch.selected_frequency(i));
    }
    return f;
}

}  // namespace

std::optional<PraatPitchBinding> default_praat_pitch_binding() {
    PraatPitchBinding b;
    b.to_pitch = [](const praat::Sound& sound, double time_step, double floor, double ceiling) {
        return frames_of(praat::to_pitch(sound, time_step, floor, ceiling));
    };
    b.to_pitch_ac = [](const praat::Sound& sound, double time_step, double floor, double ceiling) {
        praat::PitchSettings settings;
        settings.time_step = time_step;
        settings.min_f0 = floor;
        settings.max_f0 = ceiling;
        return frames_of(praat::to_pitch_ac(sound, settings));
    };
    return b;
}

std::optional<F0Contour> wm_f0_contour(const std::vector<double>& y, double fs, double min_f0, double max_f0,
                                       const std::optional<ports::WmF0Provider>& f0_provider,
                                       std::vector<models::BackendEvent>* backend_events,
                                       const std::optional<PraatPitchBinding>& praat) {
    const ports::WmF0Settings settings{IRAPT1, IRAPT_SUSTAIN_PHONATION, min_f0, max_f0};
    try {
        const ports::WmF0Result r = f0_provider ? (*f0_provider)(y, fs, settings) : irapt_provider(y, fs, settings);
        F0Contour c = valid_frames(r.time_marks, r.f0);
        if (c.f0.size() >= WM_MIN_VOICED_FRAMES) {
            record(backend_events, WM_F0_IRAPT, std::nullopt);
            return c;
        }
    } catch (...) {
        if (is_abort(std::current_exception())) throw;
        // Any other tracker failure: Praat stands in.
    }

    if (y.empty()) {
        record(backend_events, WM_F0_UNAVAILABLE, WM_F0_REASON_EMPTY);
        return std::nullopt;
    }
    if (!praat) {
        record(backend_events, WM_F0_UNAVAILABLE, WM_F0_REASON_PRAAT_MISSING);
        return std::nullopt;
    }
    const double floor = std::max(WM_PRAAT_MIN_FLOOR, min_f0);
    std::optional<PraatPitchFrames> frames;
    for (const PraatPitchCommand* command : {&praat->to_pitch, &praat->to_pitch_ac}) {
        try {
            // One copy of the signal (a braced list would copy it twice).
            std::vector<std::vector<double>> channels(1, y);
            const praat::Sound sound(std::move(channels), fs);
            frames = (*command)(sound, 0.0, floor, max_f0);
            break;
        } catch (...) {
            if (is_abort(std::current_exception())) throw;
        }
    }
    if (!frames) {
        record(backend_events, WM_F0_UNAVAILABLE, WM_F0_REASON_PRAAT_FAILED);
        return std::nullopt;
    }
    F0Contour c;
    try {
        c = valid_frames(frames->times, frames->f0);
    } catch (const std::invalid_argument&) {
        // A malformed pitch result counts as no voiced frame.
    }
    if (c.f0.size() < WM_MIN_VOICED_FRAMES) {
        record(backend_events, WM_F0_UNAVAILABLE, WM_F0_REASON_PRAAT_INSUFFICIENT);
        return std::nullopt;
    }
    record(backend_events, WM_F0_PRAAT_FALLBACK, WM_F0_REASON_FALLBACK);
    return c;
}

std::vector<std::size_t> mark_periods(std::span<const double> y, double fs, const F0Contour& contour) {
    using idx = std::ptrdiff_t;
    const idx len = static_cast<idx>(y.size());
    std::vector<std::size_t> periods;
    if (contour.f0.size() < 2 || contour.times.size() != contour.f0.size() || len < 3) return periods;

    // Phase increment of sample position p = 1 .. len, from the contour
    // interpolated at p. The walk asks for positions in rising order, with
    // short steps back after each boundary, so each is computed on demand.
    std::vector<double> xp(contour.times.size());
    for (std::size_t i = 0; i < xp.size(); ++i) {
        xp[i] = std::clamp(contour.times[i] * fs, 1.0, static_cast<double>(len));
    }
    dsp::Interpolator f0_at(xp, contour.f0);
    auto phi = [&](idx p) { return kTwoPi * f0_at(static_cast<double>(p)) / fs; };

    // The first period: samples until the phase completes one turn.
    idx n = 0;
    double sum = 0.0;
    while (sum < kTwoPi && n < len) sum += phi(++n);
    const idx first = n - 1;
    if (first <= 0) return periods;
    periods.push_back(static_cast<std::size_t>(first));
    idx ref_start = 0;
    idx last = first;  // length of the last period, which is also the reference waveform
    idx c = 1;
    sum -= kTwoPi;

    // The mean absolute difference between the tc samples before `end` and
    // the last tc samples of the reference period, or, once its running
    // mean passes `bound` (reaches it, when `ties_lose`), that partial mean:
    // the sum of the terms (none negative) never decreases, so the rest
    // could not bring the mean back within the bound.
    auto mismatch = [&](idx end, idx tc, double bound, bool ties_lose) {
        constexpr idx kCheckEvery = 16;
        const double* a = y.data() + (end - tc);
        const double* b = y.data() + (ref_start + last - tc);
        const auto n = static_cast<double>(tc);
        double acc = 0.0;
        for (idx k = 0; k < tc;) {
            for (const idx stop = std::min(tc, k + kCheckEvery); k < stop; ++k) acc += std::abs(a[k] - b[k]);
            if (acc / n > bound || (ties_lose && acc / n == bound)) break;
        }
        return acc / n;
    };
    // The boundary goes to the shift of the smallest mismatch, the smallest
    // such shift on ties, as if the shifts were tried in rising order. They
    // are tried from the predicted boundary (shift 0) outwards instead, so
    // that a close match comes early and cuts the others short; a shift
    // below the best so far must beat it or tie, one above must beat it.
    // Comparisons with NaN depend on the order, so a signal with a
    // non-finite sample keeps the rising order.
    const bool finite = std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); });
    std::vector<idx> shifts;
    std::vector<std::size_t> order;

    while (n < len - last) {
        if (sum > kTwoPi) {
            // A boundary is due: move it to where the candidate period best
            // matches the end of the previous one.
            const idx base = c - 1;
            const double o = round_half_even(WM_SEARCH_FRACTION * static_cast<double>(c));
            idx best_shift = 0;
            double best_error = 0.0;
            bool found = false;
            boundary_shifts(o, shifts);
            order.clear();
            if (finite) {
                const auto zero = static_cast<std::size_t>(std::lower_bound(shifts.begin(), shifts.end(), 0) - shifts.begin());
                for (std::size_t step = 0; order.size() < shifts.size(); ++step) {
                    if (zero + step < shifts.size()) order.push_back(zero + step);
                    if (step > 0 && step <= zero) order.push_back(zero - step);
                }
            } else {
                for (std::size_t i = 0; i < shifts.size(); ++i) order.push_back(i);
            }
            for (const std::size_t i : order) {
                const idx b = shifts[i];
                const idx e = n - 1 + b;
                const idx tc = b >= 0 ? last : last + b;
                if (tc <= 0 || e - tc < 0 || e > len || last < tc) continue;
                const bool below = found && b < best_shift;
                const double error = mismatch(e, tc, found ? best_error : kInf, !below);
                if (!found || error < best_error || (below && error == best_error)) {
                    found = true;
                    best_error = error;
                    best_shift = b;
                }
            }
            n = n - 1 + best_shift;
            idx period = base + best_shift;
            if (period <= 0) period = std::max<idx>(1, base);
            if (n <= 0 || n > len) break;
            periods.push_back(static_cast<std::size_t>(period));
            if (n - period < 0) break;
            ref_start = n - period;
            last = period;
            c = 0;
            sum = 0.0;
        } else {
            if (n >= len) break;
            sum += phi(++n);
            ++c;
        }
    }
    return periods;
}

std::vector<double> period_amplitudes(std::span<const double> y, std::span<const std::size_t> periods) {
    std::vector<double> amps;
    std::size_t start = 0;
    for (const std::size_t p : periods) {
        if (p == 0) break;
        const std::size_t end = std::min(start + p, y.size());
        if (end <= start) break;
        const auto [lo, hi] = std::minmax_element(y.begin() + static_cast<std::ptrdiff_t>(start),
                                                  y.begin() + static_cast<std::ptrdiff_t>(end));
        amps.push_back(*hi - *lo);
        start += p;
        if (start >= y.size()) break;
    }
    return amps;
}

PeriodTrack get_period_and_amplitude_vectors(const std::vector<double>& y, double fs, double min_f0, double max_f0,
                                             const std::optional<ports::WmF0Provider>& f0_provider,
                                             std::vector<models::BackendEvent>* backend_events,
                                             const std::optional<PraatPitchBinding>& praat) {
    PeriodTrack track;
    const std::optional<F0Contour> contour = wm_f0_contour(y, fs, min_f0, max_f0, f0_provider, backend_events, praat);
    if (!contour) return track;
    const std::vector<std::size_t> periods = mark_periods(y, fs, *contour);
    const std::vector<double> amps = period_amplitudes(y, periods);
    const std::size_t n = std::min(periods.size(), amps.size());
    if (n < 2) return track;
    track.pulse_times.assign(1, 0.0);
    std::size_t samples = 0;
    for (std::size_t j = 0; j < n; ++j) {
        samples += periods[j];
        track.periods.push_back(static_cast<double>(periods[j]) / fs);
        track.pulse_times.push_back(static_cast<double>(samples) / fs);
    }
    track.amplitudes.assign(amps.begin(), amps.begin() + static_cast<std::ptrdiff_t>(n));
    return track;
}

double compute_local_perturbation(std::span<const double> x) {
    if (x.size() < 2) return kNaN;
    const double mean = mean_of(x);
    if (mean == 0.0) return kNaN;
    double acc = 0.0;
    for (std::size_t j = 0; j + 1 < x.size(); ++j) acc += std::abs(x[j + 1] - x[j]);
    return acc / static_cast<double>(x.size() - 1) / mean * 100.0;
}

double compute_pq(std::span<const double> x, std::size_t n_points) {
    if (n_points == 0 || x.size() < n_points) return kNaN;
    const double mean = mean_of(x);
    if (mean == 0.0) return kNaN;
    const std::size_t runs = x.size() - n_points + 1;
    const std::size_t centre = (n_points - 1) / 2;
    double acc = 0.0;
    for (std::size_t s = 0; s < runs; ++s) {
        const double run_mean = mean_of(x.subspan(s, n_points));
        acc += std::abs(run_mean - x[s + centre]);
    }
    return acc / static_cast<double>(runs) / mean * 100.0;
}

OrderedMap<std::vector<double>> compute_jitter_shimmer(const std::vector<double>& y, double fs, double frameshift_ms,
                                                       double window_ms,
                                                       const std::optional<std::vector<bool>>& voiced_mask,
                                                       double min_f0, double max_f0,
                                                       const std::optional<ports::WmF0Provider>& f0_provider,
                                                       std::vector<models::BackendEvent>* backend_events,
                                                       const std::optional<PraatPitchBinding>& praat) {
    if (!(fs > 0.0) || !std::isfinite(fs)) throw std::invalid_argument("fs must be a positive number");
    if (!(frameshift_ms > 0.0) || !std::isfinite(frameshift_ms)) {
        throw std::invalid_argument("frameshift_ms must be a positive number");
    }
    if (!(window_ms >= 0.0) || !std::isfinite(window_ms)) {
        throw std::invalid_argument("window_ms must be a non-negative number");
    }
    const auto frames = static_cast<std::size_t>(
        round_half_even(static_cast<double>(y.size()) / fs * 1000.0 / frameshift_ms));
    const char* keys[] = {JITTER_LOCAL, JITTER_RAP, JITTER_PPQ5, SHIMMER_LOCAL, SHIMMER_APQ3, SHIMMER_APQ5, SHIMMER_APQ11};
    std::vector<std::vector<double>> series(std::size(keys), std::vector<double>(frames, kNaN));

    const PeriodTrack track = get_period_and_amplitude_vectors(y, fs, min_f0, max_f0, f0_provider, backend_events, praat);
    const std::size_t n_periods = track.periods.size();
    if (n_periods > 0) {
        const double half_window = window_ms / 1000.0 / 2.0;
        // Period j starts at pulse_times[j]; the last pulse time starts none.
        const auto starts = std::span(track.pulse_times).first(n_periods);
        const bool masked = voiced_mask && !voiced_mask->empty();
        for (std::size_t i = 0; i < frames; ++i) {
            if (masked && !(*voiced_mask)[std::min(i, voiced_mask->size() - 1)]) continue;
            const double centre = (static_cast<double>(i) + 0.5) * frameshift_ms / 1000.0;
            const auto lo = static_cast<std::size_t>(
                std::lower_bound(starts.begin(), starts.end(), centre - half_window) - starts.begin());
            const auto hi = static_cast<std::size_t>(
                std::lower_bound(starts.begin(), starts.end(), centre + half_window) - starts.begin());
            if (hi < lo + 2) continue;
            const auto periods = std::span(track.periods).subspan(lo, hi - lo);
            const auto amps = std::span(track.amplitudes).subspan(lo, hi - lo);
            series[0][i] = compute_local_perturbation(periods);
            series[1][i] = compute_pq(periods, JITTER_RAP_POINTS);
            series[2][i] = compute_pq(periods, JITTER_PPQ_POINTS);
            series[3][i] = compute_local_perturbation(amps);
            series[4][i] = compute_pq(amps, SHIMMER_APQ3_POINTS);
            series[5][i] = compute_pq(amps, SHIMMER_APQ5_POINTS);
            series[6][i] = compute_pq(amps, SHIMMER_APQ11_POINTS);
        }
    }
    OrderedMap<std::vector<double>> out;
    for (std::size_t k = 0; k < std::size(keys); ++k) out.set(keys[k], std::move(series[k]));
    return out;
}

}  // namespace phonetic_core::acoustic
