// Rectification, stroke painting, the audio-draw edit and the parameter
// regressor (against libtorch's run of the same network, suite
// "spec2wav_regress").
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "phonetic_core/spec2wav/editing.h"
#include "phonetic_core/spec2wav/parameters.h"
#include "support/golden.h"

namespace s2w = phonetic_core::spec2wav;

namespace {

template <class F>
std::string code_of(F&& f) {
    try {
        f();
    } catch (const s2w::Spec2WavError& e) {
        return e.code();
    }
    return "";
}

std::vector<s2w::ImagePoint> corners(std::initializer_list<std::pair<double, double>> pts) {
    std::vector<s2w::ImagePoint> out;
    for (auto [x, y] : pts) out.push_back({x, y});
    return out;
}

std::size_t touched(const s2w::Painted& p) {
    std::size_t n = 0;
    for (auto v : p.touched.data) n += v;
    return n;
}

s2w::SpectralStroke stroke(std::vector<s2w::ImagePoint> pts, int size, std::string unit = "legacy") {
    s2w::SpectralStroke s;
    s.points = std::move(pts);
    s.size = size;
    s.size_unit = std::move(unit);
    return s;
}

}  // namespace

TEST(Spec2WavRectify, CornersAndBounds) {
    const auto square = corners({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    s2w::Gray g(1001, 1001, 40);
    const s2w::Gray out = s2w::rectify(g, square);
    EXPECT_EQ(out.rows, 1000u);
    EXPECT_EQ(out.cols, 1000u);
    EXPECT_EQ(code_of([&] { s2w::rectify(s2w::Gray(2000, 2000, 0), square); }), "invalid_image_corners");
    EXPECT_EQ(code_of([&] { s2w::rectify(s2w::Gray(1000, 1200, 0), {}); }), "spectrogram_budget");
    EXPECT_EQ(s2w::rectify(s2w::Gray(1000, 1200, 0), corners({{0, 0}, {0.5, 0}, {0.5, 0.5}, {0, 0.5}})).cols, 599u);

    const std::vector<std::pair<const char*, std::vector<s2w::ImagePoint>>> refused = {
        {"counter-clockwise", corners({{0, 0}, {0, 1}, {1, 1}, {1, 0}})},
        {"three on a line", corners({{0, 0}, {0.5, 0}, {1, 0}, {0, 1}})},
        {"three corners", corners({{0, 0}, {1, 0}, {1, 1}})},
        {"NaN", corners({{NAN, 0}, {1, 0}, {1, 1}, {0, 1}})},
        {"crossed", corners({{0, 0}, {1, 1}, {1, 0}, {0, 1}})},
    };
    for (const auto& [what, c] : refused)
        EXPECT_EQ(code_of([&] { s2w::rectify(s2w::Gray(100, 100, 0), c); }), "invalid_image_corners") << what;
    EXPECT_EQ(code_of([&] { s2w::rectify(s2w::Gray(1, 100, 0), {}); }), "invalid_spectrogram_image");
}

TEST(Spec2WavRectify, WarpStraightensATiltedRectangle) {
    // A picture whose value is its column; a quadrilateral cut from its
    // left half must keep columns increasing left to right, and a cut of
    // the exact half keeps the values.
    s2w::Gray g(201, 201);
    for (std::size_t r = 0; r < 201; ++r)
        for (std::size_t c = 0; c < 201; ++c) g.at(r, c) = static_cast<std::uint8_t>(c);
    const s2w::Gray half = s2w::rectify(g, corners({{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}));
    ASSERT_EQ(half.cols, 100u);
    ASSERT_EQ(half.rows, 200u);
    for (std::size_t c = 0; c < half.cols; ++c) EXPECT_NEAR(half.at(100, c), c * 100.0 / 99.0, 0.51) << c;
    const s2w::Gray tilted = s2w::rectify(g, corners({{0.1, 0.0}, {0.6, 0.1}, {0.55, 0.9}, {0.05, 1.0}}));
    for (std::size_t r = 0; r < tilted.rows; r += 10)
        for (std::size_t c = 1; c < tilted.cols; ++c) EXPECT_GE(tilted.at(r, c) + 1, tilted.at(r, c - 1));
}

TEST(Spec2WavPaint, StrokeGeometryAndBlending) {
    const s2w::Levels white(300, 200, 255.0);
    // Opacity 0.5 black over white: 127.5, rounded to 128.
    auto half = stroke({{0.5, 0.5}}, 20);
    half.opacity = 0.5;
    const auto p = s2w::paint(white, std::vector{half});
    EXPECT_EQ(p.picture.at(150, 100), 127.5);
    EXPECT_EQ(s2w::round_levels(p.picture).at(150, 100), 128);

    // A one-point legacy stroke of size 12 is a disc of radius 6.
    const auto disc = s2w::paint(white, std::vector{stroke({{0.5, 0.5}}, 12)});
    EXPECT_NEAR(static_cast<double>(touched(disc)), M_PI * 36.0, 12.0);
    EXPECT_EQ(disc.touched.at(150, 106), 1);  // (0.5 * 299, 0.5 * 199) rounds to (150, 100)
    EXPECT_EQ(disc.touched.at(150, 107), 0);

    // "px" brushes: size 1 is one pixel, size 2 a 2 x 2 block.
    EXPECT_EQ(touched(s2w::paint(white, std::vector{stroke({{0.5, 0.5}}, 1, "px")})), 1u);
    EXPECT_EQ(touched(s2w::paint(white, std::vector{stroke({{0.5, 0.5}}, 2, "px")})), 4u);

    // A 400 x 300 canvas over the bottom half of a 200-wide picture: only
    // the bottom 150 rows change.
    auto canvas = stroke({{0.0, 0.0}, {1.0, 1.0}}, 30);
    canvas.canvas_width = 400;
    canvas.canvas_height = 300;
    canvas.frequency_fraction = 0.5;
    const auto low = s2w::paint(white, std::vector{canvas});
    std::size_t top_touched = 0, bottom_touched = 0;
    for (std::size_t r = 0; r < 300; ++r)
        for (std::size_t c = 0; c < 200; ++c) (r < 150 ? top_touched : bottom_touched) += low.touched.at(r, c);
    EXPECT_EQ(top_touched, 0u);
    EXPECT_GT(bottom_touched, 150u);

    // Opacity 0 skips the stroke entirely.
    auto none = stroke({{0.5, 0.5}}, 40);
    none.opacity = 0.0;
    EXPECT_EQ(touched(s2w::paint(white, std::vector{none})), 0u);
}

TEST(Spec2WavPaint, Budgets) {
    const s2w::Levels pic(50, 50, 0.0);
    EXPECT_EQ(code_of([&] { s2w::paint(pic, std::vector<s2w::SpectralStroke>(257, stroke({{0, 0}}, 2))); }),
              "spectrogram_budget");
    std::vector<s2w::ImagePoint> many(4097, {0.5, 0.5});
    EXPECT_EQ(code_of([&] { s2w::paint(pic, std::vector{stroke(many, 2), stroke(many, 2)}); }), "spectrogram_budget");
    auto huge = stroke({{0.5, 0.5}}, 2);
    huge.canvas_width = 32768;
    huge.canvas_height = 200;
    EXPECT_EQ(code_of([&] { s2w::paint(pic, std::vector{huge}); }), "spectrogram_budget");
}

TEST(Spec2WavAudioDraw, OnlyTouchedBinsChangeAndTheOtherChannelStays) {
    const std::int64_t sr = 16000;
    const std::size_t n = 8000;
    std::vector<double> stereo(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sr;
        stereo[2 * i] = 0.3 * std::sin(2 * M_PI * 500 * t) + 0.2 * std::sin(2 * M_PI * 3000 * t);
        stereo[2 * i + 1] = 0.1 * std::sin(2 * M_PI * 700 * t);
    }
    // No strokes: the edited channel comes back up to rounding.
    const auto same = s2w::edit_audio(stereo, 2, sr, {}, 0, 1024);
    EXPECT_EQ(std::get<std::int64_t>(same.result.metadata.at("changed_bins")), 0);
    EXPECT_EQ(std::get<double>(same.result.metadata.at("output_gain")), 1.0);
    for (std::size_t i = 0; i < 2 * n; ++i) ASSERT_NEAR(same.result.audio[i], stereo[i], 1e-12) << i;

    // A white stroke over the 3 kHz band (y from the top: (8000 - 3000) / 8000).
    auto erase = stroke({{0.0, 0.625}, {1.0, 0.625}}, 4);
    erase.color = 255;
    const auto edited = s2w::edit_audio(stereo, 2, sr, std::vector{erase}, 0, 1024);
    const auto& md = edited.result.metadata;
    EXPECT_EQ(std::get<std::string>(md.at("schema_version")), "m09-audio-draw/1");
    EXPECT_GT(std::get<std::int64_t>(md.at("changed_bins")), 0);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(edited.result.audio[2 * i + 1], stereo[2 * i + 1]) << i;
    // The 3 kHz tone is gone, the 500 Hz one stays.
    double at3k = 0.0, at500 = 0.0;
    for (std::size_t i = 2000; i < 6000; ++i) {
        const double t = static_cast<double>(i) / sr;
        at3k += edited.result.audio[2 * i] * std::sin(2 * M_PI * 3000 * t);
        at500 += edited.result.audio[2 * i] * std::sin(2 * M_PI * 500 * t);
    }
    EXPECT_LT(std::abs(at3k) / 4000.0 * 2.0, 0.01);
    EXPECT_NEAR(at500 / 4000.0 * 2.0, 0.3, 0.01);
    EXPECT_EQ(edited.target.rows, 513u);

    // A silent recording: reference 0.05 and an all-white picture.
    const auto silent = s2w::analyze_audio(std::vector<double>(4000, 0.0), 1, 8000, 0, 512, 60.0);
    EXPECT_EQ(silent.reference, 0.05);
    for (double v : silent.picture.data) ASSERT_EQ(v, 255.0);
    // 100 samples with a 2048-point FFT still give 100 samples.
    std::vector<double> short_clip(100, 0.01);
    const auto padded = s2w::edit_audio(short_clip, 1, 8000, {}, 0, 2048);
    EXPECT_EQ(padded.result.audio.size(), 100u);
    // Refusals.
    EXPECT_EQ(code_of([&] { s2w::analyze_audio(short_clip, 1, 8000, 1, 1024, 60.0); }), "invalid_spectrogram_audio");
    EXPECT_EQ(code_of([&] { s2w::analyze_audio(short_clip, 1, 8000, 0, 1000, 60.0); }), "invalid_spectrogram_audio");
    EXPECT_EQ(code_of([&] { s2w::analyze_audio(short_clip, 1, 7999, 0, 1024, 60.0); }), "invalid_spectrogram_audio");
}

TEST(Spec2WavAudioDraw, WhiteRemovesEnergyAlsoWhereTheRecordingIsQuieterThanTheRange) {
    // A 500 Hz tone over faint noise about 80 dB below it: with a 60 dB range
    // the noise shows as white. Erasing the upper half (2 to 4 kHz) at full
    // opacity must leave less energy there, never lift the noise to -60 dB.
    const std::int64_t sr = 8000;
    std::vector<double> x(16000);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 1e-4;
        x[i] = 0.5 * std::sin(2 * M_PI * 500 * static_cast<double>(i) / sr) + noise;
    }
    const auto band_energy = [&](const std::vector<double>& y) {
        const auto a = s2w::analyze_audio(y, 1, sr, 0, 512, 60.0);
        double e = 0.0;
        for (std::size_t b = a.bins / 2 + 4; b < a.bins; ++b)
            for (std::size_t m = 2; m + 2 < a.stft_frames; ++m) e += std::norm(a.spectrum[b * a.stft_frames + m]);
        return e;
    };
    for (double opacity : {1.0, 0.5}) {
        SCOPED_TRACE(opacity);
        auto erase = stroke({{0.0, 0.25}, {1.0, 0.25}}, 200);
        erase.color = 255;
        erase.opacity = opacity;
        const auto edited = s2w::edit_audio(x, 1, sr, std::vector{erase}, 0, 512, 60.0);
        EXPECT_GT(std::get<std::int64_t>(edited.result.metadata.at("changed_bins")), 0);
        EXPECT_LT(band_energy(edited.result.audio), 0.5 * band_energy(x));
        // The tone below the stroke stays.
        double at500 = 0.0;
        for (std::size_t i = 4000; i < 12000; ++i) {
            at500 += edited.result.audio[i] * std::sin(2 * M_PI * 500 * static_cast<double>(i) / sr);
        }
        EXPECT_NEAR(at500 / 8000.0 * 2.0, 0.5, 0.01);
    }
}

TEST(Spec2WavAudioDraw, LoudStrokeIsLevelledToPointNineNine) {
    const std::int64_t sr = 8000;
    std::vector<double> x(8000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / sr);
    auto paint_all = stroke({{0.0, 0.5}, {1.0, 0.5}}, 200);
    const auto loud = s2w::edit_audio(x, 1, sr, std::vector{paint_all}, 0, 512, 20.0);
    double peak = 0.0;
    for (double v : loud.result.audio) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, 0.99, 1e-12);
    EXPECT_LT(std::get<double>(loud.result.metadata.at("output_gain")), 1.0);
}

namespace {
s2w::ParameterWeights formula_weights() {
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> shapes = {
        {"encoder.0", {16, 1, 3, 3}}, {"encoder.1", {16}},  {"encoder.3", {24, 16, 3, 3}}, {"encoder.4", {24}},
        {"encoder.6", {32, 24, 3, 3}}, {"encoder.7", {32}}, {"encoder.9", {48, 32, 3, 3}}, {"encoder.10", {48}},
        {"head.0", {96, 580}},         {"head.3", {2, 96}}};
    s2w::ParameterWeights w;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        const auto& [name, shape] = shapes[k];
        for (std::size_t j = 0; j < 2; ++j) {
            std::vector<std::size_t> shp = j == 0 ? shape : std::vector<std::size_t>{shape[0]};
            std::size_t n = 1, fan_in = 1;
            for (auto s : shp) n *= s;
            for (std::size_t d = 1; d < shape.size(); ++d) fan_in *= shape[d];
            s2w::NamedArray a{shp, std::vector<float>(n)};
            for (std::size_t i = 0; i < n; ++i) {
                const double base =
                    static_cast<double>(static_cast<std::int64_t>((i * 7919 + (2 * k + j) * 104729) % 2001) - 1000) / 1000.0;
                double v;
                if (shape.size() == 1) v = j == 0 ? 1.0 + 0.25 * base : 0.1 * base;
                else v = j == 0 ? base / std::sqrt(static_cast<double>(fan_in)) : 0.1 * base;
                a.data[i] = static_cast<float>(v);
            }
            w[name + (j == 0 ? ".weight" : ".bias")] = std::move(a);
        }
    }
    return w;
}
}  // namespace

