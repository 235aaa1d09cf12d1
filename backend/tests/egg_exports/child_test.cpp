// The EGG child's preparation in process: the bundle of a good recording
// (metadata first, its keys in order) and the public code of each refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/egg_stereo.h"
#include "support/wav_layouts.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/egg_child.h"
#include "zav_worker/segmentation.h"

namespace {

namespace child = zav_worker::egg_child;
using child::Bytes;
using child::Json;

std::string code_of(const Bytes& wav, const Json& config = Json::object()) {
    try {
        child::prepare({.bytes = wav}, config, "take.wav", nullptr);
    } catch (...) {
        return child::public_code(std::current_exception());
    }
    return "";
}

TEST(EggChild, TheBundleLeadsWithItsMetadata) {
    const Bytes wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    const Bytes bundle = child::prepare({.bytes = wav}, Json{{"mode", "batch"}}, "take.wav", Json{{"platform", "test"}});
    const zav_worker::SegmentBundle unpacked = zav_worker::unpack_bundle(bundle, child::BUNDLE_BYTES);
    const Json& manifest = unpacked.manifest();
    EXPECT_EQ(manifest["kind"], "prepared_egg");
    EXPECT_EQ(manifest["audio_sha256"], zav_worker::digest(wav));
    ASSERT_EQ(manifest["files"].size(), 2u);
    EXPECT_EQ(manifest["files"][0]["name"], "egg.zav.json");
    EXPECT_EQ(manifest["files"][0]["format"], "json");
    EXPECT_EQ(manifest["files"][1]["format"], "csv");

    const Bytes& text = unpacked.payloads()[0];
    const Json meta = Json::parse(std::string(text.begin(), text.end()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : meta.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "schema_version", "method_version", "export_policy", "config", "render_fonts", "input_sha256",
                        "sample_rate_hz", "sample_count", "selection", "channel_roles", "normalized_peak",
                        "source_ids", "runtime", "csv_grid", "csv_mask", "csv_masked_rows", "plots_mask",
                        "praat_time", "local_cq_policy", "waveform_time", "inverse", "f0_analysis", "input_name",
                        "export_names"}));
    EXPECT_EQ(meta["csv_grid"], "gci-interpolated");
    EXPECT_EQ(meta["runtime"], (Json{{"platform", "test"}}));
    EXPECT_EQ(meta["export_names"]["egg_DATA.csv"], "take_DATA.csv");
}

TEST(EggChild, RefusalsCarryTheirPublicCodes) {
    const egg_stereo::Recording half = egg_stereo::recording(0.5, 8000);
    egg_stereo::Recording slow = half;
    slow.rate = 4000;
    egg_stereo::Recording too_long;
    too_long.rate = 8000;
    too_long.egg.assign(121 * 8000, 0.1);
    too_long.audio.assign(121 * 8000, 0.1);
    const Bytes good = egg_stereo::wav(half);
    struct Case {
        const char* what;
        Bytes wav;
        Json config;
        const char* code;
    };
    const std::vector<Case> cases{
        {"mono", egg_stereo::wav(half, 1), Json::object(), "egg_stereo_required"},
        {"4 kHz", egg_stereo::wav(slow), Json::object(), "egg_sample_rate"},
        {"no WAV", Bytes{'R', 'I', 'F', 'F', 1, 2, 3}, Json::object(), "invalid_audio"},
        {"empty", Bytes{}, Json::object(), "egg_input_budget"},
        {"121 s", egg_stereo::wav(too_long), Json::object(), "egg_input_budget"},
        {"empty region", good, Json{{"roi_start", 0.1}, {"roi_end", 0.10001}}, "egg_invalid_roi"},
        {"region past the end", good, Json{{"roi_start", 0.1}, {"roi_end", 0.6}}, "egg_invalid_roi"},
        {"low-pass above Nyquist", good, Json{{"lowpass_cutoff", 4500.0}}, "egg_filter_failed"},
        {"bad settings", good, Json{{"mode", "batch"}, {"roi_start", 0.1}, {"roi_end", 0.3}}, "execution_failed"},
    };
    for (const Case& c : cases) EXPECT_EQ(code_of(c.wav, c.config), c.code) << c.what;
}

