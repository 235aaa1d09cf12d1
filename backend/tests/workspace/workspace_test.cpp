// The local workspace: created once, verified on every later start, and a
// foreign or incomplete folder refused without a single byte changed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "db/backends.h"
#include "workspace/outcome.h"
#include "zav_worker/db/migrations.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/local_workspace.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace db = zav_worker::db;
using db_test::MIGRATIONS;
using db_test::TempDir;
using workspace_test::message_of;

// Tests compare this text with EXPECT_EQ, so it has to match the thrown message byte for byte. Bad
// markers, a missing database or files folder, and foreign folders share it; links and schema
// mismatches have texts of their own.
const std::string REFUSED = "本地任务目录尚未初始化完成或不属于本应用；现有文件保持不变。";
const std::string LINK_REFUSED = "Reparse paths are not allowed";

// Binary mode keeps every byte as stored, which the before-and-after comparisons in tree() rest
// on. A file that cannot be opened reads as an empty string rather than an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any existing content. The temporary stream closes at the end of the statement, so the
// bytes are on file before the next call looks at them.
void write_all(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every entry under `root` (the root itself included) with its kind and, for
// files, its bytes; links are recorded, never followed. The job database's
// shared-memory index and an empty write-ahead log are SQLite's own (a
// read-only connection leaves them behind, the next writer removes them) and
// hold nothing of the workspace.
std::map<std::string, std::string> tree(const fs::path& root) {
    // A sorted map, so two snapshots compare equal whatever order the directory iterator happens
    // to use.
    std::map<std::string, std::string> out;
    // An absent root gives an empty map, while an empty folder gives one entry, "." as "folder";
    // creating or deleting the root therefore shows up as a difference.
    if (!fs::exists(fs::symlink_status(root))) return out;
    out["."] = fs::is_directory(fs::symlink_status(root)) ? "folder" : "file:" + read_all(root);
    if (!fs::is_directory(fs::symlink_status(root))) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // Tested before is_directory(), because that call follows links and would report a link to
        // a folder as a plain folder.
        if (entry.is_symlink()) {
            out[name] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            out[name] = "folder";
        } else if (name == "jobs.sqlite3-shm" || (name == "jobs.sqlite3-wal" && fs::file_size(entry.path()) == 0)) {
            // The names are relative to the root, so only the two files directly beside the
            // database are skipped. A write-ahead log with content is still recorded, since it may
            // hold real changes.
            continue;
        } else {
            out[name] = "file:" + read_all(entry.path());
        }
    }
    return out;
}

// Names in `folder` other than `except`.
std::vector<std::string> others_in(const fs::path& folder, const std::string& except) {
    // Looks one level deep and includes dot names, so hidden leftovers count. The order is
    // unspecified; callers compare only with an empty list or check the size.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != except) names.push_back(entry.path().filename().string());
    }
    return names;
}

// gtest builds a new fixture for each test, so each starts with its own folder. The root is a
// child of that folder and does not exist at first, which lets a test see both the creation itself
// and anything left beside it.
class WorkspaceTest : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "workspace"; }
    // One call covers both paths: it creates the workspace when the root is absent and verifies it
    // when something is already there.
    zav_worker::WorkspacePaths prepare() { return zav_worker::prepare_workspace(root(), MIGRATIONS); }

    // A complete workspace, made by the code under test.
    void make_workspace() { prepare(); }

    // Expects a refusal with `text` that leaves the root as it was.
    void expect_refused_unchanged(const std::string& text) {
        // Taken before the attempt, so damage done on purpose by the test belongs to the expected
        // state.
        const auto before = tree(root());
        EXPECT_EQ(message_of([&] { prepare(); }), text);
        EXPECT_EQ(tree(root()), before);
    }

    TempDir dir_;
};

