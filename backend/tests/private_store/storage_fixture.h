#pragma once
// An initialised storage instance for the private file store's tests: a
// fresh PostgreSQL database holding the accounts and zav_storage tables (as
// the deployment's set-up lays them down), a storage root with its marker and
// lock file, and a recovered Storage over both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/postgres_server.h"
#include "zav_worker/storage.h"
#include "zav_worker/db/postgres_pool.h"

namespace storage_test {

namespace db = zav_worker::db;
namespace fs = std::filesystem;
using zav_api::Json;
using zav_api::Storage;
using zav_api::StorageError;

inline const std::string OWNER = "6d1f0b2e-8a4c-4e55-9f3a-1b2c3d4e5f60";
inline const std::string OTHER = "7e2a1c3f-9b5d-4f66-8a4b-2c3d4e5f6071";
inline const std::string PROJECT = "11111111-2222-4333-8444-555555555555";
inline const std::string OTHER_PROJECT = "21111111-2222-4333-8444-555555555555";
inline const std::string INSTANCE = "0c0ffee0-1234-4abc-8def-0123456789ab";

// A stand-in for the account tables, then the zav_storage tables of the
// deployment's script.
inline std::string storage_schema() {
    return test_support::source_text("backend/tests/private_store/accounts_stand_in.sql") +
           test_support::source_text("backend/migrations/006_storage_postgres.sql");
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            dsn_ = test_support::PostgresServer::instance().create_database();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        std::string pattern = (fs::temp_directory_path() / "zav-storage-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        root_ = base_ / "root";
        fs::create_directory(root_);
        write(root_ / ".zav-storage.json", R"({"instance_id": ")" + INSTANCE + R"("})");
        write(root_ / ".zav-storage.lock", "");
        {
            db::PgConnection conn(dsn_);
            conn.execute_script(storage_schema());
            conn.execute("INSERT INTO zav_accounts.users (id, active) VALUES ($1, true), ($2, true)", {OWNER, OTHER});
            conn.execute("INSERT INTO zav_accounts.projects (id, owner_id) VALUES ($1, $2), ($3, $4)",
                         {PROJECT, OWNER, OTHER_PROJECT, OTHER});
            conn.execute("INSERT INTO zav_storage.state (version, instance_id) VALUES (1, $1)", {INSTANCE});
        }
        storage_ = std::make_unique<Storage>(dsn_, root_, 0);
        storage_->recover();
    }
    void TearDown() override {
        storage_.reset();
        if (!dsn_.empty()) db::close_pool(dsn_);
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    static Json upload(const std::string& key, std::optional<std::int64_t> expected = std::nullopt,
                       const std::string& name = "take 1.wav", const std::string& project = PROJECT) {
        return Json{{"project_id", project},
                    {"name", name},
                    {"expected_bytes", expected ? Json(*expected) : Json(nullptr)},
                    {"idempotency_key", key}};
    }

    // Runs one statement on a connection of its own.
    db::Result sql(const std::string& text, const db::Params& params = {}) {
        db::PgConnection conn(dsn_);
        return conn.execute(text, params);
    }
    std::int64_t scalar(const std::string& text, const db::Params& params = {}) {
        return sql(text, params).scalar<std::int64_t>();
    }

    // The code of the StorageError `f` throws ("" when it throws none).
    template <class F>
    static std::string code_of(F&& f) {
        try {
            f();
        } catch (const StorageError& e) {
            return e.code();
        }
        return "";
    }

    Storage& storage() { return *storage_; }
    fs::path file_of(const Json& view) const { return root_ / (view["id"].get<std::string>() + ".bin"); }

    std::string dsn_;
    fs::path base_;
    fs::path root_;
    std::unique_ptr<Storage> storage_;
};

}  // namespace storage_test
