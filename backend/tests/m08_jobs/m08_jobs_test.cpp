// The handler's pieces that need no praat program: the names of
// single-output actions and the codes its failures are reported with.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "phonetic_core/manipulation/m08_rules.h"
#include "phonetic_core/manipulation/m08_synthesis.h"
#include "zav_worker/m08_jobs.h"

namespace {

using nlohmann::json;
namespace jobs = zav_worker::m08_jobs;

template <class E>
std::string code_for(E failure) {
    return jobs::failure_code(std::make_exception_ptr(failure));
}

}  // namespace

TEST(M08Jobs, VariantNames) {
    struct Case {
        json config;
        std::string name, expected;
    };
    const std::vector<Case> cases{
        {{{"speed", 1.0}, {"pitch_ratio", 1.0}, {"pitch_hz", 0.0}}, "v.wav", "v.wav"},
        {{{"speed", 1.005}}, "v_0.00_1.00_modified_1.wav", "v_0.00_1.00_modified_1_speed-1.005_pitch-1x.wav"},
        {{{"pitch_ratio", 1.2}}, "v.wav", "v_speed-1_pitch-1.2x.wav"},
        {{{"pitch_hz", 12.0}, {"pitch_ratio", 1.5}}, "v.wav", "v_speed-1_pitch-+12Hz.wav"},
        {{{"pitch_hz", -3.5}, {"speed", 2.0}}, "v.wav", "v_speed-2_pitch--3.5Hz.wav"},
        {{{"speed", 1e-7}}, "v.wav", "v_speed-1e-07_pitch-1x.wav"},
        {{{"speed", 0.1 + 0.2}}, "v.wav", "v_speed-0.3_pitch-1x.wav"},
    };
    for (const Case& c : cases) EXPECT_EQ(jobs::variant_name(c.name, c.config), c.expected);
    // A long stem is cut so that the whole name keeps 180 characters.
    const std::string long_name = jobs::variant_name(std::string(300, 'a') + ".wav", {{"speed", 2.0}});
    EXPECT_EQ(long_name.size(), 180u);
    EXPECT_TRUE(long_name.ends_with("_speed-2_pitch-1x.wav"));
    // Cut by characters, never inside one.
    std::string stem;
    for (int i = 0; i < 200; ++i) stem += "\xC3\xA9";  // é
    const std::string wide = jobs::variant_name(stem + ".wav", {{"speed", 2.0}});
    const std::string suffix = "_speed-2_pitch-1x.wav";
    ASSERT_TRUE(wide.ends_with(suffix));
    EXPECT_EQ(wide.size(), (180 - suffix.size()) * 2 + suffix.size());
}

TEST(M08Jobs, FailureCodes) {
    EXPECT_EQ(code_for(phonetic_core::manipulation::ManipulationError("m08_curve_length")), "m08_curve_length");
    EXPECT_EQ(code_for(phonetic_core::manipulation::ManipulationError("m08_invalid_range: 0.5 >= 0.5")),
              "m08_invalid_range");
    EXPECT_EQ(code_for(phonetic_core::manipulation::PraatFailure("Sound not read")), "m08_praat_error");
    EXPECT_EQ(code_for(std::runtime_error("no pitch frame")), "m08_execution_failed");
    EXPECT_EQ(code_for(std::runtime_error("m08_" + std::string(80, 'x'))), "m08_execution_failed");
    EXPECT_EQ(code_for(std::bad_alloc()), "analysis_resource_limit");
}
