#include "zav_worker/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>


#include "zav_contracts/storage_models.h"
#include "zav_contracts/storage_policy.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_api {

namespace fs = std::filesystem;
using db::Row;

namespace {

using zav_worker::http_status::FORBIDDEN;
using zav_worker::http_status::GONE;
using zav_worker::http_status::NOT_FOUND;
using zav_worker::http_status::UNAVAILABLE;
using zav_worker::http_status::UNPROCESSABLE;
constexpr int TOO_LARGE = zav_worker::http_status::PAYLOAD_TOO_LARGE;
constexpr int INSUFFICIENT = zav_worker::http_status::INSUFFICIENT_STORAGE;
constexpr std::int64_t STATE_VERSION = 1;

// ", " and ": ", sorted keys, every non-ASCII character escaped.
constexpr zav_worker::JsonStyle REQUEST_HASH_JSON{
    .item_separator = ", ", .key_separator = ": ", .sort_keys = true, .ensure_ascii = true};

[[noreturn]] void fail(const char* code, int status) { throw StorageError(code, status); }

fs::filesystem_error fs_error(const std::string& what, const fs::path& path, int err) {
    return fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void fsync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Creates an empty file exclusively and forces it (and its folder entry) to disk.
void create_empty(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw fs_error("Cannot create the asset file", path, errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw fs_error("Cannot sync the asset file", path, err);
    fsync_dir(path.parent_path());
}

// The file's length, or nothing when it is missing.
std::optional<std::int64_t> file_length(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw fs_error("Cannot read the asset file's status", path, errno);
    }
    return static_cast<std::int64_t>(st.st_size);
}

std::string read_at(const fs::path& path, std::int64_t offset, std::int64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw fs_error("Cannot open the asset file", path, errno);
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw fs_error("Cannot read the asset file", path, err);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return out;
}

std::string hash_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw fs_error("Cannot open the asset file", path, errno);
    zav_worker::Sha256 digest;
    std::vector<char> block(static_cast<std::size_t>(CHUNK_BYTES));
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw fs_error("Cannot read the asset file", path, err);
        }
        if (n == 0) break;
        digest.update(block.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return digest.hex();
}

std::string owner_text(const std::string& owner) {
    auto canonical = canonical_uuid(owner);
    if (!canonical) throw std::invalid_argument("Invalid owner id");
    return *canonical;
}

std::optional<std::string> asset_text(const std::string& asset) {
    auto canonical = canonical_uuid(asset);
    if (!canonical) return std::nullopt;
    return canonical;
}

const char* const ASSET_COLUMNS = "SELECT * FROM zav_storage.assets ";

}  // namespace

// --- the gate -----------------------------------------------------------

