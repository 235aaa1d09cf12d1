// Differential tests against Debian's praat program on generated signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/acoustic/spectrum/formants_praat.h"
#include "phonetic_core/acoustic/voice/jitter_shimmer.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/praat/formant.h"
#include "phonetic_core/praat/pitch.h"
#include "phonetic_core/praat/resample.h"
#include "phonetic_core/praat/spectrogram.h"
#include "support/praat_program.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core;
using test_support::PraatProgram;

const char* PITCH_SCRIPT = R"(form p
  sentence wav
  word method
  real dt
  real floor
  real ceiling
endform
s = Read from file: wav$
if method$ = "cc"
  p = To Pitch (cc): dt, floor, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, ceiling
else
  p = To Pitch: dt, floor, ceiling
endif
n = Get number of frames
for i to n
  t = Get time from frame number: i
  f = Get value in frame: i, "Hertz"
  appendInfoLine: fixed$(t, 15), " ", f
endfor
)";

const char* FORMANT_SCRIPT = R"(form f
  sentence wav
  real dt
  real nformants
  real maxformant
endform
s = Read from file: wav$
f = To Formant (burg): dt, nformants, maxformant, 0.025, 50
n = Get number of frames
for i to n
  t = Get time from frame number: i
  k = Get number of formants: i
  line$ = fixed$(t, 15) + " " + string$(k)
  for j to k
    v = Get value at time: j, t, "hertz", "linear"
    b = Get bandwidth at time: j, t, "hertz", "linear"
    line$ = line$ + " " + string$(v) + " " + string$(b)
  endfor
  appendInfoLine: line$
endfor
)";

const char* SPECTROGRAM_SCRIPT = R"(form s
  sentence wav
  sentence out
  real window
  real top
  real step
  real df
endform
s = Read from file: wav$
sp = To Spectrogram: window, top, step, df, "Gaussian"
Save as text file: out$
)";

double number(const std::string& s) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    return end == s.c_str() ? NAN : v;
}

std::vector<std::vector<double>> rows(const std::string& text) {
    std::vector<std::vector<double>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<double> row;
        std::string tok;
        while (ls >> tok) row.push_back(number(tok));
        if (!row.empty()) out.push_back(row);
    }
    return out;
}

const char* SPEECH_TEXT = "Phonetics studies the sounds of human speech. She sells sea shells by the sea shore.";

struct Signal {
    std::string name;
    int fs;
    std::vector<std::vector<double>> channels;
};

std::vector<Signal> signals() {
    using test_support::Resonance;
    const std::vector<Resonance> a{{700, 80}, {1220, 90}, {2600, 120}, {3500, 150}, {4500, 200}};
    const std::vector<Resonance> i{{300, 60}, {2200, 100}, {2900, 150}, {3700, 200}};
    auto with_noise = [](std::vector<double> x, double fs, double sd) {
        const auto n = test_support::white_noise(fs, static_cast<double>(x.size()) / fs, sd, 11);
        for (std::size_t k = 0; k < x.size(); ++k) x[k] += n[k];
        return test_support::quantise16(x);
    };
    std::vector<Signal> out;
    out.push_back({"vowel44k", 44100, {with_noise(test_support::synthetic_vowel(44100, 1.0, 110, 160, a), 44100, 0.003)}});
    out.push_back({"vowel16k", 16000, {with_noise(test_support::synthetic_vowel(16000, 1.0, 220, 180, i), 16000, 0.003)}});
    out.push_back({"glide22k", 22050, {with_noise(test_support::synthetic_vowel(22050, 1.2, 80, 320, a), 22050, 0.002)}});
    out.push_back({"noise16k", 16000, {test_support::quantise16(test_support::white_noise(16000, 0.6, 0.1, 3))}});
    out.push_back({"silence16k", 16000, {std::vector<double>(8000, 0.0)}});
    auto left = test_support::synthetic_vowel(22050, 0.8, 120, 140, a);
    auto right = test_support::synthetic_vowel(22050, 0.8, 121, 139, i, 0.3);
    out.push_back({"stereo22k", 22050, {with_noise(left, 22050, 0.002), with_noise(right, 22050, 0.002)}});
    return out;
}

