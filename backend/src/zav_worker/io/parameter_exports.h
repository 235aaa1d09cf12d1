#pragma once
// The XLSX and SQLite export pair of a per-frame parameter table.
//
// One validated export table becomes two files built together in memory:
// `result.xlsx` for people and `result.zav.sqlite` for programs. Both are
// read back with readers that share no code with the writers (the workbook
// through the hardened XLSX reader of xlsx_reader.h, the database through a
// fresh SQLite connection over the image) and compared cell by cell before
// the pair is handed out. Publishing the bytes is the caller's business.
//
//   ExportTable table = analysis_table(result, limits);   // catalogue labels as headers
//   ExportPair pair = build_pair(table, limits);           // validated, written, verified
//   write(XLSX_FILE_NAME, pair.xlsx); write(SQLITE_FILE_NAME, pair.sqlite);
//
// Export table: `columns` (1 to 256 names, unique under Unicode case folding,
// one of them Time_s), `kinds` ("number" or "text" per column, Time_s a
// number) and `rows` (at least one, one value per column). A number column
// holds finite numbers, nulls and the texts "+Infinity" / "-Infinity"; a text
// column texts and nulls; Time_s finite and non-decreasing.
//
// How values are written:
//   finite number   -> number cell            / REAL
//   null            -> empty cell             / NULL
//   "+Infinity"     -> the string cell "inf"  / REAL +inf   ("-Infinity" alike)
//   text            -> inline string cell     / TEXT   (never a formula)
//   empty text      -> empty cell             / empty TEXT
//
// Failures: io::LimitError with a code (export_column_limit,
// export_cell_limit, export_text_limit, sqlite_pair_budget_exceeded,
// output_bytes_exceeded), io::FormatError with a reason otherwise.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/models/acoustic.h"
#include "phonetic_core/models/dataframe.h"
#include "zav_worker/io/limits.h"

