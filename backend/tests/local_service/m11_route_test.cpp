// Alignment jobs as the desktop runs them on Linux: a component registry
// carried read-only with the program (its runtime self-tested elsewhere),
// a job created on /api/v1/jobs/m11/create that waits until the project's
// DTW aligner runtime passed its self-test on this machine, then runs in
// the real worker's bounded child and publishes its TextGrids and
// provenance.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/probe.h"
#include "zav_worker/mfa/runtime.h"
#include "zav_worker/store.h"

namespace {

namespace fs = std::filesystem;
using local_service_test::ScopedVariables;
using test_support::http_request;
using test_support::HttpReply;
using zav_worker::Json;
namespace mfa = zav_worker::mfa;

// Returns the raw status of std::system, and callers treat only 0 as success. The command goes
// through the shell, so quotes, redirections and && inside it take effect.
int shell(const std::string& command) { return std::system(command.c_str()); }

// Reads in binary so audio bytes pass unchanged. A file that cannot be opened gives an empty
// string and no error, so a missing file shows up only in the caller's next check or parse.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Builds a program bundle with its registry in the test's database folder and starts the service
// against it with an empty user component root. That root holds no self-test result, so each test
// begins with a runtime that is listed but not yet runnable.
class M11Route : public local_service_test::RunningLocalService {
protected:
    // The order matters: the bundle must be complete and the variables set before the service
    // starts. A failed assertion here returns early and the test body is skipped, but TearDown
    // still runs, so it must cope with variables that were never set.
    void SetUp() override {
        const fs::path base = database_.folder();
        bundle_ = base / "bundle";
        const fs::path component = bundle_ / "component";
        ASSERT_EQ(shell("sh " ZAV_DTW_TOOLS "/assemble.sh " + component.string() + " " ZAV_DTW_ALIGN), 0);
        // The bundle's registry: the runtime self-tested by the packager (a
        // root of its own), its receipt and managed copies inside the bundle.
        const mfa::Registration packaged =
            mfa::register_runtime(component, component / "models" / "zav_dtw_english.zip",
                                  component / "models" / "zav_dtw_english.dict", base / "packager");
        // The registered records point at files under the packager's root. Copying those files
        // into the bundle lets the records below name them there.
        fs::copy_file(packaged.runtime_record["receipt"].get<std::string>(), bundle_ / "receipt.json");
        fs::copy_file(packaged.model_record["model"].get<std::string>(), bundle_ / "model.zip");
        fs::copy_file(packaged.model_record["dictionary"].get<std::string>(), bundle_ / "dictionary.dict");
        // The records are edited as copies. Their locations become names relative to the bundle
        // folder, while the ids and the other fields stay as the packager registered them.
        Json runtime = packaged.runtime_record;
        runtime["path"] = "component/env";
        runtime["receipt"] = "receipt.json";
        Json model = packaged.model_record;
        model["model"] = "model.zip";
        model["dictionary"] = "dictionary.dict";
        // Written after the receipt, model and dictionary are in place, so the registry never
        // names a bundle file that is still to be copied.
        mfa::atomic_json(bundle_ / "registry-bundled.json",
                         Json{{"schema", "m11-registry/1"}, {"runtimes", Json::array({runtime})}, {"models", Json::array({model})}});
        // Requests name these packaged ids. The check on this machine must arrive at the same
        // runtime id, or a job created earlier would go on waiting for a different one.
        runtime_id_ = packaged.runtime_id;
        model_id_ = packaged.model_id;
        user_root_ = base / "user-components";
        fs::create_directories(user_root_);
        // Set before start_service so the service starts with both roots in its environment, and
        // held in the fixture because they must outlive this function.
        variables_.emplace(std::vector<std::pair<std::string, std::string>>{
            {std::string(mfa::ROOT_VARIABLE), user_root_.string()},
            {std::string(mfa::BUNDLED_VARIABLE), bundle_.string()}});
        start_service();
    }
    // The service is torn down first and the variables are released after it, so the environment
    // does not change under a running service.
    void TearDown() override {
        RunningLocalService::TearDown();
        variables_.reset();
    }

