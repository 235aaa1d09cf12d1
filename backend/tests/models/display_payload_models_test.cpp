// The display payloads of the EGG preview, the EGG inverse-filter view and
// the LPC spectrum: bounds, fixed texts and their rules.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/model_checks.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/lpc_models.h"

using test_support::refusal;
using namespace zav_api;

namespace {

// Makes n points one millisecond apart, with a null value at every index divisible by three.
// series(3) gives times 0, 0.001, 0.002 and values null, 101, 102, so even the shortest series
// used here holds a gap.
Json series(std::size_t n) {
    Json times = Json::array();
    Json values = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
        times.push_back(0.001 * static_cast<double>(i));
        // Both branches are wrapped in Json because the conditional operator needs a common type
        // for null and double.
        values.push_back(i % 3 == 0 ? Json(nullptr) : Json(100.0 + static_cast<double>(i)));
    }
    return {{"times", times}, {"values", values}};
}

// Holds the caller's fields only. The schema version, the stride and the policy texts are left out
// so that the test can see validation add them.
Json preview() {
    return {{"cq", series(3)},
            {"sq", series(3)},
            {"praat", series(3)},
            {"gci_f0", series(3)},
            {"reaper", nullptr},
            {"audio", series(5)},
            {"egg", series(5)},
            {"gci", {0.01, 0.02}},
            {"goi", {0.015}},
            {"movement", Json::array({Json::array({0.5, "open"})})},
            {"micro_center", 0.5},
            {"micro_width_ms", 40},
            {"spectral_extent", {0.0, 1.0, 0.0, 5000.0}},
            {"spectral_shape", {257, 100}},
            {"raster_shape", {400, 800}},
            {"suggested_db_range", {-70.0, 0.0}}};
}

// All the arrays have three entries, while full_egg_values starts as null, which the model accepts
// as well as a list.
Json inverse() {
    const Json three = {1.0, 2.0, 3.0};
    return {{"frequencies_hz", three}, {"audio_db", three},     {"inverse_db", three},
            {"egg_db", three},         {"relative_times_s", three}, {"audio_values", three},
            {"inverse_values", three}, {"egg_values", three},   {"full_egg_values", nullptr},
            {"sample_rate_hz", 44100}, {"lp_order", 50},        {"gci_count", 12},
            {"fixed_window_crossings", 0}};
}

// Frequencies start at 0 and rise by 10, and magnitudes fall by 0.1 per point. From index 801 on
// they lie below amp_min_db (-80.1 against -80) and the document is still accepted, so the
// amplitude bounds do not limit the data.
Json spectrum(std::size_t n = LPC_SPECTRUM_POINTS) {
    Json f = Json::array();
    Json m = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
        f.push_back(static_cast<double>(i) * 10.0);
        m.push_back(-static_cast<double>(i) / 10.0);
    }
    return {{"frequencies_hz", f}, {"magnitude_db", m}, {"amp_min_db", -80}, {"amp_max_db", 0}};
}

// Takes the document by value, so the change touches only this copy and the result can be used
// directly as a table entry.
template <class Change>
Json with(Json doc, Change change) {
    change(doc);
    return doc;
}

