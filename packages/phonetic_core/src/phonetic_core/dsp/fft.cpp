#include "phonetic_core/dsp/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace phonetic_core::dsp {
namespace {

enum class Kind {
    r2c,
    c2r,
    c2c_forward,
    c2c_backward,
    r2c_in_place,
    c2r_in_place,
    c2c_forward_in_place,
    c2c_backward_in_place,
};

// Plans are created once per (kind, n) and never destroyed: executing a plan
// on new arrays is thread-safe in FFTW, planning is not.
fftw_plan cached_plan(Kind kind, std::size_t n) {
    static std::mutex mutex;
    static std::map<std::pair<Kind, std::size_t>, fftw_plan> plans;
    std::lock_guard lock(mutex);
    auto key = std::make_pair(kind, n);
    if (auto it = plans.find(key); it != plans.end()) return it->second;

    const int len = static_cast<int>(n);
    double* r = fftw_alloc_real(n + 2);
    fftw_complex* c = fftw_alloc_complex(n + 1);
    fftw_complex* c2 = fftw_alloc_complex(n);
    if (!r || !c || !c2) {
        fftw_free(r);
        fftw_free(c);
        fftw_free(c2);
        throw std::bad_alloc();
    }
    fftw_plan plan = nullptr;
    switch (kind) {
        case Kind::r2c: plan = fftw_plan_dft_r2c_1d(len, r, c, FFTW_ESTIMATE); break;
        case Kind::c2r: plan = fftw_plan_dft_c2r_1d(len, c, r, FFTW_ESTIMATE); break;
        // Complex transforms keep their input (ComplexFft::execute_forward
        // relies on it).
        case Kind::c2c_forward:
            plan = fftw_plan_dft_1d(len, c, c2, FFTW_FORWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
            break;
        case Kind::c2c_backward:
            plan = fftw_plan_dft_1d(len, c, c2, FFTW_BACKWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
            break;
        case Kind::c2c_forward_in_place: plan = fftw_plan_dft_1d(len, c, c, FFTW_FORWARD, FFTW_ESTIMATE); break;
        case Kind::c2c_backward_in_place: plan = fftw_plan_dft_1d(len, c, c, FFTW_BACKWARD, FFTW_ESTIMATE); break;
        case Kind::r2c_in_place:
            plan = fftw_plan_dft_r2c_1d(len, r, reinterpret_cast<fftw_complex*>(r), FFTW_ESTIMATE);
            break;
        case Kind::c2r_in_place:
            plan = fftw_plan_dft_c2r_1d(len, reinterpret_cast<fftw_complex*>(r), r, FFTW_ESTIMATE);
            break;
    }
    fftw_free(r);
    fftw_free(c);
    fftw_free(c2);
    if (!plan) throw std::runtime_error("FFT plan could not be created");
    plans.emplace(key, plan);
    return plan;
}

template <class T>
struct FftwBuffer {
    explicit FftwBuffer(std::size_t count) : ptr(static_cast<T*>(fftw_malloc(sizeof(T) * std::max<std::size_t>(count, 1)))) {
        if (!ptr) throw std::bad_alloc();
    }
    ~FftwBuffer() { fftw_free(ptr); }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    T* ptr;
};

void check_length(std::size_t n) {
    if (n == 0) throw std::invalid_argument("FFT length must be positive");
    if (n > static_cast<std::size_t>(1) << 30) throw std::invalid_argument("FFT length too large");
}

void check_within(std::size_t n, std::size_t capacity) {
    if (n > capacity) throw std::invalid_argument("FFT length beyond the buffer's capacity");
}

std::vector<cplx> complex_transform(std::span<const cplx> x, std::size_t n, bool inverse) {
    check_length(n);
    FftwBuffer<fftw_complex> in(n), out(n);
    const std::size_t m = std::min(n, x.size());
    std::memcpy(in.ptr, x.data(), m * sizeof(fftw_complex));
    std::memset(in.ptr + m, 0, (n - m) * sizeof(fftw_complex));
    fftw_execute_dft(cached_plan(inverse ? Kind::c2c_backward : Kind::c2c_forward, n), in.ptr, out.ptr);
    std::vector<cplx> result(n);
    std::memcpy(static_cast<void*>(result.data()), out.ptr, n * sizeof(fftw_complex));
    if (inverse) {
        const double scale = 1.0 / static_cast<double>(n);
        for (cplx& v : result) v *= scale;
    }
    return result;
}

}  // namespace

bool is_fast_fft_length(std::size_t n) {
    if (n == 0) return false;
    while (n % 2 == 0) n /= 2;
    return n == 1 || n == 5;
}

std::size_t next_fast_fft_length(std::size_t n) {
    std::size_t p = 1;
    while (p < n) {
        if (p >= 4 && p / 4 * 5 >= n) return p / 4 * 5;
        p *= 2;
    }
    return p;
}

double complex_fft_cost(std::size_t n) {
    // {length, ns}: powers of two from 8 with 5 * 2^k between them. Beyond
    // the cache sizes the time per point keeps rising.
    static constexpr std::pair<std::size_t, double> kMeasured[] = {
        {8, 11},         {10, 13},        {16, 24},        {20, 29},        {32, 44},          {40, 50},
        {64, 63},        {80, 106},       {128, 138},      {160, 174},      {256, 284},        {320, 383},
        {512, 616},      {640, 849},      {1024, 1668},    {1280, 2184},    {2048, 3927},      {2560, 5477},
        {4096, 13914},   {5120, 22223},   {8192, 45296},   {10240, 48350},  {16384, 94087},    {20480, 108721},
        {32768, 203911}, {40960, 221911},
    };
    // Beyond the table: n log2 n times its last cost per point.
    constexpr double kLargeNsPerPointLog = 0.42;
    for (const auto& [length, ns] : kMeasured) {
        if (length >= n) return ns;
    }
    const double points = static_cast<double>(n);
    return kLargeNsPerPointLog * points * std::log2(points);
}

std::vector<cplx> rfft(std::span<const double> x, std::size_t n) {
    RealFft plan(n);
    std::vector<cplx> out(plan.bins());
    plan.forward(x, out);
    return out;
}

std::vector<double> irfft(std::span<const cplx> bins, std::size_t n) {
    RealFft plan(n);
    std::vector<double> out(n);
    plan.inverse(bins, out);
    return out;
}

std::vector<cplx> fft(std::span<const cplx> x, std::size_t n) { return complex_transform(x, n, false); }
std::vector<cplx> ifft(std::span<const cplx> x, std::size_t n) { return complex_transform(x, n, true); }

RealFft::RealFft(std::size_t n) : n_(n) {
    check_length(n);
    // Each plan is made on first use: planning a long or odd length costs
    // more than many transforms, most loops only go forward and some
    // (an inverse transform of a given spectrum) only go back.
    real_ = fftw_alloc_real(n);
    spectrum_ = fftw_alloc_complex(n / 2 + 1);
    if (!real_ || !spectrum_) {
        fftw_free(real_);
        fftw_free(spectrum_);
        throw std::bad_alloc();
    }
}

RealFft::~RealFft() {
    fftw_free(real_);
    fftw_free(spectrum_);
}

void RealFft::forward(std::span<const double> x, std::span<cplx> out) {
    if (out.size() < bins()) throw std::invalid_argument("FFT output too short");
    const std::size_t m = std::min(n_, x.size());
    std::memcpy(real_, x.data(), m * sizeof(double));
    std::fill(real_ + m, real_ + n_, 0.0);
    forward();
    std::memcpy(static_cast<void*>(out.data()), spectrum_, bins() * sizeof(fftw_complex));
}

void RealFft::forward() {
    if (forward_plan_ == nullptr) forward_plan_ = cached_plan(Kind::r2c, n_);
    // FFTW keeps the input of out-of-place r2c transforms by default.
    fftw_execute_dft_r2c(static_cast<fftw_plan>(const_cast<void*>(forward_plan_)), real_,
                         static_cast<fftw_complex*>(spectrum_));
}

void RealFft::inverse(std::span<const cplx> in, std::span<double> out) {
    if (out.size() < n_) throw std::invalid_argument("FFT output too short");
    auto* spec = static_cast<fftw_complex*>(spectrum_);
    const std::size_t m = std::min(bins(), in.size());
    std::memcpy(spec, in.data(), m * sizeof(fftw_complex));
    std::memset(spec + m, 0, (bins() - m) * sizeof(fftw_complex));
    inverse();
    std::memcpy(out.data(), real_, n_ * sizeof(double));
}

void RealFft::inverse() {
    auto* spec = static_cast<fftw_complex*>(spectrum_);
    // The transform of a real signal has a real DC bin and, for even n, a real
    // Nyquist bin.
    spec[0][1] = 0.0;
    if (n_ % 2 == 0) spec[n_ / 2][1] = 0.0;
    if (inverse_plan_ == nullptr) inverse_plan_ = cached_plan(Kind::c2r, n_);
    // c2r overwrites its input, which is our own buffer.
    fftw_execute_dft_c2r(static_cast<fftw_plan>(const_cast<void*>(inverse_plan_)), spec, real_);
    const double scale = 1.0 / static_cast<double>(n_);
    for (std::size_t i = 0; i < n_; ++i) real_[i] *= scale;
}

InPlaceRealFft::InPlaceRealFft(std::size_t capacity) : capacity_(capacity) {
    check_length(capacity);
    // Room for the bins of the longest transform: 2 (n / 2 + 1) doubles.
    buffer_ = fftw_alloc_real(2 * (capacity / 2 + 1));
    if (!buffer_) throw std::bad_alloc();
}

InPlaceRealFft::~InPlaceRealFft() { fftw_free(buffer_); }

std::span<double> InPlaceRealFft::samples(std::size_t n) {
    check_within(n, capacity_);
    return {buffer_, n};
}

std::span<cplx> InPlaceRealFft::bins(std::size_t n) {
    check_within(n, capacity_);
    return {reinterpret_cast<cplx*>(buffer_), n / 2 + 1};
}

// An even length's real transform as the complex transform of half its
// length: the samples read as h = n / 2 complex values z[j] = x[2j] + i x[2j+1]
// are exactly the buffer's layout, and their transform Z gives the bins of
// the even and the odd samples, E[k] = (Z[k] + conj Z[h-k]) / 2 and
// O[k] = (Z[k] - conj Z[h-k]) / 2i, from which X[k] = E[k] + w^k O[k] and
// X[h-k] = conj(E[k] - w^k O[k]) with w = exp(-2 pi i / n). FFTW's complex
// plans of a length keep far smaller tables than its real plans of twice
// that length (for 2^20 points, the forward and inverse plans about 1 MB
// against 17 MB), and a long transform's tables are fresh memory that a
// process pays for once.
//
// w^k for the k < count of one length n, each the product of a coarse and a
// fine root computed directly, so within a few units in the last place.
class HalfLengthRoots {
public:
    HalfLengthRoots(std::size_t n, std::size_t count) {
        while ((std::size_t{1} << (2 * shift_)) < count) ++shift_;
        const std::size_t fine = std::size_t{1} << shift_;
        fine_.resize(2 * fine);
        coarse_.resize(2 * (count / fine + 1));
        auto root = [n](std::size_t k, double* out) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
            out[0] = std::cos(angle);
            out[1] = std::sin(angle);
        };
        for (std::size_t r = 0; r < fine; ++r) root(r, &fine_[2 * r]);
        for (std::size_t j = 0; 2 * j < coarse_.size(); ++j) root(j * fine, &coarse_[2 * j]);
    }
    // w^k as (re, im).
    void at(std::size_t k, double& re, double& im) const {
        const double* c = &coarse_[2 * (k >> shift_)];
        const double* f = &fine_[2 * (k & ((std::size_t{1} << shift_) - 1))];
        re = c[0] * f[0] - c[1] * f[1];
        im = c[0] * f[1] + c[1] * f[0];
    }

private:
    std::size_t shift_ = 0;
    std::vector<double> fine_;
    std::vector<double> coarse_;
};

void InPlaceRealFft::forward(std::size_t n) {
    check_length(n);
    check_within(n, capacity_);
    auto* bins = reinterpret_cast<fftw_complex*>(buffer_);
    if (n % 2 != 0) {
        fftw_execute_dft_r2c(cached_plan(Kind::r2c_in_place, n), buffer_, bins);
        return;
    }
    const std::size_t h = n / 2;
    fftw_execute_dft(cached_plan(Kind::c2c_forward_in_place, h), bins, bins);
    double* z = buffer_;
    const double z0re = z[0], z0im = z[1];
    z[0] = z0re + z0im;
    z[1] = 0.0;
    z[2 * h] = z0re - z0im;
    z[2 * h + 1] = 0.0;
    const HalfLengthRoots w(n, h / 2 + 1);
    for (std::size_t k = 1; 2 * k < h; ++k) {
        double* a = z + 2 * k;
        double* b = z + 2 * (h - k);
        // E = (Z[k] + conj Z[h-k]) / 2, O = (Z[k] - conj Z[h-k]) / 2i.
        const double e_re = 0.5 * (a[0] + b[0]), e_im = 0.5 * (a[1] - b[1]);
        const double o_re = 0.5 * (a[1] + b[1]), o_im = -0.5 * (a[0] - b[0]);
        double w_re, w_im;
        w.at(k, w_re, w_im);
        const double t_re = w_re * o_re - w_im * o_im, t_im = w_re * o_im + w_im * o_re;
        a[0] = e_re + t_re;
        a[1] = e_im + t_im;
        b[0] = e_re - t_re;
        b[1] = -(e_im - t_im);
    }
    // At k = h / 2 the pair is one bin, and w^k = -i: X = conj Z.
    if (h % 2 == 0) z[h + 1] = -z[h + 1];
}

void InPlaceRealFft::inverse(std::size_t n) {
    check_length(n);
    check_within(n, capacity_);
    auto* bins = reinterpret_cast<fftw_complex*>(buffer_);
    // As in RealFft::inverse: the DC bin and an even length's Nyquist bin are real.
    bins[0][1] = 0.0;
    if (n % 2 != 0) {
        fftw_execute_dft_c2r(cached_plan(Kind::c2r_in_place, n), bins, buffer_);
        const double scale = 1.0 / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) buffer_[i] *= scale;
        return;
    }
    // The steps of forward() backwards: Z[k] = E[k] + i O[k], with
    // E[k] = (X[k] + conj X[h-k]) / 2 and O[k] = (X[k] - conj X[h-k]) / 2 w^k,
    // whose inverse complex transform is h (x[2j] + i x[2j+1]).
    const std::size_t h = n / 2;
    double* z = buffer_;
    const double x0 = z[0], xh = z[2 * h];
    z[0] = 0.5 * (x0 + xh);
    z[1] = 0.5 * (x0 - xh);
    const HalfLengthRoots w(n, h / 2 + 1);
    for (std::size_t k = 1; 2 * k < h; ++k) {
        double* a = z + 2 * k;
        double* b = z + 2 * (h - k);
        const double e_re = 0.5 * (a[0] + b[0]), e_im = 0.5 * (a[1] - b[1]);
        const double d_re = 0.5 * (a[0] - b[0]), d_im = 0.5 * (a[1] + b[1]);
        double w_re, w_im;
        w.at(k, w_re, w_im);
        // O = D conj(w^k), as |w^k| = 1.
        const double o_re = d_re * w_re + d_im * w_im, o_im = d_im * w_re - d_re * w_im;
        a[0] = e_re - o_im;
        a[1] = e_im + o_re;
        b[0] = e_re + o_im;
        b[1] = o_re - e_im;
    }
    if (h % 2 == 0) z[h + 1] = -z[h + 1];
    fftw_execute_dft(cached_plan(Kind::c2c_backward_in_place, h), bins, bins);
    const double scale = 1.0 / static_cast<double>(h);
    for (std::size_t i = 0; i < n; ++i) buffer_[i] *= scale;
}

