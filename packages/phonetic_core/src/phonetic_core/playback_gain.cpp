#include "phonetic_core/playback_gain.h"

#include <algorithm>
#include <cmath>

namespace phonetic_core {

double peak_gain(double peak, bool enabled) {
    if (!enabled || !std::isfinite(peak) || peak <= SILENT_PEAK) return 1.0;
    return std::min(MAX_AUDITION_GAIN, AUDITION_PEAK / peak);
}

double sample_peak(std::span<const double> samples) {
    double peak = 0.0;
    for (double x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

}  // namespace phonetic_core
