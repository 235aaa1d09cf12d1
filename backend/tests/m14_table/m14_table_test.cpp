// Phonology table import: every format, its bounds and the codes of its
// refusals, on tables built here byte by byte.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "phonetic_core/transcription/phonology/errors.h"
#include "phonetic_core/transcription/phonology/package.h"
#include "zav_worker/m14_table.h"

namespace {

using phonetic_core::transcription::phonology::PackageWriter;
using phonetic_core::transcription::phonology::PhonologyError;
using phonetic_core::transcription::phonology::xml_escape;
using namespace zav_worker;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives the code of a PhonologyError, or "(none)" when the table is accepted. Any other exception
// escapes and fails the test, so damaged input must end in a code of this module's own.
std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const PhonologyError& e) {
        return e.code();
    }
    return "(none)";
}

// A workbook with the given sheets: each a list of rows of cells; a cell
// beginning with "=" is written as a formula.
std::string workbook(const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets,
                     const std::string& dimension = "") {
    PackageWriter zip;
    std::string book = "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
    std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // One string table serves all sheets. Its text and its counter grow together, so the index
    // written into a cell is the position of its <si> entry, also in the second sheet.
    std::string shared;
    std::size_t shared_count = 0;
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        // The same one-based number ties the sheet entry, its relationship and its part's file
        // name together; the reader follows that chain from workbook.xml to the sheet.
        const std::string id = std::to_string(s + 1);
        book += "<sheet name=\"" + xml_escape(sheets[s].first) + "\" sheetId=\"" + id + "\" r:id=\"rId" + id + "\"/>";
        rels += "<Relationship Id=\"rId" + id + "\" Type=\"worksheet\" Target=\"worksheets/sheet" + id + ".xml\"/>";
        std::string xml = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
        // Written as given and not derived from the cells, so a test can declare a sheet wider
        // than what it holds.
        if (!dimension.empty()) xml += "<dimension ref=\"" + dimension + "\"/>";
        xml += "<sheetData>";
        const auto& rows = sheets[s].second;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // The next row still takes its number from its place in the list, so a gap shifts
            // nothing: rows 1 and 3 stay 1 and 3.
            if (rows[r].empty()) continue;  // a gap
            xml += "<row r=\"" + std::to_string(r + 1) + "\">";
            for (std::size_t c = 0; c < rows[r].size(); ++c) {
                // One letter names the column, so a row may have at most 26 cells.
                const std::string ref = std::string(1, char('A' + c)) + std::to_string(r + 1);
                const std::string& v = rows[r][c];
                if (v.empty()) continue;
                // The first character picks the kind of cell: "=" a formula with the cached result
                // 1, "#" a number written as it stands, anything else a shared string. An empty
                // cell was left out above, as a gap in the row.
                if (v[0] == '=')
                    xml += "<c r=\"" + ref + "\"><f>" + xml_escape(v.substr(1)) + "</f><v>1</v></c>";
                else if (v[0] == '#')
                    xml += "<c r=\"" + ref + "\"><v>" + v.substr(1) + "</v></c>";
                else {
                    xml += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(shared_count++) + "</v></c>";
                    shared += "<si><t>" + xml_escape(v) + "</t></si>";
                }
            }
            xml += "</row>";
        }
        xml += "</sheetData></worksheet>";
        zip.add("xl/worksheets/sheet" + id + ".xml", xml);
    }
    // These parts can be added only now, because their text was gathered while the sheets were
    // written.
    zip.add("xl/workbook.xml", book + "</sheets></workbook>");
    zip.add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
    zip.add("xl/sharedStrings.xml",
            "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + shared + "</sst>");
    return zip.finish();
}

// Writes each cell as one paragraph with one run, and an empty paragraph after each table, so that
// two tables in a row stay separate.
std::string word_tables(const std::vector<std::vector<std::vector<std::string>>>& tables) {
    std::string body;
    for (const auto& table : tables) {
        body += "<w:tbl>";
        for (const auto& row : table) {
            body += "<w:tr>";
            for (const auto& cell : row) body += "<w:tc><w:p><w:r><w:t>" + xml_escape(cell) + "</w:t></w:r></w:p></w:tc>";
            body += "</w:tr>";
        }
        body += "</w:tbl><w:p/>";
    }
    PackageWriter zip;
    zip.add("word/document.xml",
            "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body +
                "</w:body></w:document>");
    return zip.finish();
}

