// Admission of LPC analyses on both stores: the desktop's SQLite store with
// its local file store, and the server's PostgreSQL store with the private
// file store. One request makes one queued job; its key makes it idempotent;
// a null channel hashes as an absent one; a retry records what it retries.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "server_files/server_fixture.h"
#include "support/job_database.h"
#include "zav_contracts/lpc_models.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/lpc_jobs.h"

namespace {

namespace lpc = zav_worker::lpc_jobs;
namespace fs = std::filesystem;
using zav_worker::CodedError;
using zav_worker::JobStore;
using zav_worker::Json;
using Outcome = std::pair<std::string, int>;

// A mono 16-bit PCM WAV of `frames` frames, a ramp.
std::string wav(std::int64_t frames, int rate) {
    const auto data = static_cast<std::uint32_t>(frames * 2);
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * 2));
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    for (std::int64_t i = 0; i < frames; ++i) u16(static_cast<std::uint16_t>(i * 7));
    return out;
}

const std::string TEXTGRID =
    "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n0\n0.5\n<exists>\n1\n\"IntervalTier\"\n\"vowel\"\n"
    "0\n0.5\n1\n0\n0.5\n\"a\"\n";

// One store with its job-resources port, as the desktop or the server runs it.
class Backend {
public:
    virtual ~Backend() = default;
    virtual JobStore& store() = 0;
    virtual const std::string& owner() const = 0;
    virtual const std::string& project() const = 0;
    // A ready input of `role`: {asset_id, sha256}.
    virtual Json upload(const std::string& bytes, const std::string& name, const std::string& role) = 0;
    virtual void detach_port() = 0;

    Json column(const std::string& job_id, const std::string& name) {
        auto tx = store().transaction(false);
        const auto row = tx->execute("SELECT * FROM {jobs} WHERE id = ?", {job_id}).first();
        if (!row) return nullptr;
        if (name == "snapshot") return zav_worker::snapshot_of(*row);
        if (name == "lifetime") return row->get<double>("deadline") - row->get<double>("created_at");
        return row->get<std::string>(name);
    }
    std::int64_t job_count() {
        auto tx = store().transaction(false);
        return tx->execute("SELECT COUNT(*) FROM {jobs}").scalar<std::int64_t>();
    }
    void set_state(const std::string& job_id, const std::string& state) {
        auto tx = store().transaction(true);
        tx->execute("UPDATE {jobs} SET state = ?, error_code = ? WHERE id = ?", {state, "execution_failed", job_id});
        tx->commit();
    }
};

class LocalBackend final : public Backend {
public:
    LocalBackend() {
        root_ = database_.folder() / "files";
        fs::create_directory(root_);
        zav_worker::initialize_local_files(root_);
        store_ = database_.store(zav_worker::MAX_MAX_RUNNING);
        files_ = std::make_unique<zav_worker::LocalAcousticFiles>(*store_, root_);
    }
    JobStore& store() override { return *store_; }
    const std::string& owner() const override { return owner_; }
    const std::string& project() const override { return project_; }
    Json upload(const std::string& bytes, const std::string& name, const std::string& role) override {
        return files_->import_input(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), name, role)
            .to_json();
    }
    void detach_port() override { store_->attach_files(nullptr); }

private:
    test_support::JobDatabase database_;
    fs::path root_;
    std::unique_ptr<JobStore> store_;
    std::unique_ptr<zav_worker::LocalAcousticFiles> files_;
    std::string owner_{zav_worker::LOCAL_OWNER};
    std::string project_{zav_worker::LOCAL_PROJECT};
};

