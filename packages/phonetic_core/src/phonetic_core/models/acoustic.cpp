#include "phonetic_core/models/acoustic.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "phonetic_core/catalog.h"

namespace phonetic_core::models {
namespace {

using Member = std::variant<double AcousticSettings::*, std::int64_t AcousticSettings::*, bool AcousticSettings::*>;

struct RecordField {
    std::string_view name;
    Member member;
};

// The record's fields in the order of its snapshot.
constexpr std::array<RecordField, 15> RECORD_FIELDS{{
    {"min_f0", &AcousticSettings::min_f0},
    {"max_f0", &AcousticSettings::max_f0},
    {"frameshift_ms", &AcousticSettings::frameshift_ms},
    {"windowsize_ms", &AcousticSettings::windowsize_ms},
    {"use_reaper", &AcousticSettings::use_reaper},
    {"reaper_hilbert", &AcousticSettings::reaper_hilbert},
    {"reaper_no_highpass", &AcousticSettings::reaper_no_highpass},
    {"max_formant", &AcousticSettings::max_formant},
    {"num_formants", &AcousticSettings::num_formants},
    {"silence_threshold", &AcousticSettings::silence_threshold},
    {"energy_window_ms", &AcousticSettings::energy_window_ms},
    {"n_periods", &AcousticSettings::n_periods},
    {"smooth_win_size", &AcousticSettings::smooth_win_size},
    {"lip_smooth_win_size", &AcousticSettings::lip_smooth_win_size},
    {"only_voiced", &AcousticSettings::only_voiced},
}};

// Every row of the settings table is a field of the record, of its kind.
constexpr bool record_covers_table() {
    for (const SettingSpec& spec : ACOUSTIC_SETTINGS) {
        bool found = false;
        for (const RecordField& field : RECORD_FIELDS) {
            if (field.name != spec.name) continue;
            const std::size_t type = spec.kind == SettingKind::real ? 0 : spec.kind == SettingKind::whole ? 1 : 2;
            found = field.member.index() == type;
        }
        if (!found) return false;
    }
    return true;
}
static_assert(record_covers_table(), "every acoustic setting needs a record field of its kind");

const SettingSpec* spec_of(std::string_view name) {
    for (const SettingSpec& spec : ACOUSTIC_SETTINGS) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

ConfigValue value_of(const AcousticSettings& s, const Member& member) {
    return std::visit([&](auto pointer) { return ConfigValue(s.*pointer); }, member);
}

// The value of a checked field as a number (the checks see no truth values).
double number_of(const AcousticSettings& s, const Member& member) {
    if (const auto* real = std::get_if<double AcousticSettings::*>(&member)) return s.**real;
    return static_cast<double>(s.*std::get<std::int64_t AcousticSettings::*>(member));
}

// Runs the record's check of every field of kind `check`, in record order.
void run_checks(const AcousticSettings& s, RecordCheck check) {
    for (const RecordField& field : RECORD_FIELDS) {
        const SettingSpec* spec = spec_of(field.name);
        if (spec == nullptr || spec->check != check) continue;
        const std::string name(field.name);
        const double value = number_of(s, field.member);
        switch (check) {
            case RecordCheck::finite_positive:
                if (!std::isfinite(value) || !(value > 0.0)) {
                    throw std::invalid_argument(name + " must be finite and positive");
                }
                break;
            case RecordCheck::unit_interval:
                if (!std::isfinite(value) || value < 0.0 || value > 1.0) {
                    throw std::invalid_argument(name + " must be within [0,1]");
                }
                break;
            case RecordCheck::count_from_zero:
            case RecordCheck::count_from_one:
                if (value < (check == RecordCheck::count_from_one ? 1.0 : 0.0)) {
                    throw std::invalid_argument(name + " must be a valid integer");
                }
                break;
            case RecordCheck::none: break;
        }
    }
}

}  // namespace

void set_setting(AcousticSettings& settings, std::string_view name, const ConfigValue& value) {
    for (const RecordField& field : RECORD_FIELDS) {
        if (field.name != name) continue;
        std::visit(
            [&](auto pointer) {
                using Field = std::remove_reference_t<decltype(settings.*pointer)>;
                const Field* typed = std::get_if<Field>(&value);
                if (typed == nullptr) throw std::invalid_argument(std::string(name) + " has another type");
                settings.*pointer = *typed;
            },
            field.member);
        return;
    }
    throw std::invalid_argument("unknown acoustic setting " + std::string(name));
}

// Checks run kind by kind: positive numbers, the F0 order, the unit
// interval, then counts.
AcousticConfig::AcousticConfig(AcousticSettings settings) : s_(std::move(settings)) {
    run_checks(s_, RecordCheck::finite_positive);
    if (!(s_.min_f0 < s_.max_f0)) throw std::invalid_argument("min_f0 must be smaller than max_f0");
    run_checks(s_, RecordCheck::unit_interval);
    run_checks(s_, RecordCheck::count_from_zero);
    run_checks(s_, RecordCheck::count_from_one);
    if (s_.selected_parameter_keys) {
        for (const std::string& key : *s_.selected_parameter_keys) {
            if (!is_selectable_key(key)) throw std::invalid_argument("unknown parameter key");
        }
    }
}

OrderedMap<ConfigValue> AcousticConfig::snapshot() const {
    OrderedMap<ConfigValue> m;
    for (const RecordField& field : RECORD_FIELDS) m.set(std::string(field.name), value_of(s_, field.member));
    if (s_.selected_parameter_keys) {
        m.set("selected_parameter_keys", *s_.selected_parameter_keys);
    } else {
        m.set("selected_parameter_keys", std::monostate{});
    }
    return m;
}

PitchTrack::PitchTrack(std::vector<double> times, std::vector<double> values)
    : times_(std::move(times)), values_(std::move(values)) {
    if (times_.size() != values_.size()) throw std::invalid_argument("pitch track times and values differ in length");
}

std::optional<std::vector<double>>* AnalysisResult::optional_field(const std::string& field_name) {
    if (field_name == "f0_praat") return &f0_praat;
    if (field_name == "f0_reaper") return &f0_reaper;
    if (field_name == "f1") return &f1;
    if (field_name == "f2") return &f2;
    if (field_name == "f3") return &f3;
    if (field_name == "f4") return &f4;
    if (field_name == "b1") return &b1;
    if (field_name == "b2") return &b2;
    if (field_name == "b3") return &b3;
    if (field_name == "b4") return &b4;
    if (field_name == "intensity") return &intensity;
    return nullptr;
}

DataFrame AnalysisResult::to_dataframe() const {
    const std::size_t n = time_axis.size();
    auto numeric = [n](const std::vector<double>& v) {
        std::vector<double> out(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
        out.resize(n, std::numeric_limits<double>::quiet_NaN());
        return out;
    };
    auto text = [n](const std::vector<std::string>& v) {
        std::vector<std::string> out(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
        out.resize(n);
        return out;
    };

    DataFrame df;
    df.set("Time_s", time_axis);
    if (f0_praat) df.set("pF0", numeric(*f0_praat));
    if (f0_reaper) df.set("rF0", numeric(*f0_reaper));
    const std::optional<std::vector<double>>* formants[] = {&f1, &f2, &f3, &f4};
    const std::optional<std::vector<double>>* bandwidths[] = {&b1, &b2, &b3, &b4};
    for (int i = 0; i < 4; ++i) {
        if (*formants[i]) df.set("pF" + std::to_string(i + 1), numeric(**formants[i]));
    }
    for (int i = 0; i < 4; ++i) {
        if (*bandwidths[i]) df.set("pB" + std::to_string(i + 1), numeric(**bandwidths[i]));
    }
    if (intensity) df.set("Intensity", numeric(*intensity));
    for (const auto& [key, values] : parameters) df.set(key, numeric(values));
    for (const auto& [key, values] : lip_data) df.set(key, numeric(values));
    for (const auto& [key, values] : textgrid_data) df.set(key, text(values));
    return df;
}

}  // namespace phonetic_core::models
