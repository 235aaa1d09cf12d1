#include "phonetic_core/dsp/filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace phonetic_core::dsp {
namespace {

struct Normalised {
    std::vector<double> b;
    std::vector<double> a;
};

// b and a zero-padded to the same length and divided by a[0].
Normalised normalise(std::span<const double> b, std::span<const double> a) {
    if (b.empty()) throw std::invalid_argument("filter numerator b must not be empty");
    if (a.empty()) throw std::invalid_argument("filter denominator a must not be empty");
    if (a[0] == 0.0) throw std::invalid_argument("filter coefficient a[0] must not be 0");
    const std::size_t n = std::max(a.size(), b.size());
    Normalised out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    std::copy(b.begin(), b.end(), out.b.begin());
    std::copy(a.begin(), a.end(), out.a.begin());
    const double a0 = a[0];
    for (std::size_t i = 0; i < n; ++i) {
        out.b[i] /= a0;
        out.a[i] /= a0;
    }
    return out;
}

// Solving A x = b with LU factorisation and partial pivoting, step by step
// as the reference LAPACK routine dgesv does it (recursive dgetrf2, then
// dgetrs with the reference BLAS loops). lfilter_zi's system is badly
// conditioned for low cutoffs, so only the same operations in the same
// order reproduce scipy's numbers there. Matrices are column-major.
class LapackSolver {
public:
    LapackSolver(std::vector<double> a, std::ptrdiff_t n) : a_(std::move(a)), n_(n), ipiv_(static_cast<std::size_t>(n)) {
        getrf2(n_, n_, a_.data(), ipiv_.data());
    }

    std::vector<double> solve(std::vector<double> b) const {
        for (std::ptrdiff_t i = 0; i < n_; ++i) {
            const std::ptrdiff_t p = ipiv_[static_cast<std::size_t>(i)];
            if (p != i) std::swap(b[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(p)]);
        }
        const auto at = [this](std::ptrdiff_t i, std::ptrdiff_t j) { return a_[static_cast<std::size_t>(i + j * n_)]; };
        // Unit lower triangle, then the upper triangle.
        for (std::ptrdiff_t k = 0; k < n_; ++k) {
            const double bk = b[static_cast<std::size_t>(k)];
            if (bk == 0.0) continue;
            for (std::ptrdiff_t i = k + 1; i < n_; ++i) b[static_cast<std::size_t>(i)] -= bk * at(i, k);
        }
        for (std::ptrdiff_t k = n_ - 1; k >= 0; --k) {
            if (b[static_cast<std::size_t>(k)] == 0.0) continue;
            b[static_cast<std::size_t>(k)] /= at(k, k);
            const double bk = b[static_cast<std::size_t>(k)];
            for (std::ptrdiff_t i = 0; i < k; ++i) b[static_cast<std::size_t>(i)] -= bk * at(i, k);
        }
        return b;
    }

private:
    double& el(double* a, std::ptrdiff_t i, std::ptrdiff_t j) const { return a[i + j * n_]; }

    // Row interchanges k1 .. k2 - 1 of ipiv applied to ncols columns.
    void laswp(std::ptrdiff_t ncols, double* a, std::ptrdiff_t k1, std::ptrdiff_t k2, const std::ptrdiff_t* ipiv) const {
        for (std::ptrdiff_t i = k1; i < k2; ++i) {
            const std::ptrdiff_t p = ipiv[i];
            if (p == i) continue;
            for (std::ptrdiff_t j = 0; j < ncols; ++j) std::swap(el(a, i, j), el(a, p, j));
        }
    }

