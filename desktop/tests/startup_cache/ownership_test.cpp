// Ownership of the start-up cache: path checks, locks, leases and clearing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/desktop_support.h"
#include "zav_contracts/json_text.h"
#include "zav_desktop/startup_cache.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

// Turns a throw into a value, so one EXPECT_EQ checks both that the action failed and with which
// text. An exception not derived from std::exception passes through to the test.
template <typename F>
std::string failure_text(F&& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// A child process that takes a lease on `root` and waits to be killed;
// answers its pid once the lease is held.
pid_t lease_holder(const fs::path& root) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        try {
            // The lease is taken under the maintenance lock, and that lock is given up before the
            // byte is written. A child paused while holding it would keep the parent's later
            // maintenance(root) calls out.
            auto scope = maintenance(root);
            FileLock held = lease(scope.root());
            scope.release();
            (void)!::write(ready[1], "1", 1);
            for (;;) ::pause();
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(ready[1]);
    // If the child fails, it exits with 3 and its end of the pipe closes. As the parent has closed
    // its own write end too, read then answers 0 and the expectation fails instead of blocking.
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    return pid;
}

// SIGKILL can't be caught, so no destructor in the child runs and the system itself drops the
// lock. Waiting for the process to end makes sure of that before the caller counts leases again.
void kill_holder(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(PathGuard, AcceptsOnlyLinkFreePathsUnderItsRoot) {
    TempDir temp;
    const fs::path root = temp / "root";
    fs::create_directories(root / "a" / "b");
    fs::create_directory_symlink(root / "a", root / "link");
    // This link points at the temporary folder itself, so temp/trusted-link/root names the same
    // folder as `root` but is reached through a link.
    fs::create_directory_symlink(temp.path(), temp / "trusted-link");
    struct Case {
        fs::path path;
        fs::path guard_root;
        std::string expected;  // "" accepted
    };
    // `rootling` begins with the same letters as `root`, so comparing the strings by prefix would
    // let it in; whole components have to be compared. `a/../a` passes because it still ends below
    // the root, while `root/../elsewhere` leaves it. Missing components are no failure, so a path
    // can be checked before it is created.
    const std::vector<Case> cases = {
        {root / "a" / "b" / "missing" / "deeper", root, ""},
        {root, root, ""},
        {root / "a" / ".." / "a", root, ""},
        {root / ".." / "elsewhere", root, std::string(PATH_ESCAPES_ROOT)},
        {temp / "rootling", root, std::string(PATH_ESCAPES_ROOT)},
        {root / "link" / "b", root, std::string(PATH_TRAVERSES_LINK)},
        {root / "link", root, std::string(PATH_TRAVERSES_LINK)},
        // A link above the trusted root (a linked home or temporary folder)
        // is resolved once and accepted.
        {temp / "trusted-link" / "root" / "a", temp / "trusted-link" / "root", ""},
        // The root itself must not be a link.
        {temp / "trusted-link" / "root", temp / "trusted-link", std::string(PATH_TRAVERSES_LINK)},
    };
    for (const auto& c : cases) {
        const std::string got = failure_text([&] { plain(c.path, c.guard_root); });
        EXPECT_EQ(got, c.expected.empty() ? "(no failure)" : c.expected) << c.path;
    }
    EXPECT_EQ(plain(root / "a" / "." / "b", root), root / "a" / "b");
}

TEST(AtomicJson, WritesCompactUtf8AndLeavesNoTemporaryFile) {
    TempDir temp;
    const fs::path target = temp / "state.json";
    write_file(target, "old");
    atomic_json(target, {{"schema", "x/1"}, {"名", "缓存"}, {"n", 1.5}});
    EXPECT_EQ(read_file(target), "{\"schema\":\"x/1\",\"名\":\"缓存\",\"n\":1.5}");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(FileLock, TwoHandlesOfOneProcessExcludeEachOther) {
    TempDir temp;
    const fs::path path = temp / "locks" / "one.lock";
    FileLock first(path);
    first.acquire(0);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(read_file(path), "0");

    // The second handle has to fail although the same process holds the lock. Counting leases
    // relies on this when a process meets its own lease.
    FileLock second(path);
    int notified = 0;
    EXPECT_EQ(failure_text([&] { second.acquire(0, [&] { ++notified; }); }), std::string(CACHE_BUSY));
    EXPECT_EQ(notified, 0) << "a single try never notifies";
    EXPECT_FALSE(second.held());

    const auto start = std::chrono::steady_clock::now();
    // `notified` is still 0 here, so the count covers this call alone. Three to five calls in 0.35
    // s fit a retry about every 0.1 s, with some slack for timing.
    EXPECT_THROW(second.acquire(0.35, [&] { ++notified; }), CacheBusyError);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(notified, 3);
    EXPECT_LE(notified, 5);
    EXPECT_GE(waited, 0.3);

    first.close();
    first.close();  // closing twice does nothing
    second.acquire(0);
    EXPECT_TRUE(second.held());
    EXPECT_TRUE(fs::exists(path)) << "the holder never deletes its lock file";
}

TEST(FileLock, WaitsForAHolderThatLetsGo) {
    TempDir temp;
    const fs::path path = temp / "w.lock";
    FileLock first(path);
    first.acquire(0);
    // The holder lets go after 250 ms, well inside the 5 s limit, so the waiting acquire has to
    // notify at least once and then succeed rather than throw.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        first.close();
    });
    FileLock second(path);
    int notified = 0;
    second.acquire(5, [&] { ++notified; });
    releaser.join();
    EXPECT_TRUE(second.held());
    EXPECT_GE(notified, 1);
}

TEST(Maintenance, CreatesTheRootWithItsOwnerMarkerAndRefusesAnyOther) {
    TempDir temp;
    const fs::path root = temp / "data" / "startup-cache";
    {
        auto scope = maintenance(root);
        EXPECT_EQ(scope.root(), root);
        EXPECT_EQ(read_file(root / "owner.json"), "{\"schema\":\"zav-startup-cache/1\"}");
        // The lock file lies beside the root, not in it, and its name comes from the root's:
        // `startup-cache` gives `.startup-cache.lock`. So the root can be deleted without taking
        // the lock file along.
        EXPECT_TRUE(fs::exists(temp / "data" / ".startup-cache.lock"));
        // The lock is held: a second maintenance cannot enter at once.
        EXPECT_THROW(maintenance(root, {}, 0), CacheBusyError);
    }
    EXPECT_NO_THROW(maintenance(root, {}, 0));

    for (const std::string marker : {"{\"schema\":\"zav-startup-cache/1\",\"extra\":1}", "{\"schema\":\"other\"}",
                                     "[]", "not json"}) {
        write_file(root / "owner.json", marker);
        EXPECT_EQ(failure_text([&] { maintenance(root); }), std::string(OWNERSHIP_UNVERIFIED)) << marker;
    }
    // An existing root without a marker is refused too: maintenance writes the marker for a root
    // it creates, not for a folder that is already there.
    fs::remove(root / "owner.json");
    EXPECT_EQ(failure_text([&] { maintenance(root); }), std::string(OWNERSHIP_UNVERIFIED));
    // A spaced marker with the same value is accepted.
    write_file(root / "owner.json", "{ \"schema\": \"zav-startup-cache/1\" }");
    EXPECT_NO_THROW(maintenance(root));
}

TEST(Leases, ALeaseOfThisProcessCountsAsActiveThroughAnotherHandle) {
    TempDir temp;
    const fs::path root = temp / "startup-cache";
    auto scope = maintenance(root);
    FileLock mine = lease(scope.root());
    const std::string name = mine.path().filename().string();
    EXPECT_TRUE(lease_name(name)) << name;
    EXPECT_EQ(active_leases(root), 1);
    // Closing gives up the lock but leaves the file. The next count can lock it, so it treats the
    // lease as stale.
    mine.close();
    EXPECT_EQ(active_leases(root), 0);
    EXPECT_FALSE(fs::exists(mine.path())) << "a stale lease file is deleted by the count";
}

TEST(Leases, AKilledHoldersLeaseBecomesStaleAndIsDeleted) {
    TempDir temp;
    const fs::path root = temp / "startup-cache";
    const pid_t one = lease_holder(root);
    const pid_t two = lease_holder(root);
    {
        auto scope = maintenance(root);
        EXPECT_EQ(active_leases(root), 2);
    }
    kill_holder(one);
    {
        auto scope = maintenance(root);
        // The count does two things at once: it answers 1 for the live holder and deletes the
        // killed one's file, which leaves one file.
        EXPECT_EQ(active_leases(root), 1);
        int files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "leases")) ++files;
        EXPECT_EQ(files, 1);
    }
    EXPECT_FALSE(clear_if_idle(root).complete);
    kill_holder(two);
    EXPECT_TRUE(clear_if_idle(root).complete);
    EXPECT_FALSE(fs::exists(root));
}

