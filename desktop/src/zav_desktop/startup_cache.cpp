/*
 * Maintains an on-disk start-up cache filled from blobs stored in a launcher executable, so that
 * later launches can reuse files already unpacked. Preparation validates the manifest, takes the
 * maintenance lock, then either re-verifies each component folder against its size and SHA-256
 * records or rebuilds it in staging and publishes it. Components must come in the order science,
 * host, apps, because host links files out of science and apps links in both. Running programs
 * hold lock files called leases, and cleanup and repair go ahead only when no lease is held.
 * Leases are taken under the maintenance lock, so cleanup cannot run between publishing files and
 * claiming them.
 */
#include "zav_desktop/startup_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/case_fold.h"
#include "zav_desktop/cache_location.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(std::string_view text) { throw StartupCacheError(std::string(text)); }

// The error number is a parameter rather than read from errno here, so a caller can save it before
// a cleanup call such as close() overwrites it.
[[noreturn]] void io_failure(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// write() may accept fewer bytes than asked, so this loops until nothing is left. With 10 bytes
// and a first write of 4, the next call offers 6 bytes starting at data + 4.
void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // A signal interrupted the call before anything was written, so the same range is
            // offered again.
            if (errno == EINTR) continue;
            io_failure("write", path, errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Wall-clock time for the stamp in the clear request. Durations use the steady Clock instead,
// which does not jump when the system time is changed.
double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- ownership ----------------------------------------------------------------

bool owner_marker_valid(std::string_view text) {
    const auto value = zav_worker::read_json(text, false);
    // The size test makes the marker exact: an object with the right schema plus another key is
    // refused. contains() has to come before the lookup, because indexing a const object needs an
    // existing key.
    return value.is_object() && value.size() == 1 && value.contains("schema") &&
           value["schema"] == STARTUP_CACHE_SCHEMA;
}

// Opens the critical section for changes to the cache. The lock file lives in the parent folder,
// not in the root, so clear_if_idle() can delete the root while still holding the lock. The
// returned object owns the lock, and the caller keeps it in scope for as long as it works on the
// cache.
Maintenance maintenance(const fs::path& root, const FileLock::Notify& notify, double timeout_seconds) {
    const fs::path parent = absolute_normal(root).parent_path();
    const fs::path checked = plain(root, parent);
    fs::create_directories(parent);
    FileLock lock(parent / MAINTENANCE_LOCK_FILE);
    lock.acquire(timeout_seconds, notify);
    struct stat status{};
    // lstat() does not follow a link, so a symbolic link at the root fails the directory test
    // below. An existing folder is used only if it carries a valid owner marker; otherwise the
    // call throws and the folder keeps its contents.
    if (::lstat(checked.c_str(), &status) == 0) {
        const auto text = read_small_file(checked / OWNER_FILE, MAX_MARKER_BYTES);
        if (!S_ISDIR(status.st_mode) || !text || !owner_marker_valid(*text)) fail(OWNERSHIP_UNVERIFIED);
    } else {
        // A new root is private to the user and gets its owner marker at once, since later calls
        // refuse a root without one. A single mkdir() also reports an error if something already
        // exists at that path.
        if (::mkdir(checked.c_str(), 0700) != 0) io_failure("mkdir", checked, errno);
        atomic_json(checked / OWNER_FILE, {{"schema", STARTUP_CACHE_SCHEMA}});
    }
    return Maintenance(std::move(lock), checked);
}

// 32 characters of hex plus the 5 of ".lock" make 37, the same form that lease() produces.
bool lease_name(std::string_view name) {
    return name.size() == 37 && name.ends_with(".lock") && lower_hex(name.substr(0, 32), 32);
}

// Each lease gets a fresh random file name, so there is no other holder to wait for and the
// timeout is zero. The lease lasts as long as the returned lock; callers take it while holding the
// maintenance lock.
FileLock lease(const fs::path& root) {
    const fs::path folder = plain(root / LEASES_FOLDER, root);
    FileLock lock(folder / (random_hex() + ".lock"));
    lock.acquire(0);
    return lock;
}

// Counts live leases by trying to take each one, and deletes those whose holder is gone, so the
// call also changes the folder. Its callers hold the maintenance lock, which keeps a new lease
// from appearing between creation and locking.
int active_leases(const fs::path& root) {
    const fs::path folder = plain(root / LEASES_FOLDER, root);
    if (!fs::is_directory(fs::symlink_status(folder))) return 0;
    int active = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // An unknown name stops the whole count with an error instead of being skipped, so cleanup
        // does not go on in a folder with unexpected content.
        if (!lease_name(name)) fail(UNEXPECTED_LEASE);
        FileLock probe(entry.path());
        try {
            // With a zero timeout, a busy lock means that another holder is alive right now.
            probe.acquire(0);
        } catch (const CacheBusyError&) {
            ++active;
            continue;
        }
        // The lock could be taken, so its former owner has ended and the file is a leftover.
        probe.close();
        fs::remove(entry.path());
    }
    return active;
}

// Deletes a folder strictly below the root. The root itself, a file or a symbolic link is refused.
void remove_owned(const fs::path& path, const fs::path& root) {
    const PathGuard guard(root);
    const fs::path target = guard.check(path);
    if (target == guard.root() || !fs::is_directory(fs::symlink_status(target))) fail(INVALID_REMOVAL_TARGET);
    const PathGuard tree(root, PathGuard::Mode::tree);
    // The whole tree is checked before anything is deleted, so a rejected entry leaves the folder
    // complete rather than half removed.
    for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
        tree.check(it->path());
    }
    fs::remove_all(target);
}

