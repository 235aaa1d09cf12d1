// Lip video analysis as the desktop runs it: the runtime validated by the
// program's own command, a rendered speaker video uploaded to the local
// service in Base64 blocks, the job admitted on /api/v1/jobs/m05/create and
// analysed by the real worker in the bounded lip child, its files read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/lip.h"
#include "zav_worker/m05_executor.h"
#include "zav_worker/store.h"

namespace {

namespace fs = std::filesystem;
using local_service_test::ScopedVariables;
using test_support::http_request;
using test_support::HttpReply;
using zav_worker::Json;

constexpr std::size_t BLOCK = 262'144;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class M05Route : public local_service_test::RunningLocalService {
protected:
    void SetUp() override {
        const fs::path runtime = database_.folder() / "runtime";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        const fs::path validated = database_.folder() / "validated";
        variables_.emplace(std::vector<std::pair<std::string, std::string>>{
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"ZAV_LINUX_RUNTIME_PROFILE", (validated / "profile.json").string()},
            {"ZAV_LINUX_VALIDATION_RECEIPT", (validated / "receipt.json").string()},
            // The drawn speaker is tracked by the stand-in: no face-mesh tracker here.
            {"ZAV_FACE_MESH", (database_.folder() / "no-face-mesh").string()}});
        test_support::RunningProgram validation(
            {test_support::zav_binary(), "--validate-linux-runtime", validated.string()});
        ASSERT_EQ(validation.exit_within(180.0), 0) << validation.errors();
        start_service();
    }
    void TearDown() override {
        RunningLocalService::TearDown();
        variables_.reset();
    }

    HttpReply get(const std::string& target) { return http_request(port_, "GET", target, guarded(false)); }
    HttpReply send(const std::string& method, const std::string& target, const std::string& body = "") {
        return http_request(port_, method, "/api/v1/jobs" + target, guarded(true, body.empty() ? "" : "application/json"),
                            body);
    }

    // The test speaker: `seconds` at 30 fps, 640 x 480, lossless all-intra
    // H.264 (so that it takes more than one upload block) with AAC sound
    // starting `audio_start` s after the picture, its loudness following the
    // mouth 0.1 s later.
    std::string speaker_video(double seconds, double audio_start) {
        const fs::path dir = database_.folder() / "video";
        fs::create_directories(dir);
        const fs::path wav = dir / "speaker.wav";
        const fs::path out = dir / "speaker.mp4";
        std::ostringstream cmd;
        cmd << ZAV_LIP_FACE_RENDER << " --width 640 --height 480 --fps 30 --seconds " << seconds << " --wav " << wav
            << " --rate 48000 --audio-start " << audio_start << " --delay 0.1"
            << " | ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt rgb24 -s 640x480 -r 30 -i -"
            << " -itsoffset " << audio_start << " -i " << wav
            << " -c:a aac -movie_timescale 48000 -c:v libx264 -pix_fmt yuv420p -qp 0 -g 1 " << out;
        EXPECT_EQ(std::system(cmd.str().c_str()), 0);
        return read_file(out);
    }

    // Uploads `bytes` as `name` in full blocks; answers {asset_id, sha256}.
    Json uploaded(const std::string& bytes, const std::string& name) {
        const auto begun = send("POST", "/m05/uploads", Json{{"name", name}, {"size", bytes.size()}}.dump());
        EXPECT_EQ(begun.status, 201) << begun.body;
        const std::string id = Json::parse(begun.body)["id"];
        for (std::size_t at = 0; at < bytes.size(); at += BLOCK) {
            const std::string piece = bytes.substr(at, BLOCK);
            const std::string text = zav_worker::io::base64_encode(
                std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
            const auto written = send("PUT", "/m05/uploads/" + id, Json{{"offset", at}, {"base64", text}}.dump());
            EXPECT_EQ(written.status, 200) << written.body;
            EXPECT_EQ(Json::parse(written.body)["size"], at + piece.size());
        }
        const auto done = send("POST", "/m05/uploads/" + id + "/finalize");
        EXPECT_EQ(done.status, 200) << done.body;
        const Json answer = Json::parse(done.body);
        return Json{{"asset_id", answer["asset_id"]}, {"sha256", answer["sha256"]}};
    }

    Json request(const Json& video, const std::string& key, const Json& config = Json::object()) {
        return Json{{"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", key}, {"video", video},
                    {"config", config}};
    }

    Json finished(const std::string& id) {
        Json view;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < deadline) {
            view = Json::parse(get("/api/v1/jobs/" + id).body);
            if (view["state"] != "queued" && view["state"] != "running" && view["state"] != "cancel_requested") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return view;
    }
    std::string result(const std::string& id) {
        std::string out;
        for (;;) {
            const auto piece = get("/api/v1/jobs/local-results/" + id + "?offset=" + std::to_string(out.size()) +
                                   "&size=" + std::to_string(BLOCK));
            EXPECT_EQ(piece.status, 200) << piece.body;
            if (piece.status != 200) return out;
            out += piece.body;
            if (piece.body.size() < BLOCK) return out;
        }
    }
    std::map<std::string, std::string> files_of(const Json& view) {
        std::map<std::string, std::string> files;
        for (const Json& f : view["result_manifest"]["files"]) files[f["name"]] = result(f["id"]);
        return files;
    }
    // The attempt folders of a job.
    std::vector<fs::path> attempts(const std::string& job_id) {
        std::vector<fs::path> out;
        const fs::path parent = root_ / zav_worker::m05_executor::ATTEMPTS_FOLDER;
        if (!fs::exists(parent)) return out;
        for (const auto& entry : fs::directory_iterator(parent)) {
            if (entry.path().filename().string().starts_with(job_id)) out.push_back(entry.path());
        }
        return out;
    }

    std::optional<ScopedVariables> variables_;
};

