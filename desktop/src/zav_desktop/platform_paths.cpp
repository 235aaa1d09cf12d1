#include "zav_desktop/platform_paths.h"

#include "zav_desktop/owned_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cctype>
#include <cstdlib>

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

constexpr std::string_view PRODUCT_FOLDER = "Corvane";
constexpr std::string_view VERSION_FOLDER = "v3";
constexpr std::string_view WINDOWS_STORAGE_FOLDER = "Corvane-v3";
constexpr std::string_view WINDOWS_STORAGE_SUBFOLDER = "workbench";

std::optional<std::string> lookup(const Environment& environment, const std::string& name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// Windows paths are built as text with backslashes so that the result reads
// as Windows would write it on any machine.
std::string windows_join(std::string base, std::string_view part) {
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    base += part;
    return base;
}

std::string windows_base(const Environment& environment, const fs::path& home) {
    const auto local = lookup(environment, "LOCALAPPDATA");
    if (local && is_absolute_path_on(PLATFORM_WINDOWS, *local)) return *local;
    return windows_join(windows_join(home.string(), "AppData"), "Local");
}

}  // namespace

std::string running_platform() {
#if defined(_WIN32)
    return std::string(PLATFORM_WINDOWS);
#elif defined(__APPLE__)
    return std::string(PLATFORM_MACOS);
#elif defined(__linux__)
    return std::string(PLATFORM_LINUX);
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

Environment process_environment() {
    Environment environment;
#ifdef _WIN32
    // The process's own block, as UTF-8 (the narrow copy would be in the
    // system's code page).
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return environment;
    for (const wchar_t* item = block; *item != L'\0'; item += std::wcslen(item) + 1) {
        const int wide = static_cast<int>(std::wcslen(item));
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, item, wide, nullptr, 0, nullptr, nullptr);
        std::string entry(static_cast<std::size_t>(size), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, item, wide, entry.data(), size, nullptr, nullptr);
        // "=C:=C:\\" and the like name the per-drive folders, no variable.
        const auto equals = entry.find('=', 1);
        if (entry.empty() || entry.front() == '=' || equals == std::string::npos) continue;
        environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    ::FreeEnvironmentStringsW(block);
    return environment;
#else
    for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
        const std::string_view entry(*item);
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        environment.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    }
    return environment;
#endif
}

fs::path home_folder() {
#ifdef _WIN32
    if (const wchar_t* home = ::_wgetenv(L"USERPROFILE"); home != nullptr && *home != L'\0') return home;
    throw std::runtime_error("The home folder is unknown");
#else
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    throw std::runtime_error("The home folder is unknown");
#endif
}

std::optional<std::string> system_country() {
#ifdef _WIN32
    wchar_t name[8] = {};
    if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SISO3166CTRYNAME, name, 8) == 0) return std::nullopt;
    std::string country;
    for (const wchar_t* c = name; *c != L'\0'; ++c) {
        const wchar_t upper = (*c >= L'a' && *c <= L'z') ? static_cast<wchar_t>(*c - L'a' + L'A') : *c;
        if (upper < L'A' || upper > L'Z') return std::nullopt;
        country.push_back(static_cast<char>(upper));
    }
    if (country.size() != 2) return std::nullopt;
    return country;
#else
    return std::nullopt;
#endif
}

bool is_absolute_path_on(std::string_view platform, std::string_view text) {
    if (platform != PLATFORM_WINDOWS) return !text.empty() && text.front() == '/';
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
        separator(text[2])) {
        return true;
    }
    return text.size() >= 2 && separator(text[0]) && separator(text[1]);
}

fs::path user_data_root(std::optional<std::string> platform, std::optional<Environment> environment,
                        std::optional<fs::path> home) {
    const std::string name = platform ? *platform : running_platform();
    const Environment env = environment ? *environment : process_environment();
    // The home folder is looked up only where a rule needs it.
    const auto home_path = [&] { return home ? *home : home_folder(); };
    if (name == PLATFORM_WINDOWS) {
        return path_from_utf8(windows_join(windows_join(windows_base(env, home_path()), PRODUCT_FOLDER), VERSION_FOLDER));
    }
    fs::path base;
    if (name == PLATFORM_MACOS) {
        base = home_path() / "Library" / "Application Support";
    } else if (name == PLATFORM_LINUX) {
        const auto data_home = lookup(env, "XDG_DATA_HOME");
        base = data_home && is_absolute_path_on(PLATFORM_LINUX, *data_home) ? fs::path(*data_home)
                                                                            : home_path() / ".local" / "share";
    } else {
        throw std::runtime_error(std::string(UNSUPPORTED_DESKTOP_PLATFORM));
    }
    return base / PRODUCT_FOLDER / VERSION_FOLDER;
}

fs::path windows_workbench_storage(std::optional<Environment> environment, std::optional<fs::path> home) {
    const Environment env = environment ? *environment : process_environment();
    const fs::path home_path = home ? *home : home_folder();
    return windows_join(windows_join(windows_base(env, home_path), WINDOWS_STORAGE_FOLDER), WINDOWS_STORAGE_SUBFOLDER);
}

}  // namespace zav_desktop
