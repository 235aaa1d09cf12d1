#pragma once
// The workbench's presentation of the phonology documents: the structure
// and text of PhonologyRenderer with the job's pinned fonts and sizes.
//
//   WorkbenchRenderer renderer(DocumentFonts{"Noto Serif CJK SC", "Noto Sans", "Doulos SIL", 12});
//   (then as PhonologyRenderer; export() of configuration.h calls it)
//
// Word: every styled run at s = 0.75 × size_px points (stored in whole
// half-points, rounded down), CJK runs in `zh`, all others in `ipa`, East
// Asian font `zh`; the base style in `latin`. Excel: header cells in `ipa`,
// A1 and body cells in `zh`, rich runs in `zh`/`latin`, tone groups in the
// documents' order, row heights from the longest cell (at most 409 pt),
// A4 landscape fitted to one page wide. The workbook is written final in
// one pass (separator spaces are stored with xml:space="preserve").
#include <string>
#include <string_view>

#include "phonetic_core/transcription/phonology/render.h"

namespace phonetic_core::transcription::phonology {

inline constexpr std::string_view REQUIRED_IPA_FONT = "Doulos SIL";
inline constexpr double MAX_ROW_HEIGHT = 409.0;
inline constexpr std::size_t ROW_HEIGHT_CHARS_PER_LINE = 24;
inline constexpr double ROW_HEIGHT_LINE_FACTOR = 1.1;
inline constexpr double POINTS_PER_PX = 0.75;

// The part of a job's figure font snapshot the documents use.
struct DocumentFonts {
    std::string zh;
    std::string latin;
    std::string ipa;
    double size_px = 12.0;
};

class WorkbenchRenderer : public PhonologyRenderer {
public:
    // Refuses an IPA family other than "Doulos SIL" (m14_ipa_font).
    explicit WorkbenchRenderer(DocumentFonts font, std::string_view computation_revision = DEFAULT_REVISION);

    const DocumentFonts& font() const { return font_; }
    double size_pt() const { return font_.size_px * POINTS_PER_PX; }

    void _write_matrix_xlsx(const PhonologyAnalysisResult& analysis, const ToneNames& tone_class_map, std::string& out,
                            const std::vector<std::string>& ordered_initials,
                            const std::vector<std::string>& ordered_finals,
                            const std::vector<std::string>& ordered_tones) override;

protected:
    WordBaseStyle _setup_word_document_styles() const override;
    WordRun _apply_word_run_style(std::string text, double size_pt, bool bold, bool subscript, bool cjk) const override;
    XlsxCellFonts _xlsx_cell_fonts() const override;
    std::vector<XlsxRun> _build_rich_text_cell_value(const ToneGroups& groups) const override;
    void _append_xlsx_mixed_text(std::vector<XlsxRun>& runs, std::string_view text, bool subscript) const override;
    double _matrix_row_height(std::size_t row, std::size_t weighted_length) const override;
    std::string _matrix_page_setup() const override;
    bool _matrix_fit_to_page() const override;

private:
    DocumentFonts font_;
    std::vector<std::string> ordered_tones_;
    ToneNames tone_map_;
};

}  // namespace phonetic_core::transcription::phonology
