// A compute node runs claims of the remote-node protocol end to end: the
// inputs downloaded in chunks through the coordinator, the real lpc or egg
// child of the built program (through a runtime profile), the bundle's
// files uploaded and sealed, the job completed. A child's refusal of the
// input and a transfer whose bytes differ from the claim are reported with
// the protocol's node codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "remote/remote_fixture.h"
#include "support/egg_stereo.h"
#include "support/runtime_profile.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/lpc_models.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/remote_node.h"

namespace {

using namespace remote_test;
namespace fs = std::filesystem;

const std::string AUDIO_ID = "22222222-2222-4222-8222-222222222222";
const std::string GRID_ID = "33333333-3333-4333-8333-333333333333";
constexpr std::int64_t RATE = 16'000;
const Json FONT = {{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}};
// A TextGrid in the short text form: one interval tier "vowel" over 0 to 0.5 s, with the label "a"
// from 0.1 to 0.25 s and empty intervals on both sides.
const std::string GRID = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n0\n0.5\n<exists>\n1\n"
                         "\"IntervalTier\"\n\"vowel\"\n0\n0.5\n3\n0\n0.1\n\"\"\n0.1\n0.25\n\"a\"\n0.25\n0.5\n\"\"\n";

// Half a second of a steady vowel, 16-bit: harmonics of 120 Hz with peaks
// at 700, 1200 and 2600 Hz.
std::vector<std::int16_t> vowel_pcm() {
    // RATE / 2 is 8000 samples, half a second at 16 kHz.
    std::vector<double> x(RATE / 2, 0.0);
    // The last harmonic is k = 33 at 3960 Hz, as 34 would give 4080; all of them stay well below
    // the 8000 Hz Nyquist limit.
    for (int k = 1; k * 120.0 < 4000.0; ++k) {
        const double f = k * 120.0;
        double gain = 0.05;
        // Each peak adds 1 at its centre and a half at 120 Hz from it, over a floor of 0.05.
        // Dividing by k below makes higher harmonics weaker, as in a voiced source.
        for (double fm : {700.0, 1200.0, 2600.0}) gain += 1.0 / (1.0 + std::pow((f - fm) / 120.0, 2));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += gain / k * std::sin(2.0 * M_PI * f * i / RATE);
    }
    // The tiny starting value keeps the division below defined even for an all-zero signal.
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> pcm(x.size());
    // The loudest sample becomes 16000 in size, about half of the 16-bit range, so the cast cannot
    // overflow.
    for (std::size_t i = 0; i < x.size(); ++i) pcm[i] = static_cast<std::int16_t>(std::lround(x[i] / peak * 16000.0));
    return pcm;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class RemoteNodeTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        if (HasFatalFailure()) return;
        // A random directory name keeps tests that run at the same time out of each other's files.
        work_ = fs::temp_directory_path() / ("zav-node-" + zav_worker::random_uuid());
        fs::create_directories(work_);
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a failed clean-up cannot stop the base
        // teardown from running.
        std::error_code ec;
        fs::remove_all(work_, ec);
        RemoteTest::TearDown();
    }

