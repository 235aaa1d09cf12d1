#include "zav_api/feedback.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "zav_api/auth.h"
#include "zav_api/email_address.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/db/transaction.h"
#include "zav_worker/io/base64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zav_api {

namespace db = zav_worker::db;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The tables, SQLite style; the PostgreSQL form is derived in schema_script.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS feedback_meta (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS identities (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    email_verified INTEGER NOT NULL DEFAULT 0,
    created REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'open');
CREATE UNIQUE INDEX IF NOT EXISTS feedback_verified_email ON identities (email) WHERE email_verified = 1;
CREATE TABLE IF NOT EXISTS sessions (
    hash TEXT PRIMARY KEY,
    owner TEXT NOT NULL REFERENCES identities (id),
    expires REAL NOT NULL);
CREATE TABLE IF NOT EXISTS challenges (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    hash TEXT NOT NULL,
    expires REAL NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    created REAL NOT NULL);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner TEXT NOT NULL REFERENCES identities (id),
    role TEXT NOT NULL,
    text TEXT NOT NULL,
    created REAL NOT NULL,
    request_id TEXT NOT NULL,
    seen INTEGER NOT NULL DEFAULT 0,
    UNIQUE (owner, role, request_id));
CREATE INDEX IF NOT EXISTS feedback_messages_owner ON messages (owner, id);
CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    message INTEGER NOT NULL REFERENCES messages (id),
    mime TEXT NOT NULL,
    data BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS feedback_attachments_message ON attachments (message, id);
CREATE TABLE IF NOT EXISTS outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT UNIQUE NOT NULL,
    recipient TEXT NOT NULL,
    subject TEXT NOT NULL,
    body TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    next_at REAL NOT NULL,
    lease_until REAL NOT NULL DEFAULT 0,
    message INTEGER REFERENCES messages (id),
    expires REAL,
    error TEXT);
CREATE INDEX IF NOT EXISTS feedback_outbox_due ON outbox (state, next_at);
CREATE INDEX IF NOT EXISTS feedback_outbox_message ON outbox (message);
CREATE TABLE IF NOT EXISTS checks (day TEXT PRIMARY KEY, highwater INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    payload TEXT NOT NULL,
    created REAL NOT NULL);
)sql";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The event log is read by owner (trash state, purge) and by message (client
// records): both through expression indexes on the payload.
std::string owner_expr(bool pg) { return pg ? "(payload::jsonb ->> 'owner')" : "json_extract(payload, '$.owner')"; }
std::string kind_expr(bool pg) { return pg ? "(payload::jsonb ->> 'kind')" : "json_extract(payload, '$.kind')"; }
std::string message_expr(bool pg) {
    return pg ? "CAST(payload::jsonb ->> 'messageId' AS BIGINT)" : "json_extract(payload, '$.messageId')";
}
std::string bytes_of(bool pg, std::string_view column) {
    return pg ? "octet_length(" + std::string(column) + ")" : "length(CAST(" + std::string(column) + " AS BLOB))";
}

// Attachment ids compare byte by byte on both back ends.
std::string id_order(bool pg) { return pg ? "id COLLATE \"C\"" : "id"; }

std::string schema_script(bool pg) {
    std::string script(SCHEMA);
    if (pg) {
        replace_all(script, "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY");
        replace_all(script, " INTEGER", " BIGINT");
        replace_all(script, " REAL", " DOUBLE PRECISION");
        replace_all(script, " BLOB", " BYTEA");
    }
    script += "CREATE INDEX IF NOT EXISTS feedback_events_owner ON events ((" + owner_expr(pg) + "), id);\n";
    script += "CREATE INDEX IF NOT EXISTS feedback_events_message ON events ((" + message_expr(pg) + "));\n";
    return script;
}

bool python_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Decodes one UTF-8 sequence at `at`; `size` its length (1 for a stray byte).
char32_t code_point(std::string_view s, std::size_t at, std::size_t& size) {
    const auto b = static_cast<unsigned char>(s[at]);
    size = 1;
    if (b < 0x80) return b;
    const std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    if (n == 1 || at + n > s.size()) return 0xfffd;
    char32_t c = b & (0x7f >> n);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
    size = n;
    return c;
}

