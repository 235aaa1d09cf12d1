#pragma once
// A server deployment for the tests of the server file pipeline: a fresh
// PostgreSQL database holding the job tables (the project's migrations), the
// accounts and zav_storage tables and the job links (as the deployment lays
// them down), an initialised storage root, a job store, a recovered Storage
// and the server port (plain or acoustic) over both.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/backends.h"
#include "private_store/storage_fixture.h"
#include "support/postgres_server.h"
#include "zav_worker/storage.h"
#include "zav_worker/acoustic_files.h"
#include "zav_worker/cli.h"
#include "zav_worker/files.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace server_files_test {

namespace db = zav_worker::db;
namespace fs = std::filesystem;
using zav_api::Json;
using zav_worker::JobIdentity;
using Bytes = std::vector<std::uint8_t>;
using storage_test::INSTANCE;
using storage_test::OTHER;
using storage_test::OTHER_PROJECT;
using storage_test::OWNER;
using storage_test::PROJECT;

// A ZIP of the given (name, content) entries, made with libzip, with `tail`
// appended after the end record.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& tail = {}) {
    db_test::TempDir dir;
    const fs::path path = dir.path() / "made.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open");
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (name.ends_with('/')) {
            zip_source_free(source);
            zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}) + tail;
}

// The database and root of one deployment, without any object over them.
struct Deployment {
    std::string dsn;
    fs::path base;
    fs::path root;

    static Deployment create() {
        Deployment d;
        d.dsn = test_support::PostgresServer::instance().create_database();
        std::string pattern = (fs::temp_directory_path() / "zav-server-files.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        d.base = pattern;
        d.root = d.base / "root";
        fs::create_directory(d.root);
        std::ofstream(d.root / ".zav-storage.json") << R"({"instance_id": ")" + INSTANCE + R"("})";
        std::ofstream(d.root / ".zav-storage.lock");
        db::PgConnection conn(d.dsn);
        db::migrate(conn, db_test::MIGRATIONS);
        conn.execute_script(test_support::source_text("backend/tests/private_store/accounts_stand_in.sql"));
        conn.execute_script(test_support::source_text("backend/migrations/006_storage_postgres.sql"));
        conn.execute_script(test_support::source_text("backend/migrations/007_job_files_postgres.sql"));
        conn.execute("INSERT INTO zav_accounts.users (id, active) VALUES ($1, true), ($2, true)", {OWNER, OTHER});
        conn.execute("INSERT INTO zav_accounts.projects (id, owner_id) VALUES ($1, $2), ($3, $4)",
                     {PROJECT, OWNER, OTHER_PROJECT, OTHER});
        conn.execute("INSERT INTO zav_storage.state (version, instance_id) VALUES (1, $1)", {INSTANCE});
        return d;
    }
    void remove() const {
        if (!dsn.empty()) db::close_pool(dsn);
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

class ServerFiles : public ::testing::Test {
protected:
    // Acoustic back end (with batches and scratch) or the plain pipeline.
    virtual bool acoustic() const { return false; }

    void SetUp() override {
        try {
            deployment_ = Deployment::create();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        ::setenv("ZAV_RESOURCE_PROFILE", "desktop-local", 1);
        store_ = std::make_unique<zav_worker::PostgresJobStore>(deployment_.dsn, 2, 10);
        storage_ = std::make_unique<zav_api::Storage>(deployment_.dsn, deployment_.root, 0);
        if (acoustic()) {
            files_ = std::make_unique<zav_worker::AcousticFiles>(*store_, *storage_);
        } else {
            files_ = std::make_unique<zav_worker::FilePipeline>(*store_, *storage_);
        }
        storage_->recover();
    }
    void TearDown() override {
        ::unsetenv("ZAV_RESOURCE_PROFILE");
        files_.reset();
        storage_.reset();
        store_.reset();
        deployment_.remove();
    }

    // A finalized input of the owner (one block per CHUNK_BYTES).
    Json upload(const std::string& bytes, const std::string& name, const std::string& owner = OWNER,
                const std::string& project = PROJECT) {
        const Json view = storage_->create(owner, Json{{"project_id", project},
                                                       {"name", name},
                                                       {"expected_bytes", static_cast<std::int64_t>(bytes.size())},
                                                       {"idempotency_key", "upload-key-number-" + std::to_string(++uploads_)}});
        const std::string id = view["id"].get<std::string>();
        for (std::size_t at = 0; at < bytes.size(); at += 262'144) {
            storage_->append(owner, id, static_cast<std::int64_t>(at), std::string_view(bytes).substr(at, 262'144));
        }
        return storage_->finalize(owner, id);
    }

    Json submit(const std::string& operation, const Json& config, const std::string& key = "job-1") {
        return store_->submit(OWNER, Json{{"project_id", PROJECT},
                                          {"idempotency_key", "file-job-key-" + key},
                                          {"operation", operation},
                                          {"config", config}});
    }

    // Claims the next job for this test's worker.
    std::optional<db::Row> claim() { return store_->claim(worker_); }
    JobIdentity identity(const db::Row& row) const { return JobIdentity{row.get<std::string>("id"), worker_, row.get<std::int64_t>("generation")}; }

    // Claims and runs one job in this process; answers its view afterwards.
    Json run_next() {
        auto row = claim();
        if (!row) return nullptr;
        zav_worker::StopEvent stop;
        zav_worker::execute_claim(*store_, *row, worker_, stop);
        return store_->get(OWNER, row->get<std::string>("id"));
    }

    // The bytes of a stored asset file.
    std::string file_bytes(const std::string& asset) const {
        std::ifstream in(deployment_.root / (asset + ".bin"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    db::Row asset_row(const std::string& asset) {
        return *sql("SELECT * FROM zav_storage.assets WHERE id = $1", {asset}).first();
    }
    db::Result sql(const std::string& text, const db::Params& params = {}) {
        db::PgConnection conn(deployment_.dsn);
        return conn.execute(text, params);
    }
    std::int64_t scalar(const std::string& text, const db::Params& params = {}) {
        return sql(text, params).scalar<std::int64_t>();
    }

    // The code of the CodedError `f` throws ("" when it throws none).
    template <class F>
    static std::string code_of(F&& f) {
        try {
            f();
        } catch (const zav_worker::CodedError& e) {
            return e.code();
        }
        return "";
    }

    Deployment deployment_;
    std::unique_ptr<zav_worker::PostgresJobStore> store_;
    std::unique_ptr<zav_api::Storage> storage_;
    std::unique_ptr<zav_worker::FilePipeline> files_;
    std::string worker_ = "worker-under-test";
    int uploads_ = 0;
};

}  // namespace server_files_test
