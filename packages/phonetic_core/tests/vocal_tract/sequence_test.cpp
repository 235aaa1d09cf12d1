// Settings, stop gestures, keyframe sequences, IPA text and audition
// envelopes: the exact values and refusals users meet.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "phonetic_core/playback_gain.h"
#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/envelope.h"
#include "phonetic_core/vocal_tract/json_values.h"
#include "phonetic_core/vocal_tract/lips.h"
#include "phonetic_core/vocal_tract/perturbation.h"
#include "phonetic_core/vocal_tract/sequence_controls.h"
#include "phonetic_core/vocal_tract/shape.h"
#include "phonetic_core/vocal_tract/source.h"
#include "phonetic_core/vocal_tract/stop_timing.h"
#include "phonetic_core/vocal_tract/trajectory.h"

namespace {

using namespace phonetic_core::vocal_tract;
using nlohmann::json;

// Turns a thrown std::invalid_argument into its text. The wording is part of what is tested, so
// changing a message in the library breaks the comparison here.
template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no refusal";
}

// Built on the first call and shared by the tests of this file until the process ends, so a
// setting changed on it in one test would be seen by the next.
Engine& engine() {
    static Engine e("JD2", ZAV_VT_RESOURCES);
    return e;
}

TEST(VocalSettings, SourceLipTongueAndPerturbationRules) {
    const SourceSettings w = validate_source(json{{"mode", "whisper"}});
    // The request names just the mode; the other five values are filled in by validation.
    EXPECT_EQ(w, (SourceSettings{"whisper", 800.0, 0.05, 4.0, 0.0, 24.0}));
    EXPECT_EQ(refusal([] { validate_source(json{{"mode", "whisper"}, {"vibration", 0.2}}); }), "清声与耳语模式不能包含周期振动");
    // "transition" has to be accepted as input because interpolate_source produces it for a blend.
    EXPECT_EQ(validate_source(json{{"mode", "transition"}}).mode, "transition");
    EXPECT_EQ(refusal([] { validate_source(json{{"pressure_pa", 1700}}); }), "无效的声源参数：pressure_pa");
    EXPECT_EQ(refusal([] { validate_source(json{{"mode", "shout"}}); }), "未知声源模式");
    EXPECT_EQ(refusal([] { validate_source(json::array()); }), "无效的声源控制");
    // A null start is allowed and stands for a default source. Between the two ends the mode reads
    // "transition"; at fraction 1.0 the result takes the target's own mode.
    const SourceSettings half = interpolate_source(nullptr, json{{"mode", "voiceless"}}, 0.5);
    EXPECT_EQ(half.mode, "transition");
    EXPECT_DOUBLE_EQ(half.opening_mm, 0.7);
    EXPECT_DOUBLE_EQ(half.posterior_gap_mm2, 4.5);
    EXPECT_DOUBLE_EQ(half.vibration, 0.5);
    EXPECT_EQ(interpolate_source(nullptr, json{{"mode", "voiceless"}}, 1.0).mode, "voiceless");

    const std::string lip = "上下唇位移各为前后、上下两项，范围 −0.8–0.8 cm";
    // The limit itself is accepted: 0.8 passes, 0.81 does not.
    EXPECT_EQ(validate_lip_shape(json{0, 0, 0, 0.8})[3], 0.8);
    // Three different faults share one message: a value past the limit, a boolean in place of a
    // number, and three items instead of four.
    for (const json& bad : {json{0, 0, 0, 0.81}, json{true, 0, 0, 0}, json{0, 0, 0}})
        EXPECT_EQ(refusal([&] { validate_lip_shape(bad); }), lip) << bad;
    // The tongue limits differ from item to item: -0.8 is fine in second place, while 0.6 is
    // already too much in first place. A wrong item count has its own message, unlike for the
    // lips.
    EXPECT_EQ(validate_tongue_shape(json{0.5, -0.8, 0.5, -0.4})[1], -0.8);
    EXPECT_EQ(refusal([] { validate_tongue_shape(json{0.6, 0, 0, 0}); }), "舌面或舌底局部偏移超出范围");
    EXPECT_EQ(refusal([] { validate_tongue_shape(json{0, 0, 0}); }), "无效的舌面与舌底局部偏移");

    // An empty object means perturbation with default values; null means no perturbation at all
    // and gives an empty result.
    EXPECT_EQ(validate_perturbation(json::object()), (Perturbation{10.0, 0.0, 1}));
    EXPECT_FALSE(validate_perturbation(nullptr));
    // 4294967295 is 2^32 - 1, the largest value an unsigned 32-bit seed can hold. The next integer
    // must be refused rather than wrap to 0.
    EXPECT_EQ(validate_perturbation(json{{"seed", 4294967295ULL}})->seed, 4294967295U);
    EXPECT_EQ(refusal([] { validate_perturbation(json{{"seed", 4294967296ULL}}); }), "随机种子应为 0–4294967295 的整数");
    // The JSON type counts, not the value: 1.0 is stored as a floating-point number and is no
    // integer seed.
    EXPECT_EQ(refusal([] { validate_perturbation(json{{"seed", 1.0}}); }), "随机种子应为 0–4294967295 的整数");
    EXPECT_EQ(refusal([] { validate_perturbation(json{{"jitter", true}}); }), "声源抖动强度应为 0–100");
    // An unknown key refuses the whole object, even though the jitter beside it is valid.
    EXPECT_EQ(refusal([] { validate_perturbation(json{{"jitter", 1}, {"rate", 2}}); }), "无效的声源抖动设置");
}

