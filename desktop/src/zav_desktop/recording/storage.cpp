/*
 * Keeps a recording project on disk: raw float32 sample chunks, JSON manifests that point into
 * them, and a lock that admits one writer at a time. Samples go through save_pcm, which returns a
 * span describing the new chunk; edit lists of such spans are read back through iter_audio and
 * read_range, which check each span against its file first. A Project takes the lock before it
 * reads or creates project.json, then looks for unfinished captures. Every later change goes
 * through commit, which replaces the manifest as a whole. Paths found in manifests pass through
 * safe_path before a file is touched.
 */
#include "zav_desktop/recording/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop::recording {

namespace {

// Must run directly after the failed system call, because the reason is taken from errno, which
// any later call may overwrite.
[[noreturn]] void io_failure(const std::string& what, const fs::path& path) {
    throw StorageIoError(what + " " + path.string() + ": " + std::strerror(errno));
}

// Owns one file descriptor and closes it on every way out, including a throw. It accepts a
// negative value from a failed open, so callers test get() after construction.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Reports a failing close, which the destructor would swallow; on some file systems a write
    // error surfaces only here. The member is cleared first, so the destructor cannot close the
    // same number again when this throws.
    void close_checked(const fs::path& path) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) io_failure("close", path);
    }

private:
    int fd_;
};

// write may accept only part of the data, so the loop moves forward by what was taken and goes on.
// A signal that interrupts the call is retried; zero bytes taken counts as a failure, since
// looping on it might never end.
void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            io_failure("write", path);
        }
        if (n == 0) throw StorageIoError(SHORT_WRITE);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Makes a new or renamed directory entry durable, which syncing the file alone does not promise.
// It is best effort: a folder that cannot be opened or synced is passed over silently.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void make_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw StorageIoError("create " + folder.string() + ": " + ec.message());
}

std::int64_t whole(const Span& span, const char* key) {
    const auto it = span.find(key);
    if (it == span.end() || !it->is_number_integer()) throw StorageError(SEGMENT_FRAME_INDEX_INVALID);
    return it->get<std::int64_t>();
}

// Little-endian float32 on this little-endian host.
static_assert(std::endian::native == std::endian::little, "chunk files are little-endian float32");

// First `count` code points of valid UTF-8 (a stray byte counts as one).
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t i = 0, seen = 0;
    while (i < text.size() && seen < count) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. The
        // clamp below keeps a sequence cut off at the end of the text from running past it.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(text.size(), i + length);
        ++seen;
    }
    return text.substr(0, i);
}

// Compares whole path components rather than text, so /data/take2 is not inside /data/take
// although the string starts the same. The root counts as inside itself.
bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

std::string uid() {
    std::string id = zav_worker::random_uuid();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

// Current UTC time in ISO form with an explicit +00:00. The fraction has six digits, so 250
// microseconds give .000250, and is left out when it is exactly zero; readers must accept both
// forms.
std::string now() {
    const auto t = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    const long fraction = static_cast<long>(micros % 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = text;
    if (fraction != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", fraction);
        out += frac;
    }
    return out + "+00:00";
}

// Replaces a JSON file so that a reader sees either the old or the new content, never a part. The
// text goes to a temporary file, is synced, and only then renamed over the target; renaming before
// the sync could leave an empty or partial file after a power loss. The size limit is tested
// before anything is created.
void atomic_json(const fs::path& path, const Json& value) {
    make_folders(path.parent_path());
    const std::string text = zav_worker::write_json(value, zav_worker::INDENTED_JSON);
    if (text.size() > MAX_MANIFEST) throw StorageError(MANIFEST_SIZE_LIMIT);
    // The temporary file sits in the target's own folder because rename is atomic only within one
    // file system. The uid keeps two writes of the same target from sharing a name.
    const fs::path temporary = path.parent_path() / (path.filename().string() + "." + uid() + ".tmp");
    {
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0) io_failure("create", temporary);
        write_all(fd.get(), text.data(), text.size(), temporary);
        if (::fsync(fd.get()) != 0) io_failure("sync", temporary);
        fd.close_checked(temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) io_failure("rename", path);
    sync_folder(path.parent_path());
}

// The size is tested from stat before any reading and again while reading, as the file may grow in
// between. Key order is kept by the ordered parser.
Json read_json(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) io_failure("stat", path);
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_MANIFEST) throw StorageError(MANIFEST_TOO_LARGE);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) io_failure("open", path);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            io_failure("read", path);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > MAX_MANIFEST) throw StorageError(MANIFEST_TOO_LARGE);
    }
    return zav_worker::read_ordered_json(text);
}