namespace zav_worker::io {

inline constexpr std::string_view TIME_COLUMN = "Time_s";
inline constexpr std::string_view NUMBER_KIND = "number";
inline constexpr std::string_view TEXT_KIND = "text";
inline constexpr std::string_view POSITIVE_INFINITY_TEXT = "+Infinity";
inline constexpr std::string_view NEGATIVE_INFINITY_TEXT = "-Infinity";
// How the workbook shows the infinities (a string cell, never a number).
inline constexpr std::string_view XLSX_POSITIVE_INFINITY = "inf";
inline constexpr std::string_view XLSX_NEGATIVE_INFINITY = "-inf";

inline constexpr std::string_view XLSX_FILE_NAME = "result.xlsx";
inline constexpr std::string_view SQLITE_FILE_NAME = "result.zav.sqlite";
inline constexpr std::string_view XLSX_SHEET_NAME = "Sheet1";
inline constexpr std::string_view PARAMS_TABLE = "params";
inline constexpr std::string_view TIME_INDEX = "idx_params_time";
// The result database's second table: the properties of how its table was
// made (name, value), in order. Readers of parameter tables pass over it.
inline constexpr std::string_view PROPERTIES_TABLE = "zav_properties";

inline constexpr std::size_t MAX_EXPORT_COLUMNS = 256;
// Longest spreadsheet text, in characters (code points).
inline constexpr std::size_t MAX_SPREADSHEET_TEXT_CHARS = 32'767;
// The pair's framing allowance within output_bytes (two 8-byte lengths).
inline constexpr std::int64_t PAIR_FRAMING_BYTES = 16;
// Least room the database needs (three pages).
inline constexpr std::int64_t MIN_SQLITE_PAIR_BYTES = 12'288;
inline constexpr std::int64_t SQLITE_PAGE_BYTES = 4096;
// Relative and absolute tolerance of the numeric read-back.
inline constexpr double VERIFY_TOLERANCE = 1e-12;

// Failure texts.
inline constexpr std::string_view EXPORT_COLUMN_LIMIT = "export_column_limit";
inline constexpr std::string_view EXPORT_CELL_LIMIT = "export_cell_limit";
inline constexpr std::string_view EXPORT_TEXT_LIMIT = "export_text_limit";
inline constexpr std::string_view SQLITE_PAIR_BUDGET = "sqlite_pair_budget_exceeded";
inline constexpr std::string_view OUTPUT_BYTES_EXCEEDED = "output_bytes_exceeded";
inline constexpr std::string_view INVALID_EXPORT_TABLE = "Invalid export table";
inline constexpr std::string_view INVALID_EXPORT_VECTORS = "Invalid export vectors";
inline constexpr std::string_view EMPTY_EXPORT = "Empty analysis has no publishable parameter pair";
inline constexpr std::string_view UNIQUE_COLUMNS_REQUIRED = "Unique columns and Time_s are required";
inline constexpr std::string_view INVALID_COLUMN_KIND = "Invalid export column kind";
inline constexpr std::string_view TIME_MUST_BE_NUMERIC = "Time_s must be numeric";
inline constexpr std::string_view ROW_WIDTH_MISMATCH = "Export row width mismatch";
inline constexpr std::string_view INVALID_NUMERIC_VALUE = "Invalid numeric export value";
inline constexpr std::string_view INVALID_TIME = "Invalid or unsorted Time_s";
inline constexpr std::string_view INVALID_SPREADSHEET_TEXT = "Invalid or excessive spreadsheet text";
inline constexpr std::string_view INVALID_SPREADSHEET_UNICODE = "Invalid spreadsheet Unicode";
inline constexpr std::string_view NON_TEXT_ANNOTATION = "Non-text annotation";
inline constexpr std::string_view SQLITE_OUTPUT_FAILED = "SQLite output could not be completed";
inline constexpr std::string_view XLSX_HEADER_MISMATCH = "XLSX header mismatch";
inline constexpr std::string_view XLSX_SHAPE_MISMATCH = "XLSX shape mismatch";
inline constexpr std::string_view XLSX_CELL_MISMATCH = "XLSX cell mismatch";
inline constexpr std::string_view XLSX_EXTRA_ROWS = "XLSX extra rows";
inline constexpr std::string_view SQLITE_INTEGRITY_MISMATCH = "SQLite integrity mismatch";
inline constexpr std::string_view SQLITE_HEADER_MISMATCH = "SQLite header mismatch";
inline constexpr std::string_view SQLITE_TIME_INDEX_MISSING = "SQLite time index missing";
inline constexpr std::string_view SQLITE_CELL_MISMATCH = "SQLite cell mismatch";
inline constexpr std::string_view SQLITE_EXTRA_ROWS = "SQLite extra rows";
inline constexpr std::string_view SQLITE_PROPERTIES_MISMATCH = "SQLite properties mismatch";

// One value of a table: null, a number, a text or a truth value. Truth values
// come only from outside tables (legacy files, JSON) and never validate.
using ExportValue = std::variant<std::monostate, double, std::string, bool>;
using ExportRow = std::vector<ExportValue>;

struct ExportTable {
    std::vector<std::string> columns;
    std::vector<std::string> kinds;
    std::vector<ExportRow> rows;

