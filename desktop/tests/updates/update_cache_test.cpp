// Sweeps of the update root: ages, protections, unsafe items and the index.
#include <gtest/gtest.h>

#include <fstream>

#include "support/desktop_support.h"
#include "zav_desktop/update_apply.h"
#include "zav_desktop/update_cache.h"
#include "zav_desktop/updates.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr double T0 = 1'800'000'000;

std::string hex(char c) { return std::string(32, c); }

fs::path folder(const fs::path& root, const std::string& family, char c) {
    const fs::path path = root / family / hex(c);
    fs::create_directories(path);
    std::ofstream(path / "payload") << "bytes";
    return path;
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(UpdateCacheSweep, FoldersAgeFromFirstSightUnlessProtected) {
    desktop_test::TempDir dir;
    const fs::path root = dir / "updates";
    const fs::path young_download = folder(root, "downloads", 'a');
    const fs::path verified = folder(root, "downloads", 'b');
    const fs::path pending_package = folder(root, "downloads", 'c');
    const fs::path pending_helper = folder(root, "helpers", 'd');
    const fs::path pending = folder(root, "apply", 'e');
    const fs::path done_helper = folder(root, "helpers", 'f');
    const fs::path done = folder(root, "apply", '1');
    const fs::path done_package = folder(root, "downloads", '2');
    write(pending / "status.json", R"({"state":"awaiting-close"})");
    write(pending / "request.json", json({{"helperExe", (pending_helper / "zav").string()},
                                          {"package", (pending_package / "p.zip").string()}}).dump());
    write(done / "status.json", R"({"state":"cancelled"})");
    write(done / "request.json", json({{"helperExe", (done_helper / "zav").string()},
                                       {"package", (done_package / "p.zip").string()}}).dump());
    fs::create_directories(root / "downloads" / "keep-me");
    write(root / "downloads" / hex('9'), "a file, not a folder");
    fs::create_directories(root / "downloads" / hex('A'));  // upper case: not ours

    json summary = clean_update_cache(root, {hex('b')}, T0);
    EXPECT_EQ(summary["state"], "complete");
    EXPECT_EQ(summary["removedDirectories"], 0);
    EXPECT_EQ(summary["retainedDirectories"], 8);
    summary = clean_update_cache(root, {hex('b')}, T0 + RETENTION_SECONDS - 3600);
    EXPECT_EQ(summary["removedDirectories"], 0);

    // Replaced (the new folder made while the old one exists, so that its
    // identity differs): a new period starts.
    fs::create_directories(dir / "replacement");
    fs::remove_all(young_download);
    fs::rename(dir / "replacement", young_download);
    summary = clean_update_cache(root, {hex('b')}, T0 + RETENTION_SECONDS);
    EXPECT_EQ(summary["state"], "complete") << summary.dump();
    // Removed: the cancelled hand-over with its helper and package.
    EXPECT_EQ(summary["removedDirectories"], 3);
    for (const auto& gone : {done, done_helper, done_package}) EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const auto& kept : {young_download, verified, pending_package, pending_helper, pending}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::exists(root / "downloads" / "keep-me"));
    EXPECT_TRUE(fs::exists(root / "downloads" / hex('9')));
    EXPECT_TRUE(fs::exists(root / "downloads" / hex('A')));
    const json index = json::parse(std::ifstream(root / "cache-index.json"));
    EXPECT_EQ(index["schema"], "zav-update-cache/1");
    EXPECT_EQ(index["entries"]["downloads/" + hex('a')]["firstSeen"], T0 + RETENTION_SECONDS);
    EXPECT_EQ(json::parse(std::ifstream(root / "cache-status.json")), summary);

    // A full sweep removes young folders too, under the same protections.
    summary = clean_update_cache(root, {hex('b')}, T0 + RETENTION_SECONDS + 1, true);
    EXPECT_FALSE(fs::exists(young_download));
    EXPECT_TRUE(fs::exists(verified));
    EXPECT_TRUE(fs::exists(pending_helper));
}

TEST(UpdateCacheSweep, AnUnreadableHandOverOrAnUnsafeItemProtectsAndIsReported) {
    desktop_test::TempDir dir;
    const fs::path root = dir / "updates";
    const fs::path old_download = folder(root, "downloads", 'a');
    const fs::path handover = folder(root, "apply", 'b');  // no status.json
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "precious") << "x";
    fs::create_directories(root / "helpers");
    fs::create_directory_symlink(dir / "outside", root / "helpers" / hex('c'));

    json summary = clean_update_cache(root, {}, T0, true);
    EXPECT_EQ(summary["state"], "partial");
    EXPECT_EQ(summary["removedDirectories"], 0);
    EXPECT_EQ(summary["failures"], json::parse(R"([{"family":"apply","code":"IDENTITY_UNCONFIRMED"},
                                                    {"family":"helpers","code":"PATH_UNSAFE"}])"));
    EXPECT_TRUE(fs::exists(old_download));
    EXPECT_TRUE(fs::exists(dir / "outside" / "precious"));

    // Once the hand-over reads as failed, everything ages normally; a list or an
    // oversized index counts as empty, so the periods start again.
    write(handover / "status.json", R"({"state":"failed"})");
    write(root / "cache-index.json", "[]");
    summary = clean_update_cache(root, {}, T0 + 2 * RETENTION_SECONDS);
    EXPECT_EQ(summary["removedDirectories"], 0);
    write(root / "cache-index.json", std::string(UPDATE_METADATA_LIMIT + 1, ' '));
    summary = clean_update_cache(root, {}, T0 + 3 * RETENTION_SECONDS);
    EXPECT_EQ(summary["removedDirectories"], 0);
    summary = clean_update_cache(root, {}, T0 + 4 * RETENTION_SECONDS);
    EXPECT_EQ(summary["removedDirectories"], 2);
    EXPECT_FALSE(fs::exists(old_download));
    EXPECT_TRUE(fs::exists(dir / "outside" / "precious"));

    // The family folder itself a link: the sweep fails as a whole.
    fs::remove_all(root / "downloads");
    fs::create_directory_symlink(dir / "outside", root / "downloads");
    EXPECT_THROW(clean_update_cache(root, {}, T0), UpdateError);
}

TEST(UpdateOwnedPaths, PathsMustStayInsideTheirRootWithoutLinks) {
    desktop_test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "a");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root / "link");
    const auto message = [&](const fs::path& path) {
        try {
            plain_path(path, root);
            return std::string("accepted");
        } catch (const UpdateError& error) {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(message(root / "a" / "missing" / "file"), "accepted");
    EXPECT_EQ(message(root / ".." / "root2"), "更新文件位置无效。");
    EXPECT_EQ(message(dir / "elsewhere"), "更新文件位置无效。");
    EXPECT_EQ(message(root / "link" / "x"), "更新目录包含链接，已阻止使用。");
    fs::create_symlink(dir / "nowhere", root / "dangling");
    EXPECT_EQ(message(root / "dangling"), "更新目录包含链接，已阻止使用。");

    write(dir / "big.json", "{\"a\":\"" + std::string(UPDATE_METADATA_LIMIT, 'x') + "\"}");
    write(dir / "list.json", "[1]");
    for (const auto& [file, text] : {std::pair{"big.json", "更新说明文件超过限制。"}, std::pair{"list.json", "更新说明文件无效。"}}) {
        try {
            read_update_json(dir / file);
            ADD_FAILURE() << file;
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.code(), "APPLY_METADATA");
            EXPECT_EQ(std::string(error.what()), text);
        }
    }
}

}  // namespace
}  // namespace zav_desktop
