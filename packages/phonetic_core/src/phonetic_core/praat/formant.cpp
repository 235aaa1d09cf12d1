#include "phonetic_core/praat/formant.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "phonetic_core/praat/resample.h"

namespace phonetic_core::praat {
namespace {

// Formants closer than this to 0 Hz or to the Nyquist frequency are dropped.
constexpr double FORMANT_EDGE_HZ = 50.0;
// The analysis window is a Gaussian twice as long as its effective length.
constexpr double PHYSICAL_WINDOW_FACTOR = 2.0;
// Automatic time step: a quarter of the effective window.
constexpr double FRAMES_PER_WINDOW = 4.0;

void check_settings(const FormantSettings& s) {
    if (!(s.time_step >= 0.0) || !std::isfinite(s.time_step)) throw std::invalid_argument("time step must not be negative");
    if (!(s.max_number_of_formants > 0.0) || std::fmod(2.0 * s.max_number_of_formants, 1.0) != 0.0) {
        throw std::invalid_argument("maximum number of formants must be a positive multiple of 0.5");
    }
    if (!(s.maximum_formant > 0.0) || !std::isfinite(s.maximum_formant)) {
        throw std::invalid_argument("maximum formant must be positive");
    }
    if (!(s.window_length > 0.0) || !std::isfinite(s.window_length)) {
        throw std::invalid_argument("window length must be positive");
    }
    if (!std::isfinite(s.pre_emphasis_from)) throw std::invalid_argument("pre-emphasis frequency must be finite");
}

// First-order pre-emphasis x[i] -= a x[i-1], from the last sample down.
void pre_emphasise(std::vector<double>& x, double dx, double from_hz) {
    if (!(from_hz > 0.0)) return;
    const double a = std::exp(-2.0 * std::numbers::pi * from_hz * dx);
    for (std::size_t i = x.size(); i-- > 1;) x[i] -= a * x[i - 1];
}

// The sums that give Burg's next coefficient: of f[j] b[j] and of
// f[j]^2 + b[j]^2.
struct ErrorSums {
    double cross = 0.0;
    double power = 0.0;
};

// Sums are taken in two lanes, even and odd j, which the compiler keeps in
// one SSE2 register pair; a lone last term goes to the even lane.
constexpr std::size_t LANES = 2;

ErrorSums error_sums(const double* __restrict f, const double* __restrict b, std::size_t len) {
    double cross[LANES] = {}, power[LANES] = {};
    std::size_t j = 0;
    for (; j + LANES <= len; j += LANES) {
        for (std::size_t q = 0; q < LANES; ++q) {
            cross[q] += f[j + q] * b[j + q];
            power[q] += f[j + q] * f[j + q] + b[j + q] * b[j + q];
        }
    }
    if (j < len) {
        cross[0] += f[j] * b[j];
        power[0] += f[j] * f[j] + b[j] * b[j];
    }
    return {cross[0] + cross[1], power[0] + power[1]};
}

// One order of the recursion on the forward and backward errors, each
// right-hand side as it was before the step: f[j] -= a b[j] and
// b[j] = b[j+1] - a f[j+1] for j < len (b and f hold len + 1 values); and
// error_sums of the new errors, in the same lanes.
ErrorSums update_errors(double* __restrict f, double* __restrict b, std::size_t len, double a) {
    double cross[LANES] = {}, power[LANES] = {};
    std::size_t j = 0;
    for (; j + LANES <= len; j += LANES) {
        double nf[LANES], nb[LANES];
        for (std::size_t q = 0; q < LANES; ++q) {
            nf[q] = f[j + q] - a * b[j + q];
            nb[q] = b[j + q + 1] - a * f[j + q + 1];
        }
        for (std::size_t q = 0; q < LANES; ++q) {
            f[j + q] = nf[q];
            b[j + q] = nb[q];
            cross[q] += nf[q] * nb[q];
            power[q] += nf[q] * nf[q] + nb[q] * nb[q];
        }
    }
    if (j < len) {
        f[j] -= a * b[j];
        b[j] = b[j + 1] - a * f[j + 1];
        cross[0] += f[j] * b[j];
        power[0] += f[j] * f[j] + b[j] * b[j];
    }
    return {cross[0] + cross[1], power[0] + power[1]};
}

// Burg's method (Burg 1967, in the formulation of Numerical Recipes'
// memcof): coefficients d[0..m) with x[i] ~ sum_k d[k] x[i-1-k]. Its work
// arrays are kept from frame to frame.
class Burg {
public:
    // False when the frame carries no power.
    bool operator()(const std::vector<double>& x, std::size_t m, std::vector<double>& d) {
        const std::size_t n = x.size();
        d.assign(m, 0.0);
        if (n <= m) return false;
        wk1_.assign(x.begin(), x.end() - 1);
        wk2_.assign(x.begin() + 1, x.end());
        wkm_.assign(m, 0.0);
        double* wk1 = wk1_.data();
        double* wk2 = wk2_.data();
        // Every sample is in wk1 or wk2: the first power is 0 (or NaN) just
        // when the frame's is, and the frame is then refused at k = 1.
        ErrorSums sums = error_sums(wk1, wk2, n - 1);
        for (std::size_t k = 1; k <= m; ++k) {
            if (!(sums.power > 0.0)) return k > 1;
            d[k - 1] = 2.0 * sums.cross / sums.power;
            for (std::size_t i = 1; i < k; ++i) d[i - 1] = wkm_[i - 1] - d[k - 1] * wkm_[k - i - 1];
            if (k == m) break;
            std::copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k), wkm_.begin());
            sums = update_errors(wk1, wk2, n - k - 1, wkm_[k - 1]);
        }
        return true;
    }

private:
    std::vector<double> wk1_, wk2_, wkm_;
};

