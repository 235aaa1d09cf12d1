// Keyframe documents, preset libraries and preset packs: what is read,
// what is refused (in the order the checks run), the notices, and the
// library rules a profile store inherits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "phonetic_core/sha256.h"
#include "phonetic_core/vocal_tract/document.h"
#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/preset_library.h"
#include "phonetic_core/vocal_tract/preset_pack.h"
#include "phonetic_core/vocal_tract/session.h"
#include "phonetic_core/vocal_tract/stop_timing.h"

namespace {

using namespace phonetic_core::vocal_tract;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Turns a std::invalid_argument into its message so that exact wording, and with it which check
// fired first, can be compared. A call that succeeds gives "no refusal"; other exception types
// pass through.
template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no refusal";
}

// One engine serves every test here, created on first use. Tests read its limits and presets and
// must leave them as they are.
Engine& engine() {
    static Engine e("JD2", ZAV_VT_RESOURCES);
    return e;
}

// Takes the document by value, so the caller's copy stays unchanged; the key is added or
// overwritten.
json with(json d, const char* key, json value) {
    d[key] = std::move(value);
    return d;
}

// Expects a name the engine knows. Otherwise the result equals names.size(), which is not a valid
// index into params or the limits.
std::size_t index_of(const char* name) {
    return static_cast<std::size_t>(std::find(engine().names.begin(), engine().names.end(), name) - engine().names.begin());
}

// The preset goes through validated() first because raw preset values can lie off the engine's
// constraints. Frames built here therefore start out acceptable, and a case fails only for what it
// changes afterwards.
json vowel(const char* preset, double duration = 0.2) {
    return {{"params", engine().validated(json(engine().preset(preset)))}, {"duration", duration}, {"f0", 120.0}};
}

// The timing is derived for the same 0.1 s that the frame lasts; change both together.
json stop_frame() {
    json f = vowel("a", 0.1);
    f["stop_timing"] = to_json(default_stop_timing(0.1));
    return f;
}

// A document of the given version around the given frames, well formed
// for that version unless the caller changes it.
json document(int version, json frames, const std::string& method = "") {
    // Indexed by version, so it covers 1 to 6 with an unused slot 0. From version 7 the tag is
    // built from the geometry method instead.
    static const char* tags[] = {"", "VTL-2.4-JD2", "VTL-2.4-JD2-M10-3", "VTL-2.4-JD2-M10-R16", "VTL-2.4-JD2-M10-R17",
                                 "VTL-2.4-JD2-M10-R18", "VTL-2.4-JD2-M10-R18"};
    json d = {{"format", "corvane-vocal-tract"}, {"version", version}, {"parameters", engine().names},
              {"frames", std::move(frames)}, {"pitch_curve", json::array()}};
    // An explicit method wins over the version's usual one. Versions 1 and 2 also get a value
    // here, but it is never written because the field starts at version 3.
    const std::string m = !method.empty() ? method : version == 3 ? "m10/r16" : version == 4 ? "m10/r17" : version <= 7 ? "m10/r18" : "m10/r21";
    if (version >= 3) d["geometry_method"] = m;
    if (version >= 7) {
        d["speaker"] = "JD2";
        // Takes the part after the last slash in upper case: "m10/r21" gives "R21" and the tag
        // "VTL-2.4-JD2-M10-R21".
        std::string seg = m.substr(m.rfind('/') + 1);
        for (char& c : seg) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        d["model"] = "VTL-2.4-JD2-M10-" + seg;
    } else {
        // Up to version 6 the tag ignores the method argument, so document(4, frames, "m10/r18")
        // carries an R17 tag beside an r18 method.
        d["model"] = tags[version];
    }
    if (version == 8) d["stop_timing_method"] = "m10/stop-timing/2";
    return d;
}

