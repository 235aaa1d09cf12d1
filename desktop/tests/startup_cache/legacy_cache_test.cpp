// Former cache locations: discovery, inspection and cleaning on confirmation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/desktop_support.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/legacy_cache.h"
#include "zav_desktop/update_cache.h"
#include "zav_desktop/startup_cache.h"

namespace fs = std::filesystem;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

// Lets a refusal be compared by its text. "(no failure)" stands for an action that went through,
// so a cleaning that should have been refused fails the comparison.
template <typename F>
std::string failure_text(F&& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// Returns a copy of the first row of this kind, so the result stays valid when the list passed in
// was a temporary. A kind that is not listed gives JSON null, which the tests check with
// is_null().
nlohmann::ordered_json row_of(const nlohmann::ordered_json& rows, const std::string& kind) {
    for (const auto& row : rows["candidates"]) {
        if (row["kind"] == kind) return row;
    }
    return nullptr;
}

class FormerCaches : public ::testing::Test {
protected:
    // With ZAV_CACHE_DIRECTORY unset, the folders below data_ are the ones in use. They become
    // former locations only when a test calls use_portable().
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (temp_ / "share").c_str(), 1);
        ::unsetenv("ZAV_CACHE_DIRECTORY");
        data_ = temp_ / "share" / "Corvane" / "v3";
        fs::create_directories(data_);
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("ZAV_CACHE_DIRECTORY");
    }
    // A portable copy using <temp>/now/Corvane-cache.
    void use_portable() {
        // The folder has to pass validation before the variable names it. From then on the default
        // folders count as left behind.
        const fs::path folder = validate_directory(temp_ / "now" / "Corvane-cache", true);
        ::setenv("ZAV_CACHE_DIRECTORY", folder.c_str(), 1);
    }
    TempDir temp_;
    // Spelled out by hand from XDG_DATA_HOME, so the tests also check where the program looks for
    // its former caches.
    fs::path data_;
};

// Follows one former cache from listing through refused attempts to its removal. The id from the
// first listing is used throughout, so it must stay the same while the folder is unchanged.
TEST_F(FormerCaches, AFormerStartupCacheListsWithItsSizeAndIsCleanedOnConfirmation) {
    { auto scope = maintenance(data_ / "startup-cache"); }
    fs::create_directories(data_ / "startup-cache" / "apps" / "0123456789abcdef0123456789abcdef");
    // 5000 bytes of known content, which the reported size must include.
    write_file(data_ / "startup-cache" / "apps" / "0123456789abcdef0123456789abcdef" / "big.bin", std::string(5000, 'x'));
    use_portable();
    EXPECT_TRUE(inspect_candidates()["candidates"].size() == 1);
    const auto row = row_of(inspect_candidates(), "runtime");
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["path"], (data_ / "startup-cache").string());
    EXPECT_EQ(row["label"], "旧运行缓存");
    EXPECT_EQ(row["can_clean"], true);
    EXPECT_EQ(row["size_complete"], true);
    // Only big.bin has a size set by this test, so the total is checked against a lower bound of
    // 5000 + 32 = 5032 and not an exact number.
    EXPECT_GE(row["bytes"].get<int>(), 5000 + 32);
    EXPECT_EQ(cache_location()["legacy_path"], (data_ / "startup-cache").string());

    // A live lease: listed as in use, cleaning refused, nothing removed.
    {
        // The maintenance scope ends when this lambda returns and only the lease lives on, so the
        // refusal below comes from a running user of the cache and not from the maintenance
        // itself.
        FileLock held = [&] {
            auto scope = maintenance(data_ / "startup-cache");
            return lease(scope.root());
        }();
        EXPECT_EQ(row_of(inspect_candidates(), "runtime")["reason_code"], "in_use");
        EXPECT_EQ(failure_text([&] { clean_candidate(row["id"], true); }), std::string(CACHE_IN_USE));
    }
    // Confirmation must be the JSON value true. The string "true" is not accepted, so a loosely
    // typed request cannot delete anything.
    EXPECT_EQ(failure_text([&] { clean_candidate(row["id"], "true"); }), std::string(OPEN_AND_INSPECT_FIRST));
    // An id that matches no current candidate is answered as a changed location, since the list
    // may have moved on since it was shown.
    EXPECT_EQ(failure_text([&] { clean_candidate("0000", true); }), std::string(LOCATION_CHANGED_TEXT));
    const auto cleaned = clean_candidate(row["id"], true);
    EXPECT_EQ(cleaned.dump(), R"({"complete":true,"message_code":"complete","message":"该处旧缓存已清理。"})");
    EXPECT_FALSE(fs::exists(data_ / "startup-cache"));
    // The folder itself is gone, not just emptied, so no row remains for it.
    EXPECT_TRUE(inspect_candidates()["candidates"].empty());
}

