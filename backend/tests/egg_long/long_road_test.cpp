// The long road of the EGG child: a 150-second recording, past the whole-file
// limit, read block by block from disk. The same 24-bit samples in an RF64
// file and in a big-endian RIFX file give the same files, and the glottal
// closings the blocks find are those of one run of the core over the whole
// recording in memory. An inverse region of it is analysed from its own
// blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "phonetic_core/egg.h"
#include "phonetic_core/models/audio.h"
#include "support/egg_stereo.h"
#include "support/wav_layouts.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/egg_child.h"
#include "zav_worker/egg_recording.h"
#include "zav_worker/segmentation.h"

namespace {

namespace fs = std::filesystem;
namespace child = zav_worker::egg_child;
namespace egg = phonetic_core::egg;
using namespace wav_layouts;

constexpr std::int64_t RATE = 16000;
constexpr double SECONDS = 150.0;
constexpr double FULL_SCALE_24 = 8388607.0;

class LongRoad : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("egg-long-" + zav_worker::random_uuid());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const ByteVec& bytes) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // The child's bundle for the recording at `path`, read from disk.
    zav_worker::SegmentBundle analyse(const fs::path& path, const ByteVec& bytes, const child::Json& config) {
        const std::string sha =
            zav_worker::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const fs::path request = dir / (path.filename().string() + ".request");
        std::ofstream(request) << child::Json{{"config", config}, {"sha256", sha}, {"input_name", "long.wav"},
                                              {"source_path", path.string()}}.dump()
                               << "\n";
        return zav_worker::unpack_bundle(child::run_request(request), child::LONG_BUNDLE_BYTES);
    }
};

TEST_F(LongRoad, RF64AndRIFXGiveTheSameFilesAndTheWholeRecordingsClosings) {
    const egg_stereo::Recording r = egg_stereo::recording(SECONDS, RATE, 120.0, 0.02);
    const auto peak = [](const std::vector<double>& x) {
        double p = 0;
        for (double v : x) p = std::max(p, std::abs(v));
        return p;
    };
    const double pe = peak(r.egg), pa = peak(r.audio);
    std::vector<double> values;
    std::vector<float> floats;
    for (std::size_t i = 0; i < r.egg.size(); ++i) {
        values.push_back(std::round(r.egg[i] / pe * 0.8 * FULL_SCALE_24));
        values.push_back(std::round(r.audio[i] / pa * 0.8 * FULL_SCALE_24));
        floats.push_back(static_cast<float>(values[values.size() - 2]));
        floats.push_back(static_cast<float>(values.back()));
    }
    const WavLayout rf64{.kind = "RF64", .rate = RATE, .bits = 24, .ds64 = true, .data_length = 0xFFFFFFFFu};
    const WavLayout rifx{.kind = "RIFX", .rate = RATE, .bits = 24};
    const ByteVec rf64_bytes = wav(rf64, samples(rf64, values));
    const ByteVec rifx_bytes = wav(rifx, samples(rifx, values));
    ASSERT_NE(rf64_bytes, rifx_bytes);
    const fs::path rf64_path = write("long-rf64.wav", rf64_bytes);
    const fs::path rifx_path = write("long-rifx.wav", rifx_bytes);

    const child::Json config{{"mode", "batch"}, {"generate_images", true}};
    const zav_worker::SegmentBundle a = analyse(rf64_path, rf64_bytes, config);
    const zav_worker::SegmentBundle b = analyse(rifx_path, rifx_bytes, config);
    ASSERT_EQ(a.manifest()["files"].size(), 5u) << a.manifest().dump();
    ASSERT_EQ(b.manifest()["files"].size(), 5u) << b.manifest().dump();
    // The metadata differs only in the source's digest.
    auto meta = [](const zav_worker::SegmentBundle& bundle) {
        const ByteVec& text = bundle.payloads()[0];
        child::Json m = child::Json::parse(std::string(text.begin(), text.end()));
        m.erase("input_sha256");
        return m;
    };
    const child::Json ma = meta(a);
    EXPECT_EQ(ma["method_version"], "egg-bounded/2");
    EXPECT_EQ(ma["sample_count"], static_cast<std::int64_t>(SECONDS) * RATE);
    EXPECT_EQ(ma, meta(b));
    // Table and figures: byte for byte.
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(a.payloads()[i], b.payloads()[i]) << a.manifest()["files"][i]["name"];
    }

    // An inverse region of the long recording: its closings are found in
    // the region's blocks only, and its two WAVs hold the region.
    const zav_worker::SegmentBundle inverse =
        analyse(rf64_path, rf64_bytes, child::Json{{"mode", "inverse"}, {"roi_start", 70.0}, {"roi_end", 72.5}});
    ASSERT_EQ(inverse.manifest()["files"].size(), 3u) << inverse.manifest().dump();
    const ByteVec& inverse_text = inverse.payloads()[0];
    const child::Json inverse_meta = child::Json::parse(std::string(inverse_text.begin(), inverse_text.end()));
    EXPECT_EQ(inverse_meta["method_version"], "egg-bounded/2");
    EXPECT_EQ(inverse_meta["inverse"]["sample_count"], 40'000);
    EXPECT_NEAR(inverse_meta["inverse_view"]["gci_count"].get<double>(), 2.5 * 120.0, 10.0);
    EXPECT_EQ(inverse.payloads()[2].size(), 58u + 40'000u * 8u);

    // The closings the blocks find against one whole-recording run.
    const egg::EGGConfig core;
    zav_worker::egg_recording::Recording reader(rifx_path);
    ASSERT_TRUE(reader.is_long());
    const egg::EGGAnalysisResult bounded = egg::analyze_events(reader.result(core, false), core);
    const egg::EGGAnalysisResult whole = egg::analyze_events(
        egg::prepare(phonetic_core::models::SampleArray::interleaved(std::move(floats), 2), RATE, core), core);
    EXPECT_EQ(whole.method_version, "egg-legacy/1");
    ASSERT_GT(whole.gci_times.size(), 17'000u);
    ASSERT_EQ(bounded.gci_times.size(), whole.gci_times.size());
    EXPECT_EQ(bounded.gci_times, whole.gci_times);
}

}  // namespace
