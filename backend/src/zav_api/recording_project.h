#pragma once
// The web recording page's project snapshot: the project record
// ("zav-recording/1", as the desktop's project.json) with the asset of each
// version's audio, stored as one asset named NAME in the private file store.
// A page uploads a draft (a name ending in ".m16-draft.json") and commits it
// only when the snapshot it started from is still the current one.
//
//   Json view = recording_project::current(storage, owner, project);          // or null
//   Json committed = recording_project::commit(storage, owner, project, draft, expected);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_api {
class Storage;
}

namespace zav_api::recording_project {

using Json = nlohmann::json;

inline constexpr std::string_view NAME = "录音工程.m16.json";
inline constexpr std::string_view DRAFT_ENDING = ".m16-draft.json";
inline constexpr std::string_view SCHEMA = "m16-web-project/1";
inline constexpr std::string_view PROJECT_LAYOUT = "zav-recording/1";
inline constexpr std::int64_t MAX_DRAFT_BYTES = 32'000'000;
inline constexpr std::size_t MAX_TAKES = 10'000;
inline constexpr std::size_t MAX_TASKS = 10'000;
inline constexpr std::size_t MAX_VERSIONS = 10'000;
inline constexpr std::string_view INVALID = "recording_project_invalid";
inline constexpr std::string_view CONFLICT = "recording_project_conflict";

// The public view of the project's current snapshot, or null. Under the
// store's exclusive lock, after the workspace lease check; an expired
// snapshot fails with asset_expired (410).
Json current(Storage& storage, const std::string& owner, const std::string& project);

// Commits the draft as the project's snapshot when `expected` names the
// current one (null: there is none), else recording_project_conflict (409);
// a draft committed before answers its view again. A draft of another
// project, over MAX_DRAFT_BYTES, not named as a draft or malformed:
// recording_project_invalid (422); a version asset of another project or
// digest: input_unavailable (410). Nothing changes unless every check passed;
// the snapshot it replaces is deleted.
Json commit(Storage& storage, const std::string& owner, const std::string& project, const std::string& draft,
            const std::optional<std::string>& expected);

}  // namespace zav_api::recording_project
