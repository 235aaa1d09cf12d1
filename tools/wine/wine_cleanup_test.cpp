// The harness's road to the run folders' outside clean-up on Windows, run
// under Wine with a stand-in for PowerShell (wine_cleanup_script): the
// script's arguments reach it whole (a run folder with a space and Chinese
// in its name), a deleted receipt with a byte-order mark reads as done, a
// retained one gives "Scratch retained", a failing script gives its exit
// reason with its error output trimmed and undecodable bytes replaced, and
// a missing program is a failure, not a receipt.
//   wine_cleanup_test <stand-in program>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "wine_check.h"
#include "zav_desktop/cleanup_receipt.h"

namespace fs = std::filesystem;
using namespace zav_desktop::cleanup;

#define CHECK(cond)                                                                                        \
    do {                                                                                                   \
        if (!(cond)) throw wine_check::Failure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

namespace {

fs::path stand_in;

fs::path make_run(const std::string& mode) {
    static int count = 0;
    const fs::path root = fs::temp_directory_path() / (L"zav-cleanup-" + std::to_wstring(GetCurrentProcessId()));
    const fs::path run = root / (L"运行 " + std::to_wstring(++count));
    fs::create_directories(run / "scratch" / "sub");
    std::ofstream(run / "scratch" / "sub" / "held.bin") << "x";
    std::ofstream(run / "mode") << mode;
    return run;
}

fs::path root_of(const fs::path& run) { return run.parent_path(); }

void deleted_receipt_is_done() {
    const fs::path run = make_run("delete");
    CHECK(!clean_up_outside(root_of(run), run, stand_in).has_value());
    CHECK(!fs::exists(run / "scratch"));
}

void retained_receipt_gives_its_reason() {
    const fs::path run = make_run("retain");
    CHECK(clean_up_outside(root_of(run), run, stand_in) == std::optional<std::string>("Scratch retained"));
    CHECK(fs::exists(run / "scratch" / "sub" / "held.bin"));
}

void failing_script_gives_its_exit_reason() {
    const fs::path run = make_run("fail");
    const auto problem = clean_up_outside(root_of(run), run, stand_in);
    wine_check::note(problem.value_or("(none)"));
    CHECK(problem == std::optional<std::string>("Cleanup exited 3: scratch\\held.bin is in use \xEF\xBF\xBD"));
    CHECK(!fs::exists(run / "cleanup.json"));
}

void missing_program_fails() {
    const fs::path run = make_run("delete");
    bool failed = false;
    try {
        clean_up_outside(root_of(run), run, run / "no-such-powershell.exe");
    } catch (const std::runtime_error& error) {
        failed = std::string(error.what()).starts_with("Cleanup could not start");
    }
    CHECK(failed);
    CHECK(fs::exists(run / "scratch"));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    stand_in = fs::absolute(argv[1]);
    const int status = wine_check::run_tests({{"a deleted receipt is done", deleted_receipt_is_done},
                                              {"a retained receipt gives its reason", retained_receipt_gives_its_reason},
                                              {"a failing script gives its exit reason", failing_script_gives_its_exit_reason},
                                              {"a missing program fails", missing_program_fails}},
                                             "clean-up tests");
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / (L"zav-cleanup-" + std::to_wstring(GetCurrentProcessId())), ignored);
    return status;
}
