#include "zav_worker/io/parameter_exports.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <set>

#include <sqlite3.h>
#include <zip.h>

#include "phonetic_core/catalog.h"
#include "zav_worker/case_fold.h"
#include "zav_worker/io/xlsx_reader.h"
#include "zav_worker/io/utf8.h"
#include "zav_worker/io/zip_stream.h"
#include "zav_contracts/json_text.h"

namespace zav_worker::io {

namespace {

bool is_number_kind(const std::string& kind) { return kind == NUMBER_KIND; }

[[noreturn]] void limit(std::string_view code) { throw LimitError(std::string(code)); }
[[noreturn]] void format(std::string_view reason) { throw FormatError(std::string(reason)); }

// ---- The workbook writer

// Excel's default column width, and the widest it allows.
constexpr double MIN_COLUMN_WIDTH = 8.43;
constexpr double MAX_COLUMN_WIDTH = 255.0;
// Characters of padding beside a header in its fitted column.
constexpr double COLUMN_PADDING_CHARS = 2.0;
// A fixed time stamp for every package member (1980-01-01T00:00 UTC, the
// first time a ZIP entry can carry), so equal tables give equal bytes.
constexpr std::time_t PACKAGE_MTIME = 315'532'800;
// Page cache of the database while it is built, in KiB.
constexpr std::int64_t SQLITE_CACHE_KIB = 2048;
// Deflate level of the package members (1 = fastest).
constexpr zip_uint32_t DEFLATE_LEVEL = 1;
// Room reserved per cell for the worksheet's XML (a number cell with its
// reference takes about 40 bytes).
constexpr std::size_t EXPECTED_CELL_XML_BYTES = 48;

std::string column_letters(std::size_t number) {
    std::string letters;
    while (number > 0) {
        const std::size_t rem = (number - 1) % 26;
        letters.insert(letters.begin(), static_cast<char>('A' + rem));
        number = (number - 1) / 26;
    }
    return letters;
}

// XML character data: markup characters escaped; a carriage return as a
// character reference, since XML readers turn a literal one into a line feed.
void append_xml(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\r': out += "&#13;"; break;
            default: out.push_back(c);
        }
    }
}

// A literal "_xHHHH_" in a text would read back as one character; "_x005F"
// in front keeps it as written.
bool escape_at(std::string_view text, std::size_t at) {
    if (at + 7 > text.size() || text.compare(at, 2, "_x") != 0 || text[at + 6] != '_') return false;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
    }
    return true;
}
void append_xstring(std::string& out, std::string_view text) {
    if (text.find("_x") == std::string_view::npos) {
        append_xml(out, text);
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (escape_at(text, i)) {
            append_xml(out, text.substr(start, i - start));
            out += "_x005F";
            start = i;
        }
    }
    append_xml(out, text.substr(start));
}

void append_inline_text(std::string& out, std::string_view text) {
    const bool padded = !text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                                          std::isspace(static_cast<unsigned char>(text.back())));
    out += padded ? "<is><t xml:space=\"preserve\">" : "<is><t>";
    append_xstring(out, text);
    out += "</t></is>";
}

// The worksheet's XML, produced piece by piece (the prologue with the header
// row, then one row at a time, then the close) so that it never has to be
// held whole; more than `cap` bytes in all fails with OUTPUT_BYTES_EXCEEDED.
class SheetXml : public PieceProducer {
public:
    SheetXml(const ExportTable& table, std::int64_t cap) : table_(table), cap_(static_cast<std::uint64_t>(cap)) {
        for (std::size_t c = 1; c <= table.columns.size(); ++c) letters_.push_back(column_letters(c));
    }

    void restart() override {
        stage_ = 0;
        produced_ = 0;
    }