std::string gb18030(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    // GB18030 needs at most four bytes for a character and UTF-8 at least one, so four times the
    // input is room enough; the resize below cuts the string to the length ICU reports.
    std::string out(utf8.size() * 4 + 16, '\0');
    const int32_t n = ucnv_convert("GB18030", "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                   static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Returns rows + 1 records, the header included. The syllables repeat every eight rows, and the
// note stands on rows 0, 5, 10 and so on, so the first data row has the syllable tɕi55 and a note.
std::vector<std::vector<std::string>> mandarin_sheet(std::size_t rows) {
    std::vector<std::vector<std::string>> sheet{{"字", "IPA", "注"}};
    const char* syllables[] = {"tɕi55", "tʂʅ55", "tsɿ55", "ma214", "a51", "tɕʰi35", "tʂʰʅ35", "tsʰɿ51"};
    for (std::size_t i = 0; i < rows; ++i) sheet.push_back({"字", syllables[i % 8], i % 5 == 0 ? "白" : ""});
    return sheet;
}

TEST(M14Table, ReadsTheSameTableFromEveryFormat) {
    const auto sheet = mandarin_sheet(300);
    std::string csv;
    for (const auto& row : sheet) csv += row[0] + "," + row[1] + "," + row[2] + "\r\n";
    M14TableOptions gb;
    gb.encoding = "gb18030";
    // The same 301 records in every form. The .docx puts a one-cell table in front, so index 1
    // must be chosen; the .TXT starts with a UTF-8 byte-order mark, has its suffix in capitals and
    // separates its cells by the full-width comma.
    const std::vector<std::tuple<std::string, std::string, M14TableOptions>> inputs{
        {"表.xlsx", workbook({{"Sheet1", sheet}}), {}},
        {"表.docx", word_tables({{{"x"}}, sheet}), [] { M14TableOptions o; o.table_index = 1; return o; }()},
        {"表.csv", csv, {}},
        {"表.csv", gb18030(csv), gb},
        {"表.tsv", [&] { std::string t; for (const auto& r : sheet) t += r[0] + "\t" + r[1] + "\t" + r[2] + "\n"; return t; }(), {}},
        {"表.TXT", "\xEF\xBB\xBF" + [&] { std::string t; for (const auto& r : sheet) t += r[0] + "，" + r[1] + "，" + r[2] + "\n"; return t; }(), [] { M14TableOptions o; o.delimiter = "chinese_comma"; return o; }()},
    };
    for (const auto& [name, data, options] : inputs) {
        SCOPED_TRACE(name + " " + options.encoding);
        const Bytes raw = bytes_of(data);
        if (name == "表.TXT") {
            const M14Loaded loaded = load_v2(raw, name, options);
            EXPECT_EQ(loaded.rows.size(), 300u);
            continue;
        }
        const M14Loaded loaded = load_v2(raw, name, options);
        ASSERT_EQ(loaded.rows.size(), 300u);
        EXPECT_EQ(loaded.rows[0].character, "字");
        EXPECT_EQ(loaded.rows[0].ipa, "tɕi55");
        EXPECT_EQ(loaded.rows[0].note, "白");
        // The header is record 1 and lies before the default start row, so it is reported as
        // skipped and the first syllable comes from row 2. total_rows counts the header as well:
        // 300 + 1.
        EXPECT_EQ(loaded.diagnostics["source_rows"][0], 2);
        EXPECT_EQ(loaded.diagnostics["skipped"][0]["reason"], "数据开始行之前");
        EXPECT_EQ(loaded.diagnostics["total_rows"], 301);
    }
    // GB18030 is not UTF-8.
    EXPECT_EQ(code_of([&] { load_v2(bytes_of(gb18030(csv)), "表.csv", {}); }), "m14_decode_failed");
    // UTF-16 with a byte-order mark, found by "auto".
    std::u16string wide = u"\uFEFF字,ma55\n字,pa33\n";
    // Takes the 16-bit units in the machine's own byte order; the mark in front tells the decoder
    // which order that is. Of the two records the first lies before the default start row, which
    // leaves one.
    std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    EXPECT_EQ(load_v2(bytes_of(utf16), "t.csv", {}).rows.size(), 1u);
}

TEST(M14Table, PreviewSamplesHeadAndRowsFromTheStartRow) {
    M14TableOptions options;
    options.start_row = 100;
    const nlohmann::ordered_json preview = inspect(bytes_of(workbook({{"一", {{"a"}}}, {"二", mandarin_sheet(300)}})),
                                                   "t.xlsx", [&] { auto o = options; o.table_index = 1; return o; }());
    EXPECT_EQ(preview["schema_version"], "m14-table/1");
    EXPECT_EQ(preview["tables"], nlohmann::ordered_json::parse(R"(["一", "二"])"));
    EXPECT_EQ(preview["table_index"], 1);
    EXPECT_EQ(preview["column_count"], 3);
    EXPECT_EQ(preview["total_rows"], 301);
    // The sample is the first 6 rows followed by 18 from the start row: 1 to 6, then 100 to 117,
    // 24 in all. The header stays visible however far down the data begins.
    ASSERT_EQ(preview["sample"].size(), 24u);
    EXPECT_EQ(preview["sample"][5]["row"], 6);
    EXPECT_EQ(preview["sample"][6]["row"], 100);
    EXPECT_EQ(preview["sample"][23]["row"], 117);
    // The docx importer is the second revision's; the preview reads it whatever the revision.
    EXPECT_EQ(inspect(bytes_of(word_tables({{{"a", "b"}}})), "t.docx", {})["tables"][0], "表格 1");
    EXPECT_EQ(code_of([] { load(bytes_of(word_tables({{{"a", "b"}}})), "t.docx"); }), "m14_unsupported_format");
}

TEST(M14Table, RefusesWhatItMustWithItsCode) {
    std::string budget(2'000'001, 'a');
    // Loads under the second revision with default options unless others are given, and returns
    // only the code.
    const auto v2 = [](const std::string& data, const std::string& name, M14TableOptions o = {}) {
        return code_of([&] { load_v2(bytes_of(data), name, o); });
    };
    // Applies one edit to fresh default options, so each refusal below has a single cause.
    const auto with = [](auto f) { M14TableOptions o; f(o); return o; };
    EXPECT_EQ(v2("", "t.csv"), "m14_empty_input");
    EXPECT_EQ(v2(budget, "t.csv"), "m14_input_budget");
    EXPECT_EQ(v2("a,b", "t.pdf"), "m14_unsupported_format");
    EXPECT_EQ(v2("a,b", "csv"), "m14_unsupported_format");
    // The first sheet has no formula, yet the one in sheet B refuses the workbook. This holds for
    // .xlsx; formulas in an .xls are read by their cached results, as tested further down.
    EXPECT_EQ(v2(workbook({{"A", mandarin_sheet(3)}, {"B", {{"x", "=1+1"}}}}), "t.xlsx"), "m14_formula_input");
    EXPECT_EQ(v2(workbook({{"A", mandarin_sheet(3)}}), "t.xlsx", with([](auto& o) { o.table_index = 1; })), "m14_table_index");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.table_index = 1; })), "m14_table_index");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.table_index_valid = false; })), "m14_table_index");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.encoding = "latin-1"; })), "m14_encoding");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.delimiter = "pipe"; })), "m14_delimiter");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.start_row = 0; })), "m14_start_row");
    // The character is read from the first column by default, so the IPA can't be taken from there
    // too. The next case, 65, lies one past the 64 columns allowed.
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.ipa_column = 1; })), "m14_column_selection");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.ipa_column = 65; })), "m14_column_selection");
    // Column 4 doesn't exist in a two-column table and is refused. The default note column 3
    // doesn't exist there either but is let pass, as the 10,000-row table below shows.
    EXPECT_EQ(v2("字,ma55\n字,pa\n", "t.csv", with([](auto& o) { o.note_column = 4; })), "m14_missing_columns");
    EXPECT_EQ(v2("字,ma55\n字,pa\n", "t.csv", with([](auto& o) { o.note_column.reset(); })), "(none)");
    EXPECT_EQ(v2("字\n字\n", "t.csv"), "m14_missing_columns");
    // 64 commas separate 65 cells. In the next case BM is column 2 * 26 + 13 = 65, and the
    // declared range alone is enough, since the sheet itself fills only three columns.
    EXPECT_EQ(v2(std::string(64, ',') + "\n", "t.csv"), "m14_column_budget");
    EXPECT_EQ(v2(workbook({{"A", mandarin_sheet(3)}}, "A1:BM4"), "t.xlsx"), "m14_column_budget");
    EXPECT_EQ(v2("字,\"ma\x01\"\n字,ma\n", "t.csv", with([](auto& o) { o.start_row = 1; })), "m14_invalid_cell");
    // The only record lies before the default start row and would be skipped, yet its cell of 513
    // characters is refused: cells are checked before rows are chosen.
    EXPECT_EQ(v2("字," + std::string(513, 'a') + "\n", "t.csv"), "m14_invalid_cell");
    EXPECT_EQ(v2("字,\"ma\"x\n", "t.csv"), "m14_decode_failed");
    EXPECT_EQ(v2("字,\"ma\n", "t.csv"), "m14_decode_failed");
    // A tone alone and a stress mark alone are both skipped, and a table left without rows is an
    // error, not an empty result.
    EXPECT_EQ(v2("字,55\n字,ˈ\n", "t.csv", with([](auto& o) { o.start_row = 1; })), "m14_no_valid_rows");
    // The opening bytes fit the suffix in these three cases, so the refusal comes from reading the
    // damaged body and not from the format check.
    EXPECT_EQ(v2("PK\x03\x04garbage", "t.xlsx"), "m14_decode_failed");
    EXPECT_EQ(v2("PK\x03\x04garbage", "t.docx"), "m14_decode_failed");
    EXPECT_EQ(v2("\xD0\xCF\x11\xE0 broken", "t.xls"), "m14_decode_failed");
    // An entity-laden document is refused, never expanded.
    PackageWriter bomb;
    bomb.add("word/document.xml", "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><d>&b;</d>");
    EXPECT_EQ(v2(bomb.finish(), "t.docx"), "m14_decode_failed");
    // Too many members.
    PackageWriter many;
    // All members are empty, so nothing would expand; their number alone is refused, under the
    // same code as too much expanded data.
    for (int i = 0; i < 513; ++i) many.add("m" + std::to_string(i), "");
    EXPECT_EQ(v2(many.finish(), "t.xlsx"), "m14_expanded_budget");

    // The leading line feed is an empty record of its own. Without it, the header and 10,000 rows
    // make 10,001 records and pass; with it they make 10,002 and are refused, so empty records
    // count too. The first revision has the same bound, shown with one more real row.
    std::string rows(1, '\n');
    for (int i = 0; i < 10'000; ++i) rows += "字,ma55\n";
    EXPECT_EQ(v2("字,IPA\n" + rows.substr(1), "t.csv"), "(none)");
    EXPECT_EQ(code_of([&] { load(bytes_of("字,IPA\n" + rows.substr(1)), "t.txt"); }), "(none)");
    EXPECT_EQ(v2("字,IPA\n" + rows, "t.csv"), "m14_row_budget");
    EXPECT_EQ(code_of([&] { load(bytes_of("字,IPA\n" + rows.substr(1) + "字,ma55\n"), "t.txt"); }), "m14_row_budget");
}

