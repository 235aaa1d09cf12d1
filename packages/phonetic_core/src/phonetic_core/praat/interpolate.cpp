#include "phonetic_core/praat/interpolate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace phonetic_core::praat {
namespace {

// Brent's method (golden-section steps with parabolic acceleration), as
// published by Brent (1973): the minimum of f on [a, b].

template <class F>
double brent_minimise(F&& f, double a, double b, double tol, double& fmin) {
    constexpr double golden = 0.3819660112501051;  // (3 - sqrt 5) / 2
    constexpr int max_iterations = 60;
    double x = a + golden * (b - a);
    double w = x, v = x;
    double fx = f(x), fw = fx, fv = fx;
    double d = 0.0, e = 0.0;
    for (int iter = 0; iter < max_iterations; ++iter) {
        const double xm = 0.5 * (a + b);
        const double tol1 = tol * std::fabs(x) + 1e-12;
        const double tol2 = 2.0 * tol1;
        if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) break;
        bool golden_step = true;
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::fabs(q);
            const double etemp = e;
            e = d;
            if (!(std::fabs(p) >= std::fabs(0.5 * q * etemp) || p <= q * (a - x) || p >= q * (b - x))) {
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) d = xm >= x ? tol1 : -tol1;
                golden_step = false;
            }
        }
        if (golden_step) {
            e = x >= xm ? a - x : b - x;
            d = golden * e;
        }
        const double u = std::fabs(d) >= tol1 ? x + d : x + (d >= 0.0 ? tol1 : -tol1);
        const double fu = f(u);
        if (fu <= fx) {
            if (u >= x) a = x; else b = x;
            v = w; fv = fw;
            w = x; fw = fx;
            x = u; fx = fu;
        } else {
            if (u < x) a = u; else b = u;
            if (fu <= fw || w == x) {
                v = w; fv = fw;
                w = u; fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u; fv = fu;
            }
        }
    }
    fmin = fx;
    return x;
}

// Below this distance from its sample the nearest tap's weight is taken
// from the Taylor series of sin(pi a) / (pi a): the closed forms of its
// derivatives cancel there.
constexpr double SINC_SERIES_LIMIT = 0.25;
// Terms of that series: the next one is below 1e-19 at the limit.
constexpr int SINC_SERIES_TERMS = 10;

// A function's value and first two derivatives at one point.
struct Jet {
    double value;
    double slope;
    double curvature;
};

// The coefficients (-1)^n / (2n+1)! of sin(pi a) / (pi a) as a series in
// z = (pi a)^2.
constexpr std::array<double, SINC_SERIES_TERMS> sinc_series_coefficients() {
    std::array<double, SINC_SERIES_TERMS> c{};
    double term = 1.0;
    for (int n = 0; n < SINC_SERIES_TERMS; ++n) {
        if (n > 0) term /= -static_cast<double>((2 * n) * (2 * n + 1));
        c[static_cast<std::size_t>(n)] = term;
    }
    return c;
}

// sin(pi a) / (pi a) and its derivatives for |a| < SINC_SERIES_LIMIT.
Jet sinc_series(double a) {
    constexpr double pi2 = std::numbers::pi * std::numbers::pi;
    constexpr auto c = sinc_series_coefficients();
    const double z = pi2 * a * a;
    // The series and its first two derivatives with respect to z.
    double p0 = 0.0, p1 = 0.0, p2 = 0.0;
    for (std::size_t n = SINC_SERIES_TERMS; n-- > 0;) p0 = p0 * z + c[n];
    for (std::size_t n = SINC_SERIES_TERMS; n-- > 1;) p1 = p1 * z + static_cast<double>(n) * c[n];
    for (std::size_t n = SINC_SERIES_TERMS; n-- > 2;) p2 = p2 * z + static_cast<double>(n * (n - 1)) * c[n];
    // dz/da = 2 pi^2 a.
    return {p0, 2.0 * pi2 * a * p1, 2.0 * pi2 * p1 + 4.0 * pi2 * pi2 * a * a * p2};
}

