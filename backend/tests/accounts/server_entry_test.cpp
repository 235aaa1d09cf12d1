// The server entry's pieces: the private configuration file checks, the
// configuration's account settings, forwarded client addresses and the
// static front end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "accounts/account_fixture.h"
#include "zav_contracts/quota.h"
#include "zav_api/server.h"
#include "zav_api/server_setup.h"
#include "zav_api/workspaces.h"

namespace account_test {
namespace {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "zav-server-entry.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string refusal(const fs::path& path) {
    try {
        zav_api::validate_private_config(path);
    } catch (const zav_api::StorageError& e) {
        return e.code();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(PrivateConfigFile, OwnerOnlyRegularFileWithoutLinks) {
    TempFolder dir;
    const std::string text = R"({"dsn": "host=127.0.0.1", "signing_key": "k"})";
    const fs::path good = dir.path() / "good.json";
    write_file(good, text);
    EXPECT_EQ(zav_api::validate_private_config(good)["dsn"], "host=127.0.0.1");

    const fs::path shared = dir.path() / "shared.json";
    write_file(shared, text, 0640);
    EXPECT_EQ(refusal(shared), "Private configuration must be owned and mode 0600");
    const fs::path loose = dir.path() / "loose.json";
    write_file(loose, text, 0400);
    EXPECT_EQ(refusal(loose), "Private configuration must be owned and mode 0600");
    if (::geteuid() == 0) {
        const fs::path foreign = dir.path() / "foreign.json";
        write_file(foreign, text);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(refusal(foreign), "Private configuration must be owned and mode 0600");
    }

    const fs::path link = dir.path() / "link.json";
    fs::create_symlink(good, link);
    EXPECT_EQ(refusal(link), "storage_path_rejected");
    fs::create_directory(dir.path() / "real");
    write_file(dir.path() / "real" / "c.json", text);
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    EXPECT_EQ(refusal(dir.path() / "linked" / "c.json"), "storage_path_rejected");
    EXPECT_EQ(refusal(dir.path() / "real"), "Private configuration must be a regular file");
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refusal(fifo), "Private configuration must be a regular file");

    const fs::path broken = dir.path() / "broken.json";
    write_file(broken, "{\"dsn\": \"password=secret\"");
    const std::string message = refusal(broken);
    EXPECT_EQ(message, "Private configuration must be one JSON object");
    EXPECT_EQ(message.find("secret"), std::string::npos);
}

TEST(PrivateConfigFile, SettingsOfTheConfiguration) {
    const std::string key(32, 'k');
    auto settings_of = [&](const Json& extra) {
        Json config{{"dsn", "x"}, {"signing_key", key}};
        config.update(extra);
        return zav_api::account_settings(zav_api::parse_private_config(config), 5175);
    };
    const auto loopback = settings_of(Json::object());
    EXPECT_EQ(loopback.origin(), "http://127.0.0.1:5175");
    EXPECT_EQ(loopback.cookie(), "zav-dev-session");
    EXPECT_EQ(settings_of({{"public_origin", nullptr}}).origin(), "http://127.0.0.1:5175");
    EXPECT_EQ(settings_of({{"public_origin", "https://zav.example.test"}}).cookie(), "__Host-zav-session");
    for (const Json& origin : {Json("http://zav.example.test"), Json(5), Json(true)}) {
        try {
            settings_of({{"public_origin", origin}});
            ADD_FAILURE() << origin;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Public account origin requires HTTPS");
        }
    }
    EXPECT_THROW(settings_of({{"public_origin", "https://zav.example.test/"}}), std::invalid_argument);
    EXPECT_THROW(zav_api::parse_private_config(Json{{"dsn", "x"}}), std::invalid_argument);
    EXPECT_THROW(zav_api::parse_private_config(Json{{"dsn", "x"}, {"signing_key", key}, {"min_free_bytes", -1}}),
                 std::invalid_argument);
    EXPECT_THROW(zav_api::parse_private_config(Json{{"dsn", "x"}, {"signing_key", key}, {"min_free_bytes", 1.5}}),
                 std::invalid_argument);
    const auto on = zav_api::parse_private_config(
        Json{{"dsn", "x"}, {"signing_key", key}, {"enable_jobs", "true"}, {"enable_worker", 1}, {"other", 1}});
    EXPECT_FALSE(on.enable_jobs);
    EXPECT_FALSE(on.enable_worker);
    EXPECT_EQ(on.entry_path, "/server/");
}

TEST(ForwardedClientAddress, RightmostAddressThatIsNotATrustedProxy) {
    const auto client = [](const std::vector<std::string_view>& values,
                           const std::vector<std::string>& trusted = {"127.0.0.1"}) {
        return zav_api::forwarded_client(values, trusted);
    };
    EXPECT_EQ(client({"203.0.113.9"}), "203.0.113.9");
    EXPECT_EQ(client({"198.51.100.1, 203.0.113.9"}), "203.0.113.9");
    EXPECT_EQ(client({"203.0.113.9, 127.0.0.1"}), "203.0.113.9");
    EXPECT_EQ(client({"1.1.1.1", "2.2.2.2"}), "2.2.2.2");
    EXPECT_EQ(client({"127.0.0.1"}), "127.0.0.1");
    EXPECT_EQ(client({" , "}), std::nullopt);
    EXPECT_EQ(client({}), std::nullopt);
    // A chain of trusted proxies is skipped whole.
    EXPECT_EQ(client({"198.51.100.1, 203.0.113.9, 10.0.0.2, ::1"}, {"::1", "10.0.0.2"}), "203.0.113.9");
}

TEST(ForwardedClientAddress, TrustedProxiesAreLiteralAddresses) {
    const std::string key(40, 'k');
    const auto proxies = [&](const Json& value) {
        return zav_api::parse_private_config(Json{{"dsn", "x"}, {"signing_key", key}, {"trusted_proxies", value}})
            .trusted_proxies;
    };
    EXPECT_TRUE(zav_api::parse_private_config(Json{{"dsn", "x"}, {"signing_key", key}}).trusted_proxies.empty());
    EXPECT_EQ(proxies(Json::array({"127.0.0.1", "::1"})), (std::vector<std::string>{"127.0.0.1", "::1"}));
    for (const Json& bad : {Json("127.0.0.1"), Json::array({"localhost"}), Json::array({"127.0.0.1/8"}),
                            Json::array({1}), Json::array({"0:0:0:0:0:0:0:1"})}) {
        EXPECT_THROW(proxies(bad), std::invalid_argument) << bad.dump();
    }
}

TEST(SetupDatabase, LaysAFreshDatabaseOutOnceAndThenLeavesItBe) {
    TempFolder dir;
    const std::string dsn = test_support::PostgresServer::instance().create_database();
    const fs::path scripts = fs::path(ZAV_SOURCE_DIR) / "backend/migrations";
    const fs::path root = dir.path() / "store" / "root";
    // An older deployment that ran the account script by hand.
    {
        db::PgConnection conn(dsn);
        conn.execute_script(test_support::source_text("backend/migrations/003_accounts_postgres.sql"));
    }
    const auto first = zav_api::setup_database(dsn, scripts, root);
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 6),
              (std::vector<std::string>{"applied 002_jobs_postgres.sql", "present 003_accounts_postgres.sql",
                                        "applied 005_acoustic_batches_postgres.sql", "applied 006_storage_postgres.sql",
                                        "applied 007_job_files_postgres.sql", "applied 008_web_postgres.sql"}));
    ASSERT_TRUE(first[6].starts_with("storage instance "));
    EXPECT_EQ(first[7], "storage root " + root.string());
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);

    // Again: nothing applied, the same instance.
    const auto again = zav_api::setup_database(dsn, scripts, root);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(again[i].starts_with("present ")) << again[i];
    EXPECT_EQ(again[6], first[6]);

    // What the server opens at its start accepts the result.
    zav_api::PostgresAccountStore accounts(dsn);
    EXPECT_NO_THROW(accounts.check_schema());
    zav_worker::PostgresJobStore jobs(dsn, 1);
    EXPECT_NO_THROW(jobs.check_schema());
    zav_api::Storage storage(dsn, root, 0);
    EXPECT_NO_THROW(storage.recover());
    EXPECT_TRUE(storage.ready());
    zav_api::PostgresWorkspaces workspaces(storage);
    EXPECT_NO_THROW(workspaces.activate());

    // A root that another store's instance owns is refused, and the
    // database keeps its instance.
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directories(foreign);
    std::ofstream(foreign / ".zav-storage.json") << R"({"instance_id": "0c0ffee0-1234-4abc-8def-0123456789ab"})";
    EXPECT_THROW(zav_api::setup_database(dsn, scripts, foreign), std::runtime_error);
    EXPECT_EQ(zav_api::setup_database(dsn, scripts, std::nullopt)[6], first[6]);
    db::close_pool(dsn);
}