TEST(Leases, AForeignNameStopsTheCount) {
    TempDir temp;
    const fs::path root = temp / "startup-cache";
    auto scope = maintenance(root);
    fs::create_directories(root / "leases");
    // Each name misses the lease form in one way: too short, capitals among the 32 hex digits, or
    // no `.lock` ending. The count throws on such a name instead of skipping it.
    for (const std::string name : {"abc.lock", "0123456789ABCDEF0123456789abcdef.lock", "0123456789abcdef0123456789abcdef"}) {
        write_file(root / "leases" / name, "0");
        EXPECT_EQ(failure_text([&] { active_leases(root); }), std::string(UNEXPECTED_LEASE)) << name;
        fs::remove(root / "leases" / name);
    }
}

TEST(RemoveOwned, ChecksTheWholeTreeBeforeDeletingAnything) {
    TempDir temp;
    const fs::path root = temp / "cache";
    fs::create_directories(root / "apps" / "x" / "deep");
    write_file(root / "apps" / "x" / "a.txt", "a");
    write_file(root / "apps" / "x" / "deep" / "b.txt", "b");
    fs::create_directories(temp / "outside");
    write_file(temp / "outside" / "keep.txt", "keep");
    // The link sits at the deepest level, beside b.txt and below a.txt, so a removal that deleted
    // while walking could have taken files before it met the link.
    fs::create_directory_symlink(temp / "outside", root / "apps" / "x" / "deep" / "escape");

    EXPECT_EQ(failure_text([&] { remove_owned(root / "apps", root); }), std::string(PATH_TRAVERSES_LINK));
    EXPECT_TRUE(fs::exists(root / "apps" / "x" / "a.txt")) << "nothing is deleted before the tree is checked";
    EXPECT_TRUE(fs::exists(temp / "outside" / "keep.txt"));

    fs::remove(root / "apps" / "x" / "deep" / "escape");
    // A removal target has to be a folder strictly below the root: the root itself and a plain
    // file are invalid targets, and a folder outside counts as an escape.
    EXPECT_EQ(failure_text([&] { remove_owned(root, root); }), std::string(INVALID_REMOVAL_TARGET));
    EXPECT_EQ(failure_text([&] { remove_owned(root / "apps" / "x" / "a.txt", root); }),
              std::string(INVALID_REMOVAL_TARGET));
    EXPECT_EQ(failure_text([&] { remove_owned(temp / "outside", root); }), std::string(PATH_ESCAPES_ROOT));
    remove_owned(root / "apps", root);
    EXPECT_FALSE(fs::exists(root / "apps"));
    EXPECT_TRUE(fs::exists(temp / "outside" / "keep.txt"));
}