    // Appends the next piece to `out`; false once the sheet is complete.
    bool next(std::string& out) override {
        const std::size_t before = out.size();
        const std::size_t rows = table_.rows.size();
        if (stage_ == 0) {
            prologue(out);
        } else if (stage_ <= rows) {
            row(out, stage_ - 1);
        } else if (stage_ == rows + 1) {
            out += "</sheetData></worksheet>";
        } else {
            return false;
        }
        ++stage_;
        produced_ += out.size() - before;
        if (produced_ > cap_) limit(OUTPUT_BYTES_EXCEEDED);
        return true;
    }

private:
    void prologue(std::string& out) const {
        const std::size_t width = table_.columns.size();
        out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
               "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
               "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
        out += "<dimension ref=\"A1:" + letters_.back() + std::to_string(table_.rows.size() + 1) + "\"/>";
        // The header row stays in view while scrolling.
        out += "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
               "activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\" activeCell=\"A2\" "
               "sqref=\"A2\"/></sheetView></sheetViews>";
        out += "<sheetFormatPr defaultRowHeight=\"15\"/><cols>";
        for (std::size_t c = 0; c < width; ++c) {
            std::size_t chars = 0;
            decode_utf8(table_.columns[c], [&](std::uint32_t cp) { chars += cp >= 0x1100 ? 2 : 1; });  // wide scripts
            const double fitted = std::clamp(static_cast<double>(chars) + COLUMN_PADDING_CHARS, MIN_COLUMN_WIDTH,
                                             MAX_COLUMN_WIDTH);
            char number[32];
            const auto end = std::to_chars(number, number + sizeof number, fitted).ptr;
            out += "<col min=\"" + std::to_string(c + 1) + "\" max=\"" + std::to_string(c + 1) + "\" width=\"" +
                   std::string(number, end) + "\" customWidth=\"1\"/>";
        }
        out += "</cols><sheetData><row r=\"1\">";
        for (std::size_t c = 0; c < width; ++c) {
            out += "<c r=\"" + letters_[c] + "1\" t=\"inlineStr\">";
            append_inline_text(out, table_.columns[c]);
            out += "</c>";
        }
        out += "</row>";
    }

    void row(std::string& out, std::size_t r) const {
        char number[32];
        const std::string row_number = std::to_string(r + 2);
        out += "<row r=\"";
        out += row_number;
        out += "\">";
        const ExportRow& values = table_.rows[r];
        for (std::size_t c = 0; c < values.size(); ++c) {
            const ExportValue& value = values[c];
            if (const auto* x = std::get_if<double>(&value)) {
                out += "<c r=\"";
                out += letters_[c];
                out += row_number;
                out += "\"><v>";
                const auto end = std::to_chars(number, number + sizeof number, *x).ptr;
                out.append(number, end);
                out += "</v></c>";
            } else if (const auto* s = std::get_if<std::string>(&value); s && !s->empty()) {
                std::string_view text = *s;
                if (is_number_kind(table_.kinds[c])) {
                    text = *s == POSITIVE_INFINITY_TEXT ? XLSX_POSITIVE_INFINITY : XLSX_NEGATIVE_INFINITY;
                }
                out += "<c r=\"";
                out += letters_[c];
                out += row_number;
                out += "\" t=\"inlineStr\">";
                append_inline_text(out, text);
                out += "</c>";
            }
        }
        out += "</row>";
    }

    const ExportTable& table_;
    std::uint64_t cap_;
    std::vector<std::string> letters_;
    std::size_t stage_ = 0;
    std::uint64_t produced_ = 0;
};

constexpr std::string_view CONTENT_TYPES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "</Types>";
constexpr std::string_view ROOT_RELATIONSHIPS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
    "Target=\"docProps/app.xml\"/>"
    "</Relationships>";
// The same package with its custom document properties.
constexpr std::string_view CUSTOM_CONTENT_TYPES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "<Override PartName=\"/docProps/custom.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.custom-properties+xml\"/>"
    "</Types>";
constexpr std::string_view CUSTOM_ROOT_RELATIONSHIPS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
    "Target=\"docProps/app.xml\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties\" "
    "Target=\"docProps/custom.xml\"/>"
    "</Relationships>";
constexpr std::string_view XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view CUSTOM_PROPERTY_FORMAT = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}";
constexpr int FIRST_CUSTOM_PROPERTY_ID = 2;

// Text for an XML attribute or element: the five markup characters escaped.
std::string xml_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

constexpr std::string_view APP_PROPERTIES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
    "<Application>zav</Application></Properties>";
constexpr std::string_view WORKBOOK =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<bookViews><workbookView activeTab=\"0\"/></bookViews>"
    "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
