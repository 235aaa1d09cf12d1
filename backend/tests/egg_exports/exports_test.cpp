// The EGG export files: the save-name rule, the F0 axis range, the table in
// both modes and the three figures at their page sizes, over a synthetic
// stereo recording analysed by the core.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/egg/f0.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/preprocess.h"
#include "support/egg_stereo.h"
#include "zav_contracts/egg_models.h"
#include "zav_worker/egg_exports.h"
#include "zav_worker/figures/png.h"
#include "zav_contracts/sha256.h"

namespace {

namespace egg = phonetic_core::egg;
namespace exports = zav_worker::egg_exports;
using exports::Json;

std::vector<std::string> lines_of(const exports::Bytes& bytes) {
    std::vector<std::string> out;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
    return out;
}

TEST(ExportNames, StemsFollowTheNameRule) {
    const std::vector<std::string_view> single = zav_api::expected_names("single", false);
    const Json names = exports::export_names("take 1.wav", "single", 0.0, 2.5, single);
    EXPECT_EQ(names["egg_DATA.csv"], "take 1_0_00s_2_50s_DATA.csv");
    EXPECT_EQ(names["egg.zav.json"], "take 1_0_00s_2_50s.zav.json");
    EXPECT_EQ(names["egg_CQ_SQ.png"], "take 1_0_00s_2_50s_CQ_SQ.png");
    EXPECT_EQ(names.size(), single.size());

    const auto batch_stem = [](const std::string& input) {
        const Json n = exports::export_names(input, "batch", 0, 1, {"egg_DATA.csv"});
        const std::string name = n["egg_DATA.csv"];
        return name.substr(0, name.size() - std::string("_DATA.csv").size());
    };
    struct Case {
        std::string input, stem;
    };
    for (const Case& c : std::vector<Case>{{"take 1.wav", "take 1"},
                                           {"con.wav", "EGG-con"},
                                           {"Com7.take.wav", "EGG-Com7.take"},
                                           {"com0.wav", "com0"},
                                           {"console.wav", "console"},
                                           {"..wav", "EGG"},
                                           {"???.wav", "___"},
                                           {" .a:b\t.wav", "a_b_"},
                                           {"no extension", "no extension"}}) {
        EXPECT_EQ(batch_stem(c.input), c.stem) << c.input;
    }

    // A stem past 150 characters: 140 of them, "-" and 8 digits of the
    // whole name's digest; characters, not bytes, are counted.
    const std::string long_name(200, 'a');
    EXPECT_EQ(batch_stem(long_name), long_name.substr(0, 140) + "-" + zav_worker::sha256_hex(long_name).substr(0, 8));
    std::string wide;
    for (int i = 0; i < 151; ++i) wide += "\u97f3";  // three bytes each
    const std::string cut = batch_stem(wide + ".wav");
    EXPECT_EQ(cut, wide.substr(0, 140 * 3) + "-" + zav_worker::sha256_hex(wide + ".wav").substr(0, 8));
    EXPECT_EQ(batch_stem(std::string(150, 'b')), std::string(150, 'b'));
}

TEST(F0AxisRange, PadsTheShownValues) {
    using Range = std::optional<std::pair<double, double>>;
    const double nan = std::nan("");
    EXPECT_EQ(exports::f0_axis_range({100, 200}), (Range{{90, 210}}));
    EXPECT_EQ(exports::f0_axis_range({200}), (Range{{195, 205}}));
    EXPECT_EQ(exports::f0_axis_range({1000, nan, -3, 1010}), (Range{{979, 1031}}));
    EXPECT_EQ(exports::f0_axis_range({2, 3}), (Range{{0, 8}}));
    EXPECT_EQ(exports::f0_axis_range({}), Range{});
    EXPECT_EQ(exports::f0_axis_range({nan, 0}), Range{});
}

// A two-second recording analysed as the child does: prepared, events found,
// the Praat track filled.
class AnalysedRecording : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const egg_stereo::Recording r = egg_stereo::recording(2.0, 16000);
        std::vector<double> frames;
        for (std::size_t i = 0; i < r.egg.size(); ++i) {
            frames.push_back(r.egg[i]);
            frames.push_back(r.audio[i] * 1e-3);
        }
        result_ = new egg::EGGAnalysisResult(
            egg::prepare(phonetic_core::models::SampleArray::interleaved(frames, 2), r.rate, core()));
        egg::LegacyCalculations::analyze_events(*result_, core());
        egg::populate(*result_, egg::F0Request{}, nullptr, /*praat=*/true);
    }
    static void TearDownTestSuite() { delete result_; }
    static const egg::EGGConfig& core() {
        static const egg::EGGConfig config = egg::EGGConfig::for_workbench();
        return config;
    }
    static Json config(Json changes) {
        Json c = zav_api::EggTaskConfig().validate(Json::object());
        for (auto& [key, value] : changes.items()) c[key] = value;
        return c;
    }
    static egg::EGGAnalysisResult* result_;
};
egg::EGGAnalysisResult* AnalysedRecording::result_ = nullptr;

