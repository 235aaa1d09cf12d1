#include "zav_desktop/update_apply.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <utility>

#include "zav_contracts/json_text.h"
#include "zav_desktop/owned_files.h"
#include "zav_desktop/update_versions.h"

namespace zav_desktop {

namespace fs = std::filesystem;

fs::path plain_path(const fs::path& path, const fs::path& root) {
    // The start-up cache's path guard, with the update's own refusals.
    try {
        return plain(path, root);
    } catch (const StartupCacheError& error) {
        if (std::string_view(error.what()) == PATH_TRAVERSES_LINK) {
            throw UpdateError("APPLY_PATH", "更新目录包含链接，已阻止使用。");
        }
        throw UpdateError("APPLY_PATH", "更新文件位置无效。");
    }
}

std::vector<fs::path> owned_tree(const fs::path& folder, const fs::path& root) {
    std::vector<fs::path> out;
    std::vector<fs::path> stack{plain_path(folder, root)};
    while (!stack.empty()) {
        const fs::path current = stack.back();
        stack.pop_back();
        out.push_back(current);
        if (is_link_or_reparse(current) || !fs::is_directory(current)) continue;
        for (const auto& entry : fs::directory_iterator(current)) stack.push_back(plain_path(entry.path(), root));
    }
    return out;
}

nlohmann::json read_update_json(const fs::path& path, std::uintmax_t limit) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::string text;
    text.resize(limit + 1);
    file.read(text.data(), static_cast<std::streamsize>(limit + 1));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > limit) throw UpdateError("APPLY_METADATA", "更新说明文件超过限制。");
    nlohmann::json value = zav_worker::read_json(text, false);
    if (value.is_discarded()) throw std::invalid_argument("update metadata is not JSON");
    if (!value.is_object()) throw UpdateError("APPLY_METADATA", "更新说明文件无效。");
    return value;
}

}  // namespace zav_desktop

// ---- release folders and portable packages ---------------------------------------

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "zav_contracts/sha256.h"
#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/update_zip.h"
#include "zav_worker/case_fold.h"

