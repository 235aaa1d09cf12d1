// The LPC envelope and FFT reference: agreement with a numpy/scipy
// rendering of the same steps, the autocorrelation's round-off, the checks
// in their order, and the floating-point traps.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "phonetic_core/lpc.h"
#include "support/golden.h"

namespace lpc = phonetic_core::lpc;

namespace {

const test_support::GoldenSuite& golden() {
    static const test_support::GoldenSuite g = test_support::GoldenSuite::load("lpc");
    return g;
}

// The code of the LPCError `f` throws (its message checked when given).
template <class F>
std::string code_of(F&& f, const std::string& message = "") {
    try {
        f();
    } catch (const lpc::LPCError& e) {
        if (!message.empty()) {
            EXPECT_EQ(std::string(e.what()), message) << e.code();
        }
        return e.code();
    }
    return "no failure";
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// A vowel-like test segment: two damped resonances excited every 8 ms, with
// a little deterministic noise so that no matrix is exactly singular.
std::vector<double> vowel(std::size_t n, double fs = 16000.0) {
    std::vector<double> x(n);
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 1e-3;
        const double e = (i % static_cast<std::size_t>(0.008 * fs) == 0 ? 1.0 : 0.0) + noise;
        const double r1 = std::exp(-M_PI * 80 / fs), r2 = std::exp(-M_PI * 120 / fs);
        const double y = e + 2 * r1 * std::cos(2 * M_PI * 700 / fs) * y1 - r1 * r1 * y2;
        const double z = y + 2 * r2 * std::cos(2 * M_PI * 1200 / fs) * z1 - r2 * r2 * z2;
        y2 = y1, y1 = y, z2 = z1, z1 = z;
        x[i] = 0.1 * z;
    }
    return x;
}

}  // namespace

// The envelope and the reference against the numpy/scipy steps on a vowel
// at orders 16 and 50, on white noise and on a 24-bit recording (its int32
// samples pass through mono_samples first). With lags summed without
// round-off on both sides the envelopes agree to 1e-9 dB. numpy's own
// correlation sums with round-off that the Toeplitz solve amplifies by the
// matrix's condition (1.3e6 for the order-50 vowel, where it alone moves
// the envelope by 7.4e-9 dB), so the literal rendering is held to 1e-8 dB.
TEST(LpcSpectrum, MatchesNumpyStepsOnVowelNoiseAnd24Bit) {
    for (const std::string name : {"vowel16", "vowel50", "noise", "pcm24"}) {
        SCOPED_TRACE(name);
        std::vector<double> x = golden().real(name + "_x");
        if (name == "pcm24") {
            const std::vector<double>& ints = golden().real("pcm24_int32");
            std::vector<std::int32_t> pcm(ints.begin(), ints.end());
            x = lpc::mono_samples({std::span<const std::int32_t>(pcm)});
            EXPECT_EQ(x, golden().real(name + "_x"));
        }
        const auto setup = golden().real(name + "_setup");
        const auto fs = static_cast<std::int64_t>(setup[0]);
        const auto order = static_cast<std::int64_t>(setup[1]);

        const lpc::LPCResult result = lpc::compute_spectrum(x, fs, lpc::LPCConfig::make(order));
        EXPECT_EQ(result.frequencies_hz, golden().real(name + "_freq"));  // bit for bit
        EXPECT_LE(max_abs_diff(result.magnitude_db, golden().real(name + "_db_exact_lags")), 1e-9);
        EXPECT_LE(max_abs_diff(result.magnitude_db, golden().real(name + "_db")), 1e-8);

        const lpc::ReferenceSpectrum ref = lpc::fft_reference_spectrum(x, fs);
        EXPECT_EQ(ref.frequencies_hz, golden().real(name + "_ref_freq"));
        EXPECT_LE(max_abs_diff(ref.magnitude_db, golden().real(name + "_ref_db")), 1e-9);
    }
}

