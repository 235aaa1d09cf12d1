#include "zav_api/recording_project.h"

#include <fstream>
#include <iterator>

#include "zav_worker/storage.h"
#include "zav_contracts/quota.h"
#include "zav_contracts/storage_models.h"

namespace zav_api::recording_project {

namespace {

using zav_worker::http_status::GONE;
using zav_worker::http_status::UNPROCESSABLE;

[[noreturn]] void invalid() { throw StorageError(std::string(INVALID), UNPROCESSABLE); }

// The newest ready snapshot of the project: latest creation, then greatest id.
std::optional<db::Row> newest(db::PgConnection& conn, const std::string& owner, const std::string& project) {
    return conn
        .execute("SELECT * FROM zav_storage.assets WHERE owner_id::text = $1 AND project_id::text = $2 "
                 "AND name = $3 AND state = 'ready' ORDER BY created_at DESC, id::text DESC LIMIT 1",
                 {owner, project, std::string(NAME)})
        .first();
}

std::string id_of(const db::Row& row) { return *canonical_uuid(row.get<std::string>("id")); }

const Json& member(const Json& object, const char* key) {
    static const Json absent;
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

// A list member, an absent one counting as empty.
const Json& list_member(const Json& object, const char* key, std::size_t most) {
    static const Json empty = Json::array();
    const Json& value = member(object, key);
    if (value.is_null()) return empty;
    if (!value.is_array() || value.size() > most) invalid();
    return value;
}

std::string read_whole(Storage& storage, const db::Row& row) {
    std::ifstream in(storage.asset_path(id_of(row)), std::ios::binary);
    if (!in) throw StorageError("asset_unavailable", GONE);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(row.get<std::int64_t>("size_bytes")));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) throw StorageError("asset_unavailable", GONE);
    return bytes;
}

// The draft's content checks, in the draft's order.
void check_draft(Storage& storage, db::PgConnection& conn, const std::string& owner, const std::string& project,
                 const std::string& text) {
    const Json draft = Json::parse(text, nullptr, false);
    if (draft.is_discarded() || !draft.is_object() || member(draft, "schema") != Json(std::string(SCHEMA))) invalid();
    const Json& record = member(draft, "project");
    const Json& assets = member(draft, "assets");
    if (!record.is_object() || !assets.is_object()) invalid();
    if (member(record, "schema_version") != Json(std::string(PROJECT_LAYOUT))) invalid();
    const Json& takes = list_member(record, "takes", MAX_TAKES);
    (void)list_member(record, "tasks", MAX_TASKS);
    for (const Json& take : takes) {
        if (!take.is_object()) invalid();
        const Json& versions = member(take, "versions");
        const Json& head = member(take, "head");
        if (!versions.is_array() || versions.empty() || versions.size() > MAX_VERSIONS || !head.is_number_integer() ||
            head.get<std::int64_t>() < 0 || head.get<std::int64_t>() >= static_cast<std::int64_t>(versions.size()))
            invalid();
        for (const Json& version : versions) {
            if (!version.is_object() || !member(version, "id").is_string()) invalid();
            const Json& reference = member(assets, member(version, "id").get<std::string>().c_str());
            if (!reference.is_object() || !member(reference, "id").is_string() || !member(reference, "sha256").is_string())
                invalid();
            const auto asset_id = canonical_uuid(member(reference, "id").get<std::string>());
            if (!asset_id) invalid();
            const db::Row asset = storage.readable_asset(conn, owner, *asset_id);
            if (*canonical_uuid(asset.get<std::string>("project_id")) != project ||
                asset.get<std::optional<std::string>>("sha256") != member(reference, "sha256").get<std::string>())
                throw StorageError("input_unavailable", GONE);
        }
    }
}

}  // namespace

Json current(Storage& storage, const std::string& owner, const std::string& project) {
    auto scope = storage.locked_scope();
    db::PgConnection& conn = scope->conn();
    storage.project_deadline(conn, owner, project, std::nullopt);
    const auto found = newest(conn, owner, project);
    if (!found) return nullptr;
    return Storage::public_asset(storage.readable_asset(conn, owner, id_of(*found)));
}

Json commit(Storage& storage, const std::string& owner, const std::string& project, const std::string& draft_id,
            const std::optional<std::string>& expected) {
    auto scope = storage.locked_scope();
    db::PgConnection& conn = scope->conn();
    storage.require_writable(conn);
    storage.project_deadline(conn, owner, project, std::nullopt);
    const db::Row draft = storage.readable_asset(conn, owner, draft_id);
    if (*canonical_uuid(draft.get<std::string>("project_id")) != project ||
        draft.get<std::int64_t>("size_bytes") > MAX_DRAFT_BYTES)
        invalid();
    const auto present = newest(conn, owner, project);
    if (present && id_of(*present) == id_of(draft)) return Storage::public_asset(*present);
    if (!draft.get<std::string>("name").ends_with(DRAFT_ENDING)) invalid();
    const std::optional<std::string> present_id = present ? std::optional(id_of(*present)) : std::nullopt;
    if (present_id != expected) throw StorageError(std::string(CONFLICT));
    check_draft(storage, conn, owner, project, read_whole(storage, draft));
    const auto renamed = conn.execute("UPDATE zav_storage.assets SET name = $1 WHERE id::text = $2 RETURNING *",
                                      {std::string(NAME), draft.get<std::string>("id")})
                             .first();
    if (present) storage.discard(conn, storage.readable_asset(conn, owner, *present_id));
    return Storage::public_asset(*renamed);
}

}  // namespace zav_api::recording_project
