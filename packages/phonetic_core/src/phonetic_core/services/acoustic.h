#pragma once
// The whole-recording acoustic analysis: one decoded recording in memory in,
// the complete per-frame parameter table out.
//
// Order of work: intensity and silence, Burg formants (their frame count N
// fixes the grid: frame k at k * shift), the Praat and REAPER F0 tracks on
// that grid, then per F0 branch (pF0, rF0, and gF0 when an EGG-derived track
// is supplied) the harmonic amplitudes with their raw and formant-corrected
// differences, CPP, HNR, SHR, spectral slope and strength of excitation;
// then jitter and shimmer, lip and TextGrid columns, the voicing/silence
// mask, smoothing and the user's parameter selection.
//
// Native back ends run only through the injected ports; nothing is written
// and nothing is cached between calls. A failure inside a stage surfaces as
// its fixed code "analysis_<stage>_failed"; cancellation, bounds and memory
// exhaustion pass through unchanged.
//
//   AcousticConfig config({.use_reaper = false});
//   AnalysisResult r = analyze_audio(audio, config);
//   DataFrame table = r.to_dataframe();
#include <functional>
#include <optional>
#include <vector>

#include "phonetic_core/models/acoustic.h"
#include "phonetic_core/models/associations.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/ports/acoustic.h"

namespace phonetic_core::services {

// Called at each checkpoint; cancels by throwing.
using Cancellation = std::function<void()>;
// Told the share of one analysis done (0 .. 1, never decreasing). It runs
// inside the stages and must not throw: cancelling belongs to the checkpoints.
using AnalysisProgress = std::function<void(double fraction)>;
// Maps the frame times (s) to one F0 value per frame (Hz, NaN for none).
using ExtraF0 = std::function<std::vector<double>(const std::vector<double>& frame_times)>;

struct AnalyzeOptions {
    // An EGG-derived F0: runs a third branch with the suffix "_gF0".
    ExtraF0 extra_f0;
    // An intensity (dB) the silence threshold refers to instead of this
    // recording's loudest frame.
    std::optional<double> silence_reference_db;
    // Compute only what the selection needs.
    bool selective = false;
    // The global index of the recording's frame 0: a block of a longer
    // recording whose samples begin at that frame's sample
    // (acoustic::FrameGrid::first_sample). Frame k is then measured on the
    // sample that global frame frame_origin + k has in the whole recording.
    std::int64_t frame_origin = 0;
    // Told the share done after every stage and, inside the stages that walk
    // the frames, every few frames: finer than the checkpoints, for a caller
    // that shows the progress of a long run. The checkpoints stay as they are.
    AnalysisProgress progress;
};

// Runs the analysis; returns a new result with computation_revision
// "acoustic/3". An empty recording gives zero frames without calling any
// back end.
models::AnalysisResult analyze_audio(const models::AudioInput& audio, const models::AcousticConfig& config,
                                     const models::AcousticAssociations& associations = {},
                                     const ports::AcousticBackends& backends = {},
                                     const Cancellation& cancellation = {}, const AnalyzeOptions& options = {});

// The text of the failure when the EGG-derived track has not one value per frame.
inline constexpr const char* INVALID_GCI_F0_GRID = "invalid_gci_f0_grid";

}  // namespace phonetic_core::services
