// The lip video analysis on real videos made by our test-face renderer and
// ffmpeg, read back independently with ffprobe; the audio export on real
// audio streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/lip/alignment.h"
#include "zav_worker/m05_audio.h"
#include "zav_worker/m05_video.h"

namespace fs = std::filesystem;
namespace lip = phonetic_core::lip;
using zav_worker::M05Failure;
using zav_worker::Rational;
using ojson = nlohmann::ordered_json;

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    std::array<char, 65536> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int rc = pclose(p);
    if (rc != 0) throw std::runtime_error("failed (" + std::to_string(rc) + "): " + command);
    return out;
}

class M05Video : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-m05-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A test-face video: `extra` are ffmpeg output options, `audio_start` < 0 for none.
    fs::path video(const std::string& name, int w, int h, double seconds, double audio_start = -1.0,
                   const std::string& extra = "-c:v libx264 -pix_fmt yuv420p -crf 12", double delay = 0.1) {
        const fs::path out = dir_ / name;
        std::ostringstream cmd;
        cmd << ZAV_LIP_FACE_RENDER << " --width " << w << " --height " << h << " --fps 30 --seconds " << seconds;
        if (audio_start >= 0) {
            cmd << " --wav " << (dir_ / (name + ".wav")) << " --rate 48000 --audio-start " << audio_start
                << " --delay " << delay;
        }
        cmd << " | ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt rgb24 -s " << w << "x" << h
            << " -r 30 -i -";
        // A movie time scale of the audio rate keeps the audio's edit list exact.
        if (audio_start >= 0) {
            cmd << " -itsoffset " << audio_start << " -i " << (dir_ / (name + ".wav"))
                << " -c:a aac -movie_timescale 48000";
        }
        cmd << " " << extra << " " << out;
        run(cmd.str());
        return out;
    }

    struct Analysis {
        ojson meta;
        std::vector<ojson> rows;
    };
    Analysis analyze(const fs::path& input, const zav_worker::VideoLimits& limits = {},
                     const lip::LipConfig& config = lip::LipConfig(),
                     const std::function<void(const zav_worker::VideoProgress&)>& progress = {}) {
        const fs::path frames = dir_ / "frames.jsonl";
        fs::remove(frames);
        Analysis a;
        {
            std::ofstream out(frames, std::ios::binary);
            zav_worker::JsonLinesSink sink(out, zav_worker::M05_CHILD_OUTPUT_BYTES);
            zav_worker::SyntheticFaceTracker tracker;
            a.meta = zav_worker::analyze_video(input, sink, config, tracker, limits, {}, progress);
        }
        std::ifstream in(frames);
        for (std::string line; std::getline(in, line);) a.rows.push_back(ojson::parse(line));
        return a;
    }
    std::string failure(const fs::path& input, const zav_worker::VideoLimits& limits = {}) {
        try {
            analyze(input, limits);
        } catch (const M05Failure& e) {
            return e.what();
        }
        return "(succeeded)";
    }

    fs::path dir_;
};

// ffprobe's presentation times of a stream as exact rationals.
std::vector<Rational> probe_times(const fs::path& file, const char* stream) {
    const ojson j = ojson::parse(run(std::string("ffprobe -v error -select_streams ") + stream +
                                     " -show_entries frame=pts:stream=time_base -of json " + file.string()));
    const std::string tb = j["streams"][0]["time_base"];
    const auto slash = tb.find('/');
    const Rational base(std::stoll(tb.substr(0, slash)), std::stoll(tb.substr(slash + 1)));
    std::vector<Rational> out;
    for (const auto& f : j["frames"]) out.push_back(Rational(f["pts"].get<long long>()) * base);
    return out;
}