// First checks what the writer produces and that reading it back changes nothing, then runs a
// table of altered documents through the reader. Each case expects either an exact refusal or a
// successful read with an exact notice or none.
TEST(VocalDocument, WriterReadsBackAndReaderChecksInOrder) {
    // The pairs begin with numbers, so the JSON library builds an array of two points here and not
    // an object.
    const ojson written = make_document(engine(), json::array({vowel("a"), vowel("i")}), json{{0, 120}, {1, 150}});
    EXPECT_EQ(written["version"], 8);
    EXPECT_EQ(written["model"], "VTL-2.4-JD2-M10-R21");
    EXPECT_EQ(written["audition_method"], "m10/pitch-level/1");
    EXPECT_EQ(written["pressure_curve"], ojson::array());
    EXPECT_TRUE(written["perturbation"].is_null());
    EXPECT_EQ(written["global_controls"], ojson::object());
    EXPECT_FALSE(written.contains("geometry_notice"));
    // Full equality also proves that reading a current document adds no notice.
    EXPECT_EQ(sequence_document(engine(), written), written);
    // Raw preset values that the engine moves onto its constraints are written
    // as validated, so the document reads back instead of being refused.
    const json raw = {{"params", engine().preset("a")}, {"duration", 0.2}};
    const ojson from_raw = make_document(engine(), json::array({raw}), json::array());
    EXPECT_EQ(from_raw["frames"][0]["params"], ojson(engine().validated(json(engine().preset("a")))));
    // Pins the text form: a space after each colon and comma, and non-ASCII characters left
    // unescaped.
    EXPECT_EQ(spaced_json(ojson{{"a", {1, "é"}}}), "{\"a\": [1, \"é\"]}");

    const std::string recomputed = "旧文件参数已保留，按当前 R21 几何重新计算，声音及面积可能与旧版不同。";
    json over_legacy = vowel("a");
    const std::size_t ttx = index_of("TTX");
    // The value chosen next must lie above the old limit and within the current one. Without a gap
    // between the two limits, the version 1 and version 2 cases could not differ.
    ASSERT_LT(engine().legacy_maximum[ttx], engine().maximum[ttx]);
    over_legacy["params"][ttx] = (engine().legacy_maximum[ttx] + engine().maximum[ttx]) / 2;
    json below_minimum = vowel("a");
    below_minimum["params"][index_of("JA")] = engine().minimum[index_of("JA")] - 0.5;
    // Version 8 has to name its stop-timing method even when no frame contains a stop.
    json no_stop_method = document(8, json::array({vowel("a")}));
    no_stop_method.erase("stop_timing_method");
    // The older method brings a notice only if a frame has stop timing, so the same field is
    // tested with and without such a frame.
    json old_stops = document(8, json::array({stop_frame(), vowel("a")}));
    old_stops["stop_timing_method"] = "m10/stop-timing/1";
    json old_no_stops = document(8, json::array({vowel("a")}));
    old_no_stops["stop_timing_method"] = "m10/stop-timing/1";
    json w02 = document(7, json::array({vowel("a")}));
    // Speaker and model tag are changed together so that they agree with each other, leaving the
    // foreign speaker as the thing refused.
    w02["speaker"] = "W02";
    w02["model"] = "VTL-2.4-W02-M10-R18";
    json sections_65 = document(8, json::array({vowel("a")}));
    // Picks whichever of 65 and 129 the engine is not using, so the recorded count is valid yet
    // differs and must produce the notice.
    sections_65["section_count"] = engine().section_count == 65 ? 129 : 65;
    json sections_64 = sections_65;
    // Neither 65 nor 129, so it is refused instead of being recomputed with a notice.
    sections_64["section_count"] = 64;
    json pressure_v5 = document(5, json::array({vowel("a")}));
    pressure_v5["pressure_curve"] = {{0, 800}, {1, 800}};
    json controls_v6 = document(6, json::array({vowel("a")}));
    controls_v6["global_controls"] = {{"JA", {{"mode", "offset"}, {"value", 0.1}}}};
    // The second frame has only the aspiration flag and a duration, with no params of its own.
    json aspiration_v4 = document(4, json::array({vowel("a"), {{"aspiration", true}, {"duration", 0.05}}}));
    json lips_v7 = document(7, json::array({vowel("a")}));
    // One non-zero offset is enough to need version 8.
    lips_v7["frames"][0]["lip_shape"] = {0, 0, 0.1, 0};
    json perturbation_no_method = document(6, json::array({vowel("a")}));
    // The document gives perturbation values but names no perturbation method, and that absence is
    // what gets refused.
    perturbation_no_method["perturbation"] = {{"jitter", 10}, {"shimmer", 0}, {"seed", 1}};

    // A non-empty refusal means the read must throw, and the notice is then not looked at. The
    // label what is printed when a case fails.
    struct Case {
        const char* what;
        json doc;
        std::string refusal;  // empty: read
        std::string notice;
    };
    // The over_legacy frame shows how version matters: version 1 refuses it, while version 2 reads
    // the same values and reports that they are recomputed.
    const std::vector<Case> cases = {
        {"version 9", with(document(8, json::array({vowel("a")})), "version", 9), "不支持此声道关键帧文件版本（支持 1–8）", ""},
        {"v1 over the legacy maximum", document(1, json::array({over_legacy})), "扩展舌位或独立声门高低需要版本 2 文件", ""},
        {"v2 over the legacy maximum", document(2, json::array({over_legacy})), "", recomputed},
        {"v4 naming r18", document(4, json::array({vowel("a")}), "m10/r18"), "关键帧文件的几何方法版本不匹配", ""},
        {"v7 naming r21", document(7, json::array({vowel("a")}), "m10/r21"), "此几何方法需要版本 8 文件", ""},
        {"v8 naming r18", document(8, json::array({vowel("a")}), "m10/r18"), "", recomputed},
        {"v8 naming r21", document(8, json::array({vowel("a")})), "", ""},
        {"below the minimum", document(8, json::array({below_minimum})), "导入的器官参数超出模型范围", ""},
        {"no stop-timing method", no_stop_method, "不支持此爆破时序方法", ""},
        {"stop-timing/1 with stops", old_stops, "", "旧爆破时序数值与总时长保留，按修正后的起声与前浊方法重新合成。"},
        {"stop-timing/1 without stops", old_no_stops, "", ""},
        {"another speaker", w02, "关键帧属于另一声道模型，请先切换为女性模型后导入", ""},
        {"section count recorded", sections_65, "",
         "文件记录 " + std::to_string(sections_65["section_count"].get<int>()) + " 截面，当前使用 " +
             std::to_string(engine().section_count) + " 截面重新计算。"},
        {"section count 64", sections_64, "关键帧文件的截面数无效", ""},
        {"pressure in v5", pressure_v5, "驱动气压曲线和自定义声源抖动需要版本 6 文件", ""},
        {"controls in v6", controls_v6, "全局构音调整需要版本 7 文件", ""},
        {"aspiration in v4", aspiration_v4, "独立舌面、舌底控制和送气帧需要版本 5 文件", ""},
        {"lip offsets in v7", lips_v7, "独立唇部、爆破时序和区段特征需要版本 8 文件", ""},
        {"perturbation without its method", perturbation_no_method, "关键帧文件的声源抖动方法不匹配", ""},
        {"model tag", with(document(5, json::array({vowel("a")})), "model", "VTL-2.4-JD2"), "关键帧文件的模型或参数顺序不匹配", ""},
    };
    for (const Case& c : cases) {
        if (!c.refusal.empty()) {
            EXPECT_EQ(refusal([&] { sequence_document(engine(), c.doc); }), c.refusal) << c.what;
            continue;
        }
        ojson read;
        // On failure the read is run a second time through refusal() to put its message in the
        // output.
        ASSERT_NO_THROW(read = sequence_document(engine(), c.doc)) << c.what << ": " << refusal([&] { sequence_document(engine(), c.doc); });
        // Without a notice the key must be absent, not present with an empty string.
        if (c.notice.empty()) EXPECT_FALSE(read.contains("geometry_notice")) << c.what;
        else EXPECT_EQ(read.value("geometry_notice", ""), c.notice) << c.what;
        // The method is brought up to date on reading: a version 8 document that came in with
        // stop-timing/1 leaves with stop-timing/2.
        if (read["version"] == 8) EXPECT_EQ(read["stop_timing_method"], "m10/stop-timing/2") << c.what;
    }
}

