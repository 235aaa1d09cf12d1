#pragma once
// The service side of the spectrogram-to-audio vocoder component: the local
// service's status and download routes (GET /spec2wav/vocoder, POST
// /spec2wav/vocoder/download, mounted from the module route table, local
// mode only). Neither takes a body or a path from the caller.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_api::m09_components {

// The component's status record.
nlohmann::ordered_json vocoder_status();
// Installs the pinned release and answers the status; a failure is
// HttpError 422 with download_detail() of its text.
nlohmann::ordered_json download_vocoder();
// The failure text when it begins with "m09_vocoder_" or "m11_" and is
// shorter than 80 characters, else "m09_vocoder_download_failed".
std::string download_detail(std::string_view failure);

}  // namespace zav_api::m09_components
