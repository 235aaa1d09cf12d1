#pragma once
// The feedback conversation store: private conversations between users and
// the maker's staff, one per feedback identity (an e-mail address).
//
// Data lives in one database, SQLite (one file, write-ahead log, 15 s busy
// time-out, foreign keys on, every read-check-write under BEGIN IMMEDIATE)
// or PostgreSQL (schema zav_feedback, every write under one transaction
// advisory lock so checks and writes stay atomic across processes), plus the
// manager-device file beside it (feedback_admin.h), which also holds the
// per-owner mail preferences. Operations that need that file open it first
// and the database second.
//
// Tokens are never stored: sessions keep the HMAC-SHA-256 of the token under
// the service secret, the admin token is kept as its SHA-256, and every
// comparison of them is constant-time. Identifiers are random URL-safe
// Base64 texts (owners and attachments 24 characters, tokens 43).
//
// Images are re-encoded once, when sent (feedback_image.h); listings are
// bounded (100 messages or 9,000,000 Base64 characters a page, 1,000
// conversations, 100 events). The trash is derived from the event log: a
// conversation is trashed while its last trashing/restoring event is a
// trashing, and is purged 30 days later by the next operation that touches
// it or by the maintenance pass.
//
//     FeedbackOptions options{.secret = secret, .admin_token = admin, .clock = clock};
//     FeedbackService service(folder / "feedback.sqlite3", options);
//     auto device = service.open_device("a@b.example", token);
//     service.send(device["owner"], "user", "Hello", {}, "request-0001");
//     service.messages(device["owner"]);
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_api/feedback_admin.h"
#include "zav_api/feedback_image.h"
#include "zav_api/feedback_mail.h"
#include "zav_api/web_services.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/db/value.h"

namespace zav_api {

class WebOpsGateway;

// The service's only failure kind: a public snake_case code and a status.
class FeedbackError : public zav_worker::CodedError {
public:
    explicit FeedbackError(std::string code, int status = 422) : CodedError(std::move(code), status) {}
};

inline constexpr std::size_t MAX_IMAGE = FEEDBACK_MAX_IMAGE;
inline constexpr std::size_t MAX_REQUEST = 14'000'000;
inline constexpr int SHANGHAI_OFFSET_SECONDS = 8 * 3600;  // UTC+8, no daylight saving
inline constexpr double TRASH_RETENTION = 2'592'000;
inline constexpr double FEEDBACK_SESSION_SECONDS = 15'552'000;
inline constexpr std::chrono::seconds FEEDBACK_BUSY_TIMEOUT{15};
inline constexpr std::int64_t FEEDBACK_DATABASE_VERSION = 2;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 12'000;
inline constexpr std::size_t MAX_MESSAGE_IMAGES = 4;
inline constexpr std::size_t MAX_MESSAGE_IMAGE_BYTES = 6'000'000;
inline constexpr std::int64_t CONVERSATION_BUDGET = 100'000'000;
inline constexpr std::int64_t MESSAGES_PER_MINUTE = 15;
inline constexpr std::int64_t IDENTITIES_PER_MINUTE = 20;
inline constexpr std::int64_t IDENTITIES_PER_DAY = 1000;
inline constexpr std::size_t PAGE_MESSAGES = 100;
inline constexpr std::size_t PAGE_BASE64_CHARS = 9'000'000;
inline constexpr std::size_t MAX_CONVERSATIONS = 1000;
inline constexpr std::size_t EVENTS_PAGE = 100;
inline constexpr std::size_t CLIENT_LOOKUP_GROUP = 100;
inline constexpr std::size_t FEEDBACK_ID_BYTES = 18;
inline constexpr std::size_t FEEDBACK_TOKEN_BYTES = 32;
inline constexpr std::size_t FEEDBACK_TOKEN_CHARS = 43;
inline constexpr std::size_t MIN_FEEDBACK_KEY_CHARS = 32;
inline constexpr std::string_view FEEDBACK_SCHEMA = "zav_feedback";
// The PostgreSQL transaction lock every feedback write holds.
inline constexpr std::int64_t FEEDBACK_LOCK_KEY = 577613;

// E-mail verification and mail delivery.
inline constexpr double VERIFICATION_SECONDS = 600;
inline constexpr std::int64_t VERIFICATION_ATTEMPTS = 5;
inline constexpr std::int64_t VERIFICATIONS_PER_ADDRESS_HOUR = 5;
inline constexpr double VERIFICATION_SPACING_SECONDS = 60;
inline constexpr std::int64_t VERIFICATIONS_PER_MINUTE = 20;
inline constexpr std::int64_t VERIFICATIONS_PER_DAY = 1000;
// The first bounds of verification starts are per client, so that a flood
// from one client uses up its own starts and not the service's: its address,
// and its network (IPv4 /24, IPv6 /48). The service-wide bounds above stay
// as the last guard.
inline constexpr std::int64_t VERIFICATIONS_PER_CLIENT_MINUTE = 3;
inline constexpr std::int64_t VERIFICATIONS_PER_CLIENT_DAY = 30;
inline constexpr std::int64_t VERIFICATIONS_PER_NETWORK_MINUTE = 6;
inline constexpr std::int64_t VERIFICATIONS_PER_NETWORK_DAY = 100;
inline constexpr std::size_t CHALLENGE_ID_BYTES = 24;
inline constexpr double MAIL_LEASE_SECONDS = 120;
inline constexpr std::int64_t MAIL_ATTEMPTS = 12;
inline constexpr double MAIL_BACKOFF_SECONDS = 30;
inline constexpr double MAIL_BACKOFF_CAP_SECONDS = 3600;
inline constexpr std::string_view VERIFICATION_SUBJECT = "Corvane 反馈邮箱验证";
inline constexpr std::string_view REPLY_SUBJECT = "Corvane：您的反馈收到回复";

inline constexpr std::chrono::seconds FEEDBACK_PURGE_PERIOD{60};
inline constexpr std::string_view FEEDBACK_SETTINGS_INVALID = "Feedback requires private keys and a valid schedule";
inline constexpr std::string_view NOT_A_FEEDBACK_DATABASE = "Selected existing database is not a feedback database";
inline constexpr std::string_view FEEDBACK_VERSION_REVIEW = "Feedback database version requires review";

// The normalised address (the server's one e-mail rule), else
// FeedbackError "invalid_email".
std::string email_address(std::string_view text);

// The network a client address belongs to for the per-client bounds: the
// /24 of an IPv4 address (an IPv4-mapped IPv6 address counts as IPv4), the
// /48 of an IPv6 address, or the text itself when it is not an address.
std::string client_network(std::string_view client);

// Counts of recent events per key on a sliding minute and day, in memory.
class RecentCounts {
public:
    // Records an event of every key at `now` when each key has fewer than
    // its limits in the minute and in the day before; else records nothing
    // and answers false.
    bool admit(const std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>>& keys, double now);

private:
    std::mutex mutex_;
    std::map<std::string, std::deque<double>> events_;
    std::size_t calls_ = 0;
};

// A client record of a user message (source, optional version and package
// kind); undeclared members, wrong types and malformed values fail with
// FeedbackError "invalid_request". Absent members stay absent.
nlohmann::json feedback_client_info(const nlohmann::json& record);

// The re-encoded image of a record {"data": Base64}, else FeedbackError
// "invalid_image".
EncodedImage image_data(const nlohmann::json& record);

// Where the service keeps its data: a SQLite file (the device file beside
// it), or a PostgreSQL DSN with the folder that holds the device file.
struct FeedbackDatabase {
    std::filesystem::path sqlite;
    std::string postgres;
    std::filesystem::path folder;

