// The update hand-over's Windows process part, run under Wine. The program
// plays every role itself, told apart by its arguments and its file name:
//   wine_handoff_test                                   the tests
//   <copy> --zav-apply-update                           the start probe (2; a copy named slow-* never ends)
//   <copy> --zav-apply-update <request> <token> <handle>  the helper
//   <copy> shell <helper> <request> <token>             a shell that hands over and ends
//   Corvane.exe                                         the new program: writes ran.txt beside itself
// Prints one line per test; exits 1 when any failed.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wine_check.h"
#include "zav_desktop/update_handoff_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_desktop;

// Full path of the running executable, set in wmain before a role is picked. copy_self copies this
// file, so each copy can play another role.
fs::path g_self;
// Scratch folder of the test role. It stays empty in the helper, shell and probe roles, which take
// their paths from arguments instead.
fs::path g_dir;
constexpr int SHELL_EVENTS = 64;

// Converts in two passes: the first call only measures, the second writes into a string of exactly
// that size. The length is passed explicitly, so no terminating null ends up in the result.
std::string narrow(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// The temporary stream closes at the end of the statement, so the text is on its way to other
// processes when this returns. An existing file is replaced.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Polls for existence alone; the file may still be empty when this returns true.
bool wait_for_file(const fs::path& path, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The helper: waits for the shell, then starts the program the request names.
int helper(const std::vector<std::wstring>& args) {
    // args[0] is the program and args[1] the flag, so the request is args[2], the token args[3]
    // and the parent handle, in decimal, args[4].
    const fs::path request = args[2];
    const std::optional<HANDLE> parent = parse_parent_handle(narrow(args[4]));
    if (!parent) {
        write_text(request.string() + ".result", "no parent handle");
        return 1;
    }
    // The shell's other inheritable handles (signalled events) must not be
    // ours: a few of their values may name handles of this process, but not all.
    std::istringstream others(read_text(request.string() + ".other"));
    int valid = 0;
    int listed = 0;
    for (unsigned long long value = 0; others >> value; ++listed) {
        // A zero timeout only asks for the state. The shell made its events signalled, so an
        // inherited one answers WAIT_OBJECT_0 at once; a value that names nothing here does not.
        valid += WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)), 0) == WAIT_OBJECT_0;
    }
    // Both counts must reach 64: a few chance matches stay below that, and a short list cannot
    // pass for a full leak.
    const bool leaked = listed == SHELL_EVENTS && valid == SHELL_EVENTS;
    // The functions the hand-over's run takes on this platform.
    const HelperProcess process = helper_process(*parent, request.parent_path(), request.parent_path(), g_self);
    if (!process.wait_parent(static_cast<std::int64_t>(GetProcessId(*parent)), 20'000)) {
        write_text(request.string() + ".result", "the shell did not end");
        return 1;
    }
    // The shell writes this marker as its last act, so if the wait returned while the shell was
    // still running, the marker would be absent and the result would say "did not wait".
    const bool shell_done = fs::exists(request.string() + ".shell-ended");
    // In this test the request file holds just the path of the program to start, despite its .json
    // name.
    process.start(fs::path(read_text(request)));
    write_text(request.string() + ".result", std::string(shell_done ? "waited" : "did not wait") +
                                                 (leaked ? " leaked" : " alone") + " " + narrow(args[3]));
    return 0;
}

// Plays the application that hands over: it opens inheritable handles, launches the helper,
// lingers, then leaves its marker and ends.
int shell(const std::vector<std::wstring>& args) {
    const fs::path request = args[3];
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    std::string values;
    for (int i = 0; i < SHELL_EVENTS; ++i) {
        // Manual-reset and initially signalled, so a wait on it succeeds without changing it. The
        // handles are left open on purpose: they must exist while the helper is launched.
        HANDLE other = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
        values += std::to_string(reinterpret_cast<std::uintptr_t>(other)) + " ";
    }
    // Written before the launch, because the helper reads this list early, without waiting for it.
    write_text(request.string() + ".other", values);
    launch_handoff(args[2], request, narrow(args[4]));
    // Keeps the shell alive for a second after the launch, so a helper that does not wait gets
    // there before the marker exists.
    Sleep(1000);
    write_text(request.string() + ".shell-ended", "");
    return 0;
}

void copy_self(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(g_self, to, fs::copy_options::overwrite_existing);
}

