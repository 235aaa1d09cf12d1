#include "phonetic_core/praat/spectrogram.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "phonetic_core/dsp/fft.h"

namespace phonetic_core::praat {
namespace {

constexpr double PHYSICAL_WINDOW_FACTOR = 2.0;
// Oversampling beyond these adds nothing for a Gaussian window.
const double MIN_TIME_STEP_PER_WINDOW = 1.0 / (8.0 * std::sqrt(std::numbers::pi));
const double MIN_FREQUENCY_STEP_TIMES_WINDOW = std::sqrt(std::numbers::pi) / 8.0;
// The Gaussian is exp(-48 u^2) for u from -1/2 to 1/2 of the physical
// window, lowered by its value at the edges so that it ends at zero.
constexpr double GAUSSIAN_EXPONENT = 48.0;
const double GAUSSIAN_EDGE = std::exp(-GAUSSIAN_EXPONENT / 4.0);

}  // namespace

Spectrogram to_spectrogram(const Sound& sound, double window_length, double maximum_frequency, double time_step,
                           double frequency_step) {
    if (!(window_length > 0.0) || !(time_step > 0.0) || !(frequency_step > 0.0) || !(maximum_frequency > 0.0) ||
        !std::isfinite(window_length + time_step + frequency_step + maximum_frequency)) {
        throw std::invalid_argument("spectrogram settings must be finite and positive");
    }
    const double dx = sound.dx();
    const double nyquist = 0.5 / dx;
    const double physical = PHYSICAL_WINDOW_FACTOR * window_length;
    const double effective_time_step = std::max(time_step, MIN_TIME_STEP_PER_WINDOW * window_length);
    const double effective_frequency_step = std::max(frequency_step, MIN_FREQUENCY_STEP_TIMES_WINDOW / window_length);
    const double top = std::min(maximum_frequency, nyquist);
    const ShortTermFrames grid = short_term_frames(sound, physical, effective_time_step, FrameCentring::sample_count);
    // Two samples fewer than the physical window holds: its outermost
    // samples would carry (almost) zero weight anyway.
    const auto physical_samples = static_cast<std::size_t>(std::floor(physical / dx));
    const std::size_t half = physical_samples / 2 >= 2 ? physical_samples / 2 - 1 : 0;
    const std::size_t nsamp = 2 * half;
    if (grid.count == 0 || nsamp == 0) {
        throw std::runtime_error("Your sound is too short: it should be at least as long as two window lengths.");
    }
    // The FFT holds the window and has enough bins below the top frequency
    // for the number of rows the frequency step asks for; whole bins are
    // then averaged into rows no wider than that step.
    const double wanted_rows = std::floor(top / effective_frequency_step);
    std::size_t nfft = 1;
    while (nfft < nsamp || static_cast<double>(nfft) * top * dx < wanted_rows) nfft <<= 1;
    const double bin_width = 1.0 / (dx * static_cast<double>(nfft));
    const auto bins_per_row =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(effective_frequency_step / bin_width)));

    Spectrogram out;
    out.dx = grid.dt;
    out.x1 = grid.t1;
    out.nx = grid.count;
    out.dy = static_cast<double>(bins_per_row) * bin_width;
    out.y1 = 0.5 * static_cast<double>(bins_per_row - 1) * bin_width;
    out.ny = static_cast<std::size_t>(std::floor(top / out.dy));
    out.power.assign(out.ny * out.nx, 0.0);

    // The window's shape is set by the physical duration itself, which need
    // not be a whole number of samples.
    std::vector<double> window(nsamp);
    const double centre = 0.5 * static_cast<double>(nsamp - 1);
    const double span = physical / dx;
    double window_energy = 0.0;
    for (std::size_t i = 0; i < nsamp; ++i) {
        const double u = (static_cast<double>(i) - centre) / span;
        window[i] = (std::exp(-GAUSSIAN_EXPONENT * u * u) - GAUSSIAN_EDGE) / (1.0 - GAUSSIAN_EDGE);
        window_energy += window[i] * window[i];
    }
    // Mean power per bin of the windowed frame, relative to the window's
    // energy, averaged over the channels.
    const double scale = 1.0 / (window_energy * static_cast<double>(bins_per_row * sound.channel_count()));
    dsp::RealFft fft(nfft);
    std::vector<double> frame(nfft);
    std::vector<dsp::cplx> spectrum(fft.bins());
    const auto nx = static_cast<std::ptrdiff_t>(sound.nx());
    for (std::size_t f = 0; f < grid.count; ++f) {
        const auto left = static_cast<std::ptrdiff_t>(std::floor((grid.time(f) - sound.x1()) / dx));
        const std::ptrdiff_t start = left + 1 - static_cast<std::ptrdiff_t>(half);
        for (const auto& channel : sound.channels()) {
            std::fill(frame.begin(), frame.end(), 0.0);
            for (std::size_t i = 0; i < nsamp; ++i) {
                const std::ptrdiff_t k = start + static_cast<std::ptrdiff_t>(i);
                if (k >= 0 && k < nx) frame[i] = channel[static_cast<std::size_t>(k)] * window[i];
            }
            fft.forward(frame, spectrum);
            for (std::size_t row = 0; row < out.ny; ++row) {
                double sum = 0.0;
                for (std::size_t b = row * bins_per_row; b < (row + 1) * bins_per_row; ++b) sum += std::norm(spectrum[b]);
                out.power[row * out.nx + f] += sum * scale;
            }
        }
    }
    return out;
}

}  // namespace phonetic_core::praat