    void getrf2(std::ptrdiff_t m, std::ptrdiff_t n, double* a, std::ptrdiff_t* ipiv) const {
        if (m == 1) {
            ipiv[0] = 0;
            if (el(a, 0, 0) == 0.0) throw std::invalid_argument("lfilter_zi: singular system");
            return;
        }
        if (n == 1) {
            std::ptrdiff_t piv = 0;
            double best = std::abs(el(a, 0, 0));
            for (std::ptrdiff_t i = 1; i < m; ++i) {
                if (std::abs(el(a, i, 0)) > best) {
                    best = std::abs(el(a, i, 0));
                    piv = i;
                }
            }
            ipiv[0] = piv;
            if (el(a, piv, 0) == 0.0) throw std::invalid_argument("lfilter_zi: singular system");
            std::swap(el(a, 0, 0), el(a, piv, 0));
            const double pivot = el(a, 0, 0);
            if (std::abs(pivot) >= std::numeric_limits<double>::min()) {
                const double r = 1.0 / pivot;
                for (std::ptrdiff_t i = 1; i < m; ++i) el(a, i, 0) *= r;
            } else {
                for (std::ptrdiff_t i = 1; i < m; ++i) el(a, i, 0) /= pivot;
            }
            return;
        }
        const std::ptrdiff_t n1 = std::min(m, n) / 2;
        const std::ptrdiff_t n2 = n - n1;
        getrf2(m, n1, a, ipiv);
        double* right = a + n1 * n_;
        laswp(n2, right, 0, n1, ipiv);
        // A12 = L11^-1 A12 (unit lower triangle).
        for (std::ptrdiff_t j = 0; j < n2; ++j) {
            for (std::ptrdiff_t k = 0; k < n1; ++k) {
                const double bk = el(right, k, j);
                if (bk == 0.0) continue;
                for (std::ptrdiff_t i = k + 1; i < n1; ++i) el(right, i, j) -= bk * el(a, i, k);
            }
        }
        // A22 = A22 - A21 A12.
        for (std::ptrdiff_t j = 0; j < n2; ++j) {
            for (std::ptrdiff_t l = 0; l < n1; ++l) {
                const double t = -el(right, l, j);
                for (std::ptrdiff_t i = n1; i < m; ++i) el(right, i, j) += t * el(a, i, l);
            }
        }
        getrf2(m - n1, n2, right + n1, ipiv + n1);
        for (std::ptrdiff_t i = n1; i < std::min(m, n); ++i) ipiv[i] += n1;
        laswp(n1, a, n1, std::min(m, n), ipiv);
    }

    std::vector<double> a_;
    std::ptrdiff_t n_;
    std::vector<std::ptrdiff_t> ipiv_;
};

void check_sos(const Sos& sos) {
    if (sos.empty()) throw std::invalid_argument("sos must hold at least one section");
    for (const SosSection& s : sos) {
        if (s[3] != 1.0) throw std::invalid_argument("sos[:, 3] should be all ones");
    }
}

// One forward pass and one backward pass over the extended signal, as
// scipy's forward pass, reversal, backward pass and reversal, with the
// extension cut off. `start(x0)` gives a filter (one sample in, one out)
// whose state is the steady state scaled by x0, the first value it sees.
// The work happens in one buffer and two sweeps over it: long recordings
// make fresh memory and passes over it, not arithmetic, the main cost.
// - The forward outputs of the left extension are never used (the backward
//   pass would reach them last and they are cut off), so each forward
//   output is stored `edge` places to the left, over input already read.
// - The backward pass runs from the end of what is kept down to the start
//   of the signal, in place, and stops there.
template <class Start>
std::vector<double> forward_backward(std::span<const double> x, std::size_t default_padlen, const PadOptions& pad,
                                     Start start) {
    const std::size_t edge = pad.type == PadType::none ? 0 : pad.padlen.value_or(default_padlen);
    if (x.size() <= edge) {
        throw std::invalid_argument("The length of the input vector x must be greater than padlen, which is " +
                                    std::to_string(edge) + ".");
    }
    std::vector<double> y = edge > 0 ? extend_signal(x, edge, pad.type) : std::vector<double>(x.begin(), x.end());
    const std::size_t total = y.size();
    double* data = y.data();
    {
        auto filter = start(data[0]);
        for (std::size_t i = 0; i < edge; ++i) filter(data[i]);
        for (std::size_t i = edge; i < total; ++i) data[i - edge] = filter(data[i]);
    }
    const std::size_t kept = total - edge;
    {
        auto filter = start(data[kept - 1]);
        for (std::size_t i = kept; i-- > 0;) data[i] = filter(data[i]);
    }
    y.resize(kept - edge);
    return y;
}

// One sample through transposed direct form II with state z, summed in
// scipy's order.
inline double lfilter_step(const Normalised& f, double* zp, double xn) {
    const std::size_t n = f.b.size();
    if (n == 1) return xn * f.b[0];
    const double* bp = f.b.data();
    const double* ap = f.a.data();
    const double yn = zp[0] + bp[0] * xn;
    for (std::size_t i = 0; i + 2 < n; ++i) zp[i] = zp[i + 1] + xn * bp[i + 1] - yn * ap[i + 1];
    zp[n - 2] = xn * bp[n - 1] - yn * ap[n - 1];
    return yn;
}

// One sample through the cascade of sections with state z.
inline double sos_step(const Sos& sos, SosState& z, double cur) {
    const std::size_t ns = sos.size();
    for (std::size_t s = 0; s < ns; ++s) {
        const SosSection& c = sos[s];
        const double next = c[0] * cur + z[s][0];
        z[s][0] = c[1] * cur - c[4] * next + z[s][1];
        z[s][1] = c[2] * cur - c[5] * next;
        cur = next;
    }
    return cur;
}

// Transposed direct form II over data in place, summed in scipy's order.
void lfilter_in_place(const Normalised& f, std::span<double> data, std::vector<double>& z) {
    const std::size_t n = f.b.size();
    if (z.size() != n - 1) {
        throw std::invalid_argument("lfilter: the state must hold max(len(a), len(b)) - 1 = " + std::to_string(n - 1) +
                                    " values, got " + std::to_string(z.size()));
    }
    if (n == 1) {
        for (double& v : data) v *= f.b[0];
        return;
    }
    double* zp = z.data();
    for (double& v : data) v = lfilter_step(f, zp, v);
}

void sosfilt_in_place(const Sos& sos, std::span<double> data, SosState& z) {
    if (z.size() != sos.size()) {
        throw std::invalid_argument("sosfilt: the state must hold one pair per section (" + std::to_string(sos.size()) +
                                    "), got " + std::to_string(z.size()));
    }
    for (double& v : data) v = sos_step(sos, z, v);
}

}  // namespace

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a, std::span<const double> x,
                            std::vector<double>& z) {
    std::vector<double> y(x.begin(), x.end());
    lfilter_in_place(normalise(b, a), y, z);
    return y;
}

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a, std::span<const double> x) {
    const std::size_t n = std::max(a.size(), b.size());
    std::vector<double> z(n > 0 ? n - 1 : 0, 0.0);
    return lfilter(b, a, x, z);
}

