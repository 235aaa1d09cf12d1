#pragma once
// The per-frame lip record: landmarks of one frame (or none when no face was
// found) become the measures of the raw and of the stabilised points.
//
//   LipSequence seq(LipConfig{}, mesh_neighbors(edges));
//   FrameRecord r = seq.process(landmarks_or_nullopt, time_s);
//   nlohmann::ordered_json row = frame_record_json(r);   // non-finite values as null
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "phonetic_core/lip/metrics.h"
#include "phonetic_core/lip/stabilizer.h"

namespace phonetic_core::lip {

inline constexpr std::string_view LIP_METHOD_VERSION = "lip-metrics-v2/1";
inline constexpr double LIP_CUTOFF_MIN_HZ = 1.0;
inline constexpr double LIP_CUTOFF_MAX_HZ = 240.0;
inline constexpr double LIP_OFFSET_LIMIT_S = 2.0;
inline constexpr std::string_view FACE_NOT_DETECTED = "face_not_detected";

// Checked at construction: std::invalid_argument "invalid_lip_filter" for a
// cutoff that is not finite or outside 1..240 Hz, "unsupported_lip_method"
// for another method version.
class LipConfig {
public:
    explicit LipConfig(bool filter_enabled = true, double cutoff_hz = STABILIZER_MIN_CUTOFF_HZ,
                       std::string method_version = std::string(LIP_METHOD_VERSION));
    // From a JSON object with any of the three keys; a filter flag that is not
    // a real truth value or a cutoff that is not a number is
    // "invalid_lip_filter", a method that is not text "unsupported_lip_method".
    static LipConfig from_json(const nlohmann::json& value);

    bool filter_enabled() const { return filter_enabled_; }
    double cutoff_hz() const { return cutoff_hz_; }
    const std::string& method_version() const { return method_version_; }
    // {filter_enabled, cutoff_hz, method_version}
    nlohmann::ordered_json to_json() const;

private:
    bool filter_enabled_;
    double cutoff_hz_;
    std::string method_version_;
};

struct FrameRecord {
    std::int64_t index = 0;
    double time_s = 0.0;
    bool detected = false;
    std::optional<Landmarks> raw_points;
    std::optional<Landmarks> points;
    std::optional<LipMetrics> raw_metrics;
    std::optional<LipMetrics> metrics;
};

// A number as JSON: null when not finite.
nlohmann::ordered_json json_number(double value);
// The fifteen measures as an object in their order, non-finite values null.
nlohmann::ordered_json metrics_json(const LipMetrics& m);
// Points as [[x, y], ...] widened to 64-bit, non-finite values null.
nlohmann::ordered_json points_json(const Landmarks& points);
// The record with keys index, time_s, detected, reason, raw_points, points,
// raw_metrics, metrics.
nlohmann::ordered_json frame_record_json(const FrameRecord& record);

class LipSequence {
public:
    explicit LipSequence(LipConfig config = LipConfig(), std::optional<NeighborLists> neighbors = std::nullopt);

    // One frame: landmarks (478 by 2, all finite) or nothing when no face was
    // found. std::invalid_argument "nonmonotonic_frame_time" when time_s is
    // not finite or not after the previous frame's time (with or without
    // landmarks), "invalid_landmarks" for a wrong shape or a non-finite value.
    // A failed call changes nothing. Without landmarks the filter is left
    // alone, so the next face is filtered against the last one seen.
    FrameRecord process(const std::optional<Landmarks>& landmarks, double time_s);

    std::int64_t index() const { return index_; }
    const LipConfig& config() const { return config_; }

private:
    LipConfig config_;
    LandmarkStabilizer stabilizer_;
    std::int64_t index_ = 0;
    std::optional<double> previous_time_;
};

// Applies a manual lip offset once: "cancel" gives nothing, "apply" time +
// offset, "save_without_offset" the time unchanged. std::invalid_argument
// "invalid_offset" for another action or an offset that is not finite or
// outside -2..2 s.
std::optional<double> offset_time(double time, double offset, std::string_view action = "apply");

}  // namespace phonetic_core::lip
