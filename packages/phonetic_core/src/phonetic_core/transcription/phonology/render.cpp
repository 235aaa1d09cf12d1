#include "phonetic_core/transcription/phonology/render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "phonetic_core/transcription/phonology/package.h"

namespace phonetic_core::transcription::phonology {
namespace {

constexpr std::string_view CJK_FONT = "宋体";
constexpr std::string_view OTHER_FONT = "Times New Roman";
constexpr double BODY_PT = 12.0;
constexpr double LABEL_PT = 11.0;
constexpr double MATRIX_PT = 11.0;

constexpr std::string_view XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view S_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view CT_NS = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view REL_OFFICE_DOCUMENT =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

std::string number(double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

std::string column_letters(std::size_t column) {  // 1-based
    std::string s;
    while (column > 0) {
        const std::size_t r = (column - 1) % 26;
        s.insert(s.begin(), static_cast<char>('A' + r));
        column = (column - 1) / 26;
    }
    return s;
}

// ---- Word ------------------------------------------------------------------

struct WordParagraph {
    std::string style;  // paragraph style id, empty for Normal
    bool centred = false;
    std::vector<WordRun> runs;
};

void write_run(std::string& x, const WordRun& run) {
    x += "<w:r>";
    if (run.styled) {
        x += "<w:rPr><w:rFonts w:ascii=\"" + xml_escape(run.font) + "\" w:hAnsi=\"" + xml_escape(run.font) +
             "\" w:eastAsia=\"" + xml_escape(run.east_asia) + "\"/>";
        if (run.bold) x += "<w:b/>";
        x += "<w:sz w:val=\"" + std::to_string(run.half_points) + "\"/>";
        if (run.subscript) x += "<w:vertAlign w:val=\"subscript\"/>";
        x += "</w:rPr>";
    }
    x += "<w:t xml:space=\"preserve\">" + xml_escape(run.text) + "</w:t></w:r>";
}

void write_paragraph(std::string& x, const WordParagraph& p) {
    x += "<w:p>";
    if (!p.style.empty() || p.centred) {
        x += "<w:pPr>";
        if (!p.style.empty()) x += "<w:pStyle w:val=\"" + p.style + "\"/>";
        if (p.centred) x += "<w:jc w:val=\"center\"/>";
        x += "</w:pPr>";
    }
    for (const WordRun& run : p.runs) write_run(x, run);
    x += "</w:p>";
}

// A4 text width at the margins below, split in two columns.
constexpr int TEXT_WIDTH_TWIPS = 8306;

void write_two_column_table(std::string& x, const std::vector<std::vector<WordRun>>& cells) {
    const std::size_t n = cells.size();
    if (n == 0) return;
    const std::size_t rows = (n + 1) / 2;
    const int column = TEXT_WIDTH_TWIPS / 2;
    x += "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"0\" w:type=\"auto\"/>"
         "<w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"1\" w:lastColumn=\"0\" "
         "w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>";
    x += "<w:gridCol w:w=\"" + std::to_string(column) + "\"/><w:gridCol w:w=\"" + std::to_string(column) + "\"/>";
    x += "</w:tblGrid>";
    for (std::size_t r = 0; r < rows; ++r) {
        x += "<w:tr>";
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t k = c * rows + r;
            x += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(column) + "\" w:type=\"dxa\"/></w:tcPr>";
            WordParagraph p;
            if (k < n) p.runs = cells[k];
            write_paragraph(x, p);
            x += "</w:tc>";
        }
        x += "</w:tr>";
    }
    x += "</w:tbl>";
}

std::string word_styles(const WordBaseStyle& base) {
    std::string x(XML_HEAD);
    const std::string fonts = "<w:rFonts w:ascii=\"" + xml_escape(base.font) + "\" w:hAnsi=\"" + xml_escape(base.font) +
                              "\" w:eastAsia=\"" + xml_escape(base.east_asia) + "\" w:cs=\"" + xml_escape(base.font) +
                              "\"/>";
    x += "<w:styles xmlns:w=\"" + std::string(W_NS) + "\">";
    x += "<w:docDefaults><w:rPrDefault><w:rPr>" + fonts +
         "<w:sz w:val=\"24\"/><w:lang w:val=\"en-US\" w:eastAsia=\"zh-CN\"/></w:rPr></w:rPrDefault>"
         "<w:pPrDefault/></w:docDefaults>";
    x += "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
         "<w:rPr>" + fonts + "<w:sz w:val=\"" + std::to_string(base.half_points) + "\"/></w:rPr></w:style>";
    const int heading_sizes[3] = {32, 28, 26};
    for (int level = 1; level <= 3; ++level) {
        const std::string id = "Heading" + std::to_string(level);
        x += "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"heading " +
             std::to_string(level) +
             "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/>"
             "<w:pPr><w:keepNext/><w:spacing w:before=\"240\" w:after=\"120\"/><w:outlineLvl w:val=\"" +
             std::to_string(level - 1) + "\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"" +
             std::to_string(heading_sizes[level - 1]) + "\"/></w:rPr></w:style>";
    }
    x += "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/>"
         "<w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar><w:top w:w=\"0\" w:type=\"dxa\"/>"
         "<w:left w:w=\"108\" w:type=\"dxa\"/><w:bottom w:w=\"0\" w:type=\"dxa\"/><w:right w:w=\"108\" "
         "w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>";
    x += "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/>"
         "<w:basedOn w:val=\"TableNormal\"/><w:tblPr><w:tblBorders>";
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
        x += std::string("<w:") + side + " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>";
    x += "</w:tblBorders></w:tblPr></w:style></w:styles>";
    return x;
}

std::string word_package(const std::string& body, const WordBaseStyle& base) {
    PackageWriter zip;
    zip.add("[Content_Types].xml",
            std::string(XML_HEAD) + "<Types xmlns=\"" + std::string(CT_NS) +
                "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Override PartName=\"/word/document.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                "<Override PartName=\"/word/styles.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/></Types>");
    zip.add("_rels/.rels", std::string(XML_HEAD) + "<Relationships xmlns=\"" + std::string(PKG_REL_NS) +
                               "\"><Relationship Id=\"rId1\" Type=\"" + std::string(REL_OFFICE_DOCUMENT) +
                               "\" Target=\"word/document.xml\"/></Relationships>");
    zip.add("word/_rels/document.xml.rels",
            std::string(XML_HEAD) + "<Relationships xmlns=\"" + std::string(PKG_REL_NS) +
                "\"><Relationship Id=\"rId1\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                "Target=\"styles.xml\"/></Relationships>");
    zip.add("word/document.xml", body);
    zip.add("word/styles.xml", word_styles(base));
    return zip.finish();
}

// ---- Excel -----------------------------------------------------------------

class SharedStrings {
public:
    std::size_t plain(const std::string& text) { return intern("<si><t xml:space=\"preserve\">" + xml_escape(text) + "</t></si>"); }
    std::size_t rich(const std::vector<XlsxRun>& runs) {
        std::string x = "<si>";
        for (const XlsxRun& run : runs) {
            x += "<r><rPr><rFont val=\"" + xml_escape(run.font) + "\"/><sz val=\"" + number(run.size) + "\"/>";
            if (run.subscript) x += "<vertAlign val=\"subscript\"/>";
            x += "</rPr><t xml:space=\"preserve\">" + xml_escape(run.text) + "</t></r>";
        }
        x += "</si>";
        return intern(std::move(x));
    }
    std::string xml() const {
        std::string x(XML_HEAD);
        x += "<sst xmlns=\"" + std::string(S_NS) + "\" count=\"" + std::to_string(uses_) + "\" uniqueCount=\"" +
             std::to_string(items_.size()) + "\">";
        for (const std::string& item : items_) x += item;
        x += "</sst>";
        return x;
    }

private:
    std::size_t intern(std::string item) {
        ++uses_;
        auto [it, inserted] = index_.emplace(item, items_.size());
        if (inserted) items_.push_back(std::move(item));
        return it->second;
    }
    std::vector<std::string> items_;
    std::map<std::string, std::size_t> index_;
    std::size_t uses_ = 0;
};

enum XlsxStyle { STYLE_DEFAULT = 0, STYLE_HEADER = 1, STYLE_CORNER = 2, STYLE_BODY = 3 };

std::string xlsx_styles(const XlsxCellFonts& fonts) {
    const std::string sz = number(fonts.size);
    std::string x(XML_HEAD);
    x += "<styleSheet xmlns=\"" + std::string(S_NS) + "\">";
    x += "<fonts count=\"4\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>";
    x += "<font><b/><sz val=\"" + sz + "\"/><name val=\"" + xml_escape(fonts.header) + "\"/></font>";
    x += "<font><b/><sz val=\"" + sz + "\"/><name val=\"" + xml_escape(fonts.corner) + "\"/></font>";
    x += "<font><sz val=\"" + sz + "\"/><name val=\"" + xml_escape(fonts.body) + "\"/></font></fonts>";
    x += "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
         "patternType=\"gray125\"/></fill><fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFDCE6F1\"/>"
         "<bgColor indexed=\"64\"/></patternFill></fill></fills>";
    x += "<borders count=\"2\"><border><left/><right/><top/><bottom/><diagonal/></border><border>";
    for (const char* side : {"left", "right", "top", "bottom"})
        x += std::string("<") + side + " style=\"thin\"><color rgb=\"FFBFBFBF\"/></" + side + ">";
    x += "<diagonal/></border></borders>";
    x += "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>";
    x += "<cellXfs count=\"4\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
    for (int font : {1, 2})
        x += "<xf numFmtId=\"0\" fontId=\"" + std::to_string(font) +
             "\" fillId=\"2\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" "
             "applyAlignment=\"1\"><alignment horizontal=\"center\" vertical=\"center\"/></xf>";
    x += "<xf numFmtId=\"0\" fontId=\"3\" fillId=\"0\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" applyBorder=\"1\" "
         "applyAlignment=\"1\"><alignment horizontal=\"left\" vertical=\"top\" wrapText=\"1\"/></xf></cellXfs>";
    x += "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";
    return x;
}

std::string runs_text(const std::vector<XlsxRun>& runs) {
    std::string s;
    for (const XlsxRun& r : runs) s += r.text;
    return s;
}

}  // namespace

std::size_t weighted_length(std::string_view text) {
    std::size_t n = 0;
    for (char32_t c : to_text(text)) n += is_cjk(c) ? 2 : 1;
    return n;
}

PhonologyRenderer::PhonologyRenderer(std::string_view computation_revision) : PhonologyRules(computation_revision) {}

bool PhonologyRenderer::_contains_cjk(std::string_view text) { return contains_cjk(to_text(text)); }

std::vector<std::pair<std::string, bool>> PhonologyRenderer::script_runs(std::string_view text) {
    std::vector<std::pair<std::string, bool>> runs;
    Text current;
    bool cjk = false;
    for (char32_t c : to_text(text)) {
        const bool k = is_cjk(c);
        if (!current.empty() && k != cjk) {
            runs.emplace_back(to_utf8(current), cjk);
            current.clear();
        }
        if (current.empty()) cjk = k;
        current.push_back(c);
    }
    if (!current.empty()) runs.emplace_back(to_utf8(current), cjk);
    return runs;
}

std::vector<std::string> PhonologyRenderer::_ordered_tone_labels(const std::vector<std::string>& labels,
                                                                 const std::vector<std::string>& ordered_tones,
                                                                 const ToneNames& tone_class_map) {
    const std::set<std::string> present(labels.begin(), labels.end());
    std::set<std::string> taken;
    std::vector<std::string> out;
    for (const std::string& value : ordered_tones) {
        const std::string label = tone_label(tone_class_map, value);
        if (present.count(label) != 0 && taken.insert(label).second) out.push_back(label);
    }
    std::vector<std::string> rest;
    for (const std::string& label : present)
        if (taken.count(label) == 0) rest.push_back(label);
    for (std::string& label : _sort_tones(std::move(rest))) out.push_back(std::move(label));
    return out;
}

WordBaseStyle PhonologyRenderer::_setup_word_document_styles() const {
    return {std::string(OTHER_FONT), std::string(CJK_FONT), static_cast<int>(BODY_PT * 2)};
}

WordRun PhonologyRenderer::_apply_word_run_style(std::string text, double size_pt, bool bold, bool subscript,
                                                 bool cjk) const {
    WordRun run;
    run.text = std::move(text);
    run.font = std::string(cjk ? CJK_FONT : OTHER_FONT);
    run.east_asia = std::string(CJK_FONT);
    run.half_points = static_cast<int>(std::floor(size_pt * 2.0));
    run.bold = bold;
    run.subscript = subscript;
    return run;
}

void PhonologyRenderer::append_mixed_runs(std::vector<WordRun>& runs, std::string_view text, double size_pt, bool bold,
                                          bool subscript) const {
    for (auto& [piece, cjk] : script_runs(text)) runs.push_back(_apply_word_run_style(piece, size_pt, bold, subscript, cjk));
}

void PhonologyRenderer::append_entry(std::vector<WordRun>& runs, const ParsedPhonologyRow& row, double size_pt) const {
    append_mixed_runs(runs, row.character, size_pt, false, false);
    if (!row.note.empty()) append_mixed_runs(runs, row.note, size_pt, false, true);
}

void PhonologyRenderer::_write_word_document(const PhonologyAnalysisResult& analysis, const ToneNames& tone_class_map,
                                             std::string& out, std::string_view mode,
                                             const std::vector<std::string>& ordered_initials,
                                             const std::vector<std::string>& ordered_finals,
                                             const std::vector<std::string>& ordered_tones) const {
    const bool final_first = mode == MODE_FINAL_INITIAL;
    const WordBaseStyle base = _setup_word_document_styles();
    std::string x(XML_HEAD);
    x += "<w:document xmlns:w=\"" + std::string(W_NS) + "\" xmlns:r=\"" + std::string(R_NS) + "\"><w:body>";
    const auto heading = [&](int level, const std::string& text, bool styled) {
        WordParagraph p{"Heading" + std::to_string(level), true, {}};
        if (styled) {
            p.runs.push_back(_apply_word_run_style(text, BODY_PT, true, false, false));
        } else {
            WordRun run;
            run.text = text;
            run.styled = false;
            p.runs.push_back(run);
        }
        write_paragraph(x, p);
    };
    heading(1, "同音字表", false);
    {
        WordParagraph p{"", true, {}};
        p.runs.push_back(_apply_word_run_style(final_first ? "（韵母 → 声母）" : "（声母 → 韵母）", LABEL_PT, true,
                                               false, false));
        write_paragraph(x, p);
    }

    // Summary sections: labelled entries with at most five examples each.
    const auto examples = [&](auto matches) {
        std::vector<const ParsedPhonologyRow*> picked;
        std::set<std::pair<std::string, std::string>> seen;
        for (const ParsedPhonologyRow& row : analysis.rows) {
            if (picked.size() >= SUMMARY_EXAMPLES) break;
            if (!matches(row) || !seen.emplace(row.character, row.note).second) continue;
            picked.push_back(&row);
        }
        return picked;
    };
    const auto summary_cell = [&](const std::string& label, const std::vector<const ParsedPhonologyRow*>& rows) {
        std::vector<WordRun> runs;
        append_mixed_runs(runs, label, LABEL_PT, true, false);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i) append_mixed_runs(runs, " ", BODY_PT, false, false);
            append_entry(runs, *rows[i], BODY_PT);
        }
        return runs;
    };
    {
        heading(2, "声母统计", true);
        std::vector<std::vector<WordRun>> cells;
        for (const std::string& initial : ordered_initials)
            cells.push_back(summary_cell(initial + ": ", examples([&](const ParsedPhonologyRow& r) { return r.initial == initial; })));
        write_two_column_table(x, cells);
    }
    {
        heading(2, "韵母统计", true);
        std::vector<std::vector<WordRun>> cells;
        for (const std::string& final : ordered_finals)
            cells.push_back(summary_cell((final.empty() ? std::string(EMPTY_FINAL_LABEL) : final) + ": ",
                                         examples([&](const ParsedPhonologyRow& r) { return r.final == final; })));
        write_two_column_table(x, cells);
    }
    {
        heading(2, "声调统计", true);
        std::vector<std::vector<WordRun>> cells;
        for (const std::string& tone : ordered_tones)
            cells.push_back(summary_cell(tone + " → " + tone_label(tone_class_map, tone) + ": ",
                                         examples([&](const ParsedPhonologyRow& r) { return r.tone_value == tone; })));
        write_two_column_table(x, cells);
    }
    write_paragraph(x, WordParagraph{});

    // Body: one level-3 heading per outer symbol, one paragraph per inner one.
    const GroupedRows grouped = _group_rows(analysis, tone_class_map, final_first ? "final" : "initial",
                                            final_first ? "initial" : "final");
    const auto& outer_order = final_first ? ordered_finals : ordered_initials;
    const auto& inner_order = final_first ? ordered_initials : ordered_finals;
    for (const std::string& outer : outer_order) {
        const InnerGroups* inner_groups = grouped.find(outer);
        if (inner_groups == nullptr) continue;
        heading(3, outer.empty() ? std::string(EMPTY_FINAL_LABEL) : outer, true);
        for (const std::string& inner : inner_order) {
            const ToneGroups* tones = inner_groups->find(inner);
            if (tones == nullptr) continue;
            WordParagraph p;
            append_mixed_runs(p.runs, inner + " ", BODY_PT, true, false);
            std::vector<std::string> labels;
            for (const auto& [label, rows] : *tones) labels.push_back(label);
            for (const std::string& label : _ordered_tone_labels(labels, ordered_tones, tone_class_map)) {
                append_mixed_runs(p.runs, "[" + label + "]", BODY_PT, false, false);
                const auto& rows = *tones->find(label);
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    if (i) append_mixed_runs(p.runs, " ", BODY_PT, false, false);
                    append_entry(p.runs, *rows[i], BODY_PT);
                }
            }
            write_paragraph(x, p);
        }
        write_paragraph(x, WordParagraph{});
    }
    x += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1800\" w:bottom=\"1440\" "
         "w:left=\"1800\" w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    out += word_package(x, base);
}