void the_start_probe_answers_the_helper_status_and_kills_a_helper_that_hangs() {
    const fs::path helper_exe = g_dir / "helpers" / "probe" / "Corvane.exe";
    copy_self(helper_exe);
    CHECK(probe_helper(helper_exe) == std::optional<int>(2));
    // The slow- prefix makes wmain sleep for a minute before it answers the probe.
    const fs::path slow = g_dir / "helpers" / "probe" / "slow-helper.exe";
    copy_self(slow);
    const auto began = std::chrono::steady_clock::now();
    CHECK(!probe_helper(slow, 1'000).has_value());
    // The copy would end by itself only after 60 seconds, so returning within 10 shows that the
    // 1-second limit cut the wait short.
    CHECK(std::chrono::steady_clock::now() - began < std::chrono::seconds(10));
}

void the_helper_waits_for_the_shell_then_starts_the_new_program() {
    const fs::path helper_exe = g_dir / "helpers" / "h" / "Corvane.exe";
    copy_self(helper_exe);
    const fs::path new_exe = g_dir / "install" / "Corvane-1.4.0-0123abcd" / "Corvane" / "Corvane.exe";
    copy_self(new_exe);
    // The space in the folder name tests the quoting on both command lines, the one to the shell
    // and the one from the shell to the helper.
    const fs::path request = g_dir / "apply with space" / "request.json";
    fs::create_directories(request.parent_path());
    write_text(request, new_exe.string());
    const fs::path shell_exe = g_dir / "shell.exe";
    copy_self(shell_exe);
    const std::wstring line = quote_argument(shell_exe.wstring()) + L" shell " + quote_argument(helper_exe.wstring()) +
                              L" " + quote_argument(request.wstring()) + L" 0123456789abcdef0123456789abcdef";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into its command line, so it needs a modifiable buffer.
    std::wstring mutable_line = line;
    CHECK(CreateProcessW(shell_exe.c_str(), mutable_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &startup, &info));
    CloseHandle(info.hThread);
    CHECK(WaitForSingleObject(info.hProcess, 20'000) == WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    // The helper writes its result after starting the new program, and that program writes ran.txt
    // on its own time, so the two files can appear in either order and each needs its own wait.
    CHECK(wait_for_file(request.string() + ".result", 20'000));
    CHECK(wait_for_file(new_exe.parent_path() / "ran.txt", 20'000));
    // wait_for_file sees a file as soon as it is created; this pause lets the writers finish the
    // contents.
    Sleep(100);
    const std::string result = read_text(request.string() + ".result");
    wine_check::note(result);
    CHECK(result == "waited alone 0123456789abcdef0123456789abcdef");
    // Started in its own folder, without arguments.
    CHECK(fs::equivalent(fs::path(read_text(new_exe.parent_path() / "ran.txt")), new_exe.parent_path()));
}

void only_a_plain_decimal_process_handle_is_taken() {
    // Covers empty text, a sign, zero, a leading zero, a trailing letter and a number too large
    // for 64 bits. 4096 is well-formed, so its refusal cannot come from the spelling.
    for (const char* text : {"", "-1", "0", "012", "12a", "99999999999999999999999", "4096"}) {
        CHECK(!parse_parent_handle(text).has_value());
    }
    CHECK(quote_argument(L"plain") == L"plain");
    CHECK(quote_argument(L"a b") == L"\"a b\"");
    // A backslash before the closing quote would escape it, so the trailing one is doubled.
    CHECK(quote_argument(L"C:\\dir with space\\") == L"\"C:\\dir with space\\\\\"");
    CHECK(quote_argument(L"say \"hi\"") == L"\"say \\\"hi\\\"\"");
    // Without the quotes an empty argument would vanish from the command line and shift those
    // after it.
    CHECK(quote_argument(L"") == L"\"\"");
}

}  // namespace

// Picks the role by argument count first: the flag alone is the probe, the flag with three more
// values is the helper. The file name matters only for slow copies and for Corvane.exe started
// without arguments.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args(argv, argv + argc);
    wchar_t own[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, own, static_cast<DWORD>(std::size(own)));
    g_self = own;
    const std::wstring name = g_self.filename().wstring();
    if (args.size() == 2 && args[1] == L"--zav-apply-update") {
        if (name.rfind(L"slow-", 0) == 0) Sleep(60'000);
        return 2;
    }
    if (args.size() == 5 && args[1] == L"--zav-apply-update") return helper(args);
    if (args.size() == 5 && args[1] == L"shell") return shell(args);
    if (args.size() == 1 && name == L"Corvane.exe") {
        // Records the working folder the starter chose, while ran.txt goes beside the executable,
        // so the test finds it even if that folder is wrong.
        wchar_t folder[MAX_PATH * 4];
        GetCurrentDirectoryW(static_cast<DWORD>(std::size(folder)), folder);
        write_text(g_self.parent_path() / "ran.txt", narrow(folder));
        return 0;
    }
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    g_dir = fs::path(temp) / ("zav-handoff-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(g_dir);
    const int status = wine_check::run_tests(
        {{"the start probe answers the helper's status and kills a helper that hangs",
          the_start_probe_answers_the_helper_status_and_kills_a_helper_that_hangs},
         {"the helper waits for the shell, then starts the new program", the_helper_waits_for_the_shell_then_starts_the_new_program},
         {"only a plain decimal process handle is taken", only_a_plain_decimal_process_handle_is_taken}},
        "hand-over tests");
    // With an error code, remove_all does not throw over a file still in use, and the test status
    // is returned regardless.
    std::error_code ignored;
    fs::remove_all(g_dir, ignored);
    return status;
}
