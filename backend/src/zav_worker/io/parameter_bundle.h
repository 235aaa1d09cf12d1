#pragma once
// The parameter bundle (format "m01-bundle/2"): the durable result file of the
// bounded analysis of a long recording. One SQLite database, written block by
// block while the analysis runs, so no table of a recording is ever held in
// memory whole; beside it an XLSX copy for people, streamed from the
// database.
//
//   BundleWriter out(dir / "result.zav.sqlite");
//   while (auto record = stream.next()) out.append(record->kind, record->columns);
//   nlohmann::ordered_json manifest = out.finish(metadata);
//   export_xlsx(dir / "result.zav.sqlite", dir / "result.xlsx");
//   OpenBundle bundle = open_checked(path);           // read-only, validated
//   nlohmann::ordered_json view = window(path, sha, {{"parameters", {"F0 - Praat"}}});
//
// Layout: table `zav_metadata` (key, value) with the row "manifest" (the
// manifest JSON); table `params` (one row per frame, columns named by
// `label`, REAL or TEXT, Time_s strictly increasing); optionally table
// `egg_cycles` (one row per glottal cycle, columns under their keys, REAL);
// an index "<table>_time" on Time_s of each data table and
// `egg_cycles_f0_time` on F0_Time_s. Nothing else is created or accepted.
//
// Cells (`scalar`): finite number -> REAL, NaN -> NULL, +-infinity -> the
// TEXT "+Infinity" / "-Infinity", text -> TEXT, absent -> NULL; a truth value
// is refused.
//
// Failures: io::FormatError whose text is a code: m01_invalid_output,
// m01_column_changed, m01_time_order, m01_output_budget (writer);
// parameter_input_budget, not_parameter_bundle, invalid_parameter_table
// (open_checked); invalid_parameter_range, invalid_parameter_columns
// (window). Misuse of the writer (existing output, unknown table) raises
// std::runtime_error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/models/dataframe.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/io/parameter_exports.h"

namespace zav_worker::io {

inline constexpr std::string_view VERSION = "m01-bundle/2";
inline constexpr std::int64_t MAX_BYTES = 4'000'000'000;
inline constexpr std::int64_t MAX_CELLS = 180'000'000;
inline constexpr std::int64_t MAX_TABLE_ROWS = 2'000'000;
inline constexpr std::size_t MAX_TABLE_COLUMNS = 256;
inline constexpr double MAX_BUNDLE_SECONDS = 1800.0;

inline constexpr std::string_view METADATA_TABLE = "zav_metadata";
inline constexpr std::string_view EGG_CYCLES_TABLE = "egg_cycles";
inline constexpr std::string_view MANIFEST_KEY = "manifest";
inline constexpr std::string_view F0_TIME_COLUMN = "F0_Time_s";
inline constexpr std::string_view EGG_F0_INDEX = "egg_cycles_f0_time";

// Writer settings: the page cache in KiB (negative: KiB, as SQLite reads it).
inline constexpr int BUNDLE_CACHE_KIB = 8192;
// The XLSX copy: data rows per worksheet, rows between checks/progress reports,
// characters per manifest piece.
inline constexpr std::int64_t XLSX_ROWS_PER_SHEET = 1'000'000;
inline constexpr std::int64_t XLSX_CHECK_ROWS = 2000;
inline constexpr std::size_t MANIFEST_PIECE_CHARS = 16'000;
inline constexpr std::string_view XLSX_STAGE = "xlsx";
// The digest reads files in blocks of this size.
inline constexpr std::size_t DIGEST_BLOCK_BYTES = 1'048'576;

// The reader's bounds.
inline constexpr int OPEN_PROGRESS_INSTRUCTIONS = 10'000;
inline constexpr std::int64_t OPEN_INSTRUCTION_BUDGET = 50 * MAX_CELLS;
inline constexpr int OPEN_MAX_LENGTH = 2'000'000;
inline constexpr int OPEN_MAX_STATEMENT_BYTES = 65'536;
inline constexpr int OPEN_MAX_SCHEMA_ENTRIES = 8;

// The display window.
inline constexpr std::string_view WINDOW_SCHEMA = "m02/1";
inline constexpr std::int64_t WINDOW_DEFAULT_WIDTH = 1200;
inline constexpr std::int64_t WINDOW_MIN_WIDTH = 32;
inline constexpr std::int64_t WINDOW_MAX_WIDTH = 4000;
inline constexpr std::size_t WINDOW_MAX_PARAMETERS = 128;
inline constexpr double WINDOW_PIXEL_EPSILON = 1e-9;
inline constexpr std::string_view CYCLE_STORAGE = "cycles";

// Failure codes.
inline constexpr std::string_view M01_INVALID_OUTPUT = "m01_invalid_output";
inline constexpr std::string_view M01_COLUMN_CHANGED = "m01_column_changed";
inline constexpr std::string_view M01_TIME_ORDER = "m01_time_order";
inline constexpr std::string_view M01_OUTPUT_BUDGET = "m01_output_budget";
inline constexpr std::string_view PARAMETER_INPUT_BUDGET = "parameter_input_budget";
inline constexpr std::string_view NOT_PARAMETER_BUNDLE = "not_parameter_bundle";
inline constexpr std::string_view INVALID_PARAMETER_TABLE = "invalid_parameter_table";
inline constexpr std::string_view INVALID_PARAMETER_RANGE = "invalid_parameter_range";
inline constexpr std::string_view INVALID_PARAMETER_COLUMNS = "invalid_parameter_columns";
inline constexpr std::string_view OUTPUT_ALREADY_EXISTS = "Output already exists";
inline constexpr std::string_view INVALID_TABLE = "Invalid table";

// The stored column name of a `params` key ("gF0" -> "F0 - GCI", "X_gF0" ->
// the label of "X_pF0" with "(gF0)" for "(pF0)", else the catalogue label or
// the key). Idempotent on stored names.
std::string label(std::string_view key);
// A quoted SQL identifier: double quotes around, embedded ones doubled.
std::string quote(std::string_view name);
// The stored form of one cell (see above).
ExportValue scalar(const ExportValue& value);
// Lower-case hex SHA-256 of a file.
std::string digest(const std::filesystem::path& path);

class BundleWriter {
public:
    // Creates the file (never an existing one) and the metadata table.
    explicit BundleWriter(std::filesystem::path path);
    BundleWriter(const BundleWriter&) = delete;
    BundleWriter& operator=(const BundleWriter&) = delete;
    ~BundleWriter();

