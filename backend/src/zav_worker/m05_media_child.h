#pragma once
// The lip media child: one media action per short-lived bounded process.
// Its one argument is the path of `export-request.json`, written by the
// desktop lip bridge in a folder of its own; the child writes
// `export-response.json` beside it: {"ok": true, "value": ...} or
// {"ok": false, "error": the failure's text}, and exits normally.
//
// Actions ("action" of the request):
//   "inspect"        the clocks of a recording and a min/max waveform of its
//                    first channel (at most 24,000 points); no user file
//   "playback"       the VP8/Opus playback derivative into the request's
//                    folder (m05_playback)
//   "render_result"  a finished analysis's video (MP4) and animation into
//                    `destination`
//   anything else    a live recording saved into `destination` (else the
//                    request's folder) with its capture record
// Published files are created exclusively and checked by SHA-256 against
// their staged copies; private scratch and staging folders are removed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker::m05_media_child {

inline constexpr std::string_view MODULE = "zav_worker.m05_media_export";
inline constexpr std::string_view ENTRY = "lip_media";
inline constexpr std::string_view REQUEST = "export-request.json";
inline constexpr std::string_view RESPONSE = "export-response.json";
inline constexpr std::int64_t MEDIA_CHILD_MEMORY_BYTES = 1'073'741'824;
inline constexpr double INSPECT_DEADLINE_SECONDS = 120.0;
inline constexpr double RENDER_DEADLINE_SECONDS = 600.0;
inline constexpr double RECORDING_ANIMATION_DEADLINE_SECONDS = 300.0;
inline constexpr std::int64_t WAVEFORM_BLOCKS = 12'000;
inline constexpr std::int64_t PUBLISH_BUDGET = 512'000'000;
inline constexpr double MEDIA_CHILD_KILL_SECONDS = 620.0;

// The inspection of a recording: `audio`, `first_video_pts_s`, `waveform`.
nlohmann::ordered_json inspect_recording(const std::filesystem::path& source, const std::filesystem::path& scratch);

// Runs the request at `request` and writes its response; answers 0.
int run_request(const std::filesystem::path& request);

// The bridge's side: runs the request file `request` (in a folder of its own)
// in a bounded child of the built program (the Linux entry "lip_media",
// MEDIA_CHILD_MEMORY_BYTES, stopped after `timeout_seconds` or when `stop`
// answers true) and answers the child's response. M05Failure
// "m05_media_timeout" past the time, "cancelled" when stopped,
// "m05_media_failed" for a child that ended without a response.
nlohmann::ordered_json run_media_request(const std::filesystem::path& request,
                                         double timeout_seconds = MEDIA_CHILD_KILL_SECONDS,
                                         const std::function<bool()>& stop = {});

// The child entry: argv = {module, request path}.
int m05_media_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::m05_media_child
