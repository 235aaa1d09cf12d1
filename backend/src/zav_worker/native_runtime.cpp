/*
 * Gives folders and executables whose paths need an alias a second path inside a new private
 * folder, and removes it again. On Windows a base folder is picked, a private folder is made in
 * it, and a junction there leads to the source; a frozen application falls back to a mirror of
 * hard links or copies when junctions may not be traversed. One process-wide registry under one
 * lock holds the open entries and the shared runtime aliases. What cannot be removed stays
 * registered, so a later close or the exit hook can try again. On other systems paths are passed
 * through, and checked_runtime only checks them.
 */
#include "zav_worker/native_runtime.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
#include <winioctl.h>

#include <array>
#include <vector>

#include "zav_worker/native/windows_rules.h"
#else
#include "zav_worker/io/scratch.h"
#endif

namespace fs = std::filesystem;

namespace zav_worker {

namespace {

struct Alias {
    fs::path source;          // the executable the alias stands for
    fs::path private_parent;  // the zav-rt- folder holding the junction
};

struct Registry {
    // Recursive because close_runtime_entries holds it while it calls each entry's close(), which
    // locks it again. FrozenApplicationEntry's constructor likewise calls close() under it on
    // failure.
    std::recursive_mutex lock;
    std::map<fs::path, Alias> aliases;  // alias executable → its source and folder
    // Each open entry and how to close it.
    std::map<const void*, std::function<void()>> entries;
};

Registry& registry() {
    // Never destroyed: the exit clean-up may run after static destructors.
    static Registry* instance = [] {
        auto* made = new Registry();
        // Registered once, on the first use of the registry.
        std::atexit([] { close_runtime_entries(); });
        return made;
    }();
    return *instance;
}

#ifdef _WIN32

constexpr DWORD REPARSE_POINT_ATTRIBUTE = 0x400;
constexpr std::wstring_view FOLDER_ALIAS_NAME = L"r";
constexpr std::wstring_view DATA_ALIAS_NAME = L"_internal";
constexpr DWORD MOUNT_POINT_TAG = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT

// The caller passes the code in, because clean-up calls made before the throw can overwrite the
// thread's last error. The code stays readable in the exception, and FrozenApplicationEntry tests
// it.
[[noreturn]] void raise_win32(DWORD code, const char* what) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

// Refuses a path when it or a lexical parent is a link or reparse point.
void refuse_reparse(const fs::path& path) {
    for (fs::path item = path; !item.empty();) {
        const DWORD attributes = GetFileAttributesW(item.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            // A part that does not exist is passed over, so a path still to be created can be
            // checked. Any other error refuses the path, since its attributes stay unknown.
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) raise_win32(error, "GetFileAttributesW");
        } else if ((attributes & REPARSE_POINT_ATTRIBUTE) != 0) {
            throw std::invalid_argument("Reparse paths are not allowed");
        }
        fs::path parent = item.parent_path();
        // The parent of a root is the root itself, which would otherwise loop for ever. A relative
        // path ends by becoming empty.
        if (parent == item) break;
        item = std::move(parent);
    }
}

std::wstring random_hex32() {
    std::array<unsigned char, 16> bytes{};
    if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        throw std::runtime_error("no random bytes");
    }
    // Sets the version and variant bits of a random (version 4) UUID: a byte 6 of 0xC7 becomes
    // 0x47 and a byte 8 of 0x05 becomes 0x85. The 13th digit is therefore 4 and the 17th one of 8,
    // 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    for (const unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// The base folders in lookup order: the user's temporary folder, then Temp
// under SystemRoot.
std::vector<std::wstring> alias_bases() {
    std::vector<std::wstring> bases;
    // The first variable that names an existing folder wins. One that is unset, empty or points
    // nowhere passes the turn to the next.
    for (const wchar_t* name : {L"TMPDIR", L"TEMP", L"TMP"}) {
        const wchar_t* value = _wgetenv(name);
        if (value != nullptr && *value != L'\0') {
            std::error_code error;
            if (fs::is_directory(value, error)) {
                bases.emplace_back(fs::absolute(value).wstring());
                break;
            }
        }
    }
    if (bases.empty()) {
        std::array<wchar_t, MAX_PATH + 1> buffer{};
        const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        // Zero means failure, and a length of at least the buffer size is the size needed, not a
        // path that was written.
        if (length > 0 && length < buffer.size()) {
            // Trailing separators go, so "C:\Temp\" becomes "C:\Temp", but three characters are
            // kept: "C:\" without its separator would mean the current folder of that drive.
            std::wstring temp(buffer.data(), length);
            while (temp.size() > 3 && (temp.back() == L'\\' || temp.back() == L'/')) temp.pop_back();
            bases.push_back(temp);
        }
    }
    // Added even when a temporary folder was found, as the second choice for private_parent.
    if (const wchar_t* root = _wgetenv(L"SystemRoot"); root != nullptr && *root != L'\0') {
        bases.push_back((fs::path(root) / L"Temp").wstring());
    }
    return bases;
}

// The access rules are given to CreateDirectoryW itself, so the folder never exists with rights
// inherited from its base. The call fails on an existing name, so the folder returned is always
// new.
fs::path make_private_folder(const fs::path& base) {
    const fs::path folder = base / (std::wstring(native::PRIVATE_FOLDER_PREFIX) + random_hex32());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(native::PRIVATE_FOLDER_SDDL).c_str(),
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
        raise_win32(GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW");
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const BOOL made = CreateDirectoryW(folder.c_str(), &attributes);
    // Read before LocalFree, which may change the last error.
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!made) raise_win32(error, "CreateDirectoryW");
    return folder;
}

// Tries the bases in the order given and returns a folder in the first that works. Why a base
// failed is not reported; only when none is left does one general I/O error go out.
fs::path private_parent(std::vector<std::wstring> bases) {
    for (const std::wstring& base : bases) {
        if (!native::usable_alias_base(base)) continue;
        try {
            refuse_reparse(base);
            return make_private_folder(base);
        } catch (const std::exception&) {
            continue;
        }
    }
    throw std::system_error(std::make_error_code(std::errc::io_error), std::string(native::NO_PRIVATE_FOLDER_MESSAGE));
}

// A mount-point reparse buffer: the target as substitute name (\??\ form)
// and as print name, each followed by a NUL.
std::vector<unsigned char> mount_point_buffer(const std::wstring& target) {
    const std::wstring substitute = L"\\??\\" + target;
    // Lengths count bytes without the NUL. For C:\a the print name has 8 bytes and the substitute
    // name 16, so `path_bytes` is 16 + 2 + 8 + 2 = 28 and the whole buffer 44.
    const auto sub_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
    const auto print_bytes = static_cast<USHORT>(target.size() * sizeof(wchar_t));
    const std::size_t path_bytes = sub_bytes + sizeof(wchar_t) + print_bytes + sizeof(wchar_t);
    constexpr std::size_t HEADER = 8;        // tag, data length, reserved
    constexpr std::size_t MOUNT_HEADER = 8;  // four name offsets and lengths
    std::vector<unsigned char> buffer(HEADER + MOUNT_HEADER + path_bytes, 0);
    const auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buffer.data() + at, &v, sizeof(v)); };
    const DWORD tag = MOUNT_POINT_TAG;
    std::memcpy(buffer.data(), &tag, sizeof(tag));
    // The data length leaves out the first 8 bytes: 36 in the same example.
    put16(4, static_cast<USHORT>(MOUNT_HEADER + path_bytes));
    put16(HEADER + 0, 0);
    put16(HEADER + 2, sub_bytes);
    // Offsets count from the start of the name area, so the print name begins at 18, after 16
    // bytes and a NUL. The NULs themselves come from the zero-filled buffer.
    put16(HEADER + 4, static_cast<USHORT>(sub_bytes + sizeof(wchar_t)));
    put16(HEADER + 6, print_bytes);
    std::memcpy(buffer.data() + HEADER + MOUNT_HEADER, substitute.data(), sub_bytes);
    std::memcpy(buffer.data() + HEADER + MOUNT_HEADER + sub_bytes + sizeof(wchar_t), target.data(), print_bytes);
    return buffer;
}

