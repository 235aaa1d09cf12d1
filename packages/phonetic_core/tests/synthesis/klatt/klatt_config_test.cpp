// Klatt configurations: validation, parameter files, vowel input, curves
// and vowel generation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "phonetic_core/synthesis/klatt/api.h"
#include "phonetic_core/synthesis/klatt/engine.h"
#include "phonetic_core/synthesis/klatt/input_parser.h"

namespace {

using namespace phonetic_core::synthesis::klatt;

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const KlattError& e) {
        return e.what();
    }
    return "";
}

TEST(KlattConfig, DefaultsValidateUnchanged) {
    Json a = defaults();
    EXPECT_EQ(validate(a), a);
    EXPECT_EQ(a.size(), 13u);
    Json b = defaults();
    b["curves"]["F0"]["override"] = 100.0;
    EXPECT_TRUE(defaults()["curves"]["F0"]["override"].is_null());
    EXPECT_EQ(a["curves"].begin().key(), "F0");
    EXPECT_EQ(a["curves"].size(), 24u);
}

TEST(KlattConfig, ValidationCodes) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::string code;
    };
    const std::vector<Case> cases{
        {"100 s at 48000", [](Json& c) { c["duration"] = 100.0; c["sample_rate"] = 48000; }, ""},
        {"100 s at 48001", [](Json& c) { c["duration"] = 100.0; c["sample_rate"] = 48001; }, "m06_sample_budget"},
        {"rate as real", [](Json& c) { c["sample_rate"] = 16000.0; }, "m06_sample_budget"},
        {"rate as truth", [](Json& c) { c["sample_rate"] = true; }, "m06_sample_budget"},
        {"fade true", [](Json& c) { c["fade_in"] = true; }, "m06_invalid_fade_in"},
        {"fade out 1001", [](Json& c) { c["fade_out"] = 1001; }, "m06_invalid_fade_out"},
        {"smooth 0", [](Json& c) { c["smooth"] = 0; }, "m06_invalid_smooth"},
        {"range reversed", [](Json& c) { c["f0_range"] = Json::array({500, 50}); }, "m06_f0_range"},
        {"legacy", [](Json& c) { c["schema_version"] = "m06/1"; }, "m06_legacy_parameters_need_revision"},
        {"no f0_method", [](Json& c) { c.erase("f0_method"); }, ""},
        {"render klatt", [](Json& c) { c["render"] = Json::object({{"method", "klatt"}}); }, ""},
        {"render other", [](Json& c) { c["render"] = Json::object({{"method", "other"}}); }, "m06_removed_synthesis_method"},
        {"harvest", [](Json& c) { c["f0_method"] = "harvest"; }, "m06_removed_f0_method"},
        {"bad method", [](Json& c) { c["f0_method"] = "yin"; }, "m06_invalid_f0_method"},
        {"extra key", [](Json& c) { c["extra"] = 1; }, "m06_invalid_config"},
        {"missing key", [](Json& c) { c.erase("smooth"); }, "m06_invalid_config"},
        {"duration 0.05", [](Json& c) { c["duration"] = 0.05; }, "m06_duration_range"},
        {"duration NaN", [](Json& c) { c["duration"] = std::nan(""); }, "m06_duration_range"},
        {"sequence number", [](Json& c) { c["sequence"] = 3; }, "m06_invalid_sequence"},
        {"sequence 2049", [](Json& c) { c["sequence"] = std::string(2049, 'a'); }, "m06_invalid_sequence"},
        {"single point", [](Json& c) { c["curves"]["AV"]["points"] = Json::array({Json::array({0.5, 60})}); }, ""},
        {"equal times", [](Json& c) { c["curves"]["AV"]["points"] = Json::array({Json::array({0.5, 60}), Json::array({0.5, 20})}); }, ""},
        {"falsetto 60 Hz", [](Json& c) {
             c["f0_transform"] = Json::object({{"preset", PRESET_FALSETTO}, {"offset_hz", 100}});
             c["curves"]["F0"]["points"] = Json::array({Json::array({0.0, 60.0})});
         }, "m06_f0_transform"},
        {"null preset offset", [](Json& c) { c["f0_transform"]["offset_hz"] = 5.0; }, "m06_f0_transform"},
        {"creak positive", [](Json& c) { c["f0_transform"] = Json::object({{"preset", PRESET_CREAK}, {"offset_hz", 5}}); }, "m06_f0_transform"},
        {"curve missing", [](Json& c) { c["curves"].erase("B5"); }, "m06_curve_keys"},
        {"curve extra key", [](Json& c) { c["curves"]["AV"]["x"] = 1; }, "m06_invalid_curve"},
        {"no points", [](Json& c) { c["curves"]["AV"]["points"] = Json::array(); }, "m06_curve_budget"},
        {"10002 points", [](Json& c) {
             Json p = Json::array();
             for (int i = 0; i < 10002; ++i) p.push_back(Json::array({0.0, 60.0}));
             c["curves"]["AV"]["points"] = p;
         }, "m06_curve_budget"},
        {"time beyond", [](Json& c) { c["curves"]["AV"]["points"][1][0] = 2.5; }, "m06_invalid_curve"},
        {"point triple", [](Json& c) { c["curves"]["AV"]["points"][1] = Json::array({1, 2, 3}); }, "m06_invalid_curve"},
        {"order", [](Json& c) { c["curves"]["AV"]["points"][0][0] = 1.5; c["curves"]["AV"]["points"][1][0] = 1.0; }, "m06_curve_order"},
        {"value range", [](Json& c) { c["curves"]["AV"]["points"][1][1] = 81; }, "m06_curve_value_range"},
        {"override range", [](Json& c) { c["curves"]["F1"]["override"] = 100; }, "m06_override_range"},
        {"override truth", [](Json& c) { c["curves"]["F1"]["override"] = true; }, "m06_override_range"},
        {"silence reversed", [](Json& c) { c["silence"] = Json::array({Json::array({0.5, 0.2})}); }, "m06_invalid_silence"},
        {"boundary beyond", [](Json& c) { c["boundaries"] = Json::array({3.0}); }, "m06_invalid_boundaries"},
    };
    for (const auto& c : cases) {
        Json config = defaults();
        c.edit(config);
        const Json before = config;
        EXPECT_EQ(code_of([&] { validate(config); }), c.code) << c.name;
        EXPECT_EQ(config.dump(), before.dump()) << c.name;
    }
    Json no_method = defaults();
    no_method.erase("f0_method");
    EXPECT_EQ(validate(no_method)["f0_method"], "praat_cc");
    EXPECT_EQ(validate(no_method).back(), "praat_cc");
    Json render = defaults();
    render["render"] = Json::object({{"method", "klatt"}});
    EXPECT_FALSE(validate(render).contains("render"));
    EXPECT_EQ(code_of([] { validate(Json::array()); }), "m06_invalid_config");
}