TEST_F(AnalysedRecording, TheBatchTableHasOneRowPerCycleWithSixDecimals) {
    const Json c = config({{"mode", "batch"}});
    const auto [csv, masked] = exports::csv_bytes(*result_, core(), c, 0, 2);
    const std::vector<std::string> lines = lines_of(csv);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Time (s),CQ,SQ,F0_GCI (Hz),F0_Praat (Hz)");
    EXPECT_EQ(lines.size(), result_->gci_times.size());  // header + one row per cycle (n - 1)
    EXPECT_EQ(masked, 0);
    std::size_t with_f0 = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = cells_of(lines[i]);
        ASSERT_EQ(cells.size(), 5u) << lines[i];
        for (const std::string& cell : cells) {
            if (cell == "NaN") continue;
            const auto dot = cell.find('.');
            ASSERT_NE(dot, std::string::npos) << cell;
            EXPECT_EQ(cell.size() - dot - 1, 6u) << cell;
        }
        EXPECT_NEAR(std::stod(cells[0]), result_->gci_times[i - 1], 5.1e-7);
        if (cells[3] != "NaN") {
            ++with_f0;
            EXPECT_NEAR(std::stod(cells[3]), 120.0, 8.0) << lines[i];
        }
    }
    EXPECT_GE(with_f0 + 4, lines.size() - 1);
    // A silence threshold above every level masks every cycle.
    const auto [all_masked, count] = exports::csv_bytes(*result_, core(), config({{"mode", "batch"}, {"silence_threshold", 1.0}}), 0, 2);
    EXPECT_EQ(count, static_cast<std::int64_t>(result_->gci_times.size() - 1));
    EXPECT_EQ(cells_of(lines_of(all_masked)[1])[1], "NaN");
}

TEST_F(AnalysedRecording, TheSingleTableJoinsTheTracksOfTheRegionByTime) {
    egg::EGGAnalysisResult result = *result_;
    // A movement mark where no other column has a value gets its own row.
    result.glottal_movement_events = {{0.5123456789, "Rise"}, {1.9, "Fall"}};
    const Json c = config({{"glottal_movement", true}, {"keep_praat_f0", false}, {"keep_gci_f0", false}});
    const auto [csv, masked] = exports::csv_bytes(result, core(), c, 0.5, 1.5);
    EXPECT_EQ(masked, 0);
    const std::vector<std::string> lines = lines_of(csv);
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(lines[0], "Time (s),CQ,SQ,F0_Praat (Hz),F0_GCI (Hz),Glottal_Movement");
    double last = -1;
    bool mark_row = false;
    std::size_t cycles = 0, praat = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = cells_of(lines[i]);
        ASSERT_EQ(cells.size(), 6u) << lines[i];
        const double t = std::stod(cells[0]);
        EXPECT_GT(t, last);
        EXPECT_GE(t, 0.5);
        EXPECT_LT(t, 1.5);
        EXPECT_NE(cells[0].find_first_of(".e"), std::string::npos) << cells[0];
        last = t;
        if (cells[0] == "0.5123456789") {
            mark_row = true;
            EXPECT_EQ(lines[i], "0.5123456789,NaN,NaN,NaN,NaN,Rise");
        }
        if (cells[1] != "NaN") ++cycles;
        if (cells[3] != "NaN") ++praat;
        EXPECT_NE(cells[5], "Fall");
    }
    EXPECT_TRUE(mark_row);
    EXPECT_NEAR(static_cast<double>(cycles), 120.0, 6.0);
    EXPECT_NEAR(static_cast<double>(praat), 100.0, 3.0);  // the 10 ms grid, written whatever keep_praat_f0 says
}

TEST_F(AnalysedRecording, FiguresAreDrawnAtTheirPageSizes) {
    struct Case {
        const char* mode;
        int width, height;
    };
    for (const Case m : {Case{"single", 1500, 900}, Case{"batch", 1200, 600}}) {
        const Json c = config({{"mode", m.mode}, {"generate_images", true}});
        const auto figures = exports::plot_bytes(*result_, core(), c, 0, static_cast<std::int64_t>(result_->sample_count()));
        ASSERT_EQ(figures.size(), 3u);
        for (const auto& [name, png] : figures) {
            const zav_worker::figures::Pixels pixels = zav_worker::figures::decode_png(png);
            EXPECT_EQ(pixels.width, m.width) << name;
            EXPECT_EQ(pixels.height, m.height) << name;
        }
    }
}

}  // namespace
