#include "phonetic_core/praat/sound.h"

#include <cmath>
#include <stdexcept>

namespace phonetic_core::praat {

Sound::Sound(std::vector<std::vector<double>> channels, double sampling_frequency, double start_time)
    : channels_(std::move(channels)) {
    if (!(sampling_frequency > 0.0) || !std::isfinite(sampling_frequency)) {
        throw std::invalid_argument("sampling frequency must be finite and positive");
    }
    if (channels_.empty()) throw std::invalid_argument("a sound needs at least one channel");
    for (const auto& c : channels_) {
        if (c.size() != channels_.front().size()) throw std::invalid_argument("channels differ in length");
    }
    dx_ = 1.0 / sampling_frequency;
    xmin_ = start_time;
    xmax_ = start_time + static_cast<double>(nx()) / sampling_frequency;
    x1_ = start_time + 0.5 * dx_;
}

Sound::Sound(std::vector<std::vector<double>> channels, double sampling_frequency, double xmin, double xmax, double x1)
    : Sound(std::move(channels), sampling_frequency, xmin) {
    xmax_ = xmax;
    x1_ = x1;
}

std::vector<double> channel_mean(const Sound& sound) {
    if (sound.channel_count() == 1) return sound.channel(0);
    const auto count = static_cast<double>(sound.channel_count());
    std::vector<double> mean(sound.nx());
    for (std::size_t i = 0; i < mean.size(); ++i) {
        double sum = 0.0;
        for (const auto& channel : sound.channels()) sum += channel[i];
        mean[i] = sum / count;
    }
    return mean;
}

std::vector<double> channel_mean(Sound&& sound) {
    if (sound.channel_count() != 1) return channel_mean(std::as_const(sound));
    std::vector<std::vector<double>> channels = std::move(sound).channels();
    return std::move(channels.front());
}

ShortTermFrames short_term_frames(const Sound& sound, double window_duration, double time_step, FrameCentring centring) {
    ShortTermFrames grid;
    grid.dt = time_step;
    const double my_duration = sound.dx() * static_cast<double>(sound.nx());
    if (!(window_duration <= my_duration) || !(time_step > 0.0)) return grid;
    grid.count = static_cast<std::size_t>(std::floor((my_duration - window_duration) / time_step)) + 1;
    if (centring == FrameCentring::sample_span) {
        grid.t1 = sound.x1() + 0.5 * ((my_duration - sound.dx()) - static_cast<double>(grid.count - 1) * time_step);
    } else if (centring == FrameCentring::sample_count) {
        grid.t1 = sound.x1() +
                  0.5 * (static_cast<double>(sound.nx() - 1) * sound.dx() - static_cast<double>(grid.count - 1) * time_step);
    } else {
        const double our_mid_time = sound.x1() - 0.5 * sound.dx() + 0.5 * my_duration;
        const double thy_duration = static_cast<double>(grid.count) * time_step;
        grid.t1 = our_mid_time - 0.5 * thy_duration + 0.5 * time_step;
    }
    return grid;
}

}  // namespace phonetic_core::praat