TEST(VocalJson, WholeNumbersNumbersAndTruthValuesStayApart) {
    // as_whole goes by the stored JSON type, so 3 is whole while 3.0, true and "3" are not. The
    // seed checks above show the same distinction.
    EXPECT_EQ(as_whole(json(3)), 3);
    EXPECT_EQ(as_whole(json(4294967295ULL)), 4294967295LL);
    EXPECT_FALSE(as_whole(json(3.0)));
    EXPECT_FALSE(as_whole(json(true)));
    EXPECT_FALSE(as_whole(json("3")));
    // Integers widen to double here, but booleans and numeric strings still give no number.
    EXPECT_EQ(as_number(json(3)), 3.0);
    EXPECT_EQ(as_number(json(0.25)), 0.25);
    EXPECT_FALSE(as_number(json(false)));
    EXPECT_FALSE(as_number(json("0.25")));
    // A JSON value in memory can hold infinity although JSON text has no way to write it, so
    // finiteness needs its own check.
    EXPECT_FALSE(as_number(json(std::numeric_limits<double>::infinity())));
}

TEST(VocalPlayback, PeakGainAndEnvelopesHitTheirExactValues) {
    // 0.5 * 1.7825 = 0.89125, which is 1 dB below full scale: the gain lifts the peak to that
    // level.
    EXPECT_EQ(phonetic_core::peak_gain(0.5), 1.7825018762674911);
    // Reaching the same level from 0.01 would take a gain of about 89, so the cap of 32 applies.
    EXPECT_EQ(phonetic_core::peak_gain(0.01), 32.0);
    // A peak this close to silence is left at unity gain instead of being lifted by the cap. NaN
    // and a switched-off gain also give 1.0.
    EXPECT_EQ(phonetic_core::peak_gain(0.00001), 1.0);
    EXPECT_EQ(phonetic_core::peak_gain(NAN), 1.0);
    EXPECT_EQ(phonetic_core::peak_gain(0.5, false), 1.0);
    EXPECT_EQ(phonetic_core::sample_peak({}), 0.0);
    // The rise takes 2400 samples, 50 ms at 48 kHz, with both ends included: index 0 is exactly 0
    // and index 2399 exactly 1. The two further samples show that the level then holds.
    const auto a = attack_envelope(0, 2402, 48000);
    EXPECT_EQ(a[0], 0.0);
    EXPECT_EQ(a[2399], 1.0);
    EXPECT_EQ(a[2401], 1.0);
    EXPECT_LT(a[2398], 1.0);
    // Three samples leave no room for the ramps, and the envelope stays at 1.0 throughout.
    const auto three = sequence_envelope(3, 48000);
    EXPECT_EQ(three, (std::vector<double>{1.0, 1.0, 1.0}));
    const auto whole = sequence_envelope(9600, 48000);
    EXPECT_EQ(whole[0], 0.0);
    EXPECT_EQ(whole[2399], 1.0);
    // The closing fade covers the last 720 samples, 15 ms. Its first point, 8880, is still exactly
    // 1.0, the next is lower, and the last sample is exactly 0.
    EXPECT_EQ(whole[9600 - 720], 1.0);
    EXPECT_LT(whole[9600 - 719], 1.0);
    EXPECT_EQ(whole[9599], 0.0);
    const std::vector<std::pair<std::size_t, std::size_t>> pause{{4000, 5000}};
    const auto paused = sequence_envelope(9600, 48000, pause);
    EXPECT_EQ(paused[4500], 0.0);
    // Index 5000 lies just past the pause, yet it is 0 because the rise after the pause starts
    // from zero.
    EXPECT_EQ(paused[5000], 0.0);
    const double full = 1.0;
    // The expected value, about 0.8994, comes from a tanh curve scaled by 0.9, so a full-scale
    // sample is bent smoothly below 0.9 instead of being clipped.
    EXPECT_DOUBLE_EQ(audition_samples(std::span<const double>(&full, 1), 1.0, 0.0)[0], std::tanh(4.0) * 0.9);
}

