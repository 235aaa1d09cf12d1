#include "zav_worker/local_acoustic_files.h"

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
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "phonetic_core/models/audio_bounds.h"
#include "zav_api/acoustic_batch_models.h"
#include "zav_api/egg_models.h"
#include "zav_api/lpc_models.h"
#include "zav_api/m05_models.h"
#include "zav_api/m06_models.h"
#include "zav_api/m07_models.h"
#include "zav_api/m08_models.h"
#include "zav_api/m11_models.h"
#include "zav_api/m14_models.h"
#include "zav_api/name_rules.h"
#include "zav_api/protocol_version.h"
#include "zav_api/spectrogram_audio_models.h"
#include "zav_api/storage_models.h"
#include "zav_api/storage_policy.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/wav_file.h"
#include "zav_worker/json_text.h"
#include "zav_worker/m05_errors.h"
#include "zav_worker/policy.h"
#include "zav_worker/sha256.h"

namespace zav_worker {

namespace {

using namespace http_status;

namespace fs = std::filesystem;

// Codes fail() keeps beside the two catalogues.
constexpr CodeSet<4> KEPT_FAILURE_CODES{{"cancelled", "disk_space_low", "input_unavailable", "output_budget_exceeded"}};
// Job states under which an output may still become (or already is) visible.
constexpr CodeSet<3> OUTPUT_KEEPING_STATES{{"running", "queued", "succeeded"}};
// The policy version every local manifest is built with.
constexpr std::int64_t MANIFEST_POLICY_VERSION = 2;

constexpr std::array<std::string_view, 3> AUDIO_ENDINGS{".wav", ".mp3", ".flac"};
constexpr std::array<std::string_view, 2> DICTIONARY_ENDINGS{".dict", ".txt"};
constexpr std::array<std::string_view, 1> PARENT_RESULT_ENDINGS{".zav.json"};
constexpr std::array<std::string_view, 3> TABLE_FILE_ENDINGS{".xlsx", ".zav.sqlite", ".zav.sqlite3"};
constexpr std::array<std::string_view, 4> IMAGE_ENDINGS{".png", ".jpg", ".jpeg", ".bmp"};
constexpr std::array<std::string_view, 1> TEXTGRID_ENDINGS{".textgrid"};
constexpr std::array<std::string_view, 1> LIP_ENDINGS{".lip.json"};
constexpr std::array<std::string_view, 1> DRAWING_ENDINGS{".m09-drawing.json"};
constexpr std::array<std::string_view, 3> TRANSCRIPT_ENDINGS{".lab", ".txt", ".textgrid"};
constexpr std::array<std::string_view, 6> TABLE_ENDINGS{".xlsx", ".xls", ".csv", ".txt", ".tsv", ".docx"};
constexpr std::array<std::string_view, 1> WAV_ENDINGS{".wav"};

constexpr std::int64_t LARGE_INPUT_BYTES = 64'000'000;
constexpr std::int64_t MEDIUM_INPUT_BYTES = 16'000'000;
constexpr std::int64_t SMALL_INPUT_BYTES = 2'000'000;
constexpr std::int64_t AUDIO_STREAM_BYTES = 2'000'000'000;
constexpr std::int64_t BUNDLE_STREAM_BYTES = 4'000'000'000;

constexpr InputRole IMPORT_ROLES[] = {
    {"audio", AUDIO_ENDINGS, LARGE_INPUT_BYTES},
    {"dictionary", DICTIONARY_ENDINGS, MEDIUM_INPUT_BYTES},
    {"parent_result", PARENT_RESULT_ENDINGS, MEDIUM_INPUT_BYTES},
    {"legacy_result", TABLE_FILE_ENDINGS, MEDIUM_INPUT_BYTES},
    {"image", IMAGE_ENDINGS, MEDIUM_INPUT_BYTES},
    {"textgrid", TEXTGRID_ENDINGS, SMALL_INPUT_BYTES},
    {"lip", LIP_ENDINGS, SMALL_INPUT_BYTES},
    {"spectral_drawing", DRAWING_ENDINGS, SMALL_INPUT_BYTES},
    {"transcript", TRANSCRIPT_ENDINGS, SMALL_INPUT_BYTES},
    {"table", TABLE_ENDINGS, SMALL_INPUT_BYTES},
};
constexpr InputRole STREAM_ROLES[] = {
    {"audio", WAV_ENDINGS, AUDIO_STREAM_BYTES},
    {"parameter_bundle", TABLE_FILE_ENDINGS, BUNDLE_STREAM_BYTES},
};

// Roles whose resolution does not require the record's own role, with the
// name ending each must carry (compared as written) and its refusal.
constexpr std::string_view PARENT_RESULT = "parent_result";
constexpr std::string_view M07_ANALYSIS = "m07_analysis";
constexpr std::string_view M07_ANALYSIS_ENDING = ".m07.json";
constexpr std::string_view PARENT_RESULT_ENDING = ".zav.json";
constexpr std::string_view PARENT_TABLE = "parent_table";
constexpr std::string_view PARENT_TABLE_NAME = "result.zav.sqlite";
constexpr std::string_view BUNDLE_REVISION = "m01-bundle/2";

[[noreturn]] void refuse(std::string code, int status) { throw JobError(std::move(code), status); }

// ---- Manifests by operation

using ManifestModel = const zav_api::WireModel& (*)();
// Adds the model's extra field from the snapshot.
using ManifestExtra = void (*)(const Json& snapshot, Json& manifest);

const Json& config_of(const Json& snapshot) {
    static const Json empty = Json::object();
    const auto config = snapshot.find("config");
    return config != snapshot.end() && config->is_object() ? *config : empty;
}

void egg_revision(const Json& snapshot, Json& manifest) {
    const Json& config = config_of(snapshot);
    if (config.value("egg_bundle_revision", Json()) == "m03/2") manifest["format_revision"] = "m03/2";
}

void acoustic_revision(const Json& snapshot, Json& manifest) {
    const Json& config = config_of(snapshot);
    const auto analysis = config.find("analysis");
    const bool extended = analysis != config.end() && analysis->is_object() && analysis->contains("extended") &&
                          !(*analysis)["extended"].is_null();
    if (extended || config.value("bounded_bundle", Json()) == true) manifest["format_revision"] = BUNDLE_REVISION;
}

struct ManifestRow {
    std::string_view operation;
    ManifestModel model;
    ManifestExtra extra;
};
// The manifest model of each operation's results; any other operation
// publishes an AcousticTaskManifest.
constexpr ManifestRow MANIFESTS[] = {
    {"spectrogram_to_audio", &zav_api::SpectrogramAudioManifest, nullptr},
    {"lip_analysis", &zav_api::M05Manifest, nullptr},
    {"mfa_alignment", &zav_api::M11Manifest, nullptr},
    {"phonation_synthesis", &zav_api::M07Manifest, nullptr},
    {"speech_synthesis", &zav_api::M06Manifest, nullptr},
    {"phonology_induction", &zav_api::M14Manifest, nullptr},
    {"pitch_manipulation", &zav_api::M08Manifest, nullptr},
    {"lpc_analysis", &zav_api::LpcManifest, nullptr},
    {"egg_analysis", &zav_api::EggManifest, &egg_revision},
};
constexpr ManifestRow DEFAULT_MANIFEST{"*", &zav_api::AcousticTaskManifest, &acoustic_revision};

const ManifestRow& manifest_for(std::string_view operation) {
    const auto row = std::find_if(std::begin(MANIFESTS), std::end(MANIFESTS),
                                  [&](const ManifestRow& r) { return r.operation == operation; });
    return row == std::end(MANIFESTS) ? DEFAULT_MANIFEST : *row;
}

// ---- Records

std::string text_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number of the record, 0 when absent or not a whole number; a value
// past the signed 64-bit range counts as its largest value.
std::int64_t count_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return 0;
    if (it->is_number_unsigned()) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    }
    return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Sums and differences of byte counts that come from the state file: they
// stop at the ends of the 64-bit range instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? INT64_MAX : INT64_MIN;
}
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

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

