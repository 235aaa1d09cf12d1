// The device-free vocal-tract ports driven like the browser drives them:
// meta, pose, prepare, play, then pulls and acknowledgements until the end,
// and the monitor of what was heard; the pull bounds; the in-memory profile
// per speaker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "phonetic_core/playback_gain.h"
#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/envelope.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/vocal_web.h"

namespace {

using namespace zav_worker;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no refusal";
}

vt::Engine& engine() {
    static vt::Engine e("JD2", ZAV_VT_RESOURCES);
    return e;
}

std::vector<float> samples_of(const ojson& packet) {
    const auto bytes = io::base64_decode_strict(packet["base64"].get<std::string>()).value();
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST(VocalWeb, ScriptedPlaybackGivesThePreparedSoundAndTheMonitorShowsWhatWasHeard) {
    BrowserAudio audio(engine());
    MemoryProfile profile;
    vt::Runtime rt(engine(), profile, audio);
    const ojson meta = rt.invoke("meta");
    rt.invoke("pose", {{"params", meta["presets"]["a"]}, {"revision", 1}});
    const json frames = json::array({{{"params", meta["presets"]["a"]}, {"duration", 0.6}},
                                     {{"params", meta["presets"]["i"]}, {"duration", 0.6}}});
    const long long id = rt.invoke("animation/prepare", {{"frames", frames}})["id"];
    rt.invoke("animation/play", {{"id", id}});
    const auto generation = audio.playback_generation();

    std::vector<float> heard;
    long long expected_offset = 0;
    double played = 0.0;
    for (int guard = 0; guard < 100; ++guard) {
        const ojson packet = audio.pull({{"playback_generation", generation}, {"position", played}});
        if (packet.contains("offset")) {
            EXPECT_EQ(packet["offset"], expected_offset);
            expected_offset += packet["samples"].get<long long>();
        }
        const auto x = samples_of(packet);
        heard.insert(heard.end(), x.begin(), x.end());
        played = static_cast<double>(heard.size()) / engine().sr;  // the browser played everything it got
        if (packet["eof"].get<bool>()) break;
    }
    const std::size_t n = rt.animation->prepared.audition_audio.size();
    ASSERT_EQ(heard.size(), n);
    // The desktop output's shaping: audition transform, envelope, automatic gain.
    const auto& a = rt.animation->prepared;
    const std::vector<double> shaped = vt::audition_samples(a.audition_audio, 0.8, 0.0, a.envelope);
    const double factor = phonetic_core::peak_gain(phonetic_core::sample_peak(vt::audition_samples(a.audition_audio, 1.0, 0.0)));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(heard[i], static_cast<float>(shaped[i] * factor)) << i;
    EXPECT_TRUE(audio.active);
    EXPECT_EQ(refusal([&] { audio.acknowledge({{"position", played - 0.1}, {"completed", true}}); }), "音频尚未播放完整");
    audio.acknowledge({{"position", played}, {"completed", true}});
    EXPECT_TRUE(audio.completed);
    const ojson frame = rt.invoke("animation/frame", {{"id", id}});
    EXPECT_EQ(frame["index"], 36);
    EXPECT_FALSE(rt.animation_playing);
    // The monitor holds exactly what was acknowledged.
    const auto [history, end, gen] = audio.output_history().snapshot(3.0);
    EXPECT_EQ(history.size(), n);
    EXPECT_EQ(gen, generation);
    EXPECT_NO_THROW(rt.invoke("audio/monitor", {{"seconds", 1}}));
    // A pull of an old playback: empty, finished, nothing acknowledged.
    const ojson stale = audio.pull({{"playback_generation", generation - 1}, {"position", 99}});
    EXPECT_EQ(stale["samples"], 0);
    EXPECT_TRUE(stale["eof"].get<bool>());
    EXPECT_FALSE(stale.contains("offset"));
}

TEST(VocalWeb, PullBoundsPositionsConfigurationAndTone) {
    BrowserAudio audio(engine());
    audio.pose.params = engine().validated(json(engine().preset("a")));
    audio.start(std::nullopt, "live", std::nullopt);
    const ojson first = audio.pull(json::object());
    EXPECT_EQ(first["samples"], 8 * 960);
    EXPECT_EQ(first["offset"], 0);
    EXPECT_FALSE(first["eof"].get<bool>());
    for (int k = 1; k < 7; ++k) EXPECT_EQ(audio.pull(json::object())["offset"], k * 8 * 960);
    // 53,760 samples wait unacknowledged: beyond one second the pulls stop.
    EXPECT_EQ(refusal([&] { audio.pull(json::object()); }), "音频缓冲已满，请等待播放");
    EXPECT_EQ(refusal([&] { audio.acknowledge({{"position", 56 * 960 / 48000.0 + 0.00001}}); }), "无效的播放位置");
    EXPECT_NO_THROW(audio.acknowledge({{"position", 56 * 960 / 48000.0 + 0.0000005}}));
    audio.start(std::nullopt, "live", std::nullopt);
    for (int k = 0; k < 3; ++k) audio.pull(json::object());
    EXPECT_EQ(refusal([&] { audio.acknowledge({{"position", true}}); }), "无效的播放位置");
    audio.acknowledge({{"position", 0.2}});
    EXPECT_DOUBLE_EQ(audio.position(), 0.2);
    audio.acknowledge({{"position", 0.1}});  // never moves back
    EXPECT_DOUBLE_EQ(audio.position(), 0.2);
    EXPECT_NO_THROW(audio.pull(json::object()));
    EXPECT_GT(audio.current_stats()["rms"].get<double>(), 0.0);

    EXPECT_EQ(refusal([&] { audio.configure("default", nullptr, nullptr); }), "请在浏览器中选择输出设备");
    EXPECT_EQ(refusal([&] { audio.configure(nullptr, 1.5, nullptr); }), "无效的音量或增益");
    EXPECT_EQ(refusal([&] { audio.configure(nullptr, true, nullptr); }), "无效的音量或增益");
    EXPECT_EQ(refusal([&] { audio.configure(nullptr, 0.5, 30); }), "无效的音量或增益");
    EXPECT_EQ(audio.volume, 0.8);

    audio.auto_gain = false;
    audio.volume = 1.0;
    audio.test_tone();
    EXPECT_EQ(audio.current_mode(), "test");
    std::vector<float> tone;
    for (int i = 0; i < 10; ++i) {
        const ojson p = audio.pull({{"position", static_cast<double>(tone.size()) / 48000.0}});
        const auto x = samples_of(p);
        tone.insert(tone.end(), x.begin(), x.end());
        if (p["eof"].get<bool>()) break;
    }
    ASSERT_EQ(tone.size(), 24000u);
    EXPECT_EQ(tone.front(), 0.0f);
    double peak = 0.0;
    for (float x : tone) peak = std::max(peak, std::fabs(static_cast<double>(x)));
    EXPECT_NEAR(peak, std::tanh(0.035 * 4.0) * 0.9, 1e-4);
}

TEST(VocalWeb, MemoryProfileKeepsOneSetPerSpeaker) {
    MemoryProfile profile;
    EXPECT_EQ(profile.load_favorites(), vt::default_favorites());
    profile.save_frames(ojson::array({{{"params", engine().params}, {"duration", 0.2}}}), ojson::array(), ojson::array(),
                        nullptr, nullptr, nullptr);
    ojson lib = profile.load_library(engine());
    profile.save_library(engine(), vt::edit_library(engine(), lib, {{"action", "create"}, {"name", "课堂"}}));
    profile.set_speaker("W02");
    EXPECT_TRUE(profile.load_sequence(engine())["frames"].empty());
    EXPECT_EQ(profile.load_library(engine())["sets"].size(), 1u);
    profile.set_speaker("JD2");
    EXPECT_EQ(profile.load_sequence(engine())["frames"].size(), 1u);
    EXPECT_FALSE(profile.load_sequence(engine()).contains("pressure_curve"));
    EXPECT_EQ(profile.load_library(engine())["sets"].size(), 2u);
    EXPECT_EQ(refusal([&] { profile.set_speaker("M01"); }), "无效的声道模型");
}

}  // namespace