std::vector<double> lfilter_zi(std::span<const double> b, std::span<const double> a) {
    // Leading zeros of a do not change the filter.
    while (a.size() > 1 && a[0] == 0.0) a = a.subspan(1);
    if (a.empty() || a[0] == 0.0) throw std::invalid_argument("There must be at least one nonzero `a` coefficient.");
    const Normalised f = normalise(b, a);
    const std::size_t n = f.b.size();
    if (n == 1) return {};
    // Steady state z of a unit step: z = A z + B, with A the transposed
    // companion matrix of a and B = b[1:] - a[1:] b[0].
    const auto m = static_cast<std::ptrdiff_t>(n - 1);
    std::vector<double> i_minus_a((n - 1) * (n - 1), 0.0);
    std::vector<double> rhs(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        i_minus_a[i] = (i == 0 ? 1.0 : 0.0) + f.a[i + 1];       // column 0
        if (i > 0) i_minus_a[i + i * (n - 1)] = 1.0;             // diagonal
        if (i + 2 < n) i_minus_a[i + (i + 1) * (n - 1)] = -1.0;  // superdiagonal
        rhs[i] = f.b[i + 1] - f.a[i + 1] * f.b[0];
    }
    return LapackSolver(std::move(i_minus_a), m).solve(std::move(rhs));
}

std::vector<double> sosfilt(const Sos& sos, std::span<const double> x, SosState& z) {
    check_sos(sos);
    std::vector<double> y(x.begin(), x.end());
    sosfilt_in_place(sos, y, z);
    return y;
}

std::vector<double> sosfilt(const Sos& sos, std::span<const double> x) {
    SosState z(sos.size(), {0.0, 0.0});
    return sosfilt(sos, x, z);
}

SosState sosfilt_zi(const Sos& sos) {
    check_sos(sos);
    SosState zi(sos.size());
    double scale = 1.0;
    for (std::size_t s = 0; s < sos.size(); ++s) {
        const std::span<const double> b(sos[s].data(), 3);
        const std::span<const double> a(sos[s].data() + 3, 3);
        const auto z = lfilter_zi(b, a);
        zi[s] = {scale * z[0], scale * z[1]};
        // This section's gain at 0 Hz scales the step seen by the next one.
        scale *= (b[0] + b[1] + b[2]) / (a[0] + a[1] + a[2]);
    }
    return zi;
}

std::vector<double> extend_signal(std::span<const double> x, std::size_t n, PadType type) {
    if (n == 0 || type == PadType::none) return {x.begin(), x.end()};
    if (x.empty()) throw std::invalid_argument("cannot extend an empty signal");
    if (type != PadType::constant && n >= x.size()) {
        throw std::invalid_argument("The extension length n (" + std::to_string(n) +
                                    ") is too big. It must not exceed x.shape[axis]-1, which is " +
                                    std::to_string(x.size() - 1) + ".");
    }
    const std::size_t len = x.size();
    const double first = x.front();
    const double last = x[len - 1];
    // Filled in order, without zeroing the buffer first: a long signal's
    // extension is one pass over fresh memory, not two.
    std::vector<double> out;
    out.reserve(len + 2 * n);
    // out[i] mirrors x[n - i] about the first sample; out[len + n + i]
    // mirrors x[len - 2 - i] about the last.
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(type == PadType::odd ? 2.0 * first - x[n - i] : type == PadType::even ? x[n - i] : first);
    }
    out.insert(out.end(), x.begin(), x.end());
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(type == PadType::odd    ? 2.0 * last - x[len - 2 - i]
                      : type == PadType::even ? x[len - 2 - i]
                                              : last);
    }
    return out;
}

