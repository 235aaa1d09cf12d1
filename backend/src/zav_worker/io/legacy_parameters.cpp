#include "zav_worker/io/legacy_parameters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#ifndef __EMSCRIPTEN__
#include <sqlite3.h>
#endif

#include "zav_worker/io/xlsx_reader.h"

namespace zav_worker::io {

namespace {

[[noreturn]] void format(std::string_view reason) { throw FormatError(std::string(reason)); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Headers and rows as read, before kinds are decided.
struct RawTable {
    std::vector<ExportValue> header;
    std::vector<ExportRow> rows;
};

// ---- Workbooks

RawTable read_workbook(std::span<const std::uint8_t> raw, const Limits& limits) {
    RawTable table;
    bool header = true;
    read_xlsx_rows(raw, limits, [&](std::vector<XlsxCell>& cells) {
        ExportRow row;
        row.reserve(cells.size());
        for (XlsxCell& cell : cells) {
            switch (cell.type) {
                case XlsxCell::Type::empty: row.emplace_back(std::monostate{}); break;
                case XlsxCell::Type::number: row.emplace_back(cell.number); break;
                case XlsxCell::Type::text: row.emplace_back(std::move(cell.text)); break;
                case XlsxCell::Type::truth: row.emplace_back(cell.number != 0.0); break;
                case XlsxCell::Type::formula:
                case XlsxCell::Type::error: format(FORMULA_OR_ERROR_CELL);
            }
        }
        if (header) {
            table.header = std::move(row);
            header = false;
            return;
        }
        if (row.size() > table.header.size()) format(UNLABELLED_PARAMETER_COLUMN);
        row.resize(table.header.size());
        table.rows.push_back(std::move(row));
    });
    if (header) format(EMPTY_PARAMETER_WORKSHEET);
    return table;
}

// ---- SQLite files

void check_sqlite_header(std::span<const std::uint8_t> raw) {
    if (raw.size() < SQLITE_HEADER.size() ||
        std::string_view(reinterpret_cast<const char*>(raw.data()), SQLITE_HEADER.size()) != SQLITE_HEADER) {
        format(INVALID_SQLITE_HEADER);
    }
}

#ifdef __EMSCRIPTEN__

// The browser build carries no SQLite: a file that passes the header check
// gets the reader's format failure.
RawTable read_database(std::span<const std::uint8_t> raw, const Limits&) {
    check_sqlite_header(raw);
    format(INVALID_LEGACY_SQLITE);
}

#else

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// A database failure of any kind; becomes INVALID_LEGACY_SQLITE.
struct DatabaseFailure {};

Stmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw DatabaseFailure{};
    return Stmt(stmt);
}

// One step: true for a row, false when done, DatabaseFailure otherwise.
bool step(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseFailure{};
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw DatabaseFailure{};
}

std::string column_text(sqlite3_stmt* stmt, int c) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
}

int progress(void* budget_ptr) {
    auto& budget = *static_cast<std::int64_t*>(budget_ptr);
    budget -= LEGACY_PROGRESS_INSTRUCTIONS;
    return budget < 0 ? 1 : 0;  // non-zero interrupts the statement
}

int authorize(void*, int action, const char* first, const char*, const char* database, const char* trigger) {
    if (action == SQLITE_SELECT) return SQLITE_OK;
    if (action == SQLITE_READ && trigger == nullptr && first != nullptr && std::string_view(first) == "params" &&
        database != nullptr && std::string_view(database) == "main") {
        return SQLITE_OK;
    }
    return SQLITE_DENY;
}

void check_schema(sqlite3* db) {
    Stmt schema = prepare(db,
                          "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' LIMIT 130");
    int entries = 0;
    int params = 0;
    while (step(schema.get())) {
        if (++entries > LEGACY_MAX_SCHEMA_ENTRIES) format(ORDINARY_PARAMS_ONLY);
        const std::string type = column_text(schema.get(), 0);
        if (type == "index") continue;
        const bool has_sql = sqlite3_column_type(schema.get(), 2) == SQLITE_TEXT;
        const std::string sql = ascii_upper(column_text(schema.get(), 2));
        const std::string name = column_text(schema.get(), 1);
        // Our own result databases keep their properties beside the table;
        // it is never read here.
        const bool properties = name == PROPERTIES_TABLE;
        if (type != "table" || (name != "params" && !properties) || !has_sql ||
            sql.find("VIRTUAL") != std::string::npos || sql.find("GENERATED") != std::string::npos) {
            format(ORDINARY_PARAMS_ONLY);
        }
        if (!properties) ++params;
    }
    if (params != 1) format(MISSING_PARAMS_TABLE);

    Stmt columns = prepare(db, "SELECT name, hidden FROM pragma_table_xinfo('params')");
    int count = 0;
    while (step(columns.get())) {
        const std::string name = ascii_lower(column_text(columns.get(), 0));
        if (sqlite3_column_int64(columns.get(), 1) != 0 || name == "rowid" || name == "_rowid_" || name == "oid") {
            format(SHADOWING_COLUMNS);
        }
        ++count;
    }
    if (count == 0) format(EMPTY_PARAMS_SCHEMA);
}

RawTable read_database(std::span<const std::uint8_t> raw, const Limits& limits) {
    check_sqlite_header(raw);
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE, nullptr);
    const std::unique_ptr<sqlite3, DbClose> db(handle);
    std::int64_t budget = std::max(LEGACY_MIN_INSTRUCTIONS, limits.cells() * LEGACY_INSTRUCTIONS_PER_CELL);
    RawTable table;
    try {
        if (opened != SQLITE_OK) throw DatabaseFailure{};
        const std::int64_t longest = std::min<std::int64_t>({limits.input_bytes(), limits.text_bytes(),
                                                             std::numeric_limits<int>::max()});
        sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, static_cast<int>(longest));
        sqlite3_limit(handle, SQLITE_LIMIT_COLUMN, LEGACY_SQLITE_MAX_COLUMNS);
        sqlite3_limit(handle, SQLITE_LIMIT_SQL_LENGTH, LEGACY_SQLITE_MAX_STATEMENT_BYTES);
        sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        exec(handle, "PRAGMA temp_store=MEMORY");
        exec(handle, "PRAGMA trusted_schema=OFF");
        // The caller's bytes are the read-only content: nothing is copied or written.
        auto* data = const_cast<unsigned char*>(raw.data());
        const auto size = static_cast<sqlite3_int64>(raw.size());
        if (sqlite3_deserialize(handle, "main", data, size, size, SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
            throw DatabaseFailure{};
        }
        exec(handle, "PRAGMA query_only=ON");
        sqlite3_progress_handler(handle, LEGACY_PROGRESS_INSTRUCTIONS, &progress, &budget);

        check_schema(handle);
        sqlite3_set_authorizer(handle, &authorize, nullptr);

        Stmt rows = prepare(handle, "SELECT * FROM params ORDER BY rowid");
        const int width = sqlite3_column_count(rows.get());
        for (int c = 0; c < width; ++c) {
            const char* name = sqlite3_column_name(rows.get(), c);
            if (name == nullptr) throw DatabaseFailure{};
            table.header.emplace_back(std::string(name));
        }
        while (step(rows.get())) {
            if ((static_cast<std::int64_t>(table.rows.size()) + 2) * width > limits.cells()) {
                throw LimitError(std::string(LEGACY_CELL_BUDGET));
            }
            ExportRow row;
            row.reserve(static_cast<std::size_t>(width));
            for (int c = 0; c < width; ++c) {
                switch (sqlite3_column_type(rows.get(), c)) {
                    case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
                    case SQLITE_INTEGER:
                    case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(rows.get(), c)); break;
                    case SQLITE_TEXT: row.emplace_back(column_text(rows.get(), c)); break;
                    default: format(INVALID_SPREADSHEET_TEXT);  // a BLOB is neither number nor text
                }
            }
            table.rows.push_back(std::move(row));
        }
    } catch (const DatabaseFailure&) {
        format(INVALID_LEGACY_SQLITE);
    }
    return table;
}