TEST_F(WorkspaceTest, CreatesOnceThenOnlyVerifies) {
    const auto paths = prepare();
    EXPECT_EQ(paths.jobs_path, root() / "jobs.sqlite3");
    EXPECT_EQ(paths.local_files_root, root() / "files");
    // Pins the exact bytes that creation writes; verification is looser about layout, as
    // MarkerSpacingAndKeyOrderAreFree shows.
    EXPECT_EQ(read_all(root() / "workspace.json"), R"({"kind": "zav-local-workspace", "version": 1})");
    EXPECT_TRUE(fs::is_regular_file(paths.jobs_path));
    EXPECT_TRUE(fs::is_regular_file(paths.local_files_root / ".zav-local.lock"));
    EXPECT_TRUE(fs::is_regular_file(paths.local_files_root / ".zav-local.json"));
    // Nothing but the workspace is left beside it.
    EXPECT_TRUE(others_in(dir_.path(), "workspace").empty());
    {
        // The inner scope closes this connection before the snapshot below, so its open files
        // cannot disturb the comparison.
        db::SqliteConnection conn(paths.jobs_path, db::SqliteMode::read_only);
        EXPECT_EQ(conn.execute("SELECT version FROM schema_version").scalar<std::int64_t>(), 1);
        EXPECT_EQ(conn.execute("SELECT version FROM acoustic_batch_version").scalar<std::int64_t>(), 1);
    }

    const auto before = tree(root());
    // The root now exists, so this call takes the verifying path and must return the same paths
    // without altering an entry.
    const auto again = prepare();
    EXPECT_EQ(again.jobs_path, paths.jobs_path);
    EXPECT_EQ(again.local_files_root, paths.local_files_root);
    EXPECT_EQ(tree(root()), before);
}

TEST_F(WorkspaceTest, MissingParentsAreCreatedAndRelativeRootsMadeAbsolute) {
    const fs::path deep = dir_.path() / "a" / "b" / "workspace";
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the call,
    // before any expectation runs.
    fs::current_path(dir_.path());
    // The trailing slash matters: such a path has an empty filename(), and its parent_path() is
    // the workspace itself rather than "a/b".
    const auto paths = zav_worker::prepare_workspace("a/b/workspace/", MIGRATIONS);
    fs::current_path(cwd);
    EXPECT_EQ(paths.jobs_path, deep / "jobs.sqlite3");
    EXPECT_TRUE(paths.jobs_path.is_absolute());
    EXPECT_TRUE(others_in(dir_.path() / "a" / "b", "workspace").empty());
}

TEST_F(WorkspaceTest, MarkerSpacingAndKeyOrderAreFree) {
    make_workspace();
    write_all(root() / "workspace.json", "{\n  \"version\":1,\"kind\" : \"zav-local-workspace\"}\n");
    EXPECT_NO_THROW(prepare());
}

