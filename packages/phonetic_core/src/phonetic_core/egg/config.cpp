#include "phonetic_core/egg/config.h"

#include <cmath>

#include "phonetic_core/egg/errors.h"

namespace phonetic_core::egg {
namespace {

void non_negative(double value, const char* field, bool nonzero) {
    if (!std::isfinite(value) || value < 0.0 || (nonzero && value == 0.0)) {
        throw EggError(std::string("invalid_config_") + field);
    }
}

bool known_method(const std::string& m) { return m == METHOD_SLOPE || m == METHOD_SCALE; }

}  // namespace

EGGConfig::EGGConfig(EGGSettings settings) : s_(std::move(settings)) {
    non_negative(s_.peak_prominence, "peak_prominence", false);
    non_negative(s_.valley_prominence, "valley_prominence", false);
    non_negative(s_.min_auto_prominence, "min_auto_prominence", false);
    non_negative(s_.highpass_cutoff, "highpass_cutoff", true);
    non_negative(s_.lowpass_cutoff, "lowpass_cutoff", true);
    non_negative(s_.spec_window_ms, "spec_window_ms", true);
    if (!known_method(s_.gci_method) || !known_method(s_.goi_method)) throw EggError("invalid_event_method");
    // auto_prominence is a truth value by its type.
    if (!std::isfinite(s_.criterion_level) || s_.criterion_level != LEGACY_CRITERION_LEVEL) {
        throw EggError("legacy_criterion_is_fixed_025");
    }
    if (s_.if_order_heuristic_add != LEGACY_IF_ORDER_ADD) throw EggError("legacy_inverse_heuristic_is_fixed_6");
    if (!std::isfinite(s_.spec_vmin) || !std::isfinite(s_.spec_vmax) || !(s_.spec_vmin < s_.spec_vmax)) {
        throw EggError("invalid_spectrogram_range");
    }
    if (!(s_.highpass_cutoff < s_.lowpass_cutoff)) throw EggError("filter_cutoff");
}

EGGConfig EGGConfig::for_workbench(const EGGOverrides& o) {
    EGGSettings s;
    s.goi_method = std::string(METHOD_SCALE);
    auto take = [](auto& field, const auto& value) {
        if (value) field = *value;
    };
    take(s.peak_prominence, o.peak_prominence);
    take(s.valley_prominence, o.valley_prominence);
    take(s.auto_prominence, o.auto_prominence);
    take(s.min_auto_prominence, o.min_auto_prominence);
    take(s.highpass_cutoff, o.highpass_cutoff);
    take(s.lowpass_cutoff, o.lowpass_cutoff);
    take(s.gci_method, o.gci_method);
    take(s.goi_method, o.goi_method);
    take(s.criterion_level, o.criterion_level);
    take(s.spec_window_ms, o.spec_window_ms);
    take(s.spec_vmin, o.spec_vmin);
    take(s.spec_vmax, o.spec_vmax);
    take(s.if_order_heuristic_add, o.if_order_heuristic_add);
    return EGGConfig(std::move(s));
}

}  // namespace phonetic_core::egg
