#include "phonetic_core/dsp/windows.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace phonetic_core::dsp {
namespace {

// Builds the symmetric window of m points (m + 1 for a periodic one, then
// drops the last point), with value(i, m) giving point i of m. Point
// m - 1 - i equals point i, so only the first half is evaluated (the
// cosine forms differ from their own mirror images by a rounding of t).
template <class F>
std::vector<double> make_window(std::size_t n, Symmetry sym, F value) {
    if (n == 0) return {};
    if (n == 1) return {1.0};
    const std::size_t m = sym == Symmetry::periodic ? n + 1 : n;
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t mirror = m - 1 - i;
        w[i] = mirror < i ? w[mirror] : value(i, m);
    }
    return w;
}

// Sum of a[k] cos(k t) with t running evenly from -pi to pi over m points,
// the form scipy's general_cosine evaluates.
std::vector<double> general_cosine(std::size_t n, Symmetry sym, std::initializer_list<double> a) {
    return make_window(n, sym, [&](std::size_t i, std::size_t m) {
        // numpy.linspace(-pi, pi, m): start + i * step, the last point exact.
        const double step = 2.0 * std::numbers::pi / static_cast<double>(m - 1);
        const double t = i == m - 1 ? std::numbers::pi : -std::numbers::pi + static_cast<double>(i) * step;
        // cos(0 t) is 1: the constant term needs no call.
        const auto* coef = a.begin();
        double sum = *coef;
        double k = 1.0;
        for (++coef; coef != a.end(); ++coef) {
            sum += *coef * std::cos(k * t);
            k += 1.0;
        }
        return sum;
    });
}

}  // namespace

// scipy writes the Hamming pair as (alpha, 1 - alpha); 1 - 0.54 is not the
// double nearest 0.46, and the golden vectors see the difference.
std::vector<double> hamming(std::size_t n, Symmetry sym) { return general_cosine(n, sym, {0.54, 1.0 - 0.54}); }

std::vector<double> hann(std::size_t n, Symmetry sym) { return general_cosine(n, sym, {0.5, 0.5}); }

std::vector<double> blackman(std::size_t n, Symmetry sym) { return general_cosine(n, sym, {0.42, 0.50, 0.08}); }

double bessel_i0(double x) {
    // Power series sum (x/2)^(2k) / (k!)^2: every term is positive, so the
    // sum is accurate to rounding for the arguments windows use (|x| < 700).
    const double q = 0.25 * x * x;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 1000; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

std::vector<double> kaiser(std::size_t n, double beta, Symmetry sym) {
    if (!std::isfinite(beta)) throw std::invalid_argument("Kaiser window beta must be finite");
    const double norm = bessel_i0(beta);
    return make_window(n, sym, [&](std::size_t i, std::size_t m) {
        const double alpha = static_cast<double>(m - 1) / 2.0;
        const double r = (static_cast<double>(i) - alpha) / alpha;
        return bessel_i0(beta * std::sqrt(1.0 - r * r)) / norm;
    });
}

std::vector<double> gaussian(std::size_t n, double std, Symmetry sym) {
    if (!(std > 0.0) || !std::isfinite(std)) throw std::invalid_argument("Gaussian window std must be positive");
    const double sig2 = 2.0 * std * std;
    return make_window(n, sym, [&](std::size_t i, std::size_t m) {
        const double t = static_cast<double>(i) - (static_cast<double>(m) - 1.0) / 2.0;
        return std::exp(-(t * t) / sig2);
    });
}

std::vector<double> get_window(const WindowSpec& spec, std::size_t n, Symmetry sym) {
    switch (spec.kind) {
        case WindowSpec::Kind::hamming: return hamming(n, sym);
        case WindowSpec::Kind::hann: return hann(n, sym);
        case WindowSpec::Kind::blackman: return blackman(n, sym);
        case WindowSpec::Kind::kaiser: return kaiser(n, spec.param, sym);
        case WindowSpec::Kind::gaussian: return gaussian(n, spec.param, sym);
    }
    throw std::invalid_argument("unknown window kind");
}

}  // namespace phonetic_core::dsp
