// zav: one executable, several process roles chosen by the command line.
//
// The role is chosen in two stages; the first matching row wins.
//
//  First stage (configure() runs first, without runtimes for rows 1-3)
//   1  --zav-apply-update ...                    update helper             -> 2 outside the packaged Windows program
//   2  exactly --zav-clear-user-caches           clear result caches       -> 0 complete, else 21
//   3  exactly --local-cache-cleanup-service --mode local
//                                                cleanup-mode service: becomes --local-service (row 6)
//   4  a verification switch with exactly its argument count
//                                                self-verification mode    -> 0 passed, 1 failed
//  Second stage
//   5  --zav-worker <module> ...  (first)        one fixed worker module   -> module's status; 2 unknown
//   6  --local-service  (anywhere)               local task service        -> its exit status
//   7  --m10-worker     (anywhere)               vocal-tract worker        -> its exit status
//   8  options --local-root, --verify-repair, --verify-m12[-r1|-r2|-r3]
//                                                workspace, then a check or the desktop shell
//  Our own additions: --version and --catalog (exact and alone);
//  --startup-cache-status (exact and alone): the start-up cache's lease count
//  as {"complete": no lease held, "active": count}, stale leases deleted;
//  --account-server [options] (first), the multi-user account server;
//  --zav-feedback [options] (first), the stand-alone feedback service;
//  --research-entry [...] (first), the second stage alone;
//  --desktop-package [options] (first), the package entry: the desktop shell
//  on given paths (--workspace) or the local service's health smoke;
//  --workbench-sources [options] and --m01-workbench [options] (first), the
//  development starts from a source checkout (zav_desktop/workbench_source.h);
//  vocal-tract <probe|snapshot|render> [...] (first), the vocal-tract engine
//  from the command line (zav_worker/vocal_tract_cli.h);
//  --lip-capture FOLDER [options] (first), native lip capture on the test
//  sources (zav_desktop/m05_capture.h), stopped by SIGINT;
//  --zav-linux-bootstrap <profile> <entry> <request> (first), the checked
//  start of a Linux child entry; --validate-linux-runtime <folder> [...]
//  (first), which writes and validates this installation's runtime profile.
//
// No arguments at all: --local-root <user data root>/local-preview-20260927.
// Otherwise the workspace is <user data root>/research-v1 unless given.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phonetic_core/catalog.h"
#include "phonetic_core/version.h"
#include "zav_api/cli.h"
#include "zav_api/feedback_app.h"
#include "zav_api/server.h"
#include "zav_desktop/cache_cleanup.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/m05_capture.h"
#include "zav_desktop/recording/service.h"
#include "zav_desktop/native_messages_data.h"
#include "zav_desktop/vocal_tract/worker.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/shell_loader.h"
#include "zav_desktop/verification_repair.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/update_handoff.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_m12.h"
#include "zav_desktop/workbench_source.h"
#include "zav_worker/entries.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/linux_validation.h"
#include "zav_worker/vocal_tract_cli.h"

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

