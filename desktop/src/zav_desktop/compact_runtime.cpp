/*
 * Unpacks a scientific runtime from an xz-compressed tar into a bundle folder, and supplies the
 * checks and the archive reader that the host restoration also uses. In `expand`, the descriptor
 * vouches for the archive and its manifest by digest, and the manifest for each member by size and
 * hash. Members stream from the file through XzTarReader into write_bounded, landing in a staging
 * folder that is renamed into place once complete. The marker follows the rename. Two processes
 * are kept apart by a lock, with the marker read before and after taking it.
 */
#include "zav_desktop/compact_runtime.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/startup_cache.h"
#include "zav_worker/case_fold.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

[[noreturn]] void refuse(std::string_view text) { throw RuntimeArchiveError(std::string(text)); }

// Takes the error number as an argument so that the caller captures errno before another call can
// change it.
[[noreturn]] void io_failure(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Windows reserves these device names whatever the extension or case, so only the part before the
// first dot is compared. "nul.txt" gives "NUL" and "com1.tar.gz" gives "COM1", both reserved;
// "COM10" has five characters and "COM0" has the wrong digit, so both pass.
bool reserved_device(std::string_view part) {
    std::string stem(part.substr(0, part.find('.')));
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
        return true;
    }
    return false;
}

}  // namespace

// ---- shared by the packaged layouts ---------------------------------------------

std::string read_bounded(const fs::path& path, std::uintmax_t limit, std::string_view too_large) {
    // An empty result does not say why the read was refused, so the file is looked at again below:
    // a regular file over the limit gets the caller's text, anything else is reported as a missing
    // file.
    const auto text = read_small_file(path, limit);
    if (!text) {
        std::error_code error;
        if (fs::is_regular_file(fs::symlink_status(path, error)) && fs::file_size(path, error) > limit) refuse(too_large);
        throw fs::filesystem_error("read", path, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return *text;
}

// True for a JSON integer within both bounds, inclusive; 5.0 is a float and fails. Callers that
// want equality pass the same number twice.
bool whole_number_in(const nlohmann::json& value, std::uint64_t low, std::uint64_t high) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v >= low && v <= high;
    }
    const auto v = value.get<std::int64_t>();
    // The sign is tested before the casts: -1 would otherwise become 18446744073709551615 and
    // could pass a high upper bound.
    return v >= 0 && static_cast<std::uint64_t>(v) >= low && static_cast<std::uint64_t>(v) <= high;
}

