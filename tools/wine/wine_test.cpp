// Tests of the Windows child layer that need Windows itself (run under Wine):
// job objects, suspended start, the verified pipe, clean-up, aliases, and
// the round trip of command-line quoting through the real parsers.
//   wine_test <path of wine_child.exe>
// Prints one line per test; exits 1 when any failed.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wine_check.h"
#include "zav_worker/native/windows.h"
#include "zav_worker/native_runtime.h"

namespace fs = std::filesystem;
using namespace zav_worker;
using namespace zav_worker::native;

namespace {

// Set once in wmain, as an absolute path, before the first test: the tests start this program with
// various working folders, where a relative path would no longer lead to it.
std::wstring g_child;  // wine_child.exe
// Working folder of most children and parent of the folders the tests make. Several tests work out
// folder names from the length of this path, so it has to stay well under 129 characters or their
// unsigned subtraction wraps.
fs::path g_work;       // a folder of this run

using wine_check::Failure;
using wine_check::note;

// The check stands after the try block, so it tests only whether a system_error came. An exception
// of another type passes through and fails the test with its own message.
#define CHECK_THROWS_SYSTEM(expr)                                       \
    do {                                                                \
        bool thrown = false;                                            \
        try {                                                           \
            (void)(expr);                                               \
        } catch (const std::system_error&) {                            \
            thrown = true;                                              \
        }                                                               \
        CHECK(thrown);                                                  \
    } while (0)

// Runs the body and returns the message of the E it throws. Another exception type is not caught,
// so comparing the result with a text checks the type as well; a body that ends normally gives
// "(no failure)", which matches none of the expected texts.
template <class E>
std::string failure_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& error) {
        return error.what();
    }
    return "(no failure)";
}

// Only the time and output limits are set here. The memory limit keeps its default, which
// collects_everything_with_evidence compares with the evidence.
io::Limits limits(double timeout = 20.0, std::int64_t output = 1'000'000) {
    return io::Limits(io::LimitOverrides{.output_bytes = output, .timeout_seconds = timeout});
}

std::vector<std::wstring> child(std::vector<std::wstring> rest) {
    rest.insert(rest.begin(), g_child);
    return rest;
}

// Splits the child's answer into arguments: each is a four-byte length in the machine's byte
// order, then that many bytes of text. For example 01 00 00 00 78 moves `at` from 0 to 4 to 5 and
// gives one item, "x"; an empty argument is a bare zero length. An answer cut short fails a check
// instead of being read past its end.
std::vector<std::wstring> unframe(const std::string& bytes) {
    std::vector<std::wstring> items;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::uint32_t size = 0;
        CHECK(at + sizeof(size) <= bytes.size());
        // Copied rather than read through a pointer, because after a text of odd length the next
        // length is not aligned.
        std::memcpy(&size, bytes.data() + at, sizeof(size));
        at += sizeof(size);
        CHECK(at + size <= bytes.size());
        items.push_back(widen(std::string_view(bytes).substr(at, size)));
        at += size;
    }
    return items;
}

// An ended process can still be opened while someone holds a handle to it, so opening alone proves
// nothing and the handle is waited on. When the process does still run, the answer takes the full
// 2 seconds.
bool process_gone(std::uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, 2000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Whether the host answers IsProcessInJob for a handle opened with
// PROCESS_QUERY_LIMITED_INFORMATION, as `owns_pid` opens it.
bool membership_answers(const OwnedProcess& owner) {
    HANDLE process = OpenProcess(QUERY_LIMITED_ACCESS, FALSE, owner.pid());
    CHECK(process != nullptr);
    BOOL member = FALSE;
    // The result tells whether the query was answered at all. The membership itself is not looked
    // at.
    const BOOL answered = IsProcessInJob(process, owner.job(), &member);
    CloseHandle(process);
    return answered != 0;
}

// Reads from `pipe` as `owner`'s until `want` bytes came or the time is up.
std::string read_some(InputPipe& pipe, const OwnedProcess& owner, std::size_t want) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With `want` 0 the loop does not run and the result is empty. Chunks are added whole, so more
    // than `want` bytes can come back, and after 20 seconds the caller gets whatever came so far.
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        PipeChunk chunk = pipe.read(PIPE_READ_BYTES, owner);
        got += chunk.bytes;
        // An empty chunk only means that nothing is there yet, so it does not end the loop; the
        // short sleep keeps the wait from spinning.
        if (chunk.bytes.empty()) Sleep(5);
    }
    return got;
}

