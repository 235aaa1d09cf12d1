#include "phonetic_core/manipulation/m08_rules.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace phonetic_core::manipulation {

namespace {

[[noreturn]] void fail(const char* code) { throw ManipulationError(code); }

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One decimal number, the whole token; m08_import_values otherwise.
double read_number(const std::string& token) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0' || errno == ERANGE) fail("m08_import_values");
    // strtod also reads hexadecimal forms, "inf" and "nan"; a decimal number
    // holds digits and at most a sign, a point and an exponent.
    for (char c : token) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
            fail("m08_import_values");
        }
    }
    return value;
}

}  // namespace

bool changed(double value, double neutral) { return std::fabs(value - neutral) > CHANGE_TOLERANCE; }

PointMode point_mode(std::string_view text) {
    if (text == "full") return PointMode::full;
    if (text == "order") return PointMode::order;
    if (text == "reverse") return PointMode::reverse;
    if (text == "constant") return PointMode::constant;
    fail("m08_control_values");
}

void validate_range(double sound_xmin, double sound_xmax, double start, double end) {
    if (!std::isfinite(start) || !std::isfinite(end)) fail("m08_invalid_range");
    if (!(sound_xmin <= start && start < end && end <= sound_xmax)) fail("m08_invalid_range");
}

std::size_t validate_controls(const std::vector<ControlPoint>& points, double xmin, double xmax,
                              std::size_t max_outputs) {
    if (points.size() < MIN_CONTROL_POINTS || points.size() > MAX_CONTROL_POINTS) fail("m08_control_count");
    for (const ControlPoint& p : points) {
        if (!std::isfinite(p.time)) fail("m08_control_range");
    }
    const double first = points.front().time;
    const double last = points.back().time;
    if (!(xmin <= first && first < last && last <= xmax)) fail("m08_control_range");
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (!(points[i].time > points[i - 1].time)) fail("m08_control_order");
    }
    std::size_t diagonal = 0;
    bool has_diagonal = false;
    for (const ControlPoint& p : points) {
        if (p.freqs.empty()) fail("m08_control_values");
        for (double f : p.freqs) {
            if (!std::isfinite(f)) fail("m08_control_values");
        }
        if (p.mode == PointMode::order || p.mode == PointMode::reverse) {
            if (!has_diagonal) {
                has_diagonal = true;
                diagonal = p.freqs.size();
            } else if (p.freqs.size() != diagonal) {
                fail("m08_diagonal_length");
            }
        }
    }
    // The product is checked step by step, so that 64 long lists cannot
    // overflow the count.
    std::size_t count = has_diagonal ? diagonal : 1;
    if (count > max_outputs) fail("m08_output_budget");
    for (const ControlPoint& p : points) {
        if (p.mode != PointMode::full) continue;
        count *= p.freqs.size();
        if (count > max_outputs) fail("m08_output_budget");
    }
    return count;
}

std::vector<double> parse_sequence(std::string_view text) {
    // Full-width comma U+FF0C and semicolon U+FF1B in UTF-8.
    static constexpr std::string_view FULL_COMMA = "\xEF\xBC\x8C";
    static constexpr std::string_view FULL_SEMICOLON = "\xEF\xBC\x9B";
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with(FULL_COMMA) || rest.starts_with(FULL_SEMICOLON)) {
            plain.push_back(' ');
            i += 3;
            continue;
        }
        const char c = text[i++];
        plain.push_back(c == ',' || c == ';' ? ' ' : c);
    }
    std::vector<double> values;
    std::istringstream lines(plain);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string token; words >> token;) tokens.push_back(token);
        if (tokens.empty()) continue;
        if (tokens.size() == 2) {
            read_number(tokens[0]);
            values.push_back(read_number(tokens[1]));
        } else {
            for (const std::string& token : tokens) values.push_back(read_number(token));
        }
    }
    if (values.empty()) fail("m08_import_values");
    for (double v : values) {
        if (!std::isfinite(v)) fail("m08_import_values");
    }
    return values;
}

std::vector<double> import_sequence(const std::vector<double>& times, const std::vector<double>& modified,
                                    double xmin, double xmax, std::string_view text) {
    const std::vector<double> values = parse_sequence(text);
    std::vector<std::size_t> voiced;
    for (std::size_t i = 0; i < times.size() && i < modified.size(); ++i) {
        if (times[i] >= xmin && times[i] <= xmax && modified[i] > 0.0) voiced.push_back(i);
    }
    if (voiced.empty()) fail("m08_import_unvoiced");
    // Frames of the range between the first and the last voiced one must all
    // be voiced.
    for (std::size_t i = voiced.front(); i <= voiced.back(); ++i) {
        if (!(modified[i] > 0.0)) fail("m08_import_discontinuous");
    }
    std::vector<double> out = modified;
    const std::size_t first = voiced.front();
    const std::size_t count = voiced.back() - first + 1;
    for (std::size_t k = 0; k < count; ++k) {
        double value = values.front();
        if (values.size() > 1) {
            const double u = count == 1 ? 0.0 : static_cast<double>(k) / static_cast<double>(count - 1);
            const double position = u * static_cast<double>(values.size() - 1);
            const auto left = std::min(static_cast<std::size_t>(position), values.size() - 2);
            const double w = position - static_cast<double>(left);
            value = values[left] + (values[left + 1] - values[left]) * w;
        }
        out[first + k] = value;
    }
    return out;
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string name_prefix(std::string_view stem, double start, double end) {
    return std::string(stem) + "_" + fixed(start, 2) + "_" + fixed(end, 2) + "_modified";
}

std::string next_name(std::string_view stem, double start, double end, const std::vector<std::string>& names) {
    const std::string prefix = name_prefix(stem, start, end) + "_";
    long long largest = 0;
    for (const std::string& name : names) {
        if (!name.starts_with(prefix) || !name.ends_with(".wav")) continue;
        // The number follows the last "_" (which may be the prefix's own).
        const std::string_view body = std::string_view(name).substr(0, name.size() - 4);
        const std::size_t cut = body.rfind('_');
        if (cut == std::string_view::npos || cut + 1 < prefix.size()) continue;
        const std::string_view digits = body.substr(cut + 1);
        if (!is_digits(digits) || digits.size() > 15) continue;
        largest = std::max(largest, std::stoll(std::string(digits)));
    }
    return prefix + std::to_string(largest + 1) + ".wav";
}

}  // namespace phonetic_core::manipulation
