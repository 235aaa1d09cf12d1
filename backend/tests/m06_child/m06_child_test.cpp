// The Klatt synthesis child and the executor's reading of its bundle: the
// outputs of each action, the admission budget, the refusals it codes, and
// the 32-bit prepared bundle's checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/m06_child.h"
#include "zav_worker/m06_executor.h"
#include "zav_worker/prepared_bundle32.h"

namespace {

namespace klatt = phonetic_core::synthesis::klatt;
namespace models = phonetic_core::models;
using zav_worker::BundleError;
using zav_worker::BundleFiles;
using zav_worker::sha256_hex;
namespace child = zav_worker::m06_child;

// The error code of a bundle, or "" for a success bundle.
std::string bundle_error(const std::string& bundle) {
    // The manifest length is little-endian and the JSON starts at byte 4: bytes 0x2C 0x01 give
    // 300. Only the low two length bytes are read, so this holds for manifests under 65,536 bytes,
    // and the bundle must have at least four bytes.
    const std::size_t n = static_cast<unsigned char>(bundle[0]) | (static_cast<unsigned char>(bundle[1]) << 8);
    const auto manifest = nlohmann::json::parse(bundle.substr(4, n));
    return manifest.value("error", std::string());
}

// The default seed of 7 is the one the synthesis test looks for in the metadata. The audio stays
// empty for actions that take no recording.
std::string request(const klatt::Json& config, const std::string& action, const std::string& audio = "",
                    std::uint32_t seed = 7) {
    return child::request_file(klatt::export_parameters(config), action, seed, audio);
}

// The audio passed here must be the same bytes that went into the request, because unpack compares
// its digest with the one in the bundle. A failure bundle makes unpack throw BundleError, so this
// helper suits only requests expected to succeed.
BundleFiles run(const std::string& req, const std::string& audio, const std::string& action) {
    return zav_worker::m06_executor::unpack(child::answer(req), sha256_hex(audio), action);
}

// Each sample is scaled by 20000, cut toward zero and repeated for every channel: 0.5 with two
// channels becomes 10000, 10000. Values must stay within about 1.63 either way, or the product no
// longer fits 16 bits.
std::string wav16(const std::vector<double>& x, int rate, int channels = 1) {
    std::vector<std::int16_t> pcm;
    for (double v : x)
        for (int c = 0; c < channels; ++c) pcm.push_back(static_cast<std::int16_t>(v * 20000));
    const models::AudioInput input(channels == 1 ? models::SampleArray::mono(pcm)
                                                 : models::SampleArray::interleaved(pcm, channels),
                                   rate);
    // The channel limit is set to 16 so that the nine-channel file can be written at all; its
    // refusal then has to come from the child.
    const auto bytes = zav_worker::io::encode_wav(input, zav_worker::io::Limits({.channels = 16}));
    return std::string(bytes.begin(), bytes.end());
}

TEST(M06Child, SynthesizeWritesTheWaveTheMetadataAndTheParameters) {
    const auto files = run(request(klatt::defaults(), "synthesize"), "", "synthesize");
    ASSERT_EQ(files.size(), 3u);
    const auto& wav = files[0].second;
    const auto audio = zav_worker::io::decode_wav(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
    // 32,000 frames at 16,000 Hz mean that the default configuration lasts 2 s.
    EXPECT_EQ(audio.frames(), 32000u);
    EXPECT_EQ(audio.sample_rate_hz(), 16000);
    EXPECT_EQ(audio.samples().type(), models::SampleType::int16);
    const auto metadata = nlohmann::ordered_json::parse(files[1].second);
    EXPECT_EQ(metadata["sample_count"], 32000);
    EXPECT_EQ(metadata["seed"], 7);
    EXPECT_EQ(metadata["diagnostics"]["computation_revision"], "klatt/2");
    EXPECT_LE(metadata["diagnostics"]["output_gain"].get<double>(), 1.0);
    EXPECT_EQ(metadata["curve_time_axis"], "linspace(0,duration,N)");
    // Searching the raw text pins the key order and the spacing, which a comparison of parsed
    // values would let slip.
    EXPECT_NE(files[1].second.find("\"schema_version\": \"m06/1\", \"action\": \"synthesize\""), std::string::npos);
    for (const char* w : {"5", "10", "20", "40"}) {
        const auto& r = metadata["spectrograms"][w];
        EXPECT_LE(r["width"].get<int>(), 1000) << w;
        EXPECT_LE(r["height"].get<int>(), 256) << w;
        EXPECT_GT(r["width"].get<int>(), 10) << w;
        EXPECT_LE(r["fmax"].get<double>(), 5500.0) << w;
    }
    // The parameter file re-imports to the same configuration, and so does the metadata.
    EXPECT_EQ(klatt::import_parameters(files[2].second), klatt::validate(klatt::defaults()));
    EXPECT_EQ(klatt::import_parameters(files[1].second), klatt::validate(klatt::defaults()));
    // Same seed, same bytes; another seed, other audio when noise is on.
    klatt::Json noisy = klatt::defaults();
    noisy["curves"]["AH"]["override"] = 40.0;
    // Only entry 0, the wave, is compared. The metadata records the seed, so comparing whole
    // bundles would show a difference between seeds even if the audio were the same.
    EXPECT_EQ(run(request(noisy, "synthesize", "", 1), "", "synthesize")[0],
              run(request(noisy, "synthesize", "", 1), "", "synthesize")[0]);
    EXPECT_NE(run(request(noisy, "synthesize", "", 1), "", "synthesize")[0],
              run(request(noisy, "synthesize", "", 2), "", "synthesize")[0]);
}

TEST(M06Child, GenerateWritesExactlyTwoFiles) {
    klatt::Json config = klatt::defaults();
    config["duration"] = 1.0;
    config["sequence"] = "a i";
    config["smooth"] = 1;
    // Point 1 of each curve is the end point, so its time has to move with the shortened duration.
    for (auto& [name, curve] : config["curves"].items()) curve["points"][1][0] = 1.0;
    const auto files = run(request(config, "generate"), "", "generate");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].first, "m06.zav.json");
    EXPECT_EQ(files[1].first, "parameters.csv");
    const auto metadata = nlohmann::ordered_json::parse(files[0].second);
    // This action makes no audio, so there is nothing to draw or to measure, and both entries are
    // present but empty.
    EXPECT_TRUE(metadata["spectrograms"].empty());
    EXPECT_TRUE(metadata["diagnostics"].empty());
    const klatt::Json back = klatt::import_parameters(files[1].second);
    // One second in steps of 0.01 s, both ends included, gives 101 points. Index 34 lies at 0.34 s
    // and still has the F1 of the first vowel; index 66 lies at 0.66 s and already has that of the
    // second.
    EXPECT_EQ(back["curves"]["F1"]["points"].size(), 101u);
    EXPECT_EQ(back["curves"]["F1"]["points"][34][1], 730.0);
    EXPECT_EQ(back["curves"]["F1"]["points"][66][1], 270.0);
    EXPECT_EQ(back["silence"].size(), 1u);
}

