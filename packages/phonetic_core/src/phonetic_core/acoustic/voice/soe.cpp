#include "phonetic_core/acoustic/voice/soe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>

#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/dsp/convolve.h"
#include "phonetic_core/dsp/resample.h"

namespace phonetic_core::acoustic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// u[n] = s[n] + 2a u[n-1] - a^2 u[n-2] from the zero state, in place.
void resonate(std::vector<double>& s) {
    const double a1 = 2.0 * ZFF_POLE;
    const double a2 = ZFF_POLE * ZFF_POLE;
    double u1 = 0.0, u2 = 0.0;
    for (double& value : s) {
        const double v = value + a1 * u1 - a2 * u2;
        value = v;
        u2 = u1;
        u1 = v;
    }
}

// remove_trend in place.
void subtract_trend(std::vector<double>& x, std::int64_t N) {
    if (N <= 0) return;
    const auto mean = dsp::moving_mean_centred(x, static_cast<std::size_t>(N));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] -= mean[i];
}

// 2 sum_{t=1..D} t^2, get_delta's denominator.
double delta_denominator(std::size_t D) {
    double denom = 0.0;
    for (std::size_t t = 1; t <= D; ++t) denom += static_cast<double>(t * t);
    return 2.0 * denom;
}

// get_delta's value at sample n of a non-empty x.
double delta_at(std::span<const double> x, std::int64_t n, std::size_t D, double denom) {
    const auto last = static_cast<std::int64_t>(x.size()) - 1;
    const auto at = [&](std::int64_t i) { return x[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last))]; };
    double sum = 0.0;
    for (std::size_t t = 1; t <= D; ++t) {
        const auto ti = static_cast<std::int64_t>(t);
        sum += static_cast<double>(t) * (at(n + ti) - at(n - ti));
    }
    return denom > 0.0 ? sum / denom : 0.0;
}

}  // namespace

std::vector<double> remove_trend(std::span<const double> x, std::int64_t N) {
    std::vector<double> out(x.begin(), x.end());
    subtract_trend(out, N);
    return out;
}

std::vector<double> zff(std::span<const double> x, double n0) {
    // The signal at 10 kHz is long: the filters work on one buffer in place,
    // and each trend removal takes one more for its moving mean.
    std::vector<double> z(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) z[n] = x[n] - (n > 0 ? x[n - 1] : 0.0);
    const double half_d = round_half_even(n0 / ZFF_TREND_PERIOD_DIVISOR);
    // A span wider than the signal cannot be removed (and would not fit an
    // integer for absurd periods).
    if (std::isnan(half_d) || (half_d > 0.0 && half_d >= static_cast<double>(x.size()))) {
        throw std::invalid_argument("signal too short to remove its trend");
    }
    const auto half = static_cast<std::int64_t>(half_d);
    resonate(z);
    subtract_trend(z, half);
    resonate(z);
    subtract_trend(z, half);
    return z;
}

std::vector<double> get_delta(std::span<const double> x, std::size_t D) {
    std::vector<double> out(x.size());
    const double denom = delta_denominator(D);
    for (std::size_t n = 0; n < x.size(); ++n) out[n] = delta_at(x, static_cast<std::int64_t>(n), D, denom);
    return out;
}

std::optional<std::vector<double>> soe_rate_signal(std::span<const double> y, double fs) {
    if (fs == SOE_RATE_HZ) return std::vector<double>(y.begin(), y.end());
    // Memory exhaustion is not a resampling failure: it aborts the
    // computation.
    try {
        if (!(fs >= 1.0) || fs != std::floor(fs)) throw std::invalid_argument("sample rate must be a whole number");
        const auto rate = static_cast<std::size_t>(fs);
        const auto target = static_cast<std::size_t>(SOE_RATE_HZ);
        const std::size_t g = std::gcd(rate, target);
        return dsp::resample_poly(y, target / g, rate / g);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SoeResult compute_soe(std::span<const double> y, double fs, double frameshift_ms, std::span<const double> F0,
                      std::size_t target_len) {
    // A grid from frame 0 starts at time 0 whatever its rate.
    return compute_soe_at_rate(soe_rate_signal(y, fs), FrameGrid(SOE_RATE_HZ, frameshift_ms, target_len), F0,
                               target_len);
}

SoeResult compute_soe_at_rate(const std::optional<std::vector<double>>& x, const FrameGrid& grid,
                              std::span<const double> F0, std::size_t target_len) {
    const double frameshift_ms = grid.frameshift_ms();
    SoeResult result{std::vector<double>(target_len, kNaN), {}};
    if (!x) return result;

    double sum = 0.0;
    std::size_t count = 0;
    for (double v : F0) {
        if (std::isnan(v)) continue;
        sum += v;
        ++count;
    }
    if (count == 0) return result;
    const double mean_f0 = sum / static_cast<double>(count);
    const double n0 = mean_f0 > 0.0 ? SOE_RATE_HZ / mean_f0 : SOE_FALLBACK_PERIOD;

    auto z = zff(*x, n0);
    double peak = 0.0;
    for (double v : z) peak = std::max(peak, std::abs(v));
    if (peak > 0.0) {
        const double scale = ZFF_PEAK / peak;
        for (double& v : z) v *= scale;
    }
    for (std::size_t n = 1; n < z.size(); ++n) {
        if (z[n - 1] > 0.0 && z[n] <= 0.0) result.epochs.push_back(static_cast<std::int64_t>(n));
    }
    // The slope (get_delta) is needed at the epochs only.
    const double denom = delta_denominator(SOE_DELTA_HALF_WIDTH);
    const double frame_s = frameshift_ms / 1000.0;
    // The signal begins at the grid's first sample: epochs are placed on the
    // global grid and counted from its origin.
    const double start_s = static_cast<double>(grid.first_sample()) / grid.fs();
    const auto origin = static_cast<double>(grid.origin());
    for (std::int64_t n : result.epochs) {
        const double frame = round_half_even((static_cast<double>(n) / SOE_RATE_HZ + start_s) / frame_s) - origin;
        if (frame >= 0.0 && frame < static_cast<double>(target_len)) {
            result.soe[static_cast<std::size_t>(frame)] = -delta_at(z, n, SOE_DELTA_HALF_WIDTH, denom);
        }
    }
    return result;
}

}  // namespace phonetic_core::acoustic
