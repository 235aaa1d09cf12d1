// The application behind the loopback guard, served on a loopback port:
// guard refusals, the job and batch routes, streamed inputs, ranged result
// reads, the retention routes and the boundary's body limits.
#include <gtest/gtest.h>

#include <fstream>

#include "service/service_fixture.h"
#include "zav_contracts/sha256.h"

namespace service_test {
namespace {

using test_support::http_request;
using test_support::RawConnection;

std::string probe(const std::string& key, int seed = 1) {
    return Json{{"project_id", zav_worker::LOCAL_PROJECT},
                {"idempotency_key", key},
                {"operation", "pipeline_check"},
                {"config", {{"sample_count", 64}, {"seed", seed}}}}
        .dump();
}

TEST_F(ServiceTest, HealthAndCapabilitiesOfTheDesktopService) {
    const auto health = get("/api/v1/health");
    ASSERT_EQ(health.status, 200);
    const Json body = parse(health);
    EXPECT_EQ(body["api_version"], "1.1.0");
    EXPECT_EQ(body["mode"], "local");
    EXPECT_EQ(body["status"], "ok");
    EXPECT_FALSE(health.header("Cache-Control").has_value());

    const Json caps = parse(get("/api/v1/capabilities"));
    EXPECT_EQ(caps["stage"], "P06");
    EXPECT_EQ(caps["task_operations"], Json::array({"pipeline_check"}));
    EXPECT_EQ(caps["storage_operations"], Json::array());
    ASSERT_EQ(caps["limitations"].size(), 4U);
    EXPECT_EQ(caps["limitations"].back(), "linux_scientific_runtime_unverified");
}

TEST_F(ServiceTest, GuardRefusesEveryHeadOutsideTheHandshake) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port());
    const std::string auth = std::string("Authorization: Bearer ") + TOKEN;
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
        {"two Host headers", {host, host, auth}},
        {"machine name as host", {"Host: localhost:" + std::to_string(port()), auth}},
        {"lower-case scheme word", {host, std::string("Authorization: bearer ") + TOKEN}},
        {"origin on another port", {host, auth, "Origin: http://127.0.0.1:1"}},
        {"no token", {host}},
        {"two tokens", {host, auth, auth}},
        {"wrong token", {host, "Authorization: Bearer " + std::string(43, 'x')}},
        // The right token under the feedback credential's scheme.
        {"feedback scheme", {host, std::string("Authorization: Feedback ") + TOKEN}},
    };
    for (const auto& [name, lines] : cases) {
        const auto reply = http_request(port(), "GET", "/api/v1/health", lines);
        EXPECT_EQ(reply.status, 403) << name;
        EXPECT_EQ(reply.body, R"({"code":"permission_denied"})") << name;
        EXPECT_FALSE(reply.header("Cache-Control").has_value()) << name;
    }
    // Without Origin, with the right Host and token, a read passes.
    EXPECT_TRUE(healthy());
}

TEST_F(ServiceTest, PipelineCheckIsIdempotentAndChangesNeedTheOrigin) {
    const auto first = post("/api/v1/jobs", probe("probe-key-1"));
    ASSERT_EQ(first.status, 201) << first.body;
    EXPECT_EQ(first.header("Cache-Control"), "no-store");
    EXPECT_EQ(first.header("X-Content-Type-Options"), "nosniff");
    const auto again = post("/api/v1/jobs", probe("probe-key-1"));
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(parse(again)["id"], parse(first)["id"]);
    const auto conflict = post("/api/v1/jobs", probe("probe-key-1", 2));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, R"({"detail":"idempotency_conflict"})");
    const auto no_origin = post("/api/v1/jobs", probe("probe-key-2"), false);
    EXPECT_EQ(no_origin.status, 403);
    EXPECT_EQ(no_origin.body, R"({"detail":"origin_rejected"})");

    // The id in any usual written form reaches the same job.
    std::string id = parse(first)["id"].get<std::string>();
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parse(get("/api/v1/jobs/" + upper))["id"], id);
    const auto events = get("/api/v1/jobs/" + id + "/events?after=0");
    EXPECT_EQ(events.status, 200);
    EXPECT_EQ(get("/api/v1/jobs/" + id + "/events?after=1000001").status, 422);
    const auto list = get("/api/v1/jobs?project_id=" + std::string(zav_worker::LOCAL_PROJECT));
    EXPECT_EQ(parse(list)["jobs"].size(), 1U);
}

