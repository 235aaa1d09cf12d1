#pragma once
// Display models of parameter files.
#include <cstddef>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view PARAMETER_TABLE_SCHEMA = "m02/1";
inline constexpr std::size_t PARAMETER_TABLE_MAX_COLUMNS = 256;
inline constexpr std::size_t PARAMETER_TABLE_MAX_ROWS = 200'000;
// Rows times columns the display takes at most.
inline constexpr std::size_t PARAMETER_TABLE_MAX_CELLS = 200'000;
inline constexpr std::string_view INVALID_TABLE_SHAPE = "Invalid table shape";
inline constexpr std::string_view TABLE_DISPLAY_BUDGET = "Table exceeds display budget";

// A parameter file's whole table in stored order: schema_version "m02/1"
// (the default), sha256 of the file's bytes, columns (1 to 256 names), kinds
// (as many, each "number" or "text"), rows (at most 200,000, each exactly as
// long as columns; a cell is a finite number, a text or null). At most
// 200,000 cells in all.
const WireModel& ParameterTable();

}  // namespace zav_api
