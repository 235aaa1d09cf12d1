/*
 * Installs, checks and serves manual packs: ZIP archives unpacked under one root folder, with
 * index.json naming the current folder for each locale. Requests enter through invoke. An archive
 * arrives by download or in chunks, and both ways end in install_archive, which checks it in a
 * staging folder, renames it into place and has commit switch the index. Reads go from the index
 * to the manifest and on to the file, matching a SHA-256 for the last two. imports_lock_ guards
 * closed_ and the open imports, cache_lock_ guards the caches, and no path here holds both at
 * once.
 */
#include "zav_desktop/manual_packs.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include <sys/stat.h>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/update_signatures.h"
#include "zav_desktop/update_zip.h"
#include "zav_desktop/updates.h"
#include "zav_worker/case_fold.h"

namespace fs = std::filesystem;

namespace zav_desktop {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Ends the operation with a ManualPackError that carries one code. Because it is noreturn, it can
// stand last in a function that must return a value, as in contained and invoke.
[[noreturn]] void fail(const char* code) { throw ManualPackError(code); }

bool is_locale(const json& value) {
    return value.is_string() &&
           std::find(std::begin(PACK_LOCALES), std::end(PACK_LOCALES), value.get<std::string>()) != std::end(PACK_LOCALES);
}

// A whole number of at least 0 (the page's numbers arrive either way).
std::optional<std::uint64_t> whole(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Signed integers are taken when they are not negative. So 5 passes in either integer form,
    // while -1, 5.0 and "5" give no value.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

bool hex64(const json& value) { return value.is_string() && lower_hex(value.get<std::string>(), 64); }

// Checks the caller's description of a pack before anything uses it, so later code can call
// get<std::string>() on these four fields without testing their types again. The version is 1 to
// 80 characters and starts with a letter or digit. The object test comes first because value()
// throws on other JSON types.
void check_wanted(const json& wanted) {
    static const std::regex version("[A-Za-z0-9][A-Za-z0-9._-]{0,79}");
    if (!wanted.is_object() || !is_locale(wanted.value("locale", json())) || !wanted.contains("version") ||
        !wanted["version"].is_string() || !std::regex_match(wanted["version"].get<std::string>(), version) ||
        !hex64(wanted.value("sha256", json())) || !hex64(wanted.value("sourceDigest", json()))) {
        fail("invalidSpec");
    }
}

struct Digest {
    std::uint64_t size = 0;
    std::string sha256;
};

// Hashes in pieces of PACK_CHUNK bytes, so a large archive never has to fit in memory.
Digest digest_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    zav_worker::Sha256 digest;
    Digest out;
    std::string buffer(PACK_CHUNK, '\0');
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read comes up short and ends the loop, but gcount still tells how many bytes it
        // delivered, so they are hashed and counted. An empty file gives size 0.
        const auto n = static_cast<std::size_t>(file.gcount());
        digest.update(buffer.data(), n);
        out.size += n;
    }
    out.sha256 = digest.hex();
    return out;
}

std::string read_whole(const fs::path& path, std::uint64_t limit, const char* too_large) {
    std::error_code error;
    // symlink_status does not follow links, so a link is refused as missingFile even when its
    // target is a regular file.
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) fail("missingFile");
    if (fs::file_size(path) > limit) fail(too_large);
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // The size is tested again on the text itself, since the file can grow between the first test
    // and the read.
    if (text.size() > limit) fail(too_large);
    return text;
}

// Builds a UTC time with six fraction digits by splitting the microseconds since the epoch. For
// example, 1500000 gives second 1 and remainder 500000, so the text is
// 1970-01-01T00:00:01.500000+00:00.
std::string now_iso() {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld+00:00", static_cast<long long>(micros % 1'000'000));
    return std::string(text, n) + fraction;
}

// Compares lower-case endings only. That is enough for read, because pack_path_allowed admits
// asset names with just these five endings.
std::string mime_of(const std::string& name) {
    const auto dot = name.rfind('.');
    const std::string ending = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (ending == "png") return "image/png";
    if (ending == "jpg" || ending == "jpeg") return "image/jpeg";
    if (ending == "webp") return "image/webp";
    if (ending == "svg") return "image/svg+xml";
    return "application/octet-stream";
}

// The manual project document's rules against the pack's manifest.
void check_project(const json& project, const json& manifest, const std::string& locale) {
    // The const lookup needs the key to exist. install_archive has already shown that hashes is an
    // object before it calls this.
    const json& hashes = manifest["hashes"];
    if (!project.is_object() || project.value("schemaVersion", json()) != MANUAL_SCHEMA || !project.contains("id") ||
        !project["id"].is_string() || project["id"].get<std::string>().empty() ||
        project["id"] != manifest.value("projectId", json()) || project.value("language", json()) != locale ||
        !project.contains("chapters") || !project["chapters"].is_array()) {
        fail("invalidManifest");
    }
    for (const json& chapter : project["chapters"]) {
        const json path = chapter.is_object() ? chapter.value("path", json()) : json();
        // A chapter must be listed in hashes. As install_archive matches hashes against the
        // archive's members, this also means that the chapter's file is in the pack.
        if (!path.is_string() || !path.get<std::string>().starts_with("chapters/") || !hashes.contains(path.get<std::string>())) {
            fail("invalidManifest");
        }
    }
}

}  // namespace