    HttpReply get(const std::string& target) { return http_request(port_, "GET", target, guarded(false)); }
    HttpReply post(const std::string& target, const std::string& body, const std::string& type) {
        return http_request(port_, "POST", target, guarded(true, type), body);
    }
    // Uploads one input and keeps just the id and hash that a job's corpus entry refers to. EXPECT
    // is used because ASSERT cannot appear in a function that returns a value. Role and name go
    // into the query as they are, so they must need no URL escaping.
    Json stored(const std::string& bytes, const std::string& role, const std::string& name) {
        const auto reply = post("/api/v1/jobs/local-inputs?role=" + role + "&name=" + name, bytes, "application/octet-stream");
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Json record = Json::parse(reply.body);
        return Json{{"asset_id", record["asset_id"]}, {"sha256", record["sha256"]}};
    }
    // A recording rendered with espeak-ng and its transcript, stored as inputs.
    Json item(const std::string& name, const std::string& text) {
        // Each call overwrites the same two files. That works because the recording is read and
        // uploaded before the function returns.
        const fs::path wav = database_.folder() / "rendered.wav";
        const fs::path times = database_.folder() / "times.json";
        // The text sits between single quotes in the shell command, so it must not contain an
        // apostrophe.
        EXPECT_EQ(shell(std::string(ZAV_DTW_ALIGN) + " render en-us+m3 150 '" + text + "' " + wav.string() + " " +
                        times.string()),
                  0);
        // The corpus name is separate from the upload name: the uploads are called a.wav and a.lab
        // whatever the item is called, and it is the corpus name that admission checks and that
        // provenance reports.
        return Json{{"name", name}, {"audio", stored(file_text(wav), "audio", "a.wav")},
                    {"transcript", stored(text, "transcript", "a.lab")}};
    }
    // The beam is a parameter so that a test can send the same key with a different configuration;
    // the other fields follow from the fixture and the arguments.
    Json request(const std::string& key, const Json& corpus, int beam = 100) {
        return Json{{"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", key}, {"runtime_id", runtime_id_},
                    {"model_id", model_id_}, {"corpus", corpus}, {"config", {{"beam", beam}}}};
    }
    HttpReply create(const Json& body) { return post("/api/v1/jobs/m11/create", body.dump(), "application/json"); }
    // Polls every 50 ms until the job leaves its three unfinished states. At the deadline it
    // returns the last view it saw, so a stuck job fails the caller's state check and does not
    // hang the test. The steady clock keeps the limit independent of changes to the system time.
    Json finished(const std::string& id, double seconds = 120) {
        Json view;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            view = Json::parse(get("/api/v1/jobs/" + id).body);
            if (view["state"] != "queued" && view["state"] != "running" && view["state"] != "cancel_requested") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return view;
    }
    // Downloads a result in ranges, using the bytes received so far as the next offset. A file of
    // 300,000 bytes takes two requests, 262,144 and then 37,856. A file of exactly 262,144 needs a
    // second one at its end, which must answer 200 with an empty body.
    std::string result(const std::string& id) {
        constexpr std::size_t RANGE = 262'144;
        std::string out;
        for (;;) {
            const auto piece = get("/api/v1/jobs/local-results/" + id + "?offset=" + std::to_string(out.size()) +
                                   "&size=" + std::to_string(RANGE));
            EXPECT_EQ(piece.status, 200) << piece.body;
            // EXPECT does not stop the function, so this return is what keeps a refused range from
            // being requested for ever.
            if (piece.status != 200) return out;
            out += piece.body;
            if (piece.body.size() < RANGE) return out;
        }
    }

