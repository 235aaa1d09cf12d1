#pragma once
// Formant corrections of harmonic amplitudes.
//
// A formant near a harmonic lifts its amplitude. The Iseli-Alwan correction
// removes the gain that a formant (a resonator of centre Fx and bandwidth Bx)
// gives at frequency f, so that differences such as H1*-H2* describe the
// source rather than the vowel. Without measured bandwidths, the Hawks-Miller
// formula estimates them from the formant frequency and F0.
//
// Bandwidth arrays are optional (nullptr = absent: estimated per frame with
// hawks_miller_bw); a given one needs a value for every frame of the loop.
// Formant frequency arrays may be shorter than the loop (missing elements
// count as NaN). A term is subtracted only where its formant is not NaN; a
// term that is NaN (NaN or 0 bandwidth, for instance) makes the corrected
// value NaN. Frames whose F0 is NaN or not above 0 give NaN.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "phonetic_core/ordered_map.h"

namespace phonetic_core::acoustic {

// Hawks-Miller bandwidth polynomials (coefficients of Fx^0 .. Fx^5) below
// and from HAWKS_MILLER_SPLIT_HZ.
inline constexpr std::array<double, 6> HAWKS_MILLER_LOW{165.327516,      -0.673636734,   0.00180874446,
                                                        -4.52201682e-06, 7.49514e-09,    -4.70219241e-12};
inline constexpr std::array<double, 6> HAWKS_MILLER_HIGH{15.8146139,     0.0810159009,    -9.79728215e-05,
                                                         5.28725064e-08, -1.07099364e-11, 7.91528509e-16};
inline constexpr double HAWKS_MILLER_SPLIT_HZ = 500.0;
// Scale factor S = 1 + 0.25 (F0 - 132) / 88.
inline constexpr double HAWKS_MILLER_REFERENCE_F0_HZ = 132.0;
inline constexpr double HAWKS_MILLER_F0_WEIGHT = 0.25;
inline constexpr double HAWKS_MILLER_F0_SPAN_HZ = 88.0;
inline constexpr std::size_t DEFAULT_FORMANT_MEDIAN_WINDOW = 5;

// The gain in dB that a formant Fx of bandwidth Bx gives a harmonic at f, at
// sample rate fs: -10 (log10 a + log10 b) + 20 log10 c with r = exp(-pi Bx /
// fs) and a, b, c = r^2 + 1 - 2 r cos(wx + w), cos(wx - w), cos(wx). NaN when
// any argument is not finite or not above 0.
double iseli_correction(double f, double Fx, double Bx, double fs);

// The Hawks-Miller bandwidth (Hz) of formant Fx at speaker F0 (F0 NaN counts
// as 132 Hz). NaN when Fx is NaN or not above 0.
double hawks_miller_bw(double Fx, double F0);

// {H1H2c, H2H4c}, one value per element of F0: H1* - H2*, H2* - H4*, where
// Hn* = Hn - C(n f0; F1) - C(n f0; F2).
OrderedMap<std::vector<double>> compute_H1H2_H2H4_corrected(
    std::span<const double> H1, std::span<const double> H2, std::span<const double> H4, double fs,
    std::span<const double> F0, std::span<const double> F1, std::span<const double> F2,
    const std::vector<double>* B1 = nullptr, const std::vector<double>* B2 = nullptr);

// {H1A1c, H1A2c, H1A3c}, one value per element of H1: H1* - Ak*, where
// Ak* = Ak - C(Fk; F1) - C(Fk; F2) (and - C(F3; F3) for A3): the correction
// is taken at the formant frequency itself.
OrderedMap<std::vector<double>> compute_H1A1A2A3_corrected(
    std::span<const double> H1, std::span<const double> A1, std::span<const double> A2, std::span<const double> A3,
    double fs, std::span<const double> F0, std::span<const double> F1, std::span<const double> F2,
    std::span<const double> F3, const std::vector<double>* B1 = nullptr, const std::vector<double>* B2 = nullptr,
    const std::vector<double>* B3 = nullptr);

// {H42Kc, H2KH5Kc}, one value per element of F0: H4* - 2K* and 2K* - H5K,
// where 2K* = H2K - C(h f0; F1..F3) with h = max(1, round(2000 / f0)). H5K is
// not corrected; F4 and B4 are accepted for symmetry and not used.
OrderedMap<std::vector<double>> compute_corrections_H2KH5K(
    std::span<const double> H4, std::span<const double> H2K, std::span<const double> H5K, double fs,
    std::span<const double> F0, std::span<const double> F1, std::span<const double> F2, std::span<const double> F3,
    std::span<const double> F4, const std::vector<double>* B1 = nullptr, const std::vector<double>* B2 = nullptr,
    const std::vector<double>* B3 = nullptr, const std::vector<double>* B4 = nullptr);

// A copy of the map in which every non-empty track whose key begins with
// "pF" or "pB" is replaced by its running median over window_length frames
// (window_length + 1 when even), zeros beyond both ends; in a window more
// than half NaN the median is NaN. Other entries are copied unchanged.
OrderedMap<std::vector<double>> correct_formants(const OrderedMap<std::vector<double>>& formants,
                                                 std::size_t window_length = DEFAULT_FORMANT_MEDIAN_WINDOW);

}  // namespace phonetic_core::acoustic
