#pragma once
// Sample-rate conversion with scipy.signal's semantics.
//
//   upfirdn        scipy.signal.upfirdn: upsample by zero insertion, FIR
//                  filter (full convolution), keep every down-th sample
//   resample_poly  scipy.signal.resample_poly with its default window
//                  ('kaiser', 5.0) and zero padding: up/down reduced by
//                  their gcd; low-pass of 2 * 10 * max(up, down) + 1 taps
//                  from firwin with cutoff 1 / max(up, down), times up;
//                  filter delay compensated; ceil(n * up / down) samples
//   resample       scipy.signal.resample (Fourier method): real FFT of the
//                  whole signal, spectrum cut or zero-padded to `num`
//                  samples (the Nyquist bin of the shorter length doubled
//                  when cutting, halved when padding), inverse real FFT,
//                  scaled by num / n
//
// Example: 44.1 kHz to 16 kHz is resample_poly(x, 16000, 44100), which
// works with up = 160, down = 441.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "phonetic_core/dsp/windows.h"

namespace phonetic_core::dsp {

// Kaiser beta of resample_poly's default window.
inline constexpr double kResamplePolyKaiserBeta = 5.0;
// Half-length of resample_poly's filter in units of max(up, down).
inline constexpr std::size_t kResamplePolyHalfLenFactor = 10;

std::vector<double> upfirdn(std::span<const double> h, std::span<const double> x, std::size_t up, std::size_t down);

// Number of samples resample_poly gives for n input samples.
std::size_t resample_poly_length(std::size_t n, std::size_t up, std::size_t down);

std::vector<double> resample_poly(std::span<const double> x, std::size_t up, std::size_t down,
                                  const WindowSpec& window = WindowSpec::kaiser_window(kResamplePolyKaiserBeta));

std::vector<double> resample(std::span<const double> x, std::size_t num);
// The same for nx samples that `fill` writes into the span it is given (the
// transform's input), the result lent to `use` in the transform's own
// buffer: a caller that would build a long signal only to have it copied
// there, and reads the result once, then needs no second copy of either.
void resample(std::size_t nx, std::size_t num, const std::function<void(std::span<double>)>& fill,
              const std::function<void(std::span<const double>)>& use);

}  // namespace phonetic_core::dsp
