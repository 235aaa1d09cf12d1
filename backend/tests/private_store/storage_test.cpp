// The private file store on a real PostgreSQL: uploads, reads, deletion,
// recovery and expiry, and the gate in front of every operation.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "private_store/storage_fixture.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/storage_cleanup.h"

namespace storage_test {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Sets or clears the immutable attribute, which makes removing a file fail
// even for the superuser.
void set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);
}

using StoreOps = StorageTest;
using Gate = StorageTest;

TEST_F(StoreOps, DeclaredUploadInTwoBlocksBecomesReadyAndSettlesTheQuota) {
    const Json created = storage().create(OWNER, upload("upload-key-000001", 10));
    EXPECT_EQ(created["state"], "uploading");
    EXPECT_EQ(created["reserved_bytes"], 10);
    EXPECT_EQ(fs::file_size(file_of(created)), 0u);
    const std::string id = created["id"];
    const std::string first = "abcdef", second = "ghij";

    EXPECT_EQ(storage().append(OWNER, id, 0, first)["size_bytes"], 6);
    EXPECT_EQ(storage().append(OWNER, id, 0, first)["size_bytes"], 6);  // a repeat: unchanged
    EXPECT_EQ(code_of([&] { storage().append(OWNER, id, 8, "wxyz"); }), "offset_conflict");
    EXPECT_EQ(code_of([&] { storage().append(OWNER, id, 0, "zzzzzz"); }), "chunk_conflict");
    EXPECT_EQ(code_of([&] { storage().append(OWNER, id, 6, "12345"); }), "declared_size_exceeded");
    EXPECT_EQ(code_of([&] { storage().append(OWNER, id, 0, ""); }), "invalid_chunk");
    EXPECT_EQ(code_of([&] { storage().append(OWNER, id, 0, std::string(zav_api::CHUNK_BYTES + 1, 'x')); }),
              "invalid_chunk");
    EXPECT_EQ(code_of([&] { storage().finalize(OWNER, id); }), "upload_incomplete");
    storage().append(OWNER, id, 6, second);

    const Json ready = storage().finalize(OWNER, id);
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["size_bytes"], 10);
    EXPECT_EQ(ready["reserved_bytes"], 0);
    EXPECT_EQ(ready["sha256"], zav_worker::sha256_hex(first + second));
    EXPECT_EQ(ready["policy_version"], 2);
    const Json usage = storage().usage(OWNER);
    EXPECT_EQ(usage["used_bytes"], 10);
    EXPECT_EQ(usage["reserved_bytes"], 0);
    EXPECT_EQ(usage["available_bytes"], zav_api::QUOTA_BYTES - 10);

    // Finalizing again with its own hash answers the same asset; another hash is refused.
    EXPECT_EQ(storage().finalize(OWNER, id, ready["sha256"].get<std::string>())["id"], id);
    EXPECT_EQ(code_of([&] { storage().finalize(OWNER, id, std::string(64, '0')); }), "checksum_mismatch");
    EXPECT_EQ(code_of([&] { storage().append(OWNER, id, 10, "k"); }), "upload_closed");

    EXPECT_EQ(storage().read_block(OWNER, id, 0, zav_api::CHUNK_BYTES), first + second);
    EXPECT_EQ(storage().read_block(OWNER, id, 8, 100), "ij");
    EXPECT_EQ(storage().read_block(OWNER, id, 50, 100), "");
    EXPECT_EQ(code_of([&] { storage().read_block(OWNER, id, 0, 0); }), "invalid_chunk");
    EXPECT_EQ(storage().metadata(OWNER, id)["sha256"], ready["sha256"]);
    // Another owner does not see it.
    EXPECT_EQ(code_of([&] { storage().metadata(OTHER, id); }), "asset_not_found");
    EXPECT_EQ(storage().list(OWNER, PROJECT)["assets"].size(), 1u);
    EXPECT_EQ(storage().list(OTHER, PROJECT)["assets"].size(), 0u);

    // Expired a moment ago: unreadable.
    sql("UPDATE zav_storage.assets SET expires_at = extract(epoch FROM clock_timestamp()) - 1 WHERE id = $1", {id});
    EXPECT_EQ(code_of([&] { storage().read_block(OWNER, id, 0, 10); }), "asset_expired");
    EXPECT_EQ(code_of([&] { storage().finalize(OWNER, id); }), "asset_expired");
}