void quoting_round_trips() {
    // Backslashes are ordinary characters to the Windows parsers unless a quote follows them. So
    // an item with a space and a trailing backslash needs that backslash doubled before the
    // closing quote, and two backslashes before an inner quote must become five. The empty item
    // needs a pair of quotes or it vanishes from the line.
    const std::vector<std::wstring> hostile = {
        L"plain",
        L"",
        L"two words",
        L"tab\there",
        L"\"",
        L"\"quoted\"",
        L"a\"b",
        L"back\\slash",
        L"trailing\\",
        L"trailing space \\",
        L"trailing two\\\\",
        L"\\\"",
        L"\\\\\"",
        L"a\\\\\"b c",
        L" ",
        L"  lead and trail  ",
        L"new\nline",
        L"-flag=\"x y\"",
        L"%PATH%",
        L"^&|<>()",
        L"C:\\Program Files\\zav\\",
        L"\\\\server\\share\\",
        L"非ASCII 名字",
        L"e\u0301",
        L"emoji \U0001F600",
    };
    // The table forwards and backwards on one command line each, so that every
    // item stands once before another and once last. The child also fails
    // when the runtime's parser and CommandLineToArgvW disagree.
    for (const bool reversed : {false, true}) {
        std::vector<std::wstring> items(hostile);
        if (reversed) std::reverse(items.begin(), items.end());
        InputPipe pipe;
        std::vector<std::wstring> argv = child({L"args", pipe.name()});
        argv.insert(argv.end(), items.begin(), items.end());
        const auto received = unframe(collect_pipe(argv, pipe, g_work, limits()).bytes);
        // Compared first, since a lost or split argument changes the count and the loop below
        // indexes both lists with the same i.
        CHECK(received.size() == items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (received[i] != items[i]) {
                throw Failure("argument did not round-trip: [" + narrow(items[i]) + "] quoted as [" +
                              narrow(quote_argument(items[i])) + "]");
            }
        }
    }
}

void child_starts_inside_its_job() {
    InputPipe pipe;
    CHECK(collect_pipe(child({L"injob", pipe.name()}), pipe, g_work, limits()).bytes == "1");
}

void grandchild_ends_with_the_job() {
    InputPipe pipe;
    OwnedProcess owner(child({L"spawn", pipe.name()}), g_work, 256'000'000);
    // Returns as soon as one byte came, which may be only the first digits of the grandchild's
    // process id.
    const std::string text = read_some(pipe, owner, 1);
    Sleep(100);
    // After the pause one more read collects the digits that were still on their way, so that
    // stoul sees the whole number.
    const std::string rest = read_some(pipe, owner, 0) + pipe.read(64, owner).bytes;
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(text + rest));
    CHECK(grandchild != owner.pid());
    // owns_pid depends on this query, so its positive answer can be tested only where the host
    // allows it. The accounting check below does not need such a handle and runs on both kinds of
    // host.
    if (membership_answers(owner)) {
        CHECK(owner.owns_pid(grandchild));
    } else {
        note("IsProcessInJob refuses a limited-query handle here (Wine): a grandchild's pipe writes are not shown");
    }
    CHECK(win32::query_accounting(owner.job()).ActiveProcesses >= 2);  // the child and its child
    CHECK(!owner.owns_pid(GetCurrentProcessId()));
    // Has to come before the close: it shows that the grandchild was running until then, so that
    // its absence afterwards is the work of the job.
    CHECK(!process_gone(grandchild));
    owner.close();
    CHECK(owner.group_cleaned());
    CHECK(process_gone(grandchild));
}

