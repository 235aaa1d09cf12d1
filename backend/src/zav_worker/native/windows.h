#pragma once
// Owned child processes on Windows: a child created suspended, put into a job
// object of its own that caps process and job memory and kills everything in
// it when the job is closed, and only then resumed; and the inbound named
// pipe its results come back through, whose writer must be the child or
// another process of its job.
//
//   InputPipe pipe;
//   ProcessEvidence evidence;
//   Collected out = collect_pipe({exe, L"--zav-worker", L"zav_worker.science_child", request, pipe.name()},
//                                pipe, scratch_dir, limits, {.stop = stop, .evidence = &evidence});
//
// Only argument vectors chosen by trusted host code are started; nothing is
// ever terminated by name or port. The platform-free rules (quoting, long
// paths, fixed values) are in native/windows_rules.h.
#ifndef _WIN32
#error "zav_worker/native/windows.h is for Windows builds only"
#endif

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zav_worker/io/limits.h"
#include "zav_worker/native/collect.h"
#include "zav_worker/native/windows_rules.h"
#include "zav_worker/native_runtime.h"

namespace zav_worker::native {

// The Win32 records, checked against the layout the platform defines.
using Startup = STARTUPINFOW;
using ProcessInfo = PROCESS_INFORMATION;
using BasicLimit = JOBOBJECT_BASIC_LIMIT_INFORMATION;
using IoCounters = IO_COUNTERS;
using ExtendedLimit = JOBOBJECT_EXTENDED_LIMIT_INFORMATION;
using JobAccounting = JOBOBJECT_BASIC_ACCOUNTING_INFORMATION;

// An OS error carrying a Win32 error code.
std::system_error win32_error(DWORD code, const std::string& what);
// `value`, or an OS error with the thread's last Win32 error when it is zero
// or null.
template <class T>
T checked(T value, const char* what) {
    if (!value) throw win32_error(GetLastError(), what);
    return value;
}

// Thin bindings of kernel32 that capture the last error in their failure.
namespace win32 {
// The absolute form of `path` (GetFullPathNameW).
std::wstring full_path(const std::wstring& path);
HANDLE create_job();
void set_extended_limits(HANDLE job, std::uint64_t memory_bytes);
void assign_job(HANDLE job, HANDLE process);
bool terminate_job(HANDLE job, UINT exit_code) noexcept;
bool close(HANDLE handle) noexcept;
bool in_job(HANDLE process, HANDLE job);
ExtendedLimit query_extended_limits(HANDLE job);
JobAccounting query_accounting(HANDLE job);
}  // namespace win32

class OwnedProcess {
public:
    // Starts `argv` (the executable first) in `cwd` under a job capped at
    // `memory_bytes` for the process and the whole job. A failed start
    // releases whatever it created before it raises.
    OwnedProcess(const std::vector<std::wstring>& argv, const std::filesystem::path& cwd, std::uint64_t memory_bytes);
    ~OwnedProcess();
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;

    std::uint32_t pid() const { return info_.dwProcessId; }
    const ProcessInfo& info() const { return info_; }
    HANDLE job() const { return job_; }
    // The folder the child runs in (a private alias of `cwd` when needed).
    const std::filesystem::path& working_directory() const { return working_directory_.path(); }

    // The job's peak committed memory in bytes; an OS error when the query fails.
    std::uint64_t memory_peak() const;
    // The exit code once the child has ended, else nothing.
    std::optional<std::uint32_t> poll();
    // Whether `pid` is the child's, or a process of the child's job.
    bool owns_pid(std::uint32_t pid) const;
    // Ends the child and its job, waits for the job to empty, releases the
    // working-folder alias. Idempotent.
    void close() noexcept;
    bool closed() const { return closed_; }
    // Set by close: true only when the job was seen empty.
    bool group_cleaned() const { return group_cleaned_; }

private:
    HANDLE job_ = nullptr;
    ProcessInfo info_{};
    bool closed_ = false;
    bool group_cleaned_ = false;
    DirectoryEntry working_directory_;
};

// The job of a long-lived preview host's child (the handshake variant): the
// host starts the child itself, reads its process id from the child's first
// output line and hands it here; the child is opened with
// PROCESS_TERMINATE | PROCESS_SET_QUOTA and put into a job capped like an
// owned process's. end() terminates the job with exit code 1 and closes it.
class HandshakeJob {
public:
    explicit HandshakeJob(std::uint64_t memory_bytes);
    ~HandshakeJob() { end(); }
    HandshakeJob(const HandshakeJob&) = delete;
    HandshakeJob& operator=(const HandshakeJob&) = delete;

    // Puts the process into the job; an OS error when it cannot be opened or assigned.
    void adopt(std::uint32_t pid);
    HANDLE job() const { return job_; }
    void end() noexcept;

private:
    HANDLE job_ = nullptr;
};

class InputPipe {
public:
    // A new pipe under a random name; an OS error when it cannot be created
    // (also when another process already holds the name).
    InputPipe();
    ~InputPipe() { close(); }
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;

    const std::wstring& name() const { return name_; }
    // The process id of the verified writer, once one has been verified.
    std::optional<std::uint32_t> peer() const { return peer_; }
    // Up to `size` bytes without waiting, and whether the writer has closed
    // its end. Fails with std::invalid_argument "Unexpected pipe client" for
    // a writer outside `owner`'s job or other than the first verified one,
    // "Unverified pipe client" for bytes from a writer never verified.
    PipeChunk read(std::size_t size, const OwnedProcess& owner);
    void close() noexcept;

private:
    std::wstring name_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::optional<std::uint32_t> peer_;
};

// Runs `argv` as an owned process in `cwd` with the memory limit
// `limits.process_bytes()` and collects what it writes to `pipe` (whose name
// stands on its command line) by the loop of native/collect.h; closes the
// pipe at the end, whatever happened.
Collected collect_pipe(const std::vector<std::wstring>& argv, InputPipe& pipe, const std::filesystem::path& cwd,
                       const io::Limits& limits, const CollectHooks& hooks = {});

}  // namespace zav_worker::native
