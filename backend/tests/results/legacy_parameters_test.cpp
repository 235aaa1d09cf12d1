// Legacy parameter readers: the tables we write read back unchanged, and each
// refusal with a tiny fixture made here.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "results/fixtures.h"
#include "zav_worker/io/legacy_parameters.h"

namespace {

using namespace zav_worker::io;
using results_test::outcome;
using results_test::unzip;
using results_test::zip;

const std::string MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A minimal workbook package whose worksheet's <sheetData> holds `rows`.
std::map<std::string, std::string> workbook_members(const std::string& rows, const std::string& shared = "") {
    std::map<std::string, std::string> m;
    m["[Content_Types].xml"] =
        "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
    m["_rels/.rels"] =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" + REL_NS + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
    m["xl/workbook.xml"] = "<workbook xmlns=\"" + MAIN_NS + "\" xmlns:r=\"" + REL_NS +
                           "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"" + REL_NS + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>";
    if (!shared.empty()) {
        rels += "<Relationship Id=\"rId2\" Type=\"" + REL_NS + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
        m["xl/sharedStrings.xml"] = "<sst xmlns=\"" + MAIN_NS + "\">" + shared + "</sst>";
    }
    m["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
    m["xl/worksheets/sheet1.xml"] = "<worksheet xmlns=\"" + MAIN_NS + "\"><sheetData>" + rows + "</sheetData></worksheet>";
    return m;
}

// A header row "Time_s", "F0" and one data row, as sheet XML.
const std::string GOOD_ROWS =
    "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Time_s</t></is></c><c r=\"B1\" t=\"s\"><v>0</v></c></row>"
    "<row r=\"2\"><c r=\"A2\"><v>0</v></c><c r=\"B2\"><v>1.5</v></c></row>";
const std::string GOOD_SHARED = "<si><t>F0</t></si>";

std::string read_xlsx(const std::map<std::string, std::string>& members, const Limits& limits = Limits()) {
    const auto bytes = zip(members);
    return outcome([&] { read_legacy_parameters(bytes, "old.xlsx", limits); });
}

TEST(LegacyParameters, OurOwnPairReadsBackAsTheSameTable) {
    const ExportTable table = results_test::analysis_like_table(50, 10);
    const ExportPair pair = build_pair(table, Limits());
    // The workbook has one empty cell for an empty text and a null; a plain
    // text column reads it back as null.
    ExportTable shown = table;
    for (auto& row : shown.rows) {
        if (row.back() == ExportValue(std::string())) row.back() = std::monostate{};
    }
    EXPECT_EQ(read_legacy_parameters(pair.xlsx, "RESULT.XLSX"), shown);
    EXPECT_EQ(read_legacy_parameters(pair.sqlite, "result.zav.sqlite"), table);
    EXPECT_EQ(read_legacy_parameters(pair.sqlite, "Result.ZAV.SQLITE3"), table);
    EXPECT_EQ(outcome([&] { read_legacy_parameters(pair.sqlite, "result.sqlite"); }),
              "format:Unsupported parameter format");
    EXPECT_EQ(outcome([&] { read_legacy_parameters(std::vector<std::uint8_t>{}, "a.xlsx"); }),
              "limit:legacy_input_budget");
    EXPECT_EQ(outcome([&] { read_legacy_parameters(pair.xlsx, "a.xlsx", Limits({.input_bytes = std::int64_t{100}})); }),
              "limit:legacy_input_budget");
}

TEST(LegacyParameters, ReadsWorkbooksWrittenByAnotherProgram) {
    // openpyxl writes shared strings, styles and its own package layout.
    results_test::TempDir dir;
    const auto path = dir.path() / "old.xlsx";
    const std::string script =
        "import openpyxl, sys\n"
        "wb = openpyxl.Workbook(); ws = wb.active\n"
        "ws.append(['Time_s', 'F0 - Praat', 'textgrid_words', 'notes'])\n"
        "ws.append([0.0, 101.25, 'ba', 'first'])\n"
        "ws.append([0.005, None, None, None])\n"
        "ws.append([0.01, float('inf'), 'da', 'x'])\n"
        "ws.freeze_panes = 'A2'\n"
        "wb.save(sys.argv[1])\n";
    std::ofstream(dir.path() / "make.py") << script;
    const auto [out, status] =
        results_test::run("/usr/bin/python3 " + (dir.path() / "make.py").string() + " " + path.string());
    ASSERT_EQ(status, 0) << "python3-openpyxl (scripts/packages-test.txt) is needed: " << out;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    const ExportTable table = read_legacy_parameters(bytes, "old.xlsx");
    EXPECT_EQ(table.columns, (std::vector<std::string>{"Time_s", "F0 - Praat", "textgrid_words", "notes"}));
    EXPECT_EQ(table.kinds, (std::vector<std::string>{"number", "number", "text", "text"}));
    EXPECT_EQ(table.rows.size(), 3u);
    EXPECT_EQ(table.rows[0][1], ExportValue(101.25));
    EXPECT_EQ(table.rows[1][2], ExportValue(std::string()));
    EXPECT_EQ(table.rows[1][3], ExportValue(std::monostate{}));
    EXPECT_EQ(table.rows[2][2], ExportValue(std::string("da")));
    EXPECT_EQ(table.rows[2][1], ExportValue(std::monostate{}));  // openpyxl stores an infinity as an empty value
}

TEST(LegacyParameters, WorkbookRefusals) {
    EXPECT_EQ(read_xlsx(workbook_members(GOOD_ROWS, GOOD_SHARED)), "ok");
    struct Case {
        const char* name;
        std::function<void(std::map<std::string, std::string>&)> change;
        std::string expected;
    };
    const auto sheet = [](const std::string& rows) {
        return [rows](std::map<std::string, std::string>& m) {
            m["xl/worksheets/sheet1.xml"] = "<worksheet xmlns=\"" + MAIN_NS + "\"><sheetData>" + rows +
                                            "</sheetData></worksheet>";
        };
    };
    const std::vector<Case> cases{
        {"second worksheet",
         [](auto& m) {
             m["xl/workbook.xml"] = "<workbook xmlns=\"" + MAIN_NS + "\" xmlns:r=\"" + REL_NS +
                                    "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
                                    "<sheet name=\"T\" sheetId=\"2\" r:id=\"rId1\"/></sheets></workbook>";
         },
         "format:Expected one parameter worksheet"},
        {"doctype", [](auto& m) { m["xl/worksheets/sheet1.xml"].insert(0, "<!DOCTYPE x [<!ENTITY e \"e\">]>"); },
         "format:XML entities are unsupported"},
        {"external link part", [](auto& m) { m["xl/externalLinks/externalLink1.xml"] = "<externalLink/>"; },
         "format:External workbook links are unsupported"},
        {"external target",
         [](auto& m) {
             m["xl/_rels/workbook.xml.rels"].insert(m["xl/_rels/workbook.xml.rels"].size() - 16,
                                                    "<Relationship Id=\"rId9\" Type=\"x\" Target=\"http://e/\" "
                                                    "TargetMode = 'External'/>");
         },
         "format:External workbook links are unsupported"},
        {"NUL byte", [](auto& m) { m["docProps/app.xml"] = std::string("<a>\0</a>", 8); },
         "format:Unsupported XML encoding"},
        {"not UTF-8", [](auto& m) { m["docProps/app.xml"] = "<a>\xff</a>"; }, "format:Invalid legacy parameter table"},
        {"broken XML", [](auto& m) { m["docProps/app.xml"] = "<a><b></a>"; }, "format:Invalid legacy parameter table"},
        {"missing sheet", [](auto& m) { m.erase("xl/worksheets/sheet1.xml"); },
         "format:Invalid legacy parameter table"},
        {"formula",
         sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Time_s</t></is></c></row>"
               "<row r=\"2\"><c r=\"A2\"><f>1-1</f><v>0</v></c></row>"),
         "format:Formula or error cell in legacy table"},
        {"error cell",
         sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Time_s</t></is></c></row>"
               "<row r=\"2\"><c r=\"A2\" t=\"e\"><v>#DIV/0!</v></c></row>"),
         "format:Formula or error cell in legacy table"},
        {"cell without reference", sheet("<row r=\"1\"><c t=\"inlineStr\"><is><t>Time_s</t></is></c></row>"),
         "format:Invalid worksheet cell coordinate"},
        {"leading zero row", sheet("<row r=\"1\"><c r=\"A01\"><v>1</v></c></row>"),
         "format:Invalid worksheet cell coordinate"},
        {"column IW", sheet("<row r=\"1\"><c r=\"IW1\"><v>1</v></c></row>"), "limit:legacy_worksheet_extent_budget"},
        {"row past cells", sheet("<row r=\"200001\"/>"), "limit:legacy_worksheet_extent_budget"},
        {"row without index", sheet("<row><c r=\"A1\"><v>1</v></c></row>"), "limit:legacy_worksheet_extent_budget"},
        {"deep nesting", [](auto& m) { m["docProps/app.xml"] = std::string(33 * 3, 'x'); m["docProps/app.xml"] = [] {
             std::string s;
             for (int i = 0; i < 33; ++i) s += "<a>";
             for (int i = 0; i < 33; ++i) s += "</a>";
             return s;
         }(); },
         "limit:legacy_xml_structure_budget"},
        {"empty sheet", sheet(""), "format:Empty parameter worksheet"},
        {"unlabelled column",
         sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Time_s</t></is></c></row>"
               "<row r=\"2\"><c r=\"A2\"><v>0</v></c><c r=\"B2\"><v>1</v></c></row>"),
         "format:Unlabelled parameter column"},
        {"numeric header",
         sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Time_s</t></is></c><c r=\"B1\"><v>3</v></c></row>"),
         "format:Parameter headers must be nonempty text"},
        {"numbers and a word",
         sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Time_s</t></is></c>"
               "<c r=\"B1\" t=\"inlineStr\"><is><t>F0</t></is></c></row>"
               "<row r=\"2\"><c r=\"A2\"><v>0</v></c><c r=\"B2\"><v>1</v></c></row>"
               "<row r=\"3\"><c r=\"A3\"><v>1</v></c><c r=\"B3\" t=\"inlineStr\"><is><t>high</t></is></c></row>"),
         "format:Invalid or excessive spreadsheet text"},
        {"no Time_s",
         sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>time</t></is></c></row>"
               "<row r=\"2\"><c r=\"A2\"><v>0</v></c></row>"),
         "format:Unique columns and Time_s are required"},
    };
    for (const auto& c : cases) {
        auto members = workbook_members(GOOD_ROWS, GOOD_SHARED);
        c.change(members);
        EXPECT_EQ(read_xlsx(members), c.expected) << c.name;
    }

    // An encrypted member.
    const auto encrypted = zip(workbook_members(GOOD_ROWS, GOOD_SHARED), {"xl/worksheets/sheet1.xml"});
    EXPECT_EQ(outcome([&] { read_legacy_parameters(encrypted, "e.xlsx"); }), "format:Encrypted workbook");
    // Not a package at all.
    const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(outcome([&] { read_legacy_parameters(text, "e.xlsx"); }), "format:Invalid legacy parameter table");

    // Bounds: members, uncompressed volume, elements, cells.
    auto many = workbook_members(GOOD_ROWS, GOOD_SHARED);
    for (int i = 0; i < 130; ++i) many["extra/" + std::to_string(i) + ".bin"] = "x";
    EXPECT_EQ(read_xlsx(many), "limit:legacy_xml_budget");
    EXPECT_EQ(read_xlsx(workbook_members(GOOD_ROWS, GOOD_SHARED), Limits({.xml_bytes = std::int64_t{600}})),
              "limit:legacy_xml_budget");
    auto wide = workbook_members(GOOD_ROWS, GOOD_SHARED);
    wide["docProps/app.xml"] = "<a>" + [] {
        std::string s;
        for (int i = 0; i < 10'100; ++i) s += "<b/>";
        return s;
    }() + "</a>";
    EXPECT_EQ(read_xlsx(wide, Limits({.cells = std::int64_t{9}})), "limit:legacy_xml_structure_budget");
    EXPECT_EQ(read_xlsx(workbook_members(GOOD_ROWS, GOOD_SHARED), Limits({.cells = std::int64_t{3}})),
              "limit:legacy_cell_budget");
}

