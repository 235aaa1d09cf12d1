// A web project's paper state in a scratch folder: the request checks, the
// rebuild with read-only hard links to the stored PDFs, and the state
// collected back, which keeps stored assets, re-hashes a changed file,
// publishes new PDFs only and leaves hidden entries out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_api/papers.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/sha256.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Turns an expected failure into a comparable value: the code of a thrown CodedError, or an empty
// string when the work returns normally. Any other exception type passes through and fails the
// test.
std::string code_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const zav_worker::CodedError& e) {
        return e.code();
    }
    return "";
}

// Parent folders are created first because ofstream does not make them. An existing file is
// truncated in place, so writing over a hard link would also change the file it is linked to.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PaperState, RelativePathsAndRequestsAreCheckedExactly) {
    // Each bad entry breaks one rule: an empty, dot or hidden segment, a leading or trailing
    // slash, a backslash, a drive prefix, a control character, or a non-string value. The length
    // limit is pinned from both sides: 1,000 characters pass and 1,001 fail.
    const std::pair<Json, bool> paths[] = {
        {"libraries/我的 PDF/a.pdf", true}, {"cache/files", true}, {"", false}, {"a//b", false}, {"a/./b", false},
        {"a/../b", false}, {"/a", false}, {"a/", false}, {"a/.hidden", false}, {".cache", false}, {"a\\b", false},
        {"c:/a", false}, {"a\tb", false}, {std::string(1'001, 'a'), false}, {std::string(1'000, 'a'), true}, {7, false},
    };
    // The init capture gives the lambda an ordinary reference, since C++17 does not let a lambda
    // capture a structured binding directly.
    for (const auto& [path, valid] : paths) {
        EXPECT_EQ(code_of([&path = path] { zav_api::checked_relative(path); }), valid ? "" : "invalid_request") << path.dump();
    }
    // Arguments must match the operation exactly: an extra key on status, a missing folder on
    // moveLocal and an array in place of an object are all refused. launch is refused even with an
    // empty object.
    const std::tuple<std::string, Json, bool> requests[] = {
        {"status", Json::object(), true},
        {"status", {{"x", 1}}, false},
        {"moveLocal", {{"id", "local_1"}, {"folder", "a"}}, true},
        {"moveLocal", {{"id", "local_1"}}, false},
        {"render", {{"id", "p"}, {"page", 1}, {"width", 800}, {"language", "original"}}, true},
        {"createFolder", {{"name", "reading"}}, true},
        {"createFolder", {{"name", ".reading"}}, false},
        {"launch", Json::object(), false},
        {"trash", Json::array(), false},
    };
    for (const auto& [operation, args, valid] : requests) {
        EXPECT_EQ(code_of([&operation = operation, &args = args] { zav_api::check_paper_request(operation, args); }),
                  valid ? "" : "invalid_request")
            << operation << " " << args.dump();
    }
}

class PaperScratch : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running in parallel out of each other's folders;
        // the removal below clears leftovers should a process id be reused.
        base_ = fs::temp_directory_path() / ("zav-paper-state-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        scratch_ = base_ / "scratch";
        fs::create_directories(scratch_);
        write(base_ / "store" / "a", "%PDF-1.4 paper a\n");
        write(base_ / "store" / "b", "%PDF-1.4 paper b\n");
        digest_a_ = zav_worker::sha256_hex("%PDF-1.4 paper a\n");
        digest_b_ = zav_worker::sha256_hex("%PDF-1.4 paper b\n");
        // Built after the digests because a cached file's name contains one. files maps a relative
        // path to an asset id, and libraryRoot is relative here too.
        state_ = Json{{"schema", "zav-web-papers/1"},
                      {"json", {{"cache/first-launch.json", {{"date", "2026-01-01"}}},
                                {"cache/preferences.json", {{"autoReceive", true}, {"libraryRoot", "libraries/我的 PDF"}}}}},
                      {"files", {{"cache/files/" + digest_a_ + ".pdf", "asset-a"}, {"libraries/我的 PDF/sub/b.pdf", "asset-b"}}},
                      {"dirs", {"cache/files", "libraries/我的 PDF", "libraries/我的 PDF/sub"}}};
    }
    void TearDown() override {
        // Hard links share one inode and so one mode, which means a rebuild leaves store/b
        // read-only as well. The owner's rights are restored before the tree is deleted.
        fs::permissions(base_ / "store" / "b", fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(base_);
    }
    // Any id other than asset-a resolves to paper b, so this lookup never reports an unknown
    // asset.
    zav_api::StoredPaper stored(const std::string& asset) const {
        return asset == "asset-a" ? zav_api::StoredPaper{base_ / "store" / "a", digest_a_}
                                  : zav_api::StoredPaper{base_ / "store" / "b", digest_b_};
    }
    // The returned index describes the folder as rebuilt and must be kept for the later collect
    // call.
    zav_api::PaperScratchIndex rebuild() {
        return zav_api::rebuild_paper_scratch(scratch_, state_, [this](const std::string& id) { return stored(id); });
    }
    fs::path base_, scratch_;
    std::string digest_a_, digest_b_;
    Json state_;
};

