#include "zav_worker/db/transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "db/backends.h"

using namespace zav_worker::db;
using db_test::Backend;
using namespace std::chrono_literals;

namespace {

struct BodyFailure : std::runtime_error {
    BodyFailure() : std::runtime_error("body failed") {}
};

const std::string HASH(64, 'a');
constexpr const char* PROJECT = "00000000-0000-4000-8000-000000000001";

class TransactionTest : public db_test::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (HasFatalFailure()) return;
        migrate();
    }

    // Inserts a queued job with only the columns every admission names.
    void insert_job(Transaction& tx, const std::string& id, const std::string& key, double now) {
        tx.execute(
            "INSERT INTO {jobs} (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, "
            "deadline, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, "local", PROJECT, key, HASH, R"({"operation":"pipeline_check"})", "queued", now + 300, now, now});
    }

    int job_count() {
        auto tx = transaction(false);
        return tx->execute("SELECT COUNT(*) FROM {jobs}").scalar<int>();
    }
};

}  // namespace

TEST(StatementRewrite, MarksTablesAndNumbersPlaceholdersForPostgres) {
    const std::string sql = "SELECT * FROM {jobs} j JOIN {events} e ON e.job_id = j.id WHERE j.id = ? AND e.sequence > ?";
    EXPECT_EQ(rewrite_statement(sql, false),
              "SELECT * FROM jobs j JOIN events e ON e.job_id = j.id WHERE j.id = ? AND e.sequence > ?");
    EXPECT_EQ(rewrite_statement(sql, true),
              "SELECT * FROM zav_jobs.jobs j JOIN zav_jobs.events e ON e.job_id = j.id "
              "WHERE j.id = $1 AND e.sequence > $2");
    // Only the two markers are tables; other braces stay as written.
    EXPECT_EQ(rewrite_statement("SELECT '{1,2}', '{job}'", true), "SELECT '{1,2}', '{job}'");
}

TEST_P(TransactionTest, ValuesRoundTripWithTheirTypes) {
    auto tx = transaction(true);
    const Blob bytes{0x00, 0x01, 0xfe, 0xff};
    const Row row = *tx->execute("SELECT ? AS i, ? AS d, ? AS t, ? AS b, ? AS n, ? AS y",
                                 {INT64_MIN, -0.1, "caf\xc3\xa9 ? $1", true, nullptr, bytes})
                         .first();
    EXPECT_EQ(row.get<std::int64_t>("i"), INT64_MIN);
    EXPECT_EQ(row.get<double>("d"), -0.1);
    // Question marks and dollars inside values are data, never placeholders.
    EXPECT_EQ(row.get<std::string>("t"), "caf\xc3\xa9 ? $1");
    EXPECT_TRUE(row.get<bool>("b"));
    EXPECT_EQ(row.get<std::optional<std::string>>("n"), std::nullopt);
    EXPECT_EQ(row.get<Blob>("y"), bytes);
    EXPECT_THROW(row.get<std::string>("i"), DatabaseError);
    EXPECT_THROW(row.get<int>("missing"), DatabaseError);
    tx->commit();
}

