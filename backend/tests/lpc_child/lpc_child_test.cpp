// The LPC child: the checks of its preparation in order with their job
// codes, the bundle of the main path, and the request file and output
// channel of its entry. Preparations that draw the figure run in a forked
// process, as the child itself does (fontconfig and pango share caches that
// only a process's end releases).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zav_worker/figures/png.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/lpc_child.h"
#include "zav_worker/segmentation.h"

namespace {

namespace child = zav_worker::lpc_child;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

Json runtime() { return Json{{"platform", "test"}, {"name", "lpc-child-test"}}; }

// Families of Debian's font packages (the defaults name Windows fonts).
const Json FONT = {{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}};

// A WAV of `frames` frames: format tag, bits, channels, rate; the samples a
// vowel-like signal in every channel.
Bytes wav(std::int64_t frames, int rate, int channels = 1, int bits = 16, int tag = 1) {
    const int width = bits / 8;
    const auto data = static_cast<std::uint32_t>(frames * channels * width);
    Bytes out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto text = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    text("RIFF");
    u32(36 + data);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(static_cast<std::uint16_t>(tag));
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * width));
    u16(static_cast<std::uint16_t>(channels * width));
    u16(static_cast<std::uint16_t>(bits));
    text("data");
    u32(data);
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double v = 0.3 * std::sin(2 * M_PI * 700 * t) * std::exp(-std::fmod(t, 0.008) * 300) +
                         0.1 * std::sin(2 * M_PI * 1220 * t) + 0.001 * std::sin(2 * M_PI * 3.3 * static_cast<double>(i * i % 101));
        for (int c = 0; c < channels; ++c) {
            if (tag == 3) {
                const double d = v;
                const auto* b = reinterpret_cast<const std::uint8_t*>(&d);
                out.insert(out.end(), b, b + 8);
            } else {
                const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
                u16(static_cast<std::uint16_t>(s));
            }
        }
    }
    return out;
}

