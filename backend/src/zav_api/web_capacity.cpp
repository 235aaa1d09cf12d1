#include "zav_api/web_capacity.h"

#include "zav_api/http/uuid_text.h"
#include "zav_worker/storage.h"
#include "zav_api/workspaces.h"
#include "zav_contracts/quota.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/db/postgres_pool.h"

namespace zav_api {

namespace {

using db::Row;

[[noreturn]] void refuse(const char* code, int status) { throw StorageError(code, status); }

std::string iso(std::string_view column) {
    return "to_char(" + std::string(column) + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";
}

const std::string REQUEST_COLUMNS = "r.id::text AS id, r.owner_id::text AS owner_id, r.requested_bytes, r.reason, "
                                    "r.duration, r.state, " + iso("r.created_at") + " AS created_at, "
                                    "r.granted_bytes, r.decision_note, r.granted_duration, " +
                                    iso("r.expires_at") + " AS expires_at ";

Json optional_of(const Row& row, const char* column, bool integer) {
    if (integer) {
        const auto v = row.get<std::optional<std::int64_t>>(column);
        return v ? Json(*v) : Json(nullptr);
    }
    const auto v = row.get<std::optional<std::string>>(column);
    return v ? Json(*v) : Json(nullptr);
}

bool whole_in(const Json& value, std::int64_t low, std::int64_t high) {
    if (!(value.is_number_integer() || value.is_number_unsigned())) return false;
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return false;
    const std::int64_t v = value.get<std::int64_t>();
    return v >= low && v <= high;
}

bool known_duration(const std::string& duration) {
    return duration == "today" || duration == "7d" || duration == "30d";
}

std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string cut(const std::string& text, std::size_t chars) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == chars) return text.substr(0, i);
    }
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

const WireModel& CapacityRequest() {
    using namespace wire;
    static const WireModel model(
        "CapacityRequest",
        {{"requested_bytes", whole().at_least(1).at_most(MAX_REQUESTED_BYTES)},
         {"reason", text().min_chars(1).max_chars(CAPACITY_REASON_MAX_CHARS)},
         {"duration", literal(std::vector<Json>{"today", "7d", "30d"}), "today"}});
    return model;
}

const WireModel& CapacityRequestView() {
    using namespace wire;
    static const WireModel model("CapacityRequestView",
                                 {{"id", text()},
                                  {"requested_bytes", whole()},
                                  {"state", literal(std::vector<Json>{"pending", "approved", "declined"})},
                                  {"created_at", text()},
                                  {"granted_bytes", whole().nullable()},
                                  {"decision_note", text().nullable()},
                                  {"duration", text()},
                                  {"granted_duration", text().nullable()},
                                  {"expires_at", text().nullable()}});
    return model;
}

const WireModel& PresenceView() {
    using namespace wire;
    static const WireModel model("PresenceView", {{"online_accounts", whole()},
                                                  {"window_seconds", whole()},
                                                  {"measured_at", fractional()},
                                                  {"server", any_json()}});
    return model;
}

std::string grant_end(db::PgConnection& conn, const std::string& duration, const std::optional<std::string>& at) {
    // A "today" grant ends at the next midnight of the fixed zone UTC+8.
    return conn
        .execute("SELECT (CASE $1::text WHEN 'today' THEN (date_trunc('day', t AT TIME ZONE INTERVAL '+08:00') + "
                 "interval '1 day') AT TIME ZONE INTERVAL '+08:00' WHEN '7d' THEN t + interval '7 days' "
                 "ELSE t + interval '30 days' END)::text FROM (SELECT coalesce($2::timestamptz, clock_timestamp()) "
                 "AS t) now",
                 {duration, at ? db::Value(*at) : db::Value(nullptr)})
        .scalar<std::string>();
}

Json public_request(const Row& row) {
    Json view = Json::object();
    view["id"] = row.get<std::string>("id");
    view["requested_bytes"] = row.get<std::int64_t>("requested_bytes");
    view["state"] = row.get<std::string>("state");
    view["created_at"] = row.get<std::string>("created_at");
    view["granted_bytes"] = optional_of(row, "granted_bytes", true);
    view["decision_note"] = optional_of(row, "decision_note", false);
    view["duration"] = row.get<std::string>("duration");
    view["granted_duration"] = optional_of(row, "granted_duration", false);
    view["expires_at"] = optional_of(row, "expires_at", false);
    return view;
}

const std::string& request_columns() { return REQUEST_COLUMNS; }