XlsxCellFonts PhonologyRenderer::_xlsx_cell_fonts() const {
    return {std::string(OTHER_FONT), std::string(OTHER_FONT), std::string(OTHER_FONT), MATRIX_PT};
}

void PhonologyRenderer::_append_xlsx_rich_text(std::vector<XlsxRun>& runs, std::string text, const std::string& font,
                                               double size, bool subscript) const {
    runs.push_back({std::move(text), font, size, subscript});
}

void PhonologyRenderer::_append_xlsx_mixed_text(std::vector<XlsxRun>& runs, std::string_view text, bool subscript) const {
    for (auto& [piece, cjk] : script_runs(text))
        _append_xlsx_rich_text(runs, piece, std::string(cjk ? CJK_FONT : OTHER_FONT), MATRIX_PT, subscript);
}

std::vector<XlsxRun> PhonologyRenderer::_build_rich_text_cell_value(const ToneGroups& groups) const {
    std::vector<std::string> labels;
    for (const auto& [label, rows] : groups) labels.push_back(label);
    std::vector<XlsxRun> runs;
    bool first = true;
    for (const std::string& label : _sort_tones(labels)) {
        if (!first) _append_xlsx_rich_text(runs, " ", std::string(OTHER_FONT), MATRIX_PT, false);
        first = false;
        _append_xlsx_rich_text(runs, "[" + label + "]", std::string(OTHER_FONT), MATRIX_PT, false);
        for (const ParsedPhonologyRow* row : *groups.find(label)) {
            _append_xlsx_mixed_text(runs, row->character, false);
            if (!row->note.empty()) _append_xlsx_mixed_text(runs, row->note, true);
        }
    }
    return runs;
}

