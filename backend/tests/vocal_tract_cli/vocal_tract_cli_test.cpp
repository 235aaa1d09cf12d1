// `zav vocal-tract` as a user runs it: probe, snapshots, renders of poses,
// IPA text and keyframe files into 48 kHz WAV files, measured by Debian's
// praat (formants, band energy, levels, pitch), determinism of renders, and
// refusals of hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/praat_program.h"
#include "support/programs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

Outcome zav(const std::vector<std::string>& args) {
    std::vector<std::string> argv{test_support::zav_binary(), "vocal-tract"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::RunningProgram p(argv);
    p.close_input();
    Outcome o;
    while (auto line = p.line_within(120.0)) o.out += *line + "\n";
    o.exit = p.exit_within(120.0).value_or(-1);
    o.err = p.errors();
    return o;
}

json zav_json(const std::vector<std::string>& args) {
    const Outcome o = zav(args);
    EXPECT_EQ(o.exit, 0) << o.err;
    return o.exit == 0 ? json::parse(o.out) : json();
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const char* FORMANTS = R"(form f
  sentence wav
  real ceiling
endform
s = Read from file: wav$
f = To Formant (burg): 0, 5, ceiling, 0.025, 50
f1 = Get mean: 1, 0.15, 0.45, "hertz"
f2 = Get mean: 2, 0.15, 0.45, "hertz"
appendInfoLine: fixed$(f1, 3), " ", fixed$(f2, 3)
)";

const char* BAND_SHARE = R"(form f
  sentence wav
endform
s = Read from file: wav$
part = Extract part: 0.1, 0.5, "rectangular", 1, "no"
sp = To Spectrum: "yes"
hi = Get band energy: 3000, 0
all = Get band energy: 0, 0
appendInfoLine: fixed$(hi / all, 6)
)";

const char* LEVEL = R"(form f
  sentence wav
endform
s = Read from file: wav$
r = Get root-mean-square: 0.1, 0.5
appendInfoLine: r
)";

// Levels of closure, burst, aspiration and vowel, and the first voiced
// pitch frame after the closure.
const char* STOP = R"(form f
  sentence wav
  real release
endform
s = Read from file: wav$
c = Get root-mean-square: 0.02, release - 0.005
b = Get root-mean-square: release, release + 0.012
v = Get root-mean-square: 0.2, 0.3
p = To Pitch: 0, 75, 600
n = Get number of frames
first = undefined
voiced_before = 0
for i to n
  t = Get time from frame number: i
  f = Get value in frame: i, "Hertz"
  if f <> undefined and t > 0.03
    if first = undefined
      first = t
    endif
  endif
endfor
selectObject: s
a = Get root-mean-square: release + 0.015, first - 0.02
appendInfoLine: c, " ", b, " ", a, " ", v, " ", first
)";

class VocalTractCli : public ::testing::Test {
protected:
    static inline test_support::PraatProgram* praat = nullptr;
    static void SetUpTestSuite() { praat = new test_support::PraatProgram(); }
    static void TearDownTestSuite() {
        delete praat;
        praat = nullptr;
    }
    static std::string wav(const std::string& name) { return praat->folder() + "/" + name + ".wav"; }
    static std::vector<double> numbers(const std::string& script, const std::vector<std::string>& args) {
        std::istringstream in(praat->run(script, args));
        std::vector<double> out;
        for (double x; in >> x;) out.push_back(x);
        return out;
    }
};

TEST_F(VocalTractCli, ProbeNamesTheEngineAndItsParameters) {
    const json p = zav_json({"probe"});
    EXPECT_EQ(p["engine"], "zav-articulatory");
    EXPECT_EQ(p["sample_rate"], 48000);
    EXPECT_EQ(p["method"], "m10/r21");
    ASSERT_EQ(p["parameters"].size(), 19u);
    EXPECT_EQ(p["parameters"][0]["name"], "HX");
    EXPECT_EQ(p["parameters"][0]["label"], "舌骨前后");
    const Outcome bad = zav({"probe", "--speaker", "Q77"});
    EXPECT_EQ(bad.exit, 1);
    EXPECT_EQ(json::parse(bad.err)["error"], "Unknown speaker");
    // The same refusal in the user's language, through the catalogue.
    const Outcome ja = zav({"render", "--ipa", std::string(4097, 'a'), "--out", "/dev/null", "--locale", "ja"});
    EXPECT_EQ(ja.exit, 1);
    EXPECT_EQ(json::parse(ja.err)["error"], "请输入不超过 4096 字的音标序列");
    EXPECT_EQ(json::parse(ja.err)["message"], "4096 文字以内の IPA 列を入力してください");
}

