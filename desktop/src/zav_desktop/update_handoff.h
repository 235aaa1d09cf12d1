#pragma once
// The hand-over of a verified update to the update helper, without the
// process part: staging the helper copy, the request with its one-time
// token, the shell's closed mark, and the helper's run over its request.
//
//   fs::path helper = stage_helper(root, program_exe, probe);
//   HandoffRequest h = prepare_handoff({.update_root = root, .package = file, ...});
//   mark_closed(h);                        // by the shell, right before it starts the helper
//   int status = run_handoff(h.path, token, parent_pid, process);   // in the helper
//
// The process part (the inherited parent handle, the start probe, starting
// the helper and the new program, the silent installer) belongs to the
// platform: it comes in as HelperProbe and HelperProcess. Nothing here
// removes a file: the old program folder, the package, the helper copy and
// a partial new folder stay.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::string_view HANDOFF_SCHEMA = "zav-apply-update/1";
inline constexpr std::string_view HELPER_FILES_SCHEMA = "zav-update-helper/1";
inline constexpr std::string_view HANDOFF_CLOSED_SCHEMA = "zav-update-closed/1";
inline constexpr std::string_view HELPER_FILES = "helper-files.json";
inline constexpr int PARENT_WAIT_MS = 180'000;
inline constexpr int INSTALLER_SECONDS = 1'800;
inline constexpr std::string_view HANDOFF_STARTED = "新程序已启动；旧版本目录和更新包保留。";

// The runtime sub-folders a helper copy takes along: the window toolkit's
// folder (its top-level files, and an empty plugin folder so that the
// toolkit looks no further), the runtime's library folder and the release
// descriptors (whole trees).
struct HelperRuntimeFolder {
    std::string_view name;
    bool whole_tree = false;
    std::string_view empty_folder;
};
inline constexpr HelperRuntimeFolder HELPER_RUNTIME_FOLDERS[] = {
    {"Qt6", false, "plugins"},
    {"lib", true, ""},
    {"release", true, ""},
};

// Starts the helper copy with the single argument --zav-apply-update and
// answers its exit status; nothing when it did not end in time (it was
// killed). None on a platform whose helper is not started this way.
using HelperProbe = std::function<std::optional<int>(const std::filesystem::path& helper_exe)>;

// Copies the program's executable (and, when it has a runtime folder, that
// folder's top-level files and HELPER_RUNTIME_FOLDERS) into helpers/<32 hex>/ of the update root,
// writes helper-files.json with every file's size and SHA-256 and checks the
// copy against it; with a probe, the copy must answer 2. The helper copy's
// executable.
// A program without a runtime folder must prove itself a one-file build
// (APPLY_LAYOUT otherwise): `running_contents`, given only when
// `program_exe` is the running program, is its unpacked contents, whose
// package descriptor must name a runtime archive; else an application.json
// beside the program declares "onefile/1" for a valid release of its version.
std::filesystem::path stage_helper(const std::filesystem::path& update_root, const std::filesystem::path& program_exe,
                                   const HelperProbe& probe = {}, const std::filesystem::path& running_contents = {});

struct HandoffOptions {
    std::filesystem::path update_root;
    std::filesystem::path package;
    std::string kind;
    std::uint64_t size = 0;
    std::string sha256;
    std::string version;
    std::string current_version;
    std::filesystem::path program_exe;
    // The running program's unpacked contents when program_exe is the
    // running program (see stage_helper); empty otherwise.
    std::filesystem::path program_contents;
    std::filesystem::path user_data;
    std::int64_t parent_pid = 0;
    HelperProbe probe;
};

struct HandoffRequest {
    std::filesystem::path path;  // apply/<32 hex>/request.json
    nlohmann::ordered_json request;
    std::filesystem::path folder() const { return path.parent_path(); }
    std::string token() const { return request.value("token", std::string()); }
};

// Checks the package again, stages the helper and writes request.json with
// a new token and status.json "awaiting-close".
HandoffRequest prepare_handoff(const HandoffOptions& options);

// closed.json with the token: the shell itself is about to start the helper.
// The package and the helper files are checked once more first.
void mark_closed(const HandoffRequest& handoff);

struct HelperProcess {
    std::filesystem::path update_root;
    std::filesystem::path user_data;
    std::filesystem::path own_exe;
    // Whether the parent process ended within `ms` milliseconds.
    std::function<bool(std::int64_t pid, int ms)> wait_parent;
    // Starts the program without arguments in its own folder; its process id.
    std::function<std::int64_t(const std::filesystem::path& exe)> start;
    // Runs an installer with `arguments` in `folder`; its exit status, or
    // nothing when it did not end within `seconds` (it is left running).
    std::function<std::optional<int>(const std::filesystem::path& installer, const std::vector<std::string>& arguments,
                                      const std::filesystem::path& folder, int seconds)>
        run_installer;
};

// The silent installer's arguments for a program folder.
std::vector<std::string> installer_arguments(const std::filesystem::path& program_folder);

// The helper's run: a portable package unpacks into a new folder beside the
// old one, an installer runs silently into the program's folder; then the
// new program starts. 0 when it started, 1 when the hand-over failed (recorded in status.json once the request was found; a request
// outside its place, or one that is no longer awaiting its helper, records
// nothing). `parent_pid` is the process id behind the inherited handle.
int run_handoff(const std::filesystem::path& request_path, const std::string& token, std::int64_t parent_pid,
                const HelperProcess& process);

// The --zav-apply-update role: 2 unless this is a packaged Windows program
// given exactly the request path, the token and a decimal handle value.
int helper_main(const std::vector<std::string>& arguments);

}  // namespace zav_desktop