// Raw storage in memory; everything else from the shared library rules.
class MemoryStore : public LibraryProfile {
public:
    // Sequence and speaker storage play no part in these tests, so these overrides only satisfy
    // the interface.
    ojson load_sequence(Engine&) override { return ojson::object(); }
    void save_frames(const ojson&, const ojson&, const ojson&, const ojson&, const ojson&, const ojson&) override {}
    void set_speaker(const std::string&) override {}
    // Starts as JSON null, which is what the library rules see before anything has been saved.
    ojson stored;
    // Presets offered as older data; a test fills this before its first save to simulate a profile
    // with existing duplicates.
    ojson legacy = ojson::array();
    // Counts raw writes, which lets a test prove that a load or a refused operation stored
    // nothing.
    int writes = 0;

protected:
    ojson read_library_raw() override { return stored; }
    void write_library_raw(const ojson& l) override {
        stored = l;
        ++writes;
    }
    ojson legacy_presets(const Engine&) override { return legacy; }
    ojson legacy_favorites() override { return default_favorites(); }
};

// The shape selects the engine preset that supplies the parameters; the name is only a label and
// need not match it.
json preset(const std::string& id, const std::string& name, const char* shape = "a") {
    json p = vowel(shape);
    p["id"] = id;
    p["name"] = name;
    return p;
}

