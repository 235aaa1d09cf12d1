#include "zav_desktop/cleanup_receipt.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>

#include <thread>

#include "zav_worker/native/windows_rules.h"
#endif

namespace zav_desktop::cleanup {

std::vector<std::string> script_arguments(const std::filesystem::path& script, const std::filesystem::path& run) {
    return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string(), "-RunDirectory", run.string()};
}

std::optional<std::string> receipt_problem(const std::string& bytes) {
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const nlohmann::json receipt = nlohmann::json::parse(text, nullptr, false);
    if (!receipt.is_object()) throw std::runtime_error("The clean-up receipt is not a JSON object");
    if (receipt.value("status", nlohmann::json()) == "deleted") return std::nullopt;
    const nlohmann::json reason = receipt.value("reason", nlohmann::json());
    if (reason.is_string() && !reason.get<std::string>().empty()) return reason.get<std::string>();
    return std::string("Scratch retained");
}

std::string exit_reason(int code, const std::string& errors) {
    const auto first = errors.find_first_not_of(" \t\r\n");
    const std::string trimmed = first == std::string::npos ? "" : errors.substr(first, errors.find_last_not_of(" \t\r\n") - first + 1);
    return "Cleanup exited " + std::to_string(code) + ": " + trimmed;
}

std::string lossy_utf8(const std::string& bytes) {
    static const std::string REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead < 0x80) length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char c = byte(i + k);
            valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        }
        if (valid) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += REPLACEMENT;
            ++i;
        }
    }
    return out;
}

#ifdef _WIN32

namespace {

// Reads a pipe to its end on a thread of its own.
struct Drain {
    HANDLE pipe;
    std::string bytes;
    std::thread reader;
    explicit Drain(HANDLE from) : pipe(from), reader([this] {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    }) {}
    ~Drain() {
        if (reader.joinable()) reader.join();
        CloseHandle(pipe);
    }
};

}  // namespace

ScriptRun run_cleanup_script(const std::filesystem::path& program, const std::filesystem::path& script,
                             const std::filesystem::path& run) {
    std::vector<std::wstring> argv{program.wstring()};
    for (const std::string& argument : script_arguments(script, run)) argv.push_back(zav_worker::native::widen(argument));
    std::wstring line = zav_worker::native::command_line(argv);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0))
        throw std::runtime_error("Cleanup could not make its pipes");
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = out_write;
    start.hStdError = err_write;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &start, &process);
    CloseHandle(out_write);
    CloseHandle(err_write);
    ScriptRun result;
    {
        Drain output(out_read), errors(err_read);
        if (!started) {
            const DWORD code = GetLastError();
            // The drains end at once: nothing holds the pipes' write ends.
            throw std::runtime_error("Cleanup could not start " + program.string() + " (error " + std::to_string(code) + ")");
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exit_code = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        output.reader.join();
        errors.reader.join();
        result.output = lossy_utf8(output.bytes);
        result.errors = lossy_utf8(errors.bytes);
    }
    return result;
}

std::optional<std::string> clean_up_outside(const std::filesystem::path& root, const std::filesystem::path& run,
                                            const std::optional<std::filesystem::path>& powershell) {
    std::filesystem::path program;
    if (powershell) {
        program = *powershell;
    } else {
        wchar_t system[MAX_PATH] = {};
        const UINT length = GetSystemDirectoryW(system, MAX_PATH);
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