namespace {

constexpr int USAGE_EXIT = 2;
constexpr int FAILURE_EXIT = 1;
constexpr int CLEARING_INCOMPLETE_EXIT = 21;

constexpr std::string_view APPLY_UPDATE = "--zav-apply-update";
constexpr std::string_view CLEAR_USER_CACHES = "--zav-clear-user-caches";
constexpr std::string_view CLEANUP_SERVICE = "--local-cache-cleanup-service";
constexpr std::string_view LOCAL_SERVICE = "--local-service";
constexpr std::string_view M10_WORKER = "--m10-worker";
constexpr std::string_view FEEDBACK_MANAGER = "--feedback-manager";
constexpr std::string_view RESEARCH_ENTRY = "--research-entry";
constexpr std::string_view DESKTOP_PACKAGE = "--desktop-package";
constexpr std::string_view WORKBENCH_SOURCES = "--workbench-sources";
constexpr std::string_view M01_WORKBENCH = "--m01-workbench";

// Second-stage options; each takes one path value and may be shortened to
// any unique prefix.
constexpr std::string_view SECOND_STAGE_OPTIONS[] = {"--local-root", "--verify-repair", "--verify-m12",
                                                     "--verify-m12-r1", "--verify-m12-r2", "--verify-m12-r3"};

constexpr const char* USAGE =
    "usage: zav [--local-root PATH] [--verify-repair OUT] [--verify-m12 OUT]\n"
    "           [--verify-m12-r1 OUT] [--verify-m12-r2 OUT] [--verify-m12-r3 OUT]\n"
    "       zav --zav-worker MODULE [ARGUMENTS...]\n"
    "       zav --local-service --mode local\n"
    "       zav --account-server --frontend DIR [--port PORT] [--config FILE] [--managed]\n"
    "       zav --account-server --setup-database [--config FILE] [--migrations DIR] [--create-user NAME]\n"
    "       zav --zav-feedback [--config FILE] [--managed]\n"
    "       zav --validate-linux-runtime FOLDER [--reaper-binary PATH]\n"
    "       zav --desktop-package [--workspace --dist DIR --jobs-path FILE --local-files-root DIR]"
    " [--reaper-binary FILE]\n"
    "       zav --workbench-sources [--module MODULE] [--component-root DIR] [--check-only] [--prepare-only]\n"
    "       zav --m01-workbench [--module MODULE] [--prepare-only]\n"
    "       zav --research-entry [SECOND-STAGE ARGUMENTS...]\n"
    "       zav --version | --catalog\n";

bool contains(const Arguments& arguments, std::string_view value) {
    for (const auto& argument : arguments) {
        if (argument == value) return true;
    }
    return false;
}

[[noreturn]] void usage_error(const std::string& message) {
    throw zav_desktop::UsageError(std::string(USAGE) + "zav: error: " + message + "\n");
}

// ---- roles whose subsystems this build does not contain -------------------

int run_update_helper(const Arguments& arguments) {
    const int status = zav_desktop::helper_main(arguments);
    if (status == 2) {
        std::fputs("zav: the update helper hands over only in the packaged Windows program; "
                   "this build tells of new versions and does not install them\n", stderr);
    }
    return status;
}

// Clears the result caches of the local workspaces; 0 when complete, else
// 21 (a refusal, such as a workspace with an active job, included).
int run_cache_clearing() {
    try {
        const auto result = zav_desktop::result_caches();
        std::fprintf(stderr, "result_caches_cleared complete=%s\n", result["complete"] == true ? "true" : "false");
        return result["complete"] == true ? 0 : CLEARING_INCOMPLETE_EXIT;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "result_caches_incomplete reason=%s\n", failure.what());
        return CLEARING_INCOMPLETE_EXIT;
    }
}


int run_vocal_tract_worker(const Arguments&) {
    zav_desktop::restore_worker_pipes();
    return zav_desktop::vocal_tract::worker_main(stdin, stdout);
}

// The local task service; `service_arguments` is the command line without
// the first --local-service (that is, --mode local).
int run_local_service(const Arguments& service_arguments) {
    zav_desktop::restore_worker_pipes();
    return zav_api::local_service_main(service_arguments);
}

// The lease count of this user's start-up cache; nothing is cleared.
int print_startup_cache_status() {
    const fs::path root = zav_desktop::cache_root();
    int active = 0;
    if (fs::exists(fs::symlink_status(root))) {
        auto scope = zav_desktop::maintenance(root);
        active = zav_desktop::active_leases(scope.root());
    }
    std::printf("{\"complete\":%s,\"active\":%d}\n", active == 0 ? "true" : "false", active);
    return 0;
}

// ---- second stage ---------------------------------------------------------

int run_worker(const Arguments& arguments) {
    zav_desktop::restore_worker_pipes();
    // An unknown module exits 2 without running anything or writing a word.
    if (arguments.size() < 2 || !zav_worker::is_worker_module(arguments[1])) return USAGE_EXIT;
    if (arguments[1] == zav_desktop::recording::PROCESS_MODULE)
        return zav_desktop::recording::process_child(Arguments(arguments.begin() + 1, arguments.end()));
    return zav_worker::dispatch(arguments[1], Arguments(arguments.begin() + 2, arguments.end()));
}

struct SecondStageOptions {
    std::optional<fs::path> local_root;
    std::optional<fs::path> verify_repair;
    std::optional<fs::path> verify_m12[4];  // --verify-m12, -r1, -r2, -r3
};

