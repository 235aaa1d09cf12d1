/*
 * Checks how ReplayReader cuts a stored per-frame JSON-lines file into pages of ninety rows, using
 * nothing but byte-range reads. An in-memory file answers the reads and logs each range, so a test
 * can tell whether a scan began at byte 0 or at a remembered row. The job view handed over with
 * the callback supplies file id, size and digest. Remembered row offsets live in the reader under
 * id and digest, so a test of them keeps one reader across reads, and a test that changes the
 * bytes takes a new one. Refusals arrive as FileAccessError and are compared by their exact text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_access.h"
#include "zav_desktop/m05_replay.h"

namespace zav_desktop {
namespace {

using Json = nlohmann::json;

const std::string FILE_ID = "6f1c2a4e-0000-4000-8000-00000000f001";

// A stored frames.jsonl served from memory, recording every range asked for.
struct StoredFile {
    std::string bytes;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    // The callback holds `this`, so the StoredFile must stay in place while a reader uses it.
    // substr clips a range that runs past the end, which is how a shortened file gives a short
    // reply instead of an exception.
    ReplayReader::RangeRead range() {
        return [this](const std::string& asset, std::int64_t offset, std::int64_t size) {
            EXPECT_EQ(asset, FILE_ID);
            reads.emplace_back(offset, size);
            return bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        };
    }
    // The digest is a label and is not computed from the bytes, so the same content can be
    // presented as several different files. size_bytes is taken at the moment of the call.
    Json view(const std::string& sha = std::string(64, 'a')) const {
        Json file{{"id", FILE_ID}, {"name", "frames.jsonl"}, {"size_bytes", bytes.size()}, {"sha256", sha}};
        return Json{{"id", "job"}, {"operation", "lip_analysis"}, {"state", "succeeded"},
                    {"result_manifest", {{"files", Json::array({file})}}}};
    }
};

// At thirty rows a second, row 3 has time_s 3 / 30.0 = 0.1. pts and coded_width are there to be
// dropped by the reader.
std::string row(int index) {
    return Json{{"index", index}, {"time_s", index / 30.0}, {"detected", true}, {"points", {{1, 2}}},
                {"metrics", {{"opening", index}}}, {"width", 640}, {"height", 480}, {"pts", index * 3000},
                {"coded_width", 648}}
        .dump();
}

StoredFile rows(int count, bool final_newline = true) {
    StoredFile file;
    // Each row but the last gets a newline in any case; final_newline decides for the last one.
    for (int i = 0; i < count; ++i) file.bytes += row(i) + (i + 1 < count || final_newline ? "\n" : "");
    return file;
}

std::string refusal(ReplayReader& reader, StoredFile& file, const Json& start) {
    try {
        reader.read(file.range(), file.view(), start);
    } catch (const FileAccessError& e) {
        return e.what();
    }
    // Differs from every expected refusal text, so a read that succeeds shows up as a failed
    // comparison.
    return "(served)";
}

TEST(ReplayReader, PagesOfNinetyRowsEndAtTheFilesEnd) {
    StoredFile file = rows(200);
    ReplayReader reader;
    const Json first = reader.read(file.range(), file.view(), 0);
    ASSERT_EQ(first["rows"].size(), 90u);
    EXPECT_EQ(first["rows"][0]["index"], 0);
    EXPECT_EQ(first["rows"][89]["index"], 89);
    EXPECT_EQ(first["complete"], false);
    // Only the listed fields survive; extra ones (presentation times, coded sizes) go.
    EXPECT_EQ(first["rows"][3], (Json{{"index", 3}, {"time_s", 0.1}, {"detected", true}, {"points", {{1, 2}}},
                                      {"metrics", {{"opening", 3}}}, {"width", 640}, {"height", 480}}));
    // The start is a row number, not a page number: 180 is the third page of 200 rows and holds
    // the remaining 20.
    const Json last = reader.read(file.range(), file.view(), 180);
    ASSERT_EQ(last["rows"].size(), 20u);
    EXPECT_EQ(last["rows"][0]["index"], 180);
    EXPECT_EQ(last["rows"][19]["index"], 199);
    EXPECT_EQ(last["start"], 180);
    EXPECT_EQ(last["complete"], true);
    // 270 is a valid multiple of 90 past the end, so it gives an empty, complete page and no
    // refusal.
    const Json beyond = reader.read(file.range(), file.view(), 270);
    EXPECT_TRUE(beyond["rows"].empty());
    EXPECT_EQ(beyond["complete"], true);

    // A last line without its newline is still a row.
    StoredFile open_end = rows(95, false);
    // This file has the same id and digest as the first one, so a reused reader would look up row
    // offsets recorded for the other bytes.
    ReplayReader other;
    const Json tail = other.read(open_end.range(), open_end.view(), 90);
    ASSERT_EQ(tail["rows"].size(), 5u);
    EXPECT_EQ(tail["rows"][4]["index"], 94);
    EXPECT_EQ(tail["complete"], true);
}

TEST(ReplayReader, OlderRowsAreServedWithTheFieldsTheyHave) {
    StoredFile file;
    file.bytes = R"({"index": 0, "time_s": 0.0, "detected": false})" "\n" R"({"time_s": 0.04, "points": []})" "\n";
    ReplayReader reader;
    const Json page = reader.read(file.range(), file.view(), 0);
    // Fields missing from a row stay missing; no null or default is filled in.
    EXPECT_EQ(page["rows"], Json::parse(R"([{"index": 0, "time_s": 0.0, "detected": false},
                                            {"time_s": 0.04, "points": []}])"));
}

TEST(ReplayReader, LaterPagesStartAtTheRememberedRows) {
    StoredFile file = rows(1000);
    ReplayReader reader;
    reader.read(file.range(), file.view(), 0);
    const auto after_first = reader.marks(FILE_ID, std::string(64, 'a'));
    // Serving rows 0 to 89 marks row 0 and the start of the following page, row 90.
    ASSERT_EQ(after_first.size(), 2u);
    const std::int64_t row90 = after_first.at(90);
    // A mark is the byte offset of the row's first character, so the text found there must be
    // exactly row 90.
    EXPECT_EQ(file.bytes.substr(static_cast<std::size_t>(row90), row(90).size()), row(90));

    // Clearing the log makes front() the first range of the next read.
    file.reads.clear();
    const Json page = reader.read(file.range(), file.view(), 900);
    EXPECT_EQ(page["rows"][0]["index"], 900);
    ASSERT_FALSE(file.reads.empty());
    EXPECT_EQ(file.reads.front().first, row90);  // scanned from row 90
    const auto marks = reader.marks(FILE_ID, std::string(64, 'a'));
    // On the way from row 90 to the page 900 to 989, the scan marks each page start it passes, up
    // to 990 where the next page begins.
    for (std::int64_t r = 0; r <= 990; r += 90) EXPECT_TRUE(marks.count(r)) << r;

    file.reads.clear();
    reader.read(file.range(), file.view(), 900);
    EXPECT_EQ(file.reads.front().first, marks.at(900));  // straight to row 900
    // Another digest is another file with a map of its own.
    file.reads.clear();
    reader.read(file.range(), file.view(std::string(64, 'b')), 900);
    EXPECT_EQ(file.reads.front().first, 0);
}

TEST(ReplayReader, RemembersAtMostEightFiles) {
    StoredFile file = rows(100);
    ReplayReader reader;
    // Nine digests under one id make nine files, one over the limit, so the first is dropped and
    // 'b' to 'i' stay.
    for (char c = 'a'; c <= 'i'; ++c) reader.read(file.range(), file.view(std::string(64, c)), 0);
    EXPECT_TRUE(reader.marks(FILE_ID, std::string(64, 'a')).empty());
    EXPECT_FALSE(reader.marks(FILE_ID, std::string(64, 'b')).empty());
    EXPECT_FALSE(reader.marks(FILE_ID, std::string(64, 'i')).empty());
}

TEST(ReplayReader, RefusesBadStartsJobsAndLines) {
    StoredFile file = rows(10);
    ReplayReader reader;
    // The last page that can be asked for starts at 299,970 (300,000 is no multiple of 90).
    for (const Json& start : {Json(45), Json(-90), Json(300'090), Json(300'000), Json(true), Json(90.0), Json("90")}) {
        // 45 is no multiple of 90, -90 is negative and 300,090 is too high. The others have the
        // wrong JSON type: 90.0 is refused although it equals 90.
        EXPECT_EQ(refusal(reader, file, start), "回放帧范围不正确。") << start;
    }
    // 299,970 is 3,333 * 90, so it is accepted even though the file has ten rows.
    EXPECT_EQ(reader.read(file.range(), file.view(), 299'970)["rows"].size(), 0u);

    // Each altered view breaks one condition: state, operation, file name or declared size.
    Json running = file.view();
    running["state"] = "running";
    Json other = file.view();
    other["operation"] = "pitch";
    Json missing = file.view();
    missing["result_manifest"]["files"][0]["name"] = "preview.json";
    Json huge = file.view();
    huge["result_manifest"]["files"][0]["size_bytes"] = REPLAY_MAX_FILE_BYTES + 1;
    const std::pair<Json, std::string> jobs[] = {{running, "完整唇形结果尚不可用。"},
                                                 {other, "完整唇形结果尚不可用。"},
                                                 {missing, "完整逐帧记录不可用。"},
                                                 {huge, "完整逐帧记录不可用。"}};
    for (const auto& [view, text] : jobs) {
        try {
            reader.read(file.range(), view, 0);
            ADD_FAILURE() << "served " << view.dump();
        } catch (const FileAccessError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }

    const std::string long_line(REPLAY_MAX_LINE_BYTES + 1, 'x');
    const std::pair<std::string, std::string> bodies[] = {
        {row(0) + "\n\n" + row(1) + "\n", "逐帧记录格式不正确。"},           // an empty line
        {row(0) + "\n" + row(1) + "\n\n", "逐帧记录格式不正确。"},           // two newlines at the end
        {row(0) + "\n" + long_line + "\n" + row(1) + "\n", "逐帧记录格式不正确。"},  // ends within the buffer
        {row(0) + "\n" + std::string(2 * REPLAY_READ_BYTES, 'x') + "\n", "逐帧记录超过预算。"},  // still being read
    };
    for (const auto& [bytes, text] : bodies) {
        StoredFile bad;
        bad.bytes = bytes;
        // The bodies share one id and digest, so each needs a reader without marks from the one
        // before.
        ReplayReader fresh;
        EXPECT_EQ(refusal(fresh, bad, 0), text) << bytes.size();
    }

    // A short reply from the service.
    StoredFile shrunk = rows(10);
    // Taken before the cut, so the view still declares the full size while the last five bytes are
    // gone.
    const Json view = shrunk.view();
    shrunk.bytes.resize(shrunk.bytes.size() - 5);
    ReplayReader fresh;
    try {
        fresh.read(shrunk.range(), view, 0);
        ADD_FAILURE() << "served a short file";
    } catch (const FileAccessError& e) {
        EXPECT_EQ(std::string(e.what()), "逐帧结果读取不完整。");
    }
}

}  // namespace
}  // namespace zav_desktop
