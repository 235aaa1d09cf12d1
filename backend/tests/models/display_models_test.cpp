// The display model of parameter tables: its cell types and the shape and
// budget rules that run after the fields.
#include <gtest/gtest.h>

#include <string>

#include "support/model_checks.h"
#include "zav_contracts/display_models.h"

namespace {

using test_support::refusal_message;
using zav_api::Json;
using zav_api::ParameterTable;

// Sixty-four lower-case letters pass the sha256 check. The same length in upper case is refused
// further down, so the case of the letters matters here.
const std::string DIGEST(64, 'a');

// Builds a document the model accepts, leaving out schema_version so that validation has to fill
// it. Names, kinds and row widths all follow the columns argument: table(2, 3) gives c0 to c2,
// three kinds and two rows of three 0.5 cells.
Json table(std::size_t rows, std::size_t columns) {
    Json doc{{"sha256", DIGEST}, {"columns", Json::array()}, {"kinds", Json::array()}, {"rows", Json::array()}};
    for (std::size_t c = 0; c < columns; ++c) {
        doc["columns"].push_back("c" + std::to_string(c));
        doc["kinds"].push_back("number");
    }
    for (std::size_t r = 0; r < rows; ++r) doc["rows"].push_back(Json(std::vector<double>(columns, 0.5)));
    return doc;
}

TEST(ParameterTableModel, TakesTheDisplayBudgetExactlyAndRefusesBadShapes) {
    // 1000 rows by 200 columns is 200,000 cells and passes. One more row, 200,200 cells, must be
    // refused.
    const Json dump = ParameterTable().validate(table(1000, 200));
    EXPECT_EQ(dump["schema_version"], "m02/1");
    EXPECT_EQ(dump["rows"].size(), 1000u);
    EXPECT_NE(refusal_message(ParameterTable(), table(1001, 200)).find("Table exceeds display budget"),
              std::string::npos);

    Json mixed = table(2, 3);
    mixed["kinds"][2] = "text";
    // Row 1 keeps 0.5 in the column now marked text, so acceptance also shows that a number may
    // stand in a text column.
    mixed["rows"][0] = Json::array({1, nullptr, "日本語"});
    EXPECT_EQ(refusal_message(ParameterTable(), mixed), "accepted");

    struct Case {
        const char* name;
        void (*change)(Json&);
        const char* reason;
    };
    // Each change breaks one rule. The no-columns case empties kinds and rows too, so that the
    // lists still agree in length and only the missing columns can be the reason.
    const Case cases[] = {
        {"short row", [](Json& d) { d["rows"][1].erase(0); }, "Invalid table shape"},
        {"kinds shorter", [](Json& d) { d["kinds"].erase(0); }, "Invalid table shape"},
        {"truth cell", [](Json& d) { d["rows"][0][0] = true; }, "cell"},
        {"list cell", [](Json& d) { d["rows"][0][0] = Json::array(); }, "cell"},
        {"unknown kind", [](Json& d) { d["kinds"][0] = "date"; }, "kinds"},
        {"no columns", [](Json& d) { d["columns"] = Json::array(); d["kinds"] = Json::array(); d["rows"] = Json::array(); },
         "columns"},
        {"upper-case digest", [](Json& d) { d["sha256"] = std::string(64, 'A'); }, "sha256"},
        {"other schema", [](Json& d) { d["schema_version"] = "m02/2"; }, "schema_version"},
        {"undeclared field", [](Json& d) { d["extra"] = 1; }, "extra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for every case keeps one change from leaking into the next.
        Json doc = table(2, 3);
        c.change(doc);
        const std::string message = refusal_message(ParameterTable(), doc);
        EXPECT_NE(message, "accepted");
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

}  // namespace