constexpr std::string_view WORKBOOK_RELATIONSHIPS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "</Relationships>";

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

[[noreturn]] void zip_failed() { throw std::runtime_error("Workbook package could not be written"); }

// The worksheet's XML whole, within its cap (the sheet fails with
// OUTPUT_BYTES_EXCEEDED as soon as it passes it).
std::string sheet_text(SheetXml& sheet, std::size_t expected, std::int64_t cap) {
    std::string xml;
    xml.reserve(std::min<std::size_t>(expected, static_cast<std::size_t>(cap)));
    while (sheet.next(xml)) {
    }
    return xml;
}

// The package of the fixed workbook parts and the worksheet, built in memory.
std::vector<std::uint8_t> package(const std::vector<std::pair<std::string_view, std::string_view>>& members,
                                  std::string_view sheet_name, std::string_view sheet, std::int64_t cap) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFree> out(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!out) zip_failed();
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(out.get(), ZIP_TRUNCATE, &error));
    zip_error_fini(&error);
    if (!archive) zip_failed();
    zip_source_keep(out.get());  // the archive's close must leave the buffer to us
    const auto add = [&](std::string_view name, zip_source_t* source) {
        if (source == nullptr) zip_failed();
        const zip_int64_t index = zip_file_add(archive.get(), std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            zip_failed();
        }
        const auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
            zip_file_set_mtime(archive.get(), i, PACKAGE_MTIME, 0) != 0) {
            zip_failed();
        }
    };
    for (const auto& [name, data] : members) add(name, zip_source_buffer(archive.get(), data.data(), data.size(), 0));
    add(sheet_name, zip_source_buffer(archive.get(), sheet.data(), sheet.size(), 0));
    if (zip_close(archive.get()) != 0) zip_failed();
    (void)archive.release();  // closed

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(out.get(), &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) zip_failed();
    if (stat.size > static_cast<zip_uint64_t>(cap)) limit(OUTPUT_BYTES_EXCEEDED);
    std::vector<std::uint8_t> bytes(stat.size);
    if (zip_source_open(out.get()) != 0) zip_failed();
    const zip_int64_t read = zip_source_read(out.get(), bytes.data(), bytes.size());
    zip_source_close(out.get());
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) zip_failed();
    return bytes;
}

// ---- The database writer

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

std::string quote(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out + "\"";
}

class SqliteFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw SqliteFailure(sqlite3_errmsg(db));
}

Stmt prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        throw SqliteFailure(sqlite3_errmsg(db));
    }
    return Stmt(stmt);
}