// The folder is made by hand and not through maintenance(), so it lacks the marker that shows
// whose it is. It is still listed, with a reason, so the user learns that it exists.
TEST_F(FormerCaches, AFolderWithoutItsOwnerMarkerIsLeftAlone) {
    fs::create_directories(data_ / "startup-cache" / "something");
    use_portable();
    const auto row = row_of(inspect_candidates(), "runtime");
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["can_clean"], false);
    EXPECT_EQ(row["reason_code"], "ownership_unknown");
    EXPECT_EQ(row["reason"], std::string(OWNERSHIP_UNKNOWN_TEXT));
    // clean_candidate checks ownership again by itself and does not rely on the caller having
    // looked at can_clean.
    EXPECT_ANY_THROW(clean_candidate(row["id"], true));
    EXPECT_TRUE(fs::exists(data_ / "startup-cache" / "something"));
}

// The same folders on disk are listed or left out depending on which location is in use, so the
// test lists them before and after the switch to a portable folder.
TEST_F(FormerCaches, TheCurrentLocationIsNeverListedAndEmptyUpdateFoldersAreSkipped) {
    { auto scope = maintenance(data_ / "startup-cache"); }
    fs::create_directories(data_ / "updates" / "downloads");
    fs::create_directories(data_ / "updates" / "apply");
    EXPECT_TRUE(inspect_candidates()["candidates"].empty()) << "an installed copy uses these folders";
    use_portable();
    // Both locations are now former ones. The update folder is left out only because it holds
    // nothing but empty folders.
    auto rows = inspect_candidates();
    EXPECT_FALSE(row_of(rows, "runtime").is_null());
    EXPECT_TRUE(row_of(rows, "updates").is_null()) << "empty downloads, helpers and apply";
    write_file(data_ / "updates" / "downloads" / "x.part", "partial");
    rows = inspect_candidates();
    ASSERT_FALSE(row_of(rows, "updates").is_null());
    // Exactly the 7 characters of "partial"; empty folders add nothing to the size.
    EXPECT_EQ(row_of(rows, "updates")["bytes"], 7);
    {
        // A download of another window holds that update folder: nothing is removed.
        FileLock download(data_ / "updates" / std::string(DOWNLOAD_LOCK_FILE));
        download.acquire(0);
        // The download lock belongs to the update folder being cleaned, so it blocks the cleaning
        // although the copy now in use keeps its updates elsewhere.
        EXPECT_ANY_THROW(clean_candidate(row_of(rows, "updates")["id"], true));
        EXPECT_TRUE(fs::exists(data_ / "updates" / "downloads" / "x.part"));
    }
    // Once the lock is let go, the same id works and the whole update folder is removed, the lock
    // file included.
    const auto cleaned = clean_candidate(row_of(rows, "updates")["id"], true);
    EXPECT_EQ(cleaned["complete"], true);
    EXPECT_FALSE(fs::exists(data_ / "updates"));
}

