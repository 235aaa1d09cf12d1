// The XLSX and SQLite export pair: validation, writing, and read-back by
// readers that share nothing with ours (openpyxl and the sqlite3 program).
#include <gtest/gtest.h>

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "phonetic_core/catalog.h"
#include "results/fixtures.h"
#include "zav_worker/io/parameter_exports.h"

namespace {

using namespace zav_worker::io;
using results_test::analysis_like_table;
using results_test::outcome;

const std::string TESTS_DIR = ZAV_TESTS_DIR;

ExportTable small_table() {
    return ExportTable{{"Time_s", "F0", "text_x"},
                       {"number", "number", "text"},
                       {{0.0, 100.5, std::string("a")}, {0.005, std::monostate{}, std::monostate{}}}};
}

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned value = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(b.at(at + static_cast<std::size_t>(i))) << (8 * i);
    return v;
}

// The ids of every extra field of the package's central and local headers,
// and whether a ZIP64 end record is present.
std::vector<std::uint32_t> extra_field_ids(const std::vector<std::uint8_t>& zip, bool& zip64_end) {
    const std::size_t eocd = zip.size() - 22;
    EXPECT_EQ(le(zip, eocd, 4), 0x06054b50u);
    zip64_end = std::search(zip.begin(), zip.end(), std::begin("PK\x06\x06"), std::end("PK\x06\x06") - 1) != zip.end();
    std::vector<std::uint32_t> ids;
    const auto extras = [&](std::size_t at, std::size_t length) {
        for (std::size_t p = at; p + 4 <= at + length; p += 4 + le(zip, p + 2, 2)) ids.push_back(le(zip, p, 2));
    };
    std::size_t entry = le(zip, eocd + 16, 4);
    for (std::uint32_t i = 0; i < le(zip, eocd + 10, 2); ++i) {
        EXPECT_EQ(le(zip, entry, 4), 0x02014b50u);
        const std::size_t name = le(zip, entry + 28, 2), extra = le(zip, entry + 30, 2), comment = le(zip, entry + 32, 2);
        extras(entry + 46 + name, extra);
        const std::size_t local = le(zip, entry + 42, 4);
        extras(local + 30 + le(zip, local + 26, 2), le(zip, local + 28, 2));
        entry += 46 + name + extra + comment;
    }
    return ids;
}

// The expected openpyxl cell [type, value] of a table value.
nlohmann::json expected_cell(const ExportValue& value, bool number_column) {
    if (std::holds_alternative<std::monostate>(value)) return {"n", nullptr};
    if (const auto* x = std::get_if<double>(&value)) return {"n", *x};
    const std::string& s = std::get<std::string>(value);
    if (number_column) return {"s", s == "+Infinity" ? "inf" : "-inf"};
    if (s.empty()) return {"n", nullptr};
    return {"s", s};
}

