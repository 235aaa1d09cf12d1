// The package entry's two forms and the development starts from a source
// checkout: binding one checkout, the workbench's database check and its
// cache record.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "support/desktop_support.h"
#include "zav_desktop/workbench_source.h"
#include "zav_worker/db/migrations.h"
#include "zav_worker/db/sqlite.h"

namespace fs = std::filesystem;
using desktop_test::run_program;
using desktop_test::TempDir;
using nlohmann::json;

namespace {

std::map<std::string, std::optional<std::string>> isolated(const TempDir& dir) {
    return {{"XDG_DATA_HOME", (dir / "data").string()}, {"ZAV_OWNED_BOOTSTRAP_LOG", std::nullopt}};
}

TEST(PackageEntry, WorkspaceNeedsTheFrontEndAndTheSmokeChecksTheServiceStop) {
    TempDir dir;
    const auto refused = run_program({desktop_test::zav_binary(), "--desktop-package", "--workspace"}, isolated(dir));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.errors.find("--workspace requires --dist pointing to the built frontend"), std::string::npos)
        << refused.errors;

    const auto smoke = run_program({desktop_test::zav_binary(), "--desktop-package"}, isolated(dir));
    ASSERT_EQ(smoke.status, 0) << smoke.errors;
    ASSERT_FALSE(smoke.output.empty());
    EXPECT_EQ(smoke.output.find('\n'), smoke.output.size() - 1) << "one line";
    const json line = json::parse(smoke.output);
    EXPECT_EQ(line["health"]["status"], "ok");
    EXPECT_EQ(line["health"]["mode"], "local");
    EXPECT_EQ(line["service_exit_code"], 0);
}

// A checkout with every package folder.
fs::path make_checkout(const fs::path& root) {
    for (const auto& [name, folder] : zav_desktop::SOURCE_PACKAGES) fs::create_directories(root / folder);
    return fs::canonical(root);
}

std::string refusal(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(bound)";
}

TEST(WorkbenchSources, BindsExactlyOneCheckout) {
    TempDir dir;
    const fs::path checkout = make_checkout(dir / "checkout");
    const fs::path other = make_checkout(dir / "other");

    const auto sources = zav_desktop::bind_sources(checkout, checkout);
    ASSERT_EQ(sources.size(), std::size(zav_desktop::SOURCE_PACKAGES));
    EXPECT_EQ(sources[2].first, "zav_worker");
    EXPECT_EQ(sources[2].second, checkout / "backend/src/zav_worker");
    // The running code was built from another checkout.
    EXPECT_EQ(refusal([&] { zav_desktop::bind_sources(checkout, other); }),
              "Application code was already imported outside this checkout: phonetic_core");
    EXPECT_EQ(refusal([&] { zav_desktop::bind_sources(checkout, std::nullopt); }),
              "Application code was already imported outside this checkout: phonetic_core");
    // A package folder that leads out of the checkout.
    fs::remove_all(checkout / "backend/src/zav_api");
    fs::create_directory_symlink(other / "backend/src/zav_api", checkout / "backend/src/zav_api");
    EXPECT_EQ(refusal([&] { zav_desktop::bind_sources(checkout, checkout); }), "Current source binding failed: zav_api");
    // A missing package is named with its place.
    fs::remove_all(checkout / "desktop/src/zav_desktop");
    EXPECT_EQ(refusal([&] { zav_desktop::bind_sources(checkout, checkout); }),
              "Missing current source package: zav_desktop: " + (checkout / "desktop/src/zav_desktop").string());

    // The report of a complete checkout, with its aligner component folder.
    const fs::path clean = make_checkout(dir / "clean");
    EXPECT_EQ(refusal([&] { zav_desktop::configure_sources(clean, clean, clean / "nope"); }),
              "MFA component directory does not exist: " + (clean / "nope").string());
    fs::create_directories(clean / "components");
    const json report = zav_desktop::configure_sources(clean, clean, clean / "components");
    EXPECT_EQ(report["schema"], "zav-development-sources/1");
    EXPECT_EQ(report["sources"]["zav_desktop"], (clean / "desktop/src/zav_desktop").string());
    EXPECT_EQ(report["runtimes"]["ZAV_M11_COMPONENT_ROOT"], (clean / "components").string());
}

TEST(Workbench, DatabaseMustHoldTheBatchSchema) {
    TempDir dir;
    namespace db = zav_worker::db;
    const fs::path empty = dir / "empty.sqlite3";
    { db::SqliteConnection conn(empty, db::SqliteMode::create); }
    EXPECT_EQ(refusal([&] { zav_desktop::check_workbench_database(empty); }), "005 schema is not initialized");
    EXPECT_EQ(refusal([&] { zav_desktop::check_workbench_database(dir / "absent.sqlite3"); }),
              "005 schema is not initialized");
    const fs::path ready = dir / "ready.sqlite3";
    {
        db::SqliteConnection conn(ready, db::SqliteMode::create);
        db::migrate(conn, fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
    }
    EXPECT_EQ(refusal([&] { zav_desktop::check_workbench_database(ready); }), "(bound)");
    {
        db::SqliteConnection conn(ready, db::SqliteMode::read_write);
        conn.execute("UPDATE acoustic_batch_version SET version = 2");
    }
    EXPECT_EQ(refusal([&] { zav_desktop::check_workbench_database(ready); }), "005 schema is not initialized");
}

TEST(Workbench, CacheRecordIsMadeOnceAndCheckedAfter) {
    TempDir dir;
    const fs::path checkout = make_checkout(dir / "checkout");
    const fs::path first = zav_desktop::workbench_cache(checkout);
    EXPECT_EQ(first.parent_path(), checkout / "output/validation/m01");
    EXPECT_EQ(first.filename().string().size(), std::string("workbench-cache-").size() + 32);
    EXPECT_EQ(zav_desktop::workbench_cache(checkout), first) << "the record is kept";
    const json record = json::parse(desktop_test::read_file(first.parent_path() / "workbench-local.json"));
    EXPECT_EQ(record, (json{{"version", 1}, {"cache", first.filename().string()}}));

    const fs::path path = first.parent_path() / "workbench-local.json";
    for (const json& bad : {json{{"version", 2}, {"cache", first.filename().string()}},
                            json{{"version", 1}, {"cache", "../elsewhere"}},
                            json{{"version", 1}, {"cache", "other-cache"}}}) {
        desktop_test::write_file(path, bad.dump());
        EXPECT_EQ(refusal([&] { zav_desktop::workbench_cache(checkout); }), "Invalid local cache config") << bad;
    }
    // A linked output folder is refused.
    const fs::path linked = make_checkout(dir / "linked");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", linked / "output");
    EXPECT_NE(refusal([&] { zav_desktop::workbench_cache(linked); }).find("Linked workbench path refused"),
              std::string::npos);
}

}  // namespace
