#include "phonetic_core/dsp/levinson.h"

#include <cmath>

namespace phonetic_core::dsp {

std::optional<std::vector<double>> levinson_durbin(std::span<const double> r, std::size_t order) {
    if (r.size() < order + 1) return std::nullopt;
    std::vector<double> a(order, 0.0);  // a[j] predicts from lag j + 1
    std::vector<double> previous(order, 0.0);
    double error = r[0];
    for (std::size_t i = 0; i < order; ++i) {
        if (!(error != 0.0) || !std::isfinite(error)) return std::nullopt;
        double acc = r[i + 1];
        for (std::size_t j = 0; j < i; ++j) acc -= a[j] * r[i - j];
        const double k = acc / error;
        if (!std::isfinite(k)) return std::nullopt;
        previous.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(i));
        a[i] = k;
        for (std::size_t j = 0; j < i; ++j) a[j] = previous[j] - k * previous[i - 1 - j];
        error *= (1.0 - k) * (1.0 + k);
    }
    for (double v : a) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    return a;
}

std::optional<std::vector<double>> solve_lpc_autocorr(std::span<const double> r, std::size_t order) {
    if (r.size() < order + 1) return std::nullopt;
    std::vector<double> out(order + 1, 0.0);
    out[0] = 1.0;
    if (r[0] == 0.0) return out;
    const auto a = levinson_durbin(r, order);
    if (!a) return std::nullopt;
    for (std::size_t j = 0; j < order; ++j) out[j + 1] = -(*a)[j];
    return out;
}

}  // namespace phonetic_core::dsp
