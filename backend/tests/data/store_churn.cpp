// The server side of the private file store under load, for the crash-safety
// test: as the server entry does, it opens the job store, the file store and
// the file pipeline, runs the start-up recovery, then loops forever over
// owner uploads (blocks at exact offsets, finalized or left open), deletions
// and clean-up passes. The test kills it with SIGKILL at random moments.
//
//   store_churn DSN ROOT OWNER PROJECT SEED
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zav_worker/storage.h"
#include "zav_worker/files.h"
#include "zav_worker/store.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: store_churn DSN ROOT OWNER PROJECT SEED\n");
        return 2;
    }
    const std::string dsn = argv[1], owner = argv[3], project = argv[4], seed = argv[5];
    zav_worker::PostgresJobStore jobs(dsn);
    zav_api::Storage storage(dsn, argv[2], 0);
    zav_worker::FilePipeline files(jobs, storage);
    for (;;) {
        try {
            storage.recover();
            break;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "churn_recover_retry %s\n", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    std::mt19937_64 random(std::stoull(seed));
    std::vector<std::string> assets;
    for (long i = 0;; ++i) {
        try {
            const auto size = static_cast<std::int64_t>(random() % 700'000 + 1);
            const bool declared = random() % 2 == 0;
            const zav_api::Json view = storage.create(
                owner, zav_api::Json{{"project_id", project},
                                     {"name", "churn.bin"},
                                     {"expected_bytes", declared ? zav_api::Json(size) : zav_api::Json(nullptr)},
                                     {"idempotency_key", "churn-" + seed + "-" + std::to_string(i)}});
            const std::string id = view["id"].get<std::string>();
            assets.push_back(id);
            const std::string bytes(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
            for (std::int64_t at = 0; at < size; at += 262'144) {
                storage.append(owner, id, at, std::string_view(bytes).substr(static_cast<std::size_t>(at), 262'144));
            }
            if (random() % 4 != 0) storage.finalize(owner, id);
            if (assets.size() > 4 && random() % 2 == 0) {
                const std::size_t pick = random() % assets.size();
                storage.delete_asset(owner, assets[pick]);
                assets.erase(assets.begin() + static_cast<long>(pick));
            }
            if (i % 3 == 0) storage.cleanup();
        } catch (const std::exception& e) {
            // A recovery of another process or a busy lock: go on.
            std::fprintf(stderr, "churn_step_failed %s\n", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}