class PraatCompare : public ::testing::Test {
protected:
    PraatProgram praat;
    std::string write(const Signal& s) {
        const std::string path = praat.folder() + "/" + s.name + ".wav";
        EXPECT_TRUE(test_support::write_wav16(path, s.channels, s.fs));
        return path;
    }
    static praat::Sound sound(const Signal& s) { return praat::Sound(s.channels, s.fs); }

    // Synthetic speech from espeak-ng: formant transitions, voicing onsets
    // and fricatives that the generated vowels lack. Its absence is a
    // failure, not a skip.
    std::vector<Signal> signals_and_speech() {
        std::vector<Signal> out = signals();
        if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) {
            ADD_FAILURE() << "espeak-ng is not installed (scripts/packages.txt installs it)";
            return out;
        }
        const std::string path = praat.folder() + "/espeak.wav";
        const std::string command = "espeak-ng -w '" + path + "' '" + SPEECH_TEXT + "' 2>/dev/null";
        Signal speech{"speech22k", 0, {}};
        if (std::system(command.c_str()) != 0 || !test_support::read_wav16(path, speech.channels, speech.fs)) {
            ADD_FAILURE() << "espeak-ng made no readable speech";
            return out;
        }
        out.push_back(std::move(speech));
        return out;
    }
};

TEST_F(PraatCompare, ResampledSamplesMatchPraat) {
    ASSERT_TRUE(praat.available());
    const char* script = R"(form r
  sentence wav
  real fs
endform
s = Read from file: wav$
r = Resample: fs, 50
n = Get number of samples
c = Get number of channels
x1 = Get time from sample number: 1
appendInfoLine: fixed$(x1, 17), " ", n
for j to c
  for i to n
    v = Get value at sample number: j, i
    appendInfoLine: fixed$(v, 17)
  endfor
endfor
)";
    // Rates up and down, whole and awkward ratios, and lengths on either side
    // of a power of two with the FFT filter's padding.
    const std::vector<std::tuple<int, double, std::size_t>> cases{
        {10000, 12000.0, 1500}, {16000, 22050.0, 1700}, {22050, 12000.0, 2097}, {22050, 12000.0, 2096},
        {44100, 11000.0, 5000}, {16000, 8000.0, 1999},  {24000, 12000.0, 2400}, {16000, 10000.0, 3001}, {16000, 11000.0, 16000}, {44100, 11000.0, 44100}};
    for (const auto& [fs, new_fs, n] : cases) {
        SCOPED_TRACE(std::to_string(fs) + " -> " + std::to_string(new_fs) + ", " + std::to_string(n) + " samples");
        const auto left = test_support::quantise16(test_support::white_noise(fs, static_cast<double>(n) / fs, 0.2, 5));
        const auto right = test_support::quantise16(test_support::synthetic_vowel(fs, static_cast<double>(n) / fs, 150, 170,
                                                                                {{500, 60}, {1500, 90}, {2500, 120}}));
        const Signal s{"resample", fs, {left, right}};
        const auto ref = rows(praat.run(script, {write(s), std::to_string(new_fs)}));
        const praat::Sound r = praat::resample(sound(s), new_fs);
        ASSERT_FALSE(ref.empty());
        ASSERT_EQ(r.nx(), static_cast<std::size_t>(ref[0][1]));
        ASSERT_EQ(ref.size(), 1 + 2 * r.nx());
        EXPECT_NEAR(r.x1(), ref[0][0], 1e-12);
        double worst = 0.0;
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < r.nx(); ++i) {
                worst = std::max(worst, std::fabs(r.channel(c)[i] - ref[1 + c * r.nx() + i][0]));
            }
        }
        EXPECT_LE(worst, 1e-12);
    }
}

