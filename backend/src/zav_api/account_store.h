#pragma once
// The account store of the server deployment: users, sessions, login
// throttling buckets and projects in the PostgreSQL schema zav_accounts
// (laid down by the deployment's script backend/migrations/
// 003_accounts_postgres.sql; this program never creates or alters tables).
//
//     PostgresAccountStore store(dsn);
//     store.check_schema();                         // version 1, at start
//     if (auto wait = store.account_wait(name)) ... // growing delay per account
//     if (!store.allow_login(name, address)) ...    // 10 per name+address, 50 per address, 15 min
//     auto user = store.get_user(name);
//     PASSWORDS.verify(user->password_hash, password);
//     store.issue_session(*user, hash_token(token), csrf, expiry, hash_token(old));
//
// Every operation borrows one pooled connection (the process's pool of the
// DSN) and runs one transaction, committed when it returns and rolled back
// when it fails. Times of throttling, revocation and expiry checks are the
// database's clock. Session tokens and bucket keys are stored only as
// hash_token digests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// Argon2id cost of every stored password hash.
inline constexpr std::uint32_t ARGON2_TIME_COST = 3;
inline constexpr std::uint32_t ARGON2_MEMORY_KIB = 65'536;
inline constexpr std::uint32_t ARGON2_PARALLELISM = 4;
inline constexpr std::size_t ARGON2_SALT_BYTES = 16;
inline constexpr std::size_t ARGON2_HASH_BYTES = 32;
// An encoded hash longer than this is not one of ours and never verifies.
inline constexpr std::size_t MAX_ENCODED_HASH_CHARS = 512;

// Login throttling: attempts per window for one user name from one address,
// and for one address.
inline constexpr int LOGIN_WINDOW_SECONDS = 900;
inline constexpr int LOGIN_USER_ADDRESS_LIMIT = 10;
inline constexpr int LOGIN_ADDRESS_LIMIT = 50;
// Login throttling per account, whatever the addresses: after
// ACCOUNT_FREE_ATTEMPTS attempts each further one must wait, from the
// previous, ACCOUNT_FIRST_DELAY_SECONDS doubled per attempt up to
// ACCOUNT_MAX_DELAY_SECONDS; so guessing from many addresses is slowed to
// one guess a minute while the real user waits a minute at most. A
// success, or ACCOUNT_MEMORY_SECONDS without an attempt, clears the count.
inline constexpr int ACCOUNT_FREE_ATTEMPTS = 20;
inline constexpr int ACCOUNT_FIRST_DELAY_SECONDS = 1;
inline constexpr int ACCOUNT_MAX_DELAY_SECONDS = 60;
inline constexpr int ACCOUNT_MEMORY_SECONDS = 900;

// The wait before the next attempt once `attempts` have been counted.
int account_login_delay(std::int64_t attempts);
inline constexpr int PROJECT_LIMIT = 100;
inline constexpr std::size_t MIN_CREATED_PASSWORD_CHARS = 12;
inline constexpr std::size_t MAX_CREATED_PASSWORD_CHARS = 1'024;

inline constexpr std::int64_t ACCOUNT_SCHEMA_VERSION = 1;
inline constexpr std::string_view ACCOUNT_SCHEMA_MISMATCH = "P05 schema version mismatch";
inline constexpr std::string_view CREATE_USER_REFUSED = "Use a 3–64 character login and a 12–1024 character password";

// The Argon2id hasher of every password (time cost 3, 64 MiB, 4 lanes).
class PasswordHasher {
public:
    // The encoded hash (version, parameters, salt and digest) of `password`
    // with a fresh random salt.
    std::string hash(std::string_view password) const;
    // Whether `password` matches `encoded`, with the parameters the encoded
    // text carries; an unreadable or non-Argon2id hash never matches.
    bool verify(std::string_view encoded, std::string_view password) const;
};
inline const PasswordHasher PASSWORDS{};

