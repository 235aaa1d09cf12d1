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
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_contracts/quota.h"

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
// `seconds` bounds the child's run (the service's own bound unless a caller
// sets a shorter one).
nlohmann::ordered_json run_child(const std::filesystem::path& scratch, const std::string& operation,
                                 const nlohmann::ordered_json& args, const PaperStop& stop,
                                 const PaperProgress& progress, double seconds = PAPER_CHILD_SECONDS);

// ---- the project's paper state in a scratch folder ------------------------------
//
// A web project keeps its paper library as one state record
// (`zav-web-papers/1`: `json` path -> parsed JSON file, `files` path -> the
// stored asset holding that PDF, `dirs` the folders) and its PDFs as stored
// assets. A request rebuilds a scratch folder from it, the PDFs hard-linked
// to the stored files and made read-only there, and after the child collects
// the new state from what the folder then holds.

inline constexpr std::string_view PAPER_STATE_SCHEMA = "zav-web-papers/1";
inline constexpr std::size_t MAX_PAPER_RELATIVE = 1'000;
inline constexpr std::array<std::string_view, 3> PAPER_STATE_ROOTS{"cache", "libraries", "trash"};

// The operations of the route with exactly their `args` members.
const std::map<std::string, std::set<std::string>, std::less<>>& paper_fields();
// CodedError invalid_request (422) unless `operation` is known and `args`
// an object with exactly its members.
void check_paper_request(const std::string& operation, const nlohmann::ordered_json& args);

// A path inside the scratch folder as the state writes it: text of at most
// 1,000 characters without '\\', ':' or control characters, whose
// '/'-separated elements are neither empty, '.', '..' nor begin with '.'.
// CodedError invalid_request (422) otherwise.
std::string checked_relative(const nlohmann::ordered_json& value);

// What the rebuild linked: each linked file's identity with its asset, its
// digest and its size and modification time when linked; each known digest
// with its asset.
struct LinkedPaper {
    std::string asset_id;
    std::string sha256;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
};
struct PaperScratchIndex {
    std::map<std::pair<std::uint64_t, std::uint64_t>, LinkedPaper> identities;
    std::map<std::string, std::string> digests;  // sha256 -> asset id
};
// A stored asset as the rebuild needs it: its file and its digest.
struct StoredPaper {
    std::filesystem::path file;
    std::string sha256;
};

// Recreates `dirs`, the JSON files (with the preferences' `libraryRoot`
// made absolute) and the PDFs (hard links to `stored(asset id)`, made
// read-only) of `state` under `scratch`. Every path is checked first, so a
// refused state creates nothing. CodedError paper_state_invalid (409) for
// another schema or shape, invalid_request (422) for a refused path.
PaperScratchIndex rebuild_paper_scratch(const std::filesystem::path& scratch, const nlohmann::ordered_json& state,
                                        const std::function<StoredPaper(const std::string& asset_id)>& stored);

// The state the scratch folder now holds: folders and files below `cache`,
// `libraries` and `trash` in ascending order, entries whose names begin with
// '.' left out. A `.json` file goes to `json` (with `libraryRoot` relative
// again); a PDF keeps the asset of its linked file while its size and
// modification time are those it was linked with, else the asset of its
// SHA-256 among the known digests, else the asset `publish(path)` answers.
// CodedError storage_path_rejected (503) for a link or special file.
nlohmann::ordered_json collect_paper_state(const std::filesystem::path& scratch, const PaperScratchIndex& index,
                                           const std::function<std::string(const std::filesystem::path&)>& publish);

// ---- the web paper service -------------------------------------------------------
//
// Each request of a web project's paper library: the project's state read
// from the file store, the scratch folder rebuilt, one bounded child run in
// it, what changed published back and the new state committed in place of
// the one read (a state another request committed meanwhile fails the
// commit with paper_state_conflict), and the scratch folder removed.

class Storage;
class AccountContext;
namespace http {
class Router;
}