TEST(ExportPair, IndependentReadersReadBackEveryCell) {
    const ExportTable table = analysis_like_table(400, 74);
    ASSERT_EQ(table.columns.size(), 77u);
    // With the document properties an analysis's workbook carries, one of
    // them holding markup characters.
    const WorkbookProperties properties{{"min_f0", "60.0"}, {"channel_used", "mean_of_channels"},
                                        {"note", "<a & \"b\" 'c'>"}};
    const ExportPair pair = build_pair(table, Limits(), properties);
    results_test::TempDir dir;
    const auto xlsx = dir.path() / std::string(XLSX_FILE_NAME);
    const auto db = dir.path() / std::string(SQLITE_FILE_NAME);
    results_test::write_file(xlsx, pair.xlsx);
    results_test::write_file(db, pair.sqlite);

    // The workbook through openpyxl: one sheet, no repair warning, header
    // frozen, widths fitted, every cell of the expected type and value.
    const auto [json_text, status] =
        results_test::run("/usr/bin/python3 " + TESTS_DIR + "/results/read_workbook.py " + xlsx.string());
    ASSERT_EQ(status, 0) << "openpyxl (python3-openpyxl, scripts/packages-test.txt) could not read the workbook";
    const auto book = nlohmann::json::parse(json_text);
    EXPECT_EQ(book["sheets"], nlohmann::json::array({"Sheet1"}));
    EXPECT_EQ(book["custom"], (nlohmann::json{{"min_f0", "60.0"}, {"channel_used", "mean_of_channels"},
                                              {"note", "<a & \"b\" 'c'>"}}));
    EXPECT_EQ(book["freeze"], "A2");
    ASSERT_EQ(book["widths"].size(), 77u);
    EXPECT_GE(book["widths"][1].get<double>(), 9.0);  // "P0 (dB)" + padding, at least the default
    const auto& rows = book["rows"];
    ASSERT_EQ(rows.size(), 401u);
    for (std::size_t c = 0; c < 77; ++c) EXPECT_EQ(rows[0][c], nlohmann::json({"s", table.columns[c]}));
    for (std::size_t r = 0; r < 400; ++r) {
        ASSERT_EQ(rows[r + 1].size(), 77u);
        for (std::size_t c = 0; c < 77; ++c) {
            const auto expected = expected_cell(table.rows[r][c], table.kinds[c] == "number");
            ASSERT_EQ(rows[r + 1][c], expected) << "row " << r << " column " << table.columns[c];
        }
    }

    // The database through the sqlite3 program: integrity, the index, the
    // declared types and every value (reals to 17 digits, texts as hex).
    const auto sql = [&](const std::string& query) {
        auto [out, rc] = results_test::run("sqlite3 -batch -noheader -list -separator ',' " + db.string() + " \"" +
                                           query + "\"");
        EXPECT_EQ(rc, 0) << "sqlite3 (scripts/packages-test.txt) failed: " << query;
        return out;
    };
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sql("PRAGMA page_size"), "4096\n");
    EXPECT_EQ(sql("SELECT name FROM sqlite_schema WHERE type='index'"), "idx_params_time\n");
    std::string declared;
    for (std::size_t c = 0; c < 77; ++c) {
        declared += table.columns[c] + (table.kinds[c] == "number" ? ",REAL\n" : ",TEXT\n");
    }
    EXPECT_EQ(sql("SELECT name, type FROM pragma_table_info('params')"), declared);
    std::string select;
    for (std::size_t c = 0; c < 77; ++c) {
        const std::string col = "[" + table.columns[c] + "]";
        select += (c ? " || ',' || " : "") + std::string("CASE typeof(") + col + ") WHEN 'real' THEN 'r' || printf('%!.17g', " +
                  col + ") WHEN 'text' THEN 't' || hex(" + col + ") WHEN 'null' THEN 'n' ELSE 'x' END";
    }
    const std::string out = sql("SELECT " + select + " FROM params ORDER BY rowid");
    std::size_t line_start = 0;
    for (std::size_t r = 0; r < 400; ++r) {
        const std::size_t line_end = out.find('\n', line_start);
        ASSERT_NE(line_end, std::string::npos) << "missing row " << r;
        std::string_view line(out.data() + line_start, line_end - line_start);
        line_start = line_end + 1;
        for (std::size_t c = 0; c < 77; ++c) {
            const std::size_t comma = line.find(',');
            const std::string_view cell = line.substr(0, comma);
            line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
            const ExportValue& value = table.rows[r][c];
            const bool number = table.kinds[c] == "number";
            if (std::holds_alternative<std::monostate>(value)) {
                EXPECT_EQ(cell, "n");
            } else if (number) {
                ASSERT_EQ(cell.substr(0, 1), "r") << r << "," << c;
                const double actual = std::strtod(std::string(cell.substr(1)).c_str(), nullptr);
                if (const auto* x = std::get_if<double>(&value)) {
                    EXPECT_EQ(actual, *x);
                } else {
                    EXPECT_EQ(actual, std::get<std::string>(value) == "+Infinity"
                                          ? std::numeric_limits<double>::infinity()
                                          : -std::numeric_limits<double>::infinity());
                }
            } else {
                ASSERT_EQ(cell.substr(0, 1), "t");
                const auto bytes = hex_bytes(cell.substr(1));
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::get<std::string>(value));
            }
        }
    }
    EXPECT_EQ(line_start, out.size()) << "extra rows";
}

