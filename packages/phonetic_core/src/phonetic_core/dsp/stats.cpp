#include "phonetic_core/dsp/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace phonetic_core::dsp {
namespace {

// numpy's ordering for floats: NaN after every number.
bool less_nan_last(double a, double b) { return a < b || (b != b && a == a); }

// Partitions at most this many elements plus one are left to insertion sort.
constexpr std::ptrdiff_t kSmallQuicksort = 15;

void heap_argsort(const double* v, std::size_t* tosort, std::ptrdiff_t n) {
    std::size_t* a = tosort - 1;  // one-based heap indexing
    std::ptrdiff_t i, j, l;
    std::size_t tmp;
    for (l = n >> 1; l > 0; --l) {
        tmp = a[l];
        for (i = l, j = l << 1; j <= n;) {
            if (j < n && less_nan_last(v[a[j]], v[a[j + 1]])) j += 1;
            if (less_nan_last(v[tmp], v[a[j]])) {
                a[i] = a[j];
                i = j;
                j += j;
            } else {
                break;
            }
        }
        a[i] = tmp;
    }
    for (; n > 1;) {
        tmp = a[n];
        a[n] = a[1];
        n -= 1;
        for (i = 1, j = 2; j <= n;) {
            if (j < n && less_nan_last(v[a[j]], v[a[j + 1]])) j++;
            if (less_nan_last(v[tmp], v[a[j]])) {
                a[i] = a[j];
                i = j;
                j += j;
            } else {
                break;
            }
        }
        a[i] = tmp;
    }
}

}  // namespace

std::vector<std::size_t> argsort(std::span<const double> values) {
    // Median-of-three quicksort with an insertion sort for short runs and a
    // heapsort once the recursion gets too deep: the exact steps of numpy's
    // default argsort, because callers break ties the way numpy does.
    const std::ptrdiff_t num = static_cast<std::ptrdiff_t>(values.size());
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (num < 2) return order;
    const double* v = values.data();
    std::size_t* pl = order.data();
    std::size_t* pr = pl + num - 1;
    std::vector<std::size_t*> stack;
    std::vector<int> depth_stack;
    int cdepth = 0;
    for (auto u = static_cast<std::size_t>(num); u >>= 1;) ++cdepth;
    cdepth *= 2;

    for (;;) {
        if (cdepth < 0) {
            heap_argsort(v, pl, pr - pl + 1);
        } else {
            while ((pr - pl) > kSmallQuicksort) {
                std::size_t* pm = pl + ((pr - pl) >> 1);
                if (less_nan_last(v[*pm], v[*pl])) std::swap(*pm, *pl);
                if (less_nan_last(v[*pr], v[*pm])) std::swap(*pr, *pm);
                if (less_nan_last(v[*pm], v[*pl])) std::swap(*pm, *pl);
                const double vp = v[*pm];
                std::size_t* pi = pl;
                std::size_t* pj = pr - 1;
                std::swap(*pm, *pj);
                for (;;) {
                    do ++pi;
                    while (less_nan_last(v[*pi], vp));
                    do --pj;
                    while (less_nan_last(vp, v[*pj]));
                    if (pi >= pj) break;
                    std::swap(*pi, *pj);
                }
                std::size_t* pk = pr - 1;
                std::swap(*pi, *pk);
                // Keep the larger partition for later.
                if (pi - pl < pr - pi) {
                    stack.push_back(pi + 1);
                    stack.push_back(pr);
                    pr = pi - 1;
                } else {
                    stack.push_back(pl);
                    stack.push_back(pi - 1);
                    pl = pi + 1;
                }
                depth_stack.push_back(--cdepth);
            }
            for (std::size_t* pi = pl + 1; pi <= pr; ++pi) {
                const std::size_t vi = *pi;
                const double vp = v[vi];
                std::size_t* pj = pi;
                std::size_t* pk = pi - 1;
                while (pj > pl && less_nan_last(vp, v[*pk])) *pj-- = *pk--;
                *pj = vi;
            }
        }
        if (stack.empty()) break;
        pr = stack.back();
        stack.pop_back();
        pl = stack.back();
        stack.pop_back();
        cdepth = depth_stack.back();
        depth_stack.pop_back();
    }
    return order;
}

double median(std::span<const double> v) {
    if (v.empty()) throw std::invalid_argument("median of an empty array");
    if (std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::vector<double> w(v.begin(), v.end());
    const std::size_t half = w.size() / 2;
    std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(half), w.end());
    const double upper = w[half];
    if (w.size() % 2 == 1) return upper;
    const double lower = *std::max_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(half));
    // numpy.mean of the two middle values: their sum halved.
    return (lower + upper) / 2.0;
}

