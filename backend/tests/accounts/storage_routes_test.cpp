// The storage and asset routes: uploads in blocks, byte-range downloads,
// verified-read previews, each scoped to the signed-in account.
#include <gtest/gtest.h>

#include <fstream>

#include "accounts/account_fixture.h"
#include "support/egg_stereo.h"
#include "support/runtime_profile.h"
#include "zav_api/storage_routes.h"
#include "zav_contracts/sha256.h"

namespace account_test {

const auto* runtime_profile = ::testing::AddGlobalTestEnvironment(new test_support::RuntimeProfileEnvironment);

namespace {

constexpr std::size_t BLOCK = 262'144;
const std::vector<std::string> BINARY{"Content-Type: application/octet-stream"};

std::string pattern_bytes(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return out;
}

class StorageRoutesTest : public AccountTest {
protected:
    std::string project(AccountClient& c) {
        return body_of(c.change("POST", "/api/v1/projects", R"({"name": "p"})"))["id"].get<std::string>();
    }
    nlohmann::json create(AccountClient& c, const std::string& project_id, const std::string& name, std::size_t size,
                          const std::string& key = "upload-key-0000001") {
        const nlohmann::json body{{"project_id", project_id}, {"name", name}, {"expected_bytes", size},
                                  {"idempotency_key", key}};
        const auto reply = c.change("POST", "/api/v1/uploads", body.dump());
        EXPECT_EQ(reply.status, 201) << reply.body;
        return body_of(reply);
    }
    HttpReply put_block(AccountClient& c, const std::string& id, std::size_t offset, const std::string& bytes,
                        std::vector<std::string> type = BINARY) {
        return c.change("PUT", "/api/v1/uploads/" + id + "/blocks?offset=" + std::to_string(offset), bytes, type);
    }
    // Uploads `bytes` in blocks and finalizes with their digest; the asset id.
    std::string upload(AccountClient& c, const std::string& project_id, const std::string& name,
                       const std::string& bytes, const std::string& key = "upload-key-0000001") {
        const std::string id = create(c, project_id, name, bytes.size(), key)["id"];
        for (std::size_t offset = 0; offset < bytes.size(); offset += BLOCK) {
            const auto reply = put_block(c, id, offset, bytes.substr(offset, BLOCK));
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
        const nlohmann::json finalize{{"sha256", zav_worker::sha256_hex(bytes)}};
        const auto done = c.change("POST", "/api/v1/uploads/" + id + "/finalize", finalize.dump());
        EXPECT_EQ(done.status, 200) << done.body;
        EXPECT_EQ(body_of(done)["state"], "ready");
        return id;
    }
};

TEST_F(StorageRoutesTest, UploadInBlocksAndDownloadRanges) {
    auto alice = signed_in();
    const std::string p = project(alice);
    const std::string bytes = pattern_bytes(BLOCK * 2 + 1000);
    const std::string id = create(alice, p, "take ä 1.wav", bytes.size())["id"];
    ASSERT_EQ(put_block(alice, id, 0, bytes.substr(0, BLOCK)).status, 200);
    // The last accepted block again: unchanged; other bytes there: a conflict.
    const auto again = put_block(alice, id, 0, bytes.substr(0, BLOCK));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(body_of(again)["size_bytes"], BLOCK);
    EXPECT_EQ(body_of(put_block(alice, id, 0, pattern_bytes(BLOCK + 1).substr(1)))["detail"], "chunk_conflict");
    // The exact binary type, and at most one block.
    const auto typed = put_block(alice, id, BLOCK, bytes.substr(BLOCK, BLOCK), {"Content-Type: text/plain"});
    EXPECT_EQ(typed.status, 415);
    EXPECT_EQ(body_of(typed)["detail"], "binary_chunk_required");
    const auto large = put_block(alice, id, BLOCK, std::string(BLOCK + 1, 'x'));
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(body_of(large)["detail"], "request_too_large");
    // Nothing of the refused blocks was kept: the next offset is still BLOCK.
    ASSERT_EQ(put_block(alice, id, BLOCK, bytes.substr(BLOCK, BLOCK)).status, 200);
    ASSERT_EQ(put_block(alice, id, 2 * BLOCK, bytes.substr(2 * BLOCK)).status, 200);
    const nlohmann::json finalize{{"sha256", zav_worker::sha256_hex(bytes)}};
    ASSERT_EQ(alice.change("POST", "/api/v1/uploads/" + id + "/finalize", finalize.dump()).status, 200);

    const std::string content = "/api/v1/assets/" + id + "/content";
    const auto whole = alice.get(content);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename*=UTF-8''take%20%C3%A4%201.wav");
    EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(whole.header("Cache-Control"), "no-store");

    struct Case {
        std::string range;
        std::size_t first;
        std::size_t last;  // inclusive
    };
    const std::size_t n = bytes.size();
    const Case ranges[] = {
        {"bytes=0-", 0, n - 1},
        {"bytes=100-299999", 100, 299'999},
        {"bytes=-10", n - 10, n - 1},
        {"bytes=" + std::to_string(n - 1) + "-", n - 1, n - 1},
        {"bytes=5-" + std::to_string(n * 2), 5, n - 1},
    };
    for (const auto& c : ranges) {
        const auto reply = alice.get(content, {"Range: " + c.range});
        ASSERT_EQ(reply.status, 206) << c.range;
        EXPECT_EQ(reply.body, bytes.substr(c.first, c.last - c.first + 1)) << c.range;
        EXPECT_EQ(reply.header("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(n));
    }
    for (const std::string& bad : std::vector<std::string>{"bytes=" + std::to_string(n) + "-", "bytes=0-1,5-6", "bytes=-0", "items=0-1"}) {
        const auto reply = alice.get(content, {"Range: " + bad});
        EXPECT_EQ(reply.status, 416) << bad;
        EXPECT_EQ(reply.body, "") << bad;
        EXPECT_EQ(reply.header("Content-Range"), "bytes */" + std::to_string(n)) << bad;
    }
    EXPECT_EQ(alice.get(content, {"Range: bytes=0-1", "Range: bytes=2-3"}).status, 416);
    EXPECT_EQ(body_of(alice.get(content + "?expected_account=" + bob_))["detail"], "account_changed");
    EXPECT_EQ(alice.get(content + "?expected_account=" + alice_).status, 200);

    // Another account finds nothing; an anonymous caller is not let in.
    auto bob = signed_in("bob");
    EXPECT_EQ(bob.get(content).status, 404);
    EXPECT_EQ(client().get(content).status, 401);
}

TEST_F(StorageRoutesTest, SmallAndEmptyAssets) {
    auto alice = signed_in();
    const std::string p = project(alice);
    const std::string four = upload(alice, p, "four.bin", "abcd", "upload-key-four0001");
    const std::string content = "/api/v1/assets/" + four + "/content";
    EXPECT_EQ(alice.get(content, {"Range: bytes=-10"}).body, "abcd");
    EXPECT_EQ(alice.get(content, {"Range: bytes=-10"}).status, 206);
    const auto past = alice.get(content, {"Range: bytes=4-"});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("Content-Range"), "bytes */4");

    const std::string empty = create(alice, p, "empty.bin", 0, "upload-key-empty001")["id"];
    ASSERT_EQ(alice.change("POST", "/api/v1/uploads/" + empty + "/finalize", "{}").status, 200);
    const auto none = alice.get("/api/v1/assets/" + empty + "/content");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(alice.get("/api/v1/assets/" + empty + "/content", {"Range: bytes=0-"}).status, 416);
}

TEST_F(StorageRoutesTest, DownloadsLookTheSessionUpOncePerBlock) {
    // The request's own session check stands for the first block; each
    // further block checks the session again.
    auto alice = signed_in();
    const std::string p = project(alice);
    const std::string small = upload(alice, p, "small.bin", "abcdefgh", "upload-key-small001");
    const std::string bytes = pattern_bytes(BLOCK * 2 + 10);
    const std::string large = upload(alice, p, "large.bin", bytes, "upload-key-large001");
    struct Case {
        std::string id;
        std::vector<std::string> headers;
        int status;
        std::size_t length;
        int lookups;
    };
    const Case cases[] = {
        {small, {}, 200, 8, 1},
        {large, {}, 200, bytes.size(), 3},
        {large, {"Range: bytes=10-20"}, 206, 11, 1},
        {large, {"Range: bytes=1-"}, 206, bytes.size() - 1, 3},
        {large, {"Range: bytes=" + std::to_string(BLOCK * 3) + "-"}, 416, 0, 1},
    };
    for (const auto& c : cases) {
        const int before = store_->sessions.load();
        const auto reply = alice.get("/api/v1/assets/" + c.id + "/content", c.headers);
        EXPECT_EQ(reply.status, c.status) << c.id;
        EXPECT_EQ(reply.body.size(), c.length) << c.id;
        EXPECT_EQ(store_->sessions.load() - before, c.lookups) << c.id << " " << c.length;
    }
}

TEST_F(StorageRoutesTest, ListUsageImpactDelete) {
    auto alice = signed_in();
    const std::string p = project(alice);
    const std::string a = upload(alice, p, "a.wav", pattern_bytes(10), "upload-key-aaaa0001");
    const std::string b = upload(alice, p, "b.wav", pattern_bytes(20), "upload-key-bbbb0001");
    const auto by_size = body_of(alice.get("/api/v1/assets?project_id=" + p + "&order=size"))["assets"];
    ASSERT_EQ(by_size.size(), 2u);
    EXPECT_EQ(by_size[0]["id"], b);
    EXPECT_EQ(alice.get("/api/v1/assets?project_id=" + p + "&order=name").status, 422);
    EXPECT_EQ(alice.get("/api/v1/assets").status, 422);
    const auto usage = body_of(alice.get("/api/v1/storage/usage"));
    EXPECT_EQ(usage["used_bytes"], 30);
    EXPECT_EQ(body_of(alice.get("/api/v1/assets/" + a + "/delete-impact"))["active_jobs"], nlohmann::json::array());
    const auto deleted = alice.change("DELETE", "/api/v1/assets/" + a);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(body_of(deleted)["state"], "deleted");
    EXPECT_EQ(body_of(alice.get("/api/v1/storage/usage"))["used_bytes"], 20);
    EXPECT_EQ(body_of(alice.get("/api/v1/assets/" + a + "/content"))["detail"], "asset_unavailable");
    // A change without the anti-forgery token is refused and changes nothing.
    auto forged = alice;
    forged.csrf = "x";
    EXPECT_EQ(forged.change("DELETE", "/api/v1/assets/" + b).status, 403);
    EXPECT_EQ(alice.get("/api/v1/assets/" + b + "/content").status, 200);
    // The upload's project must be the caller's own.
    auto bob = signed_in("bob");
    const nlohmann::json body{{"project_id", p}, {"name", "x.wav"}, {"idempotency_key", "upload-key-bob00001"}};
    EXPECT_GE(bob.change("POST", "/api/v1/uploads", body.dump()).status, 400);
}

TEST_F(StorageRoutesTest, TextGridPreviewReadsVerifiedBytes) {
    auto alice = signed_in();
    const std::string p = project(alice);
    const std::string grid =
        "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\nxmin = 0\nxmax = 1\ntiers? <exists>\nsize = 1\n"
        "item []:\n    item [1]:\n        class = \"IntervalTier\"\n        name = \"words\"\n        xmin = 0\n"
        "        xmax = 1\n        intervals: size = 2\n        intervals [1]:\n            xmin = 0\n"
        "            xmax = 0.4\n            text = \"ba\"\n        intervals [2]:\n            xmin = 0.4\n"
        "            xmax = 1\n            text = \"\"\n";
    // The same grid as UTF-16 little-endian with its byte-order mark.
    std::string utf16 = "\xFF\xFE";
    for (char ch : grid) {
        utf16.push_back(ch);
        utf16.push_back('\0');
    }
    const std::string plain = upload(alice, p, "words.TextGrid", grid, "upload-key-grid0001");
    const std::string wide = upload(alice, p, "words.textgrid", utf16, "upload-key-grid0002");
    const auto first_reply = alice.get("/api/v1/assets/" + plain + "/textgrid");
    ASSERT_EQ(first_reply.status, 200) << first_reply.body;
    const auto first = body_of(first_reply);
    const auto second = body_of(alice.get("/api/v1/assets/" + wide + "/textgrid"));
    ASSERT_EQ(first["tiers"].size(), 1u) << first;
    EXPECT_EQ(first["tiers"][0]["name"], "words");
    EXPECT_EQ(first["tiers"][0]["intervals"][0]["text"], "ba");
    EXPECT_EQ(first["tiers"], second["tiers"]);
    EXPECT_EQ(first["sha256"], zav_worker::sha256_hex(grid));

    const std::string other = upload(alice, p, "words.txt", grid, "upload-key-grid0003");
    EXPECT_EQ(body_of(alice.get("/api/v1/assets/" + other + "/textgrid"))["detail"], "unsupported_textgrid");
    const std::string broken = upload(alice, p, "broken.TextGrid", "not a grid", "upload-key-grid0004");
    EXPECT_EQ(body_of(alice.get("/api/v1/assets/" + broken + "/textgrid"))["detail"], "invalid_textgrid");

    // Bytes on disk that no longer match the recorded digest are refused.
    {
        std::fstream file(base_ / "root" / (plain + ".bin"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        file.put('X');
    }
    EXPECT_EQ(body_of(alice.get("/api/v1/assets/" + plain + "/textgrid"))["detail"], "asset_changed");
    EXPECT_EQ(body_of(alice.get("/api/v1/assets/" + plain + "/spectrogram?channel=0&start=0&end=1"))["detail"],
              "unsupported_preview_audio");
    EXPECT_EQ(body_of(alice.get("/api/v1/assets/" + plain + "/recording-preview"))["detail"],
              "recording_server_unavailable");
    EXPECT_EQ(body_of(alice.change("POST", "/api/v1/assets/" + plain + "/egg-preview"))["detail"],
              "egg_input_budget");  // not a .wav
    EXPECT_EQ(body_of(alice.change("DELETE", "/api/v1/assets/" + plain + "/egg-preview/whatever"))["closed"], true);
}

// The F0 continuum of a generated phonation continuum is drawn from the
// job's metadata document: each step's F0 between the source's and the
// target's; any other document or file is refused.
TEST_F(StorageRoutesTest, PhonationF0IsDrawnFromAGenerationDocument) {
    auto alice = signed_in();
    const std::string p = project(alice);
    // 50 ms of F0 per role (one value a millisecond) over 551 samples at
    // the continuum's rate of 11,025 Hz.
    const auto document = [](const nlohmann::json& action) {
        return nlohmann::json{{"action", action},
                              {"algorithm", "m07-v2-lpc-residual/1"},
                              {"generation", {{"step_count", 3}}},
                              {"sample_rate_hz", 11025},
                              {"source_f0", std::vector<double>(51, 120.0)},
                              {"target_f0", std::vector<double>(51, 180.0)},
                              {"source_bounds", {0, 550}},
                              {"target_bounds", {0, 550}},
                              {"source_samples", 551},
                              {"target_samples", 551},
                              {"reverse_direction", false},
                              {"continuum_type", 2},
                              {"alignment", "normalize"}};
    };
    const std::string generated = upload(alice, p, "m07.zav.json", document("generate").dump(), "upload-key-m07-0001");
    const auto reply = alice.get("/api/v1/assets/" + generated + "/phonation-f0");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto display = body_of(reply);
    EXPECT_EQ(display["kind"], "synthesis-control-f0");
    EXPECT_EQ(display["alignment"], "normalize");
    ASSERT_EQ(display["curves"].size(), 3u) << display;
    const double expected[] = {120.0, 150.0, 180.0};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& curve = display["curves"][i];
        EXPECT_EQ(curve["name"], "step0" + std::to_string(i + 1));
        EXPECT_DOUBLE_EQ(curve["axis"].back().get<double>(), 100.0);
        for (const auto& value : curve["values"]) EXPECT_NEAR(value.get<double>(), expected[i], 1e-9) << curve["name"];
    }

    const struct {
        std::string name, text, key, detail;
    } refused[] = {
        {"m07.zav.json", document("analyze").dump(), "upload-key-m07-0002", "m07_display_snapshot"},
        {"m07.zav.json", "{not json", "upload-key-m07-0003", "m07_display_snapshot"},
        {"notes.json", document("generate").dump(), "upload-key-m07-0004", "unsupported_phonation_document"},
    };
    for (const auto& row : refused) {
        const std::string id = upload(alice, p, row.name, row.text, row.key);
        const auto answer = alice.get("/api/v1/assets/" + id + "/phonation-f0");
        EXPECT_EQ(answer.status, 422) << row.key;
        EXPECT_EQ(body_of(answer)["detail"], row.detail) << row.key;
    }
}

TEST_F(StorageRoutesTest, EggPreviewSessionsBelongToOneAccountAndAsset) {
    auto alice = signed_in();
    auto bob = signed_in("bob");
    const auto wav_of = [](double f0) {
        const auto bytes = egg_stereo::wav(egg_stereo::recording(1.0, 16000, f0));
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string take = upload(alice, project(alice), "take.wav", wav_of(120.0), "upload-key-egg00001");
    const std::string theirs = upload(bob, project(bob), "other.wav", wav_of(140.0), "upload-key-egg00002");
    const std::string base = "/api/v1/assets/" + take + "/egg-preview";

    const auto opened = alice.change("POST", base);
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string session = body_of(opened)["session_id"];
    EXPECT_EQ(body_of(opened)["sha256"], zav_worker::sha256_hex(wav_of(120.0)));
    // Another account's open while this session lives: busy.
    const auto busy = bob.change("POST", "/api/v1/assets/" + theirs + "/egg-preview");
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(body_of(busy)["detail"], "preview_busy");

    const std::string config = R"({"mode": "preview", "roi_start": 0.25, "roi_end": 0.75})";
    const auto view = alice.change("POST", base + "/" + session + "?need_audio=true", config);
    ASSERT_EQ(view.status, 200) << view.body.substr(0, 300);
    EXPECT_TRUE(body_of(view)["audio_base64"].is_string());
    EXPECT_EQ(body_of(alice.change("POST", base + "/" + session + "?auto_db=yes", config))["detail"], "invalid_request");
    // Bob cannot reach Alice's session through his own asset.
    const auto foreign = bob.change("POST", "/api/v1/assets/" + theirs + "/egg-preview/" + session, config);
    EXPECT_EQ(foreign.status, 410);
    EXPECT_EQ(body_of(foreign)["detail"], "egg_preview_expired");

    EXPECT_EQ(body_of(alice.change("DELETE", base + "/" + session))["closed"], true);
    EXPECT_EQ(bob.change("POST", "/api/v1/assets/" + theirs + "/egg-preview").status, 200);

    // Stored bytes that no longer match the recorded digest.
    {
        std::fstream file(base_ / "root" / (take + ".bin"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file.put('X');
    }
    EXPECT_EQ(body_of(alice.change("POST", base))["detail"], "asset_changed");
}

TEST(AttachmentDisposition, PercentEncodesAllButUnreservedBytes) {
    EXPECT_EQ(zav_api::attachment_disposition("a-b_c.d~e"), "attachment; filename*=UTF-8''a-b_c.d~e");
    EXPECT_EQ(zav_api::attachment_disposition("x y\"/;.wav"), "attachment; filename*=UTF-8''x%20y%22%2F%3B.wav");
    EXPECT_EQ(zav_api::attachment_disposition("\xE9\x9F\xB3"), "attachment; filename*=UTF-8''%E9%9F%B3");
}

}  // namespace
}  // namespace account_test