TEST(LegacyParameters, ColumnKindsFollowTheirValues) {
    const std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Time_s</t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>F0</t></is></c><c r=\"C1\" t=\"inlineStr\"><is><t>TEXT_phone</t></is></c>"
        "<c r=\"D1\" t=\"inlineStr\"><is><t>notes</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>0</v></c><c r=\"B2\"><v>1.5</v></c>"
        "<c r=\"C2\" t=\"s\"><v>0</v></c><c r=\"D2\" t=\"inlineStr\"><is><t>_x0041_b</t></is></c></row>"
        "<row r=\"3\"><c r=\"A3\"><v>0.005</v></c></row>"
        "<row r=\"4\"><c r=\"A4\"><v>0.01</v></c><c r=\"B4\" t=\"inlineStr\"><is><t>-INF</t></is></c></row>"
        "<row r=\"5\"><c r=\"A5\"><v>0.015</v></c><c r=\"B5\" t=\"str\"><v>NaN</v></c></row>";
    const auto bytes = zip(workbook_members(rows, "<si><r><t>ph</t></r><r><t>one</t></r><rPh><t>x</t></rPh></si>"));
    const ExportTable table = read_legacy_parameters(bytes, "k.xlsx");
    EXPECT_EQ(table.kinds, (std::vector<std::string>{"number", "number", "text", "text"}));
    EXPECT_EQ(table.rows[0][1], ExportValue(1.5));
    EXPECT_EQ(table.rows[1][1], ExportValue(std::monostate{}));
    EXPECT_EQ(table.rows[2][1], ExportValue(std::string("-Infinity")));
    EXPECT_EQ(table.rows[3][1], ExportValue(std::monostate{}));
    EXPECT_EQ(table.rows[0][2], ExportValue(std::string("phone")));
    EXPECT_EQ(table.rows[1][2], ExportValue(std::string()));  // an annotation's empty cell is the empty text
    EXPECT_EQ(table.rows[0][3], ExportValue(std::string("Ab")));  // spreadsheet escape
    EXPECT_EQ(table.rows[1][3], ExportValue(std::monostate{}));   // other texts keep their nulls
}

