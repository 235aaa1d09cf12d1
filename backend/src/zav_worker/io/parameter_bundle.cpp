#include "zav_worker/io/parameter_bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>

#include <sqlite3.h>
#include <zip.h>

#include "phonetic_core/catalog.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/io/zip_stream.h"
#include "zav_contracts/sha256.h"

namespace zav_worker::io {

namespace models = phonetic_core::models;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(std::string_view code) { throw FormatError(std::string(code)); }

constexpr std::string_view GF0_KEY = "gF0";
constexpr std::string_view GF0_LABEL = "F0 - GCI";
constexpr std::string_view GF0_SUFFIX = "_gF0";
constexpr std::string_view PF0_SUFFIX = "_pF0";
constexpr std::string_view PF0_MARK = "(pF0)";
constexpr std::string_view GF0_MARK = "(gF0)";
constexpr std::string_view TEXT_PREFIX = "text_";

struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// A database failure inside the reader; becomes INVALID_PARAMETER_TABLE.
struct DatabaseFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Stmt prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw DatabaseFailure(sqlite3_errmsg(db));
    }
    return Stmt(stmt);
}

bool step(sqlite3* db, sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseFailure(sqlite3_errmsg(db));
}

void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "SQLite failure";
        sqlite3_free(message);
        throw DatabaseFailure(text);
    }
}

std::string column_text(sqlite3_stmt* stmt, int c) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A stored value as JSON: number, text or null.
Json cell_json(sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: return Json(static_cast<double>(sqlite3_column_int64(stmt, c)));
        case SQLITE_FLOAT: return Json(sqlite3_column_double(stmt, c));
        case SQLITE_NULL: return Json(nullptr);
        default: return Json(column_text(stmt, c));
    }
}

bool is_number_cell(sqlite3_stmt* stmt, int c) {
    const int type = sqlite3_column_type(stmt, c);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

}  // namespace

// ---- Names and cells

std::string label(std::string_view key) {
    if (key == GF0_KEY) return std::string(GF0_LABEL);
    if (ends_with(key, GF0_SUFFIX)) {
        const std::string pitch_key = std::string(key.substr(0, key.size() - GF0_SUFFIX.size())) + std::string(PF0_SUFFIX);
        const std::string* found = phonetic_core::parameter_mapping().find(pitch_key);
        if (found == nullptr) return std::string(key);
        std::string out = *found;
        if (const auto at = out.find(PF0_MARK); at != std::string::npos) out.replace(at, PF0_MARK.size(), GF0_MARK);
        return out;
    }
    return phonetic_core::parameter_label(key);
}

std::string quote(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out + "\"";
}

ExportValue scalar(const ExportValue& value) {
    if (const auto* x = std::get_if<double>(&value)) {
        if (std::isnan(*x)) return std::monostate{};
        if (std::isinf(*x)) return std::string(*x > 0 ? POSITIVE_INFINITY_TEXT : NEGATIVE_INFINITY_TEXT);
        return *x;
    }
    if (std::holds_alternative<bool>(value)) fail(M01_INVALID_OUTPUT);
    return value;
}

std::string digest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path.string());
    Sha256 sha;
    std::vector<char> block(DIGEST_BLOCK_BYTES);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n > 0) sha.update(block.data(), n);
    }
    if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
    return sha.hex();
}

// ---- The writer