fs::path cache_root() { return startup_directory(); }

// Only records the wish to clear; no cached file is deleted here and leases are not consulted.
// clear_if_idle() does the deletion later, and until then prepare() refuses to run because the
// request file exists.
nlohmann::ordered_json request_clear(std::optional<fs::path> root) {
    const fs::path chosen = root ? *root : cache_root();
    auto scope = maintenance(chosen);
    atomic_json(scope.root() / CLEAR_REQUEST_FILE, {{"schema", STARTUP_CACHE_SCHEMA}, {"requested", epoch_seconds()}});
    return {{"scheduled", true}};
}

nlohmann::ordered_json ClearResult::to_json() const {
    nlohmann::ordered_json out = {{"complete", complete}, {"active", active}};
    if (skipped) out["skipped"] = true;
    return out;
}

// Empties the cache unless a program still holds a lease. The steps run under one maintenance
// lock, so no lease can be added between the count and the deletion.
ClearResult clear_if_idle(std::optional<fs::path> root, const ClearOptions& options) {
    const fs::path chosen = absolute_normal(root ? *root : cache_root());
    // Leave before maintenance(), which would otherwise create the missing root just to clear it.
    if (!fs::exists(fs::symlink_status(chosen))) return {};
    auto scope = maintenance(chosen);
    const fs::path& checked = scope.root();
    // In this mode the call does nothing unless request_clear() has left its file, and the result
    // says that the work was skipped.
    if (options.requested_only && !fs::is_regular_file(fs::symlink_status(checked / CLEAR_REQUEST_FILE))) {
        return {.complete = true, .active = 0, .skipped = true};
    }
    const int active = active_leases(checked);
    // Running programs may still need their files. The request file stays in place, so a later
    // call can try again.
    if (active > 0) return {.complete = false, .active = active};
    // The hook runs only once no lease is active. A false result is passed on as "not complete",
    // but the cache folders below are removed all the same.
    const bool extra_complete = options.extra_cleanup ? options.extra_cleanup() : true;
    for (std::string_view name : {"apps", "host", "science", "staging", "leases"}) {
        const fs::path folder = checked / name;
        if (fs::exists(fs::symlink_status(folder))) remove_owned(folder, checked);
    }
    // The request goes after the folders: if a removal above throws, the request survives and the
    // next call starts over.
    for (std::string_view name : {CLEAR_REQUEST_FILE, LAST_LAUNCH_FILE}) {
        fs::remove(plain(checked / name, checked));
    }
    // The root is deleted only when nothing but the owner marker is left. If an unknown file
    // remains, the marker stays too, so maintenance() still recognises the folder next time.
    bool only_owner = true;
    for (const auto& entry : fs::directory_iterator(checked)) {
        if (entry.path().filename() != OWNER_FILE) only_owner = false;
    }
    if (only_owner) {
        fs::remove(checked / OWNER_FILE);
        fs::remove(checked);
    }
    return {.complete = extra_complete, .active = 0};
}

// ---- start-up hook --------------------------------------------------------------

bool runs_from_cache(const fs::path& bundle, const fs::path& root) {
    std::error_code error;
    // Both paths are resolved through symbolic links before they are compared, so a linked path to
    // the same folder still matches. A path that cannot be resolved counts as not running from the
    // cache.
    const fs::path resolved_bundle = fs::canonical(bundle, error);
    if (error) return false;
    const fs::path apps = fs::canonical(root / "apps", error);
    if (error) return false;
    const fs::path below = resolved_bundle.lexically_relative(apps);
    // With apps at /c/apps, a bundle in /c/apps/ab12 gives "ab12" and is accepted. /c/other gives
    // "../other" and is rejected, and the apps folder itself gives "." and is rejected as well.
    return !below.empty() && *below.begin() != ".." && below != ".";
}

namespace {

// The hook's lease lives as long as the process; the descriptor is closed
// by the process ending, or at exit.
FileLock* process_lease = nullptr;

// std::atexit() takes a plain function without arguments, so the lease is reached through the
// pointer above.
void close_process_lease() {
    if (process_lease) process_lease->close();
}

}  // namespace