// Decides which relative names a pack may contain and a reader may ask for. Names are judged as
// they stand, without decoding or normalising, so a percent sign or backslash is refused outright.
// Chapters lie directly in their folder, while assets may have subfolders.
bool pack_path_allowed(std::string_view name) {
    static const std::regex chapter("chapters/[A-Za-z0-9._-]+\\.json");
    static const std::regex asset("assets/[A-Za-z0-9._/-]+\\.(png|jpg|jpeg|webp|svg)");
    if (name.empty() || name.size() > 240 || name.find('\\') != std::string_view::npos || name.find('%') != std::string_view::npos) {
        return false;
    }
    std::size_t at = 0;
    // The bound includes name.size() so that a trailing slash yields one more, empty part and is
    // refused. For "assets/a.png", 12 characters long, the parts are 0 to 6 and 7 to 12; then at
    // becomes 13 and the loop ends.
    while (at <= name.size()) {
        const std::size_t next = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, next - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = next + 1;
    }
    const std::string text(name);
    return text == "project.json" || text == "language-pack.json" || std::regex_match(text, chapter) ||
           std::regex_match(text, asset);
}

// Searches the lower-cased text without parsing the XML. It therefore also refuses a drawing that
// merely shows one of these words, such as "javascript:" in a label.
bool svg_plain(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view banned : {"<script", "foreignobject", "<!doctype", "<!entity", "<?xml-stylesheet", "javascript:",
                                    "@import", "<iframe", "<embed", "<object"}) {
        if (lower.find(banned) != std::string::npos) return false;
    }
    // Event attributes (onload=, onclick =, ...).
    static const std::regex event("[\\s/\"']on[a-z]+\\s*=");
    if (std::regex_search(lower, event)) return false;
    // References: only to the image itself (href="#id", url(#id)).
    static const std::regex reference("(href|src)\\s*=\\s*[\"']?\\s*([^\"'\\s>]?)");
    for (auto it = std::sregex_iterator(lower.begin(), lower.end(), reference); it != std::sregex_iterator(); ++it) {
        // The second group holds the first character after the equals sign and an optional quote.
        // href="#a" gives "#" and passes, href="b.png" gives "b" and fails, and an empty href
        // gives an empty group and fails too.
        if ((*it)[2].str() != "#") return false;
    }
    static const std::regex url("url\\(\\s*[\"']?\\s*([^\"'\\s)]?)");
    for (auto it = std::sregex_iterator(lower.begin(), lower.end(), url); it != std::sregex_iterator(); ++it) {
        if ((*it)[1].str() != "#") return false;
    }
    return true;
}

// A null transport selects HTTPS. commit_wait is handed to the index file lock in commit as the
// time to wait for it.
ManualPackManager::ManualPackManager(fs::path root, std::shared_ptr<Transport> transport, double commit_wait)
    : root_(std::move(root)),
      transport_(transport ? std::move(transport) : std::make_shared<HttpsTransport>()),
      commit_wait_(commit_wait) {}

ManualPackManager::~ManualPackManager() { close(); }

// Setting closed_ under imports_lock_ fixes the order against commit, which holds the same lock
// while it renames the index: a commit either finishes its rename first or ends as cancelled.
// Unfinished imports lose their files here. A second call, such as the destructor's, finds nothing
// left to remove.
void ManualPackManager::close() {
    {
        std::lock_guard guard(imports_lock_);
        closed_ = true;
        for (auto& [id, import] : imports_) {
            std::error_code ignored;
            fs::remove(import.file, ignored);
        }
        imports_.clear();
    }
    drop_caches();
}

// Forgets everything remembered about files on disk. The byte count must be reset with
// read_cache_, or later evictions would work from a wrong total. With verified_ empty, the next
// intact check hashes every file of the pack again.
void ManualPackManager::drop_caches() {
    std::lock_guard guard(cache_lock_);
    read_cache_.clear();
    read_cache_bytes_ = 0;
    manifest_cache_.clear();
    index_cache_.reset();
    verified_.clear();
}

// Takes imports_lock_ itself, so code that already holds that lock tests closed_ directly instead
// of calling this.
void ManualPackManager::check_open() {
    std::lock_guard guard(imports_lock_);
    if (closed_) fail("cancelled");
}

// Refuses a root that is itself a symbolic link, creates it when absent and returns its canonical
// form, so that paths built from it compare equal. Since the folder is created on demand, listing
// packs before the first install works.
fs::path ManualPackManager::root() const {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(root_, error))) fail("invalidPath");
    fs::create_directories(root_);
    return fs::canonical(root_);
}

