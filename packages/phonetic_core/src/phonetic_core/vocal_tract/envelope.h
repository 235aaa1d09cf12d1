#pragma once
// Audition envelopes: a raised-cosine attack at the start of sound, fades
// at the edges of sounding stretches of a prepared sequence, and the soft
// limiter every vocal-tract sound passes on its way to a listener.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace phonetic_core::vocal_tract {

inline constexpr double ATTACK_SECONDS = 0.05;
inline constexpr double RELEASE_SECONDS = 0.015;

// tanh(x · 4 · volume · 10^(gain_db/20)) · 0.9, times the envelope when
// one is given (as long as the samples).
std::vector<double> audition_samples(std::span<const double> samples, double volume, double gain_db,
                                     std::span<const double> envelope = {});
// `count` values of the attack from sample `offset` of sound on.
std::vector<double> attack_envelope(std::size_t offset, std::size_t count, int sample_rate);
// Gains of a prepared sequence; `silent` holds ascending [start, end)
// sample ranges that stay silent.
std::vector<double> sequence_envelope(std::size_t count, int sample_rate,
                                      std::span<const std::pair<std::size_t, std::size_t>> silent = {});

}  // namespace phonetic_core::vocal_tract
