#pragma once
// The job router: every request under /api/v1/jobs. Creating, listing,
// following, cancelling and retrying jobs; ordered acoustic batches and the
// parent-result lookup; and the desktop-only routes that copy inputs into the
// local file store (whole, or streamed in pieces of at most 1 MiB) and read
// result files back by byte range. The feature modules' routes below the
// same prefix (EGG, LPC, recordings, lip conversion, ...) are rows of the
// module route table (module_routes.h), which uses the checks declared here.
//
// Two caller checks guard the routes: identity() for reads and mutation()
// for changes. In local mode the owner is always "local" (the desktop's
// bearer token, and for changes the service's Origin); in server mode the
// owner is the signed-in account of the session cookie (the account
// context's session guard, and for changes its mutation guard: Origin,
// session, anti-forgery header). Every store call is scoped to that owner,
// so another account's job or batch is not found.
//
// Paths are matched in the order the routes are added; the retention
// routes (local_retention_routes.h) are added before these, so the fixed
// word "local-storage" is never taken for a job id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_api/auth.h"
#include "zav_api/http/message.h"
#include "zav_api/http/router.h"
#include "zav_api/http/uuid_text.h"

namespace zav_worker {
class JobStore;
class LocalAcousticFiles;
class AcousticBatches;
}  // namespace zav_worker

namespace zav_api {

inline constexpr std::string_view JOBS_PREFIX = "/api/v1/jobs";
inline constexpr std::string_view LOCAL_OWNER_ID = "local";

// Bounds of a buffered local input by role.
inline constexpr std::uint64_t AUDIO_INPUT_BOUND = 64'000'000;
inline constexpr std::uint64_t LARGE_INPUT_BOUND = 16'000'000;  // dictionary, parent_result, legacy_result, image
inline constexpr std::uint64_t OTHER_INPUT_BOUND = 2'000'000;
// A streamed input declares 1 to this many bytes.
inline constexpr std::uint64_t MAX_STREAM_DECLARED_BYTES = 4'000'000'000;
// Result reads: size 1 to MAX_RESULT_READ_BYTES, default DEFAULT_RESULT_READ.
inline constexpr std::int64_t MAX_RESULT_READ_BYTES = 1'048'576;
inline constexpr std::int64_t DEFAULT_RESULT_READ = 65'536;
// The events query's `after`: 0 to MAX_EVENTS_AFTER.
inline constexpr std::int64_t MAX_EVENTS_AFTER = 1'000'000;

struct JobRouterContext {
    std::string mode;
    zav_worker::JobStore* store = nullptr;
    std::optional<std::string> local_token;
    std::optional<std::string> local_origin;
    // The account guards of the server (they outlive the router); unused in
    // local mode.
    const AccountContext* accounts = nullptr;
};

// The bound of a buffered input of `role`.
std::uint64_t buffered_input_bound(std::string_view role);

// The caller of a route: the owner id, and in server mode the session
// record it came from.
struct JobCaller {
    std::string owner;
    std::optional<SessionRecord> session;
};

// The read check: 503 task_service_unavailable without a store; in server
// mode the account context's session guard (401 authentication_required,
// 409 account_changed), the owner being the session's account id; in local
// mode 403 permission_denied unless the one Authorization header is
// "Bearer " and the token (constant-time compare).
asio::awaitable<JobCaller> identity(const JobRouterContext& context, http::Request& request);
// The change check: 503 without a store; in server mode the account
// context's mutation guard; in local mode identity(), then 403
// origin_rejected unless exactly one Origin header equals the service's
// origin.
asio::awaitable<JobCaller> mutation(const JobRouterContext& context, http::Request& request);
// The project check of a submission: in server mode the account context's
// project guard for the body's project_id (workspace authorisation where
// workspaces exist); the store checks the project itself.
void project_check(const JobRouterContext& context, const JobCaller& caller, const Json& body);

// The local store behind a local-only route: 404 unavailable unless the mode
// is local and the store has a batch service and a local file back end.
zav_worker::LocalAcousticFiles& local_files_gate(const JobRouterContext& context);

// EGG analyses (rows of the module route table): POST {JOBS_PREFIX}/egg/create admits one EggRequest (201,
// the job's view); POST {JOBS_PREFIX}/egg/fonts checks a FigureFontSnapshot
// in the font preflight child (200, a FontPreflight).
// The font check's own bound; the page waits up to 35 s for the reply.
inline constexpr double EGG_FONTS_TIMEOUT_SECONDS = 30.0;
Json create_egg_job(zav_worker::JobStore& store, const std::string& owner, const Json& body);
Json check_egg_export_fonts(const Json& body);

// Adds the routes of this router (after the retention routes, before the
// module route table).
void mount_job_routes(http::Router& router, const JobRouterContext& context);

}  // namespace zav_api
