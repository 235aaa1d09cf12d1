// Klatt synthesis jobs as the desktop runs them: the runtime validated by
// the program's own command, the parameter file (and a recording) copied
// into the local store, the job created on /api/v1/jobs/m06/create and
// computed by the real worker in the bounded m06 child, its files read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "local_service/service_fixture.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/store.h"
#include "support/proc_files.h"

namespace {

namespace fs = std::filesystem;
namespace klatt = phonetic_core::synthesis::klatt;
using local_service_test::ScopedVariables;
using test_support::http_request;
using test_support::HttpReply;
using zav_worker::Json;

class M06Route : public local_service_test::RunningLocalService {
protected:
    void SetUp() override { start_validated_service(); }

    HttpReply get(const std::string& target) { return http_request(port_, "GET", target, guarded(false)); }
    HttpReply post(const std::string& target, const std::string& body, const std::string& type) {
        return http_request(port_, "POST", target, guarded(true, type), body);
    }
    Json stored(const std::string& bytes, const std::string& role, const std::string& name) {
        const auto reply = post("/api/v1/jobs/local-inputs?role=" + role + "&name=" + name, bytes,
                                "application/octet-stream");
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Json answer = Json::parse(reply.body);
        return Json{{"asset_id", answer["asset_id"]}, {"sha256", answer["sha256"]}};
    }
    Json finished(const std::string& id) {
        Json view;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            view = Json::parse(get("/api/v1/jobs/" + id).body);
            if (view["state"] != "queued" && view["state"] != "running" && view["state"] != "cancel_requested") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return view;
    }
    std::string result(const std::string& id) {
        constexpr std::size_t RANGE = 262'144;
        std::string out;
        for (;;) {
            const auto piece = get("/api/v1/jobs/local-results/" + id + "?offset=" + std::to_string(out.size()) +
                                   "&size=" + std::to_string(RANGE));
            EXPECT_EQ(piece.status, 200) << piece.body;
            if (piece.status != 200) return out;
            out += piece.body;
            if (piece.body.size() < RANGE) return out;
        }
    }
    HttpReply create_reply(const Json& parameters, const std::string& key, const std::string& action,
                           const Json& audio = nullptr) {
        const Json request{{"project_id", zav_worker::LOCAL_PROJECT},
                           {"idempotency_key", key},
                           {"action", action},
                           {"parameters", parameters},
                           {"audio", audio}};
        return post("/api/v1/jobs/m06/create", request.dump(), "application/json");
    }
    Json run(const Json& parameters, const std::string& key, const std::string& action, const Json& audio = nullptr) {
        const auto created = create_reply(parameters, key, action, audio);
        EXPECT_EQ(created.status, 201) << created.body;
        return finished(Json::parse(created.body)["id"]);
    }
    std::map<std::string, std::string> files_of(const Json& view) {
        std::map<std::string, std::string> files;
        for (const Json& f : view["result_manifest"]["files"]) files[f["name"]] = result(f["id"]);
        return files;
    }

