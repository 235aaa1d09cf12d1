#pragma once
// Small numerical routines with numpy/scipy semantics.
//
//   argsort        numpy.argsort (default kind): numpy's introsort, so tied
//                  values come out in the same order as numpy puts them;
//                  NaN sorts last
//   median         numpy.median (mean of the two middle values for an even
//                  count; NaN when any value is NaN)
//   interp         numpy.interp
//   polyfit_line   numpy.polyfit(x, y, 1): least-squares straight line
//   detrend        scipy.signal.detrend, type 'linear' or 'constant'
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace phonetic_core::dsp {

std::vector<std::size_t> argsort(std::span<const double> v);

// Fails on an empty input.
double median(std::span<const double> v);

// Linear interpolation of the points (xp, fp) at x. xp must be increasing
// (not checked, as numpy does not). Below xp.front() the value is `left`
// (fp.front() when absent), above xp.back() it is `right` (fp.back() when
// absent); a NaN x gives NaN.
std::vector<double> interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
                           std::optional<double> left = std::nullopt, std::optional<double> right = std::nullopt);
double interp(double x, std::span<const double> xp, std::span<const double> fp,
              std::optional<double> left = std::nullopt, std::optional<double> right = std::nullopt);

// interp at one point after another, for callers that ask for many points
// in rising order: a cursor keeps the last interval, so that the next point
// usually costs a step rather than a binary search. Every value equals
// interp(x, xp, fp, left, right); xp and fp must outlive the object.
class Interpolator {
public:
    Interpolator(std::span<const double> xp, std::span<const double> fp, std::optional<double> left = std::nullopt,
                 std::optional<double> right = std::nullopt);
    double operator()(double x) {
        // Strictly inside the cursor's interval the value is its line (unless
        // that gives NaN, which interp resolves otherwise).
        if (x > lo_x_ && x < hi_x_) {
            const double y = slope_ * (x - lo_x_) + lo_f_;
            if (!std::isnan(y)) return y;
        }
        return locate(x);
    }

private:
    double locate(double x);

    std::span<const double> xp_;
    std::span<const double> fp_;
    double left_;
    double right_;
    bool ordered_;  // xp rises (ties allowed) and holds no NaN: the cursor is valid
    std::size_t cursor_ = 0;
    // The cursor's interval xp[j] .. xp[j + 1], fp[j] and the slope, as
    // interp computes them; NaN (so never inside) until an ordered lookup
    // lands in an interval.
    double lo_x_ = std::numeric_limits<double>::quiet_NaN();
    double hi_x_ = std::numeric_limits<double>::quiet_NaN();
    double lo_f_ = 0.0;
    double slope_ = 0.0;
};

struct LineFit {
    double slope = 0.0;
    double intercept = 0.0;
    double operator()(double x) const { return slope * x + intercept; }
};

// y ~ slope * x + intercept in the least-squares sense. Needs at least two
// points and two distinct x values.
LineFit polyfit_line(std::span<const double> x, std::span<const double> y);
// The same against x = 0, 1, 2, ...
LineFit polyfit_line(std::span<const double> y);

enum class DetrendType { linear, constant };

// x minus its least-squares line (linear) or its mean (constant).
std::vector<double> detrend(std::span<const double> x, DetrendType type = DetrendType::linear);

}  // namespace phonetic_core::dsp