// Follows one store from its empty state through refused edits, saved presets and favourites, then
// uses a second store for inherited duplicates. The steps build on each other, so their order
// matters.
TEST(VocalLibrary, FirstLoadEditsDuplicatesAndFavourites) {
    MemoryStore store;
    ojson lib = store.load_library(engine());
    EXPECT_EQ(lib["sets"].size(), 1u);
    EXPECT_EQ(lib["sets"][0]["name"], "默认构型");
    EXPECT_EQ(lib["sets"][0]["id"], "default");
    // Favourites of a fresh library refer to engine presets by name, as no user presets exist yet.
    for (const auto& f : lib["sets"][0]["favorites"]) EXPECT_TRUE(engine().presets.count(f.get<std::string>())) << f;
    // Loading builds the default library without writing it back.
    EXPECT_EQ(store.writes, 0);

    // The list has a single entry, so the clash is not inside it: its id "a" is also the name of
    // an engine preset.
    EXPECT_EQ(refusal([&] { validate_presets(engine(), json::array({preset("a", "x")})); }), "构型标识重复或无效");
    // Names are compared without surrounding brackets and spaces, so "[a]" and " a " both count as
    // "a", the form shown in the message.
    EXPECT_EQ(refusal([&] { validate_presets(engine(), json::array({preset("p1", "[a]"), preset("p2", " a ")}), true); }),
              "构型名称重复，请先更名：a");
    EXPECT_EQ(refusal([&] { edit_library(engine(), lib, {{"action", "create"}, {"name", "默认构型"}}); }), "套装名称已存在：默认构型");
    EXPECT_EQ(refusal([&] { edit_library(engine(), lib, {{"action", "select"}, {"id", "nowhere"}}); }), "找不到当前构型套装");
    // 121 characters, one over the limit.
    EXPECT_EQ(refusal([&] { edit_library(engine(), lib, {{"action", "rename"}, {"name", std::string(121, 'x')}}); }),
              "名称须为 1–120 字的单行文本");
    // The delete character 0x7F is refused like an overlong name, so control characters cannot
    // enter a label.
    EXPECT_EQ(refusal([&] { edit_library(engine(), lib, {{"action", "rename"}, {"name", "a\x7f"}}); }), "名称须为 1–120 字的单行文本");
    EXPECT_EQ(refusal([&] { edit_library(engine(), lib, {{"action", "drop"}}); }), "无效的构型套装操作");

    store.save_presets(engine(), json::array({preset("p1", "ɑ", "a"), preset("p2", "i2", "i")}));
    // Favourites may mix engine preset names such as "a" with ids of saved presets. The presets
    // are saved first because an id that does not exist is refused.
    store.save_favorites(engine(), {"a", "p1", "p2"});
    lib = store.load_library(engine());
    const ojson copied = edit_library(engine(), lib, {{"action", "copy"}, {"name", "副本"}});
    EXPECT_EQ(copied["sets"].size(), 2u);
    // A copied set becomes the active one. Its presets keep their ids, while the set itself gets a
    // new id of 32 characters.
    EXPECT_EQ(copied["active"], copied["sets"][1]["id"]);
    EXPECT_EQ(copied["sets"][1]["presets"][0]["id"], "p1");
    EXPECT_EQ(copied["sets"][1]["id"].get<std::string>().size(), 32u);

    // Dropping a favourited preset drops the favourite; naming a deleted one fails.
    store.save_presets(engine(), json::array({preset("p1", "ɑ", "a")}));
    EXPECT_EQ(store.load_favorites(), (ojson{"a", "p1"}));
    // Since p2 went with the previous save, asking for it by id is an error and is not silently
    // dropped.
    EXPECT_EQ(refusal([&] { store.save_favorites(engine(), {"p2"}); }), "常用构型已不存在，请重新选择");

    // Duplicates from older data may stay but never grow, and each save must reduce them.
    MemoryStore old;
    // Called without the final true, validate_presets lets the two presets named "a" through; the
    // stricter form above refuses them.
    old.legacy = validate_presets(engine(), json::array({preset("q1", "a"), preset("q2", "a"), preset("q3", "o", "o")}));
    const json same = json::array({preset("q1", "a"), preset("q2", "a"), preset("q3", "o", "o")});
    // Saving the inherited list unchanged is refused, because the number of duplicates did not
    // fall.
    EXPECT_EQ(refusal([&] { old.save_presets(engine(), same); }), "构型名称重复，请先更名：a");
    json renamed = same;
    renamed[1]["name"] = "a2";
    EXPECT_NO_THROW(old.save_presets(engine(), renamed));
    // The rename has removed the duplicate from the stored library, so the original list now
    // counts as adding one.
    EXPECT_EQ(refusal([&] { old.save_presets(engine(), same); }), "构型名称重复，请先更名：a");

    // Size: measured on the stored text.
    json big = lib;
    big["sets"] = json::array();
    json many = json::array();
    std::string padding;
    // The character takes three bytes in UTF-8, so 70 of them make 210 bytes while staying within
    // the 120-character name limit.
    for (int i = 0; i < 70; ++i) padding += "声";
    for (int i = 0; i < 2000; ++i) many.push_back(preset("id" + std::to_string(i), padding + std::to_string(i)));
    // 12 sets of 2000 presets make 24,000 names of over 210 bytes, about 5 MB; the ids and
    // parameters carry the text past the 8 MB limit.
    for (int s = 0; s < 12; ++s)
        big["sets"].push_back({{"id", "s" + std::to_string(s)}, {"name", "set" + std::to_string(s)}, {"presets", many}});
    big["active"] = "s0";
    EXPECT_EQ(refusal([&] { store.save_library(engine(), big); }), "构型套装合计超过 8 MB，请分开保存");
    // The refused save left the stored library alone, and the copy made earlier was only returned,
    // never saved, so one set remains.
    EXPECT_EQ(store.load_library(engine())["sets"].size(), 1u);
}