TEST_F(WorkspaceTest, ForeignOrIncompleteFoldersAreRefusedUnchanged) {
    using Setup = std::function<void(const fs::path&)>;
    // The returned setup holds its own copy of the text, because it runs long after the argument
    // to marker() is gone.
    auto marker = [](const std::string& text) {
        return [text](const fs::path& r) { write_all(r / "workspace.json", text); };
    };
    // Each case breaks one thing in a complete workspace, so the refusal can be traced to it. The
    // marker needs exactly two keys and an integer version: 1.0 equals 1 as a number and is still
    // refused, so comparing values alone would not do. The byte 0xff never occurs in valid UTF-8.
    const std::vector<std::pair<std::string, Setup>> complete_then = {
        {"marker missing", [](const fs::path& r) { fs::remove(r / "workspace.json"); }},
        {"marker extra key", marker(R"({"kind": "zav-local-workspace", "version": 1, "x": 0})")},
        {"marker other kind", marker(R"({"kind": "other-workspace", "version": 1})")},
        {"marker version 2", marker(R"({"kind": "zav-local-workspace", "version": 2})")},
        {"marker version as text", marker(R"({"kind": "zav-local-workspace", "version": "1"})")},
        {"marker version with a point", marker(R"({"kind": "zav-local-workspace", "version": 1.0})")},
        {"marker version as truth value", marker(R"({"kind": "zav-local-workspace", "version": true})")},
        {"marker a list", marker(R"(["zav-local-workspace", 1])")},
        {"marker not JSON", marker(R"({"kind": "zav-local-workspace", )")},
        {"marker not UTF-8", marker("{\"kind\": \"zav-local-workspace\xff\", \"version\": 1}")},
        {"marker a folder",
         [](const fs::path& r) {
             // The file has to go first, since a folder cannot be created over it.
             fs::remove(r / "workspace.json");
             fs::create_directory(r / "workspace.json");
         }},
        {"database a folder",
         [](const fs::path& r) {
             fs::remove(r / "jobs.sqlite3");
             fs::create_directory(r / "jobs.sqlite3");
         }},
        {"database missing", [](const fs::path& r) { fs::remove(r / "jobs.sqlite3"); }},
        {"files a file",
         [](const fs::path& r) {
             // remove_all, because the folder holds the store's own files and a plain remove fails
             // on a folder with content.
             fs::remove_all(r / "files");
             write_all(r / "files", "not a folder");
         }},
        {"files missing", [](const fs::path& r) { fs::remove_all(r / "files"); }},
    };
    for (const auto& [name, setup] : complete_then) {
        SCOPED_TRACE(name);
        // Rebuilding from nothing keeps one case's damage out of the next. Removing a root that is
        // not there yet is no error, so the first round works too.
        fs::remove_all(root());
        make_workspace();
        setup(root());
        expect_refused_unchanged(REFUSED);
    }

    // These setups start without a root and make it themselves; none of them writes a marker.
    const std::vector<std::pair<std::string, Setup>> foreign = {
        {"empty folder", [](const fs::path& r) { fs::create_directory(r); }},
        {"someone's documents",
         [](const fs::path& r) {
             // Also creates the root, as the parent of "thesis".
             fs::create_directories(r / "thesis");
             write_all(r / "notes.txt", "keep me");
             write_all(r / "thesis" / "draft.tex", "\\section{}");
         }},
        {"half-made by an old start",
         [](const fs::path& r) {
             fs::create_directory(r);
             // Writing an empty text still creates the file, here with zero bytes.
             write_all(r / "jobs.sqlite3", "");
         }},
        {"a plain file", [](const fs::path& r) { write_all(r, "not a folder"); }},
    };
    for (const auto& [name, setup] : foreign) {
        SCOPED_TRACE(name);
        fs::remove_all(root());
        setup(root());
        expect_refused_unchanged(REFUSED);
    }
}

TEST_F(WorkspaceTest, LinksAnywhereAreRefused) {
    make_workspace();
    {
        SCOPED_TRACE("linked root");
        const fs::path alias = dir_.path() / "alias";
        // The target is a complete workspace that is accepted under its real name, so only the
        // link can cause the refusal.
        fs::create_directory_symlink(root(), alias);
        EXPECT_EQ(message_of([&] { zav_worker::prepare_workspace(alias, MIGRATIONS); }), LINK_REFUSED);
    }
    {
        SCOPED_TRACE("root under a linked parent");
        const fs::path parent = dir_.path() / "parent-alias";
        // The link points at the folder that contains it, so "parent-alias/workspace" reaches the
        // real workspace and "parent-alias/fresh" would be created as "fresh" beside it.
        fs::create_directory_symlink(dir_.path(), parent);
        EXPECT_EQ(message_of([&] { zav_worker::prepare_workspace(parent / "workspace", MIGRATIONS); }), LINK_REFUSED);
        EXPECT_EQ(message_of([&] { zav_worker::prepare_workspace(parent / "fresh", MIGRATIONS); }), LINK_REFUSED);
        // Looks at the real location, to show that the link was noticed before anything was
        // created through it.
        EXPECT_FALSE(fs::exists(dir_.path() / "fresh"));
    }
    {
        SCOPED_TRACE("linked marker");
        // The marker's content stays readable through the link, so a check that merely parsed it
        // would pass.
        fs::rename(root() / "workspace.json", dir_.path() / "marker.json");
        fs::create_symlink(dir_.path() / "marker.json", root() / "workspace.json");
        expect_refused_unchanged(LINK_REFUSED);
    }
}

