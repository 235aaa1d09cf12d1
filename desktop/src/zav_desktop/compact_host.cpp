/*
 * Rebuilds the host files of a bundle folder from a compressed tar and leaves a marker that lets
 * later calls return early. Control runs one way through expand_host: descriptor and marker, lock,
 * digests, record table, then the writing. The record table ties the steps together: names in the
 * shared map are taken from the expanded runtime, the remaining ones from the archive, and the two
 * sets must cover the table exactly. The manifests are checked in full before the first host file
 * is written, and the marker comes last.
 */
#include "zav_desktop/compact_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zav_contracts/json_text.h"
#include "zav_desktop/compact_runtime.h"
#include "zav_desktop/startup_cache.h"
#include "zav_worker/case_fold.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

[[noreturn]] void refuse(std::string_view text) { throw RuntimeArchiveError(std::string(text)); }

// An open descriptor read as a byte source.
class FileSource {
public:
    // O_NOFOLLOW makes the open fail when the last element of the path is a symbolic link, so the
    // bytes come from the named file itself.
    explicit FileSource(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
        if (fd_ < 0) throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    }
    ~FileSource() { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    // Returns 0 at the end of the file, which write_bounded and the archive reader take as the end
    // of the data. A read interrupted by a signal is tried again instead of being reported.
    std::size_t read(char* buffer, std::size_t capacity) {
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, capacity);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error("read failed");
            return static_cast<std::size_t>(got);
        }
    }

private:
    int fd_;
};

fs::path below(const fs::path& bundle, const std::vector<std::string>& parts) {
    fs::path path = bundle;
    for (const auto& part : parts) path /= part;
    return path;
}

// Nothing exists there, and no element below the bundle folder on the way
// is a link.
void require_free(const fs::path& bundle, const fs::path& target) {
    try {
        // `plain` is given the bundle as its base; whatever it throws is turned into the one
        // collision text.
        plain(target, bundle);
    } catch (const std::exception&) {
        refuse("Compact host target collides with the bootstrap");
    }
    // symlink_status looks at the entry itself, so a dangling link also counts as occupied.
    if (fs::exists(fs::symlink_status(target))) refuse("Compact host target collides with the bootstrap");
}

// Tallies for the shared files only; files unpacked from the host archive are not counted here.
// The four numbers end up in the version 2 marker.
struct Restoration {
    std::uint64_t linked_files = 0;
    std::uint64_t copied_files = 0;
    std::uint64_t linked_bytes = 0;
    std::uint64_t copied_bytes = 0;
};

}  // namespace