TEST_F(ServiceTest, MalformedRequestsAnswerInvalidRequest) {
    const std::vector<std::pair<const char*, HttpReply>> cases{
        {"id that is no UUID", get("/api/v1/jobs/not-a-uuid")},
        {"empty id", get("/api/v1/jobs/")},
        {"missing project", get("/api/v1/jobs")},
        {"upper-case digest", get("/api/v1/jobs/parents/latest?project_id=" + std::string(zav_worker::LOCAL_PROJECT) +
                                  "&sha256=" + std::string(64, 'A'))},
        {"result read of size 0", get("/api/v1/jobs/local-results/" + zav_worker::random_uuid() + "?size=0")},
        {"result read one byte too large",
         get("/api/v1/jobs/local-results/" + zav_worker::random_uuid() + "?size=1048577")},
        {"non-UTF-8 JSON", post("/api/v1/jobs", "{\"idempotency_key\": \"\xff\xfe\"}")},
        {"JSON 10,000 deep", post("/api/v1/jobs", std::string(5000, '[') + std::string(5000, ']'))},
        {"text body", post("/api/v1/jobs", probe("k"), true, {"Content-Type: text/plain"})},
        {"empty body", post("/api/v1/jobs", "")},
    };
    for (const auto& [name, reply] : cases) {
        EXPECT_EQ(reply.status, 422) << name << ": " << reply.body;
        EXPECT_EQ(reply.body, R"({"detail":"invalid_request"})") << name;
    }
    // The fixed word of the retention status is no job id.
    EXPECT_EQ(get("/api/v1/jobs/local-storage").status, 200);
    EXPECT_TRUE(healthy());
}

TEST_F(ServiceTest, BoundaryLimitsJsonBodiesAtTheirPathLimit) {
    // A body of exactly 16,384 bytes passes the boundary (the model refuses it);
    // one byte more is refused before any route runs.
    std::string body = probe("key-limit-1");
    const auto at_limit = post("/api/v1/jobs", body + std::string(16384 - body.size(), ' '));
    EXPECT_EQ(at_limit.status, 201) << at_limit.body;
    const auto over = post("/api/v1/jobs", body + std::string(16385 - body.size(), ' '));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"detail":"request_too_large"})");
    EXPECT_EQ(over.header("Cache-Control"), "no-store");
    EXPECT_FALSE(over.header("Pragma").has_value());
    // A declared length over the limit is refused before the body arrives.
    RawConnection connection(port());
    std::string head = "POST /api/v1/jobs HTTP/1.1\r\n";
    for (const auto& line : headers(true)) head += line + "\r\n";
    head += "Content-Length: 100000000\r\n\r\n";
    connection.send(head);
    EXPECT_EQ(connection.read_reply().status, 413);
}

// Sends `wav` in pieces of `piece` bytes to the stream route, declaring
// `declared` in the query; chunked, or with its length in Content-Length.
HttpReply stream_input(unsigned short port, const std::vector<std::string>& lines, const std::string& wav,
                       std::size_t declared, std::size_t piece, bool chunked = true) {
    RawConnection connection(port);
    std::string head = "POST /api/v1/jobs/local-inputs/stream?role=audio&name=tone.wav&size=" +
                       std::to_string(declared) + " HTTP/1.1\r\n";
    for (const auto& line : lines) head += line + "\r\n";
    head += "Content-Type: application/octet-stream\r\n";
    if (!chunked) {
        connection.send(head + "Content-Length: " + std::to_string(wav.size()) + "\r\n\r\n");
        for (std::size_t at = 0; at < wav.size(); at += piece) connection.send(wav.substr(at, piece));
        return connection.read_reply();
    }
    connection.send(head + "Transfer-Encoding: chunked\r\n\r\n");
    for (std::size_t at = 0; at < wav.size(); at += piece) {
        const std::string part = wav.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        connection.send(std::string(size) + part + "\r\n");
    }
    connection.send("0\r\n\r\n");
    return connection.read_reply();
}