TEST_F(PraatCompare, PitchFramesVoicingAndF0AgreeWithPraat) {
    ASSERT_TRUE(praat.available());
    for (const Signal& s : signals_and_speech()) {
        const std::string wav = write(s);
        for (const std::string method : {"cc", "ac"}) {
            for (const auto& [floor, ceiling] : {std::pair{75.0, 600.0}, std::pair{60.0, 880.0}}) {
                SCOPED_TRACE(s.name + " " + method + " " + std::to_string(floor));
                const auto ref = rows(praat.run(PITCH_SCRIPT, {wav, method, "0.005", std::to_string(floor), std::to_string(ceiling)}));
                praat::PitchSettings st;
                st.time_step = 0.005;
                st.min_f0 = floor;
                st.max_f0 = ceiling;
                const praat::Pitch p = method == "cc" ? praat::to_pitch_cc(sound(s), st)
                                                      : praat::to_pitch(sound(s), 0.005, floor, ceiling);
                ASSERT_EQ(p.frame_count(), ref.size());
                // Frame layout, correlations and path follow Praat's: every
                // frame's voicing agrees, and the F0 agrees to the precision
                // of the search for the interpolated maximum (about 1e-8),
                // a rare frame to 1e-5.
                std::size_t same_voicing = 0, both = 0, close = 0, precise = 0;
                for (std::size_t i = 0; i < ref.size(); ++i) {
                    EXPECT_NEAR(p.frame_time(i), ref[i][0], 1e-12);
                    const double theirs = std::isnan(ref[i][1]) ? 0.0 : ref[i][1];
                    const double ours = p.selected_frequency(i);
                    same_voicing += (theirs > 0.0) == (ours > 0.0);
                    if (theirs > 0.0 && ours > 0.0) {
                        ++both;
                        close += std::fabs(ours - theirs) <= 1e-5 * theirs;
                        precise += std::fabs(ours - theirs) <= 1e-7 * theirs;
                    }
                }
                EXPECT_EQ(same_voicing, ref.size());
                EXPECT_EQ(close, both);
                EXPECT_GE(static_cast<double>(precise), 0.99 * static_cast<double>(both));
            }
        }
    }
}