TEST_F(VocalTractCli, VowelsMeetTheirFormantRangesAndTheSnapshotAgrees) {
    ASSERT_TRUE(praat->available());
    struct Case {
        const char* vowel;
        double f1_lo, f1_hi, f2_lo, f2_hi;
    };
    std::map<std::string, std::vector<double>> male;
    for (const Case& c : {Case{"a", 650, 850, 1050, 1400}, Case{"i", 230, 330, 2000, 2500}, Case{"u", 250, 380, 600, 950}}) {
        zav_json({"render", "--shape", c.vowel, "--f0", "120", "--duration", "0.6", "--out", wav(c.vowel)});
        const auto m = numbers(FORMANTS, {wav(c.vowel), "5000"});
        ASSERT_EQ(m.size(), 2u);
        male[c.vowel] = m;
        EXPECT_GE(m[0], c.f1_lo) << c.vowel;
        EXPECT_LE(m[0], c.f1_hi) << c.vowel;
        EXPECT_GE(m[1], c.f2_lo) << c.vowel;
        EXPECT_LE(m[1], c.f2_hi) << c.vowel;
    }
    for (const char* v : {"a", "i"}) {
        const json s = zav_json({"snapshot", "--shape", v});
        ASSERT_GE(s["resonances"].size(), 2u);
        EXPECT_NEAR(s["resonances"][0].get<double>() / male[v][0], 1.0, 0.06) << v;
        EXPECT_NEAR(s["resonances"][1].get<double>() / male[v][1], 1.0, 0.06) << v;
        // The woman's tract is shorter: praat with its usual 5500 Hz
        // ceiling for women's voices.
        const std::string w = wav(std::string(v) + "_w02");
        zav_json({"render", "--speaker", "W02", "--shape", v, "--f0", "120", "--duration", "0.6", "--out", w});
        const auto f = numbers(FORMANTS, {w, "5500"});
        ASSERT_EQ(f.size(), 2u);
        for (int k = 0; k < 2; ++k) {
            EXPECT_GE(f[k] / male[v][k], 1.10) << v << " F" << k + 1;
            EXPECT_LE(f[k] / male[v][k], 1.25) << v << " F" << k + 1;
        }
    }
}

TEST_F(VocalTractCli, FricativeClosureAndAspiratedStop) {
    ASSERT_TRUE(praat->available());
    const json snap = zav_json({"snapshot", "--shape", "s"});
    const fs::path dir = praat->folder();
    // The fricative at 8000 dPa (800 Pa) with a voiceless source.
    json fric = {{"frames", json::array({{{"params", snap["params"]}, {"duration", 0.6},
                                          {"source", {{"mode", "voiceless"}, {"pressure_pa", 800}}}}})}};
    std::ofstream(dir / "fricative.json") << fric.dump();
    zav_json({"render", "--keyframes", (dir / "fricative.json").string(), "--out", wav("fricative")});
    const auto share = numbers(BAND_SHARE, {wav("fricative")});
    ASSERT_EQ(share.size(), 1u);
    EXPECT_GT(share[0], 0.7);
    // The closure is at least 45 dB below the vowel.
    zav_json({"render", "--shape", "t", "--duration", "0.6", "--out", wav("closure")});
    const double closure = numbers(LEVEL, {wav("closure")}).at(0);
    zav_json({"render", "--shape", "a", "--duration", "0.6", "--out", wav("a_level")});
    const double open = numbers(LEVEL, {wav("a_level")}).at(0);
    EXPECT_LT(20.0 * std::log10(std::max(closure, 1e-12) / open), -45.0);
    // pʰa: silent closure, a burst at the release (0.06 s), noise without
    // periodicity, then voicing 50–90 ms after the release.
    const json r = zav_json({"render", "--ipa", "pʰa", "--stop-timing", "--out", wav("pha")});
    const json& gesture = r["frames"][0]["stop_timing"];
    const double release = gesture["closure"].get<double>();
    const auto m = numbers(STOP, {wav("pha"), std::to_string(release)});
    ASSERT_EQ(m.size(), 5u);
    const double c = m[0], burst = m[1], aspiration = m[2], v = m[3], onset = m[4];
    EXPECT_GT(burst, 30.0 * std::max(c, 1e-9));
    EXPECT_GT(aspiration, 10.0 * std::max(c, 1e-9));
    EXPECT_LT(aspiration, v);
    const double release_end = release + gesture["release"].get<double>();
    EXPECT_GE(onset - release_end, 0.050);
    EXPECT_LE(onset - release_end, 0.090);
}

// Peak, first voiced frame from 20 ms on (praat's standard thresholds) and
// the centre of gravity of [t1, t2] within 1000–11025 Hz (the noise, not
// the voicing the sequence glides into).
const char* CONSONANT = R"(form f
  sentence wav
  real t1
  real t2
