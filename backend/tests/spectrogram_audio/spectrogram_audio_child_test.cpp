// The spectrogram-to-audio child in-process: the four files and their
// facts on the legacy, calibrated, image-draw and audio-draw roads, the
// output gain rule, and the coded refusals of sources and configs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "phonetic_core/spec2wav/adaptive.h"
#include "zav_contracts/spectrogram_audio_job_models.h"
#include "zav_worker/figures/png.h"
#include "zav_worker/m09_parameters.h"
#include "zav_worker/named_arrays.h"
#include "zav_worker/segmentation.h"
#include "zav_worker/spectrogram_audio_child.h"

namespace s2w = phonetic_core::spec2wav;
namespace child = zav_worker::spectrogram_audio_child;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The decoder limits go into the environment before OpenCV first reads them.
const bool kLimited = (child::limit_libraries(), true);

// A picture of a rising chirp drawn on the calibrated grid: rows x cols.
s2w::Gray chirp_picture(std::size_t rows, std::size_t cols) {
    s2w::Gray g(rows, cols, 255);
    for (std::size_t c = 0; c < cols; ++c) {
        // The sweep climbs from 200 Hz by 4000 Hz across the width. Row 0 is 11025 Hz and the last
        // row 0 Hz: of 200 columns, column 100 is 2200 Hz, which with 513 rows lands on row 512 -
        // 102 = 410.
        const double f = 200.0 + 4000.0 * static_cast<double>(c) / static_cast<double>(cols);  // Hz, of 11025
        const long r = static_cast<long>(rows - 1) - std::lround(f / 11025.0 * static_cast<double>(rows - 1));
        // The signed row lets the check below see rows off either edge: with 65 rows, column 0
        // centres on row 63, so d = 2 would be row 65 and is dropped.
        for (long d = -2; d <= 2; ++d)
            if (r + d >= 0 && r + d < static_cast<long>(rows)) g.at(static_cast<std::size_t>(r + d), c) = d == 0 ? 0 : 90;
    }
    return g;
}

// files keeps the bundle's order, which the tests rely on: 0 is the calibrated picture, 1 the
// comparison picture, 2 the WAV, 3 the metadata as JSON text.
struct Unpacked {
    Json manifest;
    Json metadata;
    std::vector<Bytes> files;
};

Unpacked unpack(const Bytes& bundle) {
    const zav_worker::SegmentBundle b = zav_worker::unpack_bundle(bundle, child::OUTPUT_BYTES + 8);
    Unpacked u{b.manifest(), {}, {}};
    for (std::size_t i = 0; i < 4; ++i) u.files.push_back(b.payloads()[i]);
    u.metadata = Json::parse(u.files[3].begin(), u.files[3].end());
    return u;
}

// Reads a bundle's header alone: eight bytes in the machine's own byte order give the length n of
// the JSON that follows. A header with no error field gives an empty string.
std::string error_of(const Bytes& bundle) {
    std::uint64_t n = 0;
    std::memcpy(&n, bundle.data(), 8);
    return Json::parse(bundle.begin() + 8, bundle.begin() + 8 + static_cast<std::ptrdiff_t>(n)).value("error", "");
}

// Turns whatever f throws into the child's failure code; the exception is current only inside the
// handler. An empty result means nothing was thrown, so a test that expects a code fails when the
// call succeeds.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return child::failure_code(std::current_exception());
    }
    return "";
}

