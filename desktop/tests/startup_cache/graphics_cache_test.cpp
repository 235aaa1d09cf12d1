// Graphics caches: recorded requests carried out once no window holds the
// shared web profile.
#include <gtest/gtest.h>

#include "support/desktop_support.h"
#include "zav_contracts/json_text.h"
#include "zav_desktop/cache_cleanup.h"
#include "zav_desktop/graphics_cache.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

// Makes the missing parents first, so a test can place an entry deep inside a cache tree with one
// call.
void write_new(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

// Gives the text of a thrown std::exception, or "(no failure)" when the action returns, so that a
// missing refusal shows up as a text mismatch.
template <typename F>
std::string failure_text(F&& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// A request only adds a name to a record in the data root; removing the folder is left to a later
// cleanup. The record is checked as a whole before a name is added to it.
TEST(GraphicsCache, RequestsAccumulateOnceAndRefuseUnknownNames) {
    TempDir temp;
    const GraphicsRoots roots{temp / "data", temp / "workbench"};
    request_graphics_clear("ShaderCache", roots);
    request_graphics_clear("ShaderCache", roots);
    request_graphics_clear("Code Cache", roots);
    // Three requests leave two names, in the order in which each was first asked for.
    EXPECT_EQ(read_file(temp / "data" / "graphics-cache-clear.json"),
              R"({"schema":"zav-graphics-cache-clear/1","names":["ShaderCache","Code Cache"]})");
    // "Cache" is a browser cache folder, not a graphics one, so it cannot be requested this way;
    // disposable_caches removes it directly.
    EXPECT_EQ(failure_text([&] { request_graphics_clear("Cache", roots); }), std::string(UNSUPPORTED_GRAPHICS_DIRECTORY));
    // GPUCache is an accepted name, but the record already holds "Other". The request is refused
    // and does not extend a list that cannot be vouched for.
    write_file(temp / "data" / "graphics-cache-clear.json",
               R"({"schema":"zav-graphics-cache-clear/1","names":["ShaderCache","Other"]})");
    EXPECT_EQ(failure_text([&] { request_graphics_clear("GPUCache", roots); }), std::string(GRAPHICS_RECORD_UNVERIFIED));
    // An empty array is valid JSON but not a record object, and it gets a different text from a
    // record with an unknown name.
    write_file(temp / "data" / "graphics-cache-clear.json", "[]");
    EXPECT_EQ(failure_text([&] { request_graphics_clear("GPUCache", roots); }), std::string(GRAPHICS_RECORD_UNREADABLE));
}

TEST(GraphicsCache, ARequestWaitsForTheLastWindowHoldingTheProfile) {
    TempDir temp;
    const GraphicsRoots roots{temp / "data", temp / "workbench"};
    // With no record there is nothing to do. That counts as complete, and "requested" set to false
    // tells it apart from a cleanup that did run.
    EXPECT_EQ(cleanup_requested(roots).dump(), R"({"complete":true,"requested":false})");
    for (const char* name : {"GPUCache", "ShaderCache"}) {
        fs::create_directories(temp / "workbench" / name);
        write_file(temp / "workbench" / name / "data", "x");
    }
    request_graphics_clear("GPUCache", roots);
    request_graphics_clear("ShaderCache", roots);
    {
        // The lease stands for an open window and lasts until the end of this block. While it is
        // held, the cleanup must neither delete a folder nor drop the request.
        FileLock window = profile_lease(roots);
        EXPECT_EQ(cleanup_requested(roots).dump(), R"({"complete":false,"active":true})");
        EXPECT_TRUE(fs::exists(temp / "workbench" / "GPUCache"));
    }
    // Nothing is requested again here: the names recorded before the window opened are still there
    // and are now carried out.
    EXPECT_EQ(cleanup_requested(roots).dump(), R"({"complete":true,"retained":[]})");
    EXPECT_FALSE(fs::exists(temp / "workbench" / "GPUCache"));
    EXPECT_FALSE(fs::exists(temp / "workbench" / "ShaderCache"));
    // The record goes once its last name is done, so the next start does not repeat the work. The
    // report stays and holds the same bytes as the returned result.
    EXPECT_FALSE(fs::exists(temp / "data" / "graphics-cache-clear.json"));
    EXPECT_EQ(read_file(temp / "data" / "graphics-cache-cleanup-report.json"), R"({"complete":true,"retained":[]})");
}

// Folders are handled one by one: a failure on ShaderCache neither stops GPUCache from going nor
// loses the request for ShaderCache.
TEST(GraphicsCache, AFolderThatCannotBeRemovedStaysListed) {
    TempDir temp;
    const GraphicsRoots roots{temp / "data", temp / "workbench"};
    fs::create_directories(temp / "workbench" / "GPUCache");
    fs::create_directories(temp / "outside");
    fs::create_directories(temp / "workbench" / "ShaderCache");
    // A link inside the cache leads out of the profile. Following it while deleting would reach
    // files that do not belong to the cache, so the folder is kept.
    fs::create_directory_symlink(temp / "outside", temp / "workbench" / "ShaderCache" / "link");
    request_graphics_clear("GPUCache", roots);
    request_graphics_clear("ShaderCache", roots);
    EXPECT_EQ(cleanup_requested(roots).dump(), R"({"complete":false,"retained":["ShaderCache"]})");
    EXPECT_FALSE(fs::exists(temp / "workbench" / "GPUCache"));
    EXPECT_TRUE(fs::exists(temp / "outside"));
    // The list has shrunk from two names to the one that failed, which is what a later cleanup
    // will try again.
    EXPECT_EQ(zav_worker::read_json(read_file(temp / "data" / "graphics-cache-clear.json"))["names"],
              nlohmann::json({"ShaderCache"}));
}

// begin_profile_use returns both a cleanup result and a lease on the profile. The test moves
// through overlapping windows and shows that the clear waits for the last of them.
TEST(GraphicsCache, AWindowStartClearsOnlyOnceNoOtherWindowHoldsTheProfile) {
    TempDir temp;
    const GraphicsRoots roots{temp / "data", temp / "workbench"};
    fs::create_directories(temp / "workbench" / "ShaderCache");
    ProfileUse first = begin_profile_use(roots);
    // The first window starts before any request exists, so its start has nothing to clear.
    EXPECT_EQ(first.cleanup.dump(), R"({"complete":true,"requested":false})");
    request_graphics_clear("ShaderCache", roots);
    // A second window starting while the first runs leaves the folder.
    ProfileUse second = begin_profile_use(roots);
    // The second start finds the first window's lease and skips the clear, yet it gets a lease
    // too, since several windows may share the profile.
    EXPECT_EQ(second.cleanup.dump(), R"({"complete":false,"active":true})");
    EXPECT_TRUE(second.lease.held());
    first.lease.close();
    // The second window still holds the profile, so closing the first is not enough. The
    // ProfileUse made here is a temporary, and its own lease ends with this statement.
    EXPECT_EQ(begin_profile_use(roots).cleanup.dump(), R"({"complete":false,"active":true})");
    EXPECT_TRUE(fs::exists(temp / "workbench" / "ShaderCache"));
    second.lease.close();
    // A process running from the default start-up cache (in a packaged copy
    // the starting window's own) keeps the clear of a cache clear waiting,
    // not the one of a window start.
    auto scope = maintenance(temp / "data" / "startup-cache");
    // The lease is taken while the maintenance scope is open, and the scope is released
    // afterwards, so only the lease is left. It stays held to the end of the test.
    FileLock running = lease(scope.root());
    scope.release();
    EXPECT_EQ(cleanup_requested(roots).dump(), R"({"complete":false,"active":true})");
    // The next start after the last window closed carries it out.
    ProfileUse third = begin_profile_use(roots);
    // The start-up cache lease is still held, exactly as for the refused call above; only the
    // profile leases are gone. A window start looks at those alone and may clear.
    EXPECT_EQ(third.cleanup.dump(), R"({"complete":true,"retained":[]})");
    EXPECT_FALSE(fs::exists(temp / "workbench" / "ShaderCache"));
    EXPECT_FALSE(fs::exists(temp / "data" / "graphics-cache-clear.json"));
}

// The caches take three routes: browser caches are deleted directly, graphics folders go through
// the recorded request, and the update folder is handed to the sweep function.
TEST(DisposableCaches, AnInstalledCopyClearsHttpGraphicsAndUpdateCaches) {
    TempDir temp;
    // The empty third field means there is no portable folder, so the browser caches are looked
    // for in the workbench.
    const DisposableRoots roots{temp / "data", temp / "workbench", std::nullopt, temp / "data" / "updates"};
    // "Local Storage" is user data lying among the caches and must survive the run.
    for (const char* name : {"Cache", "http-cache", "GPUCache", "Code Cache", "Local Storage"}) {
        write_new(temp / "workbench" / name / "entry", "x");
    }
    write_new(temp / "data" / "updates" / "downloads" / "a" / "payload.partial", "x");
    std::vector<fs::path> swept;
    // The stub deletes nothing. It notes the folder it was given and returns fixed counts, which
    // must appear unchanged in the report.
    const auto sweep = [&swept](const fs::path& root) {
        swept.push_back(root);
        return nlohmann::json{{"state", "complete"}, {"removedDirectories", 1}, {"retainedDirectories", 0}};
    };
    const auto report = disposable_caches({.roots = roots, .sweep_updates = sweep});
    // The graphics folders are removed but not listed under "removed". The keys inside "updates"
    // come out in alphabetical order because nlohmann::json sorts them.
    EXPECT_EQ(report.dump(), R"({"complete":true,"removed":["Cache","http-cache"],"retained":[],)"
                             R"("updates":{"removedDirectories":1,"retainedDirectories":0,"state":"complete"}})");
    EXPECT_EQ(read_file(temp / "data" / "cache-cleanup-report.json"), report.dump());
    // The sweep ran exactly once and was given the update root, not one of the folders below it.
    EXPECT_EQ(swept, std::vector<fs::path>{temp / "data" / "updates"});
    for (const char* name : {"Cache", "http-cache", "GPUCache", "Code Cache"}) {
        EXPECT_FALSE(fs::exists(temp / "workbench" / name)) << name;
    }
    EXPECT_TRUE(fs::exists(temp / "workbench" / "Local Storage" / "entry"));
    // The request for the graphics folders was made and carried out within this one call, so no
    // record is left over.
    EXPECT_FALSE(fs::exists(temp / "data" / "graphics-cache-clear.json"));
}

// A cache that cannot be cleared is named under "retained" and the run goes on with the others,
// except when the update folder itself is a link.
TEST(DisposableCaches, WhatIsInUseOrUnsafeIsRetainedAndLeftInPlace) {
    TempDir temp;
    const DisposableRoots roots{temp / "data", temp / "workbench", std::nullopt, temp / "data" / "updates"};
    write_new(temp / "workbench" / "Cache" / "entry", "x");
    fs::create_directories(temp / "outside");
    // Here the cache folder itself is the link, so it is kept as it is and its target is not
    // touched.
    fs::create_directory_symlink(temp / "outside", temp / "workbench" / "http-cache");
    write_new(temp / "workbench" / "GPUCache" / "entry", "x");
    fs::create_directories(temp / "data" / "updates");
    FileLock window = profile_lease(GraphicsRoots{roots.data_root, roots.workbench});
    // No sweep of the update cache is available: the folder stays.
    const auto held = disposable_caches({.roots = roots});
    // Three entries are retained for three reasons: http-cache is a link, graphics waits for the
    // open window, and updates has no sweep. Cache is removed even so, as the profile lease does
    // not protect it.
    EXPECT_EQ(held.dump(), R"({"complete":false,"removed":["Cache"],"retained":["http-cache","graphics","updates"],"updates":null})");
    EXPECT_TRUE(fs::exists(temp / "workbench" / "GPUCache" / "entry"));
    EXPECT_TRUE(fs::exists(temp / "outside"));
    EXPECT_TRUE(fs::is_directory(temp / "data" / "updates"));
    // A partial update sweep is retained too; the graphics request, kept
    // while the window ran, is carried out once it has closed.
    window.close();
    const auto partial = disposable_caches(
        {.roots = roots, .sweep_updates = [](const fs::path&) {
             return nlohmann::json{{"state", "partial"}, {"retainedDirectories", 1}};
         }});
    // "graphics" has left the list because its request went through this time, while the link and
    // the partial sweep still keep their entries.
    EXPECT_EQ(partial["retained"], nlohmann::json({"http-cache", "updates"}));
    EXPECT_FALSE(fs::exists(temp / "workbench" / "GPUCache"));
    // An update folder that is a link ends the run.
    fs::remove(temp / "data" / "updates");
    fs::create_directory_symlink(temp / "outside", temp / "data" / "updates");
    // A linked http-cache is merely retained, but a linked update folder raises an error, so the
    // caller gets no report from this call.
    EXPECT_EQ(failure_text([&] { disposable_caches({.roots = roots}); }), std::string(PATH_TRAVERSES_LINK));
}

// The workbench belongs to the installed copy. A portable copy clears browser-cache below its own
// folder and must leave the workbench's http-cache alone.
TEST(DisposableCaches, APortableCopyClearsItsOwnBrowserCacheOnly) {
    TempDir temp;
    const fs::path portable = temp / "Corvane-cache";
    const DisposableRoots roots{temp / "data", temp / "workbench", portable, portable / "updates"};
    write_new(portable / "browser-cache" / "entry", "x");
    write_new(temp / "workbench" / "http-cache" / "entry", "x");
    const auto report = disposable_caches({.roots = roots});
    // "updates" is null as in the run without a sweep, but there is no update folder on disk here,
    // so nothing is retained and the result is complete.
    EXPECT_EQ(report.dump(), R"({"complete":true,"removed":["browser-cache"],"retained":[],"updates":null})");
    EXPECT_FALSE(fs::exists(portable / "browser-cache"));
    EXPECT_TRUE(fs::exists(temp / "workbench" / "http-cache" / "entry"));
}

}  // namespace
}  // namespace zav_desktop