    friend bool operator==(const ExportTable&, const ExportTable&) = default;
};

struct ExportPair {
    std::vector<std::uint8_t> xlsx;
    std::vector<std::uint8_t> sqlite;
    std::vector<std::string> columns;
    std::size_t row_count = 0;
};

// Returns `value` unchanged when it is spreadsheet-safe: at most 32,767
// characters, no control character below U+0020 but tab, line feed and
// carriage return (else INVALID_SPREADSHEET_TEXT); valid UTF-8 without
// surrogates, U+FFFE or U+FFFF (else INVALID_SPREADSHEET_UNICODE).
const std::string& checked_text(const std::string& value);

// Checks a table against every rule and bound above; returns it unchanged.
const ExportTable& validate_table(const ExportTable& table, const Limits& limits);

// The table of a JSON object with exactly the members columns, kinds and rows
// (INVALID_EXPORT_TABLE otherwise; a member that is no list:
// INVALID_EXPORT_VECTORS), not yet validated. A row that is no list fails
// with ROW_WIDTH_MISMATCH; a nested object or list as a value fails as the
// value of its column would (INVALID_NUMERIC_VALUE, INVALID_SPREADSHEET_TEXT).
ExportTable table_from_json(const nlohmann::json& value);
// The JSON form of a table (the worker request's `table`).
nlohmann::json table_to_json(const ExportTable& table);

// A per-frame data table (final column names, typed columns) as a validated
// export table: numeric columns are "number" (NaN -> null, infinities -> the
// infinity texts), text columns "text". Refuses with EXPORT_CELL_LIMIT before
// converting when (rows + 1) x columns exceeds `cells`.
ExportTable table_from_frame(const phonetic_core::models::DataFrame& frame, const Limits& limits);

// The per-frame table of an analysis result with the catalogue labels as
// column names ("F0 - Praat", "H1-H2 (pF0)", ...; a key without a label keeps
// its name), validated.
ExportTable analysis_table(const phonetic_core::models::AnalysisResult& result, const Limits& limits);

// Named facts about how a table was made (the analysis settings, the channel
// used, the program's version), in order. A workbook carries them as its
// custom document properties (a spreadsheet program's document properties,
// "Custom"), so that its one worksheet stays the table alone and every reader
// of the table reads it as before.
using WorkbookProperties = std::vector<std::pair<std::string, std::string>>;

// The custom properties part (docProps/custom.xml) holding `properties`, each
// a text; names and values must be spreadsheet-safe (checked_text).
std::string custom_properties_xml(const WorkbookProperties& properties);

// The properties of an acoustic analysis, the same for a one-file result and
// a long-recording bundle: `result_schema`, `core_version`, `config_sha256`,
// `audio_channels`, `channel_used` ("mono", "mean_of_channels" or
// "channel_<n>", counted from 0) and every field of the configuration's
// `settings` under its own name (numbers as JSON writes them), then the
// REAPER policy as `reaper_policy`. `config` is the configuration snapshot.
WorkbookProperties acoustic_properties(std::string_view result_schema, std::string_view core_version,
                                       const nlohmann::json& config, std::string_view config_sha256,
                                       std::int64_t channels, std::optional<std::int64_t> audio_channel);

// The workbook alone: one worksheet "Sheet1", header row frozen, column
// widths fitted to the headers, and the custom document properties when any
// are given. Fails with OUTPUT_BYTES_EXCEEDED when the package passes
// output_bytes or the worksheet XML passes xml_bytes. The table must be
// valid.
std::vector<std::uint8_t> write_workbook(const ExportTable& table, const Limits& limits,
                                         const WorkbookProperties& properties = {});

// Pieces of worksheet XML, shared with the streamed workbook of the parameter
// bundle: the letters of a 1-based column number (1 -> "A", 27 -> "AA"), and
// an inline string cell's content (<is><t>...</t></is>) holding `text`
// exactly as written.
std::string xlsx_column_letters(std::size_t number);
void append_xlsx_inline_text(std::string& out, std::string_view text);

// Validates, writes both files within output_bytes together (plus 16), verifies
// them and returns the pair. Both files carry `properties`: the workbook as
// its custom document properties, the database as the rows of its table
// PROPERTIES_TABLE (read back and compared like the cells).
ExportPair build_pair(const ExportTable& table, const Limits& limits, const WorkbookProperties& properties = {});

// Reads both files back and compares them with the table; raises FormatError
// with the first difference's text.
void verify_pair(const ExportPair& pair, const ExportTable& table);

}  // namespace zav_worker::io