// Whether the record's `key` is the text `expected` (no copy of the field).
bool text_equals(const Json& record, const char* key, std::string_view expected) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool has_job(const Json& record) { return record.contains("job_id") && record["job_id"].is_string(); }

bool sealed(const Json& record) { return record.contains("sha256") && record["sha256"].is_string(); }

Json new_record(const std::string& id, const std::string& name, const Json& role, std::string_view kind,
                const Json& sha256, std::int64_t expected) {
    Json record = Json::object();
    record["id"] = id;
    record["name"] = name;
    record["role"] = role;
    record["kind"] = kind;
    record["state"] = ASSET_UPLOADING;
    record["sha256"] = sha256;
    record["size_bytes"] = 0;
    record["expected_bytes"] = expected;
    record["reserved_bytes"] = expected;
    record["job_id"] = nullptr;
    record["generation"] = 0;
    return record;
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

// Whether two values have the same canonical text and read back the same:
// the same types (an integer 1 is not the float 1.0, nor signed 5 unsigned
// 5), floats bit for bit (0.0 is not -0.0), members in the same order.
// nlohmann's own == holds across number types and signs of zero, whose
// texts differ.
bool identical(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& m, const auto& n) {
                       return m.first == n.first && identical(m.second, n.second);
                   });
        }
        case Json::value_t::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), identical);
        }
        case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
        case Json::value_t::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
        case Json::value_t::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case Json::value_t::number_float:
            return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
        case Json::value_t::null: return true;
        default: return a == b;
    }
}

// Makes `target` identical to `source`, copying only the parts that differ:
// members under the same keys are matched and compared in place, so a state
// that changed in one record costs a comparison of the others, not a copy.
void assign_changed(Json& target, const Json& source);

