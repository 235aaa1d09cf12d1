#include "zav_worker/mfa/components.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include "zav_worker/case_fold.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_worker::mfa {

namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr std::size_t VERSION_SUFFIX_HEX = 16;
constexpr std::size_t REJECTED_SUFFIX_HEX = 8;
constexpr std::string_view PART_SUFFIX = ".part";
constexpr std::string_view REJECTED_INFIX = ".rejected-";
constexpr std::uint32_t UNIX_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_REGULAR = 0100000;
constexpr std::uint32_t UNIX_DIRECTORY = 0040000;
constexpr std::uint32_t UNIX_EXECUTE_BITS = 0111;

[[noreturn]] void refuse(std::string_view code) { throw ComponentError(std::string(code)); }

std::string random_hex(std::size_t digits) {
    const std::string uuid = random_uuid();
    std::string hex;
    for (const char c : uuid) {
        if (c != '-') hex.push_back(c);
    }
    return hex.substr(0, digits);
}

bool is_sha256(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return HEX_DIGITS.find(c) != std::string_view::npos; });
}

// A whole number of 0 or more (never a truth value or a float).
std::optional<std::uint64_t> whole(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

bool is_component_id(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= MAX_COMPONENT_ID_LENGTH &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

bool non_empty(const json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool reserved_device(std::string_view part) {
    const std::string base = lower_ascii(std::string(part.substr(0, part.find('.'))));
    if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
    return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9';
}

// A descriptor closed on every path.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void close_checked(const fs::path& path) {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throw fs::filesystem_error("close", path, std::error_code(errno, std::generic_category()));
    }

private:
    int fd_;
};

void write_fully(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("write", path, std::error_code(errno, std::generic_category()));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::uint64_t available_bytes(const fs::path& folder) { return fs::space(folder).available; }

// Moves a part file aside under a new rejected name.
void reject_part(const fs::path& part) {
    fs::path rejected = part;
    rejected += std::string(REJECTED_INFIX) + random_hex(REJECTED_SUFFIX_HEX);
    fs::rename(part, rejected);
}

// Removes all but the `keep` newest of `items` (by modification time).
void keep_newest(std::vector<fs::path> items, std::size_t keep) {
    if (items.size() <= keep) return;
    std::vector<std::pair<fs::file_time_type, fs::path>> dated;
    for (auto& item : items) {
        std::error_code error;
        const auto when = fs::last_write_time(item, error);
        if (!error) dated.emplace_back(when, std::move(item));
    }
    std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = keep; i < dated.size(); ++i) {
        std::error_code ignored;
        fs::remove_all(dated[i].second, ignored);
    }
}

struct FileRecord {
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct ZipArchive {
    zip_t* handle = nullptr;
    ~ZipArchive() {
        if (handle != nullptr) zip_discard(handle);
    }
};

struct ZipFile {
    zip_file_t* handle = nullptr;
    ~ZipFile() {
        if (handle != nullptr) zip_fclose(handle);
    }
};

}  // namespace

std::string digest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("digest", path, std::make_error_code(std::errc::no_such_file_or_directory));
    Sha256 hash;
    std::vector<char> block(DIGEST_BLOCK_BYTES);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        hash.update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw fs::filesystem_error("digest", path, std::make_error_code(std::errc::io_error));
    return hash.hex();
}

std::string safe_name(std::string_view name) {
    constexpr std::string_view code = "m11_unsafe_path";
    if (name.empty() || name.size() > MAX_SAFE_NAME_LENGTH) refuse(code);
    if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) refuse(code);
    if (name.front() == '/') refuse(code);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? name.npos : end - start);
        if (part.empty() || part == "." || part == "..") refuse(code);
        if (part.back() == ' ' || part.back() == '.') refuse(code);
        if (std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) {
            refuse(code);
        }
        if (reserved_device(part)) refuse(code);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string(name);
}

fs::path no_links(const fs::path& path) {
    const fs::path absolute = fs::absolute(path);
    for (fs::path item = absolute; !item.empty();) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(item, error);
        if (status.type() == fs::file_type::symlink) refuse("m11_component_link");
        if (error && status.type() != fs::file_type::not_found) {
            throw fs::filesystem_error("no_links", item, error);
        }
        fs::path parent = item.parent_path();
        if (parent == item) break;
        item = std::move(parent);
    }
    return absolute;
}

