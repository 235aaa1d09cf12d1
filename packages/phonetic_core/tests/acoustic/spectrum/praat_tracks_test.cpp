/*
 * Checks the emulated Praat pitch and formant tracks without calling an external program. The slot
 * rule is tested on bare candidate lists, while the track tests run a steady synthetic vowel
 * through the wrappers, comparing pitch with a direct call to the praat layer and formants with
 * the frequencies the vowel was built from. Empty and very short sounds show where pitch throws
 * but formants still return arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "phonetic_core/acoustic/pitch/f0_praat.h"
#include "phonetic_core/acoustic/spectrum/formants_praat.h"
#include "phonetic_core/praat/pitch.h"
#include "phonetic_core/praat/version.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core;
using acoustic::FormantCandidate;

models::AudioInput vowel(double seconds) {
    auto x = test_support::synthetic_vowel(16000, seconds, 150, 150, {{700, 80}, {1200, 90}, {2600, 120}});
    return models::AudioInput(models::SampleArray::mono(x), 16000);
}

// Expected values are in slot order, so a NaN in the middle means a candidate was moved past that
// slot, not that the list ran out.
struct SlotCase {
    std::vector<double> candidates;
    std::array<double, 4> expected;  // NaN: empty slot
};

// Slots are not filled by rank alone: in {500, 3500, 4000, 5000}, 3500 skips slot 2 for slot 3,
// 4000 takes slot 4 and 5000 is dropped.
TEST(PraatTracks, SlotRuleFillsFourSlotsInOrder) {
    const double e = NAN;
    const std::vector<SlotCase> cases{
        {{150, 700, 1800, 2900, 4000}, {700, 1800, 2900, 4000}},
        {{1500, 2500, 3500, 4500}, {e, 1500, 2500, 3500}},
        {{500, 3500, 4000, 5000}, {500, e, 3500, 4000}},
        {{500, 7000}, {500, e, e, e}},
        {{300, 1500, 5000}, {300, 1500, e, 5000}},
        {{}, {e, e, e, e}},
    };
    for (const auto& c : cases) {
        std::vector<FormantCandidate> in;
        // Bandwidth is a tenth of the frequency, so the check below also shows that each pair
        // stays together when it moves slot.
        for (double f : c.candidates) in.push_back({f, f / 10});
        const auto slots = acoustic::assign_formant_slots(in);
        for (std::size_t s = 0; s < 4; ++s) {
            if (std::isnan(c.expected[s])) {
                EXPECT_FALSE(slots[s].has_value()) << "slot " << s + 1;
            } else {
                // ASSERT rather than EXPECT, because the next lines dereference the optional.
                ASSERT_TRUE(slots[s].has_value()) << "slot " << s + 1;
                EXPECT_EQ(slots[s]->frequency, c.expected[s]);
                EXPECT_EQ(slots[s]->bandwidth, c.expected[s] / 10);
            }
        }
    }
}

TEST(PraatTracks, MethodTextSelectsTheCommand) {
    const auto audio = vowel(0.5);
    const auto cc = acoustic::compute_praat_f0(audio, 10, 75, 600, "cc");
    EXPECT_EQ(acoustic::compute_praat_f0(audio, 10, 75, 600, ""), cc);
    const auto ac = acoustic::compute_praat_f0_track(audio, 10, 75, 600, "AC");
    // The wrapper takes its step in milliseconds and to_pitch in seconds, so 10 becomes 0.01.
    const praat::Pitch direct = praat::to_pitch(audio.praat_sound(), 0.01, 75, 600);
    ASSERT_EQ(ac.times().size(), direct.frame_count());
    for (std::size_t i = 0; i < direct.frame_count(); ++i) {
        EXPECT_EQ(ac.times()[i], direct.frame_time(i));
        const double f = direct.selected_frequency(i);
        // An unvoiced frame has frequency 0 in the Pitch object and NaN in the track.
        if (f > 0) EXPECT_EQ(ac.values()[i], f); else EXPECT_TRUE(std::isnan(ac.values()[i]));
    }
    EXPECT_NE(ac.times().size(), cc.size());  // different frame layouts
    try {
        acoustic::compute_praat_f0(audio, 10, 75, 600, "shs");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "不支持的 Praat F0 方法: shs");
    }
}

TEST(PraatTracks, FormantArraysFollowTheGridOrPf0) {
    const auto audio = vowel(0.5);
    const auto m = acoustic::compute_praat_formants(audio, 5.0);
    ASSERT_EQ(m.size(), 8u);
    const char* keys[] = {"pF1", "pB1", "pF2", "pB2", "pF3", "pB3", "pF4", "pB4"};
    std::size_t k = 0;
    for (const auto& [key, values] : m) {
        EXPECT_EQ(key, keys[k++]);
        // 0.5 s at a 5 ms step gives 100 values.
        EXPECT_EQ(values.size(), 100u);
    }
    EXPECT_TRUE(std::isnan(m.at("pF1")[0]));  // before the first analysis frame
    EXPECT_NEAR(m.at("pF1")[50], 700, 70);
    EXPECT_NEAR(m.at("pF2")[50], 1200, 120);
    // The F0 array's 137 entries set the output length, where 0.5 s at 10 ms would give 50; index
    // 136 is 1.36 s.
    const auto with_f0 = acoustic::compute_praat_formants(audio, 10.0, 6000, 5, 0.025, 50, std::vector<double>(137, 100.0));
    for (const auto& [key, values] : with_f0) {
        EXPECT_EQ(values.size(), 137u);
        EXPECT_TRUE(std::isnan(values[136]));  // beyond the sound
    }
}

TEST(PraatTracks, EmptyAndShortSoundsNeverCrash) {
    const models::AudioInput empty(models::SampleArray::mono(std::vector<double>{}), 16000);
    for (const auto& [key, values] : acoustic::compute_praat_formants(empty, 5.0)) EXPECT_TRUE(values.empty());
    EXPECT_THROW(acoustic::compute_praat_f0(empty, 5, 75, 600), std::runtime_error);
    // 160 samples last 10 ms, less than one 13.3 ms period at the 75 Hz floor, yet they span two 5
    // ms formant steps.
    const models::AudioInput short_one(models::SampleArray::mono(std::vector<double>(160, 0.1)), 16000);
    EXPECT_THROW(acoustic::compute_praat_f0(short_one, 5, 75, 600), std::runtime_error);
    const auto m = acoustic::compute_praat_formants(short_one, 5.0);
    EXPECT_EQ(m.at("pF1").size(), 2u);
}

TEST(PraatTracks, VersionsNameTheEmulation) {
    EXPECT_NE(praat::binding_version().find("phonetic_core"), std::string::npos);
    EXPECT_EQ(praat::praat_version(), std::string(praat::EMULATED_PRAAT_VERSION) + " (emulated by phonetic_core)");
}

}  // namespace
