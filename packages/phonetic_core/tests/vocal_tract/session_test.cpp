// The runtime session and the animation precompute: revisions, stops and
// generations, previews, prepared animations served from the cache, frame
// following and pose adoption, and the precompute's pictures, pauses and
// cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include <unistd.h>

#include <filesystem>

#include "phonetic_core/vocal_tract/animation.h"
#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/session.h"

namespace {

using namespace phonetic_core::vocal_tract;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Returns the refusal text, or "no refusal" when f completes. Cancellation is reported through
// std::invalid_argument as well, so this also catches a cancelled run; JSON library errors are of
// another type and pass through.
template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no refusal";
}

// A sound output whose clock the test moves: it keeps what it was asked
// to play and reports as played whatever the test says.
class ScriptedOutput : public LivePort {
public:
    ScriptedOutput() : history_(48000) { device_key = "scripted"; }
    OutputHistory& output_history() override { return history_; }
    // An empty buffer is kept as such, which lets a test tell live sound from a prepared track.
    // Clearing completed matters: an earlier finish() must not pass for the end of the new
    // playback.
    void start(std::optional<std::vector<double>> buffer, const std::string& m,
               std::optional<std::vector<double>> envelope) override {
        std::lock_guard g(fields);
        played = buffer;
        played_envelope = envelope;
        mode = m;
        starts += 1;
        active = true;
        completed = false;
        clock = 0.0;
    }
    // completed and clock stay as they are, so a stop differs from a natural end, and the position
    // reached can still be read afterwards.
    void stop() override {
        std::lock_guard g(fields);
        active = false;
        mode = "idle";
        stops += 1;
    }
    // Values that are not numbers leave the setting unchanged; the first argument is ignored.
    void configure(const json&, const json& v, const json& g) override {
        if (v.is_number()) volume = v.get<double>();
        if (g.is_number()) gain_db = g.get<double>();
    }
    void test_tone() override { start(std::vector<double>(24000, 0.0), "test", std::nullopt); }
    // Returned without limits, so a test can place the clock before the start or past the end.
    double position() override { return clock; }
    // The playback reached its end.
    void finish() {
        // Unlike stop(), this sets completed and does not count as a stop.
        std::lock_guard g(fields);
        active = false;
        completed = true;
        mode = "idle";
    }

    std::optional<std::vector<double>> played, played_envelope;
    int starts = 0, stops = 0;
    double clock = 0.0;

private:
    OutputHistory history_;
};

// Keeps in memory what the session saves and hands it back unchanged. It checks nothing, so
// refusals seen in these tests come from the session or the code it calls.
class ListProfile : public ProfilePort {
public:
    ojson load_sequence(Engine&) override { return sequence; }
    void save_frames(const ojson& frames, const ojson& pitch, const ojson& pressure, const ojson& perturbation,
                     const ojson& controls, const ojson& features) override {
        // The assignment drops the optional entries of the previous save. A null argument then
        // leaves its key out instead of storing a null.
        sequence = {{"frames", frames}, {"pitch_curve", pitch}};
        if (!pressure.is_null()) sequence["pressure_curve"] = pressure;
        if (!perturbation.is_null()) sequence["perturbation"] = perturbation;
        if (!controls.is_null()) sequence["global_controls"] = controls;
        if (!features.is_null()) sequence["features"] = features;
    }
    ojson load_library(Engine&) override { return library; }
    ojson save_library(Engine&, const json& l) override { return library = l; }
    ojson load_presets(Engine&) override { return presets; }
    ojson save_presets(Engine&, const json& p) override { return presets = p; }
    ojson load_favorites() override { return favorites; }
    ojson save_favorites(Engine&, const json& ids) override { return favorites = ids; }
    void set_speaker(const std::string& s) override { speaker = s; }
    ojson sequence = {{"frames", ojson::array()}, {"pitch_curve", ojson::array()}};
    ojson library, presets = ojson::array(), favorites = ojson::array();
    std::string speaker = "JD2";
};

// Shared by most tests here and not rebuilt between them, so a test that changes a mode such as
// manual_root has to set it back.
Engine& engine() {
    static Engine e("JD2", ZAV_VT_RESOURCES);
    return e;
}