// assign_changed for the members of two objects from `ti` and `si` on (the
// members before them already agree).
void assign_members(Json::object_t& t, Json::object_t::iterator ti, const Json::object_t& s,
                    Json::object_t::const_iterator si) {
    for (; ti != t.end() && si != s.end() && ti->first == si->first; ++ti, ++si) assign_changed(ti->second, si->second);
    if (si == s.end() && ti == t.end()) return;
    using Members = Json::object_t::Container;
    if (ti == t.end()) {
        // Members added at the end (a new record).
        for (; si != s.end(); ++si) t.Members::emplace_back(si->first, si->second);
        return;
    }
    // From the first difference on, the members are rebuilt in the
    // source's order, each keeping its old value where its key was there.
    const auto kept = static_cast<std::size_t>(ti - t.begin());
    std::unordered_map<std::string_view, Json*> old_values;
    old_values.reserve(t.size() - kept);
    for (auto it = ti; it != t.end(); ++it) old_values.emplace(it->first, &it->second);
    std::vector<std::pair<std::string, Json>> rest;
    rest.reserve(static_cast<std::size_t>(s.end() - si));
    for (; si != s.end(); ++si) {
        const auto old = old_values.find(si->first);
        if (old == old_values.end()) {
            rest.emplace_back(si->first, si->second);
        } else {
            rest.emplace_back(si->first, std::move(*old->second));
            assign_changed(rest.back().second, si->second);
        }
    }
    old_values.clear();
    while (t.size() > kept) t.Members::pop_back();
    for (auto& [key, value] : rest) t.Members::emplace_back(std::move(key), std::move(value));
}

void assign_changed(Json& target, const Json& source) {
    if (target.type() != source.type()) {
        target = source;
        return;
    }
    if (source.is_object()) {
        auto& t = target.get_ref<Json::object_t&>();
        const auto& s = source.get_ref<const Json::object_t&>();
        assign_members(t, t.begin(), s, s.begin());
        return;
    }
    if (source.is_array()) {
        auto& t = target.get_ref<Json::array_t&>();
        const auto& s = source.get_ref<const Json::array_t&>();
        if (t.size() == s.size()) {
            for (std::size_t i = 0; i < s.size(); ++i) assign_changed(t[i], s[i]);
            return;
        }
        target = source;
        return;
    }
    if (!identical(target, source)) target = source;
}

// ---- Files

using io::FileDescriptor;

std::string_view text_view(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A descriptor of `path` (never through a link at its last component).
int open_file(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) io::raise_os_error("file open", path, errno);
    return fd;
}

// Syncs that an operation needs done before it answers, but in no order with
// the commit of the job database that ends it (that commit only extends the
// job's lease), run on a thread of their own so that the two overlap. wait()
// answers once the work is done and raises its failure. The thread is joined
// in every case, also when the operation fails before wait().
class OverlappedSync {
public:
    explicit OverlappedSync(std::function<void()> work)
        : work_(std::move(work)), thread_([this] {
              try {
                  work_();
              } catch (...) {
                  failure_ = std::current_exception();
              }
          }) {}
    ~OverlappedSync() {
        if (thread_.joinable()) thread_.join();
    }
    OverlappedSync(const OverlappedSync&) = delete;
    OverlappedSync& operator=(const OverlappedSync&) = delete;

    void wait() {
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::function<void()> work_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Appends `bytes` to an output's file; answers the sync (and close) of the
// file, started.
std::unique_ptr<OverlappedSync> append_syncing(const fs::path& path, std::span<const std::uint8_t> bytes) {
    auto file = std::make_shared<FileDescriptor>(open_file(path, O_WRONLY | O_APPEND));
    io::write_all(*file, path, bytes);
    return std::make_unique<OverlappedSync>([file, path] { io::sync_and_close(*file, path); });
}

// Creates the empty file of a new output; answers the sync of the file and of
// its folder (which holds its name), started.
std::unique_ptr<OverlappedSync> create_syncing(const fs::path& path) {
    auto file = std::make_shared<FileDescriptor>(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file->get() < 0) io::raise_os_error("state file create", path, errno);
    return std::make_unique<OverlappedSync>([file, path] {
        io::sync_and_close(*file, path);
        io::sync_directory(path.parent_path());
    });
}

// Appends `bytes` to a streamed input's file without a sync of its own: the
// whole file is synced once when the stream is finished, before its digest
// is taken and the input becomes ready.
void append_unsynced(const fs::path& path, std::span<const std::uint8_t> bytes) {
    FileDescriptor file(open_file(path, O_WRONLY | O_APPEND));
    io::write_unsynced(file, path, bytes);
}

std::optional<struct stat> lstat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        io::raise_os_error("file status", path, errno);
    }
    return st;
}

// The SHA-256 of a file, read in blocks of `block` bytes.
std::string file_sha256(const fs::path& path, std::size_t block) {
    const FileDescriptor fd(open_file(path, O_RDONLY));
    std::vector<std::uint8_t> buffer(block);
    Sha256 sha;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) io::raise_os_error("file read", path, errno);
        if (n == 0) break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return sha.hex();
}