struct Wav {
    int format = 0, channels = 0, rate = 0, bits = 0;
    std::vector<double> samples;
};
// Expects the plain 44-byte header, a 16-byte fmt chunk with the data chunk straight after it; a
// chunk in between would shift the offsets below.
Wav read_wav(const Bytes& b) {
    Wav w;
    auto u16 = [&](std::size_t at) { return b[at] | (b[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
    w.format = u16(20);
    w.channels = u16(22);
    w.rate = static_cast<int>(u32(24));
    w.bits = u16(34);
    // n counts samples over all channels, not frames, so stereo comes out interleaved.
    const std::size_t n = u32(40) / (w.bits / 8);
    for (std::size_t i = 0; i < n; ++i) {
        // The cast brings back the sign: bytes FF FF read as 65535 and become -1. Any depth other
        // than 16 is read as 32-bit float.
        if (w.bits == 16) w.samples.push_back(static_cast<std::int16_t>(u16(44 + 2 * i)) / 32767.0);
        else {
            float f;
            std::memcpy(&f, &b[44 + 4 * i], 4);
            w.samples.push_back(f);
        }
    }
    return w;
}

Json config(Json fields) { return zav_api::Spec2WavConfig().validate(fields); }

}  // namespace

TEST(Spec2WavChild, LegacyChirpPicture) {
    ASSERT_TRUE(kLimited);
    const Bytes png = child::encode_gray_png(chirp_picture(513, 200));
    const Unpacked u = unpack(child::prepare(png, Json{{"n_iter", 8}}));
    EXPECT_EQ(u.manifest["kind"], "prepared_spec2wav");
    EXPECT_TRUE(child::bundle_matches(u.manifest, zav_worker::digest(png)));
    const Json& md = u.metadata;
    EXPECT_EQ(md["schema_version"], "m09/1");
    EXPECT_EQ(md["n_fft"], 1024);
    EXPECT_EQ(md["sample_rate"], 44100);
    EXPECT_EQ(md["source_kind"], "image");
    EXPECT_EQ(md["geometry"], "full-source");
    // Shapes are rows first, so this is width 200 and height 513. With n_fft 1024, 513 is also
    // 1024 / 2 + 1, the number of frequency bins.
    EXPECT_EQ(md["image_shape"], Json::array({513, 200}));
    EXPECT_EQ(md["phase_method"], "griffin-lim");
    EXPECT_EQ(md["comparison_grid"]["shape"], Json::array({513, 200}));
    EXPECT_EQ(md["config"]["n_iter"], 8);
    EXPECT_EQ(md["source_ids"].size(), 5u);
    // The legacy road applies no gain of its own: the child's gain alone.
    const Wav wav = read_wav(u.files[2]);
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(static_cast<std::int64_t>(wav.samples.size()), md["samples"].get<std::int64_t>());
    double sq = 0.0, peak = 0.0;
    for (double v : wav.samples) sq += v * v, peak = std::max(peak, std::abs(v));
    const double rms = std::sqrt(sq / static_cast<double>(wav.samples.size()));
    // Either level will do. Bringing the RMS to 0.08 would push the peak past 0.95 if the peak
    // were more than 0.95 / 0.08 = 11.875 times the RMS, so a signal that spiky is accepted on its
    // peak.
    EXPECT_TRUE(std::abs(rms - 0.08) < 1e-3 || std::abs(peak - 0.95) < 1e-3) << rms << " " << peak;
    // The comparison picture has the painted picture's shape.
    const auto cmp = zav_worker::figures::decode_png(u.files[1]);
    EXPECT_EQ(cmp.width, 200);
    EXPECT_EQ(cmp.height, 513);
}

TEST(Spec2WavChild, CalibratedGainIsTheProductOfBothGains) {
    const Bytes png = child::encode_gray_png(chirp_picture(200, 150));
    const Unpacked u = unpack(child::prepare(
        png, Json{{"reconstruction_profile", "calibrated"}, {"n_iter", 4}, {"seed", 77}, {"target_sr", 0}, {"min_db", -60}}));
    const Json& md = u.metadata;
    EXPECT_EQ(md["schema_version"], "m09-calibrated/1");
    EXPECT_EQ(md["seed"], 77);
    EXPECT_EQ(md["sample_rate"], 22050);
    EXPECT_EQ(md["pcm16_clipped_samples"], 0);
    // The child levels audio the reconstruction already levelled: its own
    // gain is 1 up to rounding, so the recorded product is the
    // reconstruction's gain (not the child's alone, which would be 1).
    s2w::CalibratedOptions o{.min_db = -60.0, .n_iter = 4, .target_sr = 0, .seed = 77};
    // This reference run needs the same picture and the same options as the config above, or its
    // gain cannot be compared. PNG is lossless, so drawing the chirp again gives the pixels the
    // child decoded.
    const double own = std::get<double>(s2w::reconstruct_calibrated(chirp_picture(200, 150), o).metadata.at("output_gain"));
    // With a gain near 1 the next check would pass even if only the child's own gain were
    // recorded.
    EXPECT_GT(std::abs(own - 1.0), 1e-3);
    EXPECT_NEAR(md["output_gain"].get<double>(), own, 1e-12 * own);
    const Wav wav = read_wav(u.files[2]);
    EXPECT_EQ(wav.rate, 22050);
    EXPECT_EQ(md["phase_initialization"], "pulse");
    EXPECT_EQ(md["source_ids"].back(), child::SOURCE_PULSE_START);
}

TEST(Spec2WavChild, ImageDrawAndCorners) {
    s2w::Gray framed(300, 400, 200);
    const Bytes png = child::encode_gray_png(framed);
    Json stroke = {{"points", Json::array({{{"x", 0.2}, {"y", 0.5}}, {{"x", 0.8}, {"y", 0.5}}})}, {"size", 10}};
    const Json corners = Json::array({{{"x", 0.1}, {"y", 0.1}}, {{"x", 0.9}, {"y", 0.1}}, {{"x", 0.9}, {"y", 0.9}},
                                      {{"x", 0.1}, {"y", 0.9}}});
    const Unpacked u = unpack(child::prepare(
        png, Json{{"mode", "image_draw"}, {"strokes", Json::array({stroke})}, {"n_iter", 2}, {"corners", corners}}));
    EXPECT_EQ(u.metadata["schema_version"], "m09-image-draw/1");
    EXPECT_EQ(u.metadata["geometry"], "perspective-four-corners");
    EXPECT_EQ(u.metadata["stroke_count"], 1);
    const auto calibrated = zav_worker::figures::decode_png(u.files[0]);
    // The corners span 0.8 of each side, counted between the first and last pixel: 0.8 * 399 =
    // 319.2 gives 319, and 0.8 * 299 = 239.2 gives the height 239.
    EXPECT_EQ(calibrated.width, 319);
    EXPECT_EQ(calibrated.height, 239);
    // Here x comes before y, unlike Gray::at, which takes the row first. Row 119 is the middle of
    // 239 rows, where the stroke at y 0.5 runs; row 20 is well clear of it.
    EXPECT_EQ(calibrated.at(160, 119).r, 0);  // painted black
    EXPECT_EQ(calibrated.at(160, 20).r, 200);
}

TEST(Spec2WavChild, AudioDrawKeepsTheOtherChannel) {
    // A stereo 16-bit WAV.
    const int rate = 16000, n = 8000;
    std::vector<std::int16_t> pcm(2 * n);
    for (int i = 0; i < n; ++i) {
        pcm[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 500 * i / rate) + 3000 * std::sin(2 * M_PI * 3000 * i / rate));
        pcm[2 * i + 1] = static_cast<std::int16_t>(5000 * std::sin(2 * M_PI * 700 * i / rate));
    }
    // The four zero bytes hold the place of the RIFF size, which is filled in once the samples are
    // written.
    Bytes wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0};
    auto put32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) wav.push_back(static_cast<std::uint8_t>(v >> (8 * k))); };
    put32(rate);
    put32(rate * 4);
    wav.insert(wav.end(), {4, 0, 16, 0, 'd', 'a', 't', 'a'});
    put32(static_cast<std::uint32_t>(pcm.size() * 2));
    for (std::int16_t s : pcm) wav.push_back(static_cast<std::uint8_t>(s)), wav.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    // The RIFF size leaves out its own tag and size field: 44 + 32000 - 8 = 32036.
    const std::uint32_t riff = static_cast<std::uint32_t>(wav.size() - 8);
    std::memcpy(&wav[4], &riff, 4);

    // On an axis falling evenly from 8000 Hz at the top to 0, y 0.625 is 0.375 * 8000 = 3000 Hz,
    // the second tone of channel 0.
    Json stroke = {{"points", Json::array({{{"x", 0.0}, {"y", 0.625}}, {{"x", 1.0}, {"y", 0.625}}})}, {"size", 4}, {"color", 255}};
    const Unpacked u = unpack(child::prepare(wav, Json{{"mode", "audio_draw"}, {"strokes", Json::array({stroke})}}));
    EXPECT_EQ(u.metadata["schema_version"], "m09-audio-draw/1");
    EXPECT_EQ(u.metadata["source_kind"], "audio");
    EXPECT_GT(u.metadata["changed_bins"].get<int>(), 0);
    const Wav out = read_wav(u.files[2]);
    EXPECT_EQ(out.format, 3);
    EXPECT_EQ(out.channels, 2);
    ASSERT_EQ(out.samples.size(), pcm.size());
    // Exact equality can hold because a 16-bit integer over 32768 fits a float without rounding.
    // The size check above is an ASSERT because this loop indexes by the input's length.
    for (int i = 0; i < n; ++i) ASSERT_EQ(out.samples[2 * i + 1], static_cast<float>(pcm[2 * i + 1] / 32768.0)) << i;

    // The preview of the same recording: its facts, no prediction.
    const Json p = child::preview(wav, Json{{"mode", "audio_draw"}, {"auto_parameters", true}});
    EXPECT_EQ(p["sample_rate"], rate);
    EXPECT_EQ(p["channels"], 2);
    EXPECT_EQ(p["height"], 513);
    EXPECT_FALSE(p.contains("prediction"));
}