    // Appends one block of "params" or "egg_cycles" and commits it; the first
    // call for a table creates it (zero rows allowed).
    void append(std::string_view name, const phonetic_core::models::DataFrame& arrays);
    // Builds the indexes, stores the manifest (the caller's metadata with
    // format_revision and tables set), commits, closes; answers the manifest.
    nlohmann::ordered_json finish(const nlohmann::ordered_json& metadata);
    // Closes the connection without finishing (the file stays as it is).
    void close() noexcept;

    const std::filesystem::path& path() const { return path_; }
    std::int64_t cells() const { return cells_; }

private:
    struct Table {
        std::string name;
        std::vector<std::string> columns;
        std::vector<std::string> kinds;
        std::int64_t rows = 0;
        bool has_last = false;
        double last = 0.0;
    };
    Table* find(std::string_view name);

    std::filesystem::path path_;
    std::unique_ptr<db::SqliteConnection> conn_;
    std::vector<Table> tables_;
    std::int64_t cells_ = 0;
};

using XlsxProgress = std::function<void(std::string_view stage, double fraction)>;
using XlsxCheck = std::function<void()>;

// Writes the XLSX copy of a finished bundle to `path` (a new file, written
// under a temporary name and renamed): per table in manifest order one
// worksheet per started million rows ("params", "params_2", ...), header =
// stored columns, then the sheet "zav_metadata". Rows stream from the
// database; `check` may cancel by throwing.
void export_xlsx(const std::filesystem::path& bundle, const std::filesystem::path& path,
                 const XlsxProgress& progress = {}, const XlsxCheck& check = {});

// A bundle opened read-only after every check. Members are destroyed
// connection first.
struct OpenBundle {
    std::unique_ptr<std::int64_t> budget;  // the instruction budget the connection draws on
    db::SqliteConnection conn;
    nlohmann::ordered_json manifest;
};
OpenBundle open_checked(const std::filesystem::path& path);

// The display window ("m02/1") of a bundle: per requested parameter at most
// five points per pixel, and statistics. `view` members: start, end, width,
// parameters (all optional).
nlohmann::ordered_json window(const std::filesystem::path& path, const std::string& sha,
                              const nlohmann::json& view = nlohmann::json::object());

}  // namespace zav_worker::io
