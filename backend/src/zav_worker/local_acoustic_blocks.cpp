// Building blocks of the desktop's local file store (local_acoustic_files.h):
// fences, readability, paths and deletion.
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_acoustic_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "phonetic_core/models/audio_bounds.h"
#include "zav_contracts/storage_models.h"
#include "zav_contracts/storage_policy.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/wav_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

using namespace local_files;

namespace {

using namespace http_status;

namespace fs = std::filesystem;

}  // namespace

// ---- Building blocks -----------------------------------------------------------

Json& LocalAcousticFiles::_asset(const std::string& asset_id) {
    Json& assets = state_["assets"];
    const auto it = assets.find(asset_id);
    if (it == assets.end()) refuse("input_unavailable", NOT_FOUND);
    return *it;
}

fs::path LocalAcousticFiles::_path(const std::string& asset_id) const {
    const auto id = zav_api::canonical_uuid(asset_id);
    if (!id) throw std::invalid_argument("badly formed hexadecimal UUID string");
    const fs::path path = root_ / (*id + std::string(ASSET_FILE_SUFFIX));
    // One refusal for every link (symbolic, anywhere on the path, or a
    // second hard link) and for anything but a regular file.
    try {
        io::no_links(path);
    } catch (const std::invalid_argument&) {
        refuse("local_path_rejected", FORBIDDEN);
    }
    if (const auto st = lstat_of(path); st && (!S_ISREG(st->st_mode) || st->st_nlink > 1)) {
        refuse("local_path_rejected", FORBIDDEN);
    }
    return path;
}

void LocalAcousticFiles::_save(Json& state) {
    Json& assets = state["assets"];
    for (auto it = assets.begin(); it != assets.end();) {
        it = text_of(*it, "state") == ASSET_DELETED ? assets.erase(it) : std::next(it);
    }
    const fs::path next = root_ / LOCAL_NEXT_STATE_FILE;
    io::no_links(next);
    std::vector<RecordText> written;
    std::string text = state_text(state, written);
    if (text.size() > MAX_LOCAL_METADATA_BYTES) refuse("local_metadata_limit", PAYLOAD_TOO_LARGE);
    known_text_.reset();
    io::replace_file(next, root_ / LOCAL_STATE_FILE, text);
    // What a load of this text would give: the records just written (none
    // "deleted", each made by the operations here) and the quarantine they
    // were written with.
    remember_state(state, written);
    assign_changed(known_quarantined_, quarantined_);
    known_text_ = std::move(text);
    remember_record_texts(written);
}

// known_state_ made identical to `state`. A record whose text the save took
// from record_texts_ is identical to the text's record, and so to the known
// record of its key: only its key is compared. The rest is compared and
// copied where it differs.
void LocalAcousticFiles::remember_state(const Json& state, const std::vector<RecordText>& written) {
    const auto assets = state.is_object() ? state.find("assets") : state.end();
    const auto known_assets = known_state_.is_object() ? known_state_.find("assets") : known_state_.end();
    if (assets == state.end() || known_assets == known_state_.end() || !assets->is_object() ||
        !known_assets->is_object() || state.size() != known_state_.size()) {
        assign_changed(known_state_, state);
        return;
    }
    // The members around the records, each under the same key or all anew.
    const auto& top = state.get_ref<const Json::object_t&>();
    auto& known_top = known_state_.get_ref<Json::object_t&>();
    if (!std::equal(top.begin(), top.end(), known_top.begin(),
                    [](const auto& a, const auto& b) { return a.first == b.first; })) {
        assign_changed(known_state_, state);
        return;
    }
    auto known_member = known_top.begin();
    for (const auto& member : top) {
        if (&member.second != &*assets) assign_changed(known_member->second, member.second);
        ++known_member;
    }
    std::vector<char> fresh(assets->size(), 0);
    for (const RecordText& w : written) fresh[w.index] = 1;
    const auto& records = assets->get_ref<const Json::object_t&>();
    auto& known_records = known_assets->get_ref<Json::object_t&>();
    auto si = records.begin();
    auto ti = known_records.begin();
    for (std::size_t i = 0; si != records.end() && ti != known_records.end() && ti->first == si->first; ++i, ++si, ++ti) {
        if (fresh[i] != 0) assign_changed(ti->second, si->second);
    }
    assign_members(known_records, ti, records, si);
}