#endif

// ---- Kinds and values

bool is_annotation(const std::string& header) {
    const std::string lower = ascii_lower(header);
    return lower == "textgrid" || lower.starts_with("textgrid_") || lower.starts_with("text_");
}

// The number a text in a number column stands for: 0 for NaN, +1 / -1 for the
// infinities, nothing for any other text.
std::optional<int> special_number(const std::string& text) {
    const std::string lower = ascii_lower(text);
    if (lower == "nan") return 0;
    if (lower == "inf" || lower == "+inf" || lower == "+infinity") return 1;
    if (lower == "-inf" || lower == "-infinity") return -1;
    return std::nullopt;
}

bool is_empty(const ExportValue& value) {
    const auto* s = std::get_if<std::string>(&value);
    return std::holds_alternative<std::monostate>(value) || (s != nullptr && s->empty());
}

ExportTable typed_table(RawTable raw) {
    ExportTable table;
    for (ExportValue& header : raw.header) {
        auto* name = std::get_if<std::string>(&header);
        if (name == nullptr || name->empty()) format(HEADERS_MUST_BE_TEXT);
        table.columns.push_back(std::move(*name));
    }
    const std::size_t width = table.columns.size();
    for (std::size_t c = 0; c < width; ++c) {
        const bool annotation = is_annotation(table.columns[c]);
        bool numeric = !annotation;
        for (std::size_t r = 0; numeric && r < raw.rows.size(); ++r) {
            const ExportValue& v = raw.rows[r][c];
            const auto* s = std::get_if<std::string>(&v);
            numeric = is_empty(v) || std::holds_alternative<double>(v) || (s != nullptr && special_number(*s));
        }
        table.kinds.emplace_back(numeric ? NUMBER_KIND : TEXT_KIND);
        for (ExportRow& row : raw.rows) {
            ExportValue& v = row[c];
            if (annotation) {
                if (std::holds_alternative<std::monostate>(v)) v = std::string();
            } else if (numeric) {
                double x = 0.0;
                if (is_empty(v)) {
                    v = std::monostate{};
                    continue;
                }
                if (const auto* s = std::get_if<std::string>(&v)) {
                    const int special = *special_number(*s);
                    x = special == 0 ? std::numeric_limits<double>::quiet_NaN()
                                     : special * std::numeric_limits<double>::infinity();
                } else {
                    x = std::get<double>(v);
                }
                if (std::isnan(x)) {
                    v = std::monostate{};
                } else if (std::isinf(x)) {
                    v = std::string(x > 0 ? POSITIVE_INFINITY_TEXT : NEGATIVE_INFINITY_TEXT);
                } else {
                    v = x;
                }
            }
        }
    }
    table.rows = std::move(raw.rows);
    return table;
}

}  // namespace

bool is_legacy_parameter_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return std::any_of(LEGACY_SUFFIXES.begin(), LEGACY_SUFFIXES.end(),
                       [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

ExportTable read_legacy_parameters(std::span<const std::uint8_t> raw, std::string_view name, const Limits& limits) {
    if (raw.empty() || raw.size() > static_cast<std::uint64_t>(limits.input_bytes())) {
        throw LimitError(std::string(LEGACY_INPUT_BUDGET));
    }
    if (!is_legacy_parameter_name(name)) format(UNSUPPORTED_PARAMETER_FORMAT);
    const bool workbook = ascii_lower(name).ends_with(LEGACY_SUFFIXES[0]);
    ExportTable table = typed_table(workbook ? read_workbook(raw, limits) : read_database(raw, limits));
    validate_table(table, limits);
    return table;
}

}  // namespace zav_worker::io