// Claims a lease for a program that was started from the cache's apps folder. A program running
// from elsewhere gets false before any lock is taken.
bool persistent_cache_runtime() {
    // An invalid cache folder in the environment ends the process here.
    const fs::path root = cache_root();
    try {
        const fs::path bundle = running_executable().parent_path();
        if (!runs_from_cache(bundle, root)) return false;
        auto scope = maintenance(root);
        // The static object outlives this call, and the lease with it. It is taken while the
        // maintenance lock is held, so a concurrent cleanup either sees it or has already
        // finished.
        static FileLock held = lease(scope.root());
        process_lease = &held;
        std::atexit(close_process_lease);
        return true;
    } catch (const std::exception& failure) {
        const char* log = std::getenv(std::string(BOOTSTRAP_LOG_ENVIRONMENT).c_str());
        if (log && *log) {
            // When a log path is set, the failure goes there and the process ends with status 1;
            // without one the exception reaches the caller. std::_Exit() runs no destructors or
            // exit handlers, so the stream has to be closed first for the text to reach the file.
            std::ofstream out(log, std::ios::binary | std::ios::trunc);
            out << "startup_cache_lease_failed: " << failure.what() << "\n";
            out.close();
            std::_Exit(1);
        }
        throw;
    }
}

}  // namespace zav_desktop

// ---- preparation from the launcher payload ---------------------------------------

namespace zav_desktop {

namespace {

// Looks files up by relative name inside one component folder: every
// existing ancestor must be a plain folder (checked once per guard), the
// leaf a plain file.
class TreeGuard {
public:
    explicit TreeGuard(const fs::path& folder) : folder_(plain(folder, absolute_normal(folder).parent_path())) {}

    // An empty status means that the leaf does not exist yet; the path can then be used to create
    // it.
    struct Found {
        fs::path path;
        std::optional<struct stat> status;
    };

    // For "a/b/c.txt" this checks a and a/b as folders and then c.txt as a regular file. lstat()
    // is used throughout, so a symbolic link at any of these places is refused rather than
    // followed.
    Found path(const std::string& name) {
        const auto parts = windows_parts(name);
        fs::path current = folder_;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            current /= parts[i];
            if (checked_.count(current.native())) continue;
            struct stat status{};
            // Callers create missing folders between lookups, so a folder that was absent must be
            // examined again once it exists.
            if (::lstat(current.c_str(), &status) != 0) continue;  // missing: not remembered
            if (!S_ISDIR(status.st_mode)) fail("Invalid cache directory");
            checked_.insert(current.native());
        }
        current /= parts.back();
        struct stat status{};
        if (::lstat(current.c_str(), &status) != 0) return {current, std::nullopt};
        if (!S_ISREG(status.st_mode)) fail("Invalid cache file");
        return {current, status};
    }

private:
    fs::path folder_;
    std::set<std::string> checked_;
};

// The result in out counts only when this returns true, since a size above the limit is detected
// after out has been filled.
bool record_value(const nlohmann::ordered_json& record, FileRecord& out) {
    if (!record.is_object() || !record.contains("size") || !record.contains("sha256")) return false;
    const auto& size = record["size"];
    // JSON integers may be stored as signed or unsigned. A negative one has to be refused before
    // the conversion to unsigned, where -1 would become a huge size.
    if (!size.is_number_integer() || (size.is_number_integer() && !size.is_number_unsigned() && size.get<std::int64_t>() < 0)) {
        return false;
    }
    if (!record["sha256"].is_string() || !lower_hex(record["sha256"].get<std::string>(), 64)) return false;
    out.size = size.get<std::uint64_t>();
    out.sha256 = record["sha256"].get<std::string>();
    return out.size <= MAX_CACHE_MEMBER_BYTES;
}

// Joins seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005. It is part of the
// digest memo key, so a file with a new modification time is hashed again.
std::int64_t modified_ns(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

std::string hash_file(const fs::path& path) {
    return digest(path);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Stands in for a hard link when link() fails. Content is hashed while it is copied, so the source
// is read only once. The target must not exist, and a link as the last path element is refused on
// both sides. On a mismatch the call throws and leaves the target file in the staging folder.
void copy_checked(const fs::path& source, const fs::path& target, const FileRecord& record, std::string_view mismatch) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) io_failure("open", source, errno);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        // close() may change errno, so the reason for the failed open is saved first.
        const int error = errno;
        ::close(in);
        io_failure("open", target, error);
    }
    zav_worker::Sha256 hash;
    std::vector<char> buffer(ARCHIVE_PIECE_BYTES);
    std::uint64_t copied = 0;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Zero means end of file; a negative result is a read error and must not pass for a
            // complete copy.
            ok = got == 0;
            break;
        }
        copied += static_cast<std::uint64_t>(got);
        // Stops a source that is larger than recorded before the surplus is written.
        if (copied > record.size) {
            ok = false;
            break;
        }
        hash.update(buffer.data(), static_cast<std::size_t>(got));
        try {
            write_all(out, buffer.data(), static_cast<std::size_t>(got), target);
        } catch (...) {
            ::close(in);
            ::close(out);
            throw;
        }
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
    if (!ok || copied != record.size || hash.hex() != record.sha256) fail(mismatch);
}

}  // namespace

