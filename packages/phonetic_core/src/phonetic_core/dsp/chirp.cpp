#include "phonetic_core/dsp/chirp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace phonetic_core::dsp {
namespace {

// The plain complex product, without the infinity and NaN recovery of
// std::complex's operator* (which keeps these loops from vectorising; the
// values here are finite or NaN, and NaN propagates either way).
inline cplx times(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// power[j] = |v[j]|^2 for j < n, two bins a step, which the compiler makes
// whole-register SSE2 arithmetic (it vectorises no loop of unknown length
// at -O2).
void powers(const cplx* __restrict v, double* __restrict power, std::size_t n) {
    const auto* d = reinterpret_cast<const double*>(v);
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2) {
        power[j] = d[2 * j] * d[2 * j] + d[2 * j + 1] * d[2 * j + 1];
        power[j + 1] = d[2 * j + 2] * d[2 * j + 2] + d[2 * j + 3] * d[2 * j + 3];
    }
    if (j < n) power[j] = d[2 * j] * d[2 * j] + d[2 * j + 1] * d[2 * j + 1];
}

}  // namespace

ZoomDft::ZoomDft(std::size_t n) { resize(n); }

void ZoomDft::resize(std::size_t n) {
    if (n == 0) throw std::invalid_argument("ZoomDft needs a positive length");
    n_ = n;
    full_.m = half_.m = 0;
    // Chirps of other orders are dropped: a loop over segment lengths does
    // not come back to a length.
    std::erase_if(chirps_, [n](const auto& entry) { return entry.first.second != n && entry.first.second != n / 2; });
    bins_plans_.clear();
}

namespace {

// The kernel's negative lags are rounded up to a multiple of S / kBackSteps,
// so that a few kernels serve every segment length; the kernels used last,
// at most kKernelsKept per chirp, are kept.
constexpr std::size_t kBackSteps = 64;
constexpr std::size_t kKernelsKept = 8;
// Lengths tried beyond the shortest that holds the segment and half the
// widest band.
constexpr int kLongerLengths = 4;
// Besides its FFT, each transform passes over its S points once more
// (loading the chirped segment, multiplying by the kernel), in the units of
// complex_fft_cost.
constexpr double kPointNs = 1.0;

// exp(-i pi q / m) for q <= m / 2.
cplx first_quadrant_root(std::size_t q, std::size_t m) {
    // cos and sin of one angle, which the compiler makes one sincos call.
    const double angle = -std::numbers::pi * static_cast<double>(q) / static_cast<double>(m);
    return {std::cos(angle), std::sin(angle)};
}

// exp(-i pi q / m) for q < 2m, from the first quadrant exactly by symmetry:
// w[m - q] = -conj(w[q]) and w[2m - q] = conj(w[q]).
cplx root(std::size_t q, std::size_t m) {
    if (q > m) return std::conj(root(2 * m - q, m));
    if (2 * q > m) return -std::conj(first_quadrant_root(m - q, m));
    return first_quadrant_root(q, m);
}

}  // namespace

const std::vector<cplx>& ZoomDft::roots(std::size_t m) {
    Roots& r = m == n_ ? full_ : half_;
    if (r.m == m) return r.w;
    // The values of root(q, m), the first quadrant's computed once.
    r.m = m;
    r.w.resize(2 * m);
    for (std::size_t q = 0; 2 * q <= m; ++q) r.w[q] = first_quadrant_root(q, m);
    for (std::size_t q = m / 2 + 1; q <= m; ++q) r.w[q] = -std::conj(r.w[m - q]);
    for (std::size_t q = m + 1; q < 2 * m; ++q) r.w[q] = std::conj(r.w[2 * m - q]);
    return r.w;
}

const std::vector<cplx>* ZoomDft::roots_for(std::size_t m, std::size_t s) {
    // The table's first quadrant costs m / 2 + 1 sines, a chirp of s points
    // or its twist factors at most s; a table already made costs none.
    const Roots& made = m == n_ ? full_ : half_;
    return m / 2 < s || made.m == m ? &roots(m) : nullptr;
}