// Writes the 3 x 3 matrix of the (only) track header of an MP4 file.
void set_track_matrix(const fs::path& file, const std::array<std::int32_t, 9>& m) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto at = bytes.find("tkhd");
    ASSERT_NE(at, std::string::npos);
    const std::size_t matrix = at + (bytes[at + 4] == 1 ? 56 : 44);
    for (std::size_t i = 0; i < 9; ++i) {
        const auto v = static_cast<std::uint32_t>(m[i]);
        for (int b = 0; b < 4; ++b) bytes[matrix + 4 * i + b] = static_cast<char>((v >> (8 * (3 - b))) & 0xFF);
    }
    f.seekp(0);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(M05Clock, RationalsRoundToNearestEven) {
    EXPECT_EQ(zav_worker::rational_to_double(Rational(1, 10)), 0.1);
    EXPECT_EQ(zav_worker::rational_to_double(Rational(-1001, 30000)), -1001.0 / 30000.0);
    EXPECT_EQ(zav_worker::rational_to_double(Rational(3)), 3.0);
    // 2^53 + 1 lies halfway between two doubles: ties go to the even one.
    const Rational halfway(boost::multiprecision::cpp_int(1) << 53 | 1);
    EXPECT_EQ(zav_worker::rational_to_double(halfway), 9007199254740992.0);
    const Rational above((boost::multiprecision::cpp_int(1) << 53 | 1) * 4 + 1, 4);
    EXPECT_EQ(zav_worker::rational_to_double(above), 9007199254740994.0);
}

TEST_F(M05Video, MainPathTimesGeometryAudioAndOffset) {
    const fs::path input = video("speaker.mp4", 640, 480, 2.0, 0.5);
    const Analysis a = analyze(input);
    ASSERT_EQ(a.rows.size(), 60U);
    const auto video_t = probe_times(input, "v:0");
    const auto audio_t = probe_times(input, "a:0");
    ASSERT_EQ(video_t.size(), 60U);
    ASSERT_FALSE(audio_t.empty());
    for (std::size_t i = 0; i < 60; ++i) {
        EXPECT_EQ(a.rows[i]["index"], i);
        EXPECT_EQ(a.rows[i]["time_s"].get<double>(), zav_worker::rational_to_double(video_t[i] - audio_t[0])) << i;
    }
    // The audio was placed 0.5 s after the video; its first decoded frame is
    // the AAC encoder's priming frame of 1024 samples before that.
    EXPECT_EQ(a.rows[0]["time_s"].get<double>(), -(0.5 - 1024.0 / 48000));
    EXPECT_EQ(a.meta["timing"]["anchor_s"], a.meta["timing"]["audio_decoded_start_s"]);
    EXPECT_EQ(a.meta["backend"], "zav-synthetic-face/1");
    EXPECT_EQ(a.meta["validity"]["detected"], 60);
    EXPECT_EQ(a.meta["timing"]["decoded_frames"], 60);
    EXPECT_NEAR(a.meta["timing"]["decoded_observed_fps"].get<double>(), 30.0, 1e-9);

    // The measured inner-lip opening follows the drawn one within 1 px.
    int open_frames = 0;
    for (const ojson& row : a.rows) {
        const double t = row["media_time_s"].get<double>();
        const ojson pose = ojson::parse(run(std::string(ZAV_LIP_FACE_RENDER) + " --width 640 --height 480 --pose " +
                                            std::to_string(t)));
        ASSERT_TRUE(row["detected"].get<bool>()) << t;
        const double measured = row["raw_metrics"]["open_px"];
        EXPECT_NEAR(measured, pose["inner_h"].get<double>(), 1.0) << t;
        EXPECT_NEAR(row["raw_metrics"]["outer_width_px"].get<double>(), pose["outer_w"].get<double>(), 1.5) << t;
        EXPECT_NEAR(row["raw_metrics"]["height_px"].get<double>(), pose["outer_h"].get<double>(), 1.5) << t;
        if (pose["inner_h"].get<int>() > 4) ++open_frames;
        EXPECT_EQ(row["width"], 640);
        EXPECT_EQ(row["display_rotation_degrees"], 0);
        EXPECT_TRUE(row["display_matrix"].is_null());
    }
    EXPECT_GT(open_frames, 10);

    // The audio: sample 0 at the anchor; then the offset suggestion.
    const auto audio = zav_worker::extract_audio(input, dir_);
    EXPECT_EQ(audio.summary["first_decoded_pts_s"], a.meta["timing"]["anchor_s"]);
    EXPECT_EQ(audio.summary["inserted_silence_samples"], 0);
    std::ifstream wav(dir_ / "audio_recording.wav", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 44U);
    std::vector<float> x;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        x.push_back(static_cast<float>(static_cast<std::int16_t>((static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                                                 static_cast<unsigned char>(bytes[i]))) /
                    32768.0F);
    }
    std::vector<double> times, open;
    for (const ojson& row : a.rows) {
        times.push_back(row["time_s"]);
        open.push_back(row["metrics"]["open"].is_null() ? NAN : row["metrics"]["open"].get<double>());
    }
    // The stabilised opening lags the drawn one by about 10 ms (the filter's
    // 15 Hz cut-off at 30 frames/s); the raw opening gives the drawn lead.
    EXPECT_NEAR(lip::estimate_lip_audio_offset_seconds(x, 48000.0, times, open), 0.09, 0.0051);
    const Analysis raw = analyze(input, {}, lip::LipConfig(false));
    std::vector<double> raw_open;
    for (const ojson& row : raw.rows) raw_open.push_back(row["metrics"]["open"].get<double>());
    EXPECT_NEAR(lip::estimate_lip_audio_offset_seconds(x, 48000.0, times, raw_open), 0.1, 0.0051);
}

