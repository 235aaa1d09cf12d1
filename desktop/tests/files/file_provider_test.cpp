// The granted-file provider on a real temporary tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/desktop_support.h"
#include "zav_desktop/file_provider.h"
#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

// The text of the FileAccessError `call` raises, or "<none>".
template <class F>
std::string refusal(F&& call) {
    // Exceptions of other types pass through and fail the test, so each expected text really comes
    // from a FileAccessError.
    try {
        call();
    } catch (const FileAccessError& e) {
        return e.what();
    }
    return "<none>";
}

// Stands in for the folder dialog. The path is captured by value because the callers pass
// temporaries; an empty optional would mean that the user cancelled.
FileProvider::Picker pick(const fs::path& path) {
    return [path] { return std::optional<fs::path>(path); };
}

// The set drops order, so tests that care about order look at the vector itself.
std::set<std::string> names(const std::vector<ListedFile>& files) {
    std::set<std::string> out;
    for (const auto& file : files) out.insert(file.name);
    return out;
}

// The reference points into `files`. Where the list is a temporary, as in
// named(provider.list(...), "a.wav").id, the id must be copied within the same statement. A
// missing name throws instead of giving an empty entry.
const ListedFile& named(const std::vector<ListedFile>& files, const std::string& name) {
    for (const auto& file : files) {
        if (file.name == name) return file;
    }
    throw std::runtime_error("not listed: " + name);
}

// Moves the modification time so that an edit of the same size shows.
void touch_later(const fs::path& path) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
}

// The tree has three folders and four files of listed kinds, plus notes.txt, which is not listed.
// The counts in the scan and thread tests (three grants, four files) depend on this layout, so a
// file or folder added here changes them.
class Provider : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tree / "corpus" / "sub" / "deeper");
        write_file(tree / "corpus" / "a.wav", "RIFFa");
        write_file(tree / "corpus" / "B.TextGrid", "grid");
        write_file(tree / "corpus" / "notes.txt", "not listed");
        write_file(tree / "corpus" / "sub" / "c.lab", "lab");
        write_file(tree / "corpus" / "sub" / "deeper" / "d.png", "png");
    }
    TempDir tree;
    FileProvider provider;
};