TEST(Spec2WavChild, CodedRefusals) {
    const Bytes png = child::encode_gray_png(chirp_picture(100, 80));
    Bytes corrupt = png;
    // Half the file still starts as a PNG, so this tests a picture cut short, while the three
    // bytes below are no picture at all.
    corrupt.resize(corrupt.size() / 2);
    // The corners of the whole picture in anticlockwise order; ImageDrawAndCorners sends them
    // clockwise and is accepted.
    const Json ccw = Json::array({{{"x", 0}, {"y", 0}}, {{"x", 0}, {"y", 1}}, {{"x", 1}, {"y", 1}}, {{"x", 1}, {"y", 0}}});
    EXPECT_EQ(failure([&] { child::prepare(corrupt, Json::object()); }), "invalid_spectrogram_image");
    EXPECT_EQ(failure([&] { child::prepare(Bytes{1, 2, 3}, Json::object()); }), "invalid_spectrogram_image");
    EXPECT_EQ(failure([&] { child::prepare(png, Json{{"corners", ccw}}); }), "invalid_image_corners");
    EXPECT_EQ(failure([&] { child::prepare(png, Json{{"time_start", 100}, {"time_end", 131}}); }),
              "invalid_spectrogram_config");
    // The zeros are no picture either, so this code shows that the size is checked before anything
    // is decoded.
    EXPECT_EQ(failure([&] { child::prepare(Bytes(16'000'001, 0), Json::object()); }), "spectrogram_budget");
    EXPECT_EQ(failure([&] { child::prepare(png, Json{{"mode", "audio_draw"}}); }), "invalid_spectrogram_audio");
    EXPECT_EQ(failure([&] { child::prepare(png, Json{{"vocoder", "bigvgan"}}); }), "m09_vocoder_missing");
    EXPECT_EQ(failure([&] { child::prepare(png, Json{{"algorithm", "neural_pipeline"}}); }), "m09_vocoder_missing");
    // A picture over the decoder's pixel limit: 5001 x 5000.
    const Bytes bomb = child::encode_gray_png(s2w::Gray(5000, 5001, 0));
    EXPECT_EQ(failure([&] { child::preview(bomb, Json::object()); }), "spectrogram_budget");
    // A 1 x 30000 picture has one row.
    EXPECT_EQ(failure([&] { child::preview(child::encode_gray_png(s2w::Gray(1, 30000, 0)), Json::object()); }),
              "invalid_spectrogram_image");
}

