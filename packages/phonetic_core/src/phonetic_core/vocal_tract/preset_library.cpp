/*
 * Validates, edits and stores libraries of preset sets, rebuilding checked values into a fresh
 * document. The checks nest: validate_library runs validate_presets and favorites on each set,
 * then compares the favourites with that set's ids and the engine's built-in names. load_library
 * and save_library both go through it, and saving presets or favourites is a read, change and
 * write of the active set built on those two. Refusals are thrown before write_library_raw is
 * reached, so a rejected save leaves the stored record as it was.
 */
#include "phonetic_core/vocal_tract/preset_library.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/sequence_controls.h"
#include "phonetic_core/vocal_tract/trajectory.h"

namespace phonetic_core::vocal_tract {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so limits are in characters:
// "默认" is 6 bytes but counts as 2.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string trimmed(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r\n\f\v");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
}

bool short_text(const json& v, std::size_t limit = 64) {
    return v.is_string() && !v.get_ref<const std::string&>().empty() && code_points(v.get<std::string>()) <= limit;
}

bool builtin(const Engine& engine, const std::string& name) { return engine.presets.count(name) > 0; }

// Recurses by hand because dump() cannot put a space after separators without also breaking lines:
// [1,2] comes out as [1, 2]. Floats are tested first, since dump() would turn NaN or infinity into
// null.
void write(std::string& out, const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += ojson(it.key()).dump();
                out += ": ";
                write(out, it.value());
            }
            out += '}';
            break;
        }
        case ojson::value_t::array: {
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ", ";
                write(out, v[i]);
            }
            out += ']';
            break;
        }
        case ojson::value_t::number_float:
            if (!std::isfinite(v.get<double>())) refuse("Out of range float values are not JSON compliant");
            out += v.dump();
            break;
        default: out += v.dump(-1, ' ', false, ojson::error_handler_t::strict);
    }
}

}  // namespace

const nlohmann::ordered_json& default_favorites() {
    static const ojson list = {"a", "i", "u", "e", "o", "E", "y", "2", "l", "n", "t"};
    return list;
}

std::string spaced_json(const nlohmann::ordered_json& value) {
    std::string out;
    write(out, value);
    return out;
}

std::string random_id() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> d;
    std::uint64_t hi = d(gen), lo = d(gen);
    // Bits 12–15 become 4, so the 13th digit printed is always 4.
    hi = (hi & ~0xF000ULL) | 0x4000ULL;                 // version 4
    // The top two bits become 10, so the 17th digit printed is 8, 9, a or b.
    lo = (lo & ~(0xC000000000000000ULL)) | 0x8000000000000000ULL;  // variant
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 15; i >= 0; --i) out += hex[(hi >> (i * 4)) & 15];
    for (int i = 15; i >= 0; --i) out += hex[(lo >> (i * 4)) & 15];
    return out;
}

// Control bytes are tested before trimming, so a trailing newline is refused, not trimmed away.
// The limit applies to the trimmed text before it is normalized.
std::string preset_name(const nlohmann::json& value, std::size_t limit) {
    const std::string bad = "名称须为 1–" + std::to_string(limit) + " 字的单行文本";
    if (!value.is_string()) refuse(bad);
    const std::string& s = value.get_ref<const std::string&>();
    for (unsigned char c : s)
        if (c < 32 || c == 127) refuse(bad);
    const std::string t = trimmed(s);
    if (t.empty()) refuse("请填写构型名称");
    if (code_points(t) > limit) refuse(bad);
    const std::string n = normalized_symbol(t);
    // Normalizing strips one enclosing pair of slashes or brackets, so "[]" passes the first
    // emptiness test and is caught here.
    if (n.empty()) refuse("请填写构型名称");
    return n;
}

// With unique false, repeated names pass, which lets a library that already holds duplicates still
// load; save_presets does its own comparison of them.
nlohmann::ordered_json validate_presets(const Engine& engine, const nlohmann::json& list, bool unique) {
    if (!list.is_array() || list.size() > MAX_SET_PRESETS) refuse("每套最多保存 2000 个构型");
    ojson out = ojson::array();
    std::set<std::string> ids, names;
    for (const auto& entry : list) {
        if (!entry.is_object()) refuse("无效的构型");
        const json id = entry.contains("id") ? entry["id"] : json();
        // short_text must come first, as it guards the string reads after it. An id equal to a
        // built-in name is refused because a favourite may hold either, and the two could not be
        // told apart.
        if (!short_text(id) || ids.count(id.get<std::string>()) || builtin(engine, id.get<std::string>()))
            refuse("构型标识重复或无效");
        ids.insert(id.get<std::string>());
        if ((entry.contains("silent") && entry["silent"] == true) || (entry.contains("aspiration") && entry["aspiration"] == true))
            refuse("静音或送气间隔不能保存为构型");
        ojson f = validate_frames(engine, json::array({entry}), true)[0];
        if (f.contains("silent") || f.contains("aspiration")) refuse("静音或送气间隔不能保存为构型");
        const std::string name = preset_name(entry.contains("name") ? entry["name"] : json(), 80);
        if (unique && !names.insert(name).second) refuse("构型名称重复，请先更名：" + name);
        f["name"] = name;
        f["id"] = id;
        out.push_back(std::move(f));
    }
    return out;
}