// The interpolation at left + phase weighs the samples on each side by
// distance a + k (k = 0 .. reach-1; a = phase on the left, which grows with
// x, and 1 - phase on the right, which falls as x grows):
// each weight is sin(pi (a + k)) / (pi (a + k)) times the taper
// 1/2 + 1/2 cos(pi (a + k) / (a + reach)), which falls to zero at the first
// sample left out. For k >= 1 the weight is S(a) q(a) with
// S = sin(pi a) / pi, the same on both sides, and q = +-taper / (a + k).

// The taper at k and its first two derivatives in a, from its angle's
// cosine and sine; the angle grows by `rate` = (reach - k) delta^2 / pi per
// unit of a (delta = pi / (a + reach)), and that rate by -2 bend times
// itself, bend = delta / pi.
Jet taper(double c, double sn, double rate, double bend) {
    return {0.5 + 0.5 * c, -0.5 * sn * rate, -0.5 * c * rate * rate + sn * rate * bend};
}

// The taper's angle a delta (delta = pi / (a + reach)) on one side, as
// cosine and sine, and the same of delta.
struct TaperAngles {
    double delta;
    double c0, s0;  // of a delta
    double c1, s1;  // of delta
};

TaperAngles taper_angles(double a, std::ptrdiff_t reach) {
    const double delta = std::numbers::pi / (a + static_cast<double>(reach));
    return {delta, std::cos(a * delta), std::sin(a * delta), std::cos(delta), std::sin(delta)};
}

// The far taps run in two lanes, odd and even k, each doing the same
// steps, so that the compiler keeps both in one SSE2 register pair.
constexpr std::size_t TAP_LANES = 2;

// The jets of one step's far taps: k in lane 0 and k + 1 in lane 1.
struct TapJets {
    double value[TAP_LANES], slope[TAP_LANES], curvature[TAP_LANES];
};

// Calls taps(k, q, lanes) for k = 1, 3, ... < reach on one side, with q the
// jets of q = +-taper / (a + k + lane) and its derivatives in a for the
// first `lanes` lanes: both while k + 1 < reach, then lane 0 alone for a
// last odd k. `lanes` is a std::integral_constant, so that the callers'
// loops over the lanes have a fixed length and pair up like these.
template <class Taps>
void for_each_far_tap(double a, std::ptrdiff_t reach, const TaperAngles& angles, Taps&& taps) {
    const double delta = angles.delta;
    const double bend = delta / std::numbers::pi, rate_unit = delta * bend;
    // The taper's angle in each lane, turned by 2 delta a step, so that the
    // rotations do not wait on one another.
    const double c1 = angles.c1, s1 = angles.s1;
    const double c2 = c1 * c1 - s1 * s1, s2 = 2.0 * s1 * c1;
    const double co = angles.c0 * c1 - angles.s0 * s1, so = angles.s0 * c1 + angles.c0 * s1;
    double c[TAP_LANES] = {co, co * c1 - so * s1}, sn[TAP_LANES] = {so, so * c1 + co * s1};
    const double sign[TAP_LANES] = {-1.0, 1.0};
    // k and reach - k, stepped as doubles (exactly) in each lane.
    double kd[TAP_LANES] = {1.0, 2.0};
    double rest[TAP_LANES] = {static_cast<double>(reach - 1), static_cast<double>(reach - 2)};
    auto jets = [&] {
        TapJets q;
        for (std::size_t lane = 0; lane < TAP_LANES; ++lane) {
            const double u = 1.0 / (a + kd[lane]);
            const Jet g = taper(c[lane], sn[lane], rest[lane] * rate_unit, bend);
            const double h = sign[lane] * u;
            const double t1 = g.slope - g.value * u;
            q.value[lane] = h * g.value;
            q.slope[lane] = h * t1;
            q.curvature[lane] = h * (g.curvature - 2.0 * u * t1);
        }
        return q;
    };
    std::ptrdiff_t k = 1;
    for (; k + 1 < reach; k += 2) {
        taps(k, jets(), std::integral_constant<std::size_t, TAP_LANES>{});
        for (std::size_t lane = 0; lane < TAP_LANES; ++lane) {
            const double cn = c[lane] * c2 - sn[lane] * s2;
            sn[lane] = sn[lane] * c2 + c[lane] * s2;
            c[lane] = cn;
            kd[lane] += 2.0;
            rest[lane] -= 2.0;
        }
    }
    if (k < reach) taps(k, jets(), std::integral_constant<std::size_t, 1>{});
}