class ServerBackend final : public Backend {
public:
    ServerBackend() : deployment_(server_files_test::Deployment::create()) {
        store_ = std::make_unique<zav_worker::PostgresJobStore>(deployment_.dsn, 2, 10);
        storage_ = std::make_unique<zav_api::Storage>(deployment_.dsn, deployment_.root, 0);
        files_ = std::make_unique<zav_worker::AcousticFiles>(*store_, *storage_);
        storage_->recover();
    }
    ~ServerBackend() override {
        files_.reset();
        storage_.reset();
        store_.reset();
        deployment_.remove();
    }
    JobStore& store() override { return *store_; }
    const std::string& owner() const override { return server_files_test::OWNER; }
    const std::string& project() const override { return server_files_test::PROJECT; }
    Json upload(const std::string& bytes, const std::string& name, const std::string&) override {
        const Json view = storage_->create(owner(), Json{{"project_id", project()},
                                                         {"name", name},
                                                         {"expected_bytes", static_cast<std::int64_t>(bytes.size())},
                                                         {"idempotency_key", "lpc-upload-key-" + std::to_string(++uploads_)}});
        const std::string id = view["id"].get<std::string>();
        storage_->append(owner(), id, 0, bytes);
        const Json ready = storage_->finalize(owner(), id);
        return Json{{"asset_id", ready["id"]}, {"sha256", ready["sha256"]}};
    }
    void detach_port() override { store_->attach_files(nullptr); }

private:
    server_files_test::Deployment deployment_;
    std::unique_ptr<zav_worker::PostgresJobStore> store_;
    std::unique_ptr<zav_api::Storage> storage_;
    std::unique_ptr<zav_worker::AcousticFiles> files_;
    int uploads_ = 0;
};

template <class F>
Outcome refusal_of(F&& f) {
    try {
        f();
    } catch (const CodedError& e) {
        return {e.code(), e.status()};
    }
    return {"(none)", 0};
}

TEST(LpcRequestDigest, NullChannelHashesAsAbsentAndRetryChangesIt) {
    const Json audio = {{"asset_id", "00000000-0000-4000-8000-000000000007"}, {"sha256", std::string(64, 'a')}};
    const auto request = [&](const Json& config, const std::string& key = "lpc-job-key-1") {
        return Json{{"project_id", "00000000-0000-4000-8000-000000000001"},
                    {"idempotency_key", key},
                    {"audio", audio},
                    {"config", config}};
    };
    const Json plain = {{"roi_end", 0.25}};
    const Json view = lpc::request_payload(request(plain));
    EXPECT_FALSE(view.contains("idempotency_key"));
    EXPECT_TRUE(view["retry_of"].is_null());
    EXPECT_TRUE(view["textgrid"].is_null());
    EXPECT_FALSE(view["config"].contains("analysis_channel"));
    EXPECT_EQ(lpc::request_digest(request(plain)), lpc::request_digest(request({{"roi_end", 0.25}, {"analysis_channel", nullptr}})));
    EXPECT_NE(lpc::request_digest(request(plain)), lpc::request_digest(request({{"roi_end", 0.25}, {"analysis_channel", 0}})));
    EXPECT_EQ(lpc::request_digest(request(plain, "lpc-job-key-1")), lpc::request_digest(request(plain, "lpc-job-key-2")));
    EXPECT_NE(lpc::request_digest(request(plain)), lpc::request_digest(request(plain), "00000000-0000-4000-8000-0000000000aa"));
}

class LpcAdmission : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        try {
            if (GetParam() == "sqlite") {
                backend_ = std::make_unique<LocalBackend>();
            } else {
                backend_ = std::make_unique<ServerBackend>();
            }
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        source_ = wav(8000, 16000);
        audio_ = backend_->upload(source_, "vowel a.wav", "audio");
        grid_ = backend_->upload(TEXTGRID, "vowel a.TextGrid", "textgrid");
    }

    Json request(const Json& config, const std::string& key = "lpc-job-key-1", bool with_grid = true) const {
        return Json{{"project_id", backend_->project()},
                    {"idempotency_key", key},
                    {"audio", audio_},
                    {"textgrid", with_grid ? grid_ : Json(nullptr)},
                    {"config", config}};
    }
    Json submit(const Json& config, const std::string& key = "lpc-job-key-1", bool with_grid = true) {
        return lpc::submit(backend_->store(), backend_->owner(), request(config, key, with_grid));
    }

    std::unique_ptr<Backend> backend_;
    std::string source_;
    Json audio_;
    Json grid_;
};

