/*
 * Builds the wire model that checks a parameter file's table before it is displayed. Field checks
 * bound each list alone and run a custom refinement on every cell, then one model rule compares
 * the lists with each other. The model is built on the first call and shared by later ones.
 */
#include "zav_contracts/display_models.h"

#include <array>
#include <cmath>

#include "zav_contracts/models.h"

namespace zav_api {

using namespace wire;

namespace {

constexpr std::array<std::string_view, 2> COLUMN_KINDS{"number", "text"};

// A finite number, a text or null; a truth value, a list or an object is refused.
Type cell() {
    return any_json().refine(
        [](Json& value) {
            if (value.is_null() || value.is_string()) return;
            // Only floats need this test, since a JSON integer cannot hold NaN or infinity.
            if (value.is_number_float() && !std::isfinite(value.get<double>())) {
                throw RuleViolation("A cell must be a finite number");
            }
            if (value.is_number() && !value.is_boolean()) return;
            throw RuleViolation("A cell must be a number, a text or null");
        },
        "a number, a text or null");
}

}  // namespace

const WireModel& ParameterTable() {
    static const WireModel model(
        "ParameterTable",
        {
            {"schema_version", literal({Json(PARAMETER_TABLE_SCHEMA)}), Json(PARAMETER_TABLE_SCHEMA)},
            {"sha256", Hash()},
            {"columns", list_of(text()).min_items(1).max_items(PARAMETER_TABLE_MAX_COLUMNS)},
            {"kinds", list_of(literal(COLUMN_KINDS)).min_items(1).max_items(PARAMETER_TABLE_MAX_COLUMNS)},
            {"rows", list_of(list_of(cell())).max_items(PARAMETER_TABLE_MAX_ROWS)},
        },
        {[](Json& dump) {
             const std::size_t width = dump["columns"].size();
             if (dump["kinds"].size() != width) throw RuleViolation(std::string(INVALID_TABLE_SHAPE));
             for (const Json& row : dump["rows"]) {
                 if (row.size() != width) throw RuleViolation(std::string(INVALID_TABLE_SHAPE));
             }
             // Every row has the width of the columns by now, so this product is the exact cell
             // count. With 256 columns, 781 rows make 199,936 cells and pass, while 782 make
             // 200,192 and are refused.
             if (dump["rows"].size() * width > PARAMETER_TABLE_MAX_CELLS) {
                 throw RuleViolation(std::string(TABLE_DISPLAY_BUDGET));
             }
         }});
    return model;
}

}  // namespace zav_api
