// The display spectrogram's grey bytes against Debian's praat program: the
// program cuts the same samples out of the recording, runs its own To
// Spectrogram on them, and its power goes through the same grey rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/spectrogram.h"
#include "support/praat_program.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core;
using test_support::PraatProgram;

// The window's samples are taken by the program itself from the whole
// channel, on the rule the display uses; the sound starts at the first taken
// sample's time.
const char* DISPLAY_SCRIPT = R"(form s
  sentence wav
  sentence out
  integer channel
  integer first
  integer last
  real top
  real step
  real df
endform
s = Read from file: wav$
rate = Get sampling frequency
c = Extract one channel: channel
Rename: "src"
w = Create Sound from formula: "w", 1, first / rate, last / rate, rate, "Sound_src[col + first]"
sp = To Spectrogram: 0.005, top, step, df, "Gaussian"
Save as text file: out$
)";

struct Recording {
    std::string name;
    int fs;
    std::vector<std::vector<double>> channels;
};

struct PraatGrid {
    double nx = 0, ny = 0, dx = 0, dy = 0, x1 = 0, y1 = 0;
    std::vector<double> z;
};

PraatGrid read_spectrogram(const std::string& path) {
    PraatGrid g;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const double v = std::strtod(line.c_str() + eq + 3, nullptr);
        if (key == "nx") g.nx = v;
        else if (key == "ny") g.ny = v;
        else if (key == "dx") g.dx = v;
        else if (key == "dy") g.dy = v;
        else if (key == "x1") g.x1 = v;
        else if (key == "y1") g.y1 = v;
        else if (key.find("z [") != std::string::npos && key.find("] [") != std::string::npos) g.z.push_back(v);
    }
    return g;
}

// A number as the script's form reads it, to the last bit.
std::string exact(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

models::AudioInput as_input(const Recording& r) {
    const std::size_t n = r.channels.front().size();
    std::vector<std::int16_t> data;
    data.reserve(n * r.channels.size());
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& ch : r.channels) data.push_back(static_cast<std::int16_t>(std::lround(ch[i] * 32768.0)));
    }
    if (r.channels.size() == 1) return models::AudioInput(models::SampleArray::mono(std::move(data)), r.fs);
    return models::AudioInput(models::SampleArray::interleaved(std::move(data), r.channels.size()), r.fs);
}

class DisplayCompare : public ::testing::Test {
protected:
    PraatProgram praat;

    std::string write(const Recording& r) {
        const std::string path = praat.folder() + "/" + r.name + ".wav";
        EXPECT_TRUE(test_support::write_wav16(path, r.channels, r.fs));
        return path;
    }

    // espeak-ng speech, resampled by sox to `fs` when asked.
    Recording speech(int fs) {
        const std::string raw = praat.folder() + "/espeak.wav";
        const std::string wav = praat.folder() + "/speech" + std::to_string(fs) + ".wav";
        const std::string text = "Phonetics studies the sounds of human speech. She sells sea shells.";
        EXPECT_EQ(std::system(("espeak-ng -w '" + raw + "' '" + text + "' 2>/dev/null").c_str()), 0)
            << "espeak-ng is not installed (scripts/packages.txt installs it)";
        EXPECT_EQ(std::system(("sox '" + raw + "' -b 16 -r " + std::to_string(fs) + " '" + wav + "' 2>/dev/null").c_str()), 0)
            << "sox is not installed (scripts/packages-test.txt installs it)";
        Recording r{"speech" + std::to_string(fs), 0, {}};
        EXPECT_TRUE(test_support::read_wav16(wav, r.channels, r.fs));
        return r;
    }
};

struct Window {
    double start, end;
    std::int64_t width;
};

