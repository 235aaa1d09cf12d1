// Pitch manipulation as the desktop runs it: the runtime validated by the
// program's own command (praat at its expected version), a recording copied
// into the local store, jobs created on /api/v1/jobs/m08/create and run by
// the real worker in the bounded m08 child with the praat program, the
// results read back from the job's manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/store.h"

namespace {

namespace fs = std::filesystem;
using local_service_test::detail;
using local_service_test::ScopedVariables;
using test_support::http_request;
using test_support::HttpReply;
using zav_worker::Json;

// The voice is computed and encoded at this one rate, and the preview size check counts on it: two
// seconds are 88,200 frames.
constexpr std::int64_t RATE = 44'100;

// Two seconds of a vowel-like 120 Hz voice, 16-bit mono.
std::string vowel_wav() {
    // Two seconds of samples. The tests choose ranges against this length, for example an end of
    // 1.5 s to get a partial range.
    std::vector<std::int16_t> pcm(2 * RATE);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / RATE;
        double v = 0;
        // Harmonics of 120 Hz up to the 25th, at 3000 Hz, fall off as 1/k. The sixth, at 720 Hz,
        // is tripled from 1/6 to 1/2, which gives the spectrum a formant-like bump.
        for (int k = 1; k <= 25; ++k) v += std::sin(2 * M_PI * 120 * k * t) / k * (k == 6 ? 3 : 1);
        // The cast needs a value within 16 bits. Even if all harmonics peaked together, the sum
        // would be about 3.82 + 0.33 = 4.15, so at most about 20,750 of 32,767. A larger factor or
        // more harmonics need this bound worked out again.
        pcm[i] = static_cast<std::int16_t>(v * 5000);
    }
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    const auto bytes = zav_worker::io::encode_wav(AudioInput(SampleArray::mono(pcm), RATE));
    return std::string(bytes.begin(), bytes.end());
}

// The tests share these helpers: store a recording, create a job on it, wait for its end, then
// read its files by the ids in its manifest. Job counts and list positions are asserted exactly,
// so a test relies on a store without jobs from other tests.
class M08Route : public local_service_test::RunningLocalService {
protected:
    void SetUp() override { start_validated_service(); }