// The eigenvalues of an upper Hessenberg matrix h (n x n, row-major; it is
// overwritten) by the Francis double-shift QR algorithm as published in
// EISPACK's hqr (Wilkinson and Reinsch, Handbook for Automatic Computation
// II, 1971), without balancing. Companion matrices are badly balanced and
// now and then cycle, so an exceptional shift comes every tenth iteration
// on one eigenvalue rather than only at the tenth and twentieth, and the
// budget is 40 iterations per row in all. False when it is spent.
bool hessenberg_eigenvalues(std::vector<double>& h, std::size_t n, std::vector<double>& wr, std::vector<double>& wi) {
    constexpr int iterations_per_row = 40;
    constexpr int exceptional_shift_every = 10;
    int budget = iterations_per_row * static_cast<int>(n);
    wr.assign(n, 0.0);
    wi.assign(n, 0.0);
    auto at = [&](std::size_t i, std::size_t j) -> double& { return h[i * n + j]; };
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i > 0 ? i - 1 : 0; j < n; ++j) norm += std::fabs(at(i, j));
    }
    double shifted = 0.0;  // the sum of the exceptional shifts so far
    int iterations = 0;
    for (std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(n) - 1; hi >= 0;) {
        const auto u = static_cast<std::size_t>(hi);
        // The lowest row l of the active block: its subdiagonal entry is
        // negligible.
        std::size_t l = u;
        for (; l > 0; --l) {
            double s = std::fabs(at(l - 1, l - 1)) + std::fabs(at(l, l));
            if (s == 0.0) s = norm;
            if (std::fabs(at(l, l - 1)) + s == s) {
                at(l, l - 1) = 0.0;
                break;
            }
        }
        double x = at(u, u);
        if (l == u) {
            wr[u] = x + shifted;
            hi -= 1;
            iterations = 0;
            continue;
        }
        double y = at(u - 1, u - 1);
        double w = at(u, u - 1) * at(u - 1, u);
        if (l == u - 1) {
            const double p = 0.5 * (y - x);
            const double q = p * p + w;
            double z = std::sqrt(std::fabs(q));
            x += shifted;
            if (q >= 0.0) {
                z = p + std::copysign(z, p);
                wr[u - 1] = wr[u] = x + z;
                if (z != 0.0) wr[u] = x - w / z;
            } else {
                wr[u - 1] = wr[u] = x + p;
                wi[u - 1] = z;
                wi[u] = -z;
            }
            hi -= 2;
            iterations = 0;
            continue;
        }
        if (budget-- == 0) return false;
        if (iterations > 0 && iterations % exceptional_shift_every == 0) {
            // An exceptional shift breaks a cycle.
            shifted += x;
            for (std::size_t i = 0; i <= u; ++i) at(i, i) -= x;
            const double s = std::fabs(at(u, u - 1)) + std::fabs(at(u - 1, u - 2));
            x = y = 0.75 * s;
            w = -0.4375 * s * s;
        }
        ++iterations;
        // Where the double-shift step starts: two small consecutive
        // subdiagonal entries.
        std::size_t m = u - 2;
        double p = 0.0, q = 0.0, r = 0.0;
        for (;; --m) {
            const double z = at(m, m);
            r = x - z;
            const double s0 = y - z;
            p = (r * s0 - w) / at(m + 1, m) + at(m, m + 1);
            q = at(m + 1, m + 1) - z - r - s0;
            r = at(m + 2, m + 1);
            const double s = std::fabs(p) + std::fabs(q) + std::fabs(r);
            p /= s;
            q /= s;
            r /= s;
            if (m == l) break;
            const double a = std::fabs(at(m, m - 1)) * (std::fabs(q) + std::fabs(r));
            const double b = std::fabs(p) * (std::fabs(at(m - 1, m - 1)) + std::fabs(z) + std::fabs(at(m + 1, m + 1)));
            if (a + b == b) break;
        }
        for (std::size_t i = m + 2; i <= u; ++i) {
            at(i, i - 2) = 0.0;
            if (i != m + 2) at(i, i - 3) = 0.0;
        }
        for (std::size_t k = m; k < u; ++k) {
            if (k != m) {
                p = at(k, k - 1);
                q = at(k + 1, k - 1);
                r = k != u - 1 ? at(k + 2, k - 1) : 0.0;
                x = std::fabs(p) + std::fabs(q) + std::fabs(r);
                if (x != 0.0) {
                    p /= x;
                    q /= x;
                    r /= x;
                }
            }
            const double s = std::copysign(std::sqrt(p * p + q * q + r * r), p);
            if (s == 0.0) continue;
            if (k == m) {
                if (l != m) at(k, k - 1) = -at(k, k - 1);
            } else {
                at(k, k - 1) = -s * x;
            }
            p += s;
            x = p / s;
            y = q / s;
            const double z = r / s;
            q /= p;
            r /= p;
            for (std::size_t j = k; j <= u; ++j) {
                double v = at(k, j) + q * at(k + 1, j);
                if (k != u - 1) {
                    v += r * at(k + 2, j);
                    at(k + 2, j) -= v * z;
                }
                at(k + 1, j) -= v * y;
                at(k, j) -= v * x;
            }
            for (std::size_t i = l; i <= std::min(u, k + 3); ++i) {
                double v = x * at(i, k) + y * at(i, k + 1);
                if (k != u - 1) {
                    v += z * at(i, k + 2);
                    at(i, k + 2) -= v * r;
                }
                at(i, k + 1) -= v * q;
                at(i, k) -= v;
            }
        }
    }
    return true;
}