TEST(Spec2WavParameters, RegressorMatchesLibtorch) {
    const auto g = test_support::GoldenSuite::load("spec2wav_regress");
    const s2w::ParameterWeights w = formula_weights();
    s2w::Gray base(192, 256);
    for (std::size_t r = 0; r < 192; ++r)
        for (std::size_t c = 0; c < 256; ++c) base.at(r, c) = static_cast<std::uint8_t>((r * r * 3 + c * 5 + (r * c) % 17) % 256);
    s2w::Gray inverse = base;
    for (auto& v : inverse.data) v = static_cast<std::uint8_t>(255 - v);
    for (const auto& [name, pic] : {std::pair<std::string, const s2w::Gray*>{"formula", &base}, {"inverse_log", &inverse}}) {
        const auto& f = g.real("regress_" + name + "_facts");
        const auto out = s2w::regress(*pic, {static_cast<float>(f[0]), static_cast<float>(f[1]), static_cast<float>(f[2]),
                                             static_cast<float>(f[3])},
                                      w);
        const auto& want = g.real("regress_" + name);
        EXPECT_NEAR(out[0], want[0], 1e-5 * want[0]) << name;
        EXPECT_NEAR(out[1], want[1], 1e-5 * want[1]) << name;
    }
    // z = (0, 0) gives exactly 10 ms and 60 dB.
    s2w::ParameterWeights zero = w;
    std::fill(zero["head.3.weight"].data.begin(), zero["head.3.weight"].data.end(), 0.0F);
    std::fill(zero["head.3.bias"].data.begin(), zero["head.3.bias"].data.end(), 0.0F);
    const auto unit = s2w::regress(base, {0, 0, 0, 0}, zero);
    EXPECT_EQ(unit[0], 10.0F);
    EXPECT_EQ(unit[1], 60.0F);
    // Damaged weights and wrong inputs.
    s2w::ParameterWeights missing = w;
    missing.erase("head.3.bias");
    EXPECT_EQ(code_of([&] { s2w::regress(base, {0, 0, 0, 0}, missing); }), "m09_parameter_model_invalid");
    s2w::ParameterWeights nan = w;
    nan["encoder.0.weight"].data[3] = NAN;
    EXPECT_EQ(code_of([&] { s2w::regress(base, {0, 0, 0, 0}, nan); }), "m09_parameter_model_invalid");
    EXPECT_EQ(code_of([&] { s2w::regress(s2w::Gray(191, 256), {0, 0, 0, 0}, w); }), "invalid_spectrogram_config");
}