// Turns a manifest's relative path into an absolute one that lies under root. Root must exist, but
// the target need not, since save_pcm asks for files it is about to create.
fs::path safe_path(const fs::path& root, const nlohmann::json& relative) {
    if (!relative.is_string()) throw StorageError(RESOURCE_PATH_INVALID);
    const auto text = relative.get<std::string>();
    if (text.find('\\') != std::string::npos || text.find(':') != std::string::npos || text.empty() ||
        text.front() == '/' || text.find('\0') != std::string::npos)
        throw StorageError(RESOURCE_PATH_INVALID);
    const fs::path rel(text);
    // Only a component that is exactly two dots is refused; a name such as a..b passes.
    for (const auto& part : rel)
        if (part == "..") throw StorageError(RESOURCE_PATH_INVALID);
    std::error_code ec;
    const fs::path resolved_root = fs::canonical(root, ec);
    if (ec) throw StorageIoError("resolve " + root.string() + ": " + ec.message());
    // Resolves symbolic links in the part of the path that exists, so a link inside the project
    // that leads elsewhere fails the containment test below. The textual checks above cannot see
    // that.
    const fs::path resolved = fs::weakly_canonical(resolved_root / rel, ec);
    if (ec) throw StorageIoError("resolve " + text + ": " + ec.message());
    if (!inside(resolved_root, resolved)) throw StorageError(RESOURCE_OUTSIDE_PROJECT);
    return resolved;
}

// Makes a file name usable on Windows as well: control characters and reserved punctuation become
// underscores, spaces and dots are trimmed from both ends, and the rest is cut to 100 characters.
// For example " a/b?.wav" becomes "a_b_.wav". Bytes of multi-byte characters pass unchanged. Two
// different inputs can give the same name, so uniqueness is up to the caller.
std::string safe_name(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        out += (c < 0x20 || std::strchr("<>:\"/\\|?*", ch) != nullptr) ? '_' : ch;
    }
    const auto first = out.find_first_not_of(" .");
    if (first == std::string::npos) out.clear();
    else out = out.substr(first, out.find_last_not_of(" .") - first + 1);
    out = first_characters(out, 100);
    // Windows reserves device names whatever their case or extension, so only the part before the
    // first dot is compared: "con.txt" gives CON and becomes "recording_con.txt". A name that was
    // trimmed to nothing becomes "recording_".
    std::string upper = out.substr(0, out.find('.'));
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    static const std::set<std::string> reserved = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
        "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    if (out.empty() || reserved.count(upper) != 0) out = "recording_" + out;
    return out;
}

// Writes one block as a new chunk and returns the span that covers all of it. Channel count and
// samples are checked before the file is created, because iter_audio refuses non-finite values on
// the way back. The digest is taken from the samples in memory, so a later hash check compares the
// disk with what was captured.
Span save_pcm(const fs::path& root, const std::string& relative, const AudioBlock& block) {
    if (block.channels() < 1 || block.channels() > phonetic_core::recording::MAX_CHANNELS)
        throw StorageError(RAW_CHUNK_INVALID);
    for (float v : block.samples())
        if (!std::isfinite(v)) throw StorageError(RAW_CHUNK_INVALID);
    const fs::path path = safe_path(root, relative);
    make_folders(path.parent_path());
    const char* bytes = reinterpret_cast<const char*>(block.samples().data());
    const std::size_t size = block.samples().size() * sizeof(float);
    zav_worker::Sha256 digest;
    digest.update(bytes, size);
    {
        // O_EXCL makes an existing chunk an error instead of overwriting it. Edit lists of several
        // versions may point into the same chunk, so its content must not change once written.
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0) io_failure("create", path);
        write_all(fd.get(), bytes, size, path);
        if (::fsync(fd.get()) != 0) io_failure("sync", path);
        fd.close_checked(path);
    }
    sync_folder(path.parent_path());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != size)
        throw StorageIoError(AUDIO_FILE_SIZE_INVALID);
    const auto frames = static_cast<std::int64_t>(block.frames());
    return Span{{"file", relative},           {"start", 0},       {"end", frames}, {"frames", frames},
                {"channels", block.channels()}, {"sha256", digest.hex()}};
}

