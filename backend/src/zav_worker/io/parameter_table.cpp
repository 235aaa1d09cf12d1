// The parameter table's checks and JSON form (parameter_exports.h), apart
// from the writers so that the browser build, which has no SQLite or
// libzip, reads tables with the same checks.
#include <cmath>
#include <set>

#include "zav_worker/case_fold.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/io/utf8.h"

namespace zav_worker::io {

namespace {

constexpr std::uint32_t FIRST_PRINTABLE = 0x20;
bool allowed_control(std::uint32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

bool is_number_kind(const std::string& kind) { return kind == NUMBER_KIND; }

[[noreturn]] void limit(std::string_view code) { throw LimitError(std::string(code)); }
[[noreturn]] void format(std::string_view reason) { throw FormatError(std::string(reason)); }

}  // namespace

const std::string& checked_text(const std::string& value) {
    std::size_t chars = 0;
    bool control = false;
    bool unicode = true;
    const bool decoded = decode_utf8(value, [&](std::uint32_t c) {
        ++chars;
        if (c < FIRST_PRINTABLE && !allowed_control(c)) control = true;
        if (c == 0xFFFE || c == 0xFFFF) unicode = false;
    });
    if (chars > MAX_SPREADSHEET_TEXT_CHARS || control) format(INVALID_SPREADSHEET_TEXT);
    if (!decoded || !unicode) format(INVALID_SPREADSHEET_UNICODE);
    return value;
}

const ExportTable& validate_table(const ExportTable& table, const Limits& limits) {
    const std::size_t width = table.columns.size();
    if (width == 0 || width > MAX_EXPORT_COLUMNS || table.kinds.size() != width) limit(EXPORT_COLUMN_LIMIT);
    const auto cells = (static_cast<std::uint64_t>(table.rows.size()) + 1) * width;
    if (cells > static_cast<std::uint64_t>(limits.cells())) limit(EXPORT_CELL_LIMIT);
    if (table.rows.empty()) format(EMPTY_EXPORT);

    std::uint64_t text_total = 0;
    const auto text_budget = static_cast<std::uint64_t>(limits.text_bytes());
    std::set<std::string> folded;
    std::size_t time_index = width;
    for (std::size_t c = 0; c < width; ++c) {
        text_total += checked_text(table.columns[c]).size();
        if (!folded.insert(*case_folded(table.columns[c])).second) format(UNIQUE_COLUMNS_REQUIRED);
        if (table.columns[c] == TIME_COLUMN) time_index = c;
    }
    if (time_index == width) format(UNIQUE_COLUMNS_REQUIRED);
    for (const std::string& kind : table.kinds) {
        if (kind != NUMBER_KIND && kind != TEXT_KIND) format(INVALID_COLUMN_KIND);
    }
    if (table.kinds[time_index] != NUMBER_KIND) format(TIME_MUST_BE_NUMERIC);
    if (text_total > text_budget) limit(EXPORT_TEXT_LIMIT);

    double previous = -std::numeric_limits<double>::infinity();
    for (const ExportRow& row : table.rows) {
        if (row.size() != width) format(ROW_WIDTH_MISMATCH);
        for (std::size_t c = 0; c < width; ++c) {
            const ExportValue& value = row[c];
            if (is_number_kind(table.kinds[c])) {
                const bool ok = std::visit(
                    [](const auto& v) {
                        using V = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<V, std::monostate>) return true;
                        if constexpr (std::is_same_v<V, double>) return std::isfinite(v);
                        if constexpr (std::is_same_v<V, std::string>) {
                            return v == POSITIVE_INFINITY_TEXT || v == NEGATIVE_INFINITY_TEXT;
                        }
                        return false;  // a truth value is no number
                    },
                    value);
                if (!ok) format(INVALID_NUMERIC_VALUE);
            } else if (const auto* s = std::get_if<std::string>(&value)) {
                text_total += checked_text(*s).size();
            } else if (!std::holds_alternative<std::monostate>(value)) {
                format(INVALID_SPREADSHEET_TEXT);
            }
            if (text_total > text_budget) limit(EXPORT_TEXT_LIMIT);
        }
        const auto* time = std::get_if<double>(&row[time_index]);
        if (time == nullptr || !std::isfinite(*time) || *time < previous) format(INVALID_TIME);
        previous = *time;
    }
    return table;
}

ExportTable table_from_json(const nlohmann::json& value) {
    if (!value.is_object() || value.size() != 3 || !value.contains("columns") || !value.contains("kinds") ||
        !value.contains("rows")) {
        format(INVALID_EXPORT_TABLE);
    }
    const auto& columns = value["columns"];
    const auto& kinds = value["kinds"];
    const auto& rows = value["rows"];
    if (!columns.is_array() || !kinds.is_array() || !rows.is_array()) format(INVALID_EXPORT_VECTORS);
    ExportTable table;
    for (const auto& name : columns) {
        if (!name.is_string()) format(INVALID_SPREADSHEET_TEXT);
        table.columns.push_back(name.get<std::string>());
    }
    for (const auto& kind : kinds) {
        if (!kind.is_string()) format(INVALID_COLUMN_KIND);
        table.kinds.push_back(kind.get<std::string>());
    }
    table.rows.reserve(rows.size());
    for (const auto& row : rows) {
        if (!row.is_array()) format(ROW_WIDTH_MISMATCH);
        ExportRow out;
        out.reserve(row.size());
        for (std::size_t c = 0; c < row.size(); ++c) {
            const auto& v = row[c];
            if (v.is_null()) {
                out.emplace_back(std::monostate{});
            } else if (v.is_boolean()) {
                out.emplace_back(v.get<bool>());
            } else if (v.is_number()) {
                out.emplace_back(v.get<double>());
            } else if (v.is_string()) {
                out.emplace_back(v.get<std::string>());
            } else {
                const bool number = c < table.kinds.size() && table.kinds[c] == NUMBER_KIND;
                format(number ? INVALID_NUMERIC_VALUE : INVALID_SPREADSHEET_TEXT);
            }
        }
        table.rows.push_back(std::move(out));
    }
    return table;
}

nlohmann::json table_to_json(const ExportTable& table) {
    nlohmann::json rows = nlohmann::json::array();
    for (const ExportRow& row : table.rows) {
        nlohmann::json out = nlohmann::json::array();
        for (const ExportValue& value : row) {
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, std::monostate>) {
                        out.push_back(nullptr);
                    } else {
                        out.push_back(v);
                    }
                },
                value);
        }
        rows.push_back(std::move(out));
    }
    return nlohmann::json{{"columns", table.columns}, {"kinds", table.kinds}, {"rows", std::move(rows)}};
}

}  // namespace zav_worker::io
