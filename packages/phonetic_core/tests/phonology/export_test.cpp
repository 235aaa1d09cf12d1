// Configuration checks, export budgets and the content of the three
// documents, read back from the packages with zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <regex>

#include "phonetic_core/transcription/phonology/configuration.h"
#include "phonetic_core/transcription/phonology/presentation.h"

namespace {

using namespace phonetic_core::transcription::phonology;
using Strings = std::vector<std::string>;

// The members of a ZIP package by name (stored or deflated members).
std::map<std::string, std::string> unzip(const std::string& zip) {
    // Walks the local file headers from the front and never reads the central directory. The sizes
    // must therefore stand in the local headers, not in a data descriptor after the member.
    std::map<std::string, std::string> members;
    std::size_t pos = 0;
    const auto u16 = [&](std::size_t at) {
        // The casts to unsigned char come before the shift; a plain char may be signed, and bytes
        // from 0x80 up would then spread sign bits over the result.
        return static_cast<unsigned>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    // A local header has 30 fixed bytes before its name. The central directory starts with another
    // signature, which ends the loop.
    while (pos + 30 <= zip.size() && u32(pos) == 0x04034b50) {
        const unsigned method = u16(pos + 8);
        const unsigned compressed = u32(pos + 18);
        const unsigned size = u32(pos + 22);
        const unsigned name_len = u16(pos + 26);
        const unsigned extra = u16(pos + 28);
        const std::string name = zip.substr(pos + 30, name_len);
        // The data follows both the name and the extra field, and either may have length zero.
        const std::string data = zip.substr(pos + 30 + name_len + extra, compressed);
        // Sized in advance because inflate writes straight into this buffer and cannot grow it.
        std::string out(size, '\0');
        if (method == 0) {
            out = data;
        } else {
            z_stream zs{};
            // Negative window bits select raw deflate: ZIP members carry no zlib header or
            // trailer.
            inflateInit2(&zs, -15);
            // The cast only satisfies zlib's non-const pointer type; inflate reads its input and
            // does not write to it.
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            zs.avail_in = compressed;
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = size;
            // Input and output are both complete, so a single call must reach the end of the
            // stream; any other result means the recorded sizes or the data are wrong.
            EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << name;
            inflateEnd(&zs);
        }
        // The checksum in the header covers the uncompressed bytes, so it is checked after
        // inflating and applies to stored members too.
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(out.data()), size), u32(pos + 14)) << name;
        members[name] = out;
        pos += 30 + name_len + extra + compressed;
    }
    return members;
}

// Restarts one byte after a match, so overlapping matches count as well: "aa" occurs twice in
// "aaa". The needle must not be empty.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The text of every paragraph of a document part, in order.
Strings paragraph_texts(const std::string& xml) {
    Strings out;
    // Matches only runs written with xml:space="preserve". Entities stay escaped in the captured
    // text.
    const std::regex t("<w:t xml:space=\"preserve\">([^<]*)</w:t>");
    // The closing bracket in the search text keeps <w:pPr> from being taken for a paragraph.
    // Paragraphs inside table cells are found too, in document order.
    for (std::size_t at = xml.find("<w:p>"); at != std::string::npos; at = xml.find("<w:p>", at + 1)) {
        const std::string p = xml.substr(at, xml.find("</w:p>", at) - at);
        std::string text;
        // Runs are joined without a separator, so 马 with its subscript note 白 reads as 马白 in the
        // expectations.
        for (auto it = std::sregex_iterator(p.begin(), p.end(), t); it != std::sregex_iterator(); ++it) text += (*it)[1].str();
        out.push_back(text);
    }
    return out;
}

// Compares whole paragraphs, so an expected text also proves that nothing stands before or after
// it.
bool has(const Strings& list, const std::string& item) { return std::find(list.begin(), list.end(), item) != list.end(); }

// Returns the error code of a PhonologyError; "(none)" stands for a call that went through. Other
// exceptions escape to the test.
std::string expect_code(const std::function<void()>& call) {
    try {
        call();
    } catch (const PhonologyError& e) {
        return e.code();
    }
    return "(none)";
}

