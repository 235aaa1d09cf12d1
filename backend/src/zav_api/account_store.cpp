#include "zav_api/account_store.h"

#include <argon2.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>
#include <stdexcept>

#include "zav_worker/db/postgres_pool.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_api {

namespace db = zav_worker::db;

namespace {

// A time stamp column as ISO 8601 text in UTC with microseconds.
std::string iso(std::string_view column) {
    return "to_char(" + std::string(column) + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";
}

const std::string PROJECT_COLUMNS = "id::text AS id, name, " + iso("created_at") + " AS created_at ";

ProjectRecord project_of(const db::Row& row) {
    ProjectRecord record = Json::object();
    record["id"] = row.get<std::string>("id");
    record["name"] = row.get<std::string>("name");
    record["created_at"] = row.get<std::string>("created_at");
    return record;
}

std::int64_t bump_bucket(db::PgConnection& conn, const std::string& key) {
    // The database clock at this statement decides the window.
    return conn
        .execute("INSERT INTO zav_accounts.login_attempts AS b (bucket_key, attempts, window_start) "
                 "VALUES ($1, 1, clock_timestamp()) "
                 "ON CONFLICT (bucket_key) DO UPDATE SET "
                 "attempts = CASE WHEN b.window_start <= EXCLUDED.window_start - make_interval(secs => $2::int) "
                 "THEN 1 ELSE b.attempts + 1 END, "
                 "window_start = CASE WHEN b.window_start <= EXCLUDED.window_start - make_interval(secs => $2::int) "
                 "THEN EXCLUDED.window_start ELSE b.window_start END "
                 "RETURNING attempts",
                 {key, LOGIN_WINDOW_SECONDS})
        .scalar<std::int64_t>();
}

}  // namespace

