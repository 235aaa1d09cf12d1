#include "zav_api/web_status.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "zav_api/workspaces.h"
#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/store.h"

namespace zav_api {

namespace {

constexpr std::size_t CPU_FIELDS = 8;

double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

std::optional<std::pair<unsigned long long, unsigned long long>> processor_ticks(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    std::istringstream fields(line);
    std::string word;
    if (!(fields >> word) || word != "cpu") return std::nullopt;
    unsigned long long values[CPU_FIELDS] = {};
    for (std::size_t i = 0; i < CPU_FIELDS; ++i) {
        std::string text;
        if (!(fields >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        try {
            values[i] = std::stoull(text);
        } catch (...) {
            return std::nullopt;
        }
    }
    unsigned long long total = 0;
    for (unsigned long long v : values) total += v;
    return std::make_pair(total, values[3] + values[4]);
}

std::optional<double> memory_use(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::optional<double> total;
    std::optional<double> available;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        double value = 0;
        if (!(fields >> key >> value)) continue;
        if (key == "MemTotal:") total = value;
        else if (key == "MemAvailable:") available = value;
    }
    if (!total || !available || *total <= 0 || *available < 0 || *available > *total) return std::nullopt;
    return one_decimal(100.0 * (*total - *available) / *total);
}

}  // namespace

HostCounters host_counters(const std::filesystem::path& proc) {
    HostCounters out;
    out.ticks = processor_ticks(proc / "stat");
    out.memory_percent = memory_use(proc / "meminfo");
    return out;
}

const WireModel& ServerLoadView() {
    using namespace wire;
    static const WireModel model("ServerLoadView", {{"running_tasks", whole()},
                                                    {"waiting_tasks", whole()},
                                                    {"task_slots", whole()},
                                                    {"cpu_percent", fractional().nullable()},
                                                    {"memory_percent", fractional().nullable()},
                                                    {"measured_at", fractional()}});
    return model;
}

PublicLoad::PublicLoad(PostgresWorkspaces& service, zav_worker::JobStore* jobs, Clock clock, Probe probe)
    : service_(service),
      jobs_(jobs),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      probe_(probe ? std::move(probe) : Probe([] { return host_counters(); })) {}

std::optional<Json> PublicLoad::sample(bool details) {
    if (jobs_ == nullptr) return std::nullopt;
    const std::lock_guard lock(mutex_);
    const auto t = clock_();
    if (!counts_ || t >= counts_until_) {
        auto conn = zav_worker::db::connection(service_.storage()->dsn());
        conn->execute("BEGIN READ ONLY");
        const auto row =
            *conn->execute("SELECT (SELECT count(*) FROM zav_jobs.jobs WHERE state IN ('running', 'cancel_requested'))"
                           "::int8 AS running, (SELECT count(*) FROM zav_jobs.jobs WHERE state = 'queued')::int8 + "
                           "(SELECT count(*) FROM zav_jobs.acoustic_batch_items i JOIN zav_jobs.acoustic_batches b ON "
                           "b.id = i.batch_id WHERE i.child_job_id IS NULL AND b.closed_at IS NULL AND NOT "
                           "b.cancel_requested)::int8 AS waiting, extract(epoch FROM clock_timestamp())::float8 AS at")
                 .first();
        conn->execute("COMMIT");
        ++count_reads_;
        Json counts = Json::object();
        counts["running_tasks"] = row.get<std::int64_t>("running");
        counts["waiting_tasks"] = row.get<std::int64_t>("waiting");
        counts["task_slots"] = jobs_->max_running();
        counts["cpu_percent"] = nullptr;
        counts["memory_percent"] = nullptr;
        counts["measured_at"] = row.get<double>("at");
        counts_ = std::move(counts);
        counts_until_ = t + LOAD_COUNTS_VALID;
    }
    if (!details) return counts_;
    if (detailed_ && t < detailed_until_) {
        Json out = *detailed_;
        for (const char* key : {"running_tasks", "waiting_tasks", "task_slots"}) out[key] = (*counts_)[key];
        return out;
    }
    const HostCounters host = probe_();
    Json out = *counts_;
    if (previous_ticks_ && host.ticks && previous_at_ && t - *previous_at_ <= CPU_PAIR_MAX_AGE) {
        const double total = static_cast<double>(host.ticks->first) - static_cast<double>(previous_ticks_->first);
        const double idle = static_cast<double>(host.ticks->second) - static_cast<double>(previous_ticks_->second);
        if (total > 0 && idle >= 0 && idle <= total) out["cpu_percent"] = one_decimal(100.0 * (total - idle) / total);
    }
    previous_ticks_ = host.ticks;
    previous_at_ = t;
    if (host.memory_percent) out["memory_percent"] = *host.memory_percent;
    detailed_ = out;
    detailed_until_ = t + LOAD_DETAILS_VALID;
    return out;
}

}  // namespace zav_api
