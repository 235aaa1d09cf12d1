// Owned child processes on Windows; nothing here is built elsewhere.
#ifdef _WIN32

#include "zav_worker/native/windows.h"

#include <bcrypt.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace zav_worker::native {

// Stops the build if the record has unexpected padding or fields. On 64-bit Windows the sum is 64
// + 48 + 4 * 8 = 144 bytes.
static_assert(sizeof(ExtendedLimit) == sizeof(BasicLimit) + sizeof(IoCounters) + 4 * sizeof(SIZE_T));
static_assert(sizeof(IoCounters) == 6 * sizeof(std::uint64_t));

namespace {

// 32 lower-case hex digits from the system's cryptographic generator.
std::wstring random_hex32() {
    std::array<unsigned char, 16> bytes{};
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
    // These two bytes get the version 4 and variant marks of a random UUID, which leaves 122
    // random bits. For example 0xAB becomes 0x4B here, and 0xFF becomes 0xBF on the next line.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    for (const unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace

std::system_error win32_error(DWORD code, const std::string& what) {
    return std::system_error(static_cast<int>(code), std::system_category(), what);
}

namespace win32 {

std::wstring full_path(const std::wstring& path) {
    // With a zero-sized buffer the call returns the room it needs, terminator included; the second
    // call returns the length without it. For C:\a that is 5 and then 4, so a second result of 5
    // or more means the path no longer fits, for instance because the current folder changed in
    // between.
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) throw win32_error(GetLastError(), "GetFullPathNameW");
    std::wstring out(needed, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), needed, out.data(), nullptr);
    if (written == 0 || written >= needed) throw win32_error(GetLastError(), "GetFullPathNameW");
    out.resize(written);
    return out;
}


HANDLE create_job() { return checked(CreateJobObjectW(nullptr, nullptr), "CreateJobObjectW"); }

void set_extended_limits(HANDLE job, std::uint64_t memory_bytes) {
    ExtendedLimit limits{};
    // The two memory fields below take effect only because their bits are set in these flags.
    limits.BasicLimitInformation.LimitFlags = OWNED_JOB_LIMIT_FLAGS;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(memory_bytes);
    limits.JobMemoryLimit = static_cast<SIZE_T>(memory_bytes);
    checked(SetInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(JOB_EXTENDED_LIMIT_CLASS), &limits,
                                    sizeof(limits)),
            "SetInformationJobObject");
}

void assign_job(HANDLE job, HANDLE process) { checked(AssignProcessToJobObject(job, process), "AssignProcessToJobObject"); }

bool terminate_job(HANDLE job, UINT exit_code) noexcept { return TerminateJobObject(job, exit_code) != 0; }

bool close(HANDLE handle) noexcept { return CloseHandle(handle) != 0; }

// Keeps two outcomes apart: a process outside the job gives false, while a query that itself fails
// raises.
bool in_job(HANDLE process, HANDLE job) {
    BOOL result = FALSE;
    checked(IsProcessInJob(process, job, &result), "IsProcessInJob");
    return result != 0;
}

ExtendedLimit query_extended_limits(HANDLE job) {
    ExtendedLimit limits{};
    checked(QueryInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(JOB_EXTENDED_LIMIT_CLASS), &limits,
                                      sizeof(limits), nullptr),
            "QueryInformationJobObject");
    return limits;
}

JobAccounting query_accounting(HANDLE job) {
    JobAccounting accounting{};
    checked(QueryInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(JOB_BASIC_ACCOUNTING_CLASS), &accounting,
                                      sizeof(accounting), nullptr),
            "QueryInformationJobObject");
    return accounting;
}

}  // namespace win32

// The order is what gives the guarantee: job, limits, suspended child, assignment, resume. C++
// runs no destructor for an object whose constructor throws, so each failure path calls close()
// itself, and close() copes with any handle that is still null.
OwnedProcess::OwnedProcess(const std::vector<std::wstring>& argv, const std::filesystem::path& cwd,
                           std::uint64_t memory_bytes)
    : working_directory_(cwd) {
    if (argv.empty()) {
        close();
        throw std::invalid_argument("empty argument vector");
    }
    try {
        job_ = win32::create_job();
        // The limits stand before the child exists.
        win32::set_extended_limits(job_, memory_bytes);
        Startup startup{};
        startup.cb = sizeof(startup);
        std::wstring line = command_line(argv);  // CreateProcessW may write into it
        // The application is named separately from the command line, so Windows does not have to
        // work out the executable from the text. Only this name may take the extended form; the
        // command line keeps argv.front() as given.
        const std::wstring application = application_path(argv.front(), win32::full_path(argv.front()));
        const std::wstring directory = working_directory_.path().wstring();
        // No handles are inherited (FALSE), so the child has to open the result pipe by its name.
        checked(CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, OWNED_CREATION_FLAGS,
                               nullptr, directory.c_str(), &startup, &info_),
                "CreateProcessW");
        // Must come before ResumeThread: a child already running could start processes of its own
        // outside the job.
        win32::assign_job(job_, info_.hProcess);
        // ResumeThread returns the previous suspend count and fails with a nonzero value, so
        // checked(), which looks for zero, would miss the failure.
        if (ResumeThread(info_.hThread) == RESUME_FAILED) throw win32_error(GetLastError(), "ResumeThread");
        win32::close(info_.hThread);
        // Nulled so that close() does not close the same handle a second time.
        info_.hThread = nullptr;
    } catch (...) {
        close();
        throw;
    }
}