    HttpReply get(const std::string& target) { return http_request(port_, "GET", target, guarded(false)); }
    HttpReply post(const std::string& target, const std::string& body) {
        return http_request(port_, "POST", target, guarded(true, "application/json"), body);
    }
    // The whole answer is handed on unchanged as the `audio` of a create request or the `source`
    // of a result request, and its asset_id is what listings report as source_id.
    Json stored(const std::string& bytes, const std::string& name) {
        const auto reply = http_request(port_, "POST", "/api/v1/jobs/local-inputs?role=audio&name=" + name,
                                        guarded(true, "application/octet-stream"), bytes);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }
    // Expects admission with 201, so it suits jobs that succeed and jobs that fail later in the
    // worker. Requests refused at the route go through post() directly.
    Json create(const Json& audio, const std::string& key, const Json& config) {
        const Json request{
            {"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", key}, {"audio", audio}, {"config", config}};
        const auto created = post("/api/v1/jobs/m08/create", request.dump());
        EXPECT_EQ(created.status, 201) << created.body;
        return Json::parse(created.body);
    }
    // Polls until the job is neither queued nor running. After 120 s it returns the last view as
    // it is, so a stuck job shows up as a failed state check in the caller instead of a hanging
    // test.
    Json finished(const std::string& id) {
        Json view;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            view = Json::parse(get("/api/v1/jobs/" + id).body);
            if (view["state"] != "queued" && view["state"] != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return view;
    }
    std::string result(const std::string& id) {
        // Files are read in pieces of this size, and the bytes received so far are the next
        // offset. A piece shorter than this ends the file. A file of exactly 1,048,576 bytes
        // therefore takes a second request at its end, which has to answer 200 with an empty body.
        constexpr std::size_t RANGE = 1'048'576;
        std::string out;
        for (;;) {
            const auto piece = get("/api/v1/jobs/local-results/" + id + "?offset=" + std::to_string(out.size()) +
                                   "&size=" + std::to_string(RANGE));
            EXPECT_EQ(piece.status, 200) << piece.body;
            // Without this return a failing read would repeat forever at the same offset, or
            // append an error body to the file's bytes.
            if (piece.status != 200) return out;
            out += piece.body;
            if (piece.body.size() < RANGE) return out;
        }
    }
    // The manifest's file names, sorted, and their ids by name.
    std::vector<std::string> names(const Json& view) {
        std::vector<std::string> out;
        for (const Json& f : view["result_manifest"]["files"]) out.push_back(f["name"]);
        // Sorting frees the expected lists from the manifest's order. It goes by byte value, so
        // "m08-preview.wav" stands before "m08.zav.json" because '-' is lower than '.'.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Looks a file up by its stored name, which a rename leaves alone, so it still works after the
    // display name has changed. A name that is not in the manifest gives an empty id.
    std::string id_of(const Json& view, const std::string& name) {
        for (const Json& f : view["result_manifest"]["files"]) {
            if (f["name"] == name) return f["id"];
        }
        return "";
    }

};

TEST_F(M08Route, PreviewAndLinearContinuum) {
    const Json caps = Json::parse(get("/api/v1/capabilities").body);
    // Stops here when the service does not offer the operation, with the capabilities printed,
    // since the jobs below could then only fail less clearly.
    ASSERT_NE(std::find(caps["task_operations"].begin(), caps["task_operations"].end(), "pitch_manipulation"),
              caps["task_operations"].end())
        << caps.dump();
    const Json audio = stored(vowel_wav(), "v.wav");

    // The upload is done before the clock starts. The figure covers the create request, the job
    // and up to one polling pause of 20 ms, and it is printed only, with no limit asserted.
    const auto started = std::chrono::steady_clock::now();
    const Json preview = finished(create(audio, "m08-route-preview", {{"action", "preview"}})["id"]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ figures  ] preview of 2 s from the route to a playable WAV: %.0f ms\n", seconds * 1000);
    ASSERT_EQ(preview["state"], "succeeded") << preview.dump();
    EXPECT_EQ(preview["result_manifest"]["kind"], "managed_m08_files");
    ASSERT_EQ(names(preview), (std::vector<std::string>{"m08-preview.wav", "m08.zav.json"}));
    const std::string wav = result(id_of(preview, "m08-preview.wav"));
    // The two seconds are 88,200 frames, here at 8 bytes each although the input had 2. With the
    // 58 further bytes that makes 705,658, which result() reads in one piece.
    EXPECT_EQ(wav.size(), 88'200u * 8 + 58);
    const Json meta = Json::parse(result(id_of(preview, "m08.zav.json")));
    // A preview has a playable file but records no results, in line with its absence from the
    // listing in the results test.
    EXPECT_EQ(meta["results"], Json::array());

    // Points in "order" mode are matched by rank, not by the position they are written in: the
    // lower 100 goes with 90 and the higher 120 with 110. The single 150 of the "full" point joins
    // both, so two paths come out, 100-150-90 and 120-150-110.
    const Json linear_config{{"action", "linear"},
                             {"start", 0.2},
                             {"end", 1.0},
                             {"points",
                              {{{"time", 0.3}, {"freqs", {120, 100}}, {"mode", "order"}},
                               {{"time", 0.5}, {"freqs", {150}}, {"mode", "full"}},
                               {{"time", 0.8}, {"freqs", {90, 110}}, {"mode", "order"}}}}};
    const Json linear = finished(create(audio, "m08-route-linear", linear_config)["id"]);
    ASSERT_EQ(linear["state"], "succeeded") << linear.dump();
    // The names carry the source's stem, the range 0.20 to 1.00, the times of the first and last
    // point, the frequency path and the middle point. The number at the end, 1 or 2, is what later
    // copies count on from.
    EXPECT_EQ(names(linear),
              (std::vector<std::string>{
                  "m08.zav.json",
                  "v_0.20_1.00_modified_seg_0.30-0.80_kn1_lin_Fpath_100.0-150.0-90.0_k0.50_150.0Hz_combo1_1.wav",
                  "v_0.20_1.00_modified_seg_0.30-0.80_kn1_lin_Fpath_120.0-150.0-110.0_k0.50_150.0Hz_combo2_2.wav"}));
}

TEST_F(M08Route, Refusals) {
    const Json audio = stored(vowel_wav(), "v.wav");
    // Refused at admission.
    const Json no_end{{"project_id", zav_worker::LOCAL_PROJECT},
                      {"idempotency_key", "m08-route-no-end"},
                      {"audio", audio},
                      {"config", {{"action", "synthesize"}, {"modified_f0", {100}}}}};
    // Sent with post() because create() would report the expected 422 as a failure.
    const auto refused = post("/api/v1/jobs/m08/create", no_end.dump());
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(detail(refused), "invalid_request");
    Json other_project = no_end;
    // The config is replaced by a valid preview as well, so that the project is the only thing
    // left to refuse.
    other_project["project_id"] = "00000000-0000-4000-8000-000000000000";
    other_project["config"] = {{"action", "preview"}};
    EXPECT_EQ(post("/api/v1/jobs/m08/create", other_project.dump()).status, 404);
    // The same key with another speed.
    create(audio, "m08-route-key", {{"action", "preview"}});
    // Differs from the job just created under this key only by its speed. That job need not have
    // finished, as the key is taken once the job is created.
    const Json changed{{"project_id", zav_worker::LOCAL_PROJECT},
                       {"idempotency_key", "m08-route-key"},
                       {"audio", audio},
                       {"config", {{"action", "preview"}, {"speed", 2}}}};
    const auto conflict = post("/api/v1/jobs/m08/create", changed.dump());
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(detail(conflict), "idempotency_conflict");

    // Sources past the bounds, by their WAV header, refused before any job exists.
    const auto pcm_wav = [](std::uint16_t channels, std::uint32_t frames) {
        // Writes a 44-byte PCM header and real silence behind it, so header and file length agree
        // and only the channel or frame count can be the reason for a refusal.
        std::string out;
        // WAV fields are little-endian, so the lowest byte goes out first: 8000, or 0x1F40,
        // becomes 40 1F 00 00.
        const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
        const auto u16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xFF); out += static_cast<char>(v >> 8); };
        // The longer source needs 8,000,001 * 1 * 2 = 16,000,002 bytes, far within 32 bits, as is
        // the RIFF size of 36 more.
        const std::uint32_t data = frames * channels * 2u;
        out += "RIFF";
        u32(36 + data);
        out += "WAVEfmt ";
        // Byte rate and block size have to follow from the channels: nine channels give 144,000
        // bytes a second and 18 bytes a frame, one channel gives 16,000 and 2.
        u32(16); u16(1); u16(channels); u32(8000); u32(8000u * channels * 2u); u16(static_cast<std::uint16_t>(channels * 2)); u16(16);
        out += "data";
        u32(data);
        out += std::string(data, '\0');
        return out;
    };
    struct Source {
        const char* what;
        const char* key;
        std::string wav;
    };
    // Each source passes one bound only: nine channels come with just 800 frames, and the long one
    // is mono.
    const std::vector<Source> oversized{{"9 channels", "m08-route-nine-channels", pcm_wav(9, 800)},
                                        {"8,000,001 frames", "m08-route-long", pcm_wav(1, 8'000'001)}};
    for (const Source& source : oversized) {
        const Json big{{"project_id", zav_worker::LOCAL_PROJECT},
                       {"idempotency_key", source.key},
                       {"audio", stored(source.wav, "big.wav")},
                       {"config", {{"action", "preview"}}}};
        // Counted after the upload and right before the request, so a difference could only come
        // from the request itself. The earlier preview job may still be running, but it is already
        // in the count.
        const std::size_t jobs_before =
            Json::parse(get(std::string("/api/v1/jobs?project_id=") + std::string(zav_worker::LOCAL_PROJECT)).body)["jobs"].size();
        const auto reply = post("/api/v1/jobs/m08/create", big.dump());
        EXPECT_EQ(reply.status, 422) << source.what << ": " << reply.body;
        EXPECT_EQ(detail(reply), "m08_input_budget") << source.what;
        EXPECT_EQ(Json::parse(get(std::string("/api/v1/jobs?project_id=") + std::string(zav_worker::LOCAL_PROJECT)).body)["jobs"].size(),
                  jobs_before);
    }

    // Failed in the job, with their public codes.
    struct Case {
        const char* key;
        Json config;
        std::string code;
    };
    // Two "full" points with 15 and 20 frequencies make 15 * 20 = 300 combinations when crossed.
    Json many{{"action", "linear"},
              {"end", 1.0},
              {"points",
               {{{"time", 0.3}, {"freqs", std::vector<double>(15, 100.0)}, {"mode", "full"}},
                {{"time", 0.8}, {"freqs", std::vector<double>(20, 120.0)}, {"mode", "full"}}}}};
    // These requests are well formed and admitted with 201; the error code appears on the finished
    // job. The transform stops at 1.5 s of a two-second recording, so it is not whole. The curve
    // has two values, whereas the accepted edit in the results test sends the complete original_f0
    // track.
    const std::vector<Case> cases{
        {"m08-route-partial", {{"action", "transform"}, {"end", 1.5}, {"speed", 2}}, "m08_transform_requires_whole"},
        {"m08-route-budget", many, "m08_output_budget"},
        {"m08-route-curve", {{"action", "synthesize"}, {"end", 1.0}, {"modified_f0", {100, 120}}}, "m08_curve_length"},
    };
    for (const Case& c : cases) {
        const Json view = finished(create(audio, c.key, c.config)["id"]);
        EXPECT_EQ(view["state"], "failed") << c.key;
        EXPECT_EQ(view["error_code"], c.code) << c.key;
    }
}

// Result management on the desktop store: listing and history, saved
// copies numbered after each other, renames and removals by id, and the
// refusals of each, all through the routes.
TEST_F(M08Route, ResultsAreListedCopiedRenamedAndRemovedById) {
    const Json audio = stored(vowel_wav(), "v.wav");
    const Json preview = finished(create(audio, "m08-results-preview", {{"action", "preview"}})["id"]);
    ASSERT_EQ(preview["state"], "succeeded") << preview.dump();
    const Json linear_config{{"action", "linear"},
                             {"start", 0.2},
                             {"end", 1.0},
                             {"points",
                              {{{"time", 0.3}, {"freqs", {120, 100}}, {"mode", "order"}},
                               {{"time", 0.8}, {"freqs", {90, 110}}, {"mode", "order"}}}}};
    const Json linear = finished(create(audio, "m08-results-linear", linear_config)["id"]);
    ASSERT_EQ(linear["state"], "succeeded") << linear.dump();
    const std::string project(zav_worker::LOCAL_PROJECT);
    // Names go into the body only when there are some, so save and remove requests carry no such
    // field. The source is the same recording in each request, because results are looked up among
    // that source's jobs.
    const auto manage = [&](const std::string& action, const Json& ids, const Json& names = Json::array()) {
        Json body{{"project_id", project}, {"source", audio}, {"ids", ids}};
        if (!names.empty()) body["names"] = names;
        return post("/api/v1/jobs/m08/" + action, body.dump());
    };

    // A segment edit on the original track, over another range.
    const Json track = Json::parse(result(id_of(preview, "m08.zav.json")))["original_f0"];
    // Takes the preview's track unchanged and in full, although the range is only 0.3 to 0.9 s. It
    // is created after the continuum, which fixes its place in the listing.
    const Json edit = finished(create(audio, "m08-results-edit",
                                      {{"action", "synthesize"}, {"start", 0.3}, {"end", 0.9}, {"modified_f0", track}})["id"]);
    ASSERT_EQ(edit["state"], "succeeded") << edit.dump();

    // The listing leaves the preview out; its results carry ids, names and provenance.
    const auto listed = get("/api/v1/jobs/m08/list/" + project);
    ASSERT_EQ(listed.status, 200) << listed.body;
    Json jobs = Json::parse(listed.body);
    // The list runs from the oldest job to the newest, and the indexes below depend on that: the
    // continuum is 0, the edit 1, and later copies follow from 2.
    ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
    EXPECT_EQ(jobs[0]["id"], linear["id"]);
    EXPECT_EQ(jobs[0]["source_name"], "v.wav");
    EXPECT_EQ(jobs[0]["config"]["action"], "linear");
    ASSERT_EQ(jobs[0]["results"].size(), 2u);
    // These are copies of the listing's entries. They keep the ids and the original names while
    // the store changes below, so later steps use them by id.
    const Json first = jobs[0]["results"][0];
    const Json second = jobs[0]["results"][1];
    EXPECT_EQ(first["id"], id_of(linear, first["name"]));
    EXPECT_EQ(first["job_id"], linear["id"]);
    EXPECT_EQ(first["source_id"], audio["asset_id"]);
    // Continuum outputs count as saved from the start, while a segment edit does not until it is
    // copied.
    EXPECT_EQ(first["saved"], true);
    EXPECT_DOUBLE_EQ(first["start"].get<double>(), 0.2);
    ASSERT_EQ(jobs[1]["results"].size(), 1u);
    const Json edited = jobs[1]["results"][0];
    EXPECT_EQ(edited["name"], "v_0.30_0.90_modified_1.wav");
    EXPECT_EQ(edited["saved"], false);
    const Json history = Json::parse(post("/api/v1/jobs/m08/history",
                                          Json{{"project_id", project}, {"source", audio}}.dump())
                                         .body);
    // The history is one flat list of results over the source's jobs: two from the continuum, then
    // the edit. The preview's WAV is not among them.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1]["id"], second["id"]);
    EXPECT_EQ(history[2]["id"], edited["id"]);

    // Saving twice numbers the copies, the second before the first has run;
    // each copy holds the copied bytes under its name.
    const auto copy1 = manage("save", Json::array({edited["id"]}));
    // Sent without waiting for the first copy, so its number has to take account of a copy that
    // may not have produced its file yet.
    const auto copy2 = manage("save", Json::array({edited["id"]}));
    ASSERT_EQ(copy1.status, 200) << copy1.body;
    ASSERT_EQ(copy2.status, 200) << copy2.body;
    const Json done1 = finished(Json::parse(copy1.body)["id"]);
    const Json done2 = finished(Json::parse(copy2.body)["id"]);
    ASSERT_EQ(done1["state"], "succeeded") << done1.dump();
    ASSERT_EQ(done2["state"], "succeeded") << done2.dump();
    // The first copy gets number 1 although the unsaved edit already bears that very name: the
    // edit's own number does not count, only those of saved results.
    EXPECT_EQ(names(done1), (std::vector<std::string>{"m08.zav.json", "v_0.30_0.90_modified_1.wav"}));
    EXPECT_EQ(names(done2), (std::vector<std::string>{"m08.zav.json", "v_0.30_0.90_modified_2.wav"}));
    EXPECT_EQ(result(id_of(done2, "v_0.30_0.90_modified_2.wav")), result(edited["id"]));
    // A copy of a continuum's output counts on after the numbers that the
    // continuum's own names end in (…_combo2_2.wav).
    const Json done3 = finished(Json::parse(manage("save", Json::array({first["id"]})).body)["id"]);
    // Names are numbered by source and range. For 0.20 to 1.00 the continuum's two outputs hold 1
    // and 2, so the copy is 3, whatever the copies of the other range reached.
    EXPECT_EQ(names(done3), (std::vector<std::string>{"m08.zav.json", "v_0.20_1.00_modified_3.wav"}));
    // A copy is a job of the same source: listed with it, saved, without a source name.
    jobs = Json::parse(get("/api/v1/jobs/m08/list/" + project).body);
    // The continuum, the edit and the three copies; the preview stays out.
    ASSERT_EQ(jobs.size(), 5u);
    EXPECT_TRUE(jobs[2]["source_name"].is_null());
    EXPECT_EQ(jobs[2]["source_id"], audio["asset_id"]);
    EXPECT_EQ(jobs[2]["results"][0]["name"], "v_0.30_0.90_modified_1.wav");
    EXPECT_EQ(jobs[2]["results"][0]["saved"], true);

    // The preview's WAV is selectable but no result to copy: refused, and no job is made.
    const std::size_t jobs_before = Json::parse(get("/api/v1/jobs?project_id=" + project).body)["jobs"].size();
    const auto preview_copy = manage("save", Json::array({id_of(preview, "m08-preview.wav")}));
    EXPECT_EQ(preview_copy.status, 404) << preview_copy.body;
    EXPECT_EQ(detail(preview_copy), "m08_result_not_found");
    EXPECT_EQ(Json::parse(get("/api/v1/jobs?project_id=" + project).body)["jobs"].size(), jobs_before);

    // Renames: the display name changes, the stored file keeps its name.
    const auto renamed = manage("rename", Json::array({first["id"]}), Json::array({"first take.wav"}));
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    // The answer names the ids only; the new name is read back from the listing and the manifest.
    EXPECT_EQ(Json::parse(renamed.body), (Json{{"renamed", Json::array({first["id"]})}}));
    EXPECT_EQ(manage("rename", Json::array({first["id"]}), Json::array({"first take.wav"})).status, 200);  // its own name again
    jobs = Json::parse(get("/api/v1/jobs/m08/list/" + project).body);
    EXPECT_EQ(jobs[0]["results"][0]["name"], "first take.wav");
    // The manifest keeps display names apart, as a map from file id to alias, which is how the
    // stored name survives a rename.
    EXPECT_EQ(Json::parse(get("/api/v1/jobs/" + linear["id"].get<std::string>()).body)["result_manifest"]["aliases"],
              (Json{{first["id"].get<std::string>(), "first take.wav"}}));

    struct Refusal {
        const char* what;
        std::string action;
        Json ids;
        Json names;
        int status;
        std::string code;
    };
    // A well-formed id that belongs to no result, so the request gets as far as the lookup and
    // ends in 404.
    const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The order matters: the first case needs the rename to "first take.wav" above. Names are
    // compared without letter case against the source's other results, including copies in other
    // jobs and the unlisted preview, and also among the names of one request. The length case is
    // 177 + 4 = 181 characters, one more than the 180 accepted below.
    const std::vector<Refusal> refusals{
        {"a name taken in another letter case", "rename", Json::array({second["id"]}), Json::array({"FIRST TAKE.WAV"}), 409, "m08_name_conflict"},
        {"a copy's name", "rename", Json::array({second["id"]}), Json::array({"v_0.30_0.90_modified_2.wav"}), 409, "m08_name_conflict"},
        {"the preview's name", "rename", Json::array({second["id"]}), Json::array({"M08-Preview.wav"}), 409, "m08_name_conflict"},
        {"two names equal without case", "rename", Json::array({first["id"], second["id"]}), Json::array({"x.wav", "X.wav"}), 409,
         "m08_name_conflict"},
        {"fewer names than ids", "rename", Json::array({first["id"], second["id"]}), Json::array({"x.wav"}), 409, "m08_name_conflict"},
        {"a path separator", "rename", Json::array({second["id"]}), Json::array({"a/b.wav"}), 422, "m08_invalid_name"},
        {"no .wav", "rename", Json::array({second["id"]}), Json::array({"b.mp3"}), 422, "m08_invalid_name"},
        {"181 characters", "rename", Json::array({second["id"]}), Json::array({std::string(177, 'n') + ".wav"}), 422, "m08_invalid_name"},
        {"a repeated id", "remove", Json::array({first["id"], first["id"]}), Json::array(), 422, "m08_duplicate_id"},
        {"an unknown id beside a known one", "remove", Json::array({first["id"], unknown}), Json::array(), 404,
         "m08_result_not_found"},
        {"the metadata file", "remove", Json::array({id_of(linear, "m08.zav.json")}), Json::array(), 404, "m08_result_not_found"},
        {"two ids to save", "save", Json::array({first["id"], second["id"]}), Json::array(), 422, "m08_one_result_required"},
    };
    // The cases run on the same store one after another, so a refused request that still changed
    // something could upset a later case.
    for (const Refusal& r : refusals) {
        const auto reply = manage(r.action, r.ids, r.names);
        EXPECT_EQ(reply.status, r.status) << r.what << ": " << reply.body;
        EXPECT_EQ(detail(reply), r.code) << r.what;
    }
    // 180 characters are accepted.
    EXPECT_EQ(manage("rename", Json::array({second["id"]}), Json::array({std::string(176, 'n') + ".wav"})).status, 200);
    // Nothing of the refused removal happened.
    EXPECT_EQ(result(first["id"]).size(), result(second["id"]).size());

    // A removal goes by id: the other result of the batch stays listed, the
    // file is gone, and a second removal finds nothing.
    const auto removed = manage("remove", Json::array({first["id"]}));
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(Json::parse(removed.body), (Json{{"removed", Json::array({first["id"]})}, {"failed", Json::array()}}));
    jobs = Json::parse(get("/api/v1/jobs/m08/list/" + project).body);
    // The job itself stays listed, and the remaining result moves up from index 1 to 0.
    ASSERT_EQ(jobs[0]["results"].size(), 1u);
    EXPECT_EQ(jobs[0]["results"][0]["id"], second["id"]);
    // Reading the removed file by its id answers 410, while managing it answers as for an id that
    // never existed.
    EXPECT_EQ(get("/api/v1/jobs/local-results/" + first["id"].get<std::string>() + "?offset=0&size=16").status, 410);
    EXPECT_EQ(detail(manage("remove", Json::array({first["id"]}))), "m08_result_not_found");
    EXPECT_EQ(detail(manage("save", Json::array({first["id"]}))), "m08_result_not_found");
    // Its saved copy lives on.
    EXPECT_EQ(result(id_of(done3, "v_0.20_1.00_modified_3.wav")).size(), result(second["id"]).size());

    // Another project is not the desktop's.
    Json foreign{{"project_id", "00000000-0000-4000-8000-000000000000"}, {"source", audio}, {"ids", Json::array({second["id"]})}};
    // The id is that of a result that still exists, so the project alone causes the 404.
    EXPECT_EQ(post("/api/v1/jobs/m08/remove", foreign.dump()).status, 404);
}

}  // namespace