Json presence(PostgresWorkspaces& service) {
    auto conn = db::connection(service.storage()->dsn());
    conn->execute("BEGIN READ ONLY");
    const Row row = *conn->execute(
                             "WITH now AS (SELECT extract(epoch FROM clock_timestamp())::float8 AS t) "
                             "SELECT (SELECT count(DISTINCT w.owner_id) FROM zav_web.workspaces w "
                             "JOIN zav_accounts.sessions s ON s.token_hash = w.session_hash AND s.user_id = w.owner_id "
                             "JOIN zav_accounts.users u ON u.id = w.owner_id, now WHERE w.state = 'active' AND "
                             "w.last_seen > now.t - $1::float8 AND w.expires_at > now.t AND s.revoked_at IS NULL AND "
                             "s.expires_at > clock_timestamp() AND u.active)::int8 AS online, now.t AS at FROM now",
                             {double(PRESENCE_WINDOW_SECONDS)})
                         .first();
    conn->execute("COMMIT");
    Json view = Json::object();
    view["online_accounts"] = row.get<std::int64_t>("online");
    view["window_seconds"] = PRESENCE_WINDOW_SECONDS;
    view["measured_at"] = row.get<double>("at");
    view["server"] = nullptr;
    return view;
}

Json latest_request(PostgresWorkspaces& service, const std::string& owner) {
    auto conn = db::connection(service.storage()->dsn());
    const auto row = conn->execute("SELECT " + REQUEST_COLUMNS +
                                       "FROM zav_web.capacity_requests r WHERE r.owner_id = $1::uuid "
                                       "ORDER BY r.created_at DESC, r.id DESC LIMIT 1",
                                   {owner})
                         .first();
    return row ? public_request(*row) : Json(nullptr);
}

Json request_capacity(PostgresWorkspaces& service, const std::string& owner, const Json& body) {
    const Json input = CapacityRequest().validate(body);
    const std::string reason = trim(input["reason"].get<std::string>());
    if (reason.empty()) refuse("capacity_reason_required", 422);
    auto scope = service.storage()->locked_scope();
    db::PgConnection& conn = scope->conn();
    return db::in_transaction(conn, [&] {
        if (const auto pending = conn.execute("SELECT " + REQUEST_COLUMNS +
                                                  "FROM zav_web.capacity_requests r WHERE r.owner_id = $1::uuid AND "
                                                  "r.state = 'pending' FOR UPDATE",
                                              {owner})
                                     .first()) {
            return public_request(*pending);
        }
        const auto quota_row =
            conn.execute("SELECT quota_bytes FROM zav_storage.quota_accounts WHERE owner_id = $1::uuid", {owner})
                .first();
        const std::int64_t quota =
            quota_row ? quota_row->get<std::int64_t>("quota_bytes") : service.default_quota(conn);
        if (input["requested_bytes"].get<std::int64_t>() <= quota) refuse("capacity_not_increase", 422);
        const auto recent = conn.execute("SELECT count(*)::int8 FROM zav_web.capacity_requests WHERE owner_id = "
                                         "$1::uuid AND created_at > clock_timestamp() - interval '1 day'",
                                         {owner})
                                .scalar<std::int64_t>();
        if (recent >= CAPACITY_REQUESTS_PER_DAY) refuse("capacity_request_limited", 429);
        const Row row = *conn.execute("WITH r AS (INSERT INTO zav_web.capacity_requests (id, owner_id, "
                                      "requested_bytes, reason, duration) VALUES ($1::uuid, $2::uuid, $3::int8, $4, $5) "
                                      "RETURNING *) SELECT " + REQUEST_COLUMNS + "FROM r",
                                      {zav_worker::random_uuid(), owner, input["requested_bytes"].get<std::int64_t>(),
                                       reason, input["duration"].get<std::string>()})
                             .first();
        return public_request(row);
    });
}

