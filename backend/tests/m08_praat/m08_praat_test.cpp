// Pitch manipulation through the real praat program, started by the same
// bounded runner the M08 child uses: the scripts' outputs are byte for byte
// what a hand-written Praat script doing the same steps stores, and the
// resynthesised F0 and durations are what was asked for, on a synthetic
// sustained vowel and on espeak-ng speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "phonetic_core/manipulation/m08_batch.h"
#include "phonetic_core/manipulation/m08_rules.h"
#include "phonetic_core/manipulation/m08_synthesis.h"
#include "phonetic_core/manipulation/m08_transform.h"
#include "zav_worker/praat_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace phonetic_core::manipulation;
using Bytes = std::vector<std::uint8_t>;

constexpr double kPi = 3.14159265358979323846;

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A 16-bit mono WAV of `samples`.
Bytes wav16(const std::vector<double>& samples, int rate) {
    Bytes out;
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put32(out, 36 + data);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, static_cast<std::uint32_t>(rate));
    put32(out, static_cast<std::uint32_t>(rate * 2));
    put16(out, 2);
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, data);
    for (double s : samples) {
        const double clipped = std::clamp(s, -1.0, 1.0);
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(clipped * 32767.0))));
    }
    return out;
}

// A sustained vowel: a glottal-like pulse train at `f0` Hz with a slow 3 %
// vibrato, through three formant resonators (700, 1200, 2600 Hz).
Bytes synthetic_vowel(double seconds, int rate = 44100, double f0 = 120.0) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<double> source(n), out(n, 0.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f = f0 * (1.0 + 0.03 * std::sin(2 * kPi * 1.5 * t));
        phase += f / rate;
        if (phase >= 1.0) phase -= 1.0;
        source[i] = phase < 0.6 ? std::sin(kPi * phase / 0.6) * std::sin(kPi * phase / 0.6) : 0.0;
        source[i] -= 0.3;
    }
    std::vector<double> x = source;
    for (const auto [fc, bw] : {std::pair{700.0, 90.0}, {1200.0, 110.0}, {2600.0, 160.0}}) {
        const double r = std::exp(-kPi * bw / rate);
        const double a1 = 2 * r * std::cos(2 * kPi * fc / rate);
        const double a2 = -r * r;
        double y1 = 0, y2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double y = (1 - r) * x[i] + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            out[i] = y;
        }
        x = out;
    }
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    for (double& v : x) v = 0.6 * v / peak;
    return wav16(x, rate);
}

Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// espeak-ng speaking a long open vowel; the test fails when the program
// cannot be run.
Bytes espeak_vowel(const fs::path& folder) {
    const fs::path path = folder / "espeak.wav";
    const std::string command = "espeak-ng -s 80 -w '" + path.string() + "' 'aaaaaah' 2>/dev/null";
    if (std::system(command.c_str()) != 0 || !fs::exists(path)) {
        ADD_FAILURE() << "espeak-ng could not be run";
        return {};
    }
    return read_all(path);
}

double median_voiced(const F0Track& track) {
    std::vector<double> v;
    for (double f : track.f0) {
        if (f > 0) v.push_back(f);
    }
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// F0 of `track` at time t (nearest frame), 0 when there is none.
double f0_at(const F0Track& track, double t) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < track.times.size(); ++i) {
        if (std::fabs(track.times[i] - t) < std::fabs(track.times[best] - t)) best = i;
    }
    if (track.times.empty() || std::fabs(track.times[best] - t) > 0.006) return 0.0;
    return track.f0[best];
}

// A hand-written script's single output "hand.wav".
Bytes run_hand(zav_worker::BoundedPraat& praat, const std::string& text, const Bytes& source) {
    Bytes out;
    praat.run({"hand", text}, {{".wav", source}}, {}, [&](std::string_view line, const TakeFile& take) {
        if (line == "done") out = take("hand.wav");
    });
    return out;
}

std::string num(double v) { return praat_number(v); }
std::string seed() { return "random_initializeWithSeedUnsafelyButPredictably: " + std::to_string(SCRIPT_SEED) + "\n"; }

class PraatResynthesis : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("m08-praat-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        ASSERT_TRUE(zav_worker::praat_at_expected_version()) << "praat 6.3.07 is required";
        fs::create_directories(folder_ / "runs");
        runner_.emplace(zav_worker::PraatOptions{.scratch = folder_ / "runs"});
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
    std::optional<zav_worker::BoundedPraat> runner_;
    zav_worker::BoundedPraat& praat() { return *runner_; }
};

}  // namespace

