#include "phonetic_core/dsp/fft.h"

#ifndef ZAV_FFT_PORTABLE
#include <fftw3.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "phonetic_core/dsp/fft_engine.h"
#include "phonetic_core/dsp/huge_pages.h"

// Two backends behind the one interface: FFTW natively, our own FftEngine
// (mixed radix and Bluestein) where FFTW is absent. ZAV_FFT_PORTABLE picks
// the second; the WebAssembly build sets it.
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

#ifndef ZAV_FFT_PORTABLE

// Plans are created once per (kind, n) and never destroyed: executing a plan
// on new arrays is thread-safe in FFTW, planning is not. The cache itself is
// never destroyed either, so that a thread still transforming while the
// process exits finds its plan, and the plans stay reachable (not leaked) for
// a leak checker that runs after the static destructors.
fftw_plan cached_plan(Kind kind, std::size_t n) {
    static std::mutex mutex;
    static auto& plans = *new std::map<std::pair<Kind, std::size_t>, fftw_plan>();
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

using Plan = const void*;
Plan plan_for(Kind kind, std::size_t n) { return cached_plan(kind, n); }
fftw_plan native(Plan plan) { return static_cast<fftw_plan>(const_cast<void*>(plan)); }
fftw_complex* native(cplx* c) { return reinterpret_cast<fftw_complex*>(c); }

void* allocate(std::size_t bytes) { return fftw_malloc(std::max<std::size_t>(bytes, 1)); }
void release(void* p) { fftw_free(p); }

// Complex transforms keep their input unless in == out; real forward
// transforms keep theirs; real inverse ones may overwrite their input.
void run_c2c(Plan plan, cplx* in, cplx* out) { fftw_execute_dft(native(plan), native(in), native(out)); }
void run_r2c(Plan plan, double* in, cplx* out) { fftw_execute_dft_r2c(native(plan), in, native(out)); }
void run_c2r(Plan plan, cplx* in, double* out) { fftw_execute_dft_c2r(native(plan), native(in), out); }

#else

// The portable backend: one engine per length, made once and kept like the
// FFTW plans; a plan names its engine and its kind.
// A real transform of even length n goes through a complex one of n / 2
// points (even samples as real parts, odd ones as imaginary parts), whose
// engine it names, with the roots exp(-2 pi i k / n), k < n / 2, that
// separate the two halves again.
struct PortablePlan {
    Kind kind;
    std::size_t n;
    const FftEngine* engine;
    std::vector<cplx> half_roots;
};

bool is_real(Kind kind) {
    return kind == Kind::r2c || kind == Kind::c2r || kind == Kind::r2c_in_place || kind == Kind::c2r_in_place;
}

using Plan = const void*;

Plan plan_for(Kind kind, std::size_t n) {
    static std::mutex mutex;
    static auto& engines = *new std::map<std::size_t, std::unique_ptr<FftEngine>>();
    static auto& plans = *new std::map<std::pair<Kind, std::size_t>, std::unique_ptr<PortablePlan>>();
    std::lock_guard lock(mutex);
    auto key = std::make_pair(kind, n);
    if (auto it = plans.find(key); it != plans.end()) return it->second.get();
    const bool halved = is_real(kind) && n % 2 == 0;
    const std::size_t length = halved ? n / 2 : n;
    auto& engine = engines[length];
    if (!engine) engine = std::make_unique<FftEngine>(length);
    auto plan = std::make_unique<PortablePlan>(PortablePlan{kind, n, engine.get(), {}});
    if (halved) {
        plan->half_roots.resize(length);
        for (std::size_t k = 0; k < length; ++k) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
            plan->half_roots[k] = cplx(std::cos(angle), -std::sin(angle));
        }
    }
    const PortablePlan* result = plan.get();
    plans.emplace(key, std::move(plan));
    return result;
}

const PortablePlan& portable(Plan plan) { return *static_cast<const PortablePlan*>(plan); }