TEST(VocalStops, DefaultsAndValidation) {
    struct Case {
        double d, closure, release, aspiration, vot;
    };
    // The three parts add up to the duration, and the voice onset equals release plus aspiration.
    // At 0.08 s the closure is 0.056; at 0.2 s it is 0.06 and aspiration takes the remaining
    // 0.132. At 2.0 s aspiration stands at its 1 s limit, so the closure grows to 0.992.
    for (const Case& c : {Case{0.08, 0.056, 0.008, 0.016, 0.024}, Case{0.2, 0.06, 0.008, 0.132, 0.14},
                          Case{2.0, 0.992, 0.008, 1.0, 1.008}}) {
        const StopTiming s = default_stop_timing(c.d);
        EXPECT_NEAR(s.closure, c.closure, 1e-12) << c.d;
        EXPECT_NEAR(s.release, c.release, 1e-12) << c.d;
        EXPECT_NEAR(s.aspiration, c.aspiration, 1e-12) << c.d;
        EXPECT_NEAR(s.vot, c.vot, 1e-12) << c.d;
    }
    const std::string range =
        "闭塞 10–2999 ms、释放 1–50 ms、送气 0–1000 ms；三者之和须等于帧时长且不超过 3 秒，浊音起始须位于该帧内";
    const json ok{{"closure", 0.056}, {"release", 0.008}, {"aspiration", 0.016}, {"vot", 0.024}};
    EXPECT_TRUE(validate_stop_timing(ok, 0.08));
    json prevoiced = ok;
    // Voice onset is measured from the end of the closure. -0.056 puts it exactly at the start of
    // the frame, and a tenth of a millisecond earlier falls outside.
    prevoiced["vot"] = -0.056;
    EXPECT_TRUE(validate_stop_timing(prevoiced, 0.08));
    prevoiced["vot"] = -0.0561;
    EXPECT_EQ(refusal([&] { validate_stop_timing(prevoiced, 0.08); }), range);
    // The parts add up to 0.08, so a frame only 0.1 ms longer no longer matches.
    EXPECT_EQ(refusal([&] { validate_stop_timing(ok, 0.0801); }), range);
    json extra = ok;
    // A wrong shape, here an extra key and below it a boolean, gets a different message from
    // numbers out of range.
    extra["burst"] = 1;
    EXPECT_EQ(refusal([&] { validate_stop_timing(extra, 0.08); }), "无效的爆破音时序");
    json boolean = ok;
    boolean["vot"] = true;
    EXPECT_EQ(refusal([&] { validate_stop_timing(boolean, 0.08); }), "无效的爆破音时序");
}

