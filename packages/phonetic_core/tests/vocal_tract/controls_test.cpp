// Global controls and regional features over sampled poses.
#include <gtest/gtest.h>

#include <string>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/suprasegmentals.h"

namespace {

using namespace phonetic_core::vocal_tract;
using nlohmann::json;

// Runs f and returns the text of the std::invalid_argument it throws, so a refusal can be checked
// word for word. If f returns normally the result is "no refusal", which fails the comparison
// visibly; other exception types are not caught here.
template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no refusal";
}

// Built on the first call and then shared by the tests in this program, so a test that changed it
// would affect those that run later.
Engine& engine() {
    static Engine e("JD2", ZAV_VT_RESOURCES);
    return e;
}

// The name must be one the engine lists: an unknown one yields names.size(), one past the last
// valid index.
std::size_t at(const char* name) {
    const auto& n = engine().names;
    return static_cast<std::size_t>(std::find(n.begin(), n.end(), name) - n.begin());
}

SampledPose pose() {
    SampledPose p;
    p.params = engine().presets.at("a");
    p.f0 = 120.0;
    return p;
}

TEST(GlobalControls, ValidationRangesAndTexts) {
    Engine& e = engine();
    // The full width of the range is the largest offset accepted. The limit itself passes and 0.01
    // more is refused.
    const double span = e.maximum[at("TTY")] - e.minimum[at("TTY")];
    EXPECT_EQ(validate_global_controls(e, json{{"TTY", {{"mode", "offset"}, {"value", span}}}}).size(), 1u);
    EXPECT_EQ(refusal([&] { validate_global_controls(e, json{{"TTY", {{"mode", "offset"}, {"value", span + 0.01}}}}); }),
              "全局构音调整超出范围：TTY");
    EXPECT_EQ(refusal([&] { validate_global_controls(e, json{{"nose", {{"mode", "fixed"}, {"value", 1}}}}); }), "无效的全局构音参数");
    // A JSON boolean does not count as the number 1 here.
    EXPECT_EQ(refusal([&] { validate_global_controls(e, json{{"f0", {{"mode", "fixed"}, {"value", true}}}}); }),
              "全局构音调整需要有限的固定值或偏移值");
    // An array is refused even when empty, while null stands for no controls at all.
    EXPECT_EQ(refusal([&] { validate_global_controls(e, json::array()); }), "无效的全局构音设置");
    EXPECT_TRUE(validate_global_controls(e, nullptr).empty());
}

TEST(GlobalControls, ApplyingClampsRecordsAndNeverTouchesTheInput) {
    Engine& e = engine();
    const SampledPose p = pose();
    // Each entry exercises a different rule: an offset that overshoots, a fixed value within
    // range, an offset of zero, an offset on a source setting and a fixed pitch.
    const auto controls = validate_global_controls(
        e, json{{"TCY", {{"mode", "offset"}, {"value", 3.9}}}, {"JA", {{"mode", "fixed"}, {"value", -2.0}}},
                {"TRX", {{"mode", "offset"}, {"value", 0.0}}}, {"jitter", {{"mode", "offset"}, {"value", 5.0}}},
                {"f0", {{"mode", "fixed"}, {"value", 200.0}}}});
    const SampledPose q = apply_global_controls(e, p, controls);
    EXPECT_EQ(q.params[at("TCY")], e.maximum[at("TCY")]);
    EXPECT_EQ(q.params[at("JA")], -2.0);
    // Only the parameter that had to be clamped is listed; JA reached its requested value and
    // stays out.
    EXPECT_EQ(*q.global_limited, std::vector<std::string>{"TCY"});
    EXPECT_TRUE(q.manual_root);
    // The pose sets no perturbation, so the expected 15 means the offset of 5 was added to a base
    // jitter of 10.
    EXPECT_EQ(*q.perturbation, (Perturbation{15.0, 0.0, 1}));
    EXPECT_EQ(q.f0, 200.0);
    EXPECT_EQ(p.params, engine().presets.at("a"));
    EXPECT_FALSE(p.global_limited);
    // A silent pose keeps its own 120 although the controls fix f0 at 200.
    SampledPose silent = pose();
    silent.silent = true;
    EXPECT_EQ(apply_global_controls(e, silent, controls).f0, 120.0);
    EXPECT_FALSE(apply_global_controls(e, p, {}).global_limited);
}

