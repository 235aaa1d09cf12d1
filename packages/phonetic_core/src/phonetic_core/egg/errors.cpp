#include "phonetic_core/egg/errors.h"

#include <cmath>

#include "phonetic_core/egg/config.h"

namespace phonetic_core::egg {

void check_cancel(const CancelFlag* cancel) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw EggCancelled();
}

std::int64_t sample_rate(std::int64_t rate) {
    if (rate <= 0) throw EggError("invalid_sample_rate");
    return rate;
}

bool finite_number(double value) { return std::isfinite(value); }

std::span<const double> vector(std::span<const double> x, bool allow_empty) {
    if (x.empty() && !allow_empty) throw EggError("invalid_signal");
    for (double v : x) {
        if (!std::isfinite(v)) throw EggError("invalid_signal");
    }
    return x;
}

void roi(double start, double end) {
    if (!finite_number(start) || !finite_number(end) || end < start) throw EggError("invalid_roi");
}

void cutoffs(const EGGConfig& config, std::int64_t rate) {
    sample_rate(rate);
    const double nyquist = static_cast<double>(rate) / 2.0;
    if (!(config.highpass_cutoff() > 0.0 && config.highpass_cutoff() < config.lowpass_cutoff() &&
          config.lowpass_cutoff() < nyquist)) {
        throw EggError("filter_cutoff");
    }
}

}  // namespace phonetic_core::egg
