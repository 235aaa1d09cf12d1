#include "phonetic_core/transcription/phonology/presentation.h"

#include <algorithm>
#include <cmath>

#include "phonetic_core/transcription/phonology/errors.h"

namespace phonetic_core::transcription::phonology {

WorkbenchRenderer::WorkbenchRenderer(DocumentFonts font, std::string_view computation_revision)
    : PhonologyRenderer(computation_revision), font_(std::move(font)) {
    if (font_.ipa != REQUIRED_IPA_FONT) throw PhonologyError("m14_ipa_font");
}

WordBaseStyle WorkbenchRenderer::_setup_word_document_styles() const {
    return {font_.latin, font_.zh, static_cast<int>(std::floor(size_pt() * 2.0))};
}

WordRun WorkbenchRenderer::_apply_word_run_style(std::string text, double, bool bold, bool subscript, bool cjk) const {
    WordRun run = PhonologyRenderer::_apply_word_run_style(std::move(text), size_pt(), bold, subscript, cjk);
    run.font = cjk ? font_.zh : font_.ipa;
    run.east_asia = font_.zh;
    return run;
}

XlsxCellFonts WorkbenchRenderer::_xlsx_cell_fonts() const { return {font_.ipa, font_.zh, font_.zh, size_pt()}; }

void WorkbenchRenderer::_append_xlsx_mixed_text(std::vector<XlsxRun>& runs, std::string_view text, bool subscript) const {
    for (auto& [piece, cjk] : script_runs(text))
        _append_xlsx_rich_text(runs, piece, cjk ? font_.zh : font_.latin, size_pt(), subscript);
}

std::vector<XlsxRun> WorkbenchRenderer::_build_rich_text_cell_value(const ToneGroups& groups) const {
    std::vector<std::string> labels;
    for (const auto& [label, rows] : groups) labels.push_back(label);
    std::vector<XlsxRun> runs;
    bool first = true;
    for (const std::string& label : _ordered_tone_labels(labels, ordered_tones_, tone_map_)) {
        if (!first) _append_xlsx_rich_text(runs, " ", font_.latin, size_pt(), false);
        first = false;
        _append_xlsx_rich_text(runs, "[" + label + "]", font_.zh, size_pt(), false);
        for (const ParsedPhonologyRow* row : *groups.find(label)) {
            _append_xlsx_mixed_text(runs, row->character, false);
            if (!row->note.empty()) _append_xlsx_mixed_text(runs, row->note, true);
        }
    }
    return runs;
}

double WorkbenchRenderer::_matrix_row_height(std::size_t row, std::size_t weighted) const {
    const double floor_height = row == 0 ? MATRIX_HEADER_ROW_HEIGHT : MATRIX_ROW_HEIGHT;
    const double lines = static_cast<double>((weighted + ROW_HEIGHT_CHARS_PER_LINE - 1) / ROW_HEIGHT_CHARS_PER_LINE);
    return std::min(MAX_ROW_HEIGHT, std::max(floor_height, lines * font_.size_px * ROW_HEIGHT_LINE_FACTOR));
}

bool WorkbenchRenderer::_matrix_fit_to_page() const { return true; }

std::string WorkbenchRenderer::_matrix_page_setup() const {
    return "<printOptions horizontalCentered=\"1\"/>" + PhonologyRenderer::_matrix_page_setup() +
           "<pageSetup paperSize=\"9\" orientation=\"landscape\" fitToWidth=\"1\" fitToHeight=\"0\"/>";
}

void WorkbenchRenderer::_write_matrix_xlsx(const PhonologyAnalysisResult& analysis, const ToneNames& tone_class_map,
                                           std::string& out, const std::vector<std::string>& ordered_initials,
                                           const std::vector<std::string>& ordered_finals,
                                           const std::vector<std::string>& ordered_tones) {
    ordered_tones_ = ordered_tones;
    tone_map_ = tone_class_map;
    PhonologyRenderer::_write_matrix_xlsx(analysis, tone_class_map, out, ordered_initials, ordered_finals, ordered_tones);
}

}  // namespace phonetic_core::transcription::phonology