TEST(KlattParameterFiles, ExportImportRoundTrip) {
    Json config = defaults();
    config["sequence"] = "a, \"i\"";
    config["curves"]["AV"]["override"] = 0.0;
    const std::string csv = export_parameters(config);
    EXPECT_EQ(csv.rfind("Parameter,Time,Value,Global\r\n__DURATION__,2.0,0,False\r\n__VOWEL_INPUT__,0,\"a, \"\"i\"\"\",False\r\n", 0), 0u);
    EXPECT_NE(csv.find("\r\nAV,0,0.0,True\r\n"), std::string::npos);
    EXPECT_NE(csv.find("\r\nF0,0.0,120.0,False\r\nF0,2.0,120.0,False\r\n"), std::string::npos);
    EXPECT_NE(csv.find("\"{\"\"schema_version\"\":\"\"m06/2\"\",\"\"duration\"\":2.0,\"\"sample_rate\"\":16000,"), std::string::npos);
    const Json back = import_parameters(csv);
    EXPECT_EQ(back, validate(config));
    EXPECT_EQ(write_config_json(back), write_config_json(validate(config)));
    // A byte-order mark before the CSV is dropped; a JSON after one is not JSON.
    EXPECT_EQ(import_parameters("\xEF\xBB\xBF" + csv), back);
    EXPECT_EQ(code_of([&] { import_parameters("\xEF\xBB\xBF" + write_config_json(config)); }), "m06_csv_header");
    // JSON forms: bare with blanks before it, wrapped, wrapped legacy, schema without config.
    EXPECT_EQ(import_parameters("\n  " + write_config_json(config)), back);
    Json wrapped = Json::object({{"schema_version", "m06/2"}, {"config", config}});
    EXPECT_EQ(import_parameters(write_config_json(wrapped)), back);
    Json legacy_inner = config;
    legacy_inner["schema_version"] = "m06/1";
    EXPECT_EQ(code_of([&] { import_parameters(write_config_json(Json::object({{"schema_version", "m06/2"}, {"config", legacy_inner}}))); }),
              "m06_legacy_parameters_need_revision");
    EXPECT_EQ(code_of([&] { import_parameters("{\"schema_version\":\"m06/2\"}"); }), "m06_invalid_config");
}

