#include "zav_desktop/vocal_tract/worker.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "zav_contracts/json_text.h"
#include "zav_desktop/m16_bridge.h"
#include "zav_desktop/native_messages_data.h"
#include "zav_desktop/vocal_tract/portaudio_output.h"

namespace zav_desktop::vocal_tract {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

std::mutex output_lock;

void send(std::FILE* out, const ojson& value) {
    std::string line = zav_worker::write_json(value, zav_worker::COMPACT_JSON);
    line += '\n';
    std::lock_guard g(output_lock);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// One thread that runs the queued requests in arrival order.
class Executor {
public:
    Executor() : thread_([this] { loop(); }) {}
    ~Executor() { shutdown(); }
    void submit(std::function<void()> task) {
        {
            std::lock_guard g(lock_);
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
    }
    // Queued tasks are dropped unanswered; the running one finishes.
    void shutdown() {
        {
            std::lock_guard g(lock_);
            stopping_ = true;
            queue_.clear();
        }
        ready_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock l(lock_);
                ready_.wait(l, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Without a sound library: no device is listed, so the studio refuses to
// play with its usual texts and everything else keeps working.
class NoOutput : public OutputBackend {
public:
    std::vector<OutputDevice> devices() override { return {}; }
    std::string default_host_api() override { return ""; }
    std::unique_ptr<OutputStream> open(const OutputDevice&, int, int, int, double) override {
        throw std::runtime_error(OUTPUT_NONE);
    }
};

bool quick(const std::string& op, const json& body) {
    if (op == "heartbeat" || op == "status" || op == "animation/stop" || op == "deactivate") return true;
    return op == "live" && !(body.is_object() && body.contains("active") && body["active"] == true);
}

}  // namespace

std::unique_ptr<OutputBackend> worker_output() {
    const char* chosen = std::getenv(SOUND_DEVICES_VARIABLE);
    if (chosen != nullptr && std::string_view(chosen) == "synthetic") {
        auto synthetic = std::make_unique<SyntheticOutput>();
        if (const char* capture = std::getenv(CAPTURE_VARIABLE); capture && *capture) synthetic->capture_file = capture;
        std::fputs("M10 sound output through the synthetic device (nothing is heard)\n", stderr);
        return synthetic;
    }
    try {
        auto real = std::make_unique<PortAudioOutput>();
        std::fprintf(stderr, "M10 sound output through %s\n", real->name().c_str());
        return real;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "M10 sound output unavailable: %s\n", e.what());
        return std::make_unique<NoOutput>();
    }
}

DesktopRuntime::DesktopRuntime(const fs::path& resource_dir, const fs::path& profile_dir, bool playback_allowed,
                               std::optional<fs::path> legacy_profile) {
    try {
        engine = std::make_unique<vt::Engine>("JD2", resource_dir);
        device = worker_output();
        profile = std::make_unique<ProfileStore>(profile_dir, std::move(legacy_profile));
        live = std::make_unique<LiveAudio>(*engine, *device, playback_allowed, profile_dir / "audio-settings.json");
        LiveAudio* output = live.get();
        session = std::make_unique<vt::Runtime>(*engine, *profile, *live, [output] { return output->output_devices(); });
    } catch (...) {
        live.reset();
        if (engine) engine->close();
        throw;
    }
}

DesktopRuntime::~DesktopRuntime() {
    try {
        close();
    } catch (...) {
    }
}

void DesktopRuntime::close() {
    if (closed_) return;
    closed_ = true;
    session->close();
}

std::optional<std::string> read_line(std::FILE* in, std::size_t max_chars, bool& too_long) {
    too_long = false;
    std::string line;
    std::size_t chars = 0;
    for (;;) {
        const int c = std::getc(in);
        if (c == EOF) {
            if (line.empty()) return std::nullopt;
            return line;
        }
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
        if (chars > max_chars) {
            too_long = true;
            return line;
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line.push_back(static_cast<char>(c));
    }
}

void watch_parent(long parent_pid) {
    std::thread([parent_pid] {
        for (;;) {
            if (static_cast<long>(::getppid()) != parent_pid) std::_Exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }).detach();
}

ojson failure_reply(const json& id, const std::string& text) {
    ojson reply = {{"id", id}, {"ok", false}, {"error", text}};
    if (const auto display = native_messages().error_display(text)) {
        ojson values = ojson::object();
        for (const auto& [name, value] : display->values) values[name] = value;
        reply["display"] = {{"key", "native." + std::string(display->key)}, {"values", values}};
    }
    return reply;
}

int worker_main(std::FILE* in, std::FILE* out) {
    bool too_long = false;
    const auto first = read_line(in, MAX_MESSAGE, too_long);
    if (!first || too_long) {
        std::fputs("M10 configuration line missing or too large\n", stderr);
        return 1;
    }
    json config;
    try {
        config = zav_worker::read_json(*first);
        if (!config.is_object()) throw std::invalid_argument("configuration is not an object");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "M10 configuration invalid: %s\n", e.what());
        return 1;
    }
    if (config.contains("parent_pid") && config["parent_pid"].is_number_integer()) {
        const long parent = config["parent_pid"].get<long>();
        if (static_cast<long>(::getppid()) != parent) {
            std::fputs("主应用已经退出\n", stderr);
            send(out, {{"ready", nullptr}, {"error", "主应用已经退出"}});
            return 1;
        }
        watch_parent(parent);
    }
    std::unique_ptr<DesktopRuntime> runtime;
    try {
        const json legacy = config.value("legacy_profile", json());
        runtime = std::make_unique<DesktopRuntime>(
            config.at("resources").get<std::string>(), config.at("profile").get<std::string>(),
            config.value("playback_allowed", true),
            legacy.is_string() ? std::optional<fs::path>(legacy.get<std::string>()) : std::nullopt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "M10 runtime could not be built: %s\n", e.what());
        send(out, {{"ready", nullptr}, {"error", e.what()}});
        return 1;
    }
    if (runtime->live->settings_notice) std::fprintf(stderr, "M10 %s\n", runtime->live->settings_notice->c_str());
    std::fprintf(stderr, "M10 worker %ld ready\n", static_cast<long>(::getpid()));
    std::fflush(stderr);
    send(out, {{"ready", vt::RUNTIME_API_VERSION}});

    vt::Runtime& session = *runtime->session;
    LiveAudio& live = *runtime->live;
    const auto handle = [&session, &live, out](const json& id, const std::string& op, const json& body, long long generation) {
        ojson reply;
        try {
            ojson value = session.invoke(op, body, generation);
            if (op == "meta" && live.settings_notice) value["audio_settings_notice"] = *live.settings_notice;
            reply = {{"id", id}, {"ok", true}, {"value", std::move(value)}};
            zav_worker::write_json(reply, zav_worker::COMPACT_JSON);  // non-finite numbers refuse here
        } catch (const std::exception& e) {
            reply = failure_reply(id, e.what());
        }
        send(out, reply);
    };
    int status = 0;
    {
        Executor executor;
        for (;;) {
            const auto line = read_line(in, MAX_MESSAGE, too_long);
            if (!line) break;
            json request;
            if (!too_long) request = zav_worker::read_json(*line, false);
            if (too_long || request.is_discarded() || !request.is_object()) {
                std::fputs("M10 message too large\n", stderr);
                status = 2;
                break;
            }
            const std::string op = request.value("op", std::string());
            if (op == "shutdown") break;
            const json id = request.value("id", json());
            const json body = request.value("body", json::object());
            const long long generation = session.cancel_generation.load();
            if (quick(op, body)) {
                handle(id, op, body, generation);
            } else {
                executor.submit([handle, id, op, body, generation] { handle(id, op, body, generation); });
            }
        }
        session.cancel->store(true);
        live.playback_allowed = false;
        try {
            live.stop();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "M10 %s\n", e.what());
        }
        executor.shutdown();
    }
    try {
        runtime->close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "M10 close failed: %s\n", e.what());
    }
    return status;
}

}  // namespace zav_desktop::vocal_tract
