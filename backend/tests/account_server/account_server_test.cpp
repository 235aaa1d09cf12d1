// The account server as a deployment runs it: `zav --account-server` as a
// real process on PostgreSQL with a private file store, behind a real nginx
// on loopback that forwards the public host name; requests go through nginx
// as a browser's would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "accounts/account_fixture.h"
#include "acoustic_jobs/job_fixture.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/db/migrations.h"
#include "zav_contracts/sha256.h"

namespace account_test {
namespace {

using test_support::RawConnection;
using test_support::RunningProgram;

// The step in which the tests send an upload, 256 KiB. Both upload loops advance by it, and the
// sizes and ranges below are chosen so that they cross its boundaries.
constexpr std::size_t BLOCK = 262'144;

// Binding to port 0 lets the system pick an unused loopback port, and local_endpoint() tells which
// one it took. The number is passed on to the server as its --port.
unsigned short free_port() {
    boost::asio::io_context loop;
    return zav_api::http::bind_loopback(loop, 0).local_endpoint().port();
}

// Runs a shell command and collects its "name=value" output lines. Lines without "=" are dropped,
// and a name printed twice keeps its last value. Throws when the command cannot be run or ends
// with a status other than 0, so a caller that gets a map knows the command succeeded.
std::map<std::string, std::string> run_script(const std::string& command) {
    std::map<std::string, std::string> values;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    // fgets takes at most 511 characters at a time, so a longer output line would arrive in pieces
    // and be parsed as several lines.
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
        std::string text(line.data());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const auto eq = text.find('=');
        // The split is at the first "=", so a value may contain more of them: "a=b=c" gives "a"
        // the value "b=c".
        if (eq != std::string::npos) values[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // This is the wait status, not the plain exit code: on Linux a script that exits with 1 is
    // reported here as 256.
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error(command + " failed with status " + std::to_string(status));
    return values;
}

std::string proxy_script() { return std::string(ZAV_SOURCE_DIR) + "/scripts/nginx-test-proxy.sh"; }

// SetUp prepares a database, a folder and a configuration but starts no server. A test calls
// start() when it wants the server behind nginx, which lets it replace config_ first or run
// programs of its own instead. TearDown copes with either case.
class AccountServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            // Each test gets a database of its own, so accounts, sessions and login counts never
            // carry over from one test to the next.
            dsn_ = test_support::PostgresServer::instance().create_database();
        } catch (const std::exception& e) {
            // FAIL() returns from SetUp. GoogleTest then skips the test body but still runs
            // TearDown, with the server and proxy fields still empty.
            FAIL() << e.what();
        }
        // mkdtemp replaces the six X characters in place, so the string must be writable and
        // afterwards holds the path of the new folder.
        std::string pattern = (fs::temp_directory_path() / "zav-account-server.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        fs::create_directories(base_ / "dist");
        std::ofstream(base_ / "dist" / "index.html") << "<!doctype html><title>zav</title>";
        // Must be written before the setup command below, which reads it. The later start() uses
        // the same file, so setup and server agree on the database and the storage folder.
        config_ = write_config(Json{{"dsn", dsn_},
                                    {"signing_key", SIGNING_KEY},
                                    {"public_origin", PUBLIC_ORIGIN},
                                    {"storage_root", (base_ / "root").string()},
                                    {"min_free_bytes", 0},
                                    {"trusted_proxies", Json::array({"127.0.0.1"})}});
        // The database and the store's folder from nothing, as a deployment
        // makes them: the server's own setup command, with the first account.
        test_support::RunningProgram setup({test_support::zav_binary(), "--account-server", "--setup-database",
                                            "--config", config_.string(), "--create-user", "alice"});
        // The first account's password goes in as a line on standard input, which keeps it out of
        // the argument list. Closing the input tells the command that nothing more follows.
        setup.write(std::string(PASSWORD) + "\n");
        setup.close_input();
        // The output is read to its end before the exit status is asked for. The 60 seconds apply
        // to each line, not to the whole run.
        std::vector<std::string> report;
        while (auto line = setup.line_within(60.0)) report.push_back(*line);
        ASSERT_EQ(setup.exit_within(60.0), 0) << setup.errors();
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report.back(), "created user alice");
        {
            // The second account is made directly through the store, without the command. The
            // block ends the store's life before the pool for this database is closed below.
            zav_api::PostgresAccountStore store(dsn_);
            store.create_user("carol", PASSWORD);
        }
        db::close_pool(dsn_);
    }

