#pragma once
// Opens the desktop window: loads the window module beside the executable
// and runs it on the workspace's services.
//
//   return open_desktop_shell(bundle_root / "frontend/dist", workspace, reaper, start_module);
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zav_desktop/shell_interface.h"

namespace zav_desktop {

// The entry of the window module found beside `executable` (std::runtime_error
// naming the loader's failure).
ShellRun load_shell(const std::filesystem::path& executable);

// Whether the browser engine is told to start without its sandbox
// (QTWEBENGINE_DISABLE_SANDBOX set, or --no-sandbox among
// QTWEBENGINE_CHROMIUM_FLAGS), as it must be for root.
bool engine_sandbox_off();

// The paper library's child (the runtime entry `papers`) lives in a module of
// its own beside the executable, zav_papers.so, with Qt PDF and its image
// encoding: no other role maps them. argv[1] is the request file; answers
// the child's exit status. std::runtime_error when the module cannot load.
inline constexpr const char* PAPERS_MODULE_NAME = "zav_papers.so";
inline constexpr const char* PAPERS_ENTRY_SYMBOL = "zav_papers_child_run";
int run_papers_child(const std::vector<std::string>& argv);

// The desktop shell's whole life on the given front end and workspace;
// answers the event loop's exit status. Refused before anything starts
// (std::runtime_error with FRONTEND_MISSING, NO_DISPLAY or
// ROOT_NEEDS_SANDBOX_OFF) where the window could not open.
int open_desktop_shell(const std::filesystem::path& frontend, const std::filesystem::path& jobs_path,
                       const std::filesystem::path& local_files_root,
                       const std::optional<std::filesystem::path>& reaper_binary,
                       const std::optional<std::string>& start_module = std::nullopt,
                       const std::optional<std::string>& service_executable = std::nullopt);

// The feedback-manager window on the front end `frontend` (which must hold
// feedback-manager.html) with the staff's credentials under `root`; answers
// the event loop's exit status, or 0 when a running instance was raised.
int open_feedback_manager(const std::filesystem::path& frontend, const std::filesystem::path& root);

// The single instance's name: "zav-feedback-" and the first 16 hexadecimal
// digits of the SHA-256 of "<user name>|<resolved user data root>".
std::string feedback_manager_instance(const std::string& user, const std::filesystem::path& data_root);

}  // namespace zav_desktop
