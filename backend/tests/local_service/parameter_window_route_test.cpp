// The parameter window route as the desktop uses it on Linux: the built
// `zav --local-service` with a validated runtime, result files streamed in
// as "parameter_bundle" inputs, each view read in the runtime profile's
// bounded child.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "support/job_database.h"
#include "support/programs.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/parameter_bundle.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"
#include "support/proc_files.h"

namespace {

namespace fs = std::filesystem;
namespace io = zav_worker::io;
using test_support::http_request;
using test_support::HttpReply;
using test_support::RunningProgram;
using zav_worker::Json;

using local_service_test::TOKEN;
using local_service_test::ScopedVariables;
using local_service_test::children_of;
using local_service_test::detail;
constexpr const char* WINDOW = "/api/v1/jobs/local-parameter-window";

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A window child anywhere below `root`, or 0.
pid_t window_child(pid_t root) {
    std::vector<pid_t> queue = children_of(root);
    while (!queue.empty()) {
        const pid_t pid = queue.back();
        queue.pop_back();
        const std::string line = test_support::process_command_line(pid);
        if (line.find(" parameter_bundle /") != std::string::npos) return pid;
        for (pid_t child : children_of(pid)) queue.push_back(child);
    }
    return 0;
}

// A sung vowel: 120 Hz with harmonics shaped by three formants, 16-bit mono.
std::string vowel(double seconds, int rate) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<double> x(n, 0.0);
    for (int k = 1; k * 120 < rate / 2; ++k) {
        double gain = 0.05;
        for (double fm : {700.0, 1200.0, 2600.0}) gain += 1.0 / (1.0 + std::pow((k * 120.0 - fm) / 120.0, 2));
        for (std::size_t i = 0; i < n; ++i) x[i] += gain / k * std::sin(2 * M_PI * k * 120.0 * i / rate);
    }
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> pcm;
    for (double v : x) pcm.push_back(static_cast<std::int16_t>(std::lround(v / peak * 16000.0)));
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    const auto bytes = io::encode_wav(AudioInput(SampleArray::interleaved(std::move(pcm), 1), rate));
    return std::string(bytes.begin(), bytes.end());
}

class ParameterWindowRouteTest : public local_service_test::RunningLocalService {
protected:
    void SetUp() override {
        // The runtime validated by the program's own command, as the desktop does.
        start_validated_service();
    }

    std::vector<std::string> headers(const char* type, bool origin = true) const {
        auto lines = test_support::guarded_headers(port_, TOKEN, origin);
        lines.push_back(std::string("Content-Type: ") + type);
        return lines;
    }
    HttpReply get(const std::string& target) {
        return http_request(port_, "GET", target, test_support::guarded_headers(port_, TOKEN, false));
    }
    HttpReply post_json(const std::string& target, const Json& body, bool origin = true) {
        // A window converts a workbook or reads a long table in the call.
        return http_request(port_, "POST", target, headers("application/json", origin), body.dump(), 180.0);
    }
    // Streams a file into the store as the task bridge does; answers its id.
    std::string stream(const std::string& bytes, const std::string& name, const std::string& role = "parameter_bundle") {
        const HttpReply reply = http_request(port_, "POST",
                                             "/api/v1/jobs/local-inputs/stream?role=" + role + "&name=" + name +
                                                 "&size=" + std::to_string(bytes.size()),
                                             headers("application/octet-stream"), bytes, 180.0);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Json stored = Json::parse(reply.body, nullptr, false);
        return stored.is_object() ? stored.value("asset_id", std::string()) : std::string();
    }
    HttpReply window(const std::string& asset_id, const Json& view = nullptr) {
        return post_json(WINDOW, Json{{"asset_id", asset_id}, {"view", view}});
    }
    // A job's result file, read by ranges.
    std::string result_file(const std::string& asset_id) {
        constexpr std::size_t RANGE = 1'048'576;
        std::string out;
        for (;;) {
            const HttpReply piece = get("/api/v1/jobs/local-results/" + asset_id + "?offset=" + std::to_string(out.size()) +
                                        "&size=" + std::to_string(RANGE));
            EXPECT_EQ(piece.status, 200) << piece.body;
            out += piece.body;
            if (piece.status != 200 || piece.body.size() < RANGE) return out;
        }
    }

};

