// The video export session: its settings, packet intake and budgets, the
// completeness checks before anything is written, and the WebM publication
// (the target replaced in one rename, nothing left behind on failure).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "encoded_packets.h"
#include "zav_worker/vocal_video.h"

namespace fs = std::filesystem;
namespace vv = zav_worker::vocal_video;
using json = nlohmann::json;
using namespace vocal_video_test;

namespace {


// Sizes and rate are taken as json, so that a case can pass a boolean or a fraction where a whole
// number belongs.
json settings(double duration, json width = 640, json height = 360, json fps = 30) {
    return {{"width", width}, {"height", height}, {"fps", fps}, {"duration", duration}};
}

// Only VideoError is turned into its text; another exception leaves the helper and fails the test.
// A step that passes returns a text that no expected message equals.
std::string failure(const std::function<void()>& step) {
    try {
        step();
    } catch (const vv::VideoError& e) {
        return e.what();
    }
    return "(no failure)";
}

std::string head(int channels) {
    std::string h = "OpusHead";
    for (int v : {1, channels, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0}) h.push_back(static_cast<char>(v));
    return h;
}

// Synthetic packets: `frames` video frames at their exact times (the first
// a key frame) and 20 ms audio packets up to `audio_end_us`.
std::vector<vv::Packet> synthetic(int frames, std::int64_t audio_end_us, bool first_key = true) {
    std::vector<vv::Packet> out;
    // Adding 1 before dividing by 3 rounds to the nearest microsecond: frame 1 is 100,001 / 3 =
    // 33,333 and frame 2 is 200,001 / 3 = 66,667. The frames come first in the list, so an index
    // below the frame count is the frame's number.
    for (int i = 0; i < frames; ++i)
        out.push_back({1, (i * 100'000LL + 1) / 3, 33'333, i == 0 && first_key, "frame"});
    // The last packet is cut to end exactly at audio_end_us: an end of 4,998,999 gives a last
    // packet at 4,980,000 lasting 18,999. An end of 0 gives no audio.
    for (std::int64_t t = 0; t < audio_end_us; t += 20'000)
        out.push_back({2, t, std::min<std::int64_t>(20'000, audio_end_us - t), true, "sound"});
    return out;
}

void feed(vv::VideoSession& session, const std::vector<vv::Packet>& packets, const std::string& opus) {
    for (const json& batch : batches(packets, opus)) session.append(batch);
}

}  // namespace

TEST(VideoSession, RefusesSettingsOutsideTheirRanges) {
    Folder dir("zav-video-session-");
    const fs::path target = dir.path / "a.webm";
    struct Case {
        json settings;
        fs::path target;
        std::string text;
    };
    // Each case departs from valid settings in one value, past its bound or of the wrong kind, so
    // the message can be put down to that value.
    const std::vector<Case> cases{
        {settings(5, 63), target, "不支持的视频尺寸或帧率"},
        {settings(5, 640, 1081), target, "不支持的视频尺寸或帧率"},
        {settings(5, true), target, "不支持的视频尺寸或帧率"},
        {settings(5, 640.5), target, "不支持的视频尺寸或帧率"},
        {settings(5, 640, 360, 25), target, "不支持的视频尺寸或帧率"},
        {settings(0.049), target, "视频时长应为 0.05–60 秒"},
        {settings(60.001), target, "视频时长应为 0.05–60 秒"},
        {{{"width", 640}, {"height", 360}, {"fps", 30}, {"duration", true}}, target, "视频时长应为 0.05–60 秒"},
        {settings(5), dir.path / "a.mkv", "视频扩展名应为 .mp4 或 .webm"},
        {settings(5), dir.path / "a", "视频扩展名应为 .mp4 或 .webm"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure([&] { vv::VideoSession(c.target, c.settings); }), c.text) << c.settings.dump();
    try {
        vv::VideoSession(target, settings(61));
    } catch (const vv::VideoError& e) {
        // Besides its text the error carries a message key with values to fill in; the maximum is
        // the string 60, not a number.
        EXPECT_EQ(e.display(), (json{{"key", "native.errors.vocalWeb.videoDurationRange"}, {"values", {{"maximum", "60"}}}}));
    }
    // Any letter case of the extension; 64 × 64 and 1920 × 1080 are the bounds.
    EXPECT_NO_THROW(vv::VideoSession(dir.path / "A.WEBM", settings(0.05, 64, 64)));
    EXPECT_NO_THROW(vv::VideoSession(dir.path / "a.Mp4", settings(60, 1920, 1080)));
    // For .mp4, a transcoder path where nothing exists is refused when the session is made, before
    // any packet is taken.
    EXPECT_EQ(failure([&] {
                  vv::VideoSession(dir.path / "a.mp4", settings(5), std::nullopt, {.transcoder = dir.path / "none"});
              }),
              "MP4 编码运行环境不可用，请通过统一工作台入口启动");
    const vv::VideoSession a(target, settings(5)), b(target, settings(5));
    EXPECT_EQ(a.id().size(), 32u);
    EXPECT_EQ(a.id().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.id(), b.id());
    // The duration is snapped to whole 48 kHz samples.
    EXPECT_EQ(vv::VideoSession(target, settings(1.0 / 3)).duration(), 16000.0 / 48000);
}

TEST(VideoSession, ABatchIsTakenWholeOrNotAtAll) {
    Folder dir("zav-video-session-");
    vv::VideoSession session(dir.path / "a.webm", settings(5));
    const vv::Packet good{1, 0, 0, true, "x"};
    json batch = {{"packets", json::array()}};
    for (int i = 0; i < 101; ++i) batch["packets"].push_back(packet_json(good));
    EXPECT_EQ(failure([&] { session.append(batch); }), "无效的视频数据批次");
    EXPECT_EQ(failure([&] { session.append({{"packets", json::array()}}); }), "无效的视频数据批次");
    EXPECT_EQ(failure([&] { session.append({{"packets", "x"}}); }), "无效的视频数据批次");

    // The bad packet sits between two good ones, so a session that stored packets while checking
    // would keep the first. The count of 3 after the later valid batch shows that none of the
    // refused batches left anything behind.
    const auto with = [&](const std::function<void(json&)>& change) {
        json bad = packet_json(good);
        change(bad);
        return json{{"packets", {packet_json(good), bad, packet_json(good)}}};
    };
    struct Case {
        std::function<void(json&)> change;
        std::string text;
    };
    // For 5 s the timestamps may run 50 ms past either end, from −50,000 to 5,050,000 µs, and a
    // duration from 0 to 100,000 µs. The good data is eA== in Base64; without the padding or with
    // a space inside it is refused.
    const std::vector<Case> cases{
        {[](json& p) { p["track"] = 3; }, "无效的编码时间戳"},
        {[](json& p) { p["track"] = true; }, "无效的编码时间戳"},
        {[](json& p) { p["timestamp"] = -50'001; }, "无效的编码时间戳"},
        {[](json& p) { p["timestamp"] = 5'050'001; }, "无效的编码时间戳"},
        {[](json& p) { p["timestamp"] = 1.5; }, "无效的编码时间戳"},
        {[](json& p) { p["duration"] = 100'001; }, "无效的编码时间戳"},
        {[](json& p) { p["duration"] = -1; }, "无效的编码时间戳"},
        {[](json& p) { p["data"] = ""; }, "编码帧超过容量"},
        {[](json& p) { p["data"] = "eA"; }, "无效的 Base64 数据"},
        {[](json& p) { p["data"] = "e A=="; }, "无效的 Base64 数据"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure([&] { session.append(with(c.change)); }), c.text);
    // The bounds themselves are taken, and so is a packet with no duration field.
    json edges = with([](json& p) { p["timestamp"] = 5'050'000; });
    edges["packets"][0]["timestamp"] = -50'000;
    edges["packets"][0].erase("duration");
    edges["packets"][1]["duration"] = 100'000;
    EXPECT_EQ(session.append(edges), (json{{"received", 3}}));

    json header = {{"packets", {packet_json(good)}}, {"opus", "T3B1c0hlYWQ="}};  // "OpusHead" only: taken
    EXPECT_EQ(session.append(header)["received"], 4);
    header["opus"] = "T3B1c0hlYWE=";  // "OpusHeaa"
    EXPECT_EQ(failure([&] { session.append(header); }), "无效的音频编码描述");
    // The refused header batch added nothing, so the count goes from 4 to 5. Repeated packets with
    // the same time are taken here: the intake does not refuse duplicates.
    EXPECT_EQ(session.append({{"packets", {packet_json(good)}}})["received"], 5);
}

TEST(VideoSession, PacketAndByteBudgets) {
    Folder dir("zav-video-session-");
    // 0.05 s: ceil(0.05 × 80) + 10 = 14 packets.
    vv::VideoSession small(dir.path / "a.webm", settings(0.05));
    json batch = {{"packets", json::array()}};
    for (int i = 0; i < 14; ++i) batch["packets"].push_back(packet_json({2, 0, 0, false, "x"}));
    EXPECT_EQ(small.append(batch)["received"], 14);
    EXPECT_EQ(failure([&] { small.append({{"packets", {packet_json({2, 0, 0, false, "x"})}}}); }), "视频超过导出容量");

    // Two limits are met here: 2,000,000 bytes is the largest packet, and 32 of them, 64,000,000
    // bytes together, still fit while the 33rd does not. For 60 s the packet budget is 60 × 80 +
    // 10 = 4810, so it is the bytes that stop it.
    vv::VideoSession big(dir.path / "b.webm", settings(60));
    const json huge = packet_json({1, 0, 0, true, std::string(2'000'000, 'v')});
    const json too_big = packet_json({1, 0, 0, true, std::string(2'000'001, 'v')});
    EXPECT_EQ(failure([&] { big.append({{"packets", {too_big}}}); }), "编码帧超过容量");
    json many = {{"packets", json::array()}};
    for (int i = 0; i < 32; ++i) many["packets"].push_back(huge);
    EXPECT_EQ(big.append(many)["received"], 32);
    EXPECT_EQ(failure([&] { big.append({{"packets", {huge}}}); }), "视频超过导出容量");
}

TEST(VideoSession, FinishChecksEveryFrameAndTheSoundBeforeWriting) {
    Folder dir("zav-video-session-");
    const fs::path target = dir.path / "a.webm";
    std::ofstream(target) << "old";
    const std::string mono = head(1);
    struct Case {
        std::vector<vv::Packet> packets;
        std::string opus;
        std::string text;
    };
    // Frame 70 belongs at 2,333,333 µs; being 2 µs off is one more than the check allows.
    auto shifted = synthetic(150, 5'000'000);
    shifted[70].timestamp += 2;
    // 5 s need 150 frames, so 149 and 151 are both wrong; the extra frame at 5,000,000 µs still
    // passes the intake. Sound may end up to 1 ms early, and 4,998,999 falls 1 µs short of that.
    const std::vector<Case> cases{
        {synthetic(149, 5'000'000), mono, "视频帧不完整，未覆盖目标文件"},
        {synthetic(151, 5'000'000), mono, "视频帧不完整，未覆盖目标文件"},
        {synthetic(150, 5'000'000, false), mono, "视频帧不完整，未覆盖目标文件"},
        {shifted, mono, "视频帧不完整，未覆盖目标文件"},
        {synthetic(150, 4'998'999), mono, "音频数据不完整，未覆盖目标文件"},
        {synthetic(150, 0), mono, "音频数据不完整，未覆盖目标文件"},
        {synthetic(150, 5'000'000), "", "音频数据不完整，未覆盖目标文件"},
        // A stereo header passes the intake but not the writer.
        {synthetic(150, 5'000'000), head(2), "无效的 Opus 声道描述"},
    };
    // A refused finish leaves the session open, the old file as it was and no temporary file
    // beside it.
    for (const Case& c : cases) {
        vv::VideoSession session(target, settings(5));
        feed(session, c.packets, c.opus);
        EXPECT_EQ(failure([&] { session.finish(); }), c.text);
        EXPECT_FALSE(session.closed());
        EXPECT_EQ(read(target), "old");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"a.webm"});
    }
    // Frames within 1 µs of their times and audio ending 1 ms early are accepted.
    auto close = synthetic(150, 4'999'000);
    close[1].timestamp += 1;
    close[2].timestamp -= 1;
    vv::VideoSession session(target, settings(5));
    feed(session, close, mono);
    const json saved = session.finish();
    EXPECT_EQ(saved["frames"], 150);
    EXPECT_EQ(saved["name"], "a.webm");
    EXPECT_EQ(saved["saved"], true);
    EXPECT_EQ(saved["duration"], 5.0);
    EXPECT_EQ(saved["bytes"], fs::file_size(target));
    EXPECT_EQ(read(target).substr(0, 4), "\x1A\x45\xDF\xA3");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.webm"});
    EXPECT_TRUE(session.closed());
    // After a successful finish the session takes neither a second finish nor more packets.
    EXPECT_EQ(failure([&] { session.finish(); }), "视频导出会话已结束");
    EXPECT_EQ(failure([&] { session.append({{"packets", {packet_json(close[0])}}}); }), "视频导出会话已结束");
}

TEST(VideoSession, ShortestVideoHasTwoFramesAndACancelledSessionWritesNothing) {
    Folder dir("zav-video-session-");
    const Encoded encoded = encode_packets(320, 240, 0.05);
    ASSERT_EQ(encoded.video.size(), 2u);
    std::vector<vv::Packet> all = encoded.video;
    all.insert(all.end(), encoded.audio.begin(), encoded.audio.end());
    vv::VideoSession session(dir.path / "short.webm", settings(0.05, 320, 240));
    feed(session, all, encoded.opus_head);
    EXPECT_EQ(session.finish()["frames"], 2);
    EXPECT_EQ(run("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 '" +
                  (dir.path / "short.webm").string() + "'"),
              "2\n");

    // This session gets the same complete packets, so it could have been finished; only the cancel
    // keeps the file from appearing.
    vv::VideoSession cancelled(dir.path / "gone.webm", settings(0.05, 320, 240));
    feed(cancelled, all, encoded.opus_head);
    EXPECT_EQ(cancelled.cancel(), (json{{"cancelled", true}}));
    EXPECT_EQ(failure([&] { cancelled.finish(); }), "视频导出会话已结束");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"short.webm"});
}

TEST(VideoSession, FortySecondsWithOneKeyFramePlayToTheEnd) {
    Folder dir("zav-video-session-");
    // A gop far above the 1200 frames leaves frame 0 as the only key frame, so new clusters cannot
    // wait for one, while the times go past the 32,767 ms a signed 16-bit block time can hold.
    const Encoded encoded = encode_packets(160, 120, 40.0, 100'000);
    ASSERT_EQ(encoded.video.size(), 1200u);
    ASSERT_TRUE(encoded.video[0].key);
    for (std::size_t i = 1; i < encoded.video.size(); ++i) ASSERT_FALSE(encoded.video[i].key);
    std::vector<vv::Packet> all = encoded.video;
    all.insert(all.end(), encoded.audio.begin(), encoded.audio.end());
    vv::VideoSession session(dir.path / "long.webm", settings(40, 160, 120));
    feed(session, all, encoded.opus_head);
    session.finish();
    const std::string file = (dir.path / "long.webm").string();
    const std::string last = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" + file +
                                 "' | tail -n 1");
    // Times in the file are whole milliseconds, so a frame may be off by up to 0.5 ms; the last
    // one, due at 39.9667 s, reads as 39.967.
    EXPECT_NEAR(std::stod(last), 1199 / 30.0, 0.0006);
    // framemd5 prints one line for each decoded frame, under header lines that start with #.
    // Errors are merged into the same stream, so they would change the count too.
    const std::string count = run("ffmpeg -v error -i '" + file + "' -map 0:v -f framemd5 - 2>&1 | grep -vc '^#'");
    EXPECT_EQ(count, "1200\n");
}