    fs::path bundle_, user_root_;
    std::string runtime_id_, model_id_;
    // Optional so that the variables can be set midway through SetUp and dropped in TearDown, and
    // not with the fixture's own construction and destruction.
    std::optional<ScopedVariables> variables_;
};

// Follows one job from creation through waiting, self-test and alignment to its published files,
// then shows that a later job does not wait. The steps depend on each other: the waiting checks
// mean something only before the component check is posted.
TEST_F(M11Route, AJobWaitsForALocallyVerifiedRuntimeThenAlignsAndPublishes) {
    Json catalogue = Json::parse(get("/api/v1/jobs/m11/catalog").body);
    EXPECT_EQ(catalogue["schema_version"], "m11/1");
    EXPECT_EQ(catalogue["execution_available"], false);
    ASSERT_EQ(catalogue["runtimes"].size(), 1u);
    EXPECT_EQ(catalogue["runtimes"][0]["source"], std::string(mfa::DTW_ALIGNER.source));
    EXPECT_EQ(catalogue["models"][0]["dictionary_name"], "zav_dtw_english.dict");

    // The names are chosen to collide. Both a.wav files want a.TextGrid, and the obvious second
    // choice, a_2.TextGrid, belongs to a_2.wav. The second a.wav must therefore end up as
    // a_3.TextGrid, although it comes before a_2.wav in the corpus.
    const Json corpus{item("spk1/a.wav", "the lazy dog"), item("spk2/a.wav", "a good morning to you"),
                      item("a_2.wav", "she sells sea shells")};
    // Creation succeeds although nothing can run yet; the missing self-test shows as a waiting
    // reason, not as a refusal.
    const auto created = create(request("m11-main", corpus));
    ASSERT_EQ(created.status, 201) << created.body;
    const Json job = Json::parse(created.body);
    EXPECT_EQ(job["waiting_reason"], "m11_waiting_verified_node");
    // Fetches the capabilities anew on each call, so the same expression serves before and after
    // the self-test.
    const auto operations = [&] { return Json::parse(get("/api/v1/capabilities").body)["task_operations"]; };
    const auto listed = [](const Json& list) {
        return std::find(list.begin(), list.end(), Json("mfa_alignment")) != list.end();
    };
    EXPECT_FALSE(listed(operations()));
    // Gives the worker time to pick the job up by mistake. Reading the state straight after
    // creation would prove little, as a runnable job could still be queued then.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Json::parse(get("/api/v1/jobs/" + job["id"].get<std::string>()).body)["state"], "queued");

    // The component operations: refusals, then the self-test on this machine
    // verifies the runtime and the waiting job runs.
    const Json paths{{"runtime", (bundle_ / "component").string()}, {"model", (bundle_ / "model.zip").string()},
                     {"dictionary", (bundle_ / "dictionary.dict").string()}};
    // Each request leaves out something its action needs, except the download, which is refused as
    // such. The import here carries no archive, manifest or trusted hash.
    const struct {
        Json body;
        std::string code;
    } refused[] = {
        {{{"action", "check"}, {"model", paths["model"]}, {"dictionary", paths["dictionary"]}}, "m11_runtime_missing"},
        {{{"action", "check"}, {"runtime", paths["runtime"]}}, "m11_model_missing"},
        {{{"action", "import"}, {"model", paths["model"]}, {"dictionary", paths["dictionary"]}},
         "m11_manifest_trust_required"},
        {{{"action", "download"}}, "m11_download_not_published"},
    };
    for (const auto& r : refused) {
        const auto reply = post("/api/v1/jobs/m11/component", r.body.dump(), "application/json");
        EXPECT_EQ(reply.status, 422) << r.body.dump();
        EXPECT_EQ(local_service_test::detail(reply), r.code) << r.body.dump();
    }
    Json check = paths;
    check["action"] = "check";
    const auto checked = post("/api/v1/jobs/m11/component", check.dump(), "application/json");
    ASSERT_EQ(checked.status, 200) << checked.body;
    // The runtime was first registered under the packager's root and is now checked under the
    // user's, yet the id must be the same, since the waiting job names it.
    EXPECT_EQ(Json::parse(checked.body)["runtime_id"], runtime_id_);
    EXPECT_EQ(Json::parse(checked.body)["receipt"]["probe"], "public-formant-a/1");
    // Read right after the reply, so the check must have taken effect by the time it answers.
    EXPECT_EQ(Json::parse(get("/api/v1/jobs/m11/catalog").body)["execution_available"], true);
    EXPECT_TRUE(listed(operations()));
    const Json view = finished(job["id"]);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    // The run's stages reach the job's events, each once and in order.
    std::vector<std::string> stages;
    const Json events = Json::parse(get("/api/v1/jobs/" + job["id"].get<std::string>() + "/events").body);
    for (const Json& event : events["events"]) {
        // An event may lack a code or carry null. Both become an empty string here, and the field
        // is indexed only once it is known to be a string.
        const std::string code = event.value("code", Json()).is_string() ? event["code"].get<std::string>() : "";
        // The waiting reason shares the prefix but is not a stage of the run, so it is left out;
        // otherwise the time spent waiting would alter the expected list.
        if (code.starts_with("m11_") && code != "m11_waiting_verified_node") stages.push_back(code);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"m11_runtime_checked", "m11_aligning", "m11_exporting", "m11_complete"}))
        << events.dump();
    // Names are collected in a list as well as the map, because the map would hide two files
    // published under one name.
    std::vector<std::string> names;
    std::map<std::string, std::string> files;
    for (const Json& f : view["result_manifest"]["files"]) {
        names.push_back(f["name"]);
        files[f["name"]] = result(f["id"]);
    }
    // Sorted so that the comparison does not depend on the order of the result manifest.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.TextGrid", "a_2.TextGrid", "a_3.TextGrid", "m11-provenance.json"}));
    // Words from the transcripts tie the content to the names: "lazy" is spoken only in spk1/a.wav
    // and "shells" only in a_2.wav, so swapped files would fail here.
    EXPECT_NE(files["a.TextGrid"].find("\"lazy\""), std::string::npos);
    EXPECT_NE(files["a_2.TextGrid"].find("\"shells\""), std::string::npos);
    const Json provenance = Json::parse(files["m11-provenance.json"]);
    EXPECT_EQ(provenance["runtime"]["source"], std::string(mfa::DTW_ALIGNER.source));
    EXPECT_EQ(provenance["runtime"]["versions"]["zav-dtw-aligner"], "1.0.0");
    // Each input names the TextGrid published for it.
    std::vector<std::pair<std::string, std::string>> published;
    for (const Json& input : provenance["inputs"]) published.emplace_back(input["name"], input["result"]);
    EXPECT_EQ(published, (std::vector<std::pair<std::string, std::string>>{
                             {"spk1/a.wav", "a.TextGrid"}, {"spk2/a.wav", "a_3.TextGrid"}, {"a_2.wav", "a_2.TextGrid"}}));
    // The run's summaries, in the encoded paths' order.
    EXPECT_EQ(provenance["textgrids"][0]["name"], "cvnx_615f32.TextGrid");
    EXPECT_EQ(provenance["textgrids"][1]["name"], "cvnx_73706b31/cvnx_61.TextGrid");
    EXPECT_EQ(provenance["resources"]["group_cleaned"], true);

    // A second job runs at once now.
    const auto second = create(request("m11-second", Json::array({corpus[0]})));
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_TRUE(Json::parse(second.body)["waiting_reason"].is_null());
    EXPECT_EQ(finished(Json::parse(second.body)["id"])["state"], "succeeded");
}

