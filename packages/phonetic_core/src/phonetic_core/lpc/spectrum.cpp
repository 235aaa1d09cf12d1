/*
 * Turns one segment into a one-sided dB spectrum: the checks run first, then the windowed samples
 * go through a power-of-two FFT whose bins are divided by the window's sum.
 */
#include "phonetic_core/lpc/spectrum.h"

#include <cmath>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/lpc/errors.h"
#include "phonetic_core/lpc/legacy.h"

namespace phonetic_core::lpc {

ReferenceSpectrum fft_reference_spectrum(std::span<const double> segment, std::int64_t fs) {
    validate_rate(fs);
    finite_audio(numeric_array(segment));
    const std::size_t n = segment.size();
    if (n < REFERENCE_MIN_SAMPLES || n > MAX_ROI_SAMPLES) throw LPCError(INVALID_AUDIO, message::REFERENCE_LENGTH);

    const std::vector<double> s = emphasised_window(segment, PRE_EMPHASIS);
    const std::vector<double> w = hamming(n);
    double w_sum = 0.0;
    for (double v : w) w_sum += v;
    // 1000 samples give m = 1024 and 513 bins; 1024 samples need no padding.
    std::size_t m = 1;
    while (m < n) m *= 2;
    const std::vector<dsp::cplx> x = dsp::rfft(s, m);

    ReferenceSpectrum out;
    const std::size_t bins = m / 2 + 1;
    out.frequencies_hz.resize(bins);
    out.magnitude_db.resize(bins);
    const double rate = static_cast<double>(fs);
    for (std::size_t k = 0; k < bins; ++k) {
        out.frequencies_hz[k] = static_cast<double>(k) * rate / static_cast<double>(m);
        double amplitude = std::abs(x[k]) / w_sum;
        // DC and bin m / 2 have no mirrored negative-frequency partner to fold in. With n >= 3, m
        // is at least 4, so the two are distinct bins.
        if (k != 0 && k != m / 2) amplitude *= 2.0;
        out.magnitude_db[k] = 20.0 * std::log10(amplitude + DB_FLOOR);
    }
    return out;
}

}  // namespace phonetic_core::lpc
