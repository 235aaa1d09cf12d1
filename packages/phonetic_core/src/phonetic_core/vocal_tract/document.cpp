/*
 * Reads and builds the versioned JSON document of a keyframe sequence. sequence_document checks a
 * parsed document step by step against the loaded engine and returns a normalized copy, with a
 * notice where the result may differ from what the file was made with; a failed check leaves
 * through refuse as std::invalid_argument. make_document goes the other way: it picks a version
 * from the engine and the inputs, fills in a raw document and passes it through sequence_document,
 * so both directions obey one set of rules. Nothing is kept between calls.
 */
#include "phonetic_core/vocal_tract/document.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/json_values.h"
#include "phonetic_core/vocal_tract/perturbation.h"
#include "phonetic_core/vocal_tract/sequence_controls.h"
#include "phonetic_core/vocal_tract/stop_timing.h"
#include "phonetic_core/vocal_tract/suprasegmentals.h"
#include "phonetic_core/vocal_tract/trajectory.h"

namespace phonetic_core::vocal_tract {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

// Upper-cases what follows the last slash, so "m10/r19" gives "R19". Without a slash rfind returns
// npos, npos + 1 wraps to 0 and the whole string is used.
std::string upper_segment(const std::string& method) {
    std::string s = method.substr(method.rfind('/') + 1);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Versions 1 to 6 have fixed tags, whatever speaker and method are passed. From version 7 the tag
// is built from both: "W02" with "m10/r20" gives "VTL-2.4-W02-M10-R20".
std::string model_tag(int version, const std::string& speaker, const std::string& method) {
    switch (version) {
        case 1: return "VTL-2.4-JD2";
        case 2: return "VTL-2.4-JD2-M10-3";
        case 3: return "VTL-2.4-JD2-M10-R16";
        case 4: return "VTL-2.4-JD2-M10-R17";
        case 5:
        case 6: return "VTL-2.4-JD2-M10-R18";
        default: return "VTL-2.4-" + speaker + "-M10-" + upper_segment(method);
    }
}

bool non_empty(const json& doc, const char* key) {
    if (!doc.contains(key)) return false;
    const json& v = doc[key];
    if (v.is_null()) return false;
    // The separate string test is needed because empty() of a JSON string is false even for "".
    // Numbers and booleans fall through and count as content, 0 and false included.
    if (v.is_array() || v.is_object() || v.is_string()) return !v.empty() && !(v.is_string() && v.get_ref<const std::string&>().empty());
    return true;
}

// An entry that is not a number counts as non-zero, so a malformed array also trips the version
// gates. A missing key or a value that is not an array counts as zero.
bool any_non_zero(const json& frame, const char* key) {
    if (!frame.contains(key) || !frame[key].is_array()) return false;
    for (const auto& x : frame[key])
        if (!(x.is_number() && x.get<double>() == 0.0)) return true;
    return false;
}

ojson curve_json(const Curve& c) {
    ojson out = ojson::array();
    for (const auto& p : c) out.push_back({p[0], p[1]});
    return out;
}

// Without a perturbation the result is JSON null, which the callers' checks and the output treat
// as "none".
ojson perturbation_json(const std::optional<Perturbation>& p) {
    if (!p) return nullptr;
    return {{"jitter", p->jitter}, {"shimmer", p->shimmer}, {"seed", p->seed}};
}

}  // namespace

// The order of the steps decides which message a document with several problems gets. Later steps
// also lean on earlier ones: step 11 has no expected method for versions 7 and 8 because step 4
// has already held them to its list.
nlohmann::ordered_json sequence_document(const Engine& engine, const nlohmann::json& doc) {
    // 1. Format and version.
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != DOCUMENT_FORMAT || !doc.contains("version"))
        refuse("不支持此声道关键帧文件版本（支持 1–8）");
    const auto v = as_whole(doc["version"]);
    if (!v || *v < 1 || *v > DOCUMENT_MAX_VERSION) refuse("不支持此声道关键帧文件版本（支持 1–8）");
    const int version = static_cast<int>(*v);
    const std::string engine_speaker = engine.speaker.empty() ? "JD2" : engine.speaker;
    const std::string engine_method = engine.geometry_method.empty() ? "m10/r18" : engine.geometry_method;
    // 2. Speaker.
    json speaker = "JD2";
    // Before version 7 the speaker is taken as JD2 without looking at the file, so an engine
    // running W02 refuses those files. From version 7 a missing speaker becomes null and is
    // refused.
    if (version >= 7) speaker = doc.contains("speaker") ? doc["speaker"] : json();
    if (!speaker.is_string() || (speaker != "JD2" && speaker != "W02") || speaker != engine_speaker)
        refuse(std::string("关键帧属于另一声道模型，请先切换为") + (speaker == "W02" ? "女性" : "男性") + "模型后导入");
    // 3. Global controls before version 7.
    if (version < 7 && non_empty(doc, "global_controls")) refuse("全局构音调整需要版本 7 文件");
    // 4. Model tag.
    const json method = doc.contains("geometry_method") ? doc["geometry_method"] : json();
    // A method that is not a string becomes empty text here. Step 4 refuses that from version 7
    // and step 11 for versions 3 to 6; versions 1 and 2 need no method.
    std::string file_method = method.is_string() ? method.get<std::string>() : std::string();
    if (version >= 7) {
        static const char* allowed[] = {"m10/r18", "m10/r19", "m10/r20", "m10/r21"};
        if (std::none_of(std::begin(allowed), std::end(allowed), [&](const char* m) { return file_method == m; }))
            refuse("不支持此声道几何方法");
    }
    const std::string tag = model_tag(version, speaker.get<std::string>(), file_method);
    // 5. Pressure curve and perturbation before version 6.
    if (version < 6 && (non_empty(doc, "pressure_curve") || (doc.contains("perturbation") && !doc["perturbation"].is_null())))
        refuse("驱动气压曲线和自定义声源抖动需要版本 6 文件");
    // 6. Model tag and parameter order.
    if (!doc.contains("model") || doc["model"] != tag || !doc.contains("parameters") || doc["parameters"] != json(engine.names))
        refuse("关键帧文件的模型或参数顺序不匹配");
    const json frames_in = doc.contains("frames") ? doc["frames"] : json();
    // 7. and 8. Per-version gates of the keyframes.
    if (frames_in.is_array()) {
        // These gates look at the raw frames, before validation. Entries that are not objects are
        // skipped here and left to validate_frames.
        for (const auto& f : frames_in) {
            if (!f.is_object()) continue;
            if (version < 5 && ((f.contains("aspiration") && f["aspiration"] == true) || any_non_zero(f, "tongue_shape")))
                refuse("独立舌面、舌底控制和送气帧需要版本 5 文件");
        }
        if (version < 8)
            for (const auto& f : frames_in) {
                if (!f.is_object()) continue;
                if (any_non_zero(f, "lip_shape") || non_empty(f, "stop_timing"))
                    refuse("独立唇部、爆破时序和区段特征需要版本 8 文件");
            }
    }
    if (version < 8 && non_empty(doc, "features")) refuse("独立唇部、爆破时序和区段特征需要版本 8 文件");
    if (version < 8 && (file_method == "m10/r20" || file_method == "m10/r21")) refuse("此几何方法需要版本 8 文件");
    // 9. Storage validation; stored parameters are never clamped.
    const ojson frames = validate_frames(engine, frames_in, true);
    // Compares the validated parameters with the raw ones by exact equality, so a value that
    // validation moved, however little, refuses the document instead of silently changing the
    // pose. Frames are paired by index, which relies on validate_frames keeping their number and
    // order.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].contains("params")) continue;
        const json& raw = frames_in[i]["params"];
        const std::vector<double> stored = frames[i]["params"].get<std::vector<double>>();
        for (std::size_t k = 0; k < stored.size(); ++k)
            if (!raw[k].is_number() || raw[k].get<double>() != stored[k]) refuse("导入的器官参数超出模型范围");
    }
    // 10. Version 1: no larynx height, no raised maxima.
    if (version == 1)
        for (const auto& f : frames) {
            // A larynx height of exactly 0 is accepted, since it asks for nothing that version 1
            // lacks.
            if (f.contains("larynx_height") && f["larynx_height"].get<double>() != 0.0)
                refuse("扩展舌位或独立声门高低需要版本 2 文件");
            if (!f.contains("params")) continue;
            for (std::size_t k = 0; k < engine.legacy_maximum.size(); ++k)
                if (f["params"][k].get<double>() > engine.legacy_maximum[k]) refuse("扩展舌位或独立声门高低需要版本 2 文件");
        }
    // 11. The version's geometry method.
    if (version >= 3) {
        // Versions 3 to 6 are each tied to one method: a version 4 file naming "m10/r18" is
        // refused although a version 5 file may use it.
        const char* expected = version == 3 ? "m10/r16" : version == 4 ? "m10/r17" : version <= 6 ? "m10/r18" : nullptr;
        if (!method.is_string() || (expected && file_method != expected)) refuse("关键帧文件的几何方法版本不匹配");
    }
    // 12. Curves and perturbation.
    const ojson pitch = curve_json(validate_pitch_curve(doc.contains("pitch_curve") && !doc["pitch_curve"].is_null()
                                                            ? doc["pitch_curve"] : json::array()));
    // Both stay null below version 6, where step 5 has already refused documents with such
    // content.
    ojson pressure, perturbation;
    if (version >= 6) {
        pressure = curve_json(validate_pressure_curve(doc.contains("pressure_curve") && !doc["pressure_curve"].is_null()
                                                          ? doc["pressure_curve"] : json::array()));
        perturbation = perturbation_json(validate_perturbation(doc.contains("perturbation") ? doc["perturbation"] : json()));
        if (!perturbation.is_null() &&
            (!doc.contains("perturbation_method") || doc["perturbation_method"] != PERTURBATION_METHOD))
            refuse("关键帧文件的声源抖动方法不匹配");
    }
    // 13. Global controls and the audition method.
    ojson controls;
    if (version >= 7) {
        controls = to_json(validate_global_controls(engine, doc.contains("global_controls") ? doc["global_controls"] : json()));
        if (doc.contains("audition_method") && doc["audition_method"] != AUDITION_METHOD) refuse("不支持此基频音量补偿方法");
    }
    // 14. Features and the stop-timing method.
    ojson features;
    // The earlier timing method is still accepted, and remembered only for the notice in step 15.
    // A version 8 document must name a method even when no frame has stop timing.
    bool old_stop_timing = false;
    if (version == 8) {
        features = to_json(validate_features(engine, doc.contains("features") ? doc["features"] : json()));
        const json m = doc.contains("stop_timing_method") ? doc["stop_timing_method"] : json();
        if (m != "m10/stop-timing/1" && m != STOP_TIMING_METHOD) refuse("不支持此爆破时序方法");
        old_stop_timing = m == "m10/stop-timing/1";
    }
    // 15. Notices.
    std::vector<std::string> notices;
    // Versions 1 and 2 need not name a method, so the version alone triggers this notice. From
    // version 3 a method other than the engine's triggers it too, as when a version 6 file meets
    // an engine on "m10/r19".
    if (version < 5 || (version >= 3 && file_method != engine_method))
        notices.push_back("旧文件参数已保留，按当前 " + upper_segment(engine_method) + " 几何重新计算，声音及面积可能与旧版不同。");
    if (old_stop_timing && std::any_of(frames.begin(), frames.end(), [](const ojson& f) {
            return f.contains("stop_timing") && f["stop_timing"].is_object();
        }))
        notices.push_back("旧爆破时序数值与总时长保留，按修正后的起声与前浊方法重新合成。");
    std::optional<long long> sections;
    if (doc.contains("section_count")) {
        const auto c = as_whole(doc["section_count"]);
        if (!c || (*c != 33 && *c != 65 && *c != 129 && *c != 257)) refuse("关键帧文件的截面数无效");
        // The output keeps the file's own count. A different engine count only adds a notice; with
        // 65 in the file and 129 in the engine the sequence is still accepted.
        sections = *c;
        if (*c != engine.section_count)
            notices.push_back("文件记录 " + std::to_string(*c) + " 截面，当前使用 " + std::to_string(engine.section_count) +
                              " 截面重新计算。");
    }
    ojson out;
    out["format"] = DOCUMENT_FORMAT;
    out["version"] = version;
    out["model"] = tag;
    out["parameters"] = engine.names;
    out["frames"] = frames;
    out["pitch_curve"] = pitch;
    if (version >= 3) out["geometry_method"] = file_method;
    if (version >= 6) {
        out["pressure_curve"] = pressure;
        out["perturbation"] = perturbation;
        if (!perturbation.is_null()) out["perturbation_method"] = PERTURBATION_METHOD;
    }
    if (version >= 7) {
        out["speaker"] = speaker;
        out["global_controls"] = controls;
        out["audition_method"] = AUDITION_METHOD;
    }
    if (version == 8) {
        out["features"] = features;
        // The current method is written even when the file named the earlier one, so reading the
        // result again does not repeat that notice.
        out["stop_timing_method"] = STOP_TIMING_METHOD;
    }
    std::string notice;
    for (const auto& n : notices) notice += (notice.empty() ? "" : " ") + n;
    if (!notice.empty()) out["geometry_notice"] = notice;
    if (sections) out["section_count"] = *sections;
    return out;
}

