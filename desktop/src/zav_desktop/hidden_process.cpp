/*
 * Prepares a reduced environment for helper programs, runs them without a console window and turns
 * their raw output into valid UTF-8 text. probe_environment filters and sorts the entries that
 * current_environment delivers, and run_hidden packs them into a Windows block for the new
 * process. While the process runs, two threads empty its output pipes; run_hidden joins them
 * before it reads their bytes. The text helpers stand outside the Windows section and do not
 * depend on it.
 */
#include "zav_desktop/hidden_process.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <thread>

#include "zav_worker/native/windows_rules.h"
#endif

namespace zav_desktop::hidden {

namespace {

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The name of a "NAME=value" entry; Windows keeps per-drive folders in
// entries whose name starts with "=" ("=C:=C:\work").
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

}  // namespace

std::string lossy_utf8(const std::string& bytes) {
    static const std::string REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        // Narrowed for four lead bytes to shut out overlong forms, surrogates and values above
        // U+10FFFF. E0 80 80 fails because 80 is below A0.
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
        // The length test comes first, so the loop cannot read past the end. A lead byte that
        // starts no sequence leaves length at 0 and is invalid at once.
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char c = byte(i + k);
            valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        }
        if (valid) {
            out.append(bytes, i, length);
            i += length;
        } else {
            // Only one byte is skipped, so a valid character right after a broken one survives. A
            // text cut off after E2 82 ends in two replacement characters, one for each byte.
            out += REPLACEMENT;
            ++i;
        }
    }
    return out;
}

std::string tail_characters(const std::string& utf8, std::size_t count) {
    std::size_t at = utf8.size();
    // Walks backwards and counts only bytes that start a character, so the cut cannot split one.
    // For "aé" (61 C3 A9) and count 1 it passes A9, stops at C3 and returns "é".
    while (at > 0 && count > 0) {
        --at;
        // A continuation byte belongs to the character before it.
        if ((static_cast<unsigned char>(utf8[at]) & 0xC0U) != 0x80U) --count;
    }
    return utf8.substr(at);
}

std::vector<std::string> probe_environment(const std::vector<std::string>& current) {
    std::optional<std::string> root;
    std::vector<std::string> kept;
    for (const std::string& entry : current) {
        const std::string name = upper(name_of(entry));
        // An entry with an empty value does not count as a root, which also makes back() valid
        // below. "SystemRoot=C:\Windows" has a ten-character name, so the value starts at index
        // 11.
        if (name == "SYSTEMROOT" && entry.size() > name.size() + 1) root = entry.substr(name.size() + 1);
        if (name == "PYTHONHOME" || name == "PYTHONPATH" || name == "PATH") continue;
        kept.push_back(entry);
    }
    if (!root) throw std::runtime_error("SystemRoot is not set: the probes' PATH is the Windows system folder");
    // Avoids a doubled separator: "C:\Windows" gives "C:\Windows\System32;C:\Windows", while "D:\"
    // gives "D:\System32;D:\".
    const bool separated = root->back() == '\\' || root->back() == '/';
    kept.push_back("PATH=" + *root + (separated ? "" : "\\") + "System32;" + *root);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const std::string& a, const std::string& b) { return upper(name_of(a)) < upper(name_of(b)); });
    return kept;
}

std::string probe_log(const std::string& output, const std::string& errors) { return output + "\n" + errors; }

std::string probe_failure(const std::string& name, const std::string& errors) {
    return name + ": " + tail_characters(errors, 2500);
}

#ifdef _WIN32