namespace {

void check_interp_points(std::span<const double> xp, std::span<const double> fp) {
    if (xp.empty()) throw std::invalid_argument("array of sample points is empty");
    if (xp.size() != fp.size()) throw std::invalid_argument("fp and xp are not of the same length.");
}

// The slope of fp between xp[j] and xp[j + 1].
double slope_after(std::span<const double> xp, std::span<const double> fp, std::size_t j) {
    return (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
}

// The value at x strictly between xp[j] and xp[j + 1], on the line of that
// slope.
double on_interval(double x, std::span<const double> xp, std::span<const double> fp, std::size_t j, double slope) {
    double y = slope * (x - xp[j]) + fp[j];
    if (std::isnan(y)) {
        // An infinite neighbour: try from the other side, then the flat case.
        y = slope * (x - xp[j + 1]) + fp[j + 1];
        if (std::isnan(y) && fp[j] == fp[j + 1]) y = fp[j];
    }
    return y;
}

// The value between xp[j] and xp[j + 1], where j is the last sample point
// at or below x (xp[0] <= x <= xp[n - 1]).
double interp_at(double x, std::span<const double> xp, std::span<const double> fp, std::size_t j) {
    if (j == xp.size() - 1 || xp[j] == x) return fp[j];
    return on_interval(x, xp, fp, j, slope_after(xp, fp, j));
}

std::size_t last_at_or_below(double x, std::span<const double> xp) {
    return static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
}

}  // namespace

double interp(double x, std::span<const double> xp, std::span<const double> fp, std::optional<double> left,
              std::optional<double> right) {
    check_interp_points(xp, fp);
    const double lval = left.value_or(fp.front());
    const double rval = right.value_or(fp.back());
    if (std::isnan(x)) return x;
    const std::size_t n = xp.size();
    if (n == 1) return x < xp[0] ? lval : (x > xp[0] ? rval : fp[0]);
    if (x < xp[0]) return lval;
    if (x > xp[n - 1]) return rval;
    return interp_at(x, xp, fp, last_at_or_below(x, xp));
}

Interpolator::Interpolator(std::span<const double> xp, std::span<const double> fp, std::optional<double> left,
                           std::optional<double> right)
    : xp_(xp), fp_(fp) {
    check_interp_points(xp, fp);
    left_ = left.value_or(fp.front());
    right_ = right.value_or(fp.back());
    ordered_ = std::none_of(xp.begin(), xp.end(), [](double v) { return std::isnan(v); }) &&
               std::is_sorted(xp.begin(), xp.end());
}

double Interpolator::locate(double x) {
    const std::size_t n = xp_.size();
    if (std::isnan(x) || n == 1 || x < xp_[0] || x > xp_[n - 1]) return interp(x, xp_, fp_, left_, right_);
    // With xp in order, the last point at or below x is found by stepping
    // the cursor forward; a point behind the cursor or far ahead is
    // searched for.
    constexpr std::size_t kMaxSteps = 4;
    std::size_t j = cursor_;
    bool found = false;
    if (ordered_ && xp_[j] <= x) {
        for (std::size_t step = 0; step < kMaxSteps && j + 1 < n && xp_[j + 1] <= x; ++step) ++j;
        found = j + 1 == n || xp_[j + 1] > x;
    }
    cursor_ = found ? j : last_at_or_below(x, xp_);
    if (cursor_ + 1 == n) return fp_[cursor_];
    const double slope = slope_after(xp_, fp_, cursor_);
    if (ordered_) {
        lo_x_ = xp_[cursor_];
        hi_x_ = xp_[cursor_ + 1];
        lo_f_ = fp_[cursor_];
        slope_ = slope;
    }
    return xp_[cursor_] == x ? fp_[cursor_] : on_interval(x, xp_, fp_, cursor_, slope);
}

std::vector<double> interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
                           std::optional<double> left, std::optional<double> right) {
    Interpolator f(xp, fp, left, right);
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = f(x[i]);
    return out;
}

LineFit polyfit_line(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size()) throw std::invalid_argument("polyfit_line: x and y differ in length");
    if (x.size() < 2) throw std::invalid_argument("polyfit_line needs at least two points");
    const double n = static_cast<double>(y.size());
    // Centred sums keep the fit accurate when x sits far from 0.
    const double xm = std::accumulate(x.begin(), x.end(), 0.0) / n;
    const double ym = std::accumulate(y.begin(), y.end(), 0.0) / n;
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double dx = x[i] - xm;
        sxx += dx * dx;
        sxy += dx * (y[i] - ym);
    }
    if (!(sxx > 0.0)) throw std::invalid_argument("polyfit_line needs two distinct x values");
    LineFit fit;
    fit.slope = sxy / sxx;
    fit.intercept = ym - fit.slope * xm;
    return fit;
}

LineFit polyfit_line(std::span<const double> y) {
    if (y.size() < 2) throw std::invalid_argument("polyfit_line needs at least two points");
    // The abscissae 0 .. n - 1 have the mean (n - 1) / 2 and the centred
    // sum of squares n (n^2 - 1) / 12, which are the sums the fit above
    // takes, exactly (below 139000 points its sums are exact too).
    const double n = static_cast<double>(y.size());
    const double xm = (n - 1.0) / 2.0;
    const double sxx = n * (n * n - 1.0) / 12.0;
    const double ym = std::accumulate(y.begin(), y.end(), 0.0) / n;
    double sxy = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) sxy += (static_cast<double>(i) - xm) * (y[i] - ym);
    LineFit fit;
    fit.slope = sxy / sxx;
    fit.intercept = ym - fit.slope * xm;
    return fit;
}

std::vector<double> detrend(std::span<const double> x, DetrendType type) {
    std::vector<double> out(x.begin(), x.end());
    if (x.empty()) return out;
    if (type == DetrendType::constant || x.size() == 1) {
        const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
        for (double& v : out) v -= mean;
        return out;
    }
    const LineFit fit = polyfit_line(x);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] -= fit(static_cast<double>(i));
    return out;
}

}  // namespace phonetic_core::dsp