// White space trimmed at both ends, as Python's str.strip does.
std::string trim_text(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t size = 0;
        if (!python_space(code_point(s, begin, size))) break;
        begin += size;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
        std::size_t size = 0;
        if (!python_space(code_point(s, start, size))) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

bool request_id_valid(std::string_view id) {
    if (id.size() < 8 || id.size() > 96) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool canonical_token(std::string_view token) {
    if (token.size() != FEEDBACK_TOKEN_CHARS) return false;
    const auto bytes = base64url_decode(token);
    return bytes && bytes->size() == FEEDBACK_TOKEN_BYTES && base64url(*bytes) == token;
}

void check_role(const std::string& role) {
    if (role != "user" && role != "admin") throw std::invalid_argument("Feedback role must be user or admin");
}

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string blob_text(const db::Value& value) {
    const auto blob = value.as<db::Blob>();
    return std::string(blob.begin(), blob.end());
}

db::Blob to_blob(std::string_view bytes) { return db::Blob(bytes.begin(), bytes.end()); }

using ImageKey = std::pair<std::string, std::string>;

std::string reply_body(const std::string& text, bool has_images) {
    std::string body = "您的 Corvane 反馈收到回复：\n\n";
    body += text.empty() ? std::string("（图片回复）") : text;
    body += "\n\n";
    if (has_images) body += "本次回复的图片附在邮件中，也可在应用的关于 → 问题反馈中查看。\n\n";
    body += "打开 Corvane → 关于 → 问题反馈，可查看完整会话并继续交流。\n本邮件用于反馈通知，直接回复邮箱暂不自动进入应用会话。";
    return body;
}

}  // namespace

// ---- free functions ----------------------------------------------------------

std::string email_address(std::string_view text) {
    auto address = normalize_email(text);
    if (!address) throw FeedbackError("invalid_email");
    return *address;
}

json feedback_client_info(const json& record) {
    static const std::regex version_rule(R"(^[0-9]+\.[0-9]+\.[0-9]+([-+][A-Za-z0-9.-]+)?$)");
    if (!record.is_object()) throw FeedbackError("invalid_request");
    json out = json::object();
    for (const auto& [key, value] : record.items()) {
        if (key == "source") {
            if (!value.is_string() || (value != "web" && value != "desktop")) throw FeedbackError("invalid_request");
        } else if (key == "version") {
            if (!value.is_string() || value.get_ref<const std::string&>().size() > 64 ||
                !std::regex_match(value.get_ref<const std::string&>(), version_rule)) {
                throw FeedbackError("invalid_request");
            }
        } else if (key == "packageKind") {
            if (!value.is_string() || (value != "installer" && value != "portable" && value != "source")) {
                throw FeedbackError("invalid_request");
            }
        } else {
            throw FeedbackError("invalid_request");
        }
        out[key] = value;
    }
    if (!out.contains("source")) throw FeedbackError("invalid_request");
    return out;
}

EncodedImage image_data(const json& record) {
    if (!record.is_object() || !record.contains("data") || !record["data"].is_string()) {
        throw FeedbackError("invalid_image");
    }
    const auto& text = record["data"].get_ref<const std::string&>();
    // A Base64 text longer than the largest image it may carry is refused
    // before it is decoded.
    if (text.size() > (MAX_IMAGE + 2) / 3 * 4) throw FeedbackError("invalid_image");
    const auto bytes = zav_worker::io::base64_decode_strict(text);
    if (!bytes || bytes->empty() || bytes->size() > MAX_IMAGE) throw FeedbackError("invalid_image");
    auto image = reencode_image(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!image) throw FeedbackError("invalid_image");
    return std::move(*image);
}

// ---- transactions ------------------------------------------------------------

struct FeedbackService::Tx::Connection {
    std::optional<db::SqliteConnection> lite;
    std::optional<db::PooledConnection> pg;
};

FeedbackService::Tx::Tx(const FeedbackDatabase& database, bool write)
    : conn_(std::make_unique<Connection>()), postgres_(database.on_postgres()) {
    if (postgres_) {
        conn_->pg.emplace(db::connection(database.postgres));
        db::PgConnection& c = **conn_->pg;
        c.begin();
        try {
            c.execute("SET LOCAL search_path TO " + std::string(FEEDBACK_SCHEMA));
            if (write) c.execute("SELECT pg_advisory_xact_lock($1)", {FEEDBACK_LOCK_KEY});
        } catch (...) {
            if (c.usable()) {
                try {
                    c.rollback();
                } catch (...) {
                }
            }
            throw;
        }
    } else {
        conn_->lite.emplace(database.sqlite, db::SqliteMode::read_write);
        db::SqliteConnection& c = *conn_->lite;
        c.busy_timeout(FEEDBACK_BUSY_TIMEOUT);
        c.execute("PRAGMA foreign_keys=ON");
        c.execute(write ? "BEGIN IMMEDIATE" : "BEGIN");
    }
}

FeedbackService::Tx::~Tx() {
    if (!open_) return;
    try {
        if (postgres_) {
            if ((*conn_->pg)->usable()) (*conn_->pg)->rollback();
        } else if (conn_->lite->in_transaction()) {
            conn_->lite->execute("ROLLBACK");
        }
    } catch (...) {
        // The pool resets a connection it gets back; SQLite rolls back on close.
    }
}

db::Result FeedbackService::Tx::run(std::string_view sql, const db::Params& params) {
    if (postgres_) return (*conn_->pg)->execute(db::rewrite_statement(sql, true), params);
    return conn_->lite->execute(sql, params);
}

void FeedbackService::Tx::commit() {
    if (!open_) return;
    if (postgres_) {
        (*conn_->pg)->commit();
    } else {
        conn_->lite->execute("COMMIT");
    }
    open_ = false;
}

std::unique_ptr<FeedbackService::Tx> FeedbackService::begin(bool write) { return std::make_unique<Tx>(database_, write); }

// ---- construction --------------------------------------------------------------

FeedbackService::FeedbackService(const std::filesystem::path& database, FeedbackOptions options)
    : FeedbackService(FeedbackDatabase::sqlite_file(database), std::move(options)) {}

FeedbackService::FeedbackService(FeedbackDatabase database, FeedbackOptions options)
    : database_(std::move(database)),
      secret_(std::move(options.secret)),
      mailer_(std::move(options.mailer)),
      clock_(options.clock ? std::move(options.clock) : std::function<double()>(wall_clock)),
      daily_hour_(options.daily_hour),
      allow_unverified_(options.allow_unverified) {
    if (secret_.size() < MIN_FEEDBACK_KEY_CHARS || options.admin_token.size() < MIN_FEEDBACK_KEY_CHARS ||
        daily_hour_ < 0 || daily_hour_ > 23) {
        throw std::invalid_argument(std::string(FEEDBACK_SETTINGS_INVALID));
    }
    admin_hash_ = zav_worker::sha256_hex(options.admin_token);
    initialize();
    admin_devices_ = std::make_unique<AdminDevices>(
        database_.folder / ADMIN_DEVICES_FILE, secret_, clock_,
        [](const std::string& code, int status) { throw FeedbackError(code, status); });
}

FeedbackService::~FeedbackService() = default;

void FeedbackService::initialize() {
    if (database_.on_postgres()) {
        initialize_postgres();
    } else {
        initialize_sqlite();
    }
}

namespace {

// Refuses a database without our meta table or with another version.
template <class Exec>
void check_meta(bool has_meta, Exec&& version_rows) {
    if (!has_meta) throw std::runtime_error(std::string(NOT_A_FEEDBACK_DATABASE));
    const db::Result rows = version_rows();
    if (rows.empty() || rows[0][0].is_null() || rows[0][0].as<std::int64_t>() != FEEDBACK_DATABASE_VERSION) {
        throw std::runtime_error(std::string(FEEDBACK_VERSION_REVIEW));
    }
}

}  // namespace

void FeedbackService::initialize_sqlite() {
    const auto& path = database_.sqlite;
    if (std::filesystem::exists(path)) {
        // Read-only first: a file that is not ours is never written.
        bool has_meta = false;
        db::Result versions;
        try {
            db::SqliteConnection probe(path, db::SqliteMode::read_only);
            probe.busy_timeout(FEEDBACK_BUSY_TIMEOUT);
            has_meta = !probe.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'feedback_meta'")
                            .empty();
            if (has_meta) versions = probe.execute("SELECT version FROM feedback_meta LIMIT 1");
        } catch (const db::OperationalError&) {
            throw;
        } catch (const db::DatabaseError&) {
            throw std::runtime_error(std::string(NOT_A_FEEDBACK_DATABASE));
        }
        check_meta(has_meta, [&] { return versions; });
    }
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    db::SqliteConnection conn(path, db::SqliteMode::create);
    conn.busy_timeout(FEEDBACK_BUSY_TIMEOUT);
    conn.execute("PRAGMA journal_mode=WAL");
    conn.execute("PRAGMA foreign_keys=ON");
    conn.execute("BEGIN IMMEDIATE");
    try {
        conn.execute_script(schema_script(false));
        const auto rows = conn.execute("SELECT version FROM feedback_meta LIMIT 1");
        if (rows.empty()) {
            conn.execute("INSERT INTO feedback_meta (version) VALUES (?)", {FEEDBACK_DATABASE_VERSION});
        } else {
            check_meta(true, [&] { return rows; });
        }
        conn.execute("COMMIT");
    } catch (...) {
        if (conn.in_transaction()) conn.execute("ROLLBACK");
        throw;
    }
#ifndef _WIN32
    ::chmod(path.c_str(), 0600);  // best effort
#endif
}

void FeedbackService::initialize_postgres() {
    std::filesystem::create_directories(database_.folder);
    auto conn = db::connection(database_.postgres);
    db::in_transaction(*conn, [&] {
        conn->execute("SELECT pg_advisory_xact_lock($1)", {FEEDBACK_LOCK_KEY});
        const bool schema =
            conn->execute("SELECT 1 FROM pg_namespace WHERE nspname = $1", {std::string(FEEDBACK_SCHEMA)}).size() == 1;
        const bool meta =
            conn->execute("SELECT to_regclass($1) IS NOT NULL", {std::string(FEEDBACK_SCHEMA) + ".feedback_meta"})
                .scalar<bool>();
        const std::string table = std::string(FEEDBACK_SCHEMA) + ".feedback_meta";
        if (schema) {
            check_meta(meta, [&] { return conn->execute("SELECT version FROM " + table + " LIMIT 1"); });
            return;
        }
        conn->execute_script("CREATE SCHEMA " + std::string(FEEDBACK_SCHEMA) + "; SET LOCAL search_path TO " +
                             std::string(FEEDBACK_SCHEMA) + ";\n" + schema_script(true));
        conn->execute("INSERT INTO " + table + " (version) VALUES ($1)", {FEEDBACK_DATABASE_VERSION});
    });
}

// ---- helpers -------------------------------------------------------------------

std::string FeedbackService::digest(std::string_view text) const { return admin_devices_->digest(text); }

bool FeedbackService::mail_notifications(const AdminState& state, const std::string& owner) {
    if (!state.contains("mailPreferences")) return true;
    const auto& preferences = state["mailPreferences"];
    if (!preferences.is_object()) throw std::runtime_error("Invalid feedback mail preference");
    const auto it = preferences.find(owner);
    if (it == preferences.end()) return true;
    if (!it->is_boolean()) throw std::runtime_error("Invalid feedback mail preference");
    return it->get<bool>();
}

std::int64_t FeedbackService::write_event(Tx& tx, const ordered_json& payload) {
    return tx.run("INSERT INTO events (payload, created) VALUES (?, ?) RETURNING id", {payload.dump(), now()})
        .scalar<std::int64_t>();
}

std::map<std::string, json> FeedbackService::trash_states(Tx& tx, const std::optional<std::string>& owner) {
    const bool pg = tx.postgres();
    std::string sql = "SELECT payload FROM events WHERE " + kind_expr(pg) +
                      " IN ('conversation_trashed', 'conversation_restored')";
    if (owner) sql += " AND " + owner_expr(pg) + " = ?";
    sql += " ORDER BY id";
    const db::Params params = owner ? db::Params{db::Value(*owner)} : db::Params{};
    std::map<std::string, json> last;
    for (const auto& row : tx.run(sql, params)) {
        json event = json::parse(row.get<std::string>("payload"));
        const std::string who = event.value("owner", "");
        last[who] = std::move(event);
    }
    std::map<std::string, json> trashed;
    for (auto& [who, event] : last) {
        if (event.value("kind", "") == "conversation_trashed") trashed.emplace(who, std::move(event));
    }
    return trashed;
}

std::map<std::int64_t, json> FeedbackService::message_clients(Tx& tx, const std::vector<std::int64_t>& ids) {
    const bool pg = tx.postgres();
    std::map<std::int64_t, json> clients;
    for (std::size_t start = 0; start < ids.size(); start += CLIENT_LOOKUP_GROUP) {
        const std::size_t end = std::min(ids.size(), start + CLIENT_LOOKUP_GROUP);
        std::string sql = "SELECT payload FROM events WHERE " + message_expr(pg) + " IN (";
        db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
        for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ", ?";
        sql += ") AND " + kind_expr(pg) + " = 'new_feedback'";
        for (const auto& row : tx.run(sql, params)) {
            const json event = json::parse(row.get<std::string>("payload"));
            if (event.contains("client") && event.contains("messageId")) {
                clients[event["messageId"].get<std::int64_t>()] = event["client"];
            }
        }
    }
    return clients;
}

// ---- identities and sessions ---------------------------------------------------

json FeedbackService::open_device(std::string_view address, std::string_view token) {
    if (!allow_unverified_) throw FeedbackError("email_verification_required", 403);
    const std::string email = email_address(address);
    // Device tokens are the client's own 32 random bytes; anything else
    // (a short or guessable text) is refused.
    if (!canonical_token(token)) throw FeedbackError("feedback_unauthorized", 401);
    const std::string hash = digest(token);
    auto tx = begin(true);
    const double t = now();
    std::string owner;
    bool verified = false;
    const auto found = tx->run("SELECT s.owner, s.expires, i.email, i.email_verified FROM sessions s "
                               "JOIN identities i ON i.id = s.owner WHERE s.hash = ?",
                               {hash})
                           .first();
    if (found) {
        if (!(found->get<double>("expires") > t)) throw FeedbackError("feedback_unauthorized", 401);
        if (found->get<std::string>("email") != email) throw FeedbackError("identity_key_conflict", 409);
        owner = found->get<std::string>("owner");
        verified = found->get<std::int64_t>("email_verified") == 1;
    } else {
        const auto minute = tx->run("SELECT COUNT(*) FROM identities WHERE created > ?", {t - 60}).scalar<std::int64_t>();
        const auto day = tx->run("SELECT COUNT(*) FROM identities WHERE created > ?", {t - 86400}).scalar<std::int64_t>();
        if (minute >= IDENTITIES_PER_MINUTE || day >= IDENTITIES_PER_DAY) {
            throw FeedbackError("identity_rate_limited", 429);
        }
        owner = random_token(FEEDBACK_ID_BYTES);
        tx->run("INSERT INTO identities (id, email, email_verified, created, status) VALUES (?, ?, 0, ?, 'open')",
                {owner, email, t});
        tx->run("INSERT INTO sessions (hash, owner, expires) VALUES (?, ?, ?)",
                {hash, owner, t + FEEDBACK_SESSION_SECONDS});
    }
    tx->commit();
    return {{"token", std::string(token)}, {"email", email}, {"owner", owner}, {"emailVerified", verified}};
}

std::optional<std::string> FeedbackService::authenticate(std::string_view token, bool admin) {
    if (admin) {
        if (token.empty()) throw FeedbackError("admin_unauthorized", 401);
        if (same_bytes(zav_worker::sha256_hex(token), admin_hash_)) return std::nullopt;
        if (admin_devices_->authenticate(token)) return std::nullopt;
        throw FeedbackError("admin_unauthorized", 401);
    }
    if (token.empty()) throw FeedbackError("feedback_unauthorized", 401);
    const std::string hash = digest(token);
    auto tx = begin(true);
    const double t = now();
    const auto found = tx->run("SELECT owner, expires FROM sessions WHERE hash = ?", {hash}).first();
    // Every session slides: one not used for 180 days has ended, whether its
    // identity is verified or not.
    if (!found || !(found->get<double>("expires") > t)) throw FeedbackError("feedback_unauthorized", 401);
    tx->run("UPDATE sessions SET expires = ? WHERE hash = ?", {t + FEEDBACK_SESSION_SECONDS, hash});
    tx->commit();
    return found->get<std::string>("owner");
}

// ---- messages ------------------------------------------------------------------

json FeedbackService::send(const std::string& owner, const std::string& role, std::string_view text,
                           const json& images, const std::string& request_id, const std::optional<json>& client) {
    check_role(role);
    purge_trash(owner);
    const std::string trimmed = trim_text(text);
    const std::size_t image_count = images.is_array() ? images.size() : 0;
    if (!images.is_null() && !images.is_array()) throw FeedbackError("invalid_message");
    if (code_points(trimmed) > MAX_MESSAGE_CHARS || (trimmed.empty() && image_count == 0) ||
        image_count > MAX_MESSAGE_IMAGES || !request_id_valid(request_id)) {
        throw FeedbackError("invalid_message");
    }
    std::optional<json> client_record;
    if (client && !client->is_null()) client_record = feedback_client_info(*client);
    std::vector<EncodedImage> encoded;
    std::size_t total = 0;
    for (std::size_t i = 0; i < image_count; ++i) {
        encoded.push_back(image_data(images[i]));
        total += encoded.back().bytes.size();
    }
    if (total > MAX_MESSAGE_IMAGE_BYTES) throw FeedbackError("attachment_budget");
    std::vector<ImageKey> submitted;
    for (const auto& image : encoded) submitted.emplace_back(image.mime, image.bytes);
    std::sort(submitted.begin(), submitted.end());

    json result;
    admin_devices_->transaction([&](AdminState& state) {
        const bool notifications = mail_notifications(state, owner);
        auto tx = begin(true);
        const bool pg = tx->postgres();
        const double t = now();
        const auto identity = tx->run("SELECT email, email_verified FROM identities WHERE id = ?", {owner}).first();
        if (!identity) throw FeedbackError("conversation_unavailable", 404);
        const bool trashed = trash_states(*tx, owner).count(owner) == 1;
        if (role == "admin" && trashed) throw FeedbackError("conversation_trashed", 409);
        if (role == "admin" && tx->run("SELECT 1 FROM messages WHERE owner = ? LIMIT 1", {owner}).empty() &&
            !tx->run("SELECT 1 FROM events WHERE " + owner_expr(pg) + " = ? AND " + kind_expr(pg) +
                         " = 'conversation_deleted' LIMIT 1",
                     {owner})
                 .empty()) {
            throw FeedbackError("conversation_unavailable", 404);
        }
        const auto existing =
            tx->run("SELECT id, text FROM messages WHERE owner = ? AND role = ? AND request_id = ?", {owner, role, request_id})
                .first();
        if (existing) {
            const auto id = existing->get<std::int64_t>("id");
            std::vector<ImageKey> stored;
            for (const auto& row : tx->run("SELECT mime, data FROM attachments WHERE message = ?", {id})) {
                stored.emplace_back(row.get<std::string>("mime"), blob_text(row["data"]));
            }
            std::sort(stored.begin(), stored.end());
            if (existing->get<std::string>("text") != trimmed || stored != submitted) {
                throw FeedbackError("message_key_conflict", 409);
            }
            result = {{"id", id}, {"duplicate", true}};
            return;
        }
        if (role == "user" && trashed) {
            write_event(*tx, ordered_json{{"kind", "conversation_restored"}, {"owner", owner}});
        }
        if (tx->run("SELECT COUNT(*) FROM messages WHERE owner = ? AND role = ? AND created > ?", {owner, role, t - 60})
                .scalar<std::int64_t>() >= MESSAGES_PER_MINUTE) {
            throw FeedbackError("message_rate_limited", 429);
        }
        const auto attachment_bytes =
            tx->run("SELECT CAST(COALESCE(SUM(" + bytes_of(pg, "a.data") +
                        "), 0) AS BIGINT) FROM attachments a JOIN messages m ON m.id = a.message WHERE m.owner = ?",
                    {owner})
                .scalar<std::int64_t>();
        const auto text_bytes =
            tx->run("SELECT CAST(COALESCE(SUM(" + bytes_of(pg, "text") + "), 0) AS BIGINT) FROM messages WHERE owner = ?",
                    {owner})
                .scalar<std::int64_t>();
        if (attachment_bytes + text_bytes + static_cast<std::int64_t>(trimmed.size() + total) > CONVERSATION_BUDGET) {
            throw FeedbackError("conversation_budget", 413);
        }
        const auto id = tx->run("INSERT INTO messages (owner, role, text, created, request_id, seen) "
                                "VALUES (?, ?, ?, ?, ?, 0) RETURNING id",
                                {owner, role, trimmed, t, request_id})
                            .scalar<std::int64_t>();
        // Images are listed and mailed in attachment-id order; drawing the
        // ids first and handing them out sorted keeps that the sender's order.
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < encoded.size(); ++i) ids.push_back(random_token(FEEDBACK_ID_BYTES));
        std::sort(ids.begin(), ids.end());
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            tx->run("INSERT INTO attachments (id, message, mime, data) VALUES (?, ?, ?, ?)",
                    {ids[i], id, encoded[i].mime, to_blob(encoded[i].bytes)});
        }
        tx->run("UPDATE identities SET status = 'open' WHERE id = ?", {owner});
        if (role == "admin" && mailer_ && identity->get<std::int64_t>("email_verified") == 1 && notifications) {
            queue_reply(*tx, owner, identity->get<std::string>("email"), id, trimmed, !encoded.empty(), t);
        }
        ordered_json event{{"kind", role == "user" ? "new_feedback" : "conversation_changed"},
                           {"owner", owner},
                           {"messageId", id},
                           {"count", 1},
                           {"conversations", 1}};
        if (role == "user" && client_record) event["client"] = *client_record;
        write_event(*tx, event);
        tx->commit();
        result = {{"id", id}, {"duplicate", false}};
    });
    return result;
}

