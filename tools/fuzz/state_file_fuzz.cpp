// Fuzzes the reader of the local store's state file ".zav-local.json": the
// bytes become the state file of a real store folder over a real SQLite job
// database, which is then opened and recovered the way every start does. A
// state the store cannot use must end in one of its coded refusals (or a
// record set aside); anything else escaping, and any crash, is a finding.
// The store's notes go to standard error: run with -close_fd_mask=2
// (scripts/fuzz.sh does).
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
        // In memory where there is such a file system: every save syncs.
        std::string pattern = fs::exists("/dev/shm") ? "/dev/shm/zav-fuzz-state-XXXXXX" : "/tmp/zav-fuzz-state-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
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
    }
    ~Folder() {
        store.reset();
        std::error_code ignored;
        fs::remove_all(base, ignored);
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
        // Whatever recovery left loads again, and every record it kept
        // answers a read with a coded refusal at worst.
        LocalAcousticFiles again(*f.store, f.root);
        std::vector<std::string> ids;
        again.locked([&](Json& state) {
            for (const auto& item : state["assets"].items()) ids.push_back(item.key());
        });
        for (const std::string& id : ids) {
            try {
                again.read_result(std::string(LOCAL_OWNER), id, 0, 16);
            } catch (const JobError&) {
            }
        }
    } catch (const JobError&) {
        // A coded refusal: local_schema_mismatch, local_metadata_limit, budgets.
    }
    return 0;
}