TEST(VocalKeyframes, ValidationBoundsAndSampling) {
    Engine& e = engine();
    const json a = e.presets.at("a"), i = e.presets.at("i");
    EXPECT_EQ(refusal([&] { validate_frames(e, json::array()); }), "播放至少需要 1 个关键帧");
    // The third argument permits an empty list, which is refused without it.
    EXPECT_TRUE(validate_frames(e, json::array(), true).empty());
    // 60 s at 9 decimals: 19 keyframes of 3 s, one of 2.9 s and a last one.
    const auto sequence = [&](double last) {
        json list = json::array();
        for (int k = 0; k < 19; ++k) list.push_back({{"params", a}, {"duration", 3.0}});
        list.push_back({{"params", a}, {"duration", 2.9}});
        list.push_back({{"params", a}, {"duration", last}});
        return list;
    };
    // The first 20 keyframes last 59.9 s. The total of 60.0000000004 rounds to 60 at nine decimals
    // and passes; 60.000000001 in the next check does not.
    EXPECT_NO_THROW(validate_frames(e, sequence(0.1000000004)));
    EXPECT_EQ(refusal([&] { validate_frames(e, sequence(0.100000001)); }), "关键帧总时长不能超过 60 秒");
    EXPECT_EQ(refusal([&] { validate_frames(e, json::array({{{"params", a}, {"duration", 0.04}}})); }),
              "无效的关键帧参数（时长 0.05–3 秒）");
    // 0.0499999999 also rounds to the 0.05 limit at nine decimals.
    EXPECT_NO_THROW(validate_frames(e, json::array({{{"params", a}, {"duration", 0.0499999999}}})));
    // A stop may be shorter than an ordinary keyframe: the smallest closure, 10 ms, plus the
    // smallest release, 1 ms, gives the 0.011 s minimum.
    const json stop{{"params", a}, {"duration", 0.011},
                    {"stop_timing", {{"closure", 0.01}, {"release", 0.001}, {"aspiration", 0.0}, {"vot", 0.0}}}};
    EXPECT_EQ(validate_frames(e, json::array({stop, {{"params", i}}})).size(), 2u);
    json short_stop = stop;
    short_stop["duration"] = 0.0109;
    // The duration no longer matches the timing either, but the message is about the duration
    // limit.
    EXPECT_EQ(refusal([&] { validate_frames(e, json::array({short_stop, {{"params", i}}})); }),
              "无效的关键帧参数（时长 0.011–3 秒）");
    EXPECT_EQ(refusal([&] { validate_frames(e, json::array({{{"params", i}}, stop})); }),
              "爆破时序需要后续释放目标构型，请添加元音或其他构型");
    EXPECT_EQ(refusal([&] { validate_frames(e, json::array({{{"params", a}, {"frame_id", "a b"}}})); }), "无效的关键帧标识");
    // Eased fraction at a quarter span: 0.15625.
    const auto frames = validate_frames(e, json::array({{{"params", a}, {"f0", 100.0}, {"duration", 0.4}},
                                                        {{"params", i}, {"f0", 200.0}}}));
    // With eased fraction 3u² - 2u³, u = 0.25 gives 0.1875 - 0.03125 = 0.15625, so F0 is 115.625
    // Hz. Halfway the easing is symmetric and gives the plain mean.
    EXPECT_DOUBLE_EQ(sample_frame(frames, 0.1).f0, 100.0 + 100.0 * 0.15625);
    EXPECT_DOUBLE_EQ(sample_frame(frames, 0.2).f0, 150.0);
    // At the end of the span the second keyframe is reached exactly, and any later time holds the
    // last keyframe.
    EXPECT_EQ(sample_frame(frames, 0.4).params, frames[1]["params"].get<std::vector<double>>());
    EXPECT_EQ(sample_frame(frames, 99.0).f0, 200.0);
    EXPECT_EQ(refusal([] { validate_pitch_curve(json::object()); }), "F0 曲线最多 201 个点");
    EXPECT_EQ(refusal([] { validate_pitch_curve(json::array({{0, 100}})); }), "无效的 F0 曲线");
    // The first point sits at 0.1 instead of 0, so the start of the time range is not covered.
    EXPECT_EQ(refusal([] { validate_pitch_curve(json::array({{0.1, 100}, {1, 100}})); }),
              "F0 曲线需覆盖完整时间，频率为 60–350 Hz");
}

