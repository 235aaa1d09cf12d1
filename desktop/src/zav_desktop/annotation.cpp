/*
 * Serves the page's annotation requests: listing a corpus folder, previewing recordings and lip
 * records, and writing TextGrids or lip offsets back into the folder. A request enters through
 * invoke and names files by id, which the provider resolves to content. Saving takes two requests
 * joined by the targets_ map: target() stores the version of the file it found under a token, and
 * save() looks the token up and compares that version again while holding a SaveLock. The helpers
 * ahead of the class methods handle names, lock files and bounded reads, and version_of supplies
 * the state compared at each check.
 */
#include "zav_desktop/annotation.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "phonetic_core/icu_text.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/annotation_audio.h"
#include "zav_desktop/directory_io.h"
#include "zav_desktop/tasks/support.h"
#include "zav_worker/io/annotation.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tasks::refuse;
using tasks::text_field;

namespace {

// These are catalogue keys, not messages. They are either handed to refuse as they are or turned
// into text with text_of where the provider wants the finished wording.
constexpr std::string_view OPERATION_UNSUPPORTED = "errors.annotation.operationUnsupported";
constexpr std::string_view AUDIO_GRANT_EXPIRED = "errors.annotation.audioGrantExpired";
constexpr std::string_view OUTPUT_AUDIO_READ_DENIED = "errors.annotation.outputAudioReadDenied";
constexpr std::string_view AUDIO_OUTSIDE_FOLDER = "errors.annotation.audioOutsideFolderGrant";
constexpr std::string_view AUDIO_NOT_READABLE = "errors.annotation.audioUnreadable";
constexpr std::string_view OUTPUT_ANNOTATION_READ_DENIED = "errors.annotation.outputAnnotationReadDenied";
constexpr std::string_view SUBFOLDER_LIMIT = "errors.annotation.subfolderLimit";
constexpr std::string_view CORPUS_FILE_LIMIT = "errors.annotation.corpusFileLimit";
constexpr std::string_view GRANT_LIMIT = "errors.annotation.directoryGrantLimit";
constexpr std::string_view SELECT_LIP_RECORD = "errors.annotation.selectLipRecord";
constexpr std::string_view TIMESTAMP_AMBIGUOUS = "errors.annotation.timestampAmbiguous";
constexpr std::string_view TIMESTAMP_TOO_LARGE = "errors.annotation.timestampTooLarge";
constexpr std::string_view TARGET_OUTSIDE_GRANT = "errors.annotation.saveTargetOutsideGrant";
constexpr std::string_view TARGET_NOT_INDEPENDENT_FILE = "errors.annotation.saveTargetNotIndependentFile";
constexpr std::string_view SOURCE_GRANT_EXPIRED = "errors.annotation.sourceGrantExpired";
constexpr std::string_view WRITE_UNAVAILABLE = "errors.annotation.writeUnavailable";
constexpr std::string_view SAVE_TYPE_MISMATCH = "errors.annotation.saveTypeSourceMismatch";
constexpr std::string_view SAVE_NAME_TOO_LONG = "errors.annotation.saveNameTooLong";
constexpr std::string_view TOO_MANY_TARGETS = "errors.annotation.tooManyPreparedTargets";
constexpr std::string_view TARGET_EXPIRED = "errors.annotation.saveTargetExpired";
constexpr std::string_view SOURCE_MODIFIED = "errors.annotation.sourceModifiedEditsRetained";
constexpr std::string_view SOURCE_FOLDER_MISMATCH = "errors.annotation.sourceFolderMismatch";
constexpr std::string_view SOURCE_VERSION_REQUIRED = "errors.annotation.sourceVersionRequired";
constexpr std::string_view LIP_ORIGINAL_REQUIRED = "errors.annotation.lipOffsetOriginalRequired";
constexpr std::string_view OTHER_WINDOW_SAVING = "errors.annotation.otherWindowSaving";
constexpr std::string_view TARGET_MODIFIED = "errors.annotation.targetModifiedEditsRetained";
constexpr std::string_view SOURCE_CHANGED = "errors.annotation.sourceChangedNotSaved";
constexpr std::string_view TARGET_CHANGED_DURING_SAVE = "errors.annotation.targetChangedDuringSave";

// The scan's filter and its report of left-out files both use this list, so a kind added here
// shows up in both.
constexpr std::string_view KEPT_KINDS[] = {"audio", "textgrid", "lip", "lip_pickle", "lab"};
// The kind of a scan item that names a file left out and why.
constexpr std::string_view LEFT_OUT_KIND = "left_out";
constexpr std::string_view TIMESTAMPS_ENDING = "_timestamps.pkl";

std::string text_of(std::string_view key) { return native_text(nullptr, key); }

// Folding goes through UTF-16 because the ICU helper works on that form. The result is for
// comparing, sorting and hashing only: "Straße" becomes "strasse", which must not be used as a
// file name.
std::string case_folded(std::string_view text) {
    namespace icu_text = phonetic_core::icu_text;
    return icu_text::utf8(icu_text::folded(icu_text::utf16(text)));
}

// Counts the bytes that do not continue a character, those not of the form 10xxxxxx. "ä" is stored
// as C3 A4 and counts as 1. Malformed text still yields a number, so validity has to be checked
// separately.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// "a.pkl" and "a.lip.json" qualify, while "a_timestamps.pkl" does not: it is the companion that
// lip() looks up beside a record and is not a record itself.
bool is_lip_record_name(std::string_view name) {
    const std::string folded = tasks::lower(name);
    return (folded.ends_with(".pkl") || folded.ends_with(".lip.json")) && !folded.ends_with(TIMESTAMPS_ENDING);
}

// Each byte gives two digits, high half first, so A7 becomes "a7" and 16 bytes make 32 digits. A
// failing generator throws, because a predictable or repeated name must not be used in its place.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const char c : raw) {
        hex.push_back(DIGITS[(static_cast<unsigned char>(c) >> 4) & 0xF]);
        hex.push_back(DIGITS[static_cast<unsigned char>(c) & 0xF]);
    }
    return hex;
}