// The SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits.
std::string hash_token(std::string_view text);

struct UserRow {
    std::string id;
    std::string username;
    std::string password_hash;
    bool active = true;
};

struct SessionRecord {
    std::string csrf_token;
    std::string expires_at;  // ISO 8601, UTC
    std::string id;          // the user's id
    std::string username;
    // With web workspaces: the hash of the session cookie's value.
    std::optional<std::string> session_hash;
};

// ProjectView: id, name, created_at (ISO 8601, UTC).
using ProjectRecord = Json;

class AccountStore {
public:
    virtual ~AccountStore() = default;
    virtual std::optional<UserRow> get_user(const std::string& username) = 0;
    // Counts an attempt on the account and answers nothing, or answers the
    // whole seconds it must wait (the attempt is then not counted).
    virtual std::optional<int> account_wait(const std::string& username) = 0;
    virtual bool allow_login(const std::string& username, const std::string& address) = 0;
    virtual void login_succeeded(const std::string& username, const std::string& address) = 0;
    // `expires_at` in epoch seconds; `old_hash` empty when no cookie was presented.
    virtual bool issue_session(const UserRow& user, const std::string& token_hash, const std::string& csrf_token,
                               double expires_at, const std::string& old_hash) = 0;
    virtual std::optional<SessionRecord> session(const std::string& token_hash) = 0;
    virtual void revoke(const std::string& token_hash) = 0;
    virtual std::vector<ProjectRecord> list_projects(const std::string& owner) = 0;
    virtual std::optional<ProjectRecord> create_project(const std::string& owner, const std::string& name) = 0;
    virtual std::optional<ProjectRecord> get_project(const std::string& owner, const std::string& project) = 0;
    virtual std::optional<ProjectRecord> rename_project(const std::string& owner, const std::string& project,
                                                        const std::string& name) = 0;
};

class PostgresAccountStore : public AccountStore {
public:
    // Records the connection string only.
    explicit PostgresAccountStore(std::string dsn) : _dsn(std::move(dsn)) {}
    const std::string& dsn() const { return _dsn; }

    // zav_accounts.schema_version must hold exactly one row, 1; otherwise
    // std::runtime_error ACCOUNT_SCHEMA_MISMATCH.
    void check_schema();
    // Provisioning: lower-cases the name, checks it and the password
    // (std::invalid_argument CREATE_USER_REFUSED), stores an Argon2id hash.
    // Answers {"id", "username"}. A taken name fails with the database's
    // uniqueness error.
    Json create_user(const std::string& username, const std::string& password);
    // The e-mail address of an active user (schema zav_web), or none.
    std::optional<std::string> verified_email(const std::string& owner);

    std::optional<UserRow> get_user(const std::string& username) override;
    std::optional<int> account_wait(const std::string& username) override;
    bool allow_login(const std::string& username, const std::string& address) override;
    void login_succeeded(const std::string& username, const std::string& address) override;
    bool issue_session(const UserRow& user, const std::string& token_hash, const std::string& csrf_token,
                       double expires_at, const std::string& old_hash) override;
    std::optional<SessionRecord> session(const std::string& token_hash) override;
    void revoke(const std::string& token_hash) override;
    std::vector<ProjectRecord> list_projects(const std::string& owner) override;
    std::optional<ProjectRecord> create_project(const std::string& owner, const std::string& name) override;
    std::optional<ProjectRecord> get_project(const std::string& owner, const std::string& project) override;
    std::optional<ProjectRecord> rename_project(const std::string& owner, const std::string& project,
                                                const std::string& name) override;

    // The two throttling bucket keys of an attempt, in the order they are counted.
    static std::string user_address_bucket(const std::string& username, const std::string& address);
    static std::string address_bucket(const std::string& address);
    // The bucket of the per-account delay.
    static std::string account_bucket(const std::string& username);

private:
    std::string _dsn;
};

}  // namespace zav_api