    // Runs after a failed SetUp or start() as well, so each step checks that its part exists. The
    // proxy goes first, then the server behind it, and the folder last, because the server keeps
    // its files there until it has exited.
    void TearDown() override {
        if (!proxy_dir_.empty()) std::system(("bash " + proxy_script() + " stop " + proxy_dir_).c_str());
        if (server_) {
            // --managed: the end of standard input stops the server cleanly.
            server_->close_input();
            EXPECT_EQ(server_->exit_within(30.0), 0);
        }
        // With an error code remove_all does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // Writes a configuration into the test's folder and returns its path. The default mode is
    // 0600, which the server insists on: StartRefusals shows that one more group read bit is
    // refused. Other names let several configurations lie side by side.
    fs::path write_config(const Json& config, const std::string& name = "config.json", fs::perms mode =
                                                                                            fs::perms::owner_read |
                                                                                            fs::perms::owner_write) {
        const fs::path path = base_ / name;
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before its mode is changed.
        std::ofstream(path) << config.dump();
        fs::permissions(path, mode);
        return path;
    }

    // The order matters to StartRefusals, which replaces element 3, the front end folder, to
    // provoke a refusal. An argument added before it would shift that index.
    std::vector<std::string> command(const fs::path& config, unsigned short port) const {
        return {test_support::zav_binary(), "--account-server", "--frontend", (base_ / "dist").string(), "--port",
                std::to_string(port), "--config", config.string(), "--managed"};
    }

    // Starts the server and nginx in front of it; false when either fails.
    void start() {
        // The server comes first because the proxy script is given its port to forward to.
        server_port_ = free_port();
        server_.emplace(command(config_, server_port_));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // While the server is not listening yet, the request throws and is simply tried again. The
        // loop ends in one of three ways: a 200, the process having exited (its error output is
        // then shown), or 20 seconds having passed.
        for (;;) {
            try {
                if (direct("GET", "/api/v1/health").status == 200) break;
            } catch (const std::exception&) {
            }
            ASSERT_FALSE(server_->process().poll().has_value()) << server_->errors();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not answer";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const auto proxy = run_script("bash " + proxy_script() + " start " + std::to_string(server_port_) +
                                      " --watch " + std::to_string(::getpid()));
        // Stored before the port is parsed, so TearDown can stop the proxy even if the next line
        // throws. at() throws when the script did not print the name.
        proxy_dir_ = proxy.at("dir");
        proxy_port_ = static_cast<unsigned short>(std::stoi(proxy.at("port")));
    }

    // Bypasses nginx but still sends the public host name. The server refuses a loopback Host with
    // 403 when it has a public origin, so without this line the health check in start() would
    // never see 200.
    HttpReply direct(const std::string& method, const std::string& target, std::vector<std::string> lines = {},
                     const std::string& body = {}) const {
        lines.insert(lines.begin(), std::string("Host: ") + PUBLIC_HOST);
        return test_support::http_request(server_port_, method, target, lines, body);
    }
    // Each call gives a fresh client without a session, like another browser. Tests use this to
    // act as a second account or as nobody at all.
    AccountClient through_proxy() const {
        AccountClient c;
        c.port = proxy_port_;
        return c;
    }
    // The server still answers through the proxy.
    void still_serving() const { EXPECT_EQ(through_proxy().get("/api/v1/health").status, 200); }

    // Exit status and error output of a start that must fail.
    std::pair<int, std::string> failed_start(const std::vector<std::string>& argv) const {
        // Gives the program 20 seconds to refuse. One that is still running then is killed and
        // reported as -1, which no exit code equals, so the caller's check fails instead of
        // hanging.
        RunningProgram program(argv);
        const auto code = program.exit_within(20.0);
        if (!code) {
            program.process().kill();
            return {-1, "still running"};
        }
        return {*code, program.errors()};
    }

    std::string dsn_;
    fs::path base_;
    fs::path config_;
    // Empty until start() is called; TearDown takes that as "no server to stop".
    std::optional<RunningProgram> server_;
    unsigned short server_port_ = 0;
    // Empty until the proxy script has reported its folder; the same folder is what the script
    // needs to stop that proxy.
    std::string proxy_dir_;
    unsigned short proxy_port_ = 0;
};

TEST_F(AccountServerTest, SignInUploadAndDownloadThroughTheProxy) {
    start();
    auto c = through_proxy();
    const std::string token = c.challenge();
    ASSERT_FALSE(token.empty());
    // The account was created as "alice", so signing in as "Alice" shows that the case of the name
    // does not matter. The reply to /auth/me below gives the stored spelling.
    const auto login = c.login("Alice", PASSWORD, token);
    ASSERT_EQ(login.status, 200) << login.body;
    // A missing cookie becomes an empty string, in which "; Secure" is not found, so the check
    // fails without an exception.
    EXPECT_NE(set_cookie_line(login, SESSION_COOKIE).value_or("").find("; Secure"), std::string::npos);
    EXPECT_EQ(body_of(c.get("/api/v1/auth/me"))["user"]["username"], "alice");

    const auto project = c.change("POST", "/api/v1/projects", R"({"name": "Recordings"})");
    ASSERT_EQ(project.status, 201) << project.body;
    const std::string project_id = body_of(project)["id"];

    // Three full blocks and 77 bytes, 786509 in all, so that the last block is a short one.
    std::string bytes(BLOCK * 3 + 77, '\0');
    // The pattern repeats only after 2048 bytes, so a reply shifted by a few bytes compares
    // unequal. For example byte 3 is 23757 >> 3 = 2969, whose low eight bits are 153.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    const nlohmann::json upload{{"project_id", project_id}, {"name", "session 1.wav"},
                                {"expected_bytes", bytes.size()}, {"idempotency_key", "e2e-upload-000001"}};
    const auto created = c.change("POST", "/api/v1/uploads", upload.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = body_of(created)["id"];
    // The offsets are 0, 262144, 524288 and 786432. substr stops at the end of the string, so the
    // last request carries the remaining 77 bytes.
    for (std::size_t offset = 0; offset < bytes.size(); offset += BLOCK) {
        const auto reply = c.change("PUT", "/api/v1/uploads/" + id + "/blocks?offset=" + std::to_string(offset),
                                    bytes.substr(offset, BLOCK), {"Content-Type: application/octet-stream"});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // The digest covers the whole file rather than single blocks, so it can only be sent once
    // every block has been accepted.
    const nlohmann::json digest{{"sha256", zav_worker::sha256_hex(bytes)}};
    ASSERT_EQ(c.change("POST", "/api/v1/uploads/" + id + "/finalize", digest.dump()).status, 200);

    const std::string content = "/api/v1/assets/" + id + "/content";
    // Starts 44 bytes before the end of the first block and ends inside the third, so the reply
    // has to join three blocks. Both ends of a range are included, hence the + 1 below: 337901
    // bytes.
    const auto part = c.get(content, {"Range: bytes=262100-600000"});
    ASSERT_EQ(part.status, 206);
    EXPECT_EQ(part.body, bytes.substr(262'100, 600'000 - 262'100 + 1));
    EXPECT_EQ(part.header("Content-Range"), "bytes 262100-600000/" + std::to_string(bytes.size()));
    const auto whole = c.get(content);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    // The last byte is at size - 1, so a range that starts at size lies wholly outside the file.
    EXPECT_EQ(c.get(content, {"Range: bytes=" + std::to_string(bytes.size()) + "-"}).status, 416);

    // The front end at its entry path, through the same guard.
    EXPECT_EQ(c.get("/server/").body, "<!doctype html><title>zav</title>");

    // Signing in again with the old cookie revokes it.
    const std::string old = c.session;
    // sign_in replaces the client's session, so the old value has to be copied beforehand to be
    // tried again from a separate client.
    ASSERT_TRUE(c.sign_in("alice", PASSWORD));
    auto stale = through_proxy();
    stale.session = old;
    EXPECT_EQ(stale.get("/api/v1/auth/me").status, 401);
    EXPECT_EQ(c.get("/api/v1/auth/me").status, 200);
}

// The server with its worker: an analysis submitted through the proxy runs,
// publishes its results as the account's assets, and they are downloaded in
// ranges and previewed as tables through the proxy; another account sees
// none of it.
TEST_F(AccountServerTest, AnalysisRunsOnTheServersWorkerAndItsResultsAreServed) {
    // The job tables and the job links are part of every set-up database.
    // The analysis children run through a runtime profile naming this build.
    const fs::path zav = fs::canonical(test_support::zav_binary());
    fs::create_directories(base_ / "cache");
    fs::create_directories(base_ / "runtime");
    fs::permissions(base_ / "runtime", fs::perms::owner_all);
    const auto profile = test_support::runtime_profile(zav, base_ / "cache");
    std::ofstream(base_ / "profile.json") << profile.dump();
    ::setenv("ZAV_LINUX_RUNTIME_PROFILE", (base_ / "profile.json").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (base_ / "runtime").c_str(), 1);
    ::unsetenv("ZAV_RESOURCE_PROFILE");
    fs::remove(config_);
    // Replaces the configuration that SetUp wrote under the same name. It must be in place before
    // start(), which launches the server with it.
    config_ = write_config(Json{{"dsn", dsn_},
                                {"signing_key", SIGNING_KEY},
                                {"public_origin", PUBLIC_ORIGIN},
                                {"storage_root", (base_ / "root").string()},
                                {"min_free_bytes", 0},
                                {"enable_jobs", true},
                                {"enable_file_jobs", true},
                                {"enable_acoustic_batches", true},
                                {"enable_worker", true}});
    // The server inherits this process's environment at its launch, so the variables above have to
    // be set before this call, and the profile may be cleared only after it.
    start();
    ::unsetenv("ZAV_LINUX_RUNTIME_PROFILE");

    auto alice = through_proxy();
    ASSERT_TRUE(alice.sign_in("alice", PASSWORD));
    auto carol = through_proxy();
    ASSERT_TRUE(carol.sign_in("carol", PASSWORD));
    const auto project = alice.change("POST", "/api/v1/projects", R"({"name": "Vowels"})");
    ASSERT_EQ(project.status, 201) << project.body;
    const std::string project_id = body_of(project)["id"];

    // A 3 s vowel at 44.1 kHz: more than one upload block.
    const auto wav = acoustic_jobs_test::vowel_wav(3.0, 44'100);
    const std::string audio(wav.begin(), wav.end());
    // 3 s at 44100 Hz are 132300 samples; at two bytes each that would be 264600 bytes, just over
    // the 262144 of one block. A shorter vowel could fit in one block and leave the joining of
    // blocks untested.
    ASSERT_GT(audio.size(), BLOCK);
    const nlohmann::json upload{{"project_id", project_id}, {"name", "vowel.wav"},
                                {"expected_bytes", audio.size()}, {"idempotency_key", "e2e-vowel-000001"}};
    const auto created = alice.change("POST", "/api/v1/uploads", upload.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string audio_id = body_of(created)["id"];
    for (std::size_t offset = 0; offset < audio.size(); offset += BLOCK) {
        const auto reply = alice.change("PUT", "/api/v1/uploads/" + audio_id + "/blocks?offset=" + std::to_string(offset),
                                        audio.substr(offset, BLOCK), {"Content-Type: application/octet-stream"});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    const std::string audio_digest = zav_worker::sha256_hex(audio);
    ASSERT_EQ(alice.change("POST", "/api/v1/uploads/" + audio_id + "/finalize",
                           nlohmann::json{{"sha256", audio_digest}}.dump())
                  .status,
              200);

    const nlohmann::json request{
        {"operation", "acoustic_analysis"},
        {"project_id", project_id},
        {"idempotency_key", "e2e-analysis-000001"},
        {"inputs", nlohmann::json::array({{{"audio", {{"asset_id", audio_id}, {"sha256", audio_digest}}}}})},
        {"config", nlohmann::json::object()}};
    // Without the anti-forgery header the submission is refused.
    auto forged = alice;
    // Only the token differs from alice's client; the session is the same. The identical request,
    // with the same idempotency key, is then accepted as new with 201, so the refused one has not
    // used up the key.
    forged.csrf = "not-the-token";
    EXPECT_EQ(forged.change("POST", "/api/v1/jobs/batches/create", request.dump()).status, 403);
    const auto batch = alice.change("POST", "/api/v1/jobs/batches/create", request.dump());
    ASSERT_EQ(batch.status, 201) << batch.body;
    const std::string job = body_of(batch)["summary"]["items"][0]["job_id"];

    // Polls until the job reaches a final state or the time is up. The view is stored before
    // either check, so a job that ran out of time fails the state check below with its last view
    // printed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(acoustic_jobs_test::JOB_SECONDS);
    nlohmann::json view;
    for (;;) {
        const auto reply = alice.get("/api/v1/jobs/" + job);
        ASSERT_EQ(reply.status, 200) << reply.body;
        view = body_of(reply);
        if (test_support::terminal(view) || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(view["state"], "succeeded") << view.dump();

    // Another account: the job, its batch and its results are not found.
    const auto foreign = carol.get("/api/v1/jobs/" + job);
    // 404 and not 403: the reply does not tell another account that the job exists. Without any
    // session the answer is 401, checked below.
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(body_of(foreign)["detail"], "job_not_found");
    EXPECT_EQ(body_of(carol.get("/api/v1/jobs?project_id=" + project_id))["jobs"], nlohmann::json::array());
    EXPECT_EQ(through_proxy().get("/api/v1/jobs/" + job).status, 401);

    std::map<std::string, nlohmann::json> files;
    // Indexed by name, so the checks do not depend on the order of the files in the manifest.
    for (const auto& file : view["result_manifest"]["files"]) files[file["name"].get<std::string>()] = file;
    ASSERT_EQ(files.count("result.xlsx"), 1u) << view.dump();
    const std::string xlsx = files["result.xlsx"]["id"];
    const std::int64_t size = files["result.xlsx"]["size_bytes"];
    // With at least 3 bytes both halves below are non-empty, and "half - 1" is never negative.
    ASSERT_GT(size, 2);
    const std::string content = "/api/v1/assets/" + xlsx + "/content";
    // Rounds down, and the second range is open-ended, so an odd size loses nothing: 5 bytes would
    // be fetched as 0-1 and 2-4.
    const std::int64_t half = size / 2;
    const auto first = alice.get(content, {"Range: bytes=0-" + std::to_string(half - 1)});
    ASSERT_EQ(first.status, 206);
    EXPECT_EQ(first.header("Content-Range"), "bytes 0-" + std::to_string(half - 1) + "/" + std::to_string(size));
    const auto rest = alice.get(content, {"Range: bytes=" + std::to_string(half) + "-"});
    ASSERT_EQ(rest.status, 206);
    const std::string downloaded = first.body + rest.body;
    // The joined halves are checked twice: against the digest the manifest gives, and below
    // against the file in the storage folder, which is named after the asset's id.
    EXPECT_EQ(zav_worker::sha256_hex(downloaded), files["result.xlsx"]["sha256"]);
    EXPECT_EQ(downloaded, acoustic_jobs_test::read_text(base_ / "root" / (xlsx + ".bin")));
    EXPECT_EQ(carol.get(content).status, 404);

    // Both halves of the export pair read back as the same table.
    const auto table = alice.get("/api/v1/assets/" + xlsx + "/parameters");
    ASSERT_EQ(table.status, 200) << table.body;
    const auto sheet = body_of(table);
    EXPECT_EQ(sheet["sha256"], files["result.xlsx"]["sha256"]);
    ASSERT_FALSE(sheet["columns"].empty());
    EXPECT_GT(sheet["rows"].size(), 100u);
    ASSERT_EQ(files.count("result.zav.sqlite"), 1u);
    const auto sqlite = alice.get("/api/v1/assets/" + files["result.zav.sqlite"]["id"].get<std::string>() + "/parameters");
    ASSERT_EQ(sqlite.status, 200) << sqlite.body;
    const auto same = body_of(sqlite);
    EXPECT_EQ(same["columns"], sheet["columns"]);
    EXPECT_EQ(same["rows"].size(), sheet["rows"].size());
    // A recording is no parameter table.
    EXPECT_EQ(body_of(alice.get("/api/v1/assets/" + audio_id + "/parameters"))["detail"],
              "unsupported_parameter_table");
}

TEST_F(AccountServerTest, LoginLimitCountsTheProxysClientAddress) {
    start();
    auto c = through_proxy();
    const std::string token = c.challenge();
    for (int i = 0; i < 10; ++i) {
        // A client's own forwarding header changes nothing: the proxy replaces it.
        const auto reply = c.login("carol", "wrong password", token,
                                   {"X-Forwarded-For: 203.0.113." + std::to_string(i)});
        EXPECT_EQ(reply.status, 401) << i;
    }
    // The password is right this time, so a 429 shows that the limit is applied before a correct
    // password can help.
    const auto refused = c.login("carol", PASSWORD, token, {"X-Forwarded-For: 198.51.100.77"});
    EXPECT_EQ(refused.status, 429);
    // In seconds: 15 minutes.
    EXPECT_EQ(refused.header("Retry-After"), "900");
    EXPECT_EQ(body_of(refused)["detail"], "login_rate_limited");
}

TEST_F(AccountServerTest, HostileRequestsAreRefusedAndServingGoesOn) {
    start();
    auto signed_in = through_proxy();
    ASSERT_TRUE(signed_in.sign_in("alice", PASSWORD));

    // A foreign Host or Origin.
    auto foreign = signed_in;
    // The copy keeps alice's valid session, so the refusal can only come from the changed host.
    // The origin case below works the same way.
    foreign.host = "evil.example.test";
    const auto host = foreign.get("/api/v1/auth/me");
    EXPECT_EQ(host.status, 403);
    EXPECT_EQ(body_of(host)["detail"], "origin_rejected");
    auto other_origin = signed_in;
    other_origin.origin = "https://evil.example.test";
    EXPECT_EQ(other_origin.change("POST", "/api/v1/projects", R"({"name": "x"})").status, 403);
    // The host of an absolute request target overrides the Host header in
    // nginx; the server sees the foreign name and refuses it.
    {
        RawConnection conn(proxy_port_);
        conn.send("GET http://evil.example.test/api/v1/health HTTP/1.1\r\nHost: zav.example.test\r\n"
                  "Connection: close\r\n\r\n");
        EXPECT_EQ(conn.read_reply().status, 403);
    }
    // Header injection in the host: two Host headers, or a host with junk.
    for (const std::string lines : {"Host: zav.example.test\r\nHost: evil.example.test\r\n",
                                    "Host: zav.example.test@evil.example.test\r\n",
                                    "Host: zav.example.test/../\r\n"}) {
        RawConnection conn(proxy_port_);
        conn.send("GET /api/v1/health HTTP/1.1\r\n" + lines + "Connection: close\r\n\r\n");
        const auto reply = conn.read_reply();
        // Either status will do, since the request may be turned down as malformed or for its host
        // name. What matters is that it is not answered with 200.
        EXPECT_TRUE(reply.status == 400 || reply.status == 403) << lines << " -> " << reply.status;
    }
    // Directly on the server, loopback Host behind the proxy is refused too.
    EXPECT_EQ(test_support::http_request(server_port_, "GET", "/api/v1/health",
                                         {"Host: 127.0.0.1:" + std::to_string(server_port_)})
                  .status,
              403);

    // Request smuggling: Content-Length together with Transfer-Encoding. The
    // second request hidden in the body must never be answered.
    const std::string smuggle =
        "POST /api/v1/projects HTTP/1.1\r\nHost: zav.example.test\r\nContent-Length: 6\r\n"
        "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n0\r\n\r\n"
        "GET /api/v1/health HTTP/1.1\r\nHost: zav.example.test\r\n\r\n";
    // The two headers end the body in different places. The chunked body is the 5 bytes
    // "0\r\n\r\n", after which the hidden GET would be a request of its own; a Content-Length of 6
    // also swallows its "G". Proxy and server are tried separately, as each must refuse by itself.
    for (unsigned short port : {proxy_port_, server_port_}) {
        RawConnection conn(port, 5.0);
        conn.send(smuggle);
        const auto first = conn.read_reply();
        EXPECT_EQ(first.status, 400) << port;
        // A connection left open could still have the hidden request read from it as the next one.
        EXPECT_TRUE(conn.closed_within(5.0)) << port;
    }

    // A 2 GB upload block declared and never sent: refused at once.
    const std::string id = "6d1f0b2e-8a4c-4e55-9f3a-1b2c3d4e5f60";
    auto lines = signed_in.head(true, true);
    lines.push_back("Content-Type: application/octet-stream");
    // The id belongs to no upload in this test's database, so 413 rather than 404 shows that the
    // declared length is judged first.
    for (unsigned short port : {proxy_port_, server_port_}) {
        RawConnection conn(port, 10.0);
        std::string head = "PUT /api/v1/uploads/" + id + "/blocks?offset=0 HTTP/1.1\r\n";
        for (const auto& line : lines) head += line + "\r\n";
        head += "Content-Length: 2000000000\r\n\r\n";
        const auto started = std::chrono::steady_clock::now();
        conn.send(head);
        const auto reply = conn.read_reply();
        EXPECT_EQ(reply.status, 413) << port;
        // The body never comes, so a reply that waited for it would not arrive in this time.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << port;
    }
    // And an upload whose record declares 2 GB, above any account's quota.
    const auto project = signed_in.change("POST", "/api/v1/projects", R"({"name": "big"})");
    const nlohmann::json big{{"project_id", body_of(project)["id"]}, {"name", "big.wav"},
                             {"expected_bytes", 2'000'000'000}, {"idempotency_key", "e2e-upload-big0001"}};
    EXPECT_EQ(body_of(signed_in.change("POST", "/api/v1/uploads", big.dump()))["detail"], "invalid_request");

    // Last on purpose: after all the refusals both a new client and the session from the start of
    // the test must still be served.
    still_serving();
    EXPECT_EQ(signed_in.get("/api/v1/auth/me").status, 200);
}

TEST_F(AccountServerTest, StartRefusals) {
    // One port serves all the cases, because each program has to exit before the next is started.
    const auto port = free_port();
    // Each configuration below changes one thing from this one, so that its message can be traced
    // to that change.
    const Json good{{"dsn", dsn_}, {"signing_key", SIGNING_KEY}, {"public_origin", PUBLIC_ORIGIN}};

    const auto shared = write_config(good, "shared.json",
                                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto [code, errors] = failed_start(command(shared, port));
    EXPECT_EQ(code, 1);
    EXPECT_NE(errors.find("Private configuration must be owned and mode 0600"), std::string::npos) << errors;

    // The link points to the valid configuration with mode 0600, so it is the link itself that is
    // refused.
    fs::create_symlink(config_, base_ / "link.json");
    std::tie(code, errors) = failed_start(command(base_ / "link.json", port));
    EXPECT_EQ(code, 1);
    EXPECT_NE(errors.find("storage_path_rejected"), std::string::npos) << errors;

    Json unreachable = good;
    // Nothing is expected to listen on port 1, and the 2-second connection limit keeps the attempt
    // well within the 20 seconds of failed_start.
    unreachable["dsn"] = "host=127.0.0.1 port=1 user=postgres password=hunter2 connect_timeout=2";
    std::tie(code, errors) = failed_start(command(write_config(unreachable, "db.json"), port));
    EXPECT_EQ(code, 1);
    EXPECT_NE(errors.find("Account database unavailable; verify private connection settings and approved schema."),
              std::string::npos)
        << errors;
    // The connection string holds this password; the error output must not repeat it.
    EXPECT_EQ(errors.find("hunter2"), std::string::npos);

    Json plain = good;
    plain["public_origin"] = "http://zav.example.test";
    std::tie(code, errors) = failed_start(command(write_config(plain, "plain.json"), port));
    EXPECT_NE(errors.find("Public account origin requires HTTPS"), std::string::npos) << errors;
    Json entry = good;
    entry["entry_path"] = "/server";
    std::tie(code, errors) = failed_start(command(write_config(entry, "entry.json"), port));
    EXPECT_NE(errors.find("Unsupported preview entry"), std::string::npos) << errors;
    Json registration = good;
    registration["enable_registration"] = true;
    std::tie(code, errors) = failed_start(command(write_config(registration, "reg.json"), port));
    EXPECT_NE(errors.find("Public registration requires ephemeral web workspaces"), std::string::npos) << errors;

    Json worker = good;
    worker["enable_worker"] = true;
    std::tie(code, errors) = failed_start(command(write_config(worker, "worker.json"), port));
    EXPECT_NE(errors.find("Preview worker requires configured file jobs"), std::string::npos) << errors;

    auto no_frontend = command(config_, port);
    // This folder exists but has no index.html at its top, only the one in "dist". The
    // configuration is valid, so the front end alone causes the refusal, which has exit code 2
    // instead of 1.
    no_frontend[3] = base_.string();
    std::tie(code, errors) = failed_start(no_frontend);
    EXPECT_EQ(code, 2);
    EXPECT_NE(errors.find("Build the frontend before starting the account preview"), std::string::npos) << errors;
}

TEST_F(AccountServerTest, ConfigurationOnStandardInput) {
    const auto port = free_port();
    RunningProgram program({test_support::zav_binary(), "--account-server", "--frontend", (base_ / "dist").string(),
                            "--port", std::to_string(port), "--managed"});
    // No --config is given, so the configuration is read from here. dump() writes it on one line,
    // and the newline ends it while the input stays open: under --managed, closing it would stop
    // the server.
    program.write(Json{{"dsn", dsn_}, {"signing_key", SIGNING_KEY}}.dump() + "\n");
    // Without a public origin the loopback guard admits only 127.0.0.1:<port>.
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    int status = 0;
    // Up to 200 tries with a pause of 50 ms after each failed connection, about 10 seconds in all.
    // If the server never answers, status stays 0 and the check below fails.
    for (int i = 0; i < 200 && status != 200; ++i) {
        try {
            status = test_support::http_request(port, "GET", "/api/v1/health", {"Host: " + authority}).status;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(status, 200);
    const auto refused = test_support::http_request(port, "GET", "/api/v1/health", {"Host: zav.example.test"});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"code":"permission_denied"})");
    AccountClient dev;
    dev.port = port;
    dev.host = authority;
    dev.origin = "http://" + authority;
    // A cookie that is not set becomes an empty token, which the check below reports as a failure.
    const std::string token = [&] {
        const auto reply = test_support::http_request(port, "GET", "/api/v1/auth/challenge", {"Host: " + authority});
        return set_cookie(reply, "zav-dev-login").value_or("");
    }();
    EXPECT_FALSE(token.empty());
    // A line on standard input stops the managed server.
    program.write("stop\n");
    // Exit code 0 means an orderly stop. If the program were still running after 30 seconds there
    // would be no code, and the comparison would fail.
    EXPECT_EQ(program.exit_within(30.0), 0);
}

}  // namespace
}  // namespace account_test
