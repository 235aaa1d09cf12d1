#pragma once
// A sampled sound on Praat's time axis: samples are centred at
// x1 + i * dx for i = 0 .. nx-1 and the domain is [xmin, xmax].
#include <cstddef>
#include <utility>
#include <vector>

namespace phonetic_core::praat {

class Sound {
public:
    // One row per channel, all of equal length, sampled at `sampling_frequency`;
    // the first sample is centred half a sample after `start_time`.
    Sound(std::vector<std::vector<double>> channels, double sampling_frequency, double start_time = 0.0);
    // A sound whose domain [xmin, xmax] and first sample time x1 are given
    // apart from its samples (a resampled sound keeps its domain).
    Sound(std::vector<std::vector<double>> channels, double sampling_frequency, double xmin, double xmax, double x1);

    std::size_t channel_count() const { return channels_.size(); }
    std::size_t nx() const { return channels_.empty() ? 0 : channels_.front().size(); }
    double dx() const { return dx_; }
    double x1() const { return x1_; }
    double xmin() const { return xmin_; }
    double xmax() const { return xmax_; }
    double sampling_frequency() const { return 1.0 / dx_; }
    double duration() const { return xmax() - xmin(); }
    const std::vector<double>& channel(std::size_t c) const { return channels_[c]; }
    const std::vector<std::vector<double>>& channels() const& { return channels_; }
    // The samples of a sound that is not needed any more, without a copy.
    std::vector<std::vector<double>> channels() && { return std::move(channels_); }
    // Time of sample i (0-based).
    double time_of_sample(std::size_t i) const { return x1_ + static_cast<double>(i) * dx_; }

private:
    std::vector<std::vector<double>> channels_;
    double dx_;
    double xmin_;
    double xmax_;
    double x1_;
};

// One signal from all channels: their mean, sample by sample, summed in
// channel order from 0 and divided by their count. A sound of one channel
// gives its samples; the second form hands them over without a copy.
std::vector<double> channel_mean(const Sound& sound);
std::vector<double> channel_mean(Sound&& sound);

// The frames of one of Praat's short-term analyses: as many frames of
// `time_step` as fit windows of `window_duration` into the sound, centred
// within it. This is Praat's own time axis, which its commands report on;
// the analysis frame grid of the measures is acoustic::FrameGrid, onto
// which these frames' results are aligned by time.
struct ShortTermFrames {
    std::size_t count = 0;
    double t1 = 0.0;  // time of frame 0
    double dt = 0.0;
    double time(std::size_t i) const { return t1 + static_cast<double>(i) * dt; }
};

// Where the first frame's time is computed from. Both put the frames'
// midpoint at the sound's midpoint and differ only in rounding; but a frame
// time that falls on a sample picks its window by that last bit, so each
// analysis keeps the order of operations that matches Praat's frame for frame.
enum class FrameCentring {
    // t1 = (x1 - dx/2 + nx dx/2) - count dt/2 + dt/2 (pitch)
    sound_midpoint,
    // t1 = x1 + ((nx dx - dx) - (count - 1) dt)/2 (formants)
    sample_span,
    // t1 = x1 + ((nx - 1) dx - (count - 1) dt)/2 (spectrogram): the same time
    // in exact arithmetic, but a window of an odd number of samples centred
    // on a sample lands on that sample here, as in Praat, where sample_span
    // can fall one sample short (443 samples at 44,100 Hz).
    sample_count,
};

// count = floor((nx dx - window) / dt) + 1, none when the window is longer
// than the sound; the frames' midpoint is the sound's midpoint.
ShortTermFrames short_term_frames(const Sound& sound, double window_duration, double time_step,
                            FrameCentring centring = FrameCentring::sound_midpoint);

}  // namespace phonetic_core::praat