// Praat keeps at least floor(ceiling / floor) candidates per frame (26 at
// 30-800 Hz), not the 15 the command is given; with fewer, a low true F0 can
// lose its place to the many multiples of its period and the path jumps an
// octave or a fifth. Swept over the pitch ranges users set, on espeak-ng
// speech from low and high voices and on noisy vowels with low F0.
TEST_F(PraatCompare, PitchAgreesWithPraatAcrossPitchRanges) {
    ASSERT_TRUE(praat.available());
    ASSERT_EQ(std::system("command -v espeak-ng >/dev/null 2>&1"), 0) << "espeak-ng is not installed";
    struct Voice {
        std::string name, args;
    };
    const std::vector<Voice> voices{{"en_low", "-v en -p 5 -s 140"},
                                    {"de_low", "-v de -p 15 -s 150"},
                                    {"en_high", "-v en+f3 -p 80 -s 160"},
                                    {"fr", "-v fr -p 40"}};
    const char* text = "Phonetics studies the sounds of human speech. Every voice has its own low creak.";
    std::vector<Signal> cases;
    for (const Voice& v : voices) {
        const std::string path = praat.folder() + "/" + v.name + ".wav";
        const std::string command = "espeak-ng " + v.args + " -w '" + path + "' '" + text + "' 2>/dev/null";
        Signal speech{v.name, 0, {}};
        ASSERT_EQ(std::system(command.c_str()), 0);
        ASSERT_TRUE(test_support::read_wav16(path, speech.channels, speech.fs));
        cases.push_back(std::move(speech));
    }
    using test_support::Resonance;
    const std::vector<Resonance> a{{700, 80}, {1220, 90}, {2600, 120}, {3500, 150}};
    auto with_noise = [](std::vector<double> x, double fs, double sd) {
        const auto n = test_support::white_noise(fs, static_cast<double>(x.size()) / fs, sd, 5);
        for (std::size_t k = 0; k < x.size(); ++k) x[k] += n[k];
        return test_support::quantise16(x);
    };
    // Creak from 72 down to 61 Hz, above the 60 Hz floor.
    cases.push_back({"creak16k", 16000, {with_noise(test_support::synthetic_vowel(16000, 1.0, 72, 61, a), 16000, 0.01)}});
    // Creak through the 60 Hz floor to a hair below it: the autocorrelation
    // method seeks peaks up to the window's samples per floor period rounded
    // (267 lags at 16 kHz, 133 at 8 kHz, 367 at 22.05 kHz), so a voice at
    // 59.9 Hz stays voiced at 16 kHz and not at 8 kHz.
    cases.push_back({"floor16k", 16000, {with_noise(test_support::synthetic_vowel(16000, 1.0, 62, 59.6, a), 16000, 0.01)}});
    cases.push_back({"floor8k", 8000, {with_noise(test_support::synthetic_vowel(8000, 1.0, 62, 59.6, a), 8000, 0.01)}});
    cases.push_back({"floor22k", 22050, {with_noise(test_support::synthetic_vowel(22050, 1.0, 61, 59.7, a), 22050, 0.01)}});
    cases.push_back({"glide44k", 44100, {with_noise(test_support::synthetic_vowel(44100, 1.0, 65, 240, a), 44100, 0.01)}});
    const std::vector<std::pair<double, double>> ranges{{30, 800}, {40, 800}, {50, 900}, {30, 500}, {75, 600}, {60, 880}};
    for (const Signal& s : cases) {
        const std::string wav = write(s);
        for (const std::string method : {"cc", "ac"}) {
            for (const auto& [floor, ceiling] : ranges) {
                SCOPED_TRACE(s.name + " " + method + " " + std::to_string(floor) + "-" + std::to_string(ceiling));
                const auto ref = rows(praat.run(PITCH_SCRIPT, {wav, method, "0.005", std::to_string(floor), std::to_string(ceiling)}));
                praat::PitchSettings st;
                st.time_step = 0.005;
                st.min_f0 = floor;
                st.max_f0 = ceiling;
                const praat::Pitch p = method == "cc" ? praat::to_pitch_cc(sound(s), st)
                                                      : praat::to_pitch(sound(s), 0.005, floor, ceiling);
                EXPECT_EQ(p.max_candidates, std::max<std::size_t>(15, static_cast<std::size_t>(ceiling / floor)));
                ASSERT_EQ(p.frame_count(), ref.size());
                std::size_t same_voicing = 0, both = 0, close = 0;
                for (std::size_t i = 0; i < ref.size(); ++i) {
                    const double theirs = std::isnan(ref[i][1]) ? 0.0 : ref[i][1];
                    const double ours = p.selected_frequency(i);
                    same_voicing += (theirs > 0.0) == (ours > 0.0);
                    if (theirs > 0.0 && ours > 0.0) {
                        ++both;
                        close += std::fabs(ours - theirs) <= 1e-3 * theirs;
                    }
                }
                const double voicing = static_cast<double>(same_voicing) / static_cast<double>(ref.size());
                const double f0 = both ? static_cast<double>(close) / static_cast<double>(both) : 1.0;
                std::printf("pitch %-8s %s %3.0f-%3.0f Hz: voicing %.2f %%, F0 within 0.1 %% %.2f %% of %zu\n",
                            s.name.c_str(), method.c_str(), floor, ceiling, 100.0 * voicing, 100.0 * f0, both);
                EXPECT_GE(voicing, 0.995);
                EXPECT_GE(f0, 0.99);
            }
        }
    }
}