TEST(VocalStops, GestureSamplingWalksThroughItsPhases) {
    Engine& e = engine();
    const json frames_in = json::array(
        {{{"params", e.presets.at("t")}, {"duration", 0.08}, {"source", {{"mode", "voiceless"}}},
          {"stop_timing", {{"closure", 0.056}, {"release", 0.008}, {"aspiration", 0.016}, {"vot", 0.024}}}},
         {{"params", e.presets.at("a")}, {"duration", 0.3}}});
    const auto frames = validate_frames(e, frames_in);
    // The phases follow one another from the frame start: closure to 0.056, release to 0.064,
    // aspiration to 0.08. Voicing starts at 0.056 + 0.024 = 0.08.
    EXPECT_EQ(sample_frame(frames, 0.03).stop_phase, "闭塞");
    EXPECT_EQ(sample_frame(frames, 0.06).stop_phase, "释放");
    EXPECT_EQ(sample_frame(frames, 0.07).stop_phase, "送气");
    const SampledPose onset = sample_frame(frames, 0.081);
    EXPECT_EQ(onset.stop_phase, "浊音起始");
    // Voicing rises over 2 ms from 0.08, so at 0.081 it is half way.
    EXPECT_NEAR(onset.source->vibration, 0.5, 1e-9);
    // During the closure the pose stays that of the stop; it does not yet glide towards the vowel.
    EXPECT_EQ(sample_frame(frames, 0.03).params, frames[0]["params"].get<std::vector<double>>());
    // The 2 ms tail past the span belongs to the gesture.
    const auto tail = gesture_at(frames, 0.0815);
    ASSERT_TRUE(tail);
    // The target is the index of the keyframe the stop releases into.
    EXPECT_EQ(tail->target, 1u);
    EXPECT_FALSE(gesture_at(frames, 0.0825));
    const TimingEvents ev = timing_events(frames);
    // The lookup compares exact doubles, so the event times must come out identical to these
    // literals: frame start and end, closure end, release end, and the end of the voicing rise.
    for (double t : {0.0, 0.08, 0.056, 0.064, 0.082}) EXPECT_TRUE(ev.times.count(t)) << t;
    ASSERT_EQ(ev.fine.size(), 2u);
    EXPECT_EQ(ev.fine[0], (std::pair{0.056, 0.064}));
    // A stop keyframe last in the list governs nothing.
    const auto alone = validate_frames(e, json::array({frames_in[0]}), true);
    EXPECT_FALSE(gesture_at(alone, 0.03));
}