// A suffix of the new TextGrid's name: at most 60 characters, no control
// characters, none of / \ : * ? " < > |, not ending with a dot or a space.
bool valid_suffix(std::string_view suffix) {
    if (code_points(suffix) > MAX_ANNOTATION_SUFFIX_CHARS || !valid_utf8(suffix)) return false;
    // Going byte by byte is enough here: in UTF-8 the bytes of a multi-byte character are all 0x80
    // or above, so none of them can be mistaken for a forbidden ASCII character.
    for (const char c : suffix) {
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
            return false;
        }
    }
    // An empty suffix is allowed and must be tested first, since back() on an empty view is
    // undefined.
    return suffix.empty() || (suffix.back() != '.' && suffix.back() != ' ');
}

// Widened to 64 bits before multiplying, so the seconds do not overflow: 2 s and 5 ns give
// 2,000,000,005. clear_stale passes this to lock_owner_alive as the time the lock was written.
std::int64_t written_ns(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// Reads all of a descriptor, at most `limit` bytes (more: PREVIEW_SIZE_LIMIT).
std::string read_all(int fd, std::uint64_t limit) {
    std::string bytes;
    std::array<char, 65'536> block{};
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) break;
        bytes.append(block.data(), static_cast<std::size_t>(got));
        // Checked after each block, so a file that grows while it is read is still stopped, at
        // most one block past the limit. A file of exactly `limit` bytes passes.
        if (bytes.size() > limit) throw FileAccessError(std::string(PREVIEW_SIZE_LIMIT));
    }
    return bytes;
}

