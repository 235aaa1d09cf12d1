// The studio's live output on real PortAudio streams, without sound
// hardware: the test's own ALSA configuration defines `file` PCMs over the
// `null` PCM, so what PortAudio plays lands in a file, frame for frame.
// Also: devices that are not listed, that vanish, or that fail to open are
// refused with the studio's texts, and the output keeps working afterwards.
#include "zav_desktop/vocal_tract/portaudio_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/session.h"
#include "support/desktop_support.h"
#include "zav_desktop/vocal_tract/audio_output.h"
#include "zav_desktop/vocal_tract/profile.h"
#include "zav_desktop/vocal_tract/worker.h"

namespace {

using namespace zav_desktop::vocal_tract;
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

bool wait_until(const std::function<bool()>& done, double seconds = 10.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string file_pcm(const std::string& name, const fs::path& file) {
    return "pcm." + name + " {\n  type file\n  slave.pcm \"null\"\n  file \"" + file.string() +
           "\"\n  format \"raw\"\n}\n";
}

// An ALSA configuration of the test's own, read through HOME.
class AlsaHome {
public:
    AlsaHome() {
        const char* home = std::getenv("HOME");
        if (home != nullptr) old_ = home;
        EXPECT_EQ(::setenv("HOME", dir.path().c_str(), 1), 0);
    }
    ~AlsaHome() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
    }
    void define(const std::string& text) { write_file(dir / ".asoundrc", text); }
    TempDir dir;

private:
    std::optional<std::string> old_;
};

std::vector<float> read_floats(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> out;
    float x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) out.push_back(x);
    return out;
}

std::optional<std::string> listed_id(LiveAudio& out, const std::string& name) {
    for (const auto& d : out.output_devices())
        if (d["name"] == name) return d["id"].get<std::string>();
    return std::nullopt;
}

