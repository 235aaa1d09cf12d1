#pragma once
// The curve engine of Klatt synthesis: the working state built from one
// validated configuration (24 parameter curves, silences, vowel
// boundaries), curve sampling, vowel generation from the sequence,
// synthesis of the utterance and extraction of curves from a recording.
//
//   Engine engine(validate(config));
//   engine.generate_vowels();                 // F1-F3 from the sequence
//   auto audio = engine.synthesize(rng);      // sample_rate, peak <= 0.95
//   Json next = snapshot(engine, config);      // back into a configuration
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "phonetic_core/synthesis/klatt/config_json.h"
#include "phonetic_core/synthesis/klatt/random.h"

namespace phonetic_core::models {
struct AudioInput;
}

namespace phonetic_core::synthesis::klatt {

// Extraction's frame shift, s, and the join tolerance of silences, s.
inline constexpr double EXTRACT_FRAME_SHIFT_S = 0.01;
inline constexpr double SILENCE_JOIN_TOLERANCE_S = 1e-9;
inline constexpr double SHR_DOUBLING_THRESHOLD = 0.2;
inline constexpr const char* SYNTHESIS_EMPTY_OUTPUT = "Synthesis produced empty output";

using Point = std::pair<double, double>;

class ParameterCurve {
public:
    ParameterCurve(std::string name, double default_value, double min_val, double max_val, double duration);

    // Sorted by time (stable), the override cleared.
    void set_points(std::vector<Point> points);
    std::vector<double> get_array(double duration, double fs) const;
    // Samples [begin, end) of get_array(duration, fs), computed alone.
    std::vector<double> get_range(double duration, double fs, std::size_t begin, std::size_t end) const;

    std::string name;
    double default_value;
    double min_val;
    double max_val;
    std::vector<Point> points;
    std::optional<double> global_override;
    // The configuration's own JSON for points and override while they are
    // unchanged, so that a snapshot keeps whole numbers whole.
    std::optional<Json> points_json;
    std::optional<Json> override_json;
};

// A REAPER pitch tracker the caller supplies: (audio, frame interval s,
// min F0, max F0, hilbert, no high-pass) -> frame times, F0 (NaN where
// unvoiced), the backend's name. Throws on any failure.
struct ReaperTrack {
    std::vector<double> times;
    std::vector<double> f0;
    std::string actual_backend;
};
using ReaperTracker =
    std::function<ReaperTrack(const models::AudioInput&, double, double, double, bool, bool)>;

class Engine {
public:
    explicit Engine(const Json& config);

    void generate_vowels();
    std::vector<std::pair<double, double>> _merge_silence_intervals() const;
    std::vector<double> synthesize(KlattRandom& rng);
    // Every curve measured from the recording on a 10 ms grid (mono: the
    // recording's channels averaged as extraction reads them).
    void extract(const models::AudioInput& audio, std::span<const double> mono, const ReaperTracker* reaper);

    double duration;
    int fs;
    int fade_in;
    int fade_out;
    int smooth;
    std::string sequence;
    double f0_min_hz;
    double f0_max_hz;
    std::string f0_method;
    std::vector<std::pair<std::string, ParameterCurve>> params;
    std::vector<std::pair<double, double>> silence_intervals;
    std::vector<double> vowel_boundaries;
    std::optional<Json> silence_json;
    std::optional<Json> boundaries_json;
    double output_gain = 1.0;
    Json extraction_info;

    ParameterCurve& curve(const std::string& name);
    const ParameterCurve& curve(const std::string& name) const;

private:
    // Samples [begin, end) of the output rate's record, d seconds long. The
    // curves are sampled for that stretch alone, and the synthesizer's
    // controls are computed from them a block at a time, so that no
    // whole-record track is held.
    std::vector<double> synthesize_segment(std::size_t begin, std::size_t end, double d, KlattRandom& rng) const;
    void fade(std::vector<double>& x) const;
};

// numpy-style linear resize: positions evenly spaced from 0 to 1.
std::vector<double> _resize_to(std::span<const double> x, long m);

// A track fitted to t frames (NaN for missing values).
std::vector<double> _fit_track_to_len(std::span<const double> values, long t);
// Fitted, gaps filled by index, clipped to the curve's range.
std::vector<double> _sanitize_track_for_param(std::span<const double> values, long t, const ParameterCurve& curve);
// One point per 10 ms frame (and the last value held to the duration).
void _apply_track_to_curve(ParameterCurve& curve, std::span<const double> values, long t, double duration);

// A configuration rebuilt from the engine's state and validated.
Json snapshot(const Engine& engine, const Json& config);

}  // namespace phonetic_core::synthesis::klatt
