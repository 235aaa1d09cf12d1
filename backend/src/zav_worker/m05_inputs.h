#pragma once
// Chunked upload of a lip analysis video into the desktop's local file
// store (local_acoustic_files.h), so that a video of up to 128,000,000 bytes
// reaches the local service in blocks instead of one oversized request.
// A finished upload is an ordinary ready input of role "video" that a lip
// job can name (m05_task.h).
//
//   auto id = m05_inputs::begin(files, "clip.mp4", size)["id"];
//   m05_inputs::block(files, id, 0, base64_of_first_262144_bytes);   // {"size": 262144}
//   ...
//   Json done = m05_inputs::finish(files, id);                       // {"asset_id", "sha256"}
//   m05_inputs::abort(files, id);                                    // {"aborted": true}
//
// Every call runs inside one locked section of the store and saves the
// state before it leaves. Records: role "video", kind "input", state
// "uploading" -> "ready" (finish) or "incomplete" (abort, or untouched for
// more than STALE_SECONDS when the next upload begins); `touched_at` is the
// time of the last begin or block. Incomplete uploads are removed, file and
// record, by the store's next start-up recovery.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zav_worker/store.h"

namespace zav_worker {
class LocalAcousticFiles;
}

namespace zav_worker::m05_inputs {

inline constexpr std::string_view ROLE = "video";
inline constexpr std::string_view INCOMPLETE = "incomplete";
inline constexpr std::int64_t MAX_VIDEO_BYTES = 128'000'000;
inline constexpr std::size_t BLOCK_BYTES = 262'144;
inline constexpr std::size_t MAX_PENDING = 8;
inline constexpr double STALE_SECONDS = 3600;
inline constexpr std::string_view SUFFIXES[] = {".mp4", ".mov", ".avi", ".mkv", ".wmv", ".m4v", ".webm"};

// {"id"}. m05_invalid_video 422, m05_pending_upload_limit 409, and the
// store's asset_limit_reached 413 / disk_space_low 507.
Json begin(LocalAcousticFiles& files, const std::string& name, std::int64_t size);
// Appends one block at `offset` (the bytes written so far); {"size"}.
// m05_invalid_block 422, input_unavailable 404, m05_upload_state 409.
Json block(LocalAcousticFiles& files, const std::string& key, std::int64_t offset, std::string_view base64);
// {"asset_id", "sha256"}; m05_upload_incomplete 409.
Json finish(LocalAcousticFiles& files, const std::string& key);
// {"aborted": true}; m05_upload_state 409 unless uploading or incomplete.
Json abort(LocalAcousticFiles& files, const std::string& key);

// The wall clock the calls use (seconds since the epoch).
double now_seconds();

}  // namespace zav_worker::m05_inputs
