#pragma once
// Convolution and running-window smoothers.
//
//   convolve        numpy.convolve (direct sums), modes full / same / valid:
//                   'same' is max(len) long and centred, 'valid' keeps the
//                   outputs where the shorter input fully overlaps
//   fftconvolve     scipy.signal.fftconvolve for long kernels: the same
//                   values to rounding, with scipy's modes ('same' is as long
//                   as the first input)
//   moving_mean_centred  mean over 2N + 1 samples centred on each sample,
//                   samples beyond the ends counting as 0 and the sum always
//                   divided by 2N + 1 (numpy.convolve(x, ones(2N+1) / (2N+1),
//                   'same')); needs at least 2N + 1 samples
//   moving_mean_valid    means of every k consecutive samples: x.size() - k + 1
//                   values (none when the signal is shorter than k)
//   medfilt         scipy.signal.medfilt: running median over an odd kernel,
//                   zeros beyond both ends; NaN ranks above every number, so
//                   a window more than half NaN gives NaN
//   sliding_dot_products  c[l] = sum over j < a.size() of a[j] * b[l + j]:
//                   the building block of the running sums and correlations
#include <cstddef>
#include <span>
#include <vector>

namespace phonetic_core::dsp {

enum class ConvolveMode { full, same, valid };

// Both inputs must be non-empty.
std::vector<double> convolve(std::span<const double> a, std::span<const double> v, ConvolveMode mode = ConvolveMode::full);
std::vector<double> fftconvolve(std::span<const double> a, std::span<const double> v,
                                ConvolveMode mode = ConvolveMode::full);

std::vector<double> moving_mean_centred(std::span<const double> x, std::size_t half_width);
std::vector<double> moving_mean_valid(std::span<const double> x, std::size_t k);

std::vector<double> medfilt(std::span<const double> x, std::size_t kernel_size = 3);

// c[l] = sum over j < a.size() of a[j] * b[l + j], for l < c.size(); b must
// hold at least a.size() + c.size() - 1 values. Each sum adds its terms in
// the order of j, so the values are those of the plain double loop; the
// lags are taken in blocks (twelve at a time, then eight, four and two),
// which keeps the sums in registers and lets the additions of different
// lags overlap.
void sliding_dot_products(std::span<const double> a, std::span<const double> b, std::span<double> c);

}  // namespace phonetic_core::dsp