std::string_view resolve_option(const std::string& given) {
    std::optional<std::string_view> match;
    for (const std::string_view option : SECOND_STAGE_OPTIONS) {
        if (option == given) return option;
        if (option.starts_with(given)) {
            if (match) usage_error("ambiguous option: " + given);
            match = option;
        }
    }
    if (!match || given.size() < 3) usage_error("unrecognized arguments: " + given);
    return *match;
}

SecondStageOptions parse_options(const Arguments& arguments) {
    SecondStageOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!argument.starts_with("--")) usage_error("unrecognized arguments: " + argument);
        std::string name = argument;
        std::optional<std::string> value;
        if (const auto equals = argument.find('='); equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        const std::string_view option = resolve_option(name);
        if (!value) {
            if (i + 1 >= arguments.size() || arguments[i + 1].starts_with("--")) {
                usage_error("argument " + std::string(option) + ": expected one argument");
            }
            value = arguments[++i];
        }
        if (option == "--local-root") options.local_root = *value;
        else if (option == "--verify-repair") options.verify_repair = *value;
        else if (option == "--verify-m12") options.verify_m12[0] = *value;
        else options.verify_m12[option.back() - '0'] = *value;
    }
    return options;
}

int second_stage(const Arguments& arguments) {
    if (!arguments.empty() && arguments[0] == zav_worker::WORKER_SWITCH) return run_worker(arguments);
    if (!arguments.empty() && arguments[0] == zav_worker::native::LINUX_BOOTSTRAP_SWITCH) {
        zav_desktop::restore_worker_pipes();
        return zav_worker::native::linux_bootstrap_main(Arguments(arguments.begin() + 1, arguments.end()));
    }
    if (!arguments.empty() && arguments[0] == zav_worker::native::VALIDATE_SWITCH) {
        return zav_worker::native::validation_main(Arguments(arguments.begin() + 1, arguments.end()));
    }
    if (!arguments.empty() && arguments[0] == zav_api::ACCOUNT_SERVER_SWITCH) {
        zav_desktop::restore_worker_pipes();
        return zav_api::account_server_main(Arguments(arguments.begin() + 1, arguments.end()));
    }
    if (!arguments.empty() && arguments[0] == zav_api::FEEDBACK_SERVICE_SWITCH) {
        return zav_api::feedback_service_main(Arguments(arguments.begin() + 1, arguments.end()));
    }
    if (!arguments.empty() && arguments[0] == zav_worker::VOCAL_TRACT_COMMAND) {
        // Refusals are shown in the user's language through the catalogue.
        return zav_worker::vocal_tract_main(
            Arguments(arguments.begin() + 1, arguments.end()),
            [](std::string_view text, std::string_view locale) -> std::optional<std::string> {
                const auto& catalogue = zav_desktop::native_messages();
                const auto key = catalogue.error_key(text);
                if (!key) return std::nullopt;
                const auto localized = catalogue.text(locale, *key);
                return localized ? std::optional<std::string>(std::string(*localized)) : std::nullopt;
            });
    }
    if (!arguments.empty() && arguments[0] == RESEARCH_ENTRY) {
        return second_stage(Arguments(arguments.begin() + 1, arguments.end()));
    }
    if (!arguments.empty() && arguments[0] == zav_desktop::m05_capture::CAPTURE_SWITCH) {
        return zav_desktop::m05_capture::capture_main(Arguments(arguments.begin() + 1, arguments.end()));
    }
    if (!arguments.empty() && arguments[0] == DESKTOP_PACKAGE) {
        return zav_desktop::desktop_package_main(Arguments(arguments.begin() + 1, arguments.end()));
    }
    if (!arguments.empty() && arguments[0] == WORKBENCH_SOURCES) {
        return zav_desktop::workbench_sources_main(Arguments(arguments.begin() + 1, arguments.end()));
    }
    if (!arguments.empty() && arguments[0] == M01_WORKBENCH) {
        return zav_desktop::m01_workbench_main(Arguments(arguments.begin() + 1, arguments.end()));
    }
    if (contains(arguments, LOCAL_SERVICE)) {
        Arguments rest = arguments;
        rest.erase(std::find(rest.begin(), rest.end(), LOCAL_SERVICE));
        return run_local_service(rest);
    }
    if (contains(arguments, M10_WORKER)) return run_vocal_tract_worker(arguments);
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("%s\n", std::string(phonetic_core::version()).c_str());
        return 0;
    }
    if (arguments.size() == 1 && arguments[0] == "--startup-cache-status") return print_startup_cache_status();
    if (arguments.size() == 1 && arguments[0] == "--catalog") {
        for (const auto& [key, label] : phonetic_core::parameter_mapping()) {
            std::printf("%s\t%s\n", key.c_str(), label.c_str());
        }
        return 0;
    }

    // The feedback-manager window for the maker's staff.
    if (arguments.size() == 1 && arguments[0] == FEEDBACK_MANAGER) {
        return zav_desktop::open_feedback_manager(zav_desktop::bundle_root() / zav_desktop::FRONTEND_FOLDER,
                                                  zav_desktop::user_data_root() / "feedback-manager");
    }
    const SecondStageOptions options = parse_options(arguments);
    const fs::path root = zav_desktop::bundle_root();
    // The repair check runs on a private workspace in its output folder,
    // never on the research workspace.
    if (options.verify_repair) {
        if (options.local_root) usage_error("argument --verify-repair: runs on a private workspace; --local-root is not used");
        zav_desktop::restore_worker_pipes();
        return zav_desktop::verification::verify_research_repair(root, fs::absolute(*options.verify_repair));
    }
    const fs::path local_root = options.local_root
                                    ? fs::absolute(*options.local_root)
                                    : zav_desktop::user_data_root() / zav_desktop::DEFAULT_RESEARCH_ROOT;
    const auto workspace = zav_worker::prepare_workspace(local_root, root / zav_desktop::MIGRATIONS_FOLDER);
    // The annotation check: the first switch names the output folder, the
    // highest sets the level.
    for (const auto& m12 : options.verify_m12) {
        if (!m12) continue;
        int level = 0;
        for (int k = 0; k < 4; ++k) level = options.verify_m12[k] ? k : level;
        return zav_desktop::verification::verify_m12(root, *m12, workspace, level);
    }
    // The desktop shell opens the window on frontend/dist with the workspace's
    // job database and local files root.
    std::optional<fs::path> reaper;
    if (fs::exists(root / zav_desktop::REAPER_PATH)) reaper = root / zav_desktop::REAPER_PATH;
    return zav_desktop::open_desktop_shell(root / zav_desktop::FRONTEND_FOLDER, workspace.jobs_path,
                                           workspace.local_files_root, reaper);
}