TEST_P(LpcAdmission, QueuesOneJobWithItsSnapshot) {
    const Json config = {{"roi_start", 0.1}, {"roi_end", 0.25}, {"tier_name", "vowel"}};
    const Json view = submit(config);
    EXPECT_EQ(view["state"], "queued");
    EXPECT_EQ(view["operation"], "lpc_analysis");
    const std::string id = view["id"].get<std::string>();
    const Json events = backend_->store().events(backend_->owner(), id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["state"], "queued");

    const Json snapshot = backend_->column(id, "snapshot");
    EXPECT_EQ(snapshot["operation"], "lpc_analysis");
    EXPECT_EQ(snapshot["schema_version"], "m04/1");
    EXPECT_EQ(snapshot["project_id"], backend_->project());
    EXPECT_TRUE(snapshot["retry_of"].is_null());
    EXPECT_EQ(snapshot["source_ids"], Json::array({"PENDING-LPC", "SRC-PRAAT"}));
    EXPECT_EQ(snapshot["input_refs"], (Json{{"audio", audio_}, {"textgrid", grid_}}));
    ASSERT_EQ(snapshot["input_assets"].size(), 2u);
    EXPECT_EQ(snapshot["input_assets"][0]["role"], "audio");
    EXPECT_EQ(snapshot["input_assets"][0]["size_bytes"], static_cast<std::int64_t>(source_.size()));
    EXPECT_EQ(snapshot["input_assets"][1]["role"], "textgrid");
    EXPECT_EQ(snapshot["config"]["inputs"],
              Json::array({snapshot["input_assets"][0]["id"], snapshot["input_assets"][1]["id"]}));
    EXPECT_EQ(zav_worker::canonical(snapshot["config"]["analysis"]),
              zav_worker::canonical(zav_api::lpc_analysis_snapshot(config)));
    EXPECT_FALSE(snapshot["config"]["analysis"].contains("analysis_channel"));
    EXPECT_EQ(snapshot["config"]["max_output_bytes"], 80'000'000);
    EXPECT_DOUBLE_EQ(backend_->column(id, "lifetime").get<double>(), 300.0);
    EXPECT_EQ(backend_->column(id, "request_hash"), lpc::request_digest(request(config)));

    // Without a TextGrid: a null reference and a single input record.
    const Json alone = submit({{"roi_end", 0.25}, {"analysis_channel", 0}}, "lpc-job-key-2", false);
    const Json alone_snapshot = backend_->column(alone["id"], "snapshot");
    EXPECT_TRUE(alone_snapshot["input_refs"]["textgrid"].is_null());
    EXPECT_EQ(alone_snapshot["input_assets"].size(), 1u);
    EXPECT_EQ(alone_snapshot["config"]["analysis"]["analysis_channel"], 0);
}

TEST_P(LpcAdmission, OneKeyMakesOneJobAndRetriesRecordTheirOrigin) {
    const Json config = {{"roi_end", 0.25}};
    const Json first = submit(config);
    const std::int64_t jobs = backend_->job_count();
    // The same request, also with the null channel written out: the same job.
    EXPECT_EQ(submit(config)["id"], first["id"]);
    EXPECT_EQ(submit({{"roi_end", 0.25}, {"analysis_channel", nullptr}})["id"], first["id"]);
    EXPECT_EQ(refusal_of([&] { submit({{"roi_end", 0.25}, {"order", 16}}); }), (Outcome{"idempotency_conflict", 409}));
    EXPECT_EQ(backend_->job_count(), jobs);

    backend_->store().attach_admission(lpc::OPERATION, lpc::readmit);
    backend_->set_state(first["id"], "failed");
    const Json retried = backend_->store().retry(backend_->owner(), first["id"], "lpc-retry-key-1");
    EXPECT_NE(retried["id"], first["id"]);
    EXPECT_EQ(retried["retry_of"], first["id"]);
    const Json old_snapshot = backend_->column(first["id"], "snapshot");
    const Json new_snapshot = backend_->column(retried["id"], "snapshot");
    EXPECT_EQ(new_snapshot["retry_of"], first["id"]);
    EXPECT_EQ(new_snapshot["config"]["analysis"], old_snapshot["config"]["analysis"]);
    EXPECT_EQ(new_snapshot["input_refs"], old_snapshot["input_refs"]);
    EXPECT_NE(backend_->column(retried["id"], "request_hash"), backend_->column(first["id"], "request_hash"));
    EXPECT_EQ(backend_->job_count(), jobs + 1);
}

