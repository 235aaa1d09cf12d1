// Chunked lip video uploads into the local file store: names and sizes,
// block order and bounds, the pending limit with staleness, finish and
// abort, and what recovery keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localfiles/local_fixture.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/m05_inputs.h"

namespace {

using namespace localfiles_test;
namespace m05 = zav_worker::m05_inputs;

class M05Inputs : public LocalFilesTest {
protected:
    Json record(const std::string& id) {
        return files().locked([&](Json& state) -> Json { return state["assets"][id]; });
    }
    static std::string encoded(const Bytes& bytes) { return zav_worker::io::base64_encode(bytes); }
    static Bytes pattern(std::size_t n, unsigned seed) {
        Bytes out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
        return out;
    }
    std::string begun(const std::string& name, std::int64_t size) {
        return m05::begin(files(), name, size)["id"].get<std::string>();
    }
};

TEST_F(M05Inputs, NamesAndSizesAreCheckedBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::int64_t size;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"clip.MP4", 1, true},           {"take.webm", 128'000'000, true}, {"a.Mkv", 10, true},
        {"clip.mpg", 10, false},         {"dir/clip.mp4", 10, false},      {"c:clip.mp4", 10, false},
        {"clip.mp4", 128'000'001, false}, {"clip.mp4", 0, false},           {"mp4", 10, false},
        // The name rule every other input shares: no controls, no format or
        // invisible characters, well-formed UTF-8, 1 to 220 characters.
        {"line\nfeed.mp4", 10, false},   {"carriage\rreturn.mp4", 10, false}, {"tab\t.mp4", 10, false},
        {"del\x7f.mp4", 10, false},      {"next\xc2\x85line.mp4", 10, false}, {"evil\xe2\x80\xaet.mp4", 10, false},
        {"zero\xe2\x80\x8bwidth.mp4", 10, false}, {"broken\xff.mp4", 10, false}, {".mp4", 10, false},
        {std::string(216, 'a') + ".mp4", 10, true}, {std::string(217, 'a') + ".mp4", 10, false},
        {"说话人 三.MOV", 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.size));
        const auto refusal = job_error([&] { m05::begin(files(), c.name, c.size); });
        if (c.accepted) {
            EXPECT_EQ(refusal.first, "(none)");
        } else {
            EXPECT_EQ(refusal, (std::pair<std::string, int>{"m05_invalid_video", 422}));
        }
    }
}

TEST_F(M05Inputs, BlocksArriveInOrderAndFinishGivesAReadyVideo) {
    const Bytes video = pattern(2 * m05::BLOCK_BYTES + 1000, 7);
    const std::string id = begun("talk.mov", static_cast<std::int64_t>(video.size()));
    EXPECT_EQ(record(id)["state"], "uploading");
    EXPECT_EQ(record(id)["role"], "video");
    EXPECT_EQ(record(id)["reserved_bytes"], video.size());

    const Bytes first(video.begin(), video.begin() + m05::BLOCK_BYTES);
    EXPECT_EQ(m05::block(files(), id, 0, encoded(first))["size"], m05::BLOCK_BYTES);
    EXPECT_EQ(record(id)["reserved_bytes"], video.size() - m05::BLOCK_BYTES);
    // The same block again, a block out of order, and one that would pass
    // the declared size: refused, nothing changes.
    EXPECT_EQ(job_error([&] { m05::block(files(), id, 0, encoded(first)); }),
              (std::pair<std::string, int>{"m05_upload_state", 409}));
    EXPECT_EQ(job_error([&] { m05::block(files(), id, 2 * m05::BLOCK_BYTES, encoded(first)); }).first,
              "m05_upload_state");
    const Bytes second(video.begin() + m05::BLOCK_BYTES, video.begin() + 2 * m05::BLOCK_BYTES);
    EXPECT_EQ(m05::block(files(), id, m05::BLOCK_BYTES, encoded(second))["size"], 2 * m05::BLOCK_BYTES);
    const Bytes too_long(1001, 1);
    EXPECT_EQ(job_error([&] { m05::block(files(), id, 2 * m05::BLOCK_BYTES, encoded(too_long)); }).first,
              "m05_upload_state");
    EXPECT_EQ(record(id)["size_bytes"], 2 * m05::BLOCK_BYTES);
    EXPECT_EQ(fs::file_size(files()._path(id)), 2 * m05::BLOCK_BYTES);

    // One byte short: not finished.
    const Bytes last_short(video.begin() + 2 * m05::BLOCK_BYTES, video.end() - 1);
    EXPECT_EQ(m05::block(files(), id, 2 * m05::BLOCK_BYTES, encoded(last_short))["size"], video.size() - 1);
    EXPECT_EQ(job_error([&] { m05::finish(files(), id); }), (std::pair<std::string, int>{"m05_upload_incomplete", 409}));
    m05::block(files(), id, static_cast<std::int64_t>(video.size() - 1), encoded(Bytes{video.back()}));
    const Json done = m05::finish(files(), id);
    EXPECT_EQ(done["asset_id"], id);
    EXPECT_EQ(done["sha256"], sha_of(video));
    EXPECT_EQ(record(id)["state"], "ready");
    EXPECT_EQ(record(id)["reserved_bytes"], 0);
    EXPECT_EQ(files().read_result("local", id, 0, 1'000'000), video);
    // A ready video can no longer be written, finished or aborted.
    EXPECT_EQ(job_error([&] { m05::block(files(), id, static_cast<std::int64_t>(video.size()), encoded(first)); }).first,
              "m05_upload_state");
    EXPECT_EQ(job_error([&] { m05::abort(files(), id); }).first, "m05_upload_state");
    EXPECT_EQ(job_error([&] { m05::finish(files(), id); }).first, "m05_upload_incomplete");
    // An unknown key.
    EXPECT_EQ(job_error([&] { m05::block(files(), zav_worker::random_uuid(), 0, encoded(first)); }),
              (std::pair<std::string, int>{"input_unavailable", 404}));
}

