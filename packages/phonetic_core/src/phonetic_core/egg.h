#pragma once
// The EGG analysis operations the EGG jobs and previews call: events and GCI
// F0 of a prepared recording, and the quotients and events of a region.
// Each checks its arguments and the cancel flag first, and never changes
// the caller's record.
//
//   auto r = egg::prepare(samples, fs, egg::EGGConfig::for_workbench());
//   auto analysed = egg::analyze_events(r, egg::EGGConfig::for_workbench());
//   auto q = egg::cq_segment(analysed, 1.0, 2.0, config);
#include <optional>

#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/events.h"
#include "phonetic_core/egg/filters.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/metrics.h"
#include "phonetic_core/egg/model.h"
#include "phonetic_core/egg/preprocess.h"

namespace phonetic_core::egg {

// A copy of `result` with analysis_config set and events and GCI F0 filled.
// Long-recording results ("egg-bounded/2") are analysed block by block
// (bounded::analyze_events); one without its views is refused with
// "egg_bounded_finder_required".
EGGAnalysisResult analyze_events(const EGGAnalysisResult& result, const EGGConfig& config,
                                 const CancelFlag* cancel = nullptr);

std::optional<CycleQuotients> cq_segment(const EGGAnalysisResult& result, double start, double end,
                                         const EGGConfig& config, bool use_raw_signal = false,
                                         const CancelFlag* cancel = nullptr);

EventTimes events_segment(const EGGAnalysisResult& result, double start, double end, const EGGConfig& config,
                          bool use_raw_signal = false, const CancelFlag* cancel = nullptr);

}  // namespace phonetic_core::egg
