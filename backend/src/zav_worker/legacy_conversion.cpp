#include "zav_worker/legacy_conversion.h"

#include "zav_contracts/coded_error.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker {

std::string convert_legacy_lip(std::span<const std::uint8_t> request) {
    if (request.size() < LEGACY_CONVERSION_MIN_INPUT || request.size() > LEGACY_CONVERSION_MAX_INPUT) {
        throw PreviewError(std::string(LEGACY_CONVERSION_BUDGET), http_status::PAYLOAD_TOO_LARGE);
    }
    // No verified converter in this build: refuse rather than guess at the
    // older program's format.
    throw PreviewError(std::string(LEGACY_CONVERSION_PLATFORM_UNVERIFIED), http_status::UNAVAILABLE);
}

}  // namespace zav_worker
