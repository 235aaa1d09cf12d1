// The desktop's local file store, on a folder in the system temporary folder:
//   Import/N      one small input imported into a store already holding N
//                 records (every locked section rereads, every save rewrites
//                 the whole state file, so the cost grows with N);
//   OutputCycle   one job claimed, one 1 MiB result written, sealed and
//                 published with the job's success;
//   WritePieces/N output pieces of N bytes written and synced (1 MiB, the
//                 executors' 256 KiB result blocks, the scratch's 64 KiB);
//   Heartbeat     one fenced call that only extends the job's lease;
//   ImportThousand/0   1,000 distinct small files imported into a new store;
//   ImportThousand/1   the same 1,000 files imported again (each answered by
//                      its existing asset after the file's identity check);
//   StreamInput/N      one streamed input of N MiB in 1 MiB pieces, begun,
//                      appended and finished (synced and hashed), in bytes
//                      per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zav_worker/db/migrations.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_contracts/sha256.h"

namespace db = zav_worker::db;
namespace fs = std::filesystem;
using zav_worker::Json;

namespace {

const fs::path MIGRATIONS = fs::path(ZAV_SOURCE_DIR) / "backend/migrations";
constexpr std::int64_t BIG_BUDGET = 1'000'000'000;

// A job database and an initialised store folder, removed at the end.
struct Workspace {
    fs::path dir;
    std::unique_ptr<zav_worker::JobStore> store;
    std::unique_ptr<zav_worker::LocalAcousticFiles> files;

    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "zav-local-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        {
            db::SqliteConnection conn(dir / "jobs.sqlite3", db::SqliteMode::create);
            db::migrate(conn, MIGRATIONS);
        }
        fs::create_directory(dir / "files");
        zav_worker::initialize_local_files(dir / "files");
        store = std::make_unique<zav_worker::SQLiteJobStore>(dir / "jobs.sqlite3", zav_worker::MAX_MAX_RUNNING);
        files = std::make_unique<zav_worker::LocalAcousticFiles>(*store, dir / "files");
    }
    ~Workspace() {
        files.reset();
        store.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // N ready input records without files (the state's size is what costs).
    void fill(std::int64_t n) {
        files->locked([&](Json& state) {
            for (std::int64_t i = 0; i < n; ++i) {
                const std::string id = zav_worker::random_uuid();
                state["assets"][id] = {{"id", id},          {"name", "recording.wav"}, {"role", "audio"},
                                       {"kind", "input"},   {"state", "ready"},        {"sha256", std::string(64, 'a')},
                                       {"size_bytes", 1},   {"expected_bytes", 1},      {"reserved_bytes", 0},
                                       {"job_id", nullptr}, {"generation", 0}};
            }
            files->_save(state);
        });
    }

    std::string queue_job() {
        const Json snapshot = {{"operation", "textgrid_segment"}, {"config", {{"max_output_bytes", BIG_BUDGET}}}};
        const std::string id = zav_worker::random_uuid();
        db::SqliteTransaction tx(dir / "jobs.sqlite3", true);
        const double now = tx.now();
        tx.execute(
            "INSERT INTO jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, deadline, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?)",
            {id, "bench-" + id, std::string(zav_worker::LOCAL_PROJECT), id, std::string(64, 'a'),
             zav_worker::canonical(snapshot), now + 300, now, now});
        tx.commit();
        return id;
    }
};

void Import(benchmark::State& state) {
    Workspace workspace;
    workspace.fill(state.range(0));
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string text = "input " + std::to_string(i++);
        workspace.files->import_input(std::vector<std::uint8_t>(text.begin(), text.end()), "a.txt", "dictionary");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Import)->Arg(0)->Arg(1000)->Arg(9000)->Unit(benchmark::kMillisecond);

void OutputCycle(benchmark::State& state) {
    Workspace workspace;
    const std::vector<std::uint8_t> piece(zav_worker::MAX_PIECE_BYTES, 7);
    for (auto _ : state) {
        workspace.queue_job();
        const auto row = workspace.files->claim("bench-worker");
        const zav_worker::JobIdentity job = zav_worker::JobIdentity::of(*row);
        const std::string id = workspace.files->output(job, "r.bin", zav_worker::OUTPUT_RESULT,
                                                       zav_worker::MAX_PIECE_BYTES)["id"].get<std::string>();
        workspace.files->write(job, id, 0, piece);
        workspace.files->seal(job, id);
        workspace.files->complete(job);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OutputCycle)->Unit(benchmark::kMillisecond);

void WritePieces(benchmark::State& state) {
    Workspace workspace;
    workspace.queue_job();
    const auto row = workspace.files->claim("bench-worker");
    const zav_worker::JobIdentity job = zav_worker::JobIdentity::of(*row);
    const auto piece_bytes = state.range(0);
    const std::vector<std::uint8_t> piece(static_cast<std::size_t>(piece_bytes), 7);
    constexpr std::int64_t PIECES = 900;
    const std::string id = workspace.files->output(job, "big.bin", zav_worker::OUTPUT_RESULT,
                                                   PIECES * piece_bytes)["id"].get<std::string>();
    std::int64_t offset = 0;
    for (auto _ : state) {
        if (offset >= PIECES * piece_bytes) {
            state.SkipWithError("output full");
            break;
        }
        workspace.files->write(job, id, offset, piece);
        offset += piece_bytes;
    }
    state.SetBytesProcessed(offset);
}
BENCHMARK(WritePieces)
    ->Arg(zav_worker::MAX_PIECE_BYTES)
    ->Arg(262'144)
    ->Arg(65'536)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

void Heartbeat(benchmark::State& state) {
    Workspace workspace;
    workspace.queue_job();
    const auto row = workspace.files->claim("bench-worker");
    const zav_worker::JobIdentity job = zav_worker::JobIdentity::of(*row);
    for (auto _ : state) workspace.files->heartbeat(job);
}
BENCHMARK(Heartbeat)->Iterations(200)->Unit(benchmark::kMillisecond);

void ImportThousand(benchmark::State& state) {
    constexpr int FILES = 1000;
    std::vector<std::vector<std::uint8_t>> inputs;
    for (int i = 0; i < FILES; ++i) {
        const std::string text = "small input file number " + std::to_string(i);
        inputs.emplace_back(text.begin(), text.end());
    }
    const bool again = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto workspace = std::make_unique<Workspace>();
        if (again) {
            for (int i = 0; i < FILES; ++i) workspace->files->import_input(inputs[i], "a.txt", "dictionary");
        }
        state.ResumeTiming();
        for (int i = 0; i < FILES; ++i) workspace->files->import_input(inputs[i], "a.txt", "dictionary");
        state.PauseTiming();
        workspace.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * FILES);
}
BENCHMARK(ImportThousand)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void StreamInput(benchmark::State& state) {
    Workspace workspace;
    const std::vector<std::uint8_t> piece(zav_worker::MAX_PIECE_BYTES, 7);
    const std::int64_t pieces = state.range(0);
    for (auto _ : state) {
        const std::string id =
            workspace.files->begin_stream_input("bundle.xlsx", "parameter_bundle", pieces * zav_worker::MAX_PIECE_BYTES);
        for (std::int64_t i = 0; i < pieces; ++i) workspace.files->append_stream_input(id, piece);
        workspace.files->finish_stream_input(id);
    }
    state.SetBytesProcessed(state.iterations() * pieces * zav_worker::MAX_PIECE_BYTES);
}
BENCHMARK(StreamInput)->Arg(256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
