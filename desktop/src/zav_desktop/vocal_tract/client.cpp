#include "zav_desktop/vocal_tract/client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "zav_contracts/json_text.h"
#include "zav_desktop/vocal_tract/worker.h"
#include "zav_worker/native/child_process.h"

namespace zav_desktop::vocal_tract {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

NativeError failure(const std::string& text, const char* key) {
    NativeError e(text);
    if (key) e.set_display(display_descriptor(key, {}));
    return e;
}

std::string new_id() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string out;
    std::uniform_int_distribution<int> d(0, 15);
    for (int i = 0; i < 32; ++i) out += hex[d(gen)];
    out[12] = '4';
    return out;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

struct VocalTractClient::Worker {
    std::unique_ptr<zav_worker::native::ChildProcess> process;
    std::shared_ptr<Slot> ready = std::make_shared<Slot>();
    std::thread reader;
    std::thread log_copier;
    int log_fd = -1;
    // Set by the reader once the worker's output ended: the process may not
    // be reaped yet, but it will never answer again.
    std::atomic<bool> ended{false};
    // The reader and the closing thread both look at the process's state;
    // one reaps it, so they take turns.
    std::mutex process_lock;
};

VocalTractClient::VocalTractClient(fs::path resources, fs::path profile, std::optional<fs::path> legacy,
                                   bool playback_allowed, fs::path executable)
    : profile_(std::move(profile)), executable_(std::move(executable)) {
    if (executable_.empty()) executable_ = fs::read_symlink("/proc/self/exe");
    config_ = {{"resources", resources.string()},
               {"profile", profile_.string()},
               {"legacy_profile", legacy ? json(legacy->string()) : json()},
               {"parent_pid", static_cast<long>(::getpid())},
               {"playback_allowed", playback_allowed}};
}

VocalTractClient::~VocalTractClient() {
    try {
        close();
    } catch (...) {
    }
}

std::optional<pid_t> VocalTractClient::worker_pid() {
    std::lock_guard g(start_lock_);
    if (!worker_ || !worker_->process) return std::nullopt;
    std::lock_guard p(worker_->process_lock);
    if (worker_->process->returncode()) return std::nullopt;
    return worker_->process->pid();
}

std::size_t VocalTractClient::pending_count() {
    std::lock_guard g(pending_lock_);
    return pending_.size();
}

void VocalTractClient::start() {
    std::lock_guard g(start_lock_);
    if (worker_ && worker_->process && !worker_->ended) {
        std::lock_guard p(worker_->process_lock);
        if (!worker_->process->poll()) return;
    }
    if (worker_) close_locked();
    fs::create_directories(profile_);
    const fs::path log = profile_ / "native-worker.log";
    // The previous worker's log (its crash report, when it crashed) is kept.
    std::error_code ignored;
    if (fs::exists(log)) fs::rename(log, profile_ / "native-worker.log.1", ignored);
    auto w = std::make_shared<Worker>();
    w->log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (w->log_fd < 0) throw std::runtime_error("Cannot open " + log.string());
    w->process = std::make_unique<zav_worker::native::ChildProcess>(
        std::vector<std::string>{executable_.string(), std::string(WORKER_SWITCH)},
        zav_worker::native::ChildStdio{.errors = zav_worker::native::ChildStream::pipe});
    w->log_copier = std::thread([err = w->process->errors_fd(), fd = w->log_fd] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(err, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            write_all(fd, std::string(buffer, static_cast<std::size_t>(n)));
        }
    });
    worker_ = w;
    w->reader = std::thread([this, w] { reader(w); });
    try {
        if (!write_all(w->process->input_fd(), zav_worker::write_json(config_, zav_worker::COMPACT_JSON) + "\n"))
            throw failure("声道引擎启动失败，请检查 native-worker.log。", "errors.vocalTract.engineStartupFailed");
        std::unique_lock l(w->ready->lock);
        if (!w->ready->ready.wait_for(l, std::chrono::duration<double>(READY_TIMEOUT_SECONDS),
                                      [&] { return w->ready->reply.has_value(); }))
            throw failure("声道引擎启动超时，请检查 native-worker.log。", "errors.vocalTract.engineStartupFailed");
        const json& ready = *w->ready->reply;
        if (!ready.contains("ready") || ready["ready"] != "m10/1")
            throw failure("声道引擎启动失败，请检查 native-worker.log。", "errors.vocalTract.engineStartupFailed");
    } catch (...) {
        close_locked();
        throw;
    }
}

