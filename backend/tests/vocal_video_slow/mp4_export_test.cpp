// MP4 export: the transcoder in its bounded child of the built `zav`,
// checked with ffprobe; the target replaced only after verification, left
// byte-identical by a cancel or a transcoder stopped at its time limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "vocal_video/encoded_packets.h"
#include "support/programs.h"
#include "zav_worker/vocal_video.h"

namespace fs = std::filesystem;
namespace vv = zav_worker::vocal_video;
using json = nlohmann::json;
using namespace vocal_video_test;

namespace {


const Encoded& five_seconds() {
    static const Encoded encoded = encode_packets(640, 360, 5.0);
    return encoded;
}

std::unique_ptr<vv::VideoSession> filled_session(const Folder& dir, const fs::path& target, double timeout = 180) {
    auto session = std::make_unique<vv::VideoSession>(
        target, json{{"width", 640}, {"height", 360}, {"fps", 30}, {"duration", 5.0}}, dir.path / "scratch",
        vv::TranscodeOptions{.transcoder = fs::path(test_support::zav_binary()), .timeout_seconds = timeout});
    std::vector<vv::Packet> all = five_seconds().video;
    all.insert(all.end(), five_seconds().audio.begin(), five_seconds().audio.end());
    for (const json& batch : batches(all, five_seconds().opus_head)) session->append(batch);
    return session;
}

std::string failure(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

}  // namespace

TEST(Mp4Export, ReplacesTheTargetWithAVerifiedH264AacFile) {
    Folder dir("zav-video-mp4-", "scratch");
    const fs::path target = dir.path / "声道动作.mp4";
    std::ofstream(target) << "old";
    auto session = filled_session(dir, target);
    const json saved = session->finish();
    EXPECT_EQ(saved["frames"], 150);
    EXPECT_EQ(saved["bytes"], fs::file_size(target));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"scratch", "声道动作.mp4"}));
    EXPECT_TRUE(dir.names("scratch").empty());

    const std::string file = "'" + target.string() + "'";
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + file), "h264\naac\n");
    EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " + file),
              "150\n");
    for (const char* stream : {"v:0", "a:0"}) {
        const std::string duration =
            run(std::string("ffprobe -v error -select_streams ") + stream + " -show_entries stream=duration -of csv=p=0 " + file);
        EXPECT_NEAR(std::stod(duration), 5.0, 1.0 / 48000) << stream;
    }
    std::istringstream lines(run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + file));
    int i = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;  // the lines of a frame's side data
        EXPECT_NEAR(std::stod(line), i / 30.0, 1.0 / 48000) << i;
        ++i;
    }
    EXPECT_EQ(i, 150);
    EXPECT_EQ(run("ffprobe -v error -select_streams v:0 -show_entries stream=has_b_frames,width,height -of csv=p=0 " + file),
              "640,360,0\n");
}

TEST(Mp4Export, ACancelDuringTheTranscodeLeavesTheOldTarget) {
    Folder dir("zav-video-mp4-", "scratch");
    const fs::path target = dir.path / "a.mp4";
    std::ofstream(target) << "old bytes";
    auto session = filled_session(dir, target);
    std::string text;
    std::thread finishing([&] { text = failure([&] { session->finish(); }); });
    // Wait until the child works in its scratch folder, then cancel.
    for (int k = 0; k < 400 && dir.names("scratch").empty(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    session->raise_cancel();
    finishing.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(text, "已取消导出");
    EXPECT_EQ(read(target), "old bytes");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.mp4", "scratch"}));
    EXPECT_TRUE(dir.names("scratch").empty());
    EXPECT_FALSE(session->closed());
}

TEST(Mp4Export, ATranscoderStoppedAtItsLimitReplacesNothing) {
    Folder dir("zav-video-mp4-", "scratch");
    const fs::path target = dir.path / "a.mp4";
    std::ofstream(target) << "old bytes";
    auto session = filled_session(dir, target, 0.3);
    EXPECT_EQ(failure([&] { session->finish(); }), "MP4 编码超时，未替换目标文件");
    EXPECT_EQ(read(target), "old bytes");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.mp4", "scratch"}));
    EXPECT_TRUE(dir.names("scratch").empty());
}