// The workbench tests find the first font on East Asian text and the third on IPA runs. The size
// is the base from which smaller text is derived: 12 x 0.75 = 9 pt.
const DocumentFonts FONTS{"Noto Serif CJK SC", "Noto Sans", "Doulos SIL", 12.0};

// Shared sample with the cases the layout tests need: the same noted row twice, six rows with tone
// 55, and a syllabic nasal. With the flag false, ŋ̍ becomes an initial with an empty final instead
// of a final after Ø.
PhonologyAnalysisResult mandarin(const PhonologyRules& rules) {
    return rules.analyze({{"资", "tsɿ55", ""},
                          {"知", "tʂʅ55", ""},
                          {"吃", "tʂʰʅ55", ""},
                          {"妈", "ma55", ""},
                          {"麻", "ma35", ""},
                          {"马", "ma214", "白"},
                          {"马", "ma214", "白"},
                          {"骂", "ma51", ""},
                          {"鸡", "tɕi55", ""},
                          {"嗯", "ŋ̍35", ""},
                          {"安", "an55", ""}},
                         /*consonant_only_as_zero_initial=*/false);
}

TEST(PhonologyExport, DefaultConfigurationPassesAndGroupsFinalsByFirstLetter) {
    const PhonologyRules rules;
    const PhonologyAnalysisResult a = rules.analyze(
        {{"安", "an55", ""}, {"阿", "a55", ""}, {"衣", "i55", ""}, {"爷", "ia35", ""}, {"英", "iŋ55", ""},
         {"烟", "ian55", ""}, {"乌", "u55", ""}, {"弯", "uan55", ""}, {"资", "tsɿ55", ""}, {"爱", "ai51", ""},
         {"昂", "aŋ35", ""}});
    const PhonologyConfig config = default_config(a);
    // Finals are grouped by first letter and run from short to long within a group. Length means
    // characters: iŋ comes before ian although both take three bytes in UTF-8.
    EXPECT_EQ(config.final_order, (Strings{"a", "ai", "an", "aŋ", "i", "ia", "iŋ", "ian", "u", "uan", "ɿ"}));
    EXPECT_EQ(config.tone_order, (Strings{"35", "51", "55"}));
    EXPECT_EQ(config.tone_map.size(), 3u);
    // The default configuration changes nothing: the rows stay equal and a tone is named by its
    // own value.
    const Configured c = configure(rules, a, config);
    EXPECT_EQ(c.analysis.rows, a.rows);
    EXPECT_EQ(c.tone_class_map.at("55"), "55");
}