    static FeedbackDatabase sqlite_file(std::filesystem::path path) {
        auto folder = path.parent_path();
        return {std::move(path), {}, std::move(folder)};
    }
    static FeedbackDatabase postgres_dsn(std::string dsn, std::filesystem::path folder) {
        return {{}, std::move(dsn), std::move(folder)};
    }
    bool on_postgres() const { return !postgres.empty(); }
};

struct FeedbackOptions {
    std::string secret;
    std::string admin_token;
    std::shared_ptr<MailSender> mailer;  // none: mail is not configured
    std::function<double()> clock;       // none: the wall clock
    int daily_hour = 9;
    bool allow_unverified = false;
};

class FeedbackService final : public FeedbackMaintenance {
public:
    // Fails with std::invalid_argument(FEEDBACK_SETTINGS_INVALID) for short
    // keys or an hour outside 0..23, and with std::runtime_error
    // (NOT_A_FEEDBACK_DATABASE, FEEDBACK_VERSION_REVIEW) for a database that
    // is not ours, which is then left unwritten.
    FeedbackService(const std::filesystem::path& database, FeedbackOptions options);
    FeedbackService(FeedbackDatabase database, FeedbackOptions options);
    ~FeedbackService() override;
    FeedbackService(const FeedbackService&) = delete;
    FeedbackService& operator=(const FeedbackService&) = delete;

    std::string digest(std::string_view text) const;
    double now() const { return clock_(); }
    bool mail_configured() const { return mailer_ != nullptr; }
    bool allow_unverified() const { return allow_unverified_; }
    int daily_hour() const { return daily_hour_; }
    AdminDevices& admin_devices() { return *admin_devices_; }
    // The gateway to the web deployment's operations interface behind the
    // staff's /admin/web/* routes (feedback_web_ops.h), attached once by the
    // host before it serves; none: those routes answer 503.
    void attach_web_operations(std::shared_ptr<const WebOpsGateway> gateway) { web_operations_ = std::move(gateway); }
    const WebOpsGateway* web_operations() const { return web_operations_.get(); }
    const FeedbackDatabase& database() const { return database_; }