TEST_F(PaperScratch, ARebuiltFolderLinksTheStoredFilesReadOnlyAndCollectsToTheSameState) {
    const auto index = rebuild();
    struct stat linked{}, original{};
    ASSERT_EQ(::stat((scratch_ / "libraries" / "我的 PDF" / "sub" / "b.pdf").c_str(), &linked), 0);
    ASSERT_EQ(::stat((base_ / "store" / "b").c_str(), &original), 0);
    // An equal inode number proves a hard link; a copy would have the same bytes but its own
    // inode.
    EXPECT_EQ(linked.st_ino, original.st_ino);
    EXPECT_EQ(linked.st_mode & 0777, 0444u);
    std::ifstream in(scratch_ / "cache" / "preferences.json");
    // On disk the library root is absolute, under this scratch folder. The collect below must turn
    // it back into a relative path for the states to match.
    EXPECT_EQ(Json::parse(in)["libraryRoot"], (scratch_ / "libraries" / "我的 PDF").string());
    std::vector<fs::path> published;
    const auto publish = [&published](const fs::path& path) {
        published.push_back(path);
        return "new-" + path.filename().string();
    };
    // ordered_json compares objects in key order, so the collected keys must come back in the same
    // order as well as with the same values.
    EXPECT_EQ(zav_api::collect_paper_state(scratch_, index, publish), state_);
    EXPECT_TRUE(published.empty());

    // A new PDF is published; a copy of a stored one is known by its digest;
    // a linked file changed in place is re-hashed and published anew;
    // hidden entries stay out.
    write(scratch_ / "libraries" / "我的 PDF" / "c.PDF", "%PDF-1.4 paper c\n");
    // Same bytes as store/a under a new path, so the expected entry reuses asset-a without a
    // publish call.
    write(scratch_ / "trash" / "k.pdf", "%PDF-1.4 paper a\n");
    write(scratch_ / "libraries" / ".hidden" / "x.pdf", "%PDF-1.4 hidden\n");
    write(scratch_ / "libraries" / "我的 PDF" / ".x.pdf", "%PDF-1.4 hidden\n");
    const fs::path changed = scratch_ / "libraries" / "我的 PDF" / "sub" / "b.pdf";
    // The link is mode 0444, so an ordinary user could not open it for appending without this.
    fs::permissions(changed, fs::perms::owner_write, fs::perm_options::add);
    // Appending keeps the inode, so store/b grows too, from 17 to 25 bytes. The index still holds
    // what was recorded before the change.
    std::ofstream(changed, std::ios::binary | std::ios::app) << "tampered";
    const Json after = zav_api::collect_paper_state(scratch_, index, publish);
    EXPECT_EQ(after["files"], (Json{{"cache/files/" + digest_a_ + ".pdf", "asset-a"},
                                    {"libraries/我的 PDF/c.PDF", "new-c.PDF"},
                                    {"libraries/我的 PDF/sub/b.pdf", "new-b.pdf"},
                                    {"trash/k.pdf", "asset-a"}}));
    // The new top-level trash folder and the hidden folder add nothing to dirs, just as cache and
    // libraries themselves are not listed.
    EXPECT_EQ(after["dirs"], state_["dirs"]);
    // The two calls are for c.PDF and the changed b.pdf; the first collect made none.
    EXPECT_EQ(published.size(), 2u);
}

TEST_F(PaperScratch, RefusedStatesCreateNothingAndLinksAreNotPublished) {
    // A bad or misplaced path gives invalid_request, while a wrong schema or a missing section
    // gives paper_state_invalid.
    const std::pair<std::function<void(Json&)>, std::string> faults[] = {
        {[](Json& s) { s["dirs"].push_back("libraries/.hidden"); }, "invalid_request"},
        {[](Json& s) { s["files"]["../escape.pdf"] = "asset-a"; }, "invalid_request"},
        {[](Json& s) { s["json"]["libraries/notes.txt"] = Json::object(); }, "invalid_request"},
        {[](Json& s) { s["dirs"].push_back("elsewhere/x"); }, "invalid_request"},
        {[](Json& s) { s["schema"] = "zav-web-papers/2"; }, "paper_state_invalid"},
        {[](Json& s) { s.erase("dirs"); }, "paper_state_invalid"},
    };
    for (const auto& [fault, code] : faults) {
        // Each fault works on a fresh copy, so faults do not add up and state_ stays valid for the
        // rebuild after the loop.
        Json state = state_;
        fault(state);
        EXPECT_EQ(code_of([&] {
                      zav_api::rebuild_paper_scratch(scratch_, state, [this](const std::string& id) { return stored(id); });
                  }),
                  code)
            << state.dump();
        // The bad entries sit behind valid ones, so a rebuild that wrote while checking would
        // leave something here. The whole state has to be checked before the first write.
        EXPECT_TRUE(fs::is_empty(scratch_));
    }
    const auto index = rebuild();
    // The target is a valid stored PDF with a known digest, so only its being a symlink can cause
    // the refusal. Collect fails as a whole instead of skipping the entry.
    fs::create_symlink(base_ / "store" / "a", scratch_ / "libraries" / "link.pdf");
    EXPECT_EQ(code_of([&] { zav_api::collect_paper_state(scratch_, index, [](const fs::path&) { return std::string("x"); }); }),
              "storage_path_rejected");
}

}  // namespace
