#pragma once
// The immutable settings of one EGG analysis.
//
// Results depend on fixed choices (32-bit float scaling, order-4 filters, the
// amplitude criterion 0.25): the method version of whole-recording results is
// METHOD_VERSION, of long-recording results BOUNDED_METHOD_VERSION.
//
//   EGGConfig plain;                              // goi_method "slope"
//   EGGConfig bench = EGGConfig::for_workbench(); // goi_method "scale"
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace phonetic_core::egg {

inline constexpr std::string_view METHOD_VERSION = "egg-legacy/1";
inline constexpr std::string_view BOUNDED_METHOD_VERSION = "egg-bounded/2";
inline constexpr std::array<std::string_view, 2> SOURCE_IDS{"PENDING-EGG", "SRC-PRAAT"};

// The only admitted amplitude criterion and inverse-filter order addition.
inline constexpr double LEGACY_CRITERION_LEVEL = 0.25;
inline constexpr std::int64_t LEGACY_IF_ORDER_ADD = 6;

inline constexpr std::string_view METHOD_SLOPE = "slope";
inline constexpr std::string_view METHOD_SCALE = "scale";

struct EGGSettings {
    double peak_prominence = 0.01;      // least prominence of an EGG peak (fixed mode)
    double valley_prominence = 0.01;    // least prominence of an EGG valley
    bool auto_prominence = true;        // local, amplitude-relative prominence
    double min_auto_prominence = 0.01;  // floor of the local prominence
    double highpass_cutoff = 25.0;      // Hz
    double lowpass_cutoff = 1000.0;     // Hz
    std::string gci_method = std::string(METHOD_SLOPE);
    std::string goi_method = std::string(METHOD_SLOPE);
    double criterion_level = LEGACY_CRITERION_LEVEL;
    double spec_window_ms = 20.0;
    double spec_vmin = -70.0;  // dB
    double spec_vmax = -10.0;  // dB
    std::int64_t if_order_heuristic_add = LEGACY_IF_ORDER_ADD;
};

// The caller's changes to the workbench settings; absent fields keep theirs.
struct EGGOverrides {
    std::optional<double> peak_prominence, valley_prominence;
    std::optional<bool> auto_prominence;
    std::optional<double> min_auto_prominence, highpass_cutoff, lowpass_cutoff;
    std::optional<std::string> gci_method, goi_method;
    std::optional<double> criterion_level, spec_window_ms, spec_vmin, spec_vmax;
    std::optional<std::int64_t> if_order_heuristic_add;
};

class EGGConfig {
public:
    // Validates in a fixed order; each failure is an EggError:
    // "invalid_config_<field>", "invalid_event_method",
    // "legacy_criterion_is_fixed_025", "legacy_inverse_heuristic_is_fixed_6",
    // "invalid_spectrogram_range", "filter_cutoff".
    explicit EGGConfig(EGGSettings settings = {});

    // The workbench's settings: the defaults with goi_method "scale", then
    // the overrides.
    static EGGConfig for_workbench(const EGGOverrides& overrides = {});

    const EGGSettings& settings() const { return s_; }
    double peak_prominence() const { return s_.peak_prominence; }
    double valley_prominence() const { return s_.valley_prominence; }
    bool auto_prominence() const { return s_.auto_prominence; }
    double min_auto_prominence() const { return s_.min_auto_prominence; }
    double highpass_cutoff() const { return s_.highpass_cutoff; }
    double lowpass_cutoff() const { return s_.lowpass_cutoff; }
    const std::string& gci_method() const { return s_.gci_method; }
    const std::string& goi_method() const { return s_.goi_method; }
    double criterion_level() const { return s_.criterion_level; }
    double spec_window_ms() const { return s_.spec_window_ms; }
    double spec_vmin() const { return s_.spec_vmin; }
    double spec_vmax() const { return s_.spec_vmax; }
    std::int64_t if_order_heuristic_add() const { return s_.if_order_heuristic_add; }

private:
    EGGSettings s_;
};

}  // namespace phonetic_core::egg
