#pragma once
// Phonation continua, entry points: analysis of one recording into a
// snapshot, generation of a continuum from two snapshots, F0 control points
// and 16-bit conversion.
//
//   PhonationAnalysisResult a = analyze(source_audio, 44100, config, estimator);
//   PhonationAnalysisResult b = analyze(target_audio, 16000, config, estimator);
//   ControlPoints points = controls(a, b, 21, F0AlignmentMode::normalized);
//   PhonationContinuumResult c = generate(a, b, 2, PhonationGenerationConfig{});
//   std::vector<std::int16_t> wav = pcm16(c.audio_steps[0]);
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/manipulation/m07_legacy.h"
#include "phonetic_core/manipulation/m07_models.h"

namespace phonetic_core::manipulation {

inline constexpr std::string_view ALGORITHM_VERSION = "m07-v2-lpc-residual/1";
inline constexpr std::size_t MAX_SAMPLES = 110250;
inline constexpr std::size_t MAX_INPUT_SAMPLES = 480000;
inline constexpr std::int64_t MIN_CONTROL_COUNT = 20;
inline constexpr std::int64_t MAX_CONTROL_COUNT = 200;
inline constexpr std::int64_t MAX_STEPS = 50;

void validate_config(const PhonationAnalysisConfig& config);
void validate_result(const PhonationAnalysisResult& result);

PhonationAnalysisResult analyze(std::span<const double> audio, long source_rate, const PhonationAnalysisConfig& config,
                                const F0Estimator& estimator, const CancelCheck& stop = {});

PhonationContinuumResult generate(const PhonationAnalysisResult& source, const PhonationAnalysisResult& target,
                                  std::int64_t kind, const PhonationGenerationConfig& generation,
                                  bool reverse = false, const CancelCheck& stop = {});

// Non-finite input: m07_nonfinite_result. Divided by the peak when it exceeds 1.
std::vector<std::int16_t> pcm16(std::span<const double> audio);

struct ControlPoints {
    std::vector<double> axis;
    std::vector<double> source;
    std::vector<double> target;
};

ControlPoints controls(const PhonationAnalysisResult& source, const PhonationAnalysisResult& target,
                       std::int64_t count = 21, F0AlignmentMode mode = F0AlignmentMode::normalized);

std::pair<PhonationAnalysisResult, PhonationAnalysisResult> apply_controls(const PhonationAnalysisResult& source,
                                                                           const PhonationAnalysisResult& target,
                                                                           const ControlPoints& points,
                                                                           F0AlignmentMode mode);

}  // namespace phonetic_core::manipulation