    // An enrolled job of `operation` over the inputs now in files_.
    std::string enrolled(const std::string& operation, const Json& analysis, const Json& input_refs) {
        // The input list is derived from the references, skipping null roles, so the two parts of
        // the snapshot cannot disagree.
        Json ids = Json::array();
        for (const auto& [role, ref] : input_refs.items()) {
            if (!ref.is_null()) ids.push_back(ref["asset_id"]);
        }
        JobSpec spec;
        spec.snapshot = Json{{"operation", operation},
                             {"core_version", "3.1.3"},
                             {"adapter_version", "a1"},
                             {"config", {{"inputs", ids}, {"analysis", analysis}, {"max_output_bytes", 80'000'000}}},
                             {"input_refs", input_refs}}
                            .dump();
        const std::string job = insert_job(spec);
        remote_->enroll_job(job, RUNTIME, 4'000'000'000, 80'000'000);
        return job;
    }

    // The bytes must be those stored in files_.content under the same id, because validate_inputs
    // hashes that content for itself.
    static Json ref(const std::string& id, const std::string& bytes) {
        return {{"asset_id", id}, {"sha256", zav_worker::sha256_hex(bytes)}};
    }

    // An LPC job of the vowel and its TextGrid with `config` as its settings.
    std::string lpc_job(const Json& config) {
        // Assigning replaces the inputs of an earlier job; since validate_inputs reports all
        // content, leftovers would be offered as inputs of this one.
        files_.content = {{AUDIO_ID, wav_}, {GRID_ID, GRID}};
        const Json analysis = zav_api::lpc_analysis_snapshot(zav_api::LpcTaskConfig().validate(config));
        return enrolled("lpc_analysis", analysis, {{"audio", ref(AUDIO_ID, wav_)}, {"textgrid", ref(GRID_ID, GRID)}});
    }

    // The node takes the next claim and runs it.
    zav_worker::NodeOutcome run_next(const std::string& token) {
        // Claims whatever the coordinator offers next, so a test should have just one claimable
        // job when it calls this.
        const auto claim = remote_->claim(token, zav_worker::random_uuid(), RUNTIME);
        if (!claim) {
            // ASSERT macros cannot be used in a function that returns a value, so the failure is
            // recorded by hand and an empty outcome returned for the caller's own checks.
            ADD_FAILURE() << "no claim";
            return {};
        }
        zav_worker::CoordinatorLink link(*remote_, token);
        return zav_worker::run_claim(link, *claim, work_);
    }

    // The uploaded files by name (the file port records them by upload id).
    std::map<std::string, std::string> uploaded(const Json& manifest) {
        // The manifest gives names and hashes but no upload ids, so the hash joins the two. Files
        // with identical bytes share one entry, which still gives each name its right content.
        std::map<std::string, std::string> by_sha;
        for (const auto& [id, bytes] : files_.uploads) by_sha[zav_worker::sha256_hex(bytes)] = bytes;
        std::map<std::string, std::string> out;
        for (const Json& file : manifest["files"]) out[file["name"]] = by_sha[file["sha256"]];
        return out;
    }

    test_support::RuntimeProfileFile profile_;
    // Has to be declared before wav_, whose initialiser reads it. Keeping the samples lets a test
    // compare the child's output with the exact input.
    const std::vector<std::int16_t> pcm_ = vowel_pcm();
    const std::string wav_ = text_of(zav_worker::io::encode_wav(phonetic_core::models::AudioInput(
        phonetic_core::models::SampleArray::mono(pcm_), RATE)));
    fs::path work_;
};

TEST_P(RemoteNodeTest, AnLpcClaimRunsTheLpcChildAndPublishesItsThreeFiles) {
    // The selection from 0.1 to 0.25 s is exactly the interval labelled "a" in GRID's "vowel"
    // tier, which is where the label and export name checked below come from.
    const std::string job = lpc_job({{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 16}, {"tier_name", "vowel"},
                                     {"font", FONT}});
    const std::string token = healthy_node().second;
    const zav_worker::NodeOutcome done = run_next(token);
    ASSERT_TRUE(done.completed) << done.code << ": " << done.detail;
    EXPECT_EQ(row(job).get<std::string>("state"), "succeeded");
    EXPECT_EQ(files_.sealed.size(), 3U);

    const Json& manifest = done.result_manifest;
    ASSERT_EQ(manifest["files"].size(), 3U);
    // Compared position by position, so the manifest has to keep the order of LPC_NAMES as well as
    // the names.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(manifest["files"][i]["name"], zav_api::LPC_NAMES[i]);
    auto files = uploaded(manifest);
    const Json metadata = Json::parse(files["lpc.zav.json"]);
    EXPECT_EQ(metadata["label"], "a");
    EXPECT_EQ(metadata["export_names"]["lpc_AUDIO.wav"], "LPC_audio_a_0.100000-0.250000s_AUDIO.wav");
    // The selection, frames 1600 to 3999, as 64-bit floats after a 44-byte
    // header, and a 2400 x 1350 figure.
    const std::string& wav = files["lpc_AUDIO.wav"];
    // At 16 kHz, 0.1 s is frame 1600 and 0.25 s is frame 4000, which is excluded: 2400 frames of 8
    // bytes plus the header make 19,244 bytes.
    ASSERT_EQ(wav.size(), 44U + 2400U * 8U);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < 2400; ++i) {
        double v;
        // Copied byte by byte because the samples begin at offset 44, which is not a multiple of
        // 8, so reading them through a double pointer could be misaligned.
        std::memcpy(&v, wav.data() + 44 + 8 * i, 8);
        // Dividing a 16-bit integer by 32768 is exact in a double, so equality without a tolerance
        // is right. Counting the differences gives one failure instead of up to 2400.
        differing += v != pcm_[1600 + i] / 32768.0;
    }
    EXPECT_EQ(differing, 0U);
    const std::string& png = files["lpc_SPECTRUM.png"];
    ASSERT_GT(png.size(), 24U);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // In a PNG the width is the big-endian number at bytes 16 to 19 and the height that at 20 to
    // 23. The low two bytes are enough here: 9 * 256 + 96 = 2400 and 5 * 256 + 70 = 1350.
    EXPECT_EQ(static_cast<unsigned char>(png[18]) * 256 + static_cast<unsigned char>(png[19]), 2400);
    EXPECT_EQ(static_cast<unsigned char>(png[22]) * 256 + static_cast<unsigned char>(png[23]), 1350);
}

