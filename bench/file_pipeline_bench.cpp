// Throughput of the server file pipeline (no HTTP): one job output of 256 MB
// written, sealed and published through the port in 256 KiB blocks, and a
// 256 MB input read back through the port, next to the private store's own
// append of the same bytes. Every port call fences the job (a short
// scheduling transaction), which is the price measured here. PostgreSQL is the
// throw-away test server (fsync off); files are forced to disk.
//
//     build/bench/file_pipeline_bench
//     ZAV_BENCH_DIR=/some/disk build/bench/file_pipeline_bench   (default /var/tmp)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_database.h"
#include "zav_worker/storage.h"
#include "zav_worker/db/migrations.h"
#include "zav_worker/db/round_trips.h"
#include "zav_worker/files.h"

namespace {

namespace fs = std::filesystem;
using zav_api::Json;

constexpr std::int64_t ASSET_BYTES = 256 * 1'048'576;
constexpr std::int64_t BLOCK = zav_api::CHUNK_BYTES;
const std::string OWNER = bench_support::PG_OWNER;
const std::string PROJECT = "11111111-2222-4333-8444-555555555555";
const std::string INSTANCE = "0c0ffee0-1234-4abc-8def-0123456789ab";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Deployment {
    std::string dsn;
    fs::path root;
    std::unique_ptr<zav_worker::PostgresJobStore> jobs;
    std::unique_ptr<zav_api::Storage> storage;
    std::unique_ptr<zav_worker::FilePipeline> files;

    Deployment() {
        const auto database =
            bench_support::file_store_database("file_pipeline_bench_" + std::to_string(::getpid()), OWNER, PROJECT, INSTANCE);
        dsn = database.dsn;
        root = database.root;
        jobs = std::make_unique<zav_worker::PostgresJobStore>(dsn, 2, 60);
        storage = std::make_unique<zav_api::Storage>(dsn, root, 0);
        files = std::make_unique<zav_worker::FilePipeline>(*jobs, *storage);
        storage->recover();
    }
    ~Deployment() {
        files.reset();
        storage.reset();
        zav_worker::db::close_pool(dsn);
        fs::remove_all(root);
    }
};

void BM_JobOutputAndInputThroughThePort(benchmark::State& state) {
    std::string block(static_cast<std::size_t>(BLOCK), '\0');
    std::uint32_t x = 7;
    for (char& c : block) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
    for (auto _ : state) {
        Deployment d;
        // The store's own upload of the input, for comparison.
        const std::string input = d.storage->create(OWNER, Json{{"project_id", PROJECT},
                                                                {"name", "input.bin"},
                                                                {"expected_bytes", ASSET_BYTES},
                                                                {"idempotency_key", "bench-input-key-1"}})["id"];
        constexpr double BLOCKS = static_cast<double>(ASSET_BYTES / BLOCK);
        auto start = std::chrono::steady_clock::now();
        auto requests = zav_worker::db::round_trips();
        for (std::int64_t offset = 0; offset < ASSET_BYTES; offset += BLOCK) d.storage->append(OWNER, input, offset, block);
        const double store_requests = static_cast<double>(zav_worker::db::round_trips() - requests) / BLOCKS;
        d.storage->finalize(OWNER, input);
        const double store_up = seconds_since(start);

        d.files->submit(OWNER, Json{{"project_id", PROJECT},
                                    {"idempotency_key", "bench-job-key-0001"},
                                    {"operation", "archive_zip"},
                                    {"config", {{"inputs", {input}}, {"max_output_bytes", ASSET_BYTES}}}},
                        std::nullopt);
        const auto row = d.jobs->claim("bench-worker");
        if (!row) {
            state.SkipWithError("nothing claimed");
            break;
        }
        const zav_worker::JobIdentity job{row->get<std::string>("id"), "bench-worker", row->get<std::int64_t>("generation")};
        start = std::chrono::steady_clock::now();
        std::int64_t read = 0;
        requests = zav_worker::db::round_trips();
        for (std::int64_t offset = 0; offset < ASSET_BYTES; offset += BLOCK) {
            read += static_cast<std::int64_t>(d.files->read_input(job, input, offset, BLOCK).size());
        }
        const double read_requests = static_cast<double>(zav_worker::db::round_trips() - requests) / BLOCKS;
        const double port_read = seconds_since(start);
        start = std::chrono::steady_clock::now();
        const std::string out = d.files->output(job, "out.bin", "archive", ASSET_BYTES)["id"];
        requests = zav_worker::db::round_trips();
        for (std::int64_t offset = 0; offset < ASSET_BYTES; offset += BLOCK) d.files->write(job, out, offset, bytes);
        const double write_requests = static_cast<double>(zav_worker::db::round_trips() - requests) / BLOCKS;
        const double port_write = seconds_since(start);
        start = std::chrono::steady_clock::now();
        d.files->seal(job, out);
        d.files->complete(job);
        const double publish = seconds_since(start);
        if (read != ASSET_BYTES) state.SkipWithError("short read");
        state.counters["store_append_MBps"] = ASSET_BYTES / store_up / 1e6;
        state.counters["port_read_MBps"] = ASSET_BYTES / port_read / 1e6;
        state.counters["port_write_MBps"] = ASSET_BYTES / port_write / 1e6;
        state.counters["seal_publish_MBps"] = ASSET_BYTES / publish / 1e6;
        state.counters["store_append_requests_per_block"] = store_requests;
        state.counters["port_read_requests_per_block"] = read_requests;
        state.counters["port_write_requests_per_block"] = write_requests;
        state.SetIterationTime(port_read + port_write + publish);
    }
}
BENCHMARK(BM_JobOutputAndInputThroughThePort)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