std::string PasswordHasher::hash(std::string_view password) const {
    unsigned char salt[ARGON2_SALT_BYTES];
    if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("random source unavailable");
    const std::size_t length =
        argon2_encodedlen(ARGON2_TIME_COST, ARGON2_MEMORY_KIB, ARGON2_PARALLELISM, ARGON2_SALT_BYTES,
                          ARGON2_HASH_BYTES, Argon2_id);
    std::string encoded(length, '\0');
    const int rc = argon2id_hash_encoded(ARGON2_TIME_COST, ARGON2_MEMORY_KIB, ARGON2_PARALLELISM, password.data(),
                                         password.size(), salt, sizeof salt, ARGON2_HASH_BYTES, encoded.data(),
                                         encoded.size());
    if (rc != ARGON2_OK) throw std::runtime_error(std::string("password hashing failed: ") + argon2_error_message(rc));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool PasswordHasher::verify(std::string_view encoded, std::string_view password) const {
    if (!encoded.starts_with("$argon2id$") || encoded.size() > MAX_ENCODED_HASH_CHARS ||
        encoded.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string text(encoded);
    return argon2id_verify(text.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::string hash_token(std::string_view text) { return zav_worker::sha256_hex(text); }

std::string PostgresAccountStore::user_address_bucket(const std::string& username, const std::string& address) {
    return hash_token("account-ip:" + username + std::string(1, '\0') + address);
}

std::string PostgresAccountStore::address_bucket(const std::string& address) { return hash_token("ip:" + address); }

std::string PostgresAccountStore::account_bucket(const std::string& username) {
    return hash_token("account:" + username);
}

int account_login_delay(std::int64_t attempts) {
    if (attempts < ACCOUNT_FREE_ATTEMPTS) return 0;
    int delay = ACCOUNT_FIRST_DELAY_SECONDS;
    for (std::int64_t n = ACCOUNT_FREE_ATTEMPTS; n < attempts && delay < ACCOUNT_MAX_DELAY_SECONDS; ++n) delay *= 2;
    return std::min(delay, ACCOUNT_MAX_DELAY_SECONDS);
}

std::optional<int> PostgresAccountStore::account_wait(const std::string& username) {
    const std::string key = account_bucket(username);
    return db::in_transaction(_dsn, [&](db::PgConnection& conn) -> std::optional<int> {
        // The bucket's attempts since the count was last cleared, and its
        // window_start as the time of the last one counted.
        conn.execute("INSERT INTO zav_accounts.login_attempts (bucket_key, attempts, window_start) "
                     "VALUES ($1, 0, clock_timestamp()) ON CONFLICT (bucket_key) DO NOTHING",
                     {key});
        const auto row = conn.execute("SELECT attempts::int8 AS attempts, "
                                      "EXTRACT(EPOCH FROM clock_timestamp() - window_start)::float8 AS quiet "
                                      "FROM zav_accounts.login_attempts WHERE bucket_key = $1 FOR UPDATE",
                                      {key})
                             .first();
        std::int64_t attempts = row->get<std::int64_t>("attempts");
        const double quiet = row->get<double>("quiet");
        if (quiet >= ACCOUNT_MEMORY_SECONDS) attempts = 0;
        const int delay = account_login_delay(attempts);
        if (quiet < delay) return static_cast<int>(std::ceil(delay - quiet));
        conn.execute("UPDATE zav_accounts.login_attempts SET attempts = $2, window_start = clock_timestamp() "
                     "WHERE bucket_key = $1",
                     {key, attempts + 1});
        return std::nullopt;
    });
}

void PostgresAccountStore::check_schema() {
    db::in_transaction(_dsn, [](db::PgConnection& conn) {
        const auto rows = conn.execute("SELECT version FROM zav_accounts.schema_version");
        if (rows.size() != 1 || rows[0][0].is_null() || rows[0].get<std::int64_t>("version") != ACCOUNT_SCHEMA_VERSION) {
            throw std::runtime_error(std::string(ACCOUNT_SCHEMA_MISMATCH));
        }
    });
}

Json PostgresAccountStore::create_user(const std::string& username, const std::string& password) {
    std::string name = username;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::regex NAME("[a-z0-9][a-z0-9_.-]{2,63}");
    const auto chars = zav_worker::utf8_length(password);
    if (!std::regex_match(name, NAME) || !chars || *chars < MIN_CREATED_PASSWORD_CHARS ||
        *chars > MAX_CREATED_PASSWORD_CHARS) {
        throw std::invalid_argument(std::string(CREATE_USER_REFUSED));
    }
    const std::string encoded = PASSWORDS.hash(password);
    const std::string id = zav_worker::random_uuid();
    db::in_transaction(_dsn, [&](db::PgConnection& conn) {
        conn.execute("INSERT INTO zav_accounts.users (id, username, password_hash) VALUES ($1, $2, $3)",
                     {id, name, encoded});
    });
    return Json{{"id", id}, {"username", name}};
}

std::optional<std::string> PostgresAccountStore::verified_email(const std::string& owner) {
    return db::in_transaction(_dsn, [&](db::PgConnection& conn) -> std::optional<std::string> {
        const auto row = conn.execute("SELECT e.email FROM zav_web.emails e JOIN zav_accounts.users u "
                                      "ON u.id = e.user_id WHERE e.user_id = $1::uuid AND u.active",
                                      {owner})
                             .first();
        if (!row) return std::nullopt;
        return row->get<std::string>("email");
    });
}

std::optional<UserRow> PostgresAccountStore::get_user(const std::string& username) {
    return db::in_transaction(_dsn, [&](db::PgConnection& conn) -> std::optional<UserRow> {
        const auto row = conn.execute("SELECT id::text AS id, username, password_hash, active "
                                      "FROM zav_accounts.users WHERE username = $1",
                                      {username})
                             .first();
        if (!row) return std::nullopt;
        return UserRow{row->get<std::string>("id"), row->get<std::string>("username"),
                       row->get<std::string>("password_hash"), row->get<bool>("active")};
    });
}

bool PostgresAccountStore::allow_login(const std::string& username, const std::string& address) {
    struct Bucket {
        std::string key;
        int limit;
    };
    std::vector<Bucket> buckets{{user_address_bucket(username, address), LOGIN_USER_ADDRESS_LIMIT},
                                {address_bucket(address), LOGIN_ADDRESS_LIMIT}};
    // A fixed order, so concurrent attempts never lock the two rows in
    // opposite orders.
    std::sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) { return a.key < b.key; });
    return db::in_transaction(_dsn, [&](db::PgConnection& conn) {
        bool allowed = true;
        for (const auto& bucket : buckets) {
            if (bump_bucket(conn, bucket.key) > bucket.limit) allowed = false;
        }
        return allowed;
    });
}

void PostgresAccountStore::login_succeeded(const std::string& username, const std::string& address) {
    db::in_transaction(_dsn, [&](db::PgConnection& conn) {
        conn.execute("DELETE FROM zav_accounts.login_attempts WHERE bucket_key = $1 OR bucket_key = $2",
                     {user_address_bucket(username, address), account_bucket(username)});
    });
}

bool PostgresAccountStore::issue_session(const UserRow& user, const std::string& token_hash,
                                         const std::string& csrf_token, double expires_at,
                                         const std::string& old_hash) {
    return db::in_transaction(_dsn, [&](db::PgConnection& conn) {
        const auto locked = conn.execute("SELECT id FROM zav_accounts.users WHERE id = $1::uuid AND active "
                                         "AND password_hash = $2 FOR UPDATE",
                                         {user.id, user.password_hash});
        if (locked.empty()) return false;
        if (!old_hash.empty()) {
            conn.execute("UPDATE zav_accounts.sessions SET revoked_at = clock_timestamp() "
                         "WHERE token_hash = $1 AND revoked_at IS NULL",
                         {old_hash});
        }
        conn.execute("INSERT INTO zav_accounts.sessions (token_hash, user_id, csrf_token, expires_at) "
                     "VALUES ($1, $2::uuid, $3, to_timestamp($4::float8))",
                     {token_hash, user.id, csrf_token, expires_at});
        return true;
    });
}

std::optional<SessionRecord> PostgresAccountStore::session(const std::string& token_hash) {
    // One statement, a transaction of its own: no BEGIN and COMMIT around it
    // (the look-up runs on every authenticated request).
    auto conn = db::connection(_dsn);
    const auto row = conn->execute("SELECT s.csrf_token, " + iso("s.expires_at") +
                                       " AS expires_at, u.id::text AS id, u.username "
                                       "FROM zav_accounts.sessions s JOIN zav_accounts.users u ON u.id = s.user_id "
                                       "WHERE s.token_hash = $1 AND s.revoked_at IS NULL "
                                       "AND s.expires_at > clock_timestamp() AND u.active",
                                       {token_hash})
                         .first();
    if (!row) return std::nullopt;
    return SessionRecord{row->get<std::string>("csrf_token"), row->get<std::string>("expires_at"),
                         row->get<std::string>("id"), row->get<std::string>("username"), std::nullopt};
}

void PostgresAccountStore::revoke(const std::string& token_hash) {
    db::in_transaction(_dsn, [&](db::PgConnection& conn) {
        conn.execute("UPDATE zav_accounts.sessions SET revoked_at = clock_timestamp() WHERE token_hash = $1",
                     {token_hash});
    });
}

std::vector<ProjectRecord> PostgresAccountStore::list_projects(const std::string& owner) {
    return db::in_transaction(_dsn, [&](db::PgConnection& conn) {
        std::vector<ProjectRecord> out;
        for (const auto& row : conn.execute("SELECT " + PROJECT_COLUMNS +
                                                "FROM zav_accounts.projects WHERE owner_id = $1::uuid "
                                                "ORDER BY created_at DESC, id DESC LIMIT $2",
                                            {owner, PROJECT_LIMIT})) {
            out.push_back(project_of(row));
        }
        return out;
    });
}

std::optional<ProjectRecord> PostgresAccountStore::create_project(const std::string& owner, const std::string& name) {
    return db::in_transaction(_dsn, [&](db::PgConnection& conn) -> std::optional<ProjectRecord> {
        // The owner's row lock makes the limit hold under concurrent creations.
        if (conn.execute("SELECT id FROM zav_accounts.users WHERE id = $1::uuid AND active FOR UPDATE", {owner})
                .empty()) {
            return std::nullopt;
        }
        const auto count =
            conn.execute("SELECT count(*) FROM zav_accounts.projects WHERE owner_id = $1::uuid", {owner})
                .scalar<std::int64_t>();
        if (count >= PROJECT_LIMIT) return std::nullopt;
        const auto row = conn.execute("INSERT INTO zav_accounts.projects (id, owner_id, name) "
                                      "VALUES ($1::uuid, $2::uuid, $3) RETURNING " + PROJECT_COLUMNS,
                                      {zav_worker::random_uuid(), owner, name})
                             .first();
        return project_of(*row);
    });
}

std::optional<ProjectRecord> PostgresAccountStore::get_project(const std::string& owner, const std::string& project) {
    return db::in_transaction(_dsn, [&](db::PgConnection& conn) -> std::optional<ProjectRecord> {
        const auto row = conn.execute("SELECT " + PROJECT_COLUMNS +
                                          "FROM zav_accounts.projects WHERE id = $1::uuid AND owner_id = $2::uuid",
                                      {project, owner})
                             .first();
        if (!row) return std::nullopt;
        return project_of(*row);
    });
}

std::optional<ProjectRecord> PostgresAccountStore::rename_project(const std::string& owner,
                                                                  const std::string& project,
                                                                  const std::string& name) {
    return db::in_transaction(_dsn, [&](db::PgConnection& conn) -> std::optional<ProjectRecord> {
        const auto row = conn.execute("UPDATE zav_accounts.projects SET name = $3 "
                                      "WHERE id = $1::uuid AND owner_id = $2::uuid RETURNING " + PROJECT_COLUMNS,
                                      {project, owner, name})
                             .first();
        if (!row) return std::nullopt;
        return project_of(*row);
    });
}

}  // namespace zav_api
