#include "zav_desktop/shell_loader.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>

#include "zav_desktop/cache_location.h"
#include "zav_desktop/desktop_session.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/feedback_bridge.h"
#include "zav_desktop/graphics_cache.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/platform_paths.h"

namespace zav_desktop {

namespace fs = std::filesystem;

bool engine_sandbox_off() {
    // Any value, even empty, switches the sandbox off.
    if (std::getenv("QTWEBENGINE_DISABLE_SANDBOX") != nullptr) return true;
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::istringstream words(flags != nullptr ? flags : "");
    std::string word;
    while (words >> word) {
        if (word == "--no-sandbox") return true;
    }
    return false;
}

int run_papers_child(const std::vector<std::string>& argv) {
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    fs::path module = executable.parent_path() / PAPERS_MODULE_NAME;
    std::error_code missing;
    if (!fs::exists(module, missing)) module = executable.parent_path() / "_internal" / PAPERS_MODULE_NAME;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw std::runtime_error("The paper module cannot be loaded: " + std::string(why ? why : "unknown"));
    }
    using Entry = int (*)(int, char**);
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, PAPERS_ENTRY_SYMBOL));
    if (entry == nullptr) throw std::runtime_error("The paper module has no entry");
    // The child answers in its scratch folder: it takes the request file
    // only, not the result descriptor the bootstrap adds after it.
    if (argv.size() < 2) return 2;
    std::vector<std::string> copies(argv.begin(), argv.begin() + 2);
    std::vector<char*> pointers;
    for (std::string& item : copies) pointers.push_back(item.data());
    pointers.push_back(nullptr);
    return entry(static_cast<int>(copies.size()), pointers.data());
}

namespace {

// The window module beside `executable`, loaded for the rest of the process.
void* shell_module(const fs::path& executable) {
    fs::path module = executable.parent_path() / SHELL_MODULE_NAME;
    // A packaged program keeps it with its other files in _internal.
    std::error_code missing;
    if (!fs::exists(module, missing)) module = executable.parent_path() / "_internal" / SHELL_MODULE_NAME;
    // The module stays loaded for the rest of the process.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw std::runtime_error("The desktop window module cannot be loaded: " + std::string(why ? why : "unknown"));
    }
    return handle;
}

}  // namespace

ShellRun load_shell(const fs::path& executable) {
    void* handle = shell_module(executable);
    void* entry = ::dlsym(handle, SHELL_ENTRY_SYMBOL);
    if (entry == nullptr) throw std::runtime_error("The desktop window module has no entry");
    return reinterpret_cast<ShellRun>(entry);
}

int open_desktop_shell(const fs::path& frontend, const fs::path& jobs_path, const fs::path& local_files_root,
                       const std::optional<fs::path>& reaper_binary, const std::optional<std::string>& start_module,
                       const std::optional<std::string>& service_executable) {
    if (!fs::is_regular_file(frontend / "index.html")) throw std::runtime_error(std::string(FRONTEND_MISSING));
    // Without a display the browser engine would abort the process.
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
        throw std::runtime_error(std::string(NO_DISPLAY));
    }
    if (::geteuid() == 0 && !engine_sandbox_off()) throw std::runtime_error(std::string(ROOT_NEEDS_SANDBOX_OFF));
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    const fs::path root = bundle_root();
    ShellLaunch launch;
    launch.frontend = frontend;
    launch.start_module = start_module;
    launch.executable = executable;
    launch.packaged = !is_development_layout(root);
    launch.icon_folder = user_data_root() / "icons";
    launch.papers_folder = user_data_root() / "papers";
    launch.profile_storage = workbench_storage();
    launch.profile_use = []() -> std::shared_ptr<void> {
        try {
            auto use = std::make_shared<ProfileUse>(begin_profile_use());
            std::fprintf(stderr, "graphics_cache_clear %s\n", use->cleanup.dump().c_str());
            return use;
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "profile_lease_unavailable reason=%s\n", failure.what());
            return nullptr;
        }
    };
    DesktopServiceOptions options;
    options.jobs_path = jobs_path.string();
    options.local_files_root = local_files_root.string();
    if (reaper_binary) options.reaper_binary = reaper_binary->string();
    options.executable = service_executable;
    options.language_file = user_data_root() / LANGUAGE_PREFERENCE_FILE;
    options.page_settings_file = user_data_root() / PAGE_SETTINGS_FILE;
    options.chosen_folders_file = user_data_root() / CHOSEN_FOLDERS_FILE;
    options.runtime_root = user_data_root();
    options.vocal_resources = vocal_resources_in({executable.parent_path(), root});
    // The per-user local data folder; an older installation's folder is read, never written.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const fs::path local_data = xdg && *xdg ? fs::path(xdg) : home_folder() / ".local" / "share";
    options.vocal_profile = local_data / "Corvane-v3" / "vocal-tract";
    if (fs::is_directory(local_data / "Corvane" / "vocal_tract")) options.vocal_legacy_profile = local_data / "Corvane" / "vocal_tract";
    // The service starts while the window module loads and the browser engine
    // initialises; the window waits for it where it needs it, and fails
    // before showing anything when it did not start. Preparation that changes
    // this process's environment (setenv) must happen above this line, before
    // a second thread exists; start_desktop_services runs on that thread.
    std::future<std::unique_ptr<DesktopSession>> pending =
        std::async(std::launch::async, [options] { return start_desktop_services(options); });
    launch.services = [&pending]() -> std::unique_ptr<ShellServices> { return pending.get(); };
    const ShellRun run = load_shell(executable);
    return run(&launch);
}

std::string feedback_manager_instance(const std::string& user, const fs::path& data_root) {
    std::error_code unresolved;
    fs::path resolved = fs::weakly_canonical(data_root, unresolved);
    if (unresolved) resolved = fs::absolute(data_root);
    return "zav-feedback-" + zav_worker::sha256_hex(user + "|" + resolved.string()).substr(0, 16);
}

int open_feedback_manager(const fs::path& frontend, const fs::path& root) {
    if (!fs::is_regular_file(frontend / "feedback-manager.html")) {
        throw std::runtime_error(native_text(nullptr, "errors.feedbackManager.frontendBuildRequired"));
    }
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
        throw std::runtime_error(std::string(NO_DISPLAY));
    }
    if (::geteuid() == 0 && !engine_sandbox_off()) throw std::runtime_error(std::string(ROOT_NEEDS_SANDBOX_OFF));
    std::string user;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) user = entry->pw_name;
    FeedbackManagerLaunch launch;
    launch.frontend = frontend;
    launch.root = root;
    launch.instance_name = feedback_manager_instance(user, user_data_root());
    // The window shows a tray icon only where the session has a tray.
    launch.tray = true;
    launch.already_running = native_text(nullptr, "errors.feedbackManager.alreadyRunning");
    launch.open_feedback = [root](FeedbackChannelCallbacks callbacks) -> std::unique_ptr<FeedbackChannel> {
        FeedbackBridgeOptions options;
        options.admin = true;
        try {
            apply_feedback_test_environment(options.client_options, bundle_root());
        } catch (const FeedbackClientError&) {
            options.client_options.base_url.clear();
        }
        return std::make_unique<FeedbackBridge>(root, std::move(callbacks), std::move(options));
    };
    void* entry = ::dlsym(shell_module(fs::read_symlink("/proc/self/exe")), FEEDBACK_MANAGER_ENTRY_SYMBOL);
    if (entry == nullptr) throw std::runtime_error("The desktop window module has no feedback manager");
    return reinterpret_cast<FeedbackManagerRun>(entry)(&launch);
}

}  // namespace zav_desktop
