// The lip analysis child in its attempt folder: request in, results,
// manifest and answer out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_worker/entries.h"
#include "zav_worker/m05_child.h"
#include "zav_worker/m05_runtime.h"
#include "zav_worker/m05_video.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

ojson read(const fs::path& p) {
    std::ifstream in(p);
    return ojson::parse(in);
}

class M05Child : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-m05c-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The tracker's lock and mesh as the build writes them beside zav.
        ::setenv(zav_worker::M05_RESOURCES_VARIABLE, ZAV_BINARY_DIR "/resources/m05", 1);
    }
    void TearDown() override {
        ::unsetenv(zav_worker::M05_RESOURCES_VARIABLE);
        fs::remove_all(dir_);
    }
    int run_child(const ojson& request) {
        zav_worker::m05_child::atomic_write_json(dir_ / "request.json", request);
        return zav_worker::m05_child::m05_child_main({"zav_worker.m05_child", (dir_ / "request.json").string()});
    }
    fs::path dir_;
};

}  // namespace

TEST_F(M05Child, AnalysesAVideoWithAudioIntoTheAttemptFolder) {
    std::ostringstream cmd;
    cmd << ZAV_LIP_FACE_RENDER << " --width 320 --height 240 --fps 30 --seconds 1.5 --wav " << (dir_ / "a.wav")
        << " --rate 16000 --audio-start 0.25 | ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt rgb24 "
        << "-s 320x240 -r 30 -i - -itsoffset 0.25 -i " << (dir_ / "a.wav")
        << " -c:v libx264 -pix_fmt yuv420p -c:a aac -movie_timescale 16000 " << (dir_ / "input.MOV");
    ASSERT_EQ(std::system(cmd.str().c_str()), 0);
    ASSERT_EQ(run_child({{"input", "input.MOV"},
                         {"original_name", "说话人.mov"},
                         {"input_asset", {{"id", "a1"}, {"name", "说话人.mov"}}},
                         {"config", {{"filter_enabled", true}, {"cutoff_hz", 12.0}, {"animation", "none"}}}}),
              0);
    const ojson response = read(dir_ / "response.json");
    ASSERT_TRUE(response["success"].get<bool>()) << response.dump();
    EXPECT_EQ(response["frames"], 45);
    EXPECT_EQ(response["files"], ojson::array({"frames.jsonl", "audio_recording.wav", "audio-timing.jsonl",
                                               "measurements.csv", "legacy-compatibility.csv", "preview.json",
                                               "audio_recording.lip.json", "manifest.json"}));
    const ojson manifest = read(dir_ / "results" / "manifest.json");
    EXPECT_EQ(manifest["schema"], "m05-result/1");
    EXPECT_EQ(manifest["input_name"], "说话人.mov");
    EXPECT_EQ(manifest["config"]["cutoff_hz"], 12.0);
    // The tracker ran as its lock pins it: the mesh's digest and the versions.
    EXPECT_EQ(manifest["model_hashes"],
              ojson({{"metric-spec.json", zav_worker::sha256_file(ZAV_BINARY_DIR "/resources/m05/metric-spec.json")}}));
    EXPECT_EQ(manifest["runtime"], zav_worker::installed_video_runtime());
    EXPECT_TRUE(manifest["audio"]["present"].get<bool>());
    EXPECT_EQ(manifest["audio"]["sample_rate"], 16000);
    EXPECT_TRUE(manifest["offset_suggestion"]["available"].get<bool>());
    EXPECT_FALSE(manifest["offset_suggestion"]["applied"].get<bool>());
    ASSERT_EQ(manifest["files"].size(), 7U);
    for (const ojson& f : manifest["files"]) {
        const fs::path p = dir_ / "results" / f["name"].get<std::string>();
        EXPECT_EQ(f["bytes"], fs::file_size(p));
        EXPECT_EQ(f["sha256"], zav_worker::sha256_file(p));
    }
    const ojson status = read(dir_ / "status.json");
    EXPECT_EQ(status["frames"], 40);  // the last multiple of ten
    EXPECT_FALSE(fs::exists(dir_ / "status.next"));
    // The preview embeds the metadata with the audio and the suggestion.
    EXPECT_EQ(read(dir_ / "results" / "preview.json")["metadata"]["offset_suggestion"], manifest["offset_suggestion"]);
}

TEST_F(M05Child, FailuresAreAnsweredNotRaised) {
    {
        std::ofstream junk(dir_ / "input.mp4", std::ios::binary);
        junk << "not a video at all";
    }
    ASSERT_EQ(run_child({{"input", "input.mp4"}, {"config", {{"filter_enabled", true}, {"cutoff_hz", 15.0}}}}), 0);
    EXPECT_EQ(read(dir_ / "response.json"),
              (ojson{{"success", false}, {"error", "no_video_stream"}, {"type", "M05Failure"}}));
    // The results folder of an earlier run is never reused.
    ASSERT_EQ(run_child({{"input", "input.mp4"}}), 0);
    EXPECT_EQ(read(dir_ / "response.json")["error"], "results_exist");
    fs::remove_all(dir_ / "results");
    ASSERT_EQ(run_child({{"input", "../elsewhere.mp4"}}), 0);
    EXPECT_EQ(read(dir_ / "response.json")["error"], "invalid_request");
    fs::remove_all(dir_ / "results");
    ASSERT_EQ(run_child({{"input", "input.mp4"}, {"config", {{"cutoff_hz", 0.5}}}}), 0);
    EXPECT_EQ(read(dir_ / "response.json"),
              (ojson{{"success", false}, {"error", "invalid_lip_filter"}, {"type", "ValueError"}}));
    // A lock that pins another tracker version stops the child before the video is read.
    fs::remove_all(dir_ / "results");
    const fs::path other = dir_ / "resources";
    fs::create_directories(other);
    zav_worker::write_tracker_resources(other, zav_worker::SyntheticFaceTracker());
    ojson lock = read(other / "legacy-runtime.json");
    lock["versions"]["zav-synthetic-face"] = "0";
    std::ofstream(other / "legacy-runtime.json", std::ios::trunc) << lock.dump();
    ::setenv(zav_worker::M05_RESOURCES_VARIABLE, other.c_str(), 1);
    ASSERT_EQ(run_child({{"input", "input.mp4"}}), 0);
    EXPECT_EQ(read(dir_ / "response.json")["error"], "legacy_runtime_version_mismatch");
    EXPECT_FALSE(fs::exists(dir_ / "results" / "frames.jsonl"));
    EXPECT_TRUE(zav_worker::is_worker_module(zav_worker::m05_child::MODULE));
}