TEST_F(M05Video, NoAudioOneFrameProgressAndBudgets) {
    const fs::path input = video("silent.mp4", 320, 240, 1.0);
    std::vector<long long> reported;
    const Analysis a = analyze(input, {}, lip::LipConfig(), [&](const zav_worker::VideoProgress& p) {
        reported.push_back(p.frames);
    });
    ASSERT_EQ(a.rows.size(), 30U);
    EXPECT_EQ(a.rows[0]["time_s"].get<double>(), 0.0);
    EXPECT_TRUE(a.meta["timing"]["audio_decoded_start_s"].is_null());
    EXPECT_EQ(reported, (std::vector<long long>{10, 20, 30}));

    zav_worker::VideoLimits exact;
    exact.max_frames = 30;
    EXPECT_EQ(analyze(input, exact).rows.size(), 30U);
    exact.max_frames = 29;
    EXPECT_EQ(failure(input, exact), "frame_budget_exceeded");
    EXPECT_EQ(fs::file_size(dir_ / "frames.jsonl") > 0, true);  // the rows before stay

    const fs::path one = video("one.mp4", 320, 240, 1.0 / 30);
    const Analysis b = analyze(one);
    ASSERT_EQ(b.rows.size(), 1U);
    EXPECT_TRUE(b.meta["timing"]["decoded_observed_fps"].is_null());

    // The sink stops before the row that would pass its limit.
    std::ostringstream out;
    zav_worker::JsonLinesSink sink(out, 30);
    sink.write(ojson{{"a", 1}});
    EXPECT_THROW(sink.write(ojson{{"b", std::string(40, 'x')}}), M05Failure);
    EXPECT_EQ(out.str(), "{\"a\":1}\n");
    EXPECT_EQ(sink.written(), 8);
}

TEST_F(M05Video, CodecCases) {
    // A display matrix turning the picture by -90 degrees (a phone held
    // upright): rotation 270, sizes swapped. ffmpeg 5.1 cannot set one, so
    // the track header's matrix is written into the file.
    const fs::path turned = video("turned.mp4", 320, 240, 0.2, -1.0, "-c:v libx264 -pix_fmt yuv420p");
    set_track_matrix(turned, {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000});
    const Analysis r = analyze(turned);
    ASSERT_FALSE(r.rows.empty());
    EXPECT_EQ(r.rows[0]["display_rotation_degrees"], 270);
    EXPECT_EQ(r.rows[0]["width"], 240);
    EXPECT_EQ(r.rows[0]["height"], 320);
    EXPECT_EQ(r.rows[0]["coded_width"], 320);
    EXPECT_EQ(r.rows[0]["display_matrix"].size(), 9U);
    EXPECT_TRUE(r.meta["coordinates"]["rotation_applied"].get<bool>());
    const fs::path mirrored = video("mirrored.mp4", 320, 240, 0.1, -1.0, "-c:v libx264 -pix_fmt yuv420p");
    set_track_matrix(mirrored, {-0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000});
    EXPECT_EQ(failure(mirrored), "unsupported_display_reflection");

    // 1920 x 1080 passes the pixel limit, 1920 x 1088 does not.
    EXPECT_EQ(analyze(video("hd.mkv", 1920, 1080, 1.0 / 30, -1.0, "-c:v ffv1")).rows.size(), 1U);
    EXPECT_EQ(failure(video("tall.mkv", 1920, 1088, 1.0 / 30, -1.0, "-c:v ffv1")), "resolution_budget_exceeded");

    // Two frames at the same presentation time.
    EXPECT_EQ(failure(video("same.mkv", 160, 120, 0.2, -1.0,
                            "-c:v ffv1 -fps_mode passthrough -vf setpts='floor(N/2)/(30*TB)'")),
              "nonmonotonic_decoded_pts");

    // No video stream at all.
    const fs::path audio_only = dir_ / "tone.m4a";
    run("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=300:r=48000:d=1 -c:a aac " + audio_only.string());
    EXPECT_EQ(failure(audio_only), "no_video_stream");
    EXPECT_EQ(failure(dir_ / "missing.mp4"), "input_budget_exceeded");

    // A picture that is not a test face: no face, never an invented one.
    const fs::path noise = dir_ / "noise.mkv";
    run("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=s=320x240:r=30:d=0.2 -c:v ffv1 " + noise.string());
    const Analysis n = analyze(noise);
    ASSERT_EQ(n.rows.size(), 6U);
    for (const ojson& row : n.rows) {
        EXPECT_FALSE(row["detected"].get<bool>());
        EXPECT_EQ(row["reason"], "face_not_detected");
        EXPECT_TRUE(row["metrics"].is_null());
    }
}