TEST(ClearIfIdle, MissingRootAndRequestedOnlyWithoutRequest) {
    TempDir temp;
    const fs::path root = temp / "startup-cache";
    int extra_runs = 0;
    const ClearOptions options{.requested_only = true, .extra_cleanup = [&] {
                                   ++extra_runs;
                                   return true;
                               }};
    auto result = clear_if_idle(root, options);
    EXPECT_TRUE(result.complete);
    EXPECT_FALSE(fs::exists(root)) << "nothing is created for a missing root";
    EXPECT_FALSE(fs::exists(temp / ".startup-cache.lock"));

    { auto scope = maintenance(root); }
    fs::create_directories(root / "apps" / "a");
    // Without a request the run reports itself complete but skipped, so a caller has to read
    // `skipped` to learn that the cache is still there.
    result = clear_if_idle(root, options);
    EXPECT_TRUE(result.skipped);
    EXPECT_EQ(result.to_json().dump(), "{\"complete\":true,\"active\":0,\"skipped\":true}");
    EXPECT_EQ(extra_runs, 0);
    EXPECT_TRUE(fs::exists(root / "apps" / "a"));

    EXPECT_EQ(request_clear(root).dump(), "{\"scheduled\":true}");
    const auto request = zav_worker::read_json(read_file(root / "clear-request.json"));
    EXPECT_EQ(request["schema"], "zav-startup-cache/1");
    EXPECT_TRUE(request["requested"].is_number_float());
    result = clear_if_idle(root, options);
    EXPECT_TRUE(result.complete);
    EXPECT_FALSE(result.skipped);
    EXPECT_EQ(extra_runs, 1);
    EXPECT_FALSE(fs::exists(root));
}