TEST(M06Child, ExtractMeasuresARecording) {
    klatt::Json config = klatt::defaults();
    config["duration"] = 1.0;
    config["sequence"] = "a";
    for (auto& [name, curve] : config["curves"].items()) curve["points"][1][0] = 1.0;
    // A fixed seed makes the recording the same on each run, so the measured pitch below cannot
    // drift between runs.
    klatt::KlattRandom rng(1);
    const auto audio = klatt::synthesize(klatt::generate(config), rng);
    // Two identical channels exercise multi-channel input without changing the signal that is
    // measured.
    const std::string wav = wav16(audio, 16000, 2);
    const auto files = run(request(klatt::defaults(), "extract", wav), wav, "extract");
    ASSERT_EQ(files.size(), 2u);
    const auto metadata = nlohmann::ordered_json::parse(files[0].second);
    EXPECT_EQ(metadata["diagnostics"]["extraction_revision"], "m06-extract/2");
    EXPECT_EQ(metadata["curve_time_axis"], "arange(N)*0.01; final value held to duration");
    EXPECT_EQ(metadata["source_ids"].size(), 3u);
    EXPECT_EQ(metadata["spectrograms"].size(), 4u);
    const klatt::Json back = klatt::import_parameters(files[1].second);
    // The request carries the default 2 s configuration, so 101 points at 0.01 s show that the
    // length follows the 1 s recording instead.
    EXPECT_EQ(back["curves"]["F0"]["points"].size(), 101u);
    // Index 50 is the middle of the recording, away from its edges. The value is measured from the
    // audio, not copied from the configuration, hence the tolerance of 3 Hz.
    EXPECT_NEAR(back["curves"]["F0"]["points"][50][1].get<double>(), 120.0, 3.0);
}