// Exercises the checks made when a job is created, so no runtime is verified here and the accepted
// jobs are not expected to run.
TEST_F(M11Route, AdmissionRefusesNamesDuplicatesAndChangedKeys) {
    const Json one = item("x.wav", "the lazy dog");
    // Changes the corpus name alone. The stored audio and transcript stay valid, so a refusal can
    // only come from the name.
    auto with_name = [&](const std::string& name) {
        Json copy = one;
        copy["name"] = name;
        return copy;
    };
    // Builds a name of exactly 110 bytes. The character takes 3 bytes, so the loop stops at 35 of
    // them, 105 bytes; one "a" fills up to 106 and ".wav" makes 110. That is only 40 characters,
    // which shows that the limit counts bytes.
    std::string name110;
    while (name110.size() + 3 <= 106) name110 += "\xe8\xaf\xad";  // 语
    name110 += std::string(106 - name110.size(), 'a') + ".wav";
    ASSERT_EQ(name110.size(), 110u);
    // The cases cover names that differ only in letter case, a wrong extension, a name of 111
    // bytes, a folder ending in a space, and the 110-byte name, which is still accepted. The
    // extension and the length share one code.
    const struct {
        Json corpus;
        int status;
        std::string code;
    } cases[] = {
        {Json::array({with_name("A.wav"), with_name("a.WAV")}), 422, "m11_duplicate_input"},
        {Json::array({with_name("x.mp3")}), 422, "m11_input_name_budget"},
        {Json::array({with_name("a" + name110)}), 422, "m11_input_name_budget"},
        {Json::array({with_name("sub /x.wav")}), 422, "m11_unsafe_path"},
        {Json::array({with_name(name110)}), 201, ""},
    };
    // Two recordings of 32,000,001 bytes each: over the job's 64,000,000.
    Json large = Json::array();
    for (const char* name : {"l1.wav", "l2.wav"}) {
        Json copy = one;
        copy["name"] = name;
        // The 6-byte name at the front brings the size to 32,000,001 and makes the two recordings
        // differ in content. The rest is zeros and not real audio, which is enough because
        // admission accepts such a recording when the size fits.
        copy["audio"] = stored(std::string(name) + std::string(32'000'001 - 6, '\0'), "audio", "a.wav");
        large.push_back(copy);
    }
    // Every case gets its own key, so none can be answered as a repeat of, or a conflict with, an
    // earlier one.
    int k = 0;
    for (const auto& c : cases) {
        const auto reply = create(request("m11-edge-" + std::to_string(k++), c.corpus));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // An empty code marks the accepted case, which has no error detail to compare.
        if (!c.code.empty()) EXPECT_EQ(local_service_test::detail(reply), c.code);
    }
    const auto budget = create(request("m11-edge-large", large));
    EXPECT_EQ(budget.status, 413) << budget.body;
    EXPECT_EQ(local_service_test::detail(budget), "m11_input_budget");
    Json within = large;
    // Dropping the second recording leaves 32,000,001 bytes of audio, which fits, so the refusal
    // above came from the sum and not from either recording alone.
    within.erase(1);
    EXPECT_EQ(create(request("m11-edge-within", within)).status, 201);
    // The same key: the same job; another beam under it: a conflict.
    const auto first = create(request("m11-key-same", Json::array({one})));
    ASSERT_EQ(first.status, 201);
    EXPECT_EQ(Json::parse(create(request("m11-key-same", Json::array({one}))).body)["id"], Json::parse(first.body)["id"]);
    const auto conflict = create(request("m11-key-same", Json::array({one}), 200));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(local_service_test::detail(conflict), "idempotency_conflict");
    Json unknown = request("m11-unknown", Json::array({one}));
    unknown["model_id"] = "model-000000000000-00000000";
    EXPECT_EQ(local_service_test::detail(create(unknown)), "m11_component_not_registered");
}