TEST_P(TransactionTest, JobRowsReadBackWithTheSchemaDefaults) {
    auto tx = transaction(true);
    const double now = 1700000000.123456;
    insert_job(*tx, "0f8fad5b-d9cb-469f-a165-70867728950e", "key-1", now);
    const Row job = *tx->execute("SELECT * FROM {jobs} WHERE id = ?", {"0f8fad5b-d9cb-469f-a165-70867728950e"}).first();
    tx->commit();

    EXPECT_EQ(job.get<std::string>("id"), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // PostgreSQL keeps project ids as UUIDs; they read back as their text.
    EXPECT_EQ(job.get<std::string>("project_id"), PROJECT);
    EXPECT_EQ(job.get<double>("progress"), 0.0);
    EXPECT_EQ(job.get<std::int64_t>("generation"), 0);
    EXPECT_EQ(job.get<std::int64_t>("event_seq"), 0);
    EXPECT_EQ(job.get<double>("created_at"), now);
    EXPECT_EQ(job.get<double>("deadline"), now + 300);
    for (const char* column : {"worker_id", "lease_until", "error_code", "result_manifest"}) {
        EXPECT_TRUE(job[column].is_null()) << column;
    }
}

TEST_P(TransactionTest, CommitsOnNormalExitAndRollsBackOnAnyFailure) {
    auto tx = transaction(true);
    const double now = tx->now();
    const std::string id = commit_after(*tx, [&](Transaction& t) {
        insert_job(t, "job-1", "key-1", now);
        return std::string("job-1");
    });
    EXPECT_EQ(id, "job-1");
    EXPECT_FALSE(tx->open());
    EXPECT_THROW(tx->execute("SELECT 1"), DatabaseError);
    EXPECT_EQ(job_count(), 1);

    // The body's own failure passes unchanged and leaves nothing behind.
    auto failing = transaction(true);
    EXPECT_THROW(commit_after(*failing,
                              [&](Transaction& t) {
                                  insert_job(t, "job-2", "key-2", now);
                                  throw BodyFailure();
                              }),
                 BodyFailure);
    // A failing statement undoes the statements before it.
    auto conflicting = transaction(true);
    EXPECT_THROW(commit_after(*conflicting,
                              [&](Transaction& t) {
                                  insert_job(t, "job-3", "key-3", now);
                                  insert_job(t, "job-4", "key-1", now);  // same owner and key as job-1
                              }),
                 DatabaseError);
    // A transaction dropped without commit rolls back too.
    {
        auto abandoned = transaction(true);
        insert_job(*abandoned, "job-5", "key-5", now);
    }
    EXPECT_EQ(job_count(), 1);
}

TEST_P(TransactionTest, ReadTransactionsSeeCommittedStateOnly) {
    auto writer = transaction(true);
    insert_job(*writer, "job-1", "key-1", writer->now());
    {
        auto reader = transaction(false);
        EXPECT_EQ(reader->execute("SELECT COUNT(*) FROM {jobs}").scalar<int>(), 0);
    }
    writer->commit();
    EXPECT_EQ(job_count(), 1);
}

TEST_P(TransactionTest, NowIsTheCurrentTimeAndMovesWithinATransaction) {
    auto tx = transaction(true);
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double first = tx->now();
    std::this_thread::sleep_for(30ms);
    const double second = tx->now();
    EXPECT_LT(std::abs(first - wall), 2.0);
    // The moment of the call, not of the transaction's start.
    EXPECT_GE(second - first, 0.025);
    EXPECT_NE(std::floor(first), first);  // fractional seconds
}

TEST_P(TransactionTest, JoinsATransactionTheCallerAlreadyOpened) {
    auto outer = transaction(true);
    {
        std::unique_ptr<Transaction> inner;
        if (postgres()) {
            inner = std::make_unique<PostgresTransaction>(*outer->pg(), true);
        } else {
            inner = std::make_unique<SqliteTransaction>(*outer->sqlite(), true);
        }
        insert_job(*inner, "job-1", "key-1", inner->now());
        inner->commit();  // the block is the outer one's: nothing is committed yet
    }
    EXPECT_EQ(outer->execute("SELECT COUNT(*) FROM {jobs}").scalar<int>(), 1);
    outer->rollback();
    EXPECT_EQ(job_count(), 0);
}

// Whether a commit of the transaction would wait for the disk: SQLite's
// synchronous level (FULL or above), PostgreSQL's synchronous_commit.
bool commit_synced(Transaction& tx) {
    if (tx.postgres()) return tx.execute("SHOW synchronous_commit").scalar<std::string>() != "off";
    return tx.execute("PRAGMA synchronous").scalar<std::int64_t>() >= 2;
}

TEST_P(TransactionTest, ALeaseOnlyWriteCommitsUnsyncedInItsOwnBlockOnly) {
    if (!postgres()) {
        // On a rollback journal NORMAL could corrupt the file: the commit stays synced.
        {
            SqliteTransaction journal(path_, true, CommitSync::lease_only);
            ASSERT_EQ(journal.execute("PRAGMA journal_mode").scalar<std::string>(), "delete");
            EXPECT_TRUE(commit_synced(journal));
        }
        SqliteConnection log(path_, SqliteMode::read_write);
        ASSERT_TRUE(use_write_ahead_log(log));
    }
    // A connection that outlives its transactions, as the file pipeline's
    // locked scopes and a caller's SQLite connection do.
    std::optional<SqliteConnection> sqlite_conn;
    std::optional<PgConnection> pg_conn;
    if (postgres()) {
        pg_conn.emplace(dsn_);
    } else {
        sqlite_conn.emplace(path_, SqliteMode::read_write);
    }
    const auto on_conn = [&](bool write, CommitSync sync) -> std::unique_ptr<Transaction> {
        if (postgres()) return std::make_unique<PostgresTransaction>(*pg_conn, write, sync);
        return std::make_unique<SqliteTransaction>(*sqlite_conn, write, sync);
    };
    const auto fresh = [&](CommitSync sync) -> std::unique_ptr<Transaction> {
        if (postgres()) return std::make_unique<PostgresTransaction>(dsn_, true, sync);
        return std::make_unique<SqliteTransaction>(path_, true, sync);
    };

    auto plain = fresh(CommitSync::synced);
    EXPECT_TRUE(commit_synced(*plain));
    plain->rollback();

    auto lease = fresh(CommitSync::lease_only);
    EXPECT_FALSE(commit_synced(*lease));
    insert_job(*lease, "job-1", "key-1", lease->now());
    lease->commit();
    EXPECT_EQ(job_count(), 1);

    // On a connection that stays open, the setting ends with the block,
    // committed or rolled back.
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        auto block = on_conn(true, CommitSync::lease_only);
        EXPECT_FALSE(commit_synced(*block));
        if (commit) {
            block->commit();
        } else {
            block->rollback();
        }
        auto next = on_conn(true, CommitSync::synced);
        EXPECT_TRUE(commit_synced(*next));
        next->rollback();
    }

    // A lease-only step that joins a synced transaction commits with it, synced.
    auto outer = on_conn(true, CommitSync::synced);
    {
        auto inner = on_conn(true, CommitSync::lease_only);
        EXPECT_TRUE(commit_synced(*inner));
        inner->commit();
    }
    EXPECT_TRUE(commit_synced(*outer));
    outer->rollback();
}

INSTANTIATE_TEST_SUITE_P(Backends, TransactionTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         db_test::backend_name);
