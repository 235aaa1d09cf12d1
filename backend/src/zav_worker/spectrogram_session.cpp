#include "zav_worker/spectrogram_session.h"

#include <string>

#include "zav_worker/native/darwin_spectrogram.h"
#include "zav_worker/preview_cache.h"

namespace zav_worker {

SpectrogramSession::SpectrogramSession(double idle_seconds) : idle_seconds_(idle_seconds) {}

SpectrogramSession::~SpectrogramSession() { close(); }

nlohmann::ordered_json SpectrogramSession::render(std::span<const std::uint8_t> payload, std::int64_t channel,
                                                  double start, double end, std::int64_t width,
                                                  double timeout_seconds, std::string_view payload_sha256) {
    if (payload.empty() || payload.size() > PREVIEW_MAX_BYTES) {
        throw PreviewError("preview_too_large", http_status::PAYLOAD_TOO_LARGE);
    }
#ifdef __APPLE__
    (void)payload_sha256;
    native::SpectrogramSession* delegate = nullptr;
    {
        std::lock_guard guard(lock_);
        if (!delegate_) delegate_ = std::make_unique<native::SpectrogramSession>(idle_seconds_, native::darwin_spectrogram_start);
        delegate = delegate_.get();
    }
    return delegate->render(payload, channel, start, end, width, timeout_seconds);
#else
    const PreviewScope scope{std::string(LOCAL_PREVIEW_OWNER)};
    return zav_worker::render(payload, channel, start, end, width, timeout_seconds, payload_sha256);
#endif
}

// The one-shot display holds no child between calls (its memo entries
// expire on their own); a macOS delegate ends its child.
void SpectrogramSession::close() {
    std::lock_guard guard(lock_);
    if (delegate_) delegate_->close();
}

}  // namespace zav_worker