void outside_writer_is_refused() {
    InputPipe pipe;
    // The owner's own child only sleeps and is not given the pipe's name, so the first client to
    // arrive is the outside writer.
    OwnedProcess owner(child({L"sleep"}), g_work, 256'000'000);
    // A writer started normally, outside the owner's job.
    std::wstring line = command_line(child({L"write", pipe.name(), L"forged"}));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    CHECK(CreateProcessW(g_child.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &info));
    CloseHandle(info.hThread);
    // The message is kept and checked only after the writer has been ended and its handle closed,
    // because a failing check throws and would skip that clean-up.
    const std::string failure = failure_of<std::invalid_argument>([&] { read_some(pipe, owner, 1); });
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
    CHECK(failure == "Unexpected pipe client");
    // The refused client must not be remembered as the pipe's peer.
    CHECK(!pipe.peer().has_value());
}

void failures_of_the_loop() {
    {
        InputPipe pipe;
        // The child ends without touching the pipe, and its exit code 3 becomes part of the error
        // text.
        CHECK(failure_of<io::FormatError>([&] { collect_pipe(child({L"exit", L"3"}), pipe, g_work, limits()); }) ==
              "native_exit_3");
    }
    {
        InputPipe pipe;
        ProcessEvidence evidence;
        CHECK(failure_of<io::LimitError>([&] {
                  collect_pipe(child({L"sleep"}), pipe, g_work, limits(0.5), {.evidence = &evidence});
              }) == "native_timeout");
        // The evidence is filled in although collect_pipe left by an exception, so a caller can
        // still learn that the processes were cleaned up.
        CHECK(evidence.cleaned == true);
        CHECK(evidence.main_pid.has_value() && process_gone(*evidence.main_pid));
    }
    {
        InputPipe pipe;
        CHECK(failure_of<io::LimitError>([&] {
                  // 10,000 bytes against a limit of 5,000, with the time limit left at 20 seconds
                  // so that the output limit is the one reached.
                  collect_pipe(child({L"flood", pipe.name(), L"10000"}), pipe, g_work, limits(20.0, 5000));
              }) == "output_bytes_exceeded");
    }
    {
        InputPipe pipe;
        bool started = false;
        CHECK(failure_of<io::Cancelled>([&] {
                  collect_pipe(child({L"sleep"}), pipe, g_work, limits(),
                               {.stop = [] { return true; }, .on_started = [&](std::uint32_t) { started = true; }});
              }) == "cancelled");
        // The stop request is already true at the first look, so the call ends as cancelled before
        // any start is reported.
        CHECK(!started);
    }
}

void collects_everything_with_evidence() {
    InputPipe pipe;
    ProcessEvidence evidence;
    std::uint32_t told = 0;
    const Collected out = collect_pipe(child({L"flood", pipe.name(), L"300000"}), pipe, g_work, limits(),
                                       {.on_started = [&](std::uint32_t pid) { told = pid; }, .evidence = &evidence});
    CHECK(out.bytes == std::string(300000, 'x'));
    // The callback, the result and the evidence must all name the same process.
    CHECK(told == out.pid && evidence.main_pid == out.pid);
    CHECK(evidence.configured_memory_bytes == static_cast<std::uint64_t>(io::DEFAULT_PROCESS_BYTES));
    CHECK(!evidence.memory_probe_failed && evidence.memory_peak_bytes.has_value());
    CHECK(evidence.cleaned == true);
}

void close_is_idempotent_after_exit() {
    OwnedProcess owner(child({L"exit", L"0"}), g_work, 64'000'000);
    // Polls for at least 2 seconds in steps of 5 ms; the check below decides when the child has
    // not ended by then.
    for (int i = 0; i < 400 && !owner.poll(); ++i) Sleep(5);
    // poll is empty while the child runs, so comparing with an optional 0 tells a clean exit from
    // no exit yet.
    CHECK(owner.poll() == std::optional<std::uint32_t>(0));
    owner.close();
    CHECK(owner.closed() && owner.group_cleaned());
    owner.close();
    CHECK(owner.group_cleaned());
}

