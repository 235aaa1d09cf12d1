// The spectrogram-to-audio transforms and reconstructions against a numpy /
// scipy rendering of the same formulas (tools/golden/generate.py, suite
// "spec2wav").
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "phonetic_core/spec2wav/adaptive.h"
#include "phonetic_core/spec2wav/editing.h"
#include "phonetic_core/spec2wav/parameters.h"
#include "phonetic_core/spec2wav/reconstruction.h"
#include "support/golden.h"

namespace s2w = phonetic_core::spec2wav;
using cplx = std::complex<double>;

namespace {

const test_support::GoldenSuite& golden() {
    static const test_support::GoldenSuite g = test_support::GoldenSuite::load("spec2wav");
    return g;
}

constexpr double kTight = 1e-9;

s2w::Gray picture(const std::string& name) {
    const auto& a = golden()[name];
    s2w::Gray g(a.shape[0], a.shape[1]);
    for (std::size_t i = 0; i < g.size(); ++i) g.data[i] = static_cast<std::uint8_t>(a.real[i]);
    return g;
}

std::vector<cplx> every_8th_bin(const s2w::Spectrum& s) {
    std::vector<cplx> out;
    for (std::size_t b = 0; b < s.bins; b += 8)
        for (std::size_t m = 0; m < s.frames; ++m) out.push_back(s.at(b, m));
    return out;
}

// Largest error relative to the largest reference value.
double scaled_error(const std::vector<double>& got, const std::vector<double>& want) {
    double peak = 0.0;
    for (double v : want) peak = std::max(peak, std::abs(v));
    return test_support::max_relative_error(got, want, peak);
}

}  // namespace

TEST(Spec2WavGolden, MirrorExtensionFollowsNumpysRepeatedReflection) {
    const std::pair<std::size_t, std::size_t> cases[] = {{24, 512}, {3, 10}, {1, 4}, {100, 8}, {5, 5}};
    for (auto [n, pad] : cases) {
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>((i + 1) * (i + 1));
        const auto& want = golden().real("reflect_" + std::to_string(n) + "_" + std::to_string(pad));
        EXPECT_EQ(s2w::reflect_pad(x, pad), want) << n << " samples, pad " << pad;
    }
}

TEST(Spec2WavGolden, LegacyUniformsAreBitExact) {
    s2w::LegacyUniform zero(0);
    const double first = zero.next();
    EXPECT_EQ(first, 0.5488135039273248);
    std::vector<double> got{first};
    for (int i = 0; i < 5; ++i) got.push_back(zero.next());
    EXPECT_EQ(got, golden().real("uniform_seed_0"));
    s2w::LegacyUniform top(4294967295U);
    std::vector<double> high;
    for (int i = 0; i < 6; ++i) high.push_back(top.next());
    EXPECT_EQ(high, golden().real("uniform_seed_4294967295"));
}

TEST(Spec2WavGolden, CalibratedTransformPair) {
    s2w::CalibratedOptions o;
    o.time_end = 0.1;
    const s2w::CalibratedGrid g = s2w::calibrated_grid(o);
    ASSERT_EQ(g.sr, 24000);
    ASSERT_EQ(g.win, 240u);
    ASSERT_EQ(g.hop, 60u);
    ASSERT_EQ(g.nfft, 1024u);
    ASSERT_EQ(g.length, 2400u);
    const auto& y = golden().real("cal_signal");
    s2w::Spectrum S = s2w::calibrated_forward(y, g);
    EXPECT_LE(test_support::max_relative_error(every_8th_bin(S), golden().complex("cal_forward_every_8th_bin")), kTight);
    for (cplx& v : S.data) v *= cplx(1.0, 0.25);
    EXPECT_LE(test_support::max_relative_error(s2w::calibrated_inverse(S, g), golden().real("cal_inverse")), kTight);

    // A signal far shorter than the half-frame pad.
    s2w::CalibratedGrid short_grid = g;
    short_grid.length = 24;
    short_grid.frames = 1;
    const s2w::Spectrum short_spec = s2w::calibrated_forward(golden().real("cal_short_signal"), short_grid);
    EXPECT_LE(test_support::max_relative_error(short_spec.data, golden().complex("cal_short_forward")), kTight);
}