// Refuses a repeated favourite instead of merging it. Whether the entries still exist is not
// checked here; validate_library does that, as it knows the set's presets.
nlohmann::ordered_json favorites(const nlohmann::json& list) {
    if (!list.is_array() || list.size() > MAX_FAVORITES) refuse("无效的常用构型设置");
    std::set<std::string> seen;
    ojson out = ojson::array();
    for (const auto& x : list) {
        if (!short_text(x) || !seen.insert(x.get<std::string>()).second) refuse("无效的常用构型设置");
        out.push_back(ojson(x));
    }
    return out;
}

nlohmann::ordered_json initial_library(const nlohmann::ordered_json& presets, const nlohmann::ordered_json& favs) {
    ojson set;
    set["id"] = "default";
    set["name"] = DEFAULT_SET_NAME;
    set["presets"] = presets;
    set["favorites"] = favs;
    ojson lib;
    lib["version"] = 1;
    lib["active"] = "default";
    lib["sets"] = ojson::array({set});
    return lib;
}

// Returns a reference into the caller's document, so writes through it change that document. It
// must not be used after "sets" grows, since the array may move its elements.
nlohmann::ordered_json& active_set(nlohmann::ordered_json& library) {
    if (!library.is_object() || !library.contains("version") || library["version"] != 1 || !library.contains("sets") ||
        !library["sets"].is_array() || library["sets"].empty() || library["sets"].size() > MAX_LIBRARY_SETS)
        refuse("构型套装记录无效，原数据已保留");
    const ojson active = library.contains("active") ? library["active"] : ojson();
    for (auto& s : library["sets"])
        if (s.is_object() && s.contains("id") && s["id"] == active) return s;
    refuse("找不到当前构型套装");
}

// Keeps just the keys written below and drops others. active_set is called for its checks alone:
// version, number of sets, and an active id that matches a set.
nlohmann::ordered_json validate_library(const Engine& engine, const nlohmann::json& library) {
    ojson lib = library;
    active_set(lib);
    std::set<std::string> ids, names;
    ojson sets = ojson::array();
    for (const auto& s : lib["sets"]) {
        if (!s.is_object()) refuse("无效的构型套装");
        const std::string name = preset_name(s.contains("name") ? json(s["name"]) : json(), 120);
        const json id = s.contains("id") ? json(s["id"]) : json();
        // Set ids are unique across the library, while preset ids need to be unique only within
        // their set, so a copied set can keep its presets' ids.
        if (!short_text(id) || !ids.insert(id.get<std::string>()).second) refuse("构型套装标识重复或无效");
        if (!names.insert(name).second) refuse("套装名称已存在：" + name);
        const ojson presets = validate_presets(engine, s.contains("presets") ? json(s["presets"]) : json::array());
        const ojson favs = favorites(s.contains("favorites") ? json(s["favorites"]) : json(default_favorites()));
        std::set<std::string> own;
        for (const auto& p : presets) own.insert(p["id"].get<std::string>());
        for (const auto& f : favs)
            if (!builtin(engine, f.get<std::string>()) && !own.count(f.get<std::string>()))
                refuse("常用构型已不存在，请重新选择");
        ojson set;
        set["id"] = id;
        set["name"] = name;
        set["presets"] = presets;
        set["favorites"] = favs;
        sets.push_back(std::move(set));
    }
    ojson out;
    out["version"] = 1;
    out["active"] = lib["active"];
    out["sets"] = std::move(sets);
    if (spaced_json(out).size() > MAX_LIBRARY_BYTES) refuse("构型套装合计超过 8 MB，请分开保存");
    return out;
}

