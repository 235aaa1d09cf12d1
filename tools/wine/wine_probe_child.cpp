// A stand-in for a science runtime's probe, for the Wine test of the hidden
// helper road: "report" prints the environment variables the probes'
// cleaning touches and its working folder (UTF-8, one "NAME=value" a line;
// "(absent)" for a missing one) and a line of errors; "sleep" waits a
// minute; "parent" starts itself with "sleep", prints that child's process id and
// waits for it.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string variable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length == 0 ? "(absent)" : utf8(std::wstring(buffer, length));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"report") {
        wchar_t folder[MAX_PATH];
        const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
        std::printf("PATH=%s\nPYTHONHOME=%s\nPYTHONPATH=%s\nZAV_PROBE_KEPT=%s\nCWD=%s\n", variable(L"PATH").c_str(),
                    variable(L"PYTHONHOME").c_str(), variable(L"PYTHONPATH").c_str(), variable(L"ZAV_PROBE_KEPT").c_str(),
                    utf8(std::wstring(folder, length)).c_str());
        std::fprintf(stderr, "probe: \xE6\x8E\xA2\xE9\x92\x88 done\n");
        return 0;
    }
    if (mode == L"sleep") {
        Sleep(60'000);
        return 0;
    }
    if (mode == L"parent") {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
        STARTUPINFOW start{};
        start.cb = sizeof start;
        PROCESS_INFORMATION process{};
        // The grandchild inherits the output pipes: were it left running,
        // the reader would wait on them for its minute.
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process)) return 7;
        std::printf("GRANDCHILD=%lu\n", static_cast<unsigned long>(process.dwProcessId));
        std::fflush(stdout);
        WaitForSingleObject(process.hProcess, INFINITE);
        return 0;
    }
    return 2;
}
