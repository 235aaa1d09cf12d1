// The whole update hand-over under Wine: the real staging, request, closed
// mark, helper role and extraction of a portable package, over the real
// process part. The program plays every role itself:
//   wine_update_helper_test <package.zip>        the tests (the package holds this program as Corvane/Corvane.exe)
//   Corvane.exe shell <kind> <package> <size> <sha256>
//                                                the old program: prepares, marks closed, starts the helper, ends
//   *-setup.exe /CURRENTUSER ... /DIR=<folder>   an installer: installs this program as the new release (*-fails-setup.exe: exits 1)
//   Corvane.exe --zav-apply-update ...           the helper role (helper_main, also the start probe)
//   Corvane.exe                                  the new program: writes ran.txt beside itself
//   wine_update_helper_test country <XX>         the system country must be XX
// Prints one line per test; exits 1 when any failed.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "wine_check.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/update_apply.h"
#include "zav_desktop/update_handoff.h"
#include "zav_desktop/update_handoff_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_desktop;
using json = nlohmann::json;

fs::path g_self;
fs::path g_package;
fs::path g_root;

constexpr const char* NEW_VERSION = "2.1.0";
constexpr const char* OLD_VERSION = "2.0.0";
constexpr const char* SHELL_ENDED = "shell-ended.txt";

std::string narrow(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string digest_of(const fs::path& path) { return zav_worker::sha256_hex(read_text(path)); }

template <typename Condition>
bool wait_until(Condition condition, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
}

// Runs a program with a command line and answers its exit status (or -1
// when it did not end within `ms`).
int run(const fs::path& exe, const std::wstring& arguments, int ms) {
    std::wstring line = quote_argument(exe.wstring()) + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
        return -1;
    }
    CloseHandle(info.hThread);
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) GetExitCodeProcess(info.hProcess, &status);
    CloseHandle(info.hProcess);
    return static_cast<int>(status);
}

// ---- roles ------------------------------------------------------------------

// Where the shell leaves its mark: this user's folder, which every role
// started from the tests inherits.
fs::path shell_mark() { return fs::path(_wgetenv(L"LOCALAPPDATA")) / SHELL_ENDED; }

// The old program: hands over to a staged helper copy and ends a moment
// later, leaving a mark the new program looks for.
int shell(const std::vector<std::wstring>& args) {
    const fs::path tools = g_self.parent_path().parent_path();
    try {
        HandoffOptions options;
        options.update_root = update_directory();
        options.kind = narrow(args[2]);
        options.package = args[3];
        options.size = std::stoull(narrow(args[4]));
        options.sha256 = narrow(args[5]);
        options.version = NEW_VERSION;
        options.current_version = OLD_VERSION;
        options.program_exe = g_self;
        options.user_data = user_data_root();
        options.parent_pid = static_cast<std::int64_t>(GetCurrentProcessId());
        options.probe = [](const fs::path& helper) { return probe_helper(helper); };
        const HandoffRequest handoff = prepare_handoff(options);
        mark_closed(handoff);
        launch_handoff(path_from_utf8(handoff.request["helperExe"].get<std::string>()), handoff.path, handoff.token());
    } catch (const std::exception& failure) {
        write_text(tools / "shell-error.txt", failure.what());
        return 1;
    }
    Sleep(1500);
    write_text(shell_mark(), "");
    return 0;
}