// Turns a manifest object into a list in document order, or throws. An empty manifest is invalid
// too, so a component without files cannot pass as verified.
RecordList validate_records(const nlohmann::ordered_json& records) {
    if (!records.is_object() || records.empty() || records.size() > MAX_CACHE_RECORDS) {
        fail("Invalid cache content manifest");
    }
    RecordList list;
    list.reserve(records.size());
    std::set<std::string> folded;
    std::uint64_t total = 0;
    for (const auto& [name, record] : records.items()) {
        FileRecord value;
        try {
            windows_parts(name);
        } catch (const RuntimeArchiveError&) {
            fail("Invalid cache member");
        }
        const auto fold = zav_worker::case_folded(name);
        // Names are compared after case folding, so "Data.txt" and "data.txt" count as duplicates
        // and the second insert fails. A name that cannot be folded is refused.
        if (!record_value(record, value) || !fold || !folded.insert(*fold).second) fail("Invalid cache member");
        total += value.size;
        // Checked after each addition. Single sizes are already limited by record_value(), so the
        // sum is caught soon after it passes the budget.
        if (total > MAX_CACHE_TOTAL_BYTES) fail("Cache expansion exceeds budget");
        list.emplace_back(name, std::move(value));
    }
    return list;
}

// ---- Segment and Payload ----------------------------------------------------------

Segment::Segment(const fs::path& file, std::uint64_t offset, std::uint64_t size) : position_(offset), end_(offset + size) {
    // Each segment has its own descriptor and position, so several can read the same file
    // independently.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) io_failure("open", file, errno);
}

Segment::~Segment() { close(); }

// The moved-from segment is left with -1, so its destructor does not close the descriptor that the
// new one now owns.
Segment::Segment(Segment&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), position_(other.position_), end_(other.end_) {}

