// The lip media child through its request and response files: inspection,
// playback, result renders and recording saves into granted folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_worker/m05_child.h"
#include "zav_worker/m05_media_child.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

void shell(const std::string& command) {
    if (std::system((command + " 2>/dev/null").c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class MediaChild : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-media-child-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Runs one request in a folder of its own and answers the response.
    ojson run(const std::string& name, const ojson& request, const std::function<void(const fs::path&)>& stage = {}) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        if (stage) stage(folder);
        std::ofstream(folder / "export-request.json") << request.dump();
        EXPECT_EQ(zav_worker::m05_media_child::m05_media_child_main(
                      {"zav_worker.m05_media_export", (folder / "export-request.json").string()}),
                  0);
        std::ifstream in(folder / "export-response.json");
        return ojson::parse(in);
    }
    fs::path dir_;
};

TEST_F(MediaChild, InspectsPlaysBackAndAnswersFailuresInItsResponse) {
    const fs::path tiny = dir_ / "tiny.wav";
    shell("ffmpeg -v error -f lavfi -i 'sine=frequency=1000:sample_rate=8000' -af atrim=end_sample=30 -c:a pcm_s16le '" +
          tiny.string() + "'");
    const ojson inspected = run("inspect", {{"action", "inspect"}, {"source", tiny.string()}});
    ASSERT_EQ(inspected["ok"], true) << inspected.dump();
    const ojson& wave = inspected["value"]["waveform"];
    EXPECT_EQ(wave["times"].size(), 60U);
    EXPECT_EQ(wave["times"][0], wave["times"][1]);
    EXPECT_TRUE(inspected["value"]["first_video_pts_s"].is_null());
    EXPECT_EQ(wave["sampleRate"], 8000);

    const fs::path video = dir_ / "video.mp4";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.6 "
          "-c:v libx264 -preset ultrafast -c:a aac '" + video.string() + "'");
    const ojson playback = run("playback", {{"action", "playback"}, {"source", video.string()}});
    ASSERT_EQ(playback["ok"], true) << playback.dump();
    EXPECT_EQ(playback["value"]["name"], "playback.webm");
    EXPECT_TRUE(fs::exists(dir_ / "playback" / "playback.webm"));

    const fs::path mute = dir_ / "mute.mkv";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 0.2 -c:v ffv1 '" + mute.string() + "'");
    EXPECT_EQ(run("mute", {{"action", "inspect"}, {"source", mute.string()}})["error"], "媒体没有音轨，无法显示音频波形。");
    const fs::path folder = dir_ / "broken";
    fs::create_directories(folder);
    std::ofstream(folder / "export-request.json") << "{not json";
    zav_worker::m05_media_child::m05_media_child_main({"m", (folder / "export-request.json").string()});
    std::ifstream in(folder / "export-response.json");
    const ojson broken = ojson::parse(in);
    EXPECT_EQ(broken["ok"], false);
    EXPECT_FALSE(broken["error"].get<std::string>().empty());
}