// The stand-in of an Inno Setup installer: takes the switches the helper
// passes and installs this very program, with its release descriptor, into
// /DIR=; one named *-fails-setup.exe installs nothing and exits 1.
int installer(const std::vector<std::wstring>& args) {
    const std::vector<std::wstring> switches = {L"/CURRENTUSER", L"/VERYSILENT", L"/SUPPRESSMSGBOXES", L"/SP-", L"/NORESTART"};
    if (args.size() != 7 || !std::equal(switches.begin(), switches.end(), args.begin() + 1) || args[6].rfind(L"/DIR=", 0) != 0) {
        return 3;
    }
    if (g_self.filename().wstring().find(L"-fails-") != std::wstring::npos) return 1;
    const fs::path folder = args[6].substr(5);  // wide: no code page in between
    try {
        const fs::path exe = folder / "Corvane.exe";
        // (This C++ library's copy_file refuses to overwrite on Windows.)
        if (!CopyFileW(g_self.c_str(), exe.c_str(), FALSE)) throw std::runtime_error("the program was not replaced");
        write_text(folder / "application.json",
                   json({{"schema", "zav-desktop-release/1"}, {"version", NEW_VERSION}, {"entry", "Corvane.exe"}, {"layout", "onefile/1"},
                         {"executable", {{"size", fs::file_size(exe)}, {"sha256", digest_of(exe)}}}})
                       .dump());
    } catch (const std::exception& failure) {
        write_text(folder / "installer-error.txt", failure.what());
        return 4;
    }
    return 0;
}

// The new program, started without arguments in its own folder.
int new_program() {
    wchar_t folder[MAX_PATH * 4];
    GetCurrentDirectoryW(static_cast<DWORD>(std::size(folder)), folder);
    const bool after = fs::exists(shell_mark());
    write_text(g_self.parent_path() / "ran.txt",
               std::string(after ? "after-shell " : "before-shell ") + narrow(folder));
    return 0;
}

// The system country against the one expected ("none" for none): Wine
// takes the user's locale from the Unix locale variables it starts with,
// so the script runs this role once per locale.
int country(const std::vector<std::wstring>& args) {
    const std::string seen = system_country().value_or("none");
    const bool ok = seen == narrow(args[2]);
    std::printf("%s system country %s (expected %s)\n", ok ? "ok  " : "FAIL", seen.c_str(), narrow(args[2]).c_str());
    return ok ? 0 : 1;
}

// ---- tests ------------------------------------------------------------------

fs::path apply_folder(const fs::path& updates) {
    for (const auto& entry : fs::directory_iterator(updates / "apply")) return entry.path();
    return {};
}