TEST_F(ServiceTest, StreamedWavBecomesAnInputAndAShortStreamIsRefused) {
    const std::string wav = wav_bytes(48000);
    const auto stored = stream_input(port(), headers(true), wav, wav.size(), 70'000);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(parse(stored)["sha256"], zav_worker::sha256_hex(wav));

    // The same recording with its length declared (read past the parser) hashes the same.
    const auto again = stream_input(port(), headers(true), wav, wav.size(), 300'000, false);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(parse(again)["sha256"], zav_worker::sha256_hex(wav));

    const auto short_stream = stream_input(port(), headers(true), wav.substr(0, 1000), wav.size(), 500, false);
    EXPECT_EQ(short_stream.status, 422);
    EXPECT_EQ(short_stream.body, R"({"detail":"invalid_local_input"})");
    // The unfinished input is failed, so its reservation no longer counts.
    const int failed = files().locked([](Json& state) {
        int n = 0;
        for (const auto& [id, record] : state["assets"].items()) n += record["state"] == "failed";
        return n;
    });
    EXPECT_EQ(failed, 1);

    // An analysis batch over the stored recording is admitted over HTTP.
    const Json request{{"operation", "acoustic_analysis"},
                       {"project_id", zav_worker::LOCAL_PROJECT},
                       {"idempotency_key", "batch-key-1"},
                       {"inputs", Json::array({Json{{"audio", parse(stored)}}})},
                       {"config", Json::object()}};
    const auto batch = post("/api/v1/jobs/batches/create", request.dump());
    ASSERT_EQ(batch.status, 201) << batch.body;
    const auto view = get("/api/v1/jobs/batches/" + parse(batch)["id"].get<std::string>());
    EXPECT_EQ(view.status, 200);
    EXPECT_EQ(parse(view)["audio_names"], Json::array({"tone.wav"}));
}

TEST_F(ServiceTest, BufferedInputsAreBoundByTheirRole) {
    const std::string grid = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n";
    const auto stored = post("/api/v1/jobs/local-inputs?role=textgrid&name=a.TextGrid", grid, true,
                             {"Content-Type: application/octet-stream"});
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(parse(stored)["sha256"], zav_worker::sha256_hex(grid));
    const auto over = post("/api/v1/jobs/local-inputs?role=textgrid&name=b.TextGrid", std::string(2'000'001, 'x'),
                           true, {"Content-Type: application/octet-stream"});
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"detail":"input_budget_exceeded"})");
    const auto bad_name = post("/api/v1/jobs/local-inputs?role=textgrid&name=a%2Fb.TextGrid", grid, true,
                               {"Content-Type: application/octet-stream"});
    EXPECT_EQ(bad_name.status, 422);
    EXPECT_EQ(post("/api/v1/jobs/local-inputs?name=a.TextGrid", grid).status, 422) << "role missing";
    // Only the first input was stored.
    EXPECT_EQ(files().locked([](Json& state) { return state["assets"].size(); }), 1U);
}

