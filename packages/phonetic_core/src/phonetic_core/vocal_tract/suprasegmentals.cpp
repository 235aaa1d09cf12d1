/*
 * Checks a JSON list of regional features, turns each into a record and lays the ones active at a
 * given moment over a sampled pose. validate_features comes first, then compile_features against a
 * frame list, then apply_features for each sampled time. The compiled list holds copies of the
 * features and their intervals in seconds, so a change to frame durations or ids calls for
 * compiling again.
 */
#include "phonetic_core/vocal_tract/suprasegmentals.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace phonetic_core::vocal_tract {

namespace {

[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

// Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so 64 three-byte
// characters (192 bytes) still pass.
bool valid_id(const nlohmann::json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t chars = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++chars;
    return chars >= 1 && chars <= 64;
}

}  // namespace

// Null means no features; otherwise the first bad entry throws and no partial list comes back.
// Input order is kept, and it decides which of two fixed values wins in apply_features.
std::vector<RegionalFeature> validate_features(const Engine& engine, const nlohmann::json& value) {
    std::vector<RegionalFeature> out;
    if (value.is_null()) return out;
    if (!value.is_array() || value.size() > MAX_FEATURES) refuse("超音段特征最多 200 项");
    for (const auto& entry : value) {
        if (!entry.is_object()) refuse("无效的超音段特征");
        RegionalFeature f;
        const auto id = entry.find("id");
        if (id == entry.end() || !valid_id(*id)) refuse("超音段特征标识无效或重复");
        f.id = id->get<std::string>();
        if (std::any_of(out.begin(), out.end(), [&](const RegionalFeature& g) { return g.id == f.id; }))
            refuse("超音段特征标识无效或重复");
        if (const auto en = entry.find("enabled"); en != entry.end()) {
            if (!en->is_boolean()) refuse("超音段特征标识无效或重复");
            f.enabled = en->get<bool>();
        }
        // The control is wrapped as a one-entry object, {parameter: {mode, value}}, to go through
        // validate_global_controls. Absent fields are tested for first because operator[] on a
        // const json object requires the key to exist.
        nlohmann::json single = nlohmann::json::object();
        nlohmann::json control = nlohmann::json::object();
        if (entry.contains("mode")) control["mode"] = entry["mode"];
        if (entry.contains("value")) control["value"] = entry["value"];
        const std::string parameter = entry.contains("parameter") && entry["parameter"].is_string()
                                          ? entry["parameter"].get<std::string>()
                                          : std::string();
        single[parameter] = control;
        f.control = validate_global_controls(engine, single).at(0);
        const auto sel = entry.find("selection");
        if (sel == entry.end() || !sel->is_object()) refuse("请选择关键帧或起止时间");
        const std::string kind = sel->contains("kind") && (*sel)["kind"].is_string() ? (*sel)["kind"].get<std::string>() : "";
        if (kind == "frames") {
            const auto ids = sel->find("ids");
            if (ids == sel->end() || !ids->is_array() || ids->empty() || ids->size() > MAX_SELECTED_FRAMES)
                refuse("请选择至少一个关键帧");
            for (const auto& i : *ids) {
                if (!valid_id(i) || std::find(f.ids.begin(), f.ids.end(), i.get<std::string>()) != f.ids.end())
                    refuse("请选择至少一个关键帧");
                f.ids.push_back(i.get<std::string>());
            }
            f.by_frames = true;
        } else if (kind == "time") {
            const auto s = sel->find("start"), e = sel->find("end");
            const char* text = "起止时间须满足 0 ≤ 起点 < 终点，单位为秒";
            if (s == sel->end() || e == sel->end() || !s->is_number() || !e->is_number()) refuse(text);
            f.start = s->get<double>();
            f.end = e->get<double>();
            if (!std::isfinite(f.start) || !std::isfinite(f.end) || f.start < 0.0 || f.start >= f.end ||
                f.end > MAX_FEATURE_SECONDS)
                refuse(text);
        } else {
            refuse("无效的超音段特征范围");
        }
        out.push_back(std::move(f));
    }
    return out;
}

nlohmann::ordered_json to_json(const std::vector<RegionalFeature>& features) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& f : features) {
        nlohmann::ordered_json j;
        j["id"] = f.id;
        j["enabled"] = f.enabled;
        j["parameter"] = f.control.key;
        j["mode"] = f.control.fixed ? "fixed" : "offset";
        j["value"] = f.control.value;
        if (f.by_frames) j["selection"] = {{"kind", "frames"}, {"ids", f.ids}};
        else j["selection"] = {{"kind", "time"}, {"start", f.start}, {"end", f.end}};
        out.push_back(std::move(j));
    }
    return out;
}

// Start times are the running sum of durations, so frames without an id still move the clock. With
// durations 0.2, 0.3 and 0.1 and the first and third frames selected, the result is {0, 0.2} and
// {0.5, 0.6}. An id that matches no frame adds no interval.
std::vector<std::pair<double, double>> feature_intervals(const RegionalFeature& f, const nlohmann::ordered_json& frames) {
    if (!f.by_frames) return {{f.start, f.end}};
    std::vector<std::pair<double, double>> out;
    double s = 0.0;
    for (const auto& k : frames) {
        const double d = k["duration"].get<double>();
        if (k.contains("frame_id") && std::find(f.ids.begin(), f.ids.end(), k["frame_id"].get<std::string>()) != f.ids.end())
            out.emplace_back(s, s + d);
        s += d;
    }
    return out;
}

CompiledFeatures compile_features(const std::vector<RegionalFeature>& features, const nlohmann::ordered_json& frames) {
    CompiledFeatures out;
    for (const auto& f : features)
        if (f.enabled) out.emplace_back(f, feature_intervals(f, frames));
    return out;
}

SampledPose apply_features(const Engine& engine, const SampledPose& pose, const CompiledFeatures& features,
                           double seconds, double total) {
    std::vector<std::string> order;
    std::map<std::string, std::optional<double>> fixed;
    std::map<std::string, double> offsets;
    for (const auto& [f, intervals] : features) {
        // Intervals are half-open, so at the border of two frames only the later one counts. The
        // second clause closes an interval that ends exactly at the sequence's end; the equality
        // holds when `total` is the same left-to-right sum of durations that feature_intervals
        // makes.
        const bool active = std::any_of(intervals.begin(), intervals.end(), [&](const auto& iv) {
            return (seconds >= iv.first && seconds < iv.second) || (seconds == total && seconds == iv.second);
        });
        if (!active) continue;
        const std::string& key = f.control.key;
        if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
        // Among active features on one key the last fixed value wins, while offsets add up: fixed
        // 2, fixed 5, offsets 1 and -3 give 5 - 2 = 3.
        if (f.control.fixed) fixed[key] = f.control.value;
        else offsets[key] += f.control.value;
    }
    if (order.empty()) return pose;
    GlobalControls controls;
    for (const auto& key : order) {
        // The base: a fixed value, else the pose's own (read by applying a
        // zero offset).
        double base = 0.0;
        // Tests whether a fixed value exists, so a fixed 0 counts. For a key with offsets only,
        // the lookup inserts an empty optional; for a key with a fixed value only, offsets[key]
        // inserts 0.
        if (fixed[key]) {
            base = *fixed[key];
            controls.push_back({key, true, base + offsets[key]});
        } else {
            controls.push_back({key, false, offsets[key]});
        }
    }
    return apply_global_controls(engine, pose, controls);
}

}  // namespace phonetic_core::vocal_tract
