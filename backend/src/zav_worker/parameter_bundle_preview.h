#pragma once
// The desktop's parameter window: a view of a parameter file that the task
// bridge streamed into the local store (role "parameter_bundle"), or of the
// parameter database a succeeded analysis published there (a ".zav.sqlite"
// result, readable as read_result would read it), read by a child of this
// executable (parameter_bundle_child.h) so that the service never opens the
// file itself.
//
//   PreviewSlot slot;                                           // one preview at a time
//   ordered_json view = render(files, asset_id, json{{"end", 60.0}, {"width", 800}});
//
// Each call makes a request folder "parameter-views/<32 hex digits>" under
// the store's root, writes request.json there, runs the child on it and
// reads response.json. XLSX copies are converted once into
// "parameter-views/<sha256>.sqlite", kept for later views. The request
// folder is removed once its answer is read; folders left by a service that
// ended mid-request (answers of up to 64 MB) are removed by
// sweep_parameter_requests when the next service starts.
//
// On Linux the child is the runtime profile's fixed entry "parameter_bundle"
// under the bounded runner (memory PARAMETER_WINDOW_MEMORY_BYTES, wall
// clock PARAMETER_WINDOW_TIMEOUT_SECONDS). Failures (PreviewError unless
// noted):
//   input_unavailable 404 (JobError)   an asset id the store does not hold
//   invalid_parameter_table 422        not a ready "parameter_bundle" input
//                                      nor a ".zav.sqlite" result, or the
//                                      file is no readable table
//   output_not_committed 409,          a result whose job has not succeeded
//   input_unavailable 410 (JobError)   or whose bytes are gone
//   parameter_read_timeout 503         the child ran past its time (killed)
//   parameter_read_failed 503          the runner's other bounds and
//                                      failures, a runtime profile that does
//                                      not load
//   parameter_read_failed 422          no answer, an answer too large or
//                                      malformed
//   preview_platform_unverified 503    no verified process boundary, and on
//                                      every other host
//   the child's codes with 422         parameter_input_budget,
//                                      invalid_parameter_range,
//                                      invalid_parameter_columns, ...
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker {

class LocalAcousticFiles;

inline constexpr std::string_view PARAMETER_VIEWS_FOLDER = "parameter-views";
inline constexpr std::string_view PARAMETER_BUNDLE_ROLE = "parameter_bundle";
inline constexpr std::string_view PARAMETER_CACHE_SUFFIX = ".sqlite";
// The ending of a published result that the window reads in place.
inline constexpr std::string_view RESULT_TABLE_SUFFIX = ".zav.sqlite";
inline constexpr std::int64_t PARAMETER_WINDOW_MEMORY_BYTES = 1'073'741'824;
inline constexpr double PARAMETER_WINDOW_TIMEOUT_SECONDS = 300.0;
// The child writes nothing to its standard output; a little is allowed.
inline constexpr std::int64_t PARAMETER_WINDOW_STDOUT_BYTES = 65'536;
inline constexpr std::size_t PARAMETER_RESPONSE_MAX_BYTES = 64'000'000;

// The window (or legacy table) of a stored parameter input; `view` is the
// request's view (start, end, width, parameters) or nothing.
nlohmann::ordered_json render(LocalAcousticFiles& files, const std::string& asset_id,
                              const std::optional<nlohmann::json>& view,
                              double timeout_seconds = PARAMETER_WINDOW_TIMEOUT_SECONDS);

// Removes every request folder under "<root>/parameter-views" (names of 32
// hex digits), keeping the converted copies; answers how many went. Run at
// service start, before any request can be in flight. A linked views folder
// is left alone; a folder that cannot be removed is reported on standard
// error and skipped.
std::size_t sweep_parameter_requests(const std::filesystem::path& root);

}  // namespace zav_worker