OwnedProcess::~OwnedProcess() { close(); }

std::uint64_t OwnedProcess::memory_peak() const {
    return static_cast<std::uint64_t>(win32::query_extended_limits(job_).PeakJobMemoryUsed);
}

// Waits with a zero time-out, so it returns at once. The exit code is read only after the process
// is signalled, because a running process reports a placeholder code (259) that a finished one
// could also return. After close() the handle is null and the answer is nothing, even though the
// child has ended.
std::optional<std::uint32_t> OwnedProcess::poll() {
    if (info_.hProcess == nullptr) return std::nullopt;
    const DWORD waited = WaitForSingleObject(info_.hProcess, 0);
    if (waited == WAIT_TIMED_OUT) return std::nullopt;
    if (waited == WAIT_FAILED) throw win32_error(GetLastError(), "WaitForSingleObject");
    DWORD code = 0;
    checked(GetExitCodeProcess(info_.hProcess, &code), "GetExitCodeProcess");
    return code;
}

bool OwnedProcess::owns_pid(std::uint32_t pid) const {
    if (pid == info_.dwProcessId) return true;
    // The open handle keeps this process id from being reused while the job is queried. A process
    // that cannot be opened or queried counts as not owned.
    HANDLE process = OpenProcess(QUERY_LIMITED_ACCESS, FALSE, pid);
    if (process == nullptr) return false;
    bool member = false;
    try {
        member = job_ != nullptr && win32::in_job(process, job_);
    } catch (const std::system_error&) {
        member = false;
    }
    win32::close(process);
    return member;
}

void OwnedProcess::close() noexcept {
    if (closed_) return;
    // Set before any work, so the destructor does nothing after an explicit close().
    closed_ = true;
    if (job_ != nullptr) win32::terminate_job(job_, OWNER_EXIT_CODE);
    if (info_.hProcess != nullptr) {
        // Needed besides ending the job: if assignment failed, the child is still suspended and
        // outside the job, and terminate_job does not reach it.
        TerminateProcess(info_.hProcess, OWNER_EXIT_CODE);
        // Termination completes asynchronously, so the child gets a bounded time to go away.
        WaitForSingleObject(info_.hProcess, CLOSE_WAIT_MILLISECONDS);
        win32::close(info_.hProcess);
        info_.hProcess = nullptr;
    }
    if (info_.hThread != nullptr) {
        win32::close(info_.hThread);
        info_.hThread = nullptr;
    }
    group_cleaned_ = false;
    if (job_ != nullptr) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLEANUP_WAIT_MILLISECONDS);
        for (;;) {
            try {
                // Counts the child's descendants too, which the wait on the child's own handle
                // does not cover.
                if (win32::query_accounting(job_).ActiveProcesses == 0) {
                    group_cleaned_ = true;
                    break;
                }
            } catch (const std::system_error&) {
                break;
            }
            // Tested after the query, so the job is asked at least once. On time-out
            // group_cleaned_ stays false.
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(CLEANUP_POLL_MILLISECONDS));
        }
        // Kill-on-close ends whatever is still left.
        win32::close(job_);
        job_ = nullptr;
    }
    // Comes last because a process running in the folder keeps it open as its current directory.
    working_directory_.close();
}

HandshakeJob::HandshakeJob(std::uint64_t memory_bytes) : job_(win32::create_job()) {
    try {
        win32::set_extended_limits(job_, memory_bytes);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the new job is closed here.
        end();
        throw;
    }
}

// The process handle is needed only for the assignment; membership lasts after it is closed, so it
// is released on both paths.
void HandshakeJob::adopt(std::uint32_t pid) {
    HANDLE process = checked(OpenProcess(HANDSHAKE_PROCESS_ACCESS, FALSE, pid), "OpenProcess");
    try {
        win32::assign_job(job_, process);
    } catch (...) {
        win32::close(process);
        throw;
    }
    win32::close(process);
}

// Unlike OwnedProcess::close, this does not wait for the job to empty. Nulling the handle makes a
// later call, such as the destructor's, do nothing.
void HandshakeJob::end() noexcept {
    if (job_ == nullptr) return;
    win32::terminate_job(job_, OWNER_EXIT_CODE);
    win32::close(job_);
    job_ = nullptr;
}

