#pragma once
// The operations interface of the web deployment, under /api/v1/_ops: a
// status snapshot, the capacity requests page by page, a decision on one
// request and a quota change. Only the feedback service's loopback gateway
// calls it, with a bearer key both sides take from their private
// configurations; the routes are left out of the API description.
//
//   GET  /status                           snapshot()
//   GET  /requests?state=&before=          requests(): 50 a page, newest first
//   POST /decision   Decision              decide() of web_capacity.h
//   POST /quota      QuotaChange           set_quota() of web_capacity.h
//
// Every route first refuses a request with more than one Authorization or
// Host header (400 invalid_request), then checks the key: "Bearer " + key,
// at most MAX_OPERATIONS_AUTHORIZATION characters, compared in constant time;
// else 401 web_admin_unauthorized. A client address with too many refused
// keys in a window is answered 429 web_admin_rate_limited until it ends.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zav_api/http/router.h"
#include "zav_api/web_status.h"
#include "zav_contracts/wire_model.h"

namespace zav_worker {
class JobStore;
}

namespace zav_api {

class PostgresWorkspaces;

inline constexpr std::size_t MAX_OPERATIONS_AUTHORIZATION = 160;
inline constexpr std::size_t OPERATIONS_PAGE = 50;
inline constexpr int OPERATIONS_FAILURES_PER_WINDOW = 20;
inline constexpr std::chrono::minutes OPERATIONS_FAILURE_WINDOW{15};
inline constexpr std::string_view OPERATIONS_KEY_REQUIRED = "Private operations key required";

const WireModel& Decision();
const WireModel& QuotaChange();

class WebOperations {
public:
    WebOperations(PostgresWorkspaces& service, zav_worker::JobStore* jobs);
    Json snapshot();
    // `state`: pending, approved or declined; `before`: the cursor request's id.
    Json requests(const std::string& state, const std::optional<std::string>& before);
    Json decision(const Json& decision);
    Json quota(const Json& change);

private:
    PostgresWorkspaces& service_;
    PublicLoad load_;
};

// Mounts the routes; std::invalid_argument OPERATIONS_KEY_REQUIRED for a key
// outside 32 to 128 characters.
void create_web_admin_router(http::Router& router, std::shared_ptr<WebOperations> operations, const std::string& key);

}  // namespace zav_api
