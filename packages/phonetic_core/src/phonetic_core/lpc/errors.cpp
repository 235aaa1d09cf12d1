/*
 * The validators here hand back the argument they checked, so calls nest as in
 * finite_audio(numeric_array(x)), and refuse by throwing a coded LPCError; spans pass through
 * without copying samples.
 */
#include "phonetic_core/lpc/errors.h"

#include <cmath>

namespace phonetic_core::lpc {

void check_cancelled(const CancelCallback& cancelled) {
    if (cancelled && cancelled()) throw LPCCancelled();
}

bool real_number(double value) { return std::isfinite(value); }

std::int64_t validate_rate(std::int64_t rate) {
    if (rate < 1 || rate > MAX_SAMPLE_RATE) throw LPCError(INVALID_SAMPLE_RATE, message::SAMPLE_RATE);
    return rate;
}

std::span<const double> numeric_array(std::span<const double> samples) {
    if (samples.empty()) throw LPCError(INVALID_AUDIO, message::SHAPE_OR_TYPE);
    return samples;
}

std::span<const double> finite_audio(std::span<const double> samples) {
    // An empty span passes this loop, so emptiness has to be refused by numeric_array.
    for (double v : samples) {
        if (!std::isfinite(v)) throw LPCError(NONFINITE_AUDIO, message::NONFINITE);
    }
    return samples;
}

}  // namespace phonetic_core::lpc
