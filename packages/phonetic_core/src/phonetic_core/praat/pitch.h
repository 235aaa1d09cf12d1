#pragma once
// Periodicity analysis of a Sound (Boersma 1993), in Praat's two flavours:
//
//   to_pitch_ac  short-term autocorrelation of a Hanning-windowed (or, very
//                accurate, Gaussian-windowed) frame, divided by the window's
//                own autocorrelation;
//   to_pitch_cc  forward cross-correlation of one period with the next;
//   to_pitch     the autocorrelation method with its standard settings and
//                an automatic time step.
//
// Stages, in order: frame layout (frames centred in the sound), candidate
// recruitment per frame (an unvoiced candidate plus the highest interpolated
// correlation peaks), then one Viterbi path through the candidates
// (find_pitch_path) that trades each candidate's strength against
// octave-jump and voiced/unvoiced transition costs. The selected candidate
// of each frame is moved to the front of its list.
//
// Several channels are analysed as one signal: their correlations are summed
// before normalisation.
#include <cstddef>
#include <vector>

#include "phonetic_core/praat/sound.h"

namespace phonetic_core::praat {

struct PitchCandidate {
    double frequency = 0.0;  // Hz; 0 is the unvoiced candidate
    double strength = 0.0;   // normalised correlation of the peak
};

struct PitchFrame {
    double intensity = 0.0;  // local absolute peak relative to the sound's global peak
    std::vector<PitchCandidate> candidates;  // after path finding: the selected one first
};

// Settings of both correlation methods, with Praat's standard values.
struct PitchSettings {
    double time_step = 0.0;  // s; 0: periods per window / min_f0 / 4
    double min_f0 = 75.0;    // Hz, F0 floor (Praat's "pitch floor")
    // At least floor(max_f0 / min_f0) are kept, as Praat does.
    std::size_t max_candidates = 15;
    bool very_accurate = false;
    double silence_threshold = 0.03;
    double voicing_threshold = 0.45;
    double octave_cost = 0.01;
    double octave_jump_cost = 0.35;
    double voiced_unvoiced_cost = 0.14;
    double max_f0 = 600.0;   // Hz, F0 ceiling (Praat's "pitch ceiling")
};

class Pitch {
public:
    double xmin = 0.0;
    double xmax = 0.0;
    double dx = 0.0;  // time step
    double x1 = 0.0;  // time of frame 0
    double ceiling = 0.0;
    std::size_t max_candidates = 0;  // as used: at least floor(ceiling / floor)
    std::vector<PitchFrame> frames;

    std::size_t frame_count() const { return frames.size(); }
    double frame_time(std::size_t i) const { return x1 + static_cast<double>(i) * dx; }
    // Frequency of the selected candidate in Hz; 0 when the frame is unvoiced
    // (its selection is the unvoiced candidate or lies above the ceiling).
    double selected_frequency(std::size_t i) const;
};

// Each fails with std::runtime_error when the sound is too short for one
// analysis window of the pitch floor, and with std::invalid_argument for
// settings outside their domain.
Pitch to_pitch_ac(const Sound& sound, const PitchSettings& settings);
Pitch to_pitch_cc(const Sound& sound, const PitchSettings& settings);
// Praat's plain command: the autocorrelation method with every setting but
// these three at its standard value.
Pitch to_pitch(const Sound& sound, double time_step, double min_f0, double max_f0);

// Chooses the best path through every frame's candidates and moves the
// chosen candidate to the front of each frame's list. The two transition
// costs are scaled by 0.01 s / time step.
void find_pitch_path(Pitch& pitch, double silence_threshold, double voicing_threshold, double octave_cost,
                     double octave_jump_cost, double voiced_unvoiced_cost, double ceiling);

}  // namespace phonetic_core::praat