TEST_F(StoreOps, TwoSmallFilesReadBackByteForByte) {
    const std::vector<std::string> contents{bytes({0, 1, 2}), bytes({1, 2, 3})};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::string id = storage().create(OWNER, upload("small-file-key-0" + std::to_string(i), 3))["id"];
        storage().append(OWNER, id, 0, contents[i]);
        storage().finalize(OWNER, id, zav_worker::sha256_hex(contents[i]));
        ids.push_back(id);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(storage().read_block(OWNER, ids[i], 0, 3), contents[i]);
    EXPECT_EQ(storage().usage(OWNER)["used_bytes"], 6);
}

TEST_F(StoreOps, UndeclaredUploadReservesEachBlockUntilSettled) {
    const Json created = storage().create(OWNER, upload("undeclared-key-01"));
    EXPECT_EQ(created["reserved_bytes"], 0);
    EXPECT_EQ(storage().usage(OWNER)["reserved_bytes"], 0);
    const std::string id = created["id"];
    const Json after = storage().append(OWNER, id, 0, std::string(1000, 'a'));
    EXPECT_EQ(after["size_bytes"], 1000);
    EXPECT_EQ(after["reserved_bytes"], 0);
    const Json usage = storage().usage(OWNER);
    EXPECT_EQ(usage["used_bytes"], 1000);
    EXPECT_EQ(usage["reserved_bytes"], 0);
    EXPECT_EQ(storage().finalize(OWNER, id)["size_bytes"], 1000);
}

TEST_F(StoreOps, IdempotentCreationAndItsConflicts) {
    const Json first = storage().create(OWNER, upload("same-key-00000001", 3));
    EXPECT_EQ(storage().create(OWNER, upload("same-key-00000001", 3))["id"], first["id"]);
    EXPECT_EQ(code_of([&] { storage().create(OWNER, upload("same-key-00000001", 3, "other.wav")); }),
              "idempotency_conflict");
    storage().append(OWNER, first["id"], 0, "abc");
    storage().finalize(OWNER, first["id"]);
    const Json again = storage().create(OWNER, upload("same-key-00000001", 3));
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["state"], "ready");
    // Other refusals of a creation.
    EXPECT_EQ(code_of([&] { storage().create(OWNER, upload("foreign-project-1", 3, "a.wav", OTHER_PROJECT)); }),
              "project_not_found");
    EXPECT_EQ(code_of([&] { storage().create(OWNER, upload("too-large-key-001", zav_api::QUOTA_BYTES)); }),
              "quota_exceeded");
    Storage tight(dsn_, root_, std::numeric_limits<std::int64_t>::max() / 2);
    tight.recover();
    EXPECT_EQ(code_of([&] { tight.create(OWNER, upload("disk-low-key-0001", 1)); }), "disk_space_low");
    // The request hash: sorted keys, ", " / ": ", non-ASCII escaped.
    EXPECT_EQ(Storage::request_hash(Json{{"project_id", PROJECT}, {"name", "\xc3\xa9"}, {"expected_bytes", nullptr}},
                                    "input"),
              zav_worker::sha256_hex(R"({"expected_bytes": null, "name": "\u00e9", "project_id": ")" + PROJECT +
                                     R"("})"));
}

TEST_F(StoreOps, AssetLimitCountsDeletedRowsToo) {
    sql("INSERT INTO zav_storage.assets (id, owner_id, project_id, name, state, idempotency_key, request_hash, "
        "created_at, expires_at) SELECT gen_random_uuid(), $1, $2, '[deleted]', 'deleted', 'bulk-' || g, "
        "repeat('a', 64), 0, 0 FROM generate_series(1, 10000) AS g",
        {OWNER, PROJECT});
    EXPECT_EQ(code_of([&] { storage().create(OWNER, upload("one-too-many-key1", 1)); }), "asset_limit_reached");
}

TEST_F(StoreOps, FailedDeletionStaysCountedAndIsRetriedByCleanup) {
    const std::string id = storage().create(OWNER, upload("delete-me-key-001", 4))["id"];
    storage().append(OWNER, id, 0, "data");
    const Json ready = storage().finalize(OWNER, id);
    set_immutable(file_of(ready), true);
    const Json failed = storage().delete_asset(OWNER, id);
    set_immutable(file_of(ready), false);
    EXPECT_EQ(failed["state"], "delete_failed");
    EXPECT_EQ(failed["error_code"], "physical_delete_failed");
    EXPECT_EQ(storage().usage(OWNER)["used_bytes"], 4);

    const auto pass = storage().cleanup();
    EXPECT_EQ(pass.attempted, 1);
    const auto row = sql("SELECT state, name, delete_attempts FROM zav_storage.assets WHERE id = $1", {id}).first();
    EXPECT_EQ(row->get<std::string>("state"), "deleted");
    EXPECT_EQ(row->get<std::string>("name"), "[deleted]");
    EXPECT_EQ(row->get<std::int64_t>("delete_attempts"), 2);
    EXPECT_FALSE(fs::exists(file_of(ready)));
    EXPECT_EQ(storage().usage(OWNER)["used_bytes"], 0);
    // A deleted asset is deleted again without change.
    EXPECT_EQ(storage().delete_asset(OWNER, id)["state"], "deleted");
}

