// The hidden helper road of the verification checks under Wine, with a
// stand-in probe (wine_probe_child): a probe started in the cleaned
// environment sees PATH as the system folder and SystemRoot only, none of
// the runtime's variables, the other variables kept, its working folder (a
// name with a space and Chinese), and its output and errors whole; a probe
// past its time limit is ended with the child it started, so the reading of
// their shared output ends too.
//   wine_probe_test <stand-in probe>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "wine_check.h"
#include "zav_desktop/hidden_process.h"

namespace fs = std::filesystem;
using namespace zav_desktop::hidden;
using namespace std::chrono_literals;

namespace {

fs::path probe;

std::string system_root() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"SystemRoot", buffer, MAX_PATH);
    CHECK(length > 0 && length < MAX_PATH);
    return fs::path(std::wstring(buffer, length)).string();
}

void the_cleaned_environment_reaches_the_probe() {
    SetEnvironmentVariableW(L"PYTHONHOME", L"C:\\user-python");
    SetEnvironmentVariableW(L"PYTHONPATH", L"C:\\user-lib");
    SetEnvironmentVariableW(L"ZAV_PROBE_KEPT", L"保留");
    const fs::path folder = fs::temp_directory_path() / (L"zav probe 探针 " + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(folder);
    const HiddenRun ran = run_hidden(probe, {"report"}, {.what = "egg", .folder = folder,
                                                         .environment = probe_environment(current_environment()), .limit = 60s});
    CHECK(ran.exit_code == 0 && !ran.timed_out);
    // The probe writes in text mode: its lines end in CR LF.
    std::string output;
    for (const char c : ran.output) if (c != '\r') output += c;
    wine_check::note(output);
    const std::string root = system_root();
    CHECK(output.find("PATH=" + root + "\\System32;" + root + "\n") != std::string::npos);
    CHECK(output.find("PYTHONHOME=(absent)\n") != std::string::npos);
    CHECK(output.find("PYTHONPATH=(absent)\n") != std::string::npos);
    CHECK(output.find("ZAV_PROBE_KEPT=\xE4\xBF\x9D\xE7\x95\x99\n") != std::string::npos);
    CHECK(output.find("CWD=" + folder.string()) != std::string::npos);
    CHECK(ran.errors == "probe: \xE6\x8E\xA2\xE9\x92\x88 done\r\n");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void a_probe_past_its_limit_is_ended_with_its_child() {
    const HiddenRun ran = run_hidden(probe, {"parent"}, {.what = "m05", .folder = {}, .environment = {}, .limit = 1500ms});
    CHECK(ran.timed_out);
    CHECK(ran.exit_code != 0);
    // The child it started is gone too.
    const auto at = ran.output.find("GRANDCHILD=");
    CHECK(at != std::string::npos);
    const auto id = static_cast<DWORD>(std::stoul(ran.output.substr(at + 11)));
    HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, id);
    const bool gone = grandchild == nullptr || WaitForSingleObject(grandchild, 0) == WAIT_OBJECT_0;
    if (grandchild != nullptr) CloseHandle(grandchild);
    CHECK(gone);
}

void a_missing_program_is_named() {
    bool named = false;
    try {
        run_hidden(probe.parent_path() / "no-such-python.exe", {}, {.what = "egg", .folder = {}, .environment = {}, .limit = {}});
    } catch (const std::runtime_error& error) {
        named = std::string(error.what()).starts_with("egg could not start");
    }
    CHECK(named);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    probe = fs::absolute(argv[1]);
    return wine_check::run_tests({{"the cleaned environment reaches the probe", the_cleaned_environment_reaches_the_probe},
                                  {"a probe past its limit is ended with its child", a_probe_past_its_limit_is_ended_with_its_child},
                                  {"a missing program is named", a_missing_program_is_named}},
                                 "probe tests");
}
