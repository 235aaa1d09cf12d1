// zav-launcher: the program file a user starts in a packaged copy.
//
// It carries the application as three xz TAR blobs behind its own code (the
// payload description sits at the start of its trailing archive, whose last
// 88 bytes are the trailer) and runs a launch in seven steps:
//   1 fix the cache location (a portable copy asks once for its folder);
//   2 show the preparation card (quiet under ZAV_OWNED_BOOTSTRAP_LOG);
//   3 prepare the start-up cache from the blobs;
//   4 start the program from the cache with the ready event's name and wait
//     until its window signals or it ends, then close the card;
//   5 hand the lease over: the program's processes hold their own;
//   6 after the program has ended, clear the cache if a clear was requested
//     and nothing holds it any more;
//   7 --zav-apply-update and what follows pass to the program unchanged.
// The exit status is the program's; 1 when the launch itself failed, 0 when
// the user cancelled the cache choice.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_dialogs.h"
#include "zav_contracts/json_text.h"
#include "zav_desktop/cache_cleanup.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/graphics_cache.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/startup_progress.h"
#include "zav_desktop/startup_ready.h"
#include "zav_desktop/update_cache.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace zav_desktop;

namespace {

constexpr int LAUNCH_FAILED_EXIT = 1;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(CARD_TICK_MS);
// After this long without the ready event the card says the workspace is
// still loading.
constexpr auto SLOW_LOADING_AFTER = std::chrono::seconds(8);
constexpr auto CARD_DELAY = std::chrono::seconds(1);

// The card: its state, and (unless quiet) a trace line per change on the
// error stream that a drawer or a test can follow.
class Card {
public:
    explicit Card(const NativeLocale& locale) : locale_(locale) {
        const char* log = std::getenv(std::string(BOOTSTRAP_LOG_ENVIRONMENT).c_str());
        quiet_ = log && *log;
    }
    void update(std::string_view stage, std::uint64_t done, std::uint64_t total) {
        const CardState next = card_state(stage, done, total, locale_);
        if (next == state_ && (shown_ || quiet_)) return;
        const bool new_stage = next.stage != state_.stage;
        state_ = next;
        if (quiet_) return;
        // A warm start is quiet: the card appears once something is built or
        // repaired, when checking the cache takes longer than CARD_DELAY, or
        // when the window is slow to become ready.
        const bool checking = stage == "checking" || stage.starts_with("verify-") || stage == "waiting";
        const bool building = !checking && stage != "loading";
        const bool late = checking && std::chrono::steady_clock::now() - created_ >= CARD_DELAY;
        if (!shown_ && !building && !late) return;
        if (!shown_) {
            std::fprintf(stderr, "startup_card shown=true\n");
            shown_ = true;
        }
        if (new_stage) std::fprintf(stderr, "startup_stage stage=%s\n", state_.stage.c_str());
        show_card(state_);
    }
    void close() {
        if (shown_) {
            close_card();
            std::fprintf(stderr, "startup_card closed=true\n");
        }
        shown_ = false;
    }
    bool shown() const { return shown_; }

private:
    const NativeLocale& locale_;
    const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
    CardState state_;
    bool quiet_ = false;
    bool shown_ = false;
};

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t start_program(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& item : argv) pointers.push_back(item.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, pointers.data(), environ);
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "start " + program.string());
    return pid;
}

int launch(const fs::path& self, const std::vector<std::string>& arguments, const NativeLocale& locale) {
    // 1: the cache location.
    if (!configure_launcher(self, arguments, [&](const std::string& reason) { return choose_directory(reason); })) {
        return 0;
    }
    // 2 and 3: the card follows the preparation.
    Card card(locale);
    const Payload payload(self, read_payload_description(self));
    Prepared prepared = prepare(payload, std::nullopt, [&](std::string_view stage, std::uint64_t done,
                                                           std::uint64_t total) { card.update(stage, done, total); });
    std::fprintf(stderr, "startup_prepared report=%s\n",
                 zav_worker::write_json(prepared.report, zav_worker::COMPACT_JSON).c_str());

    // 4: the program, with the event its window sets when the page is ready.
    ReadyEvent event(ReadyEvent::new_name());
    ::setenv(std::string(DISTRIBUTION_EXE_ENVIRONMENT).c_str(), self.c_str(), 1);
    ::setenv(std::string(READY_EVENT_ENVIRONMENT).c_str(), event.name().c_str(), 1);
    const pid_t pid = start_program(prepared.application, arguments);
    card.update("loading", 0, 0);
    const auto started = std::chrono::steady_clock::now();
    int status = -1;
    bool ended = false;
    for (;;) {
        if (event.is_set()) {
            std::fprintf(stderr, "startup_ready seconds=%.3f\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            break;
        }
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            ended = true;
            break;
        }
        const bool slow = std::chrono::steady_clock::now() - started > SLOW_LOADING_AFTER;
        card.update(slow ? "slow-loading" : "loading", 0, 0);
        pump_card(POLL_INTERVAL);
    }
    card.close();
    event.close();
    // 5: the program's own processes hold leases now (or it has ended).
    prepared.lease.close();
    if (!ended) status = wait_exit(pid);

    // 6: a clear the settings asked for runs once nothing holds the cache.
    try {
        // The disposable caches go with it, under the same maintenance lock.
        const auto extra = [] {
            // The update sweep under its download lock: a download another
            // process still runs keeps its folder.
            const auto report = disposable_caches({.roots = std::nullopt, .sweep_updates = [](const fs::path& root) {
                return clean_update_cache_locked(root, true).value_or(nlohmann::json{{"state", "busy"}});
            }});
            std::fprintf(stderr, "disposable_cache_clear %s\n", report.dump().c_str());
            return report.value("complete", false) == true;
        };
        const auto result = clear_if_idle(std::nullopt, {.requested_only = true, .extra_cleanup = extra});
        std::fprintf(stderr, "startup_cache_clear %s\n", result.to_json().dump().c_str());
        const auto graphics = cleanup_requested();
        std::fprintf(stderr, "graphics_cache_clear %s\n", graphics.dump().c_str());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "startup_cache_clear_failed reason=%s\n", failure.what());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const fs::path self = external_executable(false);
    std::optional<fs::path> language;
    try {
        language = user_data_root() / LANGUAGE_PREFERENCE_FILE;
    } catch (const std::exception&) {
    }
    const NativeLocale locale(language);
    try {
        const int status = launch(self, arguments, locale);
        close_windows();
        return status;
    } catch (const std::exception& failure) {
        const char* log = std::getenv(std::string(BOOTSTRAP_LOG_ENVIRONMENT).c_str());
        if (log && *log) {
            std::ofstream out(log, std::ios::binary | std::ios::trunc);
            out << "launch_failed: " << failure.what() << "\n";
            return LAUNCH_FAILED_EXIT;
        }
        const auto [title, body] = locale.startup_failure(failure);
        std::fprintf(stderr, "startup_failed reason=%s\n", failure.what());
        show_failure(title, body);
        close_windows();
        return LAUNCH_FAILED_EXIT;
    }
}
