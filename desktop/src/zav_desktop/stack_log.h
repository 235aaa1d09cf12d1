#pragma once
// A log of every thread's stack, for runs that may hang or crash without
// anyone watching: a fault handler writes all stacks when the process gets
// a fatal signal, and a watchdog thread writes them at a fixed period until
// the log is stopped.
//
//   StackLog log(run / "thread-stacks.log");      // handler and watchdog on
//   ... the run ...
//   log.stop();                                   // both off, file closed
//
// Each thread's stack is written by that thread itself, from the handler of
// a real-time signal the dumper sends it (one thread at a time); a thread
// that blocks the signal is listed with "no answer". Only one StackLog may
// be active in a process at a time.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zav_desktop {

inline constexpr std::chrono::milliseconds STACK_DUMP_PERIOD{30'000};
// How long the dumper waits for one thread to write its stack.
inline constexpr std::chrono::milliseconds THREAD_ANSWER_LIMIT{500};
inline constexpr int MAX_STACK_FRAMES = 64;

class StackLog {
public:
    explicit StackLog(const std::filesystem::path& file, std::chrono::milliseconds period = STACK_DUMP_PERIOD);
    ~StackLog();
    StackLog(const StackLog&) = delete;
    StackLog& operator=(const StackLog&) = delete;

    // Writes every thread's stack now, under a header naming `reason`.
    void dump(const char* reason);
    // Ends the watchdog, restores the signal handlers and closes the file;
    // a second call does nothing.
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread watchdog_;
};

}  // namespace zav_desktop
