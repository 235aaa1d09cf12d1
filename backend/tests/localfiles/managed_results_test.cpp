// Published results managed after their jobs ended: the readability and
// content checks, and deletions that happen only after the change naming
// them has committed.
#include "localfiles/local_fixture.h"

namespace localfiles_test {
namespace {

TEST_F(LocalFilesTest, ManagedResultsAreCheckedByDigestAndSizeAndReadWhole) {
    const Bytes payload = bytes_of("a managed result");
    const std::string id = committed_result(payload, "r.wav").second;
    const std::string sha = sha_of(payload);
    const auto size = static_cast<std::int64_t>(payload.size());
    const std::string local(zav_worker::LOCAL_OWNER);
    const auto in_tx = [&](const std::function<void(db::Transaction&)>& body) { files().batch_transaction(body); };
    const std::pair<std::string, int> unavailable{"input_unavailable", 410};

    Bytes read;
    in_tx([&](db::Transaction& tx) { read = files().read_result_file(tx, local, id, sha, size, 1000); });
    EXPECT_EQ(read, payload);
    // Another digest or size, a limit below the size, another owner, an unknown id.
    EXPECT_EQ(job_error([&] { in_tx([&](db::Transaction& tx) { files().check_result(tx, local, id, std::string(64, 'b'), size); }); }),
              unavailable);
    EXPECT_EQ(job_error([&] { in_tx([&](db::Transaction& tx) { files().check_result(tx, local, id, sha, size + 1); }); }),
              unavailable);
    EXPECT_EQ(job_error([&] { in_tx([&](db::Transaction& tx) { files().read_result_file(tx, local, id, sha, size, size - 1); }); }),
              unavailable);
    EXPECT_EQ(job_error([&] { in_tx([&](db::Transaction& tx) { files().check_result(tx, "someone", id, sha, size); }); }),
              unavailable);
    EXPECT_EQ(job_error([&] { in_tx([&](db::Transaction& tx) { files().check_result(tx, local, zav_worker::random_uuid(), sha, size); }); }),
              unavailable);
    // Bytes changed under the record are never served.
    {
        std::ofstream out(asset_file(id), std::ios::binary | std::ios::trunc);
        out << "A managed result";
    }
    EXPECT_EQ(job_error([&] { in_tx([&](db::Transaction& tx) { files().read_result_file(tx, local, id, sha, size, 1000); }); }),
              unavailable);
}

TEST_F(LocalFilesTest, ResultsAreDeletedOnlyAfterTheirChangeCommitted) {
    const Bytes payload = bytes_of("to be removed");
    const auto published = committed_result(payload, "r.wav");
    const std::string job_id = published.first;
    const std::string id = published.second;
    const std::string kept = committed_result(bytes_of("kept"), "k.wav").second;
    const std::string local(zav_worker::LOCAL_OWNER);

    // A change that rolls back deletes nothing, and nothing is deleted while
    // the change is still open.
    bool present_during_body = false;
    EXPECT_THROW(files().commit_then_delete(local,
                                            [&](db::Transaction& tx) -> std::vector<std::string> {
                                                tx.execute("UPDATE {jobs} SET result_manifest = ? WHERE id = ?",
                                                           {std::string("{}"), job_id});
                                                present_during_body = fs::exists(asset_file(id));
                                                throw std::runtime_error("rolled back");
                                            }),
                 std::runtime_error);
    EXPECT_TRUE(present_during_body);
    EXPECT_TRUE(fs::exists(asset_file(id)));
    EXPECT_EQ(text_of(files().read_result("local", id, 0, 100)), "to be removed");

    // A committed change deletes the ids it names; unknown ids and ids
    // deleted before are skipped.
    std::vector<std::string> failed = files().commit_then_delete(local, [&](db::Transaction&) {
        present_during_body = fs::exists(asset_file(id));
        return std::vector<std::string>{id, zav_worker::random_uuid()};
    });
    EXPECT_TRUE(present_during_body);
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(fs::exists(asset_file(id)));
    EXPECT_TRUE(saved_record(id).is_null());
    failed = files().commit_then_delete(local, [&](db::Transaction&) { return std::vector<std::string>{id}; });
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(text_of(files().read_result("local", kept, 0, 100)), "kept");
}

}  // namespace
}  // namespace localfiles_test
