#pragma once
// What every spectrogram-to-audio module shares: the coded failure, the gray
// picture, the metadata map, the reconstruction record, the legacy MT19937
// uniform draws and the mirror extension of a signal.
//
// Pictures are gray levels, row-major, the top row the highest frequency
// and the first column the earliest time; 0 (black) is loud.
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "phonetic_core/ordered_map.h"

namespace phonetic_core::spec2wav {

// Public failure codes (the failure's text is the code).
inline constexpr std::string_view INVALID_IMAGE = "invalid_spectrogram_image";
inline constexpr std::string_view INVALID_CONFIG = "invalid_spectrogram_config";
inline constexpr std::string_view INVALID_AUDIO = "invalid_spectrogram_audio";
inline constexpr std::string_view INVALID_RESULT = "invalid_spectrogram_result";
inline constexpr std::string_view INVALID_CORNERS = "invalid_image_corners";
inline constexpr std::string_view BUDGET = "spectrogram_budget";
inline constexpr std::string_view PREDICTION_OUT_OF_RANGE = "m09_prediction_out_of_range";
inline constexpr std::string_view PARAMETER_MODEL_INVALID = "m09_parameter_model_invalid";

// A value error whose text is a public code.
class Spec2WavError : public std::invalid_argument {
public:
    explicit Spec2WavError(std::string_view code) : std::invalid_argument(std::string(code)) {}
    std::string code() const { return what(); }
};

[[noreturn]] inline void fail(std::string_view code) { throw Spec2WavError(code); }

// A picture of rows x cols values, row-major.
template <class T>
struct Picture {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<T> data;

    Picture() = default;
    Picture(std::size_t r, std::size_t c, T fill = T{}) : rows(r), cols(c), data(r * c, fill) {}
    T& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
    const T& at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
    std::size_t size() const { return data.size(); }
};
using Gray = Picture<std::uint8_t>;
using Levels = Picture<double>;

// A JSON-ready scalar and an ordered map of them.
using MetaValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;
using Metadata = OrderedMap<MetaValue>;

// What every reconstruction returns.
struct Reconstruction {
    std::vector<double> audio;  // mono, or frames x channels interleaved when channels > 1
    std::size_t channels = 1;
    std::int64_t sr = 0;
    Gray image;
    Metadata metadata;
};

// Uniform numbers in [0, 1) exactly as numpy's legacy RandomState(seed)
// draws them: MT19937 with the standard integer seeding, each number
// (a >> 5) * 2^26 + (b >> 6) over 2^53 from two consecutive 32-bit outputs.
class LegacyUniform {
public:
    explicit LegacyUniform(std::uint32_t seed) : mt_(seed) {}
    double next() {
        const std::uint32_t a = static_cast<std::uint32_t>(mt_()) >> 5;
        const std::uint32_t b = static_cast<std::uint32_t>(mt_()) >> 6;
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }

private:
    std::mt19937 mt_;
};

// x extended by `pad` samples at both ends, mirrored about the end samples
// (the end sample not repeated), as numpy.pad(x, pad, mode="reflect"): when
// the signal is shorter than the pad the reflection repeats outwards over
// what was already extended; a one-sample signal is repeated.
std::vector<double> reflect_pad(std::span<const double> x, std::size_t pad);

// The periodic Hann window 0.5 - 0.5 cos(2 pi n / n_win), and the symmetric
// one with n_win - 1 in the denominator ({1} for one point).
std::vector<double> periodic_hann(std::size_t n_win);
std::vector<double> symmetric_hann(std::size_t n_win);

// Evenly spaced values from a to b inclusive (numpy.linspace), and the
// geometric ones (numpy.geomspace) for positive ends.
std::vector<double> linspace(double a, double b, std::size_t n);
std::vector<double> geomspace(double a, double b, std::size_t n);

// numpy.interp at one point over increasing xp; left/right outside.
double interp_at(double x, std::span<const double> xp, std::span<const double> fp, double left, double right);

bool finite_all(std::span<const double> x);

}  // namespace phonetic_core::spec2wav