ZoomDft::Transform& ZoomDft::transform(std::size_t s) {
    Transform& t = transforms_[s];
    if (!t.forward) {
        t.forward = std::make_unique<ComplexFft>(s);
        t.backward = std::make_unique<ComplexFft>(s);
    }
    return t;
}

ZoomDft::Chirp& ZoomDft::chirp(std::size_t m, std::size_t s) {
    Chirp& c = chirps_[{s, m}];
    if (!c.chirp.empty()) return c;
    c.chirp.resize(s);
    const std::vector<cplx>* table = roots_for(m, s);
    // j^2 modulo 2m, stepped exactly: (j + 1)^2 = j^2 + 2j + 1.
    const std::size_t period = 2 * m;
    std::size_t q = 0, step = 1 % period;
    for (std::size_t j = 0; j < s; ++j) {
        c.chirp[j] = table ? (*table)[q] : root(q, m);
        q += step;
        if (q >= period) q -= period;
        step += 2;
        if (step >= period) step -= period;
    }
    c.kernels.reserve(kKernelsKept);
    return c;
}

const ZoomDft::Kernel& ZoomDft::kernel(Transform& t, Chirp& c, std::size_t back) {
    ++c.uses;
    for (Kernel& k : c.kernels) {
        if (k.back == back) {
            k.last_use = c.uses;
            return k;
        }
    }
    // A new kernel, in place of the one used longest ago once enough are kept.
    Kernel& k = c.kernels.size() < kKernelsKept
                    ? c.kernels.emplace_back()
                    : *std::min_element(c.kernels.begin(), c.kernels.end(),
                                        [](const Kernel& a, const Kernel& b) { return a.last_use < b.last_use; });
    k.back = back;
    k.last_use = c.uses;
    // conj(chirp[|d|]) at every lag d = m - j of the circular convolution:
    // lags 0 .. s - back - 1 forward, -1 .. -back wrapped. The inverse
    // transform's 1/s is folded in here.
    const std::size_t s = c.chirp.size();
    ComplexFft& fft = *t.forward;
    auto v = fft.input();
    for (std::size_t d = 0; d < s - back; ++d) v[d] = std::conj(c.chirp[d]);
    for (std::size_t d = 1; d <= back; ++d) v[s - d] = std::conj(c.chirp[d]);
    t.dirty = s;
    fft.execute_forward();
    const double scale = 1.0 / static_cast<double>(s);
    k.real_pairs.resize(2 * s);
    k.imag_pairs.resize(2 * s);
    for (std::size_t p = 0; p < s; ++p) {
        const cplx value = fft.output()[p] * scale;
        k.real_pairs[2 * p] = k.real_pairs[2 * p + 1] = value.real();
        k.imag_pairs[2 * p] = -value.imag();
        k.imag_pairs[2 * p + 1] = value.imag();
    }
    return k;
}

bool ZoomDft::plan_for(std::size_t s, std::size_t len, std::span<const BinBand> bands, Plan& plan) {
    const std::size_t step = std::max<std::size_t>(1, s / kBackSteps);
    const std::size_t back = len <= 1 ? 0 : (len - 1 + step - 1) / step * step;
    if (len > s || back >= s) return false;
    const std::size_t cap = s - back;
    // A window starting at a multiple of `align` is a whole shift of the
    // forward transform.
    const std::size_t align = plan.m / std::gcd(plan.m, s);
    const auto aligned = [align](std::size_t k) { return k - k % align; };

    plan.s = s;
    plan.back = back;
    plan.windows.clear();
    // Windows are laid from the lowest bin up, each from the first bin that
    // no window holds yet, so every bin below `covered` that a band needs
    // is held.
    std::size_t covered = 0, shifted = 0, unshifted = 0;
    for (const std::size_t b : order_) {
        const std::size_t end = bands[b].k0 + bands[b].count;
        for (std::size_t u = std::max(bands[b].k0, covered); u < end; u = covered) {
            const std::size_t a = aligned(u);
            bool shift = false;
            if (end <= a + cap) {
                shift = true;
            } else if (end - u <= cap) {
                // One unshifted window (a forward and an inverse transform)
                // holds the rest; a shifted one costs no more only if a
                // second shifted window holds what it leaves.
                shift = a + cap > u && end <= aligned(a + cap) + cap;
            } else {
                shift = a + cap > u;
            }
            const std::size_t start = shift ? a : u;
            plan.windows.push_back({start, shift});
            ++(shift ? shifted : unshifted);
            covered = start + cap;
        }
    }
    const std::size_t transforms = shifted + (shifted > 0 ? 1 : 0) + 2 * unshifted;
    plan.cost = static_cast<double>(transforms) * (complex_fft_cost(s) + static_cast<double>(s) * kPointNs);
    return true;
}