void expand_host(const fs::path& bundle_folder) {
    // The canonical form resolves links in the bundle's own path, so the later link checks concern
    // only what lies below it. It throws when the folder does not exist.
    const fs::path bundle = fs::canonical(bundle_folder);
    // 1. The descriptor and the marker it expects.
    const fs::path descriptor_path = bundle / HOST_ARCHIVE_DESCRIPTOR;
    if (!fs::is_regular_file(fs::symlink_status(descriptor_path))) refuse("Compact host archive descriptor is missing");
    Json descriptor;
    try {
        descriptor = zav_worker::read_json(read_bounded(descriptor_path, MAX_MARKER_BYTES, "x"), false);
    } catch (const std::exception&) {
        refuse("Compact host payload checksum mismatch");
    }
    // `value` throws on anything but an object, so this test has to come before the lookups below.
    if (!descriptor.is_object()) refuse("Compact host payload checksum mismatch");
    const Json schema = descriptor.value("schema", Json());
    // An unknown schema gives version 0 and is not refused here: with a marker present the marker
    // check refuses it, without one the payload check further down does.
    const int version = schema == HOST_ARCHIVE_SCHEMA_1 ? 1 : schema == HOST_ARCHIVE_SCHEMA_2 ? 2 : 0;
    const Json sha = descriptor.value("sha256", Json());
    const Json manifest_sha = descriptor.value("manifestSha256", Json());
    Ordered expected = {{"schema", version == 2 ? HOST_READY_SCHEMA_2 : HOST_READY_SCHEMA_1}, {"sha256", sha}};
    if (version == 2) expected["manifestSha256"] = manifest_sha;

    // 2. A completion marker ends it, or stops the start when it names
    // another archive.
    const fs::path marker = bundle / HOST_READY_MARKER;
    // Three answers: nothing when no marker exists, true when it belongs to this archive, false
    // when it is unreadable, malformed or names another one. Callers must test for presence before
    // using the value.
    const auto marker_matches = [&]() -> std::optional<bool> {
        if (!fs::exists(fs::symlink_status(marker))) return std::nullopt;
        const auto text = read_small_file(marker, MAX_MARKER_BYTES);
        if (!text || version == 0) return false;
        Ordered found;
        try {
            found = zav_worker::read_ordered_json(*text, false);
        } catch (const std::exception&) {
            return false;
        }
        // Version 1 compares the whole object, so an extra key, or another key order in an
        // ordered_json, is a mismatch. Version 2 markers also carry `restoration`, whose counts
        // differ between machines, so only the three identifying fields are compared.
        if (version == 1) return found == expected;
        return found.is_object() && found.value("schema", Ordered()) == expected["schema"] &&
               found.value("sha256", Ordered()) == expected["sha256"] &&
               found.value("manifestSha256", Ordered()) == expected["manifestSha256"];
    };
    if (const auto matches = marker_matches()) {
        if (*matches) return;
        refuse("Unexpected compact host completion marker");
    }
    // Two starts of one package at once: one restores, the other waits and
    // then finds the marker.
    FileLock lock(bundle / ".zav-host.lock");
    lock.acquire();
    if (const auto matches = marker_matches()) {
        if (*matches) return;
        refuse("Unexpected compact host completion marker");
    }

    // 3. The archive, its manifest and the records.
    const fs::path archive_path = bundle / HOST_ARCHIVE_FILE;
    const fs::path manifest_path = bundle / HOST_MANIFEST_FILE;
    std::error_code archive_error;
    std::error_code manifest_error;
    const auto archive_size = fs::file_size(archive_path, archive_error);
    const auto manifest_size = fs::file_size(manifest_path, manifest_error);
    // The order matters: the size errors are tested before the sizes are used, the types before
    // `get`, and the cheap comparisons before the digests read whole files. Passing the same
    // number as both bounds of whole_number_in asks for equality, so the descriptor's `size` must
    // be exactly the archive's length.
    if (version == 0 || archive_error || manifest_error || !sha.is_string() || !manifest_sha.is_string() ||
        !whole_number_in(descriptor.value("size", Json()), archive_size, archive_size) ||
        manifest_size > MAX_RUNTIME_MANIFEST_BYTES || digest(archive_path) != sha.get<std::string>() ||
        digest(manifest_path) != manifest_sha.get<std::string>()) {
        refuse("Compact host payload checksum mismatch");
    }
    const Json manifest = zav_worker::read_json(read_bounded(manifest_path, MAX_RUNTIME_MANIFEST_BYTES, "x"), false);
    if (!manifest.is_object() ||
        manifest.value("schema", Json()) != (version == 2 ? HOST_FILES_SCHEMA_2 : HOST_FILES_SCHEMA_1) ||
        !manifest.contains("files") || !manifest["files"].is_object() || manifest["files"].empty() ||
        manifest["files"].size() > MAX_HOST_RECORDS) {
        refuse("Invalid compact host file manifest");
    }
    std::map<std::string, FileRecord> records;
    // Folded names seen so far. "Lib/a.dll" and "lib/A.dll" would be one file on a file system
    // that ignores case, so the second is refused here, as is a name that cannot be folded.
    std::set<std::string> folded;
    std::uint64_t total = 0;
    for (const auto& [name, record] : manifest["files"].items()) {
        try {
            windows_parts(name);
        } catch (const RuntimeArchiveError&) {
            refuse("Invalid compact host member");
        }
        const auto fold = zav_worker::case_folded(name);
        // A record holds exactly `size` and `sha256`; a third key is refused. The tests run left
        // to right, so `get` is reached only after the type has been confirmed.
        if (!record.is_object() || record.size() != 2 ||
            !whole_number_in(record.value("size", Json()), 0, MAX_RUNTIME_MEMBER_BYTES) ||
            !record.value("sha256", Json()).is_string() || !lower_hex(record["sha256"].get<std::string>(), 64) || !fold ||
            !folded.insert(*fold).second) {
            refuse("Invalid compact host member");
        }
        records[name] = {record["size"].get<std::uint64_t>(), record["sha256"].get<std::string>()};
        total += records[name].size;
    }
    // The descriptor must state the same total and count as the manifest. Both include the shared
    // files, since those are listed in the records too.
    if (total > MAX_RUNTIME_EXPANDED_BYTES || !whole_number_in(descriptor.value("expandedBytes", Json()), total, total) ||
        !whole_number_in(descriptor.value("files", Json()), records.size(), records.size())) {
        refuse("Compact host exceeds its expansion budget");
    }
    // Stays empty for version 1, so the later steps that look at it need no version test: the
    // archive must then hold all the records and the linking loop does nothing.
    std::map<std::string, std::string> shared;  // host name -> runtime name
    if (version == 2) {
        const Json map = manifest.value("sharedFiles", Json());
        // A version 2 manifest without `sharedFiles` yields null and is refused; an empty object
        // is accepted.
        if (!map.is_object()) refuse("Invalid shared dependency map");
        for (const auto& [name, source] : map.items()) {
            if (!records.contains(name) || !source.is_string()) refuse("Invalid shared dependency map");
            shared[name] = source.get<std::string>();
        }
    }

    // 4. Shared files come from the runtime archive this bundle carries.
    if (version == 2) {
        const Json bundle_descriptor = zav_worker::read_json(
            read_bounded(bundle / BUNDLE_MANIFEST_FILE, 1'000'000, "Bundle manifest too large"), false);
        const Json runtime = bundle_descriptor.is_object() ? bundle_descriptor.value("runtimeArchive", Json()) : Json();
        const Json runtime_sha = manifest.value("runtimeArchiveSha256", Json());
        const Json runtime_manifest_sha = manifest.value("runtimeManifestSha256", Json());
        // The host manifest names the runtime it was built against. The bundle's descriptor must
        // give the same two digests and the runtime manifest on disk must hash to the second,
        // otherwise the sizes and hashes compared below would describe a different runtime.
        if (!runtime.is_object() || !runtime_sha.is_string() || !runtime_manifest_sha.is_string() ||
            runtime.value("sha256", Json()) != runtime_sha ||
            runtime.value("manifestSha256", Json()) != runtime_manifest_sha ||
            digest(bundle / RUNTIME_MANIFEST_FILE) != runtime_manifest_sha.get<std::string>()) {
            refuse("Shared scientific identity mismatch");
        }
        const Json runtime_files = zav_worker::read_json(
            read_bounded(bundle / RUNTIME_MANIFEST_FILE, MAX_RUNTIME_MANIFEST_BYTES, "x"), false)
                                       .value("files", Json::object());
        std::uint64_t shared_bytes = 0;
        for (const auto& [name, source] : shared) {
            try {
                relative_parts(source);
            } catch (const RuntimeArchiveError&) {
                refuse("Shared dependency does not match original host bytes");
            }
            const Json original = runtime_files.is_object() ? runtime_files.value(source, Json()) : Json();
            const FileRecord& record = records[name];
            // Size and hash of the runtime's entry must both equal the host record. The linking
            // step relies on this when it checks a source only once.
            if (!original.is_object() || original.value("size", Json()) != record.size ||
                original.value("sha256", Json()) != record.sha256) {
                refuse("Shared dependency does not match original host bytes");
            }
            // Tested before the runtime is expanded, so a collision is found before that long
            // step. The linking loop tests again, because files are written in between.
            require_free(bundle, below(bundle, windows_parts(name)));
            shared_bytes += record.size;
        }
        if (!whole_number_in(descriptor.value("sharedFiles", Json()), shared.size(), shared.size()) ||
            !whole_number_in(descriptor.value("sharedBytes", Json()), shared_bytes, shared_bytes)) {
            refuse("Shared dependency budget mismatch");
        }
        // Verifies and unpacks the runtime, or returns at once when its marker is already there.
        // It takes its own lock while the host lock is held; keep that order, as taking them the
        // other way round elsewhere could deadlock.
        expand(bundle);
    }

    // 5. The host's own files.
    FileSource archive(archive_path);
    XzTarReader reader([&archive](char* buffer, std::size_t capacity) { return archive.read(buffer, capacity); });
    std::set<std::string> seen;
    XzTarReader::Member member;
    while (reader.next(member)) {
        const auto found = records.find(member.name);
        // A name listed as shared must not be in the archive as well, which keeps `seen` and
        // `shared` disjoint for the final count.
        if (!member.regular || found == records.end() || shared.contains(member.name) ||
            !seen.insert(member.name).second) {
            refuse("Unexpected compact host archive member");
        }
        // The reader reports -1 for an entry without a stated size; the sign is tested first, as
        // the cast would turn it into a huge number.
        if (member.size < 0 || static_cast<std::uint64_t>(member.size) != found->second.size) {
            refuse("Compact host member size mismatch");
        }
        const fs::path target = below(bundle, windows_parts(member.name));
        require_free(bundle, target);
        write_bounded([&reader](char* buffer, std::size_t capacity) { return reader.read(buffer, capacity); }, target,
                      found->second, "Compact host member exceeds budget", "Compact host member checksum mismatch");
    }
    // Both sets are disjoint parts of the records, so equal counts mean full coverage: with 10
    // records and 3 shared names, 7 members must have been seen.
    if (seen.size() + shared.size() != records.size()) refuse("Incomplete compact host archive");

    // 6. Shared files: linked to the runtime's copy, or copied.
    Restoration restoration;
    // Several host names may point at one runtime file. It is hashed for the first of them only;
    // the others carry the same size and hash, as step 4 compared each with the same runtime
    // entry.
    std::set<std::string> checked_sources;
    for (const auto& [name, source_name] : shared) {
        const FileRecord& record = records[name];
        const fs::path source = below(bundle, relative_parts(source_name));
        try {
            plain(source, bundle);
        } catch (const std::exception&) {
            refuse("Invalid shared dependency source");
        }
        if (!fs::is_regular_file(fs::symlink_status(source))) refuse("Invalid shared dependency source");
        if (checked_sources.insert(source_name).second &&
            (fs::file_size(source) != record.size || digest(source) != record.sha256)) {
            refuse("Shared dependency source checksum mismatch");
        }
        const fs::path target = below(bundle, windows_parts(name));
        require_free(bundle, target);
        // Creating a hard link does not create missing parent folders; write_bounded does this
        // itself on the copying path.
        fs::create_directories(target.parent_path());
        std::error_code link_error;
        // The error_code form turns a failed link, for example on a file system without hard
        // links, into the copy below instead of an exception. A linked pair is one file with two
        // names, so an in-place write through either changes both.
        fs::create_hard_link(source, target, link_error);
        if (!link_error) {
            std::error_code same_error;
            // Confirms that both names lead to the same file, not merely to equal content.
            if (!fs::equivalent(source, target, same_error) || same_error) {
                refuse("Shared dependency link identity mismatch");
            }
            restoration.linked_files += 1;
            restoration.linked_bytes += record.size;
            continue;
        }
        FileSource input(source);
        write_bounded([&input](char* buffer, std::size_t capacity) { return input.read(buffer, capacity); }, target,
                      record, "Shared copy exceeds budget", "Shared copy checksum mismatch");
        restoration.copied_files += 1;
        restoration.copied_bytes += record.size;
    }

    // 7.
    if (version == 2) {
        // Added for version 2 only, as a version 1 marker is compared whole and an extra key would
        // make the next start refuse it.
        expected["restoration"] = {{"linkedFiles", restoration.linked_files},
                                   {"copiedFiles", restoration.copied_files},
                                   {"linkedBytes", restoration.linked_bytes},
                                   {"copiedBytes", restoration.copied_bytes}};
    }
    // Written last, so a marker means that all the files above were restored and checked.
    atomic_json(marker, expected);
}

}  // namespace zav_desktop