endform
s = Read from file: wav$
peak = Get absolute extremum: 0, 0, "None"
p = To Pitch (ac): 0.001, 75, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 600
n = Get number of frames
first = -1
i = 1
while i <= n and first < 0
  t = Get time from frame number: i
  v = Get value in frame: i, "Hertz"
  if t >= 0.02 and v <> undefined
    first = t
  endif
  i = i + 1
endwhile
selectObject: s
part = Extract part: t1, t2, "rectangular", 1, "no"
band = Filter (pass Hann band): 1000, 11025, 100
sp = To Spectrum: "yes"
cog = Get centre of gravity: 2
appendInfoLine: peak, " ", first, " ", cog
)";

// Velar stops and the postalveolar and labiodental fricatives from IPA
// text: every render inside full scale, the aspirated stop voicing where
// its gesture says, the voiced one before its release, the fricatives'
// noise above 2 kHz.
TEST_F(VocalTractCli, IpaConsonantsOfEveryPlace) {
    ASSERT_TRUE(praat->available());
    std::map<std::string, std::vector<double>> m;
    std::map<std::string, json> gesture;
    for (const char* ipa : {"kʰa", "ga", "sa", "ʃa", "fa"}) {
        const json r = zav_json({"render", "--ipa", ipa, "--stop-timing", "--out", wav(std::string("ipa_") + ipa)});
        ASSERT_FALSE(r.is_null()) << ipa;
        gesture[ipa] = r["frames"][0].contains("stop_timing") ? r["frames"][0]["stop_timing"] : json();
        // The middle of the first segment (the consonant).
        const double d = r["frames"][0]["duration"].get<double>();
        m[ipa] = numbers(CONSONANT, {wav(std::string("ipa_") + ipa), std::to_string(0.3 * d), std::to_string(0.8 * d)});
        ASSERT_EQ(m[ipa].size(), 3u) << ipa;
        EXPECT_LT(m[ipa][0], 1.0) << ipa;
    }
    for (const char* stop : {"kʰa", "ga"}) {
        const json& g = gesture[stop];
        ASSERT_TRUE(g.is_object()) << stop;
        const double release = g["closure"].get<double>();
        EXPECT_NEAR(m[stop][1] - release, g["vot"].get<double>(), 0.010) << stop;
    }
    EXPECT_LT(gesture["ga"]["vot"].get<double>(), 0.0);
    for (const char* fricative : {"sa", "ʃa", "fa"}) EXPECT_GT(m[fricative][2], 2000.0) << fricative;
}

const char* MEAN_PITCH = R"(form f
  sentence wav
  real t1
  real t2
endform
s = Read from file: wav$
p = To Pitch: 0, 75, 600
f = Get mean: t1, t2, "Hertz"
appendInfoLine: f
)";

TEST_F(VocalTractCli, KeyframeDocumentsCarryCurvesControlsAndFeatures) {
    ASSERT_TRUE(praat->available());
    const fs::path dir = praat->folder();
    const json a = zav_json({"snapshot", "--shape", "a"})["params"];
    // A held F0 of 200 Hz over the whole sequence, and a regional offset of
    // -60 Hz over its second half.
    json doc = {{"frames", json::array({{{"params", a}, {"f0", 120}, {"duration", 0.5}, {"frame_id", "k1"}},
                                        {{"params", a}, {"f0", 120}, {"duration", 0.5}, {"frame_id", "k2"}}})},
                {"global_controls", {{"f0", {{"mode", "fixed"}, {"value", 200}}}}},
                {"features", json::array({{{"id", "low"}, {"parameter", "f0"}, {"mode", "offset"}, {"value", -60},
                                           {"selection", {{"kind", "frames"}, {"ids", {"k2"}}}}}})}};
    std::ofstream(dir / "controls.json") << doc.dump();
    zav_json({"render", "--keyframes", (dir / "controls.json").string(), "--out", wav("controls")});
    EXPECT_NEAR(numbers(MEAN_PITCH, {wav("controls"), "0.1", "0.45"}).at(0), 200.0, 3.0);
    EXPECT_NEAR(numbers(MEAN_PITCH, {wav("controls"), "0.6", "0.95"}).at(0), 140.0, 3.0);
    // A pitch curve from 100 to 200 Hz.
    json curve = {{"frames", json::array({{{"params", a}, {"duration", 1.0}}})}, {"pitch_curve", {{0, 100}, {1, 200}}}};
    std::ofstream(dir / "curve.json") << curve.dump();
    zav_json({"render", "--keyframes", (dir / "curve.json").string(), "--out", wav("curve")});
    EXPECT_NEAR(numbers(MEAN_PITCH, {wav("curve"), "0.2", "0.3"}).at(0), 125.0, 6.0);
    EXPECT_NEAR(numbers(MEAN_PITCH, {wav("curve"), "0.7", "0.8"}).at(0), 175.0, 6.0);
    // Refusals of the layers.
    json wide = doc;
    wide["global_controls"] = {{"TTY", {{"mode", "offset"}, {"value", 99}}}};
    std::ofstream(dir / "wide.json") << wide.dump();
    const Outcome o = zav({"render", "--keyframes", (dir / "wide.json").string(), "--out", wav("wide")});
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(json::parse(o.err)["error"], "全局构音调整超出范围：TTY");
    json many = doc;
    many["features"] = json::array();
    for (int k = 0; k < 201; ++k) many["features"].push_back(doc["features"][0]);
    std::ofstream(dir / "many.json") << many.dump();
    const Outcome m = zav({"render", "--keyframes", (dir / "many.json").string(), "--out", wav("many")});
    EXPECT_EQ(json::parse(m.err)["error"], "超音段特征最多 200 项");
}