BundleWriter::BundleWriter(std::filesystem::path path) : path_(std::move(path)) {
    // Created exclusively: an existing file is never reused or replaced.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) throw std::runtime_error(std::string(OUTPUT_ALREADY_EXISTS));
        throw std::runtime_error("Cannot create " + path_.string());
    }
    ::close(fd);
    conn_ = std::make_unique<db::SqliteConnection>(path_, db::SqliteMode::read_write);
    sqlite3* db = conn_->handle();
    exec(db, "PRAGMA journal_mode=DELETE");
    exec(db, "PRAGMA temp_store=FILE");
    exec(db, "PRAGMA cache_size=-" + std::to_string(BUNDLE_CACHE_KIB));
    exec(db, "CREATE TABLE " + std::string(METADATA_TABLE) + " (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

BundleWriter::~BundleWriter() { close(); }

void BundleWriter::close() noexcept { conn_.reset(); }

BundleWriter::Table* BundleWriter::find(std::string_view name) {
    for (Table& table : tables_) {
        if (table.name == name) return &table;
    }
    return nullptr;
}

void BundleWriter::append(std::string_view name, const models::DataFrame& arrays) {
    if (name != PARAMS_TABLE && name != EGG_CYCLES_TABLE) throw std::runtime_error(std::string(INVALID_TABLE));
    if (!conn_) throw std::runtime_error("Bundle is closed");
    const bool params = name == PARAMS_TABLE;

    // 1-2. Stored names, row count, kinds.
    const std::vector<std::string> keys = arrays.names();
    std::vector<std::string> columns;
    std::vector<std::string> kinds;
    std::vector<const models::Column*> data;
    std::optional<std::size_t> rows;
    std::optional<std::size_t> time_index;
    for (const std::string& key : keys) {
        columns.push_back(params ? label(key) : key);
        const models::Column& column = arrays.column(key);
        data.push_back(&column);
        const std::size_t n = std::visit([](const auto& c) { return c.size(); }, column);
        if (rows && *rows != n) fail(M01_INVALID_OUTPUT);
        rows = n;
        kinds.emplace_back(std::holds_alternative<models::TextColumn>(column) ? TEXT_KIND : NUMBER_KIND);
        if (columns.back() == TIME_COLUMN) time_index = columns.size() - 1;
    }
    if (std::set<std::string>(columns.begin(), columns.end()).size() != columns.size()) fail(M01_INVALID_OUTPUT);
    const std::size_t n_rows = rows.value_or(0);
    sqlite3* db = conn_->handle();

    // 3. The first block creates the table.
    Table* table = find(name);
    if (table == nullptr) {
        if (columns.empty() || columns.size() > MAX_TABLE_COLUMNS || !time_index) fail(M01_INVALID_OUTPUT);
        std::string sql = "CREATE TABLE " + std::string(name) + " (";
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c > 0) sql += ", ";
            sql += quote(columns[c]) + (kinds[c] == TEXT_KIND ? " TEXT" : " REAL");
        }
        exec(db, sql + ")");
        tables_.push_back(Table{std::string(name), columns, kinds});
        table = &tables_.back();
    }
    // 4. Later blocks keep the names and order of the first.
    if (columns != table->columns) fail(M01_COLUMN_CHANGED);
    if (!time_index) fail(M01_COLUMN_CHANGED);
    // 5. Rows per table.
    if (table->rows + static_cast<std::int64_t>(n_rows) > MAX_TABLE_ROWS) fail(M01_OUTPUT_BUDGET);
    if (n_rows == 0) return;
    // 6. Time order, inside the block and against the stored rows.
    const auto* times = std::get_if<models::NumericColumn>(data[*time_index]);
    if (times == nullptr) fail(M01_TIME_ORDER);
    bool has_previous = table->has_last;
    double previous = table->last;
    for (double t : *times) {
        if (!std::isfinite(t) || (has_previous && !(t > previous))) fail(M01_TIME_ORDER);
        previous = t;
        has_previous = true;
    }
    // 7. Cells over both tables.
    const std::int64_t added = static_cast<std::int64_t>(n_rows) * static_cast<std::int64_t>(columns.size());
    if (cells_ + added > MAX_CELLS) fail(M01_OUTPUT_BUDGET);
    cells_ += added;

    // 8. One transaction, one prepared insert.
    std::string sql = "INSERT INTO " + std::string(name) + " VALUES (";
    for (std::size_t c = 0; c < columns.size(); ++c) sql += c == 0 ? "?" : ", ?";
    sql += ")";
    exec(db, "BEGIN");
    try {
        Stmt insert = prepare(db, sql);
        for (std::size_t r = 0; r < n_rows; ++r) {
            for (std::size_t c = 0; c < data.size(); ++c) {
                const int at = static_cast<int>(c) + 1;
                ExportValue cell;
                if (const auto* numbers = std::get_if<models::NumericColumn>(data[c])) {
                    cell = scalar((*numbers)[r]);
                } else {
                    cell = std::get<models::TextColumn>(*data[c])[r];
                }
                if (const auto* x = std::get_if<double>(&cell)) {
                    sqlite3_bind_double(insert.get(), at, *x);
                } else if (const auto* s = std::get_if<std::string>(&cell)) {
                    sqlite3_bind_text(insert.get(), at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
                } else {
                    sqlite3_bind_null(insert.get(), at);
                }
            }
            if (step(db, insert.get())) throw DatabaseFailure("Insert returned a row");
            sqlite3_reset(insert.get());
        }
        insert.reset();
        exec(db, "COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    table->rows += static_cast<std::int64_t>(n_rows);
    table->last = times->back();
    table->has_last = true;
    // 9. The file on disk.
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    if (!error && size > static_cast<std::uintmax_t>(MAX_BYTES)) fail(M01_OUTPUT_BUDGET);
}

Json BundleWriter::finish(const Json& metadata) {
    if (!conn_) throw std::runtime_error("Bundle is closed");
    sqlite3* db = conn_->handle();
    Json manifest = metadata.is_object() ? metadata : Json::object();
    Json tables = Json::object();
    for (const Table& table : tables_) {
        Json record = Json::object();
        record["columns"] = table.columns;
        record["kinds"] = table.kinds;
        record["rows"] = table.rows;
        record["last"] = table.has_last ? Json(table.last) : Json(nullptr);
        tables[table.name] = std::move(record);
    }
    manifest["format_revision"] = std::string(VERSION);
    manifest["tables"] = std::move(tables);
    const std::string text = write_json(manifest, SPACED_JSON);  // refuses NaN and infinities

    exec(db, "BEGIN");
    try {
        for (const Table& table : tables_) {
            exec(db, "CREATE INDEX " + table.name + "_time ON " + table.name + " (" + quote(TIME_COLUMN) + ")");
            if (table.name == EGG_CYCLES_TABLE &&
                std::find(table.columns.begin(), table.columns.end(), F0_TIME_COLUMN) != table.columns.end()) {
                exec(db, "CREATE INDEX " + std::string(EGG_F0_INDEX) + " ON " + table.name + " (" +
                             quote(F0_TIME_COLUMN) + ")");
            }
        }
        Stmt insert = prepare(db, "INSERT INTO " + std::string(METADATA_TABLE) + " (key, value) VALUES (?, ?)");
        sqlite3_bind_text(insert.get(), 1, MANIFEST_KEY.data(), static_cast<int>(MANIFEST_KEY.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert.get(), 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        step(db, insert.get());
        insert.reset();
        exec(db, "COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    conn_.reset();
    return manifest;
}

// ---- The validating opener

namespace {

int spend(void* budget_ptr) {
    auto& budget = *static_cast<std::int64_t*>(budget_ptr);
    budget -= OPEN_PROGRESS_INSTRUCTIONS;
    return budget < 0 ? 1 : 0;  // non-zero interrupts the running statement
}

// Reads only: no attach, no writes, no pragma other than the column listing.
db::SqliteVerdict read_only_action(const db::SqliteAction& action) {
    switch (action.code) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE: return db::SqliteVerdict::allow;
        case SQLITE_PRAGMA:
            return action.first == "table_xinfo" ? db::SqliteVerdict::allow : db::SqliteVerdict::deny;
        default: return db::SqliteVerdict::deny;
    }
}

bool whole_rows(const Json& value) {
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= 0 && n <= MAX_TABLE_ROWS;
    }
    if (value.is_number_float()) {
        const double x = value.get<double>();
        return std::isfinite(x) && x == std::floor(x) && x >= 0 && x <= static_cast<double>(MAX_TABLE_ROWS);
    }
    return false;
}

void check_bundle(sqlite3* db, Json& manifest) {
    // 4. Only this module's objects.
    Stmt schema = prepare(db, "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'");
    int entries = 0;
    bool has_params = false;
    bool has_metadata = false;
    while (step(db, schema.get())) {
        if (++entries > OPEN_MAX_SCHEMA_ENTRIES) fail(INVALID_PARAMETER_TABLE);
        const std::string type = column_text(schema.get(), 0);
        const std::string name = column_text(schema.get(), 1);
        if (type == "index") continue;
        if (type != "table") fail(INVALID_PARAMETER_TABLE);
        // A one-file result's properties table makes it no bundle: it goes
        // on to the readers of other parameter tables.
        if (name != PARAMS_TABLE && name != EGG_CYCLES_TABLE && name != METADATA_TABLE &&
            name != PROPERTIES_TABLE) {
            fail(INVALID_PARAMETER_TABLE);
        }
        if (sqlite3_column_type(schema.get(), 2) != SQLITE_TEXT) fail(INVALID_PARAMETER_TABLE);
        const std::string sql = ascii_lower(column_text(schema.get(), 2));
        if (sql.find("virtual") != std::string::npos || sql.find("generated") != std::string::npos) {
            fail(INVALID_PARAMETER_TABLE);
        }
        has_params = has_params || name == PARAMS_TABLE;
        has_metadata = has_metadata || name == METADATA_TABLE;
    }
    schema.reset();
    // 5.
    if (!has_params || !has_metadata) fail(NOT_PARAMETER_BUNDLE);
    // 6. The manifest row.
    Stmt read = prepare(db, "SELECT value FROM zav_metadata WHERE key = 'manifest'");
    if (!step(db, read.get()) || sqlite3_column_type(read.get(), 0) != SQLITE_TEXT) fail(INVALID_PARAMETER_TABLE);
    manifest = Json::parse(column_text(read.get(), 0), nullptr, false);
    read.reset();
    if (!manifest.is_object()) fail(INVALID_PARAMETER_TABLE);
    const auto revision = manifest.find("format_revision");
    if (revision == manifest.end() || !revision->is_string() || revision->get<std::string>() != VERSION) {
        fail(NOT_PARAMETER_BUNDLE);
    }
    // 7. The tables the manifest names.
    const auto tables = manifest.find("tables");
    if (tables == manifest.end() || !tables->is_object() || !tables->contains(PARAMS_TABLE)) {
        fail(INVALID_PARAMETER_TABLE);
    }
    double cells = 0.0;
    for (const auto& [name, record] : tables->items()) {
        if (name != PARAMS_TABLE && name != EGG_CYCLES_TABLE) fail(INVALID_PARAMETER_TABLE);
        if (!record.is_object()) fail(INVALID_PARAMETER_TABLE);
        const auto columns = record.find("columns");
        const auto kinds = record.find("kinds");
        const auto rows = record.find("rows");
        if (columns == record.end() || kinds == record.end() || rows == record.end() || !columns->is_array() ||
            !kinds->is_array() || kinds->size() != columns->size() || !whole_rows(*rows)) {
            fail(INVALID_PARAMETER_TABLE);
        }
        for (const auto& kind : *kinds) {
            if (!kind.is_string() || (kind != NUMBER_KIND && kind != TEXT_KIND)) fail(INVALID_PARAMETER_TABLE);
        }
        std::vector<std::string> stored;
        Stmt info = prepare(db, "SELECT name, hidden FROM pragma_table_xinfo('" + name + "')");
        while (step(db, info.get())) {
            const std::string column = column_text(info.get(), 0);
            const std::string lower = ascii_lower(column);
            if (sqlite3_column_int64(info.get(), 1) != 0 || lower == "rowid" || lower == "_rowid_" || lower == "oid") {
                fail(INVALID_PARAMETER_TABLE);
            }
            stored.push_back(column);
        }
        if (stored.size() != columns->size()) fail(INVALID_PARAMETER_TABLE);
        for (std::size_t c = 0; c < stored.size(); ++c) {
            if (!(*columns)[c].is_string() || (*columns)[c].get<std::string>() != stored[c]) {
                fail(INVALID_PARAMETER_TABLE);
            }
        }
        if (std::find(stored.begin(), stored.end(), TIME_COLUMN) == stored.end()) fail(INVALID_PARAMETER_TABLE);
        cells += rows->get<double>() * static_cast<double>(stored.size());
    }
    // 8.
    const auto duration = manifest.find("duration_s");
    if (duration == manifest.end() || !duration->is_number()) fail(INVALID_PARAMETER_TABLE);
    const double seconds = duration->get<double>();
    if (!(seconds > 0.0 && seconds <= MAX_BUNDLE_SECONDS)) fail(INVALID_PARAMETER_TABLE);
    // 9.
    if (cells > static_cast<double>(MAX_CELLS)) fail(PARAMETER_INPUT_BUDGET);
}

}  // namespace

OpenBundle open_checked(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size == 0 || size > static_cast<std::uintmax_t>(MAX_BYTES)) fail(PARAMETER_INPUT_BUDGET);
    auto budget = std::make_unique<std::int64_t>(OPEN_INSTRUCTION_BUDGET);
    std::optional<db::SqliteConnection> conn;
    Json manifest;
    try {
        conn.emplace(path, db::SqliteMode::read_only);
        sqlite3* db = conn->handle();
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        exec(db, "PRAGMA trusted_schema=OFF");
        exec(db, "PRAGMA query_only=ON");
        exec(db, "PRAGMA cache_size=-" + std::to_string(BUNDLE_CACHE_KIB));
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, OPEN_MAX_LENGTH);
        sqlite3_limit(db, SQLITE_LIMIT_COLUMN, static_cast<int>(MAX_TABLE_COLUMNS));
        sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, OPEN_MAX_STATEMENT_BYTES);
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_progress_handler(db, OPEN_PROGRESS_INSTRUCTIONS, &spend, budget.get());
        check_bundle(db, manifest);
        // Every later statement of the caller's reads only.
        conn->set_authorizer(&read_only_action);
    } catch (const FormatError&) {
        conn.reset();
        throw;
    } catch (const std::exception&) {
        // Unreadable file, interrupted statement, refused statement.
        conn.reset();
        fail(INVALID_PARAMETER_TABLE);
    }
    return OpenBundle{std::move(budget), std::move(*conn), std::move(manifest)};
}

// ---- The XLSX copy

namespace {

// A fixed time stamp for every package member (1980-01-01T00:00 UTC).
constexpr std::time_t PACKAGE_MTIME = 315'532'800;
constexpr zip_uint32_t DEFLATE_LEVEL = 1;

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

constexpr std::string_view XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view SHEET_HEAD =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetData>";
constexpr std::string_view SHEET_TAIL = "</sheetData></worksheet>";

// The shared state of one export: the database, counters, the caller's hooks.
struct Export {
    sqlite3* db = nullptr;
    std::int64_t total = 0;
    std::int64_t done = 0;
    const XlsxProgress* progress = nullptr;
    const XlsxCheck* check = nullptr;

    void row_written() {
        ++done;
        if (done % XLSX_CHECK_ROWS == 0) {
            if (*check) (*check)();
            if (*progress) {
                (*progress)(XLSX_STAGE, static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(total, 1)));
            }
        }
    }
};

void append_row(std::string& out, std::int64_t number, const std::vector<std::string>& letters,
                const std::function<void(std::size_t, std::string&, const std::string&)>& cell, std::size_t width) {
    const std::string row = std::to_string(number);
    out += "<row r=\"" + row + "\">";
    for (std::size_t c = 0; c < width; ++c) cell(c, out, letters[c] + row);
    out += "</row>";
}

void text_cell(std::string& out, const std::string& ref, const std::string& text) {
    out += "<c r=\"" + ref + "\" t=\"inlineStr\">";
    append_xlsx_inline_text(out, checked_text(text));
    out += "</c>";
}

// One worksheet, produced piece by piece as the package asks for it.
class Sheet : public PieceProducer {
public:
    // A data sheet: rows [offset, offset + count) of `table` by time.
    Sheet(Export& state, std::string table, std::vector<std::string> columns, std::int64_t offset, std::int64_t count)
        : state_(state), table_(std::move(table)), columns_(std::move(columns)), offset_(offset), count_(count) {}
    // The metadata sheet: fixed rows of two texts.
    Sheet(Export& state, std::vector<std::pair<std::string, std::string>> pairs)
        : state_(state), pairs_(std::move(pairs)) {}

    void restart() override {
        stage_ = 0;
        row_ = 0;
        letters_.clear();
        stmt_.reset();
    }
    void close() override { stmt_.reset(); }

    // Appends the next piece; false once the sheet is complete.
    bool next(std::string& out) override {
        if (stage_ == 2) return false;
        if (stage_ == 0) {
            out += XML_HEAD;
            out += SHEET_HEAD;
            if (pairs_.empty()) {
                for (std::size_t c = 1; c <= columns_.size(); ++c) letters_.push_back(xlsx_column_letters(c));
                append_row(out, 1, letters_, [&](std::size_t c, std::string& o, const std::string& ref) {
                    text_cell(o, ref, columns_[c]);
                }, columns_.size());
                std::string sql = "SELECT ";
                for (std::size_t c = 0; c < columns_.size(); ++c) sql += (c ? ", " : "") + quote(columns_[c]);
                sql += " FROM " + table_ + " ORDER BY " + quote(TIME_COLUMN) + " LIMIT " + std::to_string(count_) +
                       " OFFSET " + std::to_string(offset_);
                stmt_ = prepare(state_.db, sql);
            } else {
                // The metadata sheet comes last: the caller's final chance to cancel.
                if (*state_.check) (*state_.check)();
                letters_ = {"A", "B"};
                for (std::size_t r = 0; r < pairs_.size(); ++r) {
                    append_row(out, static_cast<std::int64_t>(r) + 1, letters_,
                               [&](std::size_t c, std::string& o, const std::string& ref) {
                                   text_cell(o, ref, c == 0 ? pairs_[r].first : pairs_[r].second);
                               }, 2);
                }
            }
            stage_ = 1;
            return true;
        }
        if (stmt_ && step(state_.db, stmt_.get())) {
            ++row_;
            char number[32];
            append_row(out, row_ + 1, letters_, [&](std::size_t c, std::string& o, const std::string& ref) {
                const int col = static_cast<int>(c);
                switch (sqlite3_column_type(stmt_.get(), col)) {
                    case SQLITE_NULL: return;
                    case SQLITE_INTEGER:
                    case SQLITE_FLOAT: {
                        const double x = sqlite3_column_double(stmt_.get(), col);
                        const auto end = std::to_chars(number, number + sizeof number, x).ptr;
                        o += "<c r=\"" + ref + "\"><v>";
                        o.append(number, end);
                        o += "</v></c>";
                        return;
                    }
                    default: text_cell(o, ref, column_text(stmt_.get(), col));
                }
            }, columns_.size());
            state_.row_written();
            return true;
        }
        stmt_.reset();
        out += SHEET_TAIL;
        stage_ = 2;
        return true;
    }

    Export& state_;
    std::string table_;
    std::vector<std::string> columns_;
    std::int64_t offset_ = 0;
    std::int64_t count_ = 0;
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::vector<std::string> letters_;
    Stmt stmt_;
    int stage_ = 0;
    std::int64_t row_ = 0;
};

// The manifest text in pieces of MANIFEST_PIECE_CHARS code points.
std::vector<std::string> manifest_pieces(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == MANIFEST_PIECE_CHARS) {
            pieces.push_back(text.substr(start, i - start));
            start = i;
            chars = 0;
        }
        ++chars;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

}  // namespace