// Only lags 0..p are formed; they equal numpy's full correlation and a plain
// quadratic sum over all lags up to round-off: |dr_k| <= 4 N eps r_0, since
// sum |s_n s_n+k| <= r_0. Against the exactly summed products they are
// within 2 eps r_0, independent of N (the windows of the two sides may
// still differ in their last bits).
TEST(LpcSpectrum, LagsOnlyAutocorrelationMatchesFullSumToRoundOff) {
    for (const std::string name : {"vowel16", "vowel50", "noise", "pcm24"}) {
        SCOPED_TRACE(name);
        const std::vector<double>& x = golden().real(name + "_x");
        const auto order = static_cast<std::size_t>(golden().real(name + "_setup")[1]);
        const std::vector<double> s = lpc::emphasised_window(x, lpc::PRE_EMPHASIS);
        const std::vector<double> lags = lpc::autocorrelation_lags(s, order);

        const std::size_t n = s.size();
        std::vector<double> full(n, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t i = 0; i + k < n; ++i) full[k] += s[i] * s[i + k];
        }
        const double bound = 4.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon() * full[0];
        const double eps = std::numeric_limits<double>::epsilon();
        const std::vector<double>& numpy_lags = golden().real(name + "_lags");
        const std::vector<double>& exact_lags = golden().real(name + "_exact_lags");
        ASSERT_EQ(lags.size(), order + 1);
        for (std::size_t k = 0; k <= order; ++k) {
            EXPECT_LE(std::abs(lags[k] - full[k]), bound) << k;
            EXPECT_LE(std::abs(lags[k] - numpy_lags[k]), bound) << k;
            EXPECT_LE(std::abs(lags[k] - exact_lags[k]), 2.0 * eps * full[0]) << k;
        }
    }
}

// The edge rows of the workbench's table that belong to the science.
TEST(LpcSpectrum, LengthBoundsSilenceAndScaling) {
    const auto config = lpc::LPCConfig::make(16);
    EXPECT_EQ(code_of([&] { lpc::compute_spectrum(vowel(17), 16000, config); }, std::string(lpc::message::TOO_SHORT)),
              "segment_too_short");
    EXPECT_EQ(lpc::compute_spectrum(vowel(18), 16000, config).magnitude_db.size(), 1024u);
    // Order 1 still needs three samples: N <= max(order + 1, 2).
    EXPECT_EQ(code_of([&] { lpc::compute_spectrum(vowel(2), 16000, lpc::LPCConfig::make(1)); }), "segment_too_short");
    EXPECT_EQ(lpc::compute_spectrum(vowel(3), 16000, lpc::LPCConfig::make(1)).magnitude_db.size(), 1024u);

    const std::vector<double> longest = vowel(48000);
    EXPECT_EQ(lpc::compute_spectrum(longest, 48000).magnitude_db.size(), 1024u);
    const std::vector<double> too_long = vowel(48001);
    EXPECT_EQ(code_of([&] { lpc::compute_spectrum(too_long, 48000); }, std::string(lpc::message::ROI_TOO_LARGE)),
              "roi_too_large");
    EXPECT_EQ(code_of([&] { lpc::fft_reference_spectrum(too_long, 48000); }, std::string(lpc::message::REFERENCE_LENGTH)),
              "invalid_audio");
    EXPECT_EQ(code_of([&] { lpc::fft_reference_spectrum(vowel(2), 48000); }), "invalid_audio");
    EXPECT_EQ(lpc::fft_reference_spectrum(longest, 48000).magnitude_db.size(), 65536u / 2 + 1);

    EXPECT_EQ(code_of([&] { lpc::compute_spectrum(std::vector<double>(400, 0.0), 16000, config); },
                      std::string(lpc::message::SOLVER)),
              "solver_failed");

    // Unit numerator: the scale of the input never reaches the envelope. A
    // power of two scales every intermediate exactly.
    const std::vector<double> x = vowel(480);
    const auto base = lpc::compute_spectrum(x, 16000, config);
    const auto base_ref = lpc::fft_reference_spectrum(x, 16000);
    for (const double factor : {0.25, -1024.0, 3.7, -1e-3}) {
        SCOPED_TRACE(factor);
        std::vector<double> y(x);
        for (double& v : y) v *= factor;
        const auto scaled = lpc::compute_spectrum(y, 16000, config);
        if (factor == 0.25 || factor == -1024.0) {
            EXPECT_EQ(scaled.magnitude_db, base.magnitude_db);
        } else {
            EXPECT_LE(max_abs_diff(scaled.magnitude_db, base.magnitude_db), 1e-9);
        }
        // The reference moves by 20 log10 |factor| where it lies far above the floor.
        const auto ref = lpc::fft_reference_spectrum(y, 16000);
        const double shift = 20.0 * std::log10(std::abs(factor));
        for (std::size_t k = 0; k < ref.magnitude_db.size(); ++k) {
            if (base_ref.magnitude_db[k] > -40.0 && base_ref.magnitude_db[k] + shift > -40.0) {
                EXPECT_NEAR(ref.magnitude_db[k], base_ref.magnitude_db[k] + shift, 1e-6) << k;
            }
        }
    }
}

