#pragma once
// The local service's spectrogram display: one session object that the
// desktop's repeated views of a recording (scrolling, zooming, resizing)
// go through.
//
// On Linux every call is the one-shot display of spectrogram_preview.h (one
// bounded child per call) under the owner scope "local", so its memo answers
// a repeated view of the same recording and window for PREVIEW_TTL_SECONDS
// without a child. On macOS every call goes to the long-lived interactive
// child of native/darwin_spectrogram.h, created on first use with the same
// idle time. On Windows every call goes to the long-lived interactive child
// in a job object of native/windows_spectrogram.h, created on first use
// with the same idle time.
//
//   SpectrogramSession session;                          // starts nothing
//   Json view = session.render(wav, 0, 1.0, 2.0, 800);   // PreviewError on failure
//   session.close();                                     // safe at any time
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <nlohmann/json.hpp>

#include "zav_worker/spectrogram_preview.h"

namespace zav_worker {

namespace native {
class SpectrogramSession;
class WindowsSpectrogramSession;
}

inline constexpr double SPECTROGRAM_SESSION_IDLE_SECONDS = 60.0;
// The owner scope of the local service's previews.
inline constexpr std::string_view LOCAL_PREVIEW_OWNER = "local";

class SpectrogramSession {
public:
    explicit SpectrogramSession(double idle_seconds = SPECTROGRAM_SESSION_IDLE_SECONDS);
    ~SpectrogramSession();
    SpectrogramSession(const SpectrogramSession&) = delete;
    SpectrogramSession& operator=(const SpectrogramSession&) = delete;

    // The display of one channel and window of a WAV payload. PreviewError
    // preview_too_large 413 for an empty payload or one over
    // PREVIEW_MAX_BYTES, else the failures of render (spectrogram_preview.h).
    // `payload_sha256`: the payload's SHA-256 in hex when the caller holds it
    // (render's memo key takes it instead of hashing again).
    nlohmann::ordered_json render(std::span<const std::uint8_t> payload, std::int64_t channel, double start,
                                  double end, std::int64_t width = PREVIEW_DEFAULT_WIDTH,
                                  double timeout_seconds = PREVIEW_DEFAULT_TIMEOUT_SECONDS,
                                  std::string_view payload_sha256 = {});
    // Ends what the session holds; safe at any time.
    void close();

    double idle_seconds() const { return idle_seconds_; }

private:
    double idle_seconds_;
    std::mutex lock_;
#ifdef _WIN32
    std::unique_ptr<native::WindowsSpectrogramSession> windows_;
#else
    std::unique_ptr<native::SpectrogramSession> delegate_;  // macOS
#endif
};

}  // namespace zav_worker