// The canonical text of the state with the quarantined records back among
// the others: byte for byte canonical_json of that merged value, put together
// here so that a record identical to one written before takes its earlier
// text instead of being written again. `written` receives the records whose
// text was made anew, as offsets into the answer.
std::string LocalAcousticFiles::state_text(const Json& state, std::vector<RecordText>& written) const {
    const auto assets = state.is_object() ? state.find("assets") : state.end();
    if (assets == state.end() || !assets->is_object()) {
        if (quarantined_.empty()) return canonical_json(state);
        Json copy = state;
        for (const auto& [key, record] : quarantined_.items()) copy["assets"][key] = record;
        return canonical_json(copy);
    }
    // Room for the text of the last save and some growth: the text is put
    // together without moving it again.
    constexpr std::size_t GROWTH_ROOM_DIVISOR = 8;
    const std::size_t expected = std::max(last_text_bytes_, known_text_ ? known_text_->size() : 0);
    std::string out;
    out.reserve(expected + expected / GROWTH_ROOM_DIVISOR + MIN_STATE_TEXT_ROOM);

    // Quarantined records go back into the file as they were read; one of
    // them replaces a record of the same key.
    struct Member {
        std::string_view key;
        const Json* value;
        bool quarantined;
        std::size_t index;  // in the state's records
    };
    std::vector<Member> members;
    members.reserve(assets->size() + quarantined_.size());
    std::unordered_set<std::string_view> set_aside;
    for (const auto& [key, record] : quarantined_.get_ref<const Json::object_t&>()) {
        set_aside.insert(key);
        members.push_back({key, &record, true, 0});
    }
    std::size_t index = 0;
    for (const auto& [key, record] : assets->get_ref<const Json::object_t&>()) {
        if (set_aside.empty() || !set_aside.contains(key)) {
            members.push_back({key, &record, false, index});
        } else {
            written.push_back({key, nullptr, index, 0, 0});
        }
        ++index;
    }
    // Keys in code point order (bytes compared unsigned), as the writer sorts.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });

    std::vector<const Json::object_t::value_type*> top;
    for (const auto& member : state.get_ref<const Json::object_t&>()) top.push_back(&member);
    std::stable_sort(top.begin(), top.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    out += '{';
    for (std::size_t t = 0; t < top.size(); ++t) {
        if (t > 0) out += ',';
        append_json_string(out, top[t]->first, CANONICAL_JSON);
        out += ':';
        if (&top[t]->second != &*assets) {
            append_json(out, top[t]->second, CANONICAL_JSON, 1);
            continue;
        }
        out += '{';
        for (std::size_t m = 0; m < members.size(); ++m) {
            const Member& member = members[m];
            if (m > 0) out += ',';
            append_json_string(out, member.key, CANONICAL_JSON);
            out += ':';
            if (!member.quarantined) {
                const auto known = record_texts_.find(member.key);
                if (known != record_texts_.end() && identical(known->second.record, *member.value)) {
                    out += known->second.text;
                    continue;
                }
            }
            const std::size_t start = out.size();
            append_json(out, *member.value, CANONICAL_JSON, 2);
            if (!member.quarantined) {
                written.push_back({member.key, member.value, member.index, start, out.size() - start});
            }
        }
        out += '}';
    }
    out += '}';
    return out;
}

void LocalAcousticFiles::remember_record_texts(const std::vector<RecordText>& written) {
    const std::string& text = *known_text_;
    for (const RecordText& w : written) {
        if (w.record == nullptr) {
            // A record set aside in favour of a quarantined one of its key.
            if (const auto gone = record_texts_.find(w.key); gone != record_texts_.end()) record_texts_.erase(gone);
            continue;
        }
        KnownRecord known{*w.record, text.substr(w.offset, w.length)};
        record_texts_.insert_or_assign(std::string(w.key), std::move(known));
    }
    last_text_bytes_ = text.size();
    // Texts of records that are gone are dropped once they pile up.
    const auto assets = known_state_.is_object() ? known_state_.find("assets") : known_state_.end();
    if (assets == known_state_.end() || !assets->is_object()) {
        record_texts_.clear();
        return;
    }
    if (record_texts_.size() > assets->size() + MIN_STATE_TEXT_ROOM / MIN_RECORD_TEXT_BYTES) {
        const auto& members = assets->get_ref<const Json::object_t&>();
        std::unordered_set<std::string_view> live;
        live.reserve(members.size());
        for (const auto& member : members) live.insert(member.first);
        std::erase_if(record_texts_, [&](const auto& entry) { return !live.contains(entry.first); });
    }
}

std::int64_t LocalAcousticFiles::free_disk_bytes() const {
    struct statvfs fs_info {};
    if (::statvfs(root_.c_str(), &fs_info) != 0) io::raise_os_error("free space", root_, errno);
    return static_cast<std::int64_t>(fs_info.f_bavail) * static_cast<std::int64_t>(fs_info.f_frsize);
}

void LocalAcousticFiles::_budget(std::int64_t extra_bytes) {
    // A quarantined record may still hold a file: it counts as live.
    std::size_t live = quarantined_.size();
    std::int64_t reserved = 0;
    for (const Json& record : state_["assets"]) {
        if (text_of(record, "state") == ASSET_DELETED) continue;
        ++live;
        reserved = saturating_add(reserved, count_of(record, "reserved_bytes"));
    }
    if (live >= MAX_LIVE_ASSETS) refuse("asset_limit_reached", PAYLOAD_TOO_LARGE);
    if (saturating_sub(saturating_sub(free_disk_bytes(), reserved), extra_bytes) < DISK_MARGIN_BYTES) {
        refuse("disk_space_low", INSUFFICIENT_STORAGE);
    }
}

void LocalAcousticFiles::_readable(db::Transaction& tx, const Json& record) {
    const std::string id = text_of(record, "id");
    // An output is judged by its job first, so that every output of an
    // unfinished job, sealed or not, answers output_not_committed.
    if (has_job(record)) {
        const auto row = steps_.find_job(tx, record["job_id"].get<std::string>());
        bool listed = false;
        if (row && row->get<std::string>("state") == "succeeded") {
            const auto manifest = row->get<std::optional<std::string>>("result_manifest");
            const Json parsed = manifest && !manifest->empty() ? read_ordered_json(*manifest) : Json::object();
            const auto files = parsed.find("files");
            listed = files != parsed.end() && files->is_array() &&
                     std::any_of(files->begin(), files->end(),
                                 [&](const Json& f) { return f.is_object() && f.value("id", Json()) == id; });
        }
        if (!listed) refuse("output_not_committed", CONFLICT);
    }
    if (text_of(record, "state") != ASSET_READY || record.contains(QUARANTINED)) refuse("input_unavailable", GONE);
    const fs::path path = _path(id);
    const auto st = lstat_of(path);
    if (!st || st->st_size != count_of(record, "size_bytes")) refuse("input_unavailable", GONE);
    if (!content_unchanged(id, path, *st)) refuse("input_unavailable", GONE);
}

bool LocalAcousticFiles::content_unchanged(const std::string& asset_id, const fs::path& path, const struct stat& st) {
    Json& record = _asset(asset_id);
    const FileIdentity now = identity_of(st);
    if (FileIdentity::of_record(record) == now) return true;
    const auto digest = record.find("sha256");
    // Nothing to compare with (no ready record lacks a digest).
    if (digest == record.end() || !digest->is_string()) return true;
    if (rehash_allowance_) {
        // Recovery leaves what its allowance cannot cover to the next use.
        if (now.size > *rehash_allowance_) return true;
        *rehash_allowance_ -= now.size;
    }
    const std::string actual = file_sha256(path, STREAM_HASH_BLOCK_BYTES);
    if (actual == digest->get<std::string>() && identity_of(path) == now) {
        record[CONTENT_IDENTITY] = now.to_json();
        _save(state_);
        return true;
    }
    record[QUARANTINED] = QUARANTINE_CONTENT_CHANGED;
    _save(state_);
    std::fprintf(stderr, "local_asset_quarantined asset=%s reason=%s\n", asset_id.c_str(),
                 std::string(QUARANTINE_CONTENT_CHANGED).c_str());
    return false;
}

db::Row LocalAcousticFiles::_fence(db::Transaction& tx, const JobIdentity& job) {
    const double now = tx.now();
    auto row = steps_.find_job(tx, job.job_id);
    if (!row || !fenced(*row, job.worker_id, job.generation, now)) refuse("stale_worker", CONFLICT);
    if (row->get<std::string>("state") != "running") refuse("cancelled", CONFLICT);
    const Json snapshot = snapshot_of(*row);
    const auto inputs = snapshot.find("input_assets");
    if (inputs != snapshot.end() && inputs->is_array()) {
        for (const Json& input : *inputs) {
            const Json& record = _asset(input.at("id").get<std::string>());
            try {
                _readable(tx, record);
            } catch (const JobError&) {
                refuse("input_unavailable", GONE);
            }
            if (record.value("sha256", Json()) != input.at("sha256")) refuse("input_unavailable", GONE);
        }
    }
    const double lease = now + jobs_.lease_seconds();
    steps_.extend_lease(tx, job.job_id, lease);
    row->set("lease_until", lease);
    return *row;
}

void LocalAcousticFiles::_delete(const std::string& asset_id) { _delete_all({asset_id}); }

void LocalAcousticFiles::_delete_all(const std::vector<std::string>& asset_ids) {
    if (asset_ids.empty()) return;
    // Every id is checked before anything changes.
    std::vector<fs::path> paths;
    for (const std::string& asset_id : asset_ids) {
        _asset(asset_id);
        const auto canonical = zav_api::canonical_uuid(asset_id);
        if (!canonical) throw std::invalid_argument("badly formed hexadecimal UUID string");
        paths.push_back(root_ / (*canonical + std::string(ASSET_FILE_SUFFIX)));
    }
    for (const std::string& asset_id : asset_ids) _asset(asset_id)["state"] = ASSET_DELETING;
    _save(state_);
    // The entry under the asset's name goes whatever it is: a link is
    // removed itself (never what it points to), so that a planted link
    // cannot keep a record, and every start's recovery, stuck.
    for (const fs::path& path : paths) {
        std::error_code ignored;
        fs::remove(path, ignored);
        if (const auto st = lstat_of(path); st) io::raise_os_error("asset removal", path, EEXIST);
    }
    for (const std::string& asset_id : asset_ids) {
        Json& gone = _asset(asset_id);
        gone["state"] = ASSET_DELETED;
        gone["size_bytes"] = 0;
        gone["reserved_bytes"] = 0;
    }
    _save(state_);
    for (const std::string& asset_id : asset_ids) oversized_.erase(asset_id);
}

Json& LocalAcousticFiles::generation_output(const JobIdentity& job, const std::string& asset_id, bool include_deleted) {
    Json& assets = state_["assets"];
    const auto it = assets.find(asset_id);
    if (it == assets.end() || !has_job(*it) || (*it)["job_id"] != job.job_id ||
        count_of(*it, "generation") != job.generation || (!include_deleted && text_of(*it, "state") == ASSET_DELETED)) {
        refuse("worker_owned_asset", FORBIDDEN);
    }
    return *it;
}

std::vector<std::string> LocalAcousticFiles::generation_outputs(const JobIdentity& job) {
    std::vector<std::string> ids;
    for (const auto& [id, record] : state_["assets"].items()) {
        if (has_job(record) && record["job_id"] == job.job_id && count_of(record, "generation") == job.generation &&
            text_of(record, "state") != ASSET_DELETED) {
            ids.push_back(id);
        }
    }
    return ids;
}

}  // namespace zav_worker
