// The MP4 transcoder's child entry run in this process: failures answered
// in its response file, an existing target left alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "encoded_packets.h"
#include "zav_worker/vocal_mp4.h"
#include "zav_worker/vocal_video.h"

namespace fs = std::filesystem;
namespace vv = zav_worker::vocal_video;
using json = nlohmann::json;
using namespace vocal_video_test;

namespace {

}  // namespace

TEST(Mp4Transcoder, ChildAnswersFailuresInItsResponseFile) {
    Folder dir("zav-video-transcoder-");
    const Encoded encoded = encode_packets(640, 360, 5.0);
    // A WebM whose sound stops at 4 s of 5.
    std::vector<vv::Packet> packets = encoded.video;
    for (const vv::Packet& p : encoded.audio)
        if (p.timestamp < 4'000'000) packets.push_back(p);
    std::ofstream(dir.path / "in.webm", std::ios::binary) << vv::webm(640, 360, 30, 5.0, packets, encoded.opus_head);
    const auto request = [&](const fs::path& target) {
        std::ofstream(dir.path / "request.json")
            << json{{"source", (dir.path / "in.webm").string()}, {"target", target.string()},
                    {"config", {{"width", 640}, {"height", 360}, {"duration", 5.0}}}}
                   .dump();
        return zav_worker::vocal_mp4::vocal_mp4_main({"zav_worker.vocal_mp4", (dir.path / "request.json").string()});
    };
    EXPECT_EQ(request(dir.path / "out.mp4"), 0);
    EXPECT_EQ(json::parse(read(dir.path / "response.json")),
              (json{{"ok", false}, {"error", "MP4 输入音视频时长不完整"}}));
    // An existing target fails at once and stays as it was.
    std::ofstream(dir.path / "taken.mp4") << "mine";
    EXPECT_EQ(request(dir.path / "taken.mp4"), 0);
    EXPECT_EQ(json::parse(read(dir.path / "response.json"))["ok"], false);
    EXPECT_EQ(read(dir.path / "taken.mp4"), "mine");
    // An unreadable request: a failure status and no response.
    fs::remove(dir.path / "response.json");
    std::ofstream(dir.path / "request.json") << "{";
    EXPECT_EQ(zav_worker::vocal_mp4::vocal_mp4_main({"zav_worker.vocal_mp4", (dir.path / "request.json").string()}), 1);
    EXPECT_FALSE(fs::exists(dir.path / "response.json"));
}