// Edits a validated copy and returns it without storing it. The branches do few checks of their
// own: a name already taken or a 101st set is caught by the second validation at the end.
nlohmann::ordered_json edit_library(const Engine& engine, const nlohmann::json& library, const nlohmann::json& op) {
    ojson lib = validate_library(engine, library);
    ojson& active = active_set(lib);
    const json action = op.is_object() && op.contains("action") ? op["action"] : json();
    if (action == "select") {
        const json id = op.contains("id") ? op["id"] : json();
        // The two ids are of different JSON types, so their text is compared; quotes keep the
        // string "1" apart from the number 1.
        const bool found = std::any_of(lib["sets"].begin(), lib["sets"].end(), [&](const ojson& s) { return s["id"].dump() == id.dump(); });
        if (!found) refuse("找不到当前构型套装");
        lib["active"] = id;
    } else if (action == "rename") {
        active["name"] = preset_name(op.contains("name") ? op["name"] : json(), 120);
    } else if (action == "create" || action == "copy") {
        ojson set;
        set["id"] = random_id();
        set["name"] = preset_name(op.contains("name") ? op["name"] : json(), 120);
        set["presets"] = action == "copy" ? active["presets"] : ojson::array();
        set["favorites"] = action == "copy" ? active["favorites"] : default_favorites();
        // The id is read before set is moved away, and `active` must not be used after the
        // push_back, which may reallocate the array.
        lib["active"] = set["id"];
        lib["sets"].push_back(std::move(set));
    } else {
        refuse("无效的构型套装操作");
    }
    return validate_library(engine, lib);
}

nlohmann::ordered_json LibraryProfile::load_library(Engine& engine) {
    ojson stored = read_library_raw();
    if (stored.is_null()) {
        const ojson presets = legacy_presets(engine);
        std::set<std::string> own;
        for (const auto& p : presets) own.insert(p["id"].get<std::string>());
        ojson favs = ojson::array();
        // Stale favourites are dropped here because validate_library would refuse the whole
        // library over one. The converted library is returned but not written; that waits for the
        // next save.
        for (const auto& f : legacy_favorites())
            if (f.is_string() && (builtin(engine, f.get<std::string>()) || own.count(f.get<std::string>()))) favs.push_back(f);
        stored = initial_library(presets, favs);
    }
    return validate_library(engine, stored);
}

nlohmann::ordered_json LibraryProfile::save_library(Engine& engine, const nlohmann::json& library) {
    const ojson lib = validate_library(engine, library);
    write_library_raw(lib);
    return lib;
}

nlohmann::ordered_json LibraryProfile::load_presets(Engine& engine) {
    ojson lib = load_library(engine);
    return active_set(lib)["presets"];
}

// Lets a list with duplicate names through only while it is being cleaned up. Surplus means copies
// beyond the first: with a, a, a stored (surplus 2), saving a, a (surplus 1) passes, but saving a,
// a, a again is refused. No single name may gain copies, even if the total falls.
nlohmann::ordered_json LibraryProfile::save_presets(Engine& engine, const nlohmann::json& presets) {
    const ojson list = validate_presets(engine, presets);
    ojson lib = load_library(engine);
    ojson& set = active_set(lib);
    std::map<std::string, long> before, after;
    for (const auto& p : set["presets"]) before[p["name"].get<std::string>()] += 1;
    std::vector<std::string> order;
    for (const auto& p : list) {
        const std::string n = p["name"].get<std::string>();
        // Keeps names in list order, so the refusal names the first duplicate the user sees, not
        // the first in the map's sorted order.
        if (after[n]++ == 0) order.push_back(n);
    }
    long surplus_before = 0, surplus_after = 0;
    bool grew = false;
    std::string first_duplicate;
    for (const auto& [n, c] : before) surplus_before += c - 1;
    for (const auto& n : order) {
        const long c = after[n];
        surplus_after += c - 1;
        if (c > 1 && first_duplicate.empty()) first_duplicate = n;
        const long was = before.count(n) ? before[n] - 1 : 0;
        if (c - 1 > was) grew = true;
    }
    if (!first_duplicate.empty() && (grew || surplus_after >= surplus_before))
        refuse("构型名称重复，请先更名：" + first_duplicate);
    std::set<std::string> ids;
    for (const auto& p : list) ids.insert(p["id"].get<std::string>());
    // Favourites of removed presets go too, or the validation inside save_library would refuse the
    // edit.
    ojson favs = ojson::array();
    for (const auto& f : set["favorites"])
        if (builtin(engine, f.get<std::string>()) || ids.count(f.get<std::string>())) favs.push_back(f);
    set["presets"] = list;
    set["favorites"] = favs;
    save_library(engine, lib);
    return list;
}

// There is no engine here, so entries are checked for form and repeats but not for existence, and
// the older storage's list is returned as it is.
nlohmann::ordered_json LibraryProfile::load_favorites() {
    ojson stored = read_library_raw();
    if (stored.is_null()) return legacy_favorites();
    ojson& set = active_set(stored);
    return favorites(set.contains("favorites") ? json(set["favorites"]) : json(default_favorites()));
}

// Existence of the ids is checked by save_library, against the presets of the active set.
nlohmann::ordered_json LibraryProfile::save_favorites(Engine& engine, const nlohmann::json& ids) {
    const ojson checked = favorites(ids);
    ojson lib = load_library(engine);
    active_set(lib)["favorites"] = checked;
    save_library(engine, lib);
    return ids;
}

}  // namespace phonetic_core::vocal_tract
