// The desktop's local file store: opening, the state file's records and the
// locked sections (local_acoustic_files.h). The other operations live beside
// it: local_acoustic_blocks.cpp (building blocks), local_acoustic_port.cpp
// (the port operations), local_acoustic_inputs.cpp (desktop inputs) and
// local_acoustic_recovery.cpp (results and recovery).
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
#include "zav_worker/local_state_rebuild.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

using namespace local_files;

namespace {

using namespace http_status;

namespace fs = std::filesystem;

// ---- Validation of the records read from disk

bool count_in(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    return it->is_number_integer() && it->get<std::int64_t>() >= 0;
}
bool text_in(const Json& record, const char* key, bool nullable) {
    const auto it = record.find(key);
    return it != record.end() && (it->is_string() || (nullable && it->is_null()));
}
bool optional_time_in(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() || it->is_null() || it->is_number();
}

// A record the operations can rely on: its key is the canonical UUID text
// it names its file by and equals its `id`, and every field they read has
// its type (whole numbers from 0 to the 64-bit maximum). Fields other
// modules add are not judged here.
// Lower-case hyphenated UUID text, checked in place (it runs for every
// record at every load).
bool canonical_uuid_text(std::string_view key) {
    constexpr std::size_t UUID_TEXT_CHARS = 36;
    if (key.size() != UUID_TEXT_CHARS) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool valid_record(const std::string& key, const Json& record) {
    if (!canonical_uuid_text(key) || !record.is_object()) return false;
    const auto own = record.find("id");
    if (own == record.end() || *own != key) return false;
    return text_in(record, "name", false) && text_in(record, "role", true) && text_in(record, "kind", false) &&
           text_in(record, "state", false) && text_in(record, "sha256", true) && text_in(record, "job_id", true) &&
           count_in(record, "size_bytes") && count_in(record, "expected_bytes") &&
           count_in(record, "reserved_bytes") && count_in(record, "generation") &&
           optional_time_in(record, "retention_created_at") && optional_time_in(record, "retention_touched_at");
}

// The key of a quarantined record as a log field: JSON-escaped (no control
// or non-ASCII character reaches the log) and cut to a readable length.
std::string loggable_key(const std::string& key) {
    constexpr std::size_t MAX_LOGGED_KEY_CHARS = 80;
    std::string text = write_json(nlohmann::json(key), ASCII_JSON);
    if (text.size() > MAX_LOGGED_KEY_CHARS) text = text.substr(0, MAX_LOGGED_KEY_CHARS) + "...";
    return text;
}

// The state as the ordered JSON value the rest of the program handles. The
// text is parsed into sorted maps first: ordered objects check every insert
// against all earlier keys, which makes reading ten thousand records
// quadratic, while the keys of a parsed map are already known to be unique.
Json ordered_copy(const nlohmann::json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(value.size());
        for (const auto& [key, member] : value.items()) {
            members.Json::object_t::Container::emplace_back(key, ordered_copy(member));
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(value.size());
        for (const nlohmann::json& item : value) out.push_back(ordered_copy(item));
        return out;
    }
    return Json(value);
}

}  // namespace

Json StoredInput::to_json() const {
    Json out = Json::object();
    out["asset_id"] = asset_id;
    out["sha256"] = sha256;
    return out;
}

void initialize_local_files(const fs::path& root) {
    const fs::path folder = fs::absolute(root);
    io::no_links(folder);
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error)) || !fs::is_empty(folder, error) || error) {
        throw std::runtime_error(std::string(INITIALIZATION_REFUSED));
    }
    io::write_new_file(folder / LOCAL_LOCK_FILE, LOCK_FILE_CONTENT);
    Json state = Json::object();
    state["version"] = LOCAL_STATE_VERSION;
    state["instance_id"] = random_uuid();
    state["assets"] = Json::object();
    io::replace_file(folder / LOCAL_NEXT_STATE_FILE, folder / LOCAL_STATE_FILE, canonical_json(state));
}

// ---- Locked sections -----------------------------------------------------------

// The thread lock, then the byte lock, then the state loaded from disk. A
// section entered again by the holding thread joins the open one.
class LocalAcousticFiles::Section {
public:
    explicit Section(LocalAcousticFiles& files) : files_(files), thread_(files.thread_lock_) {
        if (files_.depth_ > 0) {
            ++files_.depth_;
            return;
        }
        take_byte_lock();
        try {
            files_.load_state();
        } catch (...) {
            release_byte_lock();
            throw;
        }
        ++files_.depth_;
    }
    ~Section() {
        if (--files_.depth_ == 0) release_byte_lock();
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    void take_byte_lock() {
        io::no_links(files_.root_);
        const fs::path path = files_.root_ / LOCAL_LOCK_FILE;
        io::no_links(path);
        lock_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (lock_fd_ < 0) io::raise_os_error("lock file open", path, errno);
        const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
        while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const int error = errno;
                ::close(lock_fd_);
                io::raise_os_error("lock", path, error);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(lock_fd_);
                refuse("local_storage_busy", UNAVAILABLE);
            }
            std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
        }
    }
    void release_byte_lock() {
        ::lseek(lock_fd_, 0, SEEK_SET);
        ::flock(lock_fd_, LOCK_UN);
        ::close(lock_fd_);
    }

    LocalAcousticFiles& files_;
    std::unique_lock<std::recursive_mutex> thread_;
    int lock_fd_ = -1;
};