void a_portable_update_unpacks_beside_the_old_folder_and_starts_the_new_program() {
    // An old portable program with a runtime file the helper copy takes along.
    // A folder name with a blank and characters outside any code page.
    const fs::path tools = g_root / u8"Tools 工具";
    const fs::path old_exe = tools / "Corvane" / "Corvane.exe";
    fs::create_directories(old_exe.parent_path() / "_internal");
    fs::copy_file(g_self, old_exe);
    write_text(old_exe.parent_path() / "_internal" / "runtime.txt", "runtime");
    const std::string old_digest = digest_of(old_exe);

    // The verified download in the update root of this user.
    const fs::path updates = update_directory();
    CHECK(updates.string().rfind(g_root.string(), 0) == 0);
    const fs::path package = updates / "downloads" / "0123456789abcdef0123456789abcdef" / "Corvane-2.1.0-win-x64.zip";
    fs::create_directories(package.parent_path());
    fs::copy_file(g_package, package);
    const std::string size = std::to_string(fs::file_size(package));
    const std::string sha256 = digest_of(package);

    CHECK(run(old_exe, L"shell portable " + quote_argument(package.wstring()) + L" " + std::wstring(size.begin(), size.end()) + L" " +
                           std::wstring(sha256.begin(), sha256.end()),
              60'000) == 0);
    CHECK(!fs::exists(tools / "shell-error.txt"));
    const fs::path folder = apply_folder(updates);
    CHECK(!folder.empty());
    const auto state = [&] {
        try {
            return read_update_json(folder / "status.json").value("state", std::string());
        } catch (const std::exception&) {
            return std::string();
        }
    };
    CHECK(wait_until([&] { return state() == "started" || state() == "failed"; }, 60'000));
    const json status = read_update_json(folder / "status.json");
    wine_check::note(status.dump());
    CHECK(status["state"] == "started");
    CHECK(status["version"] == NEW_VERSION);
    CHECK(status["pid"].get<std::int64_t>() > 0);
    CHECK(status["message"] == std::string(HANDOFF_STARTED));

    // The new folder beside the old one, named after the hand-over folder.
    const fs::path fresh = tools / ("Corvane-2.1.0-" + folder.filename().string().substr(0, 8));
    const fs::path new_exe = fresh / "Corvane" / "Corvane.exe";
    CHECK(fs::is_regular_file(new_exe));
    CHECK(digest_of(new_exe) == digest_of(g_self));
    CHECK(wait_until([&] { return fs::exists(new_exe.parent_path() / "ran.txt"); }, 30'000));
    Sleep(100);
    const std::string ran = read_text(new_exe.parent_path() / "ran.txt");
    wine_check::note(ran);
    // Started only after the shell ended, in its own folder.
    CHECK(ran.rfind("after-shell ", 0) == 0);
    CHECK(fs::equivalent(path_from_utf8(ran.substr(12)), new_exe.parent_path()));

    // Nothing was replaced or removed.
    CHECK(digest_of(old_exe) == old_digest);
    CHECK(read_text(old_exe.parent_path() / "_internal" / "runtime.txt") == "runtime");
    CHECK(digest_of(package) == sha256);
    const json request = read_update_json(folder / "request.json");
    const fs::path helper = path_from_utf8(request["helperExe"].get<std::string>());
    CHECK(fs::is_regular_file(helper));
    CHECK(read_text(helper.parent_path() / "_internal" / "runtime.txt") == "runtime");
    CHECK(fs::is_regular_file(helper.parent_path() / HELPER_FILES));

    // The same token once more: the hand-over has run, so the helper refuses
    // and changes nothing.
    const std::string before = read_text(folder / "status.json");
    HANDLE self = nullptr;
    CHECK(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE, TRUE, 0));
    const std::wstring handle = std::to_wstring(reinterpret_cast<std::uintptr_t>(self));
    const std::string token = request["token"].get<std::string>();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = quote_argument(helper.wstring()) + L" --zav-apply-update " + quote_argument((folder / "request.json").wstring()) +
                        L" " + std::wstring(token.begin(), token.end()) + L" " + handle;
    CHECK(CreateProcessW(helper.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    CHECK(WaitForSingleObject(info.hProcess, 30'000) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(self);
    CHECK(code == 1);
    CHECK(read_text(folder / "status.json") == before);
    int folders = 0;
    for (const auto& entry : fs::directory_iterator(tools)) folders += entry.is_directory() ? 1 : 0;
    CHECK(folders == 2);
}

void an_installer_update_runs_silently_into_the_program_folder_and_starts_it() {
    const fs::path programs = g_root / u8"Programs ソフト" / "Corvane";
    const fs::path old_exe = programs / "Corvane.exe";
    fs::create_directories(programs / "_internal");
    fs::copy_file(g_self, old_exe);
    write_text(programs / "_internal" / "runtime.txt", "runtime");
    write_text(programs / ".zav-installed.json", R"({"schema":"zav-install/1","kind":"installer"})");
    const fs::path updates = update_directory();
    std::error_code ignored;
    fs::remove_all(updates / "apply", ignored);
    fs::remove(shell_mark(), ignored);
    for (const char* name : {"Corvane-2.1.0-fails-setup.exe", "Corvane-2.1.0-setup.exe"}) {
        const bool fails = std::string(name).find("fails") != std::string::npos;
        const fs::path package = updates / "downloads" / (fails ? "11111111111111111111111111111111" : "22222222222222222222222222222222") / name;
        fs::create_directories(package.parent_path());
        fs::copy_file(g_self, package);
        const std::string size = std::to_string(fs::file_size(package));
        const std::string sha256 = digest_of(package);
        CHECK(run(old_exe, L"shell installer " + quote_argument(package.wstring()) + L" " + std::wstring(size.begin(), size.end()) +
                               L" " + std::wstring(sha256.begin(), sha256.end()),
                  60'000) == 0);
        CHECK(!fs::exists(programs.parent_path() / "shell-error.txt"));
        fs::path folder;
        for (const auto& entry : fs::directory_iterator(updates / "apply")) {
            if (fs::exists(entry.path() / "request.json") &&
                read_update_json(entry.path() / "request.json")["package"] == utf8_path(package)) {
                folder = entry.path();
            }
        }
        CHECK(!folder.empty());
        const auto state = [&] {
            try {
                return read_update_json(folder / "status.json").value("state", std::string());
            } catch (const std::exception&) {
                return std::string();
            }
        };
        CHECK(wait_until([&] { return state() == "started" || state() == "failed"; }, 60'000));
        const json status = read_update_json(folder / "status.json");
        wine_check::note(status.dump());
        if (fs::exists(programs / "installer-error.txt")) wine_check::note(read_text(programs / "installer-error.txt"));
        if (fails) {
            CHECK(status["code"] == "INSTALL_FAILED");
            CHECK(!fs::exists(programs / "application.json"));
            CHECK(!fs::exists(programs / "ran.txt"));
            fs::remove(shell_mark(), ignored);
            continue;
        }
        CHECK(status["state"] == "started");
        CHECK(wait_until([&] { return fs::exists(programs / "ran.txt"); }, 30'000));
        Sleep(100);
        const std::string ran = read_text(programs / "ran.txt");
        wine_check::note(ran);
        CHECK(ran.rfind("after-shell ", 0) == 0);
        CHECK(fs::equivalent(path_from_utf8(ran.substr(12)), programs));
        CHECK(read_update_json(programs / "application.json")["version"] == NEW_VERSION);
        CHECK(read_text(programs / "_internal" / "runtime.txt") == "runtime");
        CHECK(digest_of(package) == sha256);
    }
}

void the_helper_role_answers_2_to_anything_but_a_hand_over() {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"request.json"}, {"request.json", "token"}, {"request.json", "token", "12a"},
             {"request.json", "token", "-4"}, {"request.json", "token", ""}, {"a", "b", "c", "4"}}) {
        CHECK(helper_main(arguments) == 2);
    }
    // The start probe of a real copy goes through the same role.
    const fs::path copy = g_root / "probe" / "Corvane.exe";
    fs::create_directories(copy.parent_path());
    fs::copy_file(g_self, copy);
    CHECK(probe_helper(copy) == std::optional<int>(2));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args(argv, argv + argc);
    wchar_t own[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, own, static_cast<DWORD>(std::size(own)));
    g_self = own;
    const bool program = g_self.filename() == L"Corvane.exe";
    if (program && args.size() >= 2 && args[1] == L"--zav-apply-update") {
        std::vector<std::string> rest;
        for (std::size_t i = 2; i < args.size(); ++i) rest.push_back(narrow(args[i]));
        return helper_main(rest);
    }
    if (program && args.size() == 6 && args[1] == L"shell") return shell(args);
    if (g_self.filename().wstring().ends_with(L"-setup.exe")) return installer(args);
    if (program && args.size() == 1) return new_program();
    if (args.size() == 3 && args[1] == L"country") return country(args);
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: wine_update_helper_test <package.zip>\n");
        return 2;
    }
    g_package = fs::absolute(args[1]);
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    g_root = fs::path(temp) / ("zav-update-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(g_root);
    // This user's data (and so the update root) lies in the test's folder;
    // every role started from here inherits it.
    const fs::path local = g_root / "Local";
    fs::create_directories(local);
    _wputenv_s(L"LOCALAPPDATA", local.c_str());
    _wputenv_s(L"ZAV_CACHE_DIRECTORY", L"");
    const int status = wine_check::run_tests(
        {{"a portable update unpacks beside the old folder and starts the new program",
          a_portable_update_unpacks_beside_the_old_folder_and_starts_the_new_program},
         {"an installer update runs silently into the program folder and starts it",
          an_installer_update_runs_silently_into_the_program_folder_and_starts_it},
         {"the helper role answers 2 to anything but a hand-over", the_helper_role_answers_2_to_anything_but_a_hand_over}},
        "update helper tests");
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
    return status;
}
