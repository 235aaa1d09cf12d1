// Run folders of the verification modes: marker, manifest and receipt, and
// the refusals of names and links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/verification_artifacts.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using nlohmann::json;
namespace va = zav_desktop::verification_artifacts;

namespace {

json read_json(const fs::path& path) { return json::parse(read_file(path)); }

// The run folder's name ends in characters a test cannot foresee, so it is found by listing the
// suite folder. With no run there the result is an empty path, since front may not be called on an
// empty vector.
fs::path only_run(const fs::path& suite_folder) {
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(suite_folder)) runs.push_back(entry.path());
    EXPECT_EQ(runs.size(), 1U);
    return runs.empty() ? fs::path() : runs.front();
}

TEST(RunFolder, ACompletedRunKeepsItsManifestMarkerAndRetainedReceipt) {
    TempDir dir;
    fs::path seen;
    va::verification_run("m19", "preview", "the atlas in an owned window", dir.path(), [&](const va::RunFolders& f) {
        // The folder is noted inside the body, so that the finished run can be examined after the
        // call returns.
        seen = f.run;
        // The marker says "active" while the body runs.
        EXPECT_EQ(read_json(f.run / "run.json")["state"], "active");
        // Written before a.txt, so that name order in the manifest differs from the order of
        // creation.
        write_file(f.scratch / "b.txt", "bee");
        write_file(f.scratch / "a.txt", "ay");
        fs::create_directories(f.scratch / "sub");
        // The length is given because the text starts with a NUL; without it the string would be
        // empty instead of 3 bytes.
        write_file(f.scratch / "sub" / "c.bin", std::string("\0\1\2", 3));
    });
    ASSERT_EQ(seen.parent_path(), dir.path() / "output" / "validation" / "m19");
    const std::string name = seen.filename().string();
    // The prefix and a hyphen, then 32 more characters: 8 + 32 = 40 for "preview".
    ASSERT_EQ(name.size(), std::string("preview-").size() + 32);
    EXPECT_EQ(name.substr(0, 8), "preview-");

    const json marker = read_json(seen / "run.json");
    EXPECT_EQ(marker["schema"], "zav-test-run/1");
    EXPECT_EQ(marker["owner_pid"], ::getpid());
    // The state tells that the run was wrapped up, the outcome how the body ended. A failed body
    // also ends in "ready".
    EXPECT_EQ(marker["state"], "ready");
    EXPECT_EQ(marker["test_outcome"], "completed");
    EXPECT_TRUE(marker["error_type"].is_null());
    EXPECT_EQ(marker["recipe"], "the atlas in an owned window");
    EXPECT_TRUE(marker["started_at"].get<std::string>().ends_with("+00:00"));

    const json manifest = read_json(seen / "scratch-manifest.json");
    EXPECT_EQ(manifest["schema"], "zav-test-scratch-files/1");
    // An ASSERT, as the indexing below needs all three entries to exist.
    ASSERT_EQ(manifest["files"].size(), 3U);
    // The files of a folder in name order, the subfolder's after.
    EXPECT_EQ(manifest["files"][0], (json{{"path", "a.txt"}, {"bytes", 2}, {"sha256", zav_worker::sha256_hex("ay")}}));
    EXPECT_EQ(manifest["files"][1]["path"], "b.txt");
    EXPECT_EQ(manifest["files"][2]["path"], "sub/c.bin");
    EXPECT_EQ(manifest["files"][2]["bytes"], 3);

    const json receipt = read_json(seen / "cleanup.json");
    EXPECT_EQ(receipt["status"], "retained");
    EXPECT_EQ(receipt["path"], (seen / "scratch").string());
    EXPECT_EQ(receipt["reason"], va::RETAINED_OUTSIDE_WINDOWS);
    // Indented by two spaces with a final line break; non-ASCII as it is.
    const std::string text = read_file(seen / "cleanup.json");
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(fs::is_directory(seen / "scratch"));
}