void atomic_json(const fs::path& path, const json& value) {
    const fs::path target = no_links(path);
    fs::create_directories(target.parent_path());
    fs::path next = target;
    next += "." + random_hex(32) + std::string(PART_SUFFIX);
    const std::string text = value.dump(2, ' ', false) + "\n";
    {
        Fd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0) throw fs::filesystem_error("atomic_json", next, std::error_code(errno, std::generic_category()));
        try {
            write_fully(fd.get(), text.data(), text.size(), next);
            if (::fsync(fd.get()) != 0) {
                throw fs::filesystem_error("fsync", next, std::error_code(errno, std::generic_category()));
            }
            fd.close_checked(next);
        } catch (...) {
            std::error_code ignored;
            fs::remove(next, ignored);
            throw;
        }
    }
    fs::rename(next, target);
}

fs::path default_root() {
    fs::path base;
    if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') {
        base = local;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr ? home : "") / ".local" / "share";
    }
    return base / "Corvane" / "v3" / "components" / "mfa";
}

// Text that is not UTF-8 is compared as it stands.
std::string case_fold(std::string_view utf8) {
    return case_folded(utf8).value_or(std::string(utf8));
}

HostPlatform HostPlatform::current() {
    HostPlatform host;
#ifdef _WIN32
    host.platform = "windows";
#else
    host.platform = "linux";
#endif
    utsname name{};
    std::string machine = ::uname(&name) == 0 ? lower_ascii(name.machine) : std::string();
    if (machine == "amd64") machine = "x86_64";
    host.arch = machine;
    return host;
}

ComponentManager::ComponentManager(std::optional<fs::path> root, ComponentKind kind, DownloadSettings download,
                                   HostPlatform host)
    : root_(no_links(root.value_or(default_root()))),
      kind_(std::move(kind)),
      download_(std::move(download)),
      host_(std::move(host)) {}