// Hashes the engine's speaker file, read in binary so that no newline is translated. With the flag
// set, the lowest bit of the middle byte is flipped first, giving a well-formed digest of a
// different anatomy.
std::string speaker_digest(bool change_one_byte) {
    std::ifstream in(engine().speaker_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (change_one_byte) bytes[bytes.size() / 2] ^= 1;
    phonetic_core::Sha256 h;
    h.update(bytes);
    return h.hex_digest();
}

// Builds one valid pack and derives variants from copies of it, so each refusal or notice comes
// from the change made to that copy.
TEST(VocalPack, AnatomyMethodsNamesAndStopTiming) {
    const ojson made = make_pack(engine(), {{"title", " 课堂 "}, {"presets", json::array({preset("x", "a"), preset("y", "i", "i")})}});
    EXPECT_EQ(made["title"], "课堂");
    EXPECT_EQ(made["version"], 3);
    // Preset ids belong to a library and are left out of a pack.
    EXPECT_FALSE(made["presets"][0].contains("id"));
    EXPECT_FALSE(made.contains("stop_timing_method"));
    EXPECT_EQ(made["speaker_sha256"], speaker_digest(false));
    // A pack just made passes validation unchanged, which makes it a sound base for the variants.
    EXPECT_EQ(validate_pack(engine(), made), made);

    json other_anatomy = made;
    other_anatomy["speaker_sha256"] = speaker_digest(true);
    // The two older methods are treated differently: r20 is readable and gets a recompute notice,
    // r17 is refused outright.
    json r20 = made;
    r20["geometry_method"] = "m10/r20";
    json r17 = made;
    r17["geometry_method"] = "m10/r17";
    json dup = made;
    // Slashes are ignored like brackets, so "/a/" collides with the first preset's "a".
    dup["presets"][1]["name"] = "/a/";
    json stops_v2 = made;
    stops_v2["version"] = 2;
    // Ensures that no method is named. A version 2 pack with stops is then read as stop-timing/1
    // and gets a notice.
    stops_v2.erase("stop_timing_method");
    json sf = stop_frame();
    sf["name"] = "pʰ";
    stops_v2["presets"].push_back(sf);
    json zero_lips_v1 = made;
    zero_lips_v1["version"] = 1;
    // Lip offsets that are all zero change nothing and are allowed in version 1; a single 0.1
    // makes the pack need version 2.
    zero_lips_v1["presets"][0]["lip_shape"] = {0, 0, 0, 0};
    json lips_v1 = zero_lips_v1;
    lips_v1["presets"][0]["lip_shape"] = {0, 0.1, 0, 0};
    json spaces = made;
    // The title is trimmed before its length is checked, so blanks alone count as empty. A null
    // title gets the same message.
    spaces["title"] = "   ";
    json low = made;
    low["presets"][0]["params"][index_of("JA")] = engine().minimum[index_of("JA")] - 0.5;
    json w02 = made;
    w02["speaker"] = "W02";
    json silent = made;
    silent["presets"][0]["silent"] = true;

    EXPECT_EQ(refusal([&] { validate_pack(engine(), other_anatomy); }), "构型包的声道解剖版本不同，无法直接套用");
    EXPECT_EQ(refusal([&] { validate_pack(engine(), r17); }), "构型包的几何版本或参数顺序不受支持");
    EXPECT_EQ(refusal([&] { validate_pack(engine(), dup); }), "构型包包含重复音标：a");
    EXPECT_EQ(refusal([&] { validate_pack(engine(), lips_v1); }), "独立唇部和爆破时序需要版本 2 构型包");
    EXPECT_EQ(refusal([&] { validate_pack(engine(), spaces); }), "请填写不超过 120 字的单行构型包名称");
    EXPECT_EQ(refusal([&] { make_pack(engine(), {{"title", nullptr}, {"presets", made["presets"]}}); }),
              "请填写不超过 120 字的单行构型包名称");
    EXPECT_EQ(refusal([&] { validate_pack(engine(), low); }), "构型包的器官参数超出模型范围");
    EXPECT_EQ(refusal([&] { validate_pack(engine(), w02); }), "此构型包属于女性声道模型，请先切换模型再导入");
    EXPECT_EQ(refusal([&] { validate_pack(engine(), silent); }), "构型不能使用静音或送气间隔");
    EXPECT_EQ(refusal([&] { validate_pack(engine(), with(made, "version", 4)); }),
              "不支持此构型包格式或版本");
    EXPECT_NO_THROW(validate_pack(engine(), zero_lips_v1));

    const ojson older = validate_pack(engine(), r20);
    EXPECT_EQ(older["target_geometry_method"], "m10/r21");
    EXPECT_EQ(older["geometry_notice"], "此包使用 m10/r20，导入后按当前 m10/r21 重算，面积与声音可能变化。");
    const ojson stops = validate_pack(engine(), stops_v2);
    EXPECT_EQ(stops["stop_timing_method"], "m10/stop-timing/1");
    EXPECT_EQ(stops["geometry_notice"], "旧爆破时序数值保留，按修正后的前浊与起声方法重算。");
}

// Lets a Runtime be built without an audio device: playback calls do nothing and the position
// stays at 0. The history is a real member because output_history() returns a reference that must
// stay valid.
class NullOutput : public LivePort {
public:
    NullOutput() : history_(48000) {}
    OutputHistory& output_history() override { return history_; }
    void start(std::optional<std::vector<double>>, const std::string&, std::optional<std::vector<double>>) override {}
    void stop() override {}
    void configure(const json&, const json&, const json&) override {}
    void test_tone() override {}
    double position() override { return 0.0; }

private:
    OutputHistory history_;
};

TEST(VocalLibrary, PackImportThroughTheSession) {
    MemoryStore store;
    NullOutput out;
    // The store and output are declared before the session, so they are destroyed after it.
    Runtime rt(engine(), store, out);
    // The stored "a" will clash with the pack's "[a]", while the pack's "i" is new; the counts
    // below follow from that.
    store.save_presets(engine(), json::array({preset("p1", "a")}));
    const ojson pack = make_pack(engine(), {{"title", "课堂"}, {"presets", json::array({preset("x", "[a]"), preset("y", "i", "i")})}});
    // Taken after the setup save so that the three refused imports can be shown to write nothing.
    const int writes = store.writes;
    EXPECT_EQ(refusal([&] { rt.invoke("library/import", {{"document", pack}, {"target", "other"}}); }), "请选择导入目标套装");
    EXPECT_EQ(refusal([&] { rt.invoke("library/import", {{"document", pack}, {"conflict", "merge"}}); }), "请选择同名构型处理方式");
    json r20 = pack;
    r20["geometry_method"] = "m10/r20";
    // Confirmation must be the boolean true; the number 1 is not accepted.
    EXPECT_EQ(refusal([&] { rt.invoke("library/import", {{"document", r20}, {"recompute", 1}}); }), "请确认按当前几何重算后导入");
    EXPECT_EQ(store.writes, writes);

    // With no conflict choice the existing preset is kept, so "a" stays and "i" is added.
    const ojson current = rt.invoke("library/import", {{"document", pack}, {"target", "current"}});
    EXPECT_EQ(current["kept"], 1);
    EXPECT_EQ(current["added"], 1);
    const ojson replaced = rt.invoke("library/import", {{"document", pack}, {"target", "current"}, {"conflict", "replace"}});
    // Both names now exist, because the import before this one added "i". Run on its own, this
    // step would replace only one.
    EXPECT_EQ(replaced["replaced"], 2);
    // A replaced preset keeps its library id, so references to p1 still resolve.
    EXPECT_EQ(replaced["library"]["sets"][0]["presets"][0]["id"], "p1");
    // Without a target the import creates a new set named after the pack's title, so nothing
    // clashes and both presets are added.
    const ojson fresh = rt.invoke("library/import", {{"document", r20}, {"recompute", true}});
    EXPECT_EQ(fresh["library"]["sets"].size(), 2u);
    EXPECT_EQ(fresh["library"]["sets"][1]["name"], "课堂");
    EXPECT_EQ(fresh["added"], 2);

    const ojson doc = rt.invoke("document/create", {{"frames", json::array({vowel("a")})}});
    // Validating through the session returns its input unchanged when the document or pack is
    // already current.
    EXPECT_EQ(rt.invoke("document/validate", doc), doc);
    EXPECT_EQ(rt.invoke("preset-pack/validate", pack), pack);
}

}  // namespace
