// Throughput of the private file store (no HTTP): a 1 GB asset uploaded and
// read back in 256 KiB blocks, next to `cp` of a file of the same size on the
// same disk, and 1,000 small assets listed and cleaned. PostgreSQL is the
// throw-away test server (fsync off); the store forces every block to disk,
// so the upload is also shown next to `cp` followed by `sync`.
//
//     build/bench/storage_bench [--benchmark_filter=...]
//     ZAV_BENCH_DIR=/some/disk build/bench/storage_bench   (default /var/tmp)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_database.h"
#include "zav_worker/storage.h"

namespace {

namespace fs = std::filesystem;
using zav_api::Json;

constexpr std::int64_t ASSET_BYTES = 1'000'000'000;
constexpr std::int64_t BLOCK = zav_api::CHUNK_BYTES;
constexpr int SMALL_ASSETS = 1'000;
const std::string OWNER = bench_support::PG_OWNER;
const std::string PROJECT = "11111111-2222-4333-8444-555555555555";

fs::path bench_dir() {
    const char* dir = std::getenv("ZAV_BENCH_DIR");
    return dir ? fs::path(dir) : fs::path("/var/tmp");
}

// A storage instance over a fresh database of the shared throw-away server.
struct Instance {
    fs::path root;
    std::string dsn;
    std::unique_ptr<zav_api::Storage> storage;

    Instance() {
        const std::string server = bench_support::Server::instance().dsn();
        const std::string name = "storage_bench_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++);
        {
            zav_worker::db::PgConnection admin(server);
            admin.execute("CREATE DATABASE " + name);
        }
        dsn = server + " dbname=" + name;
        std::stringstream schema;
        for (const char* script : {"backend/tests/private_store/accounts_stand_in.sql",
                                   "backend/migrations/006_storage_postgres.sql"}) {
            std::ifstream in(bench_support::SOURCE / script);
            schema << in.rdbuf() << "\n";
        }
        const std::string instance = "0c0ffee0-1234-4abc-8def-0123456789ab";
        {
            zav_worker::db::PgConnection conn(dsn);
            conn.execute_script(schema.str());
            conn.execute("INSERT INTO zav_accounts.users (id, active) VALUES ($1, true)", {OWNER});
            conn.execute("INSERT INTO zav_accounts.projects (id, owner_id) VALUES ($1, $2)", {PROJECT, OWNER});
            conn.execute("INSERT INTO zav_storage.state (version, instance_id) VALUES (1, $1)", {instance});
        }
        root = bench_dir() / ("zav-storage-bench-" + name);
        fs::create_directories(root);
        std::ofstream(root / ".zav-storage.json") << R"({"instance_id": ")" << instance << R"("})";
        std::ofstream(root / ".zav-storage.lock");
        storage = std::make_unique<zav_api::Storage>(dsn, root, 0);
        storage->recover();
    }
    ~Instance() {
        storage.reset();
        zav_worker::db::close_pool(dsn);
        fs::remove_all(root);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

Json upload(const std::string& key, std::optional<std::int64_t> size) {
    return Json{{"project_id", PROJECT},
                {"name", "bench.bin"},
                {"expected_bytes", size ? Json(*size) : Json(nullptr)},
                {"idempotency_key", key}};
}

std::string pattern_block() {
    std::string block(static_cast<std::size_t>(BLOCK), '\0');
    std::uint32_t x = 7;
    for (char& c : block) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    return block;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StoreUploadThenDownload1GB(benchmark::State& state) {
    const std::string block = pattern_block();
    for (auto _ : state) {
        Instance inst;
        auto& s = *inst.storage;
        const std::string id = s.create(OWNER, upload("bench-upload-key-1", ASSET_BYTES))["id"];
        auto start = std::chrono::steady_clock::now();
        for (std::int64_t offset = 0; offset < ASSET_BYTES; offset += BLOCK) {
            const auto n = static_cast<std::size_t>(std::min(BLOCK, ASSET_BYTES - offset));
            s.append(OWNER, id, offset, std::string_view(block.data(), n));
        }
        s.finalize(OWNER, id);
        const double up = seconds_since(start);
        start = std::chrono::steady_clock::now();
        std::int64_t read = 0;
        for (std::int64_t offset = 0; offset < ASSET_BYTES; offset += BLOCK) {
            read += static_cast<std::int64_t>(s.read_block(OWNER, id, offset, BLOCK).size());
        }
        const double down = seconds_since(start);
        if (read != ASSET_BYTES) state.SkipWithError("short read");
        state.counters["upload_MBps"] = ASSET_BYTES / up / 1e6;
        state.counters["download_MBps"] = ASSET_BYTES / down / 1e6;
        state.SetIterationTime(up + down);

        // cp of the stored file, on the same disk, with and without sync.
        const fs::path stored = inst.root / (id + ".bin");
        const fs::path copy = inst.root.parent_path() / "zav-storage-bench-copy.bin";
        start = std::chrono::steady_clock::now();
        if (std::system(("cp " + stored.string() + " " + copy.string()).c_str()) != 0) state.SkipWithError("cp");
        const double cp = seconds_since(start);
        fs::remove(copy);
        start = std::chrono::steady_clock::now();
        if (std::system(("cp " + stored.string() + " " + copy.string() + " && sync " + copy.string()).c_str()) != 0) {
            state.SkipWithError("cp");
        }
        const double cp_sync = seconds_since(start);
        fs::remove(copy);
        state.counters["cp_MBps"] = ASSET_BYTES / cp / 1e6;
        state.counters["cp_sync_MBps"] = ASSET_BYTES / cp_sync / 1e6;
    }
}
BENCHMARK(BM_StoreUploadThenDownload1GB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ListAndCleanSmallAssets(benchmark::State& state) {
    for (auto _ : state) {
        Instance inst;
        auto& s = *inst.storage;
        for (int i = 0; i < SMALL_ASSETS; ++i) {
            const std::string id = s.create(OWNER, upload("bench-small-key-" + std::to_string(100000 + i), 16))["id"];
            s.append(OWNER, id, 0, "0123456789abcdef");
            s.finalize(OWNER, id);
        }
        auto start = std::chrono::steady_clock::now();
        const auto listed = s.list(OWNER, PROJECT)["assets"].size();
        const double list = seconds_since(start);
        {
            zav_worker::db::PgConnection conn(inst.dsn);
            conn.execute("UPDATE zav_storage.assets SET expires_at = 1");
        }
        start = std::chrono::steady_clock::now();
        std::int64_t cleaned = 0;
        while (const auto n = s.cleanup().attempted) cleaned += n;
        const double clean = seconds_since(start);
        if (listed != SMALL_ASSETS || cleaned != SMALL_ASSETS) state.SkipWithError("wrong count");
        state.counters["list_ms"] = list * 1e3;
        state.counters["cleanup_ms"] = clean * 1e3;
        state.SetIterationTime(list + clean);
    }
}
BENCHMARK(BM_ListAndCleanSmallAssets)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