TEST(M14Table, AZipWhoseHeadersUnderstateAMemberIsRefused) {
    // One member declared as 100 bytes that inflates to 40 MB of zeros.
    const std::string payload(40'000'000, '\0');
    // compressBound leaves enough room for deflate to finish in a single call, which the check for
    // Z_STREAM_END relies on.
    std::string packed(compressBound(static_cast<uLong>(payload.size())), '\0');
    z_stream zs{};
    // The negative window size asks for raw deflate data without zlib's header and checksum, the
    // form in which a zip stores its members.
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    zs.avail_in = static_cast<uInt>(payload.size());
    zs.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    const std::string name = "word/document.xml";
    // Zip fields are stored lowest byte first; u32 writes its lower half and then its upper half.
    const auto u16 = [](std::string& o, unsigned v) { o.push_back(char(v & 0xFF)); o.push_back(char(v >> 8)); };
    const auto u32 = [&](std::string& o, unsigned v) { u16(o, v & 0xFFFF); u16(o, v >> 16); };
    // The checksum is that of the real 40 MB, so the declared size is the only false field.
    const unsigned crc = static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    std::string zip;
    // The local file header: method 8 is deflate, the packed size is true and the unpacked size is
    // given as 100.
    u32(zip, 0x04034b50); u16(zip, 20); u16(zip, 0); u16(zip, 8); u16(zip, 0); u16(zip, 33);
    u32(zip, crc); u32(zip, static_cast<unsigned>(packed.size())); u32(zip, 100);
    u16(zip, static_cast<unsigned>(name.size())); u16(zip, 0);
    zip += name + packed;
    // The directory's offset has to be taken here, before its entry is appended, because the end
    // record below points back to it.
    const unsigned directory = static_cast<unsigned>(zip.size());
    // The directory entry repeats the same 100 bytes, so the two headers agree and comparing them
    // reveals nothing. Its last field, 0, is the offset of the local header at the start of the
    // file.
    u32(zip, 0x02014b50); u16(zip, 20); u16(zip, 20); u16(zip, 0); u16(zip, 8); u16(zip, 0); u16(zip, 33);
    u32(zip, crc); u32(zip, static_cast<unsigned>(packed.size())); u32(zip, 100);
    u16(zip, static_cast<unsigned>(name.size())); u16(zip, 0); u16(zip, 0); u16(zip, 0); u16(zip, 0); u32(zip, 0); u32(zip, 0);
    zip += name;
    const unsigned directory_size = static_cast<unsigned>(zip.size()) - directory;
    u32(zip, 0x06054b50); u16(zip, 0); u16(zip, 0); u16(zip, 1); u16(zip, 1); u32(zip, directory_size); u32(zip, directory); u16(zip, 0);
    // Keeps the case honest: if the archive itself were over the input bound, it would be refused
    // for that and the inflating never reached.
    ASSERT_LT(zip.size(), M14_MAX_INPUT);
    // The refusal has to come from counting the bytes that are really inflated, since no header
    // admits to more than 100.
    EXPECT_EQ(code_of([&] { load_v2(bytes_of(zip), "bomb.docx", {}); }), "m14_expanded_budget");
}