// Installs the aligner from a packed archive instead of checking the bundled copy. Two jobs are
// created first, so the test also shows that a successful import releases waiting jobs and that
// one with a changed input fails without stopping the other.
TEST_F(M11Route, ThePackedDtwAlignerImportsUnderItsOwnIdentityAndRunsWaitingJobs) {
    const auto created = create(request("m11-import-wait", Json::array({item("a.wav", "the lazy dog")})));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(Json::parse(created.body)["waiting_reason"], "m11_waiting_verified_node");
    // A second waiting job whose stored recording changes on disk before it runs.
    const Json altered = item("b.wav", "good morning");
    const auto changed = create(request("m11-import-changed", Json::array({altered})));
    ASSERT_EQ(changed.status, 201) << changed.body;
    {
        // Opened for both reading and writing so that the file is not truncated: one byte changes
        // and the length stays the same. The enclosing block closes the stream, so the change is
        // on disk before the import can release the job.
        std::fstream asset(root_ / (altered["audio"]["asset_id"].get<std::string>() + ".bin"),
                           std::ios::binary | std::ios::in | std::ios::out);
        ASSERT_TRUE(asset.is_open());
        asset.seekp(100);
        asset.put('\x7f');
    }

    const fs::path packed = database_.folder() / "packed";
    const fs::path component = bundle_ / "component";
    // The packer's standard output is redirected to a file, and that output is the hash the import
    // must be given as trusted.
    ASSERT_EQ(shell("python3 " ZAV_DTW_TOOLS "/pack.py " + component.string() + " " + packed.string() + " > " +
                    (database_.folder() / "trusted.txt").string()),
              0);
    std::string trusted = file_text(database_.folder() / "trusted.txt");
    // Cuts the trailing newline so that the hash compares exactly. If the output held nothing
    // else, the search finds no position, adding 1 wraps to 0, and the string becomes empty.
    trusted.erase(trusted.find_last_not_of("\n") + 1);
    // The archive is found by its extension, so the test does not depend on the name the packer
    // gives it.
    fs::path archive;
    for (const auto& entry : fs::directory_iterator(packed))
        if (entry.path().extension() == ".zip") archive = entry.path();
    const Json manifest = Json::parse(file_text(packed / "component-manifest.json"));
    EXPECT_EQ(manifest["zav_dtw_aligner_version"], "1.0.0");
    EXPECT_FALSE(manifest.contains("mfa_version"));

    // A traversal name in an archive whose manifest lists it.
    const fs::path evil = database_.folder() / "evil";
    fs::create_directories(evil);
    ASSERT_EQ(shell("cd " + evil.string() + " && python3 -c \"import zipfile; z = zipfile.ZipFile('a.zip', 'w'); "
                    "z.writestr('../x', 'x'); z.close()\""),
              0);
    // Starts from the genuine manifest and adjusts the file list, sizes and hash to match the
    // small archive. With everything else consistent, the path is what remains to be refused, and
    // no earlier mismatch can hide that check.
    Json evil_manifest = manifest;
    evil_manifest["files"] = Json::array({{{"path", "../x"}, {"bytes", 1}, {"sha256", zav_worker::sha256_hex("x")}}});
    evil_manifest["installed_bytes"] = 1;
    evil_manifest["download_bytes"] = fs::file_size(evil / "a.zip");
    evil_manifest["sha256"] = mfa::digest(evil / "a.zip");
    // Must be written before the table below takes its digest, so that this manifest passes the
    // trust check and the import gets as far as the path.
    mfa::atomic_json(evil / "manifest.json", evil_manifest);

    const Json base{{"action", "import"}, {"model", (component / "models" / "zav_dtw_english.zip").string()},
                    {"dictionary", (component / "models" / "zav_dtw_english.dict").string()}};
    const auto import = [&](const fs::path& zip, const fs::path& manifest_file, const std::string& digest) {
        Json body = base;
        body["archive"] = zip.string();
        body["manifest"] = manifest_file.string();
        body["trusted_manifest_sha256"] = digest;
        return post("/api/v1/jobs/m11/component", body.dump(), "application/json");
    };
    // The first case pairs the genuine archive and manifest with a wrong trusted hash; the second
    // gives the correct hash for a manifest that lists an unsafe path.
    const struct {
        fs::path zip, manifest;
        std::string digest, code;
    } refused[] = {
        {archive, packed / "component-manifest.json", std::string(64, '0'), "m11_manifest_hash_mismatch"},
        {evil / "a.zip", evil / "manifest.json", mfa::digest(evil / "manifest.json"), "m11_unsafe_path"},
    };
    for (const auto& r : refused) {
        const auto reply = import(r.zip, r.manifest, r.digest);
        EXPECT_EQ(reply.status, 422) << reply.body;
        EXPECT_EQ(local_service_test::detail(reply), r.code);
    }
    // Neither refusal may make a runtime available, so both waiting jobs are still held when the
    // real import starts.
    EXPECT_EQ(Json::parse(get("/api/v1/jobs/m11/catalog").body)["execution_available"], false);

    const auto imported = import(archive, packed / "component-manifest.json", trusted);
    ASSERT_EQ(imported.status, 200) << imported.body;
    const std::string runtime_id = Json::parse(imported.body)["runtime_id"];
    EXPECT_TRUE(runtime_id.starts_with("zavdtw100-")) << runtime_id;
    const Json catalogue = Json::parse(get("/api/v1/jobs/m11/catalog").body);
    EXPECT_EQ(catalogue["execution_available"], true);
    EXPECT_EQ(catalogue["component_status"]["stage"], "complete");  // the page followed it through "checking"
    // The catalogue may list other runtimes too, so the entry is looked up by id. The flag turns a
    // missing entry into a failure, where the loop alone would pass without checking anything.
    bool listed = false;
    for (const Json& r : catalogue["runtimes"]) {
        if (r["id"] != runtime_id) continue;
        listed = true;
        EXPECT_EQ(r["source"], manifest["source"]);
        EXPECT_EQ(r["archive_sha256"], manifest["sha256"]);
        EXPECT_FALSE(r.contains("path"));  // the catalogue names no host path
    }
    EXPECT_TRUE(listed) << catalogue.dump();
    // Exactly one version folder must exist, which also shows that the two refused imports left
    // none behind.
    std::vector<std::string> versions;
    for (const auto& entry : fs::directory_iterator(user_root_ / "versions")) versions.push_back(entry.path().filename());
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_TRUE(versions[0].starts_with("zavdtw100-")) << versions[0];
    EXPECT_EQ(finished(Json::parse(created.body)["id"])["state"], "succeeded");
    // Both jobs became runnable through the same import; only the one whose recording was altered
    // fails.
    const Json failed = finished(Json::parse(changed.body)["id"]);
    EXPECT_EQ(failed["state"], "failed");
    // The input store notices the change (its file identity) before the copy
    // could hash the altered bytes.
    EXPECT_EQ(failed["error_code"], "input_unavailable") << failed.dump();
    // A failed job may have no manifest or one without files. The null test comes first because a
    // null value cannot be indexed by name here.
    EXPECT_TRUE(failed["result_manifest"].is_null() || failed["result_manifest"]["files"].empty()) << failed.dump();
}

}  // namespace
