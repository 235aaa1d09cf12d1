// The LPC envelope against Debian's praat program on a vowel that praat
// synthesises itself: a 120 Hz phonation source filtered by a formant grid
// with F1-F4 = 700/1220/2600/3300 Hz at 16 kHz. Praat takes one frame of
// To LPC (autocorrelation) at order 16 over exactly the 30 ms selection we
// analyse (pre-emphasis from 77.6 Hz, which is alpha = 0.97 at 16 kHz), and
// To Spectrum (slice) on our 7.8125 Hz grid with its de-emphasis switched
// off, since our envelope is the one of the pre-emphasised signal.
//
// The two analyses differ in their window: ours is the symmetric Hamming
// window, whose ends stay at 0.08, praat's a Gaussian-like one that falls to
// zero. On 3.6 periods the Hamming pedestal leaves steps at the selection's
// edges whose broad-band energy takes poles away from F4: our envelope runs
// far above praat's above 3.5 kHz and misses F4, while F1-F3 stay close.
// With a taper that reaches zero (Hann) in place of the Hamming window, the
// rest of our path (lags, solver, response grid) meets praat within the
// gain offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/lpc/legacy.h"
#include "support/praat_program.h"

namespace lpc = phonetic_core::lpc;

namespace {

constexpr std::int64_t kRate = 16000;
constexpr std::size_t kOrder = 16;
constexpr double kStep = 8000.0 / 1024.0;  // one grid step of the envelope
constexpr double kBand = 5000.0;            // the comparison's upper edge
constexpr double kSynthesis[] = {700.0, 1220.0, 2600.0, 3300.0};

// Prints the selection's samples ("X v") and praat's LPC spectrum slice
// ("S f re im") for the 30 ms that start at `start`.
constexpr const char* kScript = R"(form Anchor
    real Start 0.2
endform
Create PitchTier: "f0", 0, 0.5
Add point: 0, 120
Add point: 0.5, 120
To PointProcess
source = To Sound (phonation): 16000, 1, 0.05, 0.7, 0.03, 3, 4
grid = Create FormantGrid: "grid", 0, 0.5, 4, 700, 1000, 60, 20
Remove formant points between: 1, 0, 0.5
Add formant point: 1, 0.25, 700
Remove formant points between: 2, 0, 0.5
Add formant point: 2, 0.25, 1220
Remove formant points between: 3, 0, 0.5
Add formant point: 3, 0.25, 2600
Remove formant points between: 4, 0, 0.5
Add formant point: 4, 0.25, 3300
selectObject: source, grid
Filter
part = Extract part: start, start + 0.03, "rectangular", 1, "no"
n = Get number of samples
To LPC (autocorrelation): 16, 0.03, 0.005, 77.6
frames = Get number of frames
t = Get time from frame number: 1
writeInfoLine: "frames ", frames
To Spectrum (slice): t, 7.8125, 0, 100000
bins = Get number of bins
for k to bins
    f = Get frequency from bin number: k
    re = Get real value in bin: k
    im = Get imaginary value in bin: k
    appendInfoLine: "S ", fixed$(f, 6), " ", re, " ", im
endfor
selectObject: part
for i to n
    v = Get value at sample number: 1, i
    appendInfoLine: "X ", fixed$(v, 17)
endfor
)";

struct PraatRun {
    int frames = 0;
    std::vector<double> samples;
    std::vector<double> frequencies;
    std::vector<double> db;
};

PraatRun parse(const std::string& text) {
    PraatRun run;
    std::istringstream in(text);
    std::string tag;
    while (in >> tag) {
        if (tag == "frames") {
            in >> run.frames;
        } else if (tag == "S") {
            std::string f, re, im;
            in >> f >> re >> im;
            const double a = std::strtod(re.c_str(), nullptr), b = std::strtod(im.c_str(), nullptr);
            run.frequencies.push_back(std::strtod(f.c_str(), nullptr));
            run.db.push_back(10.0 * std::log10(a * a + b * b));
        } else if (tag == "X") {
            std::string v;
            in >> v;
            run.samples.push_back(std::strtod(v.c_str(), nullptr));
        }
    }
    return run;
}