TEST_F(Provider, ChoosingGivesOneGrantPerFolderAndPurpose) {
    const auto first = provider.choose("input", pick(tree / "corpus"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id.size(), 32u);
    EXPECT_EQ(first->label, "corpus");
    // Choosing the same folder for the same purpose gives back the existing grant, so ids already
    // handed out stay usable. Another purpose gets its own grant, since the rights differ.
    EXPECT_EQ(provider.choose("input", pick(tree / "corpus"))->id, first->id);
    EXPECT_NE(provider.choose("output", pick(tree / "corpus"))->id, first->id);
    // A cancelled dialog is no error: the result is empty and nothing is thrown.
    EXPECT_FALSE(provider.choose("input", [] { return std::optional<fs::path>(); }));
    // the window's save dialogs open in the recordings folder chosen last
    EXPECT_EQ(provider.last_chosen("input"), fs::canonical(tree / "corpus"));
    EXPECT_FALSE(provider.last_chosen("association"));
    ASSERT_TRUE(provider.choose("input", pick(tree / "corpus" / "sub")));
    EXPECT_EQ(provider.last_chosen("input"), fs::canonical(tree / "corpus" / "sub"));
    // An unknown purpose is refused although the folder itself is fine.
    EXPECT_EQ(refusal([&] { provider.choose("upload", pick(tree / "corpus")); }), "目录能力不可用。");
    EXPECT_EQ(refusal([&] { provider.choose("input", pick(tree / "corpus" / "a.wav")); }), "请选择目录。");
    EXPECT_EQ(refusal([&] { provider.choose("input", pick(tree / "missing")); }), "目录不可访问。");
    // "sub" is a real directory here and only its parent is a link, so the check has to cover the
    // whole path and not just the last component.
    fs::create_directory_symlink(tree / "corpus", tree / "link");
    EXPECT_EQ(refusal([&] { provider.choose("input", pick(tree / "link" / "sub")); }),
              "链接或重解析点不作为目录授权。");
}

TEST_F(Provider, ListShowsOnlyIndependentFilesOfKnownKinds) {
    // The following entries all have a .wav name but must stay out of the list: a link leading
    // outside, a second hard link, a pipe, and a name that is not valid UTF-8.
    write_file(tree / "outside.wav", "elsewhere");
    fs::create_symlink(tree / "outside.wav", tree / "corpus" / "linked.wav");
    fs::create_hard_link(tree / "corpus" / "a.wav", tree / "corpus" / "twin.wav");
    ASSERT_EQ(::mkfifo((tree / "corpus" / "pipe.wav").c_str(), 0600), 0);
    write_file(tree / "corpus" / std::string("bad\xff.wav"), "x");
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    auto files = provider.list(grant->id);
    // a.wav has two links now, so neither name of it is listed.
    EXPECT_EQ(names(files), (std::set<std::string>{"B.TextGrid"}));
    // Back to one link, a.wav is listed again under the same grant; nothing about the earlier
    // omission is remembered.
    fs::remove(tree / "corpus" / "twin.wav");
    files = provider.list(grant->id);
    // notes.txt is of no listed kind, and list does not go down into "sub", so two files remain.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "a.wav");  // case-folded order
    EXPECT_EQ(files[0].kind, "audio");
    EXPECT_EQ(files[0].size, 5u);
    EXPECT_EQ(files[1].kind, "textgrid");
    // Listed again unchanged: the same ids.
    EXPECT_EQ(provider.list(grant->id)[0].id, files[0].id);

    // The folder is the same one that was just listed; the purpose of the grant alone decides
    // whether it may be read.
    const auto output = provider.choose("output", pick(tree / "corpus"));
    EXPECT_EQ(refusal([&] { provider.list(output->id); }), "输出目录没有读取授权。");
    EXPECT_EQ(refusal([&] { provider.list("never-given"); }), "目录授权已失效，请重新选择。");
}

TEST_F(Provider, ReadGivesTheBytesAndRefusesAnEditedFile) {
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    const auto files = provider.list(grant->id);
    const std::string id = named(files, "a.wav").id;
    const auto [bytes, digest] = provider.read(id);
    EXPECT_EQ(bytes, "RIFFa");
    EXPECT_EQ(digest, zav_worker::sha256_hex("RIFFa"));
    provider.validate(id);

    // The new content is also five bytes long, so the size gives nothing away and the moved
    // modification time must reveal the edit.
    write_file(tree / "corpus" / "a.wav", "RIFFb");
    touch_later(tree / "corpus" / "a.wav");
    EXPECT_EQ(refusal([&] { provider.read(id); }), "文件已变化，请刷新列表。");
    EXPECT_EQ(refusal([&] { provider.validate(id); }), "音频已变化，请刷新列表。");
    // An id stands for the file as it was when listed. Listing again gives the edited file a new
    // id, and the old one does not come back to life.
    const std::string fresh = named(provider.list(grant->id), "a.wav").id;
    EXPECT_NE(fresh, id);
    EXPECT_EQ(provider.read(fresh).first, "RIFFb");
    EXPECT_EQ(refusal([&] { provider.read("unknown"); }), "文件授权已失效，请刷新列表。");
}

TEST_F(Provider, ReadLimitsFollowTheKindOfFile) {
    // Both files have 2,000,001 bytes, so only their kind can explain why one is refused and the
    // other read.
    write_file(tree / "corpus" / "big.TextGrid", std::string(2'000'001, 'g'));
    write_file(tree / "corpus" / "big.wav", std::string(2'000'001, 'w'));
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    const auto files = provider.list(grant->id);
    EXPECT_EQ(refusal([&] { provider.read(named(files, "big.TextGrid").id); }), "文件超过当前预览大小上限。");
    EXPECT_EQ(provider.read(named(files, "big.wav").id).first.size(), 2'000'001u);

    // The provider's own max_bytes applies as well: at 1,000 bytes the same wav is refused.
    // Listing still shows it, as the size is held against the limit on reading.
    FileProvider small({.max_bytes = 1'000, .max_entries = DEFAULT_MAX_ENTRIES});
    const auto small_grant = small.choose("input", pick(tree / "corpus"));
    const auto small_files = small.list(small_grant->id);
    EXPECT_EQ(refusal([&] { small.read(named(small_files, "big.wav").id); }), "文件超过当前预览大小上限。");
}

TEST_F(Provider, AReplacedFolderOrALinkedParentIsRefused) {
    const auto grant = provider.choose("input", pick(tree / "corpus" / "sub"));
    // Index 0 is c.lab, the only listed file directly in "sub".
    const std::string id = provider.list(grant->id)[0].id;
    // The folder swapped for another of the same name.
    fs::rename(tree / "corpus" / "sub", tree / "corpus" / "sub-old");
    // The new folder has the same path and holds a file of the same name and content, so only the
    // identity of the directory tells them apart.
    fs::create_directory(tree / "corpus" / "sub");
    write_file(tree / "corpus" / "sub" / "c.lab", "lab");
    EXPECT_EQ(refusal([&] { provider.list(grant->id); }), "目录已变化，请重新选择。");
    // The folder is checked on reading too, and its message is the one reported, not the one for a
    // changed file.
    EXPECT_EQ(refusal([&] { provider.read(id); }), "目录已变化，请重新选择。");
    // A parent replaced by a link to the original tree.
    fs::remove_all(tree / "corpus" / "sub");
    fs::rename(tree / "corpus", tree / "moved");
    fs::create_directory_symlink(tree / "moved", tree / "corpus");
    // With the old name restored, corpus/sub leads through the link to the directory first
    // granted. Its identity would match, so the linked parent alone must cause the refusal.
    fs::rename(tree / "moved" / "sub-old", tree / "moved" / "sub");
    EXPECT_EQ(refusal([&] { provider.list(grant->id); }), "链接或重解析点不作为目录授权。");
    EXPECT_EQ(refusal([&] { provider.read(id); }), "链接或重解析点不作为目录授权。");
}

TEST_F(Provider, AFileSwappedForAFifoOrLinkIsRefusedWithoutBlocking) {
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    const std::string id = named(provider.list(grant->id), "a.wav").id;
    fs::remove(tree / "corpus" / "a.wav");
    ASSERT_EQ(::mkfifo((tree / "corpus" / "a.wav").c_str(), 0600), 0);
    // Nobody writes to the pipe, so a plain blocking open would never return and the test would
    // hang.
    EXPECT_EQ(refusal([&] { provider.read(id); }), "文件已变化，请刷新列表。");
    fs::remove(tree / "corpus" / "a.wav");
    // The link's target has the same bytes as the file that was listed. The refusal must come from
    // the link, which has its own message.
    write_file(tree / "elsewhere.wav", "RIFFa");
    fs::create_symlink(tree / "elsewhere.wav", tree / "corpus" / "a.wav");
    EXPECT_EQ(refusal([&] { provider.read(id); }), "链接或重解析点不作为目录授权。");
}

TEST_F(Provider, ADeviceNamedWavIsNeitherListedNorOpened) {
    // A character device node (the null device) under a .wav name.
    if (::mknod((tree / "corpus" / "device.wav").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        // Creating a device node normally takes root rights, so under an ordinary account the test
        // is skipped and does not fail.
        GTEST_SKIP() << "creating device nodes needs privileges";
    }
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    EXPECT_EQ(names(provider.list(grant->id)).count("device.wav"), 0u);
    // A device gets no id from the listing, so the opener is called directly, with a default
    // Fingerprint, to show that it refuses by itself.
    EXPECT_EQ(refusal([&] {
                  open_locked(tree / "corpus" / "device.wav", fs::canonical(tree / "corpus"), Fingerprint{});
              }),
              "文件已变化，请刷新列表。");
}

TEST_F(Provider, ListingStopsAfterTheEntryLimit) {
    fs::create_directory(tree / "many");
    for (int i = 0; i < 10'000; ++i) write_file(tree / "many" / ("f" + std::to_string(i) + ".lab"), "");
    const auto grant = provider.choose("input", pick(tree / "many"));
    // Exactly 10,000 entries still pass; the limit is inclusive.
    EXPECT_EQ(provider.list(grant->id).size(), 10'000u);
    // A .txt file is never listed, yet it tips the folder over the limit: what counts is the
    // entries read, not the files shown.
    write_file(tree / "many" / "one-more.txt", "");
    EXPECT_EQ(refusal([&] { provider.list(grant->id); }), "目录条目超过10000，请选择较小目录。");
}

TEST_F(Provider, ScanWalksSubfoldersWithGrantsOfTheirOwn) {
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    const auto files = provider.scan(grant->id);
    // Names from a scan are relative to the granted folder, so files of the same name in different
    // subfolders can be told apart.
    EXPECT_EQ(names(files), (std::set<std::string>{"a.wav", "B.TextGrid", "sub/c.lab", "sub/deeper/d.png"}));
    EXPECT_EQ(provider.read(named(files, "sub/deeper/d.png").id).first, "png");
    // One grant each for corpus, sub and deeper; the scan made the last two itself.
    EXPECT_EQ(provider.grant_count(), 3u);
    // Scanning again reuses the grants.
    provider.scan(grant->id);
    EXPECT_EQ(provider.grant_count(), 3u);
}

TEST_F(Provider, ScanBudgetsStopLargeTrees) {
    fs::create_directory(tree / "wide");
    // 513 folders are one more than the 512 a scan accepts.
    for (int i = 0; i < 513; ++i) fs::create_directory(tree / "wide" / ("d" + std::to_string(i)));
    const auto wide = provider.choose("input", pick(tree / "wide"));
    EXPECT_EQ(refusal([&] { provider.scan(wide->id); }), "子目录超过512，请选择较小目录。");
    EXPECT_GT(provider.grant_count(), 1u);  // grants made before the failure remain

    // corpus directly holds four entries (a.wav, B.TextGrid, notes.txt and sub), so the limit of
    // three already stops the scan at its first folder.
    FileProvider small({.max_bytes = DEFAULT_MAX_BYTES, .max_entries = 3});
    const auto corpus = small.choose("input", pick(tree / "corpus"));
    EXPECT_EQ(refusal([&] { small.scan(corpus->id); }), "目录条目超过10000，请选择较小目录。");

    // Each folder within the limit, the files of the whole scan over it.
    fs::create_directories(tree / "files" / "d1");
    // "files" has two entries and "d1" three, so each folder passes alone. Together they hold four
    // listed files, one over the limit of three.
    write_file(tree / "files" / "f1.lab", "");
    for (const char* name : {"f2.lab", "f3.lab", "f4.lab"}) write_file(tree / "files" / "d1" / name, "");
    const auto files = small.choose("input", pick(tree / "files"));
    EXPECT_EQ(refusal([&] { small.scan(files->id); }), "语料文件超过扫描预算，请选择较小目录。");
    // The entries read over the whole scan over it.
    fs::create_directories(tree / "entries" / "d1");
    fs::create_directories(tree / "entries" / "d2");
    // The .txt files are not listed, so the file count stays at zero. The entries still add up:
    // two folders at the top and two files in d1 make four, against a limit of three.
    for (const char* name : {"x.txt", "y.txt"}) write_file(tree / "entries" / "d1" / name, "");
    const auto entries = small.choose("input", pick(tree / "entries"));
    EXPECT_EQ(refusal([&] { small.scan(entries->id); }), "目录条目超过扫描预算，请选择较小目录。");
}

TEST_F(Provider, AudioStreamsOnlyWavAndChecksAfterUse) {
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    const auto files = provider.list(grant->id);
    std::string streamed;
    // The provider opens the file and lends it to the callback. One read into 16 bytes is enough
    // for the five-byte file.
    provider.audio_stream(named(files, "a.wav").id, [&](LockedFile& file) {
        char buffer[16];
        streamed.append(buffer, file.read(buffer, sizeof buffer));
    });
    EXPECT_EQ(streamed, "RIFFa");
    // The id is valid and the file unchanged; it is turned down because its kind is not audio.
    EXPECT_EQ(refusal([&] { provider.audio_stream(named(files, "B.TextGrid").id, [](LockedFile&) {}); }),
              "WAV授权已失效，请刷新列表。");
    // Changed while the caller held it.
    EXPECT_EQ(refusal([&] {
                  // The file is compared again once the callback returns. Going from five to
                  // twelve bytes shows in the size, so no shift of the modification time is
                  // needed.
                  provider.audio_stream(named(files, "a.wav").id, [&](LockedFile&) {
                      write_file(tree / "corpus" / "a.wav", "RIFFa-longer");
                  });
              }),
              "文件读取期间发生变化。");
    // A failed connection while streaming reads as an unreadable file.
    write_file(tree / "corpus" / "e.wav", "RIFFe");
    // The previous step changed a.wav and made its id stale, so a new file and a new listing are
    // used here.
    const std::string e = named(provider.list(grant->id), "e.wav").id;
    EXPECT_EQ(refusal([&] {
                  provider.audio_stream(e, [](LockedFile&) {
                      // A std::system_error from the callback does not reach the caller as such;
                      // it comes out as a FileAccessError with a fixed text.
                      throw std::system_error(std::make_error_code(std::errc::broken_pipe));
                  });
              }),
              "音频不可读取，请刷新列表。");
}

TEST_F(Provider, OutputTargetsNeverNameAnExistingFile) {
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    const auto files = provider.list(grant->id);
    const std::string wav = named(files, "a.wav").id;
    // The target takes the stem of the wav, so a.wav gives a.xlsx, while sqlite gets the longer
    // ending .zav.sqlite. The path is built on the canonical folder.
    EXPECT_EQ(provider.output_target(grant->id, wav, "xlsx"), fs::canonical(tree / "corpus") / "a.xlsx");
    EXPECT_EQ(provider.output_target(grant->id, wav, "sqlite"), fs::canonical(tree / "corpus") / "a.zav.sqlite");
    EXPECT_EQ(refusal([&] { provider.output_target(grant->id, wav, "csv"); }), "输出类型或授权不正确。");
    EXPECT_EQ(refusal([&] { provider.output_target(grant->id, named(files, "B.TextGrid").id, "xlsx"); }),
              "输出类型或授权不正确。");
    // The link points to nothing, so fs::exists, which follows links, would call the name free.
    // The name is taken all the same and must be refused.
    fs::create_symlink(tree / "nowhere", tree / "corpus" / "a.xlsx");
    EXPECT_EQ(refusal([&] { provider.output_target(grant->id, wav, "xlsx"); }), "已有同名结果，请更换输出目录。");
}

TEST_F(Provider, CaptureKeepsOneScreenshotAndCloseForgetsEverything) {
    const auto first = provider.capture("png-1");
    EXPECT_EQ(first.name, "屏幕截图.png");
    EXPECT_EQ(first.kind, "image");
    EXPECT_EQ(provider.read(first.id).first, "png-1");
    const auto second = provider.capture("png-2");
    // A new capture revokes the id of the one before, so at most one screenshot can be read at a
    // time.
    EXPECT_EQ(refusal([&] { provider.read(first.id); }), "文件授权已失效，请刷新列表。");
    EXPECT_EQ(provider.read(second.id).first, "png-2");
    // Empty data is refused with the same message as data that is too large, and so is any capture
    // after close.
    EXPECT_EQ(refusal([&] { provider.capture(""); }), "截图过大或窗口已关闭。");
    EXPECT_EQ(refusal([&] { provider.capture(std::string(16'000'001, 'p')); }), "截图过大或窗口已关闭。");

    // This grant is made before close so that the listing afterwards shows an existing grant being
    // dropped.
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    provider.close();
    EXPECT_EQ(refusal([&] { provider.list(grant->id); }), "目录授权已失效，请重新选择。");
    EXPECT_EQ(refusal([&] { provider.read(second.id); }), "文件授权已失效，请刷新列表。");
    // close is final: it also blocks new grants and captures, so the provider cannot be put back
    // to use.
    EXPECT_EQ(refusal([&] { provider.choose("input", pick(tree / "corpus")); }), "目录能力不可用。");
    EXPECT_EQ(refusal([&] { provider.capture("png"); }), "截图过大或窗口已关闭。");
}

TEST_F(Provider, ThreadsListAndReadAtOnce) {
    // The grant is made before the threads start; what they compete for is the subfolder grants
    // and file ids that scan hands out.
    const auto grant = provider.choose("input", pick(tree / "corpus"));
    std::vector<std::thread> threads;
    std::atomic<int> reads{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                for (const auto& file : provider.scan(grant->id)) {
                    // An exception leaving a thread function ends the whole program through
                    // std::terminate, so a refused read here would not show as an ordinary test
                    // failure.
                    provider.read(file.id);
                    ++reads;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads, 50 rounds and four files per scan make 800 reads. A smaller number would mean
    // that a scan missed files while others were running.
    EXPECT_EQ(reads.load(), 4 * 50 * 4);
    // Still three grants after 200 scans: threads meeting a subfolder at the same moment must not
    // each create one.
    EXPECT_EQ(provider.grant_count(), 3u);
}

}  // namespace
}  // namespace zav_desktop
