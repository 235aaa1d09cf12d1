#include "zav_worker/pipeline_check.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "zav_worker/core_child.h"
#include "zav_worker/entries.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/store.h"

namespace zav_worker {

namespace {

using Clock = std::chrono::steady_clock;

// What the reader thread hands the supervising loop.
struct CoreMessage {
    enum class Kind { message, invalid, end };
    Kind kind = Kind::end;
    Json value;
};

// The bounded queue between the reader and the loop. Closing it releases a
// reader waiting for room, so the loop can always end the reader.
class MessageQueue {
public:
    // Waits while the queue is full; false once the queue is closed.
    bool put(CoreMessage message) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return closed_ || items_.size() < CORE_MESSAGE_QUEUE_LIMIT; });
        if (closed_) return false;
        items_.push_back(std::move(message));
        ready_.notify_one();
        return true;
    }
    std::optional<CoreMessage> get(double seconds) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !items_.empty(); })) {
            return std::nullopt;
        }
        CoreMessage message = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return message;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        room_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<CoreMessage> items_;
    bool closed_ = false;
};

// One child line as a message, or an invalid marker: too long, not ASCII,
// or not JSON.
CoreMessage parse_core_line(const std::string& text) {
    if (text.size() > CORE_LINE_MAX_CHARS) return {CoreMessage::Kind::invalid, {}};
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return {CoreMessage::Kind::invalid, {}};
    }
    Json value = read_ordered_json(text, false);
    if (value.is_discarded()) return {CoreMessage::Kind::invalid, {}};
    return {CoreMessage::Kind::message, std::move(value)};
}

// The reader thread: the child's lines into the queue, then an end marker
// (also after an invalid one). Returns without a marker when woken.
void read_core_output(int output_fd, int wake_fd, MessageQueue& queue) {
    native::LineReader lines(output_fd);
    for (;;) {
        native::LineRead read;
        try {
            read = lines.read_line(CORE_RESPONSE_READ_CHARS, wake_fd);
        } catch (const std::system_error&) {
            queue.put({CoreMessage::Kind::invalid, {}});
            break;
        }
        if (read.kind == native::LineRead::Kind::woken) return;
        if (read.kind == native::LineRead::Kind::end && read.text.empty()) break;
        CoreMessage message = parse_core_line(read.text);
        const bool invalid = message.kind == CoreMessage::Kind::invalid;
        if (!queue.put(std::move(message))) return;
        if (invalid || read.kind == native::LineRead::Kind::end) break;
    }
    queue.put({CoreMessage::Kind::end, {}});
}

// The child and its reader, torn down in the one safe order whatever way the
// supervision ends: wake and join the reader (it must not be polling a pipe
// that is being closed), then stop the child.
class SupervisedChild {
public:
    explicit SupervisedChild(const std::vector<std::string>& child_command)
        : child_(child_command, {.errors = native::ChildStream::discard}) {}
    ~SupervisedChild() {
        queue_.close();
        wake_.notify();
        if (reader_.joinable()) reader_.join();
        stop_child(child_);
    }
    SupervisedChild(const SupervisedChild&) = delete;
    SupervisedChild& operator=(const SupervisedChild&) = delete;

    void send_request(const std::string& line) {
        native::write_all(child_.input_fd(), line);
        reader_ = std::thread(read_core_output, child_.output_fd(), wake_.read_fd(), std::ref(queue_));
    }
    MessageQueue& queue() { return queue_; }
    native::ChildProcess& process() { return child_; }

private:
    native::ChildProcess child_;
    MessageQueue queue_;
    native::WakePipe wake_;
    std::thread reader_;
};

bool snapshot_core_matches(const Json& snapshot) {
    const auto found = snapshot.find("core_version");
    return found != snapshot.end() && found->is_string() && found->get_ref<const std::string&>() == core_version();
}

}  // namespace

void execute_pipeline_check(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                            double step_delay, const std::vector<std::string>& child_command) {
    const auto job_id = row.get<std::string>("id");
    const auto generation = row.get<std::int64_t>("generation");
    const Json snapshot = snapshot_of(row);
    if (!snapshot_core_matches(snapshot)) {
        store.finish(job_id, worker_id, generation, std::nullopt, "core_version_mismatch");
        return;
    }

    SupervisedChild child(child_command);
    Json request = Json::object();
    request["snapshot"] = snapshot;
    request["step_delay"] = step_delay;
    child.send_request(write_json(request, ASCII_JSON) + "\n");

    const auto beat_every = std::chrono::duration<double>(
        std::min(PIPELINE_HEARTBEAT_SECONDS, static_cast<double>(store.lease_seconds()) / 3.0));
    std::optional<Clock::time_point> last_beat;
    double progress = 0.0;
    std::optional<Json> result;
    for (;;) {
        if (stop.is_set()) return;
        const auto now = Clock::now();
        if (!last_beat || now - *last_beat >= beat_every) {
            last_beat = now;
            const auto answer = store.heartbeat(job_id, worker_id, generation, progress);
            if (answer == "cancel_requested") {
                store.finish(job_id, worker_id, generation, std::nullopt, "cancelled");
                return;
            }
            if (answer != "running") return;
        }
        auto message = child.queue().get(CORE_MESSAGE_WAIT_SECONDS);
        if (!message) continue;
        if (message->kind == CoreMessage::Kind::invalid) {
            store.finish(job_id, worker_id, generation, std::nullopt, "execution_failed");
            return;
        }
        if (message->kind == CoreMessage::Kind::end) {
            const auto code = child.process().wait_for(CORE_EXIT_WAIT_SECONDS);
            if (!code) throw std::runtime_error(std::string(CORE_CHILD_DID_NOT_EXIT));
            if (*code == 0 && result) {
                store.finish(job_id, worker_id, generation, *result);
            } else {
                store.finish(job_id, worker_id, generation, std::nullopt, "execution_failed");
            }
            return;
        }
        const Json& value = message->value;
        if (!value.is_object()) throw std::runtime_error("Core message is not an object");
        if (const auto p = value.find("progress"); p != value.end()) {
            if (!p->is_number()) throw std::runtime_error(std::string(INVALID_CORE_PROGRESS));
            progress = std::min(CORE_PROGRESS_CAP, p->get<double>());
        } else if (const auto r = value.find("result"); r != value.end()) {
            result = *r;
        }
    }
}

}  // namespace zav_worker
