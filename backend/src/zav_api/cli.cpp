#include "zav_api/cli.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zav_api/command_options.h"
#include "zav_api/http/server.h"
#include "zav_api/http/token.h"
#include "zav_api/main.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/cli.h"
#include "zav_worker/entries.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_state_rebuild.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/owner_watch.h"
#include "zav_worker/parameter_bundle_preview.h"
#include "zav_worker/resource_profiles.h"

namespace zav_api {

namespace native = zav_worker::native;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
// The worker's ready line is read up to this many bytes.
constexpr std::size_t MAX_READY_LINE_BYTES = 4096;

constexpr std::string_view USAGE =
    "usage: zav --local-service [--mode {local,server}] [--port PORT] [--managed]\n"
    "  --managed  Receive shutdown over stdin\n";

struct Options {
    std::string mode{MODE_SERVER};
    unsigned short port = 0;
    bool managed = false;
};

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    OptionCursor cursor(args);
    while (cursor.next()) {
        const std::string& arg = cursor.name();
        const auto take = [&cursor] { return cursor.take(); };
        if (arg == "--mode") {
            options.mode = take();
            if (options.mode != MODE_LOCAL && options.mode != MODE_SERVER) {
                throw UsageError("argument --mode: invalid choice: '" + options.mode + "'");
            }
        } else if (arg == "--port") {
            options.port = port_argument(take());
        } else if (arg == "--managed" && !cursor.has_inline_value()) {
            options.managed = true;
        } else {
            throw UsageError("unrecognized arguments: " + cursor.argument());
        }
    }
    return options;
}

std::optional<std::string> optional_text(const nlohmann::json& config, const char* key) {
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be text or null");
    return it->get<std::string>();
}

