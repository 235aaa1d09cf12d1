// The device sources of native lip capture: OpenCV's capture class on a
// camera that is not there and on video files made by ffmpeg, a PortAudio
// input stream on an ALSA file device, and a capture recorded from them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_support.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/m05_capture.h"
#include "zav_desktop/m05_capture_devices.h"
#include "zav_desktop/recording/portaudio_backend.h"
#include "zav_desktop/recording/synthetic_backend.h"

namespace zav_desktop::m05_capture {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A lossless test video of one colour, made by the ffmpeg program: FFV1
// in Matroska, or for a large picture (quicker to write) raw grey in NUT.
fs::path make_video(const fs::path& folder, const std::string& name, int width, int height, int frames) {
    const fs::path path = folder / name;
    const std::string codec = path.extension() == ".nut" ? " -c:v rawvideo -pix_fmt gray" : " -c:v ffv1 -pix_fmt bgr0";
    const std::string command = "ffmpeg -v error -f lavfi -i color=c=0x336699:s=" + std::to_string(width) + "x" +
                                std::to_string(height) + ":r=30 -frames:v " + std::to_string(frames) + codec + " '" +
                                path.string() + "' 2>&1";
    const std::string out = command_output(command);
    if (!fs::exists(path)) throw std::runtime_error("ffmpeg made no test video: " + out);
    return path;
}

std::string refusal_of(const std::function<void()>& open) {
    try {
        open();
    } catch (const FileAccessError& refusal) {
        return refusal.what();
    }
    return "opened";
}

// The first camera index with no device node behind it.
int absent_camera() {
    int index = 0;
    while (fs::exists("/dev/video" + std::to_string(index))) ++index;
    return index;
}

TEST(CaptureDevices, TheAudioClockMapsAdcTimesOntoTheHostOrEstimatesThem) {
    struct Case {
        std::int64_t receive_ns;
        double adc, current;
        std::int64_t frames;
        double rate;
        std::int64_t time_ns;
        bool valid;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases{
        {1'000'000'000, 10.0, 10.01, 480, 48000, 990'000'000, true},     // the block was converted 10 ms ago
        {1'000'000'000, 10.02, 10.01, 480, 48000, 1'010'000'000, true},  // a device clock ahead is taken as given
        {1'000'000'000, 0.0, 10.01, 480, 48000, 990'000'000, false},     // no ADC time: receive less the block
        {1'000'000'000, 10.0, 0.0, 480, 48000, 990'000'000, false},
        {1'000'000'000, nan, 10.0, 480, 48000, 990'000'000, false},
        {1'000'000'000, 10.0, inf, 480, 48000, 990'000'000, false},
        {5'000'000, 1.0, 2.0, 480, 48000, 0, false},                     // mapped before the origin; estimate floored
        {7, 0.0, 0.0, 1, 2e9, 7, false},                                   // half a nanosecond rounds to even (0)
        {7, 0.0, 0.0, 3, 2e9, 5, false},                                   // one and a half rounds to 2
    };
    for (const Case& c : cases) {
        const AudioClockObservation seen = audio_clock_observation(c.receive_ns, c.adc, c.current, c.frames, c.rate);
        EXPECT_EQ(seen.time_ns, c.time_ns) << c.adc << " " << c.current << " " << c.frames;
        EXPECT_EQ(seen.valid, c.valid) << c.adc << " " << c.current;
    }
}

TEST(CaptureDevices, OpenCvReadsCamerasAndFilesWithinTheLimits) {
    desktop_test::TempDir temp;
    // No camera: the V4L2 road finds no device node and refuses.
    const int missing = absent_camera();
    EXPECT_EQ(refusal_of([&] { OpenCvCamera camera(missing, 640, 480, 30.0); }), CAMERA_OPEN_FAILED);
    EXPECT_EQ(refusal_of([&] { OpenCvCamera camera(temp.path() / "none.mkv"); }), CAMERA_OPEN_FAILED);

    // A file through the same capture class: every frame once, each equal
    // to ffmpeg's own decoding of it.
    const fs::path small = make_video(temp.path(), "small.mkv", 64, 48, 12);
    const std::string decoded =
        command_output("ffmpeg -v error -i '" + small.string() + "' -f rawvideo -pix_fmt bgr0 -");
    ASSERT_EQ(decoded.size(), 12u * 64 * 48 * 4);
    OpenCvCamera file(small);
    EXPECT_EQ(file.width(), 64);
    EXPECT_EQ(file.height(), 48);
    EXPECT_FALSE(file.backend().empty());
    int frames = 0;
    double last = 0;
    while (auto frame = file.next()) {
        ASSERT_EQ(frame->bgr0.size(), 64u * 48 * 4);
        EXPECT_EQ(frame->index, frames);
        EXPECT_GE(frame->host_s, last);
        last = frame->host_s;
        const std::size_t at = static_cast<std::size_t>(frames) * 64 * 48 * 4;
        for (std::size_t i = 0; i < frame->bgr0.size(); i += 4) {
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(&frame->bgr0[i]), 3), decoded.substr(at + i, 3))
                << "frame " << frames << " byte " << i;
        }
        ++frames;
    }
    EXPECT_EQ(frames, 12);

    // 1920 x 1080 is the largest picture taken; two columns more are refused.
    EXPECT_EQ(refusal_of([&] { OpenCvCamera camera(make_video(temp.path(), "wide.nut", 1922, 1080, 1)); }),
              CAMERA_RESOLUTION_LIMIT);
    EXPECT_EQ(OpenCvCamera(make_video(temp.path(), "full.nut", 1920, 1080, 1)).width(), 1920);
}

// PortAudio over ALSA's `file` PCM: the capture side reads a prepared file
// over the clock-less `null` PCM, so blocks come as fast as they are taken.
TEST(CaptureDevices, APortAudioMicrophoneDeliversTheDeviceSamplesInOrder) {
    desktop_test::TempDir temp;
    const fs::path base = temp.path();
    const std::size_t frames = 2 * 48000;
    std::vector<float> input(frames);
    std::vector<std::int16_t> expected(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        expected[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
        input[i] = static_cast<float>(expected[i]) / 32768.0f;
    }
    {
        std::ofstream in(base / "in.raw", std::ios::binary);
        in.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 4));
        std::ofstream rc(base / ".asoundrc");
        rc << "pcm.zav_lip_microphone {\n  type file\n  slave.pcm \"null\"\n  file \"" << (base / "out.raw").string()
           << "\"\n  infile \"" << (base / "in.raw").string() << "\"\n  format \"raw\"\n}\n";
    }
    ASSERT_EQ(::setenv("HOME", base.c_str(), 1), 0);

    recording::PortAudioBackend sound;
    const auto devices = sound.query_devices();
    int device = -1;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].name == "zav_lip_microphone") device = static_cast<int>(i);
    ASSERT_GE(device, 0) << "PortAudio does not list the test's ALSA device";
    EXPECT_EQ(refusal_of([&] { DeviceMicrophone none(sound, static_cast<int>(devices.size()) + 5, 48000); }),
              MICROPHONE_OPEN_FAILED);

    DeviceMicrophone microphone(sound, device, 48000, 480, 4096);
    EXPECT_EQ(microphone.rate(), 48000);
    std::vector<std::int16_t> got;
    std::int64_t expected_first = 0;
    while (got.size() < 48000) {
        auto block = microphone.next();
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->first_sample, expected_first);
        EXPECT_EQ(block->status, "");
        expected_first += static_cast<std::int64_t>(block->samples.size());
        got.insert(got.end(), block->samples.begin(), block->samples.end());
    }
    microphone.close();
    while (microphone.next()) {
    }  // what was waiting, then nothing
    EXPECT_FALSE(microphone.next().has_value());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
}

// A capture from the device sources: the camera a file through OpenCV, the
// microphone the synthetic sound device (it reports no ADC times), stopped
// by the duration since a device never ends by itself.
TEST(CaptureDevices, ACaptureFromDeviceSourcesIsReadBackByFfprobe) {
    desktop_test::TempDir temp;
    OpenCvCamera camera(make_video(temp.path(), "camera.mkv", 64, 48, 12));
    recording::SyntheticKnobs knobs;
    knobs.pacing = recording::SyntheticKnobs::Pacing::real_time;
    recording::SyntheticBackend sound(knobs);
    DeviceMicrophone microphone(sound, 0, 48000, 480);
    const fs::path folder = temp.path() / "take";
    fs::create_directory(folder);
    CaptureOptions options;
    options.max_seconds = 1.0;
    options.sources = "file camera and synthetic microphone";
    std::atomic<bool> stop{false};
    const Json record = record_capture(folder, camera, microphone, stop, options);
    EXPECT_EQ(record["complete"], true) << record.dump();
    EXPECT_EQ(record["stats"]["video_encoded"], 12);
    EXPECT_EQ(record["audio_adc_available"], false);
    EXPECT_EQ(record["timestamp"], "camera host receive / audio callback-estimated anchor + sample clock");
    EXPECT_LT(record["duration_s"].get<double>(), 5.0);
    const std::int64_t samples = record["stats"]["audio_encoded_samples"];
    EXPECT_GE(samples, 40'000);  // about a second of sound
    EXPECT_LE(samples, 60'000);
    EXPECT_EQ(command_output("ffprobe -v error -count_frames -select_streams v -show_entries"
                             " stream=codec_name,nb_read_frames -of csv=p=0 '" +
                             (folder / std::string(CAPTURE_FILE)).string() + "'"),
              "ffv1,12\n");
    std::ifstream in(folder / std::string(CAPTURE_TIMING));
    int audio = 0;
    for (std::string line; std::getline(in, line);) {
        const Json entry = Json::parse(line);
        if (entry["kind"] != "audio") continue;
        ++audio;
        EXPECT_EQ(entry["anchor_kind"], std::string(ANCHOR_ESTIMATED));
        EXPECT_EQ(entry["adc_valid"], false);
        // Estimated as the receive time less the block's 10 ms.
        EXPECT_TRUE(entry["observed_adc_ns"].is_null());
        EXPECT_EQ(entry["mapping_residual_ns"].get<std::int64_t>(),
                  std::max<std::int64_t>(0, entry["host_ns"].get<std::int64_t>() - 10'000'000) -
                      entry["time_ns"].get<std::int64_t>());
    }
    EXPECT_EQ(audio * 480, samples);
}

}  // namespace
}  // namespace zav_desktop::m05_capture
