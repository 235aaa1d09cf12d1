#include "zav_api/web_admin.h"

#include <openssl/crypto.h>
#include <sys/statvfs.h>

#include <stdexcept>

#include "zav_api/account_store.h"
#include "zav_api/http/uuid_text.h"
#include "zav_api/server.h"
#include "zav_worker/storage.h"
#include "zav_api/web_capacity.h"
#include "zav_api/workspaces.h"
#include "zav_contracts/quota.h"
#include "zav_worker/db/postgres_pool.h"

namespace zav_api {

namespace {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;

std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Refused keys per client address in fixed windows.
class FailureCounter {
public:
    bool blocked(const std::string& client) {
        const std::lock_guard lock(mutex_);
        prune();
        const auto found = windows_.find(client);
        return found != windows_.end() && found->second.count >= OPERATIONS_FAILURES_PER_WINDOW;
    }
    void failed(const std::string& client) {
        const std::lock_guard lock(mutex_);
        auto& window = windows_[client];
        if (window.count == 0) window.started = std::chrono::steady_clock::now();
        ++window.count;
    }

private:
    struct Window {
        std::chrono::steady_clock::time_point started;
        int count = 0;
    };
    void prune() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(windows_, [now](const auto& item) { return now - item.second.started >= OPERATIONS_FAILURE_WINDOW; });
    }
    std::mutex mutex_;
    std::map<std::string, Window> windows_;
};

}  // namespace

const WireModel& Decision() {
    using namespace wire;
    static const WireModel model(
        "Decision",
        {{"request_id", text().pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")},
         {"granted_bytes", whole().at_least(MIN_GRANT_BYTES).at_most(MAX_GRANT_BYTES).nullable(), nullptr},
         {"duration", literal(std::vector<Json>{"today", "7d", "30d"}), "today"},
         {"note", text().max_chars(DECISION_NOTE_MAX_CHARS), ""}});
    return model;
}

const WireModel& QuotaChange() {
    using namespace wire;
    static const WireModel model(
        "QuotaChange",
        {{"quota_bytes", whole().at_least(MIN_GRANT_BYTES).at_most(MAX_GRANT_BYTES)},
         {"owner_id",
          text().pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}").nullable(),
          nullptr}});
    return model;
}

WebOperations::WebOperations(PostgresWorkspaces& service, zav_worker::JobStore* jobs)
    : service_(service), load_(service, jobs) {}

Json WebOperations::snapshot() {
    Json out = Json::object();
    const auto load = load_.sample(true);
    const Json online = presence(service_);
    Storage& storage = *service_.storage();
    struct statvfs st {};
    if (::statvfs(storage.root().c_str(), &st) != 0) throw StorageError("storage_service_unavailable", 503);
    out["measured_at"] = online["measured_at"];
    out["online_accounts"] = online["online_accounts"];
    out["load"] = load ? *load : Json(nullptr);
    out["disk_total_bytes"] = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
    out["disk_free_bytes"] = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
    out["disk_safety_bytes"] = storage.min_free_bytes();
    auto conn = zav_worker::db::connection(storage.dsn());
    conn->execute("BEGIN READ ONLY");
    const auto row = *conn->execute(
                              "SELECT (SELECT coalesce(sum(used_bytes), 0) FROM zav_storage.quota_accounts)::int8 AS used, "
                              "(SELECT coalesce(sum(reserved_bytes), 0) FROM zav_storage.quota_accounts)::int8 AS reserved, "
                              "(SELECT count(*) FROM zav_storage.assets WHERE state IN ('deleting', 'delete_failed'))::int8 "
                              "AS pending, (SELECT count(*) FROM zav_storage.assets WHERE state = 'delete_failed')::int8 "
                              "AS failed, (SELECT count(*) FROM zav_web.capacity_requests WHERE state = 'pending')::int8 "
                              "AS requests")
                          .first();
    const std::int64_t default_quota = service_.default_quota(*conn);
    conn->execute("COMMIT");
    out["used_bytes"] = row.get<std::int64_t>("used");
    out["reserved_bytes"] = row.get<std::int64_t>("reserved");
    out["cleanup_pending"] = row.get<std::int64_t>("pending");
    out["cleanup_failed"] = row.get<std::int64_t>("failed");
    out["pending_requests"] = row.get<std::int64_t>("requests");
    out["default_quota_bytes"] = default_quota;
    return out;
}

