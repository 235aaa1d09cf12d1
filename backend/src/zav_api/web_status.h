#pragma once
// The public load of the web deployment: how many tasks run and wait, the
// task slots, and (for detailed samples) the processor and memory use of
// the host, read from our own parse of /proc/stat and /proc/meminfo.
//
// A PublicLoad serialises its callers on one mutex, the database read
// included, so that one count read serves every request within a second;
// the host is probed at most once a second, and only for detailed samples.
// The processor figure is the use between two probes at most 2.5 s apart, so
// the first detailed sample after a pause has none.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zav_contracts/wire_model.h"

namespace zav_worker {
class JobStore;
}

namespace zav_api {

class PostgresWorkspaces;

inline constexpr std::chrono::milliseconds LOAD_COUNTS_VALID{1000};
inline constexpr std::chrono::milliseconds LOAD_DETAILS_VALID{1000};
inline constexpr std::chrono::milliseconds CPU_PAIR_MAX_AGE{2500};

struct HostCounters {
    // Total and idle processor ticks (idle + iowait), or nothing.
    std::optional<std::pair<unsigned long long, unsigned long long>> ticks;
    // Memory in use, percent with one decimal, or nothing.
    std::optional<double> memory_percent;
};

// The counters of the Linux /proc folder `proc` ("/proc"); any read or parse
// failure gives nothing for that value.
HostCounters host_counters(const std::filesystem::path& proc = "/proc");

const WireModel& ServerLoadView();

class PublicLoad {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Probe = std::function<HostCounters()>;
    PublicLoad(PostgresWorkspaces& service, zav_worker::JobStore* jobs, Clock clock = nullptr, Probe probe = nullptr);

    // ServerLoadView, or nothing without a job store.
    std::optional<Json> sample(bool details = true);
    // How often the counts were read from the database (tests).
    int count_reads() const { return count_reads_; }

private:
    PostgresWorkspaces& service_;
    zav_worker::JobStore* jobs_;
    Clock clock_;
    Probe probe_;
    std::mutex mutex_;
    std::optional<Json> counts_;
    std::chrono::steady_clock::time_point counts_until_{};
    std::optional<Json> detailed_;
    std::chrono::steady_clock::time_point detailed_until_{};
    std::optional<std::pair<unsigned long long, unsigned long long>> previous_ticks_;
    std::optional<std::chrono::steady_clock::time_point> previous_at_;
    int count_reads_ = 0;
};

}  // namespace zav_api
