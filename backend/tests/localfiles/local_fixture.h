#pragma once
// A job database and an initialised local file store beside it, the desktop
// back end over both, and helpers that queue, claim and finish jobs the way
// admissions and executors do.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/job_database.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace localfiles_test {

namespace fs = std::filesystem;
namespace db = zav_worker::db;
using zav_worker::JobError;
using zav_worker::JobIdentity;
using zav_worker::Json;
using zav_worker::LocalAcousticFiles;
using zav_worker::ResolvedInputs;

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::string sha_of(const Bytes& bytes) { return zav_worker::sha256_hex(text_of(bytes)); }

// The (code, status) of the JobError `f` throws, or ("(none)", 0).
template <class F>
std::pair<std::string, int> job_error(F&& f) {
    try {
        f();
    } catch (const JobError& e) {
        return {e.code(), e.status()};
    }
    return {"(none)", 0};
}

// Runs `steps` in a forked child process and waits for it; answers its wait
// status. The child never returns into the test: it ends with _exit, or by
// whatever signal its steps raise.
inline int in_child(const std::function<void()>& steps) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 0;
        try {
            steps();
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

inline bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
inline bool clean_exit(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class LocalFilesTest : public ::testing::Test {
protected:
    static constexpr std::int64_t DEFAULT_BUDGET = 64'000'000;

    void SetUp() override {
        root_ = database_.folder() / "files";
        fs::create_directory(root_);
        zav_worker::initialize_local_files(root_);
        store_ = database_.store(zav_worker::MAX_MAX_RUNNING);
        files_ = std::make_unique<LocalAcousticFiles>(*store_, root_);
    }

    LocalAcousticFiles& files() { return *files_; }
    zav_worker::JobStore& store() { return *store_; }
    const fs::path& root() const { return root_; }
    const test_support::JobDatabase& database() const { return database_; }

    // A second store and back end over the same folders, as another process holds them.
    struct Opened {
        std::unique_ptr<zav_worker::JobStore> store;
        std::unique_ptr<LocalAcousticFiles> files;
    };
    Opened open_again(int lease_seconds = zav_worker::DEFAULT_LEASE_SECONDS) const {
        Opened o;
        o.store = database_.store(zav_worker::MAX_MAX_RUNNING, lease_seconds);
        o.files = std::make_unique<LocalAcousticFiles>(*o.store, root_);
        return o;
    }

    // A queued job with the snapshot an admission writes; its owner is made
    // unique so that several jobs may run at once.
    std::string queue_job(const std::string& operation, const ResolvedInputs& inputs = {},
                          std::int64_t budget = DEFAULT_BUDGET, Json config_extra = Json::object()) {
        Json config = std::move(config_extra);
        config["inputs"] = zav_worker::input_ids_json(inputs);
        config["max_output_bytes"] = budget;
        Json snapshot = {{"operation", operation},
                         {"config", config},
                         {"input_assets", zav_worker::input_assets_json(inputs)}};
        const std::string id = zav_worker::random_uuid();
        const double now = db::SqliteTransaction(database_.path(), false).now();
        database_.run(
            "INSERT INTO jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, deadline, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?)",
            {id, "owner-" + id, std::string(zav_worker::LOCAL_PROJECT), "key-" + id, std::string(64, 'a'),
             zav_worker::canonical(snapshot), now + 300, now, now});
        return id;
    }

    // Claims through the port; the job must be the one claimed.
    JobIdentity claim(const std::string& job_id, const std::string& worker = "worker-1") {
        const auto row = files().claim(worker);
        EXPECT_TRUE(row.has_value());
        JobIdentity identity = JobIdentity::of(*row);
        EXPECT_EQ(identity.job_id, job_id);
        return identity;
    }

    // output, write in pieces, seal: answers the output's id.
    static std::string put_output(LocalAcousticFiles& files, const JobIdentity& job, const std::string& name,
                                  const Bytes& bytes, std::string_view kind = zav_worker::OUTPUT_RESULT) {
        const Json record = files.output(job, name, kind, static_cast<std::int64_t>(bytes.size()));
        const std::string id = record["id"].get<std::string>();
        files.write(job, id, 0, bytes);
        if (kind == zav_worker::OUTPUT_RESULT) files.seal(job, id);
        return id;
    }
    std::string put_output(const JobIdentity& job, const std::string& name, const Bytes& bytes,
                           std::string_view kind = zav_worker::OUTPUT_RESULT) {
        return put_output(files(), job, name, bytes, kind);
    }

    // A job that succeeded with one result file; answers (job id, output id).
    std::pair<std::string, std::string> committed_result(const Bytes& bytes, const std::string& name = "a.txt") {
        const std::string job_id = queue_job("textgrid_segment");
        const JobIdentity job = claim(job_id);
        const std::string output = put_output(job, name, bytes);
        files().complete(job);
        return {job_id, output};
    }

    Json state_on_disk() const {
        std::ifstream in(root_ / zav_worker::LOCAL_STATE_FILE);
        return Json::parse(in);
    }

    // The record of an asset as saved, or null.
    Json saved_record(const std::string& id) const {
        const Json state = state_on_disk();
        return state["assets"].contains(id) ? state["assets"][id] : Json(nullptr);
    }

    fs::path asset_file(const std::string& id) const { return root_ / (id + ".bin"); }

    // Ends the job's lease in the database, as if its worker had died long ago.
    void expire_lease(const std::string& job_id) const {
        database_.run("UPDATE jobs SET lease_until = ? WHERE id = ?",
                      {db::SqliteTransaction(database_.path(), false).now() - 1, job_id});
    }

    std::string job_state(const std::string& job_id) const {
        return database_.row(job_id).get<std::string>("state");
    }

    test_support::JobDatabase database_;
    fs::path root_;
    std::unique_ptr<zav_worker::JobStore> store_;
    std::unique_ptr<LocalAcousticFiles> files_;
};

}  // namespace localfiles_test