// Checks a span's fields and its file before anyone reads through it. The size test is cheap; with
// hash set, the whole file is read as well, however short the span's range.
void validate_span(const fs::path& root, const Span& span, bool hash) {
    if (!span.is_object()) throw StorageError(SEGMENT_FRAME_INDEX_INVALID);
    const fs::path path = safe_path(root, span.contains("file") ? nlohmann::json(span["file"]) : nlohmann::json());
    const std::int64_t frames = whole(span, "frames");
    const std::int64_t channels = whole(span, "channels");
    const std::int64_t start = whole(span, "start");
    const std::int64_t end = whole(span, "end");
    // start and end are frame positions within the chunk, end exclusive. start equal to end is
    // allowed and selects nothing.
    if (frames < 1 || channels < 1 || channels > 8 || start < 0 || start > end || end > frames)
        throw StorageError(SEGMENT_FRAME_INDEX_INVALID);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) io_failure("stat", path);
    // The file must hold the whole chunk exactly, not merely reach the span's end: 48000 frames of
    // 2 channels at 4 bytes need 384000 bytes.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != static_cast<std::uint64_t>(frames * channels * 4))
        throw StorageError(CHUNK_SIZE_MISMATCH);
    if (!hash) return;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) io_failure("open", path);
    zav_worker::Sha256 digest;
    std::vector<char> buffer(HASH_BLOCK);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            io_failure("read", path);
        }
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    // A span without a recorded digest fails here just like one whose digest differs.
    const auto want = span.find("sha256");
    if (want == span.end() || !want->is_string() || digest.hex() != want->get<std::string>())
        throw StorageError(CHUNK_VALIDATION_FAILED);
}

// Streams the spans in list order and hands over blocks of at most block_frames, so memory use
// does not grow with the take's length. Blocks do not cross spans: 10 frames with a block size of
// 4 arrive as 4, 4 and 2, and the next span starts a new block. Each span is checked only when its
// turn comes, so visit may already have received audio when a later span throws.
void iter_audio(const fs::path& root, const EditList& spans, std::int64_t block_frames,
                const std::function<void(const AudioBlock&)>& visit) {
    if (block_frames < 1) block_frames = CHUNK_FRAMES;
    for (const Span& span : spans) {
        validate_span(root, span);
        const fs::path path = safe_path(root, span["file"]);
        const auto channels = static_cast<std::size_t>(whole(span, "channels"));
        const std::int64_t end = whole(span, "end");
        std::int64_t at = whole(span, "start");
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) io_failure("open", path);
        // Frames are stored with their channels side by side, so frame 1000 of a 2-channel chunk
        // starts at byte 8000.
        off_t offset = static_cast<off_t>(at) * static_cast<off_t>(channels) * 4;
        while (at < end) {
            const std::int64_t take = std::min(end - at, block_frames);
            std::vector<float> samples(static_cast<std::size_t>(take) * channels);
            char* out = reinterpret_cast<char*>(samples.data());
            std::size_t want = samples.size() * sizeof(float);
            while (want > 0) {
                const ssize_t n = ::pread(fd.get(), out, want, offset);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    io_failure("read", path);
                }
                // The end of the file before the block is full means the chunk shrank after
                // validate_span measured it.
                if (n == 0) throw StorageError(CHUNK_READ_INCOMPLETE);
                out += n;
                offset += n;
                want -= static_cast<std::size_t>(n);
            }
            for (float v : samples)
                if (!std::isfinite(v)) throw StorageError(NONFINITE_AUDIO);
            visit(phonetic_core::recording::audio(static_cast<std::size_t>(take), channels, std::move(samples)));
            at += take;
        }
    }
}

// Loads a range of the edited timeline into one block; the limit is tested first, which bounds the
// allocation.
AudioBlock read_range(const fs::path& root, const EditList& spans, std::int64_t start, std::int64_t end,
                      std::int64_t limit) {
    if (end - start > limit) throw StorageError(AUDIO_WINDOW_EXCEEDED);
    const EditList cut = phonetic_core::recording::select(spans, start, end);
    std::size_t channels = 1;
    // The channel count comes from the uncut list, so a range that selects nothing still reports
    // the take's layout. An empty list counts as one channel, which also keeps the division below
    // valid.
    if (!spans.empty()) {
        const std::int64_t c = whole(spans.front(), "channels");
        if (c < 1 || c > 8) throw StorageError(SEGMENT_FRAME_INDEX_INVALID);
        channels = static_cast<std::size_t>(c);
    }
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(end - start) * channels);
    iter_audio(root, cut, CHUNK_FRAMES, [&](const AudioBlock& block) {
        // Samples of different channel counts appended to one buffer would shift every later
        // frame, so a mixed list is refused.
        if (block.channels() != channels) throw StorageError(SEGMENT_FRAME_INDEX_INVALID);
        samples.insert(samples.end(), block.samples().begin(), block.samples().end());
    });
    const std::size_t frames = samples.size() / channels;
    return phonetic_core::recording::audio(frames, channels, std::move(samples));
}

