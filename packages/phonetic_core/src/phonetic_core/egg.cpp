#include "phonetic_core/egg.h"

#include "phonetic_core/egg/bounded.h"

namespace phonetic_core::egg {

EGGAnalysisResult analyze_events(const EGGAnalysisResult& result, const EGGConfig& config,
                                 const CancelFlag* cancel) {
    check_cancel(cancel);
    if (result.method_version == BOUNDED_METHOD_VERSION) {
        cutoffs(config, result.fs);
        return bounded::analyze_events(result, config, cancel);
    }
    cutoffs(config, result.fs);
    EGGAnalysisResult copy = result;
    copy.analysis_config = config;
    LegacyCalculations::analyze_events(copy, config, cancel);
    check_cancel(cancel);
    return copy;
}

std::optional<CycleQuotients> cq_segment(const EGGAnalysisResult& result, double start, double end,
                                         const EGGConfig& config, bool use_raw_signal, const CancelFlag* cancel) {
    check_cancel(cancel);
    roi(start, end);
    cutoffs(config, result.fs);
    auto out = LegacyCalculations::calculate_cq_sq_segment(result, start, end, config, use_raw_signal, cancel);
    check_cancel(cancel);
    return out;
}

EventTimes events_segment(const EGGAnalysisResult& result, double start, double end, const EGGConfig& config,
                          bool use_raw_signal, const CancelFlag* cancel) {
    check_cancel(cancel);
    roi(start, end);
    cutoffs(config, result.fs);
    auto out = LegacyCalculations::get_events_segment(result, start, end, config, use_raw_signal, cancel);
    check_cancel(cancel);
    return out;
}

}  // namespace phonetic_core::egg