TEST(ExportPair, ValidationRefusesEachBrokenRule) {
    const std::string long_text(MAX_SPREADSHEET_TEXT_CHARS + 1, 'a');
    struct Case {
        const char* name;
        std::function<void(ExportTable&)> change;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"valid", [](ExportTable&) {}, "ok"},
        {"no columns", [](ExportTable& t) { t = ExportTable{}; }, "limit:export_column_limit"},
        {"kinds short", [](ExportTable& t) { t.kinds.pop_back(); }, "limit:export_column_limit"},
        {"no rows", [](ExportTable& t) { t.rows.clear(); }, "format:Empty analysis has no publishable parameter pair"},
        {"case twins", [](ExportTable& t) { t.columns[1] = "TEXT_X"; },
         "format:Unique columns and Time_s are required"},
        {"folded twins", [](ExportTable& t) { t.columns[1] = "straße", t.columns[2] = "STRASSE"; },
         "format:Unique columns and Time_s are required"},
        {"no time", [](ExportTable& t) { t.columns[0] = "time"; }, "format:Unique columns and Time_s are required"},
        {"bad kind", [](ExportTable& t) { t.kinds[1] = "float"; }, "format:Invalid export column kind"},
        {"text time", [](ExportTable& t) { t.kinds[0] = "text"; }, "format:Time_s must be numeric"},
        {"short row", [](ExportTable& t) { t.rows[1].pop_back(); }, "format:Export row width mismatch"},
        {"NaN number", [](ExportTable& t) { t.rows[0][1] = std::nan(""); }, "format:Invalid numeric export value"},
        {"truth number", [](ExportTable& t) { t.rows[0][1] = true; }, "format:Invalid numeric export value"},
        {"word number", [](ExportTable& t) { t.rows[0][1] = std::string("inf"); }, "format:Invalid numeric export value"},
        {"number text", [](ExportTable& t) { t.rows[0][2] = 1.0; }, "format:Invalid or excessive spreadsheet text"},
        {"decreasing time", [](ExportTable& t) { t.rows[1][0] = -0.001; }, "format:Invalid or unsorted Time_s"},
        {"null time", [](ExportTable& t) { t.rows[1][0] = std::monostate{}; }, "format:Invalid or unsorted Time_s"},
        {"equal times", [](ExportTable& t) { t.rows[1][0] = 0.0; }, "ok"},
        {"long text", [&](ExportTable& t) { t.rows[0][2] = long_text; }, "format:Invalid or excessive spreadsheet text"},
        {"control", [](ExportTable& t) { t.rows[0][2] = std::string("a\x01"); },
         "format:Invalid or excessive spreadsheet text"},
        {"surrogate", [](ExportTable& t) { t.rows[0][2] = std::string("\xED\xA0\x80"); },
         "format:Invalid spreadsheet Unicode"},
        {"U+FFFF", [](ExportTable& t) { t.rows[0][2] = std::string("\xEF\xBF\xBF"); },
         "format:Invalid spreadsheet Unicode"},
        {"bad name", [](ExportTable& t) { t.columns[1] = "F\x02"; }, "format:Invalid or excessive spreadsheet text"},
    };
    for (const auto& c : cases) {
        ExportTable table = small_table();
        c.change(table);
        EXPECT_EQ(outcome([&] { validate_table(table, Limits()); }), c.expected) << c.name;
    }
    // The bounds: cells (rows + 1) x columns, and the text volume.
    const ExportTable table = small_table();
    EXPECT_EQ(outcome([&] { validate_table(table, Limits({.cells = std::int64_t{8}})); }), "limit:export_cell_limit");
    EXPECT_EQ(outcome([&] { validate_table(table, Limits({.cells = std::int64_t{9}})); }), "ok");
    // "Time_s" + "F0" + "text_x" + "a" = 15 bytes.
    EXPECT_EQ(outcome([&] { validate_table(table, Limits({.text_bytes = std::int64_t{14}})); }),
              "limit:export_text_limit");
    EXPECT_EQ(outcome([&] { validate_table(table, Limits({.text_bytes = std::int64_t{15}})); }), "ok");
}

TEST(ExportPair, JsonTablesAreCheckedForShape) {
    using nlohmann::json;
    const auto from = [](const json& value) { return outcome([&] { table_from_json(value); }); };
    EXPECT_EQ(from(json::array()), "format:Invalid export table");
    EXPECT_EQ(from(json{{"columns", json::array()}, {"kinds", json::array()}}), "format:Invalid export table");
    EXPECT_EQ(from(json{{"columns", json::array()}, {"kinds", json::array()}, {"rows", json::array()}, {"x", 1}}),
              "format:Invalid export table");
    EXPECT_EQ(from(json{{"columns", "Time_s"}, {"kinds", json::array()}, {"rows", json::array()}}),
              "format:Invalid export vectors");
    EXPECT_EQ(from(json{{"columns", {"Time_s"}}, {"kinds", {"number"}}, {"rows", {1.0}}}),
              "format:Export row width mismatch");
    const ExportTable table = small_table();
    EXPECT_EQ(table_from_json(table_to_json(table)), table);
}

