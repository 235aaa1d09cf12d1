#pragma once
// The platform-free rules of Windows child processes: how an argument vector
// becomes one command line, when a path needs its extended-length form or a
// short private alias, and the fixed values handed to the Win32 calls. The
// Win32 code itself lives in native/windows.h (Windows only); everything
// here is plain text work, tested on every host.
//
// Paths are wide texts, as the wide Win32 calls take them; a "character" is
// one wchar_t.
//
//   std::wstring line = command_line({L"C:\\zav\\zav.exe", L"--zav-worker", L"a b"});
//   // C:\zav\zav.exe --zav-worker "a b"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker::native {

// Job object limits: JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_MEMORY
// | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
inline constexpr std::uint32_t OWNED_JOB_LIMIT_FLAGS = 0x2300;
// JobObjectExtendedLimitInformation and JobObjectBasicAccountingInformation.
inline constexpr int JOB_EXTENDED_LIMIT_CLASS = 9;
inline constexpr int JOB_BASIC_ACCOUNTING_CLASS = 1;
// CREATE_NO_WINDOW | CREATE_SUSPENDED.
inline constexpr std::uint32_t OWNED_CREATION_FLAGS = 0x08000004;
// OpenProcess access of the handshake variant: PROCESS_TERMINATE | PROCESS_SET_QUOTA.
inline constexpr std::uint32_t HANDSHAKE_PROCESS_ACCESS = 0x101;
// PROCESS_QUERY_LIMITED_INFORMATION, the access `owns_pid` asks for.
inline constexpr std::uint32_t QUERY_LIMITED_ACCESS = 0x1000;
// The closing owner's exit code for what it terminates.
inline constexpr std::uint32_t OWNER_EXIT_CODE = 1;
// How long `close` waits for the terminated child, and how long and how
// often it asks whether the job has emptied.
inline constexpr std::uint32_t CLOSE_WAIT_MILLISECONDS = 3000;
inline constexpr std::uint32_t CLEANUP_POLL_MILLISECONDS = 10;
inline constexpr std::uint32_t CLEANUP_WAIT_MILLISECONDS = 3000;
// WaitForSingleObject's answer when the time ran out, and ResumeThread's
// failure value.
inline constexpr std::uint32_t WAIT_TIMED_OUT = 258;
inline constexpr std::uint32_t RESUME_FAILED = 0xFFFFFFFFu;

// The inbound pipe: PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE;
// byte type and read mode | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS; one
// instance; 4096-byte buffers each way; default time-out 0.
inline constexpr std::uint32_t PIPE_OPEN_MODE = 0x80001;
inline constexpr std::uint32_t PIPE_MODE = 9;
inline constexpr std::uint32_t PIPE_MAX_INSTANCES = 1;
inline constexpr std::uint32_t PIPE_BUFFER_BYTES = 4096;
inline constexpr std::wstring_view PIPE_NAME_PREFIX = L"\\\\.\\pipe\\zav-m01-";

// Win32 errors a non-blocking pipe read answers while no data is there.
inline constexpr std::uint32_t ERROR_BROKEN_PIPE_CODE = 109;
inline constexpr std::uint32_t ERROR_NO_DATA_CODE = 232;
inline constexpr std::uint32_t ERROR_PIPE_NOT_CONNECTED_CODE = 233;
inline constexpr std::uint32_t ERROR_PIPE_LISTENING_CODE = 536;

// Path lengths: an application name this long takes the extended form; a
// folder this long (or with a non-ASCII character) is reached through an
// alias; a base folder for aliases may be at most this long.
inline constexpr std::size_t MAX_PLAIN_APPLICATION_PATH = 260;
inline constexpr std::size_t ALIAS_FOLDER_LENGTH = 130;
inline constexpr std::size_t MAX_ALIAS_BASE_LENGTH = 80;

// The message raised when no base folder can hold a private folder.
inline constexpr std::string_view NO_PRIVATE_FOLDER_MESSAGE =
    "无法创建运行所需的临时目录。请检查 Windows 临时文件夹的写入权限，或将 TEMP/TMP 临时目录改为较短的英文路径后重新启动。";
// The access list of a private folder: full access, inherited by files and
// subfolders, for the owner-rights principal and SYSTEM only.
inline constexpr std::wstring_view PRIVATE_FOLDER_SDDL = L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)";
inline constexpr std::wstring_view PRIVATE_FOLDER_PREFIX = L"zav-rt-";

// One argument quoted by the Windows C runtime's rules: an empty item or one
// holding a space or tab is put in double quotes; backslashes before a
// double quote are doubled and the quote escaped; backslashes at the end of
// a quoted item are doubled. Anything else is returned as it is.
std::wstring quote_argument(std::wstring_view argument);
// The whole command line: the quoted items joined by single spaces.
std::wstring command_line(const std::vector<std::wstring>& argv);

bool starts_with_extended_prefix(std::wstring_view path);  // \\?\ or \\.\ .
bool is_ascii(std::wstring_view text);

// The extended-length form of an absolute path: unchanged when it already
// begins with \\?\, \\?\UNC\ and the rest for a UNC path, else \\?\ in front.
std::wstring extended_path(std::wstring_view absolute);
// The ordinary form: \\?\UNC\ becomes two backslashes, a leading \\?\ goes.
std::wstring ordinary_path(std::wstring_view path);

// The application name handed to process creation: `path` unchanged when it
// is shorter than 260 characters or already extended, else the extended
// form of `absolute` (the caller's absolute form of `path`).
std::wstring application_path(std::wstring_view path, std::wstring_view absolute);

// Whether a folder (by its absolute path) is reached through an alias.
bool folder_needs_alias(std::wstring_view absolute_folder);
// Whether an executable is: its own path is not ASCII or its folder's is long.
bool executable_needs_alias(std::wstring_view absolute_executable);
// Whether a base folder may hold private folders (ASCII, at most 80
// characters); the caller checks links separately.
bool usable_alias_base(std::wstring_view base);
// The base folders in the order a mirror tries them: shortest first,
// equal lengths in their given order.
std::vector<std::wstring> bases_shortest_first(std::vector<std::wstring> bases);

// The pipe name for 32 lower-case hex digits (a random UUID without hyphens).
std::wstring pipe_name(std::wstring_view hex32);
// Whether a failed non-blocking read just means "no data now" (or ended).
bool pipe_read_error_is_quiet(std::uint32_t win32_error);

// UTF-8 and wide text (UTF-16 on Windows, UTF-32 elsewhere); malformed
// input fails with std::invalid_argument.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace zav_worker::native