TEST(Spec2WavChild, RequestFileRoundTripAndDigestMismatch) {
    const auto dir = std::filesystem::temp_directory_path() / ("zav_s2w_child_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Bytes png = child::encode_gray_png(chirp_picture(65, 40));
    const Json snapshot = zav_api::spectrogram_audio_config_snapshot(Json{{"n_iter", 2}});
    Bytes request = child::request_file(snapshot, png);
    {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before run_request opens it.
        std::ofstream(dir / "ok.req", std::ios::binary).write(reinterpret_cast<const char*>(request.data()), static_cast<std::streamsize>(request.size()));
    }
    const Unpacked u = unpack(child::run_request(dir / "ok.req"));
    EXPECT_EQ(u.metadata["image_sha256"], zav_worker::digest(png));
    // One flipped byte is enough to break the request. run_request answers with an error bundle
    // instead of throwing, so the code is read with error_of and not with failure.
    request.back() ^= 0xff;
    {
        std::ofstream(dir / "bad.req", std::ios::binary).write(reinterpret_cast<const char*>(request.data()), static_cast<std::streamsize>(request.size()));
    }
    EXPECT_EQ(error_of(child::run_request(dir / "bad.req")), "execution_failed");
    std::filesystem::remove_all(dir);
}

TEST(Spec2WavChild, PredictionNeedsItsWeights) {
    const Bytes png = child::encode_gray_png(chirp_picture(120, 90));
    const auto dir = std::filesystem::temp_directory_path() / ("zav_s2w_weights_" + std::to_string(::getpid()));
    // The folder exists but stays empty, so loading fails for want of files, not of the folder.
    std::filesystem::create_directories(dir);
    // No weights: the model is invalid. (The weights of a process load once,
    // so the folder is read here directly.)
    EXPECT_EQ(failure([&] { zav_worker::m09_parameters::load(dir); }), "m09_parameter_model_invalid");
    // A preview that does not ask for a prediction never reads them.
    EXPECT_EQ(failure([&] { child::preview(png, Json::object()); }), "");
    std::filesystem::remove_all(dir);
}