fs::path ComponentManager::import_archive(const fs::path& archive, const json& manifest, const SelfTest& self_test,
                                          const Progress& progress) {
    // 1. The manifest's identity.
    if (!manifest.is_object()) refuse("m11_manifest_invalid");
    const auto member = [&](std::string_view key) -> const json& {
        static const json absent;
        const auto found = manifest.find(std::string(key));
        return found == manifest.end() ? absent : *found;
    };
    if (member("schema") != kind_.schema || !is_component_id(member("id"))) refuse("m11_manifest_invalid");
    if (member("platform") != host_.platform || member("arch") != host_.arch) refuse("m11_platform_mismatch");
    if (member(kind_.version_field) != kind_.version || !non_empty(member("source")) ||
        !member("dependencies").is_array()) {
        refuse("m11_manifest_invalid");
    }
    // 2. The archive itself.
    const fs::path archive_path = no_links(archive);
    const auto size = whole(member("download_bytes"));
    if (!size || fs::file_size(archive_path) != *size || !is_sha256(member("sha256")) ||
        digest(archive_path) != member("sha256").get<std::string>()) {
        refuse("m11_archive_hash_mismatch");
    }
    // 3-4. The file records and their budget.
    const json& files = member("files");
    if (!files.is_array()) refuse("m11_manifest_invalid");
    std::vector<FileRecord> records;
    std::map<std::string, std::size_t> by_folded;
    std::uint64_t total = 0;
    for (const json& record : files) {
        if (!record.is_object()) refuse("m11_manifest_invalid");
        if (!record.contains("path") || !record["path"].is_string()) refuse("m11_unsafe_path");
        FileRecord item;
        item.path = safe_name(record["path"].get<std::string>());
        const auto bytes = record.contains("bytes") ? whole(record["bytes"]) : std::nullopt;
        if (!bytes || !record.contains("sha256") || !is_sha256(record["sha256"])) refuse("m11_manifest_invalid");
        if (!by_folded.emplace(case_fold(item.path), records.size()).second) refuse("m11_manifest_invalid");
        item.bytes = *bytes;
        item.sha256 = record["sha256"].get<std::string>();
        total += item.bytes;
        if (total > MAX_INSTALLED_BYTES) refuse("m11_component_budget");
        records.push_back(std::move(item));
    }
    const auto installed = whole(member("installed_bytes"));
    if (records.empty() || records.size() > MAX_COMPONENT_FILES || !installed || *installed != total) {
        refuse("m11_component_budget");
    }
    // 5. Room for it.
    fs::create_directories(root_);
    if (available_bytes(root_) < total + INSTALL_SPARE_BYTES) refuse("m11_component_disk_full");
    // 6-7. The new version folder.
    const fs::path versions = root_ / "versions";
    const fs::path folder = versions / (kind_.prefix + "-" + random_hex(VERSION_SUFFIX_HEX));
#ifdef _WIN32
    for (const FileRecord& item : records) {
        const std::string lower = lower_ascii(item.path);
        const bool binary = lower.ends_with(".pyd") || lower.ends_with(".dll") || lower.ends_with(".exe");
        if (binary && (folder / fs::path(item.path)).wstring().size() >= MAX_WINDOWS_BINARY_PATH) {
            refuse("m11_install_path_too_long");
        }
    }
#endif
    no_links(folder);
    fs::create_directories(versions);
    if (!fs::create_directory(folder)) {
        throw fs::filesystem_error("import_archive", folder, std::make_error_code(std::errc::file_exists));
    }
    try {
        // 8. The archive's directory, all of it before any byte is extracted.
        ZipArchive zip;
        int zip_error = 0;
        zip.handle = zip_open(archive_path.c_str(), ZIP_RDONLY, &zip_error);
        if (zip.handle == nullptr) refuse("m11_unsafe_archive");
        const zip_int64_t entries = zip_get_num_entries(zip.handle, 0);
        std::vector<std::pair<zip_uint64_t, std::size_t>> to_extract;  // entry index, record
        std::set<std::string> seen;
        for (zip_int64_t index = 0; index < entries; ++index) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(zip.handle, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
                (stat.valid & ZIP_STAT_NAME) == 0) {
                refuse("m11_unsafe_archive");
            }
            std::string name = stat.name;
            const bool is_dir_name = !name.empty() && name.back() == '/';
            if (is_dir_name) name.pop_back();
            safe_name(name);
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            zip_file_get_external_attributes(zip.handle, static_cast<zip_uint64_t>(index), 0, &opsys, &attributes);
            const std::uint32_t mode = opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
            const std::uint32_t type = mode & UNIX_TYPE_MASK;
            if ((type != 0 && type != UNIX_REGULAR && type != UNIX_DIRECTORY) ||
                ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE)) {
                refuse("m11_unsafe_archive");
            }
            if (is_dir_name || type == UNIX_DIRECTORY) continue;
            const std::string folded = case_fold(name);
            const auto record = by_folded.find(folded);
            if (!seen.insert(folded).second || record == by_folded.end() || records[record->second].path != name ||
                (stat.valid & ZIP_STAT_SIZE) == 0 || stat.size != records[record->second].bytes) {
                refuse("m11_archive_manifest_mismatch");
            }
            to_extract.emplace_back(static_cast<zip_uint64_t>(index), record->second);
        }
        if (to_extract.size() != records.size()) refuse("m11_archive_manifest_mismatch");

        // 9. Extraction, in archive order, counted and hashed.
        std::vector<char> block(DIGEST_BLOCK_BYTES);
        std::uint64_t done = 0;
        for (const auto& [index, which] : to_extract) {
            const FileRecord& record = records[which];
            const fs::path target = folder / fs::path(record.path);
            fs::create_directories(target.parent_path());
            ZipFile entry;
            entry.handle = zip_fopen_index(zip.handle, index, 0);
            if (entry.handle == nullptr) refuse("m11_unsafe_archive");
            Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (out.get() < 0) throw fs::filesystem_error("extract", target, std::error_code(errno, std::generic_category()));
            Sha256 hash;
            std::uint64_t count = 0;
            for (;;) {
                const zip_int64_t got = zip_fread(entry.handle, block.data(), block.size());
                if (got < 0) refuse("m11_file_hash_mismatch");
                if (got == 0) break;
                count += static_cast<std::uint64_t>(got);
                if (count > record.bytes) refuse("m11_component_budget");
                hash.update(block.data(), static_cast<std::size_t>(got));
                write_fully(out.get(), block.data(), static_cast<std::size_t>(got), target);
            }
            out.close_checked(target);
            if (count != record.bytes || hash.hex() != record.sha256) refuse("m11_file_hash_mismatch");
#ifndef _WIN32
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            zip_file_get_external_attributes(zip.handle, index, 0, &opsys, &attributes);
            if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & UNIX_EXECUTE_BITS) != 0) {
                fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
            }