std::vector<std::uint8_t> database_image(const ExportTable& table, const Limits& limits, std::int64_t available,
                                         const WorkbookProperties& properties) {
    sqlite3* raw = nullptr;
    // A private in-memory database (the memdb VFS, unnamed, so no other
    // connection can reach it).
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_EXRESCODE;
    const int opened = sqlite3_open_v2("file:zav-export-pair?vfs=memdb", &raw, flags, nullptr);
    Db db(raw);
    if (opened != SQLITE_OK) throw SqliteFailure("open");
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH,
                  static_cast<int>(std::min<std::int64_t>({limits.text_bytes(), available,
                                                           std::numeric_limits<int>::max()})));
    sqlite3_limit(raw, SQLITE_LIMIT_COLUMN, static_cast<int>(MAX_EXPORT_COLUMNS));
    exec(raw, "PRAGMA page_size=4096");
    exec(raw, "PRAGMA temp_store=MEMORY");
    exec(raw, "PRAGMA journal_mode=MEMORY");
    exec(raw, "PRAGMA max_page_count=" + std::to_string(available / SQLITE_PAGE_BYTES));
    // The pages live in the memdb image already: a small cache is enough.
    exec(raw, "PRAGMA cache_size=" + std::to_string(-SQLITE_CACHE_KIB));
    sqlite3_int64 size_limit = available;
    sqlite3_file_control(raw, "main", SQLITE_FCNTL_SIZE_LIMIT, &size_limit);

    std::string create = "CREATE TABLE params (";
    std::string insert = "INSERT INTO params VALUES (";
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        create += (c ? ", " : "") + quote(table.columns[c]) + (is_number_kind(table.kinds[c]) ? " REAL" : " TEXT");
        insert += c ? ", ?" : "?";
    }
    exec(raw, create + ")");
    exec(raw, "BEGIN");
    Stmt stmt = prepare(raw, insert + ")");
    for (const ExportRow& row : table.rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            const int index = static_cast<int>(c) + 1;
            const ExportValue& value = row[c];
            int rc = SQLITE_OK;
            if (const auto* x = std::get_if<double>(&value)) {
                rc = sqlite3_bind_double(stmt.get(), index, *x);
            } else if (const auto* s = std::get_if<std::string>(&value)) {
                if (is_number_kind(table.kinds[c])) {
                    const double inf = std::numeric_limits<double>::infinity();
                    rc = sqlite3_bind_double(stmt.get(), index, *s == POSITIVE_INFINITY_TEXT ? inf : -inf);
                } else {
                    rc = sqlite3_bind_text(stmt.get(), index, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
                }
            } else {
                rc = sqlite3_bind_null(stmt.get(), index);
            }
            if (rc != SQLITE_OK) throw SqliteFailure(sqlite3_errmsg(raw));
        }
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) throw SqliteFailure(sqlite3_errmsg(raw));
        sqlite3_reset(stmt.get());
    }
    stmt.reset();
    exec(raw, "CREATE INDEX idx_params_time ON params (\"Time_s\")");
    if (!properties.empty()) {
        exec(raw, "CREATE TABLE " + std::string(PROPERTIES_TABLE) + " (name TEXT NOT NULL, value TEXT NOT NULL)");
        Stmt put = prepare(raw, "INSERT INTO " + std::string(PROPERTIES_TABLE) + " VALUES (?, ?)");
        for (const auto& [name, value] : properties) {
            const std::string& checked_name = checked_text(name);
            const std::string& checked_value = checked_text(value);
            if (sqlite3_bind_text(put.get(), 1, checked_name.data(), static_cast<int>(checked_name.size()),
                                  SQLITE_STATIC) != SQLITE_OK ||
                sqlite3_bind_text(put.get(), 2, checked_value.data(), static_cast<int>(checked_value.size()),
                                  SQLITE_STATIC) != SQLITE_OK ||
                sqlite3_step(put.get()) != SQLITE_DONE) {
                throw SqliteFailure(sqlite3_errmsg(raw));
            }
            sqlite3_reset(put.get());
        }
    }
    exec(raw, "COMMIT");

    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(raw, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    std::unique_ptr<unsigned char, decltype(&sqlite3_free)> owned(nullptr, &sqlite3_free);
    if (image == nullptr) {
        image = sqlite3_serialize(raw, "main", &size, 0);
        if (image == nullptr) throw SqliteFailure("serialize");
        owned.reset(image);
    }
    if (size > available) limit(SQLITE_PAIR_BUDGET);
    return std::vector<std::uint8_t>(image, image + size);
}

// ---- Read-back

bool numbers_match(double expected, double actual) {
    if (!std::isfinite(actual)) return false;
    const double scale = std::max(std::fabs(expected), std::fabs(actual));
    return std::fabs(expected - actual) <= std::max(VERIFY_TOLERANCE * scale, VERIFY_TOLERANCE);
}

bool xlsx_cell_matches(const ExportValue& value, bool number_column, const XlsxCell& cell) {
    using T = XlsxCell::Type;
    if (cell.type == T::formula || cell.type == T::error || cell.type == T::truth) return false;
    if (std::holds_alternative<std::monostate>(value)) return cell.type == T::empty;
    if (const auto* x = std::get_if<double>(&value)) return cell.type == T::number && numbers_match(*x, cell.number);
    const std::string& s = std::get<std::string>(value);
    if (number_column) {
        const std::string_view shown = s == POSITIVE_INFINITY_TEXT ? XLSX_POSITIVE_INFINITY : XLSX_NEGATIVE_INFINITY;
        return cell.type == T::text && cell.text == shown;
    }
    if (s.empty()) return cell.type == T::empty || (cell.type == T::text && cell.text.empty());
    return cell.type == T::text && cell.text == s;
}

