#pragma once
// Capacity requests, presence and quotas of the web deployment.
//
// A signed-in user asks for a larger storage quota (a total, with a reason
// and a duration); only the operator decides, through the operations
// interface (web_admin.h). An approval raises the account's quota until the
// next midnight at UTC+8, or for 7 or 30 days, after which expire_quota
// (workspaces.h) lets it fall back by itself. The operator also sets the
// default quota and per-account quotas; lowering a quota deletes nothing.
//
// Requests, decisions and quota changes run under the file store's exclusive
// lock in one transaction; presence only reads.
#include <cstdint>
#include <optional>
#include <string>

#include "zav_contracts/wire_model.h"

namespace zav_worker::db {
class PgConnection;
class Row;
}

namespace zav_api {

class PostgresWorkspaces;

inline constexpr int PRESENCE_WINDOW_SECONDS = 90;
inline constexpr std::int64_t MAX_REQUESTED_BYTES = 10'000'000'000;
inline constexpr std::int64_t MIN_GRANT_BYTES = 100'000'000;
inline constexpr std::int64_t MAX_GRANT_BYTES = 10'000'000'000;
inline constexpr std::size_t CAPACITY_REASON_MAX_CHARS = 500;
inline constexpr std::size_t DECISION_NOTE_MAX_CHARS = 500;
inline constexpr int CAPACITY_REQUESTS_PER_DAY = 3;

const WireModel& CapacityRequest();
const WireModel& CapacityRequestView();
const WireModel& PresenceView();

// The end of a grant of `duration` decided at `at` (time stamp text; the
// database clock when none), as time stamp text.
std::string grant_end(zav_worker::db::PgConnection& conn, const std::string& duration,
                      const std::optional<std::string>& at = std::nullopt);
// The public view of a request row (CapacityRequestView: the reason stays
// with the operator).
Json public_request(const zav_worker::db::Row& row);
// The columns public_request reads, of the request table aliased "r".
const std::string& request_columns();

// PresenceView with `server` null: the distinct active accounts with a live
// session whose workspace was opened or heartbeated within the window.
Json presence(PostgresWorkspaces& service);
// The account's newest request as CapacityRequestView, or null.
Json latest_request(PostgresWorkspaces& service, const std::string& owner);
// The pending request when there is one, else a new one.
Json request_capacity(PostgresWorkspaces& service, const std::string& owner, const Json& body);
// Approves (`granted_bytes` given) or declines a pending request.
Json decide(PostgresWorkspaces& service, const std::string& request, const Json& granted_bytes,
            const std::string& note = {}, const std::optional<std::string>& duration = std::nullopt);
// The default quota (no owner) or one account's own quota.
Json set_quota(PostgresWorkspaces& service, const Json& amount, const std::optional<std::string>& owner);

}  // namespace zav_api