#endif
            done += count;
            if (progress) progress(done, total);
        }

        // 10. The caller's self-test.
        const json receipt = self_test(folder);
        if (!receipt.is_object() || !receipt.contains("success") || receipt["success"] != json(true)) {
            refuse("m11_self_test_failed");
        }
        // 11. The records.
        atomic_json(folder / std::string(COMPONENT_RECORD), json{{"manifest", manifest}, {"receipt", receipt}});
        atomic_json(root_ / std::string(CURRENT_RECORD),
                    json{{"id", member("id")}, {"path", folder.string()}, {"receipt", receipt}});
    } catch (...) {
        prune_failed_installs(folder);
        throw;
    }
    prune_failed_installs(folder);
    return folder;
}

void ComponentManager::prune_failed_installs(const fs::path& keep) const {
    // A version folder without its record is a failed install; the newest few
    // are kept for diagnosis, the one just made always.
    const fs::path versions = root_ / "versions";
    std::error_code error;
    if (!fs::is_directory(versions, error)) return;
    std::vector<fs::path> failed;
    for (const auto& item : fs::directory_iterator(versions, error)) {
        if (item.path() == keep || !item.is_directory(error)) continue;
        if (!item.path().filename().string().starts_with(kind_.prefix + "-")) continue;
        if (fs::exists(item.path() / std::string(COMPONENT_RECORD), error)) continue;
        failed.push_back(item.path());
    }
    keep_newest(std::move(failed), fs::exists(keep / std::string(COMPONENT_RECORD), error) ? KEPT_FAILED_INSTALLS
                                                                                            : KEPT_FAILED_INSTALLS - 1);
}

void ComponentManager::prune_rejected_parts(const fs::path& downloads) const {
    std::error_code error;
    std::vector<fs::path> rejected;
    for (const auto& item : fs::directory_iterator(downloads, error)) {
        if (item.path().filename().string().find(REJECTED_INFIX) != std::string::npos) rejected.push_back(item.path());
    }
    keep_newest(std::move(rejected), KEPT_REJECTED_PARTS);
}

namespace {

struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
    std::optional<std::string> part(CURLUPart which) const {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    }
};

struct Transfer {
    int fd = -1;
    fs::path part;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t received = 0;  // total on disk
    const Progress* progress = nullptr;
    long status = 0;
    std::string content_range;
    bool checked = false;
    std::string failure;  // an m11_ code that stopped the transfer
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("HTTP/")) {
        // A new response (after an interim one): its status and no range yet.
        transfer.content_range.clear();
        const auto space = line.find(' ');
        transfer.status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        if (lower_ascii(line.substr(0, colon)) == "content-range") {
            std::size_t start = colon + 1;
            while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
            transfer.content_range = line.substr(start);
        }
    }
    return size * count;
}

// The status rules, applied once the response's headers are complete.
std::string status_failure(const Transfer& transfer) {
    if (transfer.status >= 300 && transfer.status < 400) return "m11_download_redirect_rejected";
    if (transfer.status != http_status::OK && transfer.status != http_status::PARTIAL_CONTENT) return "m11_download_failed";
    if (transfer.offset > 0) {
        const std::string expected = "bytes " + std::to_string(transfer.offset) + "-" +
                                     std::to_string(transfer.size - 1) + "/" + std::to_string(transfer.size);
        if (transfer.status != http_status::PARTIAL_CONTENT || transfer.content_range != expected) {
            return "m11_download_resume_rejected";
        }
    }
    return {};
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer.checked) {
        transfer.checked = true;
        transfer.failure = status_failure(transfer);
        if (!transfer.failure.empty()) return 0;
    }
    std::size_t offset = 0;
    while (offset < length) {
        // Never more than one byte past the remaining length.
        const std::uint64_t room = transfer.size - std::min(transfer.received, transfer.size) + 1;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>({length - offset, DOWNLOAD_READ_BYTES, room}));
        write_fully(transfer.fd, data + offset, take, transfer.part);
        transfer.received += take;
        offset += take;
        if (transfer.received > transfer.size) {
            transfer.failure = "m11_download_size_mismatch";
            return 0;
        }
        if (transfer.progress != nullptr && *transfer.progress) (*transfer.progress)(transfer.received, transfer.size);
    }
    return length;
}

}  // namespace

