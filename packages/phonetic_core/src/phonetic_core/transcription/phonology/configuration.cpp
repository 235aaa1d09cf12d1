#include "phonetic_core/transcription/phonology/configuration.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace phonetic_core::transcription::phonology {
namespace {

void check_merge_map(const SymbolMap& map, const std::vector<std::string>& inventory) {
    const std::set<std::string> known(inventory.begin(), inventory.end());
    for (const auto& [from, to] : map)
        if (known.count(from) == 0 || known.count(to) == 0) throw PhonologyError("m14_unknown_symbol");
    const std::map<std::string, std::string> lookup(map.begin(), map.end());
    for (const auto& [start, first_target] : map) {
        std::set<std::string> visited{start};
        std::string current = lookup.at(start);
        while (true) {
            if (visited.count(current) != 0) throw PhonologyError("m14_cyclic_merge");
            auto it = lookup.find(current);
            if (it == lookup.end()) break;
            visited.insert(current);
            current = it->second;
        }
    }
}

void check_permutation(const std::vector<std::string>& order, const std::vector<std::string>& inventory) {
    if (order.size() != inventory.size() ||
        std::set<std::string>(order.begin(), order.end()) != std::set<std::string>(inventory.begin(), inventory.end()))
        throw PhonologyError("m14_order_mismatch");
}

void check_cancel(const CancelCheck& cancelled) {
    if (cancelled && cancelled()) throw PhonologyCancelled();
}

}  // namespace

PhonologyConfig default_config(const PhonologyAnalysisResult& analysis) {
    PhonologyConfig config;
    for (const std::string& tone : analysis.unique_tones) config.tone_map.emplace_back(tone, tone);
    config.tone_order = analysis.unique_tones;
    config.initial_order = analysis.unique_initials;
    std::vector<std::pair<Text, std::string>> finals;
    bool has_empty = false;
    for (const std::string& final : analysis.unique_finals) {
        if (final.empty()) {
            has_empty = true;
            continue;
        }
        finals.emplace_back(to_text(final), final);
    }
    std::sort(finals.begin(), finals.end(), [](const auto& a, const auto& b) {
        return std::make_tuple(a.first[0], a.first.size(), std::cref(a.first)) <
               std::make_tuple(b.first[0], b.first.size(), std::cref(b.first));
    });
    for (auto& [text, final] : finals) config.final_order.push_back(std::move(final));
    if (has_empty) config.final_order.emplace_back();
    return config;
}

Configured configure(const PhonologyRules& rules, const PhonologyAnalysisResult& analysis, const PhonologyConfig& config) {
    check_merge_map(config.initial_map, analysis.unique_initials);
    check_merge_map(config.final_map, analysis.unique_finals);
    Configured result;
    result.analysis = rules.apply_symbol_aliases(analysis, config.initial_map, config.final_map);
    check_permutation(config.initial_order, result.analysis.unique_initials);
    check_permutation(config.final_order, result.analysis.unique_finals);
    check_permutation(config.tone_order, result.analysis.unique_tones);
    std::set<std::string> keys;
    for (const auto& [tone, name] : config.tone_map) keys.insert(tone);
    if (keys != std::set<std::string>(result.analysis.unique_tones.begin(), result.analysis.unique_tones.end()) ||
        keys.size() != config.tone_map.size())
        throw PhonologyError("m14_tone_mismatch");
    for (const auto& [tone, name] : config.tone_map) {
        const Text text = to_text(name);
        if (text.size() > MAX_TONE_NAME_CHARS ||
            std::any_of(text.begin(), text.end(), [](char32_t c) { return c < 0x20; }))
            throw PhonologyError("m14_invalid_tone_name");
    }
    for (const auto& [tone, name] : config.tone_map) {
        std::string clean = strip_utf8(name);
        result.tone_class_map[tone] = clean.empty() ? tone : clean;
    }
    return result;
}

ExportedFiles export_files(const PhonologyAnalysisResult& analysis, const ToneNames& tone_class_map,
                           const std::vector<std::string>& tone_order, const std::vector<std::string>& initial_order,
                           const std::vector<std::string>& final_order, PhonologyRenderer& renderer,
                           const CancelCheck& cancelled) {
    if (analysis.rows.empty()) throw PhonologyError("m14_no_valid_rows");
    if (analysis.rows.size() > MAX_EXPORT_ROWS ||
        analysis.unique_initials.size() * analysis.unique_finals.size() > MAX_EXPORT_CELLS)
        throw PhonologyError("m14_output_shape_budget");
    const auto initials = PhonologyRules::_resolve_order(analysis.unique_initials, &initial_order);
    const auto finals = PhonologyRules::_resolve_order(analysis.unique_finals, &final_order);
    const auto tones = PhonologyRules::_resolve_order(analysis.unique_tones, &tone_order);

    // Cell budget: characters and notes, plus each distinct label with its brackets.
    std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::set<std::string>>> cells;
    for (const ParsedPhonologyRow& row : analysis.rows) {
        auto& [size, labels] = cells[{row.initial, row.final}];
        size += to_text(row.character).size() + to_text(row.note).size();
        labels.insert(PhonologyRules::tone_label(tone_class_map, row.tone_value));
    }
    for (const auto& [pair, cell] : cells) {
        std::size_t size = cell.first;
        for (const std::string& label : cell.second) size += to_text(label).size() + TONE_LABEL_OVERHEAD;
        if (size > MAX_CELL_CHARS) throw PhonologyError("m14_cell_output_budget");
    }

    ExportedFiles files;
    std::size_t total = 0;
    for (std::string_view name : NAMES) {
        check_cancel(cancelled);
        std::string bytes;
        if (name == NAME_FINAL_INITIAL)
            renderer._write_word_document(analysis, tone_class_map, bytes, MODE_FINAL_INITIAL, initials, finals, tones);
        else if (name == NAME_INITIAL_FINAL)
            renderer._write_word_document(analysis, tone_class_map, bytes, MODE_INITIAL_FINAL, initials, finals, tones);
        else
            renderer._write_matrix_xlsx(analysis, tone_class_map, bytes, initials, finals, tones);
        total += bytes.size();
        files.emplace_back(std::string(name), std::move(bytes));
        if (total > MAX_EXPORT_BYTES) throw PhonologyError("m14_output_budget");
    }
    check_cancel(cancelled);
    return files;
}

}  // namespace phonetic_core::transcription::phonology
