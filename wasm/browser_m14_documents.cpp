// The browser previews phonology tables but writes no documents (there is
// no spreadsheet writer in this build): the phonology row refuses an export
// before it gets here, and this is the handler's side of that refusal.
#include <stdexcept>
#include <string>

#include "zav_worker/browser_compute.h"
#include "zav_worker/m14_documents.h"

namespace zav_worker::m14_documents {

m14_jobs::M14Files write(const phonetic_core::transcription::phonology::PhonologyRules&,
                         const phonetic_core::transcription::phonology::PhonologyAnalysisResult&, const nlohmann::json&,
                         const nlohmann::json&, std::string_view,
                         const phonetic_core::transcription::phonology::CancelCheck&) {
    throw std::invalid_argument(std::string(browser_compute::UNSUPPORTED_OPERATION));
}

}  // namespace zav_worker::m14_documents
