// The table preview's child and host through real children (this test binary
// serves as their executable; see spectrogram_preview_test.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zav_worker/entries.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/native/bounded_child.h"
#include "zav_worker/parameter_preview.h"
#include "zav_worker/spectrogram_preview.h"

namespace {

using namespace zav_worker;
using Json = nlohmann::ordered_json;

std::pair<std::string, int> failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const PreviewError& e) {
        return {e.code(), e.status()};
    }
    return {"", 0};
}

std::span<const std::uint8_t> view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string small_database() {
    io::ExportTable t{{"Time_s", "F0", "text_note"}, {"number", "number", "text"}, {}};
    t.rows.push_back({0.0, 120.5, std::string("a")});
    t.rows.push_back({0.01, std::monostate{}, std::string("")});
    const auto pair = io::build_pair(t, io::Limits());
    return std::string(pair.sqlite.begin(), pair.sqlite.end());
}

// The child's whole output for an input, run directly (no runtime profile).
std::string child_output(const std::string& input) {
    return native::run_bounded_child(command(PARAMETER_PREVIEW_MODULE, {std::string(PARAMETER_PREVIEW_ARGUMENT)}),
                                     input, {.output_bytes = 1'000'000, .timeout_seconds = 20.0});
}

TEST(ParameterPreviewChild, AnswersTheTableOrTheRefusalAfterItsProcessId) {
    const std::string db = small_database();
    const std::string good = child_output(parameter_header(db.size(), "x.ZAV.sqlite3") + db);
    const Json table = parse_parameter_output(good);
    EXPECT_EQ(table.at("columns"), Json::array({"Time_s", "F0", "text_note"}));
    EXPECT_EQ(table.at("rows"), Json::parse(R"([[0.0, 120.5, "a"], [0.01, null, ""]])"));
    EXPECT_EQ(table.at("sha256").get<std::string>().size(), 64u);

    const std::string refusal = R"({"error":"invalid_parameter_table"})";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"size a truth value", R"({"size": true, "name": "a.zav.sqlite"})" "\n" + db},
        {"size zero", R"({"size": 0, "name": "a.zav.sqlite"})" "\n"},
        {"size over the bound", R"({"size": 16000001, "name": "a.zav.sqlite"})" "\n" + db},
        {"size fractional", R"({"size": 2.0, "name": "a.zav.sqlite"})" "\n" + db},
        {"no name", "{\"size\": " + std::to_string(db.size()) + "}\n" + db},
        {"bytes cut short", parameter_header(db.size() + 1, "a.zav.sqlite") + db},
        {"no header line", std::string(9000, ' ')},
        {"a CSV", parameter_header(5, "a.csv") + "1,2,3"},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        const std::string out = child_output(input);
        const auto lf = out.find('\n');
        ASSERT_NE(lf, std::string::npos);
        EXPECT_GT(std::stol(out.substr(0, lf)), 0);
        EXPECT_EQ(out.substr(lf + 1), refusal);
    }
}

TEST(ParameterPreviewHost, MapsBoundsAndBrokenOutputsToTheirCodes) {
    const std::string db = small_database();
    const std::string big(PARAMETER_PREVIEW_MAX_BYTES + 1, '\0');
    const std::string largest(PARAMETER_PREVIEW_MAX_BYTES, '\0');
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string code;
        int status;
    };
    const std::vector<Case> cases{
        {"empty", [] { render(std::span<const std::uint8_t>(), "a.xlsx"); }, "parameter_input_budget", 413},
        {"one byte too many", [&] { render(view(big), "a.xlsx"); }, "parameter_input_budget", 413},
        // The largest file reaches the reader, which refuses what is no table.
        {"largest", [&] { render(view(largest), "a.zav.sqlite"); }, "invalid_parameter_table", 422},
        {"header too long", [&] { render(view(db), std::string(8200, 'n') + ".zav.sqlite"); }, "parameter_input_budget",
         413},
        {"time-out", [&] { render(view(db), "a.zav.sqlite", 0.001); }, "parameter_read_timeout", 503},
        {"no process id", [] { parse_parameter_output("{}"); }, "parameter_read_failed", 422},
        {"letters for the id", [] { parse_parameter_output("12a\n{}"); }, "parameter_read_failed", 422},
        {"21 digits", [] { parse_parameter_output(std::string(21, '1') + "\n{}"); }, "parameter_read_failed", 422},
        {"not JSON", [] { parse_parameter_output("12\n{"); }, "parameter_read_failed", 422},
        {"not a table", [] { parse_parameter_output("12\n{\"rows\": []}"); }, "parameter_read_failed", 422},
        {"refusal", [] { parse_parameter_output("12\n{\"error\": \"invalid_parameter_table\"}"); },
         "invalid_parameter_table", 422},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(c.call), std::make_pair(c.code, c.status));
    }
    // And the ordinary road: the table in its declared order.
    const Json table = render(view(db), "a.zav.sqlite");
    std::vector<std::string> keys;
    for (const auto& [k, v] : table.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "sha256", "columns", "kinds", "rows"}));
}

}  // namespace
