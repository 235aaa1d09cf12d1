#pragma once
// Chosen bins of a DFT of any length, and the DFT of a segment of any
// length, through Bluestein's chirp transform on FFTs of a few fixed lengths:
// no planning per transform length, and only the bins asked for.
//
//   ZoomDft dft(131072);
//   dft.band_powers(segment, bands, powers);   // |X[k]|^2 in each band
//   dft.resize(segment.size());
//   dft.half_spectrum(segment, spectrum);      // as a real FFT gives it
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "phonetic_core/dsp/fft.h"

namespace phonetic_core::dsp {

// A run of bins k0 .. k0 + count - 1 of a DFT.
struct BinBand {
    std::size_t k0 = 0;
    std::size_t count = 0;
};

// Chosen bins of the N-point DFT of a short real segment (zero-padded to N),
// without transforming all N points: Bluestein's chirp transform, on complex
// FFTs of a length S that holds the segment and a window of bins. S is a
// power of two or five times one (is_fast_fft_length), whichever
// reads the bands at the least cost by complex_fft_cost; the choice
// depends on the lengths alone.
//
// One forward transform of the chirped segment serves every window of bins
// that starts at a multiple of N / gcd(N, S) (as a circular shift of it),
// so each further window costs one inverse FFT; bands close together share
// a window, and a band wider than a window spans several. For the eight
// harmonic bands of a segment of a few hundred to a few thousand samples
// out of N = 131072 this is several times faster than the full transform,
// and equal to it to rounding (about 1e-13 of the segment's energy).
//
// With N the segment's own length, it is the segment's DFT of any length,
// with no per-length FFT planning. For an even N it transforms the segment
// as N/2 complex samples (even and odd samples as real and imaginary parts)
// and separates the two halves' spectra, which halves the transforms; the
// real part of a DFT (real_bins, even_bins) comes from the sums x[j] +
// x[N - j], half as many samples again.
//
// One object serves one thread at a time.
class ZoomDft {
public:
    explicit ZoomDft(std::size_t n);
    std::size_t size() const { return n_; }
    // Makes this the DFT of n points, keeping the FFTs and buffers already
    // made (a loop over segments of many lengths reuses one object).
    void resize(std::size_t n);
    // out[m] = X[k0 + m] for m < count, X the n-point DFT of x. Needs
    // k0 + count <= n and x.size() <= n.
    void bins(std::span<const double> x, std::size_t k0, std::size_t count, std::vector<cplx>& out);
    // out[b][m] = |X[bands[b].k0 + m]|^2 for every band, X as for bins().
    // The chirp transform gives each bin as a unit-modulus factor times the
    // inverse FFT's output, so the powers need no factor.
    void band_powers(std::span<const double> x, std::span<const BinBand> bands, std::vector<std::vector<double>>& out);
    // Bins 0 .. floor(n/2) of the DFT of x (x.size() <= n), as a real FFT
    // of n points gives them.
    void half_spectrum(std::span<const double> x, std::vector<cplx>& out);
    // out[k] = Re X[k] for k < count <= floor(n/2) + 1, X the n-point DFT
    // of x (x.size() <= n).
    void real_bins(std::span<const double> x, std::size_t count, std::vector<double>& out);
    // The same for the even sequence of n points x[j] = x[n - j] whose
    // first floor(n/2) + 1 points are `half`: its DFT, which is real.
    void even_bins(std::span<const double> half, std::size_t count, std::vector<double>& out);
    // The time (in the units of complex_fft_cost) band_powers spends
    // on a segment of len samples, for cost comparisons.
    double cost(std::size_t len, std::span<const BinBand> bands);

private:
    // Bins start .. start + cap - 1 of the order (cap = S - back), read from
    // one inverse transform.
    struct Window {
        std::size_t start = 0;
        bool shifted = false;  // a shift of the shared forward transform
    };
    // How to compute bands of the DFT of order m: n, or n/2 for a real
    // segment packed into complex samples. A band may run past bin m - 1
    // and wrap round to bin 0.
    struct Plan {
        std::size_t m = 0;
        std::size_t s = 0;     // transform length
        std::size_t back = 0;  // negative lags the kernel holds (>= len - 1)
        std::vector<Window> windows;
        double cost = 0.0;
    };
    // exp(-i pi r / m), r < 2m, for one order m.
    struct Roots {
        std::size_t m = 0;
        std::vector<cplx> w;
    };
    // The FFTs of one length S.
    struct Transform {
        std::unique_ptr<ComplexFft> forward, backward;
        std::size_t dirty = 0;  // the forward input is 0 from here on
    };
    // The transform of the chirp kernel, laid out for the product with a
    // spectrum: (re, re) and (-im, im) of each bin.
    struct Kernel {
        std::size_t back = 0;
        std::size_t last_use = 0;
        std::vector<double> real_pairs, imag_pairs;
    };
    // The chirp of one order on transforms of one length, and the kernels
    // used last.
    struct Chirp {
        std::vector<cplx> chirp;  // exp(-i pi j^2 / m), j < S
        // chirp[j] exp(-2 pi i k0 j / m) for j < twisted.size(), the load
        // factors of the last unshifted window, at k0 = twisted_k0: the
        // frames of one segment length read the same windows.
        std::vector<cplx> twisted;
        std::size_t twisted_k0 = 0;
        std::vector<Kernel> kernels;
        std::size_t uses = 0;
    };
    const std::vector<cplx>& roots(std::size_t m);
    // roots(m) for the chirp of order m on transforms of length s and its
    // twist factors, or null when the table is not made yet and the few
    // roots they need cost less taken one by one.
    const std::vector<cplx>* roots_for(std::size_t m, std::size_t s);
    void make_plan(std::size_t m, std::size_t len, std::span<const BinBand> bands, Plan& plan);
    bool plan_for(std::size_t s, std::size_t len, std::span<const BinBand> bands, Plan& plan);
    Transform& transform(std::size_t s);
    Chirp& chirp(std::size_t m, std::size_t s);
    const Kernel& kernel(Transform& t, Chirp& c, std::size_t back);
    // Runs the plan on x and hands each band's share of each window to
    // emit(band, offset in the band, outputs, chirp factors, count): bins
    // offset .. offset + count - 1 of the band are the chirp factors times
    // the inverse transform's outputs.
    template <class Sample, class Emit>
    void zoom(std::span<const Sample> x, const Plan& plan, std::span<const BinBand> bands, const Emit& emit);
    // The plan of band_powers and cost for a segment of len samples, made
    // once for the bands of the last call.
    const Plan& band_plan(std::size_t len, std::span<const BinBand> bands);
    // How bins() reads a band: from the segment, or from the packed segment
    // (plan of order n/2, reading the bands pair_bands of Z).
    struct BinsPlan {
        bool packed = false;
        Plan plan;
        std::vector<BinBand> pair_bands;
    };
    // The cheaper way for a segment of len samples, planned once per
    // segment length and band while the order stays.
    const BinsPlan& bins_plan(std::size_t len, const BinBand& band);
    // Bins k0 .. k0 + count - 1 of the DFT of x, each handed to
    // store(q, re, im) for bin k0 + q.
    template <class Store>
    void transform_bins(std::span<const double> x, std::size_t k0, std::size_t count, const Store& store);

    std::size_t n_ = 0;
    Roots full_, half_;  // orders n and n/2
    std::map<std::size_t, Transform> transforms_;  // by S
    std::map<std::pair<std::size_t, std::size_t>, Chirp> chirps_;  // by (S, order)
    Plan plan_, candidate_, packed_;
    std::size_t planned_len_ = 0;
    std::vector<BinBand> planned_bands_;  // those plan_ was made for
    std::map<std::tuple<std::size_t, std::size_t, std::size_t>, BinsPlan> bins_plans_;  // by (len, k0, count)
    std::vector<std::size_t> order_;
    std::vector<cplx> pairs_, z_;
    std::vector<double> folded_;
};

// |x| of each bin.
void magnitudes(std::span<const cplx> bins, std::vector<double>& out);

}  // namespace phonetic_core::dsp