void verify_workbook(const std::vector<std::uint8_t>& xlsx, const ExportTable& table) {
    // Bounds for reading our own package: what the table can occupy, and one
    // row more, so that an extra row is reported as such.
    const auto cells = static_cast<std::int64_t>((table.rows.size() + 2) * table.columns.size());
    const Limits bounds(LimitOverrides{.cells = std::max<std::int64_t>(cells, 1),
                                       .xml_bytes = std::numeric_limits<std::int64_t>::max() / 2});
    const std::size_t width = table.columns.size();
    std::size_t row_index = 0;  // 0: the header
    try {
        read_xlsx_rows(xlsx, bounds, [&](std::vector<XlsxCell>& row) {
            if (row_index == 0) {
                bool same = row.size() == width;
                for (std::size_t c = 0; same && c < width; ++c) {
                    same = row[c].type == XlsxCell::Type::text && row[c].text == table.columns[c];
                }
                if (!same) format(XLSX_HEADER_MISMATCH);
            } else {
                if (row_index > table.rows.size()) format(XLSX_EXTRA_ROWS);
                if (row.size() > width) format(XLSX_SHAPE_MISMATCH);
                row.resize(width);
                const ExportRow& expected = table.rows[row_index - 1];
                for (std::size_t c = 0; c < width; ++c) {
                    if (!xlsx_cell_matches(expected[c], is_number_kind(table.kinds[c]), row[c])) {
                        format(XLSX_CELL_MISMATCH);
                    }
                }
            }
            ++row_index;
        });
    } catch (const LimitError&) {
        format(XLSX_SHAPE_MISMATCH);
    } catch (const FormatError& e) {
        // Our own differences pass; a package the reader refuses is no pair.
        if (std::string_view(e.what()).starts_with("XLSX ")) throw;
        format(XLSX_SHAPE_MISMATCH);
    }
    if (row_index == 0) format(XLSX_HEADER_MISMATCH);
    if (row_index != table.rows.size() + 1) format(XLSX_SHAPE_MISMATCH);
}

bool sqlite_value_matches(const ExportValue& value, bool number_column, sqlite3_stmt* stmt, int c) {
    const int type = sqlite3_column_type(stmt, c);
    if (number_column) {
        if (std::holds_alternative<std::monostate>(value)) return type == SQLITE_NULL;
        if (type != SQLITE_FLOAT) return false;
        const double actual = sqlite3_column_double(stmt, c);
        if (const auto* x = std::get_if<double>(&value)) return numbers_match(*x, actual);
        const std::string& s = std::get<std::string>(value);
        return std::isinf(actual) && (actual > 0) == (s == POSITIVE_INFINITY_TEXT);
    }
    const std::string* s = std::get_if<std::string>(&value);
    if (type == SQLITE_NULL) return s == nullptr || s->empty();
    if (type != SQLITE_TEXT) return false;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
    const std::string_view actual(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
    return s == nullptr ? actual.empty() : actual == *s;
}

void verify_database(const std::vector<std::uint8_t>& image, const ExportTable& table,
                     const WorkbookProperties* properties = nullptr) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db db(raw);
    if (opened != SQLITE_OK) format(SQLITE_INTEGRITY_MISMATCH);
    // Read-only over the pair's own bytes: nothing is copied or changed.
    auto* data = const_cast<unsigned char*>(image.data());
    const auto size = static_cast<sqlite3_int64>(image.size());
    if (sqlite3_deserialize(raw, "main", data, size, size, SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
        format(SQLITE_INTEGRITY_MISMATCH);
    }
    try {
        Stmt check = prepare(raw, "PRAGMA integrity_check");
        if (sqlite3_step(check.get()) != SQLITE_ROW ||
            std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0))) != "ok") {
            format(SQLITE_INTEGRITY_MISMATCH);
        }
    } catch (const SqliteFailure&) {
        format(SQLITE_INTEGRITY_MISMATCH);
    }
    try {
        std::vector<std::string> names;
        Stmt info = prepare(raw, "SELECT name FROM pragma_table_info('params') ORDER BY cid");
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0)));
        }
        if (names != table.columns) format(SQLITE_HEADER_MISMATCH);
        Stmt index = prepare(raw, "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = 'idx_params_time' "
                                  "AND tbl_name = 'params'");
        if (sqlite3_step(index.get()) != SQLITE_ROW) format(SQLITE_TIME_INDEX_MISSING);

        Stmt rows = prepare(raw, "SELECT * FROM params ORDER BY rowid");
        const std::size_t width = table.columns.size();
        for (const ExportRow& expected : table.rows) {
            if (sqlite3_step(rows.get()) != SQLITE_ROW) format(SQLITE_CELL_MISMATCH);
            for (std::size_t c = 0; c < width; ++c) {
                if (!sqlite_value_matches(expected[c], is_number_kind(table.kinds[c]), rows.get(), static_cast<int>(c))) {
                    format(SQLITE_CELL_MISMATCH);
                }
            }
        }
        if (sqlite3_step(rows.get()) != SQLITE_DONE) format(SQLITE_EXTRA_ROWS);
    } catch (const SqliteFailure&) {
        format(SQLITE_CELL_MISMATCH);
    }
    if (properties == nullptr || properties->empty()) return;
    try {
        WorkbookProperties stored;
        Stmt read = prepare(raw, "SELECT name, value FROM " + std::string(PROPERTIES_TABLE) + " ORDER BY rowid");
        while (sqlite3_step(read.get()) == SQLITE_ROW) {
            if (sqlite3_column_type(read.get(), 0) != SQLITE_TEXT || sqlite3_column_type(read.get(), 1) != SQLITE_TEXT) {
                format(SQLITE_PROPERTIES_MISMATCH);
            }
            stored.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 0)),
                                reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 1)));
        }
        if (stored != *properties) format(SQLITE_PROPERTIES_MISMATCH);
    } catch (const SqliteFailure&) {
        format(SQLITE_PROPERTIES_MISMATCH);
    }
}

}  // namespace