TEST(M14Table, RowsOfTheSecondRevision) {
    const std::string csv =
        "字,IPA\n"
        "一,\"ma55\npa\"\n"      // record 2 spans lines 2 and 3
        "二,ma55 pa33\n"          // 4: several syllables
        "三,ma.pa\n"              // 5
        "四,ma55pa\n"             // 6
        "五,55\n"                 // 7: tone only
        "六,ˈ\n"                  // 8: stress only
        "七,[ma⁵⁵]\n"             // 9
        "八,m?a55\n"              // 10: accepted with a warning
        "\n"                      // 11: empty record
        "九,ma55\n"               // 12
        "九,ma55\n";              // 13: duplicate
    // Rows are numbered by the line on which a record starts, not by counting records. The quoted
    // line break makes 12 records out of 13 lines, so the start row 4 is the third record.
    const M14Loaded loaded = load_v2(bytes_of(csv), "t.csv", [] { M14TableOptions o; o.start_row = 4; return o; }());
    EXPECT_EQ(loaded.diagnostics["source_rows"], nlohmann::ordered_json::parse("[9, 10, 12, 13]"));
    EXPECT_EQ(loaded.diagnostics["total_rows"], 12);
    // The repeated syllable is counted but kept: both 12 and 13 stand among the source rows.
    EXPECT_EQ(loaded.diagnostics["duplicate_rows"], 1);
    EXPECT_EQ(loaded.diagnostics["warnings"][0]["row"], 10);
    const auto& skipped = loaded.diagnostics["skipped"];
    ASSERT_EQ(skipped.size(), 8u);
    EXPECT_EQ(skipped[1]["row"], 2);
    EXPECT_EQ(skipped[2]["reason"], "疑似多个音节，请将每个音节放在独立记录中");
    EXPECT_EQ(skipped[5]["reason"], "只有调值或重音符号，缺少音段");
    EXPECT_EQ(skipped[7]["row"], 11);
    EXPECT_EQ(skipped[7]["reason"], "表头、空行或缺少字头 / IPA");
    EXPECT_EQ(code_of([&] { load_v2(bytes_of(csv), "t.csv", [] { M14TableOptions o; o.start_row = 3; return o; }()); }),
              "m14_start_inside_record");

    // The first revision: lines split at tab, "," or "，" into at most three cells.
    const M14Loaded legacy = load(bytes_of("字\tIPA\n\tpa55\n老（～师）\tku214\t注，又\n"), "t.txt");
    ASSERT_EQ(legacy.rows.size(), 1u);
    // The bracketed part of the character cell is moved to the front of the note. The comma in
    // "注，又" survives because the line is split into three cells at most.
    EXPECT_EQ(legacy.rows[0].note, "～师，注，又");
    EXPECT_EQ(legacy.diagnostics["skipped"][0]["reason"], "首行");
    EXPECT_EQ(legacy.diagnostics["skipped"][1]["reason"], "表头、空行或缺少字/音标");
    // The bad character is in the first line, which this revision skips, and still refuses the
    // table.
    EXPECT_EQ(code_of([] { load(bytes_of("\x01,ma\n字,ma55\n"), "t.csv"); }), "m14_invalid_cell");
}