std::string grid(double xmax, const std::string& label, double label_end) {
    return "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n0\n" + std::to_string(xmax) +
           "\n<exists>\n1\n\"IntervalTier\"\n\"vowel\"\n0\n" + std::to_string(xmax) + "\n3\n0\n0.1\n\"\"\n0.1\n" +
           std::to_string(label_end) + "\n\"" + label + "\"\n" + std::to_string(label_end) + "\n" +
           std::to_string(xmax) + "\n\"\"\n";
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// prepare() in a forked process: the bundle, or "error:<job code>".
struct Outcome {
    Bytes bundle;
    std::string code;  // "" on success
};
Outcome prepared(const Bytes& audio, const Json& settings, const std::string& name = "vowel a.wav",
                 std::optional<Bytes> textgrid = std::nullopt) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        Bytes out;
        try {
            std::optional<std::span<const std::uint8_t>> grid;
            if (textgrid) grid = std::span<const std::uint8_t>(*textgrid);
            out = child::prepare(audio, settings, name, grid, runtime);
            out.insert(out.begin(), 'B');
        } catch (...) {
            const std::string code = "E" + child::failure_code(std::current_exception());
            out.assign(code.begin(), code.end());
        }
        for (std::size_t at = 0; at < out.size();) {
            const ssize_t n = ::write(pipe_fds[1], out.data() + at, out.size() - at);
            if (n <= 0) ::_exit(3);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    Bytes got;
    std::uint8_t buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) got.insert(got.end(), buffer, buffer + n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (got.empty()) return {{}, "no answer"};
    if (got[0] == 'E') return {{}, std::string(got.begin() + 1, got.end())};
    return {Bytes(got.begin() + 1, got.end()), ""};
}

std::string code_of(const Bytes& audio, const Json& settings, std::optional<Bytes> textgrid = std::nullopt) {
    const Outcome o = prepared(audio, settings, "vowel a.wav", std::move(textgrid));
    return o.code.empty() ? "accepted" : o.code;
}

TEST(LpcChild, MainPathBundle) {
    const Bytes audio = wav(8000, 16000);
    const Json settings = {{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 16}, {"tier_name", "vowel"}, {"font", FONT}};
    const Outcome o = prepared(audio, settings, "vowel a.wav", bytes_of(grid(0.5, "a", 0.25)));
    ASSERT_EQ(o.code, "");
    const auto bundle = zav_worker::unpack_bundle(o.bundle, child::OUTPUT_BYTES);
    const Json& manifest = bundle.manifest();
    EXPECT_EQ(manifest["kind"], "prepared_lpc");
    EXPECT_EQ(manifest["audio_sha256"], zav_worker::digest(audio));
    ASSERT_EQ(manifest["files"].size(), 3u);
    EXPECT_EQ(manifest["files"][0]["name"], "lpc.zav.json");
    EXPECT_EQ(manifest["files"][1]["format"], "png");
    EXPECT_EQ(manifest["files"][2]["name"], "lpc_AUDIO.wav");

    const Json metadata = Json::parse(std::string(bundle.payloads()[0].begin(), bundle.payloads()[0].end()));
    EXPECT_EQ(metadata["label"], "a");
    EXPECT_EQ(metadata["tier_name"], "vowel");
    EXPECT_EQ(metadata["export_names"]["lpc.zav.json"], "LPC_vowel a_a_0.100000-0.250000s.zav.json");
    EXPECT_EQ(metadata["selection"]["start_sample"], 1600);
    EXPECT_EQ(metadata["selection"]["end_sample"], 4000);
    EXPECT_EQ(metadata["channel_policy"], "arithmetic-mean; pcm-normalization; no-peak-normalization");
    EXPECT_TRUE(metadata["config"].contains("analysis_channel"));
    EXPECT_EQ(metadata["runtime"], runtime());
    EXPECT_EQ(metadata["source_ids"].size(), 3u);
    EXPECT_EQ(metadata["render_fonts"]["schema_version"], "font/1");
    EXPECT_EQ(metadata["render_fonts"]["ipa"]["family"], "Doulos SIL");
    EXPECT_EQ(metadata["spectrum"]["magnitude_db"].size(), 1024u);

    const auto png = zav_worker::figures::decode_png(bundle.payloads()[1]);
    EXPECT_EQ(png.width, 2400);
    EXPECT_EQ(png.height, 1350);

    // The analysed samples, s16 / 32768, written as 64-bit floats after a
    // 44-byte header.
    const Bytes& out = bundle.payloads()[2];
    ASSERT_EQ(out.size(), 44u + 2400 * 8);
    EXPECT_EQ(out[20] | (out[21] << 8), 3);   // IEEE float
    EXPECT_EQ(out[34] | (out[35] << 8), 64);  // bits
    for (std::size_t i = 0; i < 2400; ++i) {
        const std::size_t at = 44 + 2 * (1600 + i);
        const auto s = static_cast<std::int16_t>(audio[at] | (audio[at + 1] << 8));
        double got = 0;
        std::memcpy(&got, out.data() + 44 + 8 * i, 8);
        ASSERT_EQ(got, s / 32768.0) << i;
    }
}

TEST(LpcChild, ChecksInOrderWithTheirJobCodes) {
    const Bytes mono = wav(8000, 16000);
    const Json roi = {{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 16}, {"font", FONT}};
    const auto with = [&](Json change) {
        Json s = roi;
        for (const auto& [k, v] : change.items()) s[k] = v;
        return s;
    };
    // order + 1 samples, then order + 2 samples (16 / 16000 s each).
    EXPECT_EQ(code_of(mono, with({{"roi_start", 0.0}, {"roi_end", 17 / 16000.0}})), "lpc_segment_too_short");
    EXPECT_EQ(code_of(wav(96000, 96000), {{"roi_end", 0.5}, {"font", FONT}}), "accepted");  // 48,000 samples at 96 kHz
    EXPECT_EQ(code_of(wav(96000, 96000), {{"roi_end", 0.5 + 1.5 / 96000}}), "lpc_roi_budget");
    Bytes silent = wav(8000, 16000);
    std::fill(silent.begin() + 44, silent.end(), 0);
    EXPECT_EQ(code_of(silent, roi), "lpc_solver_failed");
    EXPECT_EQ(code_of(mono, with({{"analysis_channel", 0}})), "accepted");
    EXPECT_EQ(code_of(wav(8000, 16000, 2), with({{"analysis_channel", 2}})), "lpc_invalid_channel");
    EXPECT_EQ(code_of(wav(800, 16000, 9), {{"roi_end", 0.01}}), "lpc_input_budget");
    EXPECT_EQ(code_of(wav(8000, 7999), roi), "lpc_sample_rate");
    EXPECT_EQ(code_of(wav(8000, 8000), roi), "accepted");
    EXPECT_EQ(code_of(mono, with({{"roi_end", 0.6}})), "lpc_invalid_roi");
    EXPECT_EQ(code_of(mono, with({{"order", 0}})), "execution_failed");  // settings that fail validation
    EXPECT_EQ(code_of(mono, with({{"font", {{"zh", "No Such Family Zq"}, {"latin", "DejaVu Sans"}}}})), "font_unavailable");
    // The default settings (no font named) draw with this machine's fonts.
    EXPECT_EQ(code_of(mono, {{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 16}}), "accepted");
    EXPECT_EQ(code_of(bytes_of(std::string("\xFF\xFB\x90\x64") + std::string(400, '\0')), roi), "invalid_audio");  // MP3
    Bytes claims_more = mono;
    claims_more[40] = 0xFF, claims_more[41] = 0xFF, claims_more[42] = 0xFF, claims_more[43] = 0xFF;
    EXPECT_EQ(code_of(claims_more, roi), "invalid_audio");
    Bytes with_nan = wav(8000, 16000, 1, 64, 3);
    const double nan = std::nan("");
    std::memcpy(with_nan.data() + 44 + 8 * 7000, &nan, 8);
    EXPECT_EQ(code_of(with_nan, roi), "invalid_audio");  // anywhere in the file

    // The TextGrid: a labelled interval ending one sample period past the
    // file's end is accepted, further out refused; blank text there is ignored.
    EXPECT_EQ(code_of(mono, roi, bytes_of(grid(0.5 + 1 / 16000.0, "a", 0.5 + 1 / 16000.0))), "accepted");
    EXPECT_EQ(code_of(mono, roi, bytes_of(grid(0.6, "a", 0.6))), "lpc_textgrid_range");
    EXPECT_EQ(code_of(mono, roi, bytes_of(grid(0.6, "a", 0.25))), "accepted");
    EXPECT_EQ(code_of(mono, roi, bytes_of(grid(0.5, std::string(201, 'a'), 0.25))), "lpc_label_budget");
    EXPECT_EQ(code_of(mono, roi, bytes_of("not a grid")), "invalid_textgrid");
    EXPECT_EQ(code_of(mono, with({{"tier_name", "words"}}), bytes_of(grid(0.5, "a", 0.25))), "missing_or_invalid_tier");
    EXPECT_EQ(code_of(mono, with({{"tier_name", "vowel"}})), "missing_or_invalid_tier");
}

class LpcChildEntry : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("lpc-child-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path request(const Bytes& audio, const Bytes& grid, const Json& grid_sha) {
        const Json head = {{"config", {{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 16}}},
                           {"sha256", zav_worker::digest(audio)},
                           {"audio_size", static_cast<std::int64_t>(audio.size())},
                           {"textgrid_sha256", grid_sha},
                           {"input_name", "vowel a.wav"}};
        const fs::path path = dir_ / "request";
        std::ofstream out(path, std::ios::binary);
        out << zav_worker::write_json(head, zav_worker::COMPACT_JSON) << '\n';
        out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
        out.write(reinterpret_cast<const char*>(grid.data()), static_cast<std::streamsize>(grid.size()));
        return path;
    }
    fs::path dir_;
};

TEST_F(LpcChildEntry, FramingIsCheckedAndAnUnopenableChannelEndsWithTwo) {
    const Bytes audio = wav(8000, 16000);
    const Bytes tg = bytes_of(grid(0.5, "a", 0.25));
    const auto error_of = [](const Bytes& bundle) {
        const std::size_t length = bundle[0] | (bundle[1] << 8);
        return Json::parse(std::string(bundle.begin() + 8, bundle.begin() + 8 + static_cast<std::ptrdiff_t>(length)));
    };
    // A TextGrid part while textgrid_sha256 is null.
    EXPECT_EQ(error_of(child::run_request(request(audio, tg, nullptr), runtime)), (Json{{"error", "invalid_audio"}}));
    // A wrong audio digest.
    fs::path path = request(audio, {}, nullptr);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-1, std::ios::end);
        f.put('\x01');
    }
    EXPECT_EQ(error_of(child::run_request(path, runtime)), (Json{{"error", "invalid_audio"}}));
    // The output channel cannot be opened: status 2, nothing written.
    EXPECT_EQ(child::lpc_child_main({std::string(child::MODULE), request(audio, {}, nullptr).string(),
                                     (dir_ / "missing" / "out").string()}),
              child::EXIT_UNREPORTED);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
