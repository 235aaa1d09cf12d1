// The child program of the Wine tests: one small behaviour per mode.
//   wine_child args <pipe> ARGS...    writes the arguments it received to the pipe
//   wine_child injob <pipe>           writes 1 when it started inside a job, else 0
//   wine_child spawn <pipe>           starts a grandchild (mode sleep), writes its pid, sleeps
//   wine_child cwd <pipe>             writes its working folder
//   wine_child flood <pipe> <bytes>   writes that many bytes
//   wine_child write <pipe> <text>    writes the text
//   wine_child alloc <bytes>          commits and touches that much memory; 0 when it could, 9 when refused
//   wine_child sleep                  sleeps 60 s
//   wine_child exit <code>            exits with the code
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zav_worker/native/windows_rules.h"

namespace {

constexpr DWORD SLEEP_MILLISECONDS = 60000;
constexpr int PIPE_OPEN_ATTEMPTS = 500;
constexpr int PARSERS_DIFFER_EXIT = 7;
constexpr int ALLOC_REFUSED_EXIT = 9;

HANDLE open_pipe(const wchar_t* name) {
    for (int attempt = 0; attempt < PIPE_OPEN_ATTEMPTS; ++attempt) {
        HANDLE pipe = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        Sleep(10);
    }
    std::exit(20);
}

void write_all(HANDLE pipe, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(pipe, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr)) {
            std::exit(21);
        }
        done += written;
    }
}

void send(const wchar_t* name, const std::string& bytes) {
    HANDLE pipe = open_pipe(name);
    write_all(pipe, bytes);
    CloseHandle(pipe);
}

std::string frame(const std::vector<std::wstring>& items) {
    std::string out;
    for (const std::wstring& item : items) {
        const std::string utf8 = zav_worker::native::narrow(item);
        const auto size = static_cast<std::uint32_t>(utf8.size());
        out.append(reinterpret_cast<const char*>(&size), sizeof(size));
        out += utf8;
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"injob" && argc == 3) {
        // The very first thing the child does: it must already be inside its job.
        BOOL in_job = FALSE;
        IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
        send(argv[2], in_job ? "1" : "0");
        return 0;
    }
    if (mode == L"args" && argc >= 3) {
        // The C runtime's parse (argv) and the shell's (CommandLineToArgvW)
        // of the same command line must agree.
        std::vector<std::wstring> runtime(argv + 3, argv + argc);
        int count = 0;
        wchar_t** shell = CommandLineToArgvW(GetCommandLineW(), &count);
        std::vector<std::wstring> parsed;
        for (int i = 3; shell != nullptr && i < count; ++i) parsed.emplace_back(shell[i]);
        LocalFree(shell);
        send(argv[2], frame(runtime));
        return parsed == runtime ? 0 : PARSERS_DIFFER_EXIT;
    }
    if (mode == L"spawn" && argc == 3) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = zav_worker::native::command_line({self, L"sleep"});
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                            &info)) {
            return 22;
        }
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        send(argv[2], std::to_string(info.dwProcessId));
        Sleep(SLEEP_MILLISECONDS);
        return 0;
    }
    if (mode == L"cwd" && argc == 3) {
        wchar_t folder[32768];
        const DWORD length = GetCurrentDirectoryW(32768, folder);
        send(argv[2], zav_worker::native::narrow(std::wstring(folder, length)));
        return 0;
    }
    if (mode == L"flood" && argc == 4) {
        send(argv[2], std::string(static_cast<std::size_t>(_wtoi64(argv[3])), 'x'));
        return 0;
    }
    if (mode == L"write" && argc == 4) {
        send(argv[2], zav_worker::native::narrow(argv[3]));
        return 0;
    }
    if (mode == L"alloc" && argc == 3) {
        const auto bytes = static_cast<SIZE_T>(_wtoi64(argv[2]));
        auto* memory = static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (memory == nullptr) return ALLOC_REFUSED_EXIT;
        for (SIZE_T i = 0; i < bytes; i += 4096) memory[i] = 1;
        return 0;
    }
    if (mode == L"sleep") {
        Sleep(SLEEP_MILLISECONDS);
        return 0;
    }
    if (mode == L"exit" && argc == 3) return _wtoi(argv[2]);
    return 2;
}