// Builds a keyframe at 120 Hz, a fixed pitch that the timeline checks rely on. Entries in extra
// are written last and replace those of the same name.
json frame_of(const char* preset, double duration, json extra = json::object()) {
    json f = {{"params", engine().preset(preset)}, {"duration", duration}, {"f0", 120.0}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
}

struct Session {
    // Gives the output a pose that belongs to the engine, as the scripted port has none of its
    // own.
    Session() {
        out.pose.params = engine().params;
        out.pose.f0 = engine().default_f0;
    }
    ScriptedOutput out;
    ListProfile profile;
    // Declared last because it is constructed from the output and the profile: they must exist
    // before it and outlive it.
    Runtime rt{engine(), profile, out};
};

TEST(VocalAnimation, PictureCountsHeldShapesPausesAndTimeline) {
    // 1 s: pictures at 0, 1/30, …, 1; 1.01 s: one more, at the end.
    AnimationInputs plain;
    const PreparedAnimation one = prepare_animation(engine(), json::array({frame_of("a", 0.5), frame_of("a", 0.5)}), std::nullopt, plain);
    ASSERT_EQ(one.pictures.size(), 31u);
    EXPECT_DOUBLE_EQ(one.times.back(), 1.0);
    EXPECT_EQ(one.audio.size(), 48000u);
    // A held shape takes one snapshot: the repeats carry compute_ms 0.0.
    EXPECT_GT(picture_state(one.pictures[0])["compute_ms"].get<double>(), 0.0);
    EXPECT_EQ(picture_state(one.pictures[17])["compute_ms"].get<double>(), 0.0);
    EXPECT_EQ(picture_state(one.pictures[17])["f0"].get<double>(), 120.0);
    // The section number passed in, 5, is carried into the state of the pictures.
    const PreparedAnimation longer = prepare_animation(engine(), json::array({frame_of("a", 0.51), frame_of("i", 0.5)}), 5, plain);
    ASSERT_EQ(longer.pictures.size(), 32u);
    EXPECT_DOUBLE_EQ(longer.times.back(), 1.01);
    EXPECT_EQ(picture_state(longer.pictures[0])["section"], 5);
    EXPECT_NE(picture_state(longer.pictures[31])["params"], picture_state(longer.pictures[0])["params"]);

    // A pause: exact zeros, 240-sample fades on both sides, null F0.
    const PreparedAnimation paused = prepare_animation(
        engine(), json::array({frame_of("a", 0.3), frame_of("a", 0.2, {{"silent", true}}), frame_of("a", 0.3)}), std::nullopt,
        AnimationInputs{false});
    // The false in the inputs switches the pictures off; audio and timeline are still made.
    EXPECT_TRUE(paused.pictures.empty());
    // The pause runs from 0.3 s to 0.5 s, which is samples 14400 up to 24000 at 48 kHz.
    const std::size_t a = 14400, b = 24000;
    for (std::size_t i = a; i < b; ++i) ASSERT_EQ(paused.audio[i], 0.0) << i;
    EXPECT_EQ(paused.audio[a - 1], 0.0);  // the last factor of the fade out
    double before = 0.0, fade = 0.0;
    // The reference level is taken from the 760 samples that end where the fade begins, so the
    // fade itself does not lower it.
    for (std::size_t i = a - 1000; i < a - 240; ++i) before = std::max(before, std::fabs(paused.audio[i]));
    for (std::size_t i = a - 40; i < a; ++i) fade = std::max(fade, std::fabs(paused.audio[i]));
    // The last 40 of 240 fade samples would stand at no more than about a sixth of the level on a
    // straight ramp; a quarter leaves some room.
    EXPECT_LT(fade, before * 0.25);
    for (const auto& p : paused.timeline) {
        const double t = p["time"].get<double>();
        // Points within 1 ms of the pause edges are skipped, since the test does not fix which
        // side they belong to.
        if (t > 0.301 && t < 0.499) EXPECT_TRUE(p["f0"].is_null()) << t;
        if (t > 0.05 && t < 0.29) EXPECT_EQ(p["f0"], 120.0) << t;
    }
    // 401 points over 0.8 s amount to one at least every 2 ms on average, both ends included.
    EXPECT_GE(paused.timeline.size(), 401u);
    EXPECT_EQ(paused.audio.front(), 0.0);
    EXPECT_EQ(paused.audio.back(), 0.0);
}

TEST(VocalAnimation, TongueRootMadeExplicitAndCancelRestoresTheEngine) {
    Engine& e = engine();
    // The position of the tongue root parameter is looked up by name, so the test does not depend
    // on the parameter order.
    const auto trx = static_cast<std::size_t>(std::find(e.names.begin(), e.names.end(), "TRX") - e.names.begin());
    // One frame sets the tongue root by hand and the other leaves it automatic. Since both are
    // prepared together, the second becomes manual too and must receive an explicit value.
    const PreparedAnimation mixed = prepare_animation(
        e, json::array({frame_of("a", 0.2, {{"manual_root", true}}), frame_of("i", 0.2)}), std::nullopt, AnimationInputs{false});
    EXPECT_TRUE(mixed.frames[1]["manual_root"].get<bool>());
    // Back in automatic mode, the snapshot's limited values hold the root the engine derives
    // itself, and the filled-in value must equal it.
    e.set_manual_root(false);
    const ojson snap = e.snapshot(e.preset("i"));
    EXPECT_DOUBLE_EQ(mixed.frames[1]["params"][trx].get<double>(), snap["limited"][trx].get<double>());

    std::atomic<bool> cancel{false};
    AnimationInputs in;
    in.cancel = &cancel;
    // Set beforehand so that the check after the cancelled run can show the engine's mode is still
    // in place.
    e.set_manual_root(true);
    std::thread raiser([&] {
        // The flag goes up while the 9 s sequence is still being prepared. If the work ended
        // sooner, the text would be "no refusal" and the test would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        cancel = true;
    });
    const std::string text = refusal([&] {
        prepare_animation(e, json::array({frame_of("a", 3.0), frame_of("i", 3.0), frame_of("u", 3.0)}), std::nullopt, in);
    });
    // The thread writes to cancel, a local variable, so it must end before the test leaves. The
    // helper catches the cancellation, which lets control reach this join.
    raiser.join();
    EXPECT_EQ(text, "已取消生成");
    EXPECT_TRUE(e.manual_root);
    // The engine is shared, so the mode is put back for the tests that follow.
    e.set_manual_root(false);
}

TEST(VocalSession, RevisionsSourceUpdatesAndCommonPreamble) {
    Session s;
    json pose = {{"params", engine().preset("a")}, {"revision", 2}};
    // The first revision need not be 1: a jump to 2 is accepted as long as it rises.
    const ojson snap = s.rt.invoke("pose", pose);
    EXPECT_EQ(snap["revision"], 2);
    EXPECT_TRUE(snap["nasal_constraint"].is_null());
    EXPECT_FALSE(s.out.current_pose().tube->areas.empty());
    // The revision must be an integer above the last one. 2 is equal and 1 is lower; true is no
    // number, and 3.0 is refused for its floating-point type although it is larger.
    for (const json& stale : {json(2), json(true), json(3.0), json(1)}) {
        pose["revision"] = stale;
        EXPECT_EQ(refusal([&] { s.rt.invoke("pose", pose); }), "过期的构形请求") << stale;
    }
    // rfind with position 0 tests for a prefix, so the part of the message after it is left open.
    EXPECT_EQ(refusal([&] { s.rt.invoke("pose", {{"params", engine().preset("a")}, {"revision", 9}, {"section_count", 7}}); })
                  .rfind("声道采样截面数应为 ", 0),
              0u);
    EXPECT_EQ(refusal([&] { s.rt.invoke("pose", {{"params", engine().preset("a")}, {"revision", 9}, {"manual_root", 1}}); }),
              "无效的舌根模式");
    // Both refused requests carried revision 9, yet the counter is still 2: a failed request must
    // not use up its number, or valid ones after it would look stale.
    EXPECT_EQ(s.rt.revision, 2);
    // pose and source/update share one counter.
    EXPECT_EQ(refusal([&] { s.rt.invoke("source/update", {{"revision", 2}, {"f0", 150}}); }), "过期的声源请求");
    const double gain = s.out.current_pose().pitch_gain;
    const ojson up = s.rt.invoke("source/update", {{"revision", 3}, {"f0", 180}});
    EXPECT_EQ(up["f0"], 180.0);
    EXPECT_EQ(s.out.current_pose().f0, 180.0);
    // The pitch gain depends on F0, so moving to 180 Hz must recompute it.
    EXPECT_NE(s.out.current_pose().pitch_gain, gain);
    s.rt.invoke("source/update", {{"revision", 4}, {"source", {{"mode", "voiceless"}}}});
    // Without periodic voicing the pitch gain returns to neutral.
    EXPECT_EQ(s.out.current_pose().pitch_gain, 1.0);

    // A fresh session: source/update before any pose leaves the gain alone.
    Session fresh;
    // 2.5 is an arbitrary marker that would be overwritten if the gain were recomputed.
    fresh.out.pose.pitch_gain = 2.5;
    fresh.rt.invoke("source/update", {{"revision", 1}, {"f0", 200}});
    EXPECT_EQ(fresh.out.current_pose().pitch_gain, 2.5);

    // Unknown paths still count as heartbeats and still take the auto-gain flag.
    s.out.heartbeat = 0.0;
    EXPECT_EQ(refusal([&] { s.rt.invoke("nowhere", {{"audition_auto_gain", false}}); }), "不支持的声道操作");
    EXPECT_GT(s.out.heartbeat.load(), 0.0);
    EXPECT_FALSE(s.out.auto_gain.load());
    // The flag must be a JSON boolean; 1 is refused even on a path that does not need it.
    EXPECT_EQ(refusal([&] { s.rt.invoke("status", {{"audition_auto_gain", 1}}); }), "试听自动增益须为开关值");
    EXPECT_EQ(refusal([&] { s.rt.invoke("status", json::array()); }), "无效的模块请求");
    const ojson meta = s.rt.invoke("meta");
    EXPECT_EQ(meta["api_version"], "m10/1");
    EXPECT_EQ(meta["speaker_options"][1]["label"], "女性");
    EXPECT_EQ(meta["max_animation_duration"], 60.0);
}

TEST(VocalSession, StopsGenerationsSpeakerChangeAndMonitor) {
    Session s;
    // False, zero, a missing key and an empty string all mean stop, and each raises the cancel
    // generation, which makes work queued earlier obsolete.
    for (const json& body : {json{{"active", false}}, json{{"active", 0}}, json::object(), json{{"active", ""}}}) {
        const long long before = s.rt.cancel_generation;
        s.rt.invoke("live", body);
        EXPECT_EQ(s.rt.cancel_generation, before + 1) << body;
    }
    // A non-empty string counts as on. Live sound is started without a buffer, so played stays
    // empty.
    s.rt.invoke("live", {{"active", "yes"}});
    EXPECT_TRUE(s.out.active);
    EXPECT_EQ(s.out.current_mode(), "live");
    EXPECT_FALSE(s.out.played);

    // A preview stamped before the last stop never starts and leaves the output alone.
    const long long stale = s.rt.cancel_generation - 1;
    EXPECT_EQ(refusal([&] { s.rt.invoke("preview", {}, stale); }), "已取消排队的生成");
    EXPECT_TRUE(s.out.active);
    // Without a generation stamp the request is not treated as stale, and the duration check is
    // reached.
    EXPECT_EQ(refusal([&] { s.rt.invoke("preview", {{"duration", 0.2}}); }), "试听时长应为 0.3–5 秒");

    // a-i-u over 1.2 s: three poses of 0.4 s.
    s.rt.invoke("preview", {{"sequence", "a-i-u"}, {"duration", 1.2}, {"params", engine().preset("o")}}, s.rt.cancel_generation.load());
    ASSERT_TRUE(s.out.played);
    EXPECT_EQ(s.out.played->size(), 57600u);
    EXPECT_EQ(s.out.current_mode(), "preview");

    const long long gen = s.rt.cancel_generation;
    // Choosing the speaker already in use changes nothing, so running work is not cancelled.
    EXPECT_EQ(s.rt.invoke("speaker/select", {{"speaker", "JD2"}})["speaker"], "JD2");
    EXPECT_EQ(s.rt.cancel_generation, gen);
    EXPECT_EQ(refusal([&] { s.rt.invoke("speaker/select", {{"speaker", "M01"}}); }), "请选择男性或女性声道模型");

    EXPECT_EQ(refusal([&] { s.rt.invoke("audio/monitor", {{"seconds", 0.5}}); }), "无效的分析范围");
    std::vector<double> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
    // One second of a 440 Hz tone goes straight into the history, so the monitor has data without
    // any playback.
    s.out.output_history().append(std::span<const double>(tone));
    const ojson first = s.rt.invoke("audio/monitor", {{"seconds", 2}});
    const ojson second = s.rt.invoke("audio/monitor", {{"seconds", 2}});
    // With nothing new in the history the same request gives the same answer; once more output is
    // appended, the answer must follow it.
    EXPECT_EQ(first, second);
    s.out.output_history().append(std::span<const double>(tone));
    EXPECT_NE(s.rt.invoke("audio/monitor", {{"seconds", 2}}), first);
}

// A speaker change reloads the native libraries: it runs on an engine of its
// own over a copy of the resources, which ends with the test.
TEST(VocalSession, SpeakerChangeResetsTheSession) {
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's directory. A leftover
    // from an earlier process with the same id is removed before copying.
    const fs::path copy = fs::temp_directory_path() / ("vt-session-" + std::to_string(::getpid()));
    fs::remove_all(copy);
    fs::copy(ZAV_VT_RESOURCES, copy, fs::copy_options::recursive);
    {
        // The engine lives in an inner block so that it is destroyed before the directory it was
        // loaded from is deleted.
        Engine own("JD2", copy);
        ScriptedOutput out;
        ListProfile profile;
        out.pose.params = own.params;
        Runtime rt(own, profile, out);
        // This and the two calls after it build up what the change must clear: a perturbation, a
        // prepared animation and live sound.
        rt.invoke("source/perturbation", {{"perturbation", {{"jitter", 20}, {"shimmer", 5}, {"seed", 3}}}});
        rt.invoke("animation/prepare", {{"frames", json::array({{{"params", own.params}, {"duration", 0.2}}})}});
        rt.invoke("live", {{"active", true}});
        const int count = own.section_count;
        const long long id = rt.animation_id, gen = rt.cancel_generation;
        EXPECT_EQ(rt.invoke("speaker/select", {{"speaker", "W02"}})["speaker"], "W02");
        EXPECT_EQ(rt.cancel_generation, gen + 1);
        EXPECT_EQ(profile.speaker, "W02");
        EXPECT_EQ(own.speaker, "W02");
        // The section count is a setting of the user, so it survives the change while the
        // speaker's shapes do not.
        EXPECT_EQ(own.section_count, count);
        // Raising the id makes the old one stale, so a client still holding it cannot reach an
        // animation of the previous speaker.
        EXPECT_EQ(rt.animation_id, id + 1);
        EXPECT_FALSE(rt.animation);
        EXPECT_FALSE(rt.perturbation);
        // The old pose belongs to another vocal tract and is replaced by the new speaker's
        // parameters and default pitch.
        EXPECT_EQ(out.current_pose().params, own.params);
        EXPECT_EQ(out.current_pose().f0, own.default_f0);
        EXPECT_FALSE(out.active);
        rt.close();
        // Closing a second time must be harmless.
        rt.close();
        EXPECT_FALSE(out.playback_allowed);
    }
    fs::remove_all(copy);
}

TEST(VocalSession, PreparedAnimationCachePlaybackAndAdoption) {
    Session s;
    const json body = {{"frames", json::array({frame_of("a", 0.4), frame_of("i", 0.4)})}, {"pitch_curve", {{0, 110}, {1, 140}}}};
    const ojson info = s.rt.invoke("animation/prepare", body, s.rt.cancel_generation.load());
    EXPECT_FALSE(info["cached"].get<bool>());
    // 0.8 s at 30 pictures per second gives 24 steps, and the picture at time 0 makes 25.
    EXPECT_EQ(info["count"], 25);
    EXPECT_EQ(info["prepare_count"], 1);
    const long long id = info["id"];
    // The same body again, and the echoed frames: answered from the cache.
    const int stops = s.out.stops;
    const ojson again = s.rt.invoke("animation/prepare", body);
    EXPECT_TRUE(again["cached"].get<bool>());
    EXPECT_EQ(again["id"], id);
    EXPECT_EQ(again["prepare_count"], 1);
    // Even an answer from the cache stops the output, so the caller finds it silent either way.
    EXPECT_GT(s.out.stops, stops);
    json echoed = body;
    // The reply holds the frames in validated form. They must lead to the same cache entry, or a
    // client sending them back would trigger a new render.
    echoed["frames"] = info["frames"];
    EXPECT_TRUE(s.rt.invoke("animation/prepare", echoed)["cached"].get<bool>());

    EXPECT_EQ(refusal([&] { s.rt.invoke("animation/play", {{"id", id + 1}}); }), "动作序列已失效，请重新生成");
    EXPECT_EQ(refusal([&] { s.rt.invoke("animation/audio", {{"id", id + 1}}); }), "动作序列已失效");
    // Valid indices run from 0 to 24, so 25 is one past the end. Booleans and 1.0 are refused for
    // their type.
    for (const json& index : {json(25), json(true), json(-1), json(1.0)})
        EXPECT_EQ(refusal([&] { s.rt.invoke("animation/picture", {{"id", id}, {"index", index}}); }), "无效的动作画面索引") << index;
    EXPECT_DOUBLE_EQ(s.rt.invoke("animation/picture", {{"id", id}, {"index", 24}})["time"].get<double>(), 0.8);

    s.rt.invoke("animation/play", {{"id", id}});
    ASSERT_TRUE(s.out.played);
    EXPECT_EQ(s.out.played->size(), 38400u);
    EXPECT_EQ(s.out.current_mode(), "animation");
    // A negative position, before the first sample is heard, shows the first picture.
    s.out.clock = -0.5;
    EXPECT_EQ(s.rt.invoke("animation/frame", {{"id", id}})["index"], 0);
    s.out.clock = 0.35;
    ojson fr = s.rt.invoke("animation/frame", {{"id", id}});
    // 0.35 * 30 = 10.5, and the picture already reached, 10, is shown rather than the next.
    EXPECT_EQ(fr["index"], 10);
    // The playback ends: the final frame's pose is adopted once.
    s.out.clock = 5.0;
    s.out.finish();
    fr = s.rt.invoke("animation/frame", {{"id", id}});
    EXPECT_EQ(fr["index"], 24);
    EXPECT_TRUE(fr["completed"].get<bool>());
    EXPECT_FALSE(s.rt.animation_playing);
    EXPECT_EQ(s.out.current_pose().params, fr["state"]["params"].get<std::vector<double>>());
    // The pose also takes the pitch at the end of the curve, 140 Hz, and not the 120 Hz of the
    // keyframes.
    EXPECT_DOUBLE_EQ(s.out.current_pose().f0, 140.0);
    // The marker would be replaced by 140 if a second query adopted the pose again; that would
    // overwrite changes made after the playback.
    s.out.pose.f0 = 100.0;
    s.rt.invoke("animation/frame", {{"id", id}});
    EXPECT_EQ(s.out.current_pose().f0, 100.0);

    // The audio equals the audition transform of the prepared track.
    const ojson audio = s.rt.invoke("animation/audio", {{"id", id}});
    EXPECT_EQ(audio["samples"], 38400);
    // 38400 samples of 4 bytes are 153600 bytes. Base64 writes 4 characters for each group of 3
    // bytes, rounded up, which makes 204800.
    EXPECT_EQ(audio["base64"].get<std::string>().size(), (38400u * 4 + 2) / 3 * 4);

    // A stop during playback adopts the frame reached and blocks play until the next render begins.
    s.rt.invoke("animation/play", {{"id", id}});
    s.out.clock = 0.2;
    const ojson stopped = s.rt.invoke("animation/stop");
    // The reply carries the adopted pose, so the client can show the shape at which playback
    // stopped.
    EXPECT_TRUE(stopped.contains("pose"));
    EXPECT_EQ(refusal([&] { s.rt.invoke("animation/play", {{"id", id}}); }), "动作已取消");
    // Preparing again lifts the block even though the result comes from the cache, and the id from
    // before stays playable.
    EXPECT_TRUE(s.rt.invoke("animation/prepare", body)["cached"].get<bool>());
    EXPECT_NO_THROW(s.rt.invoke("animation/play", {{"id", id}}));

    // An empty keyframe save stops playback and invalidates every id.
    EXPECT_EQ(s.rt.invoke("keyframes", {{"frames", json::array()}})["saved"], 0);
    EXPECT_FALSE(s.out.active);
    EXPECT_EQ(refusal([&] { s.rt.invoke("animation/frame", {{"id", id}}); }), "动作序列已失效，请重新生成");
    // Saving a non-empty list and loading it back shows that the frames pass through the profile.
    s.rt.invoke("keyframes", {{"frames", body["frames"]}, {"pitch_curve", body["pitch_curve"]}});
    EXPECT_EQ(s.rt.invoke("keyframes/load")["frames"].size(), 2u);
}

}  // namespace
