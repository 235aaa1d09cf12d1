/*
 * Checks preset packs on import and builds them for export. validate_pack first matches the pack
 * to the engine (format, speaker, anatomy digest, geometry method, parameter order), then checks
 * the title and presets, and writes a new version 3 document with notices where an older method
 * will be recomputed. make_pack fills in the engine's own identity and passes the result through
 * validate_pack, so exported and imported packs obey the same rules.
 */
#include "phonetic_core/vocal_tract/preset_pack.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/json_values.h"
#include "phonetic_core/vocal_tract/native_resources.h"
#include "phonetic_core/vocal_tract/preset_library.h"
#include "phonetic_core/vocal_tract/stop_timing.h"
#include "phonetic_core/vocal_tract/trajectory.h"

namespace phonetic_core::vocal_tract {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

// An entry that is not a number counts as non-zero, while a missing or non-array key counts as
// zero: [0, 0, 0, 0] gives false and [0, 0.1, 0, 0] true.
bool any_non_zero(const json& frame, const char* key) {
    if (!frame.contains(key) || !frame[key].is_array()) return false;
    for (const auto& x : frame[key])
        if (!(x.is_number() && x.get<double>() == 0.0)) return true;
    return false;
}

// Missing, null and {} all mean no stop timing, so a version 1 pack may carry those forms.
bool non_empty_stop(const json& f) {
    return f.contains("stop_timing") && !f["stop_timing"].is_null() && !(f["stop_timing"].is_object() && f["stop_timing"].empty());
}

std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

// Accepts versions 1 to 3 but writes version 3. The caller's pack is not changed.
nlohmann::ordered_json validate_pack(const Engine& engine, const nlohmann::json& pack) {
    if (!pack.is_object() || !pack.contains("format") || pack["format"] != PACK_FORMAT || !pack.contains("version"))
        refuse("不支持此构型包格式或版本");
    const auto version = as_whole(pack["version"]);
    if (!version || *version < 1 || *version > 3) refuse("不支持此构型包格式或版本");
    const json speaker = pack.contains("speaker") ? pack["speaker"] : json();
    if (speaker != engine.speaker)
        refuse(std::string("此构型包属于") + (speaker == "W02" ? "女性" : speaker == "JD2" ? "男性" : "未知") +
               "声道模型，请先切换模型再导入");
    const std::string digest = file_sha256(engine.speaker_path);
    if (!pack.contains("speaker_sha256") || pack["speaker_sha256"] != digest) refuse("构型包的声道解剖版本不同，无法直接套用");
    const json method = pack.contains("geometry_method") ? pack["geometry_method"] : json();
    // Three named methods are accepted besides the engine's current one; if the pack's differs
    // from the current one, a notice is added further down.
    const bool known = method == "m10/r18" || method == "m10/r19" || method == "m10/r20" || method == engine.geometry_method;
    // The whole list is compared, order included, because a preset's params are matched to
    // parameters by position alone.
    if (!known || !pack.contains("parameters") || pack["parameters"] != json(engine.names))
        refuse("构型包的几何版本或参数顺序不受支持");
    const json title_in = pack.contains("title") ? pack["title"] : json(PACK_DEFAULT_TITLE);
    std::string title;
    {
        const std::string bad = "请填写不超过 120 字的单行构型包名称";
        if (!title_in.is_string()) refuse(bad);
        const std::string& s = title_in.get_ref<const std::string&>();
        // Runs before trimming, so a title that ends in a newline is refused.
        for (unsigned char c : s)
            if (c < 32) refuse(bad);
        const auto a = s.find_first_not_of(" \t\r\n\f\v");
        if (a == std::string::npos) refuse(bad);
        title = s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
        if (code_points(title) > 120) refuse(bad);
    }
    const json presets_in = pack.contains("presets") ? pack["presets"] : json();
    if (!presets_in.is_array() || presets_in.empty() || presets_in.size() > 2000) refuse("构型包应包含 1–2000 个音标");
    ojson presets = ojson::array();
    std::set<std::string> names;
    bool gestures = false;
    for (const auto& entry : presets_in) {
        if (!entry.is_object()) refuse("无效的构型");
        if (*version == 1 && (any_non_zero(entry, "lip_shape") || non_empty_stop(entry)))
            refuse("独立唇部和爆破时序需要版本 2 构型包");
        if ((entry.contains("silent") && entry["silent"] == true) || (entry.contains("aspiration") && entry["aspiration"] == true))
            refuse("构型不能使用静音或送气间隔");
        ojson f = validate_frames(engine, json::array({entry}), true)[0];
        const std::string name = preset_name(entry.contains("name") ? entry["name"] : json(), 80);
        if (!names.insert(name).second) refuse("构型包包含重复音标：" + name);
        const std::vector<double> stored = f["params"].get<std::vector<double>>();
        // A difference means validate_frames changed a value, so the import is refused instead of
        // being loaded with another shape. The comparison is exact, with no tolerance.
        for (std::size_t k = 0; k < stored.size(); ++k)
            if (!entry["params"][k].is_number() || entry["params"][k].get<double>() != stored[k])
                refuse("构型包的器官参数超出模型范围");
        f["name"] = name;
        // Ids are dropped, which leaves the name, unique within the pack, to identify a preset.
        f.erase("id");
        f.erase("frame_id");
        gestures = gestures || (f.contains("stop_timing") && f["stop_timing"].is_object());
        presets.push_back(std::move(f));
    }
    ojson out;
    out["format"] = PACK_FORMAT;
    out["version"] = 3;
    out["title"] = title;
    out["speaker"] = speaker;
    out["speaker_sha256"] = digest;
    out["geometry_method"] = method;
    out["parameters"] = engine.names;
    out["presets"] = std::move(presets);
    // Measured before the method and notice fields below are added, so they do not count towards
    // the limit.
    if (spaced_json(out).size() > MAX_LIBRARY_BYTES) refuse("构型包超过 8 MB");
    std::string notice;
    if (method != engine.geometry_method) {
        out["target_geometry_method"] = engine.geometry_method;
        notice = "此包使用 " + method.get<std::string>() + "，导入后按当前 " + engine.geometry_method + " 重算，面积与声音可能变化。";
    }
    // The stop timing method matters only if some preset has timings. A pack that names none is
    // taken as "m10/stop-timing/1" and so gets the notice when that is not the current method.
    if (gestures) {
        const json st = pack.contains("stop_timing_method") ? pack["stop_timing_method"] : json("m10/stop-timing/1");
        if (st != "m10/stop-timing/1" && st != STOP_TIMING_METHOD) refuse("不支持此爆破时序方法");
        out["stop_timing_method"] = st;
        // May follow the geometry notice, in which case a space joins the two.
        if (st != STOP_TIMING_METHOD)
            notice += (notice.empty() ? "" : " ") + std::string("旧爆破时序数值保留，按修正后的前浊与起声方法重算。");
    }
    if (!notice.empty()) out["geometry_notice"] = notice;
    return out;
}

// A request without presets yields null here, which validate_pack refuses. Its exact comparison of
// params is why they are passed through the engine first.
nlohmann::ordered_json make_pack(const Engine& engine, const nlohmann::json& request) {
    json pack;
    pack["format"] = PACK_FORMAT;
    pack["version"] = 3;
    pack["title"] = request.is_object() && request.contains("title") ? request["title"] : json(PACK_DEFAULT_TITLE);
    pack["speaker"] = engine.speaker;
    pack["speaker_sha256"] = file_sha256(engine.speaker_path);
    pack["geometry_method"] = engine.geometry_method;
    pack["stop_timing_method"] = STOP_TIMING_METHOD;
    pack["parameters"] = engine.names;
    pack["presets"] = request.is_object() && request.contains("presets") ? request["presets"] : json();
    // Our own configurations are written as the engine keeps them (as a
    // document writer does), so the pack reads back; imports are not clamped.
    if (pack["presets"].is_array())
        for (auto& p : pack["presets"])
            if (p.is_object() && p.contains("params") && p["params"].is_array()) {
                try {
                    p["params"] = engine.validated(p["params"]);
                } catch (const std::invalid_argument&) {
                    // refused below with the pack's own text
                }
            }
    return validate_pack(engine, pack);
}

}  // namespace phonetic_core::vocal_tract
