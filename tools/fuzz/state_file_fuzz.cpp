// Fuzzes the reader of the local store's state file ".zav-local.json": the
// bytes become the state file of a real store folder over a real SQLite job
// database, which is then opened and recovered the way every start does. A
// state the store cannot use must end in one of its coded refusals (or a
// record set aside); anything else escaping, and any crash, is a finding.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "zav_worker/db/migrations.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/store.h"

namespace fs = std::filesystem;
using namespace zav_worker;

namespace {

struct Folder {
    Folder() {
        char pattern[] = "/tmp/zav-fuzz-state-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) __builtin_trap();
        base = pattern;
        root = base / "files";
        fs::create_directory(root);
        initialize_local_files(root);
        const fs::path database = base / "jobs.sqlite3";
        {
            db::SqliteConnection conn(database, db::SqliteMode::create);
            db::migrate(conn, fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
        }
        store = std::make_unique<SQLiteJobStore>(database);
        // Quarantine notes go to standard error; keep the fuzzer's output readable.
        std::freopen("/dev/null", "w", stderr);
    }
    fs::path base;
    fs::path root;
    std::unique_ptr<SQLiteJobStore> store;
};

Folder& folder() {
    static Folder f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Folder& f = folder();
    for (const auto& entry : fs::directory_iterator(f.root)) {
        if (entry.path().extension() == ASSET_FILE_SUFFIX) fs::remove(entry.path());
    }
    std::ofstream(f.root / LOCAL_STATE_FILE, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        LocalAcousticFiles files(*f.store, f.root);
        files.recover();
        // Whatever survived loads again, and the store still takes an input.
        LocalAcousticFiles again(*f.store, f.root);
        const std::uint8_t byte = size > 0 ? data[0] : 0;
        again.import_input(std::span(&byte, 1), "fuzz.txt", "dictionary");
    } catch (const JobError&) {
        // A coded refusal: local_schema_mismatch, local_metadata_limit, budgets.
    }
    return 0;
}
