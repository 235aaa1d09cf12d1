/*
 * Keeps the e-mail challenges, the rate limits and the accounts that come of them in PostgreSQL. A
 * begin call stores a challenge under the token's hash, and consume_email later deletes that row
 * and creates the account or changes the password. Each operation is one transaction, and those on
 * challenges first take advisory locks on the address and, for registrations, the username, so
 * that checks and writes for one name do not interleave.
 */
#include "zav_api/registration_store.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "zav_contracts/sha256.h"
#include "zav_worker/db/postgres_pool.h"

namespace zav_api {

namespace db = zav_worker::db;

namespace {

// The named transaction locks, in ascending order of their names.
void lock_names(db::PgConnection& conn, std::vector<std::string> names) {
    // One common order keeps two transactions that need the same names from each holding a lock
    // the other waits for. The locks end with the transaction; two names with the same hash merely
    // wait for each other.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) conn.execute("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {name});
}

// Counts one attempt in a fixed window and returns the new count, in one statement so that
// simultaneous attempts are all counted. Further attempts do not extend the window. With 900
// seconds and a start at 0, attempts at 10 and 899 give 2 and 3, while one at 900 starts a new
// window at 1.
std::int64_t bump(db::PgConnection& conn, const std::string& key) {
    return conn
        .execute("INSERT INTO zav_web.rate_limits AS b (bucket_key, attempts, window_start) "
                 "VALUES ($1, 1, clock_timestamp()) ON CONFLICT (bucket_key) DO UPDATE SET "
                 "attempts = CASE WHEN b.window_start <= EXCLUDED.window_start - make_interval(secs => $2::int) "
                 "THEN 1 ELSE b.attempts + 1 END, "
                 "window_start = CASE WHEN b.window_start <= EXCLUDED.window_start - make_interval(secs => $2::int) "
                 "THEN EXCLUDED.window_start ELSE b.window_start END RETURNING attempts::int8",
                 {key, EMAIL_WINDOW_SECONDS})
        .scalar<std::int64_t>();
}

}  // namespace

void PostgresRegistrationStore::check_schema() {
    PostgresAccountStore::check_schema();
    auto conn = db::connection(dsn());
    // to_regclass gives null for a missing table instead of an error, so a database without the
    // migration fails with the intended message.
    if (!conn->execute("SELECT to_regclass('zav_web.schema_version') IS NOT NULL").scalar<bool>()) {
        throw std::runtime_error(std::string(WEB_IDENTITY_MIGRATION_REQUIRED));
    }
    const auto rows = conn->execute("SELECT version::int8 AS version FROM zav_web.schema_version");
    // Exactly one row with version 1 is accepted. The size is tested first, so rows[0] is not read
    // from an empty result.
    if (rows.size() != 1 || rows[0].get<std::int64_t>("version") != 1) {
        throw std::runtime_error(std::string(WEB_IDENTITY_MIGRATION_REQUIRED));
    }
}

// The action is not used: registrations and recoveries for one address count in the same bucket.
// The prefixes keep address and client keys apart, and hashing keeps the plain values out of the
// table.
bool PostgresRegistrationStore::allow_email_action(const std::string&, const std::string& address,
                                                   const std::string& client) {
    return db::in_transaction(dsn(), [&](db::PgConnection& conn) {
        struct Bucket {
            std::string key;
            int limit;
        };
        std::vector<Bucket> buckets{{hash_token("web-mail:" + address), EMAIL_ADDRESS_LIMIT},
                                    {hash_token("web-ip:" + client), EMAIL_CLIENT_LIMIT}};
        // Each count locks its row until the transaction ends; the sorted order keeps two requests
        // that share both buckets from blocking each other.
        std::sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) { return a.key < b.key; });
        // The count stands to the left of `&&` below, so it runs even when `allowed` is already
        // false. With a limit of 5 the fifth attempt passes and the sixth does not.
        bool allowed = true;
        // Both are counted, even when the first already refuses.
        for (const auto& bucket : buckets) allowed = bump(conn, bucket.key) <= bucket.limit && allowed;
        // Old rows are cleared as part of each counted action. A day is far longer than the
        // counting window, so no running count is lost.
        conn.execute("DELETE FROM zav_web.rate_limits WHERE window_start < clock_timestamp() - interval '1 day'");
        conn.execute("DELETE FROM zav_web.email_challenges WHERE expires_at <= clock_timestamp()");
        return allowed;
    });
}

