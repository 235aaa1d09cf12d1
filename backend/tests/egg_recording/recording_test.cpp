// The on-disk EGG recording reader: its own chunk walk over RIFF, RIFX and
// RF64 files, hostile sizes, sample decoding, the digest, the overview and
// the long-recording analysis through it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include "phonetic_core/egg.h"
#include "zav_worker/egg_recording.h"
#include "zav_worker/io/audio.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/spectrogram_preview.h"
#include "support/wav_layouts.h"

namespace {

using zav_worker::egg_recording::Recording;
using namespace wav_layouts;

class Files : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("egg-rec-" + zav_worker::random_uuid());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The stream is a temporary, destroyed at the end of its statement, so the file is flushed and
    // closed before the path goes to a reader. Writing a name again replaces the earlier file.
    std::filesystem::path write(const std::string& name, const ByteVec& bytes) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Opening alone has to throw: returns the code of the PreviewError, or an empty string when
    // the recording is accepted. An exception of another type escapes and fails the test.
    std::string refusal(const ByteVec& bytes) {
        try {
            Recording r(write("x.wav", bytes));
        } catch (const zav_worker::PreviewError& e) {
            EXPECT_EQ(e.status(), 422);
            return e.code();
        }
        return "";
    }
};

// Interleaved stereo, two values a frame. They are rounded to whole numbers so that integer
// samples can hold them exactly, and the channels differ in shape and size so that a swap would
// show.
std::vector<double> ramp(std::size_t frames, double scale) {
    std::vector<double> v;
    for (std::size_t i = 0; i < frames; ++i) {
        v.push_back(std::round(scale * std::sin(0.01 * static_cast<double>(i))));
        v.push_back(std::round(-scale * 0.5 * std::cos(0.003 * static_cast<double>(i))));
    }
    return v;
}

TEST_F(Files, EveryContainerAndLayoutDecodesTheSameSamples) {
    const std::vector<double> values = ramp(1000, 8'000'000.0);
    const WavLayout riff24{.bits = 24};
    Recording reference(write("ref.wav", wav(riff24, samples(riff24, values))));
    const auto want = reference.read(0, 1000);
    // Index 2 is channel 0 of frame 1: round(8,000,000 * sin(0.01)) = 79999. Samples keep their
    // integer scale instead of being divided down to 1, and a float holds any 24-bit integer
    // exactly.
    EXPECT_EQ(want.data[2], static_cast<float>(values[2]));

    struct Case {
        const char* name;
        WavLayout layout;
    };
    // RF64 puts 0xFFFFFFFF in the 32-bit data length and the real length in ds64. Format 65534 is
    // the extensible one, whose true format, here 1 for PCM, stands in the sub-format.
    const std::vector<Case> cases{
        {"RIFX 24-bit", {.kind = "RIFX", .bits = 24}},
        {"RF64 with ds64", {.kind = "RF64", .bits = 24, .ds64 = true, .data_length = 0xFFFFFFFFu}},
        {"data before fmt", {.bits = 24, .data_first = true}},
        {"odd chunk before fmt", {.bits = 24, .odd_chunk_first = true}},
        {"extensible", {.format = 65534, .sub_format = 1, .bits = 24}},
        {"RIFX extensible", {.kind = "RIFX", .format = 65534, .sub_format = 1, .bits = 24}},
    };
    for (const Case& c : cases) {
        Recording r(write("c.wav", wav(c.layout, samples(c.layout, values))));
        EXPECT_EQ(r.frames(), 1000) << c.name;
        EXPECT_EQ(r.read(0, 1000).data, want.data) << c.name;
        EXPECT_EQ(r.big_endian(), c.layout.kind == "RIFX") << c.name;
    }
    // Every other sample format, in both byte orders.
    const std::vector<double> small{128.0 - 128.0, -128.0, 127.0, 1.0};
    for (const std::string kind : {"RIFF", "RIFX"}) {
        for (const auto& [format, bits, vals] : std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<double>>>{
                 {1, 8, small}, {1, 16, {-32768.0, 32767.0, 5.0, -5.0}}, {1, 32, {-2147483648.0, 7.0, 1e9, -3.0}},
                 {3, 32, {0.5, -0.25, 1.5, 3.0}}, {3, 64, {0.1, -1e-300, 2.5, 1e10}}}) {
            const WavLayout s{.kind = kind, .format = format, .bits = bits};
            Recording r(write("f.wav", wav(s, samples(s, vals))));
            const auto got = r.read(0, 2);
            // The four values make two stereo frames. The expected value goes through a float cast
            // because doubles such as 0.1 and -1e-300 have no exact float; the latter becomes
            // zero.
            for (std::size_t i = 0; i < vals.size(); ++i) EXPECT_EQ(got.data[i], static_cast<float>(vals[i])) << kind << bits;
        }
    }
    // 8-bit: the stored byte 128 reads 0 and 0 reads -128.
    const WavLayout u8{.bits = 8};
    // These sample bytes are given raw, without samples(), so the 8-bit offset is checked
    // independently of that helper.
    ByteVec bytes = wav(u8, {128, 0, 128, 0});
    Recording r(write("u8.wav", bytes));
    EXPECT_EQ(r.read(0, 2).data, (std::vector<float>{0.0f, -128.0f, 0.0f, -128.0f}));
}