// Formants from the prediction polynomial z^m - d0 z^(m-1) - ... - d(m-1):
// its roots (the eigenvalues of its companion matrix, which is already of
// Hessenberg form), reflected into the unit circle, with positive angle.
// The work arrays are kept from frame to frame.
class RootFinder {
public:
    std::vector<FormantValue> formants(const std::vector<double>& d, double fs, double maximum_formant) {
        const std::size_t m = d.size();
        std::vector<FormantValue> out;
        if (m == 0) return out;
        companion_.assign(m * m, 0.0);
        for (std::size_t k = 0; k < m; ++k) companion_[k] = d[k];
        for (std::size_t k = 1; k < m; ++k) companion_[k * m + k - 1] = 1.0;
        if (!hessenberg_eigenvalues(companion_, m, re_, im_)) return out;
        const double nyquist = 0.5 * fs;
        for (std::size_t k = 0; k < m; ++k) {
            if (!(im_[k] >= 0.0)) continue;
            std::complex<double> z(re_[k], im_[k]);
            if (std::abs(z) > 1.0) z = 1.0 / std::conj(z);
            const double f = std::fabs(std::arg(z)) * nyquist / std::numbers::pi;
            if (!(f >= FORMANT_EDGE_HZ && f <= std::min(maximum_formant, nyquist) - FORMANT_EDGE_HZ)) continue;
            out.push_back({f, -std::log(std::abs(z)) * fs / std::numbers::pi});
        }
        std::sort(out.begin(), out.end(),
                  [](const FormantValue& a, const FormantValue& b) { return a.frequency < b.frequency; });
        return out;
    }

private:
    std::vector<double> companion_, re_, im_;
};

}  // namespace

std::optional<double> Formant::value_at_time(std::size_t number, double t) const { return interpolate(number, t, false); }

std::optional<double> Formant::bandwidth_at_time(std::size_t number, double t) const {
    return interpolate(number, t, true);
}