void* allocate(std::size_t bytes) {
    constexpr std::size_t align = 64;
    return std::aligned_alloc(align, (std::max<std::size_t>(bytes, 1) + align - 1) / align * align);
}
void release(void* p) { std::free(p); }

bool is_backward(Kind kind) {
    return kind == Kind::c2c_backward || kind == Kind::c2c_backward_in_place || kind == Kind::c2r ||
           kind == Kind::c2r_in_place;
}

std::vector<cplx>& real_work() {
    thread_local std::vector<cplx> buffer;
    return buffer;
}

void run_c2c(Plan plan, cplx* in, cplx* out) {
    const PortablePlan& p = portable(plan);
    p.engine->transform(in, out, is_backward(p.kind));
}

// in and out may share memory (the in-place kinds): the input is copied
// out before anything is written.
inline cplx times(const cplx& a, const cplx& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

void run_r2c(Plan plan, double* in, cplx* out) {
    const PortablePlan& p = portable(plan);
    std::vector<cplx>& work = real_work();
    if (!p.half_roots.empty()) {
        // X[k] = E[k] + W^k O[k], E and O the transforms of the even and
        // odd samples: E[k] = (Z[k] + conj Z[m-k]) / 2, O[k] = (Z[k] - conj
        // Z[m-k]) / 2i.
        const std::size_t m = p.n / 2;
        work.resize(m);
        for (std::size_t j = 0; j < m; ++j) work[j] = cplx(in[2 * j], in[2 * j + 1]);
        p.engine->transform(work.data(), work.data(), false);
        const cplx z0 = work[0];
        out[0] = cplx(z0.real() + z0.imag(), 0.0);
        out[m] = cplx(z0.real() - z0.imag(), 0.0);
        for (std::size_t k = 1; k < m; ++k) {
            const cplx a = work[k], b = std::conj(work[m - k]);
            const cplx even = (a + b) * 0.5;
            const cplx d = (a - b) * 0.5;
            const cplx odd(d.imag(), -d.real());  // d / i
            out[k] = even + times(p.half_roots[k], odd);
        }
        return;
    }
    work.resize(p.n);
    for (std::size_t k = 0; k < p.n; ++k) work[k] = cplx(in[k], 0.0);
    p.engine->transform(work.data(), work.data(), false);
    std::memcpy(static_cast<void*>(out), work.data(), (p.n / 2 + 1) * sizeof(cplx));
}

void run_c2r(Plan plan, cplx* in, double* out) {
    const PortablePlan& p = portable(plan);
    std::vector<cplx>& work = real_work();
    if (!p.half_roots.empty()) {
        // The forward step undone: Z[k] = E[k] + i O[k] with E[k] = (X[k] +
        // conj X[m-k]) / 2 and O[k] = conj(W^k) (X[k] - conj X[m-k]) / 2; the
        // unscaled inverse of m points gives m (even + i odd), doubled to the
        // n of an unscaled real inverse.
        const std::size_t m = p.n / 2;
        work.resize(m);
        for (std::size_t k = 0; k < m; ++k) {
            const cplx a = in[k], b = std::conj(in[m - k]);
            const cplx even = (a + b) * 0.5;
            const cplx odd = times(std::conj(p.half_roots[k]), (a - b) * 0.5);
            work[k] = cplx(even.real() - odd.imag(), even.imag() + odd.real());
        }
        p.engine->transform(work.data(), work.data(), true);
        for (std::size_t j = 0; j < m; ++j) {
            out[2 * j] = 2.0 * work[j].real();
            out[2 * j + 1] = 2.0 * work[j].imag();
        }
        return;
    }
    const std::size_t n = p.n, half = n / 2;
    work.resize(n);
    for (std::size_t k = 0; k <= half; ++k) work[k] = in[k];
    for (std::size_t k = half + 1; k < n; ++k) work[k] = std::conj(work[n - k]);
    p.engine->transform(work.data(), work.data(), true);
    for (std::size_t k = 0; k < n; ++k) out[k] = work[k].real();
}

#endif

template <class T>
struct Buffer {
    explicit Buffer(std::size_t count) : ptr(static_cast<T*>(allocate(sizeof(T) * count))) {
        if (!ptr) throw std::bad_alloc();
    }
    ~Buffer() { release(ptr); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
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
    Buffer<cplx> in(n), out(n);
    const std::size_t m = std::min(n, x.size());
    std::memcpy(static_cast<void*>(in.ptr), x.data(), m * sizeof(cplx));
    std::memset(static_cast<void*>(in.ptr + m), 0, (n - m) * sizeof(cplx));
    run_c2c(plan_for(inverse ? Kind::c2c_backward : Kind::c2c_forward, n), in.ptr, out.ptr);
    std::vector<cplx> result(n);
    std::memcpy(static_cast<void*>(result.data()), out.ptr, n * sizeof(cplx));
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
    real_ = static_cast<double*>(allocate(n * sizeof(double)));
    spectrum_ = allocate((n / 2 + 1) * sizeof(cplx));
    if (!real_ || !spectrum_) {
        release(real_);
        release(spectrum_);
        throw std::bad_alloc();
    }
}

RealFft::~RealFft() {
    release(real_);
    release(spectrum_);
}

void RealFft::forward(std::span<const double> x, std::span<cplx> out) {
    if (out.size() < bins()) throw std::invalid_argument("FFT output too short");
    const std::size_t m = std::min(n_, x.size());
    std::memcpy(real_, x.data(), m * sizeof(double));
    std::fill(real_ + m, real_ + n_, 0.0);
    forward();
    std::memcpy(static_cast<void*>(out.data()), spectrum_, bins() * sizeof(cplx));
}

void RealFft::forward() {
    if (forward_plan_ == nullptr) forward_plan_ = plan_for(Kind::r2c, n_);
    // Both backends keep the input of out-of-place r2c transforms.
    run_r2c(forward_plan_, real_, static_cast<cplx*>(spectrum_));
}

void RealFft::inverse(std::span<const cplx> in, std::span<double> out) {
    if (out.size() < n_) throw std::invalid_argument("FFT output too short");
    auto* spec = static_cast<cplx*>(spectrum_);
    const std::size_t m = std::min(bins(), in.size());
    std::memcpy(static_cast<void*>(spec), in.data(), m * sizeof(cplx));
    std::memset(static_cast<void*>(spec + m), 0, (bins() - m) * sizeof(cplx));
    inverse();
    std::memcpy(out.data(), real_, n_ * sizeof(double));
}

void RealFft::inverse() {
    inverse_unscaled();
    const double scale = 1.0 / static_cast<double>(n_);
    for (std::size_t i = 0; i < n_; ++i) real_[i] *= scale;
}

void RealFft::inverse_unscaled() {
    auto* spec = static_cast<cplx*>(spectrum_);
    // The transform of a real signal has a real DC bin and, for even n, a real
    // Nyquist bin.
    spec[0].imag(0.0);
    if (n_ % 2 == 0) spec[n_ / 2].imag(0.0);
    if (inverse_plan_ == nullptr) inverse_plan_ = plan_for(Kind::c2r, n_);
    // c2r may overwrite its input, which is our own buffer.
    run_c2r(inverse_plan_, spec, real_);
}

InPlaceRealFft::InPlaceRealFft(std::size_t capacity) : capacity_(capacity) {
    check_length(capacity);
    // Room for the bins of the longest transform: 2 (n / 2 + 1) doubles.
    buffer_ = static_cast<double*>(allocate_large(2 * (capacity / 2 + 1) * sizeof(double)));
}

InPlaceRealFft::~InPlaceRealFft() { std::free(buffer_); }

std::span<double> InPlaceRealFft::samples(std::size_t n) {
    check_within(n, capacity_);
    return {buffer_, n};
}

std::span<cplx> InPlaceRealFft::bins(std::size_t n) {
    check_within(n, capacity_);
    return {reinterpret_cast<cplx*>(buffer_), n / 2 + 1};
}

void InPlaceRealFft::prepare_roots(std::size_t n) {
    if (roots_length_ == n) return;
    const std::size_t last = n / 4;
    fine_bits_ = 0;
    while ((std::size_t{1} << (2 * fine_bits_)) <= last) ++fine_bits_;
    auto fill = [n](std::vector<double>& table, std::size_t count, unsigned step_bits) {
        table.resize(2 * count);
        for (std::size_t j = 0; j < count; ++j) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(j << step_bits) / static_cast<double>(n);
            table[2 * j] = std::cos(angle);
            table[2 * j + 1] = -std::sin(angle);
        }
    };
    fill(fine_, std::min(std::size_t{1} << fine_bits_, last + 1), 0);
    fill(coarse_, (last >> fine_bits_) + 1, fine_bits_);
    roots_length_ = n;
}

// For even n, with z[j] = x[2j] + i x[2j+1] (exactly the buffer's layout)
// and Z its transform of m = n/2 points, the even and odd samples'
// transforms are E[k] = (Z[k] + conj Z[m-k]) / 2 and O[k] = (Z[k] - conj
// Z[m-k]) / 2i, and X[k] = E[k] + W^k O[k] with W = exp(-2 pi i / n),
// X[m-k] = conj(E[k] - W^k O[k]). Each pair k, m-k is worked out where it
// lies. An odd length takes FFTW's real transform in place.
void InPlaceRealFft::forward(std::size_t n) {
    check_length(n);
    check_within(n, capacity_);
    auto* z = reinterpret_cast<double(*)[2]>(buffer_);
    auto* zc = reinterpret_cast<cplx*>(buffer_);
    if (n % 2 != 0) {
        run_r2c(plan_for(Kind::r2c_in_place, n), buffer_, zc);
        return;
    }
    const std::size_t m = n / 2;
    prepare_roots(n);
    run_c2c(plan_for(Kind::c2c_forward_in_place, m), zc, zc);
    const double r0 = z[0][0], i0 = z[0][1];
    z[0][0] = r0 + i0;
    z[0][1] = 0.0;
    z[m][0] = r0 - i0;
    z[m][1] = 0.0;
    const std::size_t fine_mask = (std::size_t{1} << fine_bits_) - 1;
    for (std::size_t k = 1; 2 * k < m; ++k) {
        double* a = z[k];
        double* b = z[m - k];
        const double er = 0.5 * (a[0] + b[0]), ei = 0.5 * (a[1] - b[1]);
        const double odd_r = 0.5 * (a[1] + b[1]), odd_i = -0.5 * (a[0] - b[0]);
        const double* u = &coarse_[2 * (k >> fine_bits_)];
        const double* v = &fine_[2 * (k & fine_mask)];
        const double wr = u[0] * v[0] - u[1] * v[1], wi = u[0] * v[1] + u[1] * v[0];
        const double tr = wr * odd_r - wi * odd_i, ti = wr * odd_i + wi * odd_r;
        a[0] = er + tr;
        a[1] = ei + ti;
        b[0] = er - tr;
        b[1] = ti - ei;
    }
    // The middle bin of an even m: W^k = -i there, so X = conj Z.
    if (m % 2 == 0) z[m / 2][1] = -z[m / 2][1];
}

// The forward step undone: Z[k] = E[k] + i O[k] with E[k] = (X[k] + conj
// X[m-k]) / 2 and O[k] = conj(W^k) (X[k] - conj X[m-k]) / 2, and Z[m-k] =
// conj E[k] + i conj O[k]. The halves and the complex transform's 1/m make
// the scale 1/n, applied here rather than in a pass of its own.
void InPlaceRealFft::inverse(std::size_t n) {
    check_length(n);
    check_within(n, capacity_);
    auto* z = reinterpret_cast<double(*)[2]>(buffer_);
    auto* zc = reinterpret_cast<cplx*>(buffer_);
    const double scale = 1.0 / static_cast<double>(n);
    if (n % 2 != 0) {
        // As in RealFft::inverse: the DC bin is real.
        z[0][1] = 0.0;
        run_c2r(plan_for(Kind::c2r_in_place, n), zc, buffer_);
        for (std::size_t i = 0; i < n; ++i) buffer_[i] *= scale;
        return;
    }
    const std::size_t m = n / 2;
    prepare_roots(n);
    const double first = z[0][0], last = z[m][0];
    z[0][0] = (first + last) * scale;
    z[0][1] = (first - last) * scale;
    const std::size_t fine_mask = (std::size_t{1} << fine_bits_) - 1;
    for (std::size_t k = 1; 2 * k < m; ++k) {
        double* a = z[k];
        double* b = z[m - k];
        const double er = (a[0] + b[0]) * scale, ei = (a[1] - b[1]) * scale;
        const double dr = (a[0] - b[0]) * scale, di = (a[1] + b[1]) * scale;
        const double* u = &coarse_[2 * (k >> fine_bits_)];
        const double* v = &fine_[2 * (k & fine_mask)];
        const double wr = u[0] * v[0] - u[1] * v[1], wi = u[0] * v[1] + u[1] * v[0];
        const double odd_r = wr * dr + wi * di, odd_i = wr * di - wi * dr;
        a[0] = er - odd_i;
        a[1] = ei + odd_r;
        b[0] = er + odd_i;
        b[1] = odd_r - ei;
    }
    if (m % 2 == 0) {
        z[m / 2][0] *= 2.0 * scale;
        z[m / 2][1] *= -2.0 * scale;
    }
    run_c2c(plan_for(Kind::c2c_backward_in_place, m), zc, zc);
}

ComplexFft::ComplexFft(std::size_t n) : n_(n) {
    check_length(n);
    forward_plan_ = plan_for(Kind::c2c_forward, n);
    inverse_plan_ = plan_for(Kind::c2c_backward, n);
    in_ = allocate(n * sizeof(cplx));
    out_ = allocate(n * sizeof(cplx));
    if (!in_ || !out_) {
        release(in_);
        release(out_);
        throw std::bad_alloc();
    }
}

ComplexFft::~ComplexFft() {
    release(in_);
    release(out_);
}

void ComplexFft::forward(std::span<const cplx> in, std::span<cplx> out) { run(forward_plan_, in, out); }

void ComplexFft::inverse(std::span<const cplx> in, std::span<cplx> out) {
    run(inverse_plan_, in, out);
    const double scale = 1.0 / static_cast<double>(n_);
    for (std::size_t i = 0; i < n_; ++i) out[i] *= scale;
}

void ComplexFft::execute_forward() {
    run_c2c(forward_plan_, static_cast<cplx*>(in_), static_cast<cplx*>(out_));
}

void ComplexFft::execute_backward() {
    run_c2c(inverse_plan_, static_cast<cplx*>(in_), static_cast<cplx*>(out_));
}

void ComplexFft::run(const void* plan, std::span<const cplx> in, std::span<cplx> out) {
    if (out.size() < n_) throw std::invalid_argument("FFT output too short");
    auto* src = static_cast<cplx*>(in_);
    auto* dst = static_cast<cplx*>(out_);
    const std::size_t m = std::min(n_, in.size());
    std::memcpy(static_cast<void*>(src), in.data(), m * sizeof(cplx));
    std::memset(static_cast<void*>(src + m), 0, (n_ - m) * sizeof(cplx));
    run_c2c(plan, src, dst);
    std::memcpy(static_cast<void*>(out.data()), dst, n_ * sizeof(cplx));
}

}  // namespace phonetic_core::dsp
