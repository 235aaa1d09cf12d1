#pragma once
// Band-limited interpolation of sampled functions and the refinement of a
// sampled maximum into the maximum of the interpolated curve.
//
// A sampled function y[0..n) has sample i at abscissa i. Interpolation at x
// uses `depth` samples on either side of x (fewer near the edges), each
// weighted by a sinc tapered by a raised cosine; the taper of each side is
// measured from x and reaches zero at the first sample left out on that
// side. Where only two samples on either side are at hand the interpolation
// is cubic, where only one it is linear.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace phonetic_core::praat {

// The interpolated value at abscissa x (0 <= x <= n-1; outside, the nearest
// edge sample).
double interpolate_sinc(std::span<const double> y, double x, int depth);

// The fewest samples on either side that the interpolation weights with a
// sinc; with fewer it is cubic or linear.
inline constexpr std::size_t MIN_SINC_REACH = 3;

// How many samples on either side of the cell [left, left + 1] the
// interpolation reaches (0 <= left < n-1).
std::size_t sinc_reach(std::size_t n, std::size_t left, int depth);

// The weights of samples left-reach+1 .. left+reach (in that order) in the
// interpolated value at left + phase (0 <= phase <= 1), where the
// interpolation reaches reach >= MIN_SINC_REACH samples on either side, and in its
// derivative with respect to the abscissa. Summed against the samples they
// give what interpolate_sinc gives, up to rounding.
void sinc_weights(double phase, std::size_t reach, std::span<double> value, std::span<double> slope);

// The sums of x[t] w[t] for t < n, for each of k weight arrays of one
// length n, in one pass over x: per array four partial sums (t mod 4),
// added as (s0 + s1) + (s2 + s3), that do not wait on one another and that
// the compiler keeps as two SSE2 register pairs. Tabulated weights are
// applied with it.
template <std::size_t K>
std::array<double, K> weighted_sums(const double* x, const std::array<const double*, K>& w, std::size_t n) {
    double low[K][2] = {}, high[K][2] = {};  // the sums of t mod 4 = 0, 1 and of 2, 3
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) {
#pragma GCC unroll 4
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t q = 0; q < 2; ++q) {
                low[k][q] += x[t + q] * w[k][t + q];
                high[k][q] += x[t + 2 + q] * w[k][t + 2 + q];
            }
        }
    }
    for (; t < n; ++t) {
        for (std::size_t k = 0; k < K; ++k) low[k][0] += x[t] * w[k][t];
    }
    std::array<double, K> sums{};
    for (std::size_t k = 0; k < K; ++k) sums[k] = (low[k][0] + low[k][1]) + (high[k][0] + high[k][1]);
    return sums;
}

inline double weighted_sum(const double* x, std::span<const double> w) {
    return weighted_sums<1>(x, {w.data()}, w.size())[0];
}

struct Maximum {
    double position;  // abscissa of the maximum
    double value;     // interpolated value there
};

// The parabola through samples i-1, i, i+1 (1 <= i <= n-2): its vertex.
Maximum parabolic_maximum(std::span<const double> y, std::size_t i);

// The maximum of the sinc-interpolated curve between i-1 and i+1
// (1 <= i <= n-2) at one depth.
//
// The curve is smooth within each cell between two samples, but its kernel
// changes at every sample, where the slope may jump. Where the slopes at
// the three samples show one maximum inside one cell, Newton's method on
// the analytic derivatives finds it, bracketed by that cell. A maximum on
// sample i (or one on either side of it), a curve that rises towards i-1 or
// i+1, and a sample that does not stand above both neighbours go to Brent's
// method on [i-1, i+1].
//
// One object serves one thread at a time: it keeps the kernel's slopes at
// the samples, per reach, as the refinements ask for them.
class SincMaximum {
public:
    // Every reach up to the depth has its place from the start, so that
    // references to the slopes of one stay valid while another's are made.
    explicit SincMaximum(int depth) : depth_(depth), edges_(static_cast<std::size_t>(std::max(depth, 0)) + 1) {}
    int depth() const { return depth_; }
    Maximum operator()(std::span<const double> y, std::size_t i);

private:
    // Slope weights of samples cell-reach+1 .. cell+reach just after the
    // cell's left sample (enter) and just before its right one (leave).
    struct EdgeSlopes {
        std::vector<double> enter, leave;
    };
    const EdgeSlopes& edge_slopes(std::size_t reach);
    std::optional<Maximum> newton(std::span<const double> y, std::size_t i);

    int depth_;
    std::vector<EdgeSlopes> edges_;  // by reach; each empty until asked for
};

}  // namespace phonetic_core::praat
