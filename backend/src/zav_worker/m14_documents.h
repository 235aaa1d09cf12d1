#pragma once
// The export of a phonology job: the analysis merged and ordered under the
// user's settings, written as the three documents in the fonts asked for
// (the Word tables and the spreadsheet matrix of the workbench renderer).
// Kept apart from the handler so that the browser build, which previews
// tables but has no document writers, can leave it out.
//
//   M14Files files = m14_documents::write(rules, analysis, settings_json, font_json, "m14/2", cancelled);
#include <string_view>

#include <nlohmann/json.hpp>

#include "phonetic_core/transcription/phonology/configuration.h"
#include "phonetic_core/transcription/phonology/rules.h"
#include "zav_worker/m14_jobs.h"

namespace zav_worker::m14_documents {

// The three files in NAMES order; the codes of configure and export_files,
// m14_ipa_font for a font other than the required one.
m14_jobs::M14Files write(const phonetic_core::transcription::phonology::PhonologyRules& rules,
                         const phonetic_core::transcription::phonology::PhonologyAnalysisResult& analysis,
                         const nlohmann::json& settings, const nlohmann::json& font, std::string_view revision,
                         const phonetic_core::transcription::phonology::CancelCheck& cancelled);

}  // namespace zav_worker::m14_documents