void job_limits_stand_before_the_start() {
    constexpr std::uint64_t cap = 64'000'000;
    OwnedProcess owner(child({L"sleep"}), g_work, cap);  // setting the limits succeeded
    const ExtendedLimit set = win32::query_extended_limits(owner.job());
    // Flags of zero mean that the host does not report the limits back, as the owner was
    // constructed with a cap without an error. The exact values are compared only where they are
    // reported.
    if (set.BasicLimitInformation.LimitFlags == 0) {
        note("the job's limits are accepted but not reported back (Wine)");
    } else {
        CHECK(set.BasicLimitInformation.LimitFlags == OWNED_JOB_LIMIT_FLAGS);
        CHECK(set.ProcessMemoryLimit == cap && set.JobMemoryLimit == cap);
    }
    (void)owner.memory_peak();  // the query answers
    owner.close();
    // Whether the host enforces the cap: Windows refuses the allocation
    // inside the child; Wine accepts the limit but does not enforce it.
    OwnedProcess hungry(child({L"alloc", L"256000000"}), g_work, cap);
    for (int i = 0; i < 2000 && !hungry.poll(); ++i) Sleep(5);
    const auto code = hungry.poll();
    CHECK(code.has_value());
    // Exit code 9 is read as a refused allocation. Either outcome passes and is only noted; the
    // test fails here only when the child has not ended after about 10 seconds of polling.
    note(*code == 9 ? "a 256 MB allocation under a 64 MB job cap was refused (enforced)"
                    : "a 256 MB allocation under a 64 MB job cap succeeded (not enforced on this host)");
}

// Private folders left in the temporary base.
std::size_t private_folders() {
    // Folders of other runs may lie in the same place, so callers compare the count before and
    // after instead of expecting zero. The run's own folder starts with "zav-wine-" and is not
    // counted.
    std::size_t count = 0;
    for (const auto& item : fs::directory_iterator(fs::temp_directory_path())) {
        count += item.path().filename().wstring().starts_with(L"zav-rt-") ? 1 : 0;
    }
    return count;
}

// Whether this host can make directory junctions (Wine 8 cannot). Without
// them an alias request must fail cleanly: an OS error, nothing left behind.
bool junctions_supported(const fs::path& long_folder) {
    const std::size_t before = private_folders();
    try {
        // The probing entry is destroyed on return, before the caller makes its own.
        DirectoryEntry probe(long_folder);
        return true;
    } catch (const std::system_error& error) {
        // Only "not supported" counts as a missing feature; another error fails the test instead
        // of skipping it.
        CHECK(error.code().value() == ERROR_NOT_SUPPORTED);
        CHECK(private_folders() == before);
        // Holds only if the caller has no entry open itself, so call this before making any.
        CHECK(open_runtime_entries() == 0);
        note("directory junctions are not supported here: aliases are not shown (a refused alias left nothing behind)");
        return false;
    }
}

void long_and_non_ascii_working_folders_use_an_alias() {
    // The two names put the full paths on either side of the length limit. With a g_work of 40
    // characters the first gets 129 - 40 - 1 = 88 letters, and 40 + 1 separator + 88 = 129, still
    // used as it is; the second comes to 130 and needs an alias. The third folder is there for its
    // characters, not its length.
    const fs::path at_limit = g_work / std::wstring(129 - g_work.wstring().size() - 1, L'a');
    const fs::path long_folder = g_work / std::wstring(130 - g_work.wstring().size() - 1, L'b');
    const fs::path non_ascii = g_work / L"语音";
    for (const auto& folder : {at_limit, long_folder, non_ascii}) fs::create_directories(folder);
    CHECK(at_limit.wstring().size() == 129 && long_folder.wstring().size() == 130);
    {
        DirectoryEntry entry(at_limit);
        // At 129 characters no alias is made: the entry gives back the folder itself and owns
        // nothing to remove.
        CHECK(!entry.owned() && entry.path() == at_limit);
    }
    if (!junctions_supported(long_folder)) return;
    for (const auto& folder : {long_folder, non_ascii}) {
        InputPipe pipe;
        OwnedProcess owner(child({L"cwd", pipe.name()}), folder, 256'000'000);
        const fs::path alias = owner.working_directory();
        CHECK(alias != folder && alias.filename() == L"r" && is_ascii(alias.wstring()));
        CHECK(alias.parent_path().filename().wstring().starts_with(L"zav-rt-"));
        // The two paths are spelled differently, so they are compared by the folder they lead to,
        // not as text.
        CHECK(fs::equivalent(alias, folder));
        // The length in wide characters serves as a byte count because the alias was just checked
        // to be ASCII, one byte per character.
        const std::string seen = read_some(pipe, owner, alias.wstring().size());
        CHECK(fs::equivalent(widen(seen), folder));
        owner.close();
        CHECK(!fs::exists(alias.parent_path()));
        // Removing the alias must take away only the link and its private folder; deleting through
        // the link would empty the real folder.
        CHECK(fs::exists(folder));
    }
    CHECK(open_runtime_entries() == 0);
}