bool PostgresRegistrationStore::begin_registration(const std::string& username, const std::string& address,
                                                   const std::string& password_hash, const std::string& token_hash) {
    return db::in_transaction(dsn(), [&](db::PgConnection& conn) {
        // Taken before the lookups, so that no other registration for this name or address can
        // slip in between the checks and the insert.
        lock_names(conn, {"email:" + address, "username:" + username});
        if (!conn.execute("SELECT 1 FROM zav_accounts.users WHERE username = $1", {username}).empty() ||
            !conn.execute("SELECT 1 FROM zav_web.emails WHERE email = $1", {address}).empty()) {
            return false;
        }
        // A new request replaces the pending one, so only the latest link for an address works.
        // The username is not reserved: challenges of two addresses may name the same one, and the
        // first to be consumed gets it.
        conn.execute("DELETE FROM zav_web.email_challenges WHERE email = $1 AND purpose = 'register'", {address});
        conn.execute("INSERT INTO zav_web.email_challenges (token_hash, purpose, email, username, password_hash, "
                     "expires_at) VALUES ($1, 'register', $2, $3, $4, clock_timestamp() + make_interval(mins => $5::int))",
                     {token_hash, address, username, password_hash, REGISTER_LINK_MINUTES});
        return true;
    });
}

bool PostgresRegistrationStore::begin_recovery(const std::string& address, const std::string& token_hash) {
    return db::in_transaction(dsn(), [&](db::PgConnection& conn) {
        lock_names(conn, {"email:" + address});
        // The join finds only active accounts, so an unknown address and a disabled account both
        // give false and no challenge.
        const auto user = conn.execute("SELECT e.user_id::text AS id FROM zav_web.emails e JOIN zav_accounts.users u "
                                       "ON u.id = e.user_id WHERE e.email = $1 AND u.active",
                                       {address})
                              .first();
        if (!user) return false;
        conn.execute("DELETE FROM zav_web.email_challenges WHERE email = $1 AND purpose = 'reset'", {address});
        conn.execute("INSERT INTO zav_web.email_challenges (token_hash, purpose, email, user_id, expires_at) VALUES "
                     "($1, 'reset', $2, $3::uuid, clock_timestamp() + make_interval(mins => $4::int))",
                     {token_hash, address, user->get<std::string>("id"), RESET_LINK_MINUTES});
        return true;
    });
}

bool PostgresRegistrationStore::consume_email(const std::string& token_hash, const std::string& purpose,
                                              const std::optional<std::string>& password_hash) {
    return db::in_transaction(dsn(), [&](db::PgConnection& conn) {
        // This first read only finds out which names to lock. The row may be gone by the time the
        // locks are held, so the DELETE below decides.
        const auto found = conn.execute("SELECT email, username FROM zav_web.email_challenges WHERE token_hash = $1 "
                                        "AND purpose = $2",
                                        {token_hash, purpose})
                               .first();
        if (!found) return false;
        const std::string address = found->get<std::string>("email");
        const auto username = found->get<std::optional<std::string>>("username");
        std::vector<std::string> names{"email:" + address};
        if (purpose == "register" && username) names.push_back("username:" + *username);
        lock_names(conn, names);
        // Deleting and reading in one statement makes the link single-use: of two simultaneous
        // calls only one gets the row. Expiry is tested here too, so an old row still awaiting
        // clean-up does not count.
        const auto taken = conn.execute("DELETE FROM zav_web.email_challenges WHERE token_hash = $1 AND purpose = $2 "
                                        "AND expires_at > clock_timestamp() RETURNING email, username, password_hash, "
                                        "user_id::text AS user_id",
                                        {token_hash, purpose})
                               .first();
        if (!taken) return false;
        if (purpose == "register") {
            // Checked again because the address or the username below may have been taken since
            // the link was mailed.
            if (!conn.execute("SELECT 1 FROM zav_web.emails WHERE email = $1", {address}).empty()) return false;
            const auto name = taken->get<std::optional<std::string>>("username");
            const auto hash = taken->get<std::optional<std::string>>("password_hash");
            // Both columns may be null, since recovery challenges are stored without them.
            if (!name || !hash) return false;
            if (!conn.execute("SELECT 1 FROM zav_accounts.users WHERE username = $1", {*name}).empty()) return false;
            const std::string id = zav_worker::random_uuid();
            conn.execute("INSERT INTO zav_accounts.users (id, username, password_hash) VALUES ($1::uuid, $2, $3)",
                         {id, *name, *hash});
            conn.execute("INSERT INTO zav_web.emails (user_id, email) VALUES ($1::uuid, $2)", {id, address});
            return true;
        }
        if (!password_hash) return false;
        const auto user = taken->get<std::optional<std::string>>("user_id");
        // An account disabled after the mail went out keeps its old password: the UPDATE then
        // matches no row and returns nothing.
        if (!user || conn.execute("UPDATE zav_accounts.users SET password_hash = $2 WHERE id = $1::uuid AND active "
                                  "RETURNING id",
                                  {*user, *password_hash})
                         .empty()) {
            return false;
        }
        // Every session of the account ends; their workspaces close at the
        // next clean-up.
        conn.execute("UPDATE zav_accounts.sessions SET revoked_at = clock_timestamp() WHERE user_id = $1::uuid AND "
                     "revoked_at IS NULL",
                     {*user});
        // Matches by account rather than address, so no other reset link of this user survives the
        // change.
        conn.execute("DELETE FROM zav_web.email_challenges WHERE user_id = $1::uuid AND purpose = 'reset'", {*user});
        return true;
    });
}

}  // namespace zav_api
