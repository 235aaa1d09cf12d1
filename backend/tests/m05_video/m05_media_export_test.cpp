// Recordings saved with their clock: sources made by the ffmpeg command line,
// the MP4 and the kept containers read back by ffprobe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_worker/io/lip.h"
#include "zav_worker/m05_media.h"
#include "zav_worker/m05_media_export.h"
#include "zav_worker/m05_playback.h"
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

Json probe(const fs::path& file, const std::string& args) {
    return Json::parse(shell("ffprobe -v error " + args + " -of json '" + file.string() + "'"));
}

class RecordingExport : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-recording-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path folder(const std::string& name) {
        fs::create_directories(dir_ / name);
        return dir_ / name;
    }
    std::string refusal(const fs::path& source, const fs::path& out, const zav_worker::RecordingOptions& options = {}) {
        try {
            zav_worker::recording_bundle(source, out, options);
        } catch (const zav_worker::M05Failure& e) {
            return e.what();
        }
        return "(accepted)";
    }
    fs::path dir_;
};

// A line logged by the media libraries (their log function).
void library_says(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    av_vlog(nullptr, AV_LOG_INFO, format, arguments);
    va_end(arguments);
}

TEST_F(RecordingExport, TheMediaLibrariesLogReachesStandardErrorOnlyWhenAnActionFails) {
    const fs::path source = dir_ / "source.mp4";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=16000 -t 0.4 "
          "-c:v libx264 -preset ultrafast -c:a aac '" + source.string() + "'");
    // The encoders report their settings and statistics at the information
    // level; a successful save and playback copy keep that to themselves.
    testing::internal::CaptureStderr();
    zav_worker::recording_bundle(source, folder("saved"));
    zav_worker::playback_bundle(source, folder("playback"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // An action that fails shows what the libraries said during it, nested
    // holders included, and only once.
    testing::internal::CaptureStderr();
    try {
        const zav_worker::m05_media::LibraryLog outer;
        {
            const zav_worker::m05_media::LibraryLog inner;
            library_says("encoder opened with %d threads\n", 1);
        }
        library_says("encoder closed\n");
        EXPECT_EQ(zav_worker::m05_media::LibraryLog::held(), "encoder opened with 1 threads\nencoder closed\n");
        throw zav_worker::M05Failure("failed");
    } catch (const zav_worker::M05Failure&) {
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "encoder opened with 1 threads\nencoder closed\n");
    // Outside any action the libraries log as they always do.
    testing::internal::CaptureStderr();
    library_says("free line\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("free line"), std::string::npos);
}

TEST_F(RecordingExport, AudioBeforeVideoStampsTheFirstFrameAtItsOffset) {
    const fs::path plain = dir_ / "plain.mp4";
    const fs::path source = dir_ / "source.mp4";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100 "
          "-t 1 -c:v libx264 -preset ultrafast -c:a aac '" + plain.string() + "'");
    shell("ffmpeg -v error -i '" + plain.string() + "' -itsoffset 0.1 -i '" + plain.string() +
          "' -map 1:v -map 0:a -c copy '" + source.string() + "'");
    const fs::path out = folder("live");
    // A live capture record with one usable frame.
    ojson capture;
    capture["backend"] = "test-tracker";
    capture["frames"] = ojson::array({{{"time_s", 0.0}, {"metrics", {{"open", 0.5}, {"area", 10.0}}}},
                                      {{"time_s", 0.0}, {"metrics", nullptr}}});
    std::ofstream(out / "capture.m05-preview.json") << capture.dump();

    const ojson record = zav_worker::recording_bundle(source, out);
    EXPECT_EQ(record["video_file"], "raw_recording.mp4");
    EXPECT_EQ(record["video_codec"], "h264");
    EXPECT_EQ(record["audio_codec"], "aac");
    EXPECT_EQ(record["video_transcoded"], true);
    EXPECT_EQ(record["video_pts_monotonic"], true);
    EXPECT_TRUE(record["audio"].contains("signal"));
    EXPECT_GT(record["audio"]["signal"]["peak_dbfs"].get<double>(), -20.0);
    const Json video = probe(out / "raw_recording.mp4",
                             "-select_streams v:0 -show_entries stream=codec_name,time_base,has_b_frames:packet=pts");
    EXPECT_EQ(video["streams"][0]["codec_name"], "h264");
    const std::string tb = video["streams"][0]["time_base"];
    const Json frames = probe(out / "raw_recording.mp4", "-select_streams v:0 -show_entries frame=pts_time");
    const Json source_frames = probe(source, "-select_streams v:0 -show_entries frame=pts_time");
    const Json source_audio = probe(source, "-select_streams a:0 -show_entries frame=pts_time");
    const double origin = std::stod(source_audio["frames"][0]["pts_time"].get<std::string>());
    ASSERT_EQ(frames["frames"].size(), source_frames["frames"].size());
    EXPECT_EQ(record["video_frames"], frames["frames"].size());
    for (std::size_t i = 0; i < frames["frames"].size(); ++i) {
        EXPECT_NEAR(std::stod(frames["frames"][i]["pts_time"].get<std::string>()),
                    std::stod(source_frames["frames"][i]["pts_time"].get<std::string>()) - origin, 1.0 / 90'000 + 1e-6);
    }
    EXPECT_EQ(tb, "1/90000");
    EXPECT_NEAR(std::stod(frames["frames"][0]["pts_time"].get<std::string>()), 0.1, 0.001);
    // The pictures are the source's (its decoded planes go to the encoder as
    // they are): frame by frame, close to the source at this quality.
    const std::string psnr = shell(
        "ffmpeg -hide_banner -nostats -i '" + (out / "raw_recording.mp4").string() + "' -i '" + source.string() +
        "' -lavfi '[0:v]setpts=N/TB[a];[1:v]setpts=N/TB[b];[a][b]psnr' -f null - 2>&1 | grep -o 'average:[0-9.]*'");
    ASSERT_EQ(psnr.rfind("average:", 0), 0U) << psnr;
    EXPECT_GT(std::stod(psnr.substr(8)), 40.0) << psnr;
    // The candidate record: one usable frame, so no association.
    EXPECT_EQ(record["candidate_exchange"], "candidate.lip.json");
    EXPECT_EQ(record["associated_exchange_note"], zav_worker::CANDIDATE_FEW_FRAMES);
    EXPECT_FALSE(fs::exists(out / "audio_recording.lip.json"));
    EXPECT_TRUE(record["candidate_observed_fps"].is_null());
    std::ifstream lip_in(out / "candidate.lip.json", std::ios::binary);
    const std::string lip((std::istreambuf_iterator<char>(lip_in)), std::istreambuf_iterator<char>());
    const auto decoded = zav_worker::io::decode_lip(zav_worker::io::as_bytes(lip));
    EXPECT_EQ(decoded.metadata.source_status, "candidate");
    std::vector<std::string> names;
    for (const auto& f : record["files"]) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"raw_recording.mp4", "audio_recording.wav", "audio-timing.jsonl",
                                               "capture.m05-preview.json", "candidate.lip.json"}));
    std::ifstream written(out / "recording-export.json");
    EXPECT_EQ(ojson::parse(written), record);
    // Nothing is replaced.
    fs::remove(out / "recording-export.json");
    EXPECT_EQ(refusal(source, out), "m05_output_exists");
}