TEST_F(VocalTractCli, RendersAreByteIdentical) {
    const std::string a = wav("twice_1"), b = wav("twice_2");
    zav_json({"render", "--ipa", "ailu", "--out", a});
    zav_json({"render", "--ipa", "ailu", "--out", b});
    const std::string x = slurp(a);
    EXPECT_GT(x.size(), 44u + 4u * 48000u / 2u);
    EXPECT_EQ(x, slurp(b));
}

TEST_F(VocalTractCli, MonitorAnalysesA48kHzRenderAndRefusesOtherRates) {
    const std::string a = wav("monitor_a");
    zav_json({"render", "--shape", "a", "--f0", "120", "--duration", "1.5", "--out", a});
    const json m = zav_json({"monitor", "--in", a, "--seconds", "2"});
    EXPECT_EQ(m["sample_rate"], 48000);
    EXPECT_EQ(m["waveform_mode"], "envelope");
    EXPECT_DOUBLE_EQ(m["duration"].get<double>(), 1.5);
    ASSERT_FALSE(m["spectrogram"].empty());
    EXPECT_EQ(m["spectrogram"][0].size(), 193u);
    // The vowel's energy sits in the low columns (its F1 near 700 Hz).
    const json& row = m["spectrogram"][m["spectrogram"].size() / 2];
    EXPECT_GT(row[22].get<int>(), row[180].get<int>());
    // The same sound at 44.1 kHz (16-bit PCM) is refused.
    const std::string other = praat->folder() + "/monitor_44k.wav";
    praat->run("form f\n  sentence wav\n  sentence out\nendform\ns = Read from file: wav$\nr = Resample: 44100, 50\n"
               "Save as WAV file: out$\n",
               {a, other});
    const Outcome refused = zav({"monitor", "--in", other});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(json::parse(refused.err)["error"], "Output monitor requires 48 kHz output");
}

TEST_F(VocalTractCli, HostileInputGetsACodedRefusal) {
    const fs::path dir = praat->folder();
    const auto refused = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        const Outcome o = zav({"render", "--keyframes", (dir / name).string(), "--out", wav("hostile")});
        EXPECT_EQ(o.exit, 1) << name << " " << o.err;
        return o.exit == 1 ? json::parse(o.err).value("error", std::string()) : std::string();
    };
    const json a = zav_json({"snapshot", "--shape", "a"})["params"];
    EXPECT_EQ(refused("empty.json", "[]"), "播放至少需要 1 个关键帧");
    EXPECT_EQ(refused("bools.json", json::array({{{"params", json::array({true, true})}}}).dump()), "Invalid tract parameters");
    EXPECT_EQ(refused("huge.json", R"([{"params": [1e999]}])"), "Invalid keyframe document");
    std::string deep(100000, '[');
    EXPECT_EQ(refused("deep.json", deep + std::string(100000, ']')), "Invalid keyframe document");
    EXPECT_EQ(refused("long.json", json::array({{{"params", a}, {"name", std::string(10'000'000, 'x')}}}).dump()),
              "Keyframe file too large");
    EXPECT_EQ(refused("duration.json", json::array({{{"params", a}, {"duration", true}}}).dump()),
              "无效的关键帧参数（时长 0.05–3 秒）");
    const Outcome ipa = zav({"render", "--ipa", std::string(4097, 'a'), "--out", wav("hostile")});
    EXPECT_EQ(ipa.exit, 1);
    EXPECT_EQ(json::parse(ipa.err)["error"], "请输入不超过 4096 字的音标序列");
    const Outcome missing = zav({"render", "--ipa", "t͡sa", "--out", wav("hostile")});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_EQ(json::parse(missing.err)["missing"], json::array({"t͡s"}));
}

}  // namespace