TEST_F(M05Video, VideosLongerThanTheMediaBoundAreRefusedBeforeTheirFramesAreDecoded) {
    const double bound = zav_worker::M05_MAX_MEDIA_SECONDS;
    auto grey = [&](const char* name, double seconds, const std::string& output) {
        const fs::path out = dir_ / name;
        std::ostringstream cmd;
        cmd << "ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=gray:s=64x64:r=1:d=" << seconds
            << " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " << output << " > " << out;
        run(cmd.str());
        return out;
    };
    // Two hours of a tiny picture: refused from its header, not one row.
    EXPECT_EQ(failure(grey("two-hours.mp4", 7200, "-f mp4 -movflags frag_keyframe+empty_moov -")),
              "duration_budget_exceeded");
    EXPECT_EQ(fs::file_size(dir_ / "frames.jsonl"), 0U);
    // Exactly the bound passes.
    EXPECT_EQ(analyze(grey("bound.mkv", bound, "-f matroska -")).rows.size(), static_cast<std::size_t>(bound));
    // A stream whose header says nothing of its length is held to the bound
    // by its presentation times.
    // (Matroska written to a pipe cannot go back to write its duration.)
    const fs::path silent_header = grey("no-duration.mkv", bound + 2, "-f matroska -");
    EXPECT_EQ(failure(silent_header), "duration_budget_exceeded");
    std::ifstream rows(dir_ / "frames.jsonl");
    EXPECT_LE(std::count(std::istreambuf_iterator<char>(rows), std::istreambuf_iterator<char>(), '\n'),
              static_cast<long>(bound) + 1);
}

TEST_F(M05Video, DamagedFilesGetCodedRefusals) {
    const fs::path good = video("good.mp4", 320, 240, 1.0, 0.2);
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto write = [&](const char* name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return dir_ / name;
    };
    // Truncated at every quarter, and with flipped bytes all through: either
    // the frames that decode, or a refusal with a code; never a crash.
    std::vector<fs::path> damaged;
    for (int q = 1; q < 4; ++q) damaged.push_back(write(("cut" + std::to_string(q) + ".mp4").c_str(), bytes.substr(0, bytes.size() * q / 4)));
    std::string flipped = bytes;
    for (std::size_t i = 2000; i < flipped.size(); i += 997) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    damaged.push_back(write("flipped.mp4", flipped));
    for (const fs::path& p : damaged) {
        try {
            const Analysis a = analyze(p);
            EXPECT_LE(a.rows.size(), 30U) << p;
            for (std::size_t i = 1; i < a.rows.size(); ++i) {
                EXPECT_GT(a.rows[i]["time_s"].get<double>(), a.rows[i - 1]["time_s"].get<double>());
            }
        } catch (const M05Failure& e) {
            const std::string code = e.what();
            EXPECT_TRUE(code == "no_video_stream" || code == "empty_decoded_video" || code == "decode_failed" ||
                        code == "nonmonotonic_decoded_pts" || code == "missing_decoded_pts")
                << p << ": " << code;
        }
        const fs::path out = dir_ / ("audio-" + p.filename().string());
        fs::create_directories(out);
        try {
            zav_worker::extract_audio(p, out);
        } catch (const M05Failure& e) {
            EXPECT_EQ(std::string(e.what()).rfind("m05_", 0) == 0 || std::string(e.what()) == "decode_failed", true)
                << e.what();
        }
    }
    // A container whose header claims a picture of 65,535 x 240.
    const fs::path wide = video("wide.mkv", 320, 240, 0.1, -1.0, "-c:v ffv1");
    std::ifstream win(wide, std::ios::binary);
    std::string w((std::istreambuf_iterator<char>(win)), std::istreambuf_iterator<char>());
    const auto at = w.find(std::string("\xB0\x82\x01\x40", 4));  // PixelWidth 320
    ASSERT_NE(at, std::string::npos);
    w[at + 2] = static_cast<char>(0xFF);
    w[at + 3] = static_cast<char>(0xFF);
    EXPECT_EQ(failure(write("wide-claim.mkv", w)), "resolution_budget_exceeded");
}