// The weight of the nearest sample on one side (k = 0) and its derivatives
// in a, given sin(pi a) (taken at the distance from the nearer sample, which
// keeps its bits) and cos(pi a). Near its sample the Taylor series of
// sin(pi a) / (pi a) stands in for the closed forms, whose derivatives
// cancel there.
Jet near_tap(double a, std::ptrdiff_t reach, const TaperAngles& angles, double sin_pi_a, double cos_pi_a) {
    constexpr double pi = std::numbers::pi;
    const double delta = angles.delta;
    const double bend = delta / pi;
    const Jet g = taper(angles.c0, angles.s0, static_cast<double>(reach) * delta * bend, bend);
    Jet sinc{};
    if (a < SINC_SERIES_LIMIT) {
        sinc = sinc_series(a);
    } else {
        const double u = 1.0 / a;
        sinc.value = sin_pi_a / pi * u;
        sinc.slope = (cos_pi_a - sinc.value) * u;
        sinc.curvature = -pi * pi * sinc.value - 2.0 * sinc.slope * u;
    }
    return {sinc.value * g.value, sinc.slope * g.value + sinc.value * g.slope,
            sinc.curvature * g.value + 2.0 * sinc.slope * g.slope + sinc.value * g.curvature};
}

// S = sin(pi phase) / pi and its derivatives in x. Its sine is of the
// distance from the nearer sample, which keeps its bits.
Jet sine_factor(double phase) {
    constexpr double pi = std::numbers::pi;
    const double sn = std::sin(pi * std::min(phase, 1.0 - phase));
    return {sn / pi, std::cos(pi * phase), -pi * sn};
}

// The weight S q of a far tap and its derivatives in x, where dx_da is +1
// on the left and -1 on the right.
Jet far_weight(const Jet& s, const Jet& q, double dx_da) {
    const double qx = dx_da * q.slope;
    return {s.value * q.value, s.slope * q.value + s.value * qx,
            s.curvature * q.value + 2.0 * s.slope * qx + s.value * q.curvature};
}

// Calls tap(offset, weight) for every sample left + offset
// (offset = 1-reach .. reach) that the interpolation at left + phase
// (0 <= phase <= 1, reach >= MIN_SINC_REACH) uses, with the sample's weight
// in the interpolant and in its first two derivatives with respect to x.
template <class Tap>
void for_each_sinc_tap(double phase, std::ptrdiff_t reach, Tap&& tap) {
    const Jet s = sine_factor(phase);
    // cos(pi a) is cos(pi phase) on the left and its negative on the right.
    auto side = [&](double a, double dx_da, std::ptrdiff_t first, std::ptrdiff_t step) {
        const TaperAngles angles = taper_angles(a, reach);
        const Jet near = near_tap(a, reach, angles, s.value * std::numbers::pi, dx_da * s.slope);
        tap(first, Jet{near.value, dx_da * near.slope, near.curvature});
        for_each_far_tap(a, reach, angles, [&](std::ptrdiff_t k, const TapJets& q, auto lanes) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const Jet w{q.value[lane], q.slope[lane], q.curvature[lane]};
                tap(first + step * (k + static_cast<std::ptrdiff_t>(lane)), far_weight(s, w, dx_da));
            }
        });
    };
    side(phase, 1.0, 0, -1);
    side(1.0 - phase, -1.0, 1, 1);
}