TEST_F(M05Route, UploadedVideoIsAnalysedByTheWorkerAndRepeated) {
    const Json caps = Json::parse(get("/api/v1/capabilities").body);
    EXPECT_NE(std::find(caps["task_operations"].begin(), caps["task_operations"].end(), "lip_analysis"),
              caps["task_operations"].end())
        << caps.dump();
    const auto catalog = get("/api/v1/jobs/m05/catalog");
    ASSERT_EQ(catalog.status, 200);
    EXPECT_EQ(nlohmann::json::parse(catalog.body),
              nlohmann::json::parse(R"({"schema_version":"m05/1","available":true,"backend":"zav-synthetic-face/1",)"
                                    R"("reason":null,"remote_available":false,"input_bytes":128000000,)"
                                    R"("output_bytes":512000000,"process_bytes":2147483648})"));

    const std::string bytes = speaker_video(3.0, 0.5);
    ASSERT_GT(bytes.size(), BLOCK) << "the video should take more than one block";
    const Json video = uploaded(bytes, "说话人.mp4");
    const Json config{{"filter_enabled", false}};
    const auto created = send("POST", "/m05/create", request(video, "lip-run-0001", config).dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string job_id = Json::parse(created.body)["id"];
    // The same body again answers the same job; another offset under the key is a conflict.
    EXPECT_EQ(Json::parse(send("POST", "/m05/create", request(video, "lip-run-0001", config).dump()).body)["id"],
              job_id);
    const auto conflict =
        send("POST", "/m05/create",
             request(video, "lip-run-0001", {{"filter_enabled", false}, {"offset", 0.25}}).dump());
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(local_service_test::detail(conflict), "idempotency_conflict");

    const Json view = finished(job_id);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    EXPECT_EQ(view["result_manifest"]["kind"], "managed_m05_files");
    auto files = files_of(view);
    std::vector<std::string> names;
    for (const auto& [name, content] : files) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"audio-timing.jsonl", "audio_recording.lip.json", "audio_recording.wav",
                                               "frames.jsonl", "legacy-compatibility.csv", "manifest.json",
                                               "measurements.csv", "preview.json", "resources.json"}));
    const Json manifest = Json::parse(files["manifest.json"]);
    EXPECT_EQ(manifest["input_name"], "说话人.mp4");
    EXPECT_EQ(manifest["input_asset"]["sha256"], video["sha256"]);
    EXPECT_EQ(manifest["timing"]["decoded_frames"], 90);
    EXPECT_EQ(manifest["validity"]["detected"], 90);
    EXPECT_EQ(manifest["backend"], "zav-synthetic-face/1");
    // Unfiltered, the suggested offset is the renderer's 0.1 s.
    EXPECT_NEAR(manifest["offset_suggestion"]["offset_seconds"].get<double>(), 0.1, 0.005) << manifest["offset_suggestion"];
    const Json resources = Json::parse(files["resources.json"]);
    EXPECT_EQ(resources["process_budget_bytes"], 2'147'483'648LL);
    EXPECT_GT(resources["temp_peak_sampled_bytes"].get<std::int64_t>(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(resources["group_cleaned"], true);
    // 90 frame lines, and a table line per frame after its header.
    EXPECT_EQ(std::count(files["frames.jsonl"].begin(), files["frames.jsonl"].end(), '\n'), 90);
    EXPECT_EQ(std::count(files["measurements.csv"].begin(), files["measurements.csv"].end(), '\n'), 91);
    // The job's events follow the child's frames.
    const Json events = Json::parse(get("/api/v1/jobs/" + job_id + "/events").body);
    bool frames_seen = false;
    for (const Json& e : events["events"]) {
        if (e["code"].is_string() && e["code"].get<std::string>().starts_with("m05_frames_")) frames_seen = true;
    }
    EXPECT_TRUE(frames_seen) << events.dump();

    // The attempt folder keeps the record of the run but not the video copy.
    const auto folders = attempts(job_id);
    ASSERT_EQ(folders.size(), 1U);
    EXPECT_TRUE(fs::exists(folders[0] / "request.json"));
    EXPECT_TRUE(fs::exists(folders[0] / "response.json"));
    EXPECT_TRUE(fs::exists(folders[0] / "results" / "frames.jsonl"));
    EXPECT_FALSE(fs::exists(folders[0] / "input.mp4"));
    EXPECT_FALSE(fs::exists(folders[0] / "failure.json"));

    // Repeated with the filter on: a new job on the same video.
    const auto again = send("POST", "/m05/" + job_id + "/repeat", Json{{"filter_enabled", true}, {"cutoff_hz", 10.0}}.dump());
    ASSERT_EQ(again.status, 201) << again.body;
    const Json repeated = finished(Json::parse(again.body)["id"]);
    ASSERT_EQ(repeated["state"], "succeeded") << repeated.dump();
    EXPECT_NE(repeated["id"], job_id);
    EXPECT_EQ(Json::parse(files_of(repeated)["manifest.json"])["config"]["cutoff_hz"], 10.0);
    // Repeated with an animation: the frame rows drawn as a GIF, listed
    // before the manifest and described in it.
    const auto animated = send("POST", "/m05/" + job_id + "/repeat",
                               Json{{"filter_enabled", false}, {"animation", "gif"}, {"quality", "small"}}.dump());
    ASSERT_EQ(animated.status, 201) << animated.body;
    const Json drawn = finished(Json::parse(animated.body)["id"]);
    ASSERT_EQ(drawn["state"], "succeeded") << drawn.dump();
    auto drawn_files = files_of(drawn);
    ASSERT_TRUE(drawn_files.count("lip-animation.gif")) << drawn.dump();
    EXPECT_EQ(drawn_files["lip-animation.gif"].substr(0, 6), "GIF89a");
    const Json drawn_manifest = Json::parse(drawn_files["manifest.json"]);
    EXPECT_EQ(drawn_manifest["files"].back()["name"], "lip-animation.gif");
    EXPECT_TRUE(drawn_manifest["animation"].is_object()) << drawn_manifest.dump();
    EXPECT_EQ(send("POST", "/m05/" + job_id + "/repeat", Json{{"animation", "webm"}}.dump()).status, 422);
    EXPECT_EQ(send("POST", "/m05/create", request(video, "lip-run-0003", {{"cutoff_hz", 0.5}}).dump()).status, 422);
    // Only succeeded lip jobs repeat.
    EXPECT_EQ(send("POST", "/m05/" + zav_worker::random_uuid() + "/repeat", "{}").status, 404);
}

TEST_F(M05Route, AFileWithoutVideoFailsWithItsRecordAndNothingPublished) {
    const std::string noise(300'000, '\x5a');
    const Json video = uploaded(noise, "noise.mkv");
    const auto created = send("POST", "/m05/create", request(video, "lip-noise-0001").dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string job_id = Json::parse(created.body)["id"];
    const Json view = finished(job_id);
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["error_code"], "m05_execution_failed");
    EXPECT_TRUE(view["result_manifest"].is_null());
    const auto folders = attempts(job_id);
    ASSERT_EQ(folders.size(), 1U);
    // The record is written once the failure is recorded in the store, so
    // it may follow the job's failed state by a moment.
    const fs::path record = folders[0] / "failure.json";
    for (int wait = 0; wait < 200 && !fs::exists(record); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const Json failure = Json::parse(read_file(record));
    EXPECT_EQ(failure["error"], "m05_execution_failed");
    EXPECT_EQ(failure["partial_outputs_retained"], true);
    // The copy stays beside the record of a failed run.
    EXPECT_TRUE(fs::exists(folders[0] / "input.mkv"));

    // Upload refusals over HTTP.
    const auto bad_name = send("POST", "/m05/uploads", Json{{"name", "clip.mpg"}, {"size", 10}}.dump());
    EXPECT_EQ(bad_name.status, 422);
    EXPECT_EQ(local_service_test::detail(bad_name), "m05_invalid_video");
    const auto begun = send("POST", "/m05/uploads", Json{{"name", "clip.mp4"}, {"size", 10}}.dump());
    ASSERT_EQ(begun.status, 201);
    const std::string id = Json::parse(begun.body)["id"];
    const auto early = send("POST", "/m05/uploads/" + id + "/finalize");
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(local_service_test::detail(early), "m05_upload_incomplete");
    EXPECT_EQ(send("POST", "/m05/uploads/" + id + "/abort").status, 200);
}

}  // namespace

namespace {

std::string le32(std::uint32_t v) {
    std::string out;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
    return out;
}

// The two-file framing of a legacy lip conversion: sizes, file, companion.
std::string framed(const std::string& lip, const std::string& companion = "") {
    return le32(static_cast<std::uint32_t>(lip.size())) + le32(static_cast<std::uint32_t>(companion.size())) + lip +
           companion;
}

TEST_F(M05Route, ALegacyLipFileIsConvertedByTheRunningServiceInItsBoundedChild) {
    const fs::path fixtures = fs::path(ZAV_TESTS_DIR) / "legacy_pickle" / "fixtures";
    const std::string record = read_file(fixtures / "record_p4.pkl");
    const std::string companion = read_file(fixtures / "companion.pkl");
    ASSERT_FALSE(record.empty());
    const auto convert = [&](const std::string& body) {
        return http_request(port_, "POST", "/api/v1/jobs/local-lip-conversion",
                            guarded(true, "application/octet-stream"), body, 60.0);
    };
    const auto converted = convert(framed(record, companion));
    ASSERT_EQ(converted.status, 200) << converted.body;
    EXPECT_EQ(converted.body, zav_worker::io::convert_local_legacy_lip(zav_worker::io::as_bytes(record), {},
                                                                       zav_worker::io::as_bytes(companion)));
    // A pickle naming a foreign global is refused without running it; a body
    // over the bound is refused before it is read.
    const auto hostile = convert(framed(read_file(fixtures / "os_system_p4.pkl")));
    EXPECT_EQ(hostile.status, 422);
    EXPECT_EQ(local_service_test::detail(hostile), "legacy_conversion_invalid");
    const auto large = convert(std::string(18'000'009, '\0'));
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(local_service_test::detail(large), "legacy_conversion_budget");
}

}  // namespace