TEST_F(Files, RefusesWhatIsNotAStereoRecordingWithinItsBudget) {
    const WavLayout ok;
    const ByteVec good = samples(ok, ramp(100, 1000.0));
    ByteVec wraps = wav({.odd_chunk_first = true}, good);
    // This makes the length 0xFFFFFFF0, with the chunk's body starting at offset 20. In 32-bit
    // arithmetic 20 + 0xFFFFFFF0 wraps to 4, and a walk computed that way would jump back into the
    // header instead of finding the chunk too long.
    wraps[16] = 0xF0, wraps[17] = 0xFF, wraps[18] = 0xFF, wraps[19] = 0xFF;  // the "LIST" length
    const ByteVec plain = wav(ok, good);
    const ByteVec headless(plain.begin(), plain.begin() + 36);  // header and "fmt " only
    ByteVec lies = plain;
    // The data length is the four bytes just before the samples. With its two low bytes at 0xFF it
    // claims at least 65535 bytes for the 200 samples that follow.
    lies[lies.size() - good.size() - 4] = 0xFF;  // data length far past the end
    lies[lies.size() - good.size() - 3] = 0xFF;
    struct Case {
        const char* name;
        ByteVec bytes;
        const char* code;
    };
    // The codes tell apart what is wrong: an empty file or one without frames is a budget error,
    // not a malformed one. A ds64 size of 2^32 would become 0 if cut to 32 bits, and 2^64 - 5
    // wraps as soon as an offset above 4 is added to it.
    const std::vector<Case> cases{
        {"mono", wav({.channels = 1}, samples(ok, ramp(100, 1000.0))), "egg_stereo_required"},
        {"4 kHz", wav({.rate = 4000}, good), "egg_sample_rate"},
        {"192 kHz", wav({.rate = 192000}, good), "egg_sample_rate"},
        {"no frames", wav(ok, {}), "egg_input_budget"},
        {"empty file", {}, "egg_input_budget"},
        {"block size 3 for 16 bits", wav({.block = 3}, good), "invalid_audio"},
        {"12-bit", wav({.bits = 12}, good), "invalid_audio"},
        {"float of 16 bits", wav({.format = 3, .bits = 16}, good), "invalid_audio"},
        {"RF64 without ds64", wav({.kind = "RF64", .data_length = 0xFFFFFFFFu}, good), "invalid_audio"},
        {"ds64 of 4 GiB", wav({.kind = "RF64", .ds64 = true, .ds64_size = 1ull << 32, .data_length = 0xFFFFFFFFu}, good),
         "invalid_audio"},
        {"ds64 near 2^64", wav({.kind = "RF64", .ds64 = true, .ds64_size = ~0ull - 4, .data_length = 0xFFFFFFFFu}, good),
         "invalid_audio"},
        {"chunk length that wraps", wraps, "invalid_audio"},
        {"data past the end", lies, "invalid_audio"},
        {"partial frame", wav(ok, ByteVec(good.begin(), good.end() - 1)), "invalid_audio"},
        {"not WAVE", ByteVec{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "invalid_audio"},
        {"short header", ByteVec{'R', 'I', 'F', 'F'}, "invalid_audio"},
        {"no data chunk", headless, "invalid_audio"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.bytes), c.code) << c.name;

    // 30 minutes at 8000 Hz pass; one frame more does not.
    const WavLayout slow{.rate = 8000, .bits = 8};
    // 14,400,000 frames, or 28,800,000 bytes in 8-bit stereo; the two extra bytes in the refused
    // file are one more frame.
    const std::size_t limit = 8000u * 1800u;
    EXPECT_EQ(Recording(write("30min.wav", wav(slow, ByteVec(limit * 2, 128)))).frames(), static_cast<std::int64_t>(limit));
    EXPECT_EQ(refusal(wav(slow, ByteVec(limit * 2 + 2, 128))), "egg_input_budget");
}

TEST_F(Files, ReadsRangesHashesTheFileAndMarksLongRecordings) {
    const WavLayout s16{.rate = 44100};
    const std::size_t frames = 100 * 44100;
    const ByteVec bytes = wav(s16, ByteVec(frames * 4, 0));
    Recording r(write("short.wav", bytes));
    EXPECT_FALSE(r.is_long());  // 100 s, 17.6 MB
    EXPECT_EQ(r.sha(), zav_worker::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    // An empty range is not an error and still reports two channels. The loop below tries an end
    // one past the last frame, a negative start and an end before the start.
    const auto empty = r.read(5, 5);
    EXPECT_EQ(empty.frames, 0u);
    EXPECT_EQ(empty.channels, 2u);
    for (const auto& [a, b] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, static_cast<std::int64_t>(frames) + 1}, {-1, 3}, {5, 4}}) {
        try {
            r.read(a, b);
            ADD_FAILURE() << a << " " << b;
        } catch (const zav_worker::PreviewError& e) {
            EXPECT_EQ(e.code(), "invalid_audio");
        }
    }
    // The second close has to be harmless, and so does the destructor that runs after it.
    r.close();
    r.close();
    // A NaN sample passes the header but fails the scan of the reference.
    const WavLayout f32{.format = 3, .bits = 32};
    Recording nan(write("nan.wav", wav(f32, samples(f32, {0.5, 0.25, NAN, 0.1}))));
    try {
        nan.reference();
        ADD_FAILURE() << "NaN accepted";
    } catch (const phonetic_core::egg::EggError& e) {
        EXPECT_EQ(e.code(), "invalid_signal");
    }
    const WavLayout f64{.format = 3, .rate = 44100, .bits = 64};
    // Still 100 s like the short file above, so here size alone makes the recording long. The next
    // case is the reverse: 121 s but only 11.6 MB, less than the 17.6 MB that counted as short.
    EXPECT_TRUE(Recording(write("wide.wav", wav(f64, ByteVec(frames * 16, 0)))).is_long());  // 70.6 MB
    const WavLayout many{.rate = 48000, .bits = 8};
    EXPECT_TRUE(Recording(write("many.wav", wav(many, ByteVec(121u * 48000u * 2u, 128)))).is_long());  // 121 s
}