// The bytes of a canonical float WAV after its 58-byte header, as doubles,
// once its format says 64-bit IEEE float, one channel.
std::vector<double> float64_samples(const Bytes& wav) {
    EXPECT_EQ(wav[20] | wav[21] << 8, 3) << "IEEE float";
    EXPECT_EQ(wav[22] | wav[23] << 8, 1) << "mono";
    EXPECT_EQ(wav[34] | wav[35] << 8, 64) << "64-bit";
    std::vector<double> x((wav.size() - 58) / 8);
    std::memcpy(x.data(), wav.data() + 58, x.size() * 8);
    return x;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
    ma /= static_cast<double>(a.size());
    mb /= static_cast<double>(b.size());
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

// A vowel made from a known flow at 8 kHz, where the region's spectral tilt
// is mild: the inverse-filtered region follows the true flow derivative.
TEST(EggChild, AnInverseRegionRecoversTheFlowDerivative) {
    const egg_stereo::FlowVowel vowel = egg_stereo::flow_vowel(1.0, 8000);
    const Bytes wav = egg_stereo::wav(vowel.recording);
    const Json config{{"mode", "inverse"}, {"roi_start", 0.2}, {"roi_end", 0.8}};
    const zav_worker::SegmentBundle bundle =
        zav_worker::unpack_bundle(child::prepare({.bytes = wav}, config, "vowel.wav", nullptr), child::BUNDLE_BYTES);
    const Json& files = bundle.manifest()["files"];
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[1]["name"], "egg_ORIG.wav");
    EXPECT_EQ(files[2]["name"], "egg_IF.wav");
    EXPECT_EQ(files[2]["format"], "wav");

    const Bytes& text = bundle.payloads()[0];
    const Json meta = Json::parse(std::string(text.begin(), text.end()));
    EXPECT_EQ(meta["inverse"]["sample_count"], 4800);
    EXPECT_EQ(meta["inverse"]["lp_order"], 14);
    EXPECT_EQ(meta["inverse"]["wav_subtype"], "FLOAT64");
    EXPECT_EQ(meta["inverse_view"]["lp_order"], 14);
    EXPECT_EQ(meta["inverse_view"]["full_egg_values"].size(), 4800u);
    EXPECT_EQ(meta["export_names"]["egg_IF.wav"], "vowel_0_20s_0_80s_IF.wav");
    EXPECT_EQ(meta["source_ids"], Json::array({"PENDING-EGG", "SRC-PRAAT"}));
    // 0.6 s at 120 Hz: 72 closings, found on the EGG channel.
    EXPECT_NEAR(meta["inverse_view"]["gci_count"].get<double>(), 72.0, 1.0);
    EXPECT_EQ(meta["inverse_view"]["fixed_window_crossings"], 0);
    // Bins of 8000 / 44,100 Hz up to 5000 Hz: every one below Nyquist.
    EXPECT_EQ(meta["inverse_view"]["frequencies_hz"].size(), 22051u);

    const std::vector<double> original = float64_samples(bundle.payloads()[1]);
    const std::vector<double> estimate = float64_samples(bundle.payloads()[2]);
    ASSERT_EQ(original.size(), 4800u);
    ASSERT_EQ(estimate.size(), 4800u);
    // The filters settle within the first few cycles.
    const std::size_t settle = 400;
    const std::vector<double> truth(vowel.flow_derivative.begin() + 1600 + settle, vowel.flow_derivative.begin() + 6400);
    const std::vector<double> found(estimate.begin() + settle, estimate.end());
    EXPECT_GE(correlation(found, truth), 0.95);
    const std::vector<double> audio(original.begin() + settle, original.end());
    EXPECT_LT(correlation(audio, truth), 0.8) << "the unfiltered audio is not the flow";
}

// On the desktop the child reads the recording from disk: a short RIFX or
// RF64 file is analysed like the RIFF file of the same samples, and its
// bundle names the file's own digest.
TEST(EggChild, ShortRIFXAndRF64FilesAreAnalysedLikeTheirRIFF) {
    using namespace wav_layouts;
    namespace fs = std::filesystem;
    const egg_stereo::Recording r = egg_stereo::recording(1.0, 16000);
    double pe = 0, pa = 0;
    for (std::size_t i = 0; i < r.egg.size(); ++i) pe = std::max(pe, std::abs(r.egg[i])), pa = std::max(pa, std::abs(r.audio[i]));
    std::vector<double> values;
    for (std::size_t i = 0; i < r.egg.size(); ++i) {
        values.push_back(std::round(r.egg[i] / pe * 6'000'000.0));
        values.push_back(std::round(r.audio[i] / pa * 6'000'000.0));
    }
    const fs::path dir = fs::temp_directory_path() / ("egg-child-" + zav_worker::random_uuid());
    fs::create_directories(dir);
    const auto analyse = [&](const WavLayout& layout) {
        const ByteVec bytes = wav(layout, samples(layout, values));
        const fs::path path = dir / (layout.kind + ".wav");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const std::string sha = zav_worker::digest(bytes);
        std::ofstream(dir / "request") << Json{{"config", Json{{"mode", "batch"}}}, {"sha256", sha},
                                               {"source_path", path.string()}}.dump()
                                       << "\n";
        zav_worker::SegmentBundle bundle = zav_worker::unpack_bundle(child::run_request(dir / "request"), child::BUNDLE_BYTES);
        EXPECT_EQ(bundle.manifest().value("audio_sha256", ""), sha) << layout.kind << bundle.manifest().dump();
        return bundle;
    };
    const auto riff = analyse({.rate = 16000, .bits = 24});
    const auto rifx = analyse({.kind = "RIFX", .rate = 16000, .bits = 24});
    const auto rf64 = analyse({.kind = "RF64", .rate = 16000, .bits = 24, .ds64 = true, .data_length = 0xFFFFFFFFu});
    fs::remove_all(dir);
    ASSERT_EQ(riff.payloads().size(), 2u);
    EXPECT_GT(riff.payloads()[1].size(), 100u * 20u) << "a table of cycles";
    EXPECT_EQ(rifx.payloads().at(1), riff.payloads()[1]);
    EXPECT_EQ(rf64.payloads().at(1), riff.payloads()[1]);
}

