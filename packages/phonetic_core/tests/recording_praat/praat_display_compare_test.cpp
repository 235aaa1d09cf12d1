// The recording display against Debian's praat program: the column windows
// are cut from the recording by the placement rule written out here, praat
// runs its own To Spectrogram (0.005 s, fmax, time step 1.0, the display's
// frequency step, Gaussian) on each, and our dB rows must agree within
// 0.01 dB wherever the power is within 100 dB of the column's strongest bin.
// Rates, widths and view ranges are swept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/recording/praat_display.h"
#include "support/praat_program.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core::recording;
using test_support::PraatProgram;

// Arguments fill the form in order. All windows lie end to end in one sound, so window i starts at
// sample i * width. The empty writeFile clears old output before the appends. The first line holds
// the bin count, bin step and number of time frames, followed by one power per line, column after
// column. Objects are removed in each round so they don't pile up.
const char* COLUMNS_SCRIPT = R"(form s
  sentence wav
  sentence out
  integer columns
  integer width
  real top
  real df
endform
s = Read from file: wav$
Rename: "cat"
rate = Get sampling frequency
writeFile: out$, ""
for i from 0 to columns - 1
  selectObject: s
  w = Create Sound from formula: "w", 1, 0, width / rate, rate, "Sound_cat[col + i * width]"
  sp = To Spectrogram: 0.005, top, 1.0, df, "Gaussian"
  ny = object[sp].ny
  if i = 0
    appendFileLine: out$, object[sp].ny, " ", fixed$(object[sp].dy, 12), " ", object[sp].nx
  endif
  for r from 1 to ny
    appendFileLine: out$, object[sp, r, 1]
  endfor
  removeObject: w, sp
endfor
)";

// One view to compare: its first frame and length within the recording, and the width asked for,
// which may be more than the columns it gets.
struct View {
    int rate;
    std::int64_t first, frames, width;
};

// For each view the same samples go two ways: into our display, and as windows cut here into a WAV
// file that praat analyses. The script's text output is then read back in the order it was
// written.
TEST(RecordingPraatDisplay, ColumnsAgreeWithPraatWithinOneHundredthOfADecibel) {
    PraatProgram praat;
    ASSERT_TRUE(praat.available());
    using test_support::Resonance;
    const std::vector<Resonance> vowel{{700, 80}, {1220, 90}, {2600, 120}, {3500, 150}};
    // The sweep includes starts inside the recording and views too short for their width: 300
    // frames at width 640 give two columns.
    const View views[] = {{8000, 0, 8000, 500},      {16000, 0, 16000, 500},   {16000, 3001, 777, 640},
                          {22050, 1000, 20000, 37},  {44100, 0, 44100, 200},   {48000, 12345, 30000, 90},
                          {96000, 0, 96000, 64},     {11025, 0, 300, 640}};
    std::size_t compared = 0;
    for (const View& v : views) {
        SCOPED_TRACE(std::to_string(v.rate) + " Hz, frames " + std::to_string(v.first) + "+" +
                     std::to_string(v.frames) + ", width " + std::to_string(v.width));
        auto x = test_support::synthetic_vowel(v.rate, 1.5, 110, 160, vowel);
        const auto n = test_support::white_noise(v.rate, 1.5, 0.003, 5);
        for (std::size_t k = 0; k < x.size(); ++k) x[k] += n[k];
        // Rounded to 16 bits before the paths part, because praat reads a 16-bit file. Otherwise
        // rounding alone would make the two sides differ.
        x = test_support::quantise16(x);
        ASSERT_GE(static_cast<std::int64_t>(x.size()), v.first + v.frames);

        // Ours, fed in uneven blocks.
        PraatDisplaySpectrum ours(v.frames, v.rate, 0, v.width);
        for (std::int64_t at = 0; at < v.frames;) {
            // Uneven but repeatable sizes from 1 to 5,000: the first three are 1, 2,920 and 1,400.
            // The leading 1 keeps a block from being empty, which would stall the loop.
            const std::int64_t take = std::min<std::int64_t>(v.frames - at, 1 + (at * 7919) % 5000);
            std::vector<float> block(x.begin() + v.first + at, x.begin() + v.first + at + take);
            ours.add(audio(static_cast<std::size_t>(take), 1, std::move(block)));
            at += take;
        }
        const auto record = ours.result();

        // The windows as the layout rule places them, zero outside the view.
        const std::size_t columns = display_columns(v.frames, v.width);
        const std::int64_t w = static_cast<std::int64_t>(std::ceil(v.rate / 100.0)) + 2;
        std::vector<double> cat;
        for (std::size_t i = 0; i < columns; ++i) {
            const double e0 = static_cast<double>(i) * static_cast<double>(v.frames) / static_cast<double>(columns);
            const double e1 = static_cast<double>(i + 1) * static_cast<double>(v.frames) / static_cast<double>(columns);
            // At 44,100 Hz there are 173 columns and w = 443, so the first start is floor(127.46 -
            // 221.5) = -95. A plain cast would round toward zero and give -94, one frame off.
            const auto s = static_cast<std::int64_t>(std::floor((e0 + e1) / 2.0 - static_cast<double>(w) / 2.0));
            // Frames outside the view count as zero even where the recording has samples there, as
            // before frame 3,001 in the third view.
            for (std::int64_t m = s; m < s + w; ++m) cat.push_back(m >= 0 && m < v.frames ? x[v.first + m] : 0.0);
        }
        const std::string wav = praat.folder() + "/columns.wav";
        const std::string out = praat.folder() + "/columns.txt";
        ASSERT_TRUE(test_support::write_wav16(wav, {cat}, v.rate));
        const double fmax = std::min(5000.0, v.rate / 2.0);
        char top[40], df[40];
        // 17 significant digits carry a double through text unchanged, so praat works with exactly
        // our values.
        std::snprintf(top, sizeof top, "%.17g", fmax);
        std::snprintf(df, sizeof df, "%.17g", std::max(20.0, fmax / 250.0));
        praat.run(COLUMNS_SCRIPT, {wav, out, std::to_string(columns), std::to_string(w), top, df});

        std::ifstream in(out);
        std::size_t ny = 0, nx = 0;
        double dy = 0;
        in >> ny >> dy >> nx;
        // One time frame per window is what lets the loop below read ny powers for each column.
        ASSERT_EQ(nx, 1u) << "the window must fit exactly once";
        ASSERT_EQ(record["rows"].size(), columns);
        ASSERT_EQ(record["frequencies"].size(), ny);
        EXPECT_NEAR(record["frequency_step"].get<double>(), dy, 1e-6);
        for (std::size_t i = 0; i < columns; ++i) {
            std::vector<double> power(ny);
            for (auto& p : power) in >> p;
            // Checked after reading the column, so values from a failed read are not compared.
            ASSERT_TRUE(in) << "praat's output ends early at column " << i;
            const double strongest = *std::max_element(power.begin(), power.end());
            for (std::size_t f = 0; f < ny; ++f) {
                // 1e-10 of the strongest power is 100 dB down. Written as a negation, the test
                // also skips NaN and a column of zeros (0 > 0 is false), so log10 never sees zero.
                if (!(power[f] > strongest * 1e-10)) continue;
                ++compared;
                ASSERT_NEAR(record["rows"][i][f].get<double>(), 10.0 * std::log10(power[f]), 0.01)
                    << "column " << i << " bin " << f;
            }
        }
    }
    // Guards against an empty success: if nearly every bin were skipped, the loop above would pass
    // without having compared much.
    EXPECT_GT(compared, 10000u);
}

}  // namespace
