// Phonation continua as the desktop runs them: the runtime validated by the
// program's own command, two recordings copied into the local store, the
// jobs created on /api/v1/jobs/m07/create and computed by the real worker in
// the bounded m07 child, their files read back and measured; a child stopped
// past its time bound, a worker frozen past its lease, and the analysis with
// the build's own REAPER program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local_service/service_fixture.h"
#include "phonetic_core/praat/pitch.h"
#include "phonetic_core/praat/sound.h"
#include "support/glottal_voice.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/store.h"
#include "support/proc_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::http_request;
using test_support::HttpReply;
using zav_worker::Json;

const std::vector<reaper_test::Formant> VOWEL_I{{300.0, 60.0}, {2200.0, 100.0}, {2900.0, 120.0}, {3500.0, 200.0}};

// A 16-bit WAV of a synthetic vowel at 16 kHz: 0.1 s silence, `voiced` s voiced, 0.1 s silence.
std::string vowel_wav(double f0, const std::vector<reaper_test::Formant>& formants, double peak = 12000.0,
                      double voiced = 0.6) {
    reaper_test::VoiceSettings s;
    s.lead_s = 0.1;
    s.trail_s = 0.1;
    s.voiced_s = voiced;
    s.f0_start = f0;
    s.f0_end = f0;
    s.jitter = 0.0;
    s.peak = peak;
    const auto pcm = reaper_test::to_pcm16(reaper_test::make_voice(s, formants).x);
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    const auto bytes = zav_worker::io::encode_wav(AudioInput(SampleArray::mono(pcm), 16000));
    return std::string(bytes.begin(), bytes.end());
}

// Median F0 (Praat To Pitch, 10 ms) over the middle of a WAV file.
double median_f0(const std::string& wav) {
    const auto audio =
        zav_worker::io::decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
    const std::vector<double> x = audio.scientific_mono();
    const double duration = static_cast<double>(x.size()) / audio.sample_rate_hz();
    const auto pitch = phonetic_core::praat::to_pitch(
        phonetic_core::praat::Sound({x}, static_cast<double>(audio.sample_rate_hz())), 0.01, 50.0, 400.0);
    std::vector<double> voiced;
    for (std::size_t i = 0; i < pitch.frame_count(); ++i) {
        const double t = pitch.frame_time(i);
        if (t > 0.35 * duration && t < 0.65 * duration && pitch.selected_frequency(i) > 0.0)
            voiced.push_back(pitch.selected_frequency(i));
    }
    if (voiced.empty()) return 0.0;
    std::nth_element(voiced.begin(), voiced.begin() + voiced.size() / 2, voiced.end());
    return voiced[voiced.size() / 2];
}

// The command line of a process, its arguments joined by blanks ("" once gone).
std::string command_line(pid_t pid) { return test_support::process_command_line(pid); }

// The processes from `root`'s child down to the first descendant whose
// command line holds `needle`, outermost first; empty when there is none.
std::vector<pid_t> chain_to(pid_t root, const std::string& needle) {
    for (const pid_t child : local_service_test::children_of(root)) {
        if (command_line(child).find(needle) != std::string::npos) return {child};
        std::vector<pid_t> below = chain_to(child, needle);
        if (!below.empty()) {
            below.insert(below.begin(), child);
            return below;
        }
    }
    return {};
}

bool gone_within(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!fs::exists("/proc/" + std::to_string(pid)) || command_line(pid).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The F0 of the strongest normalised autocorrelation peak of a WAV's middle
// third among the periods from 1/1.4 to 1.4 times the expected one (no
// octave below or above), or 0 when that peak is below 0.6.
double period_hz(const std::string& wav, double expected) {
    const auto audio =
        zav_worker::io::decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
    const std::vector<double> x = audio.scientific_mono();
    const std::vector<double> mid(x.begin() + static_cast<std::ptrdiff_t>(x.size() / 3),
                                  x.begin() + static_cast<std::ptrdiff_t>(2 * x.size() / 3));
    const double rate = static_cast<double>(audio.sample_rate_hz());
    auto correlation = [&](std::size_t lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i + lag < mid.size(); ++i) {
            xy += mid[i] * mid[i + lag];
            xx += mid[i] * mid[i];
            yy += mid[i + lag] * mid[i + lag];
        }
        return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    };
    const auto shortest = static_cast<std::size_t>(rate / expected / 1.4);
    const auto longest = static_cast<std::size_t>(rate / expected * 1.4);
    std::size_t best = 0;
    double peak = 0.6;
    for (std::size_t lag = shortest; lag <= longest; ++lag) {
        const double c = correlation(lag);
        if (c > peak) {
            peak = c;
            best = lag;
        }
    }
    return best == 0 ? 0.0 : rate / static_cast<double>(best);
}