// A job in preview mode publishes the preview's three files: the metadata
// with the display payload, the recording's audio channel and the grey
// spectrogram raster of the region. Without the GCI F0 no event search runs
// over the recording: the micro window still has its events, the GCI F0
// series is empty.
TEST(EggChild, APreviewJobPublishesItsDisplayAudioAndRaster) {
    const egg_stereo::Recording r = egg_stereo::recording(1.0, 16000, 120.0, 0.0);
    const Bytes wav = egg_stereo::wav(r);
    for (const bool gci_f0 : {true, false}) {
        SCOPED_TRACE(gci_f0 ? "with GCI F0" : "without GCI F0");
        const Json config{{"mode", "preview"}, {"roi_start", 0.25}, {"roi_end", 0.75}, {"micro_center", 0.5},
                          {"keep_gci_f0", gci_f0}};
        const zav_worker::SegmentBundle bundle =
            zav_worker::unpack_bundle(child::prepare({.bytes = wav}, config, "take.wav", nullptr), child::BUNDLE_BYTES);
        const Json& files = bundle.manifest()["files"];
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(files[0]["name"], "egg.zav.json");
        EXPECT_EQ(files[1]["name"], "egg_AUDIO.wav");
        EXPECT_EQ(files[2]["name"], "egg_PSD.png");
        const Bytes& png = bundle.payloads()[2];
        EXPECT_TRUE(png.size() > 8 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G');
        // The whole audio channel as 32-bit float samples.
        EXPECT_EQ(bundle.payloads()[1].size() - 16000u * 4u, 58u);

        const Bytes& text = bundle.payloads()[0];
        const Json meta = Json::parse(std::string(text.begin(), text.end()));
        EXPECT_TRUE(meta["csv_grid"].is_null());
        EXPECT_TRUE(meta["csv_mask"].is_null());
        EXPECT_EQ(meta["export_names"]["egg_PSD.png"], "take_0_25s_0_75s_PSD.png");
        const Json& preview = meta["preview"];
        EXPECT_EQ(preview["schema_version"], "egg-preview/1");
        EXPECT_EQ(preview["micro_center"], 0.5);
        // 50 ms around 0.5 s at 120 Hz: six closings, found in the window.
        EXPECT_NEAR(static_cast<double>(preview["gci"].size()), 6.0, 1.0);
        // Half a second of cycles at 120 Hz, contact quotients near one half.
        EXPECT_NEAR(static_cast<double>(preview["cq"]["values"].size()), 60.0, 2.0);
        EXPECT_NEAR(preview["cq"]["values"][30].get<double>(), 0.5, 0.1);
        EXPECT_EQ(preview["gci_f0"]["values"].empty(), !gci_f0);
        if (gci_f0) EXPECT_NEAR(preview["gci_f0"]["values"][10].get<double>(), 120.0, 1.0);
        EXPECT_FALSE(preview["praat"]["values"].empty());
    }
}

TEST(EggChild, InverseRegionsTheFilterCannotTakeCarryTheirCodes) {
    const Bytes vowel = egg_stereo::wav(egg_stereo::recording(1.0, 8000, 120.0, 0.0));
    // Closings at 10 ms + k / 120 s: [5 ms, 25 ms) holds two of them.
    EXPECT_EQ(code_of(vowel, Json{{"mode", "inverse"}, {"roi_start", 0.005}, {"roi_end", 0.025}}),
              "egg_inverse_unavailable");
    EXPECT_EQ(code_of(vowel, Json{{"mode", "inverse"}, {"roi_start", 0.9}, {"roi_end", 1.1}}), "egg_invalid_roi");
    // The largest region: 10 s at 96 kHz, 960,000 frames.
    const Bytes fast = egg_stereo::wav(egg_stereo::recording(10.0, 96000, 120.0, 0.0));
    EXPECT_EQ(code_of(fast, Json{{"mode", "inverse"}, {"roi_start", 0.0}, {"roi_end", 10.0}}), "");
}

}  // namespace
