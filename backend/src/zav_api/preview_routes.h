#pragma once
// The local preview routes under /api/v1/preview (tag "preview"): previews
// of files the desktop posts before they are in any store. They exist only
// in local mode; on the server they answer 404 local_preview_unavailable.
//
//   POST /api/v1/preview/spectrogram?channel=0&start=1.0&end=2.5&width=800
//        raw WAV body (Content-Type exactly application/octet-stream)
//        -> SpectrogramPreview (the display plus the sha256 of the bytes)
//   POST /api/v1/preview/egg              raw WAV body (application/octet-stream),
//        streamed block by block into a private scratch folder
//        "zav-egg-source-..." (413 egg_input_budget when empty or past
//        2,000,000,000 bytes, 413 disk_space_low when the folder's file
//        system keeps less than the block plus 64,000,000 bytes free), then
//        handed to the EGG preview host -> EggPreviewSession
//   POST /api/v1/preview/egg/{session_id}  body EggTaskConfig -> EggInteractiveResult
//   DELETE /api/v1/preview/egg/{session_id} -> {"closed": true}
//   POST /api/v1/preview/parameters?name=take%203.xlsx
//        raw file body (any content type; an XLSX workbook or a .zav.sqlite /
//        .zav.sqlite3 table, chosen by the name's ending)
//        -> ParameterTable, read in a bounded child (parameter_preview.h)
//
// Every route first validates its query (422 invalid_request), then checks
// its caller: 404 local_preview_unavailable unless the mode is local with a
// token and an origin, 403 permission_denied unless Origin is the service's
// origin and Authorization is "Bearer <token>" (constant-time compare).
// The spectrogram body is read as it arrives (413 preview_too_large past
// 64,000,000 bytes; a parameter file's past 16,000,000 bytes, 413
// parameter_input_budget, and name above 220 characters 422), then the process-wide preview slot is taken (429
// preview_busy, never queued) only for the computation, which runs on the
// service's thread pool.
//
//   mount_preview_routes(router, {.mode = "local", .local_token = token,
//                                 .local_origin = origin, .spectrogram = &session});
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_api/http/router.h"

namespace zav_worker {
class SpectrogramSession;
namespace egg_interactive {
class InteractivePreview;
}
}

namespace zav_api {

inline constexpr std::string_view PREVIEW_PREFIX = "/api/v1/preview";
inline constexpr std::string_view PREVIEW_TAG = "preview";
inline constexpr std::uint64_t SPECTROGRAM_BODY_MAX_BYTES = 64'000'000;
inline constexpr std::int64_t SPECTROGRAM_MAX_CHANNEL = 31;
inline constexpr std::int64_t SPECTROGRAM_MIN_WIDTH = 100;
inline constexpr std::int64_t SPECTROGRAM_MAX_WIDTH = 1'000;
inline constexpr std::int64_t SPECTROGRAM_ROUTE_DEFAULT_WIDTH = 800;
inline constexpr std::uint64_t PARAMETER_BODY_MAX_BYTES = 16'000'000;
inline constexpr std::size_t PARAMETER_NAME_MAX_CHARS = 220;
inline constexpr std::uint64_t EGG_SOURCE_MAX_BYTES = 2'000'000'000;
inline constexpr std::uint64_t EGG_DISK_HEADROOM_BYTES = 64'000'000;
inline constexpr std::size_t EGG_SOURCE_BLOCK_BYTES = 1'048'576;
inline constexpr std::string_view EGG_SCRATCH_PREFIX = "zav-egg-source-";
inline constexpr std::string_view EGG_SOURCE_NAME = "source.wav";
// The owner key of every EGG session opened on the desktop.
inline constexpr std::string_view LOCAL_EGG_OWNER = "local";
// The owner scope of the desktop's previews in the memo.
inline constexpr std::string_view LOCAL_PREVIEW_SCOPE = "local";

struct PreviewRouterContext {
    std::string mode;
    std::optional<std::string> local_token;
    std::optional<std::string> local_origin;
    // The local spectrogram session; without one the one-shot display serves.
    zav_worker::SpectrogramSession* spectrogram = nullptr;
    // The process's EGG preview host; without one the EGG routes answer 404.
    zav_worker::egg_interactive::InteractivePreview* egg = nullptr;
    // Where EGG sources are streamed (tests); empty: the system's temporary folder.
    std::string egg_scratch_parent{};
};

void mount_preview_routes(http::Router& router, const PreviewRouterContext& context);

}  // namespace zav_api
