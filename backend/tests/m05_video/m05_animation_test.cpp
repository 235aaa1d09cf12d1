// The lip animation: frame rows of a circle of landmarks rendered to MP4 and
// GIF, read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/m05_animation.h"
#include "zav_worker/m05_video.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ojson = nlohmann::ordered_json;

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

Json probe(const fs::path& file, const std::string& entries) {
    return Json::parse(shell("ffprobe -v error -show_entries " + entries + " -of json '" + file.string() + "'"));
}

// Rows at 30 fps from `first` for `count` frames: 478 points on a circle whose
// radius follows the frame.
void write_rows(const fs::path& path, double first, int count) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < count; ++i) {
        ojson row;
        row["time_s"] = first + i / 30.0;
        row["detected"] = i % 10 != 9;
        ojson points = ojson::array();
        for (int k = 0; k < 478; ++k) {
            const double a = 2 * std::numbers::pi * k / 478;
            points.push_back({960 + (200 + i) * std::cos(a), 540 + (200 + i) * std::sin(a)});
        }
        row["points"] = std::move(points);
        out << row.dump() << "\n";
    }
}

ojson metadata(double last_video, double audio_start) {
    ojson m;
    m["coordinates"]["resolutions"] = ojson::array({ojson::array({1920, 1080})});
    m["timing"]["anchor_s"] = 0.0;
    m["timing"]["last_video_pts_s"] = last_video;
    m["audio"]["first_decoded_pts_s"] = audio_start;
    return m;
}

class Animation : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-animation-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string refusal(const fs::path& rows, const fs::path& out, const ojson& meta,
                        const zav_worker::AnimationOptions& options) {
        try {
            zav_worker::export_animation(rows, out, meta, options);
        } catch (const zav_worker::M05Failure& e) {
            return e.what();
        }
        return "(accepted)";
    }
    fs::path dir_;
};

TEST_F(Animation, SizesOfEveryProfile) {
    EXPECT_EQ(zav_worker::animation_size(1920, 1080, 720), std::make_pair(720, 404));
    EXPECT_EQ(zav_worker::animation_size(1920, 1080, 1080), std::make_pair(1080, 606));
    EXPECT_EQ(zav_worker::animation_size(1920, 1080, 540), std::make_pair(540, 302));
    EXPECT_EQ(zav_worker::animation_size(640, 480, 1080), std::make_pair(1080, 810));
    EXPECT_EQ(zav_worker::animation_size(1, 1000, 540), std::make_pair(2, 540));
}

TEST_F(Animation, Mp4SpansTheAudioAndGifStartsAtTheAnchor) {
    // Video rows 0..2 s; audio from -0.5 s to 3 s (1 s after the last frame).
    const fs::path rows = dir_ / "frames.jsonl";
    write_rows(rows, 0.0, 61);
    const fs::path wav = dir_ / "audio.wav";
    shell("ffmpeg -v error -f lavfi -i sine=frequency=300:sample_rate=44100 -t 3.5 -c:a pcm_s16le '" + wav.string() + "'");
    zav_worker::AnimationOptions options;
    options.audio = wav;
    const ojson record = zav_worker::export_animation(rows, dir_ / "a.mp4", metadata(2.0, -0.5), options);
    EXPECT_EQ(record["width"], 720);
    EXPECT_EQ(record["height"], 404);
    EXPECT_EQ(record["output_origin_s"], -0.5);
    EXPECT_EQ(record["frames"], 106);  // ceil(3.5 x 30) + 1
    EXPECT_EQ(record["audio_included"], true);
    EXPECT_EQ(record["warning"], zav_worker::ANIMATION_WARNING);
    const Json streams = probe(dir_ / "a.mp4", "stream=codec_name,width,height,pix_fmt,nb_frames,r_frame_rate");
    ASSERT_EQ(streams["streams"].size(), 2U);
    EXPECT_EQ(streams["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(streams["streams"][0]["width"], 720);
    EXPECT_EQ(streams["streams"][0]["pix_fmt"], "yuv420p");
    EXPECT_EQ(streams["streams"][0]["nb_frames"], "106");
    EXPECT_EQ(streams["streams"][0]["r_frame_rate"], "30/1");
    EXPECT_EQ(streams["streams"][1]["codec_name"], "aac");

    // Rows beginning at 5 s without audio: 150 blank frames, then drawings.
    const fs::path late = dir_ / "late.jsonl";
    write_rows(late, 5.0, 20);
    zav_worker::AnimationOptions gif;
    gif.format = "gif";
    gif.quality = "small";
    const ojson drawn = zav_worker::export_animation(late, dir_ / "late.gif", metadata(5.0 + 19 / 30.0, 0.0), gif);
    EXPECT_EQ(drawn["frames"], 170);
    EXPECT_EQ(drawn["audio_included"], false);
    const auto gray = [&](int n) {
        return shell("ffmpeg -v error -i '" + (dir_ / "late.gif").string() + "' -vf 'select=eq(n\\," +
                     std::to_string(n) + ")' -frames:v 1 -f rawvideo -pix_fmt gray -");
    };
    const std::string blank = gray(149);
    ASSERT_EQ(blank.size(), 540U * 302U);
    EXPECT_EQ(blank.find_first_not_of('\xff'), std::string::npos);
    EXPECT_NE(gray(150).find_first_not_of('\xff'), std::string::npos);
    const Json gif_stream = probe(dir_ / "late.gif", "stream=codec_name,nb_frames:format=duration");
    EXPECT_EQ(gif_stream["streams"][0]["codec_name"], "gif");
    EXPECT_NEAR(std::stod(gif_stream["format"]["duration"].get<std::string>()), 170 / 30.0, 0.05);
}

TEST_F(Animation, Refusals) {
    const fs::path rows = dir_ / "frames.jsonl";
    write_rows(rows, 0.0, 5);
    const ojson meta = metadata(4 / 30.0, 0.0);
    zav_worker::AnimationOptions options;
    EXPECT_EQ(refusal(rows, dir_ / "ok.mp4", meta, options), "(accepted)");
    EXPECT_EQ(refusal(rows, dir_ / "ok.mp4", meta, options), "m05_animation_exists");
    options.quality = "huge";
    EXPECT_EQ(refusal(rows, dir_ / "q.mp4", meta, options), "m05_animation_config");
    options = {};
    options.offset = 2.5;
    EXPECT_EQ(refusal(rows, dir_ / "o.mp4", meta, options), "m05_animation_config");
    options = {};
    options.format = "webm";
    EXPECT_EQ(refusal(rows, dir_ / "f.webm", meta, options), "m05_animation_config");
    options = {};
    ojson two = meta;
    two["coordinates"]["resolutions"].push_back(ojson::array({1080, 1920}));
    EXPECT_EQ(refusal(rows, dir_ / "two.mp4", two, options), "m05_variable_dimensions_animation");
    std::ofstream(dir_ / "empty.jsonl").close();
    EXPECT_EQ(refusal(dir_ / "empty.jsonl", dir_ / "empty.mp4", meta, options), "m05_empty_animation");
    EXPECT_FALSE(fs::exists(dir_ / "empty.mp4"));
    options.max_bytes = 2'000;
    EXPECT_EQ(refusal(rows, dir_ / "big.mp4", meta, options), "m05_animation_budget");
    EXPECT_LE(fs::file_size(dir_ / "big.mp4"), 2'000U);
    options = {};
    options.stop = [] { return true; };
    EXPECT_EQ(refusal(rows, dir_ / "stopped.mp4", meta, options), "m05_cancelled");
}

}  // namespace
