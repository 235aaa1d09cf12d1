#pragma once
// The acoustic analysis settings, declared once: for each field its name,
// unit, kind, the range a request may ask for, the request's default, the
// record's own default and the check the analysis record makes.
//
// Everything else reads this table: the record (AcousticSettings and the
// checks of AcousticConfig, models/acoustic.h), the wire model of a request's
// settings and the way a stored request turns back into a record (the
// service's contracts and result document), and the page, whose settings
// module is generated from the table's JSON dump at build time.
//
//   const SettingSpec& f0 = acoustic_setting("min_f0");   // compile-time lookup
//   f0.min, f0.max, f0.request_default, f0.record_default
//
// Rows are in the order a request's settings are declared and dumped.
// Whole numbers and truth values are held as doubles (exact up to 2^53;
// a truth value is 0 or 1).
#include <array>
#include <cstdint>
#include <string_view>

namespace phonetic_core::models {

enum class SettingKind { real, whole, truth };

// What the record itself insists on (its checks are looser than a request's
// range: the record also serves callers that build it directly).
enum class RecordCheck {
    none,
    finite_positive,  // "<name> must be finite and positive"
    unit_interval,    // "<name> must be within [0,1]"
    count_from_zero,  // "<name> must be a valid integer" below 0
    count_from_one,   // "<name> must be a valid integer" below 1
};

struct SettingSpec {
    std::string_view name;
    std::string_view unit;  // empty for truth values
    SettingKind kind;
    // The range a request may ask for (inclusive; `min_exclusive` makes the
    // lower end open). Unused for truth values.
    double min = 0.0;
    double max = 0.0;
    bool min_exclusive = false;
    double request_default = 0.0;
    double record_default = 0.0;
    RecordCheck check = RecordCheck::none;
};

inline constexpr std::array<SettingSpec, 14> ACOUSTIC_SETTINGS{{
    // linear amplitude ratio to the loudest frame below which a frame is silent
    {"silence_threshold", "ratio", SettingKind::real, 0, 1, false, 0.03, 0.03, RecordCheck::unit_interval},
    {"energy_window_ms", "ms", SettingKind::real, 1, 1000, false, 40.0, 40.0, RecordCheck::finite_positive},
    // the frame shift fixes the frame grid of every column
    {"frameshift_ms", "ms", SettingKind::real, 0.1, 1000, false, 5.0, 5.0, RecordCheck::finite_positive},
    // jitter/shimmer window above 160 ms; bound of a block's context
    {"windowsize_ms", "ms", SettingKind::real, 1, 1000, false, 40.0, 40.0, RecordCheck::finite_positive},
    // 0 or 1 turns smoothing off
    {"smooth_win_size", "frames", SettingKind::whole, 1, 100, false, 10, 10, RecordCheck::count_from_zero},
    {"lip_smooth_win_size", "frames", SettingKind::whole, 0, 100, false, 0, 0, RecordCheck::count_from_zero},
    {"only_voiced", "", SettingKind::truth, 0, 0, false, 1, 1, RecordCheck::none},
    {"n_periods", "periods", SettingKind::whole, 1, 100, false, 3, 3, RecordCheck::count_from_one},
    {"num_formants", "formants", SettingKind::whole, 3, 10, false, 5, 5, RecordCheck::count_from_one},
    // Burg ceiling
    {"max_formant", "Hz", SettingKind::real, 0, 10000, true, 6000.0, 6000.0, RecordCheck::finite_positive},
    // F0 floor and ceiling of every F0 stage. A request's range (30 to 800 Hz)
    // differs from the record's own (60 to 880 Hz); a request always carries
    // its values into the computation.
    {"min_f0", "Hz", SettingKind::real, 10, 1000, false, 30.0, 60.0, RecordCheck::finite_positive},
    {"max_f0", "Hz", SettingKind::real, 50, 2000, false, 800.0, 880.0, RecordCheck::finite_positive},
    {"reaper_hilbert", "", SettingKind::truth, 0, 0, false, 1, 1, RecordCheck::none},
    {"reaper_no_highpass", "", SettingKind::truth, 0, 0, false, 0, 0, RecordCheck::none},
}};

// The cross-field rule of a request's settings (the record refuses the same
// order with its own text, AcousticConfig).
inline constexpr std::string_view F0_ORDER_RULE = "min_f0 must be below max_f0";

// The row of `name`; an unknown name does not compile where the lookup is
// constant-evaluated.
constexpr const SettingSpec& acoustic_setting(std::string_view name) {
    for (const SettingSpec& spec : ACOUSTIC_SETTINGS) {
        if (spec.name == name) return spec;
    }
    throw "unknown acoustic setting";
}

// The record's default of a row as the record's field type.
consteval double record_real(std::string_view name) { return acoustic_setting(name).record_default; }
consteval std::int64_t record_whole(std::string_view name) {
    return static_cast<std::int64_t>(acoustic_setting(name).record_default);
}
consteval bool record_truth(std::string_view name) { return acoustic_setting(name).record_default != 0.0; }

// Whether a bound or default is a whole number (a request's model writes it
// as a JSON integer then, as a number with a fraction otherwise).
constexpr bool is_whole_value(double value) {
    return value == static_cast<double>(static_cast<std::int64_t>(value));
}

}  // namespace phonetic_core::models
