// Pinned directories: writes into a user's folder that never replace a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/desktop_support.h"
#include "zav_desktop/directory_io.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

// Only FileAccessError is turned into text. Any other exception, such as fs::filesystem_error,
// escapes and fails the test, so a system error cannot pass for a deliberate refusal.
template <class F>
std::string refusal(F&& call) {
    try {
        call();
    } catch (const FileAccessError& e) {
        return e.what();
    }
    return "<none>";
}

void write_fd(const UniqueFd& fd, const std::string& text) {
    // A failed ASSERT in a helper only returns from the helper; the calling test is marked failed
    // but runs on.
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The folder to pin is tree/out, and whatever a test puts beside it in the tree counts as outside.
// GoogleTest builds a new fixture for each test, so each starts with an empty "out".
class Pinned : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(tree / "out"); }
    TempDir tree;
};

TEST_F(Pinned, PublishNeverReplacesUnlessAsked) {
    PinnedDirectory folder = pin_directory(tree / "out");
    write_fd(folder.open("result.part", "xb"), "new");
    // The target appears after the pin and after the part file was written, so publish itself has
    // to notice it.
    write_file(tree / "out" / "result.xlsx", "old");
    EXPECT_THROW(folder.publish("result.part", "result.xlsx"), fs::filesystem_error);
    EXPECT_EQ(read_file(tree / "out" / "result.xlsx"), "old");
    // A refused publish must leave the part file intact, because the next step publishes the same
    // data under a free name.
    EXPECT_EQ(read_file(tree / "out" / "result.part"), "new");

    folder.publish("result.part", "fresh.xlsx");
    EXPECT_EQ(read_file(tree / "out" / "fresh.xlsx"), "new");
    EXPECT_FALSE(fs::exists(tree / "out" / "result.part"));

    // Besides a bare name, open and publish take a full path lying directly under root().
    write_fd(folder.open(folder.root() / "again.part", "xb"), "newer");
    folder.publish("again.part", folder.root() / "result.xlsx", /*replace=*/true);
    EXPECT_EQ(read_file(tree / "out" / "result.xlsx"), "newer");
    // Masking with perms::all leaves the nine rwx bits, so this demands exactly 0600: nothing for
    // group or others.
    EXPECT_EQ(fs::status(tree / "out" / "result.xlsx").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Pinned, OpenRefusesLinksTwinsAndExistingNames) {
    PinnedDirectory folder = pin_directory(tree / "out");
    write_file(tree / "target.txt", "outside");
    fs::create_symlink(tree / "target.txt", tree / "out" / "link.txt");
    EXPECT_THROW(folder.open("link.txt", "rb"), fs::filesystem_error);
    // Exclusive creation must fail on the link's own name; following it would reach target.txt
    // outside the folder.
    EXPECT_THROW(folder.open("link.txt", "xb"), fs::filesystem_error);
    EXPECT_EQ(read_file(tree / "target.txt"), "outside");

    write_file(tree / "out" / "one.txt", "1");
    fs::create_hard_link(tree / "out" / "one.txt", tree / "out" / "two.txt");
    // With two hard links, a change made through one.txt would also show in two.txt. Removing the
    // twin brings the link count back to one and the same file is accepted.
    EXPECT_EQ(refusal([&] { folder.open("one.txt", "rb"); }), "输出目标不是独立普通文件。");
    fs::remove(tree / "out" / "two.txt");
    EXPECT_TRUE(folder.open("one.txt", "rb"));
    EXPECT_THROW(folder.open("one.txt", "xb"), fs::filesystem_error);
    ASSERT_EQ(::mkfifo((tree / "out" / "pipe.wav").c_str(), 0600), 0);
    // The pipe has no writer, so a plain blocking open for reading would hang the test here.
    EXPECT_EQ(refusal([&] { folder.open("pipe.wav", "rb"); }), "输出目标不是独立普通文件。");
    EXPECT_THROW(folder.open("one.txt", "wb"), std::invalid_argument);
}

TEST_F(Pinned, NamesAreRefusedBeforeAnyFileSystemCall) {
    PinnedDirectory folder = pin_directory(tree / "out");
    // NUL needs the explicit length 8, or the string would end at "nul". The last two names are
    // not valid UTF-8: 0xff never occurs in it, and 0xc0 0xaf is an overlong form of "/".
    const std::vector<std::string> invalid = {
        "", ".", "..", "a/b", "a\\b", "c:d", std::string("nul\0.txt", 8), "bad\xff.txt", "\xc0\xaf.txt",
    };
    for (const auto& name : invalid) {
        EXPECT_EQ(refusal([&] { folder.open(name, "xb"); }), "输出文件名无效。") << name;
    }
    EXPECT_EQ(refusal([&] { folder.open(tree / "elsewhere.txt", "xb"); }), "输出超出授权目录。");
    // No file "a" exists, so this message also shows that the target is judged before the source
    // is looked up.
    EXPECT_EQ(refusal([&] { folder.publish("a", tree / "elsewhere.txt"); }), "输出超出授权目录。");
    // An over-long name reaches the system, which refuses it.
    EXPECT_THROW(folder.open(std::string(4000, 'n'), "xb"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(tree / "out"));
}

TEST_F(Pinned, UnlinkLeavesAReplacedFileAlone) {
    PinnedDirectory folder = pin_directory(tree / "out");
    write_file(tree / "out" / "temp.part", "mine");
    // The identity ties the later unlink to this very file, not to whatever bears its name by
    // then.
    const Identity mine = identity(folder.stat("temp.part"));
    fs::remove(tree / "out" / "temp.part");
    write_file(tree / "out" / "other", "x");  // keeps the old inode from being reused at once
    write_file(tree / "out" / "temp.part", "someone else's");
    // A mismatch is passed over silently: nothing is removed and nothing is thrown.
    folder.unlink("temp.part", mine);
    EXPECT_EQ(read_file(tree / "out" / "temp.part"), "someone else's");
    folder.unlink("temp.part");
    EXPECT_FALSE(folder.exists("temp.part"));
    folder.unlink("temp.part");  // missing: nothing happens
}

TEST_F(Pinned, AFolderSwappedAfterPinningIsRefused) {
    PinnedDirectory folder = pin_directory(tree / "out");
    // The pinned directory now lives at "away" while its old path names a new one. Neither may
    // receive a file, as the two is_empty checks confirm.
    fs::rename(tree / "out", tree / "away");
    fs::create_directory(tree / "out");
    EXPECT_EQ(refusal([&] { folder.open("x", "xb"); }), "输出目录已变化，请重新选择。");
    EXPECT_EQ(refusal([&] { folder.publish("a", "b"); }), "输出目录已变化，请重新选择。");
    EXPECT_TRUE(fs::is_empty(tree / "out"));
    EXPECT_TRUE(fs::is_empty(tree / "away"));

    fs::remove(tree / "out");
    // The link leads to the very directory that was pinned, so comparing identities through it
    // would find a match. The link itself has to be the ground for refusal.
    fs::create_directory_symlink(tree / "away", tree / "out");
    EXPECT_EQ(refusal([&] { folder.check(); }), "链接或重解析点不作为目录授权。");
    EXPECT_EQ(refusal([&] { pin_directory(tree / "out"); }), "链接或重解析点不作为目录授权。");
}

}  // namespace
}  // namespace zav_desktop