// Passes a path through plain with the root as its base and turns a refusal into invalidPath.
// Paths built from archive members, requests or index entries go through here before they are
// opened.
fs::path ManualPackManager::contained(const fs::path& path) const {
    try {
        return plain(path, root());
    } catch (const StartupCacheError&) {
        fail("invalidPath");
    }
}

// The single entry for the page's actions. Failures leave as ManualPackError codes where they are
// known here: codes already chosen pass unchanged, and file system errors become storageFailed. An
// unknown action falls out of the try block to invalidSpec.
json ManualPackManager::invoke(std::string_view action, const json& body) {
    check_open();
    if (!body.is_object()) fail("invalidSpec");
    try {
        if (action == "list") return list();
        if (action == "install") return install(body);
        if (action == "readJson" || action == "readAsset") {
            const json locale = body.value("locale", json());
            const json path = body.value("path", json());
            if (!locale.is_string() || !path.is_string()) fail("invalidSpec");
            return read(locale.get<std::string>(), path.get<std::string>(), action == "readAsset");
        }
        if (action == "importBegin") return import_begin(body);
        if (action == "importChunk") return import_chunk(body);
        if (action == "importFinish") return import_finish(body);
        if (action == "importCancel") {
            import_cancel(body);
            return nullptr;
        }
    } catch (const ManualPackError&) {
        throw;
    } catch (const fs::filesystem_error&) {
        fail("storageFailed");
    }
    fail("invalidSpec");
}

// ---- the index ----------------------------------------------------------------

std::optional<ManualPackManager::Identity> ManualPackManager::identity_of(const fs::path& path) {
    // lstat looks at the link and not its target, so a symbolic link has no identity. Change time
    // is kept beside modification time because a program can set the latter back, while doing so
    // moves the former. Times are joined into nanoseconds: 2 s and 5 ns become 2000000005.
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return Identity{static_cast<std::uint64_t>(facts.st_size), nanoseconds(facts.st_mtim), nanoseconds(facts.st_ctim),
                    static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

// Returns a copy of the index, so commit can edit its own without touching the cache. The cached
// one serves only while the file's identity is the same. A missing file means no packs and gives
// an empty object; a damaged one is an error.
ojson ManualPackManager::read_index() {
    const fs::path file = contained(root() / "index.json");
    if (!fs::exists(fs::symlink_status(file))) return ojson::object();
    const std::optional<Identity> before = identity_of(file);
    if (before) {
        std::lock_guard guard(cache_lock_);
        if (index_cache_ && index_cache_->first == *before) return index_cache_->second;
    }
    const std::string text = read_whole(file, PACK_MAX_INDEX, "invalidManifest");
    ojson index = ojson::parse(text, nullptr, false);
    if (index.is_discarded() || !index.is_object()) fail("invalidManifest");
    for (const auto& item : index.items()) {
        // Checking each entry here lets the callers use value() on entries without a type test.
        if (!is_locale(json(item.key())) || !item.value().is_object()) fail("invalidManifest");
    }
    // Kept only when the file did not change while it was read.
    if (before && identity_of(file) == before) {
        std::lock_guard guard(cache_lock_);
        index_cache_.emplace(*before, index);
    }
    return index;
}

// Makes a finished folder the current pack of its locale. The new index is written to a temporary
// file and renamed over the old one, so a reader sees either the old index or the new one, never
// half of one.
json ManualPackManager::commit(const std::string& locale, const fs::path& target, const std::string& archive_sha256,
                               const ojson& metadata) {
    const fs::path base = root();
    FileLock lock(base / "index.commit.lock");
    try {
        lock.acquire(commit_wait_);
    } catch (const CacheBusyError&) {
        fail("installBusy");
    }
    // The index must be read after the lock is taken. Otherwise a pack that another process
    // commits for the other locale in between would be lost when this copy is written back.
    ojson index = read_index();
    std::optional<fs::path> superseded;
    if (index.contains(locale)) {
        const ojson directory = index[locale].value("directory", ojson());
        if (directory.is_string()) superseded = base / directory.get<std::string>();
    }
    const std::string directory = "packs/" + locale + "/" + target.filename().string();
    index[locale] = {{"directory", directory},
                     {"archiveSha256", archive_sha256},
                     {"manifestSha256", digest_file(target / "language-pack.json").sha256},
                     {"metadata", metadata}};
    const std::string text = zav_worker::write_json(index, zav_worker::SPACED_JSON);
    // Keeps to the same limit that read_index applies, so an index too big to be read back never
    // replaces a good one.
    if (text.size() > PACK_MAX_INDEX) fail("invalidManifest");
    const fs::path temporary = contained(base / ("index." + random_hex(16) + ".tmp"));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) throw fs::filesystem_error("cannot write", temporary, std::make_error_code(std::errc::io_error));
    }
    {
        std::lock_guard guard(imports_lock_);
        // Tested under the lock that close takes, and held through the rename, so no index is
        // switched once close has set the flag.
        if (closed_) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            fail("cancelled");
        }
        fs::rename(temporary, base / "index.json");
    }
    {
        std::lock_guard guard(cache_lock_);
        index_cache_.reset();
    }
    // The folder this pack replaced goes now, still under the commit lock:
    // no other process commits or removes meanwhile.
    if (superseded) {
        try {
            const fs::path old = plain(*superseded, base / "packs" / locale);
            // Only a direct child of this locale's folder is removed, and never the new target. An
            // index entry that names something else leaves that folder alone.
            if (old != target && old.parent_path() == base / "packs" / locale) remove_owned(old, base / "packs" / locale);
        } catch (const std::exception&) {
            // A folder we cannot prove ours stays.
        }
    }
    // Dumping and parsing turns the ordered JSON into the plain type that the caller returns.
    return json::parse(metadata.dump());
}

