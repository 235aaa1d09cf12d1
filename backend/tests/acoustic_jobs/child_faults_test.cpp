// What the worker does with a child that misbehaves, and the analysis
// budget: refused at admission from the WAV header, and the same code when
// the child itself runs out of cells.
#include <sys/stat.h>

#include "acoustic_jobs/job_fixture.h"
#include "zav_worker/analysis_budget.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/segmentation.h"
#include "zav_worker/science_child.h"

namespace acoustic_jobs_test {
namespace {

// A stand-in interpreter: it answers every child run as its "mode" file says.
constexpr const char* FAKE_CHILD = R"SH(#!/bin/sh
here=$(dirname "$0")
case "$(cat "$here/mode")" in
  garbage) printf 'this is no bundle' ;;
  abort) kill -ABRT $$ ;;
  foreign) exec python3 "$here/foreign.py" ;;
esac
)SH";

// A well-formed analysis bundle for an audio digest nobody submitted.
constexpr const char* FOREIGN_BUNDLE = R"PY(import hashlib, json, struct, sys
payloads = [(b"xlsx bytes", "result.xlsx", "xlsx"), (b"sqlite bytes", "result.zav.sqlite", "sqlite"),
            (b"{}", "result.zav.json", "json")]
manifest = {"kind": "prepared_analysis",
            "files": [{"name": n, "format": f, "size_bytes": len(b), "sha256": hashlib.sha256(b).hexdigest()}
                      for b, n, f in payloads],
            "audio_sha256": "0" * 64}
text = json.dumps(manifest, separators=(",", ":")).encode()
out = sys.stdout.buffer
out.write(struct.pack("<Q", len(text)) + text)
for b, _, _ in payloads:
    out.write(b)
)PY";

TEST_F(AcousticJobs, AChildThatAbortsOrAnswersGarbageOrAForeignBundlePublishesNothing) {
    const fs::path fake = dir_.path() / "fake-child";
    std::ofstream(fake) << FAKE_CHILD;
    std::ofstream(dir_.path() / "foreign.py") << FOREIGN_BUNDLE;
    ::chmod(fake.c_str(), 0700);
    write_profile(fake);
    start_worker();
    const Json audio = import(vowel_wav(0.5, 16000), "vowel.wav", "audio");
    int n = 0;
    for (const char* mode : {"garbage", "abort", "foreign"}) {
        std::ofstream(dir_.path() / "mode") << mode;
        const Json view = wait(submit_analysis(audio, "child-fault-" + std::to_string(++n)));
        EXPECT_EQ(view["state"], "failed") << mode;
        EXPECT_EQ(view["error_code"], "execution_failed") << mode;
        EXPECT_TRUE(view["result_manifest"].is_null()) << mode;
    }
}

TEST_F(AcousticJobs, ARecordingTooLongForTheTableIsRefusedAtAdmission) {
    const Json long_audio = import(vowel_wav(14.0, 16000), "long.wav", "audio");
    try {
        submit_analysis(long_audio, "too-long");
        ADD_FAILURE() << "admitted";
    } catch (const zav_worker::CodedError& e) {
        EXPECT_EQ(e.code(), "analysis_output_limit");
        EXPECT_NE(std::string(e.what()).find("extended analysis"), std::string::npos);
    }
    // The same recording goes to the extended analysis, and one of 12 s still fits.
    const Json fits = import(vowel_wav(12.0, 44100), "twelve.wav", "audio");
    EXPECT_NO_THROW(submit_analysis(fits, "twelve-seconds"));
}

// The request file of the analysis child for one audio input, in `dir`.
fs::path analysis_request(const fs::path& dir, const Bytes& audio, const std::string& key) {
    const fs::path slot = dir / "native-scratch.wav";
    std::ofstream(slot).close();
    const std::string sha = zav_worker::digest(audio);
    Json header{{"request",
                 {{"project_id", zav_worker::LOCAL_PROJECT},
                  {"idempotency_key", key},
                  {"inputs", {{"audio", {{"asset_id", "11111111-2222-4333-8444-555555555555"}, {"sha256", sha}}}}},
                  {"config", Json::object()}}},
                {"inputs", Json::array({Json{{"id", "11111111-2222-4333-8444-555555555555"},
                                             {"role", "audio"},
                                             {"sha256", sha},
                                             {"expires_at", nullptr},
                                             {"size_bytes", audio.size()},
                                             {"name", "long.wav"}}})},
                {"native_scratch", slot.string()},
                {"reaper_binary", ""}};
    const fs::path request = dir / "request.json";
    std::ofstream out(request, std::ios::binary);
    out << header.dump() << "\n";
    out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
    return request;
}

TEST(AnalysisChild, ItsOwnCellBudgetFailsWithTheOutputLimitCode) {
    db_test::TempDir dir;
    const Bytes bundle =
        zav_worker::run_analysis_request(analysis_request(dir.path(), vowel_wav(14.0, 16000), "child-budget-1"));
    EXPECT_EQ(bundle, zav_worker::error_record("analysis_output_limit"));
}

// A recording of digital silence is analysed, not failed: its frames come
// back without F0 (REAPER's own tracker finds no voicing in it).
TEST(AnalysisChild, DigitalSilenceGivesAResultBundle) {
    db_test::TempDir dir;
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    const Bytes silence =
        zav_worker::io::encode_wav(AudioInput(SampleArray::mono(std::vector<std::int16_t>(32000, 0)), 16000));
    const Bytes bundle = zav_worker::run_analysis_request(analysis_request(dir.path(), silence, "silence-1"));
    ASSERT_GT(bundle.size(), 8u);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | bundle[static_cast<std::size_t>(i)];
    ASSERT_LE(length + 8, bundle.size());
    const Json manifest = Json::parse(bundle.begin() + 8, bundle.begin() + 8 + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(manifest.value("kind", ""), "prepared_analysis") << manifest.dump();
    EXPECT_EQ(manifest["files"].size(), 3u);
}

}  // namespace
}  // namespace acoustic_jobs_test
