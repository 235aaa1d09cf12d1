// The store-free rules of pitch result management: display names, the
// checks of a rename in their order, and the numbering of saved copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav_worker/m08_results.h"

namespace {

using namespace zav_worker;
namespace results = zav_worker::m08_results;

// Turns the outcome of a check into one comparable string: the JobError's code, a space and its
// status, such as "m08_duplicate_id 422", or "" when nothing was thrown. An exception of another
// type is not caught here and fails the test.
std::string code_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const JobError& e) {
        return std::string(e.code()) + " " + std::to_string(e.status());
    }
    return "";
}

}  // namespace

TEST(M08Results, DisplayNamesAndRemovals) {
    const Json manifest{{"files", {{{"id", "a"}, {"name", "x.wav"}}, {{"id", "b"}, {"name", "y.wav"}}}},
                        {"aliases", {{"b", "renamed.wav"}}},
                        {"deleted", {"a"}}};
    // File a has no alias, so its own name shows, although it is listed as deleted; the alias of b
    // wins over y.wav.
    EXPECT_EQ(results::display_name(manifest, manifest["files"][0]), "x.wav");
    EXPECT_EQ(results::display_name(manifest, manifest["files"][1]), "renamed.wav");
    EXPECT_TRUE(results::removed(manifest, "a"));
    EXPECT_FALSE(results::removed(manifest, "b"));
}

TEST(M08Results, IdsAndRenameChecksInOrder) {
    EXPECT_EQ(code_of([] { results::check_ids({"a", "b", "a"}); }), "m08_duplicate_id 422");
    EXPECT_EQ(code_of([] { results::check_one({"a", "b"}); }), "m08_one_result_required 422");
    const std::set<std::string> taken{"m08-preview.wav", "v_0.20_1.00_modified_1.wav"};
    struct Case {
        std::vector<std::string> ids, names;
        std::string code;
    };
    // The length bound counts the suffix: 176 letters plus ".WAV" make 180 characters and pass,
    // 177 make 181 and fail. Fewer names than ids is a conflict, not an invalid name.
    const std::vector<Case> cases{
        {{"a"}, {"own.wav"}, ""},
        {{"a", "b"}, {"One.wav"}, "m08_name_conflict 409"},
        {{"a", "b"}, {"One.wav", "one.WAV"}, "m08_name_conflict 409"},
        {{"a"}, {""}, "m08_invalid_name 422"},
        {{"a"}, {".hidden.wav"}, "m08_invalid_name 422"},
        {{"a"}, {"a.mp3"}, "m08_invalid_name 422"},
        {{"a"}, {"a/b.wav"}, "m08_invalid_name 422"},
        {{"a"}, {"tab\t.wav"}, "m08_invalid_name 422"},
        {{"a"}, {std::string(177, 'n') + ".wav"}, "m08_invalid_name 422"},
        {{"a"}, {std::string(176, 'n') + ".WAV"}, ""},
        {{"a"}, {"M08-PREVIEW.wav"}, "m08_name_conflict 409"},
        // A rename into a name that is invalid and taken reports the name rule.
        {{"a", "b"}, {"x?.wav", "m08-preview.wav"}, "m08_invalid_name 422"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_of([&] { results::check_rename(c.ids, c.names, taken); }), c.code) << c.names.front();
    }
}

TEST(M08Results, CopyNamesCountOnWithoutRegardToCase) {
    EXPECT_EQ(results::copy_name("v", 0.3, 0.8, {}), "v_0.30_0.80_modified_1.wav");
    // Only the stem v counts, in either case: the 2 and the 7 behind "seg_" do, "x" holds no
    // number and the 9 belongs to w. The highest is 7, so the copy gets 8.
    const std::vector<std::string> taken{"V_0.30_0.80_MODIFIED_2.WAV", "v_0.30_0.80_modified_x.wav",
                                         "w_0.30_0.80_modified_9.wav", "v_0.30_0.80_modified_seg_7.wav"};
    EXPECT_EQ(results::copy_name("v", 0.3, 0.8, taken), "v_0.30_0.80_modified_8.wav");
}
