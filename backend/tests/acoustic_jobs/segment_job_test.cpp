// A segmentation job end to end: one WAV per labelled interval and the
// segments document, through the real worker and the segment child.
#include "acoustic_jobs/job_fixture.h"
#include "zav_worker/segment_child.h"

namespace acoustic_jobs_test {
namespace {

constexpr const char* THREE_INTERVALS = R"(File type = "ooTextFile"
Object class = "TextGrid"

xmin = 0
xmax = 2
tiers? <exists>
size = 1
item []:
    item [1]:
        class = "IntervalTier"
        name = "words"
        xmin = 0
        xmax = 2
        intervals: size = 3
        intervals [1]:
            xmin = 0
            xmax = 0.5
            text = "sil"
        intervals [2]:
            xmin = 0.5
            xmax = 1.25
            text = "a:"
        intervals [3]:
            xmin = 1.25
            xmax = 2
            text = "ba"
)";

TEST_F(AcousticJobs, ATierOfThreeIntervalsGivesTwoWavsAndTheSegmentsDocument) {
    start_worker();
    const Json audio = import(vowel_wav(2.0, 16000), "My Vowel.wav", "audio");
    const std::string grid_text = THREE_INTERVALS;
    const Json grid = import(Bytes(grid_text.begin(), grid_text.end()), "vowel.TextGrid", "textgrid");
    const std::string id = submit(Json{{"operation", "textgrid_segment"},
                                       {"project_id", zav_worker::LOCAL_PROJECT},
                                       {"idempotency_key", "segment-key-1"},
                                       {"inputs", Json::array({Json{{"audio", audio}, {"textgrid", grid}}})},
                                       {"layer", "words"}});
    const Json view = wait(id);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    std::vector<std::string> names;
    for (const Json& file : view["result_manifest"]["files"]) names.push_back(file["name"].get<std::string>());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"MyVowel_words_a_0.500_1.250_0002.wav",
                                               "MyVowel_words_ba_1.250_2.000_0003.wav", "segments.zav.json"}));
    const Bytes text = result_file(view, "segments.zav.json");
    const Json manifest = Json::parse(std::string(text.begin(), text.end()));
    EXPECT_EQ(manifest["kind"], "prepared_segments");
    ASSERT_EQ(manifest["segments"].size(), 2u);
    EXPECT_EQ(manifest["segments"][0]["interval_index"], 1);
    EXPECT_EQ(manifest["segments"][0]["first_sample"], 8000);
    EXPECT_EQ(manifest["segments"][0]["last_sample"], 20000);
    EXPECT_EQ(manifest["segments"][1]["parameter_status"], "no_parent_result");
    const Bytes wav = result_file(view, "MyVowel_words_a_0.500_1.250_0002.wav");
    EXPECT_EQ(zav_worker::io::decode_wav(wav).frames(), 12000u);
}

TEST(SegmentNames, PartsAreCleanedCutAndReplaced) {
    struct Case {
        const char* text;
        const char* fallback;
        const char* expected;
    };
    const Case cases[] = {
        {"My Vowel", "audio", "MyVowel"},
        {"?!", "label", "label"},
        {".a.b.", "label", "a.b"},
        {"声调声调声调声调声调声调声调声调声调声调声调声调声调声调声调声调声调声调声调", "label",
         "声调声调声调声调声调声调声调声调声调声调声调声调声调声调声调声调声调声调"},
        {"x_y-z", "tier", "x_y-z"},
    };
    for (const Case& c : cases) EXPECT_EQ(zav_worker::clean_name_part(c.text, c.fallback), c.expected) << c.text;
}

}  // namespace
}  // namespace acoustic_jobs_test