void Segment::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Never reads past the segment's end, even though the file goes on. A 100-byte segment read with a
// capacity of 64 can yield 64, then 36, then 0. Reads may also be shorter than asked, so callers
// loop until they get 0.
std::size_t Segment::read(char* buffer, std::size_t capacity) {
    const std::uint64_t left = end_ - position_;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
    if (wanted == 0) return 0;
    for (;;) {
        const ssize_t got = ::pread(fd_, buffer, wanted, static_cast<off_t>(position_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("launcher read failed");
        position_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

// Finds the JSON description by working back from the end of the file. The trailer holds two
// lengths: that of the archive, which reaches to the end of the file, and that of the description
// at the archive's start. In a file of 1000 bytes with an archive of 300, the text begins at 700.
nlohmann::ordered_json read_payload_description(const fs::path& self) {
    std::ifstream in(self, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    if (size < TRAILER_BYTES) throw StartupCacheError("Invalid launcher archive footer");
    unsigned char trailer[TRAILER_BYTES];
    in.seekg(static_cast<std::streamoff>(size - TRAILER_BYTES));
    in.read(reinterpret_cast<char*>(trailer), TRAILER_BYTES);
    if (std::memcmp(trailer, TRAILER_MAGIC, sizeof TRAILER_MAGIC) != 0) {
        throw StartupCacheError("Invalid launcher archive footer");
    }
    auto field = [&](int at) {
        // The lengths are stored with the high byte first: 0, 0, 1, 2 gives 258. Each byte is
        // widened before shifting, so the top one cannot run into a sign bit.
        return (std::uint64_t{trailer[at]} << 24) | (std::uint64_t{trailer[at + 1]} << 16) |
               (std::uint64_t{trailer[at + 2]} << 8) | std::uint64_t{trailer[at + 3]};
    };
    const std::uint64_t archive = field(8);
    const std::uint64_t length = field(12);
    // The description and the trailer must both fit inside the archive, and the archive inside the
    // file. The length limit also bounds the string allocated below.
    if (archive > size || length > MAX_DESCRIPTION_BYTES || length + TRAILER_BYTES > archive) {
        throw StartupCacheError("Invalid launcher archive footer");
    }
    std::string text(length, '\0');
    in.seekg(static_cast<std::streamoff>(size - archive));
    in.read(text.data(), static_cast<std::streamsize>(length));
    return zav_worker::read_ordered_json(text);
}

// Works out where each blob lies in the launcher. Blobs stand back to back just before the
// archive, in the order of the manifest, so their sizes alone determine their positions.
Payload::Payload(fs::path launcher, nlohmann::ordered_json description)
    : launcher_(std::move(launcher)), description_(std::move(description)) {
    if (!description_.is_object() || description_.value("schema", nlohmann::ordered_json()) != PAYLOAD_SCHEMA) {
        fail("Unknown persistent payload format");
    }
    const int fd = ::open(launcher_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) io_failure("open", launcher_, errno);
    struct stat status{};
    unsigned char trailer[TRAILER_BYTES];
    const bool read_ok = ::fstat(fd, &status) == 0 && static_cast<std::uint64_t>(status.st_size) >= TRAILER_BYTES &&
                         ::pread(fd, trailer, TRAILER_BYTES, status.st_size - static_cast<off_t>(TRAILER_BYTES)) ==
                             static_cast<ssize_t>(TRAILER_BYTES);
    ::close(fd);
    if (!read_ok || std::memcmp(trailer, TRAILER_MAGIC, sizeof TRAILER_MAGIC) != 0) fail("Invalid launcher archive footer");
    const std::uint64_t archive_length = (std::uint64_t{trailer[8]} << 24) | (std::uint64_t{trailer[9]} << 16) |
                                         (std::uint64_t{trailer[10]} << 8) | std::uint64_t{trailer[11]};
    // value() returns a temporary, which the const reference keeps alive to the end of the
    // constructor. A missing entry yields null and fails the object test.
    const auto& blobs = description_.value("blobs", nlohmann::ordered_json());
    if (!blobs.is_object()) fail("Invalid embedded payload budget");
    std::uint64_t sum = 0;
    for (const auto& [name, record] : blobs.items()) {
        if (!record.is_object() || !record.contains("size") || !record["size"].is_number_unsigned() ||
            record["size"].get<std::uint64_t>() < 1 || record["size"].get<std::uint64_t>() > MAX_BLOB_BYTES ||
            !record.contains("sha256") || !record["sha256"].is_string() ||
            !lower_hex(record["sha256"].get<std::string>(), 64)) {
            fail("Invalid embedded payload budget");
        }
        sum += record["size"].get<std::uint64_t>();
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    // The checks go from left to right so that no unsigned subtraction wraps: the archive must fit
    // in the file, the blobs in what remains, and enough must be left over for the launcher
    // program itself.
    if (archive_length > file_size || sum > file_size - archive_length ||
        file_size - archive_length - sum < MIN_LAUNCHER_BYTES) {
        fail("Invalid launcher payload offset");
    }
    // For a file of 10000 bytes, an archive of 1000 and blobs of 3000 and 2000, the first blob
    // starts at 4000 and the second at 7000, ending where the archive begins.
    std::uint64_t offset = file_size - archive_length - sum;
    for (const auto& [name, record] : blobs.items()) {
        const auto size = record["size"].get<std::uint64_t>();
        ranges_[name] = {offset, size};
        offset += size;
    }
}

Segment Payload::open(const std::string& blob) const {
    const auto found = ranges_.find(blob);
    if (found == ranges_.end()) fail("Invalid embedded payload budget");
    return Segment(launcher_, found->second.first, found->second.second);
}

// Reads the whole blob once to compare its digest. open() throws for an unknown name, which
// guarantees that the const lookup in the description below finds its key.
bool Payload::check(const std::string& blob) const {
    Segment segment = open(blob);
    zav_worker::Sha256 hash;
    std::vector<char> buffer(DIGEST_PIECE_BYTES);
    for (;;) {
        const std::size_t got = segment.read(buffer.data(), buffer.size());
        if (got == 0) break;
        hash.update(buffer.data(), got);
    }
    return hash.hex() == description_["blobs"][blob]["sha256"].get<std::string>();
}

// ---- verification, extraction, linking --------------------------------------------

bool verify_tree(const fs::path& folder, const RecordList& records, DigestMemo& memo, const CountProgress& progress) {
    // Works in three steps: compare sizes and collect the files not yet hashed, hash those in
    // parallel, then compare each record with the memo. Missing files and wrong sizes are found in
    // the first step, before any thread starts or any content is read.
    const std::uint64_t total = records.size();
    if (progress) progress(0, total);
    TreeGuard guard(folder);
    using Key = DigestMemo::key_type;
    std::vector<Key> keys;
    keys.reserve(records.size());
    struct Queued {
        fs::path path;
        Key key;
    };
    std::vector<Queued> queue;
    // Counts the records behind each distinct file. Three names linked to one inode make one queue
    // entry with a count of 3, so the file is hashed once and progress still moves by 3.
    std::map<Key, std::uint64_t> sharing;
    std::uint64_t done = 0;
    for (const auto& [name, record] : records) {
        const auto found = guard.path(name);
        if (!found.status || static_cast<std::uint64_t>(found.status->st_size) != record.size) return false;
        const Key key{found.status->st_dev, found.status->st_ino, static_cast<std::uint64_t>(found.status->st_size),
                      modified_ns(*found.status)};
        keys.push_back(key);
        // prepare() shares the memo between components. A file hard-linked from one into another
        // keeps its device, inode, size and time, so its digest is known without reading it again.
        if (const auto known = memo.find(key); known != memo.end()) {
            if (known->second != record.sha256) return false;
            ++done;
            continue;
        }
        if (sharing[key]++ == 0) queue.push_back({found.path, key});
    }
    if (progress) progress(done, total);

    // Four readers hash the queue; results are taken in queue order.
    std::vector<std::optional<std::string>> results(queue.size());
    // A failed read stores an empty digest so that the waiting thread wakes up; this separate flag
    // tells it apart from a real result.
    std::vector<char> failed(queue.size(), 0);
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    const int count = static_cast<int>(std::min<std::size_t>(VERIFY_THREADS, queue.size()));
    for (int i = 0; i < count; ++i) {
        readers.emplace_back([&] {
            ::pthread_setname_np(::pthread_self(), "zav-cache-check");
            for (;;) {
                // Each reader claims a different index. After a stop, a claimed entry may stay
                // without a result, which is harmless because the collecting loop has already
                // ended.
                const std::size_t index = next.fetch_add(1);
                if (index >= queue.size() || stop) return;
                std::string hex;
                bool bad = false;
                // An exception that left the thread function would terminate the process, so it is
                // turned into a flag.
                try {
                    hex = hash_file(queue[index].path);
                } catch (...) {
                    bad = true;
                }
                {
                    std::lock_guard lock(mutex);
                    results[index] = std::move(hex);
                    failed[index] = bad;
                }
                ready.notify_one();
            }
        });
    }
    bool intact = true;
    auto last_report = Clock::now();
    for (std::size_t index = 0; index < queue.size(); ++index) {
        std::unique_lock lock(mutex);
        // Readers finish in any order. If entry 5 is done while entry 3 is awaited, the condition
        // is still false and the wait goes on.
        ready.wait(lock, [&] { return results[index].has_value(); });
        if (failed[index]) {
            intact = false;
            stop = true;
            // Leaving the loop body releases the mutex, which readers still need to store their
            // last results before they can be joined.
            break;
        }
        // Only this thread changes the memo, so readers never touch it. The digest is stored
        // whether or not it matches a record, since it describes the file and not a verdict.
        memo[queue[index].key] = *results[index];
        // Released before the callback, so a slow progress display does not hold up the readers.
        lock.unlock();
        done += sharing[queue[index].key];
        if (progress && Clock::now() - last_report >= PROGRESS_INTERVAL) {
            progress(done, total);
            last_report = Clock::now();
        }
    }
    // The readers use this function's local variables, so they must have ended before it returns.
    for (auto& reader : readers) reader.join();
    if (!intact) return false;
    // Each record is compared on its own, because two names can share one file and yet expect
    // different digests.
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (memo[keys[i]] != records[i].second.sha256) return false;
    }
    if (progress) progress(total, total);
    return true;
}

void extract(const Payload& payload, const std::string& blob, const fs::path& target, const RecordList& records,
             const StageProgress& progress) {
    // The whole blob is checked before unpacking starts, so a corrupted one leaves no files
    // behind.
    if (!payload.check(blob)) fail(APPLICATION_INTEGRITY_FAILED);
    // Points into the caller's list, which must stay unchanged during the extraction.
    std::map<std::string, const FileRecord*> wanted;
    std::uint64_t total = 0;
    for (const auto& [name, record] : records) {
        wanted[name] = &record;
        total += record.size;
    }
    Segment segment = payload.open(blob);
    XzTarReader reader([&segment](char* buffer, std::size_t capacity) { return segment.read(buffer, capacity); });
    TreeGuard guard(target);
    std::set<std::string> seen;
    std::uint64_t written_total = 0;
    std::vector<char> buffer(ARCHIVE_PIECE_BYTES);
    XzTarReader::Member member;
    while (reader.next(member)) {
        const auto found = wanted.find(member.name);
        // The archive must match the records exactly. Folders, links, unknown names and repeated
        // names are all refused; parent folders are created from the file names instead.
        if (!member.regular || found == wanted.end() || !seen.insert(member.name).second) {
            fail("Unexpected cached archive member");
        }
        const FileRecord& record = *found->second;
        // The size in the archive header is compared first, so a wrong one is rejected before the
        // file is created.
        if (member.size < 0 || static_cast<std::uint64_t>(member.size) != record.size) {
            fail("Cached member exceeds its budget");
        }
        const auto place = guard.path(member.name);
        if (place.status || fs::exists(fs::symlink_status(place.path))) {
            fail("Cached archive member collides with existing file");
        }
        fs::create_directories(place.path.parent_path());
        // Programs stay runnable: an executable member is created 0755.
        const int fd = ::open(place.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              member.executable ? 0755 : 0644);
        if (fd < 0) io_failure("open", place.path, errno);
        zav_worker::Sha256 hash;
        std::uint64_t written = 0;
        try {
            for (;;) {
                const std::size_t got = reader.read(buffer.data(), buffer.size());
                if (got == 0) break;
                written += got;
                // Tested before the write, so the file on disk does not grow beyond its recorded
                // size.
                if (written > record.size) fail("Cached member expansion exceeds budget");
                hash.update(buffer.data(), got);
                write_all(fd, buffer.data(), got, place.path);
                written_total += got;
                if (progress) progress(blob, written_total, total);
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        if (written != record.size || hash.hex() != record.sha256) fail("Cached member checksum mismatch");
    }
    // Unknown and repeated members were refused above, so equal counts mean that each record has
    // been extracted.
    if (seen.size() != records.size()) fail("Incomplete cache payload");
}

// Hard links need no extra space for the content and let verify_tree() reuse known digests. Where
// the file system refuses a link, the file is copied and checked instead. The counts of both go
// into the launch report.
Attachment link_files(const fs::path& source, const fs::path& target, const RecordList& records,
                      const CountProgress& progress) {
    TreeGuard from(source);
    fs::create_directories(target);
    TreeGuard to(target);
    Attachment counts;
    std::uint64_t done = 0;
    for (const auto& [name, record] : records) {
        const auto origin = from.path(name);
        if (!origin.status) fail("Cached dependency source disappeared");
        const auto place = to.path(name);
        fs::create_directories(place.path.parent_path());
        // Science and host files are linked into the same folder, so a name present in both is
        // caught here. Without this test link() would fail and the collision would be treated as a
        // reason to copy.
        if (fs::exists(fs::symlink_status(place.path))) fail("Cached dependency collides with application");
        if (::link(origin.path.c_str(), place.path.c_str()) == 0) {
            ++counts.linked;
        } else {
            copy_checked(origin.path, place.path, record, "Cached dependency copy mismatch");
            ++counts.copied;
        }
        if (progress) progress(++done, records.size());
    }
    return counts;
}

// ---- prepare --------------------------------------------------------------------

Prepared prepare(const Payload& payload, std::optional<fs::path> root, const StageProgress& progress) {
    const auto start = Clock::now();
    auto report_stage = [&](std::string_view stage, std::uint64_t done, std::uint64_t total) {
        if (progress) progress(stage, done, total);
    };
    report_stage("checking", 0, 0);
    const auto& description = payload.description();
    const auto& components = description.value("components", nlohmann::ordered_json());
    if (!components.is_object()) fail("Invalid cache content manifest");
    // All manifests are validated before the lock is taken, so a malformed payload fails without
    // touching the cache.
    std::map<std::string, RecordList> files;
    for (std::string_view name : COMPONENT_NAMES) {
        const std::string key(name);
        if (!components.contains(key) || !components[key].is_object()) fail("Invalid cache content manifest");
        files[key] = validate_records(components[key].value("files", nlohmann::ordered_json()));
    }
    const RecordList application_files = validate_records(description.value("applicationFiles", nlohmann::ordered_json()));
    // Maps names of host files to the names of science files with the same content. A missing
    // entry means that nothing is shared.
    const auto& shared = description.value("sharedFiles", nlohmann::ordered_json::object());
    if (!shared.is_object()) fail("Invalid cache content manifest");

    auto scope = maintenance(root ? *root : cache_root(), [&] { report_stage("waiting", 0, 0); });
    const fs::path& cache = scope.root();
    if (fs::exists(fs::symlink_status(cache / CLEAR_REQUEST_FILE))) fail(CLEANUP_PENDING);

    const fs::path staging = cache / STAGING_FOLDER;
    // Staging is used only under the maintenance lock, so folders found here come from an earlier
    // run that did not finish. They are kept while any lease is active.
    if (fs::is_directory(fs::symlink_status(staging)) && active_leases(cache) == 0) {
        // All names are checked in a first pass, so one unknown entry prevents the removal of the
        // others too.
        for (const auto& entry : fs::directory_iterator(staging)) {
            if (!lower_hex(entry.path().filename().string(), 32)) fail("Unknown interrupted cache directory");
        }
        for (const auto& entry : fs::directory_iterator(staging)) remove_owned(entry.path(), cache);
    }

    DigestMemo memo;
    nlohmann::ordered_json prepared = nlohmann::ordered_json::array();
    nlohmann::ordered_json reused = nlohmann::ordered_json::array();
    nlohmann::ordered_json component_seconds = nlohmann::ordered_json::object();
    nlohmann::ordered_json report;
    std::map<std::string, fs::path> targets;
    for (std::string_view component_name : COMPONENT_NAMES) {
        const std::string name(component_name);
        const auto component_start = Clock::now();
        const auto identity = components[name].value("id", nlohmann::ordered_json());
        if (!identity.is_string() || !lower_hex(identity.get<std::string>(), 64)) fail("Invalid cache identity");
        const std::string id = identity.get<std::string>();
        // The folder name uses only the first 32 of the 64 identity characters. The ready marker
        // stores the full identity, so two identities with the same beginning can be told apart
        // below.
        const fs::path target = plain(cache / name / id.substr(0, 32), cache);
        targets[name] = target;
        const RecordList& records = files[name];
        const std::string verify_stage = "verify-" + name;
        auto verify_progress = [&](std::uint64_t done, std::uint64_t total) { report_stage(verify_stage, done, total); };

        bool candidate = false;
        if (fs::is_regular_file(fs::symlink_status(target / READY_FILE))) {
            const auto text = read_small_file(target / READY_FILE, MAX_MARKER_BYTES);
            const auto marker = text ? zav_worker::read_ordered_json(*text, false) : nlohmann::ordered_json();
            // A well-formed but different identity is a conflict and ends the run. A marker that
            // is merely incomplete just makes the folder no candidate, and it is rebuilt.
            if (marker.is_object() && marker.contains("identity") && marker["identity"].is_string() &&
                lower_hex(marker["identity"].get<std::string>(), 64) && marker["identity"] != id) {
                fail(MARKER_CONFLICT);
            }
            candidate = marker == nlohmann::ordered_json{{"schema", STARTUP_CACHE_SCHEMA}, {"identity", id}};
        }
        if (candidate && verify_tree(target, records, memo, verify_progress)) {
            reused.push_back(name);
            component_seconds[name] = seconds_since(component_start);
            continue;
        }
        const bool exists = fs::exists(fs::symlink_status(target));
        report_stage(exists ? "repair" : name, 0, 0);
        if (exists) {
            // A running program may be using files in this folder, so it is replaced only when no
            // lease is active.
            if (active_leases(cache) > 0) fail(VERIFICATION_FAILED);
            remove_owned(target, cache);
        }
        fs::create_directories(staging);
        // Work happens in a fresh folder, so the target path stays empty until the content is
        // complete. If a later step throws, the folder stays in staging until a following run
        // removes it.
        const fs::path stage = plain(staging / random_hex(), cache);
        if (::mkdir(stage.c_str(), 0700) != 0) io_failure("mkdir", stage, errno);
        std::uint64_t needed = FREE_SPACE_MARGIN_BYTES;
        // Host files that may end up as links are counted at full size too, which covers the case
        // where each has to be copied.
        for (const auto& [file, record] : records) needed += record.size;
        if (fs::space(cache).available < needed) fail(INSUFFICIENT_DISK_SPACE);

        if (name == "science") {
            extract(payload, "science", stage, records, progress);
        } else if (name == "host") {
            // The host blob holds only the files that are not shared; the rest are linked from
            // science afterwards.
            RecordList own;
            for (const auto& entry : records) {
                if (!shared.contains(entry.first)) own.push_back(entry);
            }
            extract(payload, "host", stage, own, progress);
            std::map<std::string, const FileRecord*> science_records;
            for (const auto& [file, record] : files["science"]) science_records[file] = &record;
            // Relies on the science entry having been set by an earlier pass of this loop.
            TreeGuard science_guard(targets["science"]);
            TreeGuard stage_guard(stage);
            for (const auto& [file, record] : records) {
                if (!shared.contains(file)) continue;
                const auto& source_name = shared[file];
                const auto found = source_name.is_string() ? science_records.find(source_name.get<std::string>())
                                                           : science_records.end();
                // Both manifests must agree on size and digest before a science file may stand in
                // for a host file. A mapping that is not a string is treated as not found.
                if (found == science_records.end() || !(*found->second == record)) fail("Shared scientific content mismatch");
                const auto origin = science_guard.path(source_name.get<std::string>());
                if (!origin.status) fail("Cached dependency source disappeared");
                const auto place = stage_guard.path(file);
                fs::create_directories(place.path.parent_path());
                if (::link(origin.path.c_str(), place.path.c_str()) != 0) {
                    copy_checked(origin.path, place.path, record, "Cached dependency copy mismatch");
                }
            }
        } else {
            // The blob provides the application's own files; the science and host files are
            // attached in a subfolder. The check below then covers the combined tree against the
            // full list for apps.
            extract(payload, "apps", stage, application_files, progress);
            const Attachment science = link_files(targets["science"], stage / ATTACHMENT_FOLDER, files["science"]);
            const Attachment host = link_files(targets["host"], stage / ATTACHMENT_FOLDER, files["host"]);
            report["scienceAttachment"] = {{"linked", science.linked}, {"copied", science.copied}};
            report["hostAttachment"] = {{"linked", host.linked}, {"copied", host.copied}};
        }
        // Reads the extracted files back from disk, while linked files are usually answered from
        // the memo.
        if (!verify_tree(stage, records, memo, verify_progress)) fail("Prepared cache failed content verification");
        // The marker is written after the check and before publishing, so a folder arrives at its
        // target already marked as complete.
        atomic_json(stage / READY_FILE, {{"schema", STARTUP_CACHE_SCHEMA}, {"identity", id}});
        fs::create_directories(plain(cache / name, cache));
        publish_directory(stage, target);
        prepared.push_back(name);
        component_seconds[name] = seconds_since(component_start);
    }

    // Taken while the maintenance lock is still held, so no cleanup can remove the files before
    // the program starts. The lease goes to the caller in the result and protects the files for as
    // long as it is kept.
    FileLock held = lease(cache);
    const fs::path application = targets["apps"] / APPLICATION_FILE;
    nlohmann::ordered_json full = {{"prepared", prepared}, {"reused", reused}, {"componentSeconds", component_seconds}};
    // These counts exist only if the apps folder was rebuilt in this run; a reused one has nothing
    // to report.
    if (report.contains("scienceAttachment")) {
        full["scienceAttachment"] = report["scienceAttachment"];
        full["hostAttachment"] = report["hostAttachment"];
    }
    full["seconds"] = seconds_since(start);
    full["application"] = application.string();
    atomic_json(cache / LAST_LAUNCH_FILE, full);
    return {application, std::move(held), full};
}

}  // namespace zav_desktop
