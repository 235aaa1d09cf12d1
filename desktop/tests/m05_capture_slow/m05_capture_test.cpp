// Native lip capture on the paced test sources, read back with ffprobe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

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
            // The tone's converter clock is 50 ppm fast: its ten-millisecond
            // blocks map onto the host 10.0005 ms before their arrival.
            EXPECT_EQ(line["anchor_kind"], std::string(ANCHOR_ADC));
            EXPECT_EQ(line["adc_valid"], true);
            EXPECT_NEAR(line["adc_host_s"].get<double>(), line["host_s"].get<double>() - 0.0100005, 2e-6);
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

// The process role: a capture stopped by SIGINT finishes its file and
// record; arguments out of range, a missing device and an existing folder
// are refused before anything is recorded.
struct RoleRun {
    int status = -1;
    std::string out;
};

RoleRun run_role(const std::vector<std::string>& arguments, bool synthetic, const fs::path& wait_for = {}) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        if (synthetic) ::setenv("ZAV_SOUND_DEVICES", "synthetic", 1);
        else ::unsetenv("ZAV_SOUND_DEVICES");
        std::vector<std::string> all{ZAV_BINARY_DIR "/zav", "--lip-capture"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (!wait_for.empty()) {
        // Interrupted once frames are being written.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const auto written = [&] {
            std::error_code error;
            const auto size = fs::file_size(wait_for, error);
            return !error && size >= 2000;
        };
        while (std::chrono::steady_clock::now() < until && !written()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(child, SIGINT);
    }
    RoleRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(NativeCapture, TheCaptureRoleStopsOnSigintAndRefusesBadArguments) {
    desktop_test::TempDir temp;
    const fs::path take = temp.path() / "take";
    const RoleRun stopped = run_role({take.string(), "--seconds", "60", "--fps", "30", "--width", "320", "--height", "240"},
                                     true, take / std::string(CAPTURE_TIMING));
    ASSERT_EQ(stopped.status, 0) << stopped.out;
    // A line when recording begins, then the record.
    const std::size_t first_end = stopped.out.find('\n');
    ASSERT_NE(first_end, std::string::npos) << stopped.out;
    const Json started = Json::parse(stopped.out.substr(0, first_end));
    EXPECT_EQ(started["started"], true);
    EXPECT_EQ(started["sources"], "test sources only; no device is validated");
    const Json record = Json::parse(stopped.out.substr(first_end + 1));
    EXPECT_EQ(record["complete"], true) << record.dump();
    const std::int64_t frames = record["video"]["frames"];
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 1800);  // stopped long before the minute
    EXPECT_EQ(Json::parse(desktop_test::read_file(take / std::string(CAPTURE_RECORD))), record);
    EXPECT_EQ(command_output("ffprobe -v error -count_frames -select_streams v -show_entries stream=codec_name,nb_read_frames"
                             " -of csv=p=0 '" + (take / std::string(CAPTURE_FILE)).string() + "'"),
              "ffv1," + std::to_string(frames) + "\n");

    struct Case {
        std::vector<std::string> arguments;
        bool synthetic;
        std::string error;
    };
    const std::string fresh = (temp.path() / "never").string();
    int absent_camera = 0;
    while (fs::exists("/dev/video" + std::to_string(absent_camera))) ++absent_camera;
    const std::vector<Case> refused{
        {{fresh, "--fps", "0"}, true, std::string(CAPTURE_LIMITS)},
        {{fresh, "--fps", "241"}, true, std::string(CAPTURE_LIMITS)},
        {{fresh, "--seconds", "0"}, true, std::string(CAPTURE_LIMITS)},
        {{fresh, "--seconds", "1801"}, true, std::string(CAPTURE_LIMITS)},
        {{fresh, "--width", "1920", "--height", "1081"}, true, std::string(CAPTURE_LIMITS)},
        // Without the test sources the devices are opened: no camera here.
        {{fresh, "--camera", std::to_string(absent_camera)}, false, std::string(CAMERA_OPEN_FAILED)},
        {{fresh, "--camera", "-1"}, false, std::string(CAPTURE_LIMITS)},
        {{take.string(), "--seconds", "1"}, true, std::string(CAPTURE_FOLDER_EXISTS)},
    };
    for (const Case& c : refused) {
        const RoleRun run = run_role(c.arguments, c.synthetic);
        EXPECT_EQ(run.status, 1) << c.error;
        EXPECT_EQ(Json::parse(run.out), (Json{{"error", c.error}})) << run.out;
    }
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(run_role({fresh, "--fps"}, true).status, 2);
}

}  // namespace
}  // namespace zav_desktop::m05_capture
