#pragma once
// The F0 tracks of an EGG analysis: the Praat autocorrelation track and the
// REAPER track of the audio channel, the F0 of the glottal closing instants,
// and the rises and falls of a track.
//
// populate fills the wanted tracks of a result in place: a whole recording
// at once, a long ("egg-bounded/2") one per 20-second block analysed with one
// second of context on each side, keeping only the frames inside the block.
// A track the result already holds is never recomputed.
//
//   F0Request request{.f0_policy = "audio-f0/2", .keep_reaper_f0 = true};
//   ReaperEngine engine{ports::port_reaper, ports::REAPER_PYTHON};
//   populate(result, request, &engine, /*praat=*/true);
//   F0Evidence e = evidence(request, &engine);
//
// REAPER is an engine handed in by the caller (a registered native program,
// or the library's own port); it must report that the implementation it is
// named after produced the track, and the evidence names it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/model.h"
#include "phonetic_core/ports/acoustic.h"

namespace phonetic_core::egg {

inline constexpr std::string_view SOURCE_PRAAT = "SRC-PRAAT";
inline constexpr std::string_view SOURCE_REAPER = "SRC-REAPER";
inline constexpr double F0_TIME_STEP_S = 0.01;
// Praat frame k sits at k x F0_TIME_STEP_S + LEGACY_FRAME_OFFSET_S on the
// fixed grid.
inline constexpr double LEGACY_FRAME_OFFSET_S = 0.005;
inline constexpr double PRAAT_FLOOR_HZ = 75.0;
inline constexpr double PRAAT_CEILING_HZ = 600.0;
inline constexpr double REAPER_FLOOR_HZ = 30.0;
inline constexpr double REAPER_CEILING_HZ = 800.0;
// At a floor this low or lower, audio shorter than PERIODS_PER_WINDOW
// periods of the floor gives an empty Praat track.
inline constexpr double LOW_FLOOR_HZ = 30.0;
inline constexpr double PERIODS_PER_WINDOW = 3.0;
// REAPER is not asked about audio shorter than this (s).
inline constexpr double REAPER_MIN_SECONDS = 0.1;
inline constexpr int REAPER_RESAMPLE_HZ = 16000;
// Policies of the F0 search bounds and their default bounds.
inline constexpr std::string_view POLICY_LEGACY = "legacy/1";
inline constexpr std::string_view POLICY_AUDIO_F0 = "audio-f0/2";
inline constexpr double LEGACY_FLOOR_HZ = 75.0;
inline constexpr double LEGACY_CEILING_HZ = 600.0;
inline constexpr double AUDIO_F0_FLOOR_HZ = 30.0;
inline constexpr double AUDIO_F0_CEILING_HZ = 800.0;
// Context analysed on each side of a block of a long recording (s).
inline constexpr double F0_CONTEXT_SECONDS = 1.0;

struct PitchTrack {
    std::vector<double> times;         // s
    std::vector<double> values;        // Hz, NaN where unvoiced
    std::vector<double> legacy_times;  // Praat: the fixed grid; REAPER: the times
    std::string source_id = std::string(SOURCE_PRAAT);
};

// A REAPER implementation: `run` tracks, `backend` names what it is
// (ports::NATIVE_REAPER or ports::REAPER_PYTHON), `binary_sha256` the
// registered digest of a native executable.
struct ReaperEngine {
    ports::ReaperBackend run;
    std::string backend = ports::NATIVE_REAPER;
    std::optional<std::string> binary_sha256;
};

// The F0 part of an EGG task's settings.
struct F0Request {
    std::string f0_policy = std::string(POLICY_LEGACY);
    std::optional<double> f0_min_hz;
    std::optional<double> f0_max_hz;
    bool keep_reaper_f0 = false;
};

// Fails with "egg_cancelled", "invalid_sample_rate", "invalid_signal" and
// "pitch_failed" (any failure of the analysis itself, floor and ceiling
// outside 0 < floor < ceiling < rate / 2 included).
PitchTrack praat_pitch(std::span<const double> audio, std::int64_t rate, double pitch_floor = PRAAT_FLOOR_HZ,
                       double pitch_ceiling = PRAAT_CEILING_HZ, const CancelFlag* cancel = nullptr);

// Fails with "invalid_signal", "invalid_sample_rate", "invalid_pitch_range"
// and "egg_reaper_failed" (a track from another implementation than the
// engine's, or malformed times and values). The engine's own failures pass
// on unchanged.
PitchTrack reaper_pitch(std::span<const double> audio, std::int64_t rate, const ReaperEngine& engine,
                        double pitch_floor = REAPER_FLOOR_HZ, double pitch_ceiling = REAPER_CEILING_HZ);

// The GCI F0 times and values by the legacy rule; nothing below two GCIs.
std::optional<std::pair<std::vector<double>, std::vector<double>>> gci_pitch(std::span<const double> gci_times);

// The "Rise" and "Fall" marks of a track. Fails with "invalid_pitch_grid"
// for non-finite or not strictly increasing times, a values array of another
// length or an infinite value.
std::vector<GlottalMovementEvent> glottal_movement(std::span<const double> times, std::span<const double> values);

// The search floor and ceiling of a request.
std::pair<double, double> bounds(const F0Request& request);

// Fills the Praat track (when `praat`) and the REAPER track (when the request
// keeps it) of the result, over the frames of `span` for a long recording.
// Fails with "egg_reaper_unavailable" when REAPER is wanted without an engine,
// "egg_reaper_failed" for a failed whole-recording REAPER call (cancellation
// and ports::BackendAborted pass on), and as the tracks' functions.
void populate(EGGAnalysisResult& result, const F0Request& request, const ReaperEngine* engine, bool praat = false,
              std::optional<bounded::FrameSpan> span = {}, const CancelFlag* cancel = nullptr);

struct PraatEvidence {
    std::string method = "autocorrelation";
    double floor_hz = 0.0;
    double ceiling_hz = 0.0;
    double time_step_s = F0_TIME_STEP_S;
};
struct ReaperEvidence {
    std::string backend;
    std::optional<std::string> binary_sha256;
    double floor_hz = 0.0;
    double ceiling_hz = 0.0;
    double time_step_s = F0_TIME_STEP_S;
    int resample_hz = REAPER_RESAMPLE_HZ;
    bool hilbert = false;
    bool highpass = true;
    std::string time_axis = "native EST";
};
struct F0Evidence {
    std::string revision;
    PraatEvidence praat;
    std::optional<ReaperEvidence> reaper;  // absent unless kept and an engine was given
};

F0Evidence evidence(const F0Request& request, const ReaperEngine* engine);

}  // namespace phonetic_core::egg