TEST(PhonologyExport, ConfigurationChecksRunInOrder) {
    const PhonologyRules rules;
    const PhonologyAnalysisResult a = mandarin(rules);
    const PhonologyConfig base = default_config(a);

    PhonologyConfig merge = base;
    merge.initial_map = {{"tʂ", "ts"}};
    // The merge removes tʂ from the inventory while initial_order still lists it. The order must
    // match the inventory after merging, so it passes once tʂ is erased.
    EXPECT_EQ(expect_code([&] { configure(rules, a, merge); }), "m14_order_mismatch");
    std::erase(merge.initial_order, "tʂ");
    const Configured merged = configure(rules, a, merge);
    EXPECT_EQ(merged.analysis.rows[1].initial, "ts");
    // Aliases replace whole symbols, so tʂ to ts leaves the aspirated tʂʰ alone.
    EXPECT_EQ(merged.analysis.rows[2].initial, "tʂʰ");

    // Pairs an expected code with one change to a fresh copy of the valid configuration. A symbol
    // mapped to itself already counts as a cycle, and both sides of a mapping must be known
    // symbols. The entry that also empties initial_order has two faults and must report the
    // unknown symbol, which shows that this check runs before the order check.
    const std::vector<std::pair<std::string, std::function<void(PhonologyConfig&)>>> faults{
        {"m14_cyclic_merge", [](PhonologyConfig& c) { c.initial_map = {{"ts", "ts"}}; }},
        {"m14_cyclic_merge", [](PhonologyConfig& c) { c.final_map = {{"a", "an"}, {"an", "a"}}; }},
        {"m14_unknown_symbol", [](PhonologyConfig& c) { c.initial_map = {{"ts", "tsx"}}; }},
        {"m14_unknown_symbol", [](PhonologyConfig& c) { c.final_map = {{"q", "a"}}; }},
        {"m14_unknown_symbol", [](PhonologyConfig& c) { c.initial_map = {{"ts", "tsx"}}, c.initial_order = {}; }},
        {"m14_order_mismatch", [](PhonologyConfig& c) { c.tone_order.pop_back(); }},
        {"m14_order_mismatch", [](PhonologyConfig& c) { c.final_order.push_back("x"); }},
        {"m14_tone_mismatch", [](PhonologyConfig& c) { c.tone_map.pop_back(); }},
        {"m14_tone_mismatch", [](PhonologyConfig& c) { c.tone_map.emplace_back("33", "33"); }},
        {"m14_invalid_tone_name", [](PhonologyConfig& c) { c.tone_map[0].second = std::string(101, 'x'); }},
        {"m14_invalid_tone_name", [](PhonologyConfig& c) { c.tone_map[0].second = "阴\n平"; }},
    };
    for (const auto& [code, fault] : faults) {
        PhonologyConfig config = base;
        fault(config);
        SCOPED_TRACE(code);
        EXPECT_EQ(expect_code([&] { configure(rules, a, config); }), code);
    }

    PhonologyConfig names = base;
    // A name of 100 characters is still accepted, whereas 101 is refused above. A blank name falls
    // back to the tone itself.
    for (auto& [tone, name] : names.tone_map) name = tone == "55" ? "  " : std::string(100, 'x');
    // Surrounding spaces are trimmed. This entry must belong to a tone other than 55, or it would
    // overwrite the blank name checked next.
    names.tone_map[0].second = " 阳平 ";
    const Configured named = configure(rules, a, names);
    EXPECT_EQ(named.tone_class_map.at("55"), "55");
    EXPECT_EQ(named.tone_class_map.at(names.tone_map[0].first), "阳平");
}

