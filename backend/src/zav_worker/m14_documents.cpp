#include "zav_worker/m14_documents.h"

namespace zav_worker::m14_documents {

namespace ph = phonetic_core::transcription::phonology;

m14_jobs::M14Files write(const ph::PhonologyRules& rules, const ph::PhonologyAnalysisResult& analysis,
                         const nlohmann::json& settings, const nlohmann::json& font, std::string_view revision,
                         const ph::CancelCheck& cancelled) {
    const ph::PhonologyConfig chosen = m14_jobs::settings_from_json(settings);
    const ph::Configured configured = ph::configure(rules, analysis, chosen);
    ph::WorkbenchRenderer renderer(m14_jobs::fonts_from_json(font), revision);
    ph::ExportedFiles files = ph::export_files(configured.analysis, configured.tone_class_map, chosen.tone_order,
                                               chosen.initial_order, chosen.final_order, renderer, cancelled);
    return m14_jobs::M14Files(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
}

}  // namespace zav_worker::m14_documents