Json WebOperations::requests(const std::string& state, const std::optional<std::string>& before) {
    auto conn = zav_worker::db::connection(service_.storage()->dsn());
    conn->execute("BEGIN READ ONLY");
    const std::int64_t default_quota = service_.default_quota(*conn);
    const std::string sql =
        "SELECT " + request_columns() +
        ", u.username, q.quota_bytes, coalesce(q.used_bytes, 0)::int8 AS used_bytes, "
        "coalesce(q.reserved_bytes, 0)::int8 AS reserved_bytes FROM zav_web.capacity_requests r "
        "JOIN zav_accounts.users u ON u.id = r.owner_id LEFT JOIN zav_storage.quota_accounts q ON q.owner_id = r.owner_id "
        "WHERE r.state = $1 AND ($2::uuid IS NULL OR (r.created_at, r.id) < (SELECT c.created_at, c.id FROM "
        "zav_web.capacity_requests c WHERE c.id = $2::uuid)) ORDER BY r.created_at DESC, r.id DESC LIMIT $3::int8";
    const auto rows = conn->execute(sql, {state, before ? db::Value(*before) : db::Value(nullptr),
                                          static_cast<std::int64_t>(OPERATIONS_PAGE + 1)});
    conn->execute("COMMIT");
    Json page = Json::object();
    page["requests"] = Json::array();
    for (std::size_t i = 0; i < rows.size() && i < OPERATIONS_PAGE; ++i) {
        const auto& row = rows[i];
        Json item = public_request(row);
        item["owner_id"] = row.get<std::string>("owner_id");
        item["username"] = row.get<std::string>("username");
        item["reason"] = row.get<std::string>("reason");
        item["quota_bytes"] = row.get<std::optional<std::int64_t>>("quota_bytes").value_or(default_quota);
        item["used_bytes"] = row.get<std::int64_t>("used_bytes");
        item["reserved_bytes"] = row.get<std::int64_t>("reserved_bytes");
        page["requests"].push_back(std::move(item));
    }
    page["next_cursor"] = rows.size() > OPERATIONS_PAGE ? Json(page["requests"].back()["id"]) : Json(nullptr);
    return page;
}

Json WebOperations::decision(const Json& body) {
    const Json input = Decision().validate(body);
    return decide(service_, input["request_id"].get<std::string>(), input["granted_bytes"],
                  input["note"].get<std::string>(), input["duration"].get<std::string>());
}

Json WebOperations::quota(const Json& body) {
    const Json input = QuotaChange().validate(body);
    std::optional<std::string> owner;
    if (!input["owner_id"].is_null()) owner = input["owner_id"].get<std::string>();
    return set_quota(service_, input["quota_bytes"], owner);
}

void create_web_admin_router(http::Router& router, std::shared_ptr<WebOperations> operations, const std::string& key) {
    const auto chars = code_points(key);
    if (chars < MIN_OPERATIONS_KEY_CHARS || chars > MAX_OPERATIONS_KEY_CHARS) {
        throw std::invalid_argument(std::string(OPERATIONS_KEY_REQUIRED));
    }
    // Both sides are hashed first, so the comparison takes the same time
    // whatever the presented text's length.
    const std::string expected = hash_token("Bearer " + key);
    auto failures = std::make_shared<FailureCounter>();
    const auto guard = [expected, failures](const Request& request) {
        if (request.header_values("Authorization").size() > 1 || request.header_values("Host").size() > 1) {
            throw HttpError(400, "invalid_request");
        }
        const std::string client = request.client_address();
        if (failures->blocked(client)) {
            throw HttpError(429, "web_admin_rate_limited", {{"Retry-After", "900"}});
        }
        const auto values = request.header_values("Authorization");
        const std::string given = values.empty() ? std::string() : std::string(values.front());
        const std::string presented = hash_token(given);
        const bool matched = given.size() <= MAX_OPERATIONS_AUTHORIZATION &&
                             CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
        if (!matched) {
            failures->failed(client);
            throw HttpError(401, "web_admin_unauthorized");
        }
    };
    const auto authorised = [](Response reply) {
        reply.set_header("Cache-Control", "no-store");
        return reply;
    };

    router.add(
        verb::get, "/api/v1/_ops/status",
        [guard, authorised, operations](Request& request) -> asio::awaitable<Response> {
            guard(request);
            Json out = co_await request.blocking([&] { return operations->snapshot(); });
            co_return authorised(Response::json(200, out));
        },
        {.hidden = true});

    router.add(
        verb::get, "/api/v1/_ops/requests",
        [guard, authorised, operations](Request& request) -> asio::awaitable<Response> {
            guard(request);
            const std::string state = request.query("state").value_or("pending");
            if (state != "pending" && state != "approved" && state != "declined") throw HttpError(422, "invalid_request");
            std::optional<std::string> before;
            if (const auto cursor = request.query("before")) {
                before = normalize_uuid(*cursor);
                if (!before) throw HttpError(422, "invalid_request");
            }
            Json out = co_await request.blocking([&] { return operations->requests(state, before); });
            co_return authorised(Response::json(200, out));
        },
        {.hidden = true});

    router.add(
        verb::post, "/api/v1/_ops/decision",
        [guard, authorised, operations](Request& request) -> asio::awaitable<Response> {
            guard(request);
            const Json body = request.json_body();
            Json out = co_await request.blocking([&] { return operations->decision(body); });
            co_return authorised(Response::json(200, out));
        },
        {.hidden = true});

    router.add(
        verb::post, "/api/v1/_ops/quota",
        [guard, authorised, operations](Request& request) -> asio::awaitable<Response> {
            guard(request);
            const Json body = request.json_body();
            Json out = co_await request.blocking([&] { return operations->quota(body); });
            co_return authorised(Response::json(200, out));
        },
        {.hidden = true});
}

}  // namespace zav_api
