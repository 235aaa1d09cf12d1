#pragma once
// Linear prediction from an autocorrelation: the Yule-Walker equations
// solved by the Levinson-Durbin recursion, which exploits their symmetric
// Toeplitz form (order^2 operations instead of order^3).
//
//   auto r = autocorrelation(y, 12);           // lags 0 .. 12
//   auto a = solve_lpc_autocorr(r, 12);        // [1, -a1, ..., -a12]
//
// The coefficient vector is the inverse (whitening) filter: filtering with it
// as numerator removes the all-pole model x[n] = sum a_k x[n - k].
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace phonetic_core::dsp {

// Predictor coefficients a1 .. ap of the system
//   sum_j r[|i - j|] a_j = r[i + 1],  i = 0 .. p - 1,
// or nothing when fewer than p + 1 lags are given, a leading principal minor
// is singular (a prediction error reaches 0) or a value is not finite.
std::optional<std::vector<double>> levinson_durbin(std::span<const double> r, std::size_t order);

// The LPC vector [1, -a1, ..., -ap] of lags r[0..p]: nothing for fewer than
// p + 1 lags or an unsolvable system; the unit filter [1, 0, ..., 0] when
// r[0] is 0 (a silent frame predicts nothing).
std::optional<std::vector<double>> solve_lpc_autocorr(std::span<const double> r, std::size_t order);

}  // namespace phonetic_core::dsp
