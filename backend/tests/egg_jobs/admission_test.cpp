// Admission of EGG analyses on both stores: the desktop's SQLite store with
// its local file store, and the server's PostgreSQL store with the private
// file store. One request makes one queued job; its key makes it idempotent;
// the digest leaves out what cannot change the analysis; the snapshot holds
// the budgets and deadlines of the store it was admitted to.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server_files/server_fixture.h"
#include "support/job_database.h"
#include "zav_contracts/egg_models.h"
#include "zav_worker/egg_jobs.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"

namespace {

namespace egg = zav_worker::egg_jobs;
namespace fs = std::filesystem;
using zav_worker::CodedError;
using zav_worker::JobStore;
using zav_worker::Json;

// A 16-bit PCM WAV of `frames` frames and `channels` channels, a ramp in every channel.
std::string wav(std::int64_t frames, int rate, int channels = 2) {
    // Each sample takes two bytes, so 4410 stereo frames give 4410 * 2 * 2 = 17,640 bytes of data.
    const std::uint32_t data = static_cast<std::uint32_t>(frames * channels * 2);
    std::string out;
    // Shifting the value out low byte first gives the little-endian order a RIFF file needs,
    // whatever the byte order of the host. The 16-bit writer below does the same.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the format chunk,
    // 8 of the data header, then the samples. For 17,640 bytes of data it is 17,676, and the whole
    // file has 17,684.
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    // Bytes per second, then bytes per frame: at 44,100 Hz in stereo 176,400 and 4. Both must
    // agree with the rate, channels and 16 bits written around them.
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out += "data";
    u32(data);
    out.reserve(out.size() + data);
    // The counter runs over interleaved samples, so in stereo the first channel gets 0, 14, 28 and
    // the second 7, 21, 35. The cast keeps the low 16 bits: sample 9363 would be 65,541 and is
    // written as 5, so long files repeat the ramp.
    for (std::int64_t i = 0; i < frames * channels; ++i) u16(static_cast<std::uint16_t>(i * 7));
    return out;
}

// One store with its job-resources port, as the desktop or the server runs it.
class Backend {
public:
    // The fixture owns its backend through a pointer to this base, so the destructor has to be
    // virtual for the stores and folders of the derived class to be released.
    virtual ~Backend() = default;
    virtual JobStore& store() = 0;
    virtual const std::string& owner() const = 0;
    virtual const std::string& project() const = 0;
    // A ready audio input: {asset_id, sha256}.
    virtual Json upload(const std::string& bytes, const std::string& name) = 0;
    // Takes the file port off the store. A submission made afterwards is refused with
    // task_service_unavailable, and no method here puts the port back.
    virtual void detach_port() = 0;

