/*
 * Runs the clean-up script over a run folder and turns the outcome into one optional text: nothing
 * means the scratch is gone, anything else is why it stays. A non-zero exit code is reported from
 * the script's error output without opening the receipt; a zero exit leads on to cleanup.json. The
 * argument and text helpers build on any platform, the process start and the file read on Windows
 * alone.
 */
#include "zav_desktop/cleanup_receipt.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zav_desktop::cleanup {

std::vector<std::string> script_arguments(const std::filesystem::path& script, const std::filesystem::path& run) {
    return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string(), "-RunDirectory", run.string()};
}

std::optional<std::string> receipt_problem(const std::string& bytes) {
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // With exceptions off, broken JSON comes back as a discarded value, which fails the object
    // test below just as an array or a number does.
    const nlohmann::json receipt = nlohmann::json::parse(text, nullptr, false);
    if (!receipt.is_object()) throw std::runtime_error("The clean-up receipt is not a JSON object");
    if (receipt.value("status", nlohmann::json()) == "deleted") return std::nullopt;
    const nlohmann::json reason = receipt.value("reason", nlohmann::json());
    if (reason.is_string() && !reason.get<std::string>().empty()) return reason.get<std::string>();
    return std::string("Scratch retained");
}

std::string exit_reason(int code, const std::string& errors) {
    // With code 3 and " denied\r\n" the result is "Cleanup exited 3: denied". Errors of nothing
    // but blanks leave `first` at npos, and the text ends after the colon and space.
    const auto first = errors.find_first_not_of(" \t\r\n");
    const std::string trimmed = first == std::string::npos ? "" : errors.substr(first, errors.find_last_not_of(" \t\r\n") - first + 1);
    return "Cleanup exited " + std::to_string(code) + ": " + trimmed;
}

#ifdef _WIN32

ScriptRun run_cleanup_script(const std::filesystem::path& program, const std::filesystem::path& script,
                             const std::filesystem::path& run) {
    return hidden::run_hidden(program, script_arguments(script, run), {.what = "Cleanup", .folder = {}, .environment = {}, .limit = {}});
}

std::optional<std::string> clean_up_outside(const std::filesystem::path& root, const std::filesystem::path& run,
                                            const std::optional<std::filesystem::path>& powershell) {
    std::filesystem::path program;
    if (powershell) {
        program = *powershell;
    } else {
        wchar_t system[MAX_PATH] = {};
        const UINT length = GetSystemDirectoryW(system, MAX_PATH);
        // Zero means the call failed; a value of MAX_PATH or more means the path did not fit and
        // the buffer holds no usable path.
        if (length == 0 || length >= MAX_PATH) throw std::runtime_error("Cleanup could not find the system folder");
        program = std::filesystem::path(system) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    }
    const ScriptRun ran = run_cleanup_script(program, root / SCRIPT, run);
    if (ran.exit_code != 0) return exit_reason(ran.exit_code, ran.errors);
    std::ifstream in(run / "cleanup.json", std::ios::binary);
    if (!in) throw std::runtime_error("The clean-up script wrote no cleanup.json");
    return receipt_problem(std::string(std::istreambuf_iterator<char>(in), {}));
}

#endif

}  // namespace zav_desktop::cleanup
