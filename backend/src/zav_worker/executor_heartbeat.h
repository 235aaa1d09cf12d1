#pragma once
// The heartbeat thread of an acoustic job executor.
//
// While an executor runs a claimed job, this thread renews the job's lease:
// each beat asks the job-resources port to fence the job, then the store to
// extend the lease with the current progress. The worker's stop event, an
// answer other than "running" or any failure of either call raises the
// abort flag (with the code that explains it) and ends the thread. Between
// beats it waits min(EXECUTOR_HEARTBEAT_SECONDS, a third of the lease).
//
//   ExecutorHeartbeat heartbeat(store, port, job, stop);
//   if (!heartbeat.beat()) ...;          // one beat in the caller's thread
//   heartbeat.start();                   // then beats in its own thread
//   heartbeat.progress(0.5);             // sent with the next beat
//   if (heartbeat.aborted()) ...;        // polled by the executor
//   heartbeat.finish();                  // done event, then join
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zav_worker/job_resources.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {

class JobStore;

// The heartbeat waits at most this long between beats (and at most a third
// of the lease); the executor waits this long for the thread to end.
inline constexpr double EXECUTOR_HEARTBEAT_SECONDS = 0.5;
inline constexpr double HEARTBEAT_JOIN_SECONDS = 6.0;
// Codes recorded when a beat fails without a code of its own, and when the
// store answers that the job is no longer this worker's.
inline constexpr std::string_view HEARTBEAT_FAILED = "heartbeat_failed";
inline constexpr std::string_view STALE_WORKER = "stale_worker";

class ExecutorHeartbeat {
public:
    ExecutorHeartbeat(JobStore& store, AcousticResourcesPort& port, JobIdentity job, const StopEvent& stop,
                      double initial_progress);
    ~ExecutorHeartbeat();
    ExecutorHeartbeat(const ExecutorHeartbeat&) = delete;
    ExecutorHeartbeat& operator=(const ExecutorHeartbeat&) = delete;

    // One beat; false when it raised the abort flag.
    bool beat();
    // Starts the thread.
    void start();
    // Sets the done event and waits for the thread up to
    // HEARTBEAT_JOIN_SECONDS; false when it was still running then (it is
    // joined all the same).
    bool finish();

    bool aborted() const { return aborted_.load(); }
    // The code of the first reason the flag was raised for.
    std::optional<std::string> first_code() const;
    // The progress sent with the following beats.
    void progress(double value) { progress_.store(value); }

private:
    void record(std::string code);
    bool ended_within(double seconds) const;

    JobStore& store_;
    AcousticResourcesPort& port_;
    JobIdentity job_;
    const StopEvent& stop_;
    StopEvent done_;
    std::thread thread_;
    std::atomic<bool> aborted_{false};
    // Set by the thread as it ends.
    StopEvent over_;
    std::atomic<double> progress_;
    mutable std::mutex mutex_;
    std::vector<std::string> codes_;
};

}  // namespace zav_worker