// A BIFF8 workbook (.xls) of one sheet, byte by byte: its cell records
// between BOF and EOF, with a DIMENSIONS record first when `rows` is given.
namespace xls {

// Appends the lowest `bytes` bytes of v, lowest first, whatever the machine's byte order: put(o,
// 0x0204, 2) gives 04 02. Higher bytes are dropped without notice.
void put(std::string& o, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Every BIFF record is its type, the payload's length and the payload. The length has two bytes,
// so a payload must stay below 65,536 bytes.
std::string record(unsigned type, const std::string& payload) {
    std::string o;
    put(o, type, 2);
    put(o, payload.size(), 2);
    return o + payload;
}
// The start shared by all cell records. Format 0 refers to the single format record that
// workbook() writes among the globals.
std::string cell(unsigned row, unsigned column) {
    std::string o;
    put(o, row, 2);
    put(o, column, 2);
    put(o, 0, 2);  // the cell format
    return o;
}
// A string with a two-byte count: one byte a character when they all fit.
std::string chars(const std::u16string& s) {
    // One character above 0xFF makes the whole piece two bytes a character, and the option byte in
    // front says which form follows.
    const bool wide = std::any_of(s.begin(), s.end(), [](char16_t c) { return c > 0xFF; });
    std::string o(1, wide ? '\x01' : '\x00');
    for (const char16_t c : s) put(o, c, wide ? 2 : 1);
    return o;
}
// The count is in characters, not bytes: "ma55" becomes 04 00, the option byte 00 and four
// letters, seven bytes in all.
std::string string(const std::u16string& s) {
    std::string o;
    put(o, s.size(), 2);
    return o + chars(s);
}
std::string label(unsigned row, unsigned column, const std::u16string& s) { return record(0x0204, cell(row, column) + string(s)); }
// A formula (=1) whose cached result is `result`: 8 bytes as written.
std::string formula(unsigned row, unsigned column, const std::string& result) {
    // After the result come two bytes of flags, four unused ones and the formula's length, 3, with
    // its three bytes. The explicit length there keeps the zero byte at the end of the literal.
    std::string o = cell(row, column) + result;
    put(o, 0, 2);
    put(o, 0, 4);
    put(o, 3, 2);
    return record(0x0006, o + std::string("\x1e\x01\x00", 3));
}
// Copies the double's bits into an integer, so that put() can write them lowest byte first on any
// machine.
std::string number(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    std::string o;
    put(o, bits, 8);
    return o;
}
// Not a number: kind 0 a string (in the STRING record after), 1 a boolean,
// 2 an error, 3 an empty string.
std::string special(unsigned kind, unsigned value = 0) {
    // The two FF bytes at the end mark the result as not a number; the kind is then in byte 0 and
    // a boolean or an error code in byte 2.
    std::string o(8, '\0');
    o[0] = static_cast<char>(kind);
    o[2] = static_cast<char>(value);
    o[6] = o[7] = '\xFF';
    return o;
}
std::string string_result(unsigned row, unsigned column, const std::u16string& s) {
    // The formula says only that its result is a string, so the text has to follow in the very
    // next record.
    return formula(row, column, special(0)) + record(0x0207, string(s));
}

// With `biff5`, the older BIFF5 layout in a "Book" stream (one-byte
// characters in code page 1252; cells as the caller writes them).
std::string workbook(const std::vector<std::string>& cells, std::optional<std::pair<unsigned, unsigned>> size,
                     bool biff5 = false) {
    // Opens the globals (kind 5) and the sheet (kind 0x10). BIFF8 adds eight bytes that BIFF5
    // doesn't have.
    const auto bof = [biff5](unsigned kind) {
        std::string o;
        for (const unsigned v : {biff5 ? 0x0500u : 0x0600u, kind, 0x0DBBu, 0x07CCu}) put(o, v, 2);
        if (!biff5) {
            put(o, 0, 4);
            put(o, 6, 4);
        }
        return record(0x0809, o);
    };
    std::string xf;
    put(xf, 0, 2);
    put(xf, 0, 2);
    // The globals: the code page (1252, or 1200 for UTF-16), a zero flag and the one cell format,
    // which is 20 bytes long in BIFF8 and 16 in BIFF5.
    std::string globals = bof(0x0005) + record(0x0042, biff5 ? "\xE4\x04" : "\xB0\x04") +
                          record(0x0022, std::string(2, '\0')) + record(0x00E0, xf + std::string(biff5 ? 12 : 16, '\0'));
    std::string body = bof(0x0010);
    // The upper bounds are exclusive: {7, 3} covers rows 0 to 6 and columns 0 to 2. Row numbers
    // take four bytes in BIFF8 but two in BIFF5.
    if (size) {
        std::string d;
        put(d, 0, biff5 ? 2 : 4);
        put(d, size->first, biff5 ? 2 : 4);
        put(d, 0, 2);
        put(d, size->second, 2);
        put(d, 0, 2);
        body += record(0x0200, d);
    }
    for (const std::string& c : cells) body += c;
    body += record(0x000A, "");
    std::string sheet_name = biff5 ? std::string("\x01") : std::string("\x01\x00", 2);  // a one-character name, "S"
    sheet_name.push_back('S');
    // The whole record that points to the sheet: a record header of 4, an offset of 4, flags of 2
    // and the name. The size has to be known beforehand, because the offset written into the
    // record lies behind the record itself; the further 4 is the empty EOF record.
    const std::size_t bound_size = 4 + 4 + 2 + sheet_name.size();
    std::string bound;
    put(bound, globals.size() + bound_size + 4, 4);  // the sheet's BOF after the globals' EOF
    bound += std::string(2, '\0') + sheet_name;
    std::string stream = globals + record(0x0085, bound) + record(0x000A, "") + body;
    // At least 4096 bytes, the cutoff given in the header below: a shorter stream would be looked
    // up in the small-sector area, which this file doesn't have. The length is then rounded up to
    // whole sectors of 512 bytes.
    const std::size_t size_bytes = std::max<std::size_t>(stream.size(), 4096);
    stream.resize((size_bytes + 511) / 512 * 512, '\0');
    const std::size_t sectors = stream.size() / 512;
    // Sector 0 holds the allocation table, 1 the directory, 2 on the stream.
    std::string header(512, '\xFF');
    std::memcpy(header.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    std::fill(header.begin() + 8, header.begin() + 68, '\0');
    std::string fields;
    // The container's version and byte-order mark, then the sector sizes as powers of two: 9 for
    // 512 bytes and 6 for small sectors of 64.
    for (const unsigned v : {0x3Eu, 3u, 0xFFFEu, 9u, 6u}) put(fields, v, 2);
    header.replace(24, fields.size(), fields);
    fields.clear();
    // One allocation sector, the directory at sector 1, the cutoff of 4096, no small-sector table
    // and no further allocation list; the last 0 places the allocation table in sector 0. The FF
    // bytes left after it mean unused entries.
    for (const std::uint32_t v : {1u, 1u, 0u, 4096u, 0xFFFFFFFEu, 0u, 0xFFFFFFFEu, 0u, 0u}) put(fields, v, 4);
    header.replace(44, fields.size(), fields);
    std::string fat(512, '\xFF');
    std::string chain;
    put(chain, 0xFFFFFFFDu, 4);
    put(chain, 0xFFFFFFFEu, 4);
    // Entry i names the sector that follows sector i. The stream starts at sector 2, so eight
    // sectors give 3 to 9 and then the end mark. The table has 128 entries, two already taken, so
    // a stream may have at most 126 sectors, 64,512 bytes.
    for (std::size_t s = 0; s < sectors; ++s) put(chain, s + 1 < sectors ? s + 3 : 0xFFFFFFFEu, 4);
    fat.replace(0, chain.size(), chain);
    const auto entry = [](const std::u16string& name, unsigned type, std::uint32_t child, std::uint32_t start,
                          std::uint32_t length) {
        // A directory entry has 128 bytes. The name is stored in two-byte characters and its
        // length counts bytes with the closing zero, so "Workbook" gives 18. Only the low byte of
        // each character is written, which is enough for ASCII names.
        std::string e(128, '\0');
        for (std::size_t i = 0; i < name.size(); ++i) e[2 * i] = static_cast<char>(name[i]);
        if (!name.empty()) e[64] = static_cast<char>(2 * (name.size() + 1));
        e[66] = static_cast<char>(type);
        e[67] = 1;
        std::string links;
        for (const std::uint32_t v : {0xFFFFFFFFu, 0xFFFFFFFFu, child}) put(links, v, 4);
        e.replace(68, links.size(), links);
        links.clear();
        put(links, start, 4);
        put(links, length, 4);
        e.replace(116, links.size(), links);
        return e;
    };
    // The order must match the sector numbers above: the allocation table, the directory, then the
    // stream. Four entries of 128 bytes fill the directory's sector, the last two unused, and the
    // root names entry 1, the stream, as its child.
    return header + fat + entry(u"Root Entry", 5, 1, 0xFFFFFFFE, 0) +
           entry(biff5 ? u"Book" : u"Workbook", 2, 0xFFFFFFFF, 2, static_cast<std::uint32_t>(size_bytes)) +
           entry(u"", 0, 0xFFFFFFFF, 0, 0) + entry(u"", 0, 0xFFFFFFFF, 0, 0) + stream;
}

}  // namespace xls

TEST(M14Table, XlsFormulaCellsReadAsTheirCachedResults) {
    using xls::formula;
    using xls::label;
    using xls::special;
    using xls::string_result;
    // A syllable column made of formulas: strings (one-byte, two-byte and
    // one carried on into a CONTINUE record), and notes that are a whole
    // number, a fraction, booleans, an error and an empty string.
    std::string count;
    xls::put(count, 6, 2);  // six characters: three in the STRING record, three after
    // The first piece is two bytes a character because of ɕ and ʰ, the second one byte. A reader
    // that keeps the first piece's width would garble "i35".
    const std::string continued = formula(4, 1, special(0)) + xls::record(0x0207, count + xls::chars(u"tɕʰ")) +
                                  xls::record(0x003C, xls::chars(u"i35"));  // a fresh option byte: one byte each
    const std::vector<std::string> cells{
        label(0, 0, u"字"), label(0, 1, u"IPA"), label(0, 2, u"注"),
        label(1, 0, u"字"), string_result(1, 1, u"ma55"), formula(1, 2, xls::number(55.0)),
        label(2, 0, u"字"), string_result(2, 1, u"tsʰɿ²¹"), formula(2, 2, xls::number(3.25)),
        label(3, 0, u"字"), string_result(3, 1, u"pa214"), formula(3, 2, special(1, 1)),
        label(4, 0, u"字"), continued, formula(4, 2, special(1, 0)),
        label(5, 0, u"字"), string_result(5, 1, u"a51"), formula(5, 2, special(2, 0x07)),
        label(6, 0, u"字"), string_result(6, 1, u"tʂʅ55"), formula(6, 2, special(3)),
    };
    // Seven rows and three columns are declared, exactly what the cells fill, so each formula lies
    // inside the size.
    const Bytes book = bytes_of(xls::workbook(cells, std::pair{7u, 3u}));
    const TableRead table = read_table(book, "t.xls", {});
    ASSERT_EQ(table.records.size(), 7u);
    // Whole numbers lose their fraction (55, not 55.0), booleans become 1 and 0, and an error
    // reads as an empty cell, just like the empty string.
    const std::vector<std::vector<std::string>> expected{
        {"字", "ma55", "55"}, {"字", "tsʰɿ²¹", "3.25"}, {"字", "pa214", "1"},
        {"字", "tɕʰi35", "0"}, {"字", "a51", ""}, {"字", "tʂʅ55", ""}};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(table.records[i + 1].cells, expected[i]) << i;
    const M14Loaded loaded = load_v2(book, "t.xls", {});
    ASSERT_EQ(loaded.rows.size(), 6u);  // every row, none lost to an empty syllable
    EXPECT_EQ(loaded.rows[1].ipa, "tsʰɿ²¹");
    EXPECT_EQ(loaded.rows[0].note, "55");

    // Outside the declared size a formula damages the workbook; a sheet
    // without a size grows to hold it.
    const std::string outside = xls::workbook({label(0, 0, u"字"), string_result(0, 3, u"ma55")}, std::pair{1u, 3u});
    EXPECT_EQ(code_of([&] { read_table(bytes_of(outside), "t.xls", {}); }), "m14_decode_failed");
    // Only rows 0 and 2 have cells: the empty row between them still counts as a record, and the
    // formula in column 3 widens the table to 4.
    const TableRead grown =
        read_table(bytes_of(xls::workbook({label(0, 0, u"字"), string_result(2, 3, u"ma55")}, std::nullopt)), "t.xls", {});
    ASSERT_EQ(grown.records.size(), 3u);
    EXPECT_EQ(grown.width, 4u);
    EXPECT_EQ(grown.records[2].cells, (std::vector<std::string>{"", "", "", "ma55"}));

    // An older BIFF5 workbook has no formula results of ours to add: it
    // reads as FreeXL reads it, never refused for want of a BIFF8 stream.
    const auto label5 = [](unsigned row, unsigned column, const std::string& text) {
        std::string o = xls::cell(row, column);
        xls::put(o, text.size(), 2);
        return xls::record(0x0204, o + text);
    };
    const TableRead older =
        read_table(bytes_of(xls::workbook({label5(0, 0, "a"), label5(0, 1, "ma55")}, std::pair{1u, 2u}, true)), "t.xls", {});
    ASSERT_EQ(older.records.size(), 1u);
    EXPECT_EQ(older.records[0].cells, (std::vector<std::string>{"a", "ma55"}));
}

}  // namespace