bool regular(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

void no_links(const fs::path& path) {
    fs::path item = path;
    for (;;) {
        struct stat st {};
        if (::lstat(item.c_str(), &st) != 0) throw fs_error("Cannot read the status of a storage path", item, errno);
        if (S_ISLNK(st.st_mode)) fail("storage_path_rejected", UNAVAILABLE);
        if (!item.has_relative_path()) break;
        fs::path parent = item.parent_path();
        if (parent == item || parent.empty()) break;
        item = parent;
    }
}

Storage::Scope::Scope(const Storage& storage, const std::optional<std::string>& owner,
                      const std::optional<std::string>& asset, bool read, bool reservation) {
    try {
        enter(storage, owner, asset, read, reservation);
    } catch (...) {
        while (!locks_.empty()) locks_.pop_back();
        gate_locks_.reset();
        throw;
    }
}

void Storage::Scope::enter(const Storage& storage, const std::optional<std::string>& owner,
                           const std::optional<std::string>& asset, bool read, bool reservation) {
    no_links(storage.root_);
    const fs::path marker = storage.root_ / MARKER_NAME;
    const fs::path lock = storage.root_ / LOCK_NAME;
    if (!regular(marker) || !regular(lock)) fail("storage_not_initialized", UNAVAILABLE);
    std::string instance_id;
    {
        std::ifstream in(marker, std::ios::binary);
        if (!in) throw fs_error("Cannot read the storage marker", marker, errno);
        constexpr std::streamsize MARKER_MAX_BYTES = 65'536;
        std::string text(static_cast<std::size_t>(MARKER_MAX_BYTES), '\0');
        in.read(text.data(), MARKER_MAX_BYTES);
        text.resize(static_cast<std::size_t>(in.gcount()));
        const Json doc = Json::parse(text);  // a format failure passes through
        if (!doc.is_object() || !doc.contains("instance_id") || !doc["instance_id"].is_string()) {
            throw std::runtime_error("Storage marker without instance_id");
        }
        instance_id = doc["instance_id"].get<std::string>();
    }
    const bool owner_scope = owner.has_value();
    std::optional<std::string> owner_id;
    if (owner_scope) owner_id = owner_text(*owner);
    file_lock_ = std::make_unique<InstanceFileLock>(lock, owner_scope);
    conn_.emplace(db::connection(storage._dsn));
    db::PgConnection& c = **conn_;
    // The gate's advisory locks in their order, taken by one statement; the
    // instance's state is checked under them.
    std::vector<AdvisoryLockSet::Key> keys{{LOCK_ID, owner_scope}};
    std::optional<std::string> asset_id;
    if (owner_id) {
        keys.push_back({scoped_key("owner", *owner_id), read});
        if (asset) {
            asset_id = asset_text(*asset);
            if (asset_id) keys.push_back({scoped_key("asset", *asset_id), read});
        }
    }
    if (reservation && (!asset || asset_id)) keys.push_back({scoped_key("disk", DISK_KEY_VALUE), false});
    gate_locks_.emplace(c, std::move(keys));
    const auto state = c.execute("SELECT version, instance_id::text AS instance_id FROM zav_storage.state "
                                 "WHERE singleton").first();
    if (!state || state->get<std::int64_t>("version") != STATE_VERSION ||
        canonical_uuid(state->get<std::string>("instance_id")) != canonical_uuid(instance_id)) {
        fail("storage_instance_mismatch", UNAVAILABLE);
    }
    if (owner_id && asset && !asset_id) fail("asset_not_found", NOT_FOUND);
    if (storage.workspaces_ && (!owner_scope || !read)) storage.workspaces_->expire_quota(c, owner_id);
}

Storage::Scope::~Scope() {
    while (!locks_.empty()) locks_.pop_back();
    gate_locks_.reset();
    conn_.reset();
    file_lock_.reset();
}

std::unique_ptr<Storage::Scope> Storage::_locked(const std::optional<std::string>& owner,
                                                 const std::optional<std::string>& asset, bool read,
                                                 bool reservation) const {
    // A failure part-way releases what was taken: members are destroyed in
    // the opposite order of their construction.
    return std::unique_ptr<Scope>(new Scope(*this, owner, asset, read, reservation));
}

std::unique_ptr<AdvisoryLock> Storage::_reservation(db::PgConnection& conn) const {
    return std::make_unique<AdvisoryLock>(conn, scoped_key("disk", DISK_KEY_VALUE), false);
}

// --- construction and small internals -----------------------------------

Storage::Storage(std::string dsn, const fs::path& root, std::int64_t min_free_bytes)
    : _dsn(std::move(dsn)), root_(fs::absolute(root).lexically_normal()), min_free_bytes_(min_free_bytes) {
    if (min_free_bytes < 0) throw std::invalid_argument("Invalid disk safety margin");
    if (root_.has_filename() == false && root_.has_parent_path() && root_ != root_.root_path()) {
        root_ = root_.parent_path();  // drop a trailing separator
    }
}

fs::path Storage::_path(const std::string& asset) const {
    const auto id = asset_text(asset);
    if (!id) fail("asset_not_found", NOT_FOUND);
    fs::path path = root_ / (*id + std::string(ASSET_SUFFIX));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fail("storage_path_rejected", UNAVAILABLE);
    return path;
}

Row Storage::_row(db::PgConnection& conn, const std::string& owner, const std::string& asset) {
    const auto id = asset_text(asset);
    if (!id) fail("asset_not_found", NOT_FOUND);
    auto row = conn.execute(std::string(ASSET_COLUMNS) + "WHERE id = $1 AND owner_id = $2", {*id, owner_text(owner)})
                   .first();
    if (!row) fail("asset_not_found", NOT_FOUND);
    return *row;
}

double Storage::_now(db::PgConnection& conn) {
    return conn.execute("SELECT extract(epoch FROM clock_timestamp())::float8").scalar<double>();
}

Row Storage::state_row(db::PgConnection& conn) {
    auto row = conn.execute("SELECT * FROM zav_storage.state WHERE singleton").first();
    if (!row) fail("storage_instance_mismatch", UNAVAILABLE);
    return *row;
}

void Storage::_freeze(db::PgConnection& conn, const std::string& reason) {
    (void)conn;
    // Recorded on a connection of its own and committed at once: the caller's
    // transaction is about to be rolled back by this very failure.
    auto own = db::connection(_dsn);
    own->execute("UPDATE zav_storage.state SET frozen = true, reason = $1 WHERE singleton", {reason});
    fail("storage_inconsistent", UNAVAILABLE);
}

void Storage::_writable(db::PgConnection& conn) {
    if (!ready_.load()) fail("storage_recovery_required", UNAVAILABLE);
    const Row state = state_row(conn);
    if (state.get<bool>("frozen")) fail("storage_recovery_required", UNAVAILABLE);
    const std::int64_t version =
        state.has("policy_version") ? state.get<std::optional<std::int64_t>>("policy_version").value_or(1) : 1;
    if (version != POLICY_VERSION) fail("storage_policy_migration_required", UNAVAILABLE);
}

std::int64_t Storage::free_disk_bytes() const {
    struct statvfs st {};
    if (::statvfs(root_.c_str(), &st) != 0) throw fs_error("Cannot read the free disk space", root_, errno);
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

void Storage::_disk_budget(db::PgConnection& conn, std::int64_t extra) {
    const std::int64_t reserved =
        conn.execute("SELECT coalesce(sum(reserved_bytes), 0)::bigint FROM zav_storage.quota_accounts")
            .scalar<std::int64_t>();
    if (free_disk_bytes() - reserved - extra < min_free_bytes_) fail("disk_space_low", INSUFFICIENT);
}

std::optional<double> Storage::project_deadline(db::PgConnection& conn, const std::string& owner,
                                                const std::string& project, std::optional<double> deadline) {
    if (!workspaces_) return deadline;
    return workspaces_->project_deadline(conn, owner, project, deadline);
}

Json Storage::public_asset(const Row& row) {
    std::int64_t policy = LEGACY_POLICY_VERSION;
    if (row.has("policy_version")) policy = row.get<std::optional<std::int64_t>>("policy_version").value_or(1);
    auto optional_int = [&](const char* c) -> Json {
        auto v = row.get<std::optional<std::int64_t>>(c);
        return v ? Json(*v) : Json(nullptr);
    };
    auto optional_text = [&](const char* c) -> Json {
        auto v = row.get<std::optional<std::string>>(c);
        return v ? Json(*v) : Json(nullptr);
    };
    return Json{{"id", *canonical_uuid(row.get<std::string>("id"))},
                {"project_id", *canonical_uuid(row.get<std::string>("project_id"))},
                {"policy_version", policy},
                {"name", row.get<std::string>("name")},
                {"kind", row.get<std::string>("kind")},
                {"state", row.get<std::string>("state")},
                {"size_bytes", row.get<std::int64_t>("size_bytes")},
                {"reserved_bytes", row.get<std::int64_t>("reserved_bytes")},
                {"expected_bytes", optional_int("expected_bytes")},
                {"sha256", optional_text("sha256")},
                {"created_at", row.get<double>("created_at")},
                {"expires_at", row.get<double>("expires_at")},
                {"error_code", optional_text("error_code")}};
}

std::string Storage::request_hash(const Json& upload, std::string_view kind) {
    Json request = Json::object();
    for (const auto& [key, value] : upload.items()) {
        if (key != "idempotency_key") request[key] = value;
    }
    if (kind != "input") request["kind"] = std::string(kind);
    return zav_worker::sha256_hex(zav_worker::write_json(request, REQUEST_HASH_JSON));
}

// --- settlement ------------------------------------------------------------

Row Storage::_sync(db::PgConnection& conn, const Row& row) {
    const std::string id = row.get<std::string>("id");
    const fs::path path = _path(id);
    const std::string state = row.get<std::string>("state");
    const std::int64_t size = row.get<std::int64_t>("size_bytes");
    const std::int64_t reserved = row.get<std::int64_t>("reserved_bytes");
    auto length = file_length(path);
    if (!length && state == "uploading" && size == 0) {
        create_empty(path);
        length = 0;
    }
    if (!length && state == "ready") _freeze(conn, "missing_ready_file");
    const std::int64_t diff = length.value_or(0) - size;
    if (diff < 0 || diff > reserved) _freeze(conn, "file_size_mismatch");
    if (diff > 0) {
        // Both rows in one statement (atomic as one transaction), which
        // answers the asset's row as it is afterwards.
        const auto settled =
            conn.execute("WITH account AS (UPDATE zav_storage.quota_accounts SET used_bytes = used_bytes + $1::bigint, "
                         "reserved_bytes = reserved_bytes - $1::bigint WHERE owner_id = $3) "
                         "UPDATE zav_storage.assets SET size_bytes = size_bytes + $1::bigint, "
                         "reserved_bytes = reserved_bytes - $1::bigint WHERE id = $2 RETURNING *",
                         {diff, id, row.get<std::string>("owner_id")})
                .first();
        if (settled) return *settled;
        return *conn.execute(std::string(ASSET_COLUMNS) + "WHERE id = $1", {id}).first();
    }
    // Nothing to settle: the row is as the caller read it under its locks.
    return row;
}

// --- creation ------------------------------------------------------------------

Json Storage::_create(db::PgConnection& conn, const std::string& owner_in, const Json& upload_in,
                      std::string_view kind, std::optional<double> deadline, const CreateCallback& callback) {
    if (std::find(ASSET_KINDS.begin(), ASSET_KINDS.end(), kind) == ASSET_KINDS.end()) {
        throw std::invalid_argument("Invalid asset kind");
    }
    const std::string owner = owner_text(owner_in);
    const Json upload = UploadInput().validate(upload_in);
    const std::string project = upload["project_id"].get<std::string>();
    const std::string key = upload["idempotency_key"].get<std::string>();
    deadline = project_deadline(conn, owner, project, deadline);
    const std::string hash = request_hash(upload, kind);
    if (auto known = conn.execute(std::string(ASSET_COLUMNS) + "WHERE owner_id = $1 AND idempotency_key = $2",
                                  {owner, key})
                         .first()) {
        if (known->get<std::string>("request_hash") != hash) fail("idempotency_conflict", 409);
        return public_asset(*known);
    }
    _writable(conn);
    const bool project_ok = !conn.execute("SELECT 1 FROM zav_accounts.projects p JOIN zav_accounts.users u "
                                          "ON u.id = p.owner_id WHERE p.id = $1 AND p.owner_id = $2 AND u.active",
                                          {project, owner})
                                 .empty();
    if (!project_ok) fail("project_not_found", NOT_FOUND);
    if (conn.execute("SELECT count(*)::bigint FROM zav_storage.assets WHERE owner_id = $1", {owner})
            .scalar<std::int64_t>() >= ASSET_LIMIT) {
        fail("asset_limit_reached", 409);
    }
    const std::int64_t budget = upload["expected_bytes"].is_null() ? 0 : upload["expected_bytes"].get<std::int64_t>();
    if (workspaces_ && kind == "input" && budget > StorageWorkspaces::UPLOAD_LIMIT) fail("upload_size_limit", TOO_LARGE);
    _disk_budget(conn, budget);
    const double now = _now(conn);
    const std::string id = zav_worker::random_uuid();
    const std::int64_t default_quota = workspaces_ ? workspaces_->default_quota() : DEFAULT_ACCOUNT_QUOTA_BYTES;
    double expires = now + static_cast<double>(TEMP_SECONDS);
    if (deadline && *deadline < expires) expires = *deadline;
    db::in_transaction(conn, [&] {
        conn.execute("INSERT INTO zav_storage.quota_accounts (owner_id, quota_bytes, used_bytes, reserved_bytes) "
                     "VALUES ($1, $2::bigint, 0, 0) ON CONFLICT (owner_id) DO NOTHING",
                     {owner, default_quota});
        const Row account = *conn.execute("SELECT quota_bytes, used_bytes, reserved_bytes FROM "
                                          "zav_storage.quota_accounts WHERE owner_id = $1 FOR UPDATE",
                                          {owner})
                                 .first();
        reserve(account.get<std::int64_t>("used_bytes"), account.get<std::int64_t>("reserved_bytes"), budget,
                account.get<std::int64_t>("quota_bytes"));
        conn.execute("UPDATE zav_storage.quota_accounts SET reserved_bytes = reserved_bytes + $1::bigint "
                     "WHERE owner_id = $2",
                     {budget, owner});
        conn.execute("INSERT INTO zav_storage.assets (id, owner_id, project_id, name, kind, state, idempotency_key, "
                     "request_hash, expected_bytes, size_bytes, reserved_bytes, created_at, expires_at) "
                     "VALUES ($1, $2, $3, $4, $5, 'uploading', $6, $7, $8, 0, $9::bigint, $10, $11)",
                     {id, owner, project, upload["name"].get<std::string>(), std::string(kind), key, hash,
                      upload["expected_bytes"].is_null() ? db::Value()
                                                         : db::Value(upload["expected_bytes"].get<std::int64_t>()),
                      budget, now, expires});
        if (callback) callback(conn, id);
    });
    create_empty(_path(id));
    return public_asset(*conn.execute(std::string(ASSET_COLUMNS) + "WHERE id = $1", {id}).first());
}

Json Storage::create(const std::string& owner, const Json& upload) {
    auto scope = _locked(owner, std::nullopt, false, true);
    return _create(scope->conn(), owner, upload);
}

// --- appending ------------------------------------------------------------------

Json Storage::_append(db::PgConnection& conn, const std::string& owner, const std::string& asset,
                      std::int64_t offset, std::string_view block, const Row* known) {
    const auto length = static_cast<std::int64_t>(block.size());
    if (length < 1 || length > CHUNK_BYTES || offset < 0) fail("invalid_chunk", UNPROCESSABLE);
    _writable(conn);
    Row row = known != nullptr ? *known : _row(conn, owner, asset);
    project_deadline(conn, owner, row.get<std::string>("project_id"), std::nullopt);
    row = _sync(conn, row);
    const double now = _now(conn);
    if (row.get<std::string>("state") != "uploading" || now >= row.get<double>("expires_at")) {
        fail("upload_closed", GONE);
    }
    const std::string id = row.get<std::string>("id");
    const fs::path path = _path(id);
    const std::int64_t size = row.get<std::int64_t>("size_bytes");
    if (offset < size && offset + length <= size) {
        if (read_at(path, offset, length) == block) return public_asset(row);
        fail("chunk_conflict", 409);
    }
    if (offset != size) fail("offset_conflict", 409);
    const std::int64_t end = offset + length;
    if (workspaces_ && row.get<std::string>("kind") == "input" && end > StorageWorkspaces::UPLOAD_LIMIT) {
        fail("upload_size_limit", TOO_LARGE);
    }
    if (auto expected = row.get<std::optional<std::int64_t>>("expected_bytes"); expected && end > *expected) {
        fail("declared_size_exceeded", TOO_LARGE);
    }
    const std::int64_t extra = std::max<std::int64_t>(0, length - row.get<std::int64_t>("reserved_bytes"));
    {
        std::unique_ptr<AdvisoryLock> disk;
        if (extra > 0) disk = _reservation(conn);
        if (extra == 0) {
            // Nothing to reserve: the disk budget's sum is read, and the
            // quota row locked and let go at once, by one statement (a
            // transaction of its own).
            const std::int64_t reserved =
                conn.execute("WITH locked AS (SELECT 1 FROM zav_storage.quota_accounts WHERE owner_id = $1 FOR UPDATE) "
                             "SELECT coalesce(sum(reserved_bytes), 0)::bigint AS reserved, "
                             "(SELECT count(*) FROM locked) AS locked FROM zav_storage.quota_accounts",
                             {row.get<std::string>("owner_id")})
                    .first()
                    ->get<std::int64_t>("reserved");
            if (free_disk_bytes() - reserved < min_free_bytes_) fail("disk_space_low", INSUFFICIENT);
        } else {
            _disk_budget(conn, extra);
        }
        if (extra > 0) db::in_transaction(conn, [&] {
            const Row account = *conn.execute("SELECT quota_bytes, used_bytes, reserved_bytes FROM "
                                              "zav_storage.quota_accounts WHERE owner_id = $1 FOR UPDATE",
                                              {row.get<std::string>("owner_id")})
                                     .first();
            if (extra > 0) {
                reserve(account.get<std::int64_t>("used_bytes"), account.get<std::int64_t>("reserved_bytes"), extra,
                        account.get<std::int64_t>("quota_bytes"));
                conn.execute("UPDATE zav_storage.assets SET reserved_bytes = reserved_bytes + $1::bigint "
                             "WHERE id = $2",
                             {extra, id});
                conn.execute("UPDATE zav_storage.quota_accounts SET reserved_bytes = reserved_bytes + $1::bigint "
                             "WHERE owner_id = $2",
                             {extra, row.get<std::string>("owner_id")});
            }
        });
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("storage_write_failed", INSUFFICIENT);
    std::size_t done = 0;
    bool ok = true;
    while (done < block.size()) {
        const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
    if (!ok) fail("storage_write_failed", INSUFFICIENT);
    // Under the asset's exclusive lock nobody else changes its row: it is the
    // row read above with this block's reservation added, and the settlement
    // answers it as it is afterwards.
    row.set("reserved_bytes", row.get<std::int64_t>("reserved_bytes") + extra);
    return public_asset(_sync(conn, row));
}

Json Storage::append(const std::string& owner, const std::string& asset, std::int64_t offset, std::string_view block) {
    auto scope = _locked(owner, asset);
    const Row row = _row(scope->conn(), owner, asset);
    if (row.get<std::string>("kind") != "input") fail("worker_owned_asset", FORBIDDEN);
    return _append(scope->conn(), owner, asset, offset, block, &row);
}

// --- finalization ------------------------------------------------------------

Json Storage::finalize(const std::string& owner, const std::string& asset, const std::optional<std::string>& sha256) {
    if (sha256) FinalizeInput().validate(Json{{"sha256", *sha256}});
    auto scope = _locked(owner, asset);
    db::PgConnection& conn = scope->conn();
    Row row = _row(conn, owner, asset);
    if (row.get<std::string>("kind") != "input") fail("worker_owned_asset", FORBIDDEN);
    _writable(conn);
    const std::string project = row.get<std::string>("project_id");
    project_deadline(conn, owner, project, std::nullopt);
    row = _sync(conn, row);
    const std::string state = row.get<std::string>("state");
    double now = _now(conn);
    if (state == "ready") {
        if (sha256 && *sha256 != row.get<std::optional<std::string>>("sha256")) fail("checksum_mismatch", 409);
        if (now >= row.get<double>("expires_at")) fail("asset_expired", GONE);
        return public_asset(row);
    }
    if (state != "uploading" || now >= row.get<double>("expires_at")) fail("upload_closed", GONE);
    if (auto expected = row.get<std::optional<std::int64_t>>("expected_bytes");
        expected && *expected != row.get<std::int64_t>("size_bytes")) {
        fail("upload_incomplete", 409);
    }
    const std::string id = row.get<std::string>("id");
    const std::string digest = hash_file(_path(id));
    if (sha256 && *sha256 != digest) fail("checksum_mismatch", 409);
    now = _now(conn);
    if (now >= row.get<double>("expires_at")) fail("upload_closed", GONE);
    const auto expires = project_deadline(conn, owner, project, expiry(now));
    db::in_transaction(conn, [&] {
        conn.execute("UPDATE zav_storage.quota_accounts SET reserved_bytes = reserved_bytes - $1::bigint "
                     "WHERE owner_id = $2",
                     {row.get<std::int64_t>("reserved_bytes"), row.get<std::string>("owner_id")});
        conn.execute("UPDATE zav_storage.assets SET state = 'ready', reserved_bytes = 0, sha256 = $1, "
                     "policy_version = $2, expires_at = $3 WHERE id = $4",
                     {digest, POLICY_VERSION, *expires, id});
    });
    return public_asset(*conn.execute(std::string(ASSET_COLUMNS) + "WHERE id = $1", {id}).first());
}

// --- reading ------------------------------------------------------------------

Row Storage::_readable(db::PgConnection& conn, const std::string& owner, const std::string& asset) {
    if (!ready_.load()) fail("storage_recovery_required", UNAVAILABLE);
    const Row row = _row(conn, owner, asset);
    project_deadline(conn, owner, row.get<std::string>("project_id"), std::nullopt);
    if (_now(conn) >= row.get<double>("expires_at")) fail("asset_expired", GONE);
    if (row.get<std::string>("state") != "ready") fail("asset_unavailable", GONE);
    const auto length = file_length(_path(row.get<std::string>("id")));
    if (!length || *length != row.get<std::int64_t>("size_bytes")) _freeze(conn, "file_size_mismatch");
    return row;
}

Json Storage::metadata(const std::string& owner, const std::string& asset) {
    auto scope = _locked(owner, asset, true);
    return public_asset(_readable(scope->conn(), owner, asset));
}

std::pair<Json, std::string> Storage::metadata_and_block(const std::string& owner, const std::string& asset,
                                                        const FirstBlock& first) {
    auto scope = _locked(owner, asset, true);
    db::PgConnection& conn = scope->conn();
    const Row row = _readable(conn, owner, asset);
    Json view = public_asset(row);
    const auto wanted = first(view);
    std::string out;
    if (wanted) {
        const auto [offset, size] = *wanted;
        if (offset < 0 || size < 1 || size > CHUNK_BYTES) fail("invalid_chunk", UNPROCESSABLE);
        const std::int64_t total = row.get<std::int64_t>("size_bytes");
        if (offset < total) out = read_at(_path(row.get<std::string>("id")), offset, std::min(size, total - offset));
        if (_now(conn) >= row.get<double>("expires_at")) fail("asset_expired", GONE);
    }
    return {std::move(view), std::move(out)};
}

std::string Storage::read_block(const std::string& owner, const std::string& asset, std::int64_t offset,
                                std::int64_t size) {
    if (offset < 0 || size < 1 || size > CHUNK_BYTES) fail("invalid_chunk", UNPROCESSABLE);
    auto scope = _locked(owner, asset, true);
    db::PgConnection& conn = scope->conn();
    const Row row = _readable(conn, owner, asset);
    const std::int64_t total = row.get<std::int64_t>("size_bytes");
    std::string out;
    if (offset < total) out = read_at(_path(row.get<std::string>("id")), offset, std::min(size, total - offset));
    if (_now(conn) >= row.get<double>("expires_at")) fail("asset_expired", GONE);
    return out;
}

// --- deletion ------------------------------------------------------------------

Row Storage::_delete(db::PgConnection& conn, const Row& row, bool notify_jobs) {
    const std::string id = row.get<std::string>("id");
    if (row.get<std::string>("state") == "deleted") return row;
    if (notify_jobs && files_) files_->before_delete(conn, row);
    conn.execute("UPDATE zav_storage.assets SET state = 'deleting', delete_attempts = delete_attempts + 1, "
                 "last_delete_at = extract(epoch FROM clock_timestamp())::float8 WHERE id = $1",
                 {id});
    const fs::path path = root_ / (*asset_text(id) + std::string(ASSET_SUFFIX));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        conn.execute("UPDATE zav_storage.assets SET state = 'delete_failed', error_code = 'physical_delete_failed' "
                     "WHERE id = $1",
                     {id});
        return *conn.execute(std::string(ASSET_COLUMNS) + "WHERE id = $1", {id}).first();
    }
    fsync_dir(root_);
    db::in_transaction(conn, [&] {
        const Row current = *conn.execute(std::string(ASSET_COLUMNS) + "WHERE id = $1 FOR UPDATE", {id}).first();
        conn.execute("UPDATE zav_storage.quota_accounts SET used_bytes = used_bytes - $1::bigint, "
                     "reserved_bytes = reserved_bytes - $2::bigint WHERE owner_id = $3",
                     {current.get<std::int64_t>("size_bytes"), current.get<std::int64_t>("reserved_bytes"),
                      current.get<std::string>("owner_id")});
        conn.execute("UPDATE zav_storage.assets SET state = 'deleted', name = $1, size_bytes = 0, reserved_bytes = 0, "
                     "sha256 = NULL, error_code = NULL, deleted_at = extract(epoch FROM clock_timestamp())::float8 "
                     "WHERE id = $2",
                     {std::string(DELETED_NAME), id});
    });
    return *conn.execute(std::string(ASSET_COLUMNS) + "WHERE id = $1", {id}).first();
}

Json Storage::delete_asset(const std::string& owner, const std::string& asset) {
    auto scope = _locked(owner, asset);
    return public_asset(_delete(scope->conn(), _row(scope->conn(), owner, asset)));
}

Json Storage::impact(const std::string& owner, const std::string& asset) {
    if (files_) return files_->impact(owner, asset);
    auto scope = _locked(owner, asset, true);
    _row(scope->conn(), owner, asset);
    return Json{{"active_jobs", Json::array()}};
}

// --- listing and usage ----------------------------------------------------------

Json Storage::list(const std::string& owner, const std::string& project, std::string_view order) {
    const char* order_by = nullptr;
    if (order == "expires") order_by = "expires_at, id";
    else if (order == "size") order_by = "size_bytes DESC, id";
    else if (order == "created") order_by = "created_at DESC, id";
    else throw std::invalid_argument("Invalid order");
    const auto project_id = canonical_uuid(project);
    if (!project_id) throw std::invalid_argument("Invalid project id");
    auto scope = _locked(owner, std::nullopt, true);
    Json assets = Json::array();
    for (const Row& row : scope->conn().execute(std::string(ASSET_COLUMNS) +
                                                    "WHERE owner_id = $1 AND project_id = $2 AND state <> 'deleted' "
                                                    "ORDER BY " + order_by + " LIMIT $3::bigint",
                                                {owner_text(owner), *project_id, LIST_LIMIT})) {
        assets.push_back(public_asset(row));
    }
    return Json{{"assets", assets}};
}

Json Storage::usage(const std::string& owner) {
    auto scope = _locked(owner);
    db::PgConnection& conn = scope->conn();
    const auto account = conn.execute("SELECT quota_bytes, used_bytes, reserved_bytes FROM zav_storage.quota_accounts "
                                      "WHERE owner_id = $1",
                                      {owner_text(owner)})
                             .first();
    const Row state = state_row(conn);
    const std::int64_t version =
        state.has("policy_version") ? state.get<std::optional<std::int64_t>>("policy_version").value_or(1) : 1;
    const std::int64_t used = account ? account->get<std::int64_t>("used_bytes") : 0;
    const std::int64_t reserved = account ? account->get<std::int64_t>("reserved_bytes") : 0;
    std::int64_t quota = 0;
    if (account) quota = account->get<std::int64_t>("quota_bytes");
    else if (workspaces_) quota = workspaces_->default_quota();
    else quota = version == POLICY_VERSION ? QUOTA_BYTES : LEGACY_QUOTA_BYTES;
    Json out{{"quota_bytes", quota},
             {"used_bytes", used},
             {"reserved_bytes", reserved},
             {"available_bytes", std::max<std::int64_t>(0, quota - used - reserved)},
             {"frozen", state.get<bool>("frozen")},
             {"ready", ready_.load()},
             {"policy_version", version},
             {"retention_seconds", retention_seconds(version)},
             {"over_quota", used + reserved > quota}};
    if (workspaces_) {
        const std::int64_t all_reserved =
            conn.execute("SELECT coalesce(sum(reserved_bytes), 0)::bigint FROM zav_storage.quota_accounts")
                .scalar<std::int64_t>();
        out["server_space_low"] = free_disk_bytes() - all_reserved < min_free_bytes_ + SPACE_LOW_MARGIN_BYTES;
        // The web workspaces' policy: files live as long as the lease.
        out["workspace_policy_version"] = 1;
        out["retention_seconds"] = WEB_RETENTION_SECONDS;
        out["upload_limit_bytes"] = StorageWorkspaces::UPLOAD_LIMIT;
    }
    return out;
}

// --- recovery and expiry ----------------------------------------------------------

void Storage::recover() {
    ready_ = false;
    if (workspaces_) workspaces_->cleanup();
    auto scope = _locked();
    db::PgConnection& conn = scope->conn();
    conn.execute("UPDATE zav_storage.state SET frozen = true, reason = 'recovering' WHERE singleton");
    if (files_) files_->reconcile(conn);
    const auto rows = conn.execute(std::string(ASSET_COLUMNS) + "ORDER BY created_at, id");
    std::set<std::string> expected;
    for (const Row& row : rows) {
        if (row.get<std::string>("state") != "deleted") {
            expected.insert(*asset_text(row.get<std::string>("id")) + std::string(ASSET_SUFFIX));
        }
    }
    for (const auto& entry : fs::directory_iterator(root_)) {
        const std::string name = entry.path().filename().string();
        if (name == MARKER_NAME || name == LOCK_NAME) continue;
        if (!expected.contains(name)) _freeze(conn, "unknown_files");
    }
    const double now = _now(conn);
    for (const Row& row : rows) {
        const std::string state = row.get<std::string>("state");
        if (state == "deleted") continue;
        if (state == "deleting" || state == "delete_failed" || now >= row.get<double>("expires_at")) {
            _delete(conn, row);
        } else {
            _sync(conn, row);
        }
    }
    const std::int64_t mismatched =
        conn.execute("SELECT count(*)::bigint FROM zav_storage.quota_accounts q LEFT JOIN "
                     "(SELECT owner_id, sum(size_bytes) AS s, sum(reserved_bytes) AS r FROM zav_storage.assets "
                     "GROUP BY owner_id) a ON a.owner_id = q.owner_id "
                     "WHERE q.used_bytes <> coalesce(a.s, 0) OR q.reserved_bytes <> coalesce(a.r, 0)")
            .scalar<std::int64_t>();
    if (mismatched > 0) _freeze(conn, "ledger_mismatch");
    conn.execute("UPDATE zav_storage.state SET frozen = false, reason = NULL WHERE singleton");
    ready_ = true;
}

CleanupResult Storage::cleanup() {
    if (workspaces_) workspaces_->cleanup();
    auto scope = _locked();
    db::PgConnection& conn = scope->conn();
    if (files_) files_->reconcile(conn);
    const double now = _now(conn);
    const auto rows = conn.execute(std::string(ASSET_COLUMNS) +
                                       "WHERE state <> 'deleted' AND (expires_at <= $1 OR state IN "
                                       "('deleting', 'delete_failed')) ORDER BY expires_at, id LIMIT $2::bigint",
                                   {now, CLEANUP_BATCH});
    for (const Row& row : rows) _delete(conn, row);
    CleanupResult result;
    result.attempted = static_cast<std::int64_t>(rows.size());
    result.now = _now(conn);
    const auto due = conn.execute("SELECT min(expires_at)::float8 FROM zav_storage.assets "
                                  "WHERE state IN ('uploading', 'ready') AND expires_at > $1",
                                  {result.now});
    result.next_due = (*due.first())[0].as<std::optional<double>>();
    return result;
}

}  // namespace zav_api