TEST(Spec2WavGolden, LegacyTransformPair) {
    const std::vector<double> window = s2w::periodic_hann(40);
    const s2w::Spectrum S = s2w::stft(golden().real("legacy_signal"), 64, 7, window);
    EXPECT_LE(test_support::max_relative_error(S.data, golden().complex("legacy_stft")), kTight);
    s2w::Spectrum rotated = S;
    for (cplx& v : rotated.data) v *= std::exp(cplx(0.0, 0.3));
    EXPECT_LE(test_support::max_relative_error(s2w::istft(rotated, 64, 7, window, 300), golden().real("legacy_istft")),
              kTight);
}

TEST(Spec2WavGolden, TargetMagnitudeAndFastGriffinLimSteps) {
    const s2w::Gray gray = picture("picture_40x30");
    for (const char* axis : {"linear", "log"}) {
        s2w::CalibratedOptions o;
        o.time_end = 0.1;
        o.frequency_axis = axis;
        o.freq_start = std::string(axis) == "log" ? 100.0 : 0.0;
        const s2w::CalibratedGrid g = s2w::calibrated_grid(o);
        const std::vector<double> M = s2w::target_magnitude(gray, o, g);
        std::vector<double> sampled;
        for (std::size_t b = 0; b < g.nfft / 2 + 1; b += 8)
            for (std::size_t m = 0; m < g.frames; ++m) sampled.push_back(M[b * g.frames + m]);
        EXPECT_LE(test_support::max_relative_error(sampled, golden().real(std::string("target_") + axis + "_every_8th_bin")),
                  kTight)
            << axis;
    }
    s2w::CalibratedOptions o;
    o.time_end = 0.1;
    const s2w::CalibratedGrid g = s2w::calibrated_grid(o);
    const std::vector<double> M = s2w::target_magnitude(gray, o, g);
    const std::size_t bins = g.nfft / 2 + 1;
    std::vector<cplx> P = s2w::random_phase(bins, g.frames, 7), T(P.size());
    auto native = [&] {
        s2w::Spectrum s{bins, g.frames, std::vector<cplx>(P.size())};
        for (std::size_t i = 0; i < P.size(); ++i) s.data[i] = M[i] * P[i];
        return s2w::calibrated_inverse(s, g);
    };
    s2w::fgla_step(M, P, T, g);
    EXPECT_LE(scaled_error(native(), golden().real("fgla_native_1")), kTight);
    s2w::fgla_step(M, P, T, g);
    EXPECT_LE(scaled_error(native(), golden().real("fgla_native_2")), kTight);
    const std::vector<cplx> row(T.begin() + 100 * g.frames, T.begin() + 101 * g.frames);
    EXPECT_LE(test_support::max_relative_error(row, golden().complex("fgla_rebuilt_2_bin_100")), kTight);
}

TEST(Spec2WavGolden, PulseSource) {
    const s2w::Gray gray = picture("pulse_picture");
    s2w::Levels A(gray.rows, gray.cols);
    for (std::size_t i = 0; i < gray.size(); ++i) A.data[i] = std::pow(10.0, (-gray.data[i] / 255.0 * 60.0) / 20.0);
    const auto [signal, count] = s2w::pulse_source(A, s2w::linspace(0.0, 0.5, gray.cols), 24000, 12000);
    EXPECT_EQ(static_cast<double>(count), golden().real("pulse_count")[0]);
    EXPECT_GT(count, 0u);
    EXPECT_LE(test_support::max_relative_error(signal, golden().real("pulse_signal")), kTight);
}