// Volume and file index of an existing item (following links).
std::pair<DWORD, ULONGLONG> file_identity(const fs::path& path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened. Asking only for
    // attributes and sharing everything lets this work on files in use, and without the
    // open-reparse-point flag a junction leads to its target.
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) raise_win32(GetLastError(), "CreateFileW");
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(handle, &info);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) raise_win32(error, "GetFileInformationByHandle");
    // Volume and index together identify an item, so two paths with equal pairs reach the same
    // file or folder.
    return {info.dwVolumeSerialNumber, (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A junction starts as an empty directory that then receives the reparse data. If a later step
// fails the directory stays, and directory_alias removes it.
void create_junction(const fs::path& junction, const fs::path& target) {
    if (!CreateDirectoryW(junction.c_str(), nullptr)) raise_win32(GetLastError(), "CreateDirectoryW");
    // FILE_FLAG_OPEN_REPARSE_POINT addresses the directory itself and not something it might lead
    // to.
    HANDLE handle = CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) raise_win32(GetLastError(), "CreateFileW");
    std::vector<unsigned char> buffer = mount_point_buffer(target.wstring());
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) raise_win32(error, "DeviceIoControl(FSCTL_SET_REPARSE_POINT)");
}

// Removes a junction (never what it points to) and then its private parent.
void remove_alias_folder(const fs::path& junction, const fs::path& parent) {
    // RemoveDirectoryW on a junction deletes the junction alone. Items already gone are passed
    // over, so the function can be repeated after it failed half-way.
    if (!junction.empty() && GetFileAttributesW(junction.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (!RemoveDirectoryW(junction.c_str())) raise_win32(GetLastError(), "RemoveDirectoryW");
    }
    if (!parent.empty() && GetFileAttributesW(parent.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (!RemoveDirectoryW(parent.c_str())) raise_win32(GetLastError(), "RemoveDirectoryW");
    }
}

// A junction `name` to `source` in a new private folder: the private folder.
fs::path directory_alias(const fs::path& source, std::wstring_view name) {
    refuse_reparse(source);
    std::error_code error;
    if (!fs::is_directory(source, error)) {
        throw fs::filesystem_error("Native directory alias source", source,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (name != FOLDER_ALIAS_NAME && name != DATA_ALIAS_NAME) throw std::invalid_argument("Invalid private directory entry");
    const fs::path parent = private_parent(alias_bases());
    const fs::path junction = parent / std::wstring(name);
    try {
        create_junction(junction, source);
        // Both sides are opened, the junction by following it, so this proves that it leads to the
        // source. If the system forbids the passage, file_identity throws the Win32 code that
        // FrozenApplicationEntry looks for.
        if (file_identity(junction) != file_identity(source)) {
            throw std::runtime_error("Native directory alias target mismatch");
        }
    } catch (...) {
        // A failed clean-up is swallowed, so that the rethrow below still carries the first error.
        try {
            remove_alias_folder(junction, parent);
        } catch (const std::exception&) {
        }
        throw;
    }
    return parent;
}

// The alias itself is not given to refuse_reparse, as it runs through our own junction. Instead
// its folder and its executable must still be the same items as the source's, and one that can no
// longer be opened counts as changed.
void validate_alias(const fs::path& alias, const Alias& entry) {
    refuse_reparse(entry.private_parent);
    refuse_reparse(entry.source);
    try {
        if (file_identity(alias.parent_path()) != file_identity(entry.source.parent_path()) ||
            file_identity(alias) != file_identity(entry.source)) {
            throw std::runtime_error("Native runtime alias target changed");
        }
    } catch (const std::system_error&) {
        throw std::runtime_error("Native runtime alias target changed");
    }
}

constexpr DWORD UNTRUSTED_MOUNT_POINT = 448;  // ERROR_UNTRUSTED_MOUNT_POINT
constexpr std::size_t HASH_BLOCK_BYTES = 1 << 20;

// SHA-256 of a file's bytes (raw digest), through the system's provider.
std::string file_sha256(const fs::path& path) {
    // Sharing only reads keeps writers out while the bytes are hashed.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) raise_win32(GetLastError(), "CreateFileW");
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::string digest(32, '\0');
    bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
              BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    std::vector<unsigned char> block(HASH_BLOCK_BYTES);
    DWORD got = 0;
    while (ok && ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &got, nullptr) && got > 0) {
        ok = BCryptHashData(hash, block.data(), got, 0) == 0;
    }
    ok = ok && BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0) == 0;
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    CloseHandle(file);
    if (!ok) throw std::runtime_error("SHA-256 of a frozen file failed");
    return digest;
}

// A hard link of `source` at `destination`, or a copy verified by SHA-256.
void link_or_copy(const fs::path& source, const fs::path& destination) {
    refuse_reparse(source);
    try {
        // Hard links work only within one volume, so a private folder on another drive leads to
        // the copy below.
        if (CreateHardLinkW(destination.c_str(), source.c_str(), nullptr)) {
            if (file_identity(destination) != file_identity(source)) throw std::runtime_error("Frozen file link differs");
            return;
        }
        // TRUE makes the copy fail rather than overwrite an existing file.
        if (!CopyFileW(source.c_str(), destination.c_str(), TRUE)) raise_win32(GetLastError(), "CopyFileW");
        if (file_sha256(source) != file_sha256(destination)) throw std::runtime_error("Frozen file copy differs");
    } catch (...) {
        // Whatever stands at the destination is deleted on failure, so callers pass a name in a
        // folder they have just made.
        DeleteFileW(destination.c_str());
        throw;
    }
}

struct Mirror {
    fs::path parent;
    fs::path root;
    // Files and folders are each listed in the order they were made, which remove_mirror relies
    // on. `root` is the first folder, while `parent` is kept out of the list.
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
};

// Removes a mirror: files, then folders, in reverse order of creation, then
// its private parent. False when something could not be removed.
bool remove_mirror(const std::vector<fs::path>& files, const std::vector<fs::path>& folders, const fs::path& parent) {
    // Goes on after a failure to remove as much as possible, and counts missing items as removed
    // so that it can be repeated. Deleting a hard link takes away only that name, and the source
    // file stays.
    bool all = true;
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (!DeleteFileW(it->c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) all = false;
    }
    // A folder is listed after the one that contains it, so going backwards empties the inner ones
    // first: root\a\b, root\a, root.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (!RemoveDirectoryW(it->c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) all = false;
    }
    if (!parent.empty() && !RemoveDirectoryW(parent.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) all = false;
    return all;
}

// A private `_internal` copy of `source` made of hard links or verified copies.
Mirror private_mirror(const fs::path& source) {
    refuse_reparse(source);
    std::error_code error;
    if (!fs::is_directory(source, error)) {
        throw fs::filesystem_error("Frozen data folder", source, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    Mirror mirror;
    // The mirror's bases go through bases_shortest_first, whereas directory_alias takes them in
    // the order of alias_bases.
    mirror.parent = private_parent(native::bases_shortest_first(alias_bases()));
    mirror.root = mirror.parent / std::wstring(DATA_ALIAS_NAME);
    try {
        if (!CreateDirectoryW(mirror.root.c_str(), nullptr)) raise_win32(GetLastError(), "CreateDirectoryW");
        mirror.folders.push_back(mirror.root);
        // Pairs of source folder and its counterpart. The counterpart is created before the pair
        // is pushed, so a file always finds its folder there.
        std::vector<std::pair<fs::path, fs::path>> stack{{source, mirror.root}};
        while (!stack.empty()) {
            // Copied by value, since a reference into the stack would dangle after the pop.
            const auto [from, to] = stack.back();
            stack.pop_back();
            WIN32_FIND_DATAW found{};
            HANDLE search = FindFirstFileW((from / L"*").c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) raise_win32(GetLastError(), "FindFirstFileW");
            do {
                const std::wstring name = found.cFileName;
                // In a do-while loop `continue` goes on to the FindNextFileW condition, so the
                // search still moves forward.
                if (name == L"." || name == L"..") continue;
                // A link inside the source is refused, not followed, as it could lead outside the
                // folder. The search handle has no guard, so each throw in this loop closes it
                // first.
                if ((found.dwFileAttributes & REPARSE_POINT_ATTRIBUTE) != 0) {
                    FindClose(search);
                    throw std::invalid_argument("Reparse paths are not allowed");
                }
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    if (!CreateDirectoryW((to / name).c_str(), nullptr)) {
                        const DWORD code = GetLastError();
                        FindClose(search);
                        raise_win32(code, "CreateDirectoryW");
                    }
                    mirror.folders.push_back(to / name);
                    stack.emplace_back(from / name, to / name);
                } else if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DEVICE)) == 0) {
                    try {
                        link_or_copy(from / name, to / name);
                    } catch (...) {
                        FindClose(search);
                        throw;
                    }
                    // Listed only after success, because link_or_copy removes its own destination
                    // when it fails.
                    mirror.files.push_back(to / name);
                } else {
                    FindClose(search);
                    throw std::runtime_error("Unsupported frozen resource type");
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    } catch (...) {
        // The result is not looked at: the first error is what the caller gets.
        remove_mirror(mirror.files, mirror.folders, mirror.parent);
        throw;
    }
    return mirror;
}

#else

void refuse_reparse(const fs::path& path) { io::no_links(path); }

#endif

}  // namespace

// A folder that needs no alias keeps its own path and leaves `owned_` unset, which turns close()
// into a no-op. Otherwise the registry holds this object's address, so the object must stay in
// place until it is closed.
DirectoryEntry::DirectoryEntry(const fs::path& folder) : path_(folder) {
#ifdef _WIN32
    const fs::path absolute = fs::absolute(folder);
    if (!native::folder_needs_alias(absolute.wstring())) return;
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    private_parent_ = directory_alias(absolute, FOLDER_ALIAS_NAME);
    path_ = private_parent_ / std::wstring(FOLDER_ALIAS_NAME);
    owned_ = true;
    reg.entries.emplace(this, [this] { close(); });
#endif
}

void DirectoryEntry::close() noexcept {
    if (!owned_) return;
#ifdef _WIN32
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    try {
        // Takes the junction first and then its folder, which has to be empty to go.
        remove_alias_folder(path_, private_parent_);
    } catch (const std::exception&) {
        return;  // stays in the set for the exit clean-up
    }
    owned_ = false;
    reg.entries.erase(this);
#endif
}

// Builds a private folder with `_internal` and, beside it, the executable under its own file name,
// so the program finds its data next to itself. `_internal` is a junction, or a mirror where
// junctions are forbidden. Any failure undoes what was built and rethrows.
FrozenApplicationEntry::FrozenApplicationEntry(const fs::path& executable) : path_(executable) {
#ifdef _WIN32
    const fs::path absolute = fs::absolute(executable);
    if (!native::executable_needs_alias(absolute.wstring())) return;
    refuse_reparse(absolute);
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    try {
        try {
            private_parent_ = directory_alias(absolute.parent_path() / std::wstring(DATA_ALIAS_NAME), DATA_ALIAS_NAME);
            link_ = private_parent_ / std::wstring(DATA_ALIAS_NAME);
        } catch (const std::system_error& error) {
            // A redirection guard that forbids traversing junctions.
            if (error.code().value() != static_cast<int>(UNTRUSTED_MOUNT_POINT)) throw;
            // `link_` stays empty on this path, and that is how close() knows to remove a mirror
            // and not a junction.
            Mirror made = private_mirror(absolute.parent_path() / std::wstring(DATA_ALIAS_NAME));
            private_parent_ = made.parent;
            mirror_ = made.root;
            mirrored_files_ = std::move(made.files);
            mirrored_folders_ = std::move(made.folders);
        }
        // Set before the executable is linked, because close() does nothing without it and the
        // handler below relies on close() to remove the folder.
        owned_ = true;
        // The executable itself never sits behind a junction: its loader
        // resolves its own path before it finds its runtime.
        const fs::path linked = private_parent_ / absolute.filename();
        link_or_copy(absolute, linked);
        path_ = linked;
        reg.entries.emplace(this, [this] { close(); });
    } catch (...) {
        // close() deletes the file at `path_`, which may still be the original executable at this
        // point. Pointing it at the private name first keeps the original from being deleted.
        path_ = private_parent_ / absolute.filename();
        close();
        path_ = executable;
        throw;
    }
#endif
}

void FrozenApplicationEntry::close() noexcept {
    if (!owned_) return;
#ifdef _WIN32
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    // The executable, then `_internal`, then the private folder, which must be empty by then. Each
    // early return leaves `owned_` and the registration, so a later call takes up what is left.
    if (GetFileAttributesW(path_.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileW(path_.c_str())) return;
    if (!link_.empty()) {
        try {
            remove_alias_folder(link_, private_parent_);
        } catch (const std::exception&) {
            return;
        }
    } else if (!remove_mirror(mirrored_files_, mirrored_folders_, private_parent_)) {
        return;
    }
    owned_ = false;
    // From here on the entry has no path, unlike a closed DirectoryEntry, which keeps its old one.
    path_.clear();
    link_.clear();
    mirror_.clear();
    mirrored_files_.clear();
    mirrored_folders_.clear();
    reg.entries.erase(this);
#endif
}

// Puts a junction to the executable's whole folder in a private folder and returns the path
// through it, ending in `r` and the file name. The alias is shared by later calls for the same
// source and lasts until close_runtime_entries.
fs::path runtime_entry(const fs::path& executable) {
#ifdef _WIN32
    const fs::path absolute = fs::absolute(executable);
    if (!native::executable_needs_alias(absolute.wstring())) return executable;
    refuse_reparse(absolute);
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    for (const auto& [alias, entry] : reg.aliases) {
        if (entry.source == absolute) {
            // Checked again on each reuse, since the source may have been replaced since the alias
            // was made. A mismatch throws and does not make a new alias.
            validate_alias(alias, entry);
            return alias;
        }
    }
    const fs::path parent = directory_alias(absolute.parent_path(), FOLDER_ALIAS_NAME);
    const fs::path alias = parent / std::wstring(FOLDER_ALIAS_NAME) / absolute.filename();
    reg.aliases.emplace(alias, Alias{absolute, parent});
    return alias;
#else
    return executable;
#endif
}

fs::path checked_runtime(const fs::path& executable) {
    const fs::path absolute = fs::absolute(executable);
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    const auto found = reg.aliases.find(absolute);
    if (found == reg.aliases.end()) {
        // A path that is not a known alias may not contain links. A known one does contain our
        // junction and would fail this test, so it is checked by file identity below.
        refuse_reparse(absolute);
        return absolute;
    }
#ifdef _WIN32
    validate_alias(found->first, found->second);
#endif
    return absolute;
}

void close_runtime_entries() noexcept {
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    // Looping over a copy keeps the iterator valid, and also the function object being run, while
    // close() erases the registered one.
    const auto entries = reg.entries;  // closing an entry leaves the set
    for (const auto& [entry, close] : entries) close();
#ifdef _WIN32
    for (auto it = reg.aliases.begin(); it != reg.aliases.end();) {
        try {
            // Rebuilds the junction's path from the name runtime_entry gave it. An alias that
            // cannot be removed stays in the map and the loop goes on with the next.
            remove_alias_folder(it->second.private_parent / std::wstring(FOLDER_ALIAS_NAME), it->second.private_parent);
            it = reg.aliases.erase(it);
        } catch (const std::exception&) {
            ++it;
        }
    }
#endif
}

// Includes aliases whose removal failed.
std::size_t registered_runtime_aliases() {
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    return reg.aliases.size();
}

// Counts entries until their close() succeeds. Paths that needed no alias were never registered.
std::size_t open_runtime_entries() {
    auto& reg = registry();
    std::lock_guard guard(reg.lock);
    return reg.entries.size();
}

}  // namespace zav_worker