LocalAcousticFiles::LocalAcousticFiles(JobStore& jobs, const fs::path& root,
                                       std::optional<fs::path> reaper_binary)
    : jobs_(jobs), steps_(jobs), root_(fs::absolute(root)), reaper_binary_(std::move(reaper_binary)) {
    if (jobs_.postgres()) throw std::invalid_argument(std::string(LOCAL_SQLITE_REQUIRED));
    io::no_links(root_);
    starting_ = true;
    locked([](Json&) {});
    starting_ = false;
    jobs_.attach_files(this);
    jobs_.attach_local_files(this);
}

LocalAcousticFiles::~LocalAcousticFiles() {
    if (jobs_.files() == this) jobs_.attach_files(nullptr);
    if (jobs_.local_files() == this) jobs_.attach_local_files(nullptr);
}

void LocalAcousticFiles::run_locked(const std::function<void(Json&)>& body) {
    Section section(*this);
    body(state_);
}

void LocalAcousticFiles::run_batch_transaction(const std::function<void(db::Transaction&)>& body) {
    run_transaction(body, db::CommitSync::synced);
}

void LocalAcousticFiles::run_transaction(const std::function<void(db::Transaction&)>& body, db::CommitSync sync) {
    Section section(*this);
    // A nested step joins the open transaction and its durability.
    if (open_tx_ != nullptr) {
        body(*open_tx_);
        return;
    }
    auto tx = jobs_.transaction(true, sync);
    open_tx_ = tx.get();
    try {
        db::commit_after(*tx, body);
    } catch (...) {
        open_tx_ = nullptr;
        throw;
    }
    open_tx_ = nullptr;
}

void LocalAcousticFiles::load_state() {
    const fs::path path = root_ / LOCAL_STATE_FILE;
    io::no_links(path);
    std::optional<std::string> text;
    try {
        text = io::read_state_file(path, MAX_LOCAL_METADATA_BYTES, false);
    } catch (const io::StateFileError& e) {
        if (e.reason() == io::StateFileError::Reason::too_large) refuse("local_metadata_limit", PAYLOAD_TOO_LARGE);
        throw;
    }
    if (!text) io::raise_os_error("state file open", path, ENOENT);
    if (known_text_ && *known_text_ == *text) {
        // The state left by the last section is brought back to what that
        // text gave; what it still holds unchanged is compared, not copied.
        assign_changed(state_, known_state_);
        assign_changed(quarantined_, known_quarantined_);
    } else {
        known_text_.reset();
        Json state;
        try {
            state = parse_state(*text);
        } catch (const UnreadableLocalState&) {
            if (!starting_) throw;
            *text = rebuild_unreadable_state();
            state = parse_state(*text);
        }
        // A kept text must belong to a record identical to the known record of
        // its key (remember_state relies on it).
        for (const auto& [key, record] : state["assets"].get_ref<const Json::object_t&>()) {
            const auto known = record_texts_.find(key);
            if (known != record_texts_.end() && !identical(known->second.record, record)) record_texts_.erase(known);
        }
        known_state_ = state;
        known_quarantined_ = quarantined_;
        known_text_ = std::move(*text);
        state_ = std::move(state);
    }
    // The file on disk is the truth for unfinished uploads.
    oversized_.clear();
    for (auto& [id, record] : state_["assets"].items()) {
        if (text_of(record, "state") != ASSET_UPLOADING || sealed(record)) continue;
        const auto st = lstat_of(root_ / (id + std::string(ASSET_FILE_SUFFIX)));
        if (!st || !S_ISREG(st->st_mode)) continue;
        const std::int64_t size = st->st_size;
        const std::int64_t expected = count_of(record, "expected_bytes");
        record["size_bytes"] = size;
        record["reserved_bytes"] = std::max<std::int64_t>(0, expected - size);
        // Such an upload can never be completed; only operations on it are
        // refused, and recovery removes it, so the rest of the store works on.
        if (size > expected) oversized_.insert(id);
    }
}

Json LocalAcousticFiles::parse_state(const std::string& text) {
    // The depth bound keeps the recursive copy below (and every later copy,
    // comparison and save) within the stack; a text too deep is as unreadable
    // as any other malformed one.
    const nlohmann::json parsed = read_json(text, false);
    if (!readable_local_state(parsed)) throw UnreadableLocalState();
    Json state = ordered_copy(parsed);
    if (state["version"].get<std::int64_t>() != LOCAL_STATE_VERSION) refuse("local_schema_mismatch", UNAVAILABLE);
    // A record the operations cannot rely on is set aside, logged once and
    // written back unchanged at every save; the rest of the store works on.
    quarantined_ = Json::object();
    Json& assets = state["assets"];
    for (auto it = assets.begin(); it != assets.end();) {
        if (valid_record(it.key(), it.value())) {
            // A "deleted" record means nothing (saves never write one); it is
            // dropped here so that no later save shifts the records under
            // references that callers hold.
            it = text_of(it.value(), "state") == ASSET_DELETED ? assets.erase(it) : std::next(it);
            continue;
        }
        if (logged_quarantine_.insert(it.key()).second) {
            std::fprintf(stderr, "local_record_quarantined key=%s\n", loggable_key(it.key()).c_str());
        }
        quarantined_[it.key()] = std::move(it.value());
        it = assets.erase(it);
    }
    return state;
}

double LocalAcousticFiles::wall_now() const {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void LocalAcousticFiles::require_within_declared(const std::string& asset_id) const {
    if (oversized_.contains(asset_id)) refuse("output_budget_exceeded", PAYLOAD_TOO_LARGE);
}

}  // namespace zav_worker
