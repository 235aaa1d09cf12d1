// The desktop's vocal-tract ports: the profile store on disk (legacy
// carry-over, per-speaker folders, bounded reads, whole-file replacement)
// and the live output on the synthetic device (settings, device choice,
// what is really written, heartbeat loss, end of playback), and the session
// driving both.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "phonetic_core/playback_gain.h"
#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/envelope.h"
#include "phonetic_core/vocal_tract/session.h"
#include "support/desktop_support.h"
#include "zav_desktop/vocal_tract/audio_output.h"
#include "zav_desktop/vocal_tract/profile.h"

namespace {

using namespace zav_desktop::vocal_tract;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no refusal";
}

vt::Engine& engine() {
    static vt::Engine e("JD2", ZAV_VT_RESOURCES);
    return e;
}

json vowel(const char* preset, double duration = 0.2) {
    return {{"params", engine().validated(json(engine().preset(preset)))}, {"duration", duration}, {"f0", 120.0}};
}

bool wait_until(const std::function<bool()>& done, double seconds = 10.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(VocalProfileStore, LegacyCarryOverSpeakersAndBounds) {
    TempDir dir;
    const fs::path legacy = dir / "Corvane/vocal_tract", root = dir / "Corvane-v3/vocal-tract";
    fs::create_directories(legacy);
    const std::string old_sequence =
        ojson{{"version", 2}, {"frames", json::array({vowel("a"), vowel("i")})}, {"pitch_curve", json::array()}}.dump();
    write_file(legacy / "keyframes.json", old_sequence);
    ProfileStore store(root, legacy);
    EXPECT_EQ(store.load_sequence(engine())["frames"].size(), 2u);
    EXPECT_FALSE(store.load_sequence(engine()).contains("pressure_curve"));
    store.save_frames(ojson::array({vowel("u")}), ojson::array(), ojson::array(), nullptr, nullptr, nullptr);
    const json saved = json::parse(read_file(root / "keyframes.json"));
    EXPECT_EQ(saved["version"], 3);
    EXPECT_FALSE(saved.contains("pressure_curve"));
    EXPECT_EQ(read_file(legacy / "keyframes.json"), old_sequence);
    EXPECT_EQ(store.load_sequence(engine())["frames"].size(), 1u);
    for (const auto& e : fs::directory_iterator(root)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

    // W02 ignores the legacy folder and starts empty.
    write_file(legacy / "favorites.json", R"({"version": 1, "ids": ["a"]})");
    store.set_speaker("W02");
    EXPECT_TRUE(store.load_sequence(engine())["frames"].empty());
    EXPECT_EQ(store.load_favorites(), vt::default_favorites());
    EXPECT_TRUE(store.load_library(engine())["sets"][0]["presets"].empty());
    EXPECT_EQ(refusal([&] { store.set_speaker("M01"); }), "无效的声道模型");
    store.set_speaker("JD2");
    EXPECT_EQ(store.load_sequence(engine())["frames"].size(), 1u);
    EXPECT_EQ(store.load_favorites(), (ojson{"a"}));

    // Bounded and versioned legacy files.
    write_file(legacy / "favorites.json", R"({"version": 2, "ids": []})");
    EXPECT_EQ(refusal([&] { store.load_favorites(); }), "常用构形设置版本不匹配");
    std::string big = R"({"version": 1, "ids": []})";
    big += std::string(100001 - big.size(), ' ');
    write_file(legacy / "favorites.json", big);
    EXPECT_EQ(refusal([&] { store.load_favorites(); }), "常用构形设置过大");
    write_file(root / "presets.json", R"({"version": 3, "presets": []})");
    EXPECT_EQ(refusal([&] { store.load_library(engine()); }), "构形库版本不匹配");
    fs::remove(root / "presets.json");
    fs::remove(legacy / "favorites.json");

    // The library's first save lands in the profile folder, whole.
    ojson lib = store.load_library(engine());
    store.save_library(engine(), vt::edit_library(engine(), lib, {{"action", "create"}, {"name", "课堂"}}));
    EXPECT_EQ(json::parse(read_file(root / "preset-libraries.json"))["sets"].size(), 2u);
    EXPECT_NE(read_file(root / "preset-libraries.json").find("\"课堂\""), std::string::npos);
}

TEST(VocalLiveAudio, AComputerWithoutOutputsIsToldSoNotThatADeviceWentAway) {
    TempDir dir;
    SyntheticOutput device;
    device.device_set.clear();
    LiveAudio none(engine(), device, true, dir / "audio-settings.json");
    EXPECT_EQ(none.current_device(), "");
    EXPECT_EQ(refusal([&] { none.test_tone(); }), OUTPUT_NONE);
    EXPECT_EQ(refusal([&] { none.start(std::nullopt, "live", std::nullopt); }), OUTPUT_NONE);
    EXPECT_EQ(refusal([&] { none.configure("Synthetic|Synthetic stereo output", nullptr, nullptr); }), OUTPUT_NONE);
    EXPECT_FALSE(none.active);

    // A saved device that is gone while others are listed: it went away.
    write_file(dir / "audio-settings.json", R"({"device": "Synthetic|Unplugged"})");
    SyntheticOutput others;
    LiveAudio gone(engine(), others, true, dir / "audio-settings.json");
    EXPECT_EQ(refusal([&] { gone.test_tone(); }), OUTPUT_DISCONNECTED);
}

TEST(VocalLiveAudio, SettingsDevicesAndPermission) {
    TempDir dir;
    SyntheticOutput device;
    write_file(dir / "audio-settings.json", R"({"device": "ALSA|Gone", "volume": 1.7, "gain_db": -3})");
    LiveAudio clamped(engine(), device, true, dir / "audio-settings.json");
    EXPECT_EQ(clamped.volume, 1.0);
    EXPECT_EQ(clamped.gain_db, 0.0);
    EXPECT_EQ(clamped.current_device(), "ALSA|Gone");
    EXPECT_EQ(refusal([&] { clamped.start(std::nullopt, "live", std::nullopt); }), "输出设备已断开，请选择其他设备");

    // An unreadable settings file no longer blocks the start: defaults and a notice.
    write_file(dir / "audio-settings.json", "{\"volume\": ");
    LiveAudio fresh(engine(), device, true, dir / "audio-settings.json");
    EXPECT_TRUE(fresh.settings_notice);
    EXPECT_EQ(fresh.volume, 0.8);
    EXPECT_EQ(fresh.current_device(), "Synthetic|Synthetic stereo output");
    const ojson listed = fresh.output_devices();
    ASSERT_EQ(listed.size(), 2u);  // the input-only entry is not an output
    EXPECT_EQ(listed[1]["channels"], 1);

    EXPECT_EQ(refusal([&] { fresh.configure("ALSA|Nowhere", nullptr, nullptr); }), "所选输出设备不可用，请重新选择");
    EXPECT_EQ(refusal([&] { fresh.configure(nullptr, 1.5, nullptr); }), "Invalid volume");
    EXPECT_EQ(refusal([&] { fresh.configure(nullptr, true, nullptr); }), "Invalid volume");
    EXPECT_EQ(refusal([&] { fresh.configure(nullptr, nullptr, 25); }), "Invalid audition gain");
    fresh.configure("Synthetic|Synthetic mono output", 0.5, 6);
    const json written = json::parse(read_file(dir / "audio-settings.json"));
    EXPECT_EQ(written, (json{{"device", "Synthetic|Synthetic mono output"}, {"volume", 0.5}, {"gain_db", 6.0}}));
    LiveAudio reread(engine(), device, true, dir / "audio-settings.json");
    EXPECT_EQ(reread.volume, 0.5);
    EXPECT_FALSE(reread.settings_notice);

    // With no saved choice, a device whose name holds "Realtek" is preferred
    // over the first one listed.
    SyntheticOutput named;
    named.device_set = {{"Synthetic", 0, "HDMI 0", 2}, {"Synthetic", 1, "Realtek HD Audio", 2}};
    EXPECT_EQ(LiveAudio(engine(), named, true).current_device(), "Synthetic|Realtek HD Audio");

    LiveAudio locked(engine(), device, false);
    EXPECT_EQ(locked.current_device(), "");
    for (const auto& attempt : std::vector<std::function<void()>>{[&] { locked.test_tone(); },
                                                                   [&] { locked.configure(nullptr, 0.5, nullptr); },
                                                                   [&] { locked.start(std::nullopt, "live", std::nullopt); }})
        EXPECT_EQ(refusal(attempt), "静音建模已锁定，禁止音频输出");
}

TEST(VocalLiveAudio, BufferPlaybackToTheEndAndAutomaticGain) {
    SyntheticOutput device;
    device.pacing = 20.0;
    LiveAudio out(engine(), device, true);
    std::vector<double> buffer(4000);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.05 * std::sin(static_cast<double>(i) * 0.05);
    out.auto_gain = false;
    out.start(buffer, "preview", std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !out.active; }));
    EXPECT_TRUE(out.completed);
    EXPECT_DOUBLE_EQ(out.position(), 4000.0 / 48000.0);
    const std::vector<float> captured = device.take_captured();
    ASSERT_EQ(captured.size(), 4800u);  // five blocks, the last padded; no fade tail
    const std::vector<double> expected = vt::audition_samples(buffer, 0.8, 0.0);
    for (std::size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(captured[i], static_cast<float>(expected[i])) << i;
    for (std::size_t i = buffer.size(); i < captured.size(); ++i) ASSERT_EQ(captured[i], 0.0f);
    EXPECT_EQ(out.current_stats()["blocks"], 5);
    EXPECT_EQ(out.current_mode(), "idle");

    // Automatic gain at volume 1: the peak lands at −1 dBFS.
    out.auto_gain = true;
    out.volume = 1.0;
    out.start(buffer, "preview", std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !out.active; }));
    double peak = 0.0;
    for (float x : device.take_captured()) peak = std::max(peak, std::fabs(static_cast<double>(x)));
    EXPECT_NEAR(peak, phonetic_core::AUDITION_PEAK, 1e-6);

    // Test tone: half a second at 440 Hz.
    out.auto_gain = false;
    out.test_tone();
    EXPECT_EQ(out.current_mode(), "test");
    ASSERT_TRUE(wait_until([&] { return !out.active; }));
    const std::vector<float> tone = device.take_captured();
    EXPECT_EQ(tone.size(), 24000u);
    EXPECT_EQ(tone.front(), 0.0f);

    // A device that cannot be opened ends the run with its error.
    device.fail_open = true;
    out.start(buffer, "preview", std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !out.active; }));
    EXPECT_EQ(out.current_error(), "Synthetic output refused to open");
    EXPECT_FALSE(out.completed);
}

