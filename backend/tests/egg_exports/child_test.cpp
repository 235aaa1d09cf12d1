// The EGG child's preparation in process: the bundle of a good recording
// (metadata first, its keys in order) and the public code of each refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/egg_stereo.h"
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

}  // namespace