TEST(RegionalFeatures, SelectionsActivityAndComposition) {
    Engine& e = engine();
    // Two frames of 0.5 s put k1 at 0 to 0.5 and k2 at 0.5 to 1.0; the sampled times below rely on
    // this.
    const json frames_in = json::array({{{"params", e.presets.at("a")}, {"duration", 0.5}, {"frame_id", "k1"}},
                                        {{"params", e.presets.at("i")}, {"duration", 0.5}, {"frame_id", "k2"}}});
    const json features_in = json::array(
        {{{"id", "f1"}, {"parameter", "JA"}, {"mode", "fixed"}, {"value", -1.0}, {"selection", {{"kind", "frames"}, {"ids", {"k2", "gone"}}}}},
         {{"id", "f2"}, {"parameter", "JA"}, {"mode", "offset"}, {"value", -0.5}, {"selection", {{"kind", "time"}, {"start", 0.8}, {"end", 1.0}}}},
         {{"id", "f3"}, {"parameter", "JA"}, {"mode", "fixed"}, {"value", -6.0}, {"enabled", false}, {"selection", {{"kind", "time"}, {"start", 0}, {"end", 1}}}},
         {{"id", "f4"}, {"parameter", "LD"}, {"mode", "offset"}, {"value", 0.5}, {"selection", {{"kind", "time"}, {"start", 0.0}, {"end", 0.25}}}}});
    const auto features = validate_features(e, features_in);
    ASSERT_EQ(features.size(), 4u);
    EXPECT_FALSE(features[2].enabled);
    // Only k2 yields an interval; the id "gone" matches no frame and is passed over without an
    // error.
    EXPECT_EQ(feature_intervals(features[0], json::parse(frames_in.dump())).size(), 1u);
    const auto compiled = compile_features(features, nlohmann::ordered_json::parse(frames_in.dump()));
    // The disabled f3 is validated but not compiled, so its -6.0 cannot reach the later samples.
    EXPECT_EQ(compiled.size(), 3u);
    const SampledPose p = pose();
    EXPECT_EQ(apply_features(e, p, compiled, 0.6, 1.0).params[at("JA")], -1.0);
    EXPECT_EQ(apply_features(e, p, compiled, 0.9, 1.0).params[at("JA")], -1.5);  // fixed plus offset
    EXPECT_EQ(apply_features(e, p, compiled, 1.0, 1.0).params[at("JA")], -1.5);  // the last instant belongs to both
    // An interval excludes its end, so f4 is already off at 0.25. The exception is the end of the
    // whole utterance, as the sample at 1.0 shows.
    EXPECT_EQ(apply_features(e, p, compiled, 0.25, 1.0).params[at("LD")], p.params[at("LD")]);  // ends before the end
    EXPECT_FALSE(apply_features(e, p, compiled, 0.3, 1.0).global_limited);

    json many = json::array();
    // Ids f0 to f200 are distinct and every entry is otherwise valid, so the count is the only
    // reason to refuse.
    for (int k = 0; k < 201; ++k)
        many.push_back({{"id", "f" + std::to_string(k)}, {"parameter", "JA"}, {"mode", "offset"}, {"value", 0}, {"selection", {{"kind", "time"}, {"start", 0}, {"end", 1}}}});
    EXPECT_EQ(refusal([&] { validate_features(e, many); }), "超音段特征最多 200 项");
    json dup = json::array({features_in[0], features_in[0]});
    EXPECT_EQ(refusal([&] { validate_features(e, dup); }), "超音段特征标识无效或重复");
    json ids = json::array();
    // An overlong id list gets the same message as a selection that needs at least one keyframe.
    for (int k = 0; k < 2001; ++k) ids.push_back("k" + std::to_string(k));
    json big = features_in[0];
    big["selection"]["ids"] = ids;
    EXPECT_EQ(refusal([&] { validate_features(e, json::array({big})); }), "请选择至少一个关键帧");
    json backwards = features_in[1];
    // This makes start equal to the end of 1.0, which shows that an interval of zero length is
    // refused too.
    backwards["selection"]["start"] = 1.0;
    EXPECT_EQ(refusal([&] { validate_features(e, json::array({backwards})); }), "起止时间须满足 0 ≤ 起点 < 终点，单位为秒");
}

}  // namespace
