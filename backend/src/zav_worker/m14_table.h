#pragma once
// Phonology table import: one user table (.xlsx, .xls, .csv, .tsv, .txt,
// .docx) decoded within fixed bounds into the rows of the induction rules,
// with the source row of every accepted row and the reason of every skipped
// one.
//
//   M14TableOptions options = m14_table_options(config);      // defaults for missing keys
//   nlohmann::ordered_json preview = inspect(bytes, "表.xlsx", options);
//   M14Loaded loaded = load_v2(bytes, "表.xlsx", options);     // revision "m14/2"
//   M14Loaded legacy = load(bytes, "表.csv", true);             // revision "m14/1"
//
// Nothing in the input is trusted: ZIP packages are refused beyond 512
// members or 32,000,000 bytes declared, and the bytes actually inflated are
// capped per member and in total (a header that understates a member is
// m14_expanded_budget); XML with a document type or entities is refused;
// text decodes strictly. Failures are PhonologyError codes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/transcription/phonology/rules.h"

namespace zav_worker {

inline constexpr std::size_t M14_MAX_INPUT = 2'000'000;
inline constexpr std::size_t M14_MAX_ROWS = 10'000;
inline constexpr std::size_t M14_MAX_CELL = 512;
inline constexpr std::size_t M14_MAX_COLUMNS = 64;
inline constexpr std::size_t M14_MAX_SOURCE_ROWS = 10'001;
inline constexpr std::size_t M14_MAX_ZIP_ENTRIES = 512;
inline constexpr std::uint64_t M14_MAX_EXPANDED_BYTES = 32'000'000;
inline constexpr std::size_t M14_DELIMITER_SAMPLE = 8'192;
inline constexpr std::size_t M14_SAMPLE_HEAD = 6;
inline constexpr std::size_t M14_SAMPLE_TAIL = 18;
inline constexpr std::string_view M14_TABLE_SCHEMA = "m14-table/1";
inline constexpr std::string_view M14_TEXT_TABLE_NAME = "文本表格";

struct M14TableOptions {
    std::int64_t table_index = 0;
    std::string encoding = "auto";
    std::string delimiter = "auto";
    std::int64_t start_row = 2;
    std::int64_t character_column = 1;
    std::int64_t ipa_column = 2;
    std::optional<std::int64_t> note_column = 3;
    // Whether each was given valid; the reader checks these at the step
    // that needs the value, so a bad value is refused where it matters.
    bool table_index_valid = true;
    bool start_row_valid = true;
    bool columns_valid = true;
};

// The options of a job configuration; missing keys take their defaults.
M14TableOptions m14_table_options(const nlohmann::json& config);

struct TableRecord {
    std::int64_t row = 0;  // source row, from 1
    std::vector<std::string> cells;
};

struct TableRead {
    std::vector<TableRecord> records;
    std::vector<std::string> tables;
    std::size_t width = 0;
};

struct M14Loaded {
    std::vector<phonetic_core::transcription::phonology::PhonologyInputRow> rows;
    nlohmann::ordered_json diagnostics;
};

// Revision "m14/2": the chosen sheet or table. `start_row` only matters for
// a quoted text record that spans it.
TableRead read_table(std::span<const std::uint8_t> bytes, std::string_view name, const M14TableOptions& options);
// The table preview ("m14-table/1").
nlohmann::ordered_json inspect(std::span<const std::uint8_t> bytes, std::string_view name,
                               const M14TableOptions& options);
// Revision "m14/2" rows and diagnostics.
M14Loaded load_v2(std::span<const std::uint8_t> bytes, std::string_view name, const M14TableOptions& options);
// Revision "m14/1" rows and diagnostics.
M14Loaded load(std::span<const std::uint8_t> bytes, std::string_view name, bool skip_first_row = true);

}  // namespace zav_worker
