#include "phonetic_core/praat/resample.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/huge_pages.h"
#include "phonetic_core/praat/interpolate.h"

namespace phonetic_core::praat {
namespace {

// Zeros on either side of the sound so that the FFT filter does not wrap
// the end of the sound onto its start.
constexpr std::size_t ANTI_TURN_AROUND = 1000;

// Removes everything above kept_fraction of the Nyquist frequency with one
// FFT of the whole zero-padded sound. The cut-off is counted in the real
// values of the spectrum numbered from 1 as Re0, Re(N/2), Re1, Im1, Re2,
// Im2, ...: those from number floor(kept_fraction N) on are removed, and the
// Nyquist value too. The cut can thus fall between the real and the
// imaginary part of one bin.
// The result lives in the transform's buffer.
std::span<const double> low_pass(dsp::InPlaceRealFft& fft, const std::vector<double>& x, double kept_fraction) {
    const std::size_t n = fft.capacity();
    const std::span<double> padded = fft.samples(n);
    const auto head = padded.begin() + ANTI_TURN_AROUND;
    std::fill(padded.begin(), head, 0.0);
    std::fill(std::copy(x.begin(), x.end(), head), padded.end(), 0.0);
    fft.forward(n);
    const std::span<dsp::cplx> spectrum = fft.bins(n);
    const auto kept_values = static_cast<std::size_t>(std::floor(kept_fraction * static_cast<double>(n)));
    const std::size_t whole_bins = kept_values == 0 ? 0 : (kept_values - 1) / 2;
    for (std::size_t k = whole_bins; k < spectrum.size(); ++k) {
        spectrum[k] = k == whole_bins && kept_values % 2 == 0 ? dsp::cplx(spectrum[k].real(), 0.0) : 0.0;
    }
    fft.inverse(n);
    return padded.subspan(ANTI_TURN_AROUND, x.size());
}

// When the ratio of the two rates is a ratio of small whole numbers, the
// outputs' phases between source samples repeat every `period` outputs; the
// interpolation weights are then tabulated once per phase class. The
// longest period tabulated:
constexpr std::size_t MAX_PHASE_PERIOD = 1024;
// How far from a whole number of source samples one period may advance.
constexpr double PERIOD_TOLERANCE = 1e-9;
// The computed positions wander from their class's phase by rounding
// (about 1e-10 samples in a long sound). The weights' first-order change
// covers that: the second-order term, below (pi e)^2 / 2 of the value, is
// under the rounding of the sum for deviations e up to this.
constexpr double MAX_PHASE_DEVIATION = 1e-8;

// The outputs after which the phase repeats (0: none within MAX_PHASE_PERIOD).
std::size_t phase_period(double step) {
    for (std::size_t p = 1; p <= MAX_PHASE_PERIOD; ++p) {
        const double advance = static_cast<double>(p) * step;
        if (std::fabs(advance - std::round(advance)) <= PERIOD_TOLERANCE) return p;
    }
    return 0;
}

// Interpolation weights per phase class, each made at the phase of the
// first output of its class that reaches the full depth on both sides.
// Every output is its class's weighted sum plus the deviation of its own
// phase times the weights' derivative; an output too far from its class's
// phase, or too near an edge, is interpolated on its own.
class PhaseTable {
public:
    PhaseTable(std::size_t period, int precision)
        : period_(period), reach_(static_cast<std::size_t>(precision)), taps_(2 * reach_),
          phase_(period, -1.0), value_(period * taps_), slope_(period * taps_) {}

    // The interpolated value at source index `index` for output i, or
    // nothing where the table does not serve.
    std::optional<double> at(std::span<const double> y, std::size_t i, double index) {
        if (!(index > 0.0 && index < static_cast<double>(y.size() - 1))) return std::nullopt;
        const auto left = static_cast<std::size_t>(index);
        if (sinc_reach(y.size(), left, static_cast<int>(reach_)) != reach_) return std::nullopt;
        const double phase = index - static_cast<double>(left);
        const std::size_t c = i % period_;
        const std::span<double> value(value_.data() + c * taps_, taps_), slope(slope_.data() + c * taps_, taps_);
        if (phase_[c] < 0.0) {
            phase_[c] = phase;
            sinc_weights(phase, reach_, value, slope);
        }
        const double e = phase - phase_[c];
        if (!(std::fabs(e) <= MAX_PHASE_DEVIATION)) return std::nullopt;
        const double* x = y.data() + left + 1 - reach_;
        const auto [v, s] = weighted_sums<2>(x, {value.data(), slope.data()}, taps_);
        return v + e * s;
    }

private:
    std::size_t period_;
    std::size_t reach_;
    std::size_t taps_;
    std::vector<double> phase_;  // negative until the class's first output
    std::vector<double> value_, slope_;
};

}  // namespace

Sound resample(const Sound& sound, double new_frequency, int precision) {
    if (!(new_frequency > 0.0) || !std::isfinite(new_frequency)) {
        throw std::invalid_argument("new sampling frequency must be positive");
    }
    const double upfactor = new_frequency / sound.sampling_frequency();
    if (std::fabs(upfactor - 1.0) < 1e-6) return sound;
    const double new_nx = std::round((sound.xmax() - sound.xmin()) * new_frequency);
    if (new_nx < 1.0) throw std::invalid_argument("The resampled Sound would have no samples.");
    const auto nx = static_cast<std::size_t>(new_nx);
    const double new_dx = 1.0 / new_frequency;
    // Centred in the domain; this order of operations gives Praat's bits,
    // which decide the windows of frame times that fall on a sample.
    const double new_x1 = 0.5 * (sound.xmin() + sound.xmax()) - (new_nx - 1.0) / (2.0 * new_frequency);
    std::vector<std::vector<double>> out;
    out.reserve(sound.channel_count());
    std::optional<PhaseTable> table;
    if (const std::size_t period = phase_period(new_dx / sound.dx()); period > 0 && precision >= static_cast<int>(MIN_SINC_REACH)) {
        table.emplace(period, precision);
    }
    std::optional<dsp::InPlaceRealFft> fft;
    if (upfactor < 1.0) {
        std::size_t nfft = 1;
        while (nfft < sound.nx() + 2 * ANTI_TURN_AROUND) nfft <<= 1;
        fft.emplace(nfft);
    }
    for (const auto& channel : sound.channels()) {
        const std::span<const double> source = fft ? low_pass(*fft, channel, upfactor) : std::span<const double>(channel);
        std::vector<double> y = dsp::large_buffer(nx);
        for (std::size_t i = 0; i < nx; ++i) {
            const double index = (new_x1 + static_cast<double>(i) * new_dx - sound.x1()) / sound.dx();
            const std::optional<double> v = table ? table->at(source, i, index) : std::nullopt;
            y.push_back(v ? *v : interpolate_sinc(source, index, precision));
        }
        out.push_back(std::move(y));
    }
    return Sound(std::move(out), new_frequency, sound.xmin(), sound.xmax(), new_x1);
}

}  // namespace phonetic_core::praat