Json decide(PostgresWorkspaces& service, const std::string& request_in, const Json& granted_bytes,
            const std::string& note, const std::optional<std::string>& duration_in) {
    const auto request = normalize_uuid(request_in);
    auto scope = service.storage()->locked_scope();
    db::PgConnection& conn = scope->conn();
    return db::in_transaction(conn, [&] {
        const auto found = request ? conn.execute("SELECT " + REQUEST_COLUMNS +
                                                      "FROM zav_web.capacity_requests r WHERE r.id = $1::uuid FOR UPDATE",
                                                  {*request})
                                         .first()
                                   : std::nullopt;
        if (!found || found->get<std::string>("state") != "pending") refuse("capacity_request_closed", 409);
        const std::string owner = found->get<std::string>("owner_id");
        const std::string duration = duration_in.value_or(found->get<std::string>("duration"));
        if (!known_duration(duration)) refuse("invalid_capacity_duration", 422);
        const bool approve = !granted_bytes.is_null();
        std::optional<std::string> ends;
        if (approve) {
            if (!whole_in(granted_bytes, MIN_GRANT_BYTES, MAX_GRANT_BYTES)) refuse("invalid_capacity_grant", 422);
            const std::int64_t grant = granted_bytes.get<std::int64_t>();
            conn.execute("INSERT INTO zav_storage.quota_accounts (owner_id, quota_bytes) VALUES ($1::uuid, $2::int8) "
                         "ON CONFLICT (owner_id) DO NOTHING",
                         {owner, service.default_quota(conn)});
            const std::int64_t current = conn.execute("SELECT quota_bytes FROM zav_storage.quota_accounts WHERE "
                                                      "owner_id = $1::uuid FOR UPDATE",
                                                      {owner})
                                             .scalar<std::int64_t>();
            if (grant <= current) refuse("capacity_not_increase", 422);
            service.storage()->disk_headroom(conn, grant - current);
            ends = grant_end(conn, duration);
            conn.execute("UPDATE zav_storage.quota_accounts SET quota_bytes = $2::int8, web_override = true, "
                         "web_override_expires_at = $3::timestamptz WHERE owner_id = $1::uuid",
                         {owner, grant, *ends});
        }
        const Row row = *conn.execute(
                             "WITH r AS (UPDATE zav_web.capacity_requests SET state = $2, decided_at = clock_timestamp(), "
                             "granted_bytes = $3::int8, decision_note = $4, granted_duration = $5, expires_at = "
                             "$6::timestamptz WHERE id = $1::uuid RETURNING *) SELECT " + REQUEST_COLUMNS + "FROM r",
                             {*request, approve ? "approved" : "declined",
                              approve ? db::Value(granted_bytes.get<std::int64_t>()) : db::Value(nullptr),
                              cut(note, DECISION_NOTE_MAX_CHARS),
                              approve ? db::Value(duration) : db::Value(nullptr),
                              ends ? db::Value(*ends) : db::Value(nullptr)})
                             .first();
        return public_request(row);
    });
}

Json set_quota(PostgresWorkspaces& service, const Json& amount_in, const std::optional<std::string>& owner_in) {
    if (!whole_in(amount_in, MIN_GRANT_BYTES, MAX_GRANT_BYTES)) refuse("invalid_capacity_grant", 422);
    const std::int64_t amount = amount_in.get<std::int64_t>();
    std::optional<std::string> owner;
    if (owner_in) {
        owner = normalize_uuid(*owner_in);
        if (!owner) refuse("account_not_found", 404);
    }
    auto scope = service.storage()->locked_scope();
    db::PgConnection& conn = scope->conn();
    return db::in_transaction(conn, [&] {
        const std::int64_t default_quota = service.default_quota(conn);
        if (!owner) {
            if (amount > default_quota) service.storage()->disk_headroom(conn, amount - default_quota);
            conn.execute("UPDATE zav_web.capacity_policy SET default_quota_bytes = $1::int8 WHERE version = 1",
                         {amount});
            conn.execute("UPDATE zav_storage.quota_accounts SET quota_bytes = $1::int8 WHERE NOT web_override",
                         {amount});
        } else {
            if (conn.execute("SELECT 1 FROM zav_accounts.users WHERE id = $1::uuid", {*owner}).empty()) {
                refuse("account_not_found", 404);
            }
            const auto row = conn.execute("SELECT quota_bytes FROM zav_storage.quota_accounts WHERE owner_id = "
                                          "$1::uuid FOR UPDATE",
                                          {*owner})
                                 .first();
            const std::int64_t previous = row ? row->get<std::int64_t>("quota_bytes") : default_quota;
            if (amount > previous) service.storage()->disk_headroom(conn, amount - previous);
            conn.execute("INSERT INTO zav_storage.quota_accounts (owner_id, quota_bytes, web_base_quota_bytes, "
                         "web_override, web_override_expires_at) VALUES ($1::uuid, $2::int8, $2::int8, true, NULL) "
                         "ON CONFLICT (owner_id) DO UPDATE SET quota_bytes = EXCLUDED.quota_bytes, "
                         "web_base_quota_bytes = EXCLUDED.web_base_quota_bytes, web_override = true, "
                         "web_override_expires_at = NULL",
                         {*owner, amount});
        }
        Json out = Json::object();
        out["quota_bytes"] = amount;
        out["scope"] = owner ? "account" : "default";
        out["existing_data_deleted"] = false;
        return out;
    });
}

}  // namespace zav_api