ComplexFft::ComplexFft(std::size_t n) : n_(n) {
    check_length(n);
    forward_plan_ = cached_plan(Kind::c2c_forward, n);
    inverse_plan_ = cached_plan(Kind::c2c_backward, n);
    in_ = fftw_alloc_complex(n);
    out_ = fftw_alloc_complex(n);
    if (!in_ || !out_) {
        fftw_free(in_);
        fftw_free(out_);
        throw std::bad_alloc();
    }
}

ComplexFft::~ComplexFft() {
    fftw_free(in_);
    fftw_free(out_);
}

void ComplexFft::forward(std::span<const cplx> in, std::span<cplx> out) { run(forward_plan_, in, out); }

void ComplexFft::inverse(std::span<const cplx> in, std::span<cplx> out) {
    run(inverse_plan_, in, out);
    const double scale = 1.0 / static_cast<double>(n_);
    for (std::size_t i = 0; i < n_; ++i) out[i] *= scale;
}

void ComplexFft::execute_forward() {
    fftw_execute_dft(static_cast<fftw_plan>(const_cast<void*>(forward_plan_)), static_cast<fftw_complex*>(in_),
                     static_cast<fftw_complex*>(out_));
}

void ComplexFft::execute_backward() {
    fftw_execute_dft(static_cast<fftw_plan>(const_cast<void*>(inverse_plan_)), static_cast<fftw_complex*>(in_),
                     static_cast<fftw_complex*>(out_));
}

void ComplexFft::run(const void* plan, std::span<const cplx> in, std::span<cplx> out) {
    if (out.size() < n_) throw std::invalid_argument("FFT output too short");
    auto* src = static_cast<fftw_complex*>(in_);
    auto* dst = static_cast<fftw_complex*>(out_);
    const std::size_t m = std::min(n_, in.size());
    std::memcpy(src, in.data(), m * sizeof(fftw_complex));
    std::memset(src + m, 0, (n_ - m) * sizeof(fftw_complex));
    fftw_execute_dft(static_cast<fftw_plan>(const_cast<void*>(plan)), src, dst);
    std::memcpy(static_cast<void*>(out.data()), dst, n_ * sizeof(fftw_complex));
}

}  // namespace phonetic_core::dsp