TEST(ExportPair, SmallCasesVerifyAndBoundsHold) {
    // One row: Time_s and a null text -> empty cell / NULL.
    const ExportTable one{{"Time_s", "text_x"}, {"number", "text"}, {{0.0, std::monostate{}}}};
    const ExportPair pair = build_pair(one, Limits());
    EXPECT_EQ(pair.row_count, 1u);
    EXPECT_EQ(pair.columns, one.columns);
    EXPECT_EQ(std::string(pair.sqlite.begin(), pair.sqlite.begin() + 15), "SQLite format 3");

    // A plain deflated package: no ZIP64 record or extra field anywhere.
    bool zip64_end = true;
    const auto ids = extra_field_ids(build_pair(results_test::analysis_like_table(2000, 70), Limits()).xlsx, zip64_end);
    EXPECT_FALSE(zip64_end);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x0001u), 0);

    // The same table gives the same bytes (no time stamps).
    EXPECT_EQ(build_pair(one, Limits()).xlsx, pair.xlsx);

    // A tampered table no longer verifies against the files.
    ExportTable other = small_table();
    const ExportPair good = build_pair(other, Limits());
    other.rows[0][1] = 100.5000001;
    EXPECT_EQ(outcome([&] { verify_pair(good, other); }), "format:XLSX cell mismatch");
    ExportTable longer = small_table();
    longer.rows.push_back({0.01, 1.0, std::string("b")});
    EXPECT_EQ(outcome([&] { verify_pair(good, longer); }), "format:XLSX shape mismatch");
    ExportTable shorter = small_table();
    shorter.rows.pop_back();
    EXPECT_EQ(outcome([&] { verify_pair(good, shorter); }), "format:XLSX extra rows");
    ExportTable renamed = small_table();
    renamed.columns[1] = "F1";
    EXPECT_EQ(outcome([&] { verify_pair(good, renamed); }), "format:XLSX header mismatch");
    ExportPair swapped = good;
    swapped.xlsx = build_pair(small_table(), Limits()).xlsx;
    swapped.sqlite = build_pair(one, Limits()).sqlite;
    EXPECT_EQ(outcome([&] { verify_pair(swapped, small_table()); }), "format:SQLite header mismatch");

    // Room left for the database below three pages: refused before any database.
    const auto workbook = write_workbook(small_table(), Limits()).size();
    const auto tight = static_cast<std::int64_t>(workbook) + PAIR_FRAMING_BYTES + MIN_SQLITE_PAIR_BYTES - 1;
    EXPECT_EQ(outcome([&] { build_pair(small_table(), Limits({.output_bytes = tight})); }),
              "limit:sqlite_pair_budget_exceeded");
    // A database that outgrows what is left.
    EXPECT_EQ(outcome([&] { build_pair(analysis_like_table(400, 20), Limits({.output_bytes = std::int64_t{80'000}})); }),
              "limit:sqlite_pair_budget_exceeded");
    EXPECT_EQ(outcome([&] { build_pair(small_table(), Limits({.output_bytes = std::int64_t{500}})); }),
              "limit:output_bytes_exceeded");
    EXPECT_EQ(outcome([&] { build_pair(small_table(), Limits({.xml_bytes = std::int64_t{900}})); }),
              "limit:output_bytes_exceeded");
}

TEST(ExportPair, AnalysisTablesCarryCatalogueLabels) {
    phonetic_core::models::AnalysisResult result;
    result.time_axis = {0.0, 0.005, 0.01};
    result.f0_praat = std::vector<double>{100.0, std::nan(""), std::numeric_limits<double>::infinity()};
    result.parameters.set("H1H2c_pF0", {1.0, 2.0, 3.0});
    result.textgrid_data.set("text_phone", {"a", "", "b"});
    const ExportTable table = analysis_table(result, Limits());
    EXPECT_EQ(table.columns, (std::vector<std::string>{"Time_s", phonetic_core::parameter_label("pF0"),
                                                       phonetic_core::parameter_label("H1H2c_pF0"),
                                                       phonetic_core::parameter_label("text_phone")}));
    EXPECT_NE(table.columns[1], "pF0");
    EXPECT_EQ(table.kinds, (std::vector<std::string>{"number", "number", "number", "text"}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(table.rows[1][1]));
    EXPECT_EQ(std::get<std::string>(table.rows[2][1]), "+Infinity");
    EXPECT_EQ(build_pair(table, Limits()).row_count, 3u);
    EXPECT_EQ(outcome([&] { analysis_table(result, Limits({.cells = std::int64_t{15}})); }), "limit:export_cell_limit");
}

}  // namespace
