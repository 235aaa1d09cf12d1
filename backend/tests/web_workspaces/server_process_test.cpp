// The account server as a real process with web workspaces, registration
// and the operations key, on PostgreSQL behind a real nginx, mailing through
// the tests' own SMTP server over STARTTLS: a visitor registers by link,
// works in a workspace and logs out, and the expiry loop removes the
// workspace's files and rows.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "accounts/account_fixture.h"
#include "support/programs.h"
#include "web_workspaces/smtp_server.h"
#include "zav_contracts/sha256.h"

namespace workspace_test {
namespace {

namespace fs = std::filesystem;
using account_test::AccountClient;
using account_test::HttpReply;
using zav_api::Json;
using test_support::RunningProgram;

// The same value goes into the config as `web_admin_key`, is sent as the bearer token of the
// status request, and is searched for in the server's log at teardown.
const std::string OPS_KEY(64, 'q');

// Binding to port 0 lets the kernel pick an unused port. The listener is a temporary that is gone
// once the return statement ends, which frees the number for the server to bind.
unsigned short free_port() {
    boost::asio::io_context loop;
    return zav_api::http::bind_loopback(loop, 0).local_endpoint().port();
}

// Collects the `name=value` lines a script prints. The split is at the first `=`, so `port=8080`
// gives values["port"] == "8080" and a value may itself contain `=`. Lines without `=` are
// skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> run_script(const std::string& command) {
    std::map<std::string, std::string> values;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::array<char, 512> line{};
    // The loop ends only when every holder of the pipe's write end has closed it, so a process the
    // script leaves running must not keep the script's stdout. fgets takes at most 511 characters
    // at a time; a longer line would be handled as several.
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
        std::string text(line.data());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const auto eq = text.find('=');
        if (eq != std::string::npos) values[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // pclose waits for the shell and yields its exit status, so a failing script throws here even
    // if it printed usable values first.
    if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");
    return values;
}

std::string proxy_script() { return std::string(ZAV_SOURCE_DIR) + "/scripts/nginx-test-proxy.sh"; }

// Each test gets its own database, folder, mail server, account server and proxy. SetUp builds
// them in the order they depend on each other, and TearDown takes the processes down from the
// proxy inwards.
class ServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            dsn_ = test_support::PostgresServer::instance().create_database();
        } catch (const std::exception& e) {
            // FAIL leaves SetUp at once and skips the test body, but gtest still calls TearDown,
            // which therefore has to cope with members that were never filled.
            FAIL() << e.what();
        }
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer, and
        // `pattern` holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "zav-web-server.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        fs::create_directories(base_ / "dist");
        std::ofstream(base_ / "dist" / "index.html") << "<!doctype html><title>zav</title>";
        // Started before the config is written, because the config carries its port and the path
        // of its certificate file.
        smtp_ = std::make_unique<SmtpServer>(SmtpServer::Security::starttls, base_);
        // The SMTP host is given as an address because the test certificate names the IP
        // 127.0.0.1. With `ssl` false the line starts in plain text, matching the starttls mode
        // chosen above.
        const Json config{{"dsn", dsn_},
                          {"signing_key", account_test::SIGNING_KEY},
                          {"public_origin", account_test::PUBLIC_ORIGIN},
                          {"storage_root", (base_ / "root").string()},
                          {"min_free_bytes", 0},
                          {"trusted_proxies", Json::array({"127.0.0.1"})},
                          {"enable_jobs", true},
                          {"enable_web_workspaces", true},
                          {"enable_registration", true},
                          {"web_admin_key", OPS_KEY},
                          {"smtp",
                           {{"host", "127.0.0.1"},
                            {"port", smtp_->port()},
                            {"user", "mailer"},
                            {"password", "smtp-secret-value"},
                            {"sender", "noreply@zav.example.test"},
                            {"ssl", false},
                            {"ca_file", smtp_->ca_file().string()}}}};
        config_ = base_ / "config.json";
        std::ofstream(config_) << config.dump();
        // Replaces the file's mode with 0600: the config holds the signing key, the operations key
        // and the SMTP password.
        fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);
        // A separate run of the same binary on the same config prepares the database. It has to
        // exit with 0 before the server is started on it.
        RunningProgram setup({test_support::zav_binary(), "--account-server", "--setup-database", "--config",
                              config_.string()});
        setup.close_input();
        // Reads the setup run's output to its end, or until no line comes for 60 seconds; the exit
        // code below decides whether it worked.
        while (setup.line_within(60.0)) {
        }
        ASSERT_EQ(setup.exit_within(60.0), 0) << setup.errors();

        port_ = free_port();
        // TearDown ends this process by closing its input and expects exit code 0.
        server_.emplace(std::vector<std::string>{test_support::zav_binary(), "--account-server", "--frontend",
                                                 (base_ / "dist").string(), "--port", std::to_string(port_),
                                                 "--config", config_.string(), "--managed"});
        // Asks for the health page every 50 ms for up to 30 seconds. Exceptions are swallowed
        // because connections are refused until the server listens. A server that has already
        // exited fails the test at once with its error output instead of using up the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                // Goes straight to the server's own port, since the proxy is started only after
                // the server answers.
                if (test_support::http_request(port_, "GET", "/api/v1/health",
                                               {std::string("Host: ") + account_test::PUBLIC_HOST})
                        .status == 200) {
                    break;
                }
            } catch (const std::exception&) {
            }
            ASSERT_FALSE(server_->process().poll().has_value()) << server_->errors();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not answer";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The script receives the server's port and this test's process id. It must print `dir=`
        // and `port=` lines, because at() throws when either is missing.
        const auto proxy = run_script("bash " + proxy_script() + " start " + std::to_string(port_) + " --watch " +
                                      std::to_string(::getpid()));
        proxy_dir_ = proxy.at("dir");
        proxy_port_ = static_cast<unsigned short>(std::stoi(proxy.at("port")));
    }

    // Uses EXPECT rather than ASSERT so that a failed check does not skip the cleanup after it.
    void TearDown() override {
        // The folder printed by the start call is what the stop call takes; it is empty when the
        // proxy never started.
        if (!proxy_dir_.empty()) std::system(("bash " + proxy_script() + " stop " + proxy_dir_).c_str());
        if (server_) {
            server_->close_input();
            // Waiting for the exit first means the log read below covers the whole run, shutdown
            // included.
            EXPECT_EQ(server_->exit_within(30.0), 0);
            // Nothing secret reaches the server's log.
            const std::string log = server_->errors();
            EXPECT_EQ(log.find("smtp-secret-value"), std::string::npos);
            EXPECT_EQ(log.find(OPS_KEY), std::string::npos);
        }
        // Comes after the server's exit: the destructor joins the mail thread, which would
        // otherwise have to wait for a connection the server still held open.
        smtp_.reset();
        std::error_code ignored;
        // The error_code overload reports failure without throwing, and an empty `base_` from an
        // early SetUp failure removes nothing.
        fs::remove_all(base_, ignored);
    }

    // Every call returns a new client that is not signed in; keep the returned object to stay
    // signed in across requests.
    AccountClient through_proxy() const {
        AccountClient c;
        c.port = proxy_port_;
        return c;
    }
    // Posts as a visitor without a session. The challenge token is sent twice, in the x-csrf-token
    // header and in the cookie, and both must carry the same value.
    HttpReply form(const std::string& target, const Json& body) const {
        const std::string token = through_proxy().challenge();
        return test_support::http_request(
            proxy_port_, "POST", target,
            {std::string("Host: ") + account_test::PUBLIC_HOST, std::string("Origin: ") + account_test::PUBLIC_ORIGIN,
             "Content-Type: application/json", "x-csrf-token: " + token,
             std::string("Cookie: ") + account_test::CHALLENGE_COOKIE + "=" + token},
            body.dump());
    }
    // Opens its own connection for each query and bypasses the server, so it sees only what the
    // server has committed.
    zav_worker::db::Result sql(const std::string& text, const zav_worker::db::Params& params = {}) const {
        zav_worker::db::PgConnection conn(dsn_);
        return conn.execute(text, params);
    }

    std::string dsn_;
    fs::path base_;
    fs::path config_;
    std::unique_ptr<SmtpServer> smtp_;
    // Empty until SetUp starts the server; TearDown checks this before it touches the process.
    std::optional<RunningProgram> server_;
    unsigned short port_ = 0;
    std::string proxy_dir_;
    // The tests send their requests to this port, while `port_` is the server's own and serves the
    // health check and the proxy's start.
    unsigned short proxy_port_ = 0;
};

