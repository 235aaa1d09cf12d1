#include "phonetic_core/spec2wav/common.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace phonetic_core::spec2wav {

std::vector<double> reflect_pad(std::span<const double> x, std::size_t pad) {
    const std::size_t n = x.size();
    std::vector<double> out(n + 2 * pad, 0.0);
    if (n == 0) return out;
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
    if (n == 1) {
        std::fill(out.begin(), out.end(), x[0]);
        return out;
    }
    // numpy reflects in rounds: each round copies at most (valid length - 1)
    // samples on each side, reading from the part filled so far.
    std::size_t left = pad, right = pad;
    while (left > 0 || right > 0) {
        const std::size_t old_length = out.size() - left - right - 1;
        if (left > 0) {
            const std::size_t chunk = std::min(old_length, left);
            // out[left - 1 - j] = out[left + 1 + j]
            for (std::size_t j = 0; j < chunk; ++j) out[left - 1 - j] = out[left + 1 + j];
            left -= chunk;
        }
        if (right > 0) {
            const std::size_t chunk = std::min(old_length, right);
            const std::size_t edge = out.size() - right - 1;  // last valid sample
            for (std::size_t j = 0; j < chunk; ++j) out[edge + 1 + j] = out[edge - 1 - j];
            right -= chunk;
        }
    }
    return out;
}

std::vector<double> periodic_hann(std::size_t n_win) {
    std::vector<double> w(n_win);
    for (std::size_t i = 0; i < n_win; ++i)
        w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n_win));
    return w;
}

std::vector<double> symmetric_hann(std::size_t n_win) {
    if (n_win == 1) return {1.0};
    std::vector<double> w(n_win);
    for (std::size_t i = 0; i < n_win; ++i)
        w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n_win - 1));
    return w;
}

std::vector<double> linspace(double a, double b, std::size_t n) {
    std::vector<double> y(n);
    if (n == 0) return y;
    if (n == 1) {
        y[0] = a;
        return y;
    }
    const double step = (b - a) / static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i) * step + a;
    y[n - 1] = b;
    return y;
}

std::vector<double> geomspace(double a, double b, std::size_t n) {
    std::vector<double> y = linspace(std::log10(a), std::log10(b), n);
    for (double& v : y) v = std::pow(10.0, v);
    if (n > 0) y[0] = a;
    if (n > 1) y[n - 1] = b;
    return y;
}

double interp_at(double x, std::span<const double> xp, std::span<const double> fp, double left, double right) {
    const std::size_t n = xp.size();
    if (n == 0) return left;
    if (x < xp[0]) return left;
    if (x > xp[n - 1]) return right;
    if (x == xp[n - 1]) return fp[n - 1];
    const std::size_t j =
        static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;  // xp[j] <= x < xp[j+1]
    const double dx = xp[j + 1] - xp[j];
    if (dx == 0.0) return fp[j];
    const double slope = (fp[j + 1] - fp[j]) / dx;
    return slope * (x - xp[j]) + fp[j];
}

bool finite_all(std::span<const double> x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace phonetic_core::spec2wav