TEST_F(StoreOps, CleanupDeletesAtMostOneHundredPerPass) {
    for (int i = 0; i < 150; ++i) storage().create(OWNER, upload("expiring-key-" + std::to_string(1000 + i), 1));
    const std::string keep = storage().create(OWNER, upload("kept-upload-key-1", 1))["id"];
    sql("UPDATE zav_storage.assets SET expires_at = 1 WHERE id <> $1", {keep});
    const auto first = storage().cleanup();
    EXPECT_EQ(first.attempted, 100);
    ASSERT_TRUE(first.next_due.has_value());
    EXPECT_EQ(*first.next_due, sql("SELECT expires_at FROM zav_storage.assets WHERE id = $1", {keep})
                                   .scalar<double>());
    EXPECT_EQ(storage().cleanup().attempted, 50);
    EXPECT_EQ(storage().cleanup().attempted, 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM zav_storage.assets WHERE state = 'deleted'"), 150);
    EXPECT_EQ(storage().usage(OWNER)["reserved_bytes"], 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 3);
}

TEST_F(StoreOps, RecoveryFreezesOnAStrayFileAndLeavesIt) {
    write(root_ / "stray.txt", "?");
    EXPECT_EQ(code_of([&] { storage().recover(); }), "storage_inconsistent");
    EXPECT_TRUE(fs::exists(root_ / "stray.txt"));
    const auto state = sql("SELECT frozen, reason FROM zav_storage.state").first();
    EXPECT_TRUE(state->get<bool>("frozen"));
    EXPECT_EQ(state->get<std::string>("reason"), "unknown_files");
    EXPECT_FALSE(storage().ready());
    EXPECT_EQ(code_of([&] { storage().create(OWNER, upload("after-freeze-key1", 1)); }), "storage_recovery_required");
    EXPECT_EQ(storage().usage(OWNER)["frozen"], true);
    fs::remove(root_ / "stray.txt");
    storage().recover();
    EXPECT_TRUE(storage().ready());
    EXPECT_EQ(storage().create(OWNER, upload("after-freeze-key1", 1))["state"], "uploading");
}

TEST_F(StoreOps, RecoverySettlesCreatesAndFreezesByTheFileOnDisk) {
    // An unsettled block forced to disk is settled; a missing empty upload file is made again.
    const Json grown = storage().create(OWNER, upload("grown-upload-key1", 8));
    const Json empty = storage().create(OWNER, upload("empty-upload-key1"));
    write(file_of(grown), "12345");
    fs::remove(file_of(empty));
    storage().recover();
    EXPECT_EQ(sql("SELECT size_bytes FROM zav_storage.assets WHERE id = $1", {grown["id"].get<std::string>()})
                  .scalar<std::int64_t>(),
              5);
    EXPECT_TRUE(fs::exists(file_of(empty)));
    EXPECT_EQ(storage().usage(OWNER)["used_bytes"], 5);
    EXPECT_EQ(storage().usage(OWNER)["reserved_bytes"], 3);

    // A file longer than the settled size plus the reservation.
    write(file_of(grown), "123456789");
    EXPECT_EQ(code_of([&] { storage().recover(); }), "storage_inconsistent");
    EXPECT_EQ(sql("SELECT reason FROM zav_storage.state").scalar<std::string>(), "file_size_mismatch");
    write(file_of(grown), "12345");
    storage().recover();

    // A ready asset without its file.
    storage().append(OWNER, grown["id"], 5, "678");
    storage().finalize(OWNER, grown["id"]);
    fs::remove(file_of(grown));
    EXPECT_EQ(code_of([&] { storage().recover(); }), "storage_inconsistent");
    EXPECT_EQ(sql("SELECT reason FROM zav_storage.state").scalar<std::string>(), "missing_ready_file");
}

TEST_F(StoreOps, RecoveryFindsALedgerThatDisagreesWithTheAssets) {
    storage().create(OWNER, upload("ledger-check-key1", 7));
    sql("UPDATE zav_storage.quota_accounts SET reserved_bytes = 6");
    EXPECT_EQ(code_of([&] { storage().recover(); }), "storage_inconsistent");
    EXPECT_EQ(sql("SELECT reason FROM zav_storage.state").scalar<std::string>(), "ledger_mismatch");
}

// A freeze must outlive the transaction it was found in.
TEST_F(StoreOps, FreezeSurvivesTheRollbackOfTheCallersTransaction) {
    auto scope = storage().locked_scope();
    scope->conn().begin();
    EXPECT_THROW(storage().freeze(scope->conn(), "file_size_mismatch"), StorageError);
    scope->conn().rollback();
    const auto state = sql("SELECT frozen, reason FROM zav_storage.state").first();
    EXPECT_TRUE(state->get<bool>("frozen"));
    EXPECT_EQ(state->get<std::string>("reason"), "file_size_mismatch");
}

TEST_F(StoreOps, PolicyVersionOneRefusesWrites) {
    sql("UPDATE zav_storage.state SET policy_version = 1");
    EXPECT_EQ(code_of([&] { storage().create(OWNER, upload("legacy-policy-key", 1)); }),
              "storage_policy_migration_required");
    EXPECT_EQ(storage().usage(OTHER)["quota_bytes"], zav_api::LEGACY_QUOTA_BYTES);
}

TEST(StorageKeys, ScopedKeysAreFixedAndNegative) {
    // -1 - (first 8 bytes of SHA-256("zav-storage-v1:owner:<id>") mod 2^63-1), worked out by hand.
    EXPECT_EQ(zav_api::scoped_key("owner", OWNER), -4451619652650920589LL);
    EXPECT_LT(zav_api::scoped_key("disk", "reservation"), 0);
    EXPECT_NE(zav_api::scoped_key("asset", OWNER), zav_api::scoped_key("owner", OWNER));
}

TEST_F(Gate, RefusesAnUninitialisedLinkedOrForeignRoot) {
    fs::rename(root_ / ".zav-storage.json", base_ / "marker.json");
    EXPECT_EQ(code_of([&] { storage().usage(OWNER); }), "storage_not_initialized");
    fs::create_symlink(base_ / "marker.json", root_ / ".zav-storage.json");
    EXPECT_EQ(code_of([&] { storage().usage(OWNER); }), "storage_not_initialized");
    fs::remove(root_ / ".zav-storage.json");
    fs::rename(base_ / "marker.json", root_ / ".zav-storage.json");

    fs::create_directory_symlink(root_, base_ / "linked");
    Storage linked(dsn_, base_ / "linked", 0);
    EXPECT_EQ(code_of([&] { linked.usage(OWNER); }), "storage_path_rejected");

    const std::string id = storage().create(OWNER, upload("mismatch-key-0001", 1))["id"];
    sql("UPDATE zav_storage.state SET instance_id = gen_random_uuid()");
    EXPECT_EQ(code_of([&] { storage().usage(OWNER); }), "storage_instance_mismatch");
    EXPECT_EQ(code_of([&] { storage().metadata(OWNER, id); }), "storage_instance_mismatch");
    EXPECT_EQ(code_of([&] { storage().cleanup(); }), "storage_instance_mismatch");
}

TEST_F(Gate, AFailureInsideTheScopeLeavesNoAdvisoryLock) {
    storage().create(OWNER, upload("whole-quota-key-1", zav_api::QUOTA_BYTES));
    EXPECT_EQ(code_of([&] { storage().create(OWNER, upload("quota-refusal-key", 1)); }), "quota_exceeded");
    // Tests of other binaries share the server: count the locks of this database only.
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                     "(SELECT oid FROM pg_database WHERE datname = current_database())"),
              0);
    storage().cleanup();  // the instance-wide scope is free
}