std::optional<double> Formant::interpolate(std::size_t number, double t, bool bandwidth) const {
    if (number == 0 || frames.empty() || !std::isfinite(t)) return std::nullopt;
    // Frame numbers from 1, as Praat counts them: the rounding of ties at
    // the ends follows from that.
    const double index = (t - x1) / dx + 1.0;
    const double nearest = std::floor(index + 0.5);
    const auto count = static_cast<double>(frames.size());
    if (!(nearest >= 1.0 && nearest <= count)) return std::nullopt;
    auto value = [&](double frame) -> std::optional<double> {
        const FormantFrame& f = frames[static_cast<std::size_t>(frame) - 1];
        if (number > f.formants.size()) return std::nullopt;
        return bandwidth ? f.formants[number - 1].bandwidth : f.formants[number - 1].frequency;
    };
    const double left = std::floor(index);
    if (left >= 1.0 && left + 1.0 <= count) {
        const auto a = value(left);
        const auto b = value(left + 1.0);
        if (a && b) return *a + (index - left) * (*b - *a);
    }
    return value(nearest);
}

Formant to_formant_burg(const Sound& sound, const FormantSettings& settings) {
    check_settings(settings);
    const double new_fs = 2.0 * settings.maximum_formant;
    // The sound itself where it has the rate already (or no samples).
    std::optional<Sound> resampled;
    if (!(std::fabs(new_fs * sound.dx() - 1.0) < 1e-6) && sound.nx() > 0) resampled.emplace(resample(sound, new_fs));
    const Sound& source = resampled ? *resampled : sound;
    const double dx = source.dx();
    const double x1 = source.x1();

    const double time_step = settings.time_step > 0.0 ? settings.time_step : settings.window_length / FRAMES_PER_WINDOW;
    const double physical = PHYSICAL_WINDOW_FACTOR * settings.window_length;
    ShortTermFrames grid = short_term_frames(source, physical, time_step, FrameCentring::sample_span);
    if (grid.count == 0 && source.nx() > 0) {
        // A sound shorter than one window still gives one frame, at its middle.
        grid.count = 1;
        grid.t1 = x1 - 0.5 * dx + 0.5 * dx * static_cast<double>(source.nx());
    }
    std::vector<double> x = resampled ? channel_mean(std::move(*resampled)) : channel_mean(sound);
    pre_emphasise(x, dx, settings.pre_emphasis_from);

    Formant result;
    result.xmin = sound.xmin();
    result.xmax = sound.xmax();
    result.dx = time_step;
    result.x1 = grid.t1;
    result.frames.resize(grid.count);

    auto nsamp = static_cast<std::size_t>(std::floor(physical / dx));
    const std::size_t half = nsamp / 2;
    nsamp = 2 * half;
    std::vector<double> window(nsamp);
    const double edge = std::exp(-12.0);
    const double imid = 0.5 * static_cast<double>(nsamp + 1);
    for (std::size_t i = 0; i < nsamp; ++i) {
        const double u = (static_cast<double>(i + 1) - imid) / static_cast<double>(nsamp + 1);
        window[i] = (std::exp(-48.0 * u * u) - edge) / (1.0 - edge);
    }
    const auto order = static_cast<std::size_t>(std::lround(2.0 * settings.max_number_of_formants));
    const auto nx = static_cast<std::ptrdiff_t>(x.size());
    std::vector<double> frame, d;
    Burg burg;
    RootFinder roots;
    for (std::size_t f = 0; f < grid.count; ++f) {
        const double t = grid.time(f);
        const auto left = static_cast<std::ptrdiff_t>(std::floor((t - x1) / dx));
        const std::ptrdiff_t first = left + 1 - static_cast<std::ptrdiff_t>(half);
        const std::ptrdiff_t start = std::max<std::ptrdiff_t>(first, 0);
        const std::ptrdiff_t end = std::min<std::ptrdiff_t>(left + 1 + static_cast<std::ptrdiff_t>(half), nx);
        frame.resize(static_cast<std::size_t>(std::max<std::ptrdiff_t>(end - start, 0)));
        double power = 0.0;
        const double* xs = x.data() + start;
        const double* ws = window.data() + (start - first);
        for (std::size_t k = 0; k < frame.size(); ++k) {
            frame[k] = xs[k] * ws[k];
            power += frame[k] * frame[k];
        }
        FormantFrame& out = result.frames[f];
        out.intensity = frame.empty() ? 0.0 : power / static_cast<double>(frame.size());
        if (burg(frame, order, d)) out.formants = roots.formants(d, 1.0 / dx, settings.maximum_formant);
    }
    return result;
}

}  // namespace phonetic_core::praat