Json null_or(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The worker child of the local service.
class WorkerChild {
public:
    WorkerChild(std::string database, const LocalConfig& config) : database_(std::move(database)), config_(config) {}

    // Starts a worker and waits for its ready line; on any failure the child
    // is stopped and the failure passed on.
    void start() {
        auto child = std::make_unique<native::ChildProcess>(
            zav_worker::command(zav_worker::WORKER_MODULE),
            native::ChildStdio{.input = native::ChildStream::pipe,
                               .output = native::ChildStream::pipe,
                               .errors = native::ChildStream::discard});
        try {
            Json line = Json::object();
            line["kind"] = "sqlite";
            line["path"] = database_;
            line["local_files_root"] = null_or(config_.local_files_root);
            line["reaper_binary"] = null_or(config_.reaper_binary);
            line["max_running"] = LOCAL_SERVICE_MAX_RUNNING;
            native::write_all(child->input_fd(), zav_worker::write_json(line, zav_worker::SPACED_JSON) + "\n");
            native::LineReader reader(child->output_fd());
            const auto read = reader.read_line(MAX_READY_LINE_BYTES, -1, WORKER_READY_SECONDS);
            if (read.kind == native::LineRead::Kind::timeout) throw std::runtime_error(std::string(WORKER_READY_TIMEOUT));
            const auto ready = nlohmann::json::parse(read.text, nullptr, false);
            if (read.kind != native::LineRead::Kind::line || ready != nlohmann::json{{"ready", true}}) {
                throw std::runtime_error(std::string(WORKER_NOT_READY));
            }
        } catch (...) {
            zav_worker::stop_child(*child);
            throw;
        }
        child_ = std::move(child);
    }

    // Whether no worker runs: none started yet after a failed start, or the
    // last one has exited.
    bool dead() { return !child_ || child_->poll().has_value(); }
    void drop_dead() {
        if (!child_) return;
        child_->close_input();
        child_->close_output();
        child_.reset();
    }
    bool exists() const { return child_ != nullptr; }

    // End of input, WORKER_EXIT_WAIT_SECONDS to leave, else stop_child.
    void finish() {
        if (!child_) return;
        child_->close_input();
        if (!child_->wait_for(WORKER_EXIT_WAIT_SECONDS)) zav_worker::stop_child(*child_);
        child_->close_output();
        child_.reset();
    }

private:
    std::string database_;
    LocalConfig config_;
    std::unique_ptr<native::ChildProcess> child_;
};

// `set_aside`: state files of the local store kept aside because they could
// not be read (named only when there are any).
void write_ready_line(const std::string& url, const std::string& mode, const std::vector<std::string>& set_aside) {
    Json line = Json::object();
    line["url"] = url;
    line["mode"] = mode;
    if (!set_aside.empty()) line["set_aside"] = set_aside;
    const std::string text = zav_worker::write_json(line, zav_worker::SPACED_JSON) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

LocalConfig parse_local_config(std::string_view line) {
    const auto config = nlohmann::json::parse(line, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
        throw std::invalid_argument("Local service configuration must be one JSON object");
    }
    LocalConfig out;
    const auto token = config.find("token");
    if (token == config.end() || !token->is_string()) throw std::invalid_argument(std::string(TOKEN_REQUIRED));
    out.token = token->get<std::string>();
    const bool ascii = std::all_of(out.token.begin(), out.token.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A token outside ASCII could never match a request's header bytes.
    if (out.token.size() < MIN_TOKEN_CHARS || !ascii) throw std::invalid_argument(std::string(TOKEN_REQUIRED));
    out.jobs_path = optional_text(config, "jobs_path");
    out.local_files_root = optional_text(config, "local_files_root");
    out.reaper_binary = optional_text(config, "reaper_binary");
    const auto cleanup = config.find("cache_cleanup");
    out.cache_cleanup = cleanup != config.end() && cleanup->is_boolean() && cleanup->get<bool>();
    return out;
}

int local_service_main(const std::vector<std::string>& args) {
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    try {
        options = parse_options(args);
    } catch (const UsageError& e) {
        return usage_failure(USAGE, e);
    }
    const bool local = options.mode == MODE_LOCAL;
    // The local service is the desktop's: started without a resource
    // profile (by hand, by a script, by a test) it takes the desktop's, as
    // the desktop shell starts it, and not the Linux default of a server,
    // whose shared lane and one-shot EGG preview refuse the previews of
    // stored files. Set before any thread runs; children inherit it.
    if (local && std::getenv(zav_worker::RESOURCE_PROFILE_VARIABLE) == nullptr) {
        ::setenv(zav_worker::RESOURCE_PROFILE_VARIABLE, std::string(zav_worker::DESKTOP_LOCAL).c_str(), 1);
    }
    try {
        native::LineReader input(STDIN_FILENO);
        LocalConfig config;
        std::optional<std::string> token;
        if (local) {
            const auto first = input.read_line(MAX_LOCAL_CONFIG_BYTES);
            config = parse_local_config(first.text);
            token = config.token;
        }

        asio::io_context loop(1);
        auto acceptor = http::bind_loopback(loop, options.port);
        const unsigned short port = acceptor.local_endpoint().port();
        const std::string authority = std::string(LOOPBACK_HOST) + ":" + std::to_string(port);
        const std::string url = "http://" + authority;

        std::unique_ptr<zav_worker::SQLiteJobStore> store;
        std::unique_ptr<zav_worker::LocalAcousticFiles> files;
        std::unique_ptr<zav_worker::AcousticBatches> batches;
        std::vector<std::string> set_aside;
        if (config.jobs_path) {
            store = std::make_unique<zav_worker::SQLiteJobStore>(*config.jobs_path, LOCAL_SERVICE_MAX_RUNNING);
            store->check_schema();
            if (config.local_files_root) {
                std::optional<std::filesystem::path> reaper;
                if (config.reaper_binary) reaper = *config.reaper_binary;
                files = std::make_unique<zav_worker::LocalAcousticFiles>(*store, *config.local_files_root, reaper);
                batches = std::make_unique<zav_worker::AcousticBatches>(*store, *files);
                files->recover();
                zav_worker::sweep_parameter_requests(files->root());
                set_aside = zav_worker::set_aside_state_files(*files);
            }
        }
        const bool cleanup = local && config.cache_cleanup;

        auto app = create_app({.mode = options.mode,
                               .job_store = store.get(),
                               .local_token = token,
                               .local_origin = url});
        LoopbackGuard guard(*app, authority, token, cleanup);
        http::Server server(loop, std::move(acceptor), guard);

        std::atomic<bool> stopping{false};
        asio::steady_timer supervision(loop);
        auto request_stop = [&] {
            asio::post(loop, [&] {
                if (stopping.exchange(true)) return;
                server.stop();
                supervision.cancel();
            });
        };

        std::optional<zav_worker::OwnerWatch> watch;
        if (local || options.managed) watch.emplace(std::move(input), request_stop);

        std::optional<WorkerChild> worker;
        if (store && !cleanup) {
            worker.emplace(store->path().string(), config);
            worker->start();
        }

        app->start();
        server.start();
        write_ready_line(url, options.mode, set_aside);

        if (worker) {
            asio::co_spawn(
                loop,
                [&]() -> asio::awaitable<void> {
                    auto delay = FIRST_RESTART_DELAY;
                    while (!stopping) {
                        supervision.expires_after(delay);
                        boost::system::error_code ec;
                        co_await supervision.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                        if (stopping) break;
                        if (!worker->dead()) continue;
                        worker->drop_dead();
                        try {
                            co_await asio::co_spawn(
                                server.pool(), [&]() -> asio::awaitable<void> { worker->start(); co_return; },
                                asio::use_awaitable);
                            delay = FIRST_RESTART_DELAY;
                        } catch (const std::exception& e) {
                            std::fprintf(stderr, "local_worker_restart_retry_required error=%s\n", e.what());
                            delay = std::min(delay * 2, LONGEST_RESTART_DELAY);
                        }
                    }
                },
                asio::detached);
        }

        loop.run();
        server.join_pool();
        app->stop();
        if (worker) worker->finish();
        watch.reset();
        return EXIT_OK;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zav: %s\n", e.what());
        return EXIT_FAILED;
    }
}

}  // namespace zav_api