TEST_F(PraatResynthesis, OutputsEqualHandWrittenScripts) {
    const Output source = describe(praat(), synthetic_vowel(1.0));
    ASSERT_EQ(source.sound.samples, 44100);
    const F0Track& track = source.track;
    std::vector<double> edited = track.f0;
    for (std::size_t i = 0; i < edited.size(); ++i) {
        if (edited[i] > 0) edited[i] = 100.0 + 80.0 * track.times[i];
    }
    const double xmin = 0.2, xmax = 0.8;

    for (const double speed : {1.0, 1.5}) {
        const Output ours = synthesize_from_pitch(praat(), source.sound, track.times, edited, xmin, xmax, speed);
        std::string hand = "form h\nsentence Folder\nsentence Path\nendform\n" + seed() + "sound = Read from file: path$\n"
                           "part = Extract part: " + num(xmin) + ", " + num(xmax) + ", \"rectangular\", 1, \"yes\"\n"
                           "tier = Create PitchTier: \"modified\", " + num(xmin) + ", " + num(xmax) + "\n";
        for (std::size_t i = 0; i < edited.size(); ++i) {
            if (track.times[i] >= xmin && track.times[i] <= xmax && edited[i] > 0) {
                hand += "Add point: " + num(track.times[i]) + ", " + num(edited[i]) + "\n";
            }
        }
        hand += "selectObject: part\nm = To Manipulation: 0.01, 75, 600\nselectObject: m, tier\nReplace pitch tier\n";
        if (speed != 1.0) {
            hand += "d = Create DurationTier: \"duration\", " + num(xmin) + ", " + num(xmax) + "\nAdd point: " +
                    num(xmin) + ", " + num(1.0 / speed) + "\nselectObject: m, d\nReplace duration tier\n";
        }
        hand += "selectObject: m\nr = Get resynthesis (overlap-add)\nSave as WAV file: folder$ + \"/hand.wav\"\n"
                "writeInfoLine: \"done\"\n";
        const Bytes expected = run_hand(praat(), hand, source.sound.file);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(ours.sound.file == expected) << "synthesize at speed " << speed;
    }

    {
        const Output ours = transform(praat(), source.sound, 1.25, 1.2, 10.0);
        const std::string hand =
            "form h\nsentence Folder\nsentence Path\nendform\n" + seed() + "sound = Read from file: path$\n"
            "sound = Lengthen (overlap-add): 75, 600, " + num(1.0 / 1.25) + "\n"
            "xmin = Get start time\nxmax = Get end time\nm = To Manipulation: 0.01, 75, 600\n"
            "tier = Extract pitch tier\nMultiply frequencies: xmin, xmax, 1.2\n"
            "Shift frequencies: xmin, xmax, 10, \"Hertz\"\nselectObject: m, tier\nReplace pitch tier\n"
            "selectObject: m\nGet resynthesis (overlap-add)\nSave as WAV file: folder$ + \"/hand.wav\"\n"
            "writeInfoLine: \"done\"\n";
        EXPECT_TRUE(ours.sound.file == run_hand(praat(), hand, source.sound.file)) << "transform";
    }

    {
        BatchInput input{source.sound, "v", track.times, track.f0, 0.2, 0.8,
                         ControlPoint{0.3, {100, 120, 140}, PointMode::order},
                         ControlPoint{0.7, {90}, PointMode::full},
                         {ControlPoint{0.5, {150}, PointMode::full}}, false, 0};
        std::vector<std::string> names;
        std::vector<Bytes> outputs;
        std::vector<std::vector<double>> values;
        generate_batch_linear(praat(), input, [&](const std::string& name, Output&& out, const std::vector<double>& v) {
            names.push_back(name);
            outputs.push_back(std::move(out.sound.file));
            values.push_back(v);
        });
        ASSERT_EQ(outputs.size(), 3u);
        EXPECT_EQ(names[2], "v_0.20_0.80_modified_seg_0.30-0.70_kn1_lin_Fpath_140.0-150.0-90.0_k0.50_150.0Hz_combo3_3.wav");
        for (std::size_t c = 0; c < 3; ++c) {
            std::string hand = "form h\nsentence Folder\nsentence Path\nendform\n" + seed() + "sound = Read from file: path$\n"
                               "part = Extract part: 0.2, 0.8, \"rectangular\", 1, \"yes\"\n"
                               "tier = Create PitchTier: \"modified\", 0.2, 0.8\n";
            // The ramp through (0.3, v0), (0.5, 150), (0.7, 90) over the
            // segment, the source F0 elsewhere in the window, voiced only;
            // then the control points.
            const double ct[3] = {0.3, 0.5, 0.7};
            for (std::size_t i = 0; i < track.times.size(); ++i) {
                const double t = track.times[i];
                if (t < 0.2 || t > 0.8) continue;
                double f = track.f0[i];
                if (t >= 0.3 && t <= 0.7) {
                    for (int p = 0; p < 2; ++p) {
                        if (t >= ct[p] && t <= ct[p + 1]) {
                            f = values[c][p] + (values[c][p + 1] - values[c][p]) * (t - ct[p]) / (ct[p + 1] - ct[p]);
                        }
                    }
                }
                if (f > 0) hand += "Add point: " + num(t) + ", " + num(f) + "\n";
            }
            for (int p = 0; p < 3; ++p) hand += "Add point: " + num(ct[p]) + ", " + num(values[c][p]) + "\n";
            hand += "selectObject: part\nm = To Manipulation: 0.01, 75, 600\nselectObject: m, tier\n"
                    "Replace pitch tier\nselectObject: m\nGet resynthesis (overlap-add)\n"
                    "Save as WAV file: folder$ + \"/hand.wav\"\nwriteInfoLine: \"done\"\n";
            EXPECT_TRUE(outputs[c] == run_hand(praat(), hand, source.sound.file)) << "combination " << c + 1;
        }
    }
}