TEST_P(LpcAdmission, RefusalsLeaveTheStoreUnchanged) {
    const std::int64_t jobs = backend_->job_count();
    const Json config = {{"roi_end", 0.25}};
    EXPECT_EQ(refusal_of([&] {
                  Json body = request(config);
                  body["project_id"] = "00000000-0000-4000-8000-0000000000ff";
                  lpc::submit(backend_->store(), backend_->owner(), body);
              }),
              (Outcome{"project_not_found", 404}));
    Json changed = grid_;
    changed["sha256"] = std::string(64, 'f');
    EXPECT_EQ(refusal_of([&] {
                  Json body = request(config, "lpc-job-key-2");
                  body["textgrid"] = changed;
                  lpc::submit(backend_->store(), backend_->owner(), body);
              }),
              (Outcome{"input_unavailable", 409}));
    EXPECT_THROW(submit({{"roi_end", 0.25}, {"tier_name", "vowel"}}, "lpc-job-key-3", false), zav_api::ValidationError);
    EXPECT_EQ(backend_->job_count(), jobs);
    backend_->detach_port();
    EXPECT_EQ(refusal_of([&] { submit(config); }), (Outcome{"task_service_unavailable", 503}));
}

// The owner's capacity filled by real admissions: a thousand distinct keys
// make a thousand queued jobs; with those still queued, running or asked to
// cancel, the next key is refused and writes nothing, while a key already
// admitted still answers its job; an ended job frees one place.
TEST_P(LpcAdmission, AThousandActiveJobsFillTheOwnersCapacity) {
    const Json config = {{"roi_end", 0.25}};
    const std::int64_t before = backend_->job_count();
    std::set<std::string> ids;
    for (int i = 0; i < zav_worker::ACTIVE_JOB_LIMIT; ++i) {
        const Json view = submit(config, "lpc-capacity-" + std::to_string(i));
        ASSERT_EQ(view["state"], "queued") << i;
        ids.insert(view["id"].get<std::string>());
    }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(zav_worker::ACTIVE_JOB_LIMIT));
    EXPECT_EQ(backend_->job_count(), before + zav_worker::ACTIVE_JOB_LIMIT);
    auto it = ids.begin();
    const std::string running = *it++, cancelling = *it++, ended = *it++;
    backend_->set_state(running, "running");
    backend_->set_state(cancelling, "cancel_requested");

    EXPECT_EQ(refusal_of([&] { submit(config, "lpc-capacity-over"); }), (Outcome{"job_limit_reached", 409}));
    EXPECT_EQ(backend_->job_count(), before + zav_worker::ACTIVE_JOB_LIMIT);
    EXPECT_TRUE(ids.count(submit(config, "lpc-capacity-7")["id"].get<std::string>()));

    backend_->set_state(ended, "failed");
    const Json admitted = submit(config, "lpc-capacity-over");
    EXPECT_FALSE(ids.count(admitted["id"].get<std::string>()));
    EXPECT_EQ(refusal_of([&] { submit(config, "lpc-capacity-over-2"); }), (Outcome{"job_limit_reached", 409}));
    EXPECT_EQ(backend_->job_count(), before + zav_worker::ACTIVE_JOB_LIMIT + 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, LpcAdmission, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