void VocalTractClient::reader(std::shared_ptr<Worker> w) {
    const int fd = w->process->output_fd();
    std::string buffer;
    char chunk[65536];
    bool invalid = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view line(buffer.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!zav_worker::utf8_length(line)) {
                invalid = true;
                break;
            }
            const json message = zav_worker::read_json(line, false);
            if (message.is_discarded() || !message.is_object()) continue;  // a stray line
            if (message.contains("ready")) {
                std::lock_guard l(w->ready->lock);
                w->ready->reply = message;
                w->ready->ready.notify_all();
                continue;
            }
            std::shared_ptr<Slot> slot;
            {
                std::lock_guard l(pending_lock_);
                const auto it = message.contains("id") && message["id"].is_string()
                                    ? pending_.find(message["id"].get<std::string>())
                                    : pending_.end();
                if (it == pending_.end()) continue;
                slot = it->second.second;
                pending_.erase(it);
            }
            std::lock_guard l(slot->lock);
            slot->reply = message;
            slot->ready.notify_all();
        }
        if (invalid) break;
        buffer.erase(0, start);
    }
    if (invalid) std::fputs("M10 native channel closed or invalid UTF-8\n", stderr);
    w->ended = true;
    {
        std::lock_guard p(w->process_lock);
        if (!w->process->poll()) w->process->kill();
    }
    {
        std::lock_guard l(w->ready->lock);
        if (!w->ready->reply) w->ready->reply = json::object();
        w->ready->ready.notify_all();
    }
    std::lock_guard l(pending_lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.first != w.get()) {
            ++it;
            continue;
        }
        const auto slot = it->second.second;
        {
            std::lock_guard s(slot->lock);
            slot->reply = json{{"id", it->first},
                               {"ok", false},
                               {"error", "声道引擎已退出，请重新打开模块。"},
                               {"display", {{"key", "native.errors.vocalTract.engineExited"}, {"values", json::object()}}}};
            slot->ready.notify_all();
        }
        it = pending_.erase(it);
    }
}

json VocalTractClient::invoke(const std::string& op, const json& body) {
    if (op == "shutdown") {
        close();
        return {{"closed", true}};
    }
    const std::string id = new_id();
    const std::string line =
        zav_worker::write_json(json{{"id", id}, {"op", op}, {"body", body.is_null() ? json::object() : body}},
                               zav_worker::COMPACT_JSON) + "\n";
    const auto chars = zav_worker::utf8_length(line);
    if (!chars || *chars > MAX_MESSAGE)
        throw failure("姿势序列超过消息容量，请分段保存。", "errors.vocalTract.gestureMessageLimit");
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard g(start_lock_);
        start();
        {
            std::lock_guard p(pending_lock_);
            pending_[id] = {worker_.get(), slot};
        }
        std::lock_guard w(write_lock_);
        if (!write_all(worker_->process->input_fd(), line)) {
            std::lock_guard p(pending_lock_);
            pending_.erase(id);
            throw failure("声道引擎已退出，请重新打开模块。", "errors.vocalTract.engineExited");
        }
    }
    const double limit = op == "animation/prepare" || op == "preview" ? LONG_REQUEST_SECONDS : REQUEST_SECONDS;
    json reply;
    {
        std::unique_lock l(slot->lock);
        const bool answered =
            slot->ready.wait_for(l, std::chrono::duration<double>(limit), [&] { return slot->reply.has_value(); });
        if (answered) reply = *slot->reply;
    }
    {
        std::lock_guard p(pending_lock_);
        pending_.erase(id);
    }
    if (reply.is_null()) throw failure("声道请求超时，请稍后重试。", "errors.vocalTract.requestFailed");
    if (reply.value("ok", false) != true) {
        const std::string text = reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>() : "";
        if (text.empty()) throw failure("声道请求失败", "errors.vocalTract.requestFailed");
        NativeError e(text);
        if (reply.contains("display") && reply["display"].is_object()) e.set_display(reply["display"]);
        throw e;
    }
    return reply.value("value", json());
}

void VocalTractClient::close() {
    std::lock_guard g(start_lock_);
    close_locked();
}

void VocalTractClient::close_locked() {
    const auto w = std::move(worker_);
    worker_.reset();
    if (!w) return;
    w->process->close_input();
    {
        std::lock_guard p(w->process_lock);
        if (!w->process->wait_for(CLOSE_WAIT_SECONDS)) {
            w->process->terminate();
            if (!w->process->wait_for(CLOSE_WAIT_SECONDS)) {
                w->process->kill();
                w->process->wait_for(CLOSE_WAIT_SECONDS);
            }
        }
    }
    if (w->reader.joinable()) {
        if (w->reader.get_id() == std::this_thread::get_id()) w->reader.detach();
        else w->reader.join();
    }
    w->process->close_output();
    if (w->log_copier.joinable()) w->log_copier.join();
    w->process->close_errors();
    if (w->log_fd >= 0) ::close(w->log_fd);
}

}  // namespace zav_desktop::vocal_tract