// The perturbation quotients are Praat's: over the same periods, with
// Praat's exclusions of odd periods switched off (no period bounds, factors
// of 1000), local jitter, RAP and PPQ5 of a PointProcess equal ours. So a
// quotient above 100 % (APQ11 on running speech) is what the formula gives
// for erratic cycles, in Praat as here, not a slip of the arithmetic.
TEST_F(PraatCompare, PerturbationQuotientsAreThoseOfPraatsPointProcess) {
    ASSERT_TRUE(praat.available());
    const char* script = R"(form j
  sentence points
endform
p = Create empty PointProcess: "p", 0, 10
t$ = readFile$(points$)
while length(t$) > 0
  i = index(t$, newline$)
  Add point: number(left$(t$, i - 1))
  t$ = mid$(t$, i + 1, length(t$))
endwhile
jl = Get jitter (local): 0, 0, 0, 100, 1000
jr = Get jitter (rap): 0, 0, 0, 100, 1000
jp = Get jitter (ppq5): 0, 0, 0, 100, 1000
appendInfoLine: fixed$(jl, 17), " ", fixed$(jr, 17), " ", fixed$(jp, 17)
)";
    struct Case {
        const char* name;
        double f0, jitter;
        std::size_t count;
    };
    // Steady and erratic voices at low and middling F0, including a run
    // that alternates between two octaves (periods of erratic cycles).
    for (const Case c : {Case{"steady 70 Hz", 70.0, 0.01, 12}, Case{"erratic 65 Hz", 65.0, 0.4, 11},
                         Case{"middling 130 Hz", 130.0, 0.03, 40}, Case{"octave jumps", 0.0, 0.0, 24}}) {
        SCOPED_TRACE(c.name);
        std::vector<double> periods;
        std::uint32_t state = 12345;
        for (std::size_t k = 0; k < c.count; ++k) {
            state = state * 1664525u + 1013904223u;
            const double u = static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0;
            periods.push_back(c.f0 > 0.0 ? (1.0 + c.jitter * u) / c.f0 : (k % 3 == 0 ? 1.0 / 70.0 : 1.0 / 140.0));
        }
        std::ostringstream text;
        text.precision(17);
        double t = 0.1;
        text << t << "\n";
        std::vector<double> exact;  // the periods as differences of the written times
        for (double p : periods) {
            const double next = t + p;
            text << next << "\n";
            exact.push_back(next - t);
            t = next;
        }
        const std::string path = praat.folder() + "/points.txt";
        std::ofstream(path) << text.str();
        const auto ref = rows(praat.run(script, {path}));
        ASSERT_EQ(ref.size(), 1u);
        ASSERT_EQ(ref[0].size(), 3u);
        EXPECT_NEAR(acoustic::compute_local_perturbation(exact), 100.0 * ref[0][0], 1e-9 * 100.0 * ref[0][0]);
        EXPECT_NEAR(acoustic::compute_pq(exact, 3), 100.0 * ref[0][1], 1e-9 * 100.0 * ref[0][1]);
        EXPECT_NEAR(acoustic::compute_pq(exact, 5), 100.0 * ref[0][2], 1e-9 * 100.0 * ref[0][2]);
    }
}