// Local maxima of a curve below the comparison band.
std::vector<double> peaks(const std::vector<double>& f, const std::vector<double>& db) {
    std::vector<double> out;
    for (std::size_t k = 1; k + 1 < db.size() && f[k] < kBand; ++k) {
        if (db[k] > db[k - 1] && db[k] > db[k + 1]) out.push_back(f[k]);
    }
    return out;
}

// The peak nearest to `target`, or NaN when there is none.
double nearest(const std::vector<double>& p, double target) {
    double best = NAN;
    for (double f : p) {
        if (std::isnan(best) || std::abs(f - target) < std::abs(best - target)) best = f;
    }
    return best;
}

// RMS of the difference below the band after the mean (the gain) is removed.
double rms_after_gain(const lpc::LpcCurve& ours, const PraatRun& praat) {
    std::vector<double> d;
    for (std::size_t k = 0; k < ours.frequencies_hz.size() && ours.frequencies_hz[k] < kBand; ++k) {
        d.push_back(ours.magnitude_db[k] - praat.db[k]);
    }
    double mean = 0.0;
    for (double v : d) mean += v;
    mean /= static_cast<double>(d.size());
    double sq = 0.0;
    for (double v : d) sq += (v - mean) * (v - mean);
    return std::sqrt(sq / static_cast<double>(d.size()));
}

}  // namespace

TEST(LpcPraatAnchor, SynthesisedVowelAtOrder16) {
    const test_support::PraatProgram praat;
    if (!praat.available()) return;

    for (const char* start : {"0.2", "0.2042"}) {
        SCOPED_TRACE(std::string("selection from ") + start + " s");
        const PraatRun ref = parse(praat.run(kScript, {start}));
        ASSERT_EQ(ref.frames, 1);
        ASSERT_GE(ref.samples.size(), 480u);
        ASSERT_EQ(ref.frequencies.size(), 1025u);
        for (std::size_t k = 0; k < 1024; ++k) {
            ASSERT_DOUBLE_EQ(ref.frequencies[k], static_cast<double>(k) * kStep) << k;
            ASSERT_TRUE(std::isfinite(ref.db[k])) << k;
        }
        const std::vector<double> praat_peaks = peaks(ref.frequencies, ref.db);

        // The envelope as the product draws it.
        const lpc::LpcCurve ours = lpc::compute_lpc_spectrum(ref.samples, kRate, kOrder);
        ASSERT_EQ(ours.frequencies_hz.size(), 1024u);
        const std::vector<double> our_peaks = peaks(ours.frequencies_hz, ours.magnitude_db);
        for (int i = 0; i < 3; ++i) {
            const double p = nearest(praat_peaks, kSynthesis[i]);
            const double q = nearest(our_peaks, kSynthesis[i]);
            EXPECT_LE(std::abs(p - kSynthesis[i]), 3 * kStep) << "praat F" << i + 1;
            // F1 and F3 within one grid step of praat's; F2, between two
            // close formants, within three.
            EXPECT_LE(std::abs(q - p), (i == 1 ? 3 : 1) * kStep + 1e-9) << "F" << i + 1 << " ours " << q;
            EXPECT_LE(std::abs(q - kSynthesis[i]), 20.0) << "F" << i + 1 << " ours " << q;
        }

        // The same path with a Hann taper in place of the Hamming window:
        // the product applies Hamming after its pre-emphasis, so the test
        // pre-emphasises itself and hands over e[n] hann[n] / hamming[n]
        // with the product's pre-emphasis switched off.
        const std::size_t n = ref.samples.size();
        const std::vector<double> ham = lpc::hamming(n);
        std::vector<double> tapered(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double e = i == 0 ? ref.samples[0] : ref.samples[i] - lpc::PRE_EMPHASIS * ref.samples[i - 1];
            const double hann =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
            tapered[i] = e * hann / ham[i];
        }
        const lpc::LpcCurve swapped = lpc::compute_lpc_spectrum(tapered, kRate, kOrder, lpc::SPECTRUM_POINTS, 0.0);
        const std::vector<double> swapped_peaks = peaks(swapped.frequencies_hz, swapped.magnitude_db);
        EXPECT_LE(rms_after_gain(swapped, ref), 1.5);
        for (int i = 0; i < 4; ++i) {
            const double p = nearest(praat_peaks, kSynthesis[i]);
            EXPECT_LE(std::abs(nearest(swapped_peaks, kSynthesis[i]) - p), 2 * kStep + 1e-9) << "F" << i + 1;
        }
    }
}
