/*
 * Keeps a job's temporary files within byte limits on both sides of a process boundary. One class
 * obtains outputs from the port, sends their bytes in chunks and maps each path to its output id,
 * so that removal and closing can release them. The other writes directly into a single existing
 * file and truncates it when finished. Both destructors close what is left and drop any failure.
 */
#include "zav_worker/managed_scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "zav_worker/io/limits.h"
#include "zav_worker/io/scratch.h"

namespace zav_worker {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> MANAGED_SUFFIXES{".json", ".wav", ".xlsx", ".sqlite"};
constexpr std::string_view NATIVE_SUFFIX = ".wav";

// Reads errno on entry, so call it before anything else can change that value.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void sync_fd(int fd) {
    if (::fsync(fd) != 0) throw_errno("fsync");
}

// A temporary output of the job and the path of its scratch file; an output
// whose path cannot be had is released again.
std::pair<std::string, fs::path> temporary_output(AcousticResourcesPort& port, const JobIdentity& identity,
                                                  const std::string& name, std::int64_t bytes) {
    const Json record = port.output(identity, name, OUTPUT_TEMPORARY, bytes);
    std::string id = record.at("id").get<std::string>();
    try {
        return {id, port.scratch_path(identity, id)};
    } catch (...) {
        port.release_scratch(identity, id);
        throw;
    }
}

}  // namespace

ManagedScratch::ManagedScratch(AcousticResourcesPort& port, JobIdentity identity, std::int64_t budget,
                               std::int64_t write_chunk_bytes)
    : port_(port), identity_(std::move(identity)), budget_(budget), chunk_(write_chunk_bytes) {
    // A chunk of zero would keep the append loop in create_streamed from ever advancing.
    if (chunk_ < 1 || chunk_ > MAX_MANAGED_SCRATCH_WRITE_CHUNK) {
        throw std::invalid_argument(std::string(INVALID_SCRATCH_CHUNK));
    }
    if (budget_ < 0) throw std::invalid_argument("Invalid scratch budget");
}

ManagedScratch::~ManagedScratch() {
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    try {
        close();
    } catch (...) {
    }
}

std::pair<std::string, fs::path> ManagedScratch::begin_file(std::int64_t size, std::string_view suffix) {
    if (std::find(MANAGED_SUFFIXES.begin(), MANAGED_SUFFIXES.end(), suffix) == MANAGED_SUFFIXES.end()) {
        throw std::invalid_argument(std::string(UNSUPPORTED_SCRATCH_TYPE));
    }
    if (size < 0) throw std::invalid_argument("Invalid scratch file size");
    // Charges the declared size before the port is asked. With a budget of 128,000,000 and
    // 100,000,000 used, a file of 28,000,000 bytes passes and one byte more is refused.
    if (used_ + size > budget_) throw io::LimitError("scratch_budget_exceeded");
    auto made = temporary_output(port_, identity_, std::string(MANAGED_SCRATCH_NAME) + std::string(suffix), size);
    // Recorded only once the port has answered, so its refusal leaves the maps and the used total
    // unchanged.
    files_[made.second] = size;
    ids_[made.second] = made.first;
    used_ += size;
    return made;
}

fs::path ManagedScratch::create(std::span<const std::uint8_t> data, std::string_view suffix) {
    // One append carries all the data and is still cut up: 150,000 bytes at the default chunk
    // become writes of 65,536, 65,536 and 18,928.
    return create_streamed(static_cast<std::int64_t>(data.size()), suffix, [&](const Append& append) { append(data); });
}