TEST(Spec2WavGolden, WholeReconstructions) {
    const s2w::Gray small = picture("recon_picture");
    {
        s2w::CalibratedOptions o{.time_end = 0.2, .freq_end = 8000.0, .min_db = -50.0, .win_length_ms = 20.0,
                                 .n_iter = 4, .target_sr = 0, .seed = 3};
        const auto r = s2w::reconstruct_calibrated(small, o);
        EXPECT_EQ(r.sr, 16000);
        EXPECT_EQ(std::get<std::string>(r.metadata.at("phase_initialization")), "random");
        EXPECT_LE(scaled_error(r.audio, golden().real("calibrated_random")), 1e-8);
    }
    {
        s2w::CalibratedOptions o{.time_end = 0.5, .freq_start = 200.0, .min_db = -60.0, .win_length_ms = 8.0,
                                 .n_iter = 3, .target_sr = 16000, .seed = 1, .frequency_axis = "log"};
        const auto r = s2w::reconstruct_calibrated(picture("pulse_picture"), o);
        EXPECT_EQ(std::get<std::string>(r.metadata.at("phase_initialization")), "pulse");
        EXPECT_EQ(static_cast<double>(std::get<std::int64_t>(r.metadata.at("pulse_count"))),
                  golden().real("calibrated_pulse_log_count")[0]);
        EXPECT_LE(scaled_error(r.audio, golden().real("calibrated_pulse_log")), 1e-8);
    }
    {
        s2w::LegacyOptions o{.time_end = 0.3, .freq_end = 4000.0, .n_iter = 3, .target_sr = 0, .seed = 11};
        const auto r = s2w::reconstruct(small, o);
        EXPECT_EQ(r.sr, 8000);
        EXPECT_LE(scaled_error(r.audio, golden().real("legacy_zero_start")), 1e-8);
    }
    {
        s2w::LegacyOptions o{.time_end = 0.3, .freq_start = 1000.0, .freq_end = 4000.0, .min_db = -40.0, .n_iter = 2,
                             .target_sr = 8000, .seed = 11};
        const auto r = s2w::reconstruct(small, o);
        EXPECT_EQ(std::get<std::string>(r.metadata.at("frequency_mapping")), "band-interpolation-zero-fill-v1");
        EXPECT_LE(scaled_error(r.audio, golden().real("legacy_band_8000")), 1e-8);
    }
}

TEST(Spec2WavGolden, RecordingAnalysis) {
    const auto& x = golden().real("audio_signal");
    const s2w::AudioAnalysis a = s2w::analyze_audio(x, 1, 16000, 0, 512, 60.0);
    EXPECT_NEAR(a.reference, golden().real("audio_reference_512")[0], 1e-15);
    EXPECT_LE(test_support::max_relative_error(a.picture.data, golden().real("audio_levels_512")), 1e-9);
    EXPECT_EQ(std::get<std::int64_t>(a.metadata.at("height")), 257);
}

TEST(Spec2WavGolden, PredictionResize) {
    for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{300, 500}, {20, 30}}) {
        s2w::Gray pic(rows, cols);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) pic.at(r, c) = static_cast<std::uint8_t>((r * r * 3 + c * 5 + (r * c) % 17) % 256);
        const s2w::Gray out = s2w::resize_for_prediction(pic);
        ASSERT_EQ(out.rows, 192u);
        ASSERT_EQ(out.cols, 256u);
        const auto& want = golden().real("resize_" + std::to_string(rows) + "x" + std::to_string(cols) + "_every_4th_row");
        std::size_t off_by_more_than_one = 0;
        for (std::size_t r = 0; r < 192; r += 4)
            for (std::size_t c = 0; c < 256; ++c)
                if (std::abs(out.at(r, c) - want[(r / 4) * 256 + c]) > 1.0) ++off_by_more_than_one;
        EXPECT_EQ(off_by_more_than_one, 0u) << rows << "x" << cols;
    }
}