TEST_F(PraatResynthesis, AccuracyOnVowelAndSpeech) {
    struct Voice {
        const char* name;
        Bytes wav;
    };
    const std::vector<Voice> voices{{"synthetic vowel", synthetic_vowel(2.0)}, {"espeak-ng", espeak_vowel(folder_)}};
    for (const Voice& voice : voices) {
        SCOPED_TRACE(voice.name);
        ASSERT_FALSE(voice.wav.empty());
        const Output source = describe(praat(), voice.wav);
        const F0Track& track = source.track;
        const double median = median_voiced(track);
        ASSERT_GT(median, 75.0);
        const double duration = static_cast<double>(source.sound.samples) / source.sound.rate;

        // Ratio 1.2 over the whole file.
        const Output up = transform(praat(), source.sound, 1.0, 1.2, 0.0);
        EXPECT_NEAR(median_voiced(up.track) / median, 1.2, 1.2 * 0.02);

        // Speed 2 halves the duration, for the transform and for a segment.
        const Output fast = transform(praat(), source.sound, 2.0);
        EXPECT_NEAR(static_cast<double>(fast.sound.samples) / fast.sound.rate, duration / 2, 0.010);
        const Output fast_segment =
            synthesize_from_pitch(praat(), source.sound, track.times, track.f0, 0.0, duration, 2.0);
        EXPECT_NEAR(static_cast<double>(fast_segment.sound.samples) / fast_segment.sound.rate, duration / 2, 0.010);

        // +3 semitones by control points on every voiced frame, and a flat
        // 150 Hz curve: checked on steady frames (voiced, with voiced
        // neighbours within 2 %, away from the ends).
        const double factor = std::pow(2.0, 3.0 / 12.0);
        std::vector<double> raised = track.f0, flat = track.f0;
        for (std::size_t i = 0; i < raised.size(); ++i) {
            if (raised[i] > 0) raised[i] *= factor;
            if (flat[i] > 0) flat[i] = 150.0;
        }
        const Output up3 = synthesize_from_pitch(praat(), source.sound, track.times, raised, 0.0, duration);
        const Output level = synthesize_from_pitch(praat(), source.sound, track.times, flat, 0.0, duration);
        double cents = 0.0, worst = 0.0;
        int steady = 0, misses = 0;
        std::vector<double> flat_values;
        for (std::size_t i = 2; i + 2 < track.f0.size(); ++i) {
            const double f = track.f0[i];
            bool ok = f > 0;
            for (std::size_t j = i - 2; ok && j <= i + 2; ++j) ok = track.f0[j] > 0 && std::fabs(track.f0[j] / f - 1) < 0.02;
            if (!ok) continue;
            const double got = f0_at(up3.track, track.times[i]);
            const double level_got = f0_at(level.track, track.times[i]);
            if (got <= 0 || level_got <= 0) {
                ++misses;
                continue;
            }
            ++steady;
            const double error = std::fabs(got / (f * factor) - 1);
            worst = std::max(worst, error);
            if (error > 0.01) ++misses;
            cents += 1200.0 * std::fabs(std::log2(got / (f * factor)));
            flat_values.push_back(level_got);
        }
        ASSERT_GT(steady, 10);
        // Nearly every steady frame lands within 1 % (a frame at a voicing
        // edge of the resynthesis may fall outside).
        EXPECT_LE(misses, steady / 20) << "worst relative error " << worst;
        std::printf("[ figures  ] %s: +3 st mean error %.2f cents over %d steady frames (worst %.2f %%)\n", voice.name,
                    cents / steady, steady, worst * 100);
        std::sort(flat_values.begin(), flat_values.end());
        EXPECT_NEAR(flat_values[flat_values.size() / 2], 150.0, 1.5);
        for (double v : flat_values) EXPECT_NEAR(v, 150.0, 3.0);
    }
}

