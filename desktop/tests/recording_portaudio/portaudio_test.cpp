// A real PortAudio input stream on an ALSA device of the test's own ALSA
// configuration: a `file` PCM whose capture side reads a prepared float32
// file over the `null` PCM. The null PCM has no clock, so the device
// delivers as fast as the capture takes blocks and the 64-block queue may
// fill: the capture must then say so and keep every frame it accepted, and
// what it stored must be exactly the file's samples, in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "zav_desktop/recording/capture.h"
#include "zav_desktop/recording/devices.h"
#include "zav_desktop/recording/portaudio_backend.h"

namespace {

using namespace zav_desktop::recording;

TEST(RecordingPortAudio, CapturesAnAlsaFileDeviceSampleForSample) {
    char pattern[] = "/tmp/zav-alsa-XXXXXX";
    const fs::path base = mkdtemp(pattern);
    // The prepared input: 3 s of stereo float32, channel 1 the negative of channel 0.
    const std::size_t frames = 3 * 48000;
    std::vector<float> input(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        input[2 * i] = static_cast<float>(static_cast<double>(i % 48000) / 48000.0 - 0.5);
        input[2 * i + 1] = -input[2 * i];
    }
    {
        std::ofstream in(base / "in.raw", std::ios::binary);
        in.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 4));
    }
    {
        std::ofstream rc(base / ".asoundrc");
        rc << "pcm.zav_file_capture {\n  type file\n  slave.pcm \"null\"\n  file \"" << (base / "out.raw").string()
           << "\"\n  infile \"" << (base / "in.raw").string() << "\"\n  format \"raw\"\n}\n";
    }
    ASSERT_EQ(setenv("HOME", base.c_str(), 1), 0);

    PortAudioBackend backend;
    const auto listed = devices(backend);
    const DeviceRecord* device = nullptr;
    for (const auto& d : listed)
        if (d.name == "zav_file_capture") device = &d;
    ASSERT_NE(device, nullptr) << "PortAudio does not list the test's ALSA device";
    EXPECT_GT(device->inputs, 0);
    const Json config = validate_config({{"device", device->id}, {"channels", 2}, {"sample_rate", 48000}}, backend);

    Project project(base / "project", true);
    Capture capture(project.root(), config, nullptr, false, &backend);
    capture.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture.received() < 48000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Json s = capture.stop();
    if (s["error"] != "") {
        EXPECT_EQ(s["error"], QUEUE_FULL);
        EXPECT_EQ(s["status"], "recovered_partial");
    }
    EXPECT_EQ(s["frames"], s["received_frames"]);
    const std::int64_t got = s["frames"].get<std::int64_t>();
    ASSERT_GE(got, 48000);
    ASSERT_LE(static_cast<std::size_t>(got), frames);
    const AudioBlock stored = read_range(project.root(), s["spans"].get<EditList>(), 0, got);
    EXPECT_TRUE(std::equal(stored.samples().begin(), stored.samples().end(), input.begin()));
    project.close();
    fs::remove_all(base);
}

}  // namespace
