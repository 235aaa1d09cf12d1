#pragma once
// Calibration of the Klatt sources against a fixed digital reference: a
// source driven at REFERENCE_DB has an RMS of REFERENCE_RMS before the vocal
// tract. For voicing the reference is the synthesizer's own default glottal
// filters driven by a 120 Hz pulse train; for aspiration and frication it is
// the theoretical level of the noise source.
//
//   double scale = REFERENCE_RMS / voice_reference_rms(INTERNAL_RATE);  // about 1.6306
//   double g = source_gain(66.0);                                       // about 1.995
#include <span>
#include <vector>

namespace phonetic_core::synthesis::klatt {

inline constexpr int INTERNAL_RATE = 20000;       // Hz, the synthesizer's own rate
inline constexpr double REFERENCE_DB = 60.0;      // dB at which a source has the reference level
inline constexpr double REFERENCE_RMS = 0.01;     // RMS of a source at REFERENCE_DB
inline constexpr double OUTPUT_GAIN = 64.0;       // fixed gain on the synthesized output
inline constexpr const char* REVISION = "klatt/2";
// Pitch of the reference pulse train, Hz, and its length and measured tail in periods.
inline constexpr double REFERENCE_F0 = 120.0;
inline constexpr int REFERENCE_PERIODS = 256;
inline constexpr int REFERENCE_TAIL_PERIODS = 64;
// Pairs (rate, kind) whose reference is kept.
inline constexpr std::size_t REFERENCE_CACHE_SIZE = 16;

// 10^((db - 60) / 20) for db above 0; exactly 0 for 0 dB or below.
double source_gain(double db);
std::vector<double> source_gain(std::span<const double> db);

// The RMS of the default voicing filters (glottal pole 0 Hz / 100 Hz, then
// glottal zero 1500 Hz / 6000 Hz, or with `sinusoidal` the 0 Hz / 200 Hz
// resonator) driven by unit pulses every round(rate / 120) samples, over the
// last 64 of 256 periods. Memoised per (rate, sinusoidal).
double voice_reference_rms(double rate, bool sinusoidal = false);

}  // namespace phonetic_core::synthesis::klatt