TEST(LpcSpectrum, GridAndDynamicRange) {
    const auto fixed = lpc::compute_spectrum(vowel(480), 16000, lpc::LPCConfig::make(16, 8000, -30, 60));
    ASSERT_EQ(fixed.frequencies_hz.size(), 1024u);
    EXPECT_EQ(fixed.frequencies_hz.front(), 0.0);
    EXPECT_EQ(fixed.frequencies_hz.back(), 1023 * 16000.0 / 2048);
    for (std::size_t k = 1; k < 1024; ++k) EXPECT_EQ(fixed.frequencies_hz[k] - fixed.frequencies_hz[k - 1], 7.8125);
    EXPECT_EQ(fixed.amp_min_db, -30.0);
    EXPECT_EQ(fixed.amp_max_db, 60.0);

    // Up to 100 Hz the grid holds 0, 7.8125, ..., 93.75: thirteen points.
    const auto dynamic = lpc::compute_spectrum(vowel(480), 16000, lpc::LPCConfig::make(16, 100, -30, 60, true));
    double lo = dynamic.magnitude_db[0], hi = dynamic.magnitude_db[0];
    for (std::size_t k = 0; k <= 12; ++k) {
        lo = std::min(lo, dynamic.magnitude_db[k]);
        hi = std::max(hi, dynamic.magnitude_db[k]);
    }
    EXPECT_EQ(dynamic.amp_min_db, lo - 5.0);
    EXPECT_EQ(dynamic.amp_max_db, hi + 5.0);
    // The 700 Hz resonance lies far above that band, outside the range.
    EXPECT_GT(*std::max_element(dynamic.magnitude_db.begin(), dynamic.magnitude_db.end()), dynamic.amp_max_db);
}

// Each check's code and message, and that the earlier check wins.
TEST(LpcSpectrum, ChecksInOrder) {
    using lpc::LPCConfig;
    namespace m = lpc::message;
    const std::vector<double> ok = vowel(200);
    std::vector<double> with_nan = vowel(200);
    with_nan[150] = std::nan("");
    std::vector<double> long_nan(48001, 0.1);
    long_nan[0] = std::numeric_limits<double>::infinity();
    const std::vector<double> empty;
    const lpc::CancelCallback stop = [] { return true; };
    int calls = 0;
    const lpc::CancelCallback stop_second = [&] { return ++calls == 2; };

    struct Case {
        const char* what;
        std::function<void()> call;
        std::string_view code;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"cancel before the rate", [&] { lpc::compute_spectrum(ok, 0, {}, stop); }, "cancelled", m::CANCELLED},
        {"rate 0", [&] { lpc::compute_spectrum(ok, 0); }, "invalid_sample_rate", m::SAMPLE_RATE},
        {"rate 768001", [&] { lpc::compute_spectrum(ok, 768001); }, "invalid_sample_rate", m::SAMPLE_RATE},
        {"rate before shape", [&] { lpc::compute_spectrum(empty, -1); }, "invalid_sample_rate", m::SAMPLE_RATE},
        {"empty", [&] { lpc::compute_spectrum(empty, 16000); }, "invalid_audio", m::SHAPE_OR_TYPE},
        {"length before finiteness", [&] { lpc::compute_spectrum(long_nan, 16000); }, "roi_too_large", m::ROI_TOO_LARGE},
        {"NaN", [&] { lpc::compute_spectrum(with_nan, 16000); }, "nonfinite_audio", m::NONFINITE},
        {"cancel after the step", [&] { lpc::compute_spectrum(ok, 16000, {}, stop_second); }, "cancelled", m::CANCELLED},
        {"order 0", [] { LPCConfig::make(0); }, "invalid_config", m::ORDER},
        {"order 201", [] { LPCConfig::make(201); }, "invalid_config", m::ORDER},
        {"freq 99", [] { LPCConfig::make(50, 99.0); }, "invalid_config", m::FREQ_MAX},
        {"freq NaN", [] { LPCConfig::make(50, std::nan("")); }, "invalid_config", m::FREQ_MAX},
        {"freq 48001", [] { LPCConfig::make(50, 48001.0); }, "invalid_config", m::FREQ_MAX},
        {"amp equal", [] { LPCConfig::make(50, 8000, 10, 10); }, "invalid_config", m::AMP_RANGE},
        {"amp -201", [] { LPCConfig::make(50, 8000, -201, 10); }, "invalid_config", m::AMP_RANGE},
        {"amp 101", [] { LPCConfig::make(50, 8000, 0, 101); }, "invalid_config", m::AMP_RANGE},
        {"amp inf", [] { LPCConfig::make(50, 8000, 0, INFINITY); }, "invalid_config", m::AMP_RANGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_of(c.call, std::string(c.message)), c.code) << c.what;
    }
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(lpc::compute_spectrum(ok, 16000, {}, stop), lpc::LPCCancelled);
    EXPECT_EQ(lpc::validate_rate(768000), 768000);
    const auto edges = LPCConfig::make(200, 48000, -200, 100, true);
    EXPECT_EQ(edges.order(), 200);
    // The caught kind is the platform's invalid-value failure.
    EXPECT_THROW(LPCConfig::make(0), std::invalid_argument);
}

