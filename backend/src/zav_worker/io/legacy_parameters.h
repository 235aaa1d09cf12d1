#pragma once
// Readers of parameter tables kept from older versions of the acoustic
// module: one-sheet XLSX workbooks and SQLite files with a single `params`
// table, read from their bytes (never from a path) into a validated export
// table (parameter_exports.h).
//
//   ExportTable table = read_legacy_parameters(bytes, "take 3.XLSX", limits);
//
// Only tables of the program's own making are accepted. Workbooks go through
// the hardened XLSX reader (xlsx_reader.h: no DTD or entities, no external
// links, no encryption, bounded XML) and may hold no formula or error cell.
// SQLite files are opened in memory, read-only, with `trusted_schema` off,
// an instruction budget, length, column and statement limits and an
// authorizer that admits only reads of `params`; views, triggers, virtual
// tables, generated or hidden columns and columns shadowing the row id are
// refused. The browser build carries no SQLite: there a file that passes
// the header check fails with INVALID_LEGACY_SQLITE.
//
// Column kinds: a column whose header (lower-cased) is "textgrid" or begins
// with "textgrid_" or "text_" is text, its empty cells the empty text; any
// other column is a number column when every value is empty, a number or one
// of "nan", "inf", "+inf", "-inf", "+infinity", "-infinity" in any letter
// case (NaN -> null, infinities -> "+Infinity" / "-Infinity"); otherwise text,
// values unchanged, and validation refuses a non-text among them.
//
// Failures: LimitError legacy_input_budget, legacy_xml_budget,
// legacy_xml_structure_budget, legacy_worksheet_extent_budget,
// legacy_cell_budget and those of validate_table; FormatError otherwise.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "zav_worker/io/limits.h"
#include "zav_worker/io/parameter_exports.h"

namespace zav_worker::io {

// File name endings, compared case-insensitively: the first selects the
// workbook reader, the other two the SQLite reader.
inline constexpr std::array<std::string_view, 3> LEGACY_SUFFIXES{".xlsx", ".zav.sqlite", ".zav.sqlite3"};

// The SQLite reader's bounds.
inline constexpr int LEGACY_SQLITE_MAX_COLUMNS = 256;
inline constexpr int LEGACY_SQLITE_MAX_STATEMENT_BYTES = 65'536;
inline constexpr int LEGACY_PROGRESS_INSTRUCTIONS = 1000;
inline constexpr std::int64_t LEGACY_INSTRUCTIONS_PER_CELL = 20;
inline constexpr std::int64_t LEGACY_MIN_INSTRUCTIONS = 1000;
inline constexpr int LEGACY_SCHEMA_READ_LIMIT = 130;
inline constexpr int LEGACY_MAX_SCHEMA_ENTRIES = 128;
inline constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};

inline constexpr std::string_view LEGACY_INPUT_BUDGET = "legacy_input_budget";
inline constexpr std::string_view UNSUPPORTED_PARAMETER_FORMAT = "Unsupported parameter format";
inline constexpr std::string_view HEADERS_MUST_BE_TEXT = "Parameter headers must be nonempty text";
inline constexpr std::string_view FORMULA_OR_ERROR_CELL = "Formula or error cell in legacy table";
inline constexpr std::string_view EMPTY_PARAMETER_WORKSHEET = "Empty parameter worksheet";
inline constexpr std::string_view UNLABELLED_PARAMETER_COLUMN = "Unlabelled parameter column";
inline constexpr std::string_view INVALID_SQLITE_HEADER = "Invalid SQLite header";
inline constexpr std::string_view ORDINARY_PARAMS_ONLY = "Expected ordinary params table only";
inline constexpr std::string_view MISSING_PARAMS_TABLE = "Missing params table";
inline constexpr std::string_view SHADOWING_COLUMNS = "Generated or shadowing columns are unsupported";
inline constexpr std::string_view EMPTY_PARAMS_SCHEMA = "Empty params schema";
inline constexpr std::string_view INVALID_LEGACY_SQLITE = "Invalid or excessive legacy SQLite";

// True when `name` ends in one of LEGACY_SUFFIXES (any letter case).
bool is_legacy_parameter_name(std::string_view name);

// Reads a legacy table from the file's bytes; only the end of `name` matters.
ExportTable read_legacy_parameters(std::span<const std::uint8_t> raw, std::string_view name,
                                   const Limits& limits = Limits());

}  // namespace zav_worker::io