// The interpolated curve and its first two derivatives at left + phase,
// where `at` points to sample left: the far taps are summed first and
// multiplied by their common factor S once.
Jet interpolated_jet(const double* at, double phase, std::ptrdiff_t reach) {
    const Jet s = sine_factor(phase);
    Jet near{0.0, 0.0, 0.0}, far{0.0, 0.0, 0.0};
    auto side = [&](double a, double dx_da, const double* v, std::ptrdiff_t step) {
        const TaperAngles angles = taper_angles(a, reach);
        const Jet w = near_tap(a, reach, angles, s.value * std::numbers::pi, dx_da * s.slope);
        near.value += v[0] * w.value;
        near.slope += v[0] * dx_da * w.slope;
        near.curvature += v[0] * w.curvature;
        // Odd and even taps in sums of their own, so that the additions do
        // not wait on one another.
        double value[TAP_LANES] = {}, slope[TAP_LANES] = {}, curvature[TAP_LANES] = {};
        for_each_far_tap(a, reach, angles, [&](std::ptrdiff_t k, const TapJets& q, auto lanes) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const double y = v[(k + static_cast<std::ptrdiff_t>(lane)) * step];
                value[lane] += y * q.value[lane];
                slope[lane] += y * q.slope[lane];
                curvature[lane] += y * q.curvature[lane];
            }
        });
        far.value += value[0] + value[1];
        far.slope += dx_da * (slope[0] + slope[1]);
        far.curvature += curvature[0] + curvature[1];
    };
    side(phase, 1.0, at, -1);
    side(1.0 - phase, -1.0, at + 1, 1);
    return {near.value + s.value * far.value, near.slope + s.slope * far.value + s.value * far.slope,
            near.curvature + s.curvature * far.value + 2.0 * s.slope * far.slope + s.value * far.curvature};
}

// Newton's method stops when its step is below this (in samples): the
// error that remains is of the order of the square of the step. Brent's
// method stops when its bracket is below 4e-10 |x|.
constexpr double NEWTON_TOLERANCE = 1e-8;
// Steps before Newton's method gives up to Brent's (bisections included).
constexpr int NEWTON_MAX_STEPS = 12;

// The phase in (0, 1) of the maximum of the cubic with values y0, y1 and
// slopes s0 > 0, s1 < 0 at phases 0 and 1.
double hermite_maximum(double y0, double y1, double s0, double s1) {
    // Its slope 3a t^2 + 2b t + s0 changes sign once in (0, 1).
    const double a = 2.0 * (y0 - y1) + s0 + s1;
    const double b = 3.0 * (y1 - y0) - 2.0 * s0 - s1;
    const double disc = b * b - 3.0 * a * s0;
    if (!(disc >= 0.0)) return 0.5;
    const double q = -(b + std::copysign(std::sqrt(disc), b));
    for (const double t : {q != 0.0 ? s0 / q : -1.0, a != 0.0 ? q / (3.0 * a) : -1.0}) {
        if (t > 0.0 && t < 1.0) return t;
    }
    return 0.5;
}

}  // namespace