double PhonologyRenderer::_matrix_row_height(std::size_t row, std::size_t) const {
    return row == 0 ? MATRIX_HEADER_ROW_HEIGHT : MATRIX_ROW_HEIGHT;
}

bool PhonologyRenderer::_matrix_fit_to_page() const { return false; }

std::string PhonologyRenderer::_matrix_page_setup() const {
    return "<pageMargins left=\"0.75\" right=\"0.75\" top=\"1\" bottom=\"1\" header=\"0.5\" footer=\"0.5\"/>";
}

void PhonologyRenderer::_write_matrix_xlsx(const PhonologyAnalysisResult& analysis, const ToneNames& tone_class_map,
                                           std::string& out, const std::vector<std::string>& ordered_initials,
                                           const std::vector<std::string>& ordered_finals,
                                           const std::vector<std::string>&) {
    const GroupedRows grouped = _group_rows(analysis, tone_class_map, "final", "initial");
    const std::size_t columns = ordered_initials.size() + 1;
    const std::size_t rows = ordered_finals.size() + 1;
    SharedStrings strings;
    std::string data;
    const auto cell_xml = [](std::size_t column, std::size_t row, int style, long string_index) {
        std::string c = "<c r=\"" + column_letters(column) + std::to_string(row) + "\" s=\"" + std::to_string(style) + "\"";
        if (string_index < 0) return c + "/>";
        return c + " t=\"s\"><v>" + std::to_string(string_index) + "</v></c>";
    };
    const auto row_xml = [&](std::size_t row, const std::string& cells, std::size_t longest) {
        data += "<row r=\"" + std::to_string(row + 1) + "\" spans=\"1:" + std::to_string(columns) + "\" ht=\"" +
                number(_matrix_row_height(row, longest)) + "\" customHeight=\"1\">" + cells + "</row>";
    };
    {
        std::string cells = cell_xml(1, 1, STYLE_CORNER, static_cast<long>(strings.plain(std::string(MATRIX_CORNER))));
        std::size_t longest = weighted_length(MATRIX_CORNER);
        for (std::size_t i = 0; i < ordered_initials.size(); ++i) {
            cells += cell_xml(i + 2, 1, STYLE_HEADER, static_cast<long>(strings.plain(ordered_initials[i])));
            longest = std::max(longest, weighted_length(ordered_initials[i]));
        }
        row_xml(0, cells, longest);
    }
    for (std::size_t f = 0; f < ordered_finals.size(); ++f) {
        const std::string& final = ordered_finals[f];
        const std::size_t row = f + 2;
        std::string cells = cell_xml(1, row, STYLE_HEADER, final.empty() ? -1 : static_cast<long>(strings.plain(final)));
        std::size_t longest = weighted_length(final);
        const InnerGroups* by_initial = grouped.find(final);
        for (std::size_t i = 0; i < ordered_initials.size(); ++i) {
            const ToneGroups* groups = by_initial ? by_initial->find(ordered_initials[i]) : nullptr;
            if (groups == nullptr) {
                cells += cell_xml(i + 2, row, STYLE_BODY, -1);
                continue;
            }
            const std::vector<XlsxRun> runs = _build_rich_text_cell_value(*groups);
            longest = std::max(longest, weighted_length(runs_text(runs)));
            cells += cell_xml(i + 2, row, STYLE_BODY, static_cast<long>(strings.rich(runs)));
        }
        row_xml(f + 1, cells, longest);
    }

    std::string sheet(XML_HEAD);
    sheet += "<worksheet xmlns=\"" + std::string(S_NS) + "\" xmlns:r=\"" + std::string(R_NS) + "\">";
    if (_matrix_fit_to_page()) sheet += "<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>";
    sheet += "<dimension ref=\"A1:" + column_letters(columns) + std::to_string(rows) + "\"/>";
    sheet += "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"><pane xSplit=\"1\" ySplit=\"1\" "
             "topLeftCell=\"B2\" activePane=\"bottomRight\" state=\"frozen\"/><selection pane=\"topRight\"/>"
             "<selection pane=\"bottomLeft\"/><selection pane=\"bottomRight\" activeCell=\"B2\" sqref=\"B2\"/>"
             "</sheetView></sheetViews>";
    sheet += "<sheetFormatPr defaultRowHeight=\"15\"/>";
    sheet += "<cols><col min=\"1\" max=\"1\" width=\"" + number(MATRIX_FIRST_COLUMN_WIDTH) + "\" customWidth=\"1\"/>";
    if (columns > 1)
        sheet += "<col min=\"2\" max=\"" + std::to_string(columns) + "\" width=\"" + number(MATRIX_COLUMN_WIDTH) +
                 "\" customWidth=\"1\"/>";
    sheet += "</cols><sheetData>" + data + "</sheetData>";
    sheet += _matrix_page_setup();
    sheet += "</worksheet>";

    PackageWriter zip;
    zip.add("[Content_Types].xml",
            std::string(XML_HEAD) + "<Types xmlns=\"" + std::string(CT_NS) +
                "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Override PartName=\"/xl/workbook.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                "<Override PartName=\"/xl/styles.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
                "<Override PartName=\"/xl/sharedStrings.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
                "</Types>");
    zip.add("_rels/.rels", std::string(XML_HEAD) + "<Relationships xmlns=\"" + std::string(PKG_REL_NS) +
                               "\"><Relationship Id=\"rId1\" Type=\"" + std::string(REL_OFFICE_DOCUMENT) +
                               "\" Target=\"xl/workbook.xml\"/></Relationships>");
    zip.add("xl/workbook.xml", std::string(XML_HEAD) + "<workbook xmlns=\"" + std::string(S_NS) + "\" xmlns:r=\"" +
                                   std::string(R_NS) + "\"><bookViews><workbookView/></bookViews><sheets><sheet name=\"" +
                                   std::string(MATRIX_SHEET_NAME) + "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
    zip.add("xl/_rels/workbook.xml.rels",
            std::string(XML_HEAD) + "<Relationships xmlns=\"" + std::string(PKG_REL_NS) +
                "\"><Relationship Id=\"rId1\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                "Target=\"styles.xml\"/><Relationship Id=\"rId3\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
                "Target=\"sharedStrings.xml\"/></Relationships>");
    zip.add("xl/worksheets/sheet1.xml", sheet);
    zip.add("xl/styles.xml", xlsx_styles(_xlsx_cell_fonts()));
    zip.add("xl/sharedStrings.xml", strings.xml());
    out += zip.finish();
}

}  // namespace phonetic_core::transcription::phonology
