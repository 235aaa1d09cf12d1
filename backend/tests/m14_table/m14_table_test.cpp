// Phonology table import: every format, its bounds and the codes of its
// refusals, on tables built here byte by byte.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <zlib.h>

#include <cstring>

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
    std::string shared;
    std::size_t shared_count = 0;
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        const std::string id = std::to_string(s + 1);
        book += "<sheet name=\"" + xml_escape(sheets[s].first) + "\" sheetId=\"" + id + "\" r:id=\"rId" + id + "\"/>";
        rels += "<Relationship Id=\"rId" + id + "\" Type=\"worksheet\" Target=\"worksheets/sheet" + id + ".xml\"/>";
        std::string xml = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
        if (!dimension.empty()) xml += "<dimension ref=\"" + dimension + "\"/>";
        xml += "<sheetData>";
        const auto& rows = sheets[s].second;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (rows[r].empty()) continue;  // a gap
            xml += "<row r=\"" + std::to_string(r + 1) + "\">";
            for (std::size_t c = 0; c < rows[r].size(); ++c) {
                const std::string ref = std::string(1, char('A' + c)) + std::to_string(r + 1);
                const std::string& v = rows[r][c];
                if (v.empty()) continue;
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
    zip.add("xl/workbook.xml", book + "</sheets></workbook>");
    zip.add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
    zip.add("xl/sharedStrings.xml",
            "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + shared + "</sst>");
    return zip.finish();
}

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
    std::string out(utf8.size() * 4 + 16, '\0');
    const int32_t n = ucnv_convert("GB18030", "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                   static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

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
        EXPECT_EQ(loaded.diagnostics["source_rows"][0], 2);
        EXPECT_EQ(loaded.diagnostics["skipped"][0]["reason"], "数据开始行之前");
        EXPECT_EQ(loaded.diagnostics["total_rows"], 301);
    }
    // GB18030 is not UTF-8.
    EXPECT_EQ(code_of([&] { load_v2(bytes_of(gb18030(csv)), "表.csv", {}); }), "m14_decode_failed");
    // UTF-16 with a byte-order mark, found by "auto".
    std::u16string wide = u"\uFEFF字,ma55\n字,pa33\n";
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
    const auto v2 = [](const std::string& data, const std::string& name, M14TableOptions o = {}) {
        return code_of([&] { load_v2(bytes_of(data), name, o); });
    };
    const auto with = [](auto f) { M14TableOptions o; f(o); return o; };
    EXPECT_EQ(v2("", "t.csv"), "m14_empty_input");
    EXPECT_EQ(v2(budget, "t.csv"), "m14_input_budget");
    EXPECT_EQ(v2("a,b", "t.pdf"), "m14_unsupported_format");
    EXPECT_EQ(v2("a,b", "csv"), "m14_unsupported_format");
    EXPECT_EQ(v2(workbook({{"A", mandarin_sheet(3)}, {"B", {{"x", "=1+1"}}}}), "t.xlsx"), "m14_formula_input");
    EXPECT_EQ(v2(workbook({{"A", mandarin_sheet(3)}}), "t.xlsx", with([](auto& o) { o.table_index = 1; })), "m14_table_index");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.table_index = 1; })), "m14_table_index");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.table_index_valid = false; })), "m14_table_index");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.encoding = "latin-1"; })), "m14_encoding");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.delimiter = "pipe"; })), "m14_delimiter");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.start_row = 0; })), "m14_start_row");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.ipa_column = 1; })), "m14_column_selection");
    EXPECT_EQ(v2("字,ma55\n", "t.csv", with([](auto& o) { o.ipa_column = 65; })), "m14_column_selection");
    EXPECT_EQ(v2("字,ma55\n字,pa\n", "t.csv", with([](auto& o) { o.note_column = 4; })), "m14_missing_columns");
    EXPECT_EQ(v2("字,ma55\n字,pa\n", "t.csv", with([](auto& o) { o.note_column.reset(); })), "(none)");
    EXPECT_EQ(v2("字\n字\n", "t.csv"), "m14_missing_columns");
    EXPECT_EQ(v2(std::string(64, ',') + "\n", "t.csv"), "m14_column_budget");
    EXPECT_EQ(v2(workbook({{"A", mandarin_sheet(3)}}, "A1:BM4"), "t.xlsx"), "m14_column_budget");
    EXPECT_EQ(v2("字,\"ma\x01\"\n字,ma\n", "t.csv", with([](auto& o) { o.start_row = 1; })), "m14_invalid_cell");
    EXPECT_EQ(v2("字," + std::string(513, 'a') + "\n", "t.csv"), "m14_invalid_cell");
    EXPECT_EQ(v2("字,\"ma\"x\n", "t.csv"), "m14_decode_failed");
    EXPECT_EQ(v2("字,\"ma\n", "t.csv"), "m14_decode_failed");
    EXPECT_EQ(v2("字,55\n字,ˈ\n", "t.csv", with([](auto& o) { o.start_row = 1; })), "m14_no_valid_rows");
    EXPECT_EQ(v2("PK\x03\x04garbage", "t.xlsx"), "m14_decode_failed");
    EXPECT_EQ(v2("PK\x03\x04garbage", "t.docx"), "m14_decode_failed");
    EXPECT_EQ(v2("\xD0\xCF\x11\xE0 broken", "t.xls"), "m14_decode_failed");
    // An entity-laden document is refused, never expanded.
    PackageWriter bomb;
    bomb.add("word/document.xml", "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><d>&b;</d>");
    EXPECT_EQ(v2(bomb.finish(), "t.docx"), "m14_decode_failed");
    // Too many members.
    PackageWriter many;
    for (int i = 0; i < 513; ++i) many.add("m" + std::to_string(i), "");
    EXPECT_EQ(v2(many.finish(), "t.xlsx"), "m14_expanded_budget");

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
    std::string packed(compressBound(static_cast<uLong>(payload.size())), '\0');
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    zs.avail_in = static_cast<uInt>(payload.size());
    zs.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    const std::string name = "word/document.xml";
    const auto u16 = [](std::string& o, unsigned v) { o.push_back(char(v & 0xFF)); o.push_back(char(v >> 8)); };
    const auto u32 = [&](std::string& o, unsigned v) { u16(o, v & 0xFFFF); u16(o, v >> 16); };
    const unsigned crc = static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    std::string zip;
    u32(zip, 0x04034b50); u16(zip, 20); u16(zip, 0); u16(zip, 8); u16(zip, 0); u16(zip, 33);
    u32(zip, crc); u32(zip, static_cast<unsigned>(packed.size())); u32(zip, 100);
    u16(zip, static_cast<unsigned>(name.size())); u16(zip, 0);
    zip += name + packed;
    const unsigned directory = static_cast<unsigned>(zip.size());
    u32(zip, 0x02014b50); u16(zip, 20); u16(zip, 20); u16(zip, 0); u16(zip, 8); u16(zip, 0); u16(zip, 33);
    u32(zip, crc); u32(zip, static_cast<unsigned>(packed.size())); u32(zip, 100);
    u16(zip, static_cast<unsigned>(name.size())); u16(zip, 0); u16(zip, 0); u16(zip, 0); u16(zip, 0); u32(zip, 0); u32(zip, 0);
    zip += name;
    const unsigned directory_size = static_cast<unsigned>(zip.size()) - directory;
    u32(zip, 0x06054b50); u16(zip, 0); u16(zip, 0); u16(zip, 1); u16(zip, 1); u32(zip, directory_size); u32(zip, directory); u16(zip, 0);
    ASSERT_LT(zip.size(), M14_MAX_INPUT);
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
    const M14Loaded loaded = load_v2(bytes_of(csv), "t.csv", [] { M14TableOptions o; o.start_row = 4; return o; }());
    EXPECT_EQ(loaded.diagnostics["source_rows"], nlohmann::ordered_json::parse("[9, 10, 12, 13]"));
    EXPECT_EQ(loaded.diagnostics["total_rows"], 12);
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
    EXPECT_EQ(legacy.rows[0].note, "～师，注，又");
    EXPECT_EQ(legacy.diagnostics["skipped"][0]["reason"], "首行");
    EXPECT_EQ(legacy.diagnostics["skipped"][1]["reason"], "表头、空行或缺少字/音标");
    EXPECT_EQ(code_of([] { load(bytes_of("\x01,ma\n字,ma55\n"), "t.csv"); }), "m14_invalid_cell");
}

}  // namespace