TEST_F(RecordingExport, VideoBeforeAudioPutsTheAudioAtItsOffset) {
    const fs::path plain = dir_ / "plain.mp4";
    const fs::path source = dir_ / "source.mp4";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
          "-t 1 -c:v libx264 -preset ultrafast -c:a aac '" + plain.string() + "'");
    shell("ffmpeg -v error -i '" + plain.string() + "' -itsoffset 0.1 -i '" + plain.string() +
          "' -map 0:v -map 1:a -c copy '" + source.string() + "'");
    const ojson record = zav_worker::recording_bundle(source, folder("late-audio"));
    // The origin is the first video frame.
    EXPECT_EQ(record["mp4_origin_s"], record["source_first_video_pts_s"]);
    const fs::path mp4 = dir_ / "late-audio" / "raw_recording.mp4";
    const Json video = probe(mp4, "-select_streams v:0 -show_entries frame=pts_time");
    const Json audio = probe(mp4, "-select_streams a:0 -show_entries frame=pts_time");
    ASSERT_FALSE(video["frames"].empty());
    ASSERT_FALSE(audio["frames"].empty());
    EXPECT_NEAR(std::stod(video["frames"][0]["pts_time"].get<std::string>()), 0.0, 1.0 / 90'000);
    // The source's own first decoded audio comes after its first frame (the
    // 0.1 s less its encoder's priming); the MP4's first sent sample is
    // stamped there, and its AAC encoder's 1,024 priming samples come before it.
    const double source_offset = record["audio"]["first_decoded_pts_s"].get<double>() -
                                 record["source_first_video_pts_s"].get<double>();
    EXPECT_GT(source_offset, 0.05);
    EXPECT_NEAR(std::stod(audio["frames"][0]["pts_time"].get<std::string>()), source_offset - 1024.0 / 48'000,
                1.0 / 48'000);
}

TEST_F(RecordingExport, KeptContainersSilentSourcesAndRefusals) {
    const fs::path repeated = dir_ / "repeated.mkv";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -vf \"setpts='if(eq(N\\,3),PREV_OUTPTS,PTS)'\" "
          "-fps_mode passthrough -c:v ffv1 '" + repeated.string() + "'");
    EXPECT_EQ(refusal(repeated, folder("strict")), "录制视频时间戳不递增。");
    const ojson kept = zav_worker::recording_bundle(repeated, folder("kept"), {.preserve_problematic_video = true});
    EXPECT_EQ(kept["video_file"], "raw_recording.mkv");
    EXPECT_EQ(kept["video_codec"], "original");
    EXPECT_EQ(kept["audio_codec"], "original");
    EXPECT_EQ(kept["video_pts_monotonic"], false);
    EXPECT_EQ(kept["video_transcoded"], false);
    EXPECT_EQ(kept["original_sha256"], zav_worker::sha256_file(dir_ / "kept" / "raw_recording.mkv"));

    // A time repeated late, after many frames were encoded: the encoding is
    // abandoned, its partial MP4 removed, and every frame is still counted.
    const fs::path late = dir_ / "late.mkv";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=16000 -t 1 "
          "-vf \"setpts='if(eq(N\\,20),PREV_OUTPTS,PTS)'\" -fps_mode passthrough -c:v ffv1 -c:a pcm_s16le '" +
          late.string() + "'");
    const ojson late_kept = zav_worker::recording_bundle(late, folder("late"), {.preserve_problematic_video = true});
    EXPECT_EQ(late_kept["video_file"], "raw_recording.mkv");
    EXPECT_EQ(late_kept["video_frames"], 25);
    EXPECT_EQ(late_kept["video_transcoded"], false);
    EXPECT_EQ(late_kept["video_pts_monotonic"], false);
    std::vector<std::string> present;
    for (const auto& entry : fs::directory_iterator(dir_ / "late")) present.push_back(entry.path().filename());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, (std::vector<std::string>{"audio-timing.jsonl", "audio_recording.wav", "raw_recording.mkv",
                                                 "recording-export.json"}));
    EXPECT_EQ(late_kept["files"][0]["sha256"], zav_worker::sha256_file(late));

    const ojson silent = zav_worker::recording_bundle(repeated, folder("no-video"), {.write_video = false});
    EXPECT_TRUE(silent["video_file"].is_null());
    EXPECT_EQ(silent["video_frames"], 10);
    EXPECT_TRUE(silent["audio_codec"].is_null());
    EXPECT_FALSE(silent["audio"].contains("signal"));

    const fs::path mute = dir_ / "mute.mkv";
    shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -c:v ffv1 '" + mute.string() + "'");
    const ojson plain = zav_worker::recording_bundle(mute, folder("mute"));
    EXPECT_TRUE(plain["audio_codec"].is_null());
    EXPECT_EQ(probe(dir_ / "mute" / "raw_recording.mp4", "-show_entries stream=codec_type")["streams"].size(), 1U);

    for (const char* size : {"1922x1080", "1279x720"}) {
        const fs::path odd = dir_ / (std::string(size) + ".mkv");
        shell("ffmpeg -v error -f lavfi -i testsrc=size=" + std::string(size) + ":rate=25 -t 0.08 -c:v ffv1 '" +
              odd.string() + "'");
        EXPECT_EQ(refusal(odd, folder(size)), "MP4 保存支持偶数尺寸且不超过 1080p 的录制。") << size;
    }
    const fs::path sound = dir_ / "sound.wav";
    shell("ffmpeg -v error -f lavfi -i sine -t 0.2 '" + sound.string() + "'");
    EXPECT_EQ(refusal(sound, folder("sound")), "录制没有视频流。");
    EXPECT_EQ(refusal(mute, folder("tight"), {.max_bytes = 10}), "MP4/WAV 输出超过保存预算。");
}

}  // namespace