// The lock file of one target name, held for one save; removed on release
// only while it is still the file this save created.
class SaveLock {
public:
    SaveLock(const PinnedDirectory& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
    ~SaveLock() {
        // Closes the descriptor before the name is removed. identity_ is empty when acquire never
        // created a file, and then another window's lock is left alone.
        file_.reset();
        if (identity_) {
            try {
                folder_.unlink(name_, identity_);
            } catch (const std::exception&) {
                // A lock file that cannot be removed is cleared by the next
                // save once this process has ended.
            }
        }
    }

    // Holding the lock means that the file exists; no kernel lock is involved. The first attempt
    // may find a stale file, clear it and go round again. If another window creates its own lock
    // in between, the second attempt finds that one and the save is refused instead of waiting.
    void acquire() {
        for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
            try {
                // Exclusive creation lets only one of several competing saves succeed; the others
                // get file_exists.
                file_ = folder_.open(name_, "xb");
            } catch (const fs::filesystem_error& error) {
                if (error.code() != std::errc::file_exists) throw;
                if (!clear_stale()) refuse(OTHER_WINDOW_SAVING);
                continue;
            }
            struct stat status {};
            if (::fstat(file_.get(), &status) != 0) raise_io("fstat", folder_.root() / name_, errno);
            // Recorded before the process id is written, so that a failed write can remove exactly
            // this file.
            identity_ = identity(status);
            const std::string pid = std::to_string(::getpid());
            if (::write(file_.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()) ||
                ::fsync(file_.get()) != 0) {
                // Saved first, because closing and unlinking may overwrite errno before it is
                // reported.
                const int error = errno;
                file_.reset();
                folder_.unlink(name_, identity_);
                // Cleared so that the destructor does not try to remove the same file a second
                // time.
                identity_.reset();
                raise_io("write", folder_.root() / name_, error);
            }
            return;
        }
        refuse(OTHER_WINDOW_SAVING);
    }

private:
    // Removes a lock whose owner has ended; false while it may be held.
    bool clear_stale() {
        UniqueFd held;
        try {
            // Opened once and then examined through this descriptor, so the time, the content and
            // the identity used below all belong to the same file even if the name is reused
            // meanwhile.
            held = folder_.open(name_, "rb");
        } catch (const fs::filesystem_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory) return true;  // gone meanwhile
            throw;
        } catch (const FileAccessError&) {
            return false;  // not a plain file: never ours to remove
        }
        struct stat status {};
        if (::fstat(held.get(), &status) != 0) return false;
        std::array<char, MAX_LOCK_READ_BYTES> buffer{};
        const ssize_t got = ::read(held.get(), buffer.data(), buffer.size());
        // An empty file counts as held, since its owner may be between creating it and writing its
        // id. The buffer is larger than the longest accepted id, so overlong content is seen as
        // such and not cut to something that looks valid: 11 bytes are read as 11 and rejected.
        if (got <= 0 || static_cast<std::size_t>(got) > MAX_LOCK_PID_DIGITS) return false;
        const std::string_view digits(buffer.data(), static_cast<std::size_t>(got));
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        // Cannot throw: there is at least one character, all are digits, and ten digits (at most
        // 9,999,999,999) fit in a long long.
        const long long pid = std::stoll(std::string(digits));
        if (lock_owner_alive(static_cast<std::int64_t>(pid), written_ns(status))) {
            return false;
        }
        // The identity is passed along so that the removal is tied to the file just examined, not
        // to whatever now has the name.
        folder_.unlink(name_, identity(status));
        return true;
    }

    // Held by reference, so the folder must outlive the lock. save() declares the folder first,
    // which makes the lock go first on the way out.
    const PinnedDirectory& folder_;
    std::string name_;
    UniqueFd file_;
    // Set only while this object has a lock file of its own on disk; the destructor decides by it
    // whether there is anything to remove.
    std::optional<Identity> identity_;
};

}  // namespace