void export_xlsx(const std::filesystem::path& bundle, const std::filesystem::path& path, const XlsxProgress& progress,
                 const XlsxCheck& check) {
    OpenBundle opened = open_checked(bundle);
    Export state;
    state.db = opened.conn.handle();
    state.progress = &progress;
    state.check = &check;

    // The worksheets: per table one per started million rows (at least one).
    std::vector<std::pair<std::string, std::unique_ptr<Sheet>>> sheets;
    for (const auto& [name, record] : opened.manifest["tables"].items()) {
        const auto rows = record["rows"].get<std::int64_t>();
        state.total += rows;
        const auto columns = record["columns"].get<std::vector<std::string>>();
        std::int64_t offset = 0;
        int part = 1;
        do {
            const std::int64_t count = std::min(XLSX_ROWS_PER_SHEET, rows - offset);
            sheets.emplace_back(part == 1 ? name : name + "_" + std::to_string(part),
                                std::make_unique<Sheet>(state, name, columns, offset, count));
            offset += count;
            ++part;
        } while (offset < rows);
    }
    std::vector<std::pair<std::string, std::string>> metadata{{"format_revision", std::string(VERSION)}};
    for (std::string& piece : manifest_pieces(write_json(opened.manifest, SPACED_JSON))) {
        metadata.emplace_back(std::string(MANIFEST_KEY), std::move(piece));
    }
    sheets.emplace_back(std::string(METADATA_TABLE), std::make_unique<Sheet>(state, std::move(metadata)));
    // An analysis's bundle names its settings in the workbook's document
    // properties too, as a one-file result's workbook does.
    const Json& manifest = opened.manifest;
    std::string custom_properties;
    if (manifest.contains("config") && manifest.value("core_version", Json()).is_string() &&
        manifest.value("config_sha256", Json()).is_string() && manifest.value("channels", Json()).is_number_integer()) {
        const Json channel = manifest.value("audio_channel", Json());
        custom_properties = custom_properties_xml(acoustic_properties(
            VERSION, manifest["core_version"].get<std::string>(), nlohmann::json(manifest["config"]),
            manifest["config_sha256"].get<std::string>(), manifest["channels"].get<std::int64_t>(),
            channel.is_number_integer() ? std::optional<std::int64_t>(channel.get<std::int64_t>()) : std::nullopt));
    }

    std::string content_types = std::string(XML_HEAD) +
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    std::string workbook = std::string(XML_HEAD) +
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>";
    std::string workbook_rels = std::string(XML_HEAD) +
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        content_types += "<Override PartName=\"/xl/worksheets/sheet" + n +
                         ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml."
                         "worksheet+xml\"/>";
        workbook += "<sheet name=\"" + xml_escape(sheets[i].first) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        workbook_rels += "<Relationship Id=\"rId" + n +
                         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                         "Target=\"worksheets/sheet" + n + ".xml\"/>";
    }
    if (!custom_properties.empty()) {
        content_types += "<Override PartName=\"/docProps/custom.xml\" "
                         "ContentType=\"application/vnd.openxmlformats-officedocument.custom-properties+xml\"/>";
    }
    content_types += "</Types>";
    workbook += "</sheets></workbook>";
    workbook_rels += "</Relationships>";
    std::string root_rels = std::string(XML_HEAD) +
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"xl/workbook.xml\"/>";
    if (!custom_properties.empty()) {
        root_rels += "<Relationship Id=\"rId2\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties\" "
                     "Target=\"docProps/custom.xml\"/>";
    }
    root_rels += "</Relationships>";

    if (std::filesystem::exists(path)) throw std::runtime_error(std::string(OUTPUT_ALREADY_EXISTS));
    // The members outlive the archive, which may still call them when discarded.
    std::vector<std::unique_ptr<StreamedMember>> members;
    for (const auto& sheet : sheets) {
        members.push_back(std::make_unique<StreamedMember>(*sheet.second, PACKAGE_MTIME, StreamedMember::Size::unknown));
    }
    const std::filesystem::path partial = path.string() + ".partial";
    std::filesystem::remove(partial);
    int zip_error = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(partial.c_str(), ZIP_CREATE | ZIP_EXCL, &zip_error));
    if (!archive) throw std::runtime_error("Workbook could not be created");
    const auto add = [&](const std::string& name, zip_source_t* source) {
        if (source == nullptr) throw std::runtime_error("Workbook could not be written");
        const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("Workbook could not be written");
        }
        const auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
            zip_file_set_mtime(archive.get(), i, PACKAGE_MTIME, 0) != 0) {
            throw std::runtime_error("Workbook could not be written");
        }
    };
    const auto add_text = [&](const std::string& name, const std::string& text) {
        add(name, zip_source_buffer(archive.get(), text.data(), text.size(), 0));
    };
    add_text("[Content_Types].xml", content_types);
    add_text("_rels/.rels", root_rels);
    add_text("xl/workbook.xml", workbook);
    add_text("xl/_rels/workbook.xml.rels", workbook_rels);
    if (!custom_properties.empty()) add_text("docProps/custom.xml", custom_properties);
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
            members[i]->source(archive.get()));
    }
    if (zip_close(archive.get()) != 0) {
        for (const auto& member : members) {
            if (member->failure()) std::rethrow_exception(member->failure());
        }
        throw std::runtime_error("Workbook could not be written");
    }
    archive.release();  // closed
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0) ::close(fd);
        std::filesystem::remove(partial);
        throw std::runtime_error("Workbook could not be synced");
    }
    ::close(fd);
    std::filesystem::rename(partial, path);
}

