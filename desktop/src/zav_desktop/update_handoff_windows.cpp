/*
 * Starts processes with CreateProcessW under an explicit list of inherited handles, and waits for
 * them to end. In the shell, launch_handoff passes an inheritable handle to its own process by
 * writing the handle's decimal value on the helper's command line. In the helper,
 * parse_parent_handle turns that text back into a handle, which helper_process ties into the
 * callbacks that run_handoff uses. The launches share one start function, which gives the process
 * handle to its caller to close. Failures to start are thrown as std::runtime_error, while
 * time-outs come back as false or an empty optional.
 */
#include "zav_desktop/update_handoff_windows.h"

#ifdef _WIN32
#include <memory>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE rather than null, so neither value
        // may reach CloseHandle.
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

std::wstring widen(const std::string& text) {
    // MultiByteToWideChar fails on a length of zero, so empty text has to leave before the check
    // below takes it for bad UTF-8.
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so n counts no terminating
    // zero and the string gets exactly n units.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("text is not UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " (error " + std::to_string(GetLastError()) + ")");
}

// CreateProcessW with exactly `inherit` handles inherited (none when empty).
PROCESS_INFORMATION start(const fs::path& exe, std::wstring line, const std::vector<HANDLE>& inherit, DWORD flags,
                          const fs::path& folder, HANDLE null_device) {
    SIZE_T size = 0;
    // This call is expected to fail: it only reports how many bytes a list with one attribute
    // needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) fail("attribute list");
    // The attribute list keeps a pointer to these handles instead of copying them, so the vector
    // must live until the list is deleted.
    std::vector<HANDLE> handles = inherit;
    if (null_device != nullptr) handles.push_back(null_device);
    // Without handles, inheritance is switched off altogether. With handles it must be on, and the
    // list then narrows it to those named, each of which must itself be inheritable.
    const bool inherits = !handles.empty();
    if (inherits && !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                               handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        fail("handle list");
    }
    STARTUPINFOEXW startup{};
    // The size of the extended structure, together with EXTENDED_STARTUPINFO_PRESENT, is what
    // makes CreateProcessW read the attribute list.
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = attributes;
    if (null_device != nullptr) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null_device;
        startup.StartupInfo.hStdOutput = null_device;
        startup.StartupInfo.hStdError = null_device;
    }
    PROCESS_INFORMATION info{};
    const std::wstring where = folder.wstring();
    // CreateProcessW may write into the command line, hence the by-value `line`. An empty folder
    // becomes null, which starts the program in the caller's current directory.
    const BOOL started = CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, inherits ? TRUE : FALSE,
                                        flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        where.empty() ? nullptr : where.c_str(), &startup.StartupInfo, &info);
    // Saved before the clean-up, which could overwrite it, and put back below so that fail reports
    // the error of CreateProcessW.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) {
        SetLastError(error);
        fail("the program did not start");
    }
    CloseHandle(info.hThread);
    return info;
}

}  // namespace

std::wstring quote_argument(const std::wstring& argument) {
    // An empty argument still needs its quotes, or it would vanish from the command line.
    // Backslashes alone need none, as they are literal unless a quote follows.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    // A run of backslashes is held back until the next character shows its meaning. One backslash
    // before a quote is written as three and then the quote; before a letter it stays one.
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');  // before the closing quote
    out.push_back(L'"');
    return out;
}

std::int64_t launch_handoff(const fs::path& helper_exe, const fs::path& request, const std::string& token) {
    HANDLE self = nullptr;
    // GetCurrentProcess gives a pseudo-handle that would mean the helper itself once used there,
    // so a real handle is made. Its rights cover waiting and the GetProcessId check in
    // parse_parent_handle.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
        fail("parent handle");
    }
    const OwnedHandle parent(self);
    // An inherited handle has the same value in the child, so the number alone is enough to find
    // it.
    const std::wstring line = quote_argument(helper_exe.wstring()) + L" --zav-apply-update " +
                              quote_argument(request.wstring()) + L" " + quote_argument(widen(token)) + L" " +
                              std::to_wstring(reinterpret_cast<std::uintptr_t>(self));
    const PROCESS_INFORMATION info =
        start(helper_exe, line, {self}, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, helper_exe.parent_path(), nullptr);
    CloseHandle(info.hProcess);
    return static_cast<std::int64_t>(info.dwProcessId);
}

