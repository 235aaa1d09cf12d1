// The local service as the desktop runs it: the built `zav` started with
// --local-service --mode local, its configuration line on standard input, a
// real worker child, requests over loopback.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "support/job_database.h"
#include "support/egg_stereo.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/xlsx_reader.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace {

namespace fs = std::filesystem;
using test_support::http_request;
using test_support::RunningProgram;
using zav_worker::Json;

using local_service_test::READY_WAIT_SECONDS;
using local_service_test::TOKEN;
using local_service_test::ScopedVariables;

// The process ids of `pid`'s children.
std::set<pid_t> children_of(pid_t pid) {
    // The kernel lists children per thread, in /proc/<pid>/task/<tid>/children, so the files of
    // all threads are joined into one set. Reading only the main thread's file would miss a worker
    // started from another thread.
    std::set<pid_t> out;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    // With `ec` given, a process that is already gone yields an empty range instead of an
    // exception. An empty result therefore means either no children or no such process.
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child) out.insert(child);
    }
    return out;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. A process that has
// ended but has not been reaped still counts as alive here, so callers poll instead of checking
// once.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && fs::exists("/proc/" + std::to_string(pid)); }

// Gives each test its own database folder, file store and service process. A test calls start
// first, since get and post need the port it reads, and ends the service by closing its input or
// writing a shutdown line.
class LocalServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is set up under the database's folder before any program runs, because the
        // configuration line names both paths.
        root_ = database_.folder() / "files";
        fs::create_directory(root_);
        zav_worker::initialize_local_files(root_);
    }

    // Starts the service with `config` and reads its ready line.
    void start(Json config) {
        // The arguments carry no settings: token and paths go in as one JSON line. Standard input
        // then stays open, since its end is what tells the service to stop.
        program_.emplace(std::vector<std::string>{test_support::zav_binary(), "--local-service", "--mode", "local"});
        program_->write(config.dump() + "\n");
        const auto line = program_->line_within(READY_WAIT_SECONDS);
        ASSERT_TRUE(line.has_value()) << program_->errors();
        const Json ready = Json::parse(*line);
        // Exactly two keys are accepted, so a ready line that also carries `set_aside` fails here.
        // The test for that case starts the program itself.
        ASSERT_EQ(ready.size(), 2U);
        // Sorted keys would put `mode` first, so finding `url` at the front relies on Json keeping
        // the order of the printed line.
        EXPECT_EQ(ready.begin().key(), "url");
        EXPECT_EQ(ready["mode"], "local");
        const std::string url = ready["url"];
        ASSERT_TRUE(url.starts_with("http://127.0.0.1:"));
        port_ = static_cast<unsigned short>(std::stoi(url.substr(17)));
    }
    // Returned by value, so a test can add keys to its own copy before starting, as the cleanup
    // test does.
    Json normal_config() const {
        return Json{{"token", TOKEN},
                    {"jobs_path", database_.path().string()},
                    {"local_files_root", root_.string()},
                    {"reaper_binary", nullptr}};
    }
    test_support::HttpReply get(const std::string& target) {
        return http_request(port_, "GET", target, test_support::guarded_headers(port_, TOKEN, false));
    }
    // The body is always labelled as JSON, even when it is empty. Uploads of raw audio therefore
    // build their own header lines instead of calling this.
    test_support::HttpReply post(const std::string& target, const std::string& body) {
        auto lines = test_support::guarded_headers(port_, TOKEN, true);
        lines.push_back("Content-Type: application/json");
        return http_request(port_, "POST", target, lines, body);
    }

    // Members are destroyed in reverse order, so `program_` goes before `database_`, whose folder
    // holds the files the service works on. Keep the database declared first.
    test_support::JobDatabase database_;
    fs::path root_;
    // Optional because the process can only be started once a test has chosen its configuration
    // and environment.
    std::optional<RunningProgram> program_;
    unsigned short port_ = 0;
};

