// The phonation child and the executor's reading of its bundle: the request
// file's budgets and digests, analyze and generate over a snapshot, edited
// snapshots, WAV decoding, and the 32-bit prepared bundle's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/models/audio.h"
#include "support/glottal_voice.h"
#include "zav_contracts/m07_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/m07_child.h"
#include "zav_worker/m07_executor.h"
#include "zav_worker/m07_science.h"
#include "zav_worker/prepared_bundle32.h"

namespace {

namespace models = phonetic_core::models;
using OJson = nlohmann::ordered_json;
using zav_worker::BundleError;
using zav_worker::sha256_hex;
namespace child = zav_worker::m07_child;
namespace science = zav_worker::m07_science;
namespace executor = zav_worker::m07_executor;

// An opaque label: header_for puts it into the request and unpack compares it with the bundle's,
// so these tests need it only to be equal on both sides.
const std::string HASH = "0123456789abcdef";

// Three length bytes are read, low byte first, so a manifest may exceed 65,535 bytes: 0x10 0x00
// 0x01 gives 65,552. A manifest without an error entry yields an empty string.
std::string bundle_error(const std::string& bundle) {
    const std::size_t n = static_cast<unsigned char>(bundle[0]) | (static_cast<unsigned char>(bundle[1]) << 8) |
                          (static_cast<unsigned char>(bundle[2]) << 16);
    return nlohmann::json::parse(bundle.substr(4, n)).value("error", std::string());
}

// The sample count must be a multiple of the channel count. The limits are wide so that the
// encoder accepts files which decode_audio is then expected to refuse.
std::string wav_of(const std::vector<std::int16_t>& interleaved, std::size_t channels, std::int64_t rate) {
    const auto bytes = zav_worker::io::encode_wav(
        models::AudioInput(models::SampleArray::interleaved(interleaved, channels), rate),
        zav_worker::io::Limits({.samples = 100'000'000, .channels = 65'535}));
    return std::string(bytes.begin(), bytes.end());
}

// A steady tone at one pitch without jitter: 0.5 s voiced between two margins of 0.1 s, which
// gives the analysis a clear voiced region.
std::string vowel(double f0) {
    reaper_test::VoiceSettings s;
    s.lead_s = 0.1;
    s.trail_s = 0.1;
    s.voiced_s = 0.5;
    s.f0_start = s.f0_end = f0;
    s.jitter = 0.0;
    return wav_of(reaper_test::to_pcm16(reaper_test::make_voice(s).x), 1, 16000);
}

struct Pair {
    std::string source, target;
};

// Builds the header through the real request validation and the executor's own request_header.
// Digests and sizes come from the actual bytes, so the header is truthful until a test edits it. A
// null analysis leaves out the third asset.
OJson header_for(const OJson& request_fields, const Pair& pair, const std::string* analysis = nullptr) {
    auto ref = [](const std::string& bytes, const char* id) {
        return OJson{{"asset_id", id}, {"sha256", sha256_hex(bytes)}};
    };
    OJson request{{"project_id", "00000000-0000-4000-8000-000000000001"}, {"idempotency_key", "m07-child-key"}};
    request["source"] = ref(pair.source, "00000000-0000-4000-8000-00000000000a");
    request["target"] = ref(pair.target, "00000000-0000-4000-8000-00000000000b");
    // These fields are copied last, so a caller can also override the ids and references set
    // above.
    for (const auto& [key, value] : request_fields.items()) request[key] = value;
    OJson snapshot;
    snapshot["request"] = zav_api::M07Request().validate(request);
    OJson assets = OJson::array();
    auto asset = [&](const std::string& bytes, const char* role) {
        assets.push_back({{"id", "x"}, {"role", role}, {"sha256", sha256_hex(bytes)}, {"expires_at", nullptr},
                          {"size_bytes", bytes.size()}, {"name", "a.wav"}});
    };
    asset(pair.source, "source");
    asset(pair.target, "target");
    if (analysis != nullptr) asset(*analysis, "analysis");
    snapshot["input_assets"] = assets;
    return executor::request_header(snapshot, "00000000-0000-4000-8000-0000000000cc", HASH);
}

// The header is taken as it is and nothing is recomputed, which lets a test pair a false header
// with true bytes. The inputs must keep the order of the header's assets: source, target, then
// analysis.
std::string file_for(const OJson& header, const Pair& pair, const std::string* analysis = nullptr) {
    std::vector<std::string> inputs{pair.source, pair.target};
    if (analysis != nullptr) inputs.push_back(*analysis);
    return child::request_file(header, inputs);
}

const OJson GENERATE_FIELDS{{"action", "generate"},
                            {"analysis_job_id", "00000000-0000-4000-8000-0000000000dd"},
                            {"generation", {{"step_count", 3}}}};

}  // namespace

TEST(M07Child, RequestFileBudgetsAndDigests) {
    const Pair pair{vowel(110), vowel(160)};
    const OJson header = header_for({{"action", "analyze"}}, pair);
    const std::string good = file_for(header, pair);

    // The content is only blanks, so getting the budget code shows that the size is judged before
    // the content is parsed.
    EXPECT_EQ(bundle_error(child::answer(std::string(child::MAX_REQUEST_BYTES + 1, ' '))), "m07_input_budget");
    // The size has to be a positive integer by type: 12.0 and true would both pass if they were
    // merely converted to a number.
    for (const OJson& size : {OJson(0), OJson(12.0), OJson(true)}) {
        OJson changed = header;
        changed["inputs"][0]["size_bytes"] = size;
        EXPECT_EQ(bundle_error(child::answer(file_for(changed, pair))), "m07_input_budget") << size;
    }
    EXPECT_EQ(bundle_error(child::answer(good + "x")), "m07_invalid_bundle");
    OJson lying = header;
    // Only the second digest is false, so the check has to reach beyond the first input.
    lying["inputs"][1]["sha256"] = sha256_hex("other");
    EXPECT_EQ(bundle_error(child::answer(file_for(lying, pair))), "m07_input_changed");
    // A missing byte leaves the last input short and is reported as changed input, unlike the
    // surplus byte above, which breaks the layout.
    EXPECT_EQ(bundle_error(child::answer(good.substr(0, good.size() - 1))), "m07_input_changed");

    // A failing analysis: only the error, nothing after the manifest.
    const std::string silent = wav_of(std::vector<std::int16_t>(8000, 0), 1, 16000);
    const Pair quiet{silent, pair.target};
    const std::string failed = child::answer(file_for(header_for({{"action", "analyze"}}, quiet), quiet));
    EXPECT_EQ(bundle_error(failed), "m07_no_voiced_region");
    const std::size_t manifest = static_cast<unsigned char>(failed[0]) | (static_cast<unsigned char>(failed[1]) << 8);
    // Four length bytes plus the manifest account for the whole answer, so no file content
    // follows. Two length bytes are enough here because an error manifest is small.
    EXPECT_EQ(failed.size(), 4 + manifest);
}

TEST(M07Child, AnalyseThenGenerateAndTheBundleChecks) {
    const Pair pair{vowel(110), vowel(160)};
    const OJson header = header_for({{"action", "analyze"}}, pair);
    const std::string analysed = child::answer(file_for(header, pair));
    ASSERT_EQ(bundle_error(analysed), "");
    // The request is passed along because its action decides which files unpack expects.
    const auto files = executor::unpack(analysed, HASH, header["request"]);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].first, "analysis.m07.json");
    const std::string snapshot = files[0].second;

    // The executor's checks: another request's hash, another action's list, a stray byte.
    auto code_of = [](const std::function<void()>& body) {
        try {
            body();
        } catch (const BundleError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(code_of([&] { executor::unpack(analysed, "feedface", header["request"]); }), "m07_input_changed");
    EXPECT_EQ(code_of([&] { executor::unpack(analysed, HASH, header_for(GENERATE_FIELDS, pair)["request"]); }),
              "m07_incomplete_output");
    EXPECT_EQ(code_of([&] { executor::unpack(analysed + "x", HASH, header["request"]); }), "m07_invalid_bundle");

    // Generate over the snapshot: three steps, their concatenation, the table, the metadata.
    const OJson generate = header_for(GENERATE_FIELDS, pair, &snapshot);
    const std::string generated = child::answer(file_for(generate, pair, &snapshot));
    ASSERT_EQ(bundle_error(generated), "");
    const auto steps = executor::unpack(generated, HASH, generate["request"]);
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[0].first, "step01.wav");
    EXPECT_EQ(steps[3].first, "combined_steps.wav");
    // Each WAV has a 44-byte header, and the joined file keeps one header and three sample blocks.
    // Steps of 1,044 bytes would give 44 + 3 * 1,000 = 3,044 bytes, so the steps follow each other
    // without a gap.
    EXPECT_EQ(steps[3].second.size(), 44 + 3 * (steps[0].second.size() - 44));
    const OJson meta = OJson::parse(steps[5].second);
    // Six files but five listed outputs: the metadata comes last and cannot contain its own hash.
    EXPECT_EQ(meta["outputs"].size(), 5u);
    EXPECT_EQ(meta["outputs"][4]["sha256"], sha256_hex(steps[4].second));

    // Snapshots edited by hand.
    struct Case {
        const char* name;
        std::function<void(OJson&)> change;
        std::string code;
    };
    // A changed version or analysis setting makes the snapshot stale, while values that break its
    // own rules, such as a pulse one past end_sample or a fractional pulse, make it invalid.
    const std::vector<Case> cases{
        {"version", [](OJson& s) { s["schema_version"] = "m07-analysis/0"; }, "m07_analysis_stale"},
        {"settings", [](OJson& s) { s["analysis"]["voiced_margin_ms"] = 20.0; }, "m07_analysis_stale"},
        {"pulse", [](OJson& s) { s["source"]["pulses"].back() = s["source"]["end_sample"].get<int>() + 1; },
         "m07_invalid_snapshot"},
        {"pulse type", [](OJson& s) { s["source"]["pulses"][0] = 1.5; }, "m07_invalid_snapshot"},
        {"length", [](OJson& s) { s["target"]["signal"] = std::vector<double>(110251, 0.0); }, "m07_invalid_snapshot"},
        {"f0", [](OJson& s) { s["target"]["f0_hz"][3] = 1000.5; }, "m07_invalid_f0"},
        {"config", [](OJson& s) { s["source"]["config"]["extra"] = 1; }, "m07_invalid_snapshot"},
    };
    for (const Case& c : cases) {
        OJson edited = OJson::parse(snapshot);
        c.change(edited);
        const std::string text = edited.dump();
        // The header is rebuilt from the edited text so that digest and size match. Otherwise the
        // child would answer m07_input_changed and the snapshot's content would never be examined.
        const OJson h = header_for(GENERATE_FIELDS, pair, &text);
        EXPECT_EQ(bundle_error(child::answer(file_for(h, pair, &text))), c.code) << c.name;
    }
    std::string nan_text = snapshot;
    // NaN has to be spliced in as text, because the JSON library writes a non-finite number as
    // null. The 12 is the length of the search string, so the value lands first in the array.
    nan_text.replace(nan_text.find("\"residual\":[") + 12, 0, "NaN,");
    const OJson h = header_for(GENERATE_FIELDS, pair, &nan_text);
    EXPECT_EQ(bundle_error(child::answer(file_for(h, pair, &nan_text))), "m07_invalid_snapshot");
}

TEST(M07Child, WavDecoding) {
    // Stereo is averaged; 8-bit 128 is 0; 16-bit -32768 is -1.
    const auto [rate, mono] = science::decode_audio(wav_of({-32768, 0, 1000, 3000}, 2, 8000));
    EXPECT_EQ(rate, 8000);
    ASSERT_EQ(mono.size(), 2u);
    EXPECT_DOUBLE_EQ(mono[0], -0.5);
    EXPECT_DOUBLE_EQ(mono[1], 4000.0 / 32768.0 / 2.0);
    const auto eight = zav_worker::io::encode_wav(
        models::AudioInput(models::SampleArray::mono(std::vector<std::uint8_t>{128, 0}), 8000));
    const auto decoded = science::decode_audio(std::string(eight.begin(), eight.end())).second;
    EXPECT_EQ(decoded[0], 0.0);
    EXPECT_EQ(decoded[1], -1.0);

    auto code_of = [](const std::string& raw) {
        try {
            science::decode_audio(raw);
        } catch (const science::ScienceError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // 18 values over nine channels are just two frames, so the length cannot be the cause of the
    // refusal.
    EXPECT_EQ(code_of(wav_of(std::vector<std::int16_t>(18, 0), 9, 8000)), "m07_input_budget");
    EXPECT_EQ(code_of(wav_of(std::vector<std::int16_t>(10, 0), 1, 999)), "m07_input_budget");
    EXPECT_EQ(code_of(wav_of(std::vector<std::int16_t>(80001, 0), 1, 8000)), "m07_input_budget");  // 10.0001 s
    // Empty input is answered with the budget code and not as invalid audio.
    EXPECT_EQ(code_of(""), "m07_input_budget");
    std::string lying = wav_of(std::vector<std::int16_t>(100, 0), 1, 8000);
    // Bytes 40 to 43 hold the data size, low byte first. 100 samples take 200 bytes, and setting
    // the two low bytes to 0xff raises the claim to 65,535.
    lying[40] = static_cast<char>(0xff);  // the data chunk claims more than the file holds
    lying[41] = static_cast<char>(0xff);
    EXPECT_EQ(code_of(lying), "m07_invalid_audio");
    // The outer tags are right but no usable chunk follows, so recognising the tags alone is not
    // enough.
    EXPECT_EQ(code_of("RIFF....WAVEjunk"), "m07_invalid_audio");
}