// Overflow and silence become solver_failed, nothing non-finite comes out,
// and the caller's floating-point flags are as they were.
TEST(LpcSpectrum, FloatingPointTrapsBecomeSolverFailed) {
    std::vector<double> huge = vowel(400);
    for (double& v : huge) v *= 1e200;  // r_0 overflows
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_DIVBYZERO);
    EXPECT_EQ(code_of([&] { lpc::compute_spectrum(huge, 16000, lpc::LPCConfig::make(10)); },
                      std::string(lpc::message::SOLVER)),
              "solver_failed");
    EXPECT_EQ(std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO), FE_DIVBYZERO);

    // A segment so small that its autocorrelation underflows to zero.
    std::vector<double> tiny = vowel(400);
    for (double& v : tiny) v *= 1e-170;
    EXPECT_EQ(code_of([&] { lpc::compute_spectrum(tiny, 16000, lpc::LPCConfig::make(10)); }), "solver_failed");

    // The bare step fails with a plain invalid-value failure and its reason.
    try {
        lpc::compute_lpc_spectrum(std::vector<double>(100, 0.0), 16000, 10);
        ADD_FAILURE() << "zeros solved";
    } catch (const lpc::LPCError&) {
        ADD_FAILURE() << "the bare step threw an LPCError";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind(std::string(lpc::message::SOLVER_PREFIX), 0), 0u) << e.what();
    }
    std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(LpcMono, ScalingByStoredTypeAndChannelMean) {
    const std::vector<std::uint8_t> u8{128, 0, 255};
    EXPECT_EQ(lpc::mono_samples({std::span<const std::uint8_t>(u8)}), (std::vector<double>{0.0, -1.0, 127.0 / 128}));
    const std::vector<std::int16_t> s16{-32768, 16384};
    EXPECT_EQ(lpc::mono_samples({std::span<const std::int16_t>(s16)}), (std::vector<double>{-1.0, 0.5}));
    const std::vector<std::int32_t> s32{std::numeric_limits<std::int32_t>::min(), 1 << 30};
    EXPECT_EQ(lpc::mono_samples({std::span<const std::int32_t>(s32)}), (std::vector<double>{-1.0, 0.5}));
    const std::vector<std::int64_t> s64{3, -7};  // other widths: unscaled
    EXPECT_EQ(lpc::mono_samples({std::span<const std::int64_t>(s64)}), (std::vector<double>{3.0, -7.0}));
    const std::vector<float> f32{1.5f, -2.25f};  // no peak normalisation
    EXPECT_EQ(lpc::mono_samples({std::span<const float>(f32)}), (std::vector<double>{1.5, -2.25}));

    // Frames by channels: the mean per frame.
    const std::vector<std::int16_t> stereo{16384, -16384, 8192, 8192, -32768, 0};
    EXPECT_EQ(lpc::mono_samples({std::span<const std::int16_t>(stereo), 2, true}),
              (std::vector<double>{0.0, 0.25, -0.5}));
    const std::vector<double> big{1.0e308, 1.0e308};
    EXPECT_EQ(code_of([&] { lpc::mono_samples({std::span<const double>(big), 2, true}); },
                      std::string(lpc::message::NONFINITE)),
              "nonfinite_audio");
    const std::vector<double> none;
    EXPECT_EQ(code_of([&] { lpc::mono_samples({std::span<const double>(none)}); }), "invalid_audio");
    const std::vector<double> ragged{1, 2, 3};
    EXPECT_EQ(code_of([&] { lpc::mono_samples({std::span<const double>(ragged), 2, true}); }), "invalid_audio");
}

