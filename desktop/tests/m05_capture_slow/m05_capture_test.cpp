// Native lip capture on the paced test sources, read back with ffprobe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_support.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/m05_bridge.h"
#include "zav_desktop/m05_capture.h"
#include "zav_desktop/native_i18n.h"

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

// What the lip page is told when a capture role's first line is not the
// one that says it records: the bridge's refusal text.
std::string refusal_text(const Json& first) {
    const CaptureRefusal refusal = capture_start_refusal(nlohmann::json::parse(first.dump()));
    return native_text(nullptr, refusal.key, refusal.values);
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
    options.requested_fps = 60;
    const Json record = record_capture(temp.path(), camera, microphone, stop, options);
    EXPECT_EQ(record["complete"], true) << record.dump();
    // The summary's fields, in their order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "complete", "failures", "stats", "requested_fps",
                                              "observed_receive_fps", "encoded_fps", "inference_fps", "display_fps",
                                              "duration_s", "timestamp", "audio_clock_calibrated",
                                              "audio_adc_available", "actual_sensor_drops", "device_validation",
                                              "original"}));
    keys.clear();
    for (const auto& [key, value] : record["stats"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"camera_received", "video_encoded", "audio_callbacks",
                                              "audio_encoded_samples", "queue_peak_bytes", "queue_rejected",
                                              "first_video_ns", "last_video_ns", "audio_adc_unavailable"}));
    const Json& stats = record["stats"];
    EXPECT_EQ(record["schema"], "m05-native-capture/1");
    EXPECT_EQ(record["failures"], Json::array());
    EXPECT_EQ(stats["camera_received"], 300);
    EXPECT_EQ(stats["video_encoded"], 300);
    EXPECT_EQ(stats["audio_callbacks"], 500);
    EXPECT_EQ(stats["audio_encoded_samples"], 240'000);
    EXPECT_EQ(stats["queue_rejected"], 0);
    EXPECT_EQ(stats["audio_adc_unavailable"], 0);
    // A frame is 320 x 240 x 4 bytes: at least one was held in the queue.
    EXPECT_GE(stats["queue_peak_bytes"].get<std::int64_t>(), 320 * 240 * 4);
    // Receive times count from the capture's start; the rates follow from them.
    const std::int64_t first = stats["first_video_ns"], last = stats["last_video_ns"];
    EXPECT_GE(first, 0);
    EXPECT_GT(last, first);
    EXPECT_DOUBLE_EQ(record["observed_receive_fps"].get<double>(), 299.0 / ((last - first) * 1e-9));
    EXPECT_DOUBLE_EQ(record["encoded_fps"].get<double>(), 299.0 / ((last - first) * 1e-9));
    EXPECT_GE(record["duration_s"].get<double>(), (last - first) * 1e-9);
    EXPECT_EQ(record["requested_fps"], 60);
    EXPECT_EQ(record["timestamp"], "camera host receive / audio ADC mapped to host");
    EXPECT_EQ(record["audio_adc_available"], true);
    EXPECT_EQ(record["audio_clock_calibrated"], false);
    EXPECT_EQ(record["device_validation"], "pending");
    EXPECT_EQ(record["original"], "original.mkv");
    EXPECT_TRUE(record["inference_fps"].is_null() && record["display_fps"].is_null() &&
                record["actual_sensor_drops"].is_null());
    const std::string file = (temp.path() / CAPTURE_FILE).string();
    EXPECT_EQ(command_output("ffprobe -v error -count_frames -show_entries stream=codec_name,pix_fmt,nb_read_frames,"
                             "sample_fmt,channels -of csv=p=0 '" + file + "'"),
              "ffv1,bgr0,300\npcm_s16le,s16,1,500\n");  // audio: one packet per block of 480 samples
    EXPECT_EQ(command_output("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + file + "'"),
              "\"matroska,webm\"\n");
    // The timing log: every line in encode order, receive times of frames
    // and the audio clock never going back, converter times mapped onto the
    // host clock.
    const std::vector<Json> lines = timing_lines(temp.path());
    ASSERT_EQ(lines.size(), 800u);
    std::int64_t last_video = std::numeric_limits<std::int64_t>::min();
    std::int64_t first_audio = -1;
    int video = 0, audio = 0;
    std::int64_t latest_receive = std::numeric_limits<std::int64_t>::min() / 2;
    for (const Json& line : lines) {
        // Frames and blocks interleave as they arrived (a thread may be
        // held up a little between taking an item and queueing it).
        const std::int64_t receive = line["kind"] == "video" ? line["time_ns"] : line["host_ns"];
        EXPECT_GT(receive, latest_receive - 50'000'000);
        latest_receive = std::max(latest_receive, receive);
        std::vector<std::string> fields;
        for (const auto& [key, value] : line.items()) fields.push_back(key);
        const std::int64_t time = line["time_ns"];
        if (line["kind"] == "video") {
            EXPECT_EQ(fields, (std::vector<std::string>{"kind", "time_ns"}));
            EXPECT_GT(time, last_video);
            if (video == 0) EXPECT_EQ(time, first);
            last_video = time;
            ++video;
            continue;
        }
        ASSERT_EQ(line["kind"], "audio");
        EXPECT_EQ(fields, (std::vector<std::string>{"kind", "time_ns", "adc_time", "current_time", "host_ns",
                                                    "observed_adc_ns", "adc_valid", "anchor_kind",
                                                    "mapping_residual_ns", "status"}));
        // Blocks of 480 samples at 48 kHz: ten milliseconds apart on the
        // sample clock, from the first block's observed converter time.
        if (audio == 0) first_audio = time;
        EXPECT_EQ(time, first_audio + audio * 10'000'000LL);
        const std::int64_t host = line["host_ns"], observed = line["observed_adc_ns"];
        EXPECT_EQ(line["anchor_kind"], std::string(ANCHOR_ADC));
        EXPECT_EQ(line["adc_valid"], true);
        EXPECT_EQ(observed, host + std::llround((line["adc_time"].get<double>() - line["current_time"].get<double>()) * 1e9));
        EXPECT_EQ(line["mapping_residual_ns"].get<std::int64_t>(), observed - time);
        // The tone's converter clock is 50 ppm fast: its ten-millisecond
        // blocks map onto the host 10.0005 ms before their arrival.
        EXPECT_NEAR(static_cast<double>(observed), static_cast<double>(host) - 10'000'500.0, 2000.0);
        EXPECT_EQ(line["status"], "");
        ++audio;
    }
    EXPECT_EQ(video, 300);
    EXPECT_EQ(audio, 500);
    EXPECT_EQ(last_video, last);
    // The first block is the anchor of the audio clock.
    for (const Json& line : lines) {
        if (line["kind"] != "audio") continue;
        EXPECT_EQ(line["mapping_residual_ns"], 0);
        break;
    }
    // The file keeps the log's clock: each stream starts at its first
    // item's time (Matroska stores milliseconds).
    const std::string starts = command_output("ffprobe -v error -show_entries stream=start_time -of csv=p=0 '" + file + "'");
    double video_start = -1, audio_start = -1;
    ASSERT_EQ(std::sscanf(starts.c_str(), "%lf\n%lf", &video_start, &audio_start), 2) << starts;
    EXPECT_NEAR(video_start, first * 1e-9, 0.0011);
    EXPECT_NEAR(audio_start, first_audio * 1e-9, 0.0011);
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
    ASSERT_FALSE(record["failures"].empty());
    for (const Json& failure : record["failures"]) EXPECT_EQ(failure, "bounded_queue_overflow") << record.dump();
    const Json& stats = record["stats"];
    EXPECT_GE(stats["queue_rejected"].get<int>(), 1);
    EXPECT_EQ(stats["queue_rejected"].get<std::size_t>(), record["failures"].size());
    // Sixteen items at most were held: frames of 64 x 48 x 4 bytes or blocks of 160 samples.
    EXPECT_LE(stats["queue_peak_bytes"].get<std::int64_t>(), 16 * 64 * 48 * 4);
    // The overflow ended the capture long before the sources' second.
    EXPECT_LT(stats["camera_received"].get<int>(), 100);
    EXPECT_EQ(stats["video_encoded"].get<int>() + stats["queue_rejected"].get<int>(),
              stats["camera_received"].get<int>() + stats["audio_callbacks"].get<int>() -
                  stats["audio_encoded_samples"].get<int>() / 160);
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
    EXPECT_EQ(record["complete"], true) << record.dump();
    EXPECT_GT(record["stats"]["video_encoded"].get<int>(), 5);
    EXPECT_LT(record["duration_s"].get<double>(), 5.0);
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

// A camera that hands out given frames: each at a host time (seconds after
// it is first asked), or a refusal in its place.
class ScriptedCamera : public CameraSource {
public:
    struct Step {
        Step(double at, std::string refused = {}) : at_s(at), refusal(std::move(refused)) {}
        double at_s;
        std::string refusal;  // thrown as a FileAccessError when not empty
    };
    explicit ScriptedCamera(std::vector<Step> steps, int width = 16, int height = 8)
        : steps_(std::move(steps)), width_(width), height_(height) {}
    int width() const override { return width_; }
    int height() const override { return height_; }
    std::optional<VideoFrame> next() override {
        if (start_ < 0) start_ = host_seconds();
        if (index_ >= steps_.size()) return std::nullopt;
        const Step& step = steps_[index_];
        if (!step.refusal.empty()) throw FileAccessError(step.refusal);
        VideoFrame frame;
        frame.index = static_cast<std::int64_t>(index_++);
        frame.bgr0.assign(static_cast<std::size_t>(width_) * height_ * 4, static_cast<std::uint8_t>(frame.index * 9));
        frame.host_s = start_ + step.at_s;
        return frame;
    }

private:
    std::vector<Step> steps_;
    std::size_t index_ = 0;
    int width_, height_;
    double start_ = -1.0;
};

// A sound device that reports no converter times.
class NoAdcMicrophone : public MicrophoneSource {
public:
    explicit NoAdcMicrophone(double seconds) : tone_(16000, seconds, 160) {}
    int rate() const override { return tone_.rate(); }
    std::optional<AudioBlock> next() override {
        auto block = tone_.next();
        if (block) block->adc_s = block->current_s = 0.0;
        return block;
    }

private:
    ToneBlocks tone_;
};

TEST(NativeCapture, TheSummaryTellsHowACaptureEnded) {
    struct Case {
        const char* name;
        std::vector<ScriptedCamera::Step> steps;
        bool adc;
        std::vector<std::string> failures;
        int encoded;
        bool rates;  // the frame rates are numbers, else null
    };
    const std::vector<Case> cases{
        {"two frames", {{0.0}, {0.05}}, true, {}, 2, true},
        {"one frame", {{0.0}}, true, {}, 1, false},
        {"no converter times", {{0.0}, {0.05}}, false, {}, 2, true},
        // A camera that delivers more pixels than asked, after one frame.
        {"resolution", {{0.0}, {0.0, std::string(CAMERA_RESOLUTION_LIMIT)}}, true,
         {std::string(CAMERA_RESOLUTION_LIMIT)}, 1, false},
        // Two frames received at one time: the second is not written.
        {"same receive time", {{0.0}, {0.02}, {0.02}, {0.04}}, true, {"nonmonotonic_camera_receive_time"}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_test::TempDir temp;
        ScriptedCamera camera(c.steps);
        ToneBlocks tone(16000, 0.2, 160);
        NoAdcMicrophone silent_clock(0.2);
        MicrophoneSource& microphone = c.adc ? static_cast<MicrophoneSource&>(tone) : silent_clock;
        std::atomic<bool> stop{false};
        CaptureOptions options;
        options.disk_reserve_bytes = 0;
        const Json record = record_capture(temp.path(), camera, microphone, stop, options);
        EXPECT_EQ(record["failures"], Json(c.failures));
        EXPECT_EQ(record["complete"], c.failures.empty());
        EXPECT_EQ(record["stats"]["video_encoded"], c.encoded);
        EXPECT_EQ(record["observed_receive_fps"].is_number(), c.rates);
        EXPECT_EQ(record["encoded_fps"].is_number(), c.rates);
        EXPECT_EQ(record["audio_adc_available"], c.adc);
        EXPECT_EQ(record["timestamp"], c.adc ? "camera host receive / audio ADC mapped to host"
                                             : "camera host receive / audio callback-estimated anchor + sample clock");
        EXPECT_EQ(record["stats"]["audio_adc_unavailable"].get<int>() > 0, !c.adc);
        // Without converter times each block's time is estimated as its
        // receive time less its 10 ms; the first such estimate anchors the
        // sample clock.
        int audio = 0;
        std::int64_t first_audio = 0;
        for (const Json& line : timing_lines(temp.path())) {
            if (line["kind"] != "audio") continue;
            const std::int64_t time = line["time_ns"], host = line["host_ns"];
            if (audio == 0) first_audio = time;
            EXPECT_EQ(time, first_audio + audio * 10'000'000LL);
            EXPECT_EQ(line["adc_valid"], c.adc);
            EXPECT_EQ(line["anchor_kind"], std::string(c.adc ? ANCHOR_ADC : ANCHOR_ESTIMATED));
            const std::int64_t observed =
                c.adc ? line["observed_adc_ns"].get<std::int64_t>() : std::max<std::int64_t>(0, host - 10'000'000);
            if (!c.adc) EXPECT_TRUE(line["observed_adc_ns"].is_null());
            EXPECT_EQ(line["mapping_residual_ns"].get<std::int64_t>(), observed - time);
            if (audio == 0) EXPECT_EQ(line["mapping_residual_ns"], 0);
            ++audio;
        }
        EXPECT_EQ(audio * 160, record["stats"]["audio_encoded_samples"].get<int>());
        EXPECT_EQ(Json::parse(desktop_test::read_file(temp.path() / CAPTURE_RECORD)), record);
    }
}

// A camera that hands out one frame and then hangs in its next read: until
// it is interrupted when `answers` is true, else for `hang_s` regardless.
class HangingCamera : public CameraSource {
public:
    HangingCamera(bool answers, double hang_s) : answers_(answers), hang_s_(hang_s) {}
    int width() const override { return 16; }
    int height() const override { return 8; }
    std::optional<VideoFrame> next() override {
        if (!sent_) {
            sent_ = true;
            VideoFrame frame;
            frame.bgr0.assign(16 * 8 * 4, 50);
            frame.host_s = host_seconds();
            return frame;
        }
        std::unique_lock lock(mutex_);
        woken_.wait_for(lock, std::chrono::duration<double>(hang_s_), [this] { return answers_ && interrupted_; });
        returned_at_ = host_seconds();
        return std::nullopt;
    }
    void interrupt() override {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        woken_.notify_all();
    }
    bool interrupted() {
        std::lock_guard lock(mutex_);
        return interrupted_;
    }
    double returned_at() {
        std::lock_guard lock(mutex_);
        return returned_at_;
    }

private:
    const bool answers_;
    const double hang_s_;
    bool sent_ = false;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool interrupted_ = false;
    double returned_at_ = 0.0;
};

TEST(NativeCapture, AHangingCameraReadDoesNotKeepTheCaptureFromEnding) {
    // A read that returns once asked: the capture ends on time, nothing failed.
    {
        desktop_test::TempDir temp;
        HangingCamera camera(true, 30.0);
        ToneBlocks microphone(16000, 0.2, 160);
        std::atomic<bool> stop{false};
        CaptureOptions options;
        options.disk_reserve_bytes = 0;
        options.max_seconds = 0.3;
        const Json record = record_capture(temp.path(), camera, microphone, stop, options);
        EXPECT_TRUE(camera.interrupted());
        EXPECT_EQ(record["failures"], Json::array());
        EXPECT_EQ(record["stats"]["video_encoded"], 1);
        // The microphone's blocks come at their own pace: how many arrive
        // before the 0.3 s end depends on the machine's load, never more
        // than the tone holds.
        const int samples = record["stats"]["audio_encoded_samples"].get<int>();
        EXPECT_GT(samples, 0);
        EXPECT_LE(samples, 3200);
    }
    // A read that does not return: after the bound the capture records it,
    // and its files and summary are finished before that read comes back.
    {
        desktop_test::TempDir temp;
        HangingCamera camera(false, 2.0);
        ToneBlocks microphone(16000, 0.2, 160);
        std::atomic<bool> stop{false};
        CaptureOptions options;
        options.disk_reserve_bytes = 0;
        options.max_seconds = 0.3;
        options.thread_stop_seconds = 0.2;
        const double began = host_seconds();
        const Json record = record_capture(temp.path(), camera, microphone, stop, options);
        EXPECT_EQ(record["failures"], Json::array({"camera_thread_did_not_stop"}));
        EXPECT_EQ(record["complete"], false);
        EXPECT_EQ(record["stats"]["video_encoded"], 1);
        EXPECT_LT(began + record["duration_s"].get<double>(), camera.returned_at());
        EXPECT_EQ(Json::parse(desktop_test::read_file(temp.path() / CAPTURE_RECORD)), record);
        // The file is whole: one lossless frame and the tone.
        EXPECT_EQ(command_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames -of csv=p=0 '" + (temp.path() / CAPTURE_FILE).string() + "'"),
                  "1\n");
    }
}

// A first line that names no failure is the general refusal; a reason no
// key names is shown as the role gave it, a known code inside a listed
// "type:message" failure by its key.
TEST(NativeCapture, AStartThatTellsNothingGetsTheGeneralRefusal) {
    struct Case {
        const char* line;
        std::string_view key;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"", NATIVE_CAPTURE_FAILED, ""},
        {"[]", NATIVE_CAPTURE_FAILED, ""},
        {R"({"error": 3})", NATIVE_CAPTURE_FAILED, ""},
        {R"({"complete": false, "failures": []})", NATIVE_CAPTURE_FAILED, ""},
        {R"({"error": "Permission denied"})", NATIVE_CAPTURE_NOT_STARTED, "Permission denied"},
        {R"({"failures": ["FileAccessError:microphone_open_failed", "audio_close:x"]})", "errors.lips.microphoneOpenFailed", ""},
    };
    for (const Case& c : cases) {
        const CaptureRefusal refusal = capture_start_refusal(nlohmann::json::parse(c.line, nullptr, false));
        EXPECT_EQ(refusal.key, c.key) << c.line;
        const std::string text = native_text(nullptr, refusal.key, refusal.values);
        if (c.reason.empty()) {
            EXPECT_TRUE(refusal.values.empty()) << c.line;
        } else {
            EXPECT_EQ(text, "原生采集未能开始：" + c.reason);
        }
    }
}

// A file that cannot be made, or a camera size it cannot hold, ends the
// capture before a source is read; the summary says why.
TEST(NativeCapture, AWriterThatCannotBeSetUpIsListedInTheSummary) {
    struct Case {
        const char* name;
        int width, height;
        bool file_in_the_way;
        std::string failure;  // the whole text, or its beginning followed by "…"
        std::string refusal;  // the start's refusal text (its beginning with a file in the way)
    };
    const std::vector<Case> cases{
        {"an original.mkv already there", 64, 48, true, "system_error:create ", "原生采集未能开始：system_error:create "},
        {"a camera over the pixel bound", 2560, 1440, false, std::string(CAMERA_RESOLUTION_LIMIT),
         "摄像头提供的画面大于 1920 × 1080。"},
        {"a camera without pixels", 0, 48, false, std::string(CAMERA_RESOLUTION_LIMIT), "摄像头提供的画面大于 1920 × 1080。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_test::TempDir temp;
        if (c.file_in_the_way) {
            std::ofstream(temp.path() / CAPTURE_FILE) << "kept";
        }
        PacedFrames camera(c.width, c.height, 30.0, 30);
        ToneBlocks microphone(16000, 1.0, 160);
        std::atomic<bool> stop{false};
        CaptureOptions options;
        options.disk_reserve_bytes = 0;
        bool started = false;
        options.started = [&started] { started = true; };
        const auto began = std::chrono::steady_clock::now();
        const Json record = record_capture(temp.path(), camera, microphone, stop, options);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));  // no source was read
        EXPECT_FALSE(started);
        EXPECT_EQ(record["complete"], false);
        ASSERT_EQ(record["failures"].size(), 1u) << record.dump();
        const std::string failure = record["failures"][0];
        // The role answers this record as its first line: the start is refused with the listed failure.
        const std::string refusal = refusal_text(record);
        if (c.file_in_the_way) {
            EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
            EXPECT_NE(failure.find("original.mkv"), std::string::npos) << failure;
            EXPECT_EQ(desktop_test::read_file(temp.path() / CAPTURE_FILE), "kept");
            EXPECT_EQ(refusal, "原生采集未能开始：" + failure);
        } else {
            EXPECT_EQ(failure, c.failure);
            EXPECT_FALSE(fs::exists(temp.path() / CAPTURE_FILE));
            EXPECT_EQ(refusal, c.refusal);
        }
        const Json& stats = record["stats"];
        EXPECT_EQ(stats["camera_received"], 0);
        EXPECT_EQ(stats["video_encoded"], 0);
        EXPECT_EQ(stats["audio_callbacks"], 0);
        EXPECT_TRUE(stats["first_video_ns"].is_null());
        EXPECT_TRUE(record["observed_receive_fps"].is_null());
        EXPECT_EQ(Json::parse(desktop_test::read_file(temp.path() / CAPTURE_RECORD)), record);
        EXPECT_TRUE(timing_lines(temp.path()).empty());
    }
}

TEST(NativeCapture, TheFileStopsBelowItsBoundAndStaysReadable) {
    desktop_test::TempDir temp;
    PacedFrames camera(320, 240, 60.0, 600);
    ToneBlocks microphone(48000, 10.0);
    std::atomic<bool> stop{false};
    CaptureOptions options;
    options.disk_reserve_bytes = 0;
    options.max_file_bytes = 2'500'000;
    // Room enough in the queue that only the file's bound ends the capture.
    options.queue_items = 100'000;
    options.queue_bytes = 256'000'000;
    const Json record = record_capture(temp.path(), camera, microphone, stop, options);
    EXPECT_EQ(record["complete"], false);
    EXPECT_EQ(record["failures"], Json::array({"native_recording_disk_budget"})) << record.dump();
    const auto size = fs::file_size(temp.path() / CAPTURE_FILE);
    EXPECT_LE(size, 2'500'000u);
    const std::int64_t frames = record["stats"]["video_encoded"];
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 600);
    EXPECT_EQ(command_output("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames"
                             " -of csv=p=0 '" + (temp.path() / CAPTURE_FILE).string() + "'"),
              std::to_string(frames) + "\n");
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
    const std::int64_t frames = record["stats"]["video_encoded"];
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
        std::string_view key;  // of the start's refusal
    };
    const std::string fresh = (temp.path() / "never").string();
    int absent_camera = 0;
    while (fs::exists("/dev/video" + std::to_string(absent_camera))) ++absent_camera;
    constexpr std::string_view LIMITS_KEY = "errors.lips.nativeCaptureLimits";
    const std::vector<Case> refused{
        {{fresh, "--fps", "0"}, true, std::string(CAPTURE_LIMITS), LIMITS_KEY},
        {{fresh, "--fps", "241"}, true, std::string(CAPTURE_LIMITS), LIMITS_KEY},
        {{fresh, "--seconds", "0"}, true, std::string(CAPTURE_LIMITS), LIMITS_KEY},
        {{fresh, "--seconds", "1801"}, true, std::string(CAPTURE_LIMITS), LIMITS_KEY},
        {{fresh, "--width", "1920", "--height", "1081"}, true, std::string(CAPTURE_LIMITS), LIMITS_KEY},
        // Without the test sources the devices are opened: no camera here.
        {{fresh, "--camera", std::to_string(absent_camera)}, false, std::string(CAMERA_OPEN_FAILED),
         "errors.lips.cameraOpenFailed"},
        {{fresh, "--camera", "-1"}, false, std::string(CAPTURE_LIMITS), LIMITS_KEY},
        {{take.string(), "--seconds", "1"}, true, std::string(CAPTURE_FOLDER_EXISTS), "errors.lips.nativeCaptureFolderExists"},
    };
    for (const Case& c : refused) {
        const RoleRun run = run_role(c.arguments, c.synthetic);
        EXPECT_EQ(run.status, 1) << c.error;
        EXPECT_EQ(Json::parse(run.out), (Json{{"error", c.error}})) << run.out;
        EXPECT_EQ(capture_start_refusal(nlohmann::json::parse(run.out)).key, c.key) << run.out;
    }
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(run_role({fresh, "--fps"}, true).status, 2);
}

}  // namespace
}  // namespace zav_desktop::m05_capture