void FeedbackService::queue_reply(Tx& tx, const std::string& owner, const std::string& email, std::int64_t message,
                                  const std::string& text, bool has_images, double t) {
    tx.run("INSERT INTO outbox (key, recipient, subject, body, state, attempts, next_at, lease_until, message, "
           "expires, error) VALUES (?, ?, ?, ?, 'pending', 0, ?, 0, ?, NULL, NULL)",
           {"reply-" + owner + "-" + std::to_string(message), email, std::string(REPLY_SUBJECT),
            seal(reply_body(text, has_images)), t, message});
}

json FeedbackService::messages(const std::string& owner, std::int64_t after) {
    purge_trash(owner);
    bool notifications = true;
    admin_devices_->transaction([&](AdminState& state) { notifications = mail_notifications(state, owner); });
    auto tx = begin(false);
    const auto identity = tx->run("SELECT email, email_verified, status FROM identities WHERE id = ?", {owner}).first();
    if (!identity) throw FeedbackError("conversation_unavailable", 404);
    const auto rows = tx->run("SELECT id, role, text, created FROM messages WHERE owner = ? AND id > ? "
                              "ORDER BY id LIMIT ?",
                              {owner, after, static_cast<std::int64_t>(PAGE_MESSAGES)});
    const auto trash = trash_states(*tx, owner);
    std::vector<std::int64_t> user_ids;
    for (const auto& row : rows) {
        if (row.get<std::string>("role") == "user") user_ids.push_back(row.get<std::int64_t>("id"));
    }
    const auto clients = message_clients(*tx, user_ids);
    json list = json::array();
    std::size_t base64_chars = 0;
    std::int64_t cursor = after;
    bool held_back = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto id = row.get<std::int64_t>("id");
        const auto role = row.get<std::string>("role");
        json images = json::array();
        for (const auto& a : tx->run("SELECT id, mime, data FROM attachments WHERE message = ? ORDER BY " +
                                         id_order(tx->postgres()),
                                     {id})) {
            const auto data = a["data"].as<db::Blob>();
            std::string encoded = zav_worker::io::base64_encode(data);
            base64_chars += encoded.size();
            images.push_back({{"id", a.get<std::string>("id")}, {"mime", a.get<std::string>("mime")}, {"data", encoded}});
        }
        json mail_state = nullptr;
        json mail_error = nullptr;
        const auto outbox = tx->run("SELECT state, error FROM outbox WHERE message = ? ORDER BY id LIMIT 1", {id}).first();
        if (outbox) {
            mail_state = outbox->get<std::string>("state");
            if (!(*outbox)["error"].is_null()) mail_error = outbox->get<std::string>("error");
        } else if (role == "admin") {
            mail_state = notifications ? "manual" : "disabled";
        }
        const auto client = clients.find(id);
        list.push_back({{"id", id},
                        {"role", role},
                        {"text", row.get<std::string>("text")},
                        {"created", row.get<double>("created")},
                        {"images", std::move(images)},
                        {"client", client == clients.end() ? json(nullptr) : client->second},
                        {"mailState", mail_state},
                        {"mailError", mail_error}});
        cursor = id;
        if (base64_chars > PAGE_BASE64_CHARS) {
            held_back = i + 1 < rows.size();
            break;
        }
    }
    const auto trashed = trash.find(owner);
    json out = {{"owner", owner},
                {"email", identity->get<std::string>("email")},
                {"emailVerified", identity->get<std::int64_t>("email_verified") == 1},
                {"mailConfigured", mailer_ != nullptr},
                {"mailNotifications", notifications},
                {"status", identity->get<std::string>("status")},
                {"messages", std::move(list)},
                {"trashed", trashed != trash.end()},
                {"deletedAt", trashed != trash.end() ? trashed->second["deletedAt"] : json(nullptr)},
                {"purgeAt", trashed != trash.end() ? trashed->second["purgeAt"] : json(nullptr)},
                {"cursor", cursor},
                {"hasMore", held_back || rows.size() == PAGE_MESSAGES}};
    return out;
}