TEST(VocalLiveAudio, LivePhonationStopsWhenHeartbeatsStopAndFadesOut) {
    SyntheticOutput device;
    device.underflow_every = 3;
    LiveAudio out(engine(), device, true);
    out.pose.params = engine().validated(json(engine().preset("a")));
    out.start(std::nullopt, "live", std::nullopt);
    // The last heartbeat is 4.9 s old: the output stops by itself within a few blocks.
    out.heartbeat = out.heartbeat - 4.9;
    ASSERT_TRUE(wait_until([&] { return !out.active; }, 3.0));
    const std::vector<float> x = device.take_captured();
    const long long blocks = out.current_stats()["blocks"];
    ASSERT_GE(blocks, 2);
    ASSERT_EQ(x.size(), static_cast<std::size_t>((blocks + 1) * OUTPUT_BLOCK));
    EXPECT_EQ(out.current_stats()["underflows"], blocks / 3);
    // The tail is the last block faded to zero.
    const std::size_t tail = x.size() - OUTPUT_BLOCK, last = tail - OUTPUT_BLOCK;
    for (std::size_t i = 1; i + 1 < OUTPUT_BLOCK; i += 97)
        EXPECT_NEAR(x[tail + i], x[last + i] * (1.0 - static_cast<double>(i) / (OUTPUT_BLOCK - 1)), 1e-6) << i;
    EXPECT_EQ(x.back(), 0.0f);
    EXPECT_FALSE(out.completed);
    EXPECT_GT(out.output_history().count(), 0u);
}