// Streams `source` into a new file until it returns 0, and accepts the result only if length and
// hash both match the record. A failure leaves the partial or wrong file at `target`. In `expand`
// that is inside the staging folder, which the next attempt removes.
void write_bounded(const ReadBlock& source, const fs::path& target, const FileRecord& record,
                   std::string_view over_budget, std::string_view checksum_mismatch) {
    fs::create_directories(target.parent_path());
    // O_CREAT with O_EXCL fails if anything is already at the target, including a link, so an
    // existing file is never overwritten.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) io_failure("open", target, errno);
    zav_worker::Sha256 hash;
    std::vector<char> buffer(ARCHIVE_PIECE_BYTES);
    std::uint64_t written = 0;
    try {
        for (;;) {
            const std::size_t got = source(buffer.data(), buffer.size());
            if (got == 0) break;
            written += got;
            // Checked before the block is written. With a record of 10 bytes and blocks of 6, the
            // first brings the count to 6 and is stored, the second brings it to 12 and is
            // refused, so the file never outgrows its record.
            if (written > record.size) refuse(over_budget);
            hash.update(buffer.data(), got);
            const char* data = buffer.data();
            std::size_t left = got;
            while (left > 0) {
                // A write may take fewer bytes than offered; the loop goes on with the rest, and a
                // call interrupted by a signal is repeated.
                const ssize_t n = ::write(fd, data, left);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) io_failure("write", target, errno);
                data += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        // Flushes the file's contents before the caller can go on to record the work as complete
        // in a marker.
        if (::fsync(fd) != 0) io_failure("fsync", target, errno);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // Catches a source that ended early as well as changed content; a source that ran too long has
    // been refused in the loop.
    if (written != record.size || hash.hex() != record.sha256) refuse(checksum_mismatch);
}

// ---- names ------------------------------------------------------------------

std::vector<std::string> windows_parts(std::string_view name) {
    if (name.size() > MAX_MEMBER_NAME_CHARACTERS || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        refuse("Invalid runtime archive path");
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
        // The empty test must stay first, since `back` on an empty part is undefined. Trailing
        // spaces and dots are refused because Windows drops them, which would make "a." and "a"
        // one file.
        bool bad = part.empty() || part == "." || part == ".." || part.size() > MAX_MEMBER_PART_CHARACTERS ||
                   part.back() == ' ' || part.back() == '.' || reserved_device(part);
        for (unsigned char c : part) {
            // The colon is among these, so drive letters and alternate stream names cannot appear.
            if (c < 32 || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) bad = true;
        }
        if (bad) refuse("Invalid Windows runtime path");
        parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> relative_parts(std::string_view name) {
    auto parts = windows_parts(name);
    // Something must follow the second folder: "runtimes/egg/a.txt" passes, "runtimes/egg" does
    // not. The comparison is case-sensitive.
    if (parts.size() < 3 || parts[0] != "runtimes" || (parts[1] != "egg" && parts[1] != "m05")) {
        refuse("Unexpected runtime archive root");
    }
    return parts;
}

// Moves a finished folder to its final name without replacing anything. Source and destination
// must be on one file system, as a rename cannot cross; the only caller here keeps both in the
// bundle.
void publish_directory(const fs::path& source, const fs::path& destination, double timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_seconds));
    for (;;) {
        if (fs::exists(fs::symlink_status(destination))) refuse("Runtime destination already exists");
        // renameat2 with RENAME_NOREPLACE never replaces a folder that
        // appeared between the check and the rename.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
        const int error = errno;
        // Sharing failures are a Windows matter; a busy target here is
        // retried the same way until the time is up.
        const bool retryable = error == EBUSY || error == EACCES;
        if (error == EEXIST) refuse("Runtime destination already exists");
        // The time is checked after a failed try, so at least one rename is attempted even with a
        // timeout of zero, and the last error is the one reported.
        if (!retryable || std::chrono::steady_clock::now() >= deadline) io_failure("rename", source, error);
        // Sleeps 100 ms or whatever is left. With 0.25 s allowed, the waits are about 100, 100 and
        // 50 ms, and one more try follows the last.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(100), deadline - std::chrono::steady_clock::now()));
    }
}

// ---- XzTarReader ----------------------------------------------------------------

struct XzTarReader::State {
    ReadBlock source;
    std::vector<char> buffer = std::vector<char>(ARCHIVE_PIECE_BYTES);
    archive* handle = nullptr;
};

namespace {

// libarchive calls this for the next block of compressed bytes: a positive count is data, 0 the
// end, -1 an error. The block must stay readable until the next call, which the reader's own
// buffer provides.
la_ssize_t read_callback(archive*, void* data, const void** block) {
    auto& s = *static_cast<std::pair<ReadBlock*, std::vector<char>*>*>(data);
    *block = s.second->data();
    try {
        // An exception must not pass through the C library's frames, so it becomes -1 here and
        // surfaces as a RuntimeArchiveError from the reader; its original text is lost.
        return static_cast<la_ssize_t>((*s.first)(s.second->data(), s.second->size()));
    } catch (...) {
        return -1;
    }
}

}  // namespace

XzTarReader::XzTarReader(ReadBlock source) : state_(std::make_unique<State>()) {
    state_->source = std::move(source);
    state_->handle = archive_read_new();
    // Only xz and tar are enabled, so another compression or container is not recognised.
    archive_read_support_filter_xz(state_->handle);
    archive_read_support_format_tar(state_->handle);
    // The callback context lives as long as the reader.
    auto* context = new std::pair<ReadBlock*, std::vector<char>*>(&state_->source, &state_->buffer);
    archive_read_set_callback_data(state_->handle, context);
    archive_read_set_read_callback(state_->handle, read_callback);
    // libarchive runs this when the archive is closed, which archive_read_free does if needed; the
    // context is released here and nowhere else.
    archive_read_set_close_callback(state_->handle, [](archive*, void* data) -> int {
        delete static_cast<std::pair<ReadBlock*, std::vector<char>*>*>(data);
        return ARCHIVE_OK;
    });
    if (archive_read_open1(state_->handle) != ARCHIVE_OK) {
        // The message belongs to the handle, so it is copied before the handle is freed. The
        // destructor does not run when a constructor throws, which is why the handle has to be
        // freed here.
        const std::string text = archive_error_string(state_->handle) ? archive_error_string(state_->handle) : "";
        archive_read_free(state_->handle);
        state_->handle = nullptr;
        throw RuntimeArchiveError("Unreadable archive: " + text);
    }
}

XzTarReader::~XzTarReader() {
    if (state_ && state_->handle) archive_read_free(state_->handle);
}

bool XzTarReader::next(Member& member) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(state_->handle, &entry);
    if (status == ARCHIVE_EOF) return false;
    // ARCHIVE_WARN still delivers a usable entry; any other status apart from the end of the
    // archive stops the reading.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        throw RuntimeArchiveError(std::string("Unreadable archive: ") +
                                  (archive_error_string(state_->handle) ? archive_error_string(state_->handle) : ""));
    }
    const char* name = archive_entry_pathname(entry);
    member.name = name ? name : "";
    // A hard link in a tar can be reported with the regular file type, so the link targets are
    // tested too; such an entry carries no content of its own to check.
    member.regular = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                     archive_entry_symlink(entry) == nullptr;
    // -1 stands for a header without a size, and callers refuse it.
    member.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    member.executable = (archive_entry_perm(entry) & 0111) != 0;
    return true;
}