std::vector<std::uint8_t> read_at(const fs::path& path, std::int64_t offset, std::int64_t size) {
    const FileDescriptor fd(open_file(path, O_RDONLY));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) io::raise_os_error("file read", path, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// What identifies one version of a file: inode, size, modification and
// status-change times. Rewriting the bytes changes the modification time;
// setting that back changes the status-change time, which no unprivileged
// writer can set.
struct FileIdentity {
    std::int64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

    Json to_json() const {
        return Json{{"inode", inode}, {"size", size}, {"mtime_ns", mtime_ns}, {"ctime_ns", ctime_ns}};
    }
    // The identity a record stored, or nothing when it has none (or a
    // malformed one).
    static std::optional<FileIdentity> of_record(const Json& record) {
        const auto it = record.find(CONTENT_IDENTITY);
        if (it == record.end() || !it->is_object()) return std::nullopt;
        FileIdentity out;
        for (const auto& [key, field] : {std::pair{"inode", &out.inode}, std::pair{"size", &out.size},
                                         std::pair{"mtime_ns", &out.mtime_ns}, std::pair{"ctime_ns", &out.ctime_ns}}) {
            const auto value = it->find(key);
            if (value == it->end() || !value->is_number_integer()) return std::nullopt;
            *field = count_of(*it, key);
        }
        return out;
    }
};

std::int64_t nanoseconds(const struct timespec& t) {
    return saturating_add(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000, t.tv_nsec);
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                        nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
    const auto st = lstat_of(path);
    if (!st) return std::nullopt;
    return identity_of(*st);
}

// ---- Names

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// 1 to MAX_INPUT_NAME_CHARS characters, no "/", "\", ":", nothing the name
// rule refuses (controls, format and invisible characters), and a
// lower-cased form ending with one of the role's endings after a stem that
// is more than dots and spaces.
bool valid_input_name(const std::string& name, std::span<const std::string_view> endings) {
    const auto chars = utf8_length(name);
    if (!chars || *chars < 1 || *chars > MAX_INPUT_NAME_CHARS) return false;
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) return false;
    if (!zav_api::clean_name(name)) return false;
    const std::string lower = lower_ascii(name);
    std::size_t longest = 0;
    for (std::string_view ending : endings) {
        if (lower.ends_with(ending)) longest = std::max(longest, ending.size());
    }
    if (longest == 0) return false;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - longest);
    return stem.find_first_not_of(". ") != std::string_view::npos;
}

const InputRole* role_in(std::span<const InputRole> roles, std::string_view role) {
    const auto it = std::find_if(roles.begin(), roles.end(), [&](const InputRole& r) { return r.role == role; });
    return it == roles.end() ? nullptr : &*it;
}

}  // namespace

std::span<const InputRole> import_roles() { return IMPORT_ROLES; }
std::span<const InputRole> stream_roles() { return STREAM_ROLES; }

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
    locked([](Json&) {});
    jobs_.attach_files(this);
}

LocalAcousticFiles::~LocalAcousticFiles() {
    if (jobs_.files() == this) jobs_.attach_files(nullptr);
}

void LocalAcousticFiles::run_locked(const std::function<void(Json&)>& body) {
    Section section(*this);
    body(state_);
}

void LocalAcousticFiles::run_batch_transaction(const std::function<void(db::Transaction&)>& body) {
    Section section(*this);
    if (open_tx_ != nullptr) {
        body(*open_tx_);
        return;
    }
    auto tx = jobs_.transaction(true);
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
        Json state = parse_state(*text);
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
    if (parsed.is_discarded()) refuse("local_schema_mismatch", UNAVAILABLE);
    Json state = ordered_copy(parsed);
    const auto version = state.is_object() ? state.find("version") : state.end();
    if (version == state.end() || !version->is_number_integer() || version->get<std::int64_t>() != LOCAL_STATE_VERSION ||
        !state.contains("assets") || !state["assets"].is_object()) {
        refuse("local_schema_mismatch", UNAVAILABLE);
    }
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
        const auto row = steps_.job_row(tx, record["job_id"].get<std::string>());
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
    auto row = steps_.job_row(tx, job.job_id);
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
    tx.execute("UPDATE {jobs} SET lease_until = ? WHERE id = ?", {lease, job.job_id});
    row->set("lease_until", lease);
    return *row;
}