TEST(ClearIfIdle, KeepsEverythingWhileALeaseIsHeldAndKeepsAForeignFile) {
    TempDir temp;
    const fs::path root = temp / "startup-cache";
    // The return value is built before `scope` is destroyed, so the lease is taken under the
    // maintenance lock and then outlives it.
    FileLock held = [&] {
        auto scope = maintenance(root);
        return lease(scope.root());
    }();
    for (auto name : {"apps", "host", "science", "staging"}) fs::create_directories(root / name / "0123");
    write_file(root / "last-launch.json", "{}");
    bool extra_ran = false;
    auto result = clear_if_idle(root, {.extra_cleanup = [&] { return extra_ran = true; }});
    EXPECT_EQ(result.to_json().dump(), "{\"complete\":false,\"active\":1}");
    EXPECT_FALSE(extra_ran);
    EXPECT_TRUE(fs::exists(root / "science" / "0123"));

    held.close();
    write_file(root / "notes.txt", "user file");
    // The clean-up's false makes the run incomplete, yet the cache's own folders go all the same:
    // `complete` being false doesn't mean that nothing was deleted.
    result = clear_if_idle(root, {.extra_cleanup = [] { return false; }});
    EXPECT_FALSE(result.complete) << "the extra clean-up's result is the run's";
    EXPECT_EQ(result.active, 0);
    for (auto name : {"apps", "host", "science", "staging", "leases", "last-launch.json"}) {
        EXPECT_FALSE(fs::exists(root / name)) << name;
    }
    EXPECT_TRUE(fs::exists(root / "owner.json")) << "a foreign file keeps the marker and the root";
    EXPECT_TRUE(fs::exists(root / "notes.txt"));
}

TEST(StartupHook, LeasesOnlyForABundleUnderApps) {
    TempDir temp;
    const fs::path root = temp / "startup-cache";
    fs::create_directories(root / "apps" / "0123456789abcdef0123456789abcdef");
    fs::create_directories(temp / "elsewhere");
    // This path lies outside the root but resolves to a bundle below apps; comparing the paths as
    // written would miss it.
    fs::create_directory_symlink(root / "apps" / "0123456789abcdef0123456789abcdef", temp / "via-link");
    EXPECT_TRUE(runs_from_cache(root / "apps" / "0123456789abcdef0123456789abcdef", root));
    EXPECT_TRUE(runs_from_cache(temp / "via-link", root)) << "links are resolved on both sides";
    EXPECT_FALSE(runs_from_cache(root / "apps", root));
    EXPECT_FALSE(runs_from_cache(temp / "elsewhere", root));
    // Paths that don't exist answer false rather than throw.
    EXPECT_FALSE(runs_from_cache(temp / "missing", temp / "no-root"));
}

}  // namespace
}  // namespace zav_desktop