namespace {

// Reads a pipe to its end on a thread of its own.
struct Drain {
    HANDLE pipe;
    std::string bytes;
    // Declared last on purpose: members are initialised in this order, and the thread uses pipe
    // and bytes as soon as it starts.
    std::thread reader;
    explicit Drain(HANDLE from) : pipe(from), reader([this] {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    }) {}
    ~Drain() {
        // The thread has to end before the pipe is closed and bytes is destroyed. The join returns
        // only when the write ends of the pipe are closed, so the owner must have closed its own
        // copy first.
        if (reader.joinable()) reader.join();
        CloseHandle(pipe);
    }
};

struct Handle {
    HANDLE value = nullptr;
    ~Handle() {
        if (value != nullptr) CloseHandle(value);
    }
};

// Writes the entries one after another, each closed by a null, with one more null at the end:
// "A=1", null, "B=2", null, null. An empty list gives two nulls.
std::wstring environment_block(const std::vector<std::string>& entries) {
    std::wstring block;
    for (const std::string& entry : entries) {
        block += zav_worker::native::widen(entry);
        block.push_back(L'\0');
    }
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

HiddenRun run_hidden(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const HiddenOptions& options) {
    std::vector<std::wstring> argv{program.wstring()};
    for (const std::string& argument : arguments) argv.push_back(zav_worker::native::widen(argument));
    std::wstring line = zav_worker::native::command_line(argv);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
        throw std::runtime_error(options.what + " could not make its pipes");
    }
    // The pipes are created inheritable for the sake of the write ends. The read ends are taken
    // out again, so the child holds no copy of them.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    // The child and whatever it starts live in one job, ended as a whole at
    // the time limit (and when this process ends).
    Handle job{CreateJobObjectW(nullptr, nullptr)};
    if (job.value != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = out_write;
    start.hStdError = err_write;
    std::wstring block;
    if (options.environment) block = environment_block(*options.environment);
    const std::wstring folder = options.folder ? options.folder->wstring() : std::wstring();
    PROCESS_INFORMATION process{};
    // Started suspended so that it can join the job before its first instruction; otherwise
    // something it starts early could stay outside the job. The Unicode flag matches the wide
    // block, and a null block passes on this process's environment.
    const BOOL started = CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                                        options.environment ? block.data() : nullptr,
                                        options.folder ? folder.c_str() : nullptr, &start, &process);
    // Saved at once, because the CloseHandle calls below may replace the last error.
    const DWORD start_error = GetLastError();
    // The parent's copies of the write ends must go before the drains start: while they are open,
    // ReadFile does not report the end and the joins would wait forever.
    CloseHandle(out_write);
    CloseHandle(err_write);
    HiddenRun result;
    {
        Drain output(out_read), errors(err_read);
        if (!started) {
            // The drains end at once: nothing holds the pipes' write ends.
            throw std::runtime_error(options.what + " could not start " + program.string() + " (error " +
                                     std::to_string(start_error) + ")");
        }
        if (job.value != nullptr) AssignProcessToJobObject(job.value, process.hProcess);
        ResumeThread(process.hThread);
        // A negative limit becomes 0, which only checks whether the process has ended already;
        // without a limit the wait is endless. 240 s arrive here as 240000 ms.
        const DWORD wait = options.limit ? static_cast<DWORD>(std::max<long long>(0, options.limit->count())) : INFINITE;
        if (WaitForSingleObject(process.hProcess, wait) == WAIT_TIMEOUT) {
            result.timed_out = true;
            if (job.value != nullptr) TerminateJobObject(job.value, 1);
            else TerminateProcess(process.hProcess, 1);
            // Termination is asynchronous, so the exit code is read only after the process has
            // really ended. It is then 1, unless the process finished by itself just before.
            WaitForSingleObject(process.hProcess, INFINITE);
        }
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exit_code = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        // The process may end while output is still in the pipes or a program it started still
        // writes there. The bytes are complete, and free of concurrent writes, only after both
        // joins.
        output.reader.join();
        errors.reader.join();
        result.output = lossy_utf8(output.bytes);
        result.errors = lossy_utf8(errors.bytes);
    }
    return result;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    // The block is a row of null-terminated entries that ends with an empty one, so each step
    // skips an entry and its terminator.
    for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) {
        entries.push_back(zav_worker::native::narrow(at));
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

#endif

}  // namespace zav_desktop::hidden