TEST_F(Files, OverviewKeepsTheLargerExtremeOfEveryMillisecond) {
    const WavLayout s{.rate = 44100};
    std::vector<double> values;
    for (std::size_t i = 0; i < 66150; ++i) {  // 1.5 s
        values.push_back(std::round(10000.0 * std::sin(0.05 * static_cast<double>(i))));
        values.push_back(i == 44 ? -20000.0 : 100.0);
    }
    Recording r(write("o.wav", wav(s, samples(s, values))));
    const ByteVec overview = r.overview();
    const auto audio = zav_worker::io::decode_wav(overview);
    EXPECT_EQ(audio.sample_rate_hz(), 1000);
    ASSERT_EQ(audio.frames(), 1500u);
    const auto& data = std::get<std::vector<float>>(audio.samples().storage());
    // Point 1 covers frames 44..87: channel 1 holds -20000 there, the peak.
    EXPECT_FLOAT_EQ(data[1 * 2 + 1], -0.7f);
    // Each channel is scaled so that its own peak becomes 0.7. Point 0 covers frames 0 to 43 and
    // just misses the spike, so the constant 100 becomes 100 * 0.7 / 20000 = 0.0035.
    EXPECT_FLOAT_EQ(data[0 * 2 + 1], static_cast<float>(100.0 * 0.7 / 20000.0));
    double top = 0.0, peak = 0.0;
    // Point 30 starts at 30 * 44.1 = 1323 and ends before 31 * 44.1 = 1367.1, cut to 1367. Both
    // top and peak look at channel 0 only, the even indices.
    for (std::size_t i = 1323; i < 1367; ++i) top = std::max(top, std::fabs(values[2 * i]));  // point 30
    for (std::size_t i = 0; i < values.size(); i += 2) peak = std::max(peak, std::fabs(values[i]));
    EXPECT_NEAR(std::fabs(data[30 * 2]), top * 0.7 / peak, 1e-6);
}