    // Whether a Klatt child ("--zav-worker" entry "m06") is running.
    static bool child_running() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string line = test_support::process_file_text(entry.path() / "cmdline");
            if (line.find(std::string("\0m06\0", 5)) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(M06Route, SynthesizeGenerateAndExtractThroughTheWorker) {
    const Json caps = Json::parse(get("/api/v1/capabilities").body);
    ASSERT_NE(std::find(caps["task_operations"].begin(), caps["task_operations"].end(), "speech_synthesis"),
              caps["task_operations"].end())
        << caps.dump();
    EXPECT_NE(std::find(caps["algorithms"].begin(), caps["algorithms"].end(), "M06"), caps["algorithms"].end());

    // The default configuration as CSV: 2 s at 16 kHz.
    const std::string csv = klatt::export_parameters(klatt::defaults());
    const Json table = stored(csv, "table", "parameters.csv");
    const Json synthesized = run(table, "m06-synthesize-1", "synthesize");
    ASSERT_EQ(synthesized["state"], "succeeded") << synthesized.dump();
    EXPECT_EQ(synthesized["result_manifest"]["kind"], "managed_m06_files");
    std::vector<std::string> names;
    for (const Json& f : synthesized["result_manifest"]["files"]) names.push_back(f["name"]);
    // (The local store lists a job's files in the order of their ids.)
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"m06.zav.json", "parameters.csv", "synthesis.wav"}));
    auto files = files_of(synthesized);
    const std::string wav = files["synthesis.wav"];
    const auto audio =
        zav_worker::io::decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
    EXPECT_EQ(audio.frames(), 32000u);
    EXPECT_EQ(audio.sample_rate_hz(), 16000);
    EXPECT_EQ(audio.samples().type(), phonetic_core::models::SampleType::int16);
    double peak = 0;
    for (double v : audio.scientific_mono()) peak = std::max(peak, std::abs(v));
    EXPECT_LE(peak, 0.951);
    const Json metadata = Json::parse(files["m06.zav.json"]);
    EXPECT_EQ(metadata["sample_count"], 32000);
    EXPECT_EQ(klatt::import_parameters(files["parameters.csv"]), klatt::validate(klatt::defaults()));

    // Generate "a i" over 1.0 s with smoothing 1: two files, F1 as the vowels say.
    klatt::Json config = klatt::defaults();
    config["duration"] = 1.0;
    config["sequence"] = "a i";
    config["smooth"] = 1;
    for (auto& [name, curve] : config["curves"].items()) curve["points"][1][0] = 1.0;
    const Json generated = run(stored(klatt::export_parameters(config), "table", "ai.csv"), "m06-generate-1", "generate");
    ASSERT_EQ(generated["state"], "succeeded") << generated.dump();
    files = files_of(generated);
    ASSERT_EQ(files.size(), 2u);
    const klatt::Json back = klatt::import_parameters(files["parameters.csv"]);
    EXPECT_EQ(back["curves"]["F1"]["points"].size(), 101u);
    EXPECT_EQ(back["curves"]["F1"]["points"][34][1], 730.0);
    EXPECT_EQ(back["curves"]["F1"]["points"][66][1], 270.0);

    // Extract from the synthesized recording.
    const Json recording = stored(wav, "audio", "synthesis.wav");
    const Json extracted = run(table, "m06-extract-1", "extract", recording);
    ASSERT_EQ(extracted["state"], "succeeded") << extracted.dump();
    files = files_of(extracted);
    const klatt::Json measured = klatt::import_parameters(files["parameters.csv"]);
    EXPECT_EQ(measured["curves"]["F0"]["points"].size(), 201u);
    EXPECT_NEAR(measured["curves"]["F0"]["points"][100][1].get<double>(), 120.0, 3.0);

    // The same key answers the same job; another action under it is a conflict.
    EXPECT_EQ(Json::parse(create_reply(table, "m06-synthesize-1", "synthesize").body)["id"], synthesized["id"]);
    EXPECT_EQ(create_reply(table, "m06-synthesize-1", "generate").status, 409);
}

