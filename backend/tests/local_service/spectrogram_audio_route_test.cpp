// Spectrogram pictures to audio as the desktop runs it: the runtime
// validated by the program's own command, a picture copied into the local
// store, the job created on /api/v1/jobs/spec2wav/create and computed by the
// real worker in the bounded spectrogram-to-audio child, its four files read
// back.
// Also the admission's rules: idempotency, bulky stroke lists moved into a
// shared drawing input, the vocoder refused while no component is
// installed, retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_service/process_events.h"
#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/spectrogram_audio_job_models.h"
#include "zav_worker/spectrogram_audio_child.h"
#include "zav_worker/store.h"
#include "zav_worker/vocoder_components.h"

namespace {

namespace fs = std::filesystem;
namespace s2w = phonetic_core::spec2wav;
using local_service_test::detail;
using local_service_test::ProgramWatch;
using local_service_test::ScopedVariables;
using test_support::http_request;
using test_support::HttpReply;
using zav_worker::Json;

// A 513-row picture of a one-second rising chirp.
std::string chirp_png(std::size_t rows = 513, std::size_t cols = 120) {
    // The picture starts out in one light shade, so the zero pixels drawn below stand out as the
    // dark trace.
    s2w::Gray g(rows, cols, 240);
    for (std::size_t c = 0; c < cols; ++c) {
        // The frequency rises evenly from 300 Hz in the first column to 3275 Hz in the last of
        // 120.
        const double f = 300.0 + 3000.0 * static_cast<double>(c) / static_cast<double>(cols);
        // Row 0 is 11,025 Hz and the last row is 0 Hz, so higher frequencies lie nearer the top.
        // With 513 rows, 300 Hz falls on row 498 and 3275 Hz on row 360. The frequency stays
        // between the two ends of the scale, so the row is always inside the picture.
        const auto r = static_cast<std::size_t>(std::lround((1.0 - f / 11025.0) * static_cast<double>(rows - 1)));
        g.at(r, c) = 0;
    }
    const auto bytes = zav_worker::spectrogram_audio_child::encode_gray_png(g);
    return std::string(bytes.begin(), bytes.end());
}

// One stroke with the given number of points, each derived from its index alone. Two calls with
// the same count give equal lists, while the count sets how bulky the config becomes. The
// coordinates are fractions: x runs from 0 to 96/97, y from 0.5 to 0.62.
Json stroke_list(std::size_t points) {
    Json pts = Json::array();
    for (std::size_t i = 0; i < points; ++i)
        pts.push_back({{"x", static_cast<double>(i % 97) / 97.0}, {"y", 0.5 + static_cast<double>(i % 13) / 100.0}});
    return Json::array({{{"points", pts}, {"size", 6}}});
}

// Helpers that take a picture through the service's HTTP routes: stored() uploads it, request()
// and create() make the job, finished() waits for it and result() reads a file back. The one
// exception is snapshot(), which reads the job's row from the database itself.
class SpectrogramAudioRoute : public local_service_test::RunningLocalService {
protected:
    void SetUp() override { start_validated_service(); }