TEST(VocalIpa, SymbolsDurationsAndTokens) {
    EXPECT_EQ(normalized_symbol(" /pa/ "), "pa");
    EXPECT_EQ(normalized_symbol("[pa]"), "pa");
    // One pair of slashes is removed, so the inner pair remains.
    EXPECT_EQ(normalized_symbol("//pa//"), "/pa/");
    // The letter and its combining accent are joined into the single code point, so both spellings
    // find the same catalogue entry.
    EXPECT_EQ(normalized_symbol("e\u0301"), "\u00e9");
    // The length mark doubles the base duration, and the half-length mark adds half: a is 0.2, aː
    // 0.4, aˑ 0.3. The mark works the same after an aspirated consonant, 0.12 becoming 0.24.
    for (const auto& [symbol, seconds] : {std::pair{"a", 0.2}, std::pair{"aː", 0.4}, std::pair{"tʰ", 0.12},
                                          std::pair{"tʰː", 0.24}, std::pair{"sː", 0.36}, std::pair{"aˑ", 0.3},
                                          std::pair{"ph", 0.14}, std::pair{"n", 0.12}, std::pair{"z", 0.16}})
        EXPECT_DOUBLE_EQ(ipa_default_duration(symbol), seconds) << symbol;
    // The longest known symbol wins, so the affricate is not split although t and s are known too.
    // An unknown symbol is reported in missing and does not throw.
    const Tokens t = ipa_tokenize("t͡sa", {"t͡s", "t", "s"});
    EXPECT_EQ(t.symbols, (std::vector<std::string>{"t͡s"}));
    EXPECT_EQ(t.missing, (std::vector<std::string>{"a"}));
    // Without an entry of its own the affricate is missing as a unit; it does not fall back to its
    // two parts.
    EXPECT_EQ(ipa_tokenize("t͡sa", {"t", "s", "a"}).missing, (std::vector<std::string>{"t͡s"}));
    // An aspirated t is not reduced to plain t, and a symbol missing twice is listed once.
    EXPECT_EQ(ipa_tokenize("tʰa tʰa", {"t", "a"}).missing, (std::vector<std::string>{"tʰ"}));
}

TEST(VocalIpa, SequencesGetStopGesturesAndRefuseBadInput) {
    Engine& e = engine();
    json catalogue = json::array();
    for (const char* n : {"a", "t"}) catalogue.push_back({{"name", n}, {"params", e.presets.at(n)}});
    // b, p and t share one shape, so differences between their gestures come from the symbol.
    catalogue.push_back({{"name", "b"}, {"params", e.presets.at("t")}});
    catalogue.push_back({{"name", "p"}, {"params", e.presets.at("t")}});
    catalogue.push_back({{"name", "a b"}, {"params", e.presets.at("a")}});
    const auto ba = ipa_sequence(e, "ba", catalogue, nullptr, true);
    ASSERT_EQ(ba["frames"].size(), 2u);
    const auto& g = ba["frames"][0]["stop_timing"];
    EXPECT_NEAR(g["closure"].get<double>(), 0.072, 1e-12);
    // A voiced stop gets a negative onset: voicing begins 30 ms before the closure ends, and there
    // is no aspiration.
    EXPECT_NEAR(g["vot"].get<double>(), -0.03, 1e-12);
    EXPECT_EQ(g["aspiration"].get<double>(), 0.0);
    EXPECT_FALSE(ba["frames"][1].contains("stop_timing"));
    const auto pa = ipa_sequence(e, "[pa]", catalogue, nullptr, true);
    EXPECT_NEAR(pa["frames"][0]["stop_timing"]["aspiration"].get<double>(), 0.016, 1e-12);
    // A given duration replaces the default of the symbol.
    const auto fixed = ipa_sequence(e, "pa", catalogue, 0.05, false);
    EXPECT_EQ(fixed["frames"][0]["duration"], 0.05);
    // "a b" is no catalogue key: the text is two words.
    EXPECT_EQ(ipa_sequence(e, "a b", catalogue, nullptr, false)["symbols"], json({"a", "b"}));
    EXPECT_EQ(refusal([&] { ipa_sequence(e, std::string(4097, 'a'), catalogue, nullptr, false); }),
              "请输入不超过 4096 字的音标序列");
    // The option must be a JSON boolean, so 1 does not count as true; in the next check true does
    // not count as a duration.
    EXPECT_EQ(refusal([&] { ipa_sequence(e, "a", catalogue, nullptr, 1); }), "无效的爆破时序选项");
    EXPECT_EQ(refusal([&] { ipa_sequence(e, "a", catalogue, true, false); }), "单音时长应为 0.05–3 秒");
    EXPECT_EQ(refusal([&] { ipa_sequence(e, "  ", catalogue, nullptr, false); }), "请输入国际音标");
    EXPECT_EQ(refusal([&] { ipa_sequence(e, "a", json::array({1}), nullptr, false); }), "无效的已存构型");
}

}  // namespace
