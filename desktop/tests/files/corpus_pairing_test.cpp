// Pairing a forced-alignment corpus folder: which recordings have their one
// transcript, and which files are left out and why, before anything is
// imported.
#include <gtest/gtest.h>

#include <map>

#include "support/desktop_support.h"
#include "zav_desktop/m11_bridge.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

fs::path folder(const fs::path& root, const std::map<std::string, std::string>& files) {
    fs::create_directories(root);
    for (const auto& [name, bytes] : files) {
        fs::create_directories((root / name).parent_path());
        write_file(root / name, bytes);
    }
    return root;
}

Json pairing(const fs::path& root, std::string_view source = "auto") {
    return corpus_pairing(survey_corpus(root, source), root);
}

TEST(CorpusPairing, NamesEveryFileLeftOutWithItsReason) {
    TempDir temp;
    const struct {
        const char* what;
        std::map<std::string, std::string> files;
        std::string source;
        std::size_t recordings, paired;
        Json left_out;
    } cases[] = {
        {"all paired, subfolders too", {{"a.wav", "w"}, {"a.lab", "t"}, {"spk/b.WAV", "w"}, {"spk/b.TextGrid", "t"}}, "auto", 2, 2,
         Json::array()},
        {"a recording without its transcript and a transcript without its recording",
         {{"a.wav", "w"}, {"a.lab", "t"}, {"b.wav", "w"}, {"c.txt", "t"}, {"notes.pdf", "x"}}, "auto", 2, 1,
         Json::array({{{"name", "b.wav"}, {"reason", "no_transcript"}}, {{"name", "c.txt"}, {"reason", "no_recording"}}})},
        {"letter case of the name counts", {{"x.wav", "w"}, {"X.lab", "t"}}, "auto", 1, 0,
         Json::array({{{"name", "x.wav"}, {"reason", "no_transcript"}}, {{"name", "X.lab"}, {"reason", "no_recording"}}})},
        {"several formats under auto", {{"a.wav", "w"}, {"a.lab", "t"}, {"a.TextGrid", "t"}}, "auto", 1, 0,
         Json::array({{{"name", "a.wav"}, {"reason", "several_transcripts"}, {"transcripts", {"a.TextGrid", "a.lab"}}}})},
        {"the chosen format picks one of them", {{"a.wav", "w"}, {"a.lab", "t"}, {"a.TextGrid", "t"}}, ".lab", 1, 1,
         Json::array()},
        {"the chosen format is missing", {{"a.wav", "w"}, {"a.lab", "t"}}, ".txt", 1, 0,
         Json::array({{{"name", "a.wav"}, {"reason", "no_transcript"}}})},
        {"an empty transcript", {{"a.wav", "w"}, {"a.lab", ""}}, "auto", 1, 0,
         Json::array({{{"name", "a.wav"}, {"reason", "empty_transcript"}, {"transcripts", {"a.lab"}}}})},
        {"a transcript in another folder is no pair", {{"a.wav", "w"}, {"sub/a.lab", "t"}}, "auto", 1, 0,
         Json::array({{{"name", "a.wav"}, {"reason", "no_transcript"}}, {{"name", "sub/a.lab"}, {"reason", "no_recording"}}})},
    };
    int n = 0;
    for (const auto& c : cases) {
        const Json found = pairing(folder(temp.path() / std::to_string(n++), c.files), c.source);
        EXPECT_EQ(found["recordings"], c.recordings) << c.what;
        EXPECT_EQ(found["paired"], c.paired) << c.what;
        EXPECT_EQ(found["left_out"], c.left_out) << c.what << ": " << found.dump();
    }
}

TEST(CorpusPairing, LinksAreNeverFollowedAndTheEntryLimitHolds) {
    TempDir temp;
    const fs::path outside = folder(temp.path() / "outside", {{"o.wav", "w"}, {"o.lab", "t"}});
    const fs::path root = folder(temp.path() / "corpus", {{"a.wav", "w"}, {"a.lab", "t"}});
    fs::create_symlink(outside, root / "linked");
    fs::create_symlink(outside / "o.lab", root / "b.lab");
    write_file(root / "b.wav", "w");
    const Json found = pairing(root);
    EXPECT_EQ(found["recordings"], 2) << found.dump();
    EXPECT_EQ(found["left_out"], Json::array({{{"name", "b.wav"}, {"reason", "no_transcript"}}})) << found.dump();

    const fs::path crowded = temp.path() / "crowded";
    fs::create_directories(crowded);
    for (std::size_t i = 0; i <= M11_MAX_CORPUS_ENTRIES; ++i) write_file(crowded / (std::to_string(i) + ".lab"), "t");
    try {
        survey_corpus(crowded, "auto");
        ADD_FAILURE() << "a folder over the entry limit was surveyed";
    } catch (const FileAccessError& e) {
        EXPECT_STREQ(e.what(), "目录条目超过 10,000，请选择具体语料目录。");
    }
}

}  // namespace
}  // namespace zav_desktop
