#pragma once
// Jitter and shimmer: cycle-to-cycle variation of the glottal period and of
// the cycle amplitude, per analysis frame.
//
// Stages, in order:
//   1. an F0 contour for the whole recording: the injected provider or the
//      IRAPT tracker (sustained-phonation mode); when that gives fewer than 2
//      voiced frames, Praat's autocorrelation pitch. Which one ran is
//      recorded as one back-end event of stage "wm_f0";
//   2. period marking: the phase of the contour is accumulated sample by
//      sample, and each period boundary it predicts is moved to where the
//      new period best matches the previous one (waveform matching);
//   3. the peak-to-peak amplitude of each period;
//   4. per frame, the seven perturbation values over the periods that start
//      inside a window centred half a frame after the frame's grid time.
//
//   std::vector<models::BackendEvent> events;
//   auto js = compute_jitter_shimmer(y, fs, 5.0, 160.0, mask, 60.0, 880.0, std::nullopt, &events);
//   js.at(JITTER_LOCAL)[i]   // % or NaN
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phonetic_core/models/acoustic.h"
#include "phonetic_core/ordered_map.h"
#include "phonetic_core/ports/acoustic.h"
#include "phonetic_core/praat/sound.h"

namespace phonetic_core::acoustic {

inline constexpr const char* JITTER_LOCAL = "Jitter_Local";
inline constexpr const char* JITTER_RAP = "Jitter_RAP";
inline constexpr const char* JITTER_PPQ5 = "Jitter_PPQ5";
inline constexpr const char* SHIMMER_LOCAL = "Shimmer_Local";
inline constexpr const char* SHIMMER_APQ3 = "Shimmer_APQ3";
inline constexpr const char* SHIMMER_APQ5 = "Shimmer_APQ5";
inline constexpr const char* SHIMMER_APQ11 = "Shimmer_APQ11";

// Back-end event of the F0 contour.
inline constexpr const char* WM_F0_STAGE = "wm_f0";
inline constexpr const char* WM_F0_IRAPT = "irapt1";
inline constexpr const char* WM_F0_PRAAT_FALLBACK = "praat_fallback";
inline constexpr const char* WM_F0_UNAVAILABLE = "unavailable";
inline constexpr const char* WM_F0_REASON_FALLBACK = "irapt_unavailable_or_insufficient";
inline constexpr const char* WM_F0_REASON_EMPTY = "empty_audio";
inline constexpr const char* WM_F0_REASON_PRAAT_MISSING = "praat_missing";
inline constexpr const char* WM_F0_REASON_PRAAT_FAILED = "praat_failed";
inline constexpr const char* WM_F0_REASON_PRAAT_INSUFFICIENT = "praat_insufficient";

inline constexpr std::size_t WM_MIN_VOICED_FRAMES = 2;
inline constexpr double WM_PRAAT_MIN_FLOOR = 1.0;       // Hz, lowest pitch floor handed to Praat
inline constexpr double WM_SEARCH_FRACTION = 0.1;       // of the period, for the boundary search
inline constexpr double WM_SEARCH_BACK = 0.8;           // shifts from -0.8 o ...
inline constexpr double WM_SEARCH_FORWARD = 1.2;        // ... to below 1.2 o + 1
inline constexpr std::size_t JITTER_RAP_POINTS = 3;
inline constexpr std::size_t JITTER_PPQ_POINTS = 5;
inline constexpr std::size_t SHIMMER_APQ3_POINTS = 3;
inline constexpr std::size_t SHIMMER_APQ5_POINTS = 5;
inline constexpr std::size_t SHIMMER_APQ11_POINTS = 11;

// The frames of one Praat pitch analysis: times (s) and the selected F0
// (Hz, 0 for an unvoiced frame).
struct PraatPitchFrames {
    std::vector<double> times;
    std::vector<double> f0;
};

// One Praat pitch command on a Sound: (sound, time step s (0: Praat's
// automatic choice for the floor), pitch floor Hz, pitch ceiling Hz). A
// failing command throws.
using PraatPitchCommand =
    std::function<PraatPitchFrames(const praat::Sound&, double time_step, double floor, double ceiling)>;

// The two Praat commands of the fallback: the plain "To Pitch" and, when it
// fails, "To Pitch (ac)".
struct PraatPitchBinding {
    PraatPitchCommand to_pitch;
    PraatPitchCommand to_pitch_ac;
};

// The library's own implementation of the two commands. Callers pass
// std::nullopt instead to run without Praat (the fallback then records
// "praat_missing").
std::optional<PraatPitchBinding> default_praat_pitch_binding();

// The period track of a recording: n + 1 pulse times (s; 0 first, then the
// running sums of the periods), n periods (s), n peak-to-peak amplitudes.
struct PeriodTrack {
    std::vector<double> pulse_times;
    std::vector<double> periods;
    std::vector<double> amplitudes;
};

// The F0 contour (valid frames only) for period marking, recording its
// back-end event; absent when no contour could be made. BackendAborted and
// std::bad_alloc from the tracker or Praat pass through.
struct F0Contour {
    std::vector<double> times;  // s
    std::vector<double> f0;     // Hz, finite and above 0
};
std::optional<F0Contour> wm_f0_contour(const std::vector<double>& y, double fs, double min_f0, double max_f0,
                                       const std::optional<ports::WmF0Provider>& f0_provider,
                                       std::vector<models::BackendEvent>* backend_events,
                                       const std::optional<PraatPitchBinding>& praat);

// Period lengths (samples, all above 0) marked along the contour by phase
// accumulation and waveform matching; empty without a contour of at least 2
// points or with fewer than 3 samples.
std::vector<std::size_t> mark_periods(std::span<const double> y, double fs, const F0Contour& contour);

// Peak-to-peak amplitude of each period, laid end to end from sample 0.
std::vector<double> period_amplitudes(std::span<const double> y, std::span<const std::size_t> periods);

// The period track; three empty arrays when no track can be made.
PeriodTrack get_period_and_amplitude_vectors(
    const std::vector<double>& y, double fs, double min_f0, double max_f0,
    const std::optional<ports::WmF0Provider>& f0_provider = std::nullopt,
    std::vector<models::BackendEvent>* backend_events = nullptr,
    const std::optional<PraatPitchBinding>& praat = default_praat_pitch_binding());

// Mean |x[j+1] - x[j]| over the mean of x, in %; NaN for fewer than 2 values
// or a mean of 0.
double compute_local_perturbation(std::span<const double> x);

// Mean |moving mean of n_points - value at the run's centre| over the mean
// of x, in %; NaN for fewer than n_points values or a mean of 0.
double compute_pq(std::span<const double> x, std::size_t n_points);

// The seven per-frame series, in the order JITTER_LOCAL, JITTER_RAP,
// JITTER_PPQ5, SHIMMER_LOCAL, SHIMMER_APQ3, SHIMMER_APQ5, SHIMMER_APQ11;
// round(len(y) / fs * 1000 / frameshift_ms) frames, NaN where no value.
// voiced_mask, when non-empty, limits the frames computed (entry
// min(i, size - 1)). Shortfalls give NaN, never an error; fails with
// std::invalid_argument only for fs or frameshift_ms not above 0 or a
// window_ms that is negative or not finite.
OrderedMap<std::vector<double>> compute_jitter_shimmer(
    const std::vector<double>& y, double fs, double frameshift_ms, double window_ms,
    const std::optional<std::vector<bool>>& voiced_mask = std::nullopt, double min_f0 = 75.0, double max_f0 = 600.0,
    const std::optional<ports::WmF0Provider>& f0_provider = std::nullopt,
    std::vector<models::BackendEvent>* backend_events = nullptr,
    const std::optional<PraatPitchBinding>& praat = default_praat_pitch_binding());

}  // namespace phonetic_core::acoustic
