#pragma once
// The storage and asset routes of the server: each signed-in account
// uploads files in blocks into the private file store, lists and inspects
// its assets, downloads them with a byte range, deletes them after seeing
// which jobs use them, reads its quota, and previews stored TextGrids,
// recordings and parameter tables (read in a bounded child). Reads check
// the session (identity), changes also the Origin and the anti-forgery
// header (mutation). Outside server mode every route
// answers 404 account_not_available; without a file store 503
// storage_service_unavailable.
//
// A download is streamed: the head goes out with the range's length, then
// blocks of at most CHUNK_BYTES, the session checked again before each block
// on the thread pool; a failure after the head closes the connection.
// The EGG preview session of an asset reads the stored ".wav" the same way
// (at most 64,000,000 bytes, else 422 egg_input_budget), opens the host's
// session with the bytes and checks the asset and the session again after
// the computation (an open whose check fails is released at once).
// GET /api/v1/assets/{asset_id}/phonation-f0 answers the F0 continuum the
// generation of a phonation continuum used, from its metadata document.
// Previews read the whole asset in blocks (the session checked before each),
// compare its SHA-256 with the recorded digest (409 asset_changed), use the
// bytes, and look the asset and the session up once more.
#include <string>
#include <string_view>

#include "zav_api/auth.h"
#include "zav_api/http/router.h"
#include "zav_api/preview_routes.h"

namespace zav_worker::egg_interactive {
class InteractivePreview;
}

namespace zav_api {

class Storage;

inline constexpr std::int64_t TEXTGRID_PREVIEW_MAX_BYTES = 2'000'000;
inline constexpr std::int64_t SPECTROGRAM_PREVIEW_MAX_BYTES = 64'000'000;
// The recording display of a stored WAV (web workspaces only).
inline constexpr std::int64_t RECORDING_PREVIEW_MAX_CHANNEL = 7;
inline constexpr std::int64_t RECORDING_PREVIEW_MIN_WIDTH = 32;
inline constexpr std::int64_t RECORDING_PREVIEW_MAX_WIDTH = 640;
inline constexpr std::int64_t RECORDING_PREVIEW_MAX_BYTES = 100'000'000;
inline constexpr std::int64_t EGG_PREVIEW_MAX_BYTES = 64'000'000;
inline constexpr std::int64_t PARAMETER_PREVIEW_MAX_BYTES = 16'000'000;
// The F0 continuum of a generated phonation continuum, drawn from the job's
// metadata document "m07.zav.json" (at most this large, else 422
// unsupported_phonation_document; a document that is not a generation's:
// 422 m07_display_snapshot).
inline constexpr std::string_view PHONATION_DOCUMENT_NAME = "m07.zav.json";
inline constexpr std::int64_t PHONATION_DOCUMENT_MAX_BYTES = 2'000'000;

// "attachment; filename*=UTF-8''" and the name with every byte other than
// ASCII letters, digits, "_", ".", "-" and "~" percent-encoded.
std::string attachment_disposition(std::string_view name);

// `storage` may be null (no file store configured); `egg` is the process's
// EGG preview host, or null (its routes then answer 503
// egg_runtime_unavailable). An EGG session opened here belongs to the pair
// (account id, asset id).
void create_storage_router(http::Router& router, const AccountContext& accounts, Storage* storage,
                           zav_worker::egg_interactive::InteractivePreview* egg = nullptr);

// The owner key of an asset's EGG preview session.
std::string egg_owner_key(const std::string& account, const std::string& asset);

}  // namespace zav_api