// ---- install ----------------------------------------------------------------

json ManualPackManager::install_archive(const fs::path& archive, const json& wanted) {
    check_open();
    check_wanted(wanted);
    const std::string locale = wanted["locale"].get<std::string>();
    // Does not wait: a second install on the same manager fails at once with installBusy. Other
    // processes are held off later, by the file lock in commit.
    std::unique_lock install(install_lock_, std::try_to_lock);
    if (!install.owns_lock()) fail("installBusy");
    const fs::path base = root();
    fs::path stage;
    fs::path target;
    bool committed = false;
    try {
        // The whole file is hashed before the ZIP reader opens it, so an archive other than the
        // requested one is never unpacked.
        const Digest whole = digest_file(archive);
        if (whole.size > PACK_MAX_ARCHIVE || whole.sha256 != wanted["sha256"].get<std::string>()) fail("hashMismatch");
        fs::create_directories(base / ".staging");
        // The stage lies under the same root as the final folder, so that moving it later can be a
        // plain rename.
        stage = contained(base / ".staging" / random_hex(16));
        fs::create_directory(stage);

        // Members: plain files with allowed names, once each.
        ZipArchive zip(archive);
        const auto& entries = zip.entries();
        if (entries.empty() || entries.size() > PACK_MAX_FILES) fail("invalidArchive");
        std::set<std::string> folded;
        std::uint64_t expanded = 0;
        const ZipEntry* manifest_entry = nullptr;
        for (const ZipEntry& entry : entries) {
            // The upper half of the external attributes holds the Unix mode. For 0xA1FF0000 the
            // shift leaves octal 120777 and the mask leaves 0120000, a symbolic link, which is
            // refused.
            const std::uint32_t type = (entry.external >> 16) & 0170000;
            if (entry.directory() || !pack_path_allowed(entry.name) || (entry.flags & 1) != 0 || type == 0120000 ||
                (entry.method != 0 && entry.method != 8) || entry.size > PACK_MAX_FILE ||
                !folded.insert(zav_worker::case_folded(entry.name).value_or(entry.name)).second) {
                fail("invalidArchive");
            }
            expanded += entry.size;
            // Testing after every member keeps the sum near the limit instead of letting it grow
            // over the full list. These are declared sizes; extraction checks the real ones.
            if (expanded > PACK_MAX_EXPANDED) fail("invalidArchive");
            if (entry.name == "language-pack.json") manifest_entry = &entry;
        }
        if (manifest_entry == nullptr) fail("invalidArchive");

        // The manifest.
        std::string manifest_text;
        try {
            zip.extract(*manifest_entry, [&manifest_text](std::string_view piece) { manifest_text.append(piece); },
                        PACK_MAX_MANIFEST);
        } catch (const ZipOverrunError&) {
            fail("invalidManifest");
        }
        const json manifest = zav_worker::read_json(manifest_text, false);
        if (!manifest.is_object() || manifest.value("schemaVersion", json()) != PACK_SCHEMA) fail("invalidManifest");
        // The archive hash already matched, so a difference here means that the request and the
        // pack's own manifest disagree.
        if (manifest.value("locale", json()) != wanted["locale"] || manifest.value("version", json()) != wanted["version"] ||
            manifest.value("sourceDigest", json()) != wanted["sourceDigest"]) {
            fail("incompatible");
        }
        const json hashes = manifest.value("hashes", json());
        const json overrides = manifest.value("assetOverrides", json());
        const json distribution = manifest.value("distribution", json());
        // The manifest does not list itself, hence the plus one: five members need four hashes.
        // With names unique and every other member found in hashes by the loop below, equal counts
        // also prove that no hash lacks its file.
        if (!hashes.is_object() || !overrides.is_object() || !(distribution == "public" || distribution == "software") ||
            hashes.size() > PACK_MAX_FILES || !hashes.contains("project.json") || hashes.size() + 1 != entries.size()) {
            fail("invalidManifest");
        }
        for (const ZipEntry& entry : entries) {
            if (entry.name != "language-pack.json" && (!hashes.contains(entry.name) || !hex64(hashes[entry.name]))) {
                fail("invalidManifest");
            }
        }
        for (const auto& item : overrides.items()) {
            const json& value = item.value();
            if (!value.is_string() || !value.get<std::string>().starts_with("assets/") || !hashes.contains(value.get<std::string>())) {
                fail("invalidManifest");
            }
        }

        // Every member into the stage, checked as it is written.
        for (const ZipEntry& entry : entries) {
            // Asked once per member, so close can end a long install between two files.
            check_open();
            const fs::path file = contained(stage / entry.name);
            fs::create_directories(file.parent_path());
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            zav_worker::Sha256 digest;
            const bool svg = entry.name.ends_with(".svg");
            // Only SVG text is kept in memory, for svg_plain; other members stream straight to
            // disk.
            std::string kept;
            std::uint64_t produced = 0;
            try {
                produced = zip.extract(entry, [&](std::string_view piece) {
                    digest.update(piece.data(), piece.size());
                    if (svg) kept.append(piece);
                    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                }, std::min<std::uint64_t>(entry.size, PACK_MAX_FILE));
            } catch (const ZipOverrunError&) {
                fail("invalidArchive");
            }
            out.close();
            // Tested after close, because buffered bytes may fail to reach the disk only then.
            if (!out) throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
            if (produced != entry.size) fail("invalidArchive");
            if (entry.name != "language-pack.json" && digest.hex() != hashes[entry.name].get<std::string>()) fail("hashMismatch");
            // An image reaches the page only through <img>; an SVG that could
            // act on its own (or pull in anything) is refused all the same.
            if (svg && !svg_plain(kept)) fail("invalidArchive");
        }
        // The file must exist by now: hashes had to contain project.json, and each hash has its
        // member.
        const json project = zav_worker::read_json(read_whole(stage / "project.json", PACK_MAX_FILE, "invalidManifest"), false);
        check_project(project, manifest, locale);

        ojson metadata = ojson::object();
        for (const char* key : {"locale", "version", "sourceDigest", "projectId", "manualVersion", "softwareVersion",
                                "distribution", "assetOverrides"}) {
            // Optional keys that the manifest lacks are left out, not stored as null.
            if (manifest.contains(key)) metadata[key] = ojson::parse(manifest[key].dump());
        }
        metadata["installedAt"] = now_iso();
        fs::create_directories(base / "packs" / locale);
        // The name joins 16 digits of the archive hash, a dash and random hex digits, which fits
        // the pattern that select demands. The random part gives a reinstall of the same archive a
        // new folder, so the files in use are not overwritten.
        target = contained(base / "packs" / locale / (wanted["sha256"].get<std::string>().substr(0, 16) + "-" + random_hex(16)));
        fs::rename(stage, target);
        // The stage has moved, so the handler below must now clean up the target instead.
        stage.clear();
        json result = commit(locale, target, wanted["sha256"].get<std::string>(), metadata);
        // From here the index points at target, and a later failure must not delete it.
        committed = true;
        record_verified(locale);
        return result;
    } catch (...) {
        // Removes whatever this attempt left, then rethrows to sort the error. The specific types
        // must come first, since filesystem_error is also a std::exception and would otherwise be
        // reported as invalidArchive.
        std::error_code ignored;
        if (!stage.empty()) fs::remove_all(stage, ignored);
        if (!target.empty() && !committed) fs::remove_all(target, ignored);
        try {
            throw;
        } catch (const ManualPackError&) {
            throw;
        } catch (const fs::filesystem_error&) {
            fail("storageFailed");
        } catch (const std::exception&) {
            fail("invalidArchive");
        }
    }
}

