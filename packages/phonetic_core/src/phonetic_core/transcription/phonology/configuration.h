#pragma once
// The user's phonology choices (merges, orders, tone names), their check
// against an analysis, and the in-memory export of the three result files
// under fixed budgets. Writes no files: the caller owns paths.
//
//   PhonologyConfig config = default_config(analysis);
//   config.initial_map = {{"tʂ", "ts"}};            // then fix initial_order
//   Configured c = configure(rules, analysis, config);
//   auto files = export_files(c.analysis, c.tone_class_map, config.tone_order,
//                             config.initial_order, config.final_order, renderer, cancelled);
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/transcription/phonology/errors.h"
#include "phonetic_core/transcription/phonology/render.h"

namespace phonetic_core::transcription::phonology {

inline constexpr std::string_view NAME_FINAL_INITIAL = "同音字表_韵母到声母.docx";
inline constexpr std::string_view NAME_INITIAL_FINAL = "同音字表_声母到韵母.docx";
inline constexpr std::string_view NAME_MATRIX = "同音字表_二维表.xlsx";
inline constexpr std::array<std::string_view, 3> NAMES{NAME_FINAL_INITIAL, NAME_INITIAL_FINAL, NAME_MATRIX};

inline constexpr std::size_t MAX_EXPORT_ROWS = 10'000;
inline constexpr std::size_t MAX_EXPORT_CELLS = 20'000;         // initials × finals
inline constexpr std::size_t MAX_CELL_CHARS = 32'767;           // longest text of a spreadsheet cell
inline constexpr std::size_t MAX_EXPORT_BYTES = 16'000'000;     // the three files together
inline constexpr std::size_t MAX_TONE_NAME_CHARS = 100;
inline constexpr std::size_t TONE_LABEL_OVERHEAD = 3;           // "[", "]" and the separator

// The six fields of a configuration; maps keep their given order.
struct PhonologyConfig {
    SymbolMap tone_map;
    std::vector<std::string> tone_order;
    std::vector<std::string> initial_order;
    std::vector<std::string> final_order;
    SymbolMap initial_map;
    SymbolMap final_map;
};

struct Configured {
    PhonologyAnalysisResult analysis;  // merged
    ToneNames tone_class_map;          // cleaned names
};

using ExportedFiles = std::vector<std::pair<std::string, std::string>>;  // name, bytes; NAMES order

PhonologyConfig default_config(const PhonologyAnalysisResult& analysis);

// Checks in order: merge maps (m14_unknown_symbol, m14_cyclic_merge),
// orders against the merged inventories (m14_order_mismatch), tone names
// (m14_tone_mismatch, m14_invalid_tone_name).
Configured configure(const PhonologyRules& rules, const PhonologyAnalysisResult& analysis, const PhonologyConfig& config);

// The three files in memory: m14_no_valid_rows, m14_output_shape_budget and
// m14_cell_output_budget before rendering, m14_output_budget after each
// file, PhonologyCancelled between files.
ExportedFiles export_files(const PhonologyAnalysisResult& analysis, const ToneNames& tone_class_map,
                           const std::vector<std::string>& tone_order, const std::vector<std::string>& initial_order,
                           const std::vector<std::string>& final_order, PhonologyRenderer& renderer,
                           const CancelCheck& cancelled = {});

}  // namespace phonetic_core::transcription::phonology