// ---- Validation

std::string xlsx_column_letters(std::size_t number) { return column_letters(number); }
void append_xlsx_inline_text(std::string& out, std::string_view text) { append_inline_text(out, text); }

ExportTable table_from_frame(const phonetic_core::models::DataFrame& frame, const Limits& limits) {
    const std::size_t width = frame.column_count();
    const std::size_t rows = frame.row_count();
    if ((static_cast<std::uint64_t>(rows) + 1) * width > static_cast<std::uint64_t>(limits.cells())) {
        limit(EXPORT_CELL_LIMIT);
    }
    ExportTable table;
    table.rows.assign(rows, ExportRow(width));
    std::size_t c = 0;
    for (const auto& [name, column] : frame.columns()) {
        table.columns.push_back(name);
        if (const auto* numbers = std::get_if<phonetic_core::models::NumericColumn>(&column)) {
            table.kinds.emplace_back(NUMBER_KIND);
            for (std::size_t r = 0; r < rows && r < numbers->size(); ++r) {
                const double x = (*numbers)[r];
                if (std::isnan(x)) continue;
                if (std::isinf(x)) {
                    table.rows[r][c] = std::string(x > 0 ? POSITIVE_INFINITY_TEXT : NEGATIVE_INFINITY_TEXT);
                } else {
                    table.rows[r][c] = x;
                }
            }
        } else {
            const auto& texts = std::get<phonetic_core::models::TextColumn>(column);
            table.kinds.emplace_back(TEXT_KIND);
            for (std::size_t r = 0; r < rows && r < texts.size(); ++r) table.rows[r][c] = texts[r];
        }
        ++c;
    }
    validate_table(table, limits);
    return table;
}

ExportTable analysis_table(const phonetic_core::models::AnalysisResult& result, const Limits& limits) {
    const phonetic_core::models::DataFrame keyed = result.to_dataframe();
    phonetic_core::models::DataFrame labelled;
    for (const auto& [key, column] : keyed.columns()) {
        labelled.set(key == TIME_COLUMN ? key : phonetic_core::parameter_label(key), column);
    }
    if (labelled.column_count() != keyed.column_count()) format(UNIQUE_COLUMNS_REQUIRED);
    return table_from_frame(labelled, limits);
}

// ---- Building

