// The launch's ready event on Windows (run under Wine): a named
// manual-reset event created by the launcher, set once by another process
// through the name in ZAV_STARTUP_READY_EVENT and seen by polling; a second
// event of the same name fails without keeping a handle, and names that do
// not match the pattern exactly are never signalled.
//   wine_ready_test              runs the tests
//   wine_ready_test signal       signal_ready() in this process (exit 0 when set)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wine_check.h"
#include "zav_desktop/startup_ready.h"

using namespace zav_desktop;

#define CHECK(cond)                                                                                        \
    do {                                                                                                   \
        if (!(cond)) throw wine_check::Failure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

namespace {

void set_name(const std::string& name) { _putenv_s("ZAV_STARTUP_READY_EVENT", name.c_str()); }

// This program again with "signal", inheriting the environment; its exit code.
DWORD signal_from_child() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" signal";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &child)) {
        throw wine_check::Failure("CreateProcessW failed");
    }
    WaitForSingleObject(child.hProcess, 30'000);
    DWORD code = 99;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return code;
}

void set_by_another_process() {
    const std::string name = ReadyEvent::new_name();
    CHECK(ready_event_name(name));
    ReadyEvent event(name);
    CHECK(!event.is_set());
    set_name(name);
    CHECK(signal_from_child() == 0);
    CHECK(event.is_set());
    CHECK(event.is_set());  // manual reset: it stays set
    event.close();
    CHECK(!event.is_set());
    // Without the event the program's signal finds nothing to set.
    CHECK(signal_from_child() == 3);
}

void a_duplicate_fails_and_keeps_no_handle() {
    const std::string name = ReadyEvent::new_name();
    {
        ReadyEvent first(name);
        std::string failure;
        try {
            ReadyEvent second(name);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        CHECK(failure == "Startup event already exists");
    }
    // Both handles are gone: the name can be created afresh.
    ReadyEvent again(name);
    CHECK(!again.is_set());
}

void malformed_names_are_never_signalled() {
    const std::string name = ReadyEvent::new_name();
    ReadyEvent event(name);
    std::string upper = name;
    for (std::size_t i = std::string(READY_EVENT_PREFIX).size(); i < upper.size(); ++i) {
        if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    }
    CHECK(upper != name);
    // Event names are case sensitive on Windows: the upper-case name would
    // open nothing anyway; make one so that only the name check refuses it.
    HANDLE upper_event = CreateEventW(nullptr, TRUE, FALSE, std::wstring(upper.begin(), upper.end()).c_str());
    CHECK(upper_event != nullptr);
    for (const std::string& bad : {upper, name.substr(0, name.size() - 1), name + "0", std::string("ZAVStartupReady-") +
                                                                                          name.substr(name.size() - 32)}) {
        set_name(bad);
        CHECK(!signal_ready());
    }
    CHECK(WaitForSingleObject(upper_event, 0) == WAIT_TIMEOUT);
    CloseHandle(upper_event);
    CHECK(!event.is_set());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wstring(argv[1]) == L"signal") return signal_ready() ? 0 : 3;
    return wine_check::run_tests({{"set_by_another_process", set_by_another_process},
                                  {"a_duplicate_fails_and_keeps_no_handle", a_duplicate_fails_and_keeps_no_handle},
                                  {"malformed_names_are_never_signalled", malformed_names_are_never_signalled}},
                                 "ready event tests");
}
