#pragma once
// The FFT amplitude spectrum of an LPC selection, drawn as the reference
// beside the envelope. It is independent of the LPC values: nothing aligns
// or scales one to the other.
//
// The segment (3 to 48000 samples) is pre-emphasised with 0.97 and windowed
// with the symmetric Hamming window as the envelope is, zero-padded to the
// next power of two M, and transformed; amplitude = |X| / sum(w), bins
// 1..M/2-1 doubled (one-sided), in dB as 20 log10(amplitude + 1e-10) at
// frequencies k fs / M, k = 0..M/2. Not calibrated SPL.
#include <cstdint>
#include <span>
#include <vector>

namespace phonetic_core::lpc {

inline constexpr std::size_t REFERENCE_MIN_SAMPLES = 3;

struct ReferenceSpectrum {
    std::vector<double> frequencies_hz;
    std::vector<double> magnitude_db;
};

// Fails with LPCError: invalid_sample_rate, invalid_audio (empty, or fewer
// than 3 or more than 48000 samples), nonfinite_audio.
ReferenceSpectrum fft_reference_spectrum(std::span<const double> segment, std::int64_t fs);

}  // namespace phonetic_core::lpc