std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a, std::span<const double> x,
                             const PadOptions& pad) {
    const std::vector<double> zi = lfilter_zi(b, a);
    const Normalised f = normalise(b, a);
    return forward_backward(x, 3 * std::max(a.size(), b.size()), pad, [&](double x0) {
        std::vector<double> z(zi);
        for (double& v : z) v *= x0;
        return [&f, z = std::move(z)](double v) mutable { return lfilter_step(f, z.data(), v); };
    });
}

std::vector<double> sosfiltfilt(const Sos& sos, std::span<const double> x, const PadOptions& pad) {
    const SosState zi = sosfilt_zi(sos);
    // Sections that are really first order shorten the default extension.
    const auto zeros_b2 = std::count_if(sos.begin(), sos.end(), [](const SosSection& s) { return s[2] == 0.0; });
    const auto zeros_a2 = std::count_if(sos.begin(), sos.end(), [](const SosSection& s) { return s[5] == 0.0; });
    const std::size_t ntaps = 2 * sos.size() + 1 - static_cast<std::size_t>(std::min(zeros_b2, zeros_a2));
    return forward_backward(x, 3 * ntaps, pad, [&](double x0) {
        SosState z(zi);
        for (auto& pair : z) {
            pair[0] *= x0;
            pair[1] *= x0;
        }
        return [&sos, z = std::move(z)](double v) mutable { return sos_step(sos, z, v); };
    });
}

std::vector<double> firwin(std::size_t numtaps, std::span<const double> cutoff, const WindowSpec& window,
                           bool pass_zero, bool scale) {
    if (numtaps == 0) throw std::invalid_argument("numtaps must be at least 1");
    if (cutoff.empty()) throw std::invalid_argument("At least one cutoff frequency must be given.");
    for (double c : cutoff) {
        if (!(c > 0.0 && c < 1.0)) {
            throw std::invalid_argument(
                "Invalid cutoff frequency: frequencies must be greater than 0 and less than fs/2.");
        }
    }
    for (std::size_t i = 1; i < cutoff.size(); ++i) {
        if (!(cutoff[i] > cutoff[i - 1])) {
            throw std::invalid_argument("Invalid cutoff frequencies: the frequencies must be strictly increasing.");
        }
    }
    const bool pass_nyquist = ((cutoff.size() & 1) != 0) != pass_zero;
    if (pass_nyquist && numtaps % 2 == 0) {
        throw std::invalid_argument(
            "A filter with an even number of coefficients must have zero response at the Nyquist frequency.");
    }
    std::vector<double> edges;
    if (pass_zero) edges.push_back(0.0);
    edges.insert(edges.end(), cutoff.begin(), cutoff.end());
    if (pass_nyquist) edges.push_back(1.0);

    const auto sinc = [](double v) {
        if (v == 0.0) return 1.0;
        const double y = std::numbers::pi * v;
        return std::sin(y) / y;
    };
    const double alpha = 0.5 * static_cast<double>(numtaps - 1);
    std::vector<double> h(numtaps, 0.0);
    for (std::size_t i = 0; i < numtaps; ++i) {
        const double m = static_cast<double>(i) - alpha;
        for (std::size_t band = 0; band + 1 < edges.size(); band += 2) {
            const double left = edges[band];
            const double right = edges[band + 1];
            h[i] += right * sinc(right * m);
            h[i] -= left * sinc(left * m);
        }
    }
    const auto w = get_window(window, numtaps, Symmetry::symmetric);
    for (std::size_t i = 0; i < numtaps; ++i) h[i] *= w[i];
    if (scale) {
        const double left = edges[0];
        const double right = edges[1];
        const double f = left == 0.0 ? 0.0 : (right == 1.0 ? 1.0 : 0.5 * (left + right));
        double s = 0.0;
        for (std::size_t i = 0; i < numtaps; ++i) {
            s += h[i] * std::cos(std::numbers::pi * (static_cast<double>(i) - alpha) * f);
        }
        for (double& v : h) v /= s;
    }
    return h;
}

}  // namespace phonetic_core::dsp
