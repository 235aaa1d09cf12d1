/*
 * Pins the parameter catalogue to values written out by hand, so that a key renamed, relabelled,
 * dropped or moved in the library fails here. The first test walks the library's mapping and the
 * expected table in step by index, then checks a few positions by lookup. The others check the
 * smaller map from keys to result fields, and the key and label queries, which also accept names
 * outside the catalogue. The tests share only the constant table and can run in any order.
 */
#include "phonetic_core/catalog.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// The whole catalogue as users see it, written out by hand.
const std::vector<std::pair<std::string, std::string>> kExpected = {
    {"pF0", "F0 - Praat"}, {"rF0", "F0 - REAPER"},
    {"pF1", "F1 - Praat"}, {"pF2", "F2 - Praat"}, {"pF3", "F3 - Praat"}, {"pF4", "F4 - Praat"},
    {"pB1", "B1 - Praat"}, {"pB2", "B2 - Praat"}, {"pB3", "B3 - Praat"}, {"pB4", "B4 - Praat"},
    {"H1_pF0", "H1 (pF0)"}, {"H1_rF0", "H1 (rF0)"},
    {"H2_pF0", "H2 (pF0)"}, {"H2_rF0", "H2 (rF0)"},
    {"H4_pF0", "H4 (pF0)"}, {"H4_rF0", "H4 (rF0)"},
    {"A1_pF0", "A1 (pF0)"}, {"A1_rF0", "A1 (rF0)"},
    {"A2_pF0", "A2 (pF0)"}, {"A2_rF0", "A2 (rF0)"},
    {"A3_pF0", "A3 (pF0)"}, {"A3_rF0", "A3 (rF0)"},
    {"H1H2u_pF0", "H1-H2 (pF0)"}, {"H1H2u_rF0", "H1-H2 (rF0)"},
    {"H2H4u_pF0", "H2-H4 (pF0)"}, {"H2H4u_rF0", "H2-H4 (rF0)"},
    {"H1A1u_pF0", "H1-A1 (pF0)"}, {"H1A1u_rF0", "H1-A1 (rF0)"},
    {"H1A2u_pF0", "H1-A2 (pF0)"}, {"H1A2u_rF0", "H1-A2 (rF0)"},
    {"H1A3u_pF0", "H1-A3 (pF0)"}, {"H1A3u_rF0", "H1-A3 (rF0)"},
    {"H1A1c_pF0", "H1*-A1* (pF0)"}, {"H1A1c_rF0", "H1*-A1* (rF0)"},
    {"H1A2c_pF0", "H1*-A2* (pF0)"}, {"H1A2c_rF0", "H1*-A2* (rF0)"},
    {"H1A3c_pF0", "H1*-A3* (pF0)"}, {"H1A3c_rF0", "H1*-A3* (rF0)"},
    {"H1H2c_pF0", "H1*-H2* (pF0)"}, {"H1H2c_rF0", "H1*-H2* (rF0)"},
    {"H2H4c_pF0", "H2*-H4* (pF0)"}, {"H2H4c_rF0", "H2*-H4* (rF0)"},
    {"H2K_pF0", "2K (pF0)"}, {"H2K_rF0", "2K (rF0)"},
    {"H5K_pF0", "5K (pF0)"}, {"H5K_rF0", "5K (rF0)"},
    {"H42Ku_pF0", "H4-2K (pF0)"}, {"H42Ku_rF0", "H4-2K (rF0)"},
    {"H2KH5Ku_pF0", "2K-5K (pF0)"}, {"H2KH5Ku_rF0", "2K-5K (rF0)"},
    {"H42Kc_pF0", "H4*-2K* (pF0)"}, {"H42Kc_rF0", "H4*-2K* (rF0)"},
    {"H2KH5Kc_pF0", "2K*-5K* (pF0)"}, {"H2KH5Kc_rF0", "2K*-5K* (rF0)"},
    {"CPP_pF0", "CPP (pF0)"}, {"CPP_rF0", "CPP (rF0)"},
    {"Intensity", "Intensity"},
    {"HNR05_pF0", "HNR05 (pF0)"}, {"HNR15_pF0", "HNR15 (pF0)"}, {"HNR25_pF0", "HNR25 (pF0)"},
    {"HNR35_pF0", "HNR35 (pF0)"}, {"HNR05_rF0", "HNR05 (rF0)"}, {"HNR15_rF0", "HNR15 (rF0)"},
    {"HNR25_rF0", "HNR25 (rF0)"}, {"HNR35_rF0", "HNR35 (rF0)"},
    {"SHR_pF0", "SHR (pF0)"}, {"SHR_rF0", "SHR (rF0)"},
    {"SpectralSlope_pF0", "Slope (pF0)"}, {"SpectralSlope_rF0", "Slope (rF0)"},
    {"Jitter_Local", "Jitter (Local)"}, {"Jitter_RAP", "Jitter (RAP)"}, {"Jitter_PPQ5", "Jitter (PPQ5)"},
    {"Shimmer_Local", "Shimmer (Local)"}, {"Shimmer_APQ3", "Shimmer (APQ3)"},
    {"Shimmer_APQ5", "Shimmer (APQ5)"}, {"Shimmer_APQ11", "Shimmer (APQ11)"},
    {"LipArea", "唇面积"}, {"LipWidth", "唇宽度"}, {"LipOpen", "唇开度"}, {"LipCirc", "唇圆度"},
};

}  // namespace