// ---- install by URL ------------------------------------------------------------

bool ManualPackManager::intact(const std::string& locale, const json& wanted, json& metadata) {
    try {
        const ojson index = read_index();
        if (!index.contains(locale)) return false;
        const ojson& entry = index[locale];
        const json known = json::parse(entry.value("metadata", ojson()).dump());
        if (entry.value("archiveSha256", ojson()) != wanted["sha256"].get<std::string>() ||
            known.value("sourceDigest", json()) != wanted["sourceDigest"] || known.value("version", json()) != wanted["version"]) {
            return false;
        }
        const Selected pack = select(locale);
        const auto prints = fingerprints(pack.folder, pack.manifest);
        {
            std::lock_guard guard(cache_lock_);
            const auto it = verified_.find(locale);
            // The quick way: same folder, same manifest hash and same file identities as when the
            // pack was last verified, so no file content is read.
            if (it != verified_.end() && it->second.folder == pack.folder &&
                it->second.manifest_sha256 == pack.manifest_sha256 && it->second.files == prints) {
                metadata = known;
                return true;
            }
        }
        // Some file is not as it was verified: every file is hashed again.
        for (const auto& [name, identity] : prints) {
            if (digest_file(contained(pack.folder / name)).sha256 != pack.manifest["hashes"][name].get<std::string>()) {
                return false;
            }
        }
        {
            std::lock_guard guard(cache_lock_);
            // The identities were taken before the hashing. A file that changes meanwhile will
            // differ from its stored identity, so the next check hashes again.
            verified_[locale] = VerifiedPack{pack.folder, pack.manifest_sha256, prints};
        }
        metadata = known;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Collects the identity of each file that the manifest lists, without reading contents. The fixed
// order lets two results be compared directly. A file that is gone or has become a link fails with
// missingFile.
std::vector<std::pair<std::string, ManualPackManager::Identity>> ManualPackManager::fingerprints(const fs::path& folder,
                                                                                                   const json& manifest) {
    const json hashes = manifest.value("hashes", json());
    if (!hashes.is_object() || hashes.size() > PACK_MAX_FILES) fail("invalidManifest");
    std::vector<std::pair<std::string, Identity>> out;
    for (const auto& item : hashes.items()) {  // sorted by name
        if (!pack_path_allowed(item.key()) || !hex64(item.value())) fail("invalidManifest");
        const std::optional<Identity> identity = identity_of(contained(folder / item.key()));
        if (!identity) fail("missingFile");
        if (identity->size > PACK_MAX_FILE) fail("invalidManifest");
        out.emplace_back(item.key(), *identity);
    }
    return out;
}

// Notes the state right after an install, whose files were hashed as they were written, so that
// the next intact check can take the quick way. Errors are swallowed because the pack is already
// committed and the install has succeeded.
void ManualPackManager::record_verified(const std::string& locale) {
    try {
        const Selected pack = select(locale);
        VerifiedPack state{pack.folder, pack.manifest_sha256, fingerprints(pack.folder, pack.manifest)};
        std::lock_guard guard(cache_lock_);
        verified_[locale] = std::move(state);
    } catch (const std::exception&) {
        // Verified again at the next intact check.
    }
}

// Installs from a URL. The address is checked even when the pack turns out to be intact, so a bad
// one is reported either way.
json ManualPackManager::install(const json& wanted) {
    check_open();
    check_wanted(wanted);
    const json url = wanted.value("url", json());
    try {
        if (!url.is_string()) fail("invalidUrl");
        safe_url(url.get<std::string>(), "manual");
    } catch (const UpdateError&) {
        fail("invalidUrl");
    }
    json metadata;
    if (intact(wanted["locale"].get<std::string>(), wanted, metadata)) return metadata;

    const fs::path base = root();
    fs::create_directories(base / ".downloads");
    const fs::path file = contained(base / ".downloads" / (random_hex(16) + ".zip"));
    // Deletes the download on every way out, whether by return or exception. The error_code form
    // keeps the destructor from throwing.
    struct Removal {
        fs::path file;
        ~Removal() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } removal{file};
    try {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::uint64_t received = 0;
        TransportRequest request;
        request.url = url.get<std::string>();
        request.purpose = "manual";
        request.redirect_purpose = "manual-redirect";
        request.user_agent = std::string(PACK_USER_AGENT);
        request.socket_timeout_seconds = PACK_SOCKET_SECONDS;
        request.on_head = [](const TransportReply& reply) {
            const auto length = reply.headers.find("content-length");
            if (length == reply.headers.end()) return;
            const std::string& text = length->second;
            // At most 12 digits, and digits only, so std::stoull can neither overflow nor meet a
            // sign. A missing length is accepted, as on_body counts the bytes anyway.
            if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                std::stoull(text) > PACK_MAX_ARCHIVE) {
                fail("invalidArchive");
            }
        };
        request.on_body = [&](std::string_view piece) {
            // Throwing from the callbacks is how close, or a body that grows too large, stops the
            // transfer.
            check_open();
            received += piece.size();
            if (received > PACK_MAX_ARCHIVE) fail("invalidArchive");
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!out) throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
        };
        request.on_tick = [this] { check_open(); };
        transport_->open(request);
        out.close();
        if (!out) throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
        return install_archive(file, wanted);
    } catch (const ManualPackError&) {
        throw;
    } catch (const UpdateError& error) {
        // A redirect outside the allowed sources was not followed.
        if (error.code() == "URL_INVALID") fail("invalidUrl");
        fail("downloadFailed");
    } catch (const std::exception&) {
        fail("downloadFailed");
    }
}

