#pragma once
// The web paper service's bounded child: one request of the paper library
// carried out by a short-lived child process in a private scratch folder.
//
// The launcher writes `request.json`, starts the runtime entry `papers`
// under the bounded runner (1 GB, 180 s, no standard input, 1,024 bytes of
// output), writes `child.json` with the child's process id once it runs,
// hands each new `progress.json` record to the caller and answers the
// child's `response.json`.
//
//   const nlohmann::ordered_json reply = zav_api::run_child(scratch, "status", {}, stopped, progress);
//   if (reply["ok"] == true) ...
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace zav_api {

inline constexpr std::string_view PAPERS_ENTRY = "papers";
inline constexpr std::int64_t PAPER_CHILD_MEMORY = 1'000'000'000;
inline constexpr double PAPER_CHILD_SECONDS = 180.0;
inline constexpr std::int64_t PAPER_CHILD_OUTPUT = 1'024;
inline constexpr std::uintmax_t MAX_PAPER_RESPONSE = 50'000'000;
inline constexpr std::uintmax_t MAX_PAPER_PROGRESS = 4'096;

inline constexpr std::string_view PAPER_CANCELLED = "paper_cancelled";
inline constexpr std::string_view PAPER_TIMEOUT = "paper_timeout";
inline constexpr std::string_view PAPER_RUNTIME_UNAVAILABLE = "paper_runtime_unavailable";

// Answers true to stop the child.
using PaperStop = std::function<bool()>;
using PaperProgress = std::function<void(const nlohmann::ordered_json& record)>;

// Runs one operation in `scratch` and answers the child's parsed response.
// Fails with CodedError paper_cancelled (409) when `stop` asked for it,
// paper_timeout (503) when the child passed its time (the runner's own
// time limit on every system), and
// paper_runtime_unavailable (503) when it ended without a usable response;
// the runner's other failures (memory, exit status) pass through.
nlohmann::ordered_json run_child(const std::filesystem::path& scratch, const std::string& operation,
                                 const nlohmann::ordered_json& args, const PaperStop& stop,
                                 const PaperProgress& progress);

}  // namespace zav_api