TEST(VocalLiveAudio, LivePhonationOfASetLengthEndsAfterExactlyItsSamples) {
    SyntheticOutput device;
    LiveAudio out(engine(), device, true);
    TempDir dir;
    ProfileStore store(dir.path());
    vt::Runtime rt(engine(), store, out, [&] { return out.output_devices(); });
    out.pose.params = engine().validated(json(engine().preset("a")));
    // Whole blocks, and a length whose last block is cut short.
    for (const double seconds : {0.04, 0.05}) {
        SCOPED_TRACE(seconds);
        rt.invoke("live", {{"active", true}, {"seconds", seconds}});
        ASSERT_TRUE(wait_until([&] { return !out.active; }, 5.0));
        const long long samples = std::llround(seconds * 48000);
        EXPECT_EQ(out.current_stats()["generated_samples"], samples);
        const std::vector<float> x = device.take_captured();
        ASSERT_EQ(x.size(), static_cast<std::size_t>((samples + OUTPUT_BLOCK - 1) / OUTPUT_BLOCK * OUTPUT_BLOCK));
        // Sound up to the length, fading to nothing at it; silence after.
        double early = 0.0;
        for (long long i = 0; i < samples - 480; ++i) early = std::max(early, std::fabs(static_cast<double>(x[static_cast<std::size_t>(i)])));
        EXPECT_GT(early, 1e-3);
        EXPECT_LT(std::fabs(x[static_cast<std::size_t>(samples - 1)]), early / 100);
        for (std::size_t i = static_cast<std::size_t>(samples); i < x.size(); ++i) ASSERT_EQ(x[i], 0.0f) << i;
    }
    // A phonation without a length runs on until stopped.
    rt.invoke("live", {{"active", true}});
    ASSERT_TRUE(wait_until([&] { return out.current_stats()["generated_samples"].get<long long>() > 4800; }, 5.0));
    EXPECT_TRUE(out.active);
    rt.invoke("live", {{"active", false}});
    for (const json& seconds : {json(0), json(-1), json(60.5), json("1")})
        EXPECT_EQ(refusal([&] { rt.invoke("live", {{"active", true}, {"seconds", seconds}}); }), "实时发声时长须在 0 到 60 秒之间") << seconds;
    EXPECT_FALSE(out.active);
}