inline constexpr std::string_view PAPER_STATE_NAME = "论文阅读.m18.json";
inline constexpr std::string_view PAPER_STATE_DRAFT_NAME = "论文阅读.m18-draft.json";
inline constexpr std::string_view PAPER_SCRATCH_SCHEMA = "zav-paper-scratch/1";
inline constexpr std::string_view PAPER_SCRATCH_PREFIX = "zav-papers-";
inline constexpr std::int64_t MAX_PAPER_STATE = 32'000'000;
inline constexpr std::int64_t MAX_PAPER_BUDGET = 1'000'000'000;
inline constexpr std::int64_t MAX_PAPER_PUBLISH = 200'000'000;
inline constexpr std::int64_t MAX_PAPER_IMPORT = 100'000'000;
inline constexpr std::size_t MAX_PAPER_IMPORTS = 1'000;
inline constexpr std::int64_t PAPER_DISK_MARGIN = 50'000'000;
// Reads and appends of the file store move its own block at a time.
inline constexpr std::int64_t PAPER_BLOCK = CHUNK_BYTES;
inline constexpr std::string_view PAPER_GENERIC_FAILURE = "论文服务暂不可用，请稍后重试。";

// The operations that change nothing and publish nothing.
bool paper_read_only(std::string_view operation);

class WebPapers {
public:
    // `child_seconds` bounds each child the service starts.
    explicit WebPapers(Storage& storage, double child_seconds = PAPER_CHILD_SECONDS)
        : storage_(storage), child_seconds_(child_seconds) {}

    // Fails (CodedError) unless the request's session still belongs to the owner.
    using IdentityCheck = std::function<void()>;

    // One request, as its final JSON line: the child's reply, or for an
    // export the published asset. Fails with a CodedError or the store's
    // own failures; nothing is then published.
    nlohmann::ordered_json call(const std::string& owner, const std::string& project, const std::string& operation,
                                const nlohmann::ordered_json& args, const std::atomic<bool>& cancel,
                                const PaperProgress& progress, const IdentityCheck& check);
    // The public view of the project's current state asset, if any. With
    // web workspaces, fails with workspace_expired (410) once the project's
    // workspace has ended.
    std::optional<nlohmann::ordered_json> current(const std::string& owner, const std::string& project);
    // The state the asset holds, read in blocks and checked against its digest.
    nlohmann::ordered_json read(const std::string& owner, const nlohmann::ordered_json& view);
    // Publishes `file` as a new ready asset of the project named `name`.
    nlohmann::ordered_json publish(const std::string& owner, const std::string& project,
                                   const std::filesystem::path& file, const std::string& name, const PaperStop& stop);
    // Removes the scratch folders of this store whose service and child have ended.
    void cleanup();

private:
    // Publishes `next` and puts it in place of the state read as `old_view`
    // under the owner's lock (refused with workspace_expired once the
    // project's workspace has ended), then deletes the old state and the
    // PDFs only it named.
    void commit(const std::string& owner, const std::string& project, const std::filesystem::path& scratch,
                const std::optional<nlohmann::ordered_json>& old_view, const nlohmann::ordered_json& old_state,
                const nlohmann::ordered_json& next, const std::atomic<bool>& cancel, bool keep,
                std::vector<std::string>& created);

    Storage& storage_;
    double child_seconds_;
};

// Paper requests of the route: each account's requests wait in order and
// run one at a time (its project states are committed in turn); up to
// PAPER_PARALLEL requests of different accounts run at once, the longest
// waiting account first. An account with PAPER_PER_ACCOUNT requests running
// or waiting, or a process with PAPER_QUEUE, answers 429
// paper_service_busy with Retry-After "2" at once. A waiting request whose
// client went away never starts. Each request, waiting or running, holds a
// place of the web admission's normal lane for its whole stream, so the
// process keeps no more of them than half that lane's running places.
inline constexpr std::size_t PAPER_PARALLEL = 2;
inline constexpr std::size_t PAPER_PER_ACCOUNT = 2;
inline constexpr std::size_t PAPER_QUEUE = 4;

// POST /api/v1/papers/{project_id}/request, streamed as JSON lines (nothing
// while the request waits for its turn). `storage` may be null (503
// paper_service_unavailable).
void create_papers_router(http::Router& router, const AccountContext& accounts, Storage* storage);

}  // namespace zav_api