class M07Route : public local_service_test::RunningLocalService {
protected:
    void SetUp() override { start_validated_service(); }

    HttpReply get(const std::string& target) { return http_request(port_, "GET", target, guarded(false)); }
    HttpReply post(const std::string& target, const std::string& body, const std::string& type) {
        return http_request(port_, "POST", target, guarded(true, type), body);
    }
    Json stored(const std::string& bytes, const std::string& name) {
        const auto reply = post("/api/v1/jobs/local-inputs?role=audio&name=" + name, bytes, "application/octet-stream");
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Json answer = Json::parse(reply.body);
        return Json{{"asset_id", answer["asset_id"]}, {"sha256", answer["sha256"]}};
    }
    Json finished(const std::string& id, double seconds = 120.0) {
        Json view;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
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
    Json request(const std::string& key, const std::string& action, const Json& source, const Json& target) {
        return Json{{"project_id", zav_worker::LOCAL_PROJECT},
                    {"idempotency_key", key},
                    {"action", action},
                    {"source", source},
                    {"target", target}};
    }
    HttpReply create_reply(const Json& body) {
        return post("/api/v1/jobs/m07/create", body.dump(), "application/json");
    }
    Json run(const Json& body) {
        const auto created = create_reply(body);
        EXPECT_EQ(created.status, 201) << created.body;
        if (created.status != 201) return Json::object();
        return finished(Json::parse(created.body)["id"]);
    }
    std::map<std::string, std::string> files_of(const Json& view) {
        std::map<std::string, std::string> files;
        for (const Json& f : view["result_manifest"]["files"]) files[f["name"]] = result(f["id"]);
        return files;
    }
    std::vector<std::string> names_of(const Json& view) {
        std::vector<std::string> names;
        for (const Json& f : view["result_manifest"]["files"]) names.push_back(f["name"]);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Creates an analysis of a pair of 9.5 s vowels and answers its id and
    // the processes from the worker down to its m07 child (the bootstrap
    // command naming the entry "m07"), caught while the child runs (empty
    // when the job ended first).
    std::pair<std::string, std::vector<pid_t>> long_analysis(const std::string& key) {
        const Json source = stored(vowel_wav(120.0, reaper_test::VOWEL_A, 12000.0, 9.5), key + "-a.wav");
        const Json target = stored(vowel_wav(160.0, VOWEL_I, 6000.0, 9.5), key + "-i.wav");
        const auto created = create_reply(request(key, "analyze", source, target));
        EXPECT_EQ(created.status, 201) << created.body;
        const std::string id = Json::parse(created.body)["id"];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<pid_t> chain = chain_to(service(), " m07 ");
            if (!chain.empty()) return {id, chain};
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return {id, {}};
    }
    // A short pair analysed to the end: the worker still serves.
    void worker_still_serves(const std::string& key) {
        const Json one = stored(vowel_wav(120.0, reaper_test::VOWEL_A), key + ".wav");
        EXPECT_EQ(run(request(key, "analyze", one, one))["state"], "succeeded");
    }
};

TEST_F(M07Route, AnalyseApplyAndGenerateThroughTheWorker) {
    const Json caps = Json::parse(get("/api/v1/capabilities").body);
    ASSERT_NE(std::find(caps["task_operations"].begin(), caps["task_operations"].end(), "phonation_synthesis"),
              caps["task_operations"].end())
        << caps.dump();
    EXPECT_NE(std::find(caps["algorithms"].begin(), caps["algorithms"].end(), "M07"), caps["algorithms"].end());

    const Json source = stored(vowel_wav(110.0, reaper_test::VOWEL_A), "modal.wav");
    const Json target = stored(vowel_wav(170.0, VOWEL_I, 6000.0), "target.WAV");
    const Json analysed = run(request("m07-analyze-1", "analyze", source, target));
    ASSERT_EQ(analysed["state"], "succeeded") << analysed.dump();
    EXPECT_EQ(analysed["result_manifest"]["kind"], "managed_m07_files");
    EXPECT_EQ(names_of(analysed), (std::vector<std::string>{"analysis.m07.json", "edited_f0.csv", "m07.zav.json"}));
    auto files = files_of(analysed);
    const Json metadata = Json::parse(files["m07.zav.json"]);
    EXPECT_EQ(metadata["action"], "analyze");
    EXPECT_EQ(metadata["analysis"]["f0_backend"], "praat");
    EXPECT_TRUE(metadata["applied_controls"].is_null());
    EXPECT_EQ(metadata["controls"]["axis"].size(), 21u);
    EXPECT_EQ(metadata["controls"]["axis"][1], 5.0);
    EXPECT_EQ(files["edited_f0.csv"].substr(0, 27), "time_ms,source_f0,target_f0");
    // The table has one line per millisecond of the longer track.
    const std::size_t longest = std::max(metadata["source_f0"].size(), metadata["target_f0"].size());
    EXPECT_EQ(std::count(files["edited_f0.csv"].begin(), files["edited_f0.csv"].end(), '\n'), longest + 1);
    const Json snapshot = Json::parse(files["analysis.m07.json"]);
    EXPECT_EQ(snapshot["schema_version"], "m07-analysis/1");
    EXPECT_EQ(snapshot["source"]["lpc_coefficients"][0].size(), 21u);

    // An F0 continuum of 9 steps: step 1 at the source F0, step 9 at the target's.
    Json generate = request("m07-generate-1", "generate", source, target);
    generate["analysis_job_id"] = analysed["id"];
    const Json generated = run(generate);
    ASSERT_EQ(generated["state"], "succeeded") << generated.dump();
    files = files_of(generated);
    ASSERT_EQ(files.size(), 12u);
    for (int k = 1; k <= 9; ++k) EXPECT_TRUE(files.count("step0" + std::to_string(k) + ".wav")) << k;
    EXPECT_NEAR(median_f0(files["step01.wav"]), 110.0, 2.2);
    EXPECT_NEAR(median_f0(files["step05.wav"]), 140.0, 4.2);
    EXPECT_NEAR(median_f0(files["step09.wav"]), 170.0, 3.4);
    const Json generated_meta = Json::parse(files["m07.zav.json"]);
    ASSERT_EQ(generated_meta["outputs"].size(), 11u);
    EXPECT_EQ(generated_meta["outputs"][10]["name"], "edited_f0.csv");
    const auto step = zav_worker::io::decode_wav(
        std::span(reinterpret_cast<const std::uint8_t*>(files["step01.wav"].data()), files["step01.wav"].size()));
    EXPECT_EQ(step.sample_rate_hz(), 11025);
    EXPECT_EQ(static_cast<std::int64_t>(step.frames()), generated_meta["sample_count"].get<std::int64_t>());
    EXPECT_EQ(files["combined_steps.wav"].size(), 44 + 9 * 2 * step.frames());

    // Apply raised source points; a generate on the apply job follows them.
    Json apply = request("m07-apply-1", "apply", source, target);
    apply["analysis_job_id"] = analysed["id"];
    Json controls = metadata["controls"];
    for (Json& v : controls["source"])
        if (v.get<double>() > 0) v = v.get<double>() + 20.0;
    apply["controls"] = controls;
    const Json applied = run(apply);
    ASSERT_EQ(applied["state"], "succeeded") << applied.dump();
    const Json applied_meta = Json::parse(files_of(applied)["m07.zav.json"]);
    EXPECT_EQ(applied_meta["applied_controls"]["alignment"], "normalize");
    Json again = request("m07-generate-2", "generate", source, target);
    again["analysis_job_id"] = applied["id"];
    again["generation"] = Json{{"step_count", 2}};
    const Json regenerated = run(again);
    ASSERT_EQ(regenerated["state"], "succeeded") << regenerated.dump();
    EXPECT_NEAR(median_f0(files_of(regenerated)["step01.wav"]), 130.0, 2.6);

    // The same key answers the same job; another body under it is a conflict.
    EXPECT_EQ(Json::parse(create_reply(generate).body)["id"], generated["id"]);
    generate["reverse_direction"] = true;
    EXPECT_EQ(create_reply(generate).status, 409);
}

TEST_F(M07Route, DependencyAndInputRefusals) {
    const std::string wav = vowel_wav(120.0, reaper_test::VOWEL_A);
    const Json one = stored(wav, "one.wav");
    // The same asset as source and target.
    const Json analysed = run(request("m07-same-1", "analyze", one, one));
    ASSERT_EQ(analysed["state"], "succeeded") << analysed.dump();

    auto refused = [&](Json body, int status, const std::string& code) {
        const auto reply = create_reply(body);
        EXPECT_EQ(reply.status, status) << reply.body;
        EXPECT_EQ(local_service_test::detail(reply), code) << reply.body;
    };
    // Changed settings, even only trim_silence: stale.
    Json stale = request("m07-stale-1", "generate", one, one);
    stale["analysis_job_id"] = analysed["id"];
    stale["analysis"] = Json{{"trim_silence", false}};
    refused(stale, 409, "m07_analysis_stale");
    // A generate job as the dependency: stale.
    Json first = request("m07-gen-1", "generate", one, one);
    first["analysis_job_id"] = analysed["id"];
    first["generation"] = Json{{"step_count", 2}};
    const Json generated = run(first);
    ASSERT_EQ(generated["state"], "succeeded") << generated.dump();
    Json on_generate = request("m07-stale-2", "generate", one, one);
    on_generate["analysis_job_id"] = generated["id"];
    refused(on_generate, 409, "m07_analysis_stale");

    // A failed analysis (silence) fails with its code; generate after it is unavailable.
    const Json silent = stored(std::string(wav.substr(0, 44)) + std::string(wav.size() - 44, '\0'), "silent.wav");
    const Json failed = run(request("m07-silent-1", "analyze", silent, one));
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error_code"], "m07_no_voiced_region");
    Json after_failure = request("m07-after-1", "generate", silent, one);
    after_failure["analysis_job_id"] = failed["id"];
    refused(after_failure, 409, "m07_analysis_unavailable");

    // REAPER without a registered program refuses even a generate.
    Json reaper = request("m07-reaper-1", "generate", one, one);
    reaper["analysis_job_id"] = analysed["id"];
    reaper["analysis"] = Json{{"f0_backend", "reaper"}};
    refused(reaper, 503, "m07_reaper_unavailable");

    // Inputs that are not WAV files by name.
    const Json flac = stored(wav, "one.flac");
    refused(request("m07-flac-1", "analyze", flac, one), 413, "m07_input_budget");
    // Request rules.
    Json no_analysis = request("m07-rule-1", "generate", one, one);
    EXPECT_EQ(create_reply(no_analysis).status, 422);
    Json batch = request("m07-rule-2", "analyze", one, one);
    batch["batch_group_index"] = 1;
    EXPECT_EQ(create_reply(batch).status, 422);
}

// A child that stops answering is ended at its time bound: the job fails
// with the phonation time-out code, publishes nothing and leaves no child.
TEST_F(M07Route, AChildPastItsTimeBoundFailsTheJobWithTheTimeOutCode) {
    const auto [id, chain] = long_analysis("m07-timeout-1");
    ASSERT_FALSE(chain.empty()) << "the m07 child was not seen running";
    const pid_t child = chain.back();
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    const auto began = std::chrono::steady_clock::now();
    const Json view = finished(id, 200.0);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(view["state"], "failed") << view.dump();
    EXPECT_EQ(view["error_code"], "m07_timeout") << view.dump();
    EXPECT_TRUE(view["result_manifest"].is_null());
    EXPECT_GT(waited, 100.0) << "ended before its two minutes";
    EXPECT_TRUE(gone_within(child, 10.0)) << "the stopped child outlived its job";
    worker_still_serves("m07-timeout-2");
}

// A worker that loses its lease mid-run (frozen with its child past the
// lease) finds the job interrupted when it wakes: it publishes nothing,
// ends its child and goes on claiming new jobs.
TEST_F(M07Route, AWorkerThatLostItsLeasePublishesNothingAndEndsItsChild) {
    const auto [id, chain] = long_analysis("m07-lease-1");
    ASSERT_FALSE(chain.empty()) << "the m07 child was not seen running";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) ASSERT_EQ(::kill(*it, SIGSTOP), 0);
    Json view;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        view = Json::parse(get("/api/v1/jobs/" + id).body);  // a read runs the store's recovery
        if (view["state"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (const pid_t pid : chain) ::kill(pid, SIGCONT);
    EXPECT_EQ(view["state"], "interrupted") << view.dump();
    EXPECT_EQ(view["error_code"], "worker_interrupted") << view.dump();
    EXPECT_TRUE(gone_within(chain.back(), 30.0)) << "the child outlived the lost lease";
    // Whatever the woken worker did, the job stays as the recovery left it.
    const Json after = Json::parse(get("/api/v1/jobs/" + id).body);
    EXPECT_EQ(after["state"], "interrupted") << after.dump();
    EXPECT_TRUE(after["result_manifest"].is_null()) << after.dump();
    EXPECT_EQ(after["generation"], view["generation"]);
    worker_still_serves("m07-lease-2");
}

// The build's own REAPER program, registered by the validation, gives the
// analysis its F0: both tracks follow the recordings' F0, and the continuum
// generated on that analysis moves from one to the other.
class M07ReaperRoute : public M07Route {
protected:
    void SetUp() override {
        const std::string program = (fs::path(test_support::zav_binary()).parent_path() / "zav-reaper").string();
        ASSERT_TRUE(fs::is_regular_file(program)) << program;
        start_validated_service(program);
    }
};

TEST_F(M07ReaperRoute, AnalysesWithTheRegisteredReaperProgramAndGenerates) {
    const Json source = stored(vowel_wav(110.0, reaper_test::VOWEL_A), "modal.wav");
    const Json target = stored(vowel_wav(170.0, VOWEL_I, 6000.0), "target.wav");
    Json analyse = request("m07-reaper-a", "analyze", source, target);
    analyse["analysis"] = Json{{"f0_backend", "reaper"}};
    const Json analysed = run(analyse);
    ASSERT_EQ(analysed["state"], "succeeded") << analysed.dump();
    const Json metadata = Json::parse(files_of(analysed)["m07.zav.json"]);
    EXPECT_EQ(metadata["analysis"]["f0_backend"], "reaper");
    auto median = [](const Json& track) {
        std::vector<double> voiced;
        for (const Json& v : track)
            if (v.get<double>() > 0) voiced.push_back(v.get<double>());
        if (voiced.empty()) return 0.0;
        std::nth_element(voiced.begin(), voiced.begin() + voiced.size() / 2, voiced.end());
        return voiced[voiced.size() / 2];
    };
    EXPECT_NEAR(median(metadata["source_f0"]), 110.0, 2.2);
    EXPECT_NEAR(median(metadata["target_f0"]), 170.0, 3.4);

    Json generate = request("m07-reaper-g", "generate", source, target);
    generate["analysis"] = analyse["analysis"];
    generate["analysis_job_id"] = analysed["id"];
    generate["generation"] = Json{{"step_count", 3}};
    const Json generated = run(generate);
    ASSERT_EQ(generated["state"], "succeeded") << generated.dump();
    auto files = files_of(generated);
    // REAPER's track hovers between 109.6 and 110.3 Hz, so the re-placed
    // periods alternate between 100 and 101 samples and a 201-sample pattern
    // repeats exactly; Praat's pitch then takes the half. The steps are
    // measured by their period near the expected one instead.
    EXPECT_NEAR(period_hz(files["step01.wav"], 110.0), 110.0, 2.2);
    EXPECT_NEAR(period_hz(files["step02.wav"], 140.0), 140.0, 4.2);
    EXPECT_NEAR(period_hz(files["step03.wav"], 170.0), 170.0, 3.4);
}

}  // namespace