    // {"token", "email", "owner", "emailVerified"}. The token must be 43
    // URL-safe Base64 characters (32 random bytes), else
    // "feedback_unauthorized".
    nlohmann::json open_device(std::string_view address, std::string_view token);
    // The owner of a user token (its session's expiry slides), or nothing
    // for a valid admin credential; "feedback_unauthorized" or
    // "admin_unauthorized" otherwise.
    std::optional<std::string> authenticate(std::string_view token, bool admin = false);

    nlohmann::json send(const std::string& owner, const std::string& role, std::string_view text,
                        const nlohmann::json& images, const std::string& request_id,
                        const std::optional<nlohmann::json>& client = std::nullopt);
    nlohmann::json messages(const std::string& owner, std::int64_t after = 0);
    nlohmann::json conversations(bool include_trash = false);
    nlohmann::json trash_conversation(const std::string& owner, std::int64_t through);
    nlohmann::json restore_conversation(const std::string& owner);
    nlohmann::json purge_trash(const std::optional<std::string>& owner = std::nullopt);
    nlohmann::json mark_read(const std::string& owner, const std::string& role, std::int64_t through);
    nlohmann::json unread(const std::string& owner);
    nlohmann::json set_status(const std::string& owner, const std::string& status);
    std::optional<nlohmann::json> daily_check();
    nlohmann::json events(std::int64_t after);

    // A six-digit code mailed to the address: {"challenge", "expiresIn",
    // "retryAfter"}; "mail_not_configured" without a mailer. `client` is the
    // requesting client's address ("unknown" when empty), bounded first.
    nlohmann::json start_verification(std::string_view address, std::string_view client = {});
    // The code of a challenge: a new session of the address's verified
    // identity {"token", "email", "owner", "emailVerified": true}.
    // `current_owner` is the identity of a session the caller presented.
    nlohmann::json verify(const std::string& challenge, const std::string& code,
                          const std::optional<std::string>& current_owner = std::nullopt);
    nlohmann::json set_mail_notifications(const std::string& owner, const nlohmann::json& value);
    // Attempts the oldest due mail; false when nothing was attempted.
    bool deliver_one();
    nlohmann::json retry_mail(std::int64_t message);

    // The owner of the verified identity of a normalised address, created
    // verified when missing and `create` (the web deployment has proven the
    // address); nothing when missing and not `create`.
    std::optional<std::string> verified_identity(const std::string& email, bool create);

    // One maintenance pass: the trash purge (at most once a minute by a
    // monotonic clock), the daily summary, then one mail delivery. A failure
    // ends the pass; a failed purge is tried again in the next one.
    void maintain() override;

    // Outbox bodies are kept sealed (ChaCha20-Poly1305 under a key derived
    // from the secret) and opened only for delivery.
    std::string seal(std::string_view body) const;
    std::string unseal(std::string_view sealed) const;

    // The owner's mail-notification preference in a state of the device
    // store (absent: on); a stored non-truth value fails.
    static bool mail_notifications(const AdminState& state, const std::string& owner);

    // One database transaction (see the header comment); public for the
    // mail and gateway parts of the service and for tests.
    class Tx;
    std::unique_ptr<Tx> begin(bool write);

    // Inside an open transaction: owner → its last trashing event, and
    // message id → the client record of its "new_feedback" event.
    std::map<std::string, nlohmann::json> trash_states(Tx& tx, const std::optional<std::string>& owner = std::nullopt);
    std::map<std::int64_t, nlohmann::json> message_clients(Tx& tx, const std::vector<std::int64_t>& ids);
    // Appends one event and returns its id.
    std::int64_t write_event(Tx& tx, const nlohmann::ordered_json& payload);

private:
    void initialize();
    void initialize_sqlite();
    void initialize_postgres();
    std::string json_member(std::string_view name) const;
    void queue_reply(Tx& tx, const std::string& owner, const std::string& email, std::int64_t message,
                     const std::string& text, bool has_images, double now);

    FeedbackDatabase database_;
    std::string secret_;
    std::string admin_hash_;
    std::shared_ptr<MailSender> mailer_;
    std::function<double()> clock_;
    int daily_hour_;
    bool allow_unverified_;
    std::unique_ptr<AdminDevices> admin_devices_;
    std::optional<std::chrono::steady_clock::time_point> last_purge_;
    RecentCounts verification_clients_;
    std::shared_ptr<const WebOpsGateway> web_operations_;
};

// One transaction on the feedback database: statements are written once,
// SQLite style with `?` placeholders and unqualified table names; on
// PostgreSQL they run with the search path set to zav_feedback.
class FeedbackService::Tx {
public:
    Tx(const FeedbackDatabase& database, bool write);
    ~Tx();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    bool postgres() const { return postgres_; }
    zav_worker::db::Result run(std::string_view sql, const zav_worker::db::Params& params = {});
    void commit();

private:
    struct Connection;
    std::unique_ptr<Connection> conn_;
    bool postgres_;
    bool open_ = true;
};

}  // namespace zav_api