double interpolate_sinc(std::span<const double> y, double x, int depth) {
    const auto n = static_cast<std::ptrdiff_t>(y.size());
    if (n == 0) return 0.0;
    if (!(x > 0.0)) return y[0];
    if (!(x < static_cast<double>(n - 1))) return y[static_cast<std::size_t>(n - 1)];
    const auto left = static_cast<std::ptrdiff_t>(std::floor(x));
    const double phase = x - static_cast<double>(left);
    if (phase == 0.0) return y[static_cast<std::size_t>(left)];
    const std::ptrdiff_t right = left + 1;
    const auto reach = static_cast<std::ptrdiff_t>(sinc_reach(y.size(), static_cast<std::size_t>(left), depth));
    const double* yl = y.data() + left;
    const double* yr = y.data() + right;
    if (reach <= 1) return yl[0] + phase * (yr[0] - yl[0]);
    if (reach == 2) {
        // Too close to an edge for a sinc: the cubic through four samples
        // whose slopes at the two middle ones are the central differences.
        const double p = phase, p2 = p * p, p3 = p2 * p;
        return yl[-1] * (-0.5 * p3 + p2 - 0.5 * p) + yl[0] * (1.5 * p3 - 2.5 * p2 + 1.0) +
               yr[0] * (-1.5 * p3 + 2.0 * p2 + 0.5 * p) + yr[1] * (0.5 * p3 - 0.5 * p2);
    }
    // sin(pi (x - i)) is +-sin(pi phase) for every i, so the sum runs over
    // the two sides with distances a + k (a = phase on the left, 1 - phase
    // on the right) and alternating signs. Each side's raised cosine falls
    // to zero at the first sample it leaves out: cos(pi (a + k) / (a + reach)),
    // stepped by rotation.
    auto side = [reach](const double* v, std::ptrdiff_t step, double a) {
        const double delta = std::numbers::pi / (a + static_cast<double>(reach));
        const double c1 = std::cos(delta), s1 = std::sin(delta);
        // Four interleaved rotations by four steps each, so that the terms do
        // not wait on one another.
        const double c2 = c1 * c1 - s1 * s1, s2 = 2.0 * s1 * c1;
        const double c4 = c2 * c2 - s2 * s2, s4 = 2.0 * s2 * c2;
        struct Chain {
            double c, s, sum = 0.0;
        };
        Chain ch0{std::cos(a * delta), std::sin(a * delta)};
        Chain ch1{ch0.c * c1 - ch0.s * s1, ch0.s * c1 + ch0.c * s1};
        Chain ch2{ch0.c * c2 - ch0.s * s2, ch0.s * c2 + ch0.c * s2};
        Chain ch3{ch1.c * c2 - ch1.s * s2, ch1.s * c2 + ch1.c * s2};
        auto term = [&](Chain& ch, std::ptrdiff_t k) {
            ch.sum += v[k * step] * (0.5 + 0.5 * ch.c) / (a + static_cast<double>(k));
        };
        auto rotate = [&](Chain& ch) {
            const double cn = ch.c * c4 - ch.s * s4;
            ch.s = ch.s * c4 + ch.c * s4;
            ch.c = cn;
        };
        std::ptrdiff_t k = 0;
        for (; k + 4 <= reach; k += 4) {
            term(ch0, k);
            term(ch1, k + 1);
            term(ch2, k + 2);
            term(ch3, k + 3);
            rotate(ch0);
            rotate(ch1);
            rotate(ch2);
            rotate(ch3);
        }
        if (k < reach) term(ch0, k);
        if (k + 1 < reach) term(ch1, k + 1);
        if (k + 2 < reach) term(ch2, k + 2);
        // Even distances count positively, odd ones negatively.
        return (ch0.sum + ch2.sum) - (ch1.sum + ch3.sum);
    };
    // 1 - phase is exact; taking the sine of the smaller distance keeps the
    // weights accurate when x nearly hits a sample.
    const double other = 1.0 - phase;
    const double s = std::sin(std::numbers::pi * std::min(phase, other)) / std::numbers::pi;
    return s * (side(yl, -1, phase) + side(yr, 1, other));
}

Maximum parabolic_maximum(std::span<const double> y, std::size_t i) {
    const double dy = 0.5 * (y[i + 1] - y[i - 1]);
    const double d2y = 2.0 * y[i] - y[i - 1] - y[i + 1];
    if (d2y == 0.0) return {static_cast<double>(i), y[i]};
    return {static_cast<double>(i) + dy / d2y, y[i] + 0.5 * dy * dy / d2y};
}

std::size_t sinc_reach(std::size_t n, std::size_t left, int depth) {
    return std::min({static_cast<std::size_t>(depth), left + 1, n - left - 1});
}

