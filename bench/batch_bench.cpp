// Acoustic batch service costs on both back ends:
//   Submit/<n>          one batch of n inputs admitted (frozen, every input
//                       resolved, n items stored, the first job queued);
//   ClaimOverOpen/<b>   a worker's claim while b open batches of 10 items
//                       wait behind a running job: the claim's advance reads
//                       every open batch's items and starts nothing.
// The port resolves every reference at once, so the figures are the
// service's and the database's own. Databases as bench_database.h makes them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_database.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_contracts/sha256.h"

namespace db = zav_worker::db;
using bench_support::Database;
using zav_worker::Json;

namespace {

// Resolves every reference as an input named after its role.
class InstantPort final : public zav_worker::AcousticResourcesPort {
public:
    explicit InstantPort(zav_worker::JobStore& store) : store_(store) { store_.attach_files(this); }
    ~InstantPort() override { store_.attach_files(nullptr); }

    std::optional<db::Row> claim(const std::string& worker_id) override {
        return batch_transaction([&](db::Transaction& tx) { return store_.claim_next(tx, worker_id); });
    }
    // Nothing in these benchmarks runs a job.
    std::int64_t block_bytes() const override { not_offered(); }
    Json output(const zav_worker::JobIdentity&, const std::string&, std::string_view,
                std::optional<std::int64_t>) override {
        not_offered();
    }
    Json write(const zav_worker::JobIdentity&, const std::string&, std::int64_t,
               std::span<const std::uint8_t>) override {
        not_offered();
    }
    std::vector<std::uint8_t> read_input(const zav_worker::JobIdentity&, const std::string&, std::int64_t,
                                         std::int64_t) override {
        not_offered();
    }
    void seal(const zav_worker::JobIdentity&, const std::string&) override { not_offered(); }
    Json complete(const zav_worker::JobIdentity&) override { not_offered(); }
    void fail(const zav_worker::JobIdentity&, const std::string&) override { not_offered(); }
    void heartbeat(const zav_worker::JobIdentity&) override { not_offered(); }
    std::filesystem::path scratch_path(const zav_worker::JobIdentity&, const std::string&) override {
        not_offered();
    }
    void release_scratch(const zav_worker::JobIdentity&, const std::string&) override { not_offered(); }
    std::filesystem::path scratch_root() const override { not_offered(); }
    zav_worker::ResolvedInputs validate_batch_input(db::Transaction&, const std::string&, const std::string&,
                                                    const Json& references, double) override {
        zav_worker::ResolvedInputs out;
        for (const auto& entry : references.items()) {
            if (entry.value().is_null()) continue;
            out.push_back({entry.value()["asset_id"].get<std::string>(), entry.key(),
                           entry.value()["sha256"].get<std::string>(), std::nullopt, 1000, entry.key() + ".wav"});
        }
        return out;
    }
    void link_batch_inputs(db::Transaction&, const std::string&, const Json&, const zav_worker::ResolvedInputs&,
                           double) override {}

protected:
    void run_batch_transaction(const std::function<void(db::Transaction&)>& body) override {
        store_.write_transaction([&](db::Transaction& tx) { body(tx); });
    }

private:
    [[noreturn]] static void not_offered() { throw std::runtime_error("The benchmark port runs no jobs"); }

    zav_worker::JobStore& store_;
};

Json request(std::int64_t key, std::int64_t inputs) {
    Json list = Json::array();
    for (std::int64_t k = 0; k < inputs; ++k) {
        list.push_back(Json{{"audio", {{"asset_id", zav_worker::random_uuid()},
                                       {"sha256", zav_worker::sha256_hex(std::to_string(k))}}}});
    }
    return Json{{"operation", "acoustic_analysis"}, {"project_id", zav_worker::LOCAL_PROJECT},
                {"idempotency_key", "bench-batch-" + std::to_string(key)}, {"inputs", list},
                {"config", Json::object()}};
}

const char* label(const benchmark::State& state) { return state.range(0) != 0 ? "postgres" : "sqlite"; }

void BM_Submit(benchmark::State& state) {
    Database database(state.range(0) != 0);
    InstantPort port(*database.store);
    zav_worker::AcousticBatches batches(*database.store, port);
    std::int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Json body = request(++n, state.range(1));
        state.ResumeTiming();
        const Json view = batches.submit(database.owner, body);
        // Cancelled (untimed), a batch's items no longer count against the owner.
        state.PauseTiming();
        batches.cancel(database.owner, view["id"].get<std::string>());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(1));
    state.SetLabel(label(state));
}

// Items of each open batch; enough batches of it fill the owner's capacity.
constexpr std::int64_t OPEN_BATCH_ITEMS = 10;

void BM_ClaimOverOpen(benchmark::State& state) {
    Database database(state.range(0) != 0, 1);
    InstantPort port(*database.store);
    zav_worker::AcousticBatches batches(*database.store, port);
    for (std::int64_t b = 0; b < state.range(1); ++b) batches.submit(database.owner, request(b, OPEN_BATCH_ITEMS));
    if (!database.store->claim("bench-worker")) {
        state.SkipWithError("the first item was not claimed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(database.store->claim("bench-worker"));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(label(state));
}

}  // namespace

// The work waits on the database: rates are per wall-clock second.
BENCHMARK(BM_Submit)
    ->ArgsProduct({{0, 1}, {1, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ClaimOverOpen)
    ->ArgsProduct({{0, 1}, {1, 10, 100}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
