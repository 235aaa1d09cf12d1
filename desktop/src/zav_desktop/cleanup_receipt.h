#pragma once
// The outside clean-up of a verification run folder, as the harness sees
// it on Windows: Windows PowerShell started on the clean-up script with the
// run folder, its output taken as UTF-8 (undecodable bytes replaced), and
// the receipt `cleanup.json` the script writes read back (with or without
// a byte-order mark). Outside Windows the harness never starts the script.
//
//   run_cleanup_script(powershell, script, run)  // Windows only
//   if (auto problem = receipt_problem(bytes)) ... // *problem is the reason
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zav_desktop/hidden_process.h"

namespace zav_desktop::cleanup {

inline constexpr const char* SCRIPT = "scripts/cleanup_test_scratch.ps1";

// The arguments after the program: no profile, the execution policy
// bypassed for this run, the script, `-RunDirectory` and the run folder.
std::vector<std::string> script_arguments(const std::filesystem::path& script, const std::filesystem::path& run);
// Nothing when the receipt says "deleted"; else its `reason`, or "Scratch
// retained". A receipt that is not a JSON object fails (std::runtime_error).
std::optional<std::string> receipt_problem(const std::string& bytes);
// "Cleanup exited <code>: <errors, trimmed>".
std::string exit_reason(int code, const std::string& errors);
using ScriptRun = hidden::HiddenRun;

#ifdef _WIN32
// Starts `program` (Windows PowerShell) with the script's arguments and no
// console window, and waits for it; throws std::runtime_error when it
// cannot be started.
ScriptRun run_cleanup_script(const std::filesystem::path& program, const std::filesystem::path& script,
                             const std::filesystem::path& run);
// The outside clean-up of a finished run: `root`'s script run by
// `powershell` (by default Windows PowerShell of the system folder), then
// its receipt read. Nothing when the scratch was deleted, else the reason it
// stays; throws when the script could not run or wrote no readable receipt.
std::optional<std::string> clean_up_outside(const std::filesystem::path& root, const std::filesystem::path& run,
                                            const std::optional<std::filesystem::path>& powershell = std::nullopt);
#endif

}  // namespace zav_desktop::cleanup
