#include "zav_worker/spectrogram_session.h"

#include <string>

#include "zav_worker/preview_cache.h"
#ifdef _WIN32
#include "zav_worker/native/windows_spectrogram.h"
#else
#include "zav_worker/native/darwin_spectrogram.h"
#endif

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
#elif defined(_WIN32)
    native::WindowsSpectrogramSession* session = nullptr;
    {
        std::lock_guard guard(lock_);
        if (!windows_) {
            windows_ = std::make_unique<native::WindowsSpectrogramSession>(idle_seconds_,
                                                                           native::windows_spectrogram_start);
        }
        session = windows_.get();
    }
    return session->render(payload, channel, start, end, width, timeout_seconds, payload_sha256);
#else
    const PreviewScope scope{std::string(LOCAL_PREVIEW_OWNER)};
    return zav_worker::render(payload, channel, start, end, width, timeout_seconds, payload_sha256);
#endif
}

// The one-shot display holds no child between calls (its memo entries
// expire on their own); a macOS or Windows session ends its child.
void SpectrogramSession::close() {
    std::lock_guard guard(lock_);
#ifdef _WIN32
    if (windows_) windows_->close();
#else
    if (delegate_) delegate_->close();
#endif
}

}  // namespace zav_worker
