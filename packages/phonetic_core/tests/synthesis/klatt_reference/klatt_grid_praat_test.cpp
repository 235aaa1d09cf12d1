// Our synthesis against Debian's praat program's KlattGrid on the same
// tracks: for /a i u e o/ at a steady 100 Hz, wherever a formant lies
// clearly nearer one of the two harmonics around it and praat's spectrum
// peaks there (3 dB or more between the two), the stronger of those two
// harmonics is the same in ours, at the rates users pick most.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "support/praat_program.h"

namespace {

using namespace phonetic_core::synthesis::klatt;

constexpr double F0 = 100.0;
constexpr double SECONDS = 0.6;

// The KlattGrid of one steady vowel (the tracks' values at mid-vowel),
// synthesized (at 44.1 kHz, resampled to the rate), its middle 0.3 s
// printed one sample a line.
const char* PRAAT_KLATTGRID = R"(form k
  real rate
  real f0
  sentence formants
  sentence bandwidths
endform
kg = Create KlattGrid: "kg", 0, 0.6, 6, 1, 1, 6, 1, 1, 1
Add pitch point: 0, f0
Add voicing amplitude point: 0, 90
for k from 1 to 5
  f = extractNumber(formants$, "f" + string$(k) + "=")
  b = extractNumber(bandwidths$, "b" + string$(k) + "=")
  Add oral formant frequency point: k, 0, f
  Add oral formant bandwidth point: k, 0, b
endfor
s = To Sound
if rate <> 44100
  s = Resample: rate, 50
endif
part = Extract part: 0.15, 0.45, "rectangular", 1, "no"
n = Get number of samples
for i from 1 to n
  v = Get value at sample number: 1, i
  appendInfoLine: fixed$(v, 9)
endfor
)";

// Amplitude (dB) of each harmonic k = 1..kmax of a Hann-windowed stretch.
std::vector<double> harmonic_db(const std::vector<double>& x, double rate, int kmax) {
    const std::size_t nfft = 1 << 17;
    std::vector<double> w(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        w[i] = x[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (x.size() - 1)));
    const auto bins = phonetic_core::dsp::rfft(w, nfft);
    std::vector<double> out(static_cast<std::size_t>(kmax) + 1, -400.0);
    for (int k = 1; k <= kmax; ++k) {
        // The largest bin within a quarter of F0 of the harmonic.
        const double at = k * F0 * nfft / rate;
        const double half = 0.25 * F0 * nfft / rate;
        double best = 0.0;
        for (auto b = static_cast<std::size_t>(at - half); b <= static_cast<std::size_t>(at + half); ++b)
            best = std::max(best, std::abs(bins[b]));
        out[static_cast<std::size_t>(k)] = 20 * std::log10(best + 1e-30);
    }
    return out;
}

TEST(KlattVowels, HarmonicPeaksAsPraatsKlattGrid) {
    test_support::PraatProgram praat;
    ASSERT_TRUE(praat.available());
    int compared = 0;
    for (int rate : {16000, 22050, 44100})
    for (const char* symbol : {"a", "i", "u", "e", "o"}) {
        Json c = defaults();
        c["duration"] = SECONDS;
        c["sample_rate"] = rate;
        for (auto& item : c["curves"].items()) item.value()["points"][1][0] = SECONDS;
        c["sequence"] = symbol;
        c = generate(c);
        c["curves"]["F0"]["override"] = F0;
        KlattRandom rng(1);
        const std::vector<double> audio = synthesize(c, rng);
        // The tracks at mid-vowel, as the fixed conversion hands them to praat.
        Engine engine(validate(c));
        const auto mid = static_cast<std::size_t>(SECONDS / 2 * rate);
        std::ostringstream formants, bandwidths;
        std::vector<double> f(6);
        for (int k = 1; k <= 5; ++k) {
            f[static_cast<std::size_t>(k)] = engine.curve("F" + std::to_string(k)).get_range(SECONDS, rate, mid, mid + 1)[0];
            formants << "f" << k << "=" << f[static_cast<std::size_t>(k)] << " ";
            bandwidths << "b" << k << "=" << engine.curve("B" + std::to_string(k)).get_range(SECONDS, rate, mid, mid + 1)[0]
                       << " ";
        }
        std::istringstream out(praat.run(PRAAT_KLATTGRID, {std::to_string(rate), std::to_string(F0), formants.str(),
                                                           bandwidths.str()}));
        std::vector<double> theirs;
        for (double v; out >> v;) theirs.push_back(v);
        const auto begin = static_cast<std::size_t>(0.15 * rate);
        ASSERT_GT(theirs.size(), static_cast<std::size_t>(0.29 * rate)) << symbol << " " << rate;
        const std::vector<double> ours(audio.begin() + static_cast<std::ptrdiff_t>(begin),
                                       audio.begin() + static_cast<std::ptrdiff_t>(begin + theirs.size()));
        const int kmax = static_cast<int>(std::min(3600.0, rate / 2.0 - F0) / F0);
        const auto a = harmonic_db(ours, rate, kmax), b = harmonic_db(theirs, rate, kmax);
        for (int k = 1; k <= 3; ++k) {
            const double pos = f[static_cast<std::size_t>(k)] / F0;
            const int lo = static_cast<int>(std::floor(pos));
            if (std::abs(pos - lo - 0.5) < 0.15 || lo + 1 > kmax) continue;  // no clear nearest harmonic
            const auto l = static_cast<std::size_t>(lo), h = l + 1;
            // Where the source's own fall decides between the two (low F1s
            // such as /i/'s 270 Hz), praat's pair lies within a few dB: no
            // peak to compare.
            if (std::abs(b[l] - b[h]) < 3.0) continue;
            EXPECT_EQ(a[l] > a[h], b[l] > b[h])
                << symbol << " at " << rate << " F" << k << " " << f[static_cast<std::size_t>(k)] << " Hz: harmonics "
                << lo << "/" << lo + 1 << " ours " << a[l] << "/" << a[h] << " dB, praat " << b[l] << "/" << b[h];
            ++compared;
        }
    }
    std::printf("harmonic pairs compared: %d\n", compared);
    EXPECT_GE(compared, 18);
}

}  // namespace