fs::path ComponentManager::download(const json& manifest, const Progress& progress) {
    if (!manifest.is_object()) refuse("m11_manifest_invalid");
    // 1-2. The address: plain HTTPS on the trusted host.
    const auto url = manifest.find("url");
    if (url == manifest.end() || url->is_null()) refuse("m11_download_not_published");
    if (!url->is_string()) refuse("m11_download_source_rejected");
    const auto trusted = manifest.find("trusted_host");
    {
        CurlUrl parsed;
        if (parsed.handle == nullptr ||
            curl_url_set(parsed.handle, CURLUPART_URL, url->get<std::string>().c_str(), 0) != CURLUE_OK) {
            refuse("m11_download_source_rejected");
        }
        const auto scheme = parsed.part(CURLUPART_SCHEME);
        const auto host = parsed.part(CURLUPART_HOST);
        const auto path = parsed.part(CURLUPART_PATH);
        if (!scheme || lower_ascii(*scheme) != "https" || parsed.part(CURLUPART_USER) ||
            parsed.part(CURLUPART_PASSWORD) || parsed.part(CURLUPART_QUERY) || parsed.part(CURLUPART_FRAGMENT) ||
            trusted == manifest.end() || !trusted->is_string() || !host || *host != trusted->get<std::string>() ||
            lower_ascii(path.value_or("")).find("latest") != std::string::npos) {
            refuse("m11_download_source_rejected");
        }
    }
    // 3. What to expect.
    std::uint64_t expected = 0;
    if (manifest.contains("download_bytes")) expected = whole(manifest["download_bytes"]).value_or(0);
    if (!manifest.contains("sha256") || !is_sha256(manifest["sha256"]) || expected < 1 ||
        expected > MAX_DOWNLOAD_BYTES) {
        refuse("m11_manifest_invalid");
    }
    const std::string sha = manifest["sha256"].get<std::string>();
    // 4. The part file and where it stands.
    const fs::path downloads = no_links(root_ / "downloads");
    fs::create_directories(downloads);
    const fs::path part = no_links(downloads / (sha + std::string(PART_SUFFIX)));
    std::error_code error;
    const std::uint64_t offset = fs::exists(part, error) ? fs::file_size(part) : 0;
    // 5. Room for the rest and the install after it.
    const std::uint64_t installed =
        manifest.contains("installed_bytes") ? whole(manifest["installed_bytes"]).value_or(0) : 0;
    const std::uint64_t missing = offset < expected ? expected - offset : 0;
    if (available_bytes(downloads) < missing + installed + DOWNLOAD_SPARE_BYTES) refuse("m11_component_disk_full");
    // 6. A part longer than the archive starts over.
    if (offset > expected) {
        reject_part(part);
        prune_rejected_parts(downloads);
        refuse("m11_download_size_mismatch");
    }
    // 7.
    if (progress) progress(offset, expected);
    // 8. The rest over a verified TLS connection, without redirects.
    if (offset < expected) {
        Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (fd.get() < 0) throw fs::filesystem_error("download", part, std::error_code(errno, std::generic_category()));
        Transfer transfer;
        transfer.fd = fd.get();
        transfer.part = part;
        transfer.offset = offset;
        transfer.size = expected;
        transfer.received = offset;
        transfer.progress = &progress;

        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) throw DownloadError("libcurl unavailable");
        const std::string range = std::to_string(offset) + "-";
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(nullptr, "Accept-Encoding: identity"), curl_slist_free_all);
        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, url->get<std::string>().c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (download_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, download_.ca_file->c_str());
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        // Time-outs for connecting and for a stalled transfer, not for the
        // whole of a long one.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, DOWNLOAD_TIMEOUT_SECONDS);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, DOWNLOAD_TIMEOUT_SECONDS);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        const CURLcode result = curl_easy_perform(h);
        const auto refuse_transfer = [&](const std::string& code) {
            if (code == "m11_download_failed") throw DownloadRefused(code, transfer.status);
            refuse(code);
        };
        if (!transfer.failure.empty()) refuse_transfer(transfer.failure);
        // A body cut short keeps what arrived for the next attempt to resume.
        if (result == CURLE_PARTIAL_FILE) refuse("m11_download_incomplete");
        if (result != CURLE_OK) throw DownloadError(curl_easy_strerror(result));
        if (!transfer.checked) {
            transfer.checked = true;  // a response without a body
            if (const std::string failure = status_failure(transfer); !failure.empty()) refuse_transfer(failure);
        }
        if (::fsync(fd.get()) != 0) {
            throw fs::filesystem_error("fsync", part, std::error_code(errno, std::generic_category()));
        }
        fd.close_checked(part);
    }
    // 9-10. Whole and right.
    if (fs::file_size(part) != expected) refuse("m11_download_incomplete");
    if (digest(part) != sha) {
        reject_part(part);
        prune_rejected_parts(downloads);
        refuse("m11_archive_hash_mismatch");
    }
    return part;
}

}  // namespace zav_worker::mfa