// ---- Project ----------------------------------------------------------------

Project::Project(const fs::path& folder, bool create) {
    make_folders(folder);
    std::error_code ec;
    root_ = fs::canonical(folder, ec);
    if (ec) throw StorageIoError("resolve " + folder.string() + ": " + ec.message());
    if (create) {
        // A leftover lock file does not count as content, so a folder whose creation failed
        // earlier right after locking can be used again.
        for (const auto& entry : fs::directory_iterator(root_))
            if (entry.path().filename() != LOCK_NAME) throw StorageError(EMPTY_DIRECTORY_REQUIRED);
    }
    const fs::path lock_path = root_ / LOCK_NAME;
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock_fd_ < 0) io_failure("open", lock_path);
    struct stat st {};
    if (::fstat(lock_fd_, &st) == 0 && st.st_size == 0) (void)::write(lock_fd_, "0", 1);
    // Does not wait: a lock held through another open of the file, in this process or another,
    // fails at once. It must be held before the manifest is read, or two writers could start from
    // the same revision.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        throw StorageError(SECOND_WRITER_DENIED);
    }
    // A constructor that throws never gets its destructor run, so the handler below has to release
    // the lock itself.
    try {
        const fs::path manifest = root_ / "project.json";
        if (fs::exists(manifest)) {
            // The folder was empty when listed above, so a manifest found now was put there before
            // the lock was obtained.
            if (create) throw StorageError(PROJECT_ALREADY_EXISTS);
            data_ = read_json(manifest);
            validate();
        } else if (create) {
            Json fresh = Json::object();
            fresh["schema_version"] = SCHEMA;
            fresh["id"] = uid();
            fresh["created_at"] = now();
            fresh["revision"] = 0;
            fresh["tasks"] = Json::array();
            fresh["takes"] = Json::array();
            fresh["selected"] = Json::object();
            fresh["recoveries"] = Json::array();
            // commit takes the revision from data_, so data_ is set first; the first manifest on
            // disk then carries revision 1.
            data_ = fresh;
            commit(fresh);
        } else {
            throw StorageError(PROJECT_MISSING);
        }
        scan_recovery();
    } catch (...) {
        close();
        throw;
    }
}

Project::~Project() { close(); }

// Can be called repeatedly; a negative descriptor means that no lock is held.
void Project::close() {
    if (lock_fd_ < 0) return;
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
}

// Checks the structure of a manifest and every span of every version, including versions that are
// not the head, since undo can return to them. One missing or resized chunk therefore refuses the
// whole manifest.
void Project::validate(const Json& manifest) const {
    if (!manifest.is_object() || manifest.value("schema_version", Json()) != SCHEMA ||
        !manifest.contains("takes") || !manifest["takes"].is_array() || !manifest.contains("tasks") ||
        !manifest["tasks"].is_array())
        throw StorageError(PROJECT_FORMAT_UNSUPPORTED);
    const Json& takes = manifest["takes"];
    if (takes.size() > MAX_TAKES) throw StorageError(TAKE_COUNT_LIMIT);
    std::set<std::string> seen;
    for (const Json& take : takes) {
        if (!take.is_object() || !take.contains("id") || !take["id"].is_string() || !take.contains("versions") ||
            !take["versions"].is_array() || !take.contains("head") || !take["head"].is_number_integer())
            throw StorageError(TAKE_RECORD_INCOMPLETE);
        if (!seen.insert(take["id"].get<std::string>()).second) throw StorageError(DUPLICATE_TAKE_ID);
        for (const Json& version : take["versions"]) {
            if (!version.is_object() || !version.contains("spans") || !version["spans"].is_array())
                throw StorageError(TAKE_RECORD_INCOMPLETE);
            for (const Json& span : version["spans"]) validate_span(root_, span);
        }
        const auto head = take["head"].get<std::int64_t>();
        // Also refuses a take without versions, because no index is below a size of zero.
        if (head < 0 || head >= static_cast<std::int64_t>(take["versions"].size()))
            throw StorageError(VERSION_INDEX_INVALID);
    }
}

