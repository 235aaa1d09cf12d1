/*
 * Gives the remote tests a job store with a coordinator over it and a file port that lives in
 * memory. The coordinator is given the store, the file port and a callback that reports the
 * server's runtime, so a test steers it by changing files_ or server_runtime_ and then looks at
 * what was uploaded or sealed. A test normally inserts a job, enrolls it with the coordinator,
 * makes a node that may claim, and then walks the attempt through its phases. uploading() covers
 * that walk up to the point where outputs can be declared.
 */
#pragma once
// A job store on either back end with a remote coordinator over it and a
// file port of the test that keeps inputs and uploads in memory.
#include <gtest/gtest.h>

#include <map>

#include "store/store_fixture.h"
#include "zav_worker/remote_coordinator.h"
#include "zav_contracts/sha256.h"

namespace remote_test {

using namespace store_test;
using zav_worker::RemoteCoordinator;
using zav_worker::RemoteFiles;
using zav_worker::RemoteInput;
using zav_worker::RemoteOutput;
using zav_worker::RemotePolicy;

inline const std::string RUNTIME(64, 'a');
inline const std::string OTHER_RUNTIME(64, 'b');

// Inputs of every job, kept in memory; uploads recorded.
class MemoryFiles : public RemoteFiles {
public:
    std::map<std::string, std::string> content;  // asset id → bytes
    double expires_at = 4e9;
    std::optional<std::string> refuse_with;
    std::map<std::string, std::string> uploads;  // upload id → bytes written
    std::vector<std::string> sealed;

    // Job and transaction are ignored: every entry of content is reported as an input, so content
    // has to hold just the inputs of the job under test. Hash and size are computed from the bytes
    // at each call, so changing content between calls changes what is reported.
    std::vector<RemoteInput> validate_inputs(db::Transaction&, const db::Row&) override {
        if (refuse_with) throw zav_worker::JobError(*refuse_with);
        std::vector<RemoteInput> out;
        for (const auto& [id, bytes] : content) {
            out.push_back({id, zav_worker::sha256_hex(bytes), static_cast<std::int64_t>(bytes.size()), expires_at});
        }
        return out;
    }
    std::string read(db::Transaction&, const db::Row&, const std::string& id, std::int64_t offset,
                     std::int64_t size) override {
        // An unknown id or an offset past the end throws; a size reaching past the end is cut
        // short, so reading 3000 bytes at offset 1500 of a 3000-byte input gives 1500.
        return content.at(id).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    }
    void reserve(db::Transaction&, const db::Row&, const std::string& upload, const std::string&, std::int64_t) override {
        // Indexing creates an empty entry, so an upload that never receives a chunk can still be
        // found by seal; bytes already there are kept.
        uploads[upload];
    }
    void append(db::Transaction&, const db::Row&, const std::string& upload, std::int64_t, std::string_view data) override {
        // The offset is ignored and chunks are joined in order of arrival, so the stored bytes are
        // right only when chunks come consecutively and once each.
        uploads[upload] += data;
    }
    void seal(db::Transaction&, const db::Row&, const std::string& upload, const std::string& sha) override {
        // The hash covers the whole upload, and a mismatch throws before the id is recorded, so
        // sealed holds just uploads whose bytes matched.
        if (zav_worker::sha256_hex(uploads.at(upload)) != sha) throw zav_worker::JobError("hash_mismatch", 422);
        sealed.push_back(upload);
    }
    Json publish(db::Transaction&, const db::Row& job, const Json& listed) override {
        Json files = Json::array();
        for (const Json& u : listed) files.push_back({{"name", u["name"]}, {"sha256", u["sha256"]}});
        return {{"job_id", job.get<std::string>("id")}, {"files", files}};
    }
};

class RemoteTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // code below would run without a working store.
        if (HasFatalFailure()) return;
        files_.content = {{"11111111-1111-4111-8111-111111111111", std::string(3000, 'i')}};
        // The callback reads server_runtime_ at each call, so a test can set or clear it after the
        // coordinator is built.
        remote_ = std::make_unique<RemoteCoordinator>(store(), files_, policy_, [this](std::string_view, std::string_view) {
            return server_runtime_;
        });
        remote_->create_tables();
        remote_->create_tables();  // idempotent
    }

    std::string remote_job(const std::string& operation = "egg_analysis", double age = 0) {
        JobSpec spec;
        spec.age = age;
        // The single input listed here has the id that SetUp puts in files_, so the snapshot and
        // the file port agree.
        spec.snapshot = Json{{"operation", operation},
                             {"core_version", "3.1.3"},
                             {"adapter_version", "a1"},
                             {"config", {{"inputs", {"11111111-1111-4111-8111-111111111111"}},
                                         {"analysis", {{"font", {{"family", "Noto"}}}}},
                                         {"max_output_bytes", 1000}}},
                             {"input_refs", Json::object()}}
                            .dump();
        return insert_job(spec);
    }

    // A registered node whose health checks are done and whose cool-down is over.
    std::pair<std::string, std::string> healthy_node(std::int64_t slots = 2) {
        // The runtime passed here is the one the tests claim and enroll with; OTHER_RUNTIME is
        // there for a mismatch.
        auto node = remote_->register_node(Json::array({Json::array({"someone", zav_worker::LOCAL_PROJECT})}),
                                           Json::array({"egg_analysis", "lpc_analysis"}), RUNTIME, slots, 8'000'000'000);
        // Writing the row directly spares the test from sending health reports over time;
        // last_seen uses the store's clock so that the node counts as just seen.
        run("UPDATE " + table("remote_nodes") + " SET last_seen = ?, healthy_count = 3, cool_until = 0 WHERE id = ?",
            {now(), node.first});
        return node;
    }

    std::string table(const std::string& name) const { return (postgres() ? "zav_jobs." : "") + name; }

    // A claimed attempt whose input is read and which is uploading.
    Json uploading(const std::string& token) {
        // The claim is dereferenced unchecked, so a job must already be enrolled and claimable.
        // Generation 1 below also presumes the job's first attempt.
        Json claim = *remote_->claim(token, zav_worker::random_uuid(), RUNTIME);
        const std::string aid = claim["attempt_id"];
        // Reads the whole 3000-byte input in one go before the phase moves on to compute and then
        // upload.
        remote_->read(token, aid, 1, "11111111-1111-4111-8111-111111111111", 0, 3000);
        remote_->heartbeat(token, aid, 1, "compute");
        remote_->heartbeat(token, aid, 1, "upload");
        return claim;
    }

    // Declared before remote_, so the file port and the policy are destroyed after the coordinator
    // that was built over them.
    MemoryFiles files_;
    RemotePolicy policy_{};
    std::optional<std::string> server_runtime_;
    std::unique_ptr<RemoteCoordinator> remote_;
};

}  // namespace remote_test
