// The playback derivative of a lip video: sources made by the ffmpeg
// command line, the WebM read back by ffprobe, frame by frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/m05_playback.h"
#include "zav_worker/m05_video.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string shell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    std::string out;
    char buffer[65'536];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

// ffprobe's frame times of one stream kind ("v" or "a").
std::vector<double> frame_times(const fs::path& file, const std::string& kind) {
    const Json probe = Json::parse(shell("ffprobe -v error -select_streams " + kind +
                                         ":0 -show_entries frame=pts_time -of json '" + file.string() + "'"));
    std::vector<double> times;
    for (const Json& frame : probe["frames"]) times.push_back(std::stod(frame["pts_time"].get<std::string>()));
    return times;
}

Json stream_of(const fs::path& file, const std::string& kind) {
    const Json probe = Json::parse(shell("ffprobe -v error -select_streams " + kind +
                                         ":0 -show_entries stream=codec_name,width,height,sample_rate -of json '" +
                                         file.string() + "'"));
    return probe["streams"].empty() ? Json() : probe["streams"][0];
}

class Playback : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-playback-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path folder(const std::string& name) {
        const fs::path f = dir_ / name;
        fs::create_directories(f);
        return f;
    }
    std::string refusal(const fs::path& source, const fs::path& work) {
        try {
            zav_worker::playback_bundle(source, work);
        } catch (const zav_worker::M05Failure& e) {
            return e.what();
        }
        return "(accepted)";
    }
    fs::path dir_;
};

TEST_F(Playback, RotatedVideoWithEarlierAudioKeepsEveryFrameOnTheSourceClock) {
    // 1920x1080 with a 90 degree display rotation; the audio begins 40 ms
    // before the first picture.
    const fs::path plain = dir_ / "plain.mp4";
    const fs::path source = dir_ / "rotated.mp4";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100 "
          "-t 1 -c:v libx264 -preset ultrafast -c:a aac '" + plain.string() + "'");
    shell("ffmpeg -v error -i '" + plain.string() + "' -itsoffset 0.04 -i '" + plain.string() +
          "' -map 1:v -map 0:a -c copy -metadata:s:v:0 rotate=90 '" + source.string() + "'");
    const fs::path work = folder("rotated");
    const auto value = zav_worker::playback_bundle(source, work);
    const fs::path webm = work / "playback.webm";

    const Json video = stream_of(webm, "v");
    EXPECT_EQ(video["codec_name"], "vp8");
    EXPECT_EQ(video["width"], 1080);
    EXPECT_EQ(video["height"], 1920);
    EXPECT_EQ(stream_of(webm, "a")["codec_name"], "opus");
    EXPECT_EQ(stream_of(webm, "a")["sample_rate"], "48000");

    const std::vector<double> source_video = frame_times(source, "v");
    const std::vector<double> source_audio = frame_times(source, "a");
    const double origin = std::min(source_video.front(), source_audio.front());
    EXPECT_NEAR(value["origin_s"].get<double>(), origin, 1e-9);
    EXPECT_LT(source_audio.front(), source_video.front());
    const std::vector<double> out_video = frame_times(webm, "v");
    ASSERT_EQ(out_video.size(), source_video.size());
    EXPECT_EQ(value["video_frames"], source_video.size());
    for (std::size_t i = 0; i < out_video.size(); ++i) {
        EXPECT_NEAR(out_video[i], source_video[i] - origin, 0.001) << i;
    }
    EXPECT_NEAR(frame_times(webm, "a").front(), source_audio.front() - origin, 0.003);
    EXPECT_EQ(value["audio_present"], true);
    EXPECT_EQ(value["sha256"], zav_worker::sha256_file(webm));
    EXPECT_EQ(value["size_bytes"], fs::file_size(webm));
    EXPECT_TRUE(fs::exists(work / "audio_recording.wav"));
}

TEST_F(Playback, SilentVideosAndRefusals) {
    const fs::path silent = dir_ / "silent.mkv";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 0.6 -c:v libx264 -preset ultrafast '" +
          silent.string() + "'");
    const fs::path work = folder("silent");
    const auto value = zav_worker::playback_bundle(silent, work);
    EXPECT_EQ(value["audio_present"], false);
    EXPECT_EQ(value["video_frames"], 15);
    EXPECT_TRUE(stream_of(work / "playback.webm", "a").is_null());
    EXPECT_EQ(frame_times(work / "playback.webm", "v").size(), 15U);
    // The file is never overwritten.
    EXPECT_EQ(refusal(silent, work), "回放视频超过 128 MB 预算，请分段分析。");

    std::ofstream(dir_ / "empty.mp4").close();
    EXPECT_EQ(refusal(dir_ / "empty.mp4", folder("empty")), "回放输入超过 128 MB 预算。");
    const fs::path sound = dir_ / "sound.wav";
    shell("ffmpeg -v error -f lavfi -i sine=frequency=440 -t 0.2 '" + sound.string() + "'");
    EXPECT_EQ(refusal(sound, folder("sound")), "原文件没有视频流。");
    const fs::path large = dir_ / "large.mkv";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=2560x1440:rate=25 -t 0.12 -c:v libx264 -preset ultrafast '" +
          large.string() + "'");
    EXPECT_EQ(refusal(large, folder("large")), "视频方向或尺寸超出回放范围。");
}

}  // namespace