TEST(LegacyParameters, SqliteRefusals) {
    const std::string params = "CREATE TABLE params (\"Time_s\" REAL, \"F0\" REAL); "
                               "INSERT INTO params VALUES (0, 1), (0.005, 1e999), (0.01, NULL);";
    const ExportTable table = read_legacy_parameters(results_test::sqlite_image(params), "a.zav.sqlite");
    EXPECT_EQ(table.rows[1][1], ExportValue(std::string("+Infinity")));
    EXPECT_EQ(table.rows[2][1], ExportValue(std::monostate{}));

    const std::vector<std::pair<std::string, std::string>> cases{
        {params + "CREATE VIEW v AS SELECT * FROM params;", "format:Expected ordinary params table only"},
        {params + "CREATE TRIGGER t AFTER INSERT ON params BEGIN SELECT 1; END;",
         "format:Expected ordinary params table only"},
        {params + "CREATE TABLE other (x);", "format:Expected ordinary params table only"},
        {"CREATE TABLE other (x);", "format:Expected ordinary params table only"},
        {"CREATE TABLE params (Time_s REAL, oid REAL);", "format:Generated or shadowing columns are unsupported"},
        {"CREATE TABLE params (Time_s REAL, \"RowID\" REAL);", "format:Generated or shadowing columns are unsupported"},
        {"CREATE TABLE params (Time_s REAL, d REAL GENERATED ALWAYS AS (Time_s * 2));",
         "format:Expected ordinary params table only"},
        {"CREATE TABLE params (Time_s REAL, d REAL AS (Time_s * 2));",
         "format:Generated or shadowing columns are unsupported"},
        {"CREATE TABLE params (Time_s REAL, b BLOB); INSERT INTO params VALUES (0, x'00');",
         "format:Invalid or excessive spreadsheet text"},
        {"CREATE TABLE params (Time_s REAL); CREATE INDEX i ON params (Time_s); INSERT INTO params VALUES (0);", "ok"},
        {"CREATE TABLE params (Time_s REAL);", "format:Empty analysis has no publishable parameter pair"},
    };
    for (const auto& [sql, expected] : cases) {
        const auto image = results_test::sqlite_image(sql);
        EXPECT_EQ(outcome([&] { read_legacy_parameters(image, "a.zav.sqlite3"); }), expected) << sql;
    }

    auto image = results_test::sqlite_image(params);
    EXPECT_EQ(outcome([&] { read_legacy_parameters(image, "a.zav.sqlite", Limits({.cells = std::int64_t{7}})); }),
              "limit:legacy_cell_budget");
    image[0] = 's';
    EXPECT_EQ(outcome([&] { read_legacy_parameters(image, "a.zav.sqlite"); }), "format:Invalid SQLite header");
    std::vector<std::uint8_t> garbage(4096, 0x55);
    std::copy(SQLITE_HEADER.begin(), SQLITE_HEADER.end(), garbage.begin());
    EXPECT_EQ(outcome([&] { read_legacy_parameters(garbage, "a.zav.sqlite"); }),
              "format:Invalid or excessive legacy SQLite");
}

}  // namespace