namespace zav_desktop {

namespace {

[[noreturn]] void refuse(const char* code, std::string_view message) { throw UpdateError(code, std::string(message)); }

bool lower_hex64(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool reserved_device(std::string part) {
    const auto dot = part.find('.');
    std::string stem = part.substr(0, dot);
    std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

// A file read in pieces, or created new and written; neither is handed to
// a child process, and creation never follows a link.
class PlainFile {
public:
    PlainFile(const PlainFile&) = delete;
    PlainFile& operator=(const PlainFile&) = delete;
    ~PlainFile() { close(); }

    static std::optional<PlainFile> read(const fs::path& path) {
#ifdef _WIN32
        return opened(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
#else
        return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
#endif
    }
    static std::optional<PlainFile> create(const fs::path& path) {
#ifdef _WIN32
        return opened(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
#else
        return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
#endif
    }
    PlainFile(PlainFile&& other) noexcept : handle_(std::exchange(other.handle_, CLOSED)) {}

    // Bytes read into `buffer` (0 at the end); false on a read failure.
    bool read_some(std::string& buffer, std::size_t& got) {
#ifdef _WIN32
        DWORD n = 0;
        if (::ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) == 0) return false;
        got = n;
        return true;
#else
        while (true) {
            const ssize_t n = ::read(handle_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            got = static_cast<std::size_t>(n);
            return true;
        }
#endif
    }
    bool write_all(std::string_view piece) {
        while (!piece.empty()) {
#ifdef _WIN32
            DWORD n = 0;
            const auto want = static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1U << 20));
            if (::WriteFile(handle_, piece.data(), want, &n, nullptr) == 0) return false;
#else
            const ssize_t n = ::write(handle_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
#endif
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Forced to disk and closed.
    bool finish() {
#ifdef _WIN32
        const bool ok = ::FlushFileBuffers(handle_) != 0;
        const bool closed = ::CloseHandle(std::exchange(handle_, CLOSED)) != 0;
#else
        const bool ok = ::fsync(handle_) == 0;
        const bool closed = ::close(std::exchange(handle_, CLOSED)) == 0;
#endif
        return ok && closed;
    }
    void close() {
        if (handle_ == CLOSED) return;
#ifdef _WIN32
        ::CloseHandle(std::exchange(handle_, CLOSED));
#else
        ::close(std::exchange(handle_, CLOSED));
#endif
    }

private:
#ifdef _WIN32
    using Handle = HANDLE;
    static inline const Handle CLOSED = INVALID_HANDLE_VALUE;
#else
    using Handle = int;
    static constexpr Handle CLOSED = -1;
#endif
    explicit PlainFile(Handle handle) : handle_(handle) {}
    static std::optional<PlainFile> opened(Handle handle) {
        if (handle == CLOSED) return std::nullopt;
        return PlainFile(handle);
    }
    Handle handle_;
};

}  // namespace

void verify_bytes(const fs::path& path, const nlohmann::json& size, const nlohmann::json& sha256) {
    if (!(size.is_number_unsigned() || (size.is_number_integer() && size.get<std::int64_t>() >= 0)) || !sha256.is_string() ||
        !lower_hex64(sha256.get<std::string>())) {
        refuse("APPLY_METADATA", "更新校验信息无效。");
    }
    std::optional<PlainFile> file = PlainFile::read(path);
    if (!file) refuse("APPLY_READ", "更新包无法读取，原程序保留。");
    zav_worker::Sha256 digest;
    std::uint64_t total = 0;
    std::string buffer(262'144, '\0');
    while (true) {
        std::size_t n = 0;
        if (!file->read_some(buffer, n)) refuse("APPLY_READ", "更新包无法读取，原程序保留。");
        if (n == 0) break;
        digest.update(buffer.data(), n);
        total += n;
    }
    file->close();
    if (total != size.get<std::uint64_t>()) refuse("APPLY_HASH", "更新包大小已变化。");
    if (digest.hex() != sha256.get<std::string>()) refuse("APPLY_HASH", "更新包摘要已变化。");
}

bool executable_magic(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    char head[2] = {};
    file.read(head, 2);
    return file.gcount() == 2 && head[0] == 'M' && head[1] == 'Z';
}

fs::path release_layout(const fs::path& folder, const std::string& version) {
    const nlohmann::json descriptor = read_update_json(plain_path(folder / "application.json", folder));
    if (descriptor.value("schema", nlohmann::json()) != RELEASE_DESCRIPTOR_SCHEMA ||
        descriptor.value("version", nlohmann::json()) != version || descriptor.value("entry", nlohmann::json()) != APP_EXE) {
        refuse("APPLY_LAYOUT", "更新应用标识或版本与清单不一致。");
    }
    normalize_version(descriptor["version"]);
    const fs::path exe = plain_path(folder / APP_EXE, folder);
    if (!fs::is_regular_file(fs::symlink_status(exe)) || fs::file_size(exe) < 2 || !executable_magic(exe)) {
        refuse("APPLY_LAYOUT", "更新包缺少有效的应用程序。");
    }
    const nlohmann::json layout = descriptor.value("layout", nlohmann::json("onedir/1"));
    if (layout == "onefile/1") {
        const nlohmann::json executable = descriptor.value("executable", nlohmann::json::object());
        if (!executable.is_object()) refuse("APPLY_LAYOUT", "单文件更新缺少程序校验信息。");
        verify_bytes(exe, executable.value("size", nlohmann::json()), executable.value("sha256", nlohmann::json()));
    } else if (layout == "onedir/1") {
        const fs::path runtime = plain_path(folder / "_internal", folder);
        try {
            runtime_bindings(runtime, "win32", "x86_64");
        } catch (const UpdateError&) {
            throw;
        } catch (const std::exception&) {
            refuse("APPLY_LAYOUT", "更新包缺少有效的应用程序。");
        }
    } else {
        refuse("APPLY_LAYOUT", "更新包运行布局不受支持。");
    }
    return exe;
}

ArchiveMembers archive_members(ZipArchive& archive) {
    ArchiveMembers out;
    std::set<std::string> keys;
    std::set<std::string> files;
    std::set<std::string> parents;
    const ZipEntry* descriptor = nullptr;
    for (const auto& entry : archive.entries()) {
        const std::string& name = entry.name;
        // 1.
        if (out.members.size() >= ZIP_MAX_FILES || name.empty() || name.find('\\') != std::string::npos ||
            name.find('\0') != std::string::npos || name.front() == '/' || name.find("//") != std::string::npos) {
            refuse("ZIP_PATH", "更新包路径无效。");
        }
        // 2.
        const bool directory = name.back() == '/';
        const std::string bare = directory ? name.substr(0, name.size() - 1) : name;
        std::vector<std::string> parts;
        for (std::size_t start = 0;;) {
            const auto slash = bare.find('/', start);
            parts.push_back(bare.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        const bool windows_safe = parts.front() == APP_DIR && std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
            return !part.empty() && part != "." && part != ".." && part.back() != ' ' && part.back() != '.' &&
                   std::none_of(part.begin(), part.end(), [](char c) {
                       return static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
                   }) &&
                   !reserved_device(part);
        });
        if (!windows_safe) refuse("ZIP_PATH", "更新包包含非法 Windows 路径。");
        // 3.
        if (name.size() > 1024 || std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.size() > 255; })) {
            refuse("ZIP_PATH", "更新包路径超过限制。");
        }
        // 4.
        const auto folded = zav_worker::case_folded(join(parts));
        if (!folded) refuse("ZIP_PATH", "更新包包含非法 Windows 路径。");
        const std::string key = *folded;
        const std::uint32_t type = (entry.external >> 16) & 0170000;
        if (!keys.insert(key).second || (entry.flags & 1) != 0 || (entry.external & 0x400) != 0 ||
            (type != 0 && type != 0100000 && type != 0040000) || (entry.method != 0 && entry.method != 8)) {
            refuse("ZIP_MEMBER", "更新包存在重复路径、链接或不支持的成员。");
        }
        // 5.
        std::string prefix;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            prefix += (i == 0 ? "" : "/") + *zav_worker::case_folded(parts[i]);
            if (files.contains(prefix)) refuse("ZIP_MEMBER", "更新包文件与目录冲突。");
            parents.insert(prefix);
        }
        if (!directory && parents.contains(key)) refuse("ZIP_MEMBER", "更新包文件与目录冲突。");
        if (!directory) files.insert(key);
        // 6.
        if (entry.size > ZIP_MAX_MEMBER || entry.size > ZIP_MAX_RATIO * std::max<std::uint64_t>(1, entry.compressed)) {
            refuse("ZIP_BUDGET", "更新包展开大小超过安全限制。");
        }
        out.expanded += entry.size;
        if (out.expanded > ZIP_MAX_EXPANDED) refuse("ZIP_BUDGET", "更新包展开总量超过安全限制。");
        if (!directory && key == "corvane/application.json") descriptor = &entry;
        out.members.push_back({&entry, parts, directory});
    }
    if (descriptor == nullptr || !files.contains("corvane/corvane.exe")) refuse("ZIP_LAYOUT", "更新包缺少完整的应用布局。");
    if (descriptor->size > UPDATE_METADATA_LIMIT) refuse("ZIP_LAYOUT", "更新包说明超过限制。");
    std::string text;
    try {
        archive.extract(*descriptor, [&](std::string_view piece) { text.append(piece); }, UPDATE_METADATA_LIMIT);
    } catch (const ZipOverrunError&) {
        refuse("ZIP_LAYOUT", "更新包说明超过限制。");
    }
    const nlohmann::json value = zav_worker::read_json(text, false);
    if (value.is_discarded()) throw std::invalid_argument("application.json is not JSON");
    nlohmann::json layout = value.is_object() ? value.value("layout", nlohmann::json("onedir/1")) : nlohmann::json("onedir/1");
    if (layout == "onedir/1") {
        if (!files.contains("corvane/_internal/desktop-bundle.json")) refuse("ZIP_LAYOUT", "更新包缺少完整的运行文件。");
    } else if (layout != "onefile/1") {
        refuse("ZIP_LAYOUT", "更新包运行布局不受支持。");
    }
    return out;
}

fs::path extract_portable(const fs::path& package, const fs::path& destination_argument, const std::string& version) {
    const fs::path destination = fs::absolute(destination_argument).lexically_normal();
    std::error_code error;
    if (fs::exists(fs::symlink_status(destination, error))) refuse("APPLY_DESTINATION", "新版本目录已经存在，旧版保留。");
    ZipArchive archive(package);
    const ArchiveMembers members = archive_members(archive);
    const fs::space_info volume = fs::space(destination.parent_path(), error);
    if (error || volume.available < members.expanded + FREE_SPACE_MARGIN) {
        refuse("APPLY_SPACE", "新版本目录空间不足，旧版保留。");
    }
    fs::create_directory(destination);
    // A refused member leaves no half-written release: the folder is new and ours.
    try {
    for (const auto& member : members.members) {
        fs::path target = destination;
        for (const auto& part : member.parts) target /= path_from_utf8(part);
        target = plain_path(target, destination);
        if (member.directory) {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        plain_path(target.parent_path(), destination);
        std::optional<PlainFile> file = PlainFile::create(target);
        if (!file) refuse("ZIP_MEMBER", "更新包存在重复路径、链接或不支持的成员。");
        std::uint64_t written = 0;
        try {
            written = archive.extract(*member.entry, [&](std::string_view piece) {
                if (!file->write_all(piece)) throw std::runtime_error("writing " + target.string() + " failed");
            }, member.entry->size);
        } catch (const ZipOverrunError&) {
            refuse("ZIP_BUDGET", "更新包成员超出声明大小。");
        }
        if (!file->finish()) throw std::runtime_error("writing " + target.string() + " failed");
        if (written != member.entry->size) refuse("ZIP_MEMBER", "更新包成员未完整展开。");
    }
        return release_layout(destination / APP_DIR, version);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        throw;
    }
}

}  // namespace zav_desktop