void LocalAcousticFiles::_delete(const std::string& asset_id) {
    Json& record = _asset(asset_id);
    record["state"] = ASSET_DELETING;
    _save(state_);
    // The entry under the asset's name goes whatever it is: a link is
    // removed itself (never what it points to), so that a planted link
    // cannot keep a record, and every start's recovery, stuck.
    const auto canonical = zav_api::canonical_uuid(asset_id);
    if (!canonical) throw std::invalid_argument("badly formed hexadecimal UUID string");
    const fs::path path = root_ / (*canonical + std::string(ASSET_FILE_SUFFIX));
    std::error_code ignored;
    fs::remove(path, ignored);
    if (const auto st = lstat_of(path); st) io::raise_os_error("asset removal", path, EEXIST);
    Json& gone = _asset(asset_id);
    gone["state"] = ASSET_DELETED;
    gone["size_bytes"] = 0;
    gone["reserved_bytes"] = 0;
    _save(state_);
    oversized_.erase(asset_id);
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

// ---- Port operations -------------------------------------------------------------

std::optional<db::Row> LocalAcousticFiles::claim(const std::string& worker_id) {
    return batch_transaction([&](db::Transaction& tx) { return steps_.claim_next(tx, worker_id); });
}

void LocalAcousticFiles::heartbeat(const JobIdentity& job) {
    batch_transaction([&](db::Transaction& tx) { _fence(tx, job); });
}

Json LocalAcousticFiles::output(const JobIdentity& job, const std::string& name, std::string_view kind,
                                std::optional<std::int64_t> declared_size) {
    // Every local output declares its size.
    const std::int64_t expected_size = declared_size.value_or(0);
    if ((kind != OUTPUT_TEMPORARY && kind != OUTPUT_RESULT) || expected_size <= 0) {
        refuse("invalid_output", UNPROCESSABLE);
    }
    // The record is on disk before the file is made (a file never exists
    // without its record); the file's own sync runs while the lease's
    // extension commits, and the call answers once both are done.
    std::unique_ptr<OverlappedSync> sync;
    Json created = batch_transaction([&](db::Transaction& tx) {
        const db::Row row = _fence(tx, job);
        const std::vector<std::string> existing = generation_outputs(job);
        std::int64_t used = 0;
        for (const std::string& id : existing) {
            const Json& record = _asset(id);
            used = saturating_add(used, saturating_add(count_of(record, "size_bytes"), count_of(record, "reserved_bytes")));
        }
        // A snapshot without a whole-number budget admits no output at all.
        const std::int64_t allowed = count_of(config_of(snapshot_of(row)), "max_output_bytes");
        if (existing.size() >= MAX_GENERATION_OUTPUTS || saturating_add(used, expected_size) > allowed) {
            refuse("output_budget_exceeded", PAYLOAD_TOO_LARGE);
        }
        _budget(expected_size);
        const std::string id = random_uuid();
        Json record = new_record(id, name, nullptr, kind, nullptr, expected_size);
        record["job_id"] = job.job_id;
        record["generation"] = job.generation;
        record["retention_created_at"] = tx.now();
        state_["assets"][id] = record;
        _save(state_);
        sync = create_syncing(_path(id));
        return record;
    });
    sync->wait();
    return created;
}

Json LocalAcousticFiles::write(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
                               std::span<const std::uint8_t> bytes) {
    // The piece's sync runs while the lease's extension commits; the call
    // answers only once both are on disk.
    std::unique_ptr<OverlappedSync> sync;
    batch_transaction([&](db::Transaction& tx) {
        _fence(tx, job);
        const Json& record = generation_output(job, asset_id);
        require_within_declared(asset_id);
        const auto length = static_cast<std::int64_t>(bytes.size());
        if (text_of(record, "state") != ASSET_UPLOADING || sealed(record) ||
            offset != count_of(record, "size_bytes") || length < 1 || length > MAX_PIECE_BYTES ||
            saturating_add(offset, length) > count_of(record, "expected_bytes")) {
            refuse("invalid_output_chunk", CONFLICT);
        }
        sync = append_syncing(_path(asset_id), bytes);
    });
    sync->wait();
    return nullptr;
}

std::vector<std::uint8_t> LocalAcousticFiles::read_input(const JobIdentity& job, const std::string& asset_id,
                                                         std::int64_t offset, std::int64_t size) {
    return batch_transaction([&](db::Transaction& tx) {
        const db::Row row = _fence(tx, job);
        const Json& inputs = config_of(snapshot_of(row)).value("inputs", Json::array());
        const bool listed = inputs.is_array() && std::find(inputs.begin(), inputs.end(), Json(asset_id)) != inputs.end();
        if (!listed || size < 1 || size > MAX_PIECE_BYTES || offset < 0) refuse("input_unavailable", FORBIDDEN);
        return read_at(_path(asset_id), offset, size);
    });
}

void LocalAcousticFiles::seal(const JobIdentity& job, const std::string& asset_id) {
    batch_transaction([&](db::Transaction& tx) {
        _fence(tx, job);
        Json& record = generation_output(job, asset_id);
        require_within_declared(asset_id);
        const fs::path path = _path(asset_id);
        const auto st = lstat_of(path);
        const std::int64_t size = count_of(record, "size_bytes");
        if (size != count_of(record, "expected_bytes") || !st || st->st_size != size) {
            refuse("upload_incomplete", CONFLICT);
        }
        const FileIdentity hashed = identity_of(*st);
        record["sha256"] = file_sha256(path, SEAL_HASH_BLOCK_BYTES);
        record[CONTENT_IDENTITY] = hashed.to_json();
        _save(state_);
    });
}

std::filesystem::path LocalAcousticFiles::scratch_path(const JobIdentity& job, const std::string& asset_id) {
    return batch_transaction([&](db::Transaction& tx) {
        _fence(tx, job);
        const Json& record = generation_output(job, asset_id);
        if (text_of(record, "kind") != OUTPUT_TEMPORARY) refuse("not_scratch", FORBIDDEN);
        return _path(asset_id);
    });
}

void LocalAcousticFiles::release_scratch(const JobIdentity& job, const std::string& asset_id) {
    locked([&](Json&) {
        const Json& record = generation_output(job, asset_id);
        if (text_of(record, "kind") != OUTPUT_TEMPORARY) refuse("not_scratch", FORBIDDEN);
        _delete(asset_id);
    });
}

Json LocalAcousticFiles::complete(const JobIdentity& job) {
    return batch_transaction([&](db::Transaction& tx) {
        db::Row row = _fence(tx, job);
        std::vector<std::string> outputs = generation_outputs(job);
        std::sort(outputs.begin(), outputs.end());
        if (outputs.empty()) refuse("incomplete_output_batch", CONFLICT);
        for (const std::string& id : outputs) {
            const Json& record = _asset(id);
            if (text_of(record, "kind") != OUTPUT_RESULT || text_of(record, "state") != ASSET_UPLOADING ||
                !sealed(record)) {
                refuse("incomplete_output_batch", CONFLICT);
            }
        }
        Json files = Json::array();
        for (const std::string& id : outputs) {
            const Json& record = _asset(id);
            const auto st = lstat_of(_path(id));
            if (!st || st->st_size != count_of(record, "size_bytes")) refuse("output_changed", CONFLICT);
            Json entry = Json::object();
            entry["id"] = id;
            entry["name"] = record.value("name", Json());
            entry["kind"] = OUTPUT_RESULT;
            entry["size_bytes"] = count_of(record, "size_bytes");
            entry["sha256"] = record.value("sha256", Json());
            entry["expires_at"] = nullptr;
            files.push_back(std::move(entry));
        }

        const Json snapshot = snapshot_of(row);
        const std::string operation = snapshot.value("operation", std::string());
        const ManifestRow& kind = manifest_for(operation);
        Json draft = Json::object();
        draft["policy_version"] = MANIFEST_POLICY_VERSION;
        draft["operation"] = operation;
        draft["core_version"] = zav_api::core_version();
        draft["files"] = std::move(files);
        if (kind.extra != nullptr) kind.extra(snapshot, draft);
        const Json manifest = kind.model().validate(draft);

        row = _fence(tx, job);
        for (const std::string& id : outputs) {
            Json& record = _asset(id);
            record["state"] = ASSET_READY;
            record["reserved_bytes"] = 0;
        }
        // Saved before the job's success commits: should the commit not
        // happen, the outputs stay invisible and recovery deletes them.
        _save(state_);
        tx.execute(
            "UPDATE {jobs} SET state = ?, progress = ?, result_manifest = ?, error_code = NULL, worker_id = NULL, "
            "lease_until = NULL WHERE id = ?",
            {"succeeded", 1.0, canonical(manifest), job.job_id});
        row.set("state", std::string("succeeded"));
        row.set("progress", 1.0);
        steps_.append_job_event(tx, row, "succeeded", tx.now());
        return manifest;
    });
}

void LocalAcousticFiles::delete_generation_outputs(db::Transaction& tx, const JobIdentity& job) {
    const auto row = steps_.job_row(tx, job.job_id);
    const bool published = row && row->get<std::string>("state") == "succeeded" &&
                           row->get<std::int64_t>("generation") == job.generation;
    if (published) return;
    for (const std::string& id : generation_outputs(job)) _delete(id);
}

void LocalAcousticFiles::fail(const JobIdentity& job, const std::string& code) {
    batch_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        steps_.recover_expired(tx, now);
        auto row = steps_.job_row(tx, job.job_id);
        if (row && row->get<std::int64_t>("generation") == job.generation &&
            row->get<std::optional<std::string>>("worker_id") == job.worker_id &&
            ACTIVE.contains(row->get<std::string>("state"))) {
            const bool cancelled = row->get<std::string>("state") == "cancel_requested" || code == "cancelled";
            const std::string state = cancelled ? "cancelled" : "failed";
            const std::string kept = ACOUSTIC_ERRORS.contains(code) || M05_ERRORS.contains(code) ||
                                             KEPT_FAILURE_CODES.contains(code)
                                         ? code
                                         : std::string(EXECUTION_FAILED);
            tx.execute("UPDATE {jobs} SET state = ?, error_code = ?, worker_id = NULL, lease_until = NULL WHERE id = ?",
                       {state, kept, job.job_id});
            row->set("state", state);
            steps_.append_job_event(tx, *row, kept, now);
        }
        delete_generation_outputs(tx, job);
    });
}

