#pragma once
// The lip analysis child: one run in a private attempt folder.
//
// Started as `<own executable> --zav-worker zav_worker.m05_child <folder>/request.json`
// with the attempt folder as its working directory. It analyses the copied
// video (frame stream), exports the audio, suggests a lip-audio offset,
// writes the tables, preview and lip JSON, then `manifest.json`, all into
// `<folder>/results/`, reporting progress in `status.json`. Its answer is
// `response.json`; it always ends with status 0 once the answer is written:
//   {"success": true, "files": [..., "manifest.json"], "frames": n}
//   {"success": false, "error": "<text, at most 100 characters>", "type": "<failure type>"}
// A memory exhaustion answers the type "MemoryError".
//
// Every JSON file of the folder is written by `atomic_write_json`: UTF-8,
// non-finite numbers refused, through a ".next" sibling that is synced and
// then moved over the target.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker::m05_child {

inline constexpr std::string_view MODULE = "zav_worker.m05_child";
inline constexpr std::int64_t MAX_RESULT_BYTES = 512'000'000;
inline constexpr std::size_t MAX_ERROR_CHARS = 100;
inline constexpr int MOVE_ATTEMPTS = 40;
inline constexpr int MOVE_PAUSE_MS = 10;
inline constexpr std::string_view RESULTS = "results";
inline constexpr std::string_view REQUEST = "request.json";
inline constexpr std::string_view STATUS = "status.json";
inline constexpr std::string_view RESPONSE = "response.json";
inline constexpr std::string_view MANIFEST = "manifest.json";
inline constexpr std::string_view FRAMES = "frames.jsonl";

void atomic_write_json(const std::filesystem::path& target, const nlohmann::ordered_json& value);

// The analysis of one request in `folder`; answers the success response.
// Failures are M05Failure (codes of the analysis), std::bad_alloc, or other
// exceptions.
nlohmann::ordered_json run(const nlohmann::ordered_json& request, const std::filesystem::path& folder);

// argv: the module name, then the path of request.json (or of the attempt
// folder holding it). Writes
// response.json and answers 0; 2 when not even the answer could be written.
int m05_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::m05_child