    HttpReply get(const std::string& target) { return http_request(port_, "GET", target, guarded(false)); }
    HttpReply post(const std::string& target, const std::string& body, const std::string& type = "application/json") {
        return http_request(port_, "POST", target, guarded(true, type), body);
    }
    // The returned reference goes unchanged into request() as the image, and its `sha256` is what
    // later replies are compared with. Name and role are put into the query as they stand, so they
    // must not need escaping.
    Json stored(const std::string& bytes, const std::string& name, const std::string& role) {
        const auto reply = post("/api/v1/jobs/local-inputs?role=" + role + "&name=" + name, bytes,
                                "application/octet-stream");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }
    Json request(const Json& image, const std::string& key, const Json& config) {
        return Json{{"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", key}, {"image", image}, {"config", config}};
    }
    HttpReply create(const Json& body) { return post("/api/v1/jobs/spec2wav/create", body.dump()); }
    // Polls until the job is neither queued nor running, for at most 120 seconds. On a timeout the
    // last view is returned as it is, so the caller's check of the state fails and prints it.
    Json finished(const std::string& id) {
        Json view;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            view = Json::parse(get("/api/v1/jobs/" + id).body);
            if (view["state"] != "queued" && view["state"] != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return view;
    }
    // Reads a result in ranges of 1 MiB, with the number of bytes already held as the next offset.
    // A piece shorter than the range is the last one. A file of exactly 1,048,576 bytes therefore
    // takes a second request, whose empty piece ends the loop.
    std::string result(const std::string& id) {
        constexpr std::size_t RANGE = 1'048'576;
        std::string out;
        for (;;) {
            const auto piece = get("/api/v1/jobs/local-results/" + id + "?offset=" + std::to_string(out.size()) +
                                   "&size=" + std::to_string(RANGE));
            EXPECT_EQ(piece.status, 200) << piece.body;
            // Without this return a refusal would be appended to the file as if it were data, or
            // would keep the loop going.
            if (piece.status != 200) return out;
            out += piece.body;
            if (piece.body.size() < RANGE) return out;
        }
    }
    // Reads what was recorded for the job at admission, such as the config without its strokes and
    // the input references. The row is used without a check, so `id` must belong to an existing
    // job.
    Json snapshot(const std::string& id) {
        auto store = database_.store();
        auto tx = store->transaction(false);
        return zav_worker::snapshot_of(*tx->execute("SELECT * FROM {jobs} WHERE id = ?", {id}).first());
    }

};

TEST_F(SpectrogramAudioRoute, AChirpPictureEndsWithTheFourFiles) {
    const Json caps = Json::parse(get("/api/v1/capabilities").body);
    ASSERT_NE(std::find(caps["task_operations"].begin(), caps["task_operations"].end(), "spectrogram_to_audio"),
              caps["task_operations"].end())
        << caps.dump();
    const Json image = stored(chirp_png(), "chirp.png", "image");
    const Json body = request(image, "spectrogram-audio-route-1", {{"n_iter", 8}});
    const auto created = create(body);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    EXPECT_EQ(Json::parse(created.body)["operation"], "spectrogram_to_audio");
    // Sending the same body again, key included, gives back the first job instead of making a
    // second.
    EXPECT_EQ(Json::parse(create(body).body)["id"], id);

    const Json view = finished(id);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    const Json& manifest = view["result_manifest"];
    EXPECT_EQ(manifest["kind"], "managed_spec2wav_files");
    // Keyed by name, so two files with the same name would leave fewer than four entries and fail
    // the count.
    std::map<std::string, std::string> files;
    for (const Json& file : manifest["files"]) files[file["name"]] = result(file["id"]);
    ASSERT_EQ(files.size(), 4U);
    const Json metadata = Json::parse(files["reconstruction.zav.json"]);
    EXPECT_EQ(metadata["schema_version"], "m09/1");
    // A transform of 1024 points has 1024 / 2 + 1 = 513 frequency rows, the height of the picture.
    EXPECT_EQ(metadata["n_fft"], 1024);
    EXPECT_EQ(metadata["sample_rate"], 44100);
    EXPECT_EQ(metadata["image_sha256"], image["sha256"]);
    const std::string& wav = files["reconstructed.wav"];
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The sample width follows 12 bytes of RIFF header, 8 of chunk header and 14 of format fields:
    // 12 + 8 + 14 = 34. It is stored low byte first, so this byte alone holds the 16.
    EXPECT_EQ(static_cast<unsigned char>(wav[34]), 16);  // 16-bit PCM
    // A PNG file begins with a byte that is not text, so the letters start at position 1.
    EXPECT_EQ(files["calibrated.png"].substr(1, 3), "PNG");
}

TEST_F(SpectrogramAudioRoute, AdmissionRules) {
    const Json image = stored(chirp_png(65, 40), "small.png", "image");
    // The same key with one stroke point changed: a conflict.
    Json config = {{"mode", "image_draw"}, {"strokes", stroke_list(3)}, {"n_iter", 2}};
    ASSERT_EQ(create(request(image, "spectrogram-audio-admit-1", config)).status, 201);
    // The point's x was 0 before. A single changed coordinate under a used key has to be noticed,
    // so the comparison must reach down into the stroke list.
    config["strokes"][0]["points"][0]["x"] = 0.25;
    const auto conflict = create(request(image, "spectrogram-audio-admit-1", config));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(detail(conflict), "idempotency_conflict");

    // A bulky stroke list moves into a drawing input, shared by equal lists.
    Json bulky = {{"mode", "image_draw"}, {"strokes", stroke_list(400)}, {"n_iter", 2}};
    // Checks the premise of this part: a snapshot of 8000 characters or fewer might not count as
    // bulky, and the checks below would then say nothing about moved strokes.
    ASSERT_GT(zav_worker::canonical_json(zav_api::spectrogram_audio_config_snapshot(bulky)).size(), 8000U);
    const auto first = create(request(image, "spectrogram-audio-admit-2", bulky));
    // Another key with the same config makes a second job, so an equal drawing reference below
    // means shared storage and not one job returned twice.
    const auto second = create(request(image, "spectrogram-audio-admit-3", bulky));
    ASSERT_EQ(first.status, 201) << first.body;
    ASSERT_EQ(second.status, 201) << second.body;
    const std::string first_id = Json::parse(first.body)["id"];
    const Json a = snapshot(first_id);
    const Json b = snapshot(Json::parse(second.body)["id"]);
    // The strokes are gone from the recorded config and a reference stands in their place; both
    // jobs must name the same drawing.
    EXPECT_TRUE(a["config"]["analysis"]["strokes"].empty());
    ASSERT_TRUE(a["input_refs"].contains("spectral_drawing"));
    EXPECT_EQ(a["input_refs"]["spectral_drawing"], b["input_refs"]["spectral_drawing"]);
    // The child sees the whole list again.
    const Json done = finished(first_id);
    ASSERT_EQ(done["state"], "succeeded") << done.dump();
    for (const Json& file : done["result_manifest"]["files"]) {
        if (file["name"] != "reconstruction.zav.json") continue;
        // The count is of strokes, not points: the list is one stroke of 400 points. Finding all
        // of them in the metadata shows that the drawing was put back into the config before the
        // computation.
        EXPECT_EQ(Json::parse(result(file["id"]))["stroke_count"], 1);
        EXPECT_EQ(Json::parse(result(file["id"]))["config"]["strokes"][0]["points"].size(), 400U);
    }

    // No vocoder on Linux; audio drawing records its source as audio.
    const auto vocoder = create(request(image, "spectrogram-audio-admit-4", {{"vocoder", "bigvgan"}}));
    // Refused when the job is created. A GPU that is missing, in the vocoder test below, is
    // instead found while the job runs.
    EXPECT_EQ(vocoder.status, 503);
    EXPECT_EQ(detail(vocoder), "m09_vocoder_missing");
}

TEST_F(SpectrogramAudioRoute, AFailedJobKeepsItsCodeAndIsRetried) {
    std::string broken = chirp_png(65, 40);
    // Half a PNG is still accepted by the upload and by the job's creation. The damage comes to
    // light when the job runs, which gives the failed job this test needs.
    broken.resize(broken.size() / 2);
    const Json image = stored(broken, "broken.png", "image");
    const auto created = create(request(image, "spectrogram-audio-fail-1", {{"n_iter", 1}}));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    const Json failed = finished(id);
    ASSERT_EQ(failed["state"], "failed") << failed.dump();
    EXPECT_EQ(failed["error_code"], "invalid_spectrogram_image");
    // A retry takes a key of its own and makes a new job, which points back to the failed one
    // through `retry_of`. The test does not wait for the new job to end.
    const auto retried = post("/api/v1/jobs/" + id + "/retry", Json{{"idempotency_key", "spectrogram-audio-fail-2"}}.dump());
    ASSERT_EQ(retried.status, 201) << retried.body;
    EXPECT_EQ(Json::parse(retried.body)["retry_of"], id);
    EXPECT_EQ(Json::parse(retried.body)["operation"], "spectrogram_to_audio");
}

TEST_F(SpectrogramAudioRoute, SourcePreviewIsMemoisedAndCoded) {
    const Json image = stored(chirp_png(201, 101), "preview.png", "image");
    // Each preview here uses the same key, yet a different seed is computed afresh below, so the
    // memo cannot go by the key alone.
    const auto preview = [&](const Json& config) {
        return post("/api/v1/jobs/spec2wav/preview", request(image, "spectrogram-audio-preview", config).dump());
    };
    // The top left quarter of the picture as fractions of its size, listed clockwise from the top
    // left with y growing downwards. Half of 101 columns and 201 rows comes out as a preview of 50
    // by 100.
    const Json corners = Json::array({{{"x", 0}, {"y", 0}}, {{"x", 0.5}, {"y", 0}}, {{"x", 0.5}, {"y", 0.5}},
                                      {{"x", 0}, {"y", 0.5}}});
    {
        ProgramWatch watch(service());
        const auto first = preview({{"corners", corners}});
        ASSERT_EQ(first.status, 200) << first.body;
        const Json fields = Json::parse(first.body);
        EXPECT_EQ(fields["width"], 50);
        EXPECT_EQ(fields["height"], 100);
        EXPECT_EQ(fields["source_sha256"], image["sha256"]);
        EXPECT_TRUE(fields["sample_rate"].is_null());
        // "iVBO" is the base64 form of the first three bytes of the PNG signature.
        EXPECT_EQ(fields["image_base64"].get<std::string>().substr(0, 4), "iVBO");
        EXPECT_EQ(watch.execs(), 1);
        // The same source and config within the minute: the memo answers.
        const auto second = preview({{"corners", corners}});
        ASSERT_EQ(second.status, 200);
        EXPECT_EQ(second.body, first.body);
        // The count runs on for the whole life of the watch, so an unchanged 1 means that the
        // repeat started nothing, and the new seed then raises it to 2.
        EXPECT_EQ(watch.execs(), 1);
        // Another seed is another preview.
        ASSERT_EQ(preview({{"corners", corners}, {"seed", 9}}).status, 200);
        EXPECT_EQ(watch.execs(), 2);
    }
    // The corners of the whole picture in the opposite order, down the left side first. The area
    // is valid; it is the direction that gets refused.
    const Json ccw = Json::array({{{"x", 0}, {"y", 0}}, {{"x", 0}, {"y", 1}}, {{"x", 1}, {"y", 1}}, {{"x", 1}, {"y", 0}}});
    const auto refused = preview({{"corners", ccw}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(detail(refused), "invalid_image_corners");
    // An audio-draw preview of a stored picture fails in the reference check,
    // before any child starts.
    ProgramWatch watch(service());
    const auto wrong_role = preview({{"mode", "audio_draw"}});
    // Any error status will do here; what matters is that no program was started for it.
    EXPECT_GE(wrong_role.status, 400);
    EXPECT_EQ(watch.execs(), 0);
}

// The same service with the project's stand-in vocoder component installed
// in its component root (built by the tool, installed from the file).
class SpectrogramAudioVocoderRoute : public SpectrogramAudioRoute {
protected:
    // The order matters: the component is built and installed and the variables are set before the
    // service starts, because a process receives its environment at its start. If a step fails,
    // SetUp returns without starting the service, and the inherited TearDown copes with that.
    void SetUp() override {
        // The process id keeps two test programs running at once out of each other's folder.
        // Removing the folder first clears what an earlier run with the same id may have left.
        vocoder_root_ = fs::temp_directory_path() / ("zav-s2w-vocoder-" + std::to_string(::getpid()));
        fs::remove_all(vocoder_root_);
        fs::create_directories(vocoder_root_);
        const fs::path archive = vocoder_root_ / "standin.zip";
        const std::string command = "/usr/bin/python3 -B '" + std::string(ZAV_SOURCE_DIR) +
                                    "/tools/vocoder_component/build_component.py' '" + archive.string() + "' > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        zav_worker::vocoder_components::Settings settings;
        settings.root = vocoder_root_;
        // Installed by the test's own process, straight into the folder that the service is then
        // pointed to.
        ASSERT_EQ(zav_worker::vocoder_components::VocoderComponents(settings).install(archive)["pipeline_ready"], true);
        ::setenv("ZAV_VOCODER_ROOT", vocoder_root_.c_str(), 1);
        ::setenv("ZAV_VOCODER_GPU_REGISTRY", (vocoder_root_ / "gpu.json").c_str(), 1);
        SpectrogramAudioRoute::SetUp();
    }
    // The service is stopped first, so its component folder is not removed while it may still be
    // in use. The form of remove_all with an error code does not throw, so a failed removal cannot
    // break the teardown.
    void TearDown() override {
        SpectrogramAudioRoute::TearDown();
        ::unsetenv("ZAV_VOCODER_ROOT");
        ::unsetenv("ZAV_VOCODER_GPU_REGISTRY");
        std::error_code ignored;
        fs::remove_all(vocoder_root_, ignored);
    }
    fs::path vocoder_root_;
};

TEST_F(SpectrogramAudioVocoderRoute, VocoderAndNeuralPipelineJobsRunOnTheStandInComponent) {
    EXPECT_EQ(Json::parse(get("/api/v1/jobs/spec2wav/vocoder").body)["pipeline_ready"], true);
    const Json image = stored(chirp_png(129, 60), "chirp.png", "image");
    // Each config is paired with the phase method its metadata must name. The neural pipeline case
    // expects a repair step between the other two, and asks for the "auto" device, which must end
    // up as "cpu" like the first.
    const std::vector<std::pair<Json, std::string>> cases{
        {{{"vocoder", "bigvgan"}, {"inference_device", "cpu"}, {"reconstruction_profile", "calibrated"},
          {"n_iter", 4}, {"time_end", 0.5}},
         "griffin-lim+zav-standin-vocoder"},
        {{{"algorithm", "neural_pipeline"}, {"auto_parameters", false}, {"inference_device", "auto"},
          {"n_iter", 4}, {"time_end", 0.5}},
         "griffin-lim+repair80+zav-standin-vocoder"},
    };
    int n = 0;
    for (const auto& item : cases) {
        // The counter gives each case its own key; the same key with a different config would be
        // refused as a conflict.
        const auto created = create(request(image, "spectrogram-audio-vocoder-" + std::to_string(++n), item.first));
        ASSERT_EQ(created.status, 201) << created.body;
        const Json view = finished(Json::parse(created.body)["id"]);
        ASSERT_EQ(view["state"], "succeeded") << view.dump();
        for (const Json& file : view["result_manifest"]["files"]) {
            if (file["name"] != "reconstruction.zav.json") continue;
            const Json metadata = Json::parse(result(file["id"]));
            EXPECT_EQ(metadata["phase_method"], item.second);
            EXPECT_EQ(metadata["vocoder"]["vocoder"], "zav-standin-vocoder/1");
            EXPECT_EQ(metadata["vocoder"]["inference_device"], "cpu");
        }
    }
    // "cuda" without a registered GPU interpreter: the child's public code.
    const auto gpu = create(request(image, "spectrogram-audio-vocoder-gpu",
                                    {{"vocoder", "bigvgan"}, {"inference_device", "cuda"}, {"n_iter", 2}}));
    // Creation succeeds although no GPU can be used; the reason arrives later as the error code of
    // the failed job.
    ASSERT_EQ(gpu.status, 201) << gpu.body;
    const Json failed = finished(Json::parse(gpu.body)["id"]);
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error_code"], "m09_gpu_unavailable") << failed.dump();
}

}  // namespace