TEST_F(ServerProcessTest, RegisterWorkLogOutAndTheWorkspaceIsCleanedAway) {
    // 202 says only that the request was accepted; the mail follows later, hence the polling
    // below.
    ASSERT_EQ(form("/api/v1/auth/register",
                   {{"email", "dana@example.org"}, {"username", "dana"}, {"password", "dana's long password"}})
                  .status,
              202);
    std::string token;
    // 200 rounds of 50 ms give the mail about 10 seconds to arrive.
    for (int i = 0; i < 200 && token.empty(); ++i) {
        for (const auto& message : smtp_->messages()) {
            // The body starts 4 characters after the first blank line's `\r\n\r\n`. It is base64,
            // and decode_base64 skips the line breaks inside it.
            const std::string body = decode_base64(message.data.substr(message.data.find("\r\n\r\n") + 4));
            std::smatch found;
            if (std::regex_search(body, found, std::regex("/server/#verify=([A-Za-z0-9_-]{43})"))) token = found[1];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The token stays empty when the loop runs out, so this also catches a mail that never came.
    ASSERT_EQ(token.size(), 43u) << "no link mail arrived";
    EXPECT_TRUE(smtp_->messages().at(0).tls);
    EXPECT_EQ(form("/api/v1/auth/verify-email", {{"token", token}}).status, 204);

    AccountClient dana = through_proxy();
    ASSERT_TRUE(dana.sign_in("dana", "dana's long password"));
    const auto first = dana.change("POST", "/api/v1/workspaces/open", "{}");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("X-ZAV-Web-Use"), "1");
    // Opening again while the workspace is open returns the same id and reports 0 where the first
    // open reported 1.
    const auto second = dana.change("POST", "/api/v1/workspaces/open", "{}");
    EXPECT_EQ(second.header("X-ZAV-Web-Use"), "0");
    EXPECT_EQ(account_test::body_of(second)["id"], account_test::body_of(first)["id"]);
    const std::string workspace = account_test::body_of(first)["id"];
    const auto project = dana.change("POST", "/api/v1/workspaces/default-project");
    ASSERT_EQ(project.status, 200) << project.body;
    const std::string project_id = account_test::body_of(project)["id"];

    // One 5000-byte block at offset 0 is the whole file, so its size equals `expected_bytes` and
    // the hash sent to finalize covers exactly these bytes.
    const std::string bytes(5000, 'w');
    const Json upload{{"project_id", project_id}, {"name", "a.wav"}, {"expected_bytes", bytes.size()},
                      {"idempotency_key", "e2e-web-upload-001"}};
    const auto created = dana.change("POST", "/api/v1/uploads", upload.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string asset = account_test::body_of(created)["id"];
    ASSERT_EQ(dana.change("PUT", "/api/v1/uploads/" + asset + "/blocks?offset=0", bytes,
                          {"Content-Type: application/octet-stream"})
                  .status,
              200);
    ASSERT_EQ(dana.change("POST", "/api/v1/uploads/" + asset + "/finalize",
                          Json{{"sha256", zav_worker::sha256_hex(bytes)}}.dump())
                  .status,
              200);
    // The job must still be unfinished at logout, because the test then expects to find it
    // cancelled.
    const Json job{{"project_id", project_id},
                   {"idempotency_key", "e2e-web-job-000001"},
                   {"operation", "pipeline_check"},
                   {"config", {{"sample_count", 64}, {"seed", 1}}}};
    const auto queued = dana.change("POST", "/api/v1/jobs", job.dump());
    ASSERT_EQ(queued.status, 201) << queued.body;
    const std::string job_id = account_test::body_of(queued)["id"];

    // The operator sees the server through the same proxy.
    const auto status = test_support::http_request(
        proxy_port_, "GET", "/api/v1/_ops/status",
        {std::string("Host: ") + account_test::PUBLIC_HOST, "Authorization: Bearer " + OPS_KEY});
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_GT(account_test::body_of(status)["disk_total_bytes"].get<std::int64_t>(), 0);
    // Dana is the only account signed in, so this check has to come before the logout.
    EXPECT_EQ(account_test::body_of(status)["online_accounts"], 1);

    ASSERT_EQ(dana.change("POST", "/api/v1/auth/logout").status, 204);
    // Nothing waits between the logout and these queries, so closing the workspace and cancelling
    // its job must be committed by the time the 204 is sent. The workspace row itself must still
    // exist, or index 0 would have nothing to read.
    EXPECT_EQ(sql("SELECT state FROM zav_web.workspaces WHERE id = $1::uuid", {workspace})[0].get<std::string>("state"),
              "closed");
    const auto cancelled = sql("SELECT state, error_code FROM zav_jobs.jobs WHERE id = $1", {job_id});
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].get<std::string>("state"), "cancelled");
    EXPECT_EQ(cancelled[0].get<std::string>("error_code"), "workspace_expired");

    // The server's expiry loop deletes the files and rows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    // Polls every 250 ms for up to 45 seconds, until the workspace row is gone.
    while (!sql("SELECT 1 FROM zav_web.workspaces WHERE id = $1::uuid", {workspace}).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Asked again because the loop also ends on the deadline. The checks after it do not wait, so
    // the asset, job, project and file must be gone no later than the workspace row.
    EXPECT_TRUE(sql("SELECT 1 FROM zav_web.workspaces WHERE id = $1::uuid", {workspace}).empty());
    EXPECT_TRUE(sql("SELECT 1 FROM zav_storage.assets WHERE id = $1::uuid", {asset}).empty());
    EXPECT_TRUE(sql("SELECT 1 FROM zav_jobs.jobs WHERE id = $1", {job_id}).empty());
    EXPECT_TRUE(sql("SELECT 1 FROM zav_accounts.projects WHERE id = $1::uuid", {project_id}).empty());
    EXPECT_FALSE(fs::exists(base_ / "root" / (asset + ".bin")));
}

}  // namespace
}  // namespace workspace_test