TEST_F(M05Inputs, BlockTextMustBeStrictBase64OfOneToAFullBlock) {
    const std::string id = begun("clip.mp4", 1'000'000);
    const std::vector<std::string> refused{
        encoded(Bytes(m05::BLOCK_BYTES + 1, 9)),  // 262,145 decoded bytes
        "",                                       // empty
        "AAA*",                                   // outside the alphabet
        "AAA",                                    // not padded
        "AAE=\n",                                 // white space
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.substr(0, 16));
        EXPECT_EQ(job_error([&] { m05::block(files(), id, 0, text); }),
                  (std::pair<std::string, int>{"m05_invalid_block", 422}));
    }
    EXPECT_EQ(record(id)["size_bytes"], 0);
    EXPECT_EQ(m05::block(files(), id, 0, encoded(Bytes(m05::BLOCK_BYTES, 9)))["size"], m05::BLOCK_BYTES);
}

TEST_F(M05Inputs, EightPendingUploadsUntilOneGoesStaleAndRecoveryRemovesTheIncomplete) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(begun("clip" + std::to_string(i) + ".mp4", 1000));
    EXPECT_EQ(job_error([&] { m05::begin(files(), "ninth.mp4", 1000); }),
              (std::pair<std::string, int>{"m05_pending_upload_limit", 409}));
    // One untouched for just over an hour: the next begin marks it incomplete.
    files().locked([&](Json& state) {
        state["assets"][ids[3]]["touched_at"] = m05::now_seconds() - m05::STALE_SECONDS - 1;
        files()._save(state);
    });
    const std::string ninth = begun("ninth.mp4", 1000);
    EXPECT_EQ(record(ids[3])["state"], "incomplete");
    EXPECT_EQ(record(ids[3])["reserved_bytes"], 0);
    EXPECT_EQ(record(ids[4])["state"], "uploading");
    EXPECT_EQ(job_error([&] { m05::block(files(), ids[3], 0, encoded(Bytes(10, 1))); }).first, "m05_upload_state");
    // Abort: an uploading one becomes incomplete, an incomplete one stays so.
    EXPECT_EQ(m05::abort(files(), ids[4])["aborted"], true);
    EXPECT_EQ(m05::abort(files(), ids[4])["aborted"], true);
    EXPECT_EQ(m05::abort(files(), ids[3])["aborted"], true);

    // A finished one survives recovery; the incomplete ones go, file and record.
    const Bytes small = pattern(1000, 3);
    m05::block(files(), ninth, 0, encoded(small));
    m05::finish(files(), ninth);
    const fs::path aborted_file = files()._path(ids[4]);
    ASSERT_TRUE(fs::exists(aborted_file));
    files().recover();
    EXPECT_FALSE(fs::exists(aborted_file));
    EXPECT_TRUE(record(ids[4]).is_null());
    EXPECT_TRUE(record(ids[3]).is_null());
    EXPECT_EQ(record(ninth)["state"], "ready");
    EXPECT_EQ(files().read_result("local", ninth, 0, 2000), small);
}

}  // namespace