TEST(KlattParameterFiles, ImportRefusals) {
    const std::string csv = export_parameters(defaults());
    const std::string snapshot_line = csv.substr(csv.find("__ZAV_CONFIG__"), csv.find("\r\n", csv.find("__ZAV_CONFIG__")) + 2 - csv.find("__ZAV_CONFIG__"));
    EXPECT_EQ(code_of([] { import_parameters(""); }), "m06_csv_header");
    EXPECT_EQ(code_of([] { import_parameters("parameter,time,value,global\r\n"); }), "m06_csv_header");
    EXPECT_EQ(code_of([] { import_parameters("Parameter, Time,Value,Global\r\n"); }), "m06_csv_header");
    EXPECT_EQ(code_of([&] { import_parameters(csv + snapshot_line); }), "m06_duplicate_snapshot");
    EXPECT_EQ(code_of([] { import_parameters("Parameter,Time,Value,Global\r\nF0,0,120,False\r\n"); }),
              "m06_legacy_parameters_need_revision");
    EXPECT_THROW(import_parameters("Parameter,Time,Value,Global\r\n__ZAV_CONFIG__,0\r\n"), ConfigParseError);
    EXPECT_THROW(import_parameters("{\"schema_version\": "), ConfigParseError);
    // Size budget in UTF-8 bytes: 8,000,000 is read, 8,000,001 refused.
    std::string big = csv;
    big.append(MAX_PARAMETER_BYTES - big.size(), '\n');
    EXPECT_EQ(import_parameters(big), validate(defaults()));
    EXPECT_EQ(code_of([&] { import_parameters(big + "\n"); }), "m06_parameter_budget");
    EXPECT_EQ(code_of([] { import_parameters("\xFF\xFEP\0a"); }), "m06_parameter_budget");
    // NaN, Infinity and overflowing numbers reach validation and get its codes.
    std::string text = write_config_json(defaults());
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    EXPECT_EQ(code_of([&] { import_parameters(with("\"duration\":2.0", "\"duration\":NaN")); }), "m06_duration_range");
    EXPECT_EQ(code_of([&] { import_parameters(with("\"duration\":2.0", "\"duration\":1e400")); }), "m06_duration_range");
    EXPECT_EQ(code_of([&] { import_parameters(with("\"offset_hz\":0.0", "\"offset_hz\":-Infinity")); }), "m06_f0_transform");
    EXPECT_EQ(code_of([&] { import_parameters(with("\"sequence\":\"\"", "\"sequence\":Infinity")); }), "m06_invalid_sequence");
    // A repeated key takes its last value.
    EXPECT_EQ(import_parameters(with("\"smooth\":5", "\"smooth\":5,\"smooth\":7"))["smooth"], 7);
}

