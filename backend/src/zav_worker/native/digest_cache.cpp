/*
 * Hashes files with SHA-256 and reuses a digest as long as the file's stat signature is unchanged.
 * DigestCache guards its map with one mutex. A SharedDigests scope takes a file lock, merges the
 * stored JSON into the cache and snapshots the result; its destructor compares the cache with that
 * snapshot and replaces the file if they differ. The lock is held from the constructor to the
 * destructor, so processes sharing the folder take turns for the whole scope.
 */
#include "zav_worker/native/digest_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/limits.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/runtime_folder.h"
#include "zav_contracts/sha256.h"

namespace zav_worker::native {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void mismatch() { throw io::FormatError(std::string(RUNTIME_MISMATCH)); }
[[noreturn]] void unsafe() { throw io::FormatError(std::string(RUNTIME_CACHE_UNSAFE)); }

// The order of the six numbers is also the order stored in the JSON file, so changing it would
// make stored entries stop matching. Times are folded into nanoseconds: 5 s and 7 ns give
// 5'000'000'007.
FileSignature signature_of(const struct stat& s) {
    return {static_cast<std::int64_t>(s.st_dev),
            static_cast<std::int64_t>(s.st_ino),
            static_cast<std::int64_t>(s.st_size),
            static_cast<std::int64_t>(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec,
            static_cast<std::int64_t>(s.st_ctim.tv_sec) * 1'000'000'000 + s.st_ctim.tv_nsec,
            static_cast<std::int64_t>(s.st_mode)};
}

std::optional<FileSignature> fd_signature(int fd) {
    struct stat s {};
    if (::fstat(fd, &s) != 0) return std::nullopt;
    return signature_of(s);
}

bool lower_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

constexpr JsonStyle DIGEST_JSON{.sort_keys = false, .ensure_ascii = true};

}  // namespace

std::optional<FileSignature> file_signature(const fs::path& path) {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) return std::nullopt;
    return signature_of(s);
}

// The caller must hold mutex_. A new key arriving when MAX_DIGEST_ENTRIES are held empties the
// whole map first; replacing an existing key does not.
void DigestCache::store(const std::string& key, const FileSignature& signature, const std::string& digest) {
    if (entries_.size() >= MAX_DIGEST_ENTRIES && !entries_.contains(key)) entries_.clear();
    entries_[key] = {signature, digest};
}

// The mutex stays held while hashing, so other threads wait and then find the entry. The key is
// the path as spelled, so two spellings of one file are hashed separately. After a fresh hash the
// result is not compared with `expected`; the caller has to do that.
std::string DigestCache::verified_digest(const fs::path& path, const std::optional<std::string>& expected) {
    std::lock_guard lock(mutex_);
    const std::string key = path.string();
    const auto before = file_signature(path);
    if (!before) mismatch();
    if (const auto found = entries_.find(key); found != entries_.end() && found->second.first == *before &&
                                                (!expected || found->second.second == *expected)) {
        return found->second.second;
    }
    const io::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) mismatch();
    Sha256 sha;
    // Ties the opened descriptor to the path examined above: a file swapped in between stat and
    // open has another signature. A failed fstat gives nullopt, which also counts as a difference.
    bool ok = fd_signature(fd.get()) == before;
    std::vector<char> block(DIGEST_BLOCK_BYTES);
    while (ok) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        sha.update(block.data(), static_cast<std::size_t>(n));
    }
    ok = ok && fd_signature(fd.get()) == before;
    // The descriptor check notices edits during the read; the path check notices that the name now
    // leads to another file.
    if (!ok || file_signature(path) != before) mismatch();
    const std::string text = sha.hex();
    ++hashed_;
    store(key, *before, text);
    return text;
}

// Returns a copy, so callers can iterate without holding the lock.
DigestCache::Entries DigestCache::snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void DigestCache::merge(const Entries& other) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : other) {
        if (!entries_.contains(key)) store(key, value.first, value.second);
    }
}

std::size_t DigestCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void DigestCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    hashed_ = 0;
}

std::size_t DigestCache::hashed() const {
    std::lock_guard lock(mutex_);
    return hashed_;
}

DigestCache& process_digest_cache() {
    static DigestCache cache;
    return cache;
}