TEST(PhonologyExport, BudgetsAreCheckedBeforeRendering) {
    PhonologyRenderer renderer;
    // Cancels at the first question. An analysis within its budgets thus ends in m14_cancelled
    // without rendering anything, while a budget code proves that the budget was checked earlier.
    const CancelCheck stop = [] { return true; };
    // Fills only what the budgets look at; the inventories need not agree with the rows.
    const auto analysis_of = [](std::size_t rows, std::size_t initials, std::size_t finals) {
        PhonologyAnalysisResult a;
        for (std::size_t i = 0; i < rows; ++i) a.rows.push_back({"字", "pa55", "", "p", "a", "55"});
        for (std::size_t i = 0; i < initials; ++i) a.unique_initials.push_back("i" + std::to_string(i));
        for (std::size_t i = 0; i < finals; ++i) a.unique_finals.push_back("f" + std::to_string(i));
        a.unique_tones = {"55"};
        return a;
    };
    const auto run = [&](const PhonologyAnalysisResult& a, const ToneNames& names = {}) {
        return expect_code([&] { export_files(a, names, {}, {}, {}, renderer, stop); });
    };
    // Missing rows are reported even though cancellation is requested.
    EXPECT_EQ(run(analysis_of(0, 1, 1)), "m14_no_valid_rows");
    EXPECT_EQ(run(analysis_of(10'000, 1, 1)), "m14_cancelled");
    EXPECT_EQ(run(analysis_of(10'001, 1, 1)), "m14_output_shape_budget");
    // 100 initials by 200 finals make 20,000 combinations and pass; 201 finals make 20,100 and are
    // refused.
    EXPECT_EQ(run(analysis_of(1, 100, 200)), "m14_cancelled");
    EXPECT_EQ(run(analysis_of(1, 100, 201)), "m14_output_shape_budget");

    // One pair: 1 (character) + note + len("55") + 3.
    for (const auto& [note_chars, code] :
         std::vector<std::pair<std::size_t, std::string>>{{32'761, "m14_cancelled"}, {32'762, "m14_cell_output_budget"}}) {
        // With 32,761 note characters the sum is 1 + 32,761 + 2 + 3 = 32,767, the most an Excel
        // cell can hold; one more is refused.
        PhonologyAnalysisResult a = analysis_of(1, 1, 1);
        std::string note;
        // The character takes three bytes in UTF-8, so a count in bytes would refuse the first
        // case as well.
        for (std::size_t i = 0; i < note_chars; ++i) note += "注";
        a.rows[0].note = note;
        EXPECT_EQ(run(a), code) << note_chars;
    }
    // The label counts by its name.
    PhonologyAnalysisResult a = analysis_of(1, 1, 1);
    a.rows[0].note = std::string(32'761, 'n');
    // 阴平 counts two characters, just like "55", so the sum stays at 32,767. The three characters
    // of 阴平调 bring it to 32,768.
    EXPECT_EQ(run(a, {{"55", "阴平"}}), "m14_cancelled");
    EXPECT_EQ(run(a, {{"55", "阴平调"}}), "m14_cell_output_budget");
}

// Replaces both writers with output of a chosen size, so the byte budget can be tested without
// building real packages. The counter moves only in the matrix writer.
class CountingRenderer : public PhonologyRenderer {
public:
    std::size_t bytes_per_file = 0;
    int calls = 0;
    void _write_word_document(const PhonologyAnalysisResult&, const ToneNames&, std::string& out, std::string_view,
                              const Strings&, const Strings&, const Strings&) const override {
        out.assign(bytes_per_file, 'x');
    }
    void _write_matrix_xlsx(const PhonologyAnalysisResult&, const ToneNames&, std::string& out, const Strings&,
                            const Strings&, const Strings&) override {
        ++calls;
        out.assign(bytes_per_file, 'x');
    }
};

TEST(PhonologyExport, ByteBudgetAndCancellationBetweenFiles) {
    const PhonologyRules rules;
    const PhonologyAnalysisResult a = mandarin(rules);
    CountingRenderer renderer;
    // Three files of 5,333,333 bytes total 15,999,999 and fit. One byte more per file gives
    // 16,000,002, which is over the budget.
    renderer.bytes_per_file = 5'333'333;
    EXPECT_EQ(renderer.calls, 0);
    const ExportedFiles fit = export_files(a, {}, {}, {}, {}, renderer);
    ASSERT_EQ(fit.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fit[i].first, NAMES[i]);
    renderer.bytes_per_file = 5'333'334;
    EXPECT_EQ(expect_code([&] { export_files(a, {}, {}, {}, {}, renderer); }), "m14_output_budget");

    int asked = 0;
    // Answers no once and yes from the second question on. Two questions asked and no matrix call
    // show that the export stopped before reaching the workbook.
    const CancelCheck after_first = [&] { return ++asked >= 2; };
    renderer.bytes_per_file = 10;
    renderer.calls = 0;
    EXPECT_EQ(expect_code([&] { export_files(a, {}, {}, {}, {}, renderer, after_first); }), "m14_cancelled");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(renderer.calls, 0);
}

TEST(PhonologyExport, WordDocumentsHoldTheLayout) {
    const PhonologyRules rules;
    const PhonologyAnalysisResult a = mandarin(rules);
    PhonologyConfig config = default_config(a);
    // Renames one tone only, so named and numeric labels appear side by side in the same document.
    for (auto& [tone, name] : config.tone_map)
        if (tone == "55") name = "阴平";
    const Configured c = configure(rules, a, config);
    PhonologyRenderer plain;
    const ExportedFiles files =
        export_files(c.analysis, c.tone_class_map, config.tone_order, config.initial_order, config.final_order, plain);
    const auto doc = unzip(files[0].second);
    ASSERT_TRUE(doc.count("word/document.xml"));
    ASSERT_TRUE(doc.count("word/styles.xml"));
    ASSERT_TRUE(doc.count("[Content_Types].xml"));
    const std::string& x = doc.at("word/document.xml");
    EXPECT_NE(x.find("<w:pStyle w:val=\"Heading1\"/><w:jc w:val=\"center\"/></w:pPr><w:r><w:t xml:space=\"preserve\">同音字表<"), std::string::npos);
    EXPECT_NE(x.find("（韵母 → 声母）"), std::string::npos);
    for (const char* heading : {"声母统计", "韵母统计", "声调统计"}) EXPECT_NE(x.find(heading), std::string::npos);
    const Strings texts = paragraph_texts(x);
    // Six rows have tone 55, but the cell lists five examples; 安, the sixth, is left out.
    EXPECT_TRUE(has(texts, "55 → 阴平: 资 知 吃 妈 鸡")) << "tone summary cell";
    // The syllabic nasal without final is headed 空韵 in this document.
    EXPECT_TRUE(has(texts, "空韵"));
    EXPECT_TRUE(has(texts, "空韵: 嗯"));
    // 马 with its subscript note 白, twice in the body, once among the examples of m, a and 214.
    const std::string subscript_note =
        "<w:vertAlign w:val=\"subscript\"/></w:rPr><w:t xml:space=\"preserve\">白</w:t>";
    EXPECT_EQ(count(x, subscript_note), 5u);
    // Examples list a repeated entry once, while the body keeps both rows. That gives two notes in
    // the body plus three in the examples, the five counted above.
    EXPECT_TRUE(has(texts, "m: 妈 麻 马白 骂"));
    EXPECT_EQ(count(x, "<w:tblStyle w:val=\"TableGrid\"/>"), 3u);
    // The tables refer to this style by its id, so the package has to define it as well.
    EXPECT_NE(doc.at("word/styles.xml").find("<w:name w:val=\"Table Grid\"/>"), std::string::npos);
    EXPECT_NE(doc.at("word/styles.xml").find("w:eastAsia=\"宋体\""), std::string::npos);
    // Tone groups in the user's order, nothing between a group's last entry and the next label.
    EXPECT_TRUE(has(texts, "m [35]麻[51]骂[阴平]妈[214]马白 马白"));

    const auto other = unzip(files[1].second);
    const Strings other_texts = paragraph_texts(other.at("word/document.xml"));
    EXPECT_TRUE(has(other_texts, "（声母 → 韵母）"));
    // In this document the empty final is headed by a single blank instead of 空韵, so the paragraph
    // for 嗯 starts with a space.
    EXPECT_FALSE(has(other_texts, "空韵"));
    EXPECT_TRUE(has(other_texts, " [35]嗯"));
    EXPECT_NE(other.at("word/document.xml").find("<w:b/><w:sz w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\"> </w:t>"),
              std::string::npos);
    // Identical input gives identical bytes.
    EXPECT_EQ(export_files(c.analysis, c.tone_class_map, config.tone_order, config.initial_order, config.final_order,
                           plain)[0]
                  .second,
              files[0].second);
}

TEST(PhonologyExport, WorkbenchMatrixHasPinnedFontsHeightsAndPrinting) {
    // The renderer checks the IPA font in its constructor, before there is anything to export.
    EXPECT_EQ(expect_code([] { WorkbenchRenderer bad(DocumentFonts{"A", "B", "Charis SIL", 12}); }), "m14_ipa_font");
    const PhonologyRules rules;
    std::vector<PhonologyInputRow> rows{{"妈", "ma55", ""}, {"麻", "ma35", ""}, {"巴", "pa55", "白"}};
    // A hundred equal rows land in one cell, which forces the row for "an" to grow.
    for (int i = 0; i < 100; ++i) rows.push_back({"八", "pan55", ""});
    const PhonologyAnalysisResult a = rules.analyze(rows);
    PhonologyConfig config = default_config(a);
    // Puts 55 before 35, the reverse of the numeric order, so the label positions checked below
    // can only come from the configuration.
    config.tone_order = {"55", "35"};
    config.tone_map = {{"55", "阴平"}, {"35", "阳平"}};
    const Configured c = configure(rules, a, config);
    WorkbenchRenderer renderer(FONTS);
    const ExportedFiles files =
        export_files(c.analysis, c.tone_class_map, config.tone_order, config.initial_order, config.final_order, renderer);
    const auto book = unzip(files[2].second);
    const std::string& sheet = book.at("xl/worksheets/sheet1.xml");
    // Cell B2 is the first one that scrolls: the header row and the label column stay in view.
    EXPECT_NE(sheet.find("topLeftCell=\"B2\""), std::string::npos);
    EXPECT_NE(sheet.find("state=\"frozen\""), std::string::npos);
    EXPECT_NE(sheet.find("<pageSetup paperSize=\"9\" orientation=\"landscape\" fitToWidth=\"1\" fitToHeight=\"0\"/>"),
              std::string::npos);
    EXPECT_NE(sheet.find("<printOptions horizontalCentered=\"1\"/>"), std::string::npos);
    EXPECT_NE(sheet.find("<col min=\"1\" max=\"1\" width=\"18\""), std::string::npos);
    EXPECT_NE(sheet.find("width=\"26\""), std::string::npos);
    // Heights: header 36, the "an" row holds 100 CJK characters plus its label.
    std::map<int, double> heights;
    // Collects row number and height. A row written without a height is missing from the map, and
    // at() then throws and fails the test.
    const std::regex row("<row r=\"(\\d+)\"[^>]* ht=\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), row); it != std::sregex_iterator(); ++it)
        heights[std::stoi((*it)[1])] = std::stod((*it)[2]);
    EXPECT_EQ(heights.at(1), 36.0);
    EXPECT_EQ(heights.at(2), 52.0);  // final a
    // "[阴平]" (2 + 4) and 100 × 八 (200): ⌈206 / 24⌉ = 9 lines.
    EXPECT_NEAR(heights.at(3), 9 * 12 * 1.1, 1e-9);
    const std::string& strings = book.at("xl/sharedStrings.xml");
    // 阴平 before 阳平 though 35 sorts before 55: the user's tone order.
    const std::size_t yin = strings.find("[阴平]");
    const std::size_t yang = strings.find("[阳平]");
    ASSERT_NE(yin, std::string::npos);
    EXPECT_LT(yin, yang);
    EXPECT_NE(strings.find("<t xml:space=\"preserve\"> </t>"), std::string::npos);
    EXPECT_NE(strings.find("<rFont val=\"Noto Serif CJK SC\"/><sz val=\"9\"/><vertAlign val=\"subscript\"/></rPr><t "
                           "xml:space=\"preserve\">白</t>"),
              std::string::npos);
    const std::string& styles = book.at("xl/styles.xml");
    EXPECT_NE(styles.find("<font><b/><sz val=\"9\"/><name val=\"Doulos SIL\"/></font>"), std::string::npos);
    EXPECT_NE(styles.find("rgb=\"FFDCE6F1\""), std::string::npos);

    // Documents: every styled run at 9 pt, IPA runs in Doulos SIL.
    const std::string doc = unzip(files[0].second).at("word/document.xml");
    // Word sizes are in half points, so 18 means 9 pt. Equal counts mean that no run has another
    // size; the space in the second needle keeps w:szCs out of the count.
    EXPECT_EQ(count(doc, "<w:sz w:val=\"18\"/>"), count(doc, "<w:sz "));
    EXPECT_NE(doc.find("<w:rFonts w:ascii=\"Doulos SIL\" w:hAnsi=\"Doulos SIL\" w:eastAsia=\"Noto Serif CJK SC\"/>"),
              std::string::npos);

    WorkbenchRenderer odd(DocumentFonts{"Noto Serif CJK SC", "Noto Sans", "Doulos SIL", 13.0});
    const ExportedFiles thirteen =
        export_files(c.analysis, c.tone_class_map, config.tone_order, config.initial_order, config.final_order, odd);
    const std::string doc13 = unzip(thirteen[1].second).at("word/document.xml");
    // 13 x 0.75 = 9.75 pt would be 19.5 half points. Word takes whole half points, so the size is
    // cut to 19, while the workbook below keeps 9.75.
    EXPECT_EQ(count(doc13, "<w:sz w:val=\"19\"/>"), count(doc13, "<w:sz "));
    EXPECT_NE(unzip(thirteen[2].second).at("xl/styles.xml").find("<sz val=\"9.75\"/>"), std::string::npos);
}

}  // namespace