TEST(LpcSelection, TruncatesTowardZeroAndChecksRange) {
    const std::vector<double> x = vowel(48000 * 2, 48000);
    // 0.29 * 48000 is 13919.999... in double precision: the range stops one
    // sample short of 13920.
    ASSERT_LT(0.29 * 48000.0, 13920.0);
    const std::vector<double> seg = lpc::select_segment(x, 48000, 0.1, 0.29);
    EXPECT_EQ(seg.size(), 13919u - 4800u);
    EXPECT_EQ(seg.front(), x[4800]);
    EXPECT_EQ(seg.back(), x[13918]);
    EXPECT_EQ(lpc::select_segment(x, 48000, 1.0, 2.0).size(), 48000u);

    namespace m = lpc::message;
    struct Case {
        double start, end;
        std::string_view code, message;
    };
    for (const Case& c : std::vector<Case>{{-0.1, 0.5, "invalid_roi", m::ROI_RANGE},
                                           {0.5, 0.5, "invalid_roi", m::ROI_RANGE},
                                           {0.0, 2.0001, "invalid_roi", m::ROI_RANGE},
                                           {NAN, 0.5, "invalid_roi", m::ROI_RANGE},
                                           {0.00001, 0.00002, "invalid_roi", m::ROI_EMPTY},
                                           {0.5, 1.5 + 1.0 / 48000 + 1e-9, "roi_too_large", m::ROI_TOO_LARGE}}) {
        EXPECT_EQ(code_of([&] { lpc::select_segment(x, 48000, c.start, c.end); }, std::string(c.message)), c.code)
            << c.start << " " << c.end;
    }
    std::vector<double> with_inf(x);
    with_inf[100] = INFINITY;
    EXPECT_EQ(code_of([&] { lpc::select_segment(with_inf, 48000, 0.0, 0.01); }), "nonfinite_audio");
    EXPECT_EQ(lpc::select_segment(with_inf, 48000, 0.01, 0.02).size(), 480u);
}

TEST(LpcTiers, LabelsAndTierCycle) {
    using phonetic_core::models::Tier;
    const std::vector<Tier> tiers{
        Tier("words", {{0.0, 0.5, "a"}, {0.5, 1.0, "b"}, {1.0, 2.0, "c"}}),
        Tier("dup", {{0.0, 0.5, " x\t"}, {0.5, 0.7, "\u3000"}, {0.7, 1.0, "x"}, {1.0, 2.0, "\u00a0y\u2009"}}),
        Tier("words", {{0.0, 2.0, "shadowed"}}),
    };
    struct Case {
        const char* tier;
        double start, end;
        const char* label;
    };
    for (const Case& c : std::vector<Case>{{"words", 0.2, 1.0, "a"},
                                           {"words", 0.2, 1.2, "a+b"},
                                           {"words", 0.6, 0.9, "b"},
                                           // c holds the end but not the start
                                           {"words", 0.0, 2.0, "a+b"},
                                           {"words", 0.0, 2.5, "a+b+c"},
                                           {"words", 1.0, 1.0, ""},
                                           {"dup", 0.1, 1.5, "x"},
                                           {"dup", 0.1, 2.5, "x+y"},
                                           {"missing", 0.0, 2.0, ""},
                                           {"", 0.0, 2.0, ""}}) {
        EXPECT_EQ(lpc::extract_label(tiers, c.tier, c.start, c.end), c.label) << c.tier << " " << c.start << "-" << c.end;
    }
    EXPECT_EQ(lpc::extract_label({}, "words", 0.0, 1.0), "");

    const std::vector<Tier> xyz{Tier("x", {}), Tier("y", {}), Tier("z", {})};
    EXPECT_EQ(lpc::next_tier_name(xyz, "x"), "y");
    EXPECT_EQ(lpc::next_tier_name(xyz, "z"), "x");
    EXPECT_EQ(lpc::next_tier_name(xyz, "w"), "x");
    EXPECT_EQ(lpc::next_tier_name(xyz, ""), "x");
    EXPECT_EQ(lpc::next_tier_name({}, "x"), std::nullopt);
    // A repeated name cycles from its first occurrence.
    EXPECT_EQ(lpc::next_tier_name({Tier("a", {}), Tier("b", {}), Tier("a", {})}, "a"), "b");
}
