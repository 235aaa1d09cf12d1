#include "phonetic_core/egg/inverse.h"

#include <algorithm>
#include <cmath>

namespace phonetic_core::egg {

std::vector<double> inverse_filter(std::span<const double> audio, std::int64_t rate,
                                   std::span<const double> gci_times, std::optional<std::int64_t> lp_order,
                                   const CancelFlag* cancel, const InverseNote& note) {
    check_cancel(cancel);
    sample_rate(rate);
    vector(audio);
    vector(gci_times, /*allow_empty=*/true);
    const double duration = static_cast<double>(audio.size()) / static_cast<double>(rate);
    for (std::size_t i = 0; i < gci_times.size(); ++i) {
        const double t = gci_times[i];
        if (t < 0.0 || t >= duration || (i > 0 && t < gci_times[i - 1])) throw EggError("invalid_gci_grid");
    }
    if (lp_order && *lp_order < 1) throw EggError("invalid_inverse_order");
    InverseFilterSettings settings;
    settings.lp_order = lp_order;
    auto estimate = apply_simplified_cp_inverse_filtering(audio, rate, gci_times, settings, cancel, note);
    check_cancel(cancel);
    if (!estimate || !std::all_of(estimate->begin(), estimate->end(), [](double v) { return std::isfinite(v); })) {
        throw EggError("inverse_unavailable");
    }
    return std::move(*estimate);
}

}  // namespace phonetic_core::egg