InputPipe::InputPipe() : name_(pipe_name(random_hex32())) {
    handle_ = CreateNamedPipeW(name_.c_str(), PIPE_OPEN_MODE, PIPE_MODE, PIPE_MAX_INSTANCES, PIPE_BUFFER_BYTES,
                               PIPE_BUFFER_BYTES, 0, nullptr);
    // CreateNamedPipeW fails with INVALID_HANDLE_VALUE, which is not zero, so checked() cannot be
    // used here.
    if (handle_ == INVALID_HANDLE_VALUE) throw win32_error(GetLastError(), "CreateNamedPipeW");
}

namespace {

// Verifies the pipe's client, if one has connected: the first must belong to
// `owner`'s job and becomes `peer`; any other afterwards is refused.
void verify_client(HANDLE pipe, std::optional<std::uint32_t>& peer, const OwnedProcess& owner) {
    // Non-blocking: it only tells whether a client is there. The client's
    // process id is asked for only then: with no client, some hosts (Wine)
    // answer the question with a meaningless id instead of failing.
    const bool connected = ConnectNamedPipe(pipe, nullptr) != 0 || GetLastError() == ERROR_PIPE_CONNECTED ||
                           GetLastError() == ERROR_NO_DATA;
    // ERROR_NO_DATA counted as connected above: that writer has already closed its end, but its
    // bytes may still be waiting. If the id query fails, `peer` stays as it was and read() decides
    // what to do with any bytes.
    ULONG client = 0;
    if (connected && GetNamedPipeClientProcessId(pipe, &client) != 0) {
        // The job is consulted only for the first client; afterwards comparing ids is enough.
        if (!peer) {
            if (!owner.owns_pid(client)) throw std::invalid_argument("Unexpected pipe client");
            peer = client;
        } else if (*peer != client) {
            throw std::invalid_argument("Unexpected pipe client");
        }
    }
}

}  // namespace

// Verifies the writer, reads what is there, and verifies again if bytes arrived while no writer
// was known. An empty chunk that has not ended means "ask again later".
PipeChunk InputPipe::read(std::size_t size, const OwnedProcess& owner) {
    if (handle_ == INVALID_HANDLE_VALUE) throw std::logic_error("pipe closed");
    verify_client(handle_, peer_, owner);
    PipeChunk chunk;
    chunk.bytes.resize(size);
    DWORD count = 0;
    DWORD error = 0;
    if (ReadFile(handle_, chunk.bytes.data(), static_cast<DWORD>(size), &count, nullptr) == 0) {
        // Taken at once, before another call can replace the thread's last error.
        error = GetLastError();
        if (!pipe_read_error_is_quiet(error)) throw win32_error(error, "ReadFile");
    }
    // After a quiet error the count is 0, so the chunk becomes empty instead of holding `size`
    // zero bytes.
    chunk.bytes.resize(count);
    // A client may connect (and write, and even close) between the check
    // above and the read: bytes it wrote are taken only once it is verified.
    if (count > 0 && !peer_) verify_client(handle_, peer_, owner);
    // Reached when the client's id could not be obtained; the bytes are dropped with the
    // exception.
    if (count > 0 && !peer_) throw std::invalid_argument("Unverified pipe client");
    // Only a broken pipe ends the stream. The other quiet errors, such as no client having
    // connected yet, leave it open.
    chunk.ended = error == ERROR_BROKEN_PIPE_CODE;
    return chunk;
}

void InputPipe::close() noexcept {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    win32::close(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

namespace {

// Joins one process and one pipe behind the interface the collecting loop works with. The process
// is owned and starts in the constructor; the pipe is borrowed, so it must outlive this object and
// is not closed by close().
class OwnedPipeChild final : public PipeChild {
public:
    OwnedPipeChild(const std::vector<std::wstring>& argv, InputPipe& pipe, const std::filesystem::path& cwd,
                   std::uint64_t memory_bytes)
        : process_(argv, cwd, memory_bytes), pipe_(pipe) {}

    std::uint32_t pid() const override { return process_.pid(); }
    PipeChunk read(std::size_t size) override { return pipe_.read(size, process_); }
    std::optional<std::uint32_t> poll() override { return process_.poll(); }
    std::uint64_t memory_peak() override { return process_.memory_peak(); }
    bool close() override {
        process_.close();
        // False when the job was not seen empty within the waiting time, even though the child
        // itself was terminated.
        return process_.group_cleaned();
    }

private:
    OwnedProcess process_;
    InputPipe& pipe_;
};

}  // namespace

Collected collect_pipe(const std::vector<std::wstring>& argv, InputPipe& pipe, const std::filesystem::path& cwd,
                       const io::Limits& limits, const CollectHooks& hooks) {
    try {
        // The loop receives a factory rather than a running child, so a failed start surfaces as
        // an exception from the factory call.
        Collected out = collect_loop(
            [&] {
                return std::make_unique<OwnedPipeChild>(argv, pipe, cwd,
                                                        static_cast<std::uint64_t>(limits.process_bytes()));
            },
            limits, hooks);
        // A pipe therefore serves one run: reading it again raises "pipe closed".
        pipe.close();
        return out;
    } catch (...) {
        pipe.close();
        throw;
    }
}

}  // namespace zav_worker::native

#endif  // _WIN32