nlohmann::ordered_json make_document(const Engine& engine, const nlohmann::json& frames, const nlohmann::json& pitch_curve,
                                     const nlohmann::json& pressure_curve, const nlohmann::json& perturbation,
                                     const nlohmann::json& global_controls, const nlohmann::json& features) {
    // The pressure curve, perturbation and controls are validated before the version is chosen,
    // because the choice depends on whether the validated values are empty.
    const Curve pressure = validate_pressure_curve(pressure_curve.is_null() ? json::array() : pressure_curve);
    const std::optional<Perturbation> p = validate_perturbation(perturbation);
    const GlobalControls controls = validate_global_controls(engine, global_controls);
    const std::string speaker = engine.speaker.empty() ? "JD2" : engine.speaker;
    const std::string method = engine.geometry_method.empty() ? "m10/r18" : engine.geometry_method;
    const bool extended = !controls.empty() || speaker != "JD2" || method != "m10/r18";
    // Null and an empty array mean no features. Other values select version 8, where
    // validate_features judges them.
    const bool has_features = features.is_array() ? !features.empty() : !features.is_null();
    // The conditions run from the highest version down, and the first that holds wins. JD2 on
    // "m10/r18" with only a pressure curve gives 6; the same curve on "m10/r19" gives 7, and on
    // "m10/r20" 8.
    const int version = method == "m10/r20" || method == "m10/r21" || has_features ? 8
                        : extended                                                 ? 7
                        : !pressure.empty() || p                                   ? 6
                                                                                   : 5;
    json doc;
    doc["format"] = DOCUMENT_FORMAT;
    doc["version"] = version;
    doc["model"] = version >= 7 ? model_tag(7, speaker, method) : model_tag(version, speaker, method);
    doc["geometry_method"] = method;
    doc["parameters"] = engine.names;
    doc["section_count"] = engine.section_count;
    if (extended) {
        doc["speaker"] = speaker;
        doc["global_controls"] = to_json(controls);
    }
    // Null becomes an empty array, which passes the version gate in sequence_document because
    // non_empty is false for it.
    doc["features"] = features.is_null() ? json::array() : features;
    doc["stop_timing_method"] = STOP_TIMING_METHOD;
    // The frames are written as storage keeps them, so that parameters the
    // engine moves onto its constraints (the tongue root behind the pharynx
    // wall, for one) read back unchanged instead of refusing the document.
    doc["frames"] = validate_frames(engine, frames, true);
    doc["pitch_curve"] = pitch_curve.is_null() ? json::array() : pitch_curve;
    // Written only when it has points. A non-empty curve has already raised the version to at
    // least 6, as step 5 of sequence_document demands.
    if (!pressure.empty()) doc["pressure_curve"] = curve_json(pressure);
    if (p) {
        doc["perturbation"] = perturbation_json(p);
        doc["perturbation_method"] = PERTURBATION_METHOD;
    }
    // Reading the raw document back normalizes it and applies the import checks, so a sequence
    // that could not be loaded again fails here with the importer's message. The pitch curve and
    // the features get their validation only in this call.
    return sequence_document(engine, doc);
}

}  // namespace phonetic_core::vocal_tract