TEST(KlattVowelInput, ParseAndValidate) {
    auto parse = [](const char* s) { return parse_vowel_sequence(*decode_utf8(s)); };
    auto a_i = parse("a i");
    ASSERT_EQ(a_i.size(), 3u);
    EXPECT_EQ(a_i[0].type, "vowel");
    EXPECT_EQ(a_i[1].type, "silence");
    EXPECT_EQ(a_i[2].symbol, U'i');
    EXPECT_EQ(parse("a  i").size(), 4u);
    auto upper = parse("A+");
    EXPECT_EQ(upper[0].symbol, U'a');
    EXPECT_DOUBLE_EQ(upper[0].duration_modifier, 1.1);
    EXPECT_DOUBLE_EQ(parse("\u0259*/")[0].duration_modifier, 1.0);
    EXPECT_EQ(parse("\u00D8")[0].symbol, U'\u00F8');
    struct Case {
        std::string text, code;
    };
    const std::vector<Case> cases{
        {"a i", ""},           {"A+", ""},  {"\u0279\u027B", ""},      {"+a", "m06_invalid_ipa:1:+"},
        {"a\tb", "m06_invalid_ipa:2:\t"}, {"ab", "m06_invalid_ipa:2:b"}, {"a1", "m06_invalid_ipa:2:1"},
        {" + ", "m06_invalid_sequence"}, {"   ", "m06_empty_sequence"}, {"", "m06_empty_sequence"},
        {"a" + std::string(1100, '*'), "m06_invalid_sequence"}, {"a" + std::string(1100, '/'), "m06_invalid_sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of([&] { validate_sequence(c.text); }), c.code) << c.text;
}

TEST(KlattCurves, SamplingStepsAndOverride) {
    ParameterCurve c("F1", 500, 0, 1000, 2.0);
    c.set_points({{1.5, 200.0}, {0.5, 100.0}});
    const auto v = c.get_array(2.0, 4.0);
    ASSERT_EQ(v.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        const double t = k * 2.0 / 7.0;
        const double expected = t <= 0.5 ? 100.0 : t >= 1.5 ? 200.0 : 100.0 + (t - 0.5) * 100.0;
        EXPECT_NEAR(v[k], expected, 1e-9) << k;
    }
    ParameterCurve step("F1", 500, 0, 1000, 2.0);
    step.set_points({{1.0, 100.0}, {1.0, 200.0}});
    const auto s = step.get_array(2.0, 2.0);  // times 0, 2/3, 4/3, 2
    EXPECT_EQ(s, (std::vector<double>{100.0, 100.0, 200.0, 200.0}));
    const auto at = step.get_array(2.0, 1.5);  // times 0, 1, 2
    EXPECT_EQ(at[1], 200.0);
    step.global_override = 42.0;
    EXPECT_EQ(step.get_array(2.0, 2.0), std::vector<double>(4, 42.0));
}

TEST(KlattGeneration, VowelsSilencesAndBoundaries) {
    Json config = defaults();
    config["duration"] = 1.0;
    config["sequence"] = "a i";
    config["smooth"] = 1;
    for (auto& [name, curve] : config["curves"].items()) curve["points"][1][0] = 1.0;
    config["curves"]["F4"]["override"] = 4000.0;
    const Json out = generate(config);
    const Json& f1 = out["curves"]["F1"]["points"];
    ASSERT_EQ(f1.size(), 101u);
    for (std::size_t k = 0; k <= 34; ++k) EXPECT_EQ(f1[k][1].get<double>(), 730.0) << k;
    for (std::size_t k = 34; k <= 66; ++k)
        EXPECT_NEAR(f1[k][1].get<double>(), 730.0 + (270.0 - 730.0) * (k - 34) / 32.0, 1e-9) << k;
    for (std::size_t k = 66; k <= 100; ++k) EXPECT_EQ(f1[k][1].get<double>(), 270.0) << k;
    ASSERT_EQ(out["silence"].size(), 1u);
    EXPECT_NEAR(out["silence"][0][0].get<double>(), 1.0 / 3, 1e-12);
    EXPECT_NEAR(out["silence"][0][1].get<double>(), 2.0 / 3, 1e-12);
    EXPECT_TRUE(out["boundaries"][0].is_number_float());
    EXPECT_TRUE(out["curves"]["F4"]["override"].is_null());
    EXPECT_EQ(out["curves"]["F4"]["points"], Json::parse("[[0.0,3500.0],[1.0,3500.0]]"));
    // A single vowel with smoothing 5 stays flat, without silences.
    config["sequence"] = "e";
    config["smooth"] = 5;
    const Json flat = generate(config);
    for (const auto& p : flat["curves"]["F2"]["points"]) EXPECT_NEAR(p[1].get<double>(), 2030.0, 1e-9);
    EXPECT_TRUE(flat["silence"].empty());
    // Generation checks the sequence first.
    config["sequence"] = "+a";
    EXPECT_EQ(code_of([&] { generate(config); }), "m06_invalid_ipa:1:+");
}

TEST(KlattGeneration, SilenceMerging) {
    Json config = defaults();
    config["silence"] = Json::parse("[[0.5,0.8],[0.2,0.5]]");
    EXPECT_EQ(Engine(validate(config))._merge_silence_intervals(), (std::vector<std::pair<double, double>>{{0.2, 0.8}}));
    config["silence"] = Json::array({Json::array({0.2, 0.5}), Json::array({0.5 + 2e-9, 0.8})});
    EXPECT_EQ(Engine(validate(config))._merge_silence_intervals().size(), 2u);
}

}  // namespace

#include "phonetic_core/synthesis/klatt/smoothing_utils.h"

namespace {

TEST(KlattSmoothing, ExcludedRegionsKeepTheirValues) {
    using phonetic_core::synthesis::klatt::smooth_excluding_regions;
    const std::vector<double> x{0, 0, 9, 0, 0, 3};
    const std::vector<double> t{0.0, 0.1, 0.2, 0.3, 0.4, 0.5};
    EXPECT_EQ(smooth_excluding_regions(x, t, {}, 1), x);
    const auto all = smooth_excluding_regions(x, t, {}, 3);
    EXPECT_EQ(all, (std::vector<double>{0, 3, 3, 3, 1, 2}));  // nearest: the ends repeat
    const auto kept = smooth_excluding_regions(x, t, {{0.15, 0.3}}, 3);
    EXPECT_EQ(kept, (std::vector<double>{0, 3, 9, 0, 1, 2}));
    // An even width reaches one point further back than forward.
    EXPECT_EQ(smooth_excluding_regions(std::vector<double>{0, 4, 0}, std::vector<double>{0, 1, 2}, {}, 2),
              (std::vector<double>{0, 2, 2}));
    EXPECT_EQ(smooth_excluding_regions(x, t, {}, 3, "constant").front(), 0.0);
    EXPECT_EQ(smooth_excluding_regions(x, t, {}, 3, "wrap").front(), 1.0);
}

}  // namespace