std::optional<HANDLE> parse_parent_handle(const std::string& text) {
    // Twenty digits are the length of the largest 64-bit value; signs and blanks are refused too.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    std::uintptr_t value = 0;
    for (const char c : text) {
        const std::uintptr_t next = value * 10 + static_cast<std::uintptr_t>(c - '0');
        // Detects wrap-around: once the multiplication or addition overflows, dividing by ten no
        // longer gives the previous value.
        if (next / 10 != value) return std::nullopt;
        value = next;
    }
    const auto handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    // GetHandleInformation fails for a value that is not open in this process, and GetProcessId
    // answers 0 for a handle of another kind.
    if (value == 0 || !GetHandleInformation(handle, &flags) || GetProcessId(handle) == 0) return std::nullopt;
    return handle;
}

// A time-out and a failed wait both give false.
bool wait_parent_handle(HANDLE parent, DWORD ms) { return WaitForSingleObject(parent, ms) == WAIT_OBJECT_0; }

std::int64_t start_program(const fs::path& exe) {
    const PROCESS_INFORMATION info =
        start(exe, quote_argument(exe.wstring()), {}, CREATE_UNICODE_ENVIRONMENT, exe.parent_path(), nullptr);
    CloseHandle(info.hProcess);
    return static_cast<std::int64_t>(info.dwProcessId);
}

std::optional<int> run_installer(const fs::path& installer, const std::vector<std::string>& arguments, const fs::path& folder,
                                 int seconds) {
    std::wstring line = quote_argument(installer.wstring());
    for (const std::string& argument : arguments) line += L" " + quote_argument(widen(argument));
    const PROCESS_INFORMATION info = start(installer, line, {}, CREATE_UNICODE_ENVIRONMENT, folder, nullptr);
    const OwnedHandle process(info.hProcess);
    // The milliseconds must fit in 32 bits, so `seconds` may be at most 4,294,967. On a time-out
    // only our handle is closed; the installer runs on.
    if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    if (!GetExitCodeProcess(info.hProcess, &status)) return std::nullopt;
    return static_cast<int>(status);
}

std::optional<int> probe_helper(const fs::path& helper_exe, DWORD ms) {
    // The null device must be inheritable because start puts it into the handle list and uses it
    // for all three standard streams.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const OwnedHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &inheritable, OPEN_EXISTING, 0, nullptr));
    if (null_device.get() == INVALID_HANDLE_VALUE) fail("null device");
    const PROCESS_INFORMATION info = start(helper_exe, quote_argument(helper_exe.wstring()) + L" --zav-apply-update", {},
                                           CREATE_NO_WINDOW, helper_exe.parent_path(), null_device.get());
    const OwnedHandle process(info.hProcess);
    if (WaitForSingleObject(info.hProcess, ms) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 1);
        // TerminateProcess returns before the process is gone, so a second, bounded wait gives it
        // time to end.
        WaitForSingleObject(info.hProcess, HELPER_KILL_WAIT_MS);
        return std::nullopt;
    }
    DWORD status = 0;
    if (!GetExitCodeProcess(info.hProcess, &status)) return std::nullopt;
    return static_cast<int>(status);
}

HelperProcess helper_process(HANDLE parent, const fs::path& update_root, const fs::path& user_data, const fs::path& own_exe) {
    HelperProcess process;
    process.update_root = update_root;
    process.user_data = user_data;
    process.own_exe = own_exe;
    // The callback copies the handle value without owning it, so `parent` must stay open for as
    // long as the callback may be called.
    process.wait_parent = [parent](std::int64_t, int ms) { return wait_parent_handle(parent, static_cast<DWORD>(ms)); };
    process.start = [](const fs::path& exe) { return start_program(exe); };
    process.run_installer = [](const fs::path& installer, const std::vector<std::string>& arguments, const fs::path& folder,
                               int seconds) { return run_installer(installer, arguments, folder, seconds); };
    return process;
}

}  // namespace zav_desktop
#endif
