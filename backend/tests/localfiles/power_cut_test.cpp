// A power failure as the job database's write-ahead log can meet it: the
// commits that only extend a lease do not wait for the disk, so everything
// logged after the last sync of the log may be gone. The test watches the
// real syncs of the log, copies the database with its log cut back to the
// last one and reopens it beside a copy of the store folder (whose files
// every step syncs itself): no result is counted whose bytes are missing, and
// no job is older than its last synced change.
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "localfiles/local_fixture.h"

namespace localfiles_test {
namespace {

using zav_worker::OUTPUT_RESULT;

// Syncs of the write-ahead logs this process opens. A file layer of its own
// stands between SQLite and the operating system's (registered as the
// default before the first connection opens, so that the job store's layer
// builds on it) and keeps, per log, its size at its last sync: the bytes a
// power failure cannot take.
class LogSyncWatch {
public:
    // Bytes of the log at `log` covered by its last sync (0 before any).
    static std::uint64_t synced_bytes(const fs::path& log) {
        const std::lock_guard lock(mutex_);
        const auto found = synced_.find(fs::weakly_canonical(log).string());
        return found == synced_.end() ? 0 : found->second;
    }
    static bool installed() { return installed_; }

private:
    // The file as SQLite holds it; the operating system's file follows it.
    struct File {
        sqlite3_file base;
        std::string* log;  // the log's path, or null for other files
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        File* watched = of(file);
        watched->base.pMethods = nullptr;
        watched->log = nullptr;
        sqlite3_file* inner = watched->real();
        std::memset(inner, 0, static_cast<std::size_t>(base_->szOsFile));
        const int rc = base_->xOpen(base_, name, inner, flags, out_flags);
        if (rc != SQLITE_OK) {
            if (inner->pMethods != nullptr) inner->pMethods->xClose(inner);
            return rc;
        }
        if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
            watched->log = new std::string(fs::weakly_canonical(name).string());
        }
        watched->base.pMethods = &methods_;
        return SQLITE_OK;
    }
    static int close(sqlite3_file* f) {
        const int rc = real(f)->pMethods->xClose(real(f));
        delete of(f)->log;
        of(f)->log = nullptr;
        return rc;
    }
    static int sync(sqlite3_file* f, int flags) {
        const int rc = real(f)->pMethods->xSync(real(f), flags);
        sqlite3_int64 size = 0;
        if (rc == SQLITE_OK && of(f)->log != nullptr && real(f)->pMethods->xFileSize(real(f), &size) == SQLITE_OK) {
            const std::lock_guard lock(mutex_);
            synced_[*of(f)->log] = static_cast<std::uint64_t>(size);
        }
        return rc;
    }
    static bool install() {
        base_ = sqlite3_vfs_find(nullptr);
        if (base_ == nullptr) return false;
        static sqlite3_vfs vfs = *base_;
        vfs.zName = "zav-test-log-sync-watch";
        vfs.pNext = nullptr;
        vfs.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs.xOpen = open;
        return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }

    static inline sqlite3_vfs* base_ = nullptr;
    static inline std::mutex mutex_;
    static inline std::map<std::string, std::uint64_t> synced_;
    static const sqlite3_io_methods methods_;
    static const bool installed_;
};

// Every other method passes the call on to the operating system's file.
const sqlite3_io_methods LogSyncWatch::methods_ = {
    3,
    &LogSyncWatch::close,
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xWrite(real(f), b, n, o); },
    [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
    &LogSyncWatch::sync,
    [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
    [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
    [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
    [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
    [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); },
    [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    [](sqlite3_file* f, int p, int n, int e, void volatile** m) {
        return real(f)->pMethods->xShmMap(real(f), p, n, e, m);
    },
    [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); },
    [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
    [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
};
// Before main, so before any connection of the job store.
const bool LogSyncWatch::installed_ = LogSyncWatch::install();

fs::path log_of(const fs::path& database) { return fs::path(database.string() + "-wal"); }

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a job row and its events say, for comparing two moments.
struct JobMark {
    std::string state;
    double lease_until = 0;
    std::int64_t event_seq = 0;
    std::int64_t last_event = 0;
    friend bool operator==(const JobMark&, const JobMark&) = default;
    friend std::ostream& operator<<(std::ostream& out, const JobMark& m) {
        return out << m.state << " lease_until=" << std::fixed << m.lease_until << " event_seq=" << m.event_seq
                   << " last_event=" << m.last_event;
    }
};

JobMark mark_of(const fs::path& database, const std::string& job_id) {
    db::SqliteTransaction tx(database, false);
    const db::Row row = *tx.execute("SELECT state, lease_until, event_seq FROM jobs WHERE id = ?", {job_id}).first();
    JobMark mark;
    mark.state = row.get<std::string>("state");
    mark.lease_until = row.get<std::optional<double>>("lease_until").value_or(0);
    mark.event_seq = row.get<std::int64_t>("event_seq");
    mark.last_event = tx.execute("SELECT MAX(sequence) FROM events WHERE job_id = ?", {job_id}).scalar<std::int64_t>();
    return mark;
}

// Every file of every succeeded job's manifest reads back whole, with the
// manifest's size and digest; answers how many files were checked.
int expect_counted_results_whole(zav_worker::JobStore& store, LocalAcousticFiles& files) {
    auto tx = store.transaction(false);
    int checked = 0;
    for (const db::Row& job : tx->execute("SELECT id, result_manifest FROM jobs WHERE state = 'succeeded'")) {
        const Json manifest = Json::parse(job.get<std::string>("result_manifest"));
        for (const Json& file : manifest["files"]) {
            SCOPED_TRACE(job.get<std::string>("id") + " " + file["name"].get<std::string>());
            const auto size = file["size_bytes"].get<std::int64_t>();
            Bytes bytes;
            EXPECT_NO_THROW(bytes = files.read_result("local", file["id"].get<std::string>(), 0, size));
            EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), size);
            EXPECT_EQ(sha_of(bytes), file["sha256"].get<std::string>());
            ++checked;
        }
    }
    return checked;
}

TEST_F(LocalFilesTest, CuttingTheLogBackToTheLastSyncedCommitLosesOnlyLeaseExtensions) {
    const Bytes early_bytes = bytes_of("published well before the power failure");
    const auto [early_job, early_output] = committed_result(early_bytes);

    // Two jobs claimed together: one publishes right before the failure, the
    // other is still writing when the power goes.
    const std::string done_id = queue_job("textgrid_segment");
    const std::string running_id = queue_job("textgrid_segment");
    const JobIdentity done = claim(done_id);
    const JobIdentity running = claim(running_id, "worker-2");
    const Bytes pieces = bytes_of("first piece|second piece");
    const Json running_out = files().output(running, "r.bin", OUTPUT_RESULT, static_cast<std::int64_t>(pieces.size()));
    const std::string running_output = running_out["id"].get<std::string>();
    const Bytes done_bytes = bytes_of("published by the last synced commit");
    put_output(done, "d.txt", done_bytes);
    files().complete(done);

    // The publication's commit synced the whole log: everything logged so
    // far is on disk.
    ASSERT_TRUE(LogSyncWatch::installed());
    const fs::path log = log_of(database().path());
    const std::string synced_log = file_bytes(log);
    const std::string synced_database = file_bytes(database().path());
    ASSERT_FALSE(synced_log.empty()) << "the job database is not on a write-ahead log";
    ASSERT_EQ(LogSyncWatch::synced_bytes(log), synced_log.size());
    const JobMark synced_mark = mark_of(database().path(), running_id);

    // Lease-only commits: heartbeats (port and store, with progress) and a
    // block of the running job's output, whose bytes are synced on their own.
    for (const double progress : {0.2, 0.3, 0.4}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        files().heartbeat(running);
        ASSERT_EQ(store().heartbeat(running.job_id, running.worker_id, running.generation, progress), "running");
    }
    files().write(running, running_output, 0, std::span(pieces).first(12));
    const std::string live_log = file_bytes(log);
    ASSERT_GT(live_log.size(), synced_log.size()) << "the lease extensions were not logged";
    ASSERT_EQ(live_log.compare(0, synced_log.size(), synced_log), 0) << "the log was rewritten, not appended";
    // None of them synced the log: the power failure may take them all.
    EXPECT_EQ(LogSyncWatch::synced_bytes(log), synced_log.size());
    const JobMark live_mark = mark_of(database().path(), running_id);
    ASSERT_GT(live_mark.lease_until, synced_mark.lease_until);
    ASSERT_GT(live_mark.event_seq, synced_mark.event_seq);

    // The failure: the database as synced, its log cut back to its last
    // sync (no index file), and the store folder as it is.
    const fs::path cut = database().folder() / "after-power-failure";
    fs::create_directory(cut);
    const fs::path cut_database = cut / "jobs.sqlite3";
    write_bytes(cut_database, synced_database);
    write_bytes(log_of(cut_database), std::string_view(live_log).substr(0, LogSyncWatch::synced_bytes(log)));
    const fs::path cut_root = cut / "files";
    fs::copy(root(), cut_root, fs::copy_options::recursive);

    {
        db::SqliteConnection check(cut_database, db::SqliteMode::read_write);
        EXPECT_EQ(check.execute("PRAGMA integrity_check").scalar<std::string>(), "ok");
    }
    // The running job is exactly as its last synced change left it: the
    // unsynced extensions and progress events are gone, nothing older.
    EXPECT_EQ(mark_of(cut_database, running_id), synced_mark);
    EXPECT_EQ(mark_of(cut_database, done_id).state, "succeeded");
    EXPECT_EQ(mark_of(cut_database, early_job).state, "succeeded");

    zav_worker::SQLiteJobStore reopened(cut_database, zav_worker::MAX_MAX_RUNNING);
    LocalAcousticFiles reopened_files(reopened, cut_root);
    EXPECT_EQ(expect_counted_results_whole(reopened, reopened_files), 2);
    EXPECT_EQ(reopened_files.read_result("local", early_output, 0, 100), early_bytes);

    // The next start, once the dead worker's lease has run out: the running
    // job is interrupted and its unpublished output goes; the counted ones stay.
    {
        db::SqliteTransaction tx(cut_database, true);
        tx.execute("UPDATE jobs SET lease_until = ? WHERE id = ?", {tx.now() - 1, running_id});
        tx.commit();
    }
    reopened_files.recover();
    EXPECT_EQ(mark_of(cut_database, running_id).state, "interrupted");
    EXPECT_FALSE(fs::exists(cut_root / (running_output + ".bin")));
    EXPECT_EQ(expect_counted_results_whole(reopened, reopened_files), 2);
}

}  // namespace
}  // namespace localfiles_test