TEST(VocalPortAudioOutput, TonePlaysThroughAnAlsaFileDeviceFrameForFrame) {
    AlsaHome home;
    home.define(file_pcm("zav_file_play", home.dir / "played.raw"));
    PortAudioOutput device;
    LiveAudio out(engine(), device, true);
    const auto id = listed_id(out, "zav_file_play");
    ASSERT_TRUE(id) << "PortAudio does not list the test's ALSA device";
    out.configure(*id, nullptr, nullptr);
    out.auto_gain = false;
    out.test_tone();
    EXPECT_EQ(out.current_mode(), "test");
    ASSERT_TRUE(wait_until([&] { return !out.active; }));
    ASSERT_FALSE(out.current_error()) << *out.current_error();
    EXPECT_TRUE(out.completed);
    const ojson stats = out.current_stats();
    EXPECT_EQ(stats["blocks"], 25);  // 24,000 samples in blocks of 960
    EXPECT_EQ(stats["generated_samples"], 24000);
    EXPECT_EQ(stats["device"], "zav_file_play");
    EXPECT_GT(stats["device_latency_ms"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(out.position(), 0.5);

    // The same tone through the synthetic device is what the file holds, on both channels.
    SyntheticOutput reference;
    reference.pacing = 0.0;
    LiveAudio ref(engine(), reference, true);
    ref.auto_gain = false;
    ref.test_tone();
    ASSERT_TRUE(wait_until([&] { return !ref.active; }));
    const std::vector<float> expected = reference.take_captured();
    ASSERT_EQ(expected.size(), 24000u);
    const std::vector<float> played = read_floats(home.dir / "played.raw");
    ASSERT_GE(played.size(), 2 * expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(played[2 * i], expected[i]) << i;
        ASSERT_EQ(played[2 * i + 1], expected[i]) << i;
    }
    // Whatever the stream adds when it closes is silence.
    for (std::size_t i = 2 * expected.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f) << i;
    double peak = 0.0;
    for (float x : expected) peak = std::max(peak, std::fabs(static_cast<double>(x)));
    EXPECT_GT(peak, 0.02);

    // Live phonation runs on the same device until it is stopped, then fades out.
    out.start(std::nullopt, "live", std::nullopt);
    ASSERT_TRUE(wait_until([&] { return out.current_stats()["blocks"].get<long long>() >= 10; }));
    out.stop();
    EXPECT_FALSE(out.active);
    EXPECT_FALSE(out.current_error());
    const long long blocks = out.current_stats()["blocks"];
    const std::vector<float> live = read_floats(home.dir / "played.raw");
    EXPECT_GE(live.size(), static_cast<std::size_t>(2 * (blocks + 1) * OUTPUT_BLOCK));
}

TEST(VocalPortAudioOutput, MissingVanishedAndBrokenDevicesAreRefusedAndTheOutputRecovers) {
    AlsaHome home;
    const fs::path folder = home.dir / "later";
    const std::string both =
        file_pcm("zav_file_play", home.dir / "played.raw") + file_pcm("zav_file_broken", folder / "out.raw");
    home.define(both);
    PortAudioOutput device;
    device.rescan_after = 0.0;
    TempDir profile;
    write_file(profile / "audio-settings.json", R"({"device": "ALSA|zav_not_here", "volume": 0.8, "gain_db": 0})");
    LiveAudio out(engine(), device, true, profile / "audio-settings.json");
    EXPECT_EQ(out.current_device(), "ALSA|zav_not_here");
    EXPECT_EQ(refusal([&] { out.test_tone(); }), "输出设备已断开，请选择其他设备");
    EXPECT_EQ(refusal([&] { out.configure("ALSA|zav_not_here", nullptr, nullptr); }), "所选输出设备不可用，请重新选择");
    EXPECT_FALSE(out.active);

    // A device whose file cannot be written is listed and opens, but its
    // first real write fails: the run ends with the library's text and
    // nothing is left running.
    const auto broken = listed_id(out, "zav_file_broken");
    ASSERT_TRUE(broken) << "PortAudio does not list the test's second ALSA device";
    out.configure(*broken, nullptr, nullptr);
    out.test_tone();
    ASSERT_TRUE(wait_until([&] { return !out.active; }));
    ASSERT_TRUE(out.current_error());
    EXPECT_TRUE(out.current_error()->starts_with("Unanticipated host error")) << *out.current_error();
    EXPECT_FALSE(out.completed);
    EXPECT_EQ(out.current_mode(), "idle");
    EXPECT_LT(out.current_stats()["blocks"].get<long long>(), 25) << *out.current_error();
    fs::create_directories(folder);
    out.test_tone();
    ASSERT_TRUE(wait_until([&] { return !out.active; }));
    EXPECT_FALSE(out.current_error());
    EXPECT_TRUE(out.completed);
    EXPECT_EQ(fs::file_size(folder / "out.raw"), 24000u * 2 * sizeof(float));

    // The device is removed: the next list no longer holds it, and playing
    // on it is refused before anything opens.
    home.define(file_pcm("zav_file_play", home.dir / "played.raw"));
    EXPECT_FALSE(listed_id(out, "zav_file_broken"));
    EXPECT_TRUE(listed_id(out, "zav_file_play"));
    EXPECT_EQ(refusal([&] { out.test_tone(); }), "输出设备已断开，请选择其他设备");
    EXPECT_EQ(refusal([&] { out.start(std::nullopt, "live", std::nullopt); }), "输出设备已断开，请选择其他设备");
}

TEST(VocalPortAudioOutput, TheStudioSessionWithoutAnyDeviceRefusesSoundAndKeepsWorking) {
    AlsaHome home;
    home.define("");  // no device of ours; a machine's own cards may still be listed
    PortAudioOutput device;
    TempDir profile;
    write_file(profile / "audio-settings.json", R"({"device": "ALSA|zav_not_here"})");
    LiveAudio out(engine(), device, true, profile / "audio-settings.json");
    ProfileStore store(profile.path());
    vt::Runtime rt(engine(), store, out, [&] { return out.output_devices(); });
    // Without any output listed the refusal says there is none, not that
    // one went away.
    const bool none = out.output_devices().empty();
    EXPECT_EQ(refusal([&] { rt.invoke("audio/test", json::object()); }), none ? OUTPUT_NONE : OUTPUT_DISCONNECTED);
    EXPECT_EQ(refusal([&] {
                  rt.invoke("audio/settings", {{"device", "ALSA|zav_not_here"}});
              }),
              none ? OUTPUT_NONE : "所选输出设备不可用，请重新选择");
    // The rest of the studio answers as before.
    const ojson meta = rt.invoke("meta");
    EXPECT_TRUE(meta["output_devices"].is_array());
    EXPECT_FALSE(out.active);
}

TEST(VocalPortAudioOutput, TheWorkerChoosesItsOutputByTheSoundDevicesSwitch) {
    ASSERT_EQ(::setenv("ZAV_SOUND_DEVICES", "synthetic", 1), 0);
    EXPECT_NE(dynamic_cast<SyntheticOutput*>(worker_output().get()), nullptr);
    ASSERT_EQ(::unsetenv("ZAV_SOUND_DEVICES"), 0);
    EXPECT_NE(dynamic_cast<PortAudioOutput*>(worker_output().get()), nullptr);
}

}  // namespace