TEST_F(M06Route, RefusalsAndFailuresKeepTheirCodes) {
    const Json table = stored(klatt::export_parameters(klatt::defaults()), "table", "p.csv");
    // Audio exactly with extraction.
    const auto no_audio = create_reply(table, "m06-refuse-1", "extract");
    EXPECT_EQ(no_audio.status, 422);
    // (The boundary answers every request-model refusal as invalid_request.)
    EXPECT_EQ(local_service_test::detail(no_audio), "invalid_request") << no_audio.body;
    EXPECT_EQ(create_reply(table, "m06-refuse-2", "synthesize", table).status, 422);

    klatt::Json long_one = klatt::defaults();
    long_one["duration"] = 10.0;
    long_one["sample_rate"] = 48001;
    for (auto& [name, curve] : long_one["curves"].items()) curve["points"][1][0] = 10.0;
    struct Case {
        const char* name;
        std::string parameters;
        std::string action;
        std::string code;
    };
    klatt::Json reaper = klatt::defaults();
    reaper["f0_method"] = "reaper";
    klatt::Json bad_ipa = klatt::defaults();
    bad_ipa["sequence"] = "+a";
    const std::vector<Case> cases{
        {"budget", klatt::export_parameters(long_one), "synthesize", "m06_admission_budget"},
        {"csv header", "parameter,time,value,global\r\n", "generate", "execution_failed"},
        {"ipa", klatt::export_parameters(bad_ipa), "generate", "m06_invalid_ipa"},
        {"legacy", "{\"schema_version\": \"m06/1\"}", "generate", "execution_failed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const Json view = run(stored(c.parameters, "table", "p.csv"), "m06-case-" + std::to_string(++n), c.action);
        EXPECT_EQ(view["state"], "failed") << c.name;
        EXPECT_EQ(view["error_code"], c.code) << c.name << " " << view.dump();
        EXPECT_TRUE(view["result_manifest"].is_null()) << c.name;
    }
    // REAPER asked for without a registered program.
    const auto bytes = zav_worker::io::encode_wav(phonetic_core::models::AudioInput(
        phonetic_core::models::SampleArray::mono(std::vector<std::int16_t>(16000, 100)), 16000));
    const Json recording = stored(std::string(bytes.begin(), bytes.end()), "audio", "r.wav");
    const Json unavailable = run(stored(klatt::export_parameters(reaper), "table", "r.csv"), "m06-reaper-1", "extract", recording);
    EXPECT_EQ(unavailable["error_code"], "m06_reaper_unavailable") << unavailable.dump();
}

// The worker runs one job at a time: a long synthesis holds the queue while
// a waiting job's stored parameter file is replaced (the job fails with
// m06_input_changed, publishing nothing); a cancel while the child computes
// publishes nothing; and each retry of the cancelled job draws its own seed.
TEST_F(M06Route, AReplacedInputACancelAndRetriesWithNewSeeds) {
    klatt::Json long_one = klatt::defaults();
    long_one["duration"] = 10.0;
    long_one["sample_rate"] = 48000;
    long_one["curves"]["AH"]["override"] = 40.0;  // noise: the seed shows in the sound
    for (auto& item : long_one["curves"].items()) item.value()["points"][1][0] = 10.0;
    const Json big = stored(klatt::export_parameters(long_one), "table", "long.csv");
    std::string original = klatt::export_parameters(klatt::defaults());
    const Json table = stored(original, "table", "short.csv");
    const auto busy = create_reply(big, "m06-busy-1", "synthesize");
    ASSERT_EQ(busy.status, 201) << busy.body;
    const auto waiting = create_reply(table, "m06-waiting-1", "synthesize");
    ASSERT_EQ(waiting.status, 201) << waiting.body;
    // Same length, another digest.
    const std::size_t at = original.find("0.0");
    ASSERT_NE(at, std::string::npos);
    original[at] = '1';
    {
        std::ofstream out(root_ / (table["asset_id"].get<std::string>() + ".bin"), std::ios::binary | std::ios::trunc);
        out << original;
    }
    const Json busy_view = finished(Json::parse(busy.body)["id"]);
    const Json changed = finished(Json::parse(waiting.body)["id"]);
    ASSERT_EQ(busy_view["state"], "succeeded") << "the queue was not held: " << busy_view.dump();
    EXPECT_EQ(changed["state"], "failed") << changed.dump();
    EXPECT_EQ(changed["error_code"], "m06_input_changed");
    EXPECT_TRUE(changed["result_manifest"].is_null());

    // A cancel while the child computes: cancelled, nothing published.
    const auto second = create_reply(big, "m06-cancel-1", "synthesize");
    ASSERT_EQ(second.status, 201) << second.body;
    const std::string id = Json::parse(second.body)["id"];
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        seen = child_running();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(seen) << "no synthesis child ran";
    const auto cancel = post("/api/v1/jobs/" + id + "/cancel", "{}", "application/json");
    EXPECT_EQ(cancel.status, 200) << cancel.body;
    const Json cancelled = finished(id);
    EXPECT_EQ(cancelled["state"], "cancelled") << cancelled.dump();
    EXPECT_TRUE(cancelled["result_manifest"].is_null()) << cancelled.dump();

    // Two retries of the cancelled job: each succeeds with a seed of its own,
    // and the noise differs with it.
    std::vector<Json> metadata;
    std::vector<std::string> sounds;
    for (const char* key : {"m06-retry-1", "m06-retry-2"}) {
        const auto retried = post("/api/v1/jobs/" + id + "/retry", Json{{"idempotency_key", key}}.dump(), "application/json");
        ASSERT_EQ(retried.status, 201) << retried.body;
        const Json view = finished(Json::parse(retried.body)["id"]);
        ASSERT_EQ(view["state"], "succeeded") << view.dump();
        EXPECT_EQ(view["retry_of"], id);
        auto files = files_of(view);
        metadata.push_back(Json::parse(files["m06.zav.json"]));
        sounds.push_back(files["synthesis.wav"]);
    }
    EXPECT_EQ(metadata[0]["action"], "synthesize");
    EXPECT_NE(metadata[0]["seed"], metadata[1]["seed"]);
    EXPECT_EQ(sounds[0].size(), sounds[1].size());
    EXPECT_NE(sounds[0], sounds[1]);
}

// The build's own REAPER program, registered by the validation, gives the
// extraction its F0: the job succeeds, its F0 follows the recording's, and
// the metadata names the native tracker and the registered program's digest.
class M06ReaperRoute : public M06Route {
protected:
    void SetUp() override {
        program_path_ = (fs::path(test_support::zav_binary()).parent_path() / "zav-reaper").string();
        ASSERT_TRUE(fs::is_regular_file(program_path_)) << program_path_;
        start_validated_service(program_path_);
    }
    std::string program_path_;
};

TEST_F(M06ReaperRoute, ExtractsWithTheRegisteredReaperProgram) {
    // A 1.2 s vowel at 130 Hz (22.05 kHz: the program gets it at 16 kHz).
    klatt::Json vowel = klatt::defaults();
    vowel["duration"] = 1.2;
    vowel["sample_rate"] = 22050;
    for (auto& [name, curve] : vowel["curves"].items()) curve["points"][1][0] = 1.2;
    vowel["curves"]["F0"]["points"] = klatt::Json::array({klatt::Json::array({0.0, 130.0}), klatt::Json::array({1.2, 130.0})});
    klatt::KlattRandom rng(4);
    const std::vector<double> audio = klatt::synthesize(vowel, rng);
    const auto bytes = zav_worker::io::encode_wav(
        phonetic_core::models::AudioInput(phonetic_core::models::SampleArray::mono(audio), 22050));
    const Json recording = stored(std::string(bytes.begin(), bytes.end()), "audio", "vowel.wav");

    klatt::Json config = klatt::defaults();
    config["f0_method"] = "reaper";
    const Json view = run(stored(klatt::export_parameters(config), "table", "reaper.csv"), "m06-reaper-ok", "extract",
                          recording);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    auto files = files_of(view);
    const klatt::Json measured = klatt::import_parameters(files["parameters.csv"]);
    EXPECT_EQ(measured["f0_method"], "reaper");
    const auto& f0 = measured["curves"]["F0"]["points"];
    ASSERT_EQ(f0.size(), 121u);
    int near = 0;
    for (std::size_t i = 20; i <= 100; ++i) near += std::abs(f0[i][1].get<double>() - 130.0) < 3.0 ? 1 : 0;
    EXPECT_GE(near, 75) << f0.dump();
    const Json metadata = Json::parse(files["m06.zav.json"]);
    EXPECT_EQ(metadata["diagnostics"]["actual_f0_backend"], "native_reaper") << metadata.dump();
    std::ifstream program(program_path_, std::ios::binary);
    const std::string program_bytes((std::istreambuf_iterator<char>(program)), {});
    EXPECT_EQ(metadata["diagnostics"]["reaper_binary_sha256"], zav_worker::sha256_hex(program_bytes));
    EXPECT_NE(std::find(metadata["source_ids"].begin(), metadata["source_ids"].end(), "SRC-REAPER"),
              metadata["source_ids"].end());
}

}  // namespace