// ---- chunked import ------------------------------------------------------------

json ManualPackManager::import_begin(const json& body) {
    const json wanted = body.value("spec", json());
    check_wanted(wanted);
    const auto bytes = whole(body.value("bytes", json()));
    if (!bytes || *bytes < PACK_MIN_ARCHIVE || *bytes > PACK_MAX_ARCHIVE) fail("invalidArchive");
    const fs::path base = root();
    fs::create_directories(base / ".downloads");
    std::lock_guard guard(imports_lock_);
    // Tested again under the lock, so no import can be added after close has cleared the map.
    if (closed_) fail("cancelled");
    if (imports_.size() >= PACK_OPEN_IMPORTS) fail("installBusy");
    const std::string id = random_hex(16);
    const fs::path file = contained(base / ".downloads" / (id + ".zip"));
    std::ofstream created(file, std::ios::binary | std::ios::trunc);
    if (!created) fail("storageFailed");
    imports_[id] = Import{file, wanted, *bytes, 0};
    return {{"id", id}};
}

json ManualPackManager::import_chunk(const json& body) {
    const json id = body.value("id", json());
    std::lock_guard guard(imports_lock_);
    if (closed_) fail("cancelled");
    // contains comes before the lookup because operator[] on the map would create an entry for an
    // unknown id.
    if (!id.is_string() || !lower_hex(id.get<std::string>(), 32) || !imports_.contains(id.get<std::string>())) fail("invalidSpec");
    Import& import = imports_[id.get<std::string>()];
    const auto offset = whole(body.value("offset", json()));
    const json text = body.value("base64", json());
    // Chunks must arrive in order without gaps. After 1000 bytes the only valid offset is 1000, so
    // a repeated or skipped chunk is refused. The encoded length is limited before any decoding.
    if (!offset || *offset != import.written || !text.is_string() ||
        text.get<std::string>().size() > PACK_CHUNK_BASE64) {
        fail("invalidArchive");
    }
    const auto piece = strict_base64_decode(text.get<std::string>());
    // With 1500 bytes declared and 1000 written, a piece of 500 is accepted and one of 501
    // refused.
    if (!piece || piece->size() > PACK_CHUNK || import.written + piece->size() > import.declared) fail("invalidArchive");
    std::ofstream out(import.file, std::ios::binary | std::ios::app);
    out.write(piece->data(), static_cast<std::streamsize>(piece->size()));
    out.flush();
    // The count moves on only after the flush succeeded, so written never covers bytes whose write
    // is known to have failed.
    if (!out) fail("storageFailed");
    import.written += piece->size();
    return {{"written", import.written}};
}

