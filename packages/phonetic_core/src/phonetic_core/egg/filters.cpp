/*
 * Runs a Butterworth high-pass or low-pass over a signal without shifting its phase. Both public
 * functions differ only in the band type they hand to zero_phase, which designs the filter,
 * applies it in both directions and reports failures under one code.
 */
#include "phonetic_core/egg/filters.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "phonetic_core/dsp/butter.h"
#include "phonetic_core/dsp/filter.h"
#include "phonetic_core/egg/errors.h"

namespace phonetic_core::egg {
namespace {

std::vector<double> zero_phase(std::span<const double> x, double cutoff_hz, std::int64_t rate, int order,
                               bool stable, dsp::BandType type) {
    const dsp::PadOptions pad{dsp::PadType::odd, filter_extension(order)};
    try {
        // At 44100 Hz a 25 Hz cutoff becomes 25 / 22050, about 0.00113, while 30000 Hz gives 1.36
        // and is lowered to 0.999999.
        const double wn =
            std::clamp(cutoff_hz / (static_cast<double>(rate) / 2.0), MIN_NORMALISED_CUTOFF, MAX_NORMALISED_CUTOFF);
        if (!std::isfinite(wn) || order < 1) throw EggError("filter_failed");
        if (!stable) return dsp::filtfilt(dsp::butter(order, wn, type), x, pad);
        std::vector<double> y = dsp::sosfiltfilt(dsp::butter_sos(order, wn, type), x, pad);
        if (!std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); })) {
            throw EggError("filter_failed");
        }
        return y;
    } catch (const EggError&) {
        throw;
    } catch (const std::invalid_argument&) {
        throw EggError("filter_failed");
    } catch (const std::length_error&) {
        throw EggError("filter_failed");
    }
}

}  // namespace

std::vector<double> apply_highpass_filter(std::span<const double> x, double cutoff_hz, std::int64_t rate, int order,
                                          bool stable) {
    return zero_phase(x, cutoff_hz, rate, order, stable, dsp::BandType::highpass);
}

std::vector<double> apply_lowpass_filter(std::span<const double> x, double cutoff_hz, std::int64_t rate, int order,
                                         bool stable) {
    return zero_phase(x, cutoff_hz, rate, order, stable, dsp::BandType::lowpass);
}

}  // namespace phonetic_core::egg
