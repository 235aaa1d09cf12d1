// Native lip capture on the paced test sources, read back with ffprobe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/desktop_support.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/m05_capture.h"

namespace zav_desktop::m05_capture {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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

std::vector<Json> timing_lines(const fs::path& folder) {
    std::vector<Json> lines;
    std::ifstream in(folder / CAPTURE_TIMING);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

TEST(NativeCapture, FiveSecondsAtSixtyFramesAreLosslessWithAMonotonicTimingLog) {
    desktop_test::TempDir temp;
    PacedFrames camera(320, 240, 60.0, 300);
    ToneBlocks microphone(48000, 5.0);
    std::atomic<bool> stop{false};
    CaptureOptions options;
    options.disk_reserve_bytes = 0;
    const Json record = record_capture(temp.path(), camera, microphone, stop, options);
    EXPECT_EQ(record["complete"], true) << record.dump();
    EXPECT_EQ(record["video"]["frames"], 300);
    EXPECT_EQ(record["audio"]["samples"], 240'000);
    const std::string file = (temp.path() / CAPTURE_FILE).string();
    EXPECT_EQ(command_output("ffprobe -v error -count_frames -show_entries stream=codec_name,pix_fmt,nb_read_frames,"
                             "sample_fmt,channels -of csv=p=0 '" + file + "'"),
              "ffv1,bgr0,300\npcm_s16le,s16,1,500\n");  // audio: one packet per block of 480 samples
    EXPECT_EQ(command_output("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + file + "'"),
              "\"matroska,webm\"\n");
    // Host receive times and the audio clock never go back; ADC times map onto the host clock.
    double last_video = -1, last_audio = -1;
    std::int64_t next_sample = 0;
    int video = 0, audio = 0;
    for (const Json& line : timing_lines(temp.path())) {
        if (line["kind"] == "video") {
            EXPECT_GT(line["host_s"].get<double>(), last_video);
            last_video = line["host_s"];
            ++video;
        } else {
            EXPECT_EQ(line["first_sample"], next_sample);
            next_sample += line["samples"].get<std::int64_t>();
            EXPECT_GE(line["host_s"].get<double>(), last_audio);
            EXPECT_TRUE(line.contains("adc_s") && line.contains("adc_host_s"));
            last_audio = line["host_s"];
            ++audio;
        }
    }
    EXPECT_EQ(video, 300);
    EXPECT_EQ(audio, 500);
    EXPECT_EQ(Json::parse(desktop_test::read_file(temp.path() / CAPTURE_RECORD)), record);
}

TEST(NativeCapture, AStalledEncoderOverflowsTheQueueAndTheCaptureIsIncomplete) {
    desktop_test::TempDir temp;
    PacedFrames camera(64, 48, 120.0, 120);
    ToneBlocks microphone(16000, 1.0, 160);
    std::atomic<bool> stop{false};
    CaptureOptions options;
    options.disk_reserve_bytes = 0;
    options.queue_items = 16;
    bool stalled = false;
    options.before_encode = [&stalled] {
        if (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(600));
        stalled = true;
    };
    const Json record = record_capture(temp.path(), camera, microphone, stop, options);
    EXPECT_EQ(record["complete"], false);
    EXPECT_EQ(record["queue"]["overflowed"], true);
    EXPECT_GT(record["queue"]["dropped"].get<int>(), 0);
    EXPECT_EQ(record["queue"]["high_water"], 16);
    EXPECT_GT(record["audio"]["gaps"].get<int>(), 0);  // the dropped blocks show in the audio clock
}

TEST(NativeCapture, StopsOnRequestAndRefusesAFullDiskOrAnExistingFile) {
    desktop_test::TempDir temp;
    PacedFrames camera(64, 48, 30.0, 3000);
    ToneBlocks microphone(16000, 100.0);
    std::atomic<bool> stop{false};
    CaptureOptions options;
    options.disk_reserve_bytes = 0;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop.store(true);
    });
    const auto began = std::chrono::steady_clock::now();
    const Json record = record_capture(temp.path(), camera, microphone, stop, options);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(record["ended"], "stopped");
    EXPECT_GT(record["video"]["frames"].get<int>(), 5);
    EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                             (temp.path() / CAPTURE_FILE).string() + "'"),
              "ffv1\npcm_s16le\n");

    // A second capture into the same folder replaces nothing.
    PacedFrames again(64, 48, 30.0, 3);
    ToneBlocks tone(16000, 0.1);
    const auto size = fs::file_size(temp.path() / CAPTURE_FILE);
    EXPECT_THROW(record_capture(temp.path(), again, tone, stop, options), std::system_error);
    EXPECT_EQ(fs::file_size(temp.path() / CAPTURE_FILE), size);

    // Less free space than the reserve.
    desktop_test::TempDir empty;
    CaptureOptions full;
    full.disk_reserve_bytes = std::numeric_limits<std::int64_t>::max();
    try {
        record_capture(empty.path(), again, tone, stop, full);
        ADD_FAILURE() << "recorded without disk space";
    } catch (const FileAccessError& e) {
        EXPECT_EQ(std::string(e.what()), CAPTURE_DISK_SPACE);
    }
    EXPECT_TRUE(fs::is_empty(empty.path()));
}

}  // namespace
}  // namespace zav_desktop::m05_capture