ResolvedInputs LocalAcousticFiles::validate_batch_input(db::Transaction& tx, const std::string& owner,
                                                        const std::string& project_id, const Json& references,
                                                        double) {
    if (owner != LOCAL_OWNER || project_id != LOCAL_PROJECT) refuse("project_not_found", NOT_FOUND);
    // Step 4's visibility check: any refusal or file-system error is "unavailable".
    const auto visible = [&](const Json& record) {
        try {
            _readable(tx, record);
        } catch (const JobError&) {
            refuse("input_unavailable", CONFLICT);
        } catch (const std::system_error&) {
            refuse("input_unavailable", CONFLICT);
        }
    };
    const auto resolved = [](const Json& record, const std::string& role) {
        return ResolvedInput{text_of(record, "id"), role,
                             text_of(record, "sha256"), std::nullopt,
                             count_of(record, "size_bytes"), text_of(record, "name")};
    };
    ResolvedInputs out;
    for (const auto& [role, reference] : references.items()) {
        if (reference.is_null()) continue;
        const Json& record = _asset(reference.at("asset_id").get<std::string>());
        const bool any_role = role == PARENT_RESULT || role == M07_ANALYSIS;
        if (text_of(record, "state") != ASSET_READY || record.value("sha256", Json()) != reference.at("sha256") ||
            (!any_role && record.value("role", Json()) != role)) {
            refuse("input_unavailable", CONFLICT);
        }
        const std::string name = text_of(record, "name");
        std::optional<Json> producer_manifest;
        if (role == M07_ANALYSIS && !name.ends_with(M07_ANALYSIS_ENDING)) {
            refuse("m07_analysis_unavailable", UNPROCESSABLE);
        }
        if (role == PARENT_RESULT) {
            if (!name.ends_with(PARENT_RESULT_ENDING) || !has_job(record)) {
                refuse("invalid_parent_result", UNPROCESSABLE);
            }
            const auto producer = steps_.job_row(tx, record["job_id"].get<std::string>());
            if (!producer || snapshot_of(*producer).value("operation", Json()) != "acoustic_analysis") {
                refuse("invalid_parent_result", UNPROCESSABLE);
            }
            const auto manifest = producer->get<std::optional<std::string>>("result_manifest");
            if (manifest && !manifest->empty()) producer_manifest = read_ordered_json(*manifest);
        }
        visible(record);
        out.push_back(resolved(record, role));
        if (producer_manifest && producer_manifest->value("format_revision", Json()) == BUNDLE_REVISION) {
            for (const Json& file : producer_manifest->value("files", Json::array())) {
                if (file.value("name", Json()) != PARENT_TABLE_NAME) continue;
                const Json* table = nullptr;
                try {
                    table = &_asset(file.at("id").get<std::string>());
                } catch (const JobError&) {
                    refuse("input_unavailable", CONFLICT);
                }
                visible(*table);
                out.push_back(resolved(*table, std::string(PARENT_TABLE)));
            }
        }
    }
    return out;
}