// A context carries its own roots, so these calls work below temp_/qa and not on the folders named
// by the environment.
TEST_F(FormerCaches, AContextListsGraphicsAsNotCleanableAndRefusesPathsOutsideIt) {
    const CacheContext context = isolated_context(temp_ / "qa");
    fs::create_directories(context.workbench_root / "GPUCache");
    write_file(context.workbench_root / "GPUCache" / "data_0", "gpu");
    const auto rows = inspect_candidates(context);
    const auto graphics = row_of(rows, "graphics");
    ASSERT_FALSE(graphics.is_null());
    // The row says two things at once: the folder is of the kind cleaned on exit, but this context
    // does not support that, so it cannot be cleaned now.
    EXPECT_EQ(graphics["can_clean"], false);
    EXPECT_EQ(graphics["reason_code"], "qa_exit_cleanup_disabled");
    EXPECT_EQ(graphics["clean_on_exit"], true);
    EXPECT_EQ(failure_text([&] { clean_candidate(graphics["id"], true, context); }), std::string(GRAPHICS_REQUIRES_EXIT));
    EXPECT_EQ(cache_location(context)["exit_cleanup_supported"], false);
    // "elsewhere" is a neighbour of "qa", not below it, so the context refuses the path.
    EXPECT_EQ(failure_text([&] { context.checked(temp_ / "elsewhere"); }), std::string(PATH_ESCAPES_ROOT));
}

TEST_F(FormerCaches, OpeningFoldersNamesTheContextsOwnFoldersAndCandidates) {
    const CacheContext context = isolated_context(temp_ / "qa");
    std::vector<fs::path> opened;
    const auto open = [&opened](const fs::path& folder) {
        opened.push_back(folder);
        return true;
    };
    EXPECT_EQ(open_cache_directory(false, open, context).dump(), R"({"opened":true})");
    // The opener is not called for a missing folder; the list of opened folders checked below has
    // no entry for this attempt.
    EXPECT_EQ(failure_text([&] { open_cache_directory(true, open, context); }), std::string(LEGACY_MISSING));
    fs::create_directories(context.data_root / "startup-cache");
    // The marker is written by hand so that the folder is recognised as a start-up cache.
    write_file(context.data_root / "startup-cache" / "owner.json", R"({"schema":"zav-startup-cache/1"})");
    open_cache_directory(true, open, context);
    EXPECT_EQ(opened, (std::vector<fs::path>{context.current_root, context.data_root / "startup-cache"}));
    EXPECT_EQ(failure_text([&] { open_cache_directory(false, [](const fs::path&) { return false; }, context); }),
              std::string(OPEN_DIRECTORY_FAILED));
    // A candidate is opened by its id; an id that names nothing any more is refused.
    const auto runtime = row_of(inspect_candidates(context), "runtime");
    ASSERT_FALSE(runtime.is_null());
    EXPECT_EQ(open_candidate(runtime["id"], open, context).dump(), R"({"opened":true})");
    EXPECT_EQ(opened.back(), context.data_root / "startup-cache");
    EXPECT_EQ(failure_text([&] { open_candidate(runtime["id"], [](const fs::path&) { return false; }, context); }),
              std::string(OPEN_DIRECTORY_FAILED));
    fs::remove_all(context.data_root / "startup-cache");
    // The id is looked up again when used, so a folder deleted since the listing is refused and
    // not passed on to the opener.
    EXPECT_EQ(failure_text([&] { open_candidate(runtime["id"], open, context); }), std::string(LOCATION_CHANGED_TEXT));
    // Three successful calls: the current folder, the former one, and the candidate opened by id.
    // The refused calls added nothing.
    EXPECT_EQ(opened.size(), 3u);
}

TEST_F(FormerCaches, TheFileManagerIsAskedThroughTheDesktopsOpener) {
    const fs::path bin = temp_ / "bin";
    fs::create_directories(bin);
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    // The script has to be executable by its owner to be found as a command. Its body may use only
    // shell built-ins such as printf and exit, as PATH offers no other programs.
    const auto opener = [&bin](const std::string& body) {
        write_file(bin / "xdg-open", "#!/bin/sh\n" + body);
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    };
    EXPECT_FALSE(open_in_file_manager(temp_ / "x"));  // no opener at all
    opener("printf '%s' \"$1\" > " + (temp_ / "asked").string() + "\n");
    // The space in "a folder" shows that the path arrives as one argument. The script prints it
    // without a line break, so the file must equal the path exactly.
    EXPECT_TRUE(open_in_file_manager(temp_ / "a folder"));
    EXPECT_EQ(desktop_test::read_file(temp_ / "asked"), (temp_ / "a folder").string());
    opener("exit 4\n");
    // A non-zero exit status counts as failure, so the call has to wait for the opener to finish.
    EXPECT_FALSE(open_in_file_manager(temp_ / "x"));
    ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace zav_desktop