    // One column of a job row, read through the store.
    Json column(const std::string& job_id, const std::string& name) {
        // Readers open the transaction with false and let it end without a commit; set_state
        // passes true and must commit for its update to last.
        auto tx = store().transaction(false);
        const auto row = tx->execute("SELECT * FROM {jobs} WHERE id = ?", {job_id}).first();
        // An unknown job gives a JSON null, so a comparison with an expected value fails as an
        // ordinary mismatch.
        if (!row) return nullptr;
        if (name == "snapshot") return zav_worker::snapshot_of(*row);
        // No column has this name: it is the time the job was given, worked out from two stored
        // numbers. Names other than this and "snapshot" must be text columns, since the last line
        // reads a string.
        if (name == "lifetime") return row->get<double>("deadline") - row->get<double>("created_at");
        return row->get<std::string>(name);
    }
    // Counts the rows of the whole store, whoever owns them. The tests take the count before an
    // action and compare it afterwards, so they need no fixed starting number.
    std::int64_t job_count() {
        auto tx = store().transaction(false);
        return tx->execute("SELECT COUNT(*) FROM {jobs}").scalar<std::int64_t>();
    }
    // Writes the row directly, without running the job. The error code is execution_failed
    // whatever state is passed, which suits the one state the tests set, "failed".
    void set_state(const std::string& job_id, const std::string& state) {
        auto tx = store().transaction(true);
        tx->execute("UPDATE {jobs} SET state = ?, error_code = ? WHERE id = ?", {state, "execution_failed", job_id});
        tx->commit();
    }
};

// The desktop's arrangement. Members are destroyed in reverse order of declaration, so the file
// port goes first, then the store it was built on, and the database folder that holds both goes
// last. Keep that order when adding members.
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
    Json upload(const std::string& bytes, const std::string& name) override {
        const auto stored = files_->import_input(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), name, "audio");
        return stored.to_json();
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

// The server's arrangement: one deployment gives the database address and the file root, and the
// job store and the file storage each open the same database. The port joins the two, so it is
// built after them.
class ServerBackend final : public Backend {
public:
    ServerBackend() : deployment_(server_files_test::Deployment::create()) {
        store_ = std::make_unique<zav_worker::PostgresJobStore>(deployment_.dsn, 2, 10);
        storage_ = std::make_unique<zav_api::Storage>(deployment_.dsn, deployment_.root, 0);
        files_ = std::make_unique<zav_worker::AcousticFiles>(*store_, *storage_);
        storage_->recover();
    }
    // Members are destroyed only after this body ends, which would be after remove(). The explicit
    // resets end the port first, then the two objects it refers to, so none of them is alive when
    // the deployment is removed.
    ~ServerBackend() override {
        files_.reset();
        storage_.reset();
        store_.reset();
        deployment_.remove();
    }
    JobStore& store() override { return *store_; }
    const std::string& owner() const override { return server_files_test::OWNER; }
    const std::string& project() const override { return server_files_test::PROJECT; }
    Json upload(const std::string& bytes, const std::string& name) override {
        // The size is declared before any byte is sent. The counter gives each upload a key of its
        // own, egg-upload-key-1, then -2, so a second file in one test is not taken for a repeat
        // of the first.
        const Json view = storage_->create(owner(), Json{{"project_id", project()},
                                                         {"name", name},
                                                         {"expected_bytes", static_cast<std::int64_t>(bytes.size())},
                                                         {"idempotency_key", "egg-upload-key-" + std::to_string(++uploads_)}});
        const std::string id = view["id"].get<std::string>();
        // Sends the file in pieces, each with its offset. A file of 3,872,044 bytes takes 15
        // calls: 14 full pieces and a last one of 202,028 bytes, which substr shortens by itself.
        for (std::size_t at = 0; at < bytes.size(); at += 262'144) {
            storage_->append(owner(), id, static_cast<std::int64_t>(at), std::string_view(bytes).substr(at, 262'144));
        }
        // The identifier and digest come from the finalized view, and "id" is renamed so that both
        // backends return the same shape for a request's "audio" field.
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

// The (code, status) a failing call raises, or ("(none)", 0).
template <class F>
std::pair<std::string, int> refusal_of(F&& f) {
    try {
        f();
    } catch (const CodedError& e) {
        // Only a CodedError becomes a pair. An exception of another type passes through and fails
        // the test, which is why the validation case below uses EXPECT_THROW instead.
        return {e.code(), e.status()};
    }
    return {"(none)", 0};
}

// The digest tests open no store, so this asset need not exist. The digest text has 64 characters,
// the length of a SHA-256 in hex.
const Json AUDIO_REF = {{"asset_id", "00000000-0000-4000-8000-000000000007"}, {"sha256", std::string(64, 'a')}};

// Project and audio are fixed, so two requests built here differ only in their settings or key,
// and a change of digest can be traced to one of those.
Json request_with(const Json& config, const std::string& key = "egg-job-key-1") {
    return Json{{"project_id", "00000000-0000-4000-8000-000000000001"},
                {"idempotency_key", key},
                {"audio", AUDIO_REF},
                {"config", config}};
}

TEST(EggRequestDigest, ViewLeavesOutWhatCannotChangeTheAnalysis) {
    const Json view = egg::request_payload(request_with(Json::object()));
    EXPECT_FALSE(view.contains("idempotency_key"));
    EXPECT_TRUE(view.at("retry_of").is_null());
    const Json& config = view.at("config");
    // In the default mode these six are left out when they hold their defaults. The pairs below
    // show when they come back.
    for (const char* dropped : {"micro_center", "micro_width_ms", "f0_policy", "keep_reaper_f0", "f0_min_hz",
                                "f0_max_hz"}) {
        EXPECT_FALSE(config.contains(dropped)) << dropped;
    }
    // A font that was not given stays in the view as an explicit null. An empty font object is a
    // different choice and changes the digest.
    EXPECT_TRUE(config.contains("font") && config.at("font").is_null());
    // Together with the loop above, the count proves that these six are the only fields dropped: a
    // seventh would make the view too small.
    EXPECT_EQ(config.size(), zav_api::EggTaskConfig().fields().size() - 6);

    const auto digest = [](const Json& config, std::optional<std::string> retry = std::nullopt) {
        return egg::request_digest(request_with(config), retry);
    };
    struct Pair {
        const char* label;
        Json a;
        Json b;
        bool same;
    };
    // The last value tells whether both settings must share a digest. A bound is left out only
    // when it is null, so a floor of 75.0 written out makes a different request. A width of 50.0
    // is left out only outside preview, where the width has no effect.
    const std::vector<Pair> pairs = {
        {"explicit legacy policy", Json::object(), {{"f0_policy", "legacy/1"}}, true},
        {"explicit REAPER off", Json::object(), {{"keep_reaper_f0", false}}, true},
        {"explicit default width outside preview", Json::object(), {{"micro_width_ms", 50.0}}, true},
        {"explicit null bounds", Json::object(), {{"f0_min_hz", nullptr}, {"f0_max_hz", nullptr}}, true},
        {"floor 75 written out", Json::object(), {{"f0_min_hz", 75.0}}, false},
        {"ceiling written out", Json::object(), {{"f0_max_hz", 600.0}}, false},
        {"policy audio-f0/2", Json::object(), {{"f0_policy", "audio-f0/2"}}, false},
        {"width in preview", {{"mode", "preview"}}, {{"mode", "preview"}, {"micro_width_ms", 60.0}}, false},
        {"centre in preview", {{"mode", "preview"}}, {{"mode", "preview"}, {"micro_center", 1.0}}, false},
        {"font chosen", Json::object(), {{"font", Json::object()}}, false},
    };
    for (const Pair& p : pairs) EXPECT_EQ(digest(p.a) == digest(p.b), p.same) << p.label;
    // Same settings and key, but a retry of some job: the retried job's id alone changes the
    // digest.
    EXPECT_NE(digest(Json::object()), digest(Json::object(), "00000000-0000-4000-8000-0000000000aa"));
    // The key is no part of the request's identity.
    EXPECT_EQ(egg::request_digest(request_with(Json::object(), "egg-job-key-1")),
              egg::request_digest(request_with(Json::object(), "egg-job-key-2")));
}

class EggAdmission : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // A backend that cannot be built is reported with its message. FAIL also returns from
        // SetUp, so the upload below never uses a null backend, and the test body is skipped.
        try {
            if (GetParam() == "sqlite") {
                backend_ = std::make_unique<LocalBackend>();
            } else {
                backend_ = std::make_unique<ServerBackend>();
            }
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        // A tenth of a second of stereo, 17,684 bytes. The inverse region used below ends at 0.05
        // s and so lies inside it.
        source_ = wav(4410, 44100);
        audio_ = backend_->upload(source_, "take 1.wav");
    }
    bool server() const { return GetParam() == "postgres"; }

    // A null audio argument stands for the fixture's own upload; tests of other or altered inputs
    // pass a reference.
    Json request(const Json& config, const std::string& key = "egg-job-key-1", Json audio = nullptr) const {
        return Json{{"project_id", backend_->project()},
                    {"idempotency_key", key},
                    {"audio", audio.is_null() ? audio_ : audio},
                    {"config", config}};
    }
    Json submit(const Json& config, const std::string& key = "egg-job-key-1",
                std::optional<std::string> retry_of = std::nullopt) {
        return egg::submit(backend_->store(), backend_->owner(), request(config, key), retry_of);
    }

    std::unique_ptr<Backend> backend_;
    std::string source_;
    Json audio_;
};

TEST_P(EggAdmission, QueuesOneJobWithTheSnapshotOfItsStore) {
    // REAPER is asked for together with the audio-f0/2 policy because the settings are refused
    // without it, as the refusals test shows.
    const Json view = submit({{"keep_reaper_f0", true}, {"f0_policy", "audio-f0/2"}});
    EXPECT_EQ(view["state"], "queued");
    EXPECT_EQ(view["operation"], "egg_analysis");
    EXPECT_TRUE(view["retry_of"].is_null());
    const std::string id = view["id"].get<std::string>();
    const Json events = backend_->store().events(backend_->owner(), id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["state"], "queued");

    const Json snapshot = backend_->column(id, "snapshot");
    EXPECT_EQ(snapshot["schema_version"], "m03/1");
    EXPECT_EQ(snapshot["source_ids"], Json::array({"PENDING-EGG", "SRC-PRAAT", "SRC-REAPER"}));
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so a
    // comma inside them would split the macro's arguments.
    EXPECT_EQ(snapshot["input_refs"], (Json{{"audio", audio_}}));
    ASSERT_EQ(snapshot["input_assets"].size(), 1u);
    const Json& asset = snapshot["input_assets"][0];
    EXPECT_EQ(asset["role"], "audio");
    EXPECT_EQ(asset["size_bytes"], static_cast<std::int64_t>(source_.size()));
    EXPECT_EQ(asset["sha256"], audio_["sha256"]);
    EXPECT_EQ(snapshot["config"]["inputs"], Json::array({asset["id"]}));
    const Json analysis = snapshot["config"]["analysis"];
    // Unlike the digest's view, the stored configuration keeps every field, defaults included.
    EXPECT_EQ(analysis.size(), zav_api::EggTaskConfig().fields().size());
    // Validating the stored settings again must change nothing, so what was stored is already in
    // its complete, normal form.
    EXPECT_EQ(zav_worker::canonical(analysis), zav_worker::canonical(zav_api::EggTaskConfig().validate(analysis)));
    EXPECT_EQ(analysis["keep_reaper_f0"], true);

    if (server()) {
        EXPECT_EQ(snapshot["config"]["max_output_bytes"], 160'000'000);
        EXPECT_FALSE(snapshot["config"].contains("egg_bundle_revision"));
        EXPECT_DOUBLE_EQ(backend_->column(id, "lifetime").get<double>(), 600.0);
    } else {
        // The desktop's budget grows with the source: 17,684 + 320,000,000 = 320,017,684 bytes
        // here. The server's is a fixed number.
        EXPECT_EQ(snapshot["config"]["max_output_bytes"], static_cast<std::int64_t>(source_.size()) + 320'000'000);
        EXPECT_EQ(snapshot["config"]["egg_bundle_revision"], "m03/2");
        EXPECT_DOUBLE_EQ(backend_->column(id, "lifetime").get<double>(), 3600.0);
    }
    EXPECT_EQ(backend_->column(id, "request_hash"),
              egg::request_digest(request({{"keep_reaper_f0", true}, {"f0_policy", "audio-f0/2"}})));

    // REAPER is no source of an inverse analysis.
    const Json inverse = submit({{"mode", "inverse"}, {"roi_end", 0.05}, {"keep_reaper_f0", true},
                                 {"f0_policy", "audio-f0/2"}},
                                "egg-job-key-2");
    EXPECT_EQ(backend_->column(inverse["id"], "snapshot")["source_ids"], Json::array({"PENDING-EGG", "SRC-PRAAT"}));
}

TEST_P(EggAdmission, OneKeyMakesOneJob) {
    const Json first = submit(Json::object());
    const std::int64_t jobs = backend_->job_count();
    // The same request in other words, and after the job failed: the same job.
    EXPECT_EQ(submit({{"f0_policy", "legacy/1"}, {"micro_width_ms", 50.0}})["id"], first["id"]);
    // A failed job does not free its key. The same request must return the failed job as it stands
    // and not queue a new one.
    backend_->set_state(first["id"], "failed");
    const Json again = submit(Json::object());
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["state"], "failed");
    // Other settings under the same key.
    EXPECT_EQ(refusal_of([&] { submit({{"f0_min_hz", 75.0}}); }), (std::pair<std::string, int>{"idempotency_conflict", 409}));
    // Key and settings match the first job; only retry_of differs, and that is enough for a
    // conflict.
    EXPECT_EQ(refusal_of([&] { submit(Json::object(), "egg-job-key-1", first["id"].get<std::string>()); }).first,
              "idempotency_conflict");
    EXPECT_EQ(backend_->job_count(), jobs);
    // Another key: another job.
    EXPECT_NE(submit(Json::object(), "egg-job-key-2")["id"], first["id"]);
    EXPECT_EQ(backend_->job_count(), jobs + 1);
}

TEST_P(EggAdmission, RetryReadmitsTheStoredConfiguration) {
    // The store's retry() receives just a job id and a new key, so the function that admits this
    // operation again has to be attached before it is called.
    backend_->store().attach_admission(egg::OPERATION, egg::readmit);
    const Json first = submit({{"mode", "batch"}, {"generate_images", true}});
    backend_->set_state(first["id"], "failed");
    const Json retried = backend_->store().retry(backend_->owner(), first["id"], "egg-retry-key-1");
    EXPECT_NE(retried["id"], first["id"]);
    EXPECT_EQ(retried["retry_of"], first["id"]);
    EXPECT_EQ(retried["state"], "queued");
    const Json old_snapshot = backend_->column(first["id"], "snapshot");
    const Json new_snapshot = backend_->column(retried["id"], "snapshot");
    // The settings and input references are compared, not the whole snapshot, because only these
    // must carry over from the old job.
    EXPECT_EQ(new_snapshot["config"]["analysis"], old_snapshot["config"]["analysis"]);
    EXPECT_EQ(new_snapshot["input_refs"], old_snapshot["input_refs"]);
    // A retry under the key of an unrelated job: retry_of is part of the request.
    const Json unrelated = submit({{"mode", "batch"}, {"generate_images", true}}, "egg-job-key-3");
    EXPECT_EQ(refusal_of([&] { backend_->store().retry(backend_->owner(), first["id"], "egg-job-key-3"); }).first,
              "idempotency_conflict");
    // The refused retry must not have touched the job that already holds the key.
    EXPECT_EQ(backend_->column(unrelated["id"], "state"), "queued");
}

TEST_P(EggAdmission, RefusalsLeaveTheStoreUnchanged) {
    const std::int64_t jobs = backend_->job_count();
    const auto code = [&](const std::function<void()>& f) { return refusal_of(f); };
    using Outcome = std::pair<std::string, int>;
    EXPECT_EQ(code([&] {
                  Json body = request(Json::object());
                  body["project_id"] = "00000000-0000-4000-8000-0000000000ff";
                  egg::submit(backend_->store(), backend_->owner(), body);
              }),
              (Outcome{"project_not_found", 404}));
    // Another owner gets the same code as for a project that does not exist, so the answer does
    // not tell the two apart.
    EXPECT_EQ(code([&] { egg::submit(backend_->store(), "someone-else", request(Json::object())); }).first,
              "project_not_found");
    Json changed = audio_;
    // The asset is real but the digest is not its own, so the reference as a whole is refused.
    changed["sha256"] = std::string(64, 'f');
    EXPECT_EQ(code([&] { egg::submit(backend_->store(), backend_->owner(), request(Json::object(), "egg-job-key-2", changed)); }),
              (Outcome{"input_unavailable", 409}));
    EXPECT_THROW(submit({{"keep_reaper_f0", true}}), zav_api::ValidationError);
    EXPECT_EQ(backend_->job_count(), jobs);
    // This comes last because the port stays detached: every later submission in this test would
    // end in the same 503.
    backend_->detach_port();
    EXPECT_EQ(code([&] { submit(Json::object()); }), (Outcome{"task_service_unavailable", 503}));
}

TEST_P(EggAdmission, TheServerRefusesSourcesItsChildCannotTake) {
    // 121 s of stereo at 8 kHz: under the byte limit, over the time a
    // recording sent as bytes may last.
    const Json long_audio = backend_->upload(wav(121 * 8000, 8000), "long.wav");
    // The limit includes its end: 120 s, or 960,000 frames, is accepted on both stores, and one
    // second more is refused on the server.
    const Json just_fits = backend_->upload(wav(120 * 8000, 8000), "fits.wav");
    const std::int64_t jobs = backend_->job_count();
    const auto outcome = refusal_of(
        [&] { egg::submit(backend_->store(), backend_->owner(), request(Json::object(), "egg-long-1", long_audio)); });
    if (server()) {
        EXPECT_EQ(outcome, (std::pair<std::string, int>{"egg_input_budget", 422}));
        // refusal_of keeps only the code and status, so the call is made once more to read the
        // message, which has to point the user to the desktop.
        try {
            egg::submit(backend_->store(), backend_->owner(), request(Json::object(), "egg-long-1", long_audio));
        } catch (const CodedError& e) {
            EXPECT_NE(std::string(e.what()).find("desktop"), std::string::npos) << e.what();
        }
        EXPECT_EQ(backend_->job_count(), jobs);
    } else {
        EXPECT_EQ(outcome.first, "(none)");  // the desktop reads the file itself, block by block
    }
    EXPECT_EQ(egg::submit(backend_->store(), backend_->owner(), request(Json::object(), "egg-fits-1", just_fits))["state"],
              "queued");
}

// Each test runs once for each store. The parameter doubles as the name's suffix, so it may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, EggAdmission, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