json FeedbackService::conversations(bool include_trash) {
    purge_trash();
    auto tx = begin(false);
    const auto rows = tx->run(
        "SELECT i.id, i.email, i.email_verified, i.created, i.status, g.last_id, "
        "(SELECT created FROM messages WHERE id = g.last_id) AS updated, "
        "(SELECT MAX(id) FROM messages WHERE owner = i.id AND role = 'user') AS last_user_id, "
        "(SELECT COUNT(*) FROM messages WHERE owner = i.id AND role = 'user' AND seen = 0) AS unread "
        "FROM identities i JOIN (SELECT owner, MAX(id) AS last_id FROM messages GROUP BY owner) g ON g.owner = i.id "
        "ORDER BY g.last_id DESC LIMIT ?",
        {static_cast<std::int64_t>(MAX_CONVERSATIONS)});
    const auto trash = trash_states(*tx);
    std::vector<std::int64_t> last_users;
    for (const auto& row : rows) {
        if (!row["last_user_id"].is_null()) last_users.push_back(row.get<std::int64_t>("last_user_id"));
    }
    const auto clients = message_clients(*tx, last_users);
    json list = json::array();
    for (const auto& row : rows) {
        const auto id = row.get<std::string>("id");
        const auto trashed = trash.find(id);
        if (trashed != trash.end() && !include_trash) continue;
        const auto last_user = row.get<std::optional<std::int64_t>>("last_user_id");
        const auto client = last_user ? clients.find(*last_user) : clients.end();
        list.push_back({{"id", id},
                        {"email", row.get<std::string>("email")},
                        {"email_verified", row.get<std::int64_t>("email_verified")},
                        {"created", row.get<double>("created")},
                        {"status", row.get<std::string>("status")},
                        {"lastId", row.get<std::int64_t>("last_id")},
                        {"updated", row.get<double>("updated")},
                        {"lastUserId", last_user ? json(*last_user) : json(nullptr)},
                        {"unread", row.get<std::int64_t>("unread")},
                        {"client", client != clients.end() ? client->second : json(nullptr)},
                        {"trashed", trashed != trash.end()},
                        {"deletedAt", trashed != trash.end() ? trashed->second["deletedAt"] : json(nullptr)},
                        {"purgeAt", trashed != trash.end() ? trashed->second["purgeAt"] : json(nullptr)}});
    }
    return {{"conversations", std::move(list)}};
}