// Stores a manifest as the next revision. The number follows the state in memory, so whatever
// revision the argument carries is ignored. data_ changes only after both files are written, so a
// failed write leaves the previous state in place.
void Project::commit(const Json& manifest) {
    Json next = manifest;
    const std::int64_t revision = data_.value("revision", std::int64_t{0}) + 1;
    next["revision"] = revision;
    // Recoveries are kept out of the file, as scan_recovery rebuilds them from the recovery folder
    // whenever a project is opened.
    next["recoveries"] = Json::array();
    next["updated_at"] = now();
    char number[16];
    std::snprintf(number, sizeof number, "%08lld", static_cast<long long>(revision));
    // The history copy goes first, so a revision in project.json has its copy already. If the
    // second write fails, the next attempt uses the same number again and the uid keeps the two
    // copies apart.
    atomic_json(root_ / "manifests" / (std::string(number) + "-" + uid() + ".json"), next);
    atomic_json(root_ / "project.json", next);
    data_ = std::move(next);
    prune_history();
}

// History copies are bounded: the newest HISTORY_KEEP_LATEST revisions, and
// of the older ones the newest copy of each day among the last
// HISTORY_KEEP_DAYS days (by the time the copy was written). Pruning is best
// effort; a copy that cannot be removed stays.
void Project::prune_history() const {
    std::error_code ec;
    struct Copy {
        std::string name;
        std::int64_t revision;
        std::time_t written;
    };
    std::vector<Copy> copies;
    for (const auto& entry : fs::directory_iterator(root_ / "manifests", ec)) {
        const std::string name = entry.path().filename().string();
        // Accepts only names of the form commit writes, such as 00000012-<id>.json, so other files
        // in the folder are not deleted. The digit test also guarantees that stoll below succeeds.
        if (name.size() < 15 || name[8] != '-' || !name.ends_with(".json") ||
            !std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        copies.push_back({name, std::stoll(name.substr(0, 8)), st.st_mtime});
    }
    if (copies.size() <= HISTORY_KEEP_LATEST) return;
    // Newest first; the write time decides between copies that share a revision number.
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        return a.revision != b.revision ? a.revision > b.revision : a.written > b.written;
    });
    const std::time_t today = std::time(nullptr) / 86400;
    std::set<std::time_t> days;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const std::time_t day = copies[i].written / 86400;
        if (i < HISTORY_KEEP_LATEST) {
            // Days covered by the always-kept copies are marked too, so an older copy from one of
            // those days is not kept a second time.
            days.insert(day);
            continue;
        }
        // The order of the tests matters: a day is marked only if it lies within the window, and
        // the insert succeeds only for its first copy. Of three older copies from one unmarked
        // day, the highest revision stays and the other two are removed. Days are counted in UTC.
        if (today - day < HISTORY_KEEP_DAYS && days.insert(day).second) continue;
        fs::remove(root_ / "manifests" / copies[i].name, ec);
    }
}

// Collects captures that left a record in the recovery folder but never became a take. Unreadable
// records are skipped, so one damaged file does not keep the project from opening. The results
// live only in memory and the files stay as they are.
void Project::scan_recovery() {
    std::set<std::string> known;
    for (const Json& take : data_["takes"])
        if (take.contains("id") && take["id"].is_string()) known.insert(take["id"].get<std::string>());
    std::vector<Json> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / "recovery", ec)) {
        const fs::path file = entry.path() / "capture.json";
        std::error_code exists_ec;
        if (!fs::is_regular_file(file, exists_ec)) continue;
        Json record;
        try {
            record = read_json(file);
        } catch (const std::exception&) {
            continue;
        }
        if (!record.is_object() || !record.contains("id") || !record["id"].is_string()) continue;
        // A capture whose id is already among the takes was committed, so offering it again would
        // duplicate it.
        if (known.count(record["id"].get<std::string>()) != 0) continue;
        Json kept = Json::array();
        if (record.contains("spans") && record["spans"].is_array()) {
            for (const Json& span : record["spans"]) {
                try {
                    validate_span(root_, span, true);
                } catch (const std::exception&) {
                    // Keeps only the unbroken run from the start: if the third of four chunks is
                    // damaged, the first two are kept. Taking the fourth as well would close the
                    // gap and move later audio to the wrong time.
                    break;
                }
                kept.push_back(span);
            }
        }
        if (kept.empty()) continue;
        record["spans"] = std::move(kept);
        record["status"] = "recovered_partial";
        record["error"] = RECOVERED_PARTIAL_ERROR;
        found.push_back(std::move(record));
    }
    recoveries_ = std::move(found);
}

}  // namespace zav_desktop::recording
