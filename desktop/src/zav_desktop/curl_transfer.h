// What the desktop's libcurl clients (updates, feedback) share around a
// transfer: owning handles for an easy handle and a header list, and the
// per-thread SIGPIPE block a transfer runs under.
//
//   const PipeSignalBlock no_pipe_signal;
//   CurlHandle handle(curl_easy_init());
#pragma once

#include <curl/curl.h>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <ctime>
#include <memory>

namespace zav_desktop {

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Blocks SIGPIPE in this thread while a transfer runs: a peer that hangs up
// while TLS writes must fail the transfer, not end the program. A SIGPIPE
// raised meanwhile is taken back before the mask is restored. (Windows has
// no such signal: a failed write only fails.)
#ifdef _WIN32
class PipeSignalBlock {
public:
    PipeSignalBlock() {}
    ~PipeSignalBlock() {}
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;
};
#else
class PipeSignalBlock {
public:
    PipeSignalBlock() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
    }
    ~PipeSignalBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!already_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec none{0, 0};
            sigtimedwait(&pipe_only, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

private:
    sigset_t previous_{};
    bool already_pending_ = false;
};
#endif

}  // namespace zav_desktop