// ---- trash ---------------------------------------------------------------------

json FeedbackService::trash_conversation(const std::string& owner, std::int64_t through) {
    purge_trash(owner);
    auto tx = begin(true);
    const double t = now();
    const auto high = tx->run("SELECT MAX(id) FROM messages WHERE owner = ?", {owner}).scalar<std::optional<std::int64_t>>();
    if (!high) throw FeedbackError("conversation_unavailable", 404);
    if (*high > through) throw FeedbackError("conversation_changed", 409);
    const auto states = trash_states(*tx, owner);
    if (const auto it = states.find(owner); it != states.end()) {
        return {{"trashed", true}, {"deletedAt", it->second["deletedAt"]}, {"purgeAt", it->second["purgeAt"]}};
    }
    if (!tx->run("SELECT 1 FROM outbox o JOIN messages m ON m.id = o.message WHERE m.owner = ? AND "
                 "o.state = 'sending' AND o.lease_until > ? LIMIT 1",
                 {owner, t})
             .empty()) {
        throw FeedbackError("conversation_mail_busy", 409);
    }
    tx->run("UPDATE outbox SET state = 'skipped', body = '', error = 'conversation_trashed', lease_until = 0 "
            "WHERE state IN ('pending', 'failed', 'sending') AND message IN (SELECT id FROM messages WHERE owner = ?)",
            {owner});
    const double purge_at = t + TRASH_RETENTION;
    write_event(*tx, ordered_json{{"kind", "conversation_trashed"}, {"owner", owner}, {"deletedAt", t}, {"purgeAt", purge_at}});
    tx->commit();
    return {{"trashed", true}, {"deletedAt", t}, {"purgeAt", purge_at}};
}