fs::path ManagedScratch::create_streamed(std::int64_t size, std::string_view suffix,
                                         const std::function<void(const Append&)>& fill) {
    const auto [id, path] = begin_file(size, suffix);
    try {
        std::vector<std::uint8_t> pending;
        pending.reserve(static_cast<std::size_t>(std::min(chunk_, size)));
        std::int64_t sent = 0;      // bytes the port has taken
        std::int64_t received = 0;  // bytes fill has handed over
        const auto send = [&](std::span<const std::uint8_t> piece) {
            // The offset is the count already sent and moves only after the write returns, so
            // pieces follow each other without gaps.
            port_.write(identity_, id, sent, piece);
            sent += static_cast<std::int64_t>(piece.size());
        };
        const Append append = [&](std::span<const std::uint8_t> piece) {
            // Compares with the remaining room, which is never negative, and refuses an oversized
            // piece before any of it is buffered or sent.
            if (static_cast<std::int64_t>(piece.size()) > size - received) {
                throw std::length_error(std::string(STREAMED_SIZE_MISMATCH));
            }
            received += static_cast<std::int64_t>(piece.size());
            while (!piece.empty()) {
                const auto whole = static_cast<std::size_t>(chunk_);
                // Whole chunks skip the buffer only while it is empty, otherwise they would
                // overtake older bytes. With a chunk of 65,536, pieces of 40,000 and 100,000 go
                // out as a filled buffer (40,000 + 25,536), a direct 65,536 and a final 8,928.
                if (pending.empty() && piece.size() >= whole) {
                    send(piece.first(whole));
                    piece = piece.subspan(whole);
                    continue;
                }
                const std::size_t take = std::min(whole - pending.size(), piece.size());
                pending.insert(pending.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
                piece = piece.subspan(take);
                if (pending.size() == whole) {
                    send(pending);
                    pending.clear();
                }
            }
        };
        fill(append);
        // Checked before the buffered tail is sent. A file of size zero passes with no write at
        // all.
        if (received != size) throw std::length_error(std::string(STREAMED_SIZE_MISMATCH));
        if (!pending.empty()) send(pending);
    } catch (...) {
        try {
            // Also gives the bytes back to the budget. A failure here is dropped so that the
            // original error is the one rethrown.
            remove(path);
        } catch (...) {
        }
        throw;
    }
    return path;
}

fs::path ManagedScratch::reserve(std::string_view name, std::int64_t bytes) {
    auto [id, path] = temporary_output(port_, identity_, std::string(name), bytes);
    // Entered in ids_ but not in files_: remove() and close() find the slot, while used() and
    // files() leave it out.
    ids_[path] = id;
    return path;
}

void ManagedScratch::remove(const fs::path& path) {
    const auto id = ids_.find(path);
    if (id == ids_.end()) throw std::invalid_argument(std::string(NOT_OWNED_SCRATCH));
    // Released before the records are erased, so if the port throws, the entry and its charge
    // remain and a later close() tries again.
    port_.release_scratch(identity_, id->second);
    if (const auto file = files_.find(path); file != files_.end()) {
        used_ -= file->second;
        files_.erase(file);
    }
    ids_.erase(id);
}

void ManagedScratch::close() {
    if (ids_.empty()) return;
    std::vector<std::string> ids;
    ids.reserve(ids_.size());
    for (const auto& [path, id] : ids_) ids.push_back(id);
    // Unlike remove(), forgets everything before calling the port: if that call throws, a second
    // close(), such as the destructor's, finds nothing to do.
    ids_.clear();
    files_.clear();
    used_ = 0;
    port_.release_scratch_all(identity_, ids);
}

ReservedNativeScratch::ReservedNativeScratch(const fs::path& slot, std::int64_t budget)
    : path_(fs::absolute(slot)), root_(path_.parent_path()), budget_(budget) {
    // Must precede stat, which follows links and would describe the target instead.
    io::no_links(path_);
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0) {
        throw std::invalid_argument(std::string(NATIVE_SCRATCH_NOT_EMPTY));
    }
}

ReservedNativeScratch::~ReservedNativeScratch() {
    try {
        close();
    } catch (...) {
    }
}

fs::path ReservedNativeScratch::create(std::span<const std::uint8_t> data, std::string_view suffix) {
    if (suffix != NATIVE_SUFFIX || filled_ || used_ != 0 || static_cast<std::int64_t>(data.size()) > budget_) {
        throw io::LimitError("native_scratch_budget");
    }
    io::no_links(path_);
    // Without O_CREAT a missing slot is an error rather than a new file, and O_NOFOLLOW refuses a
    // link as the last path component.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno("open native scratch");
    try {
        struct stat status {};
        if (::fstat(fd, &status) != 0) throw_errno("fstat");
        // Measured on the open descriptor, so the answer concerns the very file about to be
        // written.
        if (status.st_size != 0) throw std::invalid_argument(std::string(NATIVE_SCRATCH_CHANGED));
        std::size_t written = 0;
        // A write may take fewer bytes than offered, so each round resumes after those already
        // written; an interrupted call is repeated.
        while (written < data.size()) {
            const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno("write native scratch");
            written += static_cast<std::size_t>(n);
        }
        sync_fd(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    used_ = static_cast<std::int64_t>(data.size());
    // Kept apart from the size because empty data also fills the slot, leaving used_ at 0.
    filled_ = true;
    return path_;
}

void ReservedNativeScratch::remove(const fs::path& path) {
    if (fs::absolute(path) != path_ || !filled_) throw std::invalid_argument(std::string(UNOWNED_NATIVE_SCRATCH));
    io::no_links(path_);
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno("open native scratch");
    const bool ok = ::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0;
    // Saved at once, because closing the descriptor may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!ok) {
        errno = error;
        throw_errno("empty native scratch");
    }
    // Reached only after truncation and sync succeed, so a failed removal can be repeated.
    filled_ = false;
    used_ = 0;
}

void ReservedNativeScratch::close() {
    if (filled_) remove(path_);
}

std::map<fs::path, std::int64_t> ReservedNativeScratch::files() const {
    if (!filled_) return {};
    return {{path_, used_}};
}

}  // namespace zav_worker
