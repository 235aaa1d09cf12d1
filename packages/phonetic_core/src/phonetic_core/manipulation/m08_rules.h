#pragma once
// The boundary rules of pitch manipulation: the edited time range, the
// control points of a linear continuum and their output count, the names
// of segment edits and the import of a typed F0 sequence.
//
// Every refusal is a ManipulationError whose text is its public code
// ("m08_control_count", ...). Nothing is clipped into range.
//
//   validate_range(sound_xmin, sound_xmax, 0.3, 0.8);
//   std::size_t outputs = validate_controls(points, 0.3, 0.8);   // 1 .. 256
//   std::vector<double> curve = import_sequence(times, f0, 0.3, 0.8, "120\n130");
//   std::string name = next_name("a", 0.0, 1.0, existing);      // a_0.00_1.00_modified_1.wav
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace phonetic_core::manipulation {

// Fixed analysis settings of every pitch manipulation.
inline constexpr double PITCH_FLOOR_HZ = 75.0;
inline constexpr double PITCH_CEILING_HZ = 600.0;
inline constexpr double MANIPULATION_STEP_S = 0.01;
// A speed, ratio or shift counts as changed only beyond this distance from
// its neutral value (1, 1, 0).
inline constexpr double CHANGE_TOLERANCE = 0.01;
inline constexpr std::size_t MIN_CONTROL_POINTS = 2;
inline constexpr std::size_t MAX_CONTROL_POINTS = 64;
inline constexpr std::size_t MAX_OUTPUTS = 256;

// A failure of the manipulation rules or steps; its text is the code.
class ManipulationError : public std::invalid_argument {
public:
    explicit ManipulationError(const std::string& code) : std::invalid_argument(code) {}
};

bool changed(double value, double neutral);

enum class PointMode { full, order, reverse, constant };

// "full", "order", "reverse" or "constant"; m08_control_values otherwise.
PointMode point_mode(std::string_view text);

struct ControlPoint {
    double time = 0.0;
    std::vector<double> freqs;
    PointMode mode = PointMode::order;
};

// xmin <= start < end <= xmax with finite bounds, else m08_invalid_range.
void validate_range(double sound_xmin, double sound_xmax, double start, double end);

// The number of outputs the points give over [xmin, xmax] (2 to 64 points
// with strictly increasing times inside the range, non-empty finite lists,
// equal lengths of the "order"/"reverse" lists, at most `max_outputs`).
std::size_t validate_controls(const std::vector<ControlPoint>& points, double xmin, double xmax,
                              std::size_t max_outputs = MAX_OUTPUTS);

// The values of a typed F0 sequence: commas and semicolons (ASCII or
// full-width) count as blanks; per line, one token is that value, two
// tokens are a time and a value (the second is taken), three or more are
// all values. m08_import_values for a word that is no number, no value at
// all or a non-finite value.
std::vector<double> parse_sequence(std::string_view text);

// A copy of `modified` in which the voiced stretch of [xmin, xmax] follows
// the typed sequence (one value: everywhere; several: linearly spread).
std::vector<double> import_sequence(const std::vector<double>& times, const std::vector<double>& modified,
                                    double xmin, double xmax, std::string_view text);

// "<stem>_<start>_<end>_modified" with two decimals per time.
std::string name_prefix(std::string_view stem, double start, double end);

// The next free result name of a segment edit among `names`.
std::string next_name(std::string_view stem, double start, double end, const std::vector<std::string>& names);

// A number with `decimals` decimals, halves as printf rounds them.
std::string fixed(double value, int decimals);

}  // namespace phonetic_core::manipulation