void ZoomDft::make_plan(std::size_t m, std::size_t len, std::span<const BinBand> bands, Plan& plan) {
    order_.clear();
    std::size_t widest = 0;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        if (bands[b].count == 0) continue;
        if (bands[b].k0 >= m || bands[b].count > m) throw std::invalid_argument("ZoomDft: band outside the transform");
        order_.push_back(b);
        widest = std::max(widest, bands[b].count);
    }
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return bands[a].k0 < bands[b].k0; });
    // The shortest transform that holds the segment and half the widest
    // band, or one of the next few lengths if it costs less.
    plan.m = candidate_.m = m;
    std::size_t s = next_fast_fft_length(len + (widest + 1) / 2);
    while (!plan_for(s, len, bands, plan)) s = next_fast_fft_length(s + 1);
    for (int i = 0; i < kLongerLengths; ++i) {
        s = next_fast_fft_length(s + 1);
        if (plan_for(s, len, bands, candidate_) && candidate_.cost < plan.cost) std::swap(plan, candidate_);
    }
}

const ZoomDft::Plan& ZoomDft::band_plan(std::size_t len, std::span<const BinBand> bands) {
    const auto same = [](const BinBand& a, const BinBand& b) { return a.k0 == b.k0 && a.count == b.count; };
    if (plan_.m != n_ || planned_len_ != len || !std::equal(bands.begin(), bands.end(), planned_bands_.begin(),
                                                            planned_bands_.end(), same)) {
        make_plan(n_, len, bands, plan_);
        planned_len_ = len;
        planned_bands_.assign(bands.begin(), bands.end());
    }
    return plan_;
}

double ZoomDft::cost(std::size_t len, std::span<const BinBand> bands) { return band_plan(len, bands).cost; }

namespace {

inline cplx chirped(double x, cplx w) { return x * w; }
inline cplx chirped(cplx x, cplx w) { return times(x, w); }

// y[p] = a[p] k[p] for p < n, the kernel's bins from real_pairs and
// imag_pairs at 2p: (re a re k - im a im k, im a re k + re a im k), as
// times() gives them, in the form the compiler makes whole-register SSE2
// arithmetic of.
void multiply(const cplx* __restrict a, const double* __restrict real_pairs, const double* __restrict imag_pairs,
              cplx* __restrict y, std::size_t n) {
    const auto* pa = reinterpret_cast<const double*>(a);
    auto* py = reinterpret_cast<double*>(y);
    // Two bins a step, which halves the loop's own instructions.
    const auto bin = [&](std::size_t p) {
        py[2 * p] = pa[2 * p] * real_pairs[2 * p] + pa[2 * p + 1] * imag_pairs[2 * p];
        py[2 * p + 1] = pa[2 * p + 1] * real_pairs[2 * p + 1] + pa[2 * p] * imag_pairs[2 * p + 1];
    };
    std::size_t p = 0;
    for (; p + 2 <= n; p += 2) {
        bin(p);
        bin(p + 1);
    }
    if (p < n) bin(p);
}

}  // namespace