json FeedbackService::restore_conversation(const std::string& owner) {
    purge_trash(owner);
    auto tx = begin(true);
    if (tx->run("SELECT 1 FROM messages WHERE owner = ? LIMIT 1", {owner}).empty()) {
        throw FeedbackError("conversation_unavailable", 404);
    }
    if (trash_states(*tx, owner).count(owner) == 1) {
        write_event(*tx, ordered_json{{"kind", "conversation_restored"}, {"owner", owner}});
    }
    tx->commit();
    return {{"trashed", false}};
}

json FeedbackService::purge_trash(const std::optional<std::string>& owner) {
    // A read first: nearly every call finds nothing due and takes no write lock.
    {
        auto probe = begin(false);
        const double t = now();
        const auto states = trash_states(*probe, owner);
        if (std::none_of(states.begin(), states.end(),
                         [t](const auto& entry) { return entry.second.value("purgeAt", 0.0) <= t; })) {
            return {{"purged", 0}};
        }
    }
    auto tx = begin(true);
    const bool pg = tx->postgres();
    const double t = now();
    std::int64_t purged = 0;
    for (const auto& [who, event] : trash_states(*tx, owner)) {
        if (event.value("purgeAt", 0.0) > t) continue;
        tx->run("DELETE FROM outbox WHERE message IN (SELECT id FROM messages WHERE owner = ?)", {who});
        tx->run("DELETE FROM attachments WHERE message IN (SELECT id FROM messages WHERE owner = ?)", {who});
        tx->run("DELETE FROM messages WHERE owner = ?", {who});
        tx->run("DELETE FROM events WHERE " + owner_expr(pg) + " = ?", {who});
        write_event(*tx, ordered_json{{"kind", "conversation_deleted"}, {"owner", who}});
        ++purged;
    }
    tx->commit();
    return {{"purged", purged}};
}

// ---- read state, status, summary, events -----------------------------------------

json FeedbackService::mark_read(const std::string& owner, const std::string& role, std::int64_t through) {
    check_role(role);
    auto tx = begin(true);
    const auto changed =
        tx->run("UPDATE messages SET seen = 1 WHERE owner = ? AND role = ? AND id <= ? AND seen = 0", {owner, role, through})
            .affected();
    if (changed > 0) write_event(*tx, ordered_json{{"kind", "conversation_changed"}, {"owner", owner}});
    tx->commit();
    return {{"ok", true}};
}

json FeedbackService::unread(const std::string& owner) {
    auto tx = begin(false);
    return {{"unread", tx->run("SELECT COUNT(*) FROM messages WHERE owner = ? AND role = 'admin' AND seen = 0", {owner})
                           .scalar<std::int64_t>()}};
}

json FeedbackService::set_status(const std::string& owner, const std::string& status) {
    if (status != "open" && status != "resolved") throw FeedbackError("invalid_status");
    auto tx = begin(true);
    if (tx->run("SELECT 1 FROM identities WHERE id = ?", {owner}).empty()) {
        throw FeedbackError("conversation_unavailable", 404);
    }
    if (trash_states(*tx, owner).count(owner) == 1) throw FeedbackError("conversation_trashed", 409);
    tx->run("UPDATE identities SET status = ? WHERE id = ?", {status, owner});
    tx->commit();
    return {{"status", status}};
}

std::optional<json> FeedbackService::daily_check() {
    const double t = now();
    const auto local = static_cast<std::time_t>(std::floor(t)) + SHANGHAI_OFFSET_SECONDS;
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &local);
#else
    gmtime_r(&local, &parts);
#endif
    if (parts.tm_hour < daily_hour_) return std::nullopt;
    char day[32];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    auto tx = begin(true);
    if (!tx->run("SELECT 1 FROM checks WHERE day = ?", {std::string(day)}).empty()) return std::nullopt;
    const auto last = tx->run("SELECT COALESCE(MAX(highwater), 0) FROM checks").scalar<std::int64_t>();
    const auto high = tx->run("SELECT COALESCE(MAX(id), 0) FROM messages WHERE role = 'user'").scalar<std::int64_t>();
    const auto rows = tx->run("SELECT owner, COUNT(*) AS n FROM messages WHERE role = 'user' AND seen = 0 "
                              "AND id > ? AND id <= ? GROUP BY owner",
                              {last, high});
    const auto trash = trash_states(*tx);
    std::int64_t count = 0;
    std::int64_t owners = 0;
    for (const auto& row : rows) {
        if (trash.count(row.get<std::string>("owner")) == 1) continue;
        count += row.get<std::int64_t>("n");
        ++owners;
    }
    tx->run("INSERT INTO checks (day, highwater) VALUES (?, ?)", {std::string(day), high});
    std::optional<json> event;
    if (owners > 0) {
        ordered_json payload{{"kind", "daily_feedback"}, {"day", day}, {"count", count}, {"conversations", owners}};
        const auto id = write_event(*tx, payload);
        payload["id"] = id;
        event = json::parse(payload.dump());
    }
    tx->commit();
    return event;
}

json FeedbackService::events(std::int64_t after) {
    auto tx = begin(false);
    json list = json::array();
    for (const auto& row : tx->run("SELECT id, payload FROM events WHERE id > ? ORDER BY id LIMIT ?",
                                   {after, static_cast<std::int64_t>(EVENTS_PAGE)})) {
        ordered_json event = ordered_json::parse(row.get<std::string>("payload"));
        event["id"] = row.get<std::int64_t>("id");
        list.push_back(json::parse(event.dump()));
    }
    return list;
}

}  // namespace zav_api

// ---- verification, preferences and delivery ---------------------------------------

namespace zav_api {

namespace {

constexpr std::string_view SEAL_LABEL = "zav-feedback-outbox-seal";
constexpr std::string_view SEAL_PREFIX = "sealed1:";
constexpr std::size_t SEAL_NONCE_BYTES = 12;
constexpr std::size_t SEAL_TAG_BYTES = 16;
// Joins a challenge id and its code in the digest; ids never hold it.
constexpr std::string_view CHALLENGE_SEPARATOR = ".";

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("Random generator failed");
    }
    return out;
}

// A number drawn uniformly below `range`, written with `digits` digits.
std::string random_code(std::uint32_t range, int digits) {
    const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % range);
    for (;;) {
        std::uint32_t value = 0;
        const std::string bytes = random_bytes(sizeof value);
        std::memcpy(&value, bytes.data(), sizeof value);
        if (value >= limit) continue;
        std::string code = std::to_string(value % range);
        return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
    }
}

std::string verification_body(const std::string& code) {
    return "Corvane 问题反馈邮箱验证码：" + code +
           "\n\n10 分钟内有效。验证后可查看并继续自己的反馈会话。\n如果您没有请求验证，请忽略此邮件。";
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string FeedbackService::seal(std::string_view body) const {
    if (body.empty()) return {};
    const std::string key = hmac_sha256(secret_, SEAL_LABEL);
    const std::string nonce = random_bytes(SEAL_NONCE_BYTES);
    CipherContext c;
    std::string out(body.size(), '\0');
    std::string tag(SEAL_TAG_BYTES, '\0');
    int n = 0;
    int tail = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(SEAL_NONCE_BYTES), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(SEAL_TAG_BYTES), tag.data()) != 1) {
        throw std::runtime_error("Outbox sealing unavailable");
    }
    return std::string(SEAL_PREFIX) + base64url(nonce + out + tag);
}