TEST(Catalog, HoldsEveryKeyWithItsExactLabelInOrder) {
    const auto& m = phonetic_core::parameter_mapping();
    // Both sizes are asserted before the loop, since it indexes the two tables with one counter
    // and a shorter mapping would be read past its end.
    ASSERT_EQ(m.size(), 80u);
    ASSERT_EQ(kExpected.size(), 80u);
    for (std::size_t i = 0; i < kExpected.size(); ++i) {
        EXPECT_EQ(m[i].first, kExpected[i].first) << "position " << i;
        EXPECT_EQ(m[i].second, kExpected[i].second) << "key " << kExpected[i].first;
    }
    // Positions count from 0: ten F0, formant and bandwidth keys take 0 to 9, 22 pF0/rF0 pairs
    // take 10 to 53, and the CPP pair takes 54 and 55.
    EXPECT_EQ(m.position("CPP_rF0"), 55u);  // the 56th key
    EXPECT_EQ(m.position("Intensity"), 56u);
    // HNR keys don't alternate by F0 source as the pairs before them do: the four pF0 keys hold 57
    // to 60, then the rF0 ones start at 61.
    EXPECT_GT(m.position("HNR05_rF0"), m.position("HNR35_pF0"));
    EXPECT_GT(m.position("H1A1c_pF0"), m.position("H1A3u_rF0"));
}

TEST(Catalog, CoreResultFieldMap) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"pF0", "f0_praat"}, {"rF0", "f0_reaper"}, {"pF1", "f1"}, {"pF2", "f2"}, {"pF3", "f3"}, {"pF4", "f4"},
        {"pB1", "b1"},       {"pB2", "b2"},        {"pB3", "b3"}, {"pB4", "b4"}, {"Intensity", "intensity"},
    };
    const auto& m = phonetic_core::core_result_field_map();
    ASSERT_EQ(m.size(), expected.size());
    // Whole pairs are compared by index, so a change of order fails as well as a wrong field name.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(m[i], expected[i]);
}

TEST(Catalog, SelectableKeysAndLabels) {
    // Energy and the SOE keys have no row among the 80, so being selectable is a wider condition
    // than being in the catalogue.
    EXPECT_TRUE(phonetic_core::is_selectable_key("Energy"));
    EXPECT_TRUE(phonetic_core::is_selectable_key("SOE_rF0"));
    EXPECT_FALSE(phonetic_core::is_catalog_key("SOE_pF0"));
    EXPECT_FALSE(phonetic_core::is_selectable_key("H1_gF0"));
    // A key without a catalogue label comes back unchanged as its own label.
    EXPECT_EQ(phonetic_core::parameter_label("SOE_pF0"), "SOE_pF0");
    EXPECT_EQ(phonetic_core::parameter_label("H2KH5Kc_rF0"), "2K*-5K* (rF0)");
}