// Folding the case makes "A.TextGrid" and "a.textgrid" compete for one lock, as they may be the
// same file on some file systems. Hashing gives a fixed length whatever the target is called: 16
// characters of prefix, 20 digits and ".lock" make 41.
std::string annotation_lock_name(std::string_view target_name) {
    return std::string(ANNOTATION_FILE_PREFIX) +
           zav_worker::sha256_hex(case_folded(target_name)).substr(0, LOCK_NAME_HEX_DIGITS) + ".lock";
}

LipAdapters lip_adapters() {
    return {zav_worker::io::lip_preview, zav_worker::io::update_lip_offset};
}

AnnotationFiles::AnnotationFiles(FileProvider& provider, LipAdapters lip) : provider_(provider), lip_(std::move(lip)) {}

Json AnnotationFiles::invoke(const Json& envelope) {
    const auto op = envelope.find("op");
    // A missing or non-string op becomes an empty name, which matches no branch and ends in the
    // same refusal as an unknown one.
    const std::string name = op != envelope.end() && op->is_string() ? op->get<std::string>() : "";
    if (name == "annotation_audio") return audio(envelope);
    if (name == "annotation_scan") return scan(envelope);
    if (name == "annotation_lip") return lip(envelope);
    if (name == "annotation_target") return target(envelope);
    if (name == "annotation_save") return save(envelope);
    refuse(OPERATION_UNSUPPORTED);
}

// Used for listening copies and for hashing WAV sources, so both report a failed read with the
// same texts. `use` works on the locked file inside the call and must not keep the reference
// afterwards.
void AnnotationFiles::with_audio(const std::string& file_id, const std::function<void(LockedFile&)>& use) {
    const std::string expired = text_of(AUDIO_GRANT_EXPIRED);
    const std::string output = text_of(OUTPUT_AUDIO_READ_DENIED);
    const std::string outside = text_of(AUDIO_OUTSIDE_FOLDER);
    const std::string unreadable = text_of(AUDIO_NOT_READABLE);
    provider_.audio_stream(file_id, use, AudioStreamTexts{expired, output, outside, unreadable});
}

Json AnnotationFiles::audio(const Json& envelope) {
    const std::string id = text_field(envelope, "id");
    AudioPreview preview;
    with_audio(id, [&](LockedFile& file) { preview = preview_audio(file.fd()); });
    // Built before the preview is moved into the provider below; the other way round, the answer
    // would be made from emptied fields.
    Json answer = {{"base64", base64_standard(preview.payload)},
                   {"sha256", preview.sha256},
                   {"sourceDuration", preview.duration},
                   {"previewNote", preview.note}};
    // A reduced copy (a recording too long or too large to read whole) is
    // also what the spectrogram of the visible window is drawn from.
    if (!preview.note.empty()) provider_.keep_preview(id, std::move(preview), MAX_PREVIEW_BYTES, false);
    return answer;
}

