#include "phonetic_core/lpc/legacy.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/levinson.h"
#include "phonetic_core/lpc/errors.h"

namespace phonetic_core::lpc {

std::vector<double> hamming(std::size_t n) {
    std::vector<double> w(n, 1.0);
    if (n < 2) return w;
    // cos(2 pi (N - 1 - i) / (N - 1)) = cos(2 pi i / (N - 1)): the window is
    // symmetric, so each value is computed once and mirrored.
    const double span = static_cast<double>(n - 1);
    for (std::size_t i = 0; i <= (n - 1) / 2; ++i) {
        w[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / span);
        w[n - 1 - i] = w[i];
    }
    return w;
}

std::vector<double> emphasised_window(std::span<const double> x, double alpha) {
    const std::size_t n = x.size();
    std::vector<double> s = hamming(n);
    if (n == 0) return s;
    // In place, from the end, so that x may be read freely.
    for (std::size_t i = n - 1; i > 0; --i) s[i] *= x[i] - alpha * x[i - 1];
    s[0] *= x[0];
    return s;
}

namespace {

// Error-free addition (Knuth): s + err == a + b exactly.
inline void two_sum(double& sum, double& err, double t) {
    const double s = sum + t;
    const double b = s - sum;
    err += (sum - (s - b)) + (t - b);
    sum = s;
}

}  // namespace

std::vector<double> autocorrelation_lags(std::span<const double> s, std::size_t max_lag) {
    std::vector<double> r(max_lag + 1, 0.0);
    const std::size_t n = s.size();
    for (std::size_t k = 0; k <= max_lag && k < n; ++k) {
        // Compensated sums of the rounded products in four independent lanes:
        // the lag is the correctly rounded sum of its products up to about one
        // unit in the last place, whatever N, so the result does not hang on
        // the order of the additions (the Toeplitz solve amplifies differences
        // there by the matrix's condition number).
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        double err[4] = {0.0, 0.0, 0.0, 0.0};
        const std::size_t m = n - k;
        const double* a = s.data();
        const double* b = s.data() + k;
        std::size_t i = 0;
        for (; i + 4 <= m; i += 4) {
            two_sum(sum[0], err[0], a[i] * b[i]);
            two_sum(sum[1], err[1], a[i + 1] * b[i + 1]);
            two_sum(sum[2], err[2], a[i + 2] * b[i + 2]);
            two_sum(sum[3], err[3], a[i + 3] * b[i + 3]);
        }
        for (; i < m; ++i) two_sum(sum[0], err[0], a[i] * b[i]);
        double total = sum[0];
        double carry = err[0];
        for (int lane = 1; lane < 4; ++lane) {
            two_sum(total, carry, sum[lane]);
            carry += err[lane];
        }
        r[k] = total + carry;
    }
    return r;
}

LpcCurve compute_lpc_spectrum(std::span<const double> x, std::int64_t fs, std::size_t order, std::size_t n_freq,
                              double pre_emphasis) {
    const std::size_t n = x.size();
    if (n <= std::max<std::size_t>(order + 1, 2)) throw std::invalid_argument(std::string(message::TOO_SHORT));
    if (order == 0) throw std::invalid_argument("LPC order must be at least 1");
    if (n_freq == 0) throw std::invalid_argument("LPC spectrum needs at least one frequency");

    const std::vector<double> s = emphasised_window(x, pre_emphasis);
    const std::vector<double> r = autocorrelation_lags(s, order);
    const auto c = dsp::levinson_durbin(r, order);
    if (!c) throw std::invalid_argument(std::string(message::SOLVER_PREFIX) + "singular autocorrelation matrix");

    // A(z) on the grid pi k / K is the DFT of a zero-padded to 2K points.
    std::vector<double> a(order + 1);
    a[0] = 1.0;
    for (std::size_t i = 0; i < order; ++i) a[i + 1] = -(*c)[i];
    const std::vector<dsp::cplx> big_a = dsp::rfft(a, 2 * n_freq);

    LpcCurve out;
    out.frequencies_hz.resize(n_freq);
    out.magnitude_db.resize(n_freq);
    const double rate = static_cast<double>(fs);
    const double points = static_cast<double>(2 * n_freq);
    for (std::size_t k = 0; k < n_freq; ++k) {
        out.frequencies_hz[k] = static_cast<double>(k) * rate / points;
        const double h = 1.0 / std::abs(big_a[k]);
        out.magnitude_db[k] = 20.0 * std::log10(h + DB_FLOOR);
    }
    return out;
}

}  // namespace phonetic_core::lpc