TEST_F(DisplayCompare, GreyBytesAgreeWithPraatsSpectrogram) {
    ASSERT_TRUE(praat.available());
    using test_support::Resonance;
    const std::vector<Resonance> a{{700, 80}, {1220, 90}, {2600, 120}, {3500, 150}, {4500, 200}};
    const std::vector<Resonance> i{{300, 60}, {2200, 100}, {2900, 150}, {3700, 200}};
    std::vector<Recording> recordings;
    for (const int fs : {8000, 16000, 44100, 48000}) {
        auto v = test_support::synthetic_vowel(fs, 1.0, 110, 170, a);
        const auto n = test_support::white_noise(fs, 1.0, 0.003, 5);
        for (std::size_t k = 0; k < v.size(); ++k) v[k] += n[k];
        recordings.push_back({"vowel" + std::to_string(fs), fs, {test_support::quantise16(v)}});
    }
    {
        auto left = test_support::quantise16(test_support::synthetic_vowel(22050, 0.8, 120, 140, a));
        auto right = test_support::quantise16(test_support::synthetic_vowel(22050, 0.8, 200, 230, i, 0.3));
        recordings.push_back({"stereo22050", 22050, {left, right}});
    }
    for (const int fs : {16000, 22050, 44100}) {
        Recording r = speech(fs);
        ASSERT_FALSE(r.channels.empty());
        recordings.push_back(std::move(r));
    }

    std::size_t total = 0;
    std::size_t differing = 0;
    std::size_t far = 0;
    std::size_t tie_far = 0;
    for (const Recording& rec : recordings) {
        const std::string wav = write(rec);
        const models::AudioInput audio = as_input(rec);
        const double duration = audio.duration_seconds();
        // Whole recording at full width; an inner window at the display's
        // usual width; a short window from the very start at the narrowest
        // width; a window ending exactly at the end.
        const std::vector<Window> windows{{0.0, duration, 1000},
                                          {0.13, std::min(duration, 0.71), 800},
                                          {0.0, 0.15, 100},
                                          {duration - 0.3, duration, 500},
                                          {0.2004, 0.2377, 317}};
        for (std::size_t channel = 0; channel < rec.channels.size(); ++channel) {
            for (const Window& w : windows) {
                SCOPED_TRACE(rec.name + " channel " + std::to_string(channel) + " window " + std::to_string(w.start) +
                             ".." + std::to_string(w.end) + " width " + std::to_string(w.width));
                const SpectrogramPreview ours =
                    spectrogram_preview(audio, {static_cast<std::int64_t>(channel), w.start, w.end, w.width});
                const double rate = rec.fs;
                const auto first = static_cast<long>(std::max(0.0, std::trunc((w.start - 0.01) * rate)));
                const auto last = static_cast<long>(
                    std::min(std::ceil((w.end + 0.01) * rate), static_cast<double>(audio.frames())));
                const std::string out = praat.folder() + "/d.Spectrogram";
                praat.run(DISPLAY_SCRIPT, {wav, out, std::to_string(channel + 1), std::to_string(first),
                                           std::to_string(last), exact(ours.frequency_max), exact(ours.time_step),
                                           exact(std::max(20.0, ours.frequency_max / 250.0))});
                const PraatGrid g = read_spectrogram(out);
                const auto nx = static_cast<std::size_t>(g.nx);
                const auto ny = static_cast<std::size_t>(g.ny);
                ASSERT_EQ(g.z.size(), nx * ny);
                std::size_t k0 = nx, k1 = 0;
                for (std::size_t k = 0; k < nx; ++k) {
                    const double t = g.x1 + static_cast<double>(k) * g.dx;
                    if (t >= w.start && t <= w.end) {
                        k0 = std::min(k0, k);
                        k1 = k + 1;
                    }
                }
                ASSERT_LT(k0, k1);
                const std::size_t cols = k1 - k0;
                ASSERT_EQ(ours.width, cols);
                ASSERT_EQ(ours.height, ny);
                EXPECT_NEAR(ours.x1, g.x1 + static_cast<double>(k0) * g.dx, 1e-12);
                EXPECT_NEAR(ours.dx, g.dx, 1e-15);
                EXPECT_NEAR(ours.y1, g.y1, 1e-9);
                EXPECT_NEAR(ours.dy, g.dy, 1e-9);
                std::vector<double> power(ny * cols);
                std::vector<double> freqs(ny);
                for (std::size_t r = 0; r < ny; ++r) {
                    freqs[r] = g.y1 + static_cast<double>(r) * g.dy;
                    for (std::size_t c = 0; c < cols; ++c) power[r * cols + c] = g.z[r * nx + k0 + c];
                }
                const auto theirs = grayscale_pixels(power, ny, cols, freqs, g.dy);
                ASSERT_EQ(theirs.size(), ours.pixels.size());
                for (std::size_t k = 0; k < theirs.size(); ++k) {
                    const int d = std::abs(static_cast<int>(theirs[k]) - static_cast<int>(ours.pixels[k]));
                    if (d > 1) {
                        // A frame centred exactly between two samples takes
                        // its window by the last bit of the sound's time
                        // origin: the two programs may start it one sample
                        // apart. Only such frames may differ by more than 1.
                        const double t = ours.x1 + static_cast<double>(k % cols) * ours.dx;
                        const double u = (t - static_cast<double>(first) / rate) * rate - 0.5;
                        const bool tie = std::fabs(u - std::round(u)) < 1e-6;
                        ++(tie ? tie_far : far);
                        if (!tie && far <= 5) {
                            ADD_FAILURE() << "row " << k / cols << " column " << k % cols << " of " << cols << ": ours "
                                          << int(ours.pixels[k]) << " power " << ours.power[k] << ", praat "
                                          << int(theirs[k]) << " power " << power[k];
                        }
                    }
                    differing += d != 0;
                }
                total += theirs.size();
            }
        }
    }
    RecordProperty("pixels", std::to_string(total));
    RecordProperty("differing", std::to_string(differing));
    std::printf("display spectrogram: %zu of %zu pixels differ; by more than 1: %zu on tie frames, %zu elsewhere\n",
                differing, total, tie_far, far);
    EXPECT_EQ(far, 0u);
    EXPECT_LE(static_cast<double>(differing), 0.001 * static_cast<double>(total));
}

}  // namespace