TEST(VocalLiveAudio, SessionPlaysThePreparedAnimationSampleForSample) {
    TempDir dir;
    SyntheticOutput device;  // paced in real time: the frame follows the clock of what was heard
    LiveAudio out(engine(), device, true, dir / "audio-settings.json");
    ProfileStore store(dir.path());
    vt::Runtime rt(engine(), store, out, [&] { return out.output_devices(); });
    EXPECT_EQ(rt.invoke("meta")["output_devices"].size(), 2u);
    const ojson info = rt.invoke("animation/prepare", {{"frames", json::array({vowel("a", 0.3), vowel("i", 0.3)})},
                                                      {"audition_auto_gain", false}},
                                 rt.cancel_generation.load());
    const long long id = info["id"];
    const ojson audio = rt.invoke("animation/audio", {{"id", id}});
    rt.invoke("animation/play", {{"id", id}});
    ojson frame;
    long long last_index = -1;
    ASSERT_TRUE(wait_until([&] {
        frame = rt.invoke("animation/frame", {{"id", id}});
        EXPECT_GE(frame["index"].get<long long>(), last_index);
        last_index = frame["index"];
        return !frame["active"].get<bool>();
    }));
    EXPECT_EQ(frame["index"], 18) << frame["audio_error"] << frame["time"];
    EXPECT_TRUE(frame["completed"].get<bool>());
    const std::vector<float> captured = device.take_captured();
    const std::size_t n = audio["samples"];
    ASSERT_GE(captured.size(), n);
    const std::vector<double> expected =
        vt::audition_samples(rt.animation->prepared.audition_audio, 0.8, 0.0, rt.animation->prepared.envelope);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(captured[i], static_cast<float>(expected[i])) << i;
    EXPECT_EQ(rt.invoke("keyframes", {{"frames", info["frames"]}})["saved"], 2);
    EXPECT_TRUE(fs::exists(dir / "keyframes.json"));
}

}  // namespace