TEST(DisplayPayloadModels, EggPreviewFillsItsFixedTextsAndKeepsItsBounds) {
    const Json dump = EggPreviewData().validate(preview());
    EXPECT_EQ(dump["schema_version"], "egg-preview/1");
    EXPECT_EQ(dump["micro_sample_stride"], 1);
    EXPECT_EQ(dump["display_policy"], "legacy-roi-extent; grayscale-raster-only");
    EXPECT_EQ(dump["micro_wave_policy"], "raw-100ms-padding-filter-crop");
    EXPECT_EQ(dump["micro_event_policy"], "raw-50ms-padding");
    EXPECT_TRUE(dump["cq"]["values"][0].is_null());
    EXPECT_TRUE(dump["movement"][0][0].is_number_float());
    // Validating the output again must change nothing, which also means the filled-in fields are
    // accepted when a caller sends them.
    EXPECT_EQ(EggPreviewData().validate(dump), dump);

    // Every entry starts from a new preview and breaks one thing, so a refusal can be traced to
    // that change.
    const struct {
        const char* what;
        Json doc;
    } refused[] = {
        {"unaligned", with(preview(), [](Json& d) { d["cq"]["times"].push_back(1.0); })},
        {"series too long", with(preview(), [](Json& d) { d["audio"] = series(EGG_SERIES_MAX_POINTS + 1); })},
        {"too many events", with(preview(), [](Json& d) { d["gci"] = Json(std::vector<double>(10'001, 0.1)); })},
        {"too many marks",
         with(preview(), [](Json& d) { d["movement"] = Json(std::vector<Json>(1001, Json::array({0.1, "x"}))); })},
        {"mark without label", with(preview(), [](Json& d) { d["movement"] = Json::array({Json::array({0.1, 2})}); })},
        {"stride 65", with(preview(), [](Json& d) { d["micro_sample_stride"] = 65; })},
        {"three extents", with(preview(), [](Json& d) { d["spectral_extent"] = {0.0, 1.0, 0.0}; })},
        {"fractional shape", with(preview(), [](Json& d) { d["raster_shape"] = {400.5, 800}; })},
        {"other schema", with(preview(), [](Json& d) { d["schema_version"] = "egg-preview/2"; })},
        {"undeclared", with(preview(), [](Json& d) { d["extra"] = 1; })},
        {"missing series", with(preview(), [](Json& d) { d.erase("praat"); })},
    };
    for (const auto& c : refused) EXPECT_NE(refusal(EggPreviewData(), c.doc), "accepted") << c.what;
    // Four times against three values breaks the alignment rule, whose message is compared in
    // full. The loop above checks only that a refusal happens.
    EXPECT_EQ(refusal(EggPreviewData(), with(preview(), [](Json& d) { d["cq"]["times"].push_back(1.0); })),
              "Unaligned series");
    // The largest series and the most events pass.
    EXPECT_EQ(refusal(EggPreviewData(), with(preview(),
                                             [](Json& d) {
                                                 // Together with the refused series one point longer,
                                                 // this fixes the limit from both sides. The event
                                                 // limit is met here on goi with 10,000 entries and
                                                 // exceeded above on gci with 10,001.
                                                 d["audio"] = series(EGG_SERIES_MAX_POINTS);
                                                 d["goi"] = Json(std::vector<double>(10'000, 0.1));
                                             })),
              "accepted");
}

TEST(DisplayPayloadModels, EggInverseViewBounds) {
    const Json dump = EggInverseData().validate(inverse());
    EXPECT_EQ(dump["schema_version"], "egg-inverse-view/1");
    EXPECT_EQ(dump["spectral_policy"], "pad-44100-periodic-hamming-fft-80db-floor");
    // Accepted and refused documents share this table, so each entry carries the expected outcome.
    const struct {
        const char* what;
        Json doc;
        bool accepted;
    } cases[] = {
        {"all counts null", with(inverse(), [](Json& d) {
             // The assignment runs from right to left and passes the null along, leaving all four
             // counts null at once.
             d["sample_rate_hz"] = d["lp_order"] = d["gci_count"] = d["fixed_window_crossings"] = nullptr;
         }), true},
        {"rate 7999", with(inverse(), [](Json& d) { d["sample_rate_hz"] = 7999; }), false},
        {"rate 96001", with(inverse(), [](Json& d) { d["sample_rate_hz"] = 96001; }), false},
        {"order 257", with(inverse(), [](Json& d) { d["lp_order"] = 257; }), false},
        {"negative count", with(inverse(), [](Json& d) { d["gci_count"] = -1; }), false},
        {"spectrum of 30,001", with(inverse(), [](Json& d) { d["egg_db"] = Json(std::vector<double>(30'001, 0.0)); }),
         false},
        {"whole region of 960,000",
         with(inverse(), [](Json& d) { d["full_egg_values"] = Json(std::vector<double>(960'000, 0.0)); }), true},
        {"whole region of 960,001",
         with(inverse(), [](Json& d) { d["full_egg_values"] = Json(std::vector<double>(960'001, 0.0)); }), false},
    };
    // Turns the refusal text into a yes or no and compares it with the expected outcome, so the
    // wording of the message plays no part.
    for (const auto& c : cases) EXPECT_EQ(refusal(EggInverseData(), c.doc) == "accepted", c.accepted) << c.what;
}

TEST(DisplayPayloadModels, LpcSpectrumAxes) {
    EXPECT_EQ(refusal(LpcSpectrumData(), spectrum()), "accepted");
    // The axis rules want a first frequency of 0, strictly rising frequencies and an upper
    // amplitude bound above the lower. A first value of 5 still lies below the next one, 10, so
    // only the start rule can refuse it. Copying index 6 to 7 gives 60 twice, and setting index
    // 1023 to 1 puts it below the 10220 before it.
    const struct {
        const char* what;
        Json doc;
        const char* reason;  // nullptr: any type failure
    } refused[] = {
        {"1023 points", spectrum(1023), nullptr},
        {"first frequency 5", with(spectrum(), [](Json& d) { d["frequencies_hz"][0] = 5.0; }), "Invalid spectrum axes"},
        {"equal neighbours", with(spectrum(), [](Json& d) { d["frequencies_hz"][7] = d["frequencies_hz"][6]; }),
         "Invalid spectrum axes"},
        {"falling", with(spectrum(), [](Json& d) { d["frequencies_hz"][1023] = 1.0; }), "Invalid spectrum axes"},
        {"equal bounds", with(spectrum(), [](Json& d) { d["amp_max_db"] = -80; }), "Invalid spectrum axes"},
    };
    for (const auto& c : refused) {
        const std::string reason = refusal(LpcSpectrumData(), c.doc);
        // The null test must come first, because comparing a std::string with a null pointer is
        // undefined. Otherwise the texts are compared by content, and the whole message has to
        // match.
        if (c.reason != nullptr) EXPECT_EQ(reason, c.reason) << c.what;
        else EXPECT_NE(reason, "accepted") << c.what;
    }
}

}  // namespace
