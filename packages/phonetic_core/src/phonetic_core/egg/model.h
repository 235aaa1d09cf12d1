#pragma once
// The state of one EGG analysis: the prepared signals, the glottal events
// found on them and the quotients and tracks derived from the events.
//
// The four signals are shared, read-only arrays: a copy of the record shares
// them, so that an analysis can fill a copy's events without touching the
// caller's record or copying samples.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "phonetic_core/egg/config.h"

namespace phonetic_core::egg {

namespace bounded {
struct BoundedSignals;
// The frame count of a bounded result's views.
std::size_t frame_count(const BoundedSignals& views);
}  // namespace bounded

using Signal = std::shared_ptr<const std::vector<double>>;

inline Signal make_signal(std::vector<double> v) { return std::make_shared<const std::vector<double>>(std::move(v)); }

inline constexpr const char* MOVEMENT_RISE = "Rise";
inline constexpr const char* MOVEMENT_FALL = "Fall";

struct GlottalMovementEvent {
    double time = 0.0;
    std::string kind;  // MOVEMENT_RISE or MOVEMENT_FALL
    bool operator==(const GlottalMovementEvent&) const = default;
};

struct EGGAnalysisResult {
    Signal time_vector;           // sample i at i / fs
    Signal egg_signal_raw;        // scaled EGG channel (32-bit float values)
    Signal egg_signal_processed;  // detrended, high- then low-pass filtered EGG
    Signal audio_signal;          // scaled acoustic channel
    // Long recordings ("egg-bounded/2"): the four signals as lazy views over
    // the recording, the arrays above left empty.
    std::shared_ptr<const bounded::BoundedSignals> views;

    std::vector<double> gci_times, goi_times, peak_times;
    std::optional<std::vector<double>> cq_times, cq_values, sq_values;
    std::optional<std::vector<double>> gci_f0_times, gci_f0_values;
    std::optional<std::vector<double>> audio_f0_times, audio_f0_values;
    std::optional<std::vector<double>> reaper_f0_times, reaper_f0_values;
    std::int64_t fs = 44100;
    double file_duration = 0.0;  // time of the last sample, (N - 1) / fs
    std::vector<GlottalMovementEvent> glottal_movement_events;
    std::optional<EGGConfig> preprocessing_config;
    std::optional<EGGConfig> analysis_config;
    std::string method_version = std::string(METHOD_VERSION);
    std::vector<std::string> source_ids{std::string(SOURCE_IDS[0]), std::string(SOURCE_IDS[1])};

    std::size_t sample_count() const {
        if (views) return bounded::frame_count(*views);
        return time_vector ? time_vector->size() : 0;
    }
    // The sample extent N / fs (not file_duration).
    double sample_duration_s() const { return static_cast<double>(sample_count()) / static_cast<double>(fs); }
    // The last sample time, 0.0 without samples.
    double last_sample_time_s() const {
        if (views) return sample_count() == 0 ? 0.0 : file_duration;
        return time_vector && !time_vector->empty() ? time_vector->back() : 0.0;
    }
};

}  // namespace phonetic_core::egg