TEST_F(M05Video, AudioClockPolicies) {
    // A 48 kHz stereo stream whose timestamps jump 1 s forward after 1 s.
    const fs::path jump = dir_ / "jump.nut";  // time base 1/48000
    run("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:r=48000:d=2 -ac 2 "
        "-af \"asetpts=PTS+if(gte(T\\,1)\\,1/TB\\,0)\" -c:a pcm_s16le " + jump.string());
    for (const char* policy : {"container_pts", "decoded_samples"}) {
        const fs::path out = dir_ / policy;
        fs::create_directories(out);
        const auto a = zav_worker::extract_audio(jump, out, {}, zav_worker::M05_AUDIO_MAX_BYTES, policy);
        const bool pts = std::string(policy) == "container_pts";
        EXPECT_EQ(a.summary["channels"], 2);
        EXPECT_EQ(a.summary["inserted_silence_samples"], pts ? 48000 : 0) << policy;
        EXPECT_EQ(a.summary["samples"], pts ? 144000 : 96000) << policy;
        EXPECT_EQ(a.summary["max_timestamp_residual_samples"], 48000) << policy;
        EXPECT_EQ(fs::file_size(out / "audio_recording.wav"), 44U + (pts ? 144000U : 96000U) * 4U);
    }
    // Contiguous timestamps at the sample rate's own time base: no silence, no residual.
    const fs::path plain = dir_ / "plain.wav";
    run("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:r=48000:d=1 -ac 2 " + plain.string());
    const fs::path out = dir_ / "plain";
    fs::create_directories(out);
    const auto p = zav_worker::extract_audio(plain, out);
    EXPECT_EQ(p.summary["inserted_silence_samples"], 0);
    EXPECT_EQ(p.summary["max_timestamp_residual_samples"], 0);
    EXPECT_EQ(p.summary["samples"], 48000);
    // Exactly the byte budget passes; one sample frame less fails.
    const fs::path again = dir_ / "again";
    fs::create_directories(again);
    EXPECT_NO_THROW(zav_worker::extract_audio(plain, again, {}, 44 + 48000 * 4));
    const fs::path short_dir = dir_ / "short";
    fs::create_directories(short_dir);
    try {
        zav_worker::extract_audio(plain, short_dir, {}, 44 + 48000 * 4 - 1);
        FAIL();
    } catch (const M05Failure& e) {
        EXPECT_STREQ(e.what(), "m05_audio_output_budget");
    }
    // Rates and channel counts outside the bounds.
    for (const char* spec : {"-f lavfi -i sine=r=6000:d=0.2", "-f lavfi -i sine=r=48000:d=0.2 -ac 6"}) {
        const fs::path bad = dir_ / "bad.wav";
        run(std::string("ffmpeg -nostdin -y -loglevel error ") + spec + " " + bad.string());
        const fs::path o = dir_ / "bad";
        fs::remove_all(o);
        fs::create_directories(o);
        try {
            zav_worker::extract_audio(bad, o);
            FAIL() << spec;
        } catch (const M05Failure& e) {
            EXPECT_STREQ(e.what(), "m05_audio_format_limit");
        }
    }
    // No audio stream: nothing written.
    const fs::path silent = video("mute.mkv", 160, 120, 0.1, -1.0, "-c:v ffv1");
    const fs::path o = dir_ / "mute";
    fs::create_directories(o);
    const auto none = zav_worker::extract_audio(silent, o);
    EXPECT_EQ(none.summary, (ojson{{"present", false}}));
    EXPECT_TRUE(none.files.empty());
    EXPECT_TRUE(fs::is_empty(o));
}
