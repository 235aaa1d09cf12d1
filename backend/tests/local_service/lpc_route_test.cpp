// The LPC spectrum as the desktop runs it: the runtime validated by the
// program's own command, a recording and its TextGrid copied into the local
// store, the job created on /api/v1/jobs/lpc/create and computed by the real
// worker in the bounded lpc child, its three files read back by ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/store.h"

namespace {

namespace fs = std::filesystem;
using local_service_test::detail;
using local_service_test::ScopedVariables;
using local_service_test::TOKEN;
using test_support::http_request;
using test_support::HttpReply;
using zav_worker::Json;

// Rate and length fix the numbers used below: 0.5 s at 16,000 Hz are 8000 samples, and the grid's
// end time of 0.5 must stay equal to SECONDS.
constexpr std::int64_t RATE = 16'000;
constexpr double SECONDS = 0.5;
// Families of Debian's font packages (the defaults name Windows fonts).
const Json FONT = {{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}};

// A steady vowel's 16-bit samples: harmonics of 120 Hz shaped by peaks at
// 700, 1200 and 2600 Hz.
std::vector<std::int16_t> vowel_pcm() {
    std::vector<double> x(static_cast<std::size_t>(SECONDS * RATE), 0.0);
    for (int k = 1; k * 120.0 < 4000.0; ++k) {
        const double f = k * 120.0;
        double gain = 0.05;
        // A harmonic counts most when it lies near a peak: 2640 Hz is 40 Hz from 2600 and gets 1 /
        // (1 + 0.111), or 0.9, from that term.
        for (double fm : {700.0, 1200.0, 2600.0}) gain += 1.0 / (1.0 + std::pow((f - fm) / 120.0, 2));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += gain / k * std::sin(2.0 * M_PI * f * i / RATE);
    }
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> pcm(x.size());
    // Scaling to a peak of 16000 keeps every sample well inside 16 bits. The integers are returned
    // because the first test later compares the exported audio with them.
    for (std::size_t i = 0; i < x.size(); ++i) pcm[i] = static_cast<std::int16_t>(std::lround(x[i] / peak * 16000.0));
    return pcm;
}

std::string wav_of(const std::vector<std::int16_t>& pcm) {
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    const auto bytes = zav_worker::io::encode_wav(AudioInput(SampleArray::mono(pcm), RATE));
    return std::string(bytes.begin(), bytes.end());
}

// A RIFF WAVE of 64-bit IEEE floats, one channel, written byte by byte.
std::string float64_wav(const std::vector<double>& x) {
    // Builds the expected export without the worker's own encoder, so an error in that encoder
    // cannot hide by appearing on both sides of the comparison.
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        // The lowest byte goes first, as RIFF requires: 16 is written as 10 00 00 00 in hex.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    };
    const auto data = static_cast<std::uint32_t>(x.size() * 8);
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36. With 2400 samples, that is 36 + 19,200 = 19,236.
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    // Format tag 3 means IEEE float; tag 1 would declare integer PCM.
    u16(3);
    u16(1);
    u32(RATE);
    u32(RATE * 8);
    u16(8);
    u16(64);
    out += "data";
    u32(data);
    for (double v : x) {
        char b[8];
        // The bytes are copied in the machine's own order, which matches the file format on a
        // little-endian host.
        std::memcpy(b, &v, 8);
        out.append(b, 8);
    }
    return out;
}

// A TextGrid in the short text form with one tier, "vowel", and three intervals. Only the middle
// one, from 0.1 to 0.25 s, has a label, and the first test selects exactly that span.
const std::string GRID = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n0\n0.5\n<exists>\n1\n"
                         "\"IntervalTier\"\n\"vowel\"\n0\n0.5\n3\n0\n0.1\n\"\"\n0.1\n0.25\n\"a\"\n0.25\n0.5\n\"\"\n";

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and spoil
    // the higher bits. The bytes 00 00 09 60 give 2400. The caller must make sure that four bytes
    // exist at `at`.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

class LpcRoute : public local_service_test::RunningLocalService {
protected:
    // The service is started anew for each test, so idempotency keys and stored inputs do not
    // carry over.
    void SetUp() override { start_validated_service(); }

