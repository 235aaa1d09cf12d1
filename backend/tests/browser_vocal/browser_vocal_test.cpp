// The in-browser vocal-tract runtime driven through its text entry as the
// page drives it: answers with their checkpoint pieces, a new runtime built
// from a whole checkpoint that sounds sample for sample like the first, the
// speaker stash, and the answers of bad requests. Runtimes here live one
// after another: the native images of one process are shared.
#include <gtest/gtest.h>

#include <cstring>

#include "zav_worker/browser_vocal.h"
#include "zav_worker/io/base64.h"

namespace {

using namespace zav_worker;
using nlohmann::json;

// Sends a request the way the page does, as text, and parses the text that comes back. Without a
// body the runtime gets "{}", and an answer that is not JSON throws and so fails the test.
json call(BrowserVocalRuntime& rt, const std::string& op, const json& body = json::object()) {
    return json::parse(rt.dispatch(op, body.dump()));
}

// Turns a packet's base64 text back into floats, 4 bytes to a sample. The copy goes through memcpy
// because the decoded bytes carry no promise of float alignment.
std::vector<float> samples_of(const json& packet) {
    const auto bytes = io::base64_decode_strict(packet["base64"].get<std::string>()).value();
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Starts continuous phonation and pulls `packets` packets, acknowledging as it goes.
std::vector<float> live_audio(BrowserVocalRuntime& rt, int packets) {
    const json started = call(rt, "live", {{"active", true}});
    // Each pull has to name the playback it belongs to, so the generation from the start answer is
    // sent back unchanged.
    const auto generation = started["value"]["playback_generation"];
    std::vector<float> out;
    for (int i = 0; i < packets; ++i) {
        // The position is the playback time in seconds of what was received so far. The first pull
        // reports 0; once 7680 samples have arrived the next one reports 7680 / 48000 = 0.16.
        const json p = call(rt, "audio/pull", {{"playback_generation", generation}, {"position", out.size() / 48000.0}});
        const auto x = samples_of(p["value"]);
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

TEST(BrowserVocal, CheckpointPiecesAndARestoredRuntimeThatSoundsTheSame) {
    // Declared outside the block so that they outlive the first runtime and can be compared with
    // the second.
    json checkpoint;
    std::vector<float> first;
    json frames;
    {
        BrowserVocalRuntime rt(ZAV_VT_RESOURCES);
        const json meta = call(rt, "meta");
        EXPECT_EQ(meta["value"]["continuous_audio"], true);
        EXPECT_EQ(meta["value"]["execution"], "browser-wasm");
        EXPECT_EQ(meta["value"]["preview_duration"], 0.5);
        EXPECT_TRUE(meta["checkpoint"]["pose"].is_null());
        EXPECT_EQ(meta["checkpoint"]["speaker"], "JD2");
        EXPECT_EQ(meta["checkpoint"]["audio"], (json{{"device", "browser"}, {"volume", 0.8}, {"gain_db", 0.0}}));
        EXPECT_EQ(rt.engine().section_options, (std::vector<int>{33, 65, 129, 257}));
        EXPECT_EQ(rt.engine().section_count, 65);

        json params = meta["value"]["presets"]["i"];
        const json pose = call(rt, "pose", {{"params", params}, {"revision", 3}, {"f0", 150.0}, {"lip_width", 1.2}});
        ASSERT_FALSE(pose.contains("error")) << pose.dump();
        // An answer carries just the piece of the checkpoint that its request changed, here the
        // pose alone.
        EXPECT_EQ(pose["checkpoint"].size(), 1u);
        EXPECT_EQ(pose["checkpoint"]["pose"]["revision"], 3);
        // The request names no section, so this is a default: index 32 is the middle of the 65
        // sections, 0 to 64.
        EXPECT_EQ(pose["checkpoint"]["pose"]["section"], 32);
        EXPECT_EQ(pose["checkpoint"]["pose"]["f0"], 150.0);

        frames = json::array({{{"params", meta["value"]["presets"]["a"]}, {"duration", 0.3}},
                              {{"params", params}, {"duration", 0.3}}});
        const json saved = call(rt, "keyframes", {{"frames", frames}});
        ASSERT_EQ(saved["checkpoint"].size(), 1u);
        ASSERT_EQ(saved["checkpoint"]["sequence"]["frames"].size(), 2u);  // stored as validated
        EXPECT_EQ(saved["checkpoint"]["sequence"]["frames"][1]["params"], params);
        EXPECT_EQ(call(rt, "audio/settings", {{"volume", 0.5}, {"gain_db", 6}})["checkpoint"]["audio"]["volume"], 0.5);
        EXPECT_EQ(call(rt, "source/perturbation", {{"perturbation", {{"jitter", 20}, {"shimmer", 5}, {"seed", 7}}}})
                      ["checkpoint"]["perturbation"]["seed"],
                  7);
        const json prepared = call(rt, "animation/prepare", {{"frames", frames}});
        ASSERT_TRUE(prepared["value"].contains("id")) << prepared.dump();
        // A prepared animation changes nothing that has to be restored, so its answer has an id
        // but no checkpoint.
        EXPECT_FALSE(prepared.contains("checkpoint"));
        const json favorites = call(rt, "favorites/save", {{"ids", {"i", "a"}}});
        // Taken after the pose, sequence, audio and perturbation requests, so that it covers them
        // as well, and before any sound is made, so that both runtimes start phonation from the
        // same state.
        checkpoint = favorites["checkpoint"];
        EXPECT_EQ(checkpoint["favorites"], (json{"i", "a"}));
        first = live_audio(rt, 3);
        EXPECT_EQ(call(rt, "shutdown"), (json{{"value", {{"closed", true}}}}));
    }
    BrowserVocalRuntime again(ZAV_VT_RESOURCES, checkpoint);
    const json meta = call(again, "meta");
    EXPECT_EQ(meta["checkpoint"], checkpoint);
    // The seed has to come through the checkpoint, or the perturbed voice would differ between the
    // two runs.
    EXPECT_EQ(again.engine().perturbation->seed, 7u);
    const std::vector<float> second = live_audio(again, 3);
    // Three packets of 8 * 960 samples make 23040, which is 0.48 s at 48000 samples a second.
    ASSERT_EQ(first.size(), 3u * 8 * 960);
    ASSERT_EQ(second.size(), first.size());
    // Exact equality is meant, without a tolerance. The loop stops at the first sample that
    // differs and prints its index.
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], second[i]) << i;
}

TEST(BrowserVocal, SpeakerStashSurvivesTheCheckpoint) {
    json checkpoint;
    {
        BrowserVocalRuntime rt(ZAV_VT_RESOURCES);
        call(rt, "favorites/save", {{"ids", {"u"}}});
        const json w = call(rt, "speaker/select", {{"speaker", "W02"}});
        // Selecting another speaker moves the favorites of the one being left under its own name
        // in "models".
        EXPECT_EQ(w["checkpoint"]["models"]["JD2"]["favorites"], json{"u"});
        call(rt, "favorites/save", {{"ids", {"e"}}});
        checkpoint = rt.checkpoint();
        EXPECT_EQ(rt.engine().section_options, (std::vector<int>{33, 65, 129, 257}));
    }
    BrowserVocalRuntime again(ZAV_VT_RESOURCES, checkpoint);
    EXPECT_EQ(again.engine().speaker, "W02");
    EXPECT_EQ(again.checkpoint()["favorites"], json{"e"});
    // Going back swaps the two: the stashed "u" becomes current again and the "e" saved under W02
    // goes into the stash.
    const json back = call(again, "speaker/select", {{"speaker", "JD2"}});
    EXPECT_EQ(back["checkpoint"]["favorites"], json{"u"});
    EXPECT_EQ(back["checkpoint"]["models"]["W02"]["favorites"], json{"e"});
}

TEST(BrowserVocal, BadRequestsAnswerAnErrorAlone) {
    BrowserVocalRuntime rt(ZAV_VT_RESOURCES);
    const struct {
        const char* op;
        const char* body;
        const char* error;  // null: any text
    } cases[] = {
        {"meta", "{not json", nullptr},
        {"meta", "[1]", "无效的声道请求"},
        {"pose", R"({"params":[]})", nullptr},
        {"nothing", "{}", "不支持的声道操作"},
        {"audio/settings", R"({"device":"default"})", "请在浏览器中选择输出设备"},
        {"status", R"({"completed":true})", "音频尚未播放完整"},
    };
    // The cases share one runtime, so each also shows that the refusals before it left the runtime
    // able to answer.
    for (const auto& c : cases) {
        // Uses dispatch directly because call can only send well-formed JSON, and the first case
        // must not be.
        const json a = json::parse(rt.dispatch(c.op, c.body));
        // One key means that a refusal brings neither a value nor a checkpoint piece the page
        // might store.
        ASSERT_EQ(a.size(), 1u) << c.op << " " << a.dump();
        ASSERT_TRUE(a.contains("error")) << c.op;
        if (c.error) {
            EXPECT_EQ(a["error"], c.error) << c.op;
        }
    }
    // Continuous phonation runs here (no web limits), and status reports the playback.
    const json live = call(rt, "live", {{"active", true}});
    EXPECT_EQ(live["value"]["mode"], "live");
    EXPECT_FALSE(live.contains("checkpoint"));
    EXPECT_EQ(call(rt, "status")["value"]["playback_generation"], live["value"]["playback_generation"]);
}

}  // namespace