// An early return leaves lock_fd_ at -1, which turns the destructor into a no-op. When the
// constructor throws, the destructor does not run, so the failure paths after the lock file is
// opened close it by hand.
SharedDigests::SharedDigests(DigestCache& cache, std::optional<fs::path> folder) : cache_(cache) {
    fs::path runtime;
    if (folder) {
        runtime = *folder;
    } else {
        const auto found = user_runtime_folder();
        if (!found) return;
        runtime = *found;
    }
    struct stat status {};
    if (::lstat(runtime.c_str(), &status) != 0) return;
    if (!private_folder(runtime)) unsafe();
    folder_ = runtime / DIGEST_FOLDER;
    if (!ensure_private_folder(folder_)) unsafe();
    lock_fd_ = open_private_file(folder_ / DIGEST_LOCK_FILE, true);
    if (lock_fd_ < 0) unsafe();
    // Blocks until any other holder is done; only an interrupted wait is retried.
    while (::flock(lock_fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(lock_fd_);
            lock_fd_ = -1;
            unsafe();
        }
    }
    const fs::path file = folder_ / DIGEST_FILE;
    if (::lstat(file.c_str(), &status) == 0) {
        const int fd = open_private_file(file, true, false);
        if (fd < 0) {
            ::close(lock_fd_);
            lock_fd_ = -1;
            unsafe();
        }
        std::string text;
        char buffer[65'536];
        // Stops at most one buffer past the limit, at up to 2'065'536 bytes, which is enough for
        // the size test below to reject the file.
        while (text.size() <= MAX_DIGEST_FILE_BYTES) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (text.size() <= MAX_DIGEST_FILE_BYTES) {
            // Parsing without exceptions yields a discarded value for malformed text, which is not
            // an object, so a damaged file counts as empty. Badly shaped entries are skipped one
            // at a time.
            const auto value = nlohmann::json::parse(text, nullptr, false);
            if (value.is_object() && value.size() <= MAX_DIGEST_ENTRIES) {
                for (const auto& [key, item] : value.items()) {
                    if (key.empty() || key[0] != '/' || !item.is_array() || item.size() != 2) continue;
                    const auto& numbers = item[0];
                    if (!numbers.is_array() || numbers.size() != 6 || !item[1].is_string()) continue;
                    FileSignature signature{};
                    bool exact = true;
                    for (std::size_t i = 0; i < 6; ++i) {
                        if (!numbers[i].is_number_integer()) {
                            exact = false;
                            break;
                        }
                        signature[i] = numbers[i].get<std::int64_t>();
                    }
                    const std::string digest = item[1].get<std::string>();
                    if (exact && lower_hex_digest(digest)) read_[key] = {signature, digest};
                }
            }
        }
    }
    cache_.merge(read_);
    // The baseline is taken after the merge, so write_back() sees only changes made during the
    // scope.
    read_ = cache_.snapshot();
}

SharedDigests::~SharedDigests() {
    if (lock_fd_ < 0) return;
    // Writing back comes before the close because closing the descriptor releases the lock. An
    // exception must not leave a destructor, and losing the update only costs hashing again later.
    try {
        write_back();
    } catch (...) {
    }
    ::close(lock_fd_);
}

// Writes a side file and renames it over the digest file, so a failed write leaves the previous
// digests in place. Must run while the lock is held, since every scope uses the same side file
// name.
void SharedDigests::write_back() {
    DigestCache::Entries entries = cache_.snapshot();
    if (entries == read_) return;
    if (entries.size() > MAX_DIGEST_ENTRIES) entries.clear();
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    for (const auto& [key, item] : entries) {
        nlohmann::ordered_json numbers = nlohmann::ordered_json::array();
        for (std::int64_t n : item.first) numbers.push_back(n);
        // Each entry has the shape the constructor accepts: path to [[six numbers], digest].
        value[key] = nlohmann::ordered_json::array({numbers, item.second});
    }
    std::string text = write_json(value, DIGEST_JSON);
    // Text over the limit would be rejected on the next load, so an empty object is stored
    // instead.
    if (text.size() > MAX_DIGEST_FILE_BYTES) text = "{}";
    const fs::path next = folder_ / DIGEST_NEXT_FILE;
    const int fd = open_private_file(next, true);
    if (fd < 0) unsafe();
    // A side file left by an interrupted run may be longer than the new text, so its old content
    // is cut first.
    bool ok = ::ftruncate(fd, 0) == 0;
    std::string_view rest = text;
    while (ok && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed before the rename so that the final name does not come to stand for content that has
    // not reached the disk.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (ok) ::rename(next.c_str(), (folder_ / DIGEST_FILE).c_str());
}

}  // namespace zav_worker::native