    HttpReply get(const std::string& target) { return http_request(port_, "GET", target, guarded(false)); }
    HttpReply post(const std::string& target, const std::string& body, const std::string& type) {
        return http_request(port_, "POST", target, guarded(true, type), body);
    }
    Json stored(const std::string& bytes, const std::string& name, const std::string& role) {
        // The name goes into the query as it is, so callers must pass it already percent-encoded,
        // such as "vowel%20a.wav". The parsed reply is used unchanged as the job's `audio` or
        // `textgrid`.
        const auto reply = post("/api/v1/jobs/local-inputs?role=" + role + "&name=" + name, bytes,
                                "application/octet-stream");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }
    Json finished(const std::string& id) {
        Json view;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            view = Json::parse(get("/api/v1/jobs/" + id).body);
            if (view["state"] != "queued" && view["state"] != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // After 120 s the last view is returned even if the job is still running, so the caller
        // has to check its state.
        return view;
    }
    // A published file read back in ranges of 256 KiB.
    std::string result(const std::string& id) {
        constexpr std::size_t RANGE = 262'144;
        std::string out;
        for (;;) {
            const auto piece = get("/api/v1/jobs/local-results/" + id + "?offset=" + std::to_string(out.size()) +
                                   "&size=" + std::to_string(RANGE));
            EXPECT_EQ(piece.status, 200) << piece.body;
            // Leaving on an error keeps its body out of the result. EXPECT alone would let the
            // loop go on, and ASSERT cannot be used in a function that returns a value.
            if (piece.status != 200) return out;
            out += piece.body;
            if (piece.body.size() < RANGE) return out;
        }
    }

};

TEST_F(LpcRoute, ATextGridIntervalOfAVowelEndsWithTheThreeFiles) {
    const Json caps = Json::parse(get("/api/v1/capabilities").body);
    // Only membership is checked, so this test does not depend on the other operations or their
    // order.
    ASSERT_NE(std::find(caps["task_operations"].begin(), caps["task_operations"].end(), "lpc_analysis"),
              caps["task_operations"].end())
        << caps.dump();
    EXPECT_NE(std::find(caps["algorithms"].begin(), caps["algorithms"].end(), "M04"), caps["algorithms"].end());

    const std::vector<std::int16_t> pcm = vowel_pcm();
    const Json audio = stored(wav_of(pcm), "vowel%20a.wav", "audio");
    const Json grid = stored(GRID, "vowel%20a.TextGrid", "textgrid");
    const Json request{{"project_id", zav_worker::LOCAL_PROJECT},
                       {"idempotency_key", "lpc-route-1"},
                       {"audio", audio},
                       {"textgrid", grid},
                       {"config", {{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 16}, {"tier_name", "vowel"},
                                   {"font", FONT}}}};
    const auto created = post("/api/v1/jobs/lpc/create", request.dump(), "application/json");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    EXPECT_EQ(Json::parse(created.body)["operation"], "lpc_analysis");
    // The same key and request answer the same job.
    const auto again = post("/api/v1/jobs/lpc/create", request.dump(), "application/json");
    // A repeated request is answered with 201 as well, so only the equal id shows that no second
    // job was made.
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(Json::parse(again.body)["id"], id);

    const Json view = finished(id);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    const Json& manifest = view["result_manifest"];
    EXPECT_EQ(manifest["kind"], "managed_lpc_files");
    ASSERT_EQ(manifest["files"].size(), 3U);
    std::map<std::string, std::string> files;
    for (const Json& file : manifest["files"]) files[file["name"]] = result(file["id"]);
    // The map is keyed by name, so two files with the same name would leave fewer than three
    // entries.
    ASSERT_EQ(files.size(), 3U);

    const Json metadata = Json::parse(files["lpc.zav.json"]);
    // The name joins the recording's stem "vowel a", the interval's label "a" and the two times
    // with six decimals. The stored files keep fixed names, and the metadata maps them to these.
    const std::string base = "LPC_vowel a_a_0.100000-0.250000s";
    EXPECT_EQ(metadata["export_names"],
              (Json{{"lpc.zav.json", base + ".zav.json"},
                    {"lpc_SPECTRUM.png", base + "_SPECTRUM.png"},
                    {"lpc_AUDIO.wav", base + "_AUDIO.wav"}}));
    // The request never gives a label, so "a" can only have come from the grid.
    EXPECT_EQ(metadata["label"], "a");
    EXPECT_EQ(metadata["input_name"], "vowel a.wav");

    const std::string& png = files["lpc_SPECTRUM.png"];
    // Width and height are at bytes 16 and 20 of a PNG, after the 8-byte signature and the first
    // chunk's length and type, so at least 24 bytes must be there before they are read.
    ASSERT_GT(png.size(), 24U);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(big_endian(png, 16), 2400U);
    EXPECT_EQ(big_endian(png, 20), 1350U);

    // Frames 1600 to 3999, scaled as 16-bit PCM, as FLOAT64.
    std::vector<double> selected;
    // 0.1 s and 0.25 s at 16,000 Hz give frames 1600 and 4000, with the end left out: 2400
    // samples. Dividing by 32768 is exact in a double, so whole files can be compared.
    for (std::size_t i = 1600; i < 4000; ++i) selected.push_back(pcm[i] / 32768.0);
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two binary files of
    // about 19 KB.
    EXPECT_TRUE(files["lpc_AUDIO.wav"] == float64_wav(selected));
}

TEST_F(LpcRoute, AFailedJobKeepsItsCodeAndIsRetriedThroughTheLpcAdmission) {
    const Json audio = stored(wav_of(vowel_pcm()), "vowel.wav", "audio");
    // The selection ends past the recording's 0.5 s.
    const Json request{{"project_id", zav_worker::LOCAL_PROJECT},
                       {"idempotency_key", "lpc-route-2"},
                       {"audio", audio},
                       {"textgrid", nullptr},
                       {"config", {{"roi_start", 0.1}, {"roi_end", 0.75}, {"font", FONT}}}};
    const auto created = post("/api/v1/jobs/lpc/create", request.dump(), "application/json");
    // The job is accepted although its end of 0.75 s lies outside the recording. The range only
    // fails once the job runs, which gives this test a failed job to retry.
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    const Json failed = finished(id);
    ASSERT_EQ(failed["state"], "failed") << failed.dump();
    EXPECT_EQ(failed["error_code"], "lpc_invalid_roi");

    // The retry sends only a new idempotency key. Audio and settings have to come from the failed
    // job.
    const auto retried = post("/api/v1/jobs/" + id + "/retry", Json{{"idempotency_key", "lpc-route-3"}}.dump(),
                              "application/json");
    ASSERT_EQ(retried.status, 201) << retried.body;
    const Json view = Json::parse(retried.body);
    EXPECT_NE(view["id"], id);
    EXPECT_EQ(view["operation"], "lpc_analysis");
    EXPECT_EQ(view["retry_of"], id);
    // With the same settings the new job must fail with the same code, which shows that the old
    // selection was carried over.
    EXPECT_EQ(finished(view["id"])["error_code"], "lpc_invalid_roi");
}

TEST_F(LpcRoute, TheFontCheckAnswersForTheFiguresFamilies) {
    const auto reply = post("/api/v1/jobs/lpc/fonts", FONT.dump(), "application/json");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json answer = Json::parse(reply.body);
    EXPECT_EQ(answer["available"], true) << reply.body;
    ASSERT_EQ(answer["fonts"].size(), 3U);
    std::set<std::string> families;
    for (const Json& font : answer["fonts"]) families.insert(font.value("family", ""));
    // "Doulos SIL" is requested only for the `ipa` role, so finding it shows that this role was
    // checked with the family given.
    EXPECT_TRUE(families.contains("Doulos SIL")) << reply.body;
    // A settings object that is no font snapshot.
    const auto refused = post("/api/v1/jobs/lpc/fonts", R"({"zh": 5})", "application/json");
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(detail(refused), "invalid_request");
}

}  // namespace
