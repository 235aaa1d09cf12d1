#include "zav_worker/spectrogram_session.h"

#include <string>

#include "zav_worker/preview_cache.h"

namespace zav_worker {

SpectrogramSession::SpectrogramSession(double idle_seconds) : idle_seconds_(idle_seconds) {}

SpectrogramSession::~SpectrogramSession() { close(); }

nlohmann::ordered_json SpectrogramSession::render(std::span<const std::uint8_t> payload, std::int64_t channel,
                                                  double start, double end, std::int64_t width,
                                                  double timeout_seconds) {
    if (payload.empty() || payload.size() > PREVIEW_MAX_BYTES) {
        throw PreviewError("preview_too_large", http_status::PAYLOAD_TOO_LARGE);
    }
    const PreviewScope scope{std::string(LOCAL_PREVIEW_OWNER)};
    return zav_worker::render(payload, channel, start, end, width, timeout_seconds);
}

// The one-shot display holds no child between calls; its memo entries expire
// on their own.
void SpectrogramSession::close() {}

}  // namespace zav_worker