TEST_F(ServiceTest, ResultReadsAnswerByteRanges) {
    // A finished job with one published result, made the way an executor does.
    const std::string id = zav_worker::random_uuid();
    const Json snapshot = {{"operation", "textgrid_segment"},
                           {"config", {{"inputs", Json::array()}, {"max_output_bytes", 1'000'000}}},
                           {"input_assets", Json::array()}};
    const double now = zav_worker::db::SqliteTransaction(database().path(), false).now();
    database().run(
        "INSERT INTO jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, deadline, "
        "created_at, updated_at) VALUES (?, 'local', ?, ?, ?, ?, 'queued', ?, ?, ?)",
        {id, std::string(zav_worker::LOCAL_PROJECT), "key-" + id, std::string(64, 'a'),
         zav_worker::canonical(snapshot), now + 300, now, now});
    const auto row = files().claim("worker-1");
    ASSERT_TRUE(row.has_value());
    const auto job = zav_worker::JobIdentity::of(*row);
    std::string content(200'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    const auto out = files().output(job, "result.xlsx", zav_worker::OUTPUT_RESULT, content.size());
    const std::string asset = out["id"].get<std::string>();
    files().write(job, asset, 0, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    files().seal(job, asset);
    files().complete(job);

    const std::string base = "/api/v1/jobs/local-results/" + asset;
    const auto first = get(base);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(first.body, content.substr(0, 65'536));
    EXPECT_EQ(get(base + "?offset=150000&size=100000").body, content.substr(150'000));
    const auto past_end = get(base + "?offset=200000");
    EXPECT_EQ(past_end.status, 200);
    EXPECT_TRUE(past_end.body.empty());
    std::string whole;
    for (std::size_t at = 0; at < content.size(); at += 65'536) whole += get(base + "?offset=" + std::to_string(at)).body;
    EXPECT_EQ(whole, content);
}

TEST_F(ServiceTest, ClearAllWaitsForActiveJobsAndRetentionRoutesCheckTheirBodies) {
    ASSERT_EQ(post("/api/v1/jobs", probe("active-probe")).status, 201);
    const auto refused = post("/api/v1/jobs/local-storage/clear-all", "");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"detail":"local_cache_tasks_active"})");

    const auto policy = post("/api/v1/jobs/local-storage/policy", R"({"enabled": true, "days": 5})");
    ASSERT_EQ(policy.status, 200) << policy.body;
    EXPECT_EQ(parse(policy)["days"], 5);
    EXPECT_EQ(parse(policy)["exported_cache_days"], 1);
    for (const char* bad : {R"({"enabled": true, "days": 0})", R"({"enabled": true, "days": 3651})",
                            R"({"enabled": true, "days": 3.0})", R"({"enabled": 1, "days": 3})",
                            R"({"enabled": true, "days": 3, "extra": 1})"}) {
        EXPECT_EQ(post("/api/v1/jobs/local-storage/policy", bad).status, 422) << bad;
    }
    const std::string id = zav_worker::random_uuid();
    const auto twice = post("/api/v1/jobs/local-storage/export-receipt",
                            Json{{"assets", Json::array({id, id})}}.dump());
    EXPECT_EQ(twice.status, 422);
    EXPECT_EQ(twice.body, R"({"detail":"invalid_export_receipt"})");
    EXPECT_EQ(post("/api/v1/jobs/local-storage/cleanup", "").status, 200);
}

TEST_F(ServiceTest, BrokenFramingGetsFixedStatusesAndTheServiceKeepsServing) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port());
    {
        RawConnection c(port());
        c.send("POST /api/v1/jobs HTTP/1.1\r\n" + host +
               "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
        EXPECT_EQ(c.read_reply().status, 400) << "Content-Length with chunked";
    }
    {
        RawConnection c(port());
        std::string head = "GET /api/v1/health HTTP/1.1\r\n" + host + "\r\n";
        for (int i = 0; i < 10'000; ++i) head += "X-Filler-" + std::to_string(i) + ": 1\r\n";
        c.send(head + "\r\n");
        EXPECT_EQ(c.read_reply().status, 431) << "10,000 headers";
    }
    {
        RawConnection c(port());
        c.send("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host + "\r\n\r\n");
        EXPECT_EQ(c.read_reply().status, 431) << "path of 1 MB";
    }
    {
        // A body that ends (the client stops sending) before its declared length.
        RawConnection c(port());
        std::string head = "POST /api/v1/jobs HTTP/1.1\r\n";
        for (const auto& line : headers(true)) head += line + "\r\n";
        c.send(head + "Content-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"a\":");
        c.shutdown_send();
        EXPECT_EQ(c.read_reply().status, 400) << "short body";
    }
    {
        // A streamed input whose connection breaks mid-way leaves a failed input.
        RawConnection c(port());
        std::string head = "POST /api/v1/jobs/local-inputs/stream?role=audio&name=a.wav&size=5000000 HTTP/1.1\r\n";
        for (const auto& line : headers(true)) head += line + "\r\n";
        c.send(head + "Content-Length: 5000000\r\n\r\n" + std::string(2'000'000, 'x'));
        c.shutdown_send();
        EXPECT_EQ(c.read_reply().status, 400) << "stream cut short";
    }
    EXPECT_TRUE(healthy());
}

class CleanupServiceTest : public ServiceTest {
protected:
    bool cleanup_mode() const override { return true; }
};

TEST_F(CleanupServiceTest, AdmitsOnlyHealthAndClearAll) {
    EXPECT_TRUE(healthy());
    EXPECT_EQ(get("/api/v1/capabilities").status, 403);
    EXPECT_EQ(get("/api/v1/jobs/local-storage").status, 403);
    const auto cleared = post("/api/v1/jobs/local-storage/clear-all", "");
    EXPECT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(parse(cleared)["skipped"], false);
}

}  // namespace
}  // namespace service_test