TEST(M06Child, CodedRefusals) {
    klatt::Json long_one = klatt::defaults();
    long_one["duration"] = 10.0;
    // 10 s at 48,001 Hz makes 480,010 samples, just over the 480,000 that are admitted.
    long_one["sample_rate"] = 48001;
    // The copy is taken before the curves are stretched, so the loop below has to treat both
    // configurations.
    klatt::Json ten = long_one;
    ten["sample_rate"] = 48000;
    ten["sequence"] = "a";
    for (auto* c : {&long_one, &ten})
        for (auto& [name, curve] : (*c)["curves"].items()) curve["points"][1][0] = 10.0;
    klatt::Json bad_ipa = klatt::defaults();
    bad_ipa["sequence"] = "+a";
    std::vector<double> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3 * std::sin(0.05 * i);
    const std::string nine = wav16(tone, 16000, 9);
    const std::string good = wav16(tone, 16000);
    // Dropping 100 bytes removes 50 samples while the WAV header still states the full length. The
    // request is built from the cut bytes, so the mismatch lies inside the WAV and not in the
    // request's digest.
    const std::string truncated = good.substr(0, good.size() - 100);
    struct Case {
        const char* name;
        std::string req, code;
    };
    // The digest case adds a byte after the request has been built, whereas the other cases are
    // whole requests whose content is refused.
    const std::vector<Case> cases{
        {"48001 Hz", request(long_one, "synthesize"), "m06_admission_budget"},
        {"bad ipa", request(bad_ipa, "generate"), "m06_invalid_ipa"},
        {"digest", child::request_file(klatt::export_parameters(klatt::defaults()), "generate", 1, "") + "x",
         "m06_input_changed"},
        {"nine channels", request(klatt::defaults(), "extract", nine), "m06_input_budget"},
        {"truncated", request(klatt::defaults(), "extract", truncated), "m06_audio_decode_failed"},
        {"action", request(klatt::defaults(), "render"), "m06_invalid_action"},
        // The child reports every code of the configuration; the job records
        // only the catalogue's (this one ends the job as execution_failed).
        {"csv header", child::request_file("parameter,time,value,global\r\n", "generate", 1, ""), "m06_csv_header"},
        {"bad json", child::request_file("{\"schema_version\": ", "generate", 1, ""), "m06_execution_failed"},
        {"legacy", child::request_file("{\"schema_version\":\"m06/1\"}", "generate", 1, ""),
         "m06_legacy_parameters_need_revision"},
    };
    // The child reports a refusal as a bundle and does not throw, so each code is read from the
    // returned manifest.
    for (const auto& c : cases) EXPECT_EQ(bundle_error(child::answer(c.req)), c.code) << c.name;
    // 10 s at 48,000 Hz is admitted (exactly 480,000 samples).
    EXPECT_EQ(bundle_error(child::answer(request(ten, "generate"))), "");
    // Detail after the code is dropped, while an overlong code and free text both fall back to the
    // general failure code.
    EXPECT_EQ(child::public_code("m06_invalid_ipa:3:b"), "m06_invalid_ipa");
    EXPECT_EQ(child::public_code("m06_" + std::string(80, 'x')), "m06_execution_failed");
    EXPECT_EQ(child::public_code("Synthesis produced empty output"), "m06_execution_failed");
}

TEST(M06Bundle, ReaderChecks) {
    // The order of the entries matters, and so does the four-byte length of "wave", which the size
    // edit further down searches for.
    const BundleFiles files{{"synthesis.wav", "wave"}, {"m06.zav.json", "{}"}, {"parameters.csv", "csv"}};
    const std::string digest = sha256_hex("");
    const std::string good = zav_worker::write_prepared_bundle({"prepared_m06", "input_sha256", digest}, files,
                                                               zav_worker::M06_BUNDLE_CODES);
    EXPECT_EQ(zav_worker::m06_executor::unpack(good, digest, "synthesize"), files);
    // Returns the refusal's code, or an empty string if the bundle is accepted. An empty sha
    // selects the matching digest, so callers name one only to test a mismatch.
    auto code = [&](const std::string& raw, const std::string& action = "synthesize", const std::string& sha = "") {
        try {
            zav_worker::m06_executor::unpack(raw, sha.empty() ? digest : sha, action);
        } catch (const BundleError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // The same three files with the last two exchanged: a complete set in the wrong order still
    // counts as incomplete.
    const BundleFiles swapped{{"synthesis.wav", "wave"}, {"parameters.csv", "csv"}, {"m06.zav.json", "{}"}};
    EXPECT_EQ(code(zav_worker::write_prepared_bundle({"prepared_m06", "input_sha256", digest}, swapped,
                                                     zav_worker::M06_BUNDLE_CODES)),
              "m06_incomplete_output");
    // The bundle itself is sound, but generate expects two files and this one has three.
    EXPECT_EQ(code(good, "generate"), "m06_incomplete_output");
    EXPECT_EQ(code(good + "x"), "m06_invalid_bundle");
    // The missing byte comes off the end of the last file, so its content no longer matches its
    // recorded hash, while a surplus byte is refused as a malformed bundle.
    EXPECT_EQ(code(good.substr(0, good.size() - 1)), "m06_output_hash");
    EXPECT_EQ(code(good, "synthesize", std::string(64, '0')), "m06_input_changed");
    EXPECT_EQ(code("abc"), "m06_invalid_bundle");
    // The explicit length is needed because a string built from the bare literal would stop at the
    // first zero byte. The result is a bundle with a manifest length of zero.
    EXPECT_EQ(code(std::string("\0\0\0\0", 4)), "m06_invalid_bundle");
    EXPECT_EQ(code(zav_worker::failure_bundle("m06_reaper_failed")), "m06_reaper_failed");
    std::string bad_size = good;
    const auto at = bad_size.find("\"size\": 4");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same nine characters as the original, so the manifest length at the
    // front stays right and only the declared size is wrong.
    bad_size.replace(at, 9, "\"size\": 0");
    EXPECT_EQ(code(bad_size), "m06_invalid_bundle");
    // A bundle past the cap is replaced by the output-budget failure.
    const BundleFiles huge{{"m06.zav.json", std::string(24'000'000, 'x')}};
    EXPECT_EQ(bundle_error(zav_worker::write_prepared_bundle({"prepared_m06", "input_sha256", digest}, huge,
                                                             zav_worker::M06_BUNDLE_CODES)),
              "m06_output_budget");
}

}  // namespace