std::string FeedbackService::unseal(std::string_view sealed) const {
    if (sealed.empty()) return {};
    if (!sealed.starts_with(SEAL_PREFIX)) throw std::runtime_error("Outbox body not sealed");
    const auto raw = base64url_decode(sealed.substr(SEAL_PREFIX.size()));
    if (!raw || raw->size() < SEAL_NONCE_BYTES + SEAL_TAG_BYTES) throw std::runtime_error("Outbox body damaged");
    const std::string key = hmac_sha256(secret_, SEAL_LABEL);
    const std::string nonce = raw->substr(0, SEAL_NONCE_BYTES);
    std::string tag = raw->substr(raw->size() - SEAL_TAG_BYTES);
    const std::string cipher = raw->substr(SEAL_NONCE_BYTES, raw->size() - SEAL_NONCE_BYTES - SEAL_TAG_BYTES);
    CipherContext c;
    std::string out(cipher.size(), '\0');
    int n = 0;
    int tail = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(SEAL_NONCE_BYTES), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(SEAL_TAG_BYTES), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
        throw std::runtime_error("Outbox body damaged");
    }
    return out;
}

std::string client_network(std::string_view client) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(client), ec);
    if (ec) return std::string(client);
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        bytes[3] = 0;
        return boost::asio::ip::address_v4(bytes).to_string() + "/24";
    }
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/48";
}

bool RecentCounts::admit(const std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>>& keys,
                         double now) {
    std::lock_guard lock(mutex_);
    const auto forget_old = [now](std::deque<double>& times) {
        while (!times.empty() && !(times.front() > now - 86'400)) times.pop_front();
    };
    // Now and then every key is swept, so that clients that went quiet are forgotten.
    if (++calls_ % 1024 == 0) {
        for (auto it = events_.begin(); it != events_.end();) {
            forget_old(it->second);
            it = it->second.empty() ? events_.erase(it) : std::next(it);
        }
    }
    for (const auto& [key, limits] : keys) {
        auto& times = events_[key];
        forget_old(times);
        const auto minute = std::count_if(times.begin(), times.end(), [now](double t) { return t > now - 60; });
        if (minute >= limits.first || static_cast<std::int64_t>(times.size()) >= limits.second) return false;
    }
    for (const auto& item : keys) events_[item.first].push_back(now);
    return true;
}

json FeedbackService::start_verification(std::string_view address, std::string_view client) {
    if (!mailer_) throw FeedbackError("mail_not_configured", 503);
    const std::string email = email_address(address);
    const std::string who = client.empty() ? std::string("unknown") : std::string(client);
    if (!verification_clients_.admit(
            {{"address:" + who, {VERIFICATIONS_PER_CLIENT_MINUTE, VERIFICATIONS_PER_CLIENT_DAY}},
             {"network:" + client_network(who), {VERIFICATIONS_PER_NETWORK_MINUTE, VERIFICATIONS_PER_NETWORK_DAY}}},
            now())) {
        throw FeedbackError("verification_rate_limited", 429);
    }
    const std::string code = random_code(1'000'000, 6);
    const std::string challenge = random_token(CHALLENGE_ID_BYTES);
    auto tx = begin(true);
    const double t = now();
    const auto mine = tx->run("SELECT COUNT(*) AS n, MAX(created) AS latest FROM challenges WHERE email = ? AND created > ?",
                              {email, t - 3600})
                          .first();
    const auto minute = tx->run("SELECT COUNT(*) FROM challenges WHERE created > ?", {t - 60}).scalar<std::int64_t>();
    const auto day = tx->run("SELECT COUNT(*) FROM challenges WHERE created > ?", {t - 86400}).scalar<std::int64_t>();
    const auto latest = mine->get<std::optional<double>>("latest");
    if (mine->get<std::int64_t>("n") >= VERIFICATIONS_PER_ADDRESS_HOUR ||
        (latest && t - *latest < VERIFICATION_SPACING_SECONDS) || minute >= VERIFICATIONS_PER_MINUTE ||
        day >= VERIFICATIONS_PER_DAY) {
        throw FeedbackError("verification_rate_limited", 429);
    }
    tx->run("INSERT INTO challenges (id, email, hash, expires, attempts, created) VALUES (?, ?, ?, ?, 0, ?)",
            {challenge, email, digest(challenge + std::string(CHALLENGE_SEPARATOR) + code), t + VERIFICATION_SECONDS, t});
    tx->run("INSERT INTO outbox (key, recipient, subject, body, state, attempts, next_at, lease_until, message, expires, "
            "error) VALUES (?, ?, ?, ?, 'pending', 0, ?, 0, NULL, ?, NULL)",
            {"verify-" + challenge, email, std::string(VERIFICATION_SUBJECT), seal(verification_body(code)), t,
             t + VERIFICATION_SECONDS});
    tx->commit();
    return {{"challenge", challenge},
            {"expiresIn", static_cast<int>(VERIFICATION_SECONDS)},
            {"retryAfter", static_cast<int>(VERIFICATION_SPACING_SECONDS)}};
}

json FeedbackService::verify(const std::string& challenge, const std::string& code,
                             const std::optional<std::string>& current_owner) {
    const std::string presented = digest(challenge + std::string(CHALLENGE_SEPARATOR) + code);
    auto tx = begin(true);
    const double t = now();
    const auto row = tx->run("SELECT email, hash, expires, attempts FROM challenges WHERE id = ?", {challenge}).first();
    if (!row || !(row->get<double>("expires") > t) || row->get<std::int64_t>("attempts") >= VERIFICATION_ATTEMPTS) {
        throw FeedbackError("verification_expired");
    }
    if (!same_bytes(presented, row->get<std::string>("hash"))) {
        tx->run("UPDATE challenges SET attempts = attempts + 1 WHERE id = ?", {challenge});
        tx->commit();  // the wrong code stays counted
        throw FeedbackError("verification_invalid");
    }
    const std::string email = row->get<std::string>("email");
    const auto verified =
        tx->run("SELECT id FROM identities WHERE email = ? AND email_verified = 1", {email}).first();
    std::optional<std::string> current;
    if (current_owner) {
        if (tx->run("SELECT 1 FROM identities WHERE id = ? AND email = ?", {*current_owner, email}).first()) {
            current = *current_owner;
        }
    }
    if (verified && current && verified->get<std::string>("id") != *current) {
        throw FeedbackError("email_identity_conflict", 409);
    }
    const std::string owner = verified ? verified->get<std::string>("id") : current ? *current : random_token(FEEDBACK_ID_BYTES);
    if (tx->run("SELECT 1 FROM identities WHERE id = ?", {owner}).empty()) {
        tx->run("INSERT INTO identities (id, email, email_verified, created, status) VALUES (?, ?, 1, ?, 'open')",
                {owner, email, t});
    }
    tx->run("UPDATE identities SET email_verified = 1 WHERE id = ?", {owner});
    const std::string token = random_token(FEEDBACK_TOKEN_BYTES);
    tx->run("INSERT INTO sessions (hash, owner, expires) VALUES (?, ?, ?)",
            {digest(token), owner, t + FEEDBACK_SESSION_SECONDS});
    tx->run("DELETE FROM challenges WHERE email = ?", {email});
    tx->run("UPDATE outbox SET state = 'expired', body = '' WHERE state = 'pending' AND recipient = ? "
            "AND key LIKE 'verify-%'",
            {email});
    tx->commit();
    return {{"token", token}, {"email", email}, {"owner", owner}, {"emailVerified", true}};
}

json FeedbackService::set_mail_notifications(const std::string& owner, const json& value) {
    if (!value.is_boolean()) throw FeedbackError("invalid_request");
    const bool on = value.get<bool>();
    admin_devices_->transaction(
        [&](AdminState& state) {
            mail_notifications(state, owner);  // a broken stored value fails here
            auto tx = begin(true);
            if (tx->run("SELECT 1 FROM identities WHERE id = ?", {owner}).empty()) {
                throw FeedbackError("conversation_unavailable", 404);
            }
            state["mailPreferences"][owner] = on;
            if (!on) {
                tx->run("UPDATE outbox SET state = 'skipped', body = '', error = 'mail_notifications_disabled' "
                        "WHERE state IN ('pending', 'failed') AND key LIKE 'reply-%' "
                        "AND message IN (SELECT id FROM messages WHERE owner = ?)",
                        {owner});
            }
            write_event(*tx, ordered_json{{"kind", "conversation_changed"}, {"owner", owner}});
            tx->commit();
        },
        true);
    return {{"mailNotifications", on}};
}

bool FeedbackService::deliver_one() {
    if (!mailer_) return false;
    const double started = now();
    std::int64_t id = 0;
    std::int64_t attempts = 0;
    std::string recipient, subject, body, key;
    std::vector<MailAttachment> attachments;
    bool found = false;
    admin_devices_->transaction([&](AdminState& state) {
        auto tx = begin(true);
        const double t = now();
        tx->run("UPDATE outbox SET state = 'pending' WHERE state = 'sending' AND lease_until < ?", {t});
        tx->run("UPDATE outbox SET state = 'expired', body = '' WHERE state = 'pending' AND expires IS NOT NULL "
                "AND expires <= ?",
                {t});
        if (state.contains("mailPreferences") && state["mailPreferences"].is_object()) {
            for (const auto& [who, on] : state["mailPreferences"].items()) {
                if (!on.is_boolean()) throw std::runtime_error("Invalid feedback mail preference");
                if (on.get<bool>()) continue;
                tx->run("UPDATE outbox SET state = 'skipped', body = '', error = 'mail_notifications_disabled' "
                        "WHERE state = 'pending' AND key LIKE 'reply-%' "
                        "AND message IN (SELECT id FROM messages WHERE owner = ?)",
                        {who});
            }
        }
        const auto row = tx->run("SELECT id, key, recipient, subject, body, attempts, message FROM outbox "
                                 "WHERE state = 'pending' AND next_at <= ? ORDER BY id LIMIT 1",
                                 {t})
                             .first();
        if (!row) {
            tx->commit();
            return;
        }
        found = true;
        id = row->get<std::int64_t>("id");
        attempts = row->get<std::int64_t>("attempts") + 1;
        key = row->get<std::string>("key");
        recipient = row->get<std::string>("recipient");
        subject = row->get<std::string>("subject");
        body = row->get<std::string>("body");
        tx->run("UPDATE outbox SET state = 'sending', attempts = ?, lease_until = ? WHERE id = ?",
                {attempts, t + MAIL_LEASE_SECONDS, id});
        if (const auto message = row->get<std::optional<std::int64_t>>("message")) {
            for (const auto& a : tx->run("SELECT mime, data FROM attachments WHERE message = ? ORDER BY " +
                                             id_order(tx->postgres()),
                                         {*message})) {
                attachments.push_back({a.get<std::string>("mime"), blob_text(a["data"])});
            }
        }
        tx->commit();
    });
    if (!found) return false;
    bool delivered = false;
    try {
        mailer_->send(recipient, subject, unseal(body), "zav-feedback-" + key, attachments);
        delivered = true;
    } catch (const std::exception&) {
        // Kept on the row as smtp_delivery_failed; the reason is not logged,
        // since a refusal may quote the address.
    }
    auto tx = begin(true);
    if (delivered) {
        tx->run("UPDATE outbox SET state = 'sent', body = '', error = NULL WHERE id = ? AND state = 'sending'", {id});
    } else {
        const double wait =
            std::min(MAIL_BACKOFF_CAP_SECONDS, MAIL_BACKOFF_SECONDS * std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(attempts - 1, 30))));
        tx->run("UPDATE outbox SET error = 'smtp_delivery_failed', next_at = ?, state = ? WHERE id = ? AND state = 'sending'",
                {started + wait, std::string(attempts >= MAIL_ATTEMPTS ? "failed" : "pending"), id});
    }
    tx->commit();
    return true;
}

