#include "phonetic_core/lip/sequence.h"

#include <cmath>
#include <stdexcept>

namespace phonetic_core::lip {

LipConfig::LipConfig(bool filter_enabled, double cutoff_hz, std::string method_version)
    : filter_enabled_(filter_enabled), cutoff_hz_(cutoff_hz), method_version_(std::move(method_version)) {
    if (!std::isfinite(cutoff_hz_) || cutoff_hz_ < LIP_CUTOFF_MIN_HZ || cutoff_hz_ > LIP_CUTOFF_MAX_HZ) {
        throw std::invalid_argument("invalid_lip_filter");
    }
    if (method_version_ != LIP_METHOD_VERSION) throw std::invalid_argument("unsupported_lip_method");
}

LipConfig LipConfig::from_json(const nlohmann::json& value) {
    if (!value.is_object()) throw std::invalid_argument("invalid_lip_filter");
    bool filter = true;
    double cutoff = STABILIZER_MIN_CUTOFF_HZ;
    std::string method(LIP_METHOD_VERSION);
    if (auto it = value.find("filter_enabled"); it != value.end()) {
        if (!it->is_boolean()) throw std::invalid_argument("invalid_lip_filter");
        filter = it->get<bool>();
    }
    if (auto it = value.find("cutoff_hz"); it != value.end()) {
        if (!it->is_number() || it->is_boolean()) throw std::invalid_argument("invalid_lip_filter");
        cutoff = it->get<double>();
    }
    if (auto it = value.find("method_version"); it != value.end()) {
        if (!it->is_string()) throw std::invalid_argument("unsupported_lip_method");
        method = it->get<std::string>();
    }
    return LipConfig(filter, cutoff, method);
}

nlohmann::ordered_json LipConfig::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["filter_enabled"] = filter_enabled_;
    out["cutoff_hz"] = cutoff_hz_;
    out["method_version"] = method_version_;
    return out;
}

nlohmann::ordered_json json_number(double value) {
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json metrics_json(const LipMetrics& m) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const auto values = m.values();
    for (std::size_t i = 0; i < LIP_METRIC_COUNT; ++i) out[std::string(LIP_METRIC_KEYS[i])] = json_number(values[i]);
    return out;
}

nlohmann::ordered_json points_json(const Landmarks& points) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Point& p : points) {
        out.push_back(nlohmann::ordered_json::array(
            {json_number(static_cast<double>(p[0])), json_number(static_cast<double>(p[1]))}));
    }
    return out;
}

nlohmann::ordered_json frame_record_json(const FrameRecord& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["index"] = r.index;
    out["time_s"] = json_number(r.time_s);
    out["detected"] = r.detected;
    out["reason"] = r.detected ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(FACE_NOT_DETECTED);
    out["raw_points"] = r.raw_points ? points_json(*r.raw_points) : nlohmann::ordered_json(nullptr);
    out["points"] = r.points ? points_json(*r.points) : nlohmann::ordered_json(nullptr);
    out["raw_metrics"] = r.raw_metrics ? metrics_json(*r.raw_metrics) : nlohmann::ordered_json(nullptr);
    out["metrics"] = r.metrics ? metrics_json(*r.metrics) : nlohmann::ordered_json(nullptr);
    return out;
}

LipSequence::LipSequence(LipConfig config, std::optional<NeighborLists> neighbors)
    : config_(std::move(config)),
      stabilizer_(config_.cutoff_hz(), STABILIZER_BETA, STABILIZER_D_CUTOFF_HZ, std::move(neighbors)) {}

FrameRecord LipSequence::process(const std::optional<Landmarks>& landmarks, double time_s) {
    if (!std::isfinite(time_s) || (previous_time_ && !(time_s > *previous_time_))) {
        throw std::invalid_argument("nonmonotonic_frame_time");
    }
    FrameRecord r;
    r.index = index_;
    r.time_s = time_s;
    if (landmarks) {
        if (landmarks->size() != LANDMARK_COUNT) throw std::invalid_argument("invalid_landmarks");
        for (const Point& p : *landmarks) {
            if (!std::isfinite(p[0]) || !std::isfinite(p[1])) throw std::invalid_argument("invalid_landmarks");
        }
        r.detected = true;
        r.raw_points = *landmarks;
        r.points = config_.filter_enabled() ? stabilizer_.filter(*landmarks, time_s) : *landmarks;
        r.raw_metrics = extract_lip_metrics(*r.raw_points);
        r.metrics = extract_lip_metrics(*r.points);
    }
    previous_time_ = time_s;
    ++index_;
    return r;
}

std::optional<double> offset_time(double time, double offset, std::string_view action) {
    if (action == "cancel") return std::nullopt;
    if (action != "apply" && action != "save_without_offset") throw std::invalid_argument("invalid_offset");
    if (!std::isfinite(offset) || offset < -LIP_OFFSET_LIMIT_S || offset > LIP_OFFSET_LIMIT_S) {
        throw std::invalid_argument("invalid_offset");
    }
    return action == "apply" ? time + offset : time;
}

}  // namespace phonetic_core::lip