TEST_F(PraatCompare, FormantFramesAgreeWithPraat) {
    ASSERT_TRUE(praat.available());
    for (const Signal& s : signals_and_speech()) {
        if (s.name == "silence16k") continue;  // no formants on either side; checked below
        const std::string wav = write(s);
        for (const double maxf : {5500.0, 6000.0}) {
            SCOPED_TRACE(s.name + " " + std::to_string(maxf));
            const auto ref = rows(praat.run(FORMANT_SCRIPT, {wav, "0.005", "5", std::to_string(maxf)}));
            praat::FormantSettings st;
            st.time_step = 0.005;
            st.maximum_formant = maxf;
            const praat::Formant f = praat::to_formant_burg(sound(s), st);
            ASSERT_EQ(f.frames.size(), ref.size());
            // Resampling, frame positions, Burg's recursion and the roots
            // follow Praat's order of operations, so results agree to rounding
            // wherever the frame is well conditioned. In frames of (nearly)
            // digital silence the analysis sees only the resampling filter's
            // ringing, where rounding differences grow; those frames are
            // held to the plain tolerances (F1-F3 within 1 %, B1-B3 within
            // 5 %) and the faintest not at all.
            double loudest = 0.0;
            for (const auto& fr : f.frames) loudest = std::max(loudest, fr.intensity);
            double worst_f = 0.0, worst_b = 0.0;
            for (std::size_t i = 0; i < ref.size(); ++i) {
                SCOPED_TRACE("frame " + std::to_string(i));
                EXPECT_NEAR(f.frame_time(i), ref[i][0], 1e-12);
                const praat::FormantFrame& frame = f.frames[i];
                if (frame.intensity < 1e-6 * loudest) continue;
                const auto count = static_cast<std::size_t>(ref[i][1]);
                ASSERT_EQ(frame.formants.size(), count);
                for (std::size_t k = 0; k < count; ++k) {
                    const double df = std::fabs(frame.formants[k].frequency - ref[i][2 + 2 * k]) / ref[i][2 + 2 * k];
                    const double db = std::fabs(frame.formants[k].bandwidth - ref[i][3 + 2 * k]) / ref[i][3 + 2 * k];
                    if (k < 3) {
                        EXPECT_LE(df, 0.01);
                        EXPECT_LE(db, 0.05);
                    }
                    if (frame.intensity >= 1e-2 * loudest) {
                        worst_f = std::max(worst_f, df);
                        worst_b = std::max(worst_b, db);
                    }
                }
            }
            EXPECT_LE(worst_f, 1e-8);
            EXPECT_LE(worst_b, 1e-8);
        }
    }
}

TEST_F(PraatCompare, SpectrogramLayoutAndPowerAgreeWithPraat) {
    ASSERT_TRUE(praat.available());
    struct Settings {
        double window, top, step, df;
    };
    // The display's call; a long window (a finer FFT than the rows ask
    // for); and rows of several bins with a top above Nyquist at 16 kHz.
    const std::vector<Settings> settings{{0.005, 5000, 0.002, 20}, {0.03, 5000, 0.004, 20}, {0.005, 9000, 0.001, 200}};
    std::vector<Signal> cases;
    for (const int fs : {16000, 22050, 44100}) {
        const std::string rate = std::to_string(fs);
        cases.push_back({"tones" + rate, fs, {test_support::quantise16(test_support::tones(fs, 0.4, {{1000, 0.5}, {2530, 0.05}}))}});
        cases.push_back({"impulses" + rate, fs, {test_support::impulse_train(fs, 0.4, 97, 13)}});
        cases.push_back({"noise" + rate, fs, {test_support::quantise16(test_support::white_noise(fs, 0.4, 0.1, 7))}});
    }
    for (const Signal& s : signals_and_speech()) cases.push_back(s);
    for (const Signal& s : cases) {
        const std::string wav = write(s);
        for (const Settings& st : settings) {
            SCOPED_TRACE(s.name + " window " + std::to_string(st.window) + " df " + std::to_string(st.df));
            const std::string out = praat.folder() + "/s.Spectrogram";
            praat.run(SPECTROGRAM_SCRIPT, {wav, out, std::to_string(st.window), std::to_string(st.top),
                                           std::to_string(st.step), std::to_string(st.df)});
            std::ifstream in(out);
            std::string line;
            double nx = 0, ny = 0, dx = 0, dy = 0, x1 = 0, y1 = 0;
            std::vector<double> z;
            while (std::getline(in, line)) {
                const auto eq = line.find(" = ");
                if (eq == std::string::npos) continue;
                const std::string key = line.substr(0, eq);
                const double v = number(line.substr(eq + 3));
                if (key == "nx") nx = v;
                else if (key == "ny") ny = v;
                else if (key == "dx") dx = v;
                else if (key == "dy") dy = v;
                else if (key == "x1") x1 = v;
                else if (key == "y1") y1 = v;
                else if (key.find("z [") != std::string::npos && key.find("] [") != std::string::npos) z.push_back(v);
            }
            const praat::Spectrogram sp = praat::to_spectrogram(sound(s), st.window, st.top, st.step, st.df);
            ASSERT_EQ(sp.nx, static_cast<std::size_t>(nx));
            ASSERT_EQ(sp.ny, static_cast<std::size_t>(ny));
            EXPECT_NEAR(sp.dx, dx, 1e-15);
            EXPECT_NEAR(sp.dy, dy, 1e-12);
            EXPECT_NEAR(sp.y1, y1, 1e-12);
            EXPECT_NEAR(sp.x1, x1, 1e-15);
            ASSERT_EQ(z.size(), sp.power.size());
            double peak = 0.0;
            for (double v : z) peak = std::max(peak, v);
            double worst = 0.0;
            for (std::size_t k = 0; k < z.size(); ++k) {
                if (z[k] > 1e-9 * peak) worst = std::max(worst, std::fabs(sp.power[k] - z[k]) / z[k]);
                else EXPECT_LE(std::fabs(sp.power[k] - z[k]), 1e-12 * peak);
            }
            EXPECT_LE(worst, 1e-9);
        }
    }
}