void sinc_weights(double phase, std::size_t reach, std::span<double> value, std::span<double> slope) {
    const auto r = static_cast<std::ptrdiff_t>(reach);
    for_each_sinc_tap(phase, r, [&](std::ptrdiff_t offset, const Jet& w) {
        const auto t = static_cast<std::size_t>(offset + r - 1);
        value[t] = w.value;
        slope[t] = w.slope;
    });
}

const SincMaximum::EdgeSlopes& SincMaximum::edge_slopes(std::size_t reach) {
    EdgeSlopes& e = edges_[reach];
    if (e.enter.empty()) {
        e.enter.resize(2 * reach);
        e.leave.resize(2 * reach);
        std::vector<double> values(2 * reach);
        sinc_weights(0.0, reach, values, e.enter);
        sinc_weights(1.0, reach, values, e.leave);
    }
    return e;
}

Maximum SincMaximum::operator()(std::span<const double> y, std::size_t i) {
    if (const auto m = newton(y, i)) return *m;
    double fmin = 0.0;
    const double x = brent_minimise([&](double t) { return -interpolate_sinc(y, t, depth_); },
                                    static_cast<double>(i) - 1.0, static_cast<double>(i) + 1.0, 1e-10, fmin);
    return {x, -fmin};
}

std::optional<Maximum> SincMaximum::newton(std::span<const double> y, std::size_t i) {
    // Each cell has its own reach, which is smaller near the ends.
    const std::size_t left_reach = sinc_reach(y.size(), i - 1, depth_), right_reach = sinc_reach(y.size(), i, depth_);
    if (left_reach < MIN_SINC_REACH || right_reach < MIN_SINC_REACH || !(y[i] > y[i - 1] && y[i] > y[i + 1])) {
        return std::nullopt;
    }
    auto slope_at = [&](const std::vector<double>& w, std::size_t cell) {
        return weighted_sum(y.data() + cell + 1 - w.size() / 2, w);
    };
    const EdgeSlopes& left_edges = edge_slopes(left_reach);
    const EdgeSlopes& right_edges = edge_slopes(right_reach);
    const double rise = slope_at(left_edges.enter, i - 1), before = slope_at(left_edges.leave, i - 1);
    const double after = slope_at(right_edges.enter, i), fall = slope_at(right_edges.leave, i);
    // The curve must rise from i-1 and fall towards i+1, and pass sample i
    // without a turn, so that the one maximum lies inside one cell.
    if (!(rise > 0.0 && fall < 0.0)) return std::nullopt;
    std::size_t cell = 0;
    double s0 = 0.0, s1 = 0.0;  // the slopes at the cell's two samples
    if (before > 0.0 && after > 0.0) {
        cell = i;
        s0 = after;
        s1 = fall;
    } else if (before < 0.0 && after < 0.0) {
        cell = i - 1;
        s0 = rise;
        s1 = before;
    } else {
        return std::nullopt;
    }
    // From the maximum of the cubic with the cell's end values and slopes.
    double phase = hermite_maximum(y[cell], y[cell + 1], s0, s1);
    double lo = 0.0, hi = 1.0;  // the slope is positive at lo, negative at hi
    const auto r = static_cast<std::ptrdiff_t>(cell == i ? right_reach : left_reach);
    const double* at = y.data() + cell;
    for (int step = 0; step < NEWTON_MAX_STEPS && hi - lo > NEWTON_TOLERANCE; ++step) {
        const Jet f = interpolated_jet(at, phase, r);
        (f.slope > 0.0 ? lo : hi) = phase;
        const double dx = f.curvature < 0.0 ? -f.slope / f.curvature : 0.0;
        // The value at the new point from the Taylor series; what is left
        // over is of the order of the step cubed.
        if (f.curvature < 0.0 && std::fabs(dx) <= NEWTON_TOLERANCE) {
            return Maximum{static_cast<double>(cell) + (phase + dx), f.value + 0.5 * f.slope * dx};
        }
        const double next = phase + dx;
        phase = f.curvature < 0.0 && next > lo && next < hi ? next : 0.5 * (lo + hi);
    }
    return std::nullopt;
}

}  // namespace phonetic_core::praat
