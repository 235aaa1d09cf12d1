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
#include <cstddef>
#include <span>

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
// interpolated value at left + phase (0 <= phase < 1), where the
// interpolation reaches reach >= MIN_SINC_REACH samples on either side, and in its
// derivative with respect to the abscissa. Summed against the samples they
// give what interpolate_sinc gives, up to rounding.
void sinc_weights(double phase, std::size_t reach, std::span<double> value, std::span<double> slope);

struct Maximum {
    double position;  // abscissa of the maximum
    double value;     // interpolated value there
};

// The parabola through samples i-1, i, i+1 (1 <= i <= n-2): its vertex.
Maximum parabolic_maximum(std::span<const double> y, std::size_t i);

// The maximum of the sinc-interpolated curve between i-1 and i+1, found by
// Brent's method from the parabolic estimate (1 <= i <= n-2).
Maximum sinc_maximum(std::span<const double> y, std::size_t i, int depth);

}  // namespace phonetic_core::praat
