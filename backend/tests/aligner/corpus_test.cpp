#include "zav_worker/mfa/corpus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace zav_worker::mfa;

std::string code_of(const fs::path& folder) {
    try {
        validate_corpus(folder);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "admitted";
}

TEST(AlignerCorpus, PairsEachRecordingWithItsOneTranscript) {
    char name[] = "/tmp/zav-corpus-XXXXXX";
    const fs::path dir = ::mkdtemp(name);
    auto file = [&](const std::string& folder, const std::string& relative, const std::string& text = "x") {
        fs::create_directories((dir / folder / relative).parent_path());
        std::ofstream(dir / folder / relative) << text;
    };
    file("ok", "spk1/a.wav");
    file("ok", "spk1/a.lab");
    file("ok", "spk2/a.WAV");
    file("ok", "spk2/a.TextGrid");
    const auto pairs = validate_corpus(dir / "ok");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].audio, "spk1/a.wav");
    EXPECT_EQ(pairs[0].transcript, "spk1/a.lab");
    EXPECT_EQ(pairs[1].transcript, "spk2/a.TextGrid");

    const struct {
        std::vector<std::pair<std::string, std::string>> files;
        std::string code;
    } cases[] = {
        {{{"x.wav", "x"}, {"x.lab", "x"}, {"x.TextGrid", "x"}}, "m11_ambiguous_transcript"},
        {{{"x.wav", "x"}, {"X.lab", "x"}}, "m11_missing_transcript"},
        {{{"x.wav", "x"}, {"x.lab", ""}}, "m11_empty_transcript"},
        {{{"x.mp3", "x"}, {"x.lab", "x"}}, "m11_empty_corpus"},
        {{{"sub /x.wav", "x"}, {"sub /x.lab", "x"}}, "m11_unsafe_path"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string folder = "case" + std::to_string(i++);
        fs::create_directories(dir / folder);
        for (const auto& [path, text] : c.files) file(folder, path, text);
        EXPECT_EQ(code_of(dir / folder), c.code) << folder;
    }
    for (int k = 0; k < 100; ++k) {
        file("many", std::to_string(k) + ".wav");
        file("many", std::to_string(k) + ".txt");
    }
    EXPECT_EQ(code_of(dir / "many"), "admitted");
    file("many", "100.wav");
    file("many", "100.txt");
    EXPECT_EQ(code_of(dir / "many"), "m11_corpus_budget");
    fs::create_directory_symlink(dir / "ok" / "spk1", dir / "ok" / "spk3");
    EXPECT_EQ(code_of(dir / "ok"), "m11_corpus_link");
    fs::remove_all(dir);
}

}  // namespace