// The road that failed on Linux: an analysis's saved pair opened through
// the window, each file read as the table it is.
TEST_F(ParameterWindowRouteTest, OpensBothFilesOfAnAnalysisResult) {
    constexpr double SECONDS = 2.0;
    const std::string wav = vowel(SECONDS, 16'000);
    const std::string audio = stream(wav, "vowel.wav", "audio");
    ASSERT_FALSE(audio.empty());
    const Json batch{{"operation", "acoustic_analysis"},
                     {"project_id", zav_worker::LOCAL_PROJECT},
                     {"idempotency_key", "window-analysis-1"},
                     {"inputs", Json::array({Json{{"audio", {{"asset_id", audio}, {"sha256", zav_worker::sha256_hex(wav)}}}}})},
                     {"config", Json::object()}};
    const HttpReply created = post_json("/api/v1/jobs/batches/create", batch);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string job = Json::parse(created.body)["summary"]["items"][0]["job_id"];
    Json view;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
        view = Json::parse(get("/api/v1/jobs/" + job).body);
        if (view["state"] != "queued" && view["state"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(view["state"], "succeeded") << view.dump();

    std::optional<Json> first;
    for (const Json& file : view["result_manifest"]["files"]) {
        const std::string name = file["name"];
        if (name == "result.zav.json") continue;
        SCOPED_TRACE(name);
        const std::string bytes = result_file(file.value("id", file.value("asset_id", "")));
        const std::string stored = stream(bytes, "vowel" + name.substr(std::string("result").size()));
        const HttpReply reply = window(stored, Json{{"start", 0.0}, {"end", SECONDS}, {"width", 600}});
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 400);
        const Json table = Json::parse(reply.body);
        EXPECT_EQ(table["schema_version"], "m02/1");
        EXPECT_EQ(table["sha256"], zav_worker::sha256_hex(bytes));
        ASSERT_EQ(table["rows"].size(), static_cast<std::size_t>(SECONDS / 0.005));
        EXPECT_EQ(table["columns"][0], "Time_s");
        EXPECT_EQ(table["columns"][1], "F0 - Praat");
        // Both files of the pair hold the same table.
        if (first) {
            EXPECT_EQ(table["columns"], (*first)["columns"]);
            EXPECT_EQ(table["rows"], (*first)["rows"]);
        } else {
            first = table;
        }
        // The median F0 of the vowel.
        std::vector<double> f0;
        for (const Json& row : table["rows"]) {
            if (row[1].is_number()) f0.push_back(row[1].get<double>());
        }
        ASSERT_GT(f0.size(), 100u);
        std::nth_element(f0.begin(), f0.begin() + f0.size() / 2, f0.end());
        EXPECT_NEAR(f0[f0.size() / 2], 120.0, 2.0);
    }
    ASSERT_TRUE(first.has_value());
}

// A 30-minute bundle as the long-recording analysis leaves it, and its XLSX
// copy: streamed in, windowed by ranges, the copy converted once.
TEST_F(ParameterWindowRouteTest, WindowsAThirtyMinuteBundleAndItsWorkbook) {
    constexpr std::int64_t ROWS = 360'000;
    constexpr std::int64_t BLOCK = 20'000;
    const fs::path bundle = database_.folder() / "long.zav.sqlite";
    {
        io::BundleWriter out(bundle);
        for (std::int64_t first = 0; first < ROWS; first += BLOCK) {
            phonetic_core::models::DataFrame f;
            std::vector<double> t, f0, f1, intensity;
            for (std::int64_t i = first; i < first + BLOCK; ++i) {
                t.push_back(0.005 * static_cast<double>(i));
                f0.push_back(i % 1000 < 100 ? std::nan("") : 100.0 + 50.0 * std::sin(0.001 * static_cast<double>(i)));
                f1.push_back(500.0 + static_cast<double>(i % 300));
                intensity.push_back(55.0 + static_cast<double>(i % 17));
            }
            f.set("Time_s", t);
            f.set("pF0", f0);
            f.set("pF1", f1);
            f.set("Intensity", intensity);
            out.append("params", f);
        }
        out.finish(Json{{"duration_s", 1800.0}, {"computation_revision", "test"}});
    }
    const fs::path xlsx = database_.folder() / "long.xlsx";
    io::export_xlsx(bundle, xlsx);
    const std::string bundle_bytes = file_bytes(bundle);
    const std::string xlsx_bytes = file_bytes(xlsx);

    const std::string stored = stream(bundle_bytes, "long.zav.sqlite");
    const Json view{{"start", 600.0}, {"end", 1200.0}, {"width", 1000}, {"parameters", {"F0 - Praat", "Intensity"}}};
    const HttpReply reply = window(stored, view);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 400);
    const Json answer = Json::parse(reply.body);
    EXPECT_EQ(answer.dump(), io::window(bundle, zav_worker::sha256_hex(bundle_bytes), view).dump());
    EXPECT_EQ(answer["streamed"], true);
    EXPECT_LE(answer["tracks"]["Intensity"].size(), 5u * 1001u) << "the answer grows with the width, not the table";
    EXPECT_EQ(answer["stats"]["Intensity"]["count"], 120'001);

    const std::string stored_copy = stream(xlsx_bytes, "long.xlsx");
    const auto started = std::chrono::steady_clock::now();
    const HttpReply converted = window(stored_copy, view);
    const double first_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(converted.status, 200) << converted.body.substr(0, 400);
    Json expected = answer;
    expected["sha256"] = zav_worker::sha256_hex(xlsx_bytes);
    EXPECT_EQ(Json::parse(converted.body).dump(), expected.dump());
    const auto again = std::chrono::steady_clock::now();
    const HttpReply cached = window(stored_copy, Json{{"start", 0.0}, {"end", 1800.0}, {"parameters", {"F1 - Praat"}}});
    const double cached_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count();
    ASSERT_EQ(cached.status, 200) << cached.body.substr(0, 400);
    EXPECT_EQ(Json::parse(cached.body)["stats"]["F1 - Praat"]["count"], ROWS);
    std::printf("[ figures ] 30-minute workbook: first view (conversion) %.2f s, later view %.2f s\n", first_seconds,
                cached_seconds);
}

TEST_F(ParameterWindowRouteTest, RefusesBadRequestsAndASecondReaderWithTheirCodes) {
    const std::string noise = stream(std::string(5000, 'x'), "noise.zav.sqlite");
    const std::string wav = vowel(0.2, 8000);
    const std::string audio = stream(wav, "a.wav", "audio");
    struct Case {
        const char* name;
        Json body;
        bool origin;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"not a table", Json{{"asset_id", noise}, {"view", nullptr}}, true, 422, "invalid_parameter_table"},
        {"a recording", Json{{"asset_id", audio}, {"view", nullptr}}, true, 422, "invalid_parameter_table"},
        {"unknown asset", Json{{"asset_id", "5f1e8a52-8f7b-4c55-9a53-1a2b3c4d5e6f"}}, true, 404, "input_unavailable"},
        {"no asset", Json{{"view", nullptr}}, true, 422, "invalid_request"},
        {"end past 1800 s", Json{{"asset_id", noise}, {"view", {{"end", 1800.5}}}}, true, 422, "invalid_request"},
        {"width 31", Json{{"asset_id", noise}, {"view", {{"end", 1.0}, {"width", 31}}}}, true, 422, "invalid_request"},
        {"view without end", Json{{"asset_id", noise}, {"view", {{"start", 1.0}}}}, true, 422, "invalid_request"},
        {"no Origin", Json{{"asset_id", noise}}, false, 403, "origin_rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = post_json(WINDOW, c.body, c.origin);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(detail(reply), c.code);
    }

    // One reader at a time: a second view while the first child is held still.
    const std::string stored = stream(std::string(3000, 'y'), "held.zav.sqlite");
    HttpReply first;
    std::thread running([&] { first = window(stored); });
    pid_t child = 0;
    for (int i = 0; i < 40'000 && child == 0; ++i) {
        child = window_child(service());
        if (child == 0) std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    ASSERT_NE(child, 0) << "no window child appeared";
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    const HttpReply busy = window(noise);
    ::kill(child, SIGCONT);
    running.join();
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(detail(busy), "preview_busy");
    EXPECT_EQ(first.status, 422) << first.body;
    EXPECT_EQ(detail(window(noise)), "invalid_parameter_table") << "free again";
    // Nothing is left of the request folders.
    EXPECT_TRUE(fs::is_empty(root_ / "parameter-views"));
}

}  // namespace