// Moves an import out of the map under the lock, which makes the caller responsible for its file.
// A second finish or cancel with the same id fails with invalidSpec, and close no longer touches
// the file.
ManualPackManager::Import ManualPackManager::take_import(const json& body) {
    const json id = body.value("id", json());
    std::lock_guard guard(imports_lock_);
    if (closed_) fail("cancelled");
    if (!id.is_string() || !lower_hex(id.get<std::string>(), 32) || !imports_.contains(id.get<std::string>())) fail("invalidSpec");
    Import import = imports_[id.get<std::string>()];
    imports_.erase(id.get<std::string>());
    return import;
}

json ManualPackManager::import_finish(const json& body) {
    const Import import = take_import(body);
    struct Removal {
        fs::path file;
        ~Removal() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } removal{import.file};
    // The file is already due for removal here, so an incomplete import is discarded and must
    // start again from importBegin.
    if (import.written != import.declared) fail("invalidArchive");
    return install_archive(import.file, import.wanted);
}

void ManualPackManager::import_cancel(const json& body) {
    const Import import = take_import(body);
    std::error_code ignored;
    fs::remove(import.file, ignored);
}

// ---- reading --------------------------------------------------------------------

json ManualPackManager::list() {
    const ojson index = read_index();
    json out = json::array();
    static const std::regex directory("packs/(en|ja)/[0-9a-f-]+");
    for (const auto& item : index.items()) {
        const ojson& entry = item.value();
        const ojson metadata = entry.value("metadata", ojson());
        if (!metadata.is_object() || metadata.value("locale", ojson()) != item.key() ||
            !hex64(json::parse(metadata.value("sourceDigest", ojson()).dump()))) {
            fail("invalidManifest");
        }
        const ojson folder = entry.value("directory", ojson());
        if (!folder.is_string() || !std::regex_match(folder.get<std::string>(), directory)) fail("invalidPath");
        out.push_back(json::parse(metadata.dump()));
    }
    return out;
}

// Finds the current pack of a locale and its manifest, checked against the hash in the index. The
// other files are not hashed here; verified_bytes or intact does that.
ManualPackManager::Selected ManualPackManager::select(const std::string& locale) {
    if (!is_locale(json(locale))) fail("invalidSpec");
    const ojson index = read_index();
    if (!index.contains(locale)) fail("missingFile");
    const ojson& entry = index[locale];
    static const std::regex directory("packs/(en|ja)/[0-9a-f-]+");
    const ojson folder_name = entry.value("directory", ojson());
    if (!folder_name.is_string() || !std::regex_match(folder_name.get<std::string>(), directory) ||
        !folder_name.get<std::string>().starts_with("packs/" + locale + "/")) {
        fail("invalidPath");
    }
    Selected out;
    out.folder = contained(root() / folder_name.get<std::string>());
    out.manifest_sha256 = entry.value("manifestSha256", std::string());
    out.manifest = cached_manifest(contained(out.folder / "language-pack.json"), out.manifest_sha256);
    if (!out.manifest.is_object()) fail("invalidManifest");
    const ojson metadata = entry.value("metadata", ojson());
    for (const char* key : {"locale", "version", "sourceDigest", "projectId"}) {
        // The index and the manifest must agree on these fields. A key missing from both reads as
        // null on each side and counts as equal.
        if (json::parse(metadata.value(key, ojson()).dump()) != out.manifest.value(key, json())) fail("incompatible");
    }
    return out;
}