TEST_F(WorkspaceTest, SchemaVersionsAreVerified) {
    // Each case pairs a script with the refusal it must cause. The second adds another row with
    // the right version, 1, so the check has to count rows as well as compare the value. Missing
    // batch tables must give the ordinary mismatch text, not a raw SQL error.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
        {"job version 2", {"UPDATE schema_version SET version = 2", "P06 schema version mismatch"}},
        {"two job version rows", {"INSERT INTO schema_version VALUES (1)", "P06 schema version mismatch"}},
        {"batch version 2", {"UPDATE acoustic_batch_version SET version = 2", "M01 schema version mismatch"}},
        {"batch tables missing",
         {"DROP TABLE acoustic_batch_items; DROP TABLE acoustic_batches; DROP TABLE acoustic_batch_version",
          "M01 schema version mismatch"}},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(root());
        make_workspace();
        {
            // The connection closes with this scope, so SQLite finishes its own file work before
            // the snapshot is taken.
            db::SqliteConnection conn(root() / "jobs.sqlite3", db::SqliteMode::read_write);
            conn.execute_script(change.first);
        }
        expect_refused_unchanged(change.second);
    }
}

TEST_F(WorkspaceTest, TheFileStoreIsVerifiedToo) {
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
        {"lock file missing", [](const fs::path& files) { fs::remove(files / ".zav-local.lock"); }},
        {"state file missing", [](const fs::path& files) { fs::remove(files / ".zav-local.json"); }},
        {"state of another version",
         [](const fs::path& files) { write_all(files / ".zav-local.json", R"({"version":2})"); }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(root());
        make_workspace();
        damage(root() / "files");
        const auto before = tree(root());
        // Any refusal will do here, whatever its text, which is why expect_refused_unchanged is
        // not used.
        EXPECT_NE(message_of([&] { prepare(); }), workspace_test::ACCEPTED);
        EXPECT_EQ(tree(root()), before);
    }
}

TEST_F(WorkspaceTest, FailedCreationLeavesNothingBehind) {
    // A schema folder without the batch script: the creation fails after the
    // database was made and half migrated.
    const fs::path partial = dir_.path() / "partial-migrations";
    fs::create_directory(partial);
    fs::copy_file(MIGRATIONS / "002_jobs_sqlite.sql", partial / "002_jobs_sqlite.sql");
    EXPECT_NE(message_of([&] { zav_worker::prepare_workspace(root(), partial); }), workspace_test::ACCEPTED);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
    // The partial script folder is the test's own; any other name would be a leftover of the
    // failed creation.
    EXPECT_EQ(others_in(dir_.path(), "partial-migrations"), std::vector<std::string>{});

    // The next start creates the workspace as if nothing had happened.
    EXPECT_NO_THROW(prepare());
    EXPECT_EQ(read_all(root() / "workspace.json"), R"({"kind": "zav-local-workspace", "version": 1})");
}

TEST_F(WorkspaceTest, CreationKilledHalfWayDoesNotBlockTheNextStart) {
    // A child process creates the workspace under a file-size limit that
    // the database outgrows: the kernel kills it in the middle of the
    // creation, with no chance to clean up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGXFSZ dumps core by default; a zero limit keeps the child from writing one.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        // The first write that would take a file past 4096 bytes raises SIGXFSZ. The small marker
        // and state files fit below that.
        const rlimit small{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // Both exits use _exit, so the child never returns into the test runner or runs its
        // destructors. Either one means the signal did not come: 0 for a finished creation, 3 for
        // an exception, which the raw status below shows as 768 (3 * 256).
        try {
            prepare();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WTERMSIG has a meaning only for a child ended by a signal, so this must stop the test first.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the creation was not interrupted, status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    // The interrupted creation left no root, only a hidden sibling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
    // Exactly one leftover proves that the child had begun its work before it was killed.
    EXPECT_EQ(others_in(dir_.path(), "workspace").size(), 1u);

    // Runs with the leftover still in place. Only the success of the new creation is checked, not
    // what becomes of the leftover.
    const auto paths = prepare();
    EXPECT_TRUE(fs::is_regular_file(paths.jobs_path));
    EXPECT_EQ(read_all(root() / "workspace.json"), R"({"kind": "zav-local-workspace", "version": 1})");
}

}  // namespace