template <class Sample, class Emit>
void ZoomDft::zoom(std::span<const Sample> x, const Plan& plan, std::span<const BinBand> bands, const Emit& emit) {
    if (plan.windows.empty()) return;
    const std::size_t m = plan.m;
    const std::size_t s = plan.s;
    const std::size_t cap = s - plan.back;
    Transform& t = transform(s);
    Chirp& c = chirp(m, s);
    const Kernel& k = kernel(t, c, plan.back);
    const std::size_t align = m / std::gcd(m, s);
    const std::size_t shift_unit = s / std::gcd(m, s);

    // x[j] exp(-2 pi i k0 j / m) chirp[j] into the forward input; the
    // twiddle index k0 j mod m is stepped, not divided out, for every
    // sample, and the factors are kept for the next segment of the length.
    const auto load = [&](std::size_t k0) {
        auto in = t.forward->input();
        if (k0 == 0) {
            for (std::size_t j = 0; j < x.size(); ++j) in[j] = chirped(x[j], c.chirp[j]);
        } else {
            if (c.twisted_k0 != k0 || c.twisted.size() < x.size()) {
                c.twisted_k0 = k0;
                c.twisted.resize(x.size());
                // One loop for each source of the roots, with no test per
                // sample.
                const auto twist = [&](const auto& root_at) {
                    std::size_t r = 0;
                    for (std::size_t j = 0; j < x.size(); ++j) {
                        c.twisted[j] = times(root_at(2 * r), c.chirp[j]);
                        r += k0;
                        if (r >= m) r -= m;
                    }
                };
                if (const std::vector<cplx>* table = roots_for(m, s)) {
                    twist([w = table->data()](std::size_t q) { return w[q]; });
                } else {
                    twist([m](std::size_t q) { return root(q, m); });
                }
            }
            for (std::size_t j = 0; j < x.size(); ++j) in[j] = chirped(x[j], c.twisted[j]);
        }
        if (t.dirty > x.size()) {
            std::fill(in.begin() + static_cast<std::ptrdiff_t>(x.size()), in.begin() + static_cast<std::ptrdiff_t>(t.dirty),
                      cplx());
        }
        t.dirty = x.size();
        t.forward->execute_forward();
    };

    // The shifted windows first: they all read the one forward transform,
    // which the others overwrite.
    bool loaded = false;
    for (const bool shifted : {true, false}) {
        for (const Window& win : plan.windows) {
            if (win.shifted != shifted) continue;
            if (!shifted || !loaded) load(shifted ? 0 : win.start % m);
            loaded = shifted;
            const cplx* a = t.forward->output().data();
            cplx* y = t.backward->input().data();
            const std::size_t shift = shifted ? win.start / align * shift_unit % s : 0;
            multiply(a + shift, k.real_pairs.data(), k.imag_pairs.data(), y, s - shift);
            multiply(a, k.real_pairs.data() + 2 * (s - shift), k.imag_pairs.data() + 2 * (s - shift), y + (s - shift),
                     shift);
            t.backward->execute_backward();
            const cplx* v = t.backward->output().data();
            for (std::size_t b = 0; b < bands.size(); ++b) {
                const std::size_t lo = std::max(bands[b].k0, win.start);
                const std::size_t hi = std::min(bands[b].k0 + bands[b].count, win.start + cap);
                if (lo < hi) emit(b, lo - bands[b].k0, v + (lo - win.start), c.chirp.data() + (lo - win.start), hi - lo);
            }
        }
    }
}

void ZoomDft::band_powers(std::span<const double> x, std::span<const BinBand> bands,
                          std::vector<std::vector<double>>& out) {
    if (x.size() > n_) throw std::invalid_argument("ZoomDft: segment longer than the transform");
    for (const BinBand& band : bands) {
        if (band.k0 + band.count > n_) throw std::invalid_argument("ZoomDft: band outside the transform");
    }
    const Plan& plan = band_plan(x.size(), bands);
    out.resize(bands.size());
    for (std::size_t b = 0; b < bands.size(); ++b) out[b].resize(bands[b].count);
    zoom(x, plan, bands, [&](std::size_t b, std::size_t from, const cplx* v, const cplx*, std::size_t count) {
        powers(v, out[b].data() + from, count);
    });
}