Json AnnotationFiles::scan(const Json& envelope) {
    const std::string output = text_of(OUTPUT_ANNOTATION_READ_DENIED);
    const std::string subfolders = text_of(SUBFOLDER_LIMIT);
    const std::string items = text_of(CORPUS_FILE_LIMIT);
    const std::string grants = text_of(GRANT_LIMIT);
    // Filled by the filter while the provider scans and read only once the scan is done. The
    // absolute path is available to the filter alone, so its hash has to be taken there. The page
    // receives that hash and not the path.
    std::map<std::string, std::string> keys;
    std::vector<LeftOutFile> left_out;
    ScanRules rules{output, subfolders, items, grants, MAX_ANNOTATION_SCAN_ITEMS,
                    [&keys](const ListedFile& file, const fs::path& absolute) {
                        if (!tasks::one_of(file.kind, KEPT_KINDS)) return false;
                        if (file.kind == "audio") keys[file.id] = zav_worker::sha256_hex(absolute.string());
                        return true;
                    },
                    &left_out};
    // Sorted by the fully case-folded name ("Straße" beside "STRASSE", "ÄB"
    // after "äa"), ties by the exact name; the provider's own order folds
    // ASCII only.
    std::vector<std::pair<std::string, ListedFile>> sorted;
    for (ListedFile& file : provider_.scan(text_field(envelope, "directory"), rules)) {
        // Folded once per file and kept beside it, so the sort does not convert names again at
        // each comparison.
        std::string key = case_folded(file.name);
        sorted.emplace_back(std::move(key), std::move(file));
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
    });
    Json listed = Json::array();
    for (const auto& [key, file] : sorted) {
        Json item = {{"id", file.id}, {"name", file.name}, {"kind", file.kind}, {"size", file.size}};
        // Only audio files have an entry in the map, so other kinds are listed without an
        // annotationKey.
        if (const auto key = keys.find(file.id); key != keys.end()) item["annotationKey"] = key->second;
        listed.push_back(std::move(item));
    }
    // Files of the kept kinds that cannot be opened here, each with the
    // reason, so that the page can say why a recording is missing.
    for (const LeftOutFile& file : left_out) {
        // The name may carry a subfolder: "sub/b.wav" gives "b.wav". Without a slash rfind returns
        // npos, and adding 1 wraps to 0, which keeps the whole name.
        const auto kind = file_kind(file.name.substr(file.name.rfind('/') + 1));
        if (!kind || !tasks::one_of(*kind, KEPT_KINDS)) continue;
        listed.push_back({{"name", file.name}, {"kind", LEFT_OUT_KIND}, {"of", *kind}, {"reason", file.reason}});
    }
    return listed;
}

Json AnnotationFiles::lip(const Json& envelope) {
    const std::string id = text_field(envelope, "id");
    const auto entry = provider_.find_entry(id);
    if (!entry) tasks::file_grant_expired();
    if (!is_lip_record_name(entry->name)) refuse(SELECT_LIP_RECORD);
    auto [bytes, digest] = provider_.read(id);
    std::optional<std::string> companion;
    if (tasks::lower(entry->name).ends_with(".pkl")) {
        // For "Take1.PKL" the last four characters are dropped and the rest folded, giving
        // "take1_timestamps.pkl". Folder entries are folded before comparing, so
        // "TAKE1_Timestamps.pkl" matches too.
        const std::string wanted = case_folded(entry->name.substr(0, entry->name.size() - 4)) + std::string(TIMESTAMPS_ENDING);
        std::optional<std::string> companion_id;
        for (const ListedFile& file : provider_.list(entry->directory)) {
            if (case_folded(file.name) != wanted) continue;
            // Names differing only in case can both match on a case-sensitive file system. Taking
            // either could pair the record with the wrong timestamps, so the request is refused.
            if (companion_id) refuse(TIMESTAMP_AMBIGUOUS);
            companion_id = file.id;
        }
        // The companion is optional: without one the adapter gets an empty optional and decides
        // itself what the record alone can show.
        if (companion_id) {
            std::string companion_bytes = provider_.read(*companion_id).first;
            if (companion_bytes.size() > MAX_LIP_TIMESTAMP_BYTES) refuse(TIMESTAMP_TOO_LARGE);
            companion = std::move(companion_bytes);
        }
    }
    if (!lip_.preview) throw std::runtime_error("lip records cannot be read in this build");
    return {{"wire", lip_.preview(bytes, entry->name, companion)}, {"sha256", digest}};
}

std::string AnnotationFiles::source_digest(const std::string& file_id, std::string* bytes) {
    const auto entry = provider_.find_entry(file_id);
    // A WAV is hashed through its descriptor and its content is not returned, so `bytes` comes
    // back empty. That suits save(), which uses the source bytes only for lip records.
    if (entry && tasks::lower(entry->name).ends_with(".wav")) {
        std::string digest;
        with_audio(file_id, [&](LockedFile& file) { digest = source_hash(file.fd()); });
        if (bytes) bytes->clear();
        return digest;
    }
    auto [content, digest] = provider_.read(file_id);
    if (bytes) *bytes = std::move(content);
    return digest;
}