std::string custom_properties_xml(const WorkbookProperties& properties) {
    std::string xml(XML_DECLARATION);
    xml += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\" "
           "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">";
    // Property ids begin at 2; the format identifier is the one every custom
    // property of a document shares.
    int pid = FIRST_CUSTOM_PROPERTY_ID;
    for (const auto& [name, value] : properties) {
        xml += "<property fmtid=\"" + std::string(CUSTOM_PROPERTY_FORMAT) + "\" pid=\"" + std::to_string(pid++) +
               "\" name=\"" + xml_attribute(checked_text(name)) + "\"><vt:lpwstr>" + xml_attribute(checked_text(value)) +
               "</vt:lpwstr></property>";
    }
    xml += "</Properties>";
    return xml;
}

WorkbookProperties acoustic_properties(std::string_view result_schema, std::string_view core_version,
                                       const nlohmann::json& config, std::string_view config_sha256,
                                       std::int64_t channels, std::optional<std::int64_t> audio_channel) {
    WorkbookProperties out{{"result_schema", std::string(result_schema)},
                           {"core_version", std::string(core_version)},
                           {"config_sha256", std::string(config_sha256)},
                           {"audio_channels", std::to_string(channels)}};
    std::string used = audio_channel ? "channel_" + std::to_string(*audio_channel)
                                     : (channels > 1 ? "mean_of_channels" : "mono");
    out.emplace_back("channel_used", std::move(used));
    if (config.is_object() && config.contains("settings") && config["settings"].is_object()) {
        for (const auto& [name, value] : config["settings"].items()) {
            out.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
        }
    }
    if (config.is_object() && config.contains("backend_policy") && config["backend_policy"].is_object() &&
        config["backend_policy"].contains("reaper") && config["backend_policy"]["reaper"].is_string()) {
        out.emplace_back("reaper_policy", config["backend_policy"]["reaper"].get<std::string>());
    }
    return out;
}

std::vector<std::uint8_t> write_workbook(const ExportTable& table, const Limits& limits,
                                         const WorkbookProperties& properties) {
    SheetXml sheet(table, limits.xml_bytes());
    // The worksheet is produced once into memory (bounded by xml_bytes) and
    // stored from there.
    const std::string xml =
        sheet_text(sheet, (table.rows.size() + 1) * table.columns.size() * EXPECTED_CELL_XML_BYTES, limits.xml_bytes());
    if (properties.empty()) {
        return package(
            {
                {"[Content_Types].xml", CONTENT_TYPES},
                {"_rels/.rels", ROOT_RELATIONSHIPS},
                {"docProps/app.xml", APP_PROPERTIES},
                {"xl/workbook.xml", WORKBOOK},
                {"xl/_rels/workbook.xml.rels", WORKBOOK_RELATIONSHIPS},
            },
            "xl/worksheets/sheet1.xml", xml, limits.output_bytes());
    }
    const std::string custom = custom_properties_xml(properties);
    return package(
        {
            {"[Content_Types].xml", CUSTOM_CONTENT_TYPES},
            {"_rels/.rels", CUSTOM_ROOT_RELATIONSHIPS},
            {"docProps/app.xml", APP_PROPERTIES},
            {"docProps/custom.xml", custom},
            {"xl/workbook.xml", WORKBOOK},
            {"xl/_rels/workbook.xml.rels", WORKBOOK_RELATIONSHIPS},
        },
        "xl/worksheets/sheet1.xml", xml, limits.output_bytes());
}

ExportPair build_pair(const ExportTable& table, const Limits& limits, const WorkbookProperties& properties) {
    validate_table(table, limits);
    ExportPair pair;
    pair.xlsx = write_workbook(table, limits, properties);
    const std::int64_t available =
        limits.output_bytes() - static_cast<std::int64_t>(pair.xlsx.size()) - PAIR_FRAMING_BYTES;
    if (available < MIN_SQLITE_PAIR_BYTES) limit(SQLITE_PAIR_BUDGET);
    try {
        pair.sqlite = database_image(table, limits, available, properties);
    } catch (const SqliteFailure&) {
        format(SQLITE_OUTPUT_FAILED);
    }
    pair.columns = table.columns;
    pair.row_count = table.rows.size();
    verify_workbook(pair.xlsx, table);
    verify_database(pair.sqlite, table, &properties);
    return pair;
}

void verify_pair(const ExportPair& pair, const ExportTable& table) {
    verify_workbook(pair.xlsx, table);
    verify_database(pair.sqlite, table);
}

}  // namespace zav_worker::io