// Returns the parsed manifest from a small cache with the most recently used entry in front. A hit
// needs the same path, file identity and expected hash, so a changed file or index entry leads to
// a new read.
json ManualPackManager::cached_manifest(const fs::path& file, const std::string& sha256) {
    const std::optional<Identity> before = identity_of(file);
    if (!before || before->size > PACK_MAX_MANIFEST) fail("invalidManifest");
    {
        std::lock_guard guard(cache_lock_);
        for (auto it = manifest_cache_.begin(); it != manifest_cache_.end(); ++it) {
            if (it->path == file && it->identity == *before && it->sha256 == sha256) {
                // splice moves the entry to the front without copying it, and the last entries are
                // dropped first when the cache is full.
                manifest_cache_.splice(manifest_cache_.begin(), manifest_cache_, it);
                return manifest_cache_.front().manifest;
            }
        }
    }
    const std::string text = read_whole(file, PACK_MAX_MANIFEST, "invalidManifest");
    // The hash is taken over the very text that is parsed next, so the file cannot change between
    // check and use.
    if (zav_worker::sha256_hex(text) != sha256) fail("hashMismatch");
    json manifest = zav_worker::read_json(text, false);
    if (manifest.is_discarded()) fail("invalidManifest");
    if (identity_of(file) == before) {
        std::lock_guard guard(cache_lock_);
        manifest_cache_.push_front({file, *before, sha256, manifest});
        while (manifest_cache_.size() > PACK_MANIFEST_CACHE) manifest_cache_.pop_back();
    }
    return manifest;
}

// Returns a file's bytes once they match the expected hash. It works like cached_manifest, but its
// cache is limited by total bytes and not by entries.
std::string ManualPackManager::verified_bytes(const fs::path& file, const std::string& sha256) {
    const std::optional<Identity> before = identity_of(file);
    if (!before || before->size > PACK_MAX_FILE) fail("missingFile");
    {
        std::lock_guard guard(cache_lock_);
        for (auto it = read_cache_.begin(); it != read_cache_.end(); ++it) {
            if (it->path == file && it->identity == *before && it->sha256 == sha256) {
                read_cache_.splice(read_cache_.begin(), read_cache_, it);
                return read_cache_.front().bytes;
            }
        }
    }
    std::string bytes = read_whole(file, PACK_MAX_FILE, "missingFile");
    if (zav_worker::sha256_hex(bytes) != sha256) fail("hashMismatch");
    // A file larger than the whole budget is returned but not kept; otherwise the loop below would
    // empty the cache for it.
    if (bytes.size() <= PACK_READ_CACHE_BYTES && identity_of(file) == before) {
        std::lock_guard guard(cache_lock_);
        read_cache_bytes_ += bytes.size();
        read_cache_.push_front({file, *before, sha256, bytes});
        // With a budget of 10 and entries of 6 and 3, adding 4 makes 13. Dropping the 3 at the
        // back gives 10, which is allowed, so the loop stops.
        while (read_cache_bytes_ > PACK_READ_CACHE_BYTES) {
            read_cache_bytes_ -= read_cache_.back().bytes.size();
            read_cache_.pop_back();
        }
    }
    return bytes;
}

// Serves one file of the installed pack. Assets are available only through readAsset and other
// files only through readJson, while the manifest itself is refused to both.
json ManualPackManager::read(const std::string& locale, const std::string& path, bool asset) {
    const bool allowed = pack_path_allowed(path) && path != "language-pack.json" && (asset == path.starts_with("assets/"));
    if (!allowed) fail("invalidPath");
    const Selected pack = select(locale);
    const json& hashes = pack.manifest.contains("hashes") ? pack.manifest["hashes"] : json();
    const json expected = hashes.is_object() ? hashes.value(path, json()) : json();
    // A path that the manifest does not list has no hash to check against, so it is reported as
    // missing even if such a file exists on disk.
    if (!hex64(expected)) fail("missingFile");
    const std::string bytes = verified_bytes(contained(pack.folder / path), expected.get<std::string>());
    if (asset) return {{"mime", mime_of(path)}, {"base64", base64_standard(bytes)}};
    const json value = zav_worker::read_json(bytes, false);
    if (value.is_discarded()) fail("invalidManifest");
    return value;
}

}  // namespace zav_desktop
