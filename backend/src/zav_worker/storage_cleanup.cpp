#include "zav_worker/storage_cleanup.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace zav_worker {

double cleanup_wait(const zav_api::CleanupResult& pass) {
    if (!pass.next_due) return CLEANUP_IDLE_SECONDS;
    const double until = *pass.next_due - pass.now;
    double wait = std::clamp(until, CLEANUP_MIN_WAIT_SECONDS, CLEANUP_IDLE_SECONDS);
    if (until <= CLEANUP_SOON_SECONDS) wait = std::min(wait, CLEANUP_SOON_WAIT_SECONDS);
    return wait;
}

void run_cleanup(zav_api::Storage& storage, const StopEvent& stop) {
    bool logged = false;
    while (!stop.is_set()) {
        double wait = CLEANUP_RETRY_SECONDS;
        try {
            wait = cleanup_wait(storage.cleanup());
            logged = false;
        } catch (const std::exception& e) {
            if (!logged) {
                std::fprintf(stderr, "storage_cleanup_retry_required error=%s\n", e.what());
                logged = true;
            }
        }
        if (stop.wait(wait)) break;
    }
}

}  // namespace zav_worker
