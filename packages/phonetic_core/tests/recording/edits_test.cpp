// Edit lists as values: selections, removals and insertions over spans of
// several sources, the bound checks, and that extra fields travel along.
#include <gtest/gtest.h>

#include "phonetic_core/recording/edits.h"

namespace {

using namespace phonetic_core::recording;
using nlohmann::json;

// A span covers start up to but not including end. The last three fields are the same in every
// span and stand for data the edits must carry along unread.
Span span(const char* file, std::int64_t start, std::int64_t end) {
    return Span{{"file", file}, {"start", start}, {"end", end}, {"frames", 1000}, {"channels", 2}, {"sha256", "ab"}};
}

// "a:0-100 b:500-600" for compact comparisons.
std::string text(const EditList& list) {
    // An empty list gives an empty string, whereas a span of no length still shows, as in "z:4-4".
    // The tests rely on that difference.
    std::string out;
    for (const auto& s : list) {
        if (!out.empty()) out += ' ';
        out += s["file"].get<std::string>() + ':' + std::to_string(s["start"].get<std::int64_t>()) + '-' +
               std::to_string(s["end"].get<std::int64_t>());
    }
    return out;
}

TEST(RecordingEdits, SelectRemoveInsertAcrossSpans) {
    const EditList two = {span("a", 0, 100), span("b", 500, 600)};
    const EditList one = {span("a", 0, 100)};
    const EditList clip = {span("c", 7, 9)};
    EXPECT_EQ(frames(two), 200);
    // Positions count frames along the joined list, not within a source. Frame 100 of the list is
    // frame 500 of b, so 50 to 150 takes the last 50 frames of a and the first 50 of b.
    EXPECT_EQ(text(select(two, 50, 150)), "a:50-100 b:500-550");
    EXPECT_EQ(text(select(two, 100, 100)), "");
    EXPECT_EQ(text(select(two, 0, 200)), "a:0-100 b:500-600");
    EXPECT_EQ(text(remove(two, 0, 200)), "");
    // The range crosses the joint: ten frames go from the end of a and ten from the start of b.
    EXPECT_EQ(text(remove(two, 90, 110)), "a:0-90 b:510-600");
    EXPECT_EQ(text(remove(one, 10, 20)), "a:0-10 a:20-100");
    EXPECT_EQ(text(insert(two, 0, clip)), "c:7-9 a:0-100 b:500-600");
    // The total length is a valid insertion point and means appending.
    EXPECT_EQ(text(insert(two, 200, clip)), "a:0-100 b:500-600 c:7-9");
    EXPECT_EQ(text(insert(two, 30, clip)), "a:0-30 c:7-9 a:30-100 b:500-600");
    // An empty clipboard span is copied as it is; selections never make one.
    EXPECT_EQ(text(insert(one, 100, {span("z", 4, 4)})), "a:0-100 z:4-4");
    EXPECT_EQ(text(select(EditList{span("z", 4, 4), span("a", 0, 10)}, 0, 10)), "a:0-10");

    // Extra fields survive in both halves of a split, and inputs are untouched.
    const EditList cut = remove(one, 10, 20);
    for (const auto& s : cut) {
        EXPECT_EQ(s["sha256"], "ab");
        EXPECT_EQ(s["channels"], 2);
    }
    // one was edited several times above and must still hold its single span.
    EXPECT_EQ(text(one), "a:0-100");
    // The stored key order is kept.
    EXPECT_EQ(cut[1].dump(), R"({"file":"a","start":20,"end":100,"frames":1000,"channels":2,"sha256":"ab"})");
}

TEST(RecordingEdits, BoundsMustBeWholeFramesInsideTheVersion) {
    const EditList list = {span("a", 0, 100)};
    // Bounds are kept as JSON because the type is part of the check: 1.0 is refused although its
    // value is whole, and so are true, "1" and null. 2^63 doesn't fit a signed 64-bit integer and
    // must come out as out of range, not wrap to a negative number.
    struct Case {
        json start, end;
        const char* message;
    };
    const Case cases[] = {
        {1.0, 5, SELECTION_NOT_WHOLE},  {0, true, SELECTION_NOT_WHOLE},   {"1", 5, SELECTION_NOT_WHOLE},
        {json(), 5, SELECTION_NOT_WHOLE}, {0, 101, SELECTION_OUT_OF_RANGE}, {-1, 5, SELECTION_OUT_OF_RANGE},
        {6, 5, SELECTION_OUT_OF_RANGE},  {0, json(std::uint64_t{1} << 63), SELECTION_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.dump() + ".." + c.end.dump());
        // Selecting (0) and removing (1) must refuse the same bounds with the same messages.
        for (int op = 0; op < 2; ++op) {
            try {
                op == 0 ? (void)select(list, c.start, c.end) : (void)remove(list, c.start, c.end);
                ADD_FAILURE() << "accepted";
            } catch (const RecordingValueError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    // Insertion checks its one position by the same rules: 101 lies past the 100 frames, and false
    // must not pass as 0.
    try {
        (void)insert(list, json(101), list);
        ADD_FAILURE() << "accepted";
    } catch (const RecordingValueError& e) {
        EXPECT_STREQ(e.what(), SELECTION_OUT_OF_RANGE);
    }
    try {
        (void)insert(list, json(false), list);
        ADD_FAILURE() << "accepted";
    } catch (const RecordingValueError& e) {
        EXPECT_STREQ(e.what(), SELECTION_NOT_WHOLE);
    }
    // The accepted counterpart: an end equal to the length is in range.
    EXPECT_EQ(frames(select(list, json(0), json(100))), 100);
}

}  // namespace
