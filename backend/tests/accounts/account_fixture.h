#pragma once
// The account application of the server in this process, on a loopback
// port: a fresh PostgreSQL database holding the account tables (the
// deployment's script) and the file store's tables, a private file store
// root, the application in server mode behind the public-origin guard, as
// the server entry builds it. The event loop runs on a thread of the fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "accounts/account_client.h"
#include "support/postgres_server.h"
#include "zav_api/account_store.h"
#include "zav_api/http/server.h"
#include "zav_api/main.h"
#include "zav_api/server.h"
#include "zav_worker/storage.h"
#include "zav_worker/db/migrations.h"
#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/store.h"

namespace account_test {

namespace fs = std::filesystem;
namespace db = zav_worker::db;
using zav_api::Json;

inline constexpr const char* SIGNING_KEY = "a-test-signing-key-of-more-than-32-characters";
inline constexpr const char* STORAGE_INSTANCE = "0c0ffee0-1234-4abc-8def-0123456789ab";
inline constexpr const char* PASSWORD = "correct horse battery";

// The account tables and the file store's tables as the deployment's
// scripts lay them down.
inline void lay_down_schema(const std::string& dsn) {
    db::PgConnection conn(dsn);
    conn.execute_script(test_support::source_text("backend/migrations/003_accounts_postgres.sql"));
    conn.execute_script(test_support::source_text("backend/migrations/006_storage_postgres.sql"));
    conn.execute("INSERT INTO zav_storage.state (version, instance_id) VALUES (1, $1)", {STORAGE_INSTANCE});
}

// A storage root with its marker and lock file.
inline void lay_down_root(const fs::path& root) {
    fs::create_directories(root);
    std::ofstream(root / ".zav-storage.json") << R"({"instance_id": ")" << STORAGE_INSTANCE << R"("})";
    std::ofstream(root / ".zav-storage.lock");
}

// The Postgres store, counting the session look-ups it is asked for.
class CountingStore final : public zav_api::PostgresAccountStore {
public:
    using PostgresAccountStore::PostgresAccountStore;
    std::optional<zav_api::SessionRecord> session(const std::string& token_hash) override {
        ++sessions;
        return PostgresAccountStore::session(token_hash);
    }
    std::atomic<int> sessions{0};
};

class AccountTest : public ::testing::Test {
protected:
    // With the PostgreSQL job store (the job tables laid down) behind the
    // job routes.
    virtual bool with_jobs() const { return false; }
    // The peers whose X-Forwarded-For is believed: the test client stands in
    // for the proxy on this machine.
    virtual std::vector<std::string> trusted_proxies() const { return {"127.0.0.1"}; }
    // Changes to the application's options before it is built.
    virtual void adjust(zav_api::AppOptions&) {}

    void SetUp() override {
        try {
            dsn_ = test_support::PostgresServer::instance().create_database();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        lay_down_schema(dsn_);
        std::string pattern = (fs::temp_directory_path() / "zav-accounts-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        lay_down_root(base_ / "root");
        store_ = std::make_unique<CountingStore>(dsn_);
        store_->check_schema();
        alice_ = store_->create_user("Alice", PASSWORD)["id"].get<std::string>();
        bob_ = store_->create_user("bob", PASSWORD)["id"].get<std::string>();
        storage_ = std::make_unique<zav_api::Storage>(dsn_, base_ / "root", 0);
        storage_->recover();
        if (with_jobs()) {
            {
                db::PgConnection conn(dsn_);
                db::migrate(conn, fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
            }
            jobs_ = std::make_unique<zav_worker::PostgresJobStore>(dsn_, 2);
            jobs_->check_schema();
        }

        zav_api::AppOptions options{.mode = "server",
                                    .account_store = store_.get(),
                                    .auth_settings = zav_api::AuthSettings(PUBLIC_ORIGIN, SIGNING_KEY),
                                    .storage = storage_.get(),
                                    .job_store = jobs_.get()};
        adjust(options);
        app_ = zav_api::create_app(std::move(options));
        guard_ = std::make_unique<zav_api::PublicOriginGuard>(*app_, PUBLIC_ORIGIN);
        forwarded_ = std::make_unique<zav_api::ForwardedClient>(*guard_, trusted_proxies());
        auto acceptor = zav_api::http::bind_loopback(loop_, 0);
        port_ = acceptor.local_endpoint().port();
        server_ = std::make_unique<zav_api::http::Server>(loop_, std::move(acceptor), *forwarded_);
        server_->start();
        thread_ = std::thread([this] { loop_.run(); });
    }

    void TearDown() override {
        if (server_) {
            server_->stop();
            thread_.join();
            server_->join_pool();
        }
        server_.reset();
        app_.reset();
        jobs_.reset();
        storage_.reset();
        if (!dsn_.empty()) db::close_pool(dsn_);
        std::error_code ignored;
        if (!base_.empty()) fs::remove_all(base_, ignored);
    }

    AccountClient client() const {
        AccountClient c;
        c.port = port_;
        return c;
    }
    AccountClient signed_in(const std::string& name = "alice") const {
        AccountClient c = client();
        EXPECT_TRUE(c.sign_in(name, PASSWORD));
        return c;
    }
    db::Result sql(const std::string& text, const db::Params& params = {}) {
        db::PgConnection conn(dsn_);
        return conn.execute(text, params);
    }

    std::string dsn_;
    fs::path base_;
    std::unique_ptr<CountingStore> store_;
    std::unique_ptr<zav_api::Storage> storage_;
    std::unique_ptr<zav_worker::PostgresJobStore> jobs_;
    std::string alice_;
    std::string bob_;
    boost::asio::io_context loop_{1};
    std::unique_ptr<zav_api::Application> app_;
    std::unique_ptr<zav_api::PublicOriginGuard> guard_;
    std::unique_ptr<zav_api::ForwardedClient> forwarded_;
    std::unique_ptr<zav_api::http::Server> server_;
    std::thread thread_;
    unsigned short port_ = 0;
};

}  // namespace account_test