const ZoomDft::BinsPlan& ZoomDft::bins_plan(std::size_t len, const BinBand& band) {
    BinsPlan& entry = bins_plans_[{len, band.k0, band.count}];
    if (entry.plan.m != 0) return entry;
    make_plan(n_, len, std::span(&band, 1), entry.plan);
    const std::size_t half = n_ / 2;
    if (n_ % 2 != 0 || band.count == 0) return entry;
    // X[k] needs Z at k and at -k (mod n/2): two runs of `count` bins, read
    // as one band where they meet or overlap (round the end of the order).
    std::vector<BinBand> pair_bands;
    if (band.count >= half) {
        pair_bands.push_back({0, half});
    } else {
        const std::size_t a = band.k0 % half;
        const std::size_t b = (half - (band.k0 + band.count - 1) % half) % half;
        const std::size_t a_to_b = (b + half - a) % half;
        const std::size_t b_to_a = (a + half - b) % half;
        if (a_to_b <= band.count) {
            pair_bands.push_back({a, std::min(half, a_to_b + band.count)});
        } else if (b_to_a <= band.count) {
            pair_bands.push_back({b, std::min(half, b_to_a + band.count)});
        } else {
            pair_bands.push_back({a, band.count});
            pair_bands.push_back({b, band.count});
        }
        if (pair_bands.front().count == half) pair_bands.front().k0 = 0;
    }
    make_plan(half, (len + 1) / 2, pair_bands, packed_);
    if (packed_.cost < entry.plan.cost) {
        std::swap(entry.plan, packed_);
        entry.pair_bands = std::move(pair_bands);
        entry.packed = true;
    }
    return entry;
}

namespace {

// Where transform_bins puts bin q: the complex bin, or its real part alone
// (the imaginary part is then never computed).
struct ComplexBins {
    double* d;
    void operator()(std::size_t q, double re, double im) const {
        d[2 * q] = re;
        d[2 * q + 1] = im;
    }
};
struct RealParts {
    double* d;
    void operator()(std::size_t q, double re, double) const { d[q] = re; }
};

}  // namespace

template <class Store>
void ZoomDft::transform_bins(std::span<const double> x, std::size_t k0, std::size_t count, const Store& store) {
    const BinBand band{k0, count};
    const BinsPlan& plan = bins_plan(x.size(), band);
    if (!plan.packed) {
        zoom(x, plan.plan, std::span(&band, 1),
             [&](std::size_t, std::size_t from, const cplx* v, const cplx* factor, std::size_t n) {
                 for (std::size_t j = 0; j < n; ++j) {
                     const cplx value = times(factor[j], v[j]);
                     store(from + j, value.real(), value.imag());
                 }
             });
        return;
    }
    // Z, the n/2-point DFT of z[j] = x[2j] + i x[2j+1], holds the spectra E
    // of the even and O of the odd samples: E[k] = (Z[k] + conj Z[-k]) / 2,
    // O[k] = (Z[k] - conj Z[-k]) / 2i, and X[k] = E[k] + exp(-2 pi i k / n) O[k].
    const std::size_t half = n_ / 2;
    // z holds x's doubles in order (a complex number is its real and
    // imaginary part), an odd last sample with imaginary part 0.
    pairs_.resize((x.size() + 1) / 2);
    std::memcpy(static_cast<void*>(pairs_.data()), x.data(), x.size() / 2 * sizeof(cplx));
    if (x.size() % 2 != 0) pairs_.back() = {x.back(), 0.0};
    // exp(-2 pi i k / n), taken before the transform, whose twist factors
    // then read the same table.
    const double* wd = reinterpret_cast<const double*>(roots(half).data()) + 2 * k0;
    // Z by its index, from the bands that hold it.
    z_.resize(half);
    zoom(std::span<const cplx>(pairs_), plan.plan, plan.pair_bands,
         [&](std::size_t b, std::size_t from, const cplx* v, const cplx* factor, std::size_t n) {
             // Bins from index `at` on, wrapping round the end of Z.
             const std::size_t at = (plan.pair_bands[b].k0 + from) % half;
             const std::size_t before_end = std::min(n, half - at);
             for (std::size_t j = 0; j < before_end; ++j) z_[at + j] = times(factor[j], v[j]);
             for (std::size_t j = before_end; j < n; ++j) z_[j - before_end] = times(factor[j], v[j]);
         });
    // In real arithmetic on the arrays' doubles: std::complex temporaries
    // here would go through memory on every step.
    const double* zd = reinterpret_cast<const double*>(z_.data());
    // E[k] and O[k] from Z[k] and conj Z[-k], for k < n/2.
    struct Split {
        double even_re, even_im, odd_re, odd_im;
    };
    const auto split = [zd, half](std::size_t k) {
        const std::size_t mirror = k == 0 ? 0 : half - k;
        const double ar = zd[2 * k], ai = zd[2 * k + 1];              // Z[k]
        const double br = zd[2 * mirror], bi = -zd[2 * mirror + 1];  // conj Z[-k]
        return Split{0.5 * (ar + br), 0.5 * (ai + bi), 0.5 * (ai - bi), -0.5 * (ar - br)};
    };
    if (k0 == 0 && count <= half + 1) {
        // Bins k and n/2 - k from the same E[k] and t = exp(-2 pi i k / n)
        // O[k]: X[k] = E[k] + t and X[n/2 - k] = conj(E[k] - t), since
        // E[n/2 - k] = conj E[k], O[n/2 - k] = conj O[k] and the root of
        // n/2 - k is -conj of that of k, all exactly.
        const std::size_t last = count <= half / 2 ? count : half / 2 + 1;
        for (std::size_t k = 0; k < last; ++k) {
            const Split s = split(k);
            const double wr = wd[2 * k], wi = wd[2 * k + 1];
            const double tr = wr * s.odd_re - wi * s.odd_im, ti = wr * s.odd_im + wi * s.odd_re;
            store(k, s.even_re + tr, s.even_im + ti);
            const std::size_t other = half - k;
            if (other < count && other != k) store(other, s.even_re - tr, -(s.even_im - ti));
        }
        return;
    }
    std::size_t i = k0 % half;  // k mod n/2
    for (std::size_t q = 0; q < count; ++q) {
        const Split s = split(i);
        const double wr = wd[2 * q], wi = wd[2 * q + 1];
        store(q, s.even_re + (wr * s.odd_re - wi * s.odd_im), s.even_im + (wr * s.odd_im + wi * s.odd_re));
        if (++i == half) i = 0;
    }
}