// ---- The display window

nlohmann::ordered_json window(const std::filesystem::path& path, const std::string& sha, const nlohmann::json& view) {
    OpenBundle opened = open_checked(path);
    const Json& manifest = opened.manifest;
    sqlite3* db = opened.conn.handle();
    const double duration = manifest["duration_s"].get<double>();

    const auto number_or = [&](const char* key, double fallback, std::string_view code) {
        if (!view.is_object() || !view.contains(key) || view[key].is_null()) return fallback;
        if (!view[key].is_number()) fail(code);
        return view[key].get<double>();
    };
    const double start = number_or("start", 0.0, INVALID_PARAMETER_RANGE);
    const double end = number_or("end", duration, INVALID_PARAMETER_RANGE);
    const double raw_width = number_or("width", static_cast<double>(WINDOW_DEFAULT_WIDTH), INVALID_PARAMETER_RANGE);
    if (!std::isfinite(start) || !std::isfinite(end) || !(start >= 0.0 && start < end && end <= MAX_BUNDLE_SECONDS)) {
        fail(INVALID_PARAMETER_RANGE);
    }
    if (!std::isfinite(raw_width)) fail(INVALID_PARAMETER_RANGE);
    const double width = std::clamp(std::trunc(raw_width), static_cast<double>(WINDOW_MIN_WIDTH),
                                    static_cast<double>(WINDOW_MAX_WIDTH));

    // The displayable columns.
    const Json& params_record = manifest["tables"][std::string(PARAMS_TABLE)];
    std::vector<std::string> catalogue;
    for (const auto& column : params_record["columns"]) {
        if (column != TIME_COLUMN) catalogue.push_back(column.get<std::string>());
    }
    const auto egg = manifest.find("egg");
    const bool cycles = egg != manifest.end() && egg->is_object() && egg->contains("storage") &&
                        (*egg)["storage"] == CYCLE_STORAGE;
    if (cycles) {
        for (const char* name : {"CQ", "SQ"}) catalogue.emplace_back(name);
        catalogue.emplace_back(GF0_LABEL);
    }
    std::vector<std::string> requested;
    if (view.is_object() && view.contains("parameters") && !view["parameters"].is_null()) {
        const auto& list = view["parameters"];
        if (!list.is_array() || list.size() > WINDOW_MAX_PARAMETERS) fail(INVALID_PARAMETER_COLUMNS);
        for (const auto& name : list) {
            if (!name.is_string() ||
                std::find(catalogue.begin(), catalogue.end(), name.get<std::string>()) == catalogue.end()) {
                fail(INVALID_PARAMETER_COLUMNS);
            }
            requested.push_back(name.get<std::string>());
        }
    }

    Json tracks = Json::object();
    Json stats = Json::object();
    try {
        for (const std::string& name : requested) {
            std::string table(PARAMS_TABLE);
            std::string time_column(TIME_COLUMN);
            std::string value_column = name;
            if (cycles && (name == "CQ" || name == "SQ")) {
                table = EGG_CYCLES_TABLE;
            } else if (cycles && name == GF0_LABEL) {
                table = EGG_CYCLES_TABLE;
                time_column = F0_TIME_COLUMN;
                value_column = GF0_KEY;
            }
            Stmt select = prepare(db, "SELECT " + quote(time_column) + ", " + quote(value_column) + " FROM " + table +
                                          " WHERE " + quote(time_column) + " >= ? AND " + quote(time_column) +
                                          " <= ? ORDER BY " + quote(time_column));
            sqlite3_bind_double(select.get(), 1, start);
            sqlite3_bind_double(select.get(), 2, end);

            Json points = Json::array();
            std::int64_t count = 0;
            double sum = 0.0;
            double low = 0.0;
            double high = 0.0;
            // The open bucket: its points as (time, value, is number, number).
            struct Point {
                double time;
                Json value;
                bool number;
                double x;
            };
            std::vector<Point> bucket;
            std::optional<std::int64_t> pixel;
            const auto flush = [&] {
                if (bucket.empty()) return;
                std::vector<std::size_t> keep{0, bucket.size() - 1};
                std::optional<std::size_t> first_null, smallest, largest;
                for (std::size_t i = 0; i < bucket.size(); ++i) {
                    if (bucket[i].value.is_null() && !first_null) first_null = i;
                    if (bucket[i].number) {
                        if (!smallest || bucket[i].x < bucket[*smallest].x) smallest = i;
                        if (!largest || bucket[i].x > bucket[*largest].x) largest = i;
                    }
                }
                for (const auto& extra : {first_null, smallest, largest}) {
                    if (extra) keep.push_back(*extra);
                }
                std::sort(keep.begin(), keep.end());
                keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
                for (std::size_t i : keep) points.push_back(Json::array({bucket[i].time, bucket[i].value}));
                bucket.clear();
            };
            while (step(db, select.get())) {
                const double t = sqlite3_column_double(select.get(), 0);
                const bool number = is_number_cell(select.get(), 1);
                const double x = number ? sqlite3_column_double(select.get(), 1) : 0.0;
                if (number && std::isfinite(x)) {
                    sum += std::fabs(x);
                    low = count == 0 ? x : std::min(low, x);
                    high = count == 0 ? x : std::max(high, x);
                    ++count;
                }
                const auto p = static_cast<std::int64_t>(std::floor((t - start) / (end - start) * width +
                                                                    WINDOW_PIXEL_EPSILON));
                if (pixel && *pixel != p) flush();
                pixel = p;
                bucket.push_back(Point{t, cell_json(select.get(), 1), number, x});
            }
            flush();
            tracks[name] = std::move(points);
            Json stat = Json::object();
            stat["count"] = count;
            stat["mean"] = count == 0 ? 0.0 : sum / static_cast<double>(count);
            stat["min"] = count == 0 ? Json(nullptr) : Json(low);
            stat["max"] = count == 0 ? Json(nullptr) : Json(high);
            stats[name] = std::move(stat);
        }
    } catch (const DatabaseFailure&) {
        fail(INVALID_PARAMETER_TABLE);
    }

    Json columns = Json::array({std::string(TIME_COLUMN)});
    Json kinds = Json::array({std::string(NUMBER_KIND)});
    for (const std::string& name : catalogue) {
        columns.push_back(name);
        kinds.push_back(name.rfind(TEXT_PREFIX, 0) == 0 ? std::string(TEXT_KIND) : std::string(NUMBER_KIND));
    }
    Json answer = Json::object();
    answer["schema_version"] = std::string(WINDOW_SCHEMA);
    answer["sha256"] = sha;
    answer["columns"] = std::move(columns);
    answer["kinds"] = std::move(kinds);
    answer["rows"] = Json::array();
    answer["tracks"] = std::move(tracks);
    answer["stats"] = std::move(stats);
    answer["streamed"] = true;
    answer["duration_s"] = duration;
    answer["metadata"] = manifest;
    return answer;
}

}  // namespace zav_worker::io
