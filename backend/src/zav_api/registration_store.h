#pragma once
// The e-mail identities of the web deployment over the account store: rate
// buckets of e-mail actions, pending one-time links (stored only as the
// SHA-256 of their token) and verified addresses, in the schema zav_web.
// Each operation runs in one transaction and commits whatever it answers.
// Registration, recovery and link use for one address or user name are
// serialised by transaction-level advisory locks "email:" + address and
// "username:" + name, always taken in ascending order of the names.
#include <optional>
#include <string>

#include "zav_api/account_store.h"

namespace zav_api {

inline constexpr int EMAIL_WINDOW_SECONDS = 900;
inline constexpr int EMAIL_ADDRESS_LIMIT = 5;
inline constexpr int EMAIL_CLIENT_LIMIT = 30;
inline constexpr int REGISTER_LINK_MINUTES = 30;
inline constexpr int RESET_LINK_MINUTES = 15;
inline constexpr std::string_view WEB_IDENTITY_MIGRATION_REQUIRED = "Web identity migration required";

class PostgresRegistrationStore final : public PostgresAccountStore {
public:
    using PostgresAccountStore::PostgresAccountStore;

    // The account store's own check, then zav_web.schema_version must hold
    // exactly one row, 1 (WEB_IDENTITY_MIGRATION_REQUIRED).
    void check_schema();
    // Counts the action in both buckets ("web-mail:" + address or token
    // hash, limit 5; "web-ip:" + client address, limit 30; 15-minute fixed
    // windows): true when both stay within their limits.
    bool allow_email_action(const std::string& action, const std::string& address, const std::string& client);
    bool begin_registration(const std::string& username, const std::string& address, const std::string& password_hash,
                            const std::string& token_hash);
    bool begin_recovery(const std::string& address, const std::string& token_hash);
    // `purpose` register or reset; the new hash for a reset.
    bool consume_email(const std::string& token_hash, const std::string& purpose,
                       const std::optional<std::string>& password_hash);
};

}  // namespace zav_api