// ---- first stage ----------------------------------------------------------

int first_stage(Arguments arguments) {
    const bool helper = !arguments.empty() && arguments[0] == APPLY_UPDATE;
    const bool clearing = arguments.size() == 1 && arguments[0] == CLEAR_USER_CACHES;
    const bool cleanup_service =
        arguments.size() == 3 && arguments[0] == CLEANUP_SERVICE && arguments[1] == "--mode" && arguments[2] == "local";
    zav_desktop::configure(!(helper || clearing || cleanup_service));

    if (clearing) return run_cache_clearing();
    if (cleanup_service) arguments[0] = LOCAL_SERVICE;
    if (helper) return run_update_helper(Arguments(arguments.begin() + 1, arguments.end()));
    if (const auto* verification = zav_desktop::verification::first_stage_switch(arguments)) {
        return zav_desktop::verification::verify_main(*verification, arguments);
    }
    if (arguments.empty()) {
        arguments = {"--local-root",
                     (zav_desktop::user_data_root() / zav_desktop::DEFAULT_PREVIEW_ROOT).string()};
    }
    return second_stage(arguments);
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments arguments(argv + 1, argv + argc);
    return zav_desktop::guarded_main(arguments, [&] {
        // Every process started from the start-up cache holds a lease on it
        // for its whole life, so the cache is never cleared or repaired
        // under a running child.
        zav_desktop::persistent_cache_runtime();
        // The paper child's code is the paper module's (the runtime entry `papers`).
        zav_worker::host_entry("zav_documents.web_child", zav_desktop::run_papers_child);
        return first_stage(arguments);
    });
}
