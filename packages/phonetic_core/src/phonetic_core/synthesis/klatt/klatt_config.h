#pragma once
// The Klatt parameter table: the 24 control curves in their fixed order,
// each with (default, minimum, maximum, unit label).
#include <array>
#include <string_view>

namespace phonetic_core::synthesis::klatt {

struct ParamSpec {
    std::string_view name;
    double default_value;
    double min_val;
    double max_val;
    std::string_view unit;
};

inline constexpr std::array<ParamSpec, 24> PARAM_DEFAULTS{{
    {"F0", 120.0, 50.0, 500.0, "Hz"},     {"AV", 60.0, 0.0, 80.0, "dB"},      {"AH", 0.0, 0.0, 80.0, "dB"},
    {"Jitter", 0.0, 0.0, 10.0, "%"},      {"Shimmer", 0.0, 0.0, 0.1, "%"},    {"SHR", 0.0, 0.0, 1.0, ""},
    {"HNR", 60.0, 0.0, 100.0, "dB"},      {"Slope", -10.0, -50.0, 20.0, "dB"}, {"H1H2", 0.0, -20.0, 30.0, "dB"},
    {"F1", 500.0, 200.0, 1000.0, "Hz"},   {"F2", 1500.0, 500.0, 2500.0, "Hz"}, {"F3", 2500.0, 1500.0, 4000.0, "Hz"},
    {"F4", 3500.0, 2500.0, 5000.0, "Hz"}, {"F5", 5500.0, 3000.0, 6000.0, "Hz"}, {"A1", 50.0, 0.0, 80.0, "dB"},
    {"A2", 30.0, 0.0, 80.0, "dB"},        {"A3", 20.0, 0.0, 80.0, "dB"},      {"A4", 10.0, 0.0, 80.0, "dB"},
    {"A5", 0.0, 0.0, 80.0, "dB"},         {"B1", 50.0, 10.0, 500.0, "Hz"},    {"B2", 100.0, 10.0, 500.0, "Hz"},
    {"B3", 100.0, 10.0, 500.0, "Hz"},     {"B4", 200.0, 10.0, 1000.0, "Hz"},  {"B5", 250.0, 10.0, 1000.0, "Hz"},
}};

inline constexpr double DEFAULT_DURATION = 2.0;  // s
inline constexpr int DEFAULT_FS = 16000;         // Hz
inline constexpr int FADE_MS = 100;

// The table entry of a curve name, or nullptr.
inline const ParamSpec* find_param(std::string_view name) {
    for (const auto& p : PARAM_DEFAULTS)
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace phonetic_core::synthesis::klatt