void LocalAcousticFiles::link_batch_inputs(db::Transaction&, const std::string&, const Json&, const ResolvedInputs&,
                                           double) {}

// ---- Desktop inputs --------------------------------------------------------------

StoredInput LocalAcousticFiles::import_input(std::span<const std::uint8_t> bytes, const std::string& name,
                                             const std::string& role) {
    const InputRole* accepted = role_in(IMPORT_ROLES, role);
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (accepted == nullptr || size < 1 || size > accepted->max_bytes || !valid_input_name(name, accepted->endings)) {
        refuse("invalid_local_input", UNPROCESSABLE);
    }
    const std::string digest =
        sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // An existing asset answers only while its file is sound: a plain
    // regular file of the recorded size holding the recorded bytes.
    const auto reusable = [&](const std::string& id, const Json& record) {
        if (record.contains(QUARANTINED)) return false;
        fs::path path;
        try {
            path = _path(id);
        } catch (const JobError&) {
            return false;
        }
        const auto st = lstat_of(path);
        return st && st->st_size == count_of(record, "size_bytes") && content_unchanged(id, path, *st);
    };
    return locked([&](Json& state) {
        for (auto& [id, record] : state["assets"].items()) {
            if (text_equals(record, "sha256", digest) && text_equals(record, "state", ASSET_READY) &&
                text_equals(record, "kind", KIND_INPUT) && text_equals(record, "name", name) &&
                text_equals(record, "role", role) && reusable(id, record)) {
                record["retention_touched_at"] = wall_now();
                _save(state);
                return StoredInput{id, digest};
            }
        }
        _budget(size);
        const std::string id = random_uuid();
        state["assets"][id] = new_record(id, name, role, KIND_INPUT, digest, size);
        _save(state);
        const fs::path path = _path(id);
        io::write_new_file(path, text_view(bytes));
        Json& record = _asset(id);
        record["state"] = ASSET_READY;
        record["size_bytes"] = size;
        record["reserved_bytes"] = 0;
        if (const auto written = identity_of(path)) record[CONTENT_IDENTITY] = written->to_json();
        _save(state);
        return StoredInput{id, digest};
    });
}

std::string LocalAcousticFiles::begin_stream_input(const std::string& name, const std::string& role,
                                                   std::int64_t size) {
    const InputRole* accepted = role_in(STREAM_ROLES, role);
    if (accepted == nullptr || size < 1 || size > accepted->max_bytes || !valid_input_name(name, accepted->endings)) {
        refuse("invalid_local_input", UNPROCESSABLE);
    }
    return locked([&](Json& state) {
        _budget(size);
        const std::string id = random_uuid();
        state["assets"][id] = new_record(id, name, role, KIND_INPUT, nullptr, size);
        _save(state);
        io::write_new_file(_path(id), {});
        return id;
    });
}

void LocalAcousticFiles::append_stream_input(const std::string& asset_id, std::span<const std::uint8_t> bytes) {
    locked([&](Json&) {
        const Json& record = _asset(asset_id);
        require_within_declared(asset_id);
        const auto length = static_cast<std::int64_t>(bytes.size());
        if (text_of(record, "state") != ASSET_UPLOADING || text_of(record, "kind") != KIND_INPUT || sealed(record) ||
            length < 1 || length > MAX_PIECE_BYTES ||
            saturating_add(count_of(record, "size_bytes"), length) > count_of(record, "expected_bytes")) {
            refuse("invalid_local_input", UNPROCESSABLE);
        }
        append_unsynced(_path(asset_id), bytes);
    });
}

