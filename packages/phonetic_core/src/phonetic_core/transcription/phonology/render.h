#pragma once
// The three phonology documents, written into memory: two Word documents
// (finals → initials, initials → finals) and an Excel matrix of finals by
// initials. Structure and text live here; the styling steps are virtual so
// that the workbench presentation (presentation.h) can pin its own fonts
// and sizes.
//
//   PhonologyRenderer renderer;
//   std::string docx, xlsx;
//   renderer._write_word_document(analysis, tone_names, docx, "final_initial", initials, finals, tones);
//   renderer._write_matrix_xlsx(analysis, tone_names, xlsx, initials, finals, tones);
//
// Both packages are written by our own OOXML parts over package.h, with the
// built-in styles "Normal", "heading 1".."heading 3" and "Table Grid".
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "phonetic_core/transcription/phonology/rules.h"

namespace phonetic_core::transcription::phonology {

inline constexpr std::string_view MODE_FINAL_INITIAL = "final_initial";
inline constexpr std::string_view MODE_INITIAL_FINAL = "initial_final";
inline constexpr std::string_view MATRIX_SHEET_NAME = "二维同音字表";
inline constexpr std::string_view MATRIX_CORNER = "韵母\\声母";
inline constexpr double MATRIX_FIRST_COLUMN_WIDTH = 18.0;
inline constexpr double MATRIX_COLUMN_WIDTH = 26.0;
inline constexpr double MATRIX_HEADER_ROW_HEIGHT = 36.0;
inline constexpr double MATRIX_ROW_HEIGHT = 52.0;
inline constexpr std::size_t SUMMARY_EXAMPLES = 5;

using ToneNames = std::map<std::string, std::string>;

// One styled run of a Word paragraph. A run without `styled` keeps its
// paragraph style's look (the title).
struct WordRun {
    std::string text;
    bool styled = true;
    std::string font;       // w:ascii and w:hAnsi
    std::string east_asia;  // w:eastAsia
    int half_points = 24;
    bool bold = false;
    bool subscript = false;
};

struct WordBaseStyle {
    std::string font;
    std::string east_asia;
    int half_points = 24;
};

// One run of a rich-text spreadsheet cell.
struct XlsxRun {
    std::string text;
    std::string font;
    double size = 11.0;
    bool subscript = false;
};

// Fonts of the matrix's cell formats.
struct XlsxCellFonts {
    std::string header;  // row 1 and column A, A1 excepted
    std::string corner;  // A1
    std::string body;
    double size = 11.0;
};

class PhonologyRenderer : public PhonologyRules {
public:
    explicit PhonologyRenderer(std::string_view computation_revision = DEFAULT_REVISION);

    virtual void _write_word_document(const PhonologyAnalysisResult& analysis, const ToneNames& tone_class_map,
                              std::string& out, std::string_view mode, const std::vector<std::string>& ordered_initials,
                              const std::vector<std::string>& ordered_finals,
                              const std::vector<std::string>& ordered_tones) const;
    // Not const: the workbench renderer keeps the current workbook's tone
    // order while it writes.
    virtual void _write_matrix_xlsx(const PhonologyAnalysisResult& analysis, const ToneNames& tone_class_map,
                                    std::string& out, const std::vector<std::string>& ordered_initials,
                                    const std::vector<std::string>& ordered_finals,
                                    const std::vector<std::string>& ordered_tones);

    static bool _contains_cjk(std::string_view text);
    // Labels of `labels` in the documents' order: the labels of
    // `ordered_tones` first (each once), then the rest by the tone order.
    static std::vector<std::string> _ordered_tone_labels(const std::vector<std::string>& labels,
                                                         const std::vector<std::string>& ordered_tones,
                                                         const ToneNames& tone_class_map);
    // Maximal runs of CJK and of other characters.
    static std::vector<std::pair<std::string, bool>> script_runs(std::string_view text);

protected:
    virtual WordBaseStyle _setup_word_document_styles() const;
    // A run's look: size in points as the layout asks it; `cjk` is the
    // run's script class.
    virtual WordRun _apply_word_run_style(std::string text, double size_pt, bool bold, bool subscript, bool cjk) const;
    virtual XlsxCellFonts _xlsx_cell_fonts() const;
    virtual std::vector<XlsxRun> _build_rich_text_cell_value(const ToneGroups& groups) const;
    virtual void _append_xlsx_rich_text(std::vector<XlsxRun>& runs, std::string text, const std::string& font,
                                        double size, bool subscript) const;
    virtual void _append_xlsx_mixed_text(std::vector<XlsxRun>& runs, std::string_view text, bool subscript) const;
    // Height in points of a matrix row (0 = the header row) whose longest
    // cell has the weighted length `weighted_length`.
    virtual double _matrix_row_height(std::size_t row, std::size_t weighted_length) const;
    // Extra worksheet elements after the sheet data (print settings).
    virtual std::string _matrix_page_setup() const;
    // Whether the sheet is fitted to the page width when printed.
    virtual bool _matrix_fit_to_page() const;

    // Script runs of a text as styled Word runs.
    void append_mixed_runs(std::vector<WordRun>& runs, std::string_view text, double size_pt, bool bold,
                           bool subscript) const;
    void append_entry(std::vector<WordRun>& runs, const ParsedPhonologyRow& row, double size_pt) const;
};

// The weighted length of a text: CJK characters count 2, others 1.
std::size_t weighted_length(std::string_view text);

}  // namespace phonetic_core::transcription::phonology