TEST(RunFolder, AFailedBodyPassesItsFailureOnAfterTheRunIsFinished) {
    TempDir dir;
    // The caller must get the original exception type, and the run's files must be complete by
    // then, which the checks below read from disk.
    EXPECT_THROW(va::verification_run("suite-2", "p0", "fails", dir.path(),
                                      [](const va::RunFolders&) { throw std::out_of_range("step 3"); }),
                 std::out_of_range);
    const fs::path run = only_run(dir / "output" / "validation" / "suite-2");
    const json marker = read_json(run / "run.json");
    EXPECT_EQ(marker["state"], "ready");
    EXPECT_EQ(marker["test_outcome"], "failed");
    // The marker names the exception's own type, not the base class it could be caught by.
    EXPECT_EQ(marker["error_type"], "std::out_of_range");
    EXPECT_TRUE(fs::is_regular_file(run / "scratch-manifest.json"));
    EXPECT_EQ(read_json(run / "cleanup.json")["status"], "retained");
}

TEST(RunFolder, ALinkInScratchKeepsTheMarkerActiveAndRetainsTheScratch) {
    TempDir dir;
    write_file(dir / "outside.txt", "user's own");
    va::verification_run("s", "p", "linked", dir.path(), [&](const va::RunFolders& f) {
        // The link points at the root that holds the run itself, so following it would lead to
        // outside.txt and back into the run folder.
        fs::create_directory_symlink(dir.path(), f.scratch / "escape");
    });
    const fs::path run = only_run(dir / "output" / "validation" / "s");
    // The link does not make the call throw. The run is left unfinished instead: the marker stays
    // "active" and no manifest is written.
    EXPECT_EQ(read_json(run / "run.json")["state"], "active");
    EXPECT_FALSE(fs::exists(run / "scratch-manifest.json"));
    const json receipt = read_json(run / "cleanup.json");
    EXPECT_EQ(receipt["status"], "retained");
    // The reason is the fixed text followed by the path of the link itself, not of its target.
    EXPECT_EQ(receipt["reason"], std::string(va::LINKED_PATH) + (run / "scratch" / "escape").string());
    EXPECT_TRUE(fs::is_symlink(run / "scratch" / "escape"));
    EXPECT_EQ(read_file(dir / "outside.txt"), "user's own");
}

TEST(RunFolder, NamesMustBePlainAndTheRunMayNotLieUnderALink) {
    TempDir dir;
    const auto nothing = [](const va::RunFolders&) {};
    // Each name is tried as the suite and then as the prefix. Capitals, dots, slashes, blanks,
    // non-ASCII letters, a leading hyphen and the empty name are refused.
    for (const std::string& bad : {"", "-a", "A", "a/b", "a.b", "..", "a b", "é"}) {
        try {
            va::verification_run(bad, "p", "r", dir.path(), nothing);
            // Reached only when the call did not throw, which the catch alone would let pass
            // unnoticed.
            ADD_FAILURE() << "suite " << bad;
        } catch (const va::ArtifactError& e) {
            EXPECT_EQ(std::string(e.what()), va::PLAIN_NAMES);
        }
        EXPECT_THROW(va::verification_run("s", bad, "r", dir.path(), nothing), va::ArtifactError) << bad;
    }
    EXPECT_TRUE(va::plain_name("m19-r2"));
    // Names are judged before a folder is made, so the refused calls left not even "output"
    // behind.
    EXPECT_FALSE(fs::exists(dir / "output"));

    // A linked folder below the trusted root is refused; a linked root's
    // own ancestors are resolved once and accepted.
    fs::create_directories(dir / "real" / "validation");
    fs::create_directories(dir / "root");
    fs::create_directory_symlink(dir / "real", dir / "root" / "output");
    try {
        va::verification_run("s", "p", "r", dir / "root", nothing);
        ADD_FAILURE() << "ran under a link";
    } catch (const va::ArtifactError& e) {
        EXPECT_NE(std::string(e.what()).find(va::LINKED_PATH), std::string::npos) << e.what();
    }
    // The refusal has to come before folders are created; otherwise they would appear here, behind
    // the link.
    EXPECT_TRUE(fs::is_empty(dir / "real" / "validation"));
    fs::create_directory_symlink(dir / "root", dir / "linked-root");
    // Removes the link and not the folder it points to. The next run can then make a real "output"
    // below the root, which leaves the linked root as the only link on the path.
    fs::remove(dir / "root" / "output");
    va::verification_run("s", "p", "r", dir / "linked-root", nothing);
    // Looked up through the real root, which shows that the run landed in the folder the link
    // resolves to.
    EXPECT_TRUE(fs::is_directory(dir / "root" / "output" / "validation" / "s"));
}

}  // namespace
