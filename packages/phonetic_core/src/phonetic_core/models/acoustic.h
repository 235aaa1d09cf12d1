#pragma once
// Settings and results of one acoustic analysis.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "phonetic_core/models/analysis_settings.h"
#include "phonetic_core/models/dataframe.h"
#include "phonetic_core/ordered_map.h"

namespace phonetic_core::models {

// The fields of an AcousticConfig with the record's own defaults (the job
// layers fill every field from the request's settings). Each field but
// `use_reaper` and the selection is a row of ACOUSTIC_SETTINGS, which holds
// its unit, range and both defaults.
struct AcousticSettings {
    double min_f0 = record_real("min_f0");
    double max_f0 = record_real("max_f0");
    double frameshift_ms = record_real("frameshift_ms");
    double windowsize_ms = record_real("windowsize_ms");
    bool use_reaper = true;  // from the request's REAPER policy, not a setting
    bool reaper_hilbert = record_truth("reaper_hilbert");
    bool reaper_no_highpass = record_truth("reaper_no_highpass");
    double max_formant = record_real("max_formant");
    std::int64_t num_formants = record_whole("num_formants");
    double silence_threshold = record_real("silence_threshold");
    double energy_window_ms = record_real("energy_window_ms");
    std::int64_t n_periods = record_whole("n_periods");
    std::int64_t smooth_win_size = record_whole("smooth_win_size");
    std::int64_t lip_smooth_win_size = record_whole("lip_smooth_win_size");
    bool only_voiced = record_truth("only_voiced");
    std::optional<std::vector<std::string>> selected_parameter_keys;  // absent or empty: all
};

// A value of the configuration snapshot.
using ConfigValue = std::variant<std::monostate, bool, std::int64_t, double, std::vector<std::string>>;

// Sets the record's field of a setting named in ACOUSTIC_SETTINGS (or
// "use_reaper") from a value of the field's own type. Throws
// std::invalid_argument for another name or type.
void set_setting(AcousticSettings& settings, std::string_view name, const ConfigValue& value);

// Immutable, validated settings of one analysis.
class AcousticConfig {
public:
    // Validates; each failure is a std::invalid_argument with the field's text.
    explicit AcousticConfig(AcousticSettings settings = {});

    const AcousticSettings& settings() const { return s_; }
    double min_f0() const { return s_.min_f0; }
    double max_f0() const { return s_.max_f0; }
    double frameshift_ms() const { return s_.frameshift_ms; }
    double windowsize_ms() const { return s_.windowsize_ms; }
    bool use_reaper() const { return s_.use_reaper; }
    bool reaper_hilbert() const { return s_.reaper_hilbert; }
    bool reaper_no_highpass() const { return s_.reaper_no_highpass; }
    double max_formant() const { return s_.max_formant; }
    std::int64_t num_formants() const { return s_.num_formants; }
    double silence_threshold() const { return s_.silence_threshold; }
    double energy_window_ms() const { return s_.energy_window_ms; }
    std::int64_t n_periods() const { return s_.n_periods; }
    std::int64_t smooth_win_size() const { return s_.smooth_win_size; }
    std::int64_t lip_smooth_win_size() const { return s_.lip_smooth_win_size; }
    bool only_voiced() const { return s_.only_voiced; }
    const std::optional<std::vector<std::string>>& selected_parameter_keys() const {
        return s_.selected_parameter_keys;
    }

    // Every field by name, in declaration order.
    OrderedMap<ConfigValue> snapshot() const;

private:
    AcousticSettings s_;
};

// Times (s) and F0 values (Hz, NaN where unvoiced) of one tracker, equally long.
class PitchTrack {
public:
    PitchTrack(std::vector<double> times, std::vector<double> values);
    const std::vector<double>& times() const { return times_; }
    const std::vector<double>& values() const { return values_; }

private:
    std::vector<double> times_;
    std::vector<double> values_;
};

// Which F0 back end actually ran for a stage.
struct BackendEvent {
    std::string stage;
    std::string actual;
    std::optional<std::string> reason;
    friend bool operator==(const BackendEvent&, const BackendEvent&) = default;
};

inline constexpr const char* ACOUSTIC_REVISION = "acoustic/3";

// The per-frame result of the whole-recording pipeline; one value per frame
// of `time_axis` in every array.
struct AnalysisResult {
    std::vector<double> time_axis;
    // Present unless a parameter selection left pF0 out.
    std::optional<std::vector<double>> f0_praat = std::vector<double>{};
    std::optional<std::vector<double>> f0_reaper;
    std::optional<std::vector<double>> f1, f2, f3, f4;
    std::optional<std::vector<double>> b1, b2, b3, b4;
    std::optional<std::vector<double>> intensity;
    OrderedMap<std::vector<double>> parameters;
    OrderedMap<std::vector<double>> lip_data;
    OrderedMap<std::vector<std::string>> textgrid_data;
    std::int64_t sampling_rate = 16000;
    std::vector<BackendEvent> backend_events;
    OrderedMap<ConfigValue> config_snapshot;
    std::string computation_revision = ACOUSTIC_REVISION;

    // The ordered per-frame table: Time_s, pF0, rF0, pF1..pF4, pB1..pB4,
    // Intensity, then parameters, lip columns and TextGrid columns. A later
    // column of an existing name replaces it in place; every column is cut or
    // padded (NaN, empty text) to the length of the time axis.
    DataFrame to_dataframe() const;

    // The field named in the catalogue's field map (f0_praat, f0_reaper,
    // f1.., b1.., intensity), or null for another name.
    std::optional<std::vector<double>>* optional_field(const std::string& field_name);
};

}  // namespace phonetic_core::models