// Reads from the member that `next` last returned and gives 0 at its end, so one write_bounded
// call consumes exactly one member.
std::size_t XzTarReader::read(char* buffer, std::size_t capacity) {
    const la_ssize_t got = archive_read_data(state_->handle, buffer, capacity);
    if (got < 0) {
        throw RuntimeArchiveError(std::string("Unreadable archive: ") +
                                  (archive_error_string(state_->handle) ? archive_error_string(state_->handle) : ""));
    }
    return static_cast<std::size_t>(got);
}

// ---- the runtime archive ----------------------------------------------------------

void expand(const fs::path& bundle_folder) {
    const fs::path bundle = fs::canonical(bundle_folder);
    const auto descriptor = zav_worker::read_json(read_bounded(bundle / BUNDLE_MANIFEST_FILE, 1'000'000,
                                                               "Bundle manifest too large"));
    // A bundle that carries no runtime archive is valid and has nothing to unpack.
    if (!descriptor.is_object() || !descriptor.contains("runtimeArchive")) return;
    const auto& archive_descriptor = descriptor["runtimeArchive"];
    // The file names must equal the fixed ones, so a descriptor cannot direct the unpacking to
    // another path.
    if (!archive_descriptor.is_object() || archive_descriptor.value("schema", nlohmann::json()) != RUNTIME_ARCHIVE_SCHEMA ||
        archive_descriptor.value("archive", nlohmann::json()) != RUNTIME_ARCHIVE_FILE ||
        archive_descriptor.value("manifest", nlohmann::json()) != RUNTIME_MANIFEST_FILE ||
        !archive_descriptor.value("sha256", nlohmann::json()).is_string()) {
        refuse("Invalid embedded runtime descriptor");
    }
    const std::string archive_sha = archive_descriptor["sha256"].get<std::string>();
    const nlohmann::ordered_json expected_marker = {{"schema", RUNTIME_READY_SCHEMA}, {"archiveSha256", archive_sha}};
    const fs::path marker = bundle / RUNTIME_MARKER;
    // Nothing means not yet expanded, true means this archive is in place, false means the marker
    // names another one. A link or folder at the marker's path counts as no marker. Key order
    // matters when ordered_json objects are compared, so the marker must be written with the same
    // order as `expected_marker`.
    auto marker_matches = [&]() -> std::optional<bool> {
        if (!fs::is_regular_file(fs::symlink_status(marker))) return std::nullopt;
        const auto text = read_small_file(marker, MAX_MARKER_BYTES);
        return text && zav_worker::read_ordered_json(*text, false) == expected_marker;
    };
    if (const auto matches = marker_matches()) {
        if (*matches) return;
        // An existing runtime from another archive is neither replaced nor used; the start ends
        // here.
        refuse("Unexpected existing scientific runtime");
    }

    // Two processes of one package may start at once: the expansion runs
    // under a lock beside the bundle, and the marker is looked at again.
    FileLock lock(bundle / ".zav-runtime.lock");
    lock.acquire();
    if (const auto matches = marker_matches()) {
        if (*matches) return;
        refuse("Unexpected existing scientific runtime");
    }

    const fs::path archive_path = bundle / RUNTIME_ARCHIVE_FILE;
    const fs::path manifest_path = bundle / RUNTIME_MANIFEST_FILE;
    std::error_code error;
    const auto archive_size = fs::file_size(archive_path, error);
    // `error` is tested first because the size means nothing after a failed lookup. The length is
    // compared before the digest, so a truncated archive is refused without hashing it.
    if (error || !whole_number_in(archive_descriptor.value("size", nlohmann::json()), archive_size, archive_size) ||
        digest(archive_path) != archive_sha ||
        !archive_descriptor.value("manifestSha256", nlohmann::json()).is_string() ||
        digest(manifest_path) != archive_descriptor["manifestSha256"].get<std::string>()) {
        refuse("Embedded runtime payload checksum mismatch");
    }
    const auto manifest = zav_worker::read_json(
        read_bounded(manifest_path, MAX_RUNTIME_MANIFEST_BYTES, "Embedded runtime manifest exceeds budget"), false);
    if (!manifest.is_object() || manifest.value("schema", nlohmann::json()) != RUNTIME_FILES_SCHEMA ||
        !manifest.contains("files") || !manifest["files"].is_object() || manifest["files"].empty() ||
        manifest["files"].size() > MAX_RUNTIME_RECORDS) {
        refuse("Invalid embedded runtime file manifest");
    }
    std::map<std::string, FileRecord> records;
    std::set<std::string> folded;
    std::uint64_t total = 0;
    for (const auto& [name, record] : manifest["files"].items()) {
        try {
            relative_parts(name);
        } catch (const RuntimeArchiveError&) {
            refuse("Invalid embedded runtime member");
        }
        const auto fold = zav_worker::case_folded(name);
        // The folded name must be new, so two names differing only in case cannot land on one file
        // where case is ignored. The insertion comes last, after the record itself has passed.
        if (!record.is_object() || record.size() != 2 || !whole_number_in(record.value("size", nlohmann::json()), 0, MAX_RUNTIME_MEMBER_BYTES) ||
            !record.value("sha256", nlohmann::json()).is_string() ||
            !lower_hex(record["sha256"].get<std::string>(), 64) || !fold || !folded.insert(*fold).second) {
            refuse("Invalid embedded runtime member");
        }
        records[name] = {record["size"].get<std::uint64_t>(), record["sha256"].get<std::string>()};
        total += records[name].size;
    }
    // The manifest's sum must be within the limit and equal to the descriptor's figures. This
    // bounds the disk space before anything is unpacked, as write_bounded holds each file to its
    // record.
    if (total > MAX_RUNTIME_EXPANDED_BYTES ||
        !whole_number_in(archive_descriptor.value("expandedBytes", nlohmann::json()), total, total) ||
        !whole_number_in(archive_descriptor.value("files", nlohmann::json()), records.size(), records.size())) {
        refuse("Embedded runtime expansion exceeds budget");
    }

    // A staging folder left by an interrupted expansion (no marker exists,
    // and the lock shows no other expansion runs) is removed before the
    // next try; without this, one interruption would block every later start.
    const fs::path staging = bundle / RUNTIME_STAGING;
    if (fs::exists(fs::symlink_status(staging))) remove_owned(staging, bundle);
    // mkdir fails if the name already exists, so the folder is new and empty. Mode 0700 keeps
    // other users out of it.
    if (::mkdir(staging.c_str(), 0700) != 0) io_failure("mkdir", staging, errno);

    const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) io_failure("open", archive_path, errno);
    // Declared before the reader so that it is destroyed after it; the descriptor stays open while
    // the reader can still call back.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    XzTarReader reader([fd](char* buffer, std::size_t capacity) -> std::size_t {
        for (;;) {
            const ssize_t got = ::read(fd, buffer, capacity);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error("read failed");
            return static_cast<std::size_t>(got);
        }
    });
    std::set<std::string> seen;
    PathGuard guard(staging, PathGuard::Mode::tree);
    XzTarReader::Member member;
    while (reader.next(member)) {
        // Gives the path elements and applies the name rules to the archive's own spelling, before
        // the name is looked up in the records.
        const auto parts = relative_parts(member.name);
        const auto found = records.find(member.name);
        if (!member.regular || found == records.end() || !seen.insert(member.name).second) {
            refuse("Unexpected embedded runtime archive member");
        }
        // The sign test comes before the cast, which would turn a missing size of -1 into a huge
        // number.
        if (member.size < 0 || static_cast<std::uint64_t>(member.size) != found->second.size) {
            refuse("Embedded runtime member size mismatch");
        }
        fs::path target = staging;
        for (const auto& part : parts) target /= part;
        // Done before each write, because write_bounded creates the missing parent folders of the
        // path it is given.
        guard.check(target);
        write_bounded([&reader](char* buffer, std::size_t capacity) { return reader.read(buffer, capacity); }, target,
                      found->second, "Embedded runtime member exceeds budget", "Embedded runtime member checksum mismatch");
    }
    // `seen` holds only names from the records, so equal counts mean that none is missing.
    if (seen.size() != records.size()) refuse("Embedded runtime archive is incomplete");
    // Only the inner folder is moved. Until this rename nothing is visible under the final name,
    // so an interruption during unpacking leaves no half-filled runtime there.
    publish_directory(staging / "runtimes", bundle / "runtimes");
    // Must stay after the rename: a marker lets later calls return without looking at the files.
    atomic_json(marker, expected_marker);
}

}  // namespace zav_desktop