TEST(Spec2WavParameters, PredictionRecord) {
    auto p = s2w::prediction_record(14.4, 45.2);
    EXPECT_EQ(p.win_length_ms, 14);
    EXPECT_EQ(p.hop_ms, 3.5);
    EXPECT_EQ(p.phase_initialization, "pulse");
    EXPECT_EQ(p.min_db, -45.2);
    EXPECT_EQ(p.max_db, 0.0);
    p = s2w::prediction_record(14.5, 60.0);
    EXPECT_EQ(p.win_length_ms, 15);
    EXPECT_EQ(p.phase_initialization, "random");
    for (double bad : {0.0, 160.0001, std::nan(""), -1.0})
        EXPECT_EQ(code_of([&] { s2w::prediction_record(bad, 50.0); }), "m09_prediction_out_of_range") << bad;
    EXPECT_EQ(code_of([] { s2w::axis_facts({.freq_start = 0.0, .frequency_axis = "log"}); }), "invalid_spectrogram_config");
    const auto facts = s2w::axis_facts({.time_end = 2.0, .freq_start = 500.0, .freq_end = 10000.0});
    EXPECT_EQ(facts[0], 1.0F);
    EXPECT_EQ(facts[1], 1.0F);
    EXPECT_EQ(facts[2], 0.5F);
    EXPECT_EQ(facts[3], 0.0F);
}
