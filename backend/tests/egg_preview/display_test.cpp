// The EGG preview's display of one selection over a synthetic stereo
// recording with known closing instants: the page payload, the micro window
// and its thinning, the series switches, the suggested dB range, and the
// display cache (a dB-range change draws from the cached matrix).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/preprocess.h"
#include "support/egg_stereo.h"
#include "zav_contracts/egg_models.h"
#include "zav_worker/egg_preview.h"
#include "zav_worker/io/audio.h"

namespace {

namespace egg = phonetic_core::egg;
namespace preview = zav_worker::egg_preview;
using preview::Json;

struct Analysed {
    egg_stereo::Recording rec;
    egg::EGGAnalysisResult result;
};

Analysed analysed(double seconds, std::int64_t rate = 16000) {
    Analysed a{egg_stereo::recording(seconds, rate), {}};
    const auto wav = egg_stereo::wav(a.rec);
    const auto audio = zav_worker::io::decode_wav(wav, zav_worker::io::Limits({.samples = 20'000'000}));
    a.result = egg::prepare(audio.samples(), rate, egg::EGGConfig::for_workbench());
    egg::LegacyCalculations::analyze_events(a.result, egg::EGGConfig::for_workbench());
    return a;
}

Json config_with(const Json& changes) {
    Json c = Json{{"mode", "preview"}};
    for (const auto& [k, v] : changes.items()) c[k] = v;
    return zav_api::EggTaskConfig().validate(c);
}

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const egg::EggError& e) {
        return e.code();
    }
    return "";
}

TEST(EggPreviewDisplay, MicroWindowMarksTheKnownClosingsAndThePayloadValidates) {
    const Analysed a = analysed(2.0);
    const egg::EGGConfig core = egg::EGGConfig::for_workbench();
    const Json config = config_with({{"roi_start", 0.5}, {"roi_end", 1.5}, {"micro_width_ms", 100.0}});
    const preview::PreviewFiles out = preview::preview_files(a.result, core, config, 8000, 24000);
    const Json& p = out.preview;
    EXPECT_EQ(zav_api::EggPreviewData().validate(p), p);
    // Centred on the selection's middle, 100 ms wide, every sample kept.
    EXPECT_EQ(p["micro_center"], 1.0);
    EXPECT_EQ(p["micro_sample_stride"], 1);
    EXPECT_EQ(p["audio"]["times"].size(), 1600u);
    // Each known closing inside the window has a GCI within half a millisecond.
    std::size_t inside = 0;
    for (double c : a.rec.closings) {
        const double t = c / 16000.0;
        if (t < 0.952 || t >= 1.048) continue;
        ++inside;
        double nearest = 1.0;
        for (const Json& g : p["gci"]) nearest = std::min(nearest, std::fabs(g.get<double>() - t));
        EXPECT_LT(nearest, 0.0005) << t;
    }
    EXPECT_GE(inside, 10u);
    for (const Json& g : p["gci"]) {
        EXPECT_GE(g.get<double>(), 0.95);
        EXPECT_LT(g.get<double>(), 1.05);
    }
    // Selection series stay inside the selection; CQ of the synthetic cycle
    // (contact for about half the period) is there.
    ASSERT_FALSE(p["cq"]["times"].empty());
    for (const Json& t : p["cq"]["times"]) {
        EXPECT_GE(t.get<double>(), 0.5);
        EXPECT_LT(t.get<double>(), 1.5);
    }
    // The raster fits its box and its shape is the PNG's.
    const auto& png = out.files.at(std::string(preview::PSD_NAME));
    ASSERT_GT(png.size(), 24u);
    const auto be32 = [&](std::size_t at) {
        return (std::int64_t{png[at]} << 24) | (std::int64_t{png[at + 1]} << 16) | (std::int64_t{png[at + 2]} << 8) |
               std::int64_t{png[at + 3]};
    };
    EXPECT_EQ(p["raster_shape"], Json::array({be32(20), be32(16)}));
    EXPECT_LE(be32(16), 1024);
    EXPECT_LE(be32(20), 512);
    EXPECT_EQ(p["spectral_shape"][0], p["raster_shape"][0]);
    // The whole audio channel (a whole-recording result), mono 32-bit float.
    const auto wav = zav_worker::io::decode_wav(out.files.at(std::string(preview::AUDIO_NAME)),
                                                zav_worker::io::Limits({.samples = 1'000'000}));
    EXPECT_EQ(wav.channels(), 1u);
    EXPECT_EQ(wav.frames(), 32000u);
}