json FeedbackService::retry_mail(std::int64_t message) {
    bool retried = false;
    admin_devices_->transaction([&](AdminState& state) {
        auto tx = begin(true);
        const auto row = tx->run("SELECT owner FROM messages WHERE id = ?", {message}).first();
        if (row) {
            const auto who = row->get<std::string>("owner");
            if (trash_states(*tx, who).count(who) == 1) throw FeedbackError("conversation_trashed", 409);
            if (!mail_notifications(state, who)) throw FeedbackError("mail_notifications_disabled", 409);
        }
        retried = tx->run("UPDATE outbox SET state = 'pending', attempts = 0, next_at = ?, error = NULL "
                          "WHERE message = ? AND state = 'failed'",
                          {now(), message})
                      .affected() > 0;
        tx->commit();
    });
    return {{"retried", retried}};
}

}  // namespace zav_api

namespace zav_api {

void FeedbackService::maintain() {
    const auto started = std::chrono::steady_clock::now();
    if (!last_purge_ || started - *last_purge_ >= FEEDBACK_PURGE_PERIOD) {
        purge_trash();
        last_purge_ = started;
    }
    daily_check();
    deliver_one();
}

}  // namespace zav_api

namespace zav_api {

std::optional<std::string> FeedbackService::verified_identity(const std::string& email, bool create) {
    auto tx = begin(true);
    if (const auto row = tx->run("SELECT id FROM identities WHERE email = ? AND email_verified = 1", {email}).first()) {
        return row->get<std::string>("id");
    }
    if (!create) return std::nullopt;
    const std::string owner = random_token(FEEDBACK_ID_BYTES);
    tx->run("INSERT INTO identities (id, email, email_verified, created, status) VALUES (?, ?, 1, ?, 'open')",
            {owner, email, now()});
    tx->commit();
    return owner;
}

}  // namespace zav_api
