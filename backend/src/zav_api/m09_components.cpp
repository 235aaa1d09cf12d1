#include "zav_api/m09_components.h"

#include "zav_api/http/message.h"
#include "zav_worker/vocoder_components.h"

namespace zav_api::m09_components {

nlohmann::ordered_json vocoder_status() { return zav_worker::vocoder_components::VocoderComponents().status(); }

nlohmann::ordered_json download_vocoder() {
    try {
        return zav_worker::vocoder_components::VocoderComponents().install(std::nullopt);
    } catch (const std::exception& failure) {
        throw http::HttpError(422, download_detail(failure.what()));
    }
}

std::string download_detail(std::string_view failure) {
    if ((failure.starts_with("m09_vocoder_") || failure.starts_with("m11_")) && failure.size() < 80) {
        return std::string(failure);
    }
    return std::string(zav_worker::vocoder_components::DOWNLOAD_FAILED);
}

}  // namespace zav_api::m09_components