TEST_P(RemoteNodeTest, AnEggClaimRunsTheEggChild) {
    const std::string wav = text_of(egg_stereo::wav(egg_stereo::recording(1.0, 16000)));
    files_.content = {{AUDIO_ID, wav}};
    const Json analysis = zav_api::EggTaskConfig().validate(Json{{"mode", "batch"}});
    // The reference is hashed from the same string that was put in files_, so the claim and the
    // snapshot describe the same recording.
    const std::string job = enrolled("egg_analysis", analysis, {{"audio", ref(AUDIO_ID, wav)}});
    const std::string token = healthy_node().second;
    const zav_worker::NodeOutcome done = run_next(token);
    ASSERT_TRUE(done.completed) << done.code << ": " << done.detail;
    EXPECT_EQ(row(job).get<std::string>("state"), "succeeded");

    std::vector<std::string> names;
    for (const Json& file : done.result_manifest["files"]) names.push_back(file["name"]);
    std::vector<std::string> expected;
    // The expected names follow from the validated analysis settings and not from a fixed list.
    // Both lists are sorted, so unlike the LPC test this one does not depend on the manifest's
    // order.
    for (auto name : zav_api::expected_names(analysis)) expected.emplace_back(name);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    const std::string csv = uploaded(done.result_manifest)["egg_DATA.csv"];
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "Time (s),CQ,SQ,F0_GCI (Hz),F0_Praat (Hz)");
    // More than 50 line ends show that the table has data rows beyond its header; the values
    // themselves are not checked.
    EXPECT_GT(std::count(csv.begin(), csv.end(), '\n'), 50);
}

TEST_P(RemoteNodeTest, RefusedInputsAndDamagedTransfersEndWithNodeCodes) {
    const std::string token = healthy_node().second;
    // A selection past the recording's end: the child refuses it.
    const std::string refused = lpc_job({{"roi_start", 0.4}, {"roi_end", 0.9}, {"order", 16}, {"font", FONT}});
    zav_worker::NodeOutcome done = run_next(token);
    EXPECT_FALSE(done.completed);
    EXPECT_EQ(done.code, "invalid_input") << done.detail;
    // The outcome's code is the protocol's general one, while the child's own reason is kept in
    // the detail.
    EXPECT_NE(done.detail.find("lpc_invalid_roi"), std::string::npos) << done.detail;
    EXPECT_EQ(row(refused).get<std::string>("state"), "failed");
    EXPECT_TRUE(files_.sealed.empty());

    // A transfer that flips one bit of the recording on its way.
    struct Garbling : zav_worker::CoordinatorLink {
        using CoordinatorLink::CoordinatorLink;
        // run_claim fetches inputs through the link, so overriding read damages the data between
        // coordinator and node, while the stored content and the claim's hash stay correct.
        std::string read(const std::string& attempt, std::int64_t generation, const std::string& asset,
                         std::int64_t offset, std::int64_t size) override {
            std::string data = CoordinatorLink::read(attempt, generation, asset, offset, size);
            // Only the first chunk of the recording is touched and its length is unchanged, so the
            // damage shows in the hash and not in the size.
            if (asset == AUDIO_ID && offset == 0) data[100] = static_cast<char>(data[100] ^ 1);
            return data;
        }
    };
    // This selection lies within the recording, so the damaged transfer is the only reason for the
    // run to fail.
    const std::string damaged = lpc_job({{"roi_start", 0.1}, {"roi_end", 0.2}, {"order", 16}, {"font", FONT}});
    // Claimed here and not through run_next, which would build an ordinary link. The refused job
    // has already failed, so the claim can only be the new one.
    const auto claim = remote_->claim(token, zav_worker::random_uuid(), RUNTIME);
    ASSERT_TRUE(claim.has_value());
    Garbling link(*remote_, token);
    done = zav_worker::run_claim(link, *claim, work_);
    EXPECT_FALSE(done.completed);
    EXPECT_EQ(done.code, "network_error") << done.detail;
    EXPECT_TRUE(files_.sealed.empty());
    // A network error is retried: the job waits for its next attempt.
    EXPECT_EQ(row(damaged).get<std::string>("state"), "queued");
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteNodeTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         db_test::backend_name);

}  // namespace
