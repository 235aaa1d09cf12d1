#pragma once
// The built-in parameter prediction: a small convolutional regressor that
// proposes the analysis window (ms) and the dB range a spectrogram picture
// was drawn with, from the picture resized to 192 x 256 and four facts
// about its calibrated axes. Plain single-precision array code; the worker
// loads and verifies the weights.
//
//   regress: 4 x (3x3 conv stride 2 pad 1, GroupNorm(4), SiLU) with C1, C2,
//            C3, 48 channels -> 4x4 average pool to 48 x 3 x 4 -> append the
//            facts (580) -> SiLU(K) -> 2 -> (2^z0 * 10 ms, 2^z1 * 60 dB)
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "phonetic_core/spec2wav/common.h"

namespace phonetic_core::spec2wav {

inline constexpr std::size_t PREDICTION_ROWS = 192;
inline constexpr std::size_t PREDICTION_COLUMNS = 256;
inline constexpr double MAX_PREDICTION = 160.0;
inline constexpr float GROUP_NORM_EPS = 1e-5F;
inline constexpr std::size_t GROUP_NORM_GROUPS = 4;

struct NamedArray {
    std::vector<std::size_t> shape;
    std::vector<float> data;
};
using ParameterWeights = std::map<std::string, NamedArray>;

// Checks the names, shapes (C1, C2, C3 multiples of 4, K hidden units) and
// finiteness of a weight set: m09_parameter_model_invalid otherwise.
void check_weights(const ParameterWeights& weights);

// [window_ms, dynamic_range_db] of a 192 x 256 picture and the four axis
// facts.
std::array<float, 2> regress(const Gray& gray, const std::array<float, 4>& facts, const ParameterWeights& weights);

// The picture resized to 256 columns by 192 rows: separable triangle filter
// widened by the reduction factor, horizontal pass first, each pass rounded.
Gray resize_for_prediction(const Gray& gray);

struct PredictionAxes {
    double time_start = 0.0;
    double time_end = 1.0;
    double freq_start = 0.0;
    double freq_end = 11025.0;
    std::string frequency_axis = "linear";
};
std::array<float, 4> axis_facts(const PredictionAxes& axes);

struct Prediction {
    double predicted_window_ms = 0.0;
    std::int64_t win_length_ms = 0;
    double hop_ms = 0.0;
    double dynamic_range_db = 0.0;
    double min_db = 0.0;
    double max_db = 0.0;
    std::string phase_initialization;
    bool absolute_db_predicted = false;
};
// The record of a regressor's two outputs (each finite and in (0, 160]:
// m09_prediction_out_of_range otherwise).
Prediction prediction_record(double window_ms, double dynamic_range_db);
Metadata prediction_metadata(const Prediction& prediction);

Prediction predict(const Gray& gray, const PredictionAxes& axes, const ParameterWeights& weights);

}  // namespace phonetic_core::spec2wav