void long_executable_path_starts() {
    // A copy of the child program under a path of more than 260 characters.
    std::wstring deep = extended_path(g_work.wstring());
    // Six levels of 51 characters add 306, and "\wine_child.exe" another 15, so the path passes
    // 260 whatever the length of g_work. CreateDirectoryW makes one level per call, hence the
    // loop.
    for (int i = 0; i < 6; ++i) {
        deep += L"\\" + std::wstring(50, static_cast<wchar_t>(L'c' + i));
        CHECK(CreateDirectoryW(deep.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    }
    const std::wstring copy = deep + L"\\wine_child.exe";
    CHECK(CopyFileW(g_child.c_str(), copy.c_str(), FALSE));
    // The program is handed over in its plain form, so making such a path startable is left to the
    // code under test.
    const std::wstring plain = ordinary_path(copy);
    CHECK(plain.size() >= MAX_PLAIN_APPLICATION_PATH);
    InputPipe pipe;
    try {
        const Collected out = collect_pipe({plain, L"args", pipe.name(), L"x"}, pipe, g_work, limits());
        CHECK(unframe(out.bytes) == std::vector<std::wstring>{L"x"});
    } catch (const std::system_error& error) {
        // Wine 8 finds no program beyond MAX_PATH even in the extended form.
        CHECK(error.code().value() == ERROR_FILE_NOT_FOUND);
        note("programs beyond 260 characters cannot be started on this host (Wine): not shown");
    }
}

void runtime_alias_is_shared_and_removed() {
    // The separator comes on top here: with a g_work of 40 characters, 100 letters give a folder
    // path of 141, past the 129 that is used without an alias.
    const fs::path folder = g_work / std::wstring(140 - g_work.wstring().size(), L'd');
    fs::create_directories(folder);
    const fs::path executable = folder / L"python.exe";
    CHECK(CopyFileW(g_child.c_str(), executable.c_str(), FALSE));
    if (!junctions_supported(folder)) {
        // Where no alias can be made the call must throw, and the failed attempt must not stay
        // registered.
        CHECK_THROWS_SYSTEM(runtime_entry(executable));
        CHECK(registered_runtime_aliases() == 0);
        return;
    }
    const fs::path first = runtime_entry(executable);
    CHECK(first != executable && first.filename() == L"python.exe");
    // A second request for the same program returns the same alias, so the count below stays at 1.
    CHECK(runtime_entry(executable) == first);
    CHECK(checked_runtime(first) == first);
    CHECK(registered_runtime_aliases() == 1);
    InputPipe pipe;
    CHECK(collect_pipe({first.wstring(), L"exit", L"0"}, pipe, g_work, limits()).bytes.empty());
    close_runtime_entries();
    CHECK(registered_runtime_aliases() == 0);
    // Two levels up from python.exe, past the alias itself, is the folder that holds it; that must
    // be gone too.
    CHECK(!fs::exists(first.parent_path().parent_path()));
    const fs::path short_exe = fs::path(g_child);
    // Relies on wine_child.exe itself lying under a short ASCII path; otherwise this would get an
    // alias as well.
    CHECK(runtime_entry(short_exe) == short_exe);
}

void frozen_application_starts_from_a_short_place() {
    // A short path is used as it is.
    {
        FrozenApplicationEntry entry{fs::path(g_child)};
        CHECK(entry.path() == fs::path(g_child) && entry.link().empty());
    }
    const fs::path folder = g_work / std::wstring(140 - g_work.wstring().size(), L'f');
    fs::create_directories(folder / L"_internal" / L"lib");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // an entry is made for the folder.
    std::ofstream(folder / L"_internal" / L"lib" / L"runtime.dat") << "runtime";
    const fs::path executable = folder / L"frozen.exe";
    CHECK(CopyFileW(g_child.c_str(), executable.c_str(), FALSE));
    const std::size_t before = private_folders();
    try {
        FrozenApplicationEntry entry(executable);
        CHECK(entry.path() != executable && entry.path().filename() == L"frozen.exe");
        // The link stands in for the program's _internal folder, so its contents must be reachable
        // through it.
        CHECK(fs::exists(entry.link() / L"lib" / L"runtime.dat"));
        InputPipe pipe;
        CHECK(collect_pipe({entry.path().wstring(), L"exit", L"0"}, pipe, g_work, limits()).bytes.empty());
        // Closed by hand so that the count on the next line already sees the folder removed; the
        // entry's own scope ends only later.
        entry.close();
        CHECK(private_folders() == before);
        CHECK(fs::exists(executable) && fs::exists(folder / L"_internal" / L"lib" / L"runtime.dat"));
    } catch (const std::system_error& error) {
        // Reached when the entry could not be made. Only the missing junction support is accepted,
        // and the failed attempt must leave no private folder and no open entry.
        CHECK(error.code().value() == ERROR_NOT_SUPPORTED);
        CHECK(private_folders() == before && open_runtime_entries() == 0);
        note("directory junctions are not supported here: frozen entries are not shown (a refused one left nothing)");
    }
}

void handshake_job_ends_an_adopted_child() {
    std::wstring line = command_line(child({L"sleep"}));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // Started outside any job of this test and already running, because the job has to take over a
    // process it did not create.
    CHECK(CreateProcessW(g_child.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &info));
    CloseHandle(info.hThread);
    {
        HandshakeJob job(256'000'000);
        job.adopt(info.dwProcessId);
        CHECK(win32::query_accounting(job.job()).ActiveProcesses == 1);
        // A wait of zero only looks: adoption alone must not end the process.
        CHECK(WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT);
        job.end();
        // A second end must do no harm.
        job.end();
    }
    // The process handle was kept open for this, so the end and the exit code can still be read
    // once the process is gone.
    CHECK(WaitForSingleObject(info.hProcess, 3000) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    // This code shows that the job ended the child, not that its sleep ran out.
    CHECK(code == OWNER_EXIT_CODE);
    HandshakeJob unused(1'000'000);
    CHECK_THROWS_SYSTEM(unused.adopt(0x7ffffff0));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wine_test <wine_child.exe>\n");
        return 2;
    }
    g_child = fs::absolute(argv[1]).wstring();
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    // The process id keeps the folders of runs at the same time apart.
    g_work = fs::path(temp) / (L"zav-wine-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(g_work);

    const wine_check::Tests tests = {
        {"quoting_round_trips", quoting_round_trips},
        {"child_starts_inside_its_job", child_starts_inside_its_job},
        {"grandchild_ends_with_the_job", grandchild_ends_with_the_job},
        {"outside_writer_is_refused", outside_writer_is_refused},
        {"failures_of_the_loop", failures_of_the_loop},
        {"collects_everything_with_evidence", collects_everything_with_evidence},
        {"close_is_idempotent_after_exit", close_is_idempotent_after_exit},
        {"job_limits_stand_before_the_start", job_limits_stand_before_the_start},
        {"long_and_non_ascii_working_folders_use_an_alias", long_and_non_ascii_working_folders_use_an_alias},
        {"long_executable_path_starts", long_executable_path_starts},
        {"runtime_alias_is_shared_and_removed", runtime_alias_is_shared_and_removed},
        {"frozen_application_starts_from_a_short_place", frozen_application_starts_from_a_short_place},
        {"handshake_job_ends_an_adopted_child", handshake_job_ends_an_adopted_child},
    };
    // Kept in a variable so that the folder is removed before returning, whether or not tests
    // failed.
    const int status = wine_check::run_tests(tests, "Windows tests");
    std::error_code ignored;
    // With the error code a file that cannot be deleted neither throws nor changes the exit
    // status.
    fs::remove_all(g_work, ignored);
    return status;
}