void ZoomDft::bins(std::span<const double> x, std::size_t k0, std::size_t count, std::vector<cplx>& out) {
    if (k0 + count > n_ || x.size() > n_) throw std::invalid_argument("ZoomDft: band or segment outside the transform");
    out.resize(count);
    transform_bins(x, k0, count, ComplexBins{reinterpret_cast<double*>(out.data())});
}

void ZoomDft::half_spectrum(std::span<const double> x, std::vector<cplx>& out) {
    bins(x, 0, n_ / 2 + 1, out);
}

void ZoomDft::real_bins(std::span<const double> x, std::size_t count, std::vector<double>& out) {
    if (count > n_ / 2 + 1 || x.size() > n_) throw std::invalid_argument("ZoomDft: band or segment outside the transform");
    // Re X[k] = sum of x[j] cos(2 pi j k / n): x[j] and x[n - j] share their
    // cosine.
    // The sums are taken for 0 < j < n - j with n - j inside x.
    folded_.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(std::min(x.size(), n_ / 2 + 1)));
    const std::size_t pairs_end = std::min(folded_.size(), (n_ + 1) / 2);
    for (std::size_t j = std::max<std::size_t>(1, n_ + 1 - x.size()); j < pairs_end; ++j) folded_[j] += x[n_ - j];
    out.resize(count);
    transform_bins(folded_, 0, count, RealParts{out.data()});
}

void ZoomDft::even_bins(std::span<const double> half, std::size_t count, std::vector<double>& out) {
    if (count > n_ / 2 + 1 || half.size() > n_ / 2 + 1) {
        throw std::invalid_argument("ZoomDft: band or segment outside the transform");
    }
    // Points 0 < j < n - j stand for themselves and their mirror.
    folded_.assign(half.begin(), half.end());
    const std::size_t pairs_end = std::min(folded_.size(), (n_ + 1) / 2);
    for (std::size_t j = 1; j < pairs_end; ++j) folded_[j] *= 2.0;
    out.resize(count);
    transform_bins(folded_, 0, count, RealParts{out.data()});
}

void magnitudes(std::span<const cplx> bins, std::vector<double>& out) {
    out.resize(bins.size());
    for (std::size_t i = 0; i < bins.size(); ++i) out[i] = std::sqrt(std::norm(bins[i]));
}

}  // namespace phonetic_core::dsp