TEST(EggPreviewDisplay, SeriesSwitchesAndMicroCentreBounds) {
    Analysed a = analysed(1.0);
    a.result.audio_f0_times = std::vector<double>{0.1, 0.2, 0.9};
    a.result.audio_f0_values = std::vector<double>{100.0, std::numeric_limits<double>::quiet_NaN(), 120.0};
    const egg::EGGConfig core = egg::EGGConfig::for_workbench();
    const Json off = config_with({{"keep_gci_f0", false}});
    const Json p = preview::preview_files(a.result, core, off, 0, 16000, nullptr, false).preview;
    EXPECT_TRUE(p["gci_f0"]["times"].empty());
    EXPECT_TRUE(p["reaper"].is_null());
    EXPECT_EQ(p["praat"]["values"], Json::array({100.0, nullptr, 120.0}));
    const Json on = preview::preview_files(a.result, core, config_with({}), 0, 16000, nullptr, false).preview;
    EXPECT_FALSE(on["gci_f0"]["times"].empty());
    // A selection of [0.15, 0.5) keeps only the Praat point at 0.2.
    const Json part = preview::preview_files(a.result, core, config_with({}), 2400, 8000, nullptr, false).preview;
    EXPECT_EQ(part["praat"]["times"], Json::array({0.2}));

    for (const auto& [center, code] : {std::pair{1.0, ""}, std::pair{1.01, "egg_invalid_roi"}}) {
        const Json c = config_with({{"micro_center", center}});
        EXPECT_EQ(code_of([&] { preview::preview_files(a.result, core, c, 0, 16000, nullptr, false); }), code);
    }
}

TEST(EggPreviewDisplay, MicroWindowThinsByPowersOfTwo) {
    // 5,000 ms at 96 kHz: 480,000 samples thinned with stride 64 to 7,500.
    const Analysed a = analysed(6.0, 96000);
    const Json config = config_with({{"micro_center", 3.0}, {"micro_width_ms", 5000.0}, {"keep_gci_f0", false}});
    const Json p =
        preview::preview_files(a.result, egg::EGGConfig::for_workbench(), config, 0, 96000 * 6, nullptr, false).preview;
    EXPECT_EQ(p["micro_sample_stride"], 64);
    EXPECT_EQ(p["egg"]["times"].size(), 7500u);
    EXPECT_NEAR(p["egg"]["times"][1].get<double>() - p["egg"]["times"][0].get<double>(), 64.0 / 96000.0, 1e-12);
}

TEST(EggPreviewDisplay, SuggestedRange) {
    const std::vector<double> freqs{0.0, 2500.0, 5000.0, 5100.0};
    const auto matrix = [](std::vector<double> v) { return preview::DbMatrix{4, 1, std::move(v)}; };
    const double ninf = -std::numeric_limits<double>::infinity();
    using Range = std::optional<std::pair<double, double>>;
    struct Case {
        std::vector<double> db;
        Range expected;
    };
    for (const Case& c : std::vector<Case>{
             {{-40.0, 34.2, ninf, 90.0}, Range{{-30.0, 20.0}}},  // 35 clipped to 20; the 5100 Hz row ignored
             {{-200.0, ninf, ninf, 0.0}, Range{{-160.0, -110.0}}},
             {{-61.5, -70.0, ninf, 0.0}, Range{{-111.0, -61.0}}},
             {{ninf, ninf, ninf, 0.0}, std::nullopt},  // digital silence
         }) {
        EXPECT_EQ(preview::suggested_db_range(matrix(c.db), freqs), c.expected);
    }
}

TEST(EggPreviewDisplay, DbRangeChangeRedrawsFromTheCachedMatrixOnly) {
    const Analysed a = analysed(1.0);
    const egg::EGGConfig core = egg::EGGConfig::for_workbench();
    preview::DisplayCache cache;
    const Json first = config_with({});
    const auto one = preview::preview_files(a.result, core, first, 0, 16000, &cache, false);
    ASSERT_TRUE(cache.main.has_value());
    ASSERT_TRUE(cache.main->second.spectral_db.has_value());
    EXPECT_EQ(cache.main->first, preview::cache_key(first, 0, 16000));

    const auto two =
        preview::preview_files(a.result, core, config_with({{"spec_vmin", -90.0}}), 0, 16000, &cache, false);
    EXPECT_EQ(two.preview, one.preview);
    EXPECT_NE(two.files.at("egg_PSD.png"), one.files.at("egg_PSD.png"));

    // Flatten the cached matrix: a further range change must draw from it,
    // so the picture becomes one grey level.
    for (double& v : cache.main->second.spectral_db->values) v = 0.0;
    const auto flat = preview::preview_files(a.result, core, config_with({{"spec_vmin", -80.0}}), 0, 16000, &cache, false);
    const auto flat_again = preview::preview_files(a.result, core, config_with({{"spec_vmin", -80.0}, {"micro_width_ms", 20.0}}),
                                                   0, 16000, &cache, false);
    EXPECT_EQ(flat.files.at("egg_PSD.png"), flat_again.files.at("egg_PSD.png"));  // same range: not redrawn
    EXPECT_LT(flat.files.at("egg_PSD.png").size(), one.files.at("egg_PSD.png").size() / 4);
    EXPECT_EQ(flat_again.preview["micro_width_ms"], 20.0);

    // Another selection replaces the single entry and recomputes the matrix.
    preview::preview_files(a.result, core, config_with({{"spec_vmin", -80.0}}), 0, 8000, &cache, false);
    EXPECT_EQ(cache.main->first.end, 8000);
    EXPECT_TRUE(std::any_of(cache.main->second.spectral_db->values.begin(),
                            cache.main->second.spectral_db->values.end(), [](double v) { return v != 0.0; }));
}

}  // namespace