// The gate takes its locks in one statement: in order, all released at the
// end, and none kept when one of them cannot be had.
TEST_F(Gate, ALockSetTakenPartWayKeepsNothing) {
    const std::int64_t first = zav_api::scoped_key("owner", OWNER);
    const std::int64_t second = zav_api::scoped_key("asset", OWNER);
    db::PgConnection holder(dsn_);
    db::PgConnection taker(dsn_);
    taker.execute("SET lock_timeout = '200ms'");
    auto held_by = [&](db::PgConnection& conn) {
        return scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND pid = " +
                      std::to_string(conn.backend_pid()));
    };
    {
        zav_api::AdvisoryLockSet both(taker, {{first, true}, {second, false}});
        EXPECT_EQ(held_by(taker), 2);
    }
    EXPECT_EQ(held_by(taker), 0);

    holder.execute("SELECT pg_advisory_lock($1::bigint)", {second});
    EXPECT_THROW(zav_api::AdvisoryLockSet(taker, {{first, false}, {second, false}}), db::DatabaseError);
    EXPECT_EQ(held_by(taker), 0) << "the first lock, taken before the second timed out, is released";
    EXPECT_EQ(held_by(holder), 1);
}

TEST_F(Gate, InstanceWideWorkShutsOutOwnersUntilTheFileLockTimesOut) {
    auto whole = storage().locked_scope();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of([&] { storage().usage(OWNER); }), "storage_busy");
    EXPECT_GE(std::chrono::steady_clock::now() - start, zav_api::FILE_LOCK_TIMEOUT);
}

