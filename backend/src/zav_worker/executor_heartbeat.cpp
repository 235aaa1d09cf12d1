#include "zav_worker/executor_heartbeat.h"

#include <algorithm>

#include "zav_worker/acoustic_errors.h"
#include "zav_worker/store.h"

namespace zav_worker {

ExecutorHeartbeat::ExecutorHeartbeat(JobStore& store, AcousticResourcesPort& port, JobIdentity job, const StopEvent& stop,
                                     double initial_progress)
    : store_(store), port_(port), job_(std::move(job)), stop_(stop), progress_(initial_progress) {}

ExecutorHeartbeat::~ExecutorHeartbeat() { finish(); }

bool ExecutorHeartbeat::beat() {
    if (stop_.is_set()) {
        record(std::string(io::CANCELLED_CODE));
        return false;
    }
    try {
        port_.heartbeat(job_);
        const auto answer = store_.heartbeat(job_.job_id, job_.worker_id, job_.generation, progress_.load());
        if (!answer || *answer != "running") {
            record(std::string(STALE_WORKER));
            return false;
        }
    } catch (const std::exception& e) {
        const auto code = carried_code(e);
        record(code ? *code : std::string(HEARTBEAT_FAILED));
        return false;
    } catch (...) {
        record(std::string(HEARTBEAT_FAILED));
        return false;
    }
    return true;
}

void ExecutorHeartbeat::start() {
    const double wait = std::min(EXECUTOR_HEARTBEAT_SECONDS, store_.lease_seconds() / 3.0);
    thread_ = std::thread([this, wait] {
        while (beat() && !done_.wait(wait)) {
        }
        over_.set();
    });
}

bool ExecutorHeartbeat::finish() {
    done_.set();
    if (!thread_.joinable()) return true;
    const bool ended = ended_within(HEARTBEAT_JOIN_SECONDS);
    thread_.join();
    return ended;
}

std::optional<std::string> ExecutorHeartbeat::first_code() const {
    std::lock_guard lock(mutex_);
    if (codes_.empty()) return std::nullopt;
    return codes_.front();
}

void ExecutorHeartbeat::record(std::string code) {
    {
        std::lock_guard lock(mutex_);
        codes_.push_back(std::move(code));
    }
    aborted_.store(true);
}

bool ExecutorHeartbeat::ended_within(double seconds) const {
    // The thread ends within one beat of the done event; this bound is for a
    // beat stuck in the store.
    return over_.wait(seconds);
}

}  // namespace zav_worker