namespace {

// The version of the file under `name` in the pinned folder: nothing when
// there is none; else its fingerprint and SHA-256, read whole.
struct TargetVersion {
    // Both fields are set or both are empty. Empty means that no file had the name, and two such
    // versions compare equal, which is how an unused name passes the checks in save().
    std::optional<Fingerprint> fingerprint;
    std::optional<std::string> sha256;
};

TargetVersion version_of(const PinnedDirectory& folder, const std::string& name) {
    try {
        // The name must come back from the folder's own check unchanged; a name it would alter is
        // treated as lying outside the grant.
        if (folder.name(name) != name) refuse(TARGET_OUTSIDE_GRANT);
    } catch (const FileAccessError&) {
        refuse(TARGET_OUTSIDE_GRANT);
    }
    struct stat status {};
    // Looks at the entry itself without following a link, relative to the pinned descriptor, so a
    // symbolic link is seen as a link and a renamed parent folder makes no difference.
    if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        raise_io("fstatat", folder.root() / name, errno);
    }
    if (S_ISLNK(status.st_mode)) throw FileAccessError(std::string(LINK_GRANT_DENIED));
    // A second hard link would mean that the content is also reachable under another name, so the
    // file is not an independent one to replace.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) refuse(TARGET_NOT_INDEPENDENT_FILE);
    UniqueFd file;
    try {
        file = folder.open(name, "rb");
    } catch (const FileAccessError&) {
        refuse(TARGET_NOT_INDEPENDENT_FILE);
    }
    const std::string bytes = read_all(file.get(), MAX_ANNOTATION_TARGET_BYTES);
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) raise_io("fstat", folder.root() / name, errno);
    // Compares the state before opening with the state after reading. This catches a write during
    // the read as well as a different file put under the name between the two steps.
    if (fingerprint(after) != fingerprint(status)) throw FileAccessError(std::string(CHANGED_DURING_READ));
    return {fingerprint(status), zav_worker::sha256_hex(bytes)};
}

}  // namespace

Json AnnotationFiles::target(const Json& envelope) {
    const std::string source_id = text_field(envelope, "id");
    const std::string role = text_field(envelope, "role");
    const auto entry = provider_.find_entry(source_id);
    if (!entry || !entry->fingerprint) refuse(SOURCE_GRANT_EXPIRED);
    // The digest is dropped; the call is there to fail now if the source cannot be read, before a
    // token is handed out.
    source_digest(source_id);
    const Directory directory = provider_.directory(entry->directory);
    if (directory.purpose != "input" && directory.purpose != "association") refuse(WRITE_UNAVAILABLE);

    std::string name;
    const std::string folded = tasks::lower(entry->name);
    if (role == "textgrid" && folded.ends_with(".wav")) {
        std::string suffix(DEFAULT_ANNOTATION_SUFFIX);
        // An absent or null suffix means the default, while an empty string is a choice of its
        // own: "a.wav" then gives "a.TextGrid".
        if (const auto given = envelope.find("suffix"); given != envelope.end() && !given->is_null()) {
            if (!given->is_string()) throw FileAccessError(std::string(SUFFIX_INVALID));
            suffix = given->get<std::string>();
        }
        if (!valid_suffix(suffix)) throw FileAccessError(std::string(SUFFIX_INVALID));
        // Only the last extension is dropped, so "a.b.wav" with suffix "_x" becomes
        // "a.b_x.TextGrid".
        name = fs::path(entry->name).stem().string() + suffix + ".TextGrid";
    } else if (role == "lip" && is_lip_record_name(entry->name)) {
        // A lip record is saved under its own name, so here the source is also the file to be
        // replaced.
        name = entry->name;
    } else {
        refuse(SAVE_TYPE_MISMATCH);
    }
    if (code_points(name) > MAX_ANNOTATION_NAME_CHARS) refuse(SAVE_NAME_TOO_LONG);

    const PinnedDirectory folder = pin_directory(directory.path);
    const TargetVersion version = version_of(folder, name);
    // Tested before inserting, so the map holds at most MAX_ANNOTATION_TARGETS entries. Entries
    // are not dropped after a save, and preparing the same name twice takes two.
    if (targets_.size() >= MAX_ANNOTATION_TARGETS) refuse(TOO_MANY_TARGETS);
    std::string token;
    do {
        token = random_token(ID_BYTES);
    } while (targets_.contains(token));
    targets_[token] = Target{entry->directory, name, version.fingerprint, version.sha256, role, source_id};
    return {{"id", token}, {"name", name}, {"sha256", version.sha256 ? Json(*version.sha256) : Json(nullptr)}};
}

