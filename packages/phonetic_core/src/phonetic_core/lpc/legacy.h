#pragma once
// The bare numerical step of the LPC spectrum: the all-pole envelope of one
// segment by the autocorrelation method, without the checks and coded
// failures of compute_spectrum (lpc.h).
//
//   e[n] = x[n] - 0.97 x[n-1]            pre-emphasis (e[0] = x[0])
//   s[n] = e[n] w[n]                     symmetric Hamming window of length N
//   r[k] = sum_n s[n] s[n+k], k = 0..p   no normalisation, no lag window
//   R c = r[1..p]                        Levinson-Durbin on the Toeplitz R
//   a = (1, -c1, ..., -cp)               inverse filter
//   H_k = 1 / A(exp(j pi k / K))         unit numerator, k = 0..K-1
//   dB_k = 20 log10(|H_k| + 1e-10),  f_k = k fs / (2K)
//
// Levels are relative: no prediction-error gain enters.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace phonetic_core::lpc {

inline constexpr std::size_t SPECTRUM_POINTS = 1024;
inline constexpr double PRE_EMPHASIS = 0.97;
// Added to |H| (and to reference amplitudes) before the logarithm.
inline constexpr double DB_FLOOR = 1e-10;

struct LpcCurve {
    std::vector<double> frequencies_hz;
    std::vector<double> magnitude_db;
};

// The symmetric Hamming window as the method writes it,
// 0.54 - 0.46 cos(2 pi n / (N - 1)); a single point is 1. (dsp::hamming
// evaluates the same window in scipy's form, which rounds differently.)
std::vector<double> hamming(std::size_t n);

// Pre-emphasis with `alpha`, then the symmetric Hamming window of length N.
std::vector<double> emphasised_window(std::span<const double> x, double alpha);

// Lags 0..max_lag of the autocorrelation sum_n s[n] s[n+k]; only these lags
// are formed (N (max_lag + 1) multiply-adds), not the full correlation, each
// summed with compensation (within about one unit in the last place of the
// exact sum of the rounded products).
std::vector<double> autocorrelation_lags(std::span<const double> s, std::size_t max_lag);

// The envelope of x at rate fs. Fails with std::invalid_argument (never an
// LPCError) when N <= max(order + 1, 2), when the order is 0, or when the
// solver fails ("LPC 求解失败: " followed by its reason).
LpcCurve compute_lpc_spectrum(std::span<const double> x, std::int64_t fs, std::size_t order,
                              std::size_t n_freq = SPECTRUM_POINTS, double pre_emphasis = PRE_EMPHASIS);

}  // namespace phonetic_core::lpc