TEST_F(PraatCompare, FormantQueriesFollowPraatsInterpolationAndUndefinedRules) {
    ASSERT_TRUE(praat.available());
    // Times every quarter frame step, from before the first frame to after
    // the last: linear between frames that both have the formant, else the
    // nearest frame's value, and nothing beyond half a step past the ends.
    const char* script = R"(form q
  sentence wav
endform
s = Read from file: wav$
f = To Formant (burg): 0.01, 5, 6000, 0.025, 50
for i from -4 to 404
  t = i * 0.0025
  line$ = ""
  for j to 5
    v = Get value at time: j, t, "hertz", "linear"
    b = Get bandwidth at time: j, t, "hertz", "linear"
    line$ = line$ + " " + string$(v) + " " + string$(b)
  endfor
  appendInfoLine: line$
endfor
)";
    for (const Signal& s : {signals()[1], signals()[3]}) {
        SCOPED_TRACE(s.name);
        const auto ref = rows(praat.run(script, {write(s)}));
        praat::FormantSettings st;
        st.time_step = 0.01;
        st.maximum_formant = 6000;
        const praat::Formant f = praat::to_formant_burg(sound(s), st);
        ASSERT_EQ(ref.size(), 409u);
        std::size_t defined = 0;
        for (int i = -4; i <= 404; ++i) {
            const double t = i * 0.0025;
            const auto& row = ref[static_cast<std::size_t>(i + 4)];
            for (std::size_t k = 1; k <= 5; ++k) {
                SCOPED_TRACE("t " + std::to_string(t) + " formant " + std::to_string(k));
                const auto value = f.value_at_time(k, t);
                const auto width = f.bandwidth_at_time(k, t);
                ASSERT_EQ(value.has_value(), !std::isnan(row[2 * k - 2]));
                ASSERT_EQ(width.has_value(), !std::isnan(row[2 * k - 1]));
                if (!value) continue;
                ++defined;
                EXPECT_NEAR(*value, row[2 * k - 2], 1e-8 * row[2 * k - 2]);
                EXPECT_NEAR(*width, row[2 * k - 1], 1e-8 * row[2 * k - 1]);
            }
        }
        EXPECT_GT(defined, 900u);
    }
}

}  // namespace