TEST_F(PraatResynthesis, PraatRefusalsAreFailures) {
    // Bytes Praat cannot read as a sound.
    const Bytes junk{'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'u', 'n', 'd'};
    EXPECT_THROW(describe(praat(), junk), PraatFailure);
    // Every script refuses it as well.
    Sound broken;
    broken.file = junk;
    EXPECT_THROW(synthesize_from_pitch(praat(), broken, {0.1}, {100}, 0.0, 0.2), PraatFailure);
    EXPECT_THROW(transform(praat(), broken, 2.0), PraatFailure);
    // The run folders are gone after failures and after success.
    EXPECT_TRUE(fs::is_empty(folder_ / "runs"));
}

TEST_F(PraatResynthesis, ContinuaSplitOverRunsGiveTheOutputsOfOneRunInOrder) {
    const Output source = describe(praat(), synthetic_vowel(1.0));
    const F0Track& track = source.track;
    const BatchInput input{source.sound, "v", track.times, track.f0, 0.1, 0.9,
                           ControlPoint{0.2, {90, 100, 110, 120, 130}, PointMode::order},
                           ControlPoint{0.8, {160, 150, 140, 130, 120}, PointMode::reverse},
                           {}, false, 0};
    struct Stored {
        std::string name;
        Output out;
    };
    const auto batch = [&](PraatRunner& runner) {
        std::vector<Stored> stored;
        generate_batch_linear(runner, input, [&](const std::string& name, Output&& out, const std::vector<double>&) {
            stored.push_back({name, std::move(out)});
        });
        return stored;
    };
    ASSERT_EQ(praat().parallel_runs(), 2u);
    zav_worker::BoundedPraat single({.scratch = folder_ / "runs", .parallel_runs = 1});
    const std::vector<Stored> split = batch(praat());
    const std::vector<Stored> whole = batch(single);
    ASSERT_EQ(split.size(), 5u);
    ASSERT_EQ(whole.size(), 5u);
    for (std::size_t c = 0; c < 5; ++c) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(split[c].name.ends_with("_combo" + std::to_string(c + 1) + "_" + std::to_string(c + 1) + ".wav"));
        EXPECT_EQ(split[c].name, whole[c].name);
        EXPECT_TRUE(split[c].out.sound.file == whole[c].out.sound.file);
        // The track handed over is Praat's own track of the stored file.
        const F0Track again = describe(praat(), split[c].out.sound.file).track;
        EXPECT_EQ(split[c].out.track.times, again.times);
        EXPECT_EQ(split[c].out.track.f0, again.f0);
        EXPECT_EQ(whole[c].out.track.f0, again.f0);
    }

    // A writer that fails stops every run; its failure passes out unchanged
    // and no run folder is left behind.
    std::size_t written = 0;
    EXPECT_THROW(generate_batch_linear(praat(), input,
                                       [&](const std::string&, Output&&, const std::vector<double>&) {
                                           if (++written == 2) throw std::logic_error("writer full");
                                       }),
                 std::logic_error);
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(fs::is_empty(folder_ / "runs"));
}