TEST_F(Gate, OwnersWorkSideBySideButOneAssetIsSerialised) {
    const std::string mine = storage().create(OWNER, upload("parallel-key-0001"))["id"];
    const std::string theirs = storage().create(OTHER, upload("parallel-key-0002", std::nullopt, "b.wav",
                                                              OTHER_PROJECT))["id"];
    constexpr int BLOCKS = 20;
    std::vector<std::string> errors;
    std::mutex m;
    auto writer = [&](const std::string& owner, const std::string& id) {
        for (int i = 0; i < BLOCKS; ++i) {
            try {
                storage().append(owner, id, i * 10, std::string(10, static_cast<char>('a' + i)));
            } catch (const std::exception& e) {
                std::lock_guard lock(m);
                errors.push_back(e.what());
            }
        }
    };
    std::thread a(writer, OWNER, mine), b(writer, OTHER, theirs);
    a.join();
    b.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(storage().finalize(OWNER, mine)["size_bytes"], BLOCKS * 10);
    EXPECT_EQ(storage().finalize(OTHER, theirs)["size_bytes"], BLOCKS * 10);
    // Two writers racing on one asset: each offset lands once, the loser sees offset_conflict or a repeat.
    const std::string shared = storage().create(OWNER, upload("parallel-key-0003"))["id"];
    std::atomic<int> accepted{0};
    auto racer = [&] {
        try {
            storage().append(OWNER, shared, 0, "same");
            ++accepted;
        } catch (const StorageError&) {
        }
    };
    std::thread c(racer), d(racer);
    c.join();
    d.join();
    EXPECT_EQ(accepted.load(), 2);  // the second is a repeat of identical bytes
    EXPECT_EQ(storage().finalize(OWNER, shared)["size_bytes"], 4);
}

}  // namespace
}  // namespace storage_test

namespace storage_test {
namespace {

TEST(CleanupWait, FollowsTheNextDueAsset) {
    using zav_api::CleanupResult;
    EXPECT_EQ(zav_worker::cleanup_wait(CleanupResult{0, std::nullopt, 100}), 30.0);
    EXPECT_EQ(zav_worker::cleanup_wait(CleanupResult{0, 100.01, 100}), 0.1);
    EXPECT_EQ(zav_worker::cleanup_wait(CleanupResult{0, 130, 100}), 1.0);   // due within a minute
    EXPECT_EQ(zav_worker::cleanup_wait(CleanupResult{0, 170, 100}), 30.0);  // 70 s away: at most 30
    EXPECT_EQ(zav_worker::cleanup_wait(CleanupResult{0, 50, 100}), 0.1);
}

TEST_F(StorageTest, CleanupLoopDeletesExpiredAssetsAndLogsAFailureOnce) {
    const std::string id = storage().create(OWNER, upload("loop-expired-key1", 1))["id"];
    sql("UPDATE zav_storage.assets SET expires_at = 1 WHERE id = $1", {id});
    // Another asset due within a minute keeps the passes a second apart.
    const std::string soon = storage().create(OWNER, upload("loop-soon-key-001", 1))["id"];
    sql("UPDATE zav_storage.assets SET expires_at = extract(epoch FROM clock_timestamp()) + 50 WHERE id = $1", {soon});
    zav_worker::StopEvent stop;
    testing::internal::CaptureStderr();
    std::thread loop([&] { zav_worker::run_cleanup(storage(), stop); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until &&
           sql("SELECT state FROM zav_storage.assets WHERE id = $1", {id}).scalar<std::string>() != "deleted") {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The store breaks: passes fail and the failure is logged once.
    fs::rename(root_ / ".zav-storage.json", base_ / "away.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stop.set();
    loop.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sql("SELECT state FROM zav_storage.assets WHERE id = $1", {id}).scalar<std::string>(), "deleted");
    std::size_t count = 0;
    for (std::size_t at = log.find("storage_cleanup_retry_required"); at != std::string::npos;
         at = log.find("storage_cleanup_retry_required", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << log;
}

}  // namespace
}  // namespace storage_test