// A long recording is hashed on its own thread while the overview's pass
// also scans the reference: the digest, the reference and the overview are
// those of a reader that scanned first and drew the overview after.
TEST_F(Files, LongOpenGivesTheSameDigestReferenceAndOverviewInOnePass) {
    const WavLayout s{.rate = 8000};
    // The 37 extra frames make 968,037 = 121,004 * 8 + 5, so the overview ends in a point of only
    // 5 frames.
    std::vector<double> values = ramp(121 * 8000 + 37, 12000.0);  // 121 s: long
    values[2 * 500000 + 1] = -32768.0;
    const ByteVec bytes = wav(s, samples(s, values));
    const auto path = write("long.wav", bytes);
    Recording fused(path);
    ASSERT_TRUE(fused.is_long());
    // The order is what is tested: fused draws its overview before reference is ever asked for,
    // while apart below asks for the reference first.
    const ByteVec one_pass = fused.overview();
    EXPECT_EQ(fused.sha(), zav_worker::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));

    Recording apart(path);
    const auto& ref = apart.reference();
    const ByteVec two_pass = apart.overview();
    EXPECT_EQ(one_pass, two_pass);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(fused.reference().peaks[c], ref.peaks[c]);
        EXPECT_EQ(fused.reference().slopes[c], ref.slopes[c]);
        EXPECT_EQ(fused.reference().intercepts[c], ref.intercepts[c]);
    }
    // The magnitude of -32768 does not fit a signed 16-bit integer, so 32768 here shows that the
    // peak neither wrapped nor stopped at 32767.
    EXPECT_EQ(ref.peaks[1], 32768.0);
    const auto audio = zav_worker::io::decode_wav(one_pass);
    ASSERT_EQ(audio.frames(), 121005u);  // 121.004625 s at 1 kHz, rounded up
    const auto& data = std::get<std::vector<float>>(audio.samples().storage());
    EXPECT_FLOAT_EQ(data[62500 * 2 + 1], -0.7f);  // frame 500000 (62.5 s) lies in point 62500
}

TEST_F(Files, LongAnalysisGivesTheSameEventsFromEveryContainer) {
    const std::int64_t fs = 8000;
    const std::size_t frames = 45 * fs;
    std::vector<double> values;
    std::uint32_t state = 7;
    double phase = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        phase += (120.0 + 5.0 * std::sin(static_cast<double>(i) / 8000.0)) / 8000.0;
        const double p = phase - std::floor(phase);
        // One cycle of contact: it rises over the first 5 %, stays full until 45 %, falls to zero
        // at 60 % and then stays open; p = 0.525 gives 0.5. Summing the phase sample by sample
        // keeps the drift between 115 and 125 Hz free of jumps.
        const double contact = p < 0.05 ? p / 0.05 : p < 0.45 ? 1.0 : p < 0.6 ? (0.6 - p) / 0.15 : 0.0;
        // The peak of 6,000,000 stays below the 24-bit limit of 8,388,607, so the 32-bit and the
        // 24-bit file can hold identical values.
        values.push_back(std::round(6'000'000.0 * contact));
        values.push_back(std::round(1000.0 * static_cast<double>(state >> 24)));
    }
    const WavLayout rf64{.kind = "RF64", .bits = 32, .ds64 = true, .data_length = 0xFFFFFFFFu};
    const WavLayout rifx{.kind = "RIFX", .rate = 8000, .bits = 24};
    WavLayout rf = rf64;
    rf.rate = 8000;
    const phonetic_core::egg::EGGConfig config;
    std::vector<std::vector<double>> gcis;
    for (const WavLayout& s : {rf, rifx}) {
        Recording r(write("long.wav", wav(s, samples(s, values))));
        const auto result = phonetic_core::egg::analyze_events(r.result(config, false), config);
        EXPECT_EQ(result.method_version, "egg-bounded/2");
        gcis.push_back(result.gci_times);
    }
    // 45 s at about 120 Hz hold some 5400 cycles. The lower bound also keeps two empty lists from
    // passing as equal.
    ASSERT_GT(gcis[0].size(), 5000u);
    EXPECT_EQ(gcis[0], gcis[1]);
}

}  // namespace