TEST_F(MediaChild, RecordingSavesPublishOnlyCheckedCopiesAndNothingOnFailure) {
    const fs::path video = dir_ / "take.mp4";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.6 "
          "-c:v libx264 -preset ultrafast -c:a aac '" + video.string() + "'");
    const fs::path granted = dir_ / "granted";
    fs::create_directories(granted);
    ojson capture;
    capture["save_options"] = {{"video", true}, {"animation", true}};
    capture["settings"]["mode"] = "realtime";
    capture["backend"] = "test-tracker";
    capture["frames"] = ojson::array();
    for (int i = 0; i < 10; ++i) {
        ojson points = ojson::array();
        for (int k = 0; k < 478; ++k) points.push_back({100 + k % 50, 80 + k / 50 + i});
        capture["frames"].push_back({{"time_s", i / 25.0},
                                     {"detected", true},
                                     {"points", points},
                                     {"metrics", {{"open", 0.1 * i}, {"area", 1.0}}},
                                     {"input_resolution", {320, 240}}});
    }
    const auto staged = [&](const ojson& record) {
        return [record](const fs::path& folder) { zav_worker::m05_child::atomic_write_json(folder / "capture.m05-preview.json", record); };
    };
    const ojson saved = run("save", {{"action", "export"}, {"source", video.string()}, {"destination", granted.string()}},
                            staged(capture));
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(listing(granted), (std::vector<std::string>{"audio_recording.lip.json", "audio_recording.wav",
                                                          "candidate.lip.json", "capture.m05-preview.json",
                                                          "face_animation.mp4", "raw_recording.mp4",
                                                          "recording-export.json"}));
    EXPECT_EQ(saved["value"]["animation"]["format"], "mp4");
    EXPECT_EQ(saved["value"]["save_options"]["animation"], true);

    // Saved again into the same folder: refused, and the folder is as it was.
    const auto before = listing(granted);
    const std::string record_before = [&] {
        std::ifstream in(granted / "recording-export.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    const ojson again = run("again", {{"action", "export"}, {"source", video.string()}, {"destination", granted.string()}},
                            staged(capture));
    EXPECT_EQ(again["ok"], false);
    EXPECT_EQ(listing(granted), before);
    std::ifstream kept(granted / "recording-export.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), record_before);

    // Refusals of the capture record publish nothing.
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    ojson pointless = capture;
    for (auto& row : pointless["frames"]) row.erase("points");
    EXPECT_EQ(run("pointless", {{"action", "export"}, {"source", video.string()}, {"destination", empty.string()}},
                  staged(pointless))["error"],
              "没有可用面部特征点，请取消动画选项后保存音频与唇形记录。");
    ojson analyse = capture;
    analyse["settings"]["mode"] = "record_then_analyze";
    EXPECT_EQ(run("analyse", {{"action", "export"}, {"source", video.string()}, {"destination", empty.string()}},
                  staged(analyse))["error"],
              "高帧率模式仅保存视频音频。");
    ojson far = capture;
    far["lip_manual_offset"] = 2.5;
    EXPECT_EQ(run("far", {{"action", "export"}, {"source", video.string()}, {"destination", empty.string()}},
                  staged(far))["error"],
              "偏移量须在 ±2 秒内。");
    EXPECT_TRUE(listing(empty).empty());

    // A capture record of the older form (no save options): made in staging
    // and published without replacing a file already there.
    const ojson older = {{"frames", ojson::array()}};
    const fs::path clash = dir_ / "older-clash-out";
    fs::create_directories(clash);
    std::ofstream(clash / "raw_recording.mp4") << "the user's own file";
    EXPECT_EQ(run("older-clash", {{"action", "export"}, {"source", video.string()}, {"destination", clash.string()}},
                  staged(older))["ok"],
              false);
    EXPECT_EQ(listing(clash), std::vector<std::string>{"raw_recording.mp4"});
    std::ifstream own(clash / "raw_recording.mp4");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(own)), std::istreambuf_iterator<char>()), "the user's own file");
    const fs::path fresh = dir_ / "older-fresh-out";
    fs::create_directories(fresh);
    const ojson published = run("older", {{"action", "export"}, {"source", video.string()}, {"destination", fresh.string()}},
                                staged(older));
    ASSERT_EQ(published["ok"], true) << published.dump();
    const auto names = listing(fresh);
    for (const char* name : {"capture.m05-preview.json", "raw_recording.mp4", "recording-export.json"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

TEST_F(MediaChild, AFailedRenderTakesBackWhatItPublished) {
    const fs::path video = dir_ / "analysed.mp4";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -c:v libx264 -preset ultrafast '" +
          video.string() + "'");
    const fs::path granted = dir_ / "granted";
    fs::create_directories(granted);
    std::ofstream(granted / "lip-animation.mp4") << "the user's own file";
    const auto stage = [](const fs::path& folder) {
        ojson manifest;
        manifest["coordinates"]["resolutions"] = ojson::array({ojson::array({320, 240})});
        manifest["timing"] = {{"anchor_s", 0.0}, {"last_video_pts_s", 0.36}};
        zav_worker::m05_child::atomic_write_json(folder / "manifest.json", manifest);
        std::ofstream(folder / "frames.jsonl") << R"({"time_s":0.0,"detected":false,"points":null})" << "\n";
    };
    const ojson request = {{"action", "render_result"},
                           {"destination", granted.string()},
                           {"source_video", video.string()},
                           {"options", {{"video", true}, {"animation", true}, {"quality", "small"}}}};
    const ojson failed = run("render", request, stage);
    EXPECT_EQ(failed["error"], "m05_animation_exists");
    EXPECT_EQ(listing(granted), std::vector<std::string>{"lip-animation.mp4"});
    std::ifstream own(granted / "lip-animation.mp4");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(own)), std::istreambuf_iterator<char>()), "the user's own file");

    ojson renamed = request;
    renamed["animation_name"] = "lips.gif";
    renamed["options"]["format"] = "gif";
    const ojson rendered = run("render-again", renamed, stage);
    ASSERT_EQ(rendered["ok"], true) << rendered.dump();
    EXPECT_EQ(listing(granted), (std::vector<std::string>{"lip-animation.mp4", "lips.gif", "raw_recording.mp4"}));
    EXPECT_EQ(rendered["value"]["files"].size(), 2U);
    EXPECT_EQ(run("no-video", {{"action", "render_result"},
                               {"destination", granted.string()},
                               {"options", {{"video", true}, {"animation", false}}}},
                  stage)["error"],
              "此历史结果缺少原视频，请重新选择文件分析后保存视频。");
}

}  // namespace
