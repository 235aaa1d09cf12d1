// The forced-alignment check's reading of words: a transcript's words, and
// the word-tier labels of the TextGrids a saved provenance names.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_support.h"
#include "zav_desktop/verification_m11.h"

namespace fs = std::filesystem;
using desktop_test::TempDir;
using desktop_test::write_file;
using nlohmann::json;
using Words = std::vector<std::string>;
namespace verification = zav_desktop::verification;

namespace {

using Tier = std::pair<std::string, Words>;

// A TextGrid in the short text form: one interval tier per entry, its
// labels on consecutive one-second intervals.
std::string textgrid(const std::vector<Tier>& tiers) {
    // Starts at 1 so that a grid of empty tiers still spans some time. The longest tier sets the
    // end time of the grid and of each tier: with tiers of 5 and 4 labels both end at 5, and the
    // shorter one's last interval stops at 4.
    std::size_t longest = 1;
    for (const auto& [name, labels] : tiers) longest = std::max(longest, labels.size());
    std::string text = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n0\n" + std::to_string(longest) +
                       "\n<exists>\n" + std::to_string(tiers.size()) + "\n";
    for (const auto& [name, labels] : tiers) {
        text += "\"IntervalTier\"\n\"" + name + "\"\n0\n" + std::to_string(longest) + "\n" + std::to_string(labels.size()) + "\n";
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // Three lines for each interval: start, end and quoted label. Labels go in as they
            // are, so they may not contain a double quote.
            text += std::to_string(i) + "\n" + std::to_string(i + 1) + "\n\"" + labels[i] + "\"\n";
        }
    }
    return text;
}

TEST(AlignerWords, ATranscriptsWordsAreItsWhitespaceSeparatedPieces) {
    // Runs of spaces, tabs and line breaks count as one separator and give no empty words. Chinese
    // text is not split further: "你好" stays one word.
    const struct {
        std::string text;
        Words words;
    } cases[] = {
        {"ni3 hao3 ma1", {"ni3", "hao3", "ma1"}},
        {"  a1\ta1\r\n\na1 \n", {"a1", "a1", "a1"}},
        {"你好 吗", {"你好", "吗"}},
        {"", {}},
        {" \t\r\n", {}},
    };
    for (const auto& each : cases) EXPECT_EQ(verification::transcript_words(each.text), each.words) << each.text;
}

TEST(AlignerWords, TheSavedLabelsFollowTheProvenancesInputsAndSkipEmptyIntervalsAndOtherTiers) {
    TempDir dir;
    // Of the five labels in "words" only two hold text; the empty ones and the single blank are
    // dropped.
    write_file(dir / "first.TextGrid",
               textgrid({{"words", {"", "ni3", " ", "hao3", ""}}, {"phones", {"n", "i3", "h", "ao3"}}}));
    // "speaker words" counts as a word tier too, and tiers are read in file order, so this grid
    // gives ma1, lao3, he2.
    write_file(dir / "second.TextGrid", textgrid({{"phones", {"m", "a1"}}, {"speaker words", {"ma1", "lao3"}}, {"words", {"he2"}}}));
    // The inputs name the second grid first, so the expected words can only come out right if this
    // order, not that of the file names, is followed.
    write_file(dir / "m11-provenance.json",
               json{{"inputs", {{{"name", "b.wav"}, {"result", "second.TextGrid"}}, {{"name", "a.wav"}, {"result", "first.TextGrid"}}}}}.dump());
    EXPECT_EQ(verification::saved_word_labels(dir / "m11-provenance.json"), (Words{"ma1", "lao3", "he2", "ni3", "hao3"}));
}

TEST(AlignerWords, AProvenanceWithoutItsTextGridsIsRefused) {
    TempDir dir;
    write_file(dir / "grid.TextGrid", textgrid({{"words", {"ni3"}}}));
    // A valid grid that really exists where "../outside.TextGrid" leads from the saved folder, so
    // its refusal is about leaving the folder and not about a missing file.
    write_file(dir / "outside.TextGrid", textgrid({{"words", {"ni3"}}}));
    // In turn: no inputs, an empty list, an input without a result, a result that does not exist
    // and one outside the folder.
    const json provenances[] = {
        json::object(),
        json{{"inputs", json::array()}},
        json{{"inputs", {{{"name", "a.wav"}}}}},
        json{{"inputs", {{{"result", "missing.TextGrid"}}}}},
        json{{"inputs", {{{"result", "../outside.TextGrid"}}}}},
    };
    fs::create_directories(dir / "saved");
    write_file(dir / "saved" / "grid.TextGrid", textgrid({{"words", {"ni3"}}}));
    for (const json& provenance : provenances) {
        write_file(dir / "saved" / "m11-provenance.json", provenance.dump());
        EXPECT_THROW(verification::saved_word_labels(dir / "saved" / "m11-provenance.json"), std::runtime_error) << provenance;
    }
    // The counterpart to the refusals: the same folder with a plain, existing name is read, so the
    // setup was not what made them fail.
    write_file(dir / "saved" / "m11-provenance.json", json{{"inputs", {{{"result", "grid.TextGrid"}}}}}.dump());
    EXPECT_EQ(verification::saved_word_labels(dir / "saved" / "m11-provenance.json"), Words{"ni3"});
}

}  // namespace
