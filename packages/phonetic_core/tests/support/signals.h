#pragma once
// Synthetic test signals and a tiny WAV writer for comparisons with outside
// programs.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct Resonance {
    double frequency;  // Hz
    double bandwidth;  // Hz
};

// A vowel: an impulse train whose F0 moves linearly from f0_start to f0_end,
// through a cascade of two-pole resonators, scaled to a peak of `peak`.
std::vector<double> synthetic_vowel(double fs, double seconds, double f0_start, double f0_end,
                                    const std::vector<Resonance>& formants, double peak = 0.5);
// A vowel as harmonics: every harmonic k of f0 below min(4 kHz, rate / 2)
// in sine phase, weighted (g + 0.05) / k, g the sum over formants at 700,
// 1200 and 2600 Hz of 1 / (1 + ((k f0 - F) / 120)^2); seconds * rate
// samples, not normalised.
std::vector<double> harmonic_vowel(double seconds, std::int64_t rate, double f0);
// A sum of sinusoids (frequency Hz, amplitude) starting in sine phase.
std::vector<double> tones(double fs, double seconds, const std::vector<std::pair<double, double>>& partials);
// Unit impulses every `period` samples, the first at sample `offset`.
std::vector<double> impulse_train(double fs, double seconds, std::size_t period, std::size_t offset = 0,
                                  double amplitude = 0.5);
// Gaussian white noise of the given standard deviation (fixed seed).
std::vector<double> white_noise(double fs, double seconds, double sd, std::uint32_t seed = 1);

// Quantises to 16-bit as a WAV file would, so that both sides of a
// comparison analyse the same numbers.
std::vector<double> quantise16(const std::vector<double>& x);

// Writes 16-bit PCM; channels must be of equal length. Returns false on
// failure.
bool write_wav16(const std::string& path, const std::vector<std::vector<double>>& channels, int fs);

// Reads a 16-bit PCM WAV file into channels scaled by 1/32768; false when
// the file is missing or of another kind.
bool read_wav16(const std::string& path, std::vector<std::vector<double>>& channels, int& fs);

}  // namespace test_support