Json AnnotationFiles::save(const Json& envelope) {
    const auto found = targets_.find(text_field(envelope, "target"));
    if (found == targets_.end()) refuse(TARGET_EXPIRED);
    // A reference into the map, so the version stored at the end of a successful save is the one
    // the next save with this token is compared against.
    Target& prepared = found->second;
    provider_.directory(prepared.grant);

    const auto source_field = envelope.find("source");
    if (source_field == envelope.end() || !source_field->is_object()) throw std::invalid_argument("missing source");
    const std::string source_id = text_field(*source_field, "id");
    const std::string source_sha = text_field(*source_field, "sha256");
    const auto source_entry = provider_.find_entry(source_id);
    if (!source_entry) refuse(SOURCE_GRANT_EXPIRED);
    std::string source_bytes;
    const std::string digest = source_digest(source_id, &source_bytes);
    // The page sends the digest of the source its edits were based on. A different digest now
    // means that the recording or record has changed underneath them.
    if (digest != source_sha) refuse(SOURCE_MODIFIED);
    if (source_entry->directory != prepared.grant) refuse(SOURCE_FOLDER_MISMATCH);

    std::string payload;
    if (prepared.role == "textgrid") {
        const bool textgrid = tasks::lower(source_entry->name).ends_with(".textgrid");
        // The source may be a TextGrid from the same folder or the WAV the target was prepared
        // for. For a target made from a.wav, b.wav is refused even though it is a WAV in the same
        // grant.
        if (!textgrid && source_id != prepared.source_id) refuse(SOURCE_VERSION_REQUIRED);
        if (!textgrid && !tasks::lower(source_entry->name).ends_with(".wav")) refuse(SOURCE_VERSION_REQUIRED);
        payload = text_field(envelope, "text");
        // Runs before the lock and the temporary file exist, so text the parser refuses leaves
        // nothing to clean up.
        zav_worker::io::validate_textgrid(payload);
    } else {
        // The offset is applied to the source bytes and the result replaces the target, so the two
        // must be the same file; otherwise one record would be overwritten with the content of
        // another.
        if (source_entry->name != prepared.name) refuse(LIP_ORIGINAL_REQUIRED);
        const auto offset = envelope.find("offset");
        if (offset == envelope.end() || !offset->is_number()) {
            throw std::invalid_argument("唇偏必须是 −3600 至 3600 秒的有限数值。");
        }
        if (!lip_.update_offset) throw std::runtime_error("lip records cannot be written in this build");
        payload = lip_.update_offset(source_bytes, source_entry->name, offset->get<double>());
    }

    const Directory directory = provider_.directory(prepared.grant);
    const PinnedDirectory folder = pin_directory(directory.path);
    provider_.directory(prepared.grant);
    // The path may lead to another folder than when access was granted, for instance after a
    // rename. Comparing the pinned folder with the granted one keeps the save from landing there.
    if (folder.identity() != directory.identity) throw FileAccessError(std::string(DIRECTORY_CHANGED));

    // From here to the end of the function the lock is held, including while the folder is listed
    // again and the stored version renewed.
    SaveLock lock(folder, annotation_lock_name(prepared.name));
    lock.acquire();
    // Placed in the target's folder so that publishing stays within one directory, with a random
    // part so that concurrent saves do not meet on one name.
    const std::string temporary = std::string(ANNOTATION_FILE_PREFIX) + random_hex(16) + ".part";
    std::optional<Identity> temporary_identity;
    const auto remove_temporary = [&] {
        // Empty until this save has created the file, so a failed exclusive open does not remove a
        // file that belongs to someone else. Errors are swallowed because the exception that led
        // here is the one to report.
        if (!temporary_identity) return;
        try {
            folder.unlink(temporary, temporary_identity);
        } catch (const std::exception&) {
        }
    };
    try {
        // Checked only now, under the lock, since other windows could still save between target()
        // and this point. If no file existed at preparation and one does now, the empty version
        // differs from the found one and the save is refused.
        const TargetVersion before = version_of(folder, prepared.name);
        if (before.fingerprint != prepared.fingerprint || before.sha256 != prepared.sha256) refuse(TARGET_MODIFIED);
        if (source_digest(source_id) != digest) refuse(SOURCE_CHANGED);
        {
            UniqueFd out = folder.open(temporary, "xb");
            struct stat status {};
            if (::fstat(out.get(), &status) != 0) raise_io("fstat", folder.root() / temporary, errno);
            temporary_identity = identity(status);
            std::size_t written = 0;
            while (written < payload.size()) {
                const ssize_t n = ::write(out.get(), payload.data() + written, payload.size() - written);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    raise_io("write", folder.root() / temporary, errno);
                }
                // A write may take only part of the buffer, so the loop goes on from where it
                // stopped. After 4,096 of 10,000 bytes the next call offers the remaining 5,904.
                written += static_cast<std::size_t>(n);
            }
            // Flushed before publishing, so that the target's name does not come to point at data
            // still missing from the disk after a crash.
            if (::fsync(out.get()) != 0) raise_io("fsync", folder.root() / temporary, errno);
        }
        // Programs outside this scheme do not honour the lock file, so the target is compared once
        // more after the time spent writing.
        const TargetVersion now = version_of(folder, prepared.name);
        if (now.fingerprint != before.fingerprint || now.sha256 != before.sha256) refuse(TARGET_CHANGED_DURING_SAVE);
        try {
            // The last argument says whether an existing file may be replaced. It is true only if
            // there was one at preparation, so a new name fails with file_exists when something
            // has appeared there.
            folder.publish(temporary, prepared.name, prepared.fingerprint.has_value());
        } catch (const fs::filesystem_error& error) {
            // A file that appeared under the new name since the checks.
            if (error.code() == std::errc::file_exists) refuse(TARGET_MODIFIED);
            throw;
        }
        temporary_identity.reset();
    } catch (...) {
        remove_temporary();
        throw;
    }

    const std::string payload_sha = zav_worker::sha256_hex(payload);
    Json file;
    // Listing the folder again finds the entry, and with it the id, of the file just written,
    // which the page needs in order to refer to it.
    for (const ListedFile& listed : provider_.list(prepared.grant)) {
        if (listed.name != prepared.name) continue;
        file = {{"id", listed.id}, {"name", listed.name}, {"kind", listed.kind}, {"size", listed.size},
                {"sha256", payload_sha}};
        const auto saved = provider_.find_entry(listed.id);
        // Renewing the stored version lets the same token save again; with the old one, the next
        // save would take this save's own result for a foreign change and refuse.
        prepared.fingerprint = saved ? saved->fingerprint : std::nullopt;
        prepared.sha256 = payload_sha;
    }
    if (file.is_null()) throw std::runtime_error("the saved file is missing from its folder");
    return {{"file", file}, {"name", prepared.name}, {"sha256", payload_sha}};
}

}  // namespace zav_desktop
