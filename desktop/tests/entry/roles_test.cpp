// The executable's role selection, run as a real process.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/desktop_support.h"
#include "zav_desktop/shell_interface.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/local_workspace.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using desktop_test::run_program;
using desktop_test::TempDir;

namespace {

using Environment = std::map<std::string, std::optional<std::string>>;

Environment isolated(const TempDir& dir) {
    return {{"XDG_DATA_HOME", (dir / "data").string()},
            {"ZAV_OWNED_BOOTSTRAP_LOG", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt}};
}

// Why the desktop shell cannot open here: no built front end, or no display.
std::string shell_refusal() {
    return fs::is_regular_file(fs::path(ZAV_SOURCE_DIR) / "frontend/dist/index.html") ? "needs a display"
                                                                                       : "请先构建共同前端。";
}

// Every file under `root` with its bytes, to show that a refused folder
// stays exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        files[item.path().lexically_relative(root).string()] =
            item.is_regular_file() ? desktop_test::read_file(item.path()) : "<folder>";
    }
    return files;
}

TEST(Roles, EachCommandLineReachesItsRoleAndStatus) {
    TempDir dir;
    const std::string out = (dir / "out").string();
    const std::string workspace = (dir / "ws").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string in_errors;
    };
    const std::vector<Case> cases = {
        {{"--zav-worker", "nope"}, 2, ""},
        {{"--zav-worker"}, 2, ""},
        {{"--zav-apply-update", "x"}, 2, "update helper"},
        {{"--zav-clear-user-caches"}, 0, "result_caches_cleared complete=true"},
        {{"--zav-clear-user-caches", "x"}, 2, "usage:"},
        {{"--local-cache-cleanup-service", "--mode", "local", "x"}, 2, "usage:"},
        {{"--verify-m13-preview"}, 2, "usage:"},
        {{"--verify-m13-preview", out + "-m13"}, 1, "needs a display"},
        {{"--verify-natural-preview", out + "-natural", "manifest.json"}, 1, "Natural input manifest is missing"},
        {{"--verify-presentation-preview", out, "1"}, 1, "run only on Windows"},
        {{"--verify-preview", out, "extra"}, 2, "unrecognized arguments"},
        {{"--m10-worker"}, 1, "M10 configuration line missing"},
        {{"--mode", "local", "--local-service"}, 1, "Local service configuration"},
        {{"--local-cache-cleanup-service", "--mode", "local"}, 1, "Local service configuration"},
        {{"--bogus"}, 2, "usage:"},
        {{"--local-root"}, 2, "expected one argument"},
        {{"--verify-m12", "--local-root", workspace}, 2, "expected one argument"},
        {{"--verify", out}, 2, "ambiguous"},
        {{"--local-r", workspace}, 1, shell_refusal()},
        {{"--verify-rep", out + "-repair"}, 1, "needs a display"},
        {{"--verify-rep", out, "--local-root", workspace}, 2, "runs on a private workspace"},
        {{"--verify-m12-r2=" + out + "-m12", "--local-root", workspace}, 1, "annotation check"},
        {{"--research-entry", "--bogus"}, 2, "unrecognized arguments: --bogus"},
        {{"--research-entry", "--local-root"}, 2, "expected one argument"},
        {{"--m01-workbench", "--module", "M20"}, 2, "invalid choice: M20"},
        {{"--m01-workbench", "--prepare-only"}, 1, "005 schema is not initialized"},
        {{"--workbench-sources", "--check-only", "--component-root", out}, 1, "MFA component directory does not exist"},
        {{"--workbench-sources", "--check-only"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{desktop_test::zav_binary()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto finished = run_program(argv, isolated(dir));
        const std::string shown = c.arguments.empty() ? "" : c.arguments[0];
        EXPECT_EQ(finished.status, c.status) << shown << "\n" << finished.errors;
        if (c.in_errors.empty()) {
            EXPECT_EQ(finished.errors, "") << shown;
        } else {
            EXPECT_NE(finished.errors.find(c.in_errors), std::string::npos) << shown << "\n" << finished.errors;
        }
    }
    // The shell's start prepared the workspace before it failed.
    EXPECT_TRUE(fs::is_regular_file(dir / "ws" / "workspace.json"));
}

TEST(Roles, AsRootTheShellSaysTheSandboxMustBeOffBeforeTheEngineStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "the engine refuses its sandbox only to root";
    if (shell_refusal() != "needs a display") GTEST_SKIP() << "the front end is not built";
    TempDir dir;
    // Without the switch, and with engine flags that do not switch it off.
    const std::vector<std::optional<std::string>> engine_flags = {std::nullopt, "--disable-gpu"};
    for (const auto& flags : engine_flags) {
        auto environment = isolated(dir);
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment["QTWEBENGINE_DISABLE_SANDBOX"] = std::nullopt;
        environment["QTWEBENGINE_CHROMIUM_FLAGS"] = flags;
        const auto finished =
            run_program({desktop_test::zav_binary(), "--local-root", (dir / "ws").string()}, environment);
        EXPECT_EQ(finished.status, 1) << finished.errors;
        EXPECT_NE(finished.errors.find(zav_desktop::ROOT_NEEDS_SANDBOX_OFF), std::string::npos) << finished.errors;
        // Nothing of the engine ran: its own refusal never appears.
        EXPECT_EQ(finished.errors.find("sandbox is not supported"), std::string::npos) << finished.errors;
    }
}

TEST(Roles, TheWorkspaceDefaultsToTheUserDataRoot) {
    TempDir dir;
    const auto bare = run_program({desktop_test::zav_binary()}, isolated(dir));
    EXPECT_EQ(bare.status, 1) << bare.errors;
    const fs::path preview = dir / "data" / "Corvane" / "v3" / "local-preview-20260927";
    EXPECT_TRUE(fs::is_regular_file(preview / "workspace.json"));
    EXPECT_TRUE(fs::is_regular_file(preview / "jobs.sqlite3"));
    EXPECT_TRUE(fs::is_directory(preview / "files"));
    EXPECT_FALSE(fs::exists(dir / "data" / "Corvane" / "v3" / "research-v1"));

    // The repair check keeps its workspace private, in its output folder:
    // the research workspace is neither made nor touched.
    const auto checked = run_program({desktop_test::zav_binary(), "--verify-repair", (dir / "o").string()}, isolated(dir));
    EXPECT_EQ(checked.status, 1);
    EXPECT_TRUE(fs::is_regular_file(dir / "o" / "state" / "workspace.json"));
    EXPECT_TRUE(fs::is_regular_file(dir / "o" / "report.json"));
    EXPECT_FALSE(fs::exists(dir / "data" / "Corvane" / "v3" / "research-v1"));
    const auto both = run_program(
        {desktop_test::zav_binary(), "--verify-repair", (dir / "p").string(), "--local-root", (dir / "ws").string()}, isolated(dir));
    EXPECT_EQ(both.status, 2);
    EXPECT_FALSE(fs::exists(dir / "p"));
}

TEST(Roles, ClearingTheUserCachesRunsEachWorkspacesCleanupService) {
    TempDir dir;
    run_program({desktop_test::zav_binary()}, isolated(dir));  // prepares the preview workspace
    const fs::path preview = dir / "data" / "Corvane" / "v3" / "local-preview-20260927";
    ASSERT_TRUE(fs::is_regular_file(preview / "jobs.sqlite3"));
    const auto cleared = run_program({desktop_test::zav_binary(), "--zav-clear-user-caches"}, isolated(dir));
    EXPECT_EQ(cleared.status, 0) << cleared.errors;
    EXPECT_NE(cleared.errors.find("complete=true"), std::string::npos) << cleared.errors;

    // A marker of another version: refused before any service starts, and
    // nothing changes.
    desktop_test::write_file(preview / "workspace.json", R"({"kind": "zav-local-workspace", "version": 2})");
    const auto before = snapshot(preview);
    const auto refused = run_program({desktop_test::zav_binary(), "--zav-clear-user-caches"}, isolated(dir));
    EXPECT_EQ(refused.status, 21);
    EXPECT_NE(refused.errors.find("本机任务缓存归属未确认，现有文件已保留。"), std::string::npos) << refused.errors;
    EXPECT_EQ(snapshot(preview), before);
}

TEST(Roles, AQueuedLocalJobStopsTheCacheClearAndStaysAsItWas) {
    TempDir dir;
    run_program({desktop_test::zav_binary()}, isolated(dir));  // prepares the preview workspace
    const fs::path jobs = dir / "data" / "Corvane" / "v3" / "local-preview-20260927" / "jobs.sqlite3";
    ASSERT_TRUE(fs::is_regular_file(jobs));
    const auto sql = [&jobs](const std::string& statement) {
        const auto done = run_program({"/usr/bin/sqlite3", "-batch", jobs.string(), statement});
        EXPECT_EQ(done.status, 0) << statement << "\n" << done.errors;
        return done.output;
    };
    // Queued just now (a job queued for more than a day would have expired).
    const std::string now = "(julianday('now') - 2440587.5) * 86400.0";
    sql("INSERT INTO jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, deadline, "
        "created_at, updated_at) VALUES ('job-queued', 'local', 'p', 'k1', '" + std::string(64, 'a') +
        "', '{\"operation\":\"pitch\"}', 'queued', 9e9, " + now + ", " + now + ")");
    const std::string query = "SELECT id, state, generation, progress, updated_at, event_seq FROM jobs";
    const std::string before = sql(query);
    ASSERT_NE(before.find("job-queued|queued|0"), std::string::npos) << before;

    const auto refused = run_program({desktop_test::zav_binary(), "--zav-clear-user-caches"}, isolated(dir));
    EXPECT_EQ(refused.status, 21) << refused.errors;
    EXPECT_NE(refused.errors.find("HTTP 409"), std::string::npos) << refused.errors;
    EXPECT_EQ(sql(query), before);
    // Once the job has finished the clear goes through.
    sql("UPDATE jobs SET state = 'succeeded' WHERE id = 'job-queued'");
    EXPECT_EQ(run_program({desktop_test::zav_binary(), "--zav-clear-user-caches"}, isolated(dir)).status, 0);
}

TEST(Roles, AForeignFolderIsRefusedAndLeftAsItWas) {
    TempDir dir;
    fs::create_directories(dir / "foreign" / "inner");
    desktop_test::write_file(dir / "foreign" / "notes.txt", "mine\n");
    desktop_test::write_file(dir / "foreign" / "workspace.json", R"({"kind": "other"})");
    desktop_test::write_file(dir / "foreign" / "inner" / "data.bin", std::string("\0\1\2", 3));
    const auto before = snapshot(dir / "foreign");

    auto environment = isolated(dir);
    environment["ZAV_OWNED_BOOTSTRAP_LOG"] = (dir / "reports" / "deep" / "startup.log").string();
    const auto finished =
        run_program({desktop_test::zav_binary(), "--local-root", (dir / "foreign").string()}, environment);
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(snapshot(dir / "foreign"), before);
    // The report exists even though its folder did not, and names the refusal.
    const std::string report = desktop_test::read_file(dir / "reports" / "deep" / "startup.log");
    EXPECT_NE(report.find(std::string(zav_worker::WORKSPACE_REFUSED)), std::string::npos) << report;
}

TEST(Roles, NaturalInputsOutsideTheirCorpusOrChangedStopTheCheckBeforeItsReport) {
    TempDir dir;
    fs::create_directories(dir / "corpus");
    desktop_test::write_file(dir / "corpus" / "short.wav", "short recording");
    desktop_test::write_file(dir / "corpus" / "egg.wav", "egg recording");
    desktop_test::write_file(dir / "elsewhere.wav", "not in the corpus");
    fs::create_directory_symlink(dir.path(), dir / "corpus" / "up");
    const auto record = [&](const fs::path& path, const std::string& bytes) {
        return nlohmann::json{{"path", path.string()}, {"sha256", zav_worker::sha256_hex(bytes)}, {"relative", path.filename().string()}};
    };
    const nlohmann::json good_egg = record(dir / "corpus" / "egg.wav", "egg recording");
    struct Case {
        std::string name;
        nlohmann::json short_record;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"outside", record(dir / "elsewhere.wav", "not in the corpus"), "Natural input outside authorized corpus"},
        {"through a link", record(dir / "corpus" / "up" / "elsewhere.wav", "not in the corpus"),
         "Natural input outside authorized corpus"},
        {"changed", record(dir / "corpus" / "short.wav", "short recordinG"), "Natural input changed"},
    };
    for (const auto& c : cases) {
        const fs::path manifest = dir / (c.name + ".json");
        desktop_test::write_file(manifest, nlohmann::json{{"root", (dir / "corpus").string()},
                                                          {"selected", {{"short", c.short_record}, {"egg", good_egg}}}}
                                               .dump());
        const fs::path out = dir / ("out-" + c.name);
        const auto run = run_program({desktop_test::zav_binary(), "--verify-natural-preview", out.string(), manifest.string()},
                                     isolated(dir));
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.name << "\n" << run.errors;
        // Before any job or window: no report and no workspace.
        EXPECT_FALSE(fs::exists(out / "report.json")) << c.name;
        EXPECT_FALSE(fs::exists(out / "state")) << c.name;
    }
    EXPECT_EQ(desktop_test::read_file(dir / "corpus" / "short.wav"), "short recording");
}

TEST(Roles, AnOutputFolderThatExistsOrIsALinkIsRefusedAndLeftAsItWas) {
    TempDir dir;
    fs::create_directories(dir / "kept");
    desktop_test::write_file(dir / "kept" / "notes.txt", "the user's notes");
    fs::create_directory_symlink(dir / "kept", dir / "linked");
    for (const char* name : {"kept", "linked"}) {
        for (const char* verification : {"--verify-preview", "--verify-m13-preview"}) {
            const auto run = run_program({desktop_test::zav_binary(), verification, (dir / name).string()}, isolated(dir));
            EXPECT_EQ(run.status, 1) << name << " " << verification;
            EXPECT_NE(run.errors.find("Output folder already exists"), std::string::npos) << run.errors;
        }
    }
    EXPECT_EQ(snapshot(dir / "kept"), (std::map<std::string, std::string>{{"notes.txt", "the user's notes"}}));
}

TEST(Roles, TheFailureReportNeverHoldsAUsageError) {
    TempDir dir;
    auto environment = isolated(dir);
    environment["ZAV_OWNED_BOOTSTRAP_LOG"] = (dir / "startup.log").string();
    const auto usage = run_program({desktop_test::zav_binary(), "--no-such-option"}, environment);
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.errors.find("usage:"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "startup.log"));

    // --verify-distribution OUT arms the report into OUT itself.
    const auto verify = run_program({desktop_test::zav_binary(), "--verify-distribution", (dir / "out").string()},
                                    isolated(dir));
    EXPECT_EQ(verify.status, 1);
    const std::string report = desktop_test::read_file(dir / "out" / "startup-error.log");
    // A source build is no package: the check says so in its report too.
    EXPECT_NE(report.find("desktop-bundle.json is missing: the distribution check runs in a package"), std::string::npos)
        << report;
    EXPECT_NE(desktop_test::read_file(dir / "out" / "report.json").find("\"success\": false"), std::string::npos);
}

}  // namespace