// A handler that answers every request it is given with 299.
class Fallback final : public zav_api::http::Handler {
public:
    boost::asio::awaitable<zav_api::http::Response> handle(zav_api::http::Request&) override {
        zav_api::http::Response reply;
        reply.status = 299;
        co_return reply;
    }
};

TEST(StaticFrontEnd, ServesTheFolderAtItsEntryPath) {
    TempFolder dir;
    const fs::path folder = dir.path() / "dist";
    fs::create_directories(folder / "assets" / "deep");
    write_file(folder / "index.html", "<!doctype html>root");
    write_file(folder / "assets" / "app.js", std::string(600'000, 'j'));
    write_file(folder / "assets" / "deep" / "index.html", "deep");
    write_file(dir.path() / "secret.txt", "secret");
    fs::create_symlink(dir.path() / "secret.txt", folder / "escape.txt");

    Fallback app;
    zav_api::StaticFrontEnd front(app, folder, "/server");
    boost::asio::io_context loop;
    auto acceptor = zav_api::http::bind_loopback(loop, 0);
    const auto port = acceptor.local_endpoint().port();
    zav_api::http::Server server(loop, std::move(acceptor), front);
    server.start();
    std::thread thread([&] { loop.run(); });
    auto get = [&](const std::string& target, const std::string& method = "GET") {
        return test_support::http_request(port, method, target, {"Host: 127.0.0.1"});
    };
    EXPECT_EQ(get("/server").body, "<!doctype html>root");
    EXPECT_EQ(get("/server/").header("Content-Type"), "text/html; charset=utf-8");
    const auto script = get("/server/assets/app.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body.size(), 600'000u);
    EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(get("/server/assets/deep/").body, "deep");
    for (const char* target : {"/server/../secret.txt", "/server/%2e%2e/secret.txt", "/server/escape.txt",
                               "/server/missing.js", "/server/assets/..%2f..%2fsecret.txt"}) {
        EXPECT_EQ(get(target).status, 404) << target;
    }
    EXPECT_EQ(get("/server/", "POST").status, 405);
    // The server's root leads to the page; other methods there go on to the
    // application.
    for (const char* method : {"GET", "HEAD"}) {
        const auto root = get("/", method);
        EXPECT_EQ(root.status, 302) << method;
        EXPECT_EQ(root.header("Location"), "/server/") << method;
    }
    EXPECT_EQ(get("/", "POST").status, 299);
    EXPECT_EQ(get("/serverx").status, 299);
    EXPECT_EQ(get("/api/v1/health").status, 299);
    server.stop();
    thread.join();
}

// A handler that takes bodies of up to 1 MiB, as a route with a bound does.
class Bounded final : public zav_api::http::Handler {
public:
    boost::asio::awaitable<zav_api::http::Response> handle(zav_api::http::Request& request) override {
        try {
            co_await request.read_all(1'048'576, "request_too_large");
        } catch (const zav_api::http::HttpError& error) {
            co_return zav_api::http::Response::detail(error.status(), error.code());
        }
        co_return zav_api::http::Response::json(200, {{"ok", true}});
    }
};

// A reverse proxy sends the whole body it buffered before it reads the
// reply. The route's early 413 must reach it: a connection reset while it
// still writes would turn the refusal into the proxy's 502.
TEST(HttpServer, AnEarlyRefusalReachesAClientThatSendsTheWholeBodyFirst) {
    Bounded app;
    boost::asio::io_context loop;
    auto acceptor = zav_api::http::bind_loopback(loop, 0);
    const auto port = acceptor.local_endpoint().port();
    zav_api::http::Server server(loop, std::move(acceptor), app);
    server.start();
    std::thread thread([&] { loop.run(); });

    constexpr std::size_t BODY = 15'000'000;  // over the bound by far, as a 14 MB route sees
    boost::asio::io_context client;
    boost::asio::ip::tcp::socket socket(client);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string head = "POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(BODY) + "\r\n\r\n";
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string block(65'536, ' ');
    for (std::size_t sent = 0; sent < BODY && !ec; sent += block.size()) {
        boost::asio::write(socket, boost::asio::buffer(block.data(), std::min(block.size(), BODY - sent)), ec);
    }
    EXPECT_FALSE(ec) << "the server reset the connection while the body was sent: " << ec.message();
    std::string reply;
    std::array<char, 4096> piece{};
    for (;;) {
        const std::size_t n = socket.read_some(boost::asio::buffer(piece), ec);
        reply.append(piece.data(), n);
        if (ec) break;
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("request_too_large"), std::string::npos);
    server.stop();
    thread.join();
}

}  // namespace
}  // namespace account_test