TEST_F(LocalServiceTest, ServesSupervisesItsWorkerAndStopsWithItsInput) {
    start(normal_config());
    const pid_t service = program_->process().pid();
    EXPECT_EQ(get("/api/v1/health").status, 200);
    // The same path with nothing but a Host header is refused, so even the health route requires
    // the guarded headers.
    EXPECT_EQ(http_request(port_, "GET", "/api/v1/health", {"Host: 127.0.0.1:" + std::to_string(port_)}).status, 403);

    // A pipeline check submitted over HTTP runs in the worker child.
    const Json probe{{"project_id", zav_worker::LOCAL_PROJECT},
                     {"idempotency_key", "probe-over-http-1"},
                     {"operation", "pipeline_check"},
                     {"config", {{"sample_count", 128}, {"seed", 3}}}};
    const auto created = post("/api/v1/jobs", probe.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    Json view;
    // At most 300 polls with 100 ms between them, so about 30 s plus the requests' own time. If
    // the job never ends, the last view is what the check below prints.
    for (int i = 0; i < 300; ++i) {
        view = Json::parse(get("/api/v1/jobs/" + id).body);
        if (view["state"] == "succeeded" || view["state"] == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(view["state"], "succeeded") << view.dump();

    // Killing the worker: a new one is started at the next supervision tick.
    const auto before = children_of(service);
    // With the job finished, the worker must be the service's only child. Otherwise the pid taken
    // next could belong to some other process.
    ASSERT_EQ(before.size(), 1U);
    const pid_t first_worker = *before.begin();
    ::kill(first_worker, SIGKILL);
    pid_t replacement = 0;
    const auto killed_at = std::chrono::steady_clock::now();
    // The search runs for 5 s although the replacement is due within 2.5 s. A missing worker and a
    // late one thus fail with different messages.
    while (std::chrono::steady_clock::now() - killed_at < std::chrono::seconds(5)) {
        const auto now = children_of(service);
        // The killed worker stays in the list until the service reaps it. Requiring one child with
        // a new pid waits for both the reaping and the restart.
        if (now.size() == 1 && *now.begin() != first_worker) {
            replacement = *now.begin();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(replacement, 0) << "no replacement worker";
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::milliseconds(2500));
    EXPECT_EQ(get("/api/v1/health").status, 200);

    // End of standard input: the service and its worker leave.
    program_->close_input();
    EXPECT_EQ(program_->exit_within(15.0), 0);
    // The worker may outlast the service for a moment, so its pid is polled for up to 100 times 50
    // ms, about 5 s, before the final check.
    for (int i = 0; i < 100 && alive(replacement); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(replacement));
}

// A steady two-channel vowel (harmonics of 120 Hz under three formant
// peaks), 16-bit.
std::string stereo_vowel(double seconds, std::int64_t rate) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<double> x(n, 0.0);
    // The loop ends below 4000 Hz, so k runs from 1 to 33 and the highest harmonic is 3960 Hz.
    for (int k = 1; k * 120.0 < 4000.0; ++k) {
        double gain = 0.05;
        // Each peak adds 1 at its centre and half of that 120 Hz away. At k = 10, which is 1200
        // Hz, the gain is 0.05 + 1 + 0.054 + 0.007, about 1.11, and the next line divides it by k.
        for (double fm : {700.0, 1200.0, 2600.0}) gain += 1.0 / (1.0 + std::pow((k * 120.0 - fm) / 120.0, 2));
        for (std::size_t i = 0; i < n; ++i) x[i] += gain / k * std::sin(2 * M_PI * k * 120.0 * i / rate);
    }
    // Starting just above zero keeps the division by `peak` defined when there are no samples or
    // all are zero.
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> pcm;
    for (double v : x) {
        // Left and right are pushed in turn, as the interleaved layout needs. Their peaks of 16000
        // and 12000 stay within 16 bits and make the two channels differ.
        pcm.push_back(static_cast<std::int16_t>(std::lround(v / peak * 16000.0)));
        pcm.push_back(static_cast<std::int16_t>(std::lround(v / peak * 12000.0)));
    }
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    const auto bytes = zav_worker::io::encode_wav(AudioInput(SampleArray::interleaved(std::move(pcm), 2), rate));
    return std::string(bytes.begin(), bytes.end());
}

// The program as a user runs it: the runtime validated by the program's own
// command, then a recording streamed to the service in pieces, analysed in
// the worker's bounded child, and its workbook read back by ranges.
TEST_F(LocalServiceTest, AnalysesAStreamedRecordingEndToEnd) {
    const fs::path runtime = database_.folder() / "runtime";
    fs::create_directory(runtime);
    // The runtime directory is limited to its owner, as the XDG rules demand of XDG_RUNTIME_DIR.
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path validated = database_.folder() / "validated";
    // A child process takes its environment at the moment it starts, so this must be set before
    // the validation command, and the profile variables below before the service.
    ScopedVariables variables({{"XDG_RUNTIME_DIR", runtime.string()}});
    RunningProgram validation({test_support::zav_binary(), "--validate-linux-runtime", validated.string()});
    // The command must have finished before its two files are named in the environment, as the
    // service is pointed at exactly what it wrote.
    ASSERT_EQ(validation.exit_within(120.0), 0) << validation.errors();
    ScopedVariables settings({{"ZAV_LINUX_RUNTIME_PROFILE", (validated / "profile.json").string()},
                              {"ZAV_LINUX_VALIDATION_RECEIPT", (validated / "receipt.json").string()}});
    start(normal_config());
    const Json caps = Json::parse(get("/api/v1/capabilities").body);
    // Arrays compare in order, so adding, removing or moving an operation in the service means
    // changing this list too.
    EXPECT_EQ(caps["task_operations"],
              Json::array({"pipeline_check", "lpc_analysis", "egg_analysis", "acoustic_analysis", "spectrogram_to_audio",
                           "speech_synthesis", "pitch_manipulation", "phonation_synthesis", "phonology_induction",
                           "lip_analysis"}));
    EXPECT_EQ(caps["algorithms"], Json::array({"M04", "M03", "M01", "M09", "M06", "M08", "M07", "M14", "M05"}));

    // 6.5 s of 44.1 kHz stereo: more than one 1 MiB piece, sent in smaller writes.
    constexpr double SECONDS = 6.5;
    const std::string wav = stereo_vowel(SECONDS, 44'100);
    // 6.5 s at 44,100 Hz are 286,650 frames of 4 bytes, or 1,146,600 bytes of samples, just over
    // the 1,048,576 needed. A shorter recording would no longer span two pieces.
    ASSERT_GT(wav.size(), 1'048'576U);
    test_support::RawConnection upload(port_, 60.0);
    // The request is written by hand so that the test decides how the body is split. The size
    // appears twice, in the query and in Content-Length, and both must be the full length of the
    // WAV.
    std::string head = "POST /api/v1/jobs/local-inputs/stream?name=vowel.wav&role=audio&size=" +
                       std::to_string(wav.size()) + " HTTP/1.1\r\n";
    for (const auto& line : test_support::guarded_headers(port_, TOKEN, true)) head += line + "\r\n";
    head += "Content-Length: " + std::to_string(wav.size()) + "\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(upload.send(head));
    constexpr std::size_t WRITE_BYTES = 200'000;
    // substr stops at the end of the string, so the sixth and last write is simply shorter.
    for (std::size_t at = 0; at < wav.size(); at += WRITE_BYTES) ASSERT_TRUE(upload.send(wav.substr(at, WRITE_BYTES)));
    const auto stored = upload.read_reply();
    ASSERT_EQ(stored.status, 200) << stored.body;
    const Json audio = Json::parse(stored.body);
    // Comparing the digest of the whole recording shows that the pieces were stored in order with
    // nothing lost or repeated.
    EXPECT_EQ(audio["sha256"], zav_worker::sha256_hex(wav));

    const Json batch{{"operation", "acoustic_analysis"},
                     {"project_id", zav_worker::LOCAL_PROJECT},
                     {"idempotency_key", "end-to-end-analysis-1"},
                     {"inputs", Json::array({Json{{"audio", {{"asset_id", audio["asset_id"]}, {"sha256", audio["sha256"]}}}}})},
                     {"config", Json::object()}};
    const auto created = post("/api/v1/jobs/batches/create", batch.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    // The batch has one input, so its only job is the first item.
    const std::string id = Json::parse(created.body)["summary"]["items"][0]["job_id"];
    Json view;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
        view = Json::parse(get("/api/v1/jobs/" + id).body);
        // Any state other than queued or running ends the wait, so a failed job is reported at
        // once and not after the full 180 s.
        if (view["state"] != "queued" && view["state"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(view["state"], "succeeded") << view.dump();

    std::string xlsx_id;
    std::set<std::string> names;
    for (const Json& file : view["result_manifest"]["files"]) {
        names.insert(file["name"].get<std::string>());
        // The id is looked up under `id`, then under `asset_id`. If neither is there it stays
        // empty and the check after the loop stops the test.
        if (file["name"] == "result.xlsx") xlsx_id = file.value("id", file.value("asset_id", ""));
    }
    EXPECT_EQ(names, (std::set<std::string>{"result.xlsx", "result.zav.sqlite", "result.zav.json"}));
    ASSERT_FALSE(xlsx_id.empty()) << view.dump();
    // Read back in ranges of 32 KiB until a short one.
    constexpr std::size_t RANGE_BYTES = 32'768;
    std::string workbook;
    for (;;) {
        // The bytes read so far are the next offset. For a file of exactly 65,536 bytes, two full
        // ranges are followed by a third request at its end, which must answer 200 with an empty
        // body to finish the loop.
        const auto piece = get("/api/v1/jobs/local-results/" + xlsx_id + "?offset=" + std::to_string(workbook.size()) +
                               "&size=" + std::to_string(RANGE_BYTES));
        ASSERT_EQ(piece.status, 200) << piece.body;
        workbook += piece.body;
        if (piece.body.size() < RANGE_BYTES) break;
    }
    std::vector<std::string> header;
    std::size_t rows = 0;
    // The span only points into `workbook`, so the string must not change while the rows are read.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(workbook.data()), workbook.size());
    zav_worker::io::read_xlsx_rows(bytes, zav_worker::io::Limits({.cells = 10'000'000}), [&](auto& row) {
        // The first row with cells becomes the header and the ones after it are counted. An empty
        // leading row would be skipped without being counted.
        if (header.empty()) {
            for (const auto& cell : row) header.push_back(cell.text);
        } else {
            ++rows;
        }
    });
    ASSERT_GE(header.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 4),
              (std::vector<std::string>{"Time_s", "F0 - Praat", "F0 - REAPER", "F1 - Praat"}));
    // One row for each 5 ms: 6.5 / 0.005 gives 1300.
    EXPECT_EQ(rows, static_cast<std::size_t>(SECONDS / 0.005));

    program_->close_input();
    EXPECT_EQ(program_->exit_within(15.0), 0);
}

// An EGG analysis through the job router: the stereo recording streamed
// in, the job created on the EGG route and run by the worker's EGG child,
// the figure fonts checked on the EGG font route.
TEST_F(LocalServiceTest, AnalysesAStereoEggRecordingThroughItsRoutes) {
    const fs::path runtime = database_.folder() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path validated = test_support::validated_runtime();
    ScopedVariables variables({{"XDG_RUNTIME_DIR", runtime.string()},
                               {"ZAV_LINUX_RUNTIME_PROFILE", (validated / "profile.json").string()},
                               {"ZAV_LINUX_VALIDATION_RECEIPT", (validated / "receipt.json").string()}});
    start(normal_config());

    const auto bytes = egg_stereo::wav(egg_stereo::recording(1.5, 22050));
    const std::string wav(bytes.begin(), bytes.end());
    // The body is raw WAV data, so the guarded lines are used without the JSON content type that
    // `post` adds.
    auto lines = test_support::guarded_headers(port_, TOKEN, true);
    const auto stored = http_request(port_, "POST",
                                     "/api/v1/jobs/local-inputs/stream?name=take%201.wav&role=audio&size=" +
                                         std::to_string(wav.size()),
                                     lines, wav);
    ASSERT_EQ(stored.status, 200) << stored.body;
    const Json audio = Json::parse(stored.body);

    const Json request{{"project_id", zav_worker::LOCAL_PROJECT},
                       {"idempotency_key", "egg-route-analysis-1"},
                       {"audio", {{"asset_id", audio["asset_id"]}, {"sha256", audio["sha256"]}}},
                       {"config", {{"mode", "batch"}}}};
    const auto created = post("/api/v1/jobs/egg/create", request.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    // The same request again answers the same job.
    EXPECT_EQ(Json::parse(post("/api/v1/jobs/egg/create", request.dump()).body)["id"], id);
    Json view;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        view = Json::parse(get("/api/v1/jobs/" + id).body);
        if (view["state"] != "queued" && view["state"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    std::set<std::string> names;
    // The names are compared as a whole set, so an extra file fails the test just as a missing one
    // does.
    for (const Json& file : view["result_manifest"]["files"]) names.insert(file["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"egg.zav.json", "egg_DATA.csv"}));

    const auto fonts = post("/api/v1/jobs/egg/fonts",
                            Json{{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}}.dump());
    ASSERT_EQ(fonts.status, 200) << fonts.body;
    const Json check = Json::parse(fonts.body);
    // The request names only two families, yet the answer covers three roles, with `ipa` last.
    EXPECT_EQ(check["fonts"].size(), 3U);
    EXPECT_EQ(check["fonts"][2]["role"], "ipa");
    EXPECT_EQ(post("/api/v1/jobs/egg/fonts", Json{{"size_px", 99}}.dump()).status, 422);

    program_->close_input();
    EXPECT_EQ(program_->exit_within(15.0), 0);
}

TEST_F(LocalServiceTest, TrickledHeadersAreCutOffWhileOthersAreServed) {
    start(normal_config());
    // One byte a second: the head never completes within the header time.
    test_support::RawConnection slow(port_, 30.0);
    // There is no closing blank line, so the head stays incomplete even after its last byte. At
    // over 50 characters, it would take far longer to send than the 13 s allowed below.
    const std::string head = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const auto began = std::chrono::steady_clock::now();
    bool cut = false;
    for (std::size_t i = 0; i < head.size() && !cut; ++i) {
        // Either a failed send or a close seen by the client counts as being cut off. Waiting up
        // to a second for the close also sets the pace of one byte a second.
        cut = !slow.send(head.substr(i, 1)) || slow.closed_within(1.0);
        // Every third byte, a complete request on a connection of its own must still be answered
        // while the slow one is held open.
        if (i % 3 == 0) { EXPECT_EQ(get("/api/v1/health").status, 200); }
    }
    if (!cut) cut = slow.closed_within(5.0);
    EXPECT_TRUE(cut);
    const auto held = std::chrono::steady_clock::now() - began;
    EXPECT_LT(held, std::chrono::seconds(13));
    EXPECT_EQ(get("/api/v1/health").status, 200);
    program_->close_input();
    EXPECT_EQ(program_->exit_within(15.0), 0);
}

TEST_F(LocalServiceTest, CleanupRunStartsNoWorkerAndAdmitsOnlyItsRoutes) {
    Json config = normal_config();
    config["cache_cleanup"] = true;
    start(config);
    // Checked right after the ready line, when a normal run is expected to have its worker.
    EXPECT_TRUE(children_of(program_->process().pid()).empty());
    EXPECT_EQ(get("/api/v1/health").status, 200);
    // The headers are the same as for the health request that succeeded, so the refusal comes from
    // the cleanup mode and not from the token.
    EXPECT_EQ(get("/api/v1/capabilities").status, 403);
    EXPECT_EQ(post("/api/v1/jobs/local-storage/clear-all", "").status, 200);
    // A shutdown line stops the service while its input is still open, the second way to end it
    // besides closing the input.
    program_->write("shutdown\n");
    EXPECT_EQ(program_->exit_within(15.0), 0);
}

TEST_F(LocalServiceTest, AnUnreadableStoreStateIsKeptAsideAndNamedInTheReadyLine) {
    // 1e999 is well-formed JSON but too large for a double, so the text fails on its value and not
    // on its syntax.
    const std::string unreadable = R"({"assets": {}, "big": 1e999, "version": 1})";
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the service starts.
    std::ofstream(root_ / zav_worker::LOCAL_STATE_FILE, std::ios::trunc) << unreadable;
    program_.emplace(std::vector<std::string>{test_support::zav_binary(), "--local-service", "--mode", "local"});
    program_->write(normal_config().dump() + "\n");
    const auto line = program_->line_within(READY_WAIT_SECONDS);
    ASSERT_TRUE(line.has_value()) << program_->errors();
    const Json ready = Json::parse(*line);
    ASSERT_TRUE(ready.contains("set_aside")) << *line;
    ASSERT_EQ(ready["set_aside"].size(), 1U);
    // The ready line gives a name relative to the store's root. The kept file must match the
    // original text byte for byte.
    std::ifstream kept(root_ / ready["set_aside"][0].get<std::string>());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), unreadable);
    program_->write("shutdown\n");
    EXPECT_EQ(program_->exit_within(15.0), 0);
}

TEST_F(LocalServiceTest, BadConfigurationEndsBeforeAnyReadyLine) {
    // The cases are text that is no JSON, a token of five characters, and a token of 35 digits
    // that is a number and not a string.
    for (const char* line : {"not json", R"({"token": "short"})", R"({"token": 12345678901234567890123456789012345})"}) {
        RunningProgram program({test_support::zav_binary(), "--local-service", "--mode", "local"});
        program.write(std::string(line) + "\n");
        EXPECT_FALSE(program.line_within(10.0).has_value()) << line;
        // Input is still open at this point, so exit code 1 comes from the configuration itself
        // and not from the end of input.
        EXPECT_EQ(program.exit_within(10.0), 1) << line;
    }
}

}  // namespace
