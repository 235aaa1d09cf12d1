#pragma once
// The Windows process part of the update hand-over: the shell starts the
// helper copy with an inheritable handle to its own process (and no other
// handle), the helper waits on that handle for the shell to end and starts
// the new program; the shell's start probe runs the helper copy once.
//
//   launch_handoff(helper_exe, request_path, token);       // in the shell, after the window closed
//   HANDLE parent = parse_parent_handle(argv[4]);          // in the helper
//   bool ended = wait_parent_handle(parent, PARENT_WAIT_MS);
//   start_program(new_exe);
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zav_desktop/update_handoff.h"

namespace zav_desktop {

inline constexpr DWORD HELPER_PROBE_MS = 30'000;
inline constexpr DWORD HELPER_KILL_WAIT_MS = 10'000;

// One argument quoted so that the program's argument parser reads it back
// unchanged.
std::wstring quote_argument(const std::wstring& argument);

// Starts the helper copy as `helper --zav-apply-update <request> <token>
// <handle>`, where <handle> is the decimal value of an inheritable handle to
// this process; only that handle is inherited. The helper's process id.
// Throws std::runtime_error when it cannot start.
std::int64_t launch_handoff(const std::filesystem::path& helper_exe, const std::filesystem::path& request,
                            const std::string& token);

// The inherited handle named by its decimal value; nothing when the text is
// no plain decimal number or the handle is no process handle of ours.
std::optional<HANDLE> parse_parent_handle(const std::string& text);

// Whether the process behind `parent` ended within `ms` milliseconds.
bool wait_parent_handle(HANDLE parent, DWORD ms);

// Starts a program without arguments in its own folder, inheriting nothing;
// its process id. Throws std::runtime_error when it cannot start.
std::int64_t start_program(const std::filesystem::path& exe);

// Runs the installer with `arguments` in `folder` (no argument is quoted
// for its own parser beyond the usual rules); its exit status, or nothing
// when it did not end within `seconds` (it is then left running).
std::optional<int> run_installer(const std::filesystem::path& installer, const std::vector<std::string>& arguments,
                                 const std::filesystem::path& folder, int seconds);

// The start probe: runs `helper --zav-apply-update` without a window and
// with its standard streams on the null device; its exit status, or nothing
// when it did not end within `ms` (it is then killed).
std::optional<int> probe_helper(const std::filesystem::path& helper_exe, DWORD ms = HELPER_PROBE_MS);

// What run_handoff takes from this platform, over the inherited handle:
// its wait ignores the process id and waits on the handle itself (the id
// could name another process once the shell ended), `start` is
// start_program and `run_installer` run_installer.
HelperProcess helper_process(HANDLE parent, const std::filesystem::path& update_root,
                             const std::filesystem::path& user_data, const std::filesystem::path& own_exe);

}  // namespace zav_desktop
#endif
