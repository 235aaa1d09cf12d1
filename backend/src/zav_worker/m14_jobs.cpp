/*
 * Turns table bytes and a JSON configuration into the result files of one action. execute settles
 * the revision and table options, then either returns the raw table preview at once or loads rows,
 * analyses them and ends in a JSON preview or in the exported documents. Preview and export share
 * the same loading and analysis, so they start from the same rows. The small readers above execute
 * convert loosely typed JSON into typed records and choose the error code that a wrong type gets.
 */
#include "zav_worker/m14_jobs.h"

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/m14_documents.h"
#include "zav_worker/m14_table.h"

namespace zav_worker::m14_jobs {
namespace {

namespace ph = phonetic_core::transcription::phonology;
using ph::PhonologyError;

// A missing or null key gives an empty map, while a present value of the wrong type throws the
// caller's code. nlohmann::json holds object keys sorted, so the pairs come out in key order and
// not in the order written.
ph::SymbolMap symbol_map(const nlohmann::json& settings, const char* key, const char* code) {
    ph::SymbolMap out;
    auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) return out;
    if (!it->is_object()) throw PhonologyError(code);
    for (const auto& [from, to] : it->items()) {
        if (!to.is_string()) throw PhonologyError(code);
        out.emplace_back(from, to.get<std::string>());
    }
    return out;
}

// Unlike in symbol_map, a missing or null value is an error here: there is no fallback order.
std::vector<std::string> text_list(const nlohmann::json& settings, const char* key) {
    std::vector<std::string> out;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_array()) throw PhonologyError("m14_order_mismatch");
    for (const auto& item : *it) {
        if (!item.is_string()) throw PhonologyError("m14_order_mismatch");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// A text that names no known revision passes through here; the PhonologyRules constructor in
// execute is what refuses it.
std::string revision_of(const nlohmann::json& config) {
    auto it = config.find("computation_revision");
    if (it == config.end() || it->is_null()) return std::string(ph::DEFAULT_REVISION);
    if (!it->is_string()) throw PhonologyError("m14_unknown_revision");
    return it->get<std::string>();
}

// Falls back on a wrong type as well as on a missing key: the text "false" or the number 0 yields
// the fallback, not false.
bool flag(const nlohmann::json& config, const char* key, bool fallback) {
    auto it = config.find(key);
    return it != config.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The ordered type keeps the map's own sequence; plain nlohmann::json would sort the keys.
nlohmann::ordered_json symbol_object(const ph::SymbolMap& map) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

std::string preview_text(const nlohmann::ordered_json& value) {
    return write_json(value, SPACED_JSON);
}

}  // namespace

ph::PhonologyConfig settings_from_json(const nlohmann::json& settings) {
    if (!settings.is_object()) throw PhonologyError("m14_export_config_required");
    ph::PhonologyConfig config;
    auto tones = settings.find("tone_map");
    // tone_map is required, unlike initial_map and final_map below, which may be missing or null.
    if (tones == settings.end() || !tones->is_object()) throw PhonologyError("m14_tone_mismatch");
    for (const auto& [tone, name] : tones->items()) {
        if (!name.is_string()) throw PhonologyError("m14_invalid_tone_name");
        config.tone_map.emplace_back(tone, name.get<std::string>());
    }
    config.tone_order = text_list(settings, "tone_order");
    config.initial_order = text_list(settings, "initial_order");
    config.final_order = text_list(settings, "final_order");
    config.initial_map = symbol_map(settings, "initial_map", "m14_unknown_symbol");
    config.final_map = symbol_map(settings, "final_map", "m14_unknown_symbol");
    return config;
}

ph::DocumentFonts fonts_from_json(const nlohmann::json& font) {
    ph::DocumentFonts fonts{"Microsoft YaHei", "Segoe UI", std::string(ph::REQUIRED_IPA_FONT), 12.0};
    if (!font.is_object()) throw PhonologyError("m14_export_config_required");
    // A missing key keeps the default already in out, but a present null or number is refused; ipa
    // gets a code of its own.
    const auto text = [&](const char* key, std::string& out) {
        auto it = font.find(key);
        if (it != font.end() && it->is_string()) out = it->get<std::string>();
        else if (it != font.end()) throw PhonologyError(std::string(key) == "ipa" ? "m14_ipa_font" : "m14_execution_failed");
    };
    text("zh", fonts.zh);
    text("latin", fonts.latin);
    text("ipa", fonts.ipa);
    if (auto it = font.find("size_px"); it != font.end()) {
        // Both bounds are allowed: 10 and 24 pass, 9.9 and 24.1 do not.
        if (!it->is_number() || it->get<double>() < 10.0 || it->get<double>() > 24.0)
            throw PhonologyError("m14_execution_failed");
        fonts.size_px = it->get<double>();
    }
    return fonts;
}

M14Files execute(std::span<const std::uint8_t> raw, std::string_view name, const nlohmann::json& config,
                 const ph::CancelCheck& cancelled) {
    // An empty cancelled means that the job cannot be cancelled. After this line the check is not
    // asked again here, just handed on to the document writer.
    if (cancelled && cancelled()) throw ph::PhonologyCancelled();
    const std::string revision = revision_of(config);
    const std::string action = config.value("action", std::string());
    const M14TableOptions options = m14_table_options(config);
    // Returns before PhonologyRules is built, so a table can be inspected even when the configured
    // revision is a text the rules would refuse.
    if (action == "inspect") return {{std::string(PREVIEW_NAME), preview_text(inspect(raw, name, options))}};
    if (action != "preview" && action != "export") throw PhonologyError("m14_execution_failed");

    const ph::PhonologyRules rules(revision);  // refuses an unknown revision first
    // Only load_v2 sees the table options; the other loader gets just skip_first_row, so a
    // configured column, sheet or delimiter has no effect there.
    const M14Loaded loaded = revision == ph::REVISION_2 ? load_v2(raw, name, options)
                                                        : load(raw, name, flag(config, "skip_first_row", true));
    const ph::PhonologyAnalysisResult analysis =
        rules.analyze(loaded.rows, flag(config, "consonant_only_as_zero_initial", true));
    const auto settings = config.find("settings");
    const bool has_settings = settings != config.end() && !settings->is_null();

    if (action == "preview") {
        // With the user's settings the preview shows the merged rows under
        // them, refused with the export's codes; without, the rows as read
        // under the default settings.
        const ph::PhonologyConfig chosen = has_settings ? settings_from_json(*settings) : ph::default_config(analysis);
        const ph::PhonologyAnalysisResult shown =
            has_settings ? ph::configure(rules, analysis, chosen).analysis : analysis;
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& r : shown.rows)
            rows.push_back({{"character", r.character}, {"ipa", r.ipa}, {"note", r.note}, {"initial", r.initial},
                            {"final", r.final}, {"tone_value", r.tone_value}});
        nlohmann::ordered_json a;
        a["rows"] = std::move(rows);
        a["unique_initials"] = shown.unique_initials;
        a["unique_finals"] = shown.unique_finals;
        a["unique_tones"] = shown.unique_tones;
        a["unique_ipa"] = shown.unique_ipa;
        nlohmann::ordered_json singles = nlohmann::ordered_json::array();
        // Searches the rows as loaded, not shown.rows, so the user's merges do not change this
        // list.
        for (const auto& r : rules.find_single_consonant_rows(loaded.rows))
            singles.push_back({{"character", r.character}, {"ipa", r.ipa}, {"note", r.note}});
        nlohmann::ordered_json c;
        c["tone_map"] = symbol_object(chosen.tone_map);
        c["tone_order"] = chosen.tone_order;
        c["initial_order"] = chosen.initial_order;
        c["final_order"] = chosen.final_order;
        c["initial_map"] = symbol_object(chosen.initial_map);
        c["final_map"] = symbol_object(chosen.final_map);
        nlohmann::ordered_json preview;
        preview["schema_version"] = PREVIEW_SCHEMA;
        preview["input_sha256"] =
            sha256_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        preview["analysis"] = std::move(a);
        preview["diagnostics"] = loaded.diagnostics;
        preview["single_consonants"] = std::move(singles);
        preview["config"] = std::move(c);
        preview["source_ids"] = nlohmann::ordered_json::array({std::string(PENDING_SOURCE)});
        preview["computation_revision"] = revision;
        return {{std::string(PREVIEW_NAME), preview_text(preview)}};
    }

    const auto font = config.find("font");
    // Export has no default settings or font. The writer receives the unmerged analysis together
    // with the raw settings JSON.
    if (!has_settings || font == config.end() || font->is_null()) throw PhonologyError("m14_export_config_required");
    return m14_documents::write(rules, analysis, *settings, *font, revision, cancelled);
}

}  // namespace zav_worker::m14_jobs