StoredInput LocalAcousticFiles::finish_stream_input(const std::string& asset_id) {
    const auto complete_stream = [&](const Json& record) {
        return text_of(record, "state") == ASSET_UPLOADING && text_of(record, "kind") == KIND_INPUT &&
               !sealed(record) && count_of(record, "size_bytes") == count_of(record, "expected_bytes");
    };
    fs::path path;
    std::string role;
    std::optional<FileIdentity> noted;
    locked([&](Json&) {
        const Json& record = _asset(asset_id);
        require_within_declared(asset_id);
        if (!complete_stream(record)) refuse("invalid_local_input", UNPROCESSABLE);
        path = _path(asset_id);
        role = text_of(record, "role");
        noted = identity_of(path);
    });
    if (!noted) refuse("invalid_local_input", UNPROCESSABLE);

    // Outside the lock: a stream may be gigabytes long.
    {
        const FileDescriptor file(open_file(path, O_RDONLY));
        if (::fsync(file.get()) != 0) io::raise_os_error("file sync", path, errno);
    }
    const std::string digest = file_sha256(path, STREAM_HASH_BLOCK_BYTES);
    if (role == "audio") {
        io::WavFileInfo info;
        try {
            info = io::probe_wav_file(path);
        } catch (const io::FormatError&) {
            refuse("m01_invalid_source", UNPROCESSABLE);
        }
        try {
            phonetic_core::models::validate_source(info.frames, info.sample_rate_hz, info.channels);
        } catch (const std::invalid_argument& refusal) {
            refuse(refusal.what(), UNPROCESSABLE);
        }
    }

    return locked([&](Json& state) {
        Json& record = _asset(asset_id);
        if (!complete_stream(record) || identity_of(_path(asset_id)) != noted) {
            refuse("invalid_local_input", UNPROCESSABLE);
        }
        record["state"] = ASSET_READY;
        record["reserved_bytes"] = 0;
        record["sha256"] = digest;
        record[CONTENT_IDENTITY] = noted->to_json();
        _save(state);
        return StoredInput{asset_id, digest};
    });
}

std::optional<io::WavFileInfo> LocalAcousticFiles::audio_layout(const ResolvedInput& input) {
    try {
        return io::probe_wav_file(_path(input.id));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void LocalAcousticFiles::stream_input_failed(const std::string& asset_id) {
    locked([&](Json& state) {
        Json& record = _asset(asset_id);
        if (text_of(record, "state") != ASSET_UPLOADING) return;
        record["state"] = ASSET_FAILED;
        record["reserved_bytes"] = 0;
        _save(state);
    });
}

// ---- Results and recovery --------------------------------------------------------

std::vector<std::uint8_t> LocalAcousticFiles::read_result(const std::string& owner, const std::string& asset_id,
                                                          std::int64_t offset, std::int64_t size) {
    if (owner != LOCAL_OWNER || offset < 0 || size < 1 || size > MAX_PIECE_BYTES) refuse("invalid_read", FORBIDDEN);
    return batch_transaction([&](db::Transaction& tx) {
        Json& assets = state_["assets"];
        const auto found = assets.find(asset_id);
        if (found == assets.end()) refuse("input_unavailable", GONE);
        Json& record = *found;
        _readable(tx, record);
        const double now = tx.now();
        const auto touched_at = record.find("retention_touched_at");
        const double touched = touched_at != record.end() && touched_at->is_number() ? touched_at->get<double>() : 0.0;
        if (now - touched >= TOUCH_REFRESH_SECONDS) {
            record["retention_touched_at"] = now;
            _save(state_);
        }
        return read_at(_path(asset_id), offset, size);
    });
}

void LocalAcousticFiles::recover() {
    struct Allowance {
        std::optional<std::int64_t>& left;
        ~Allowance() { left.reset(); }
    } allowance{rehash_allowance_};
    rehash_allowance_ = RECOVERY_REHASH_BYTES;
    // A ready record whose file changed is kept as it is (unreadable) for
    // inspection and reported; recovery carries on with the other records.
    const auto kept_if_changed = [&](db::Transaction& tx, const std::string& id) {
        try {
            _readable(tx, _asset(id));
        } catch (const JobError& e) {
            if (e.code() != "input_unavailable" && e.code() != "local_path_rejected") throw;
            std::fprintf(stderr, "local_result_quarantined asset=%s\n", id.c_str());
        }
    };
    batch_transaction([&](db::Transaction& tx) {
        steps_.recover_expired(tx, tx.now());
        std::vector<std::string> ids;
        for (const auto& [id, record] : state_["assets"].items()) {
            if (text_of(record, "state") != ASSET_DELETED) ids.push_back(id);
        }
        for (const std::string& id : ids) {
            const Json& record = _asset(id);
            const std::string state = text_of(record, "state");
            if (state == ASSET_DELETING || oversized_.contains(id)) {
                _delete(id);
                continue;
            }
            if (!has_job(record)) {
                if (state != ASSET_READY) {
                    _delete(id);
                } else {
                    kept_if_changed(tx, id);
                }
                continue;
            }
            const auto row = steps_.job_row(tx, record["job_id"].get<std::string>());
            if (!row || row->get<std::int64_t>("generation") != count_of(record, "generation") ||
                !OUTPUT_KEEPING_STATES.contains(row->get<std::string>("state"))) {
                _delete(id);
                continue;
            }
            if (row->get<std::string>("state") != "succeeded") continue;
            try {
                _readable(tx, record);
            } catch (const JobError& e) {
                if (state == ASSET_READY && (e.code() == "input_unavailable" || e.code() == "local_path_rejected")) {
                    // A published result whose file changed: kept as it is
                    // (unreadable) for inspection; the other records go on.
                    std::fprintf(stderr, "local_result_quarantined asset=%s\n", id.c_str());
                    continue;
                }
                // Not ready, or not listed by its succeeded job: it can never
                // become visible.
                _delete(id);
            }
        }
    });
}

}  // namespace zav_worker
