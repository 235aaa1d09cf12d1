#pragma once
// The expiry loop of the server's private file store: cleanup passes until
// the stop event is set, each followed by a wait that depends on when the
// next asset is due.
#include "zav_worker/storage.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {

inline constexpr double CLEANUP_IDLE_SECONDS = 30.0;
inline constexpr double CLEANUP_MIN_WAIT_SECONDS = 0.1;
inline constexpr double CLEANUP_SOON_SECONDS = 60.0;
inline constexpr double CLEANUP_SOON_WAIT_SECONDS = 1.0;
inline constexpr double CLEANUP_RETRY_SECONDS = 1.0;

// The wait after a pass: 30 s when nothing is due, else the time until it is
// due clamped to 0.1 .. 30 s, and at most 1 s when it is due within 60 s.
double cleanup_wait(const zav_api::CleanupResult& pass);

// Runs cleanup passes until `stop` is set. A failed pass is logged once as
// "storage_cleanup_retry_required" (again only after a pass succeeded in
// between) and followed by a 1 s wait.
void run_cleanup(zav_api::Storage& storage, const StopEvent& stop);

}  // namespace zav_worker
