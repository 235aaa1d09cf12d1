// The engine over the native libraries the build produces: start-up and
// catalogues, validation, glottis vectors, tube synthesis, determinism and
// the isolation of the analysis image, snapshots, and the refusals of
// library selection (symbolic link, hard link, mismatched pair, missing
// entry point, unknown speaker, failed speaker change).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/native_resources.h"

namespace {

namespace fs = std::filesystem;
using namespace phonetic_core::vocal_tract;
using nlohmann::json;

// The path comes from the build as a macro. PLATFORM is derived from it, so the two constants must
// keep this order: within one file, namespace-scope objects are initialised from top to bottom.
const fs::path RESOURCES = ZAV_VT_RESOURCES;
const fs::path PLATFORM = RESOURCES / "linux-x86_64";

// Turns the outcome of a call into one string, so that a single EXPECT_EQ checks both the kind of
// exception and its text. With E = std::invalid_argument, a std::runtime_error("VTL error 5")
// gives "wrong kind: VTL error 5", which cannot match the bare message. An exception derived from
// E counts as E.
template <typename E, typename F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong kind: ") + e.what();
    }
    return "no failure";
}

// A private copy of the resource folder that a test may break.
struct ResourceCopy {
    fs::path root;
    ResourceCopy() {
        // The seed and test name keep different tests apart, but two copies within one test get
        // the same path. Each copy must therefore be destroyed before the next is made, which is
        // why the tests put them in separate blocks. current_test_info() is null outside a running
        // test, so this can only be built inside one.
        root = fs::temp_directory_path() / ("zav-vt-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run may have left under the same name; copy_file would otherwise
        // throw on a file that already exists.
        fs::remove_all(root);
        fs::create_directories(root / "linux-x86_64");
        // Real copies rather than links: the engine refuses linked libraries, and a test that
        // edits or deletes a file here must not reach the build's own resources.
        for (const char* s : {"JD2.speaker", "M01.speaker", "W02.speaker"}) fs::copy_file(RESOURCES / s, root / s);
        for (const char* l : {"libVocalTractLabApi.so", "libVocalTractLabAnalysis.so", "libgeometry_p2.so"})
            fs::copy_file(PLATFORM / l, root / "linux-x86_64" / l);
    }
    ~ResourceCopy() { fs::remove_all(root); }
    fs::path lib(const char* name) const { return root / "linux-x86_64" / name; }
};

// One engine serves the whole suite, so its settings outlive each test. A test that changes the
// perturbation, the section count or the tongue root mode has to put it back before it ends, or
// the other tests start from the wrong state.
class EngineTest : public ::testing::Test {
protected:
    static inline Engine* engine = nullptr;
    static void SetUpTestSuite() { engine = new Engine("JD2", RESOURCES); }
    static void TearDownTestSuite() {
        delete engine;
        engine = nullptr;
    }

    // 0.3 s of a pose from a restart, in 960-sample blocks.
    static std::vector<double> render(const TubeRecord& t, const std::vector<double>& g) {
        // Held over the reset and all fifteen blocks, because the blocks continue one another and
        // another user of the tube in between would change the result.
        std::lock_guard l(engine->lock);
        engine->reset_tube(t, g);
        std::vector<double> out;
        // 15 × 960 = 14400 samples, which is 0.3 s at 48000 Hz.
        for (int k = 0; k < 15; ++k) {
            const auto b = engine->block_tube(t, g, 960);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
};

TEST_F(EngineTest, StartUpReadsTheCataloguesOfOurLibraries) {
    const Engine& e = *engine;
    EXPECT_EQ(e.sr, 48000);
    EXPECT_EQ(e.ntube, 40);
    // Fatal on failure, since the lookups below index vectors that run parallel to names.
    ASSERT_EQ(e.ntract, 19);
    EXPECT_EQ(e.names.front(), "HX");
    EXPECT_EQ(e.names.back(), "TS3");
    EXPECT_EQ(e.geometry_method, "m10/r21");
    EXPECT_EQ(e.section_count, 65);
    EXPECT_EQ(e.section_options, (std::vector<int>{65, 129, 257}));
    EXPECT_EQ(e.default_f0, 120.0);
    EXPECT_EQ(e.gnames[0], "f0");
    EXPECT_EQ(e.gnames[1], "pressure");
    // Looks positions up by name so that the checks do not depend on the parameter order. The name
    // must exist: std::find would otherwise give names.size(), one past the last valid index.
    const auto at = [&](const char* n) { return static_cast<std::size_t>(std::find(e.names.begin(), e.names.end(), n) - e.names.begin()); };
    EXPECT_EQ(e.maximum[at("TTX")], 7.5);
    EXPECT_EQ(e.maximum[at("TBX")], 6.5);
    // The same parameter has two upper limits, 7.5 in maximum and 5.5 in legacy_maximum; both
    // tables share the index order of names.
    EXPECT_EQ(e.legacy_maximum[at("TTX")], 5.5);
    for (const char* p : {"a", "i", "u", "e", "o", "E", "y", "2", "l", "s", "n", "t"}) EXPECT_TRUE(e.presets.count(p)) << p;
    EXPECT_EQ(e.consonants.at("s").params[at("TS3")], 0.32);
    EXPECT_EQ(e.consonants.at("n").params[at("VO")], 0.5);
    EXPECT_EQ(e.consonants.at("l").source.mode, "voiced");
    EXPECT_EQ(e.consonants.at("t").source.vibration, 0.0);
    const auto meta = engine->metadata();
    EXPECT_EQ(meta["parameters"].size(), 19u);
    EXPECT_EQ(meta["parameters"][9]["label"], "舌背高低");
    EXPECT_EQ(meta["sample_rate"], 48000);
    EXPECT_EQ(meta["speaker_sha256"], file_sha256(RESOURCES / "JD2.speaker"));
    EXPECT_TRUE(meta["source_perturbation"].get<bool>());
}

TEST_F(EngineTest, TractVectorsAreCheckedClampedAndKeptInFrontOfThePharynxWall) {
    std::vector<double> v = engine->preset("a");
    // One value too few and one too many around the 19 that the engine expects.
    for (std::size_t n : {18u, 20u}) {
        std::vector<double> w(v.begin(), v.end());
        w.resize(n, 0.0);
        EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->validated(std::span<const double>(w)); }),
                  "Invalid tract parameters");
    }
    std::vector<double> nan = v;
    nan[3] = std::nan("");
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->validated(std::span<const double>(nan)); }),
              "Invalid tract parameters");
    // Goes through the JSON overload, which has to report a non-number with the same exception and
    // text as the span overload instead of a JSON library error.
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->validated(json::array({1, 2, "x"})); }),
              "Invalid tract parameters");
    // TCX far behind the posterior wall comes back on its tangent.
    std::vector<double> back = v;
    back[8] = -3.0;
    back[9] = -1.0;
    const auto p = engine->posterior;
    // The tongue is an ellipse with radii rx and ry, the wall a line through (x, y) whose x grows
    // by slope per unit of height. The ellipse just touches the line when its centre lies sqrt(rx²
    // + (slope · ry)²) in front of it, measured along x at the centre's height, here -1. For an
    // upright wall (slope 0) that distance is simply rx.
    const double tangent = p.x + (-1.0 - p.y) * p.slope + std::sqrt(p.rx * p.rx + std::pow(p.slope * p.ry, 2));
    EXPECT_DOUBLE_EQ(engine->validated(std::span<const double>(back))[8], tangent);
}

TEST_F(EngineTest, GlottisVectorsFollowTheSourceSettings) {
    const SourceSettings voiceless = source_preset("voiceless");
    const auto g = engine->glottis(200.0, 8000.0, &voiceless);
    const auto at = [&](const char* n) { return g[static_cast<std::size_t>(std::find(engine->gnames.begin(), engine->gnames.end(), n) - engine->gnames.begin())]; };
    // Entry 0 is f0. 200 Hz was asked for, but the voiceless source ends up with 125, while the
    // pressure in entry 1 passes through unchanged.
    EXPECT_EQ(g[0], 125.0);
    EXPECT_EQ(at("rel_amp"), 0.0);
    EXPECT_DOUBLE_EQ(at("x_bottom"), 0.12);
    EXPECT_DOUBLE_EQ(at("chink_area"), 0.06);
    EXPECT_EQ(g[1], 8000.0);
    EXPECT_EQ(at("flutter"), 0.0);
    // Both refusals carry the same text, so each call leaves the other argument at an acceptable
    // value to show which one was refused.
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->glottis(59.0); }), "Invalid source parameters");
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->glottis(120.0, 16001.0); }), "Invalid source parameters");
    // As a number, true would be 1.0 and within range, so it has to be refused by its type. The
    // integer 1 below is accepted, and both ends of the range are included.
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { Engine::validated_larynx(true); }), "Invalid larynx height");
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { Engine::validated_larynx(1.01); }), "声门高低范围为 -1 至 1 cm");
    EXPECT_EQ(Engine::validated_larynx(1), 1.0);
    EXPECT_EQ(Engine::validated_larynx(-1.0), -1.0);
}

TEST_F(EngineTest, RendersAreDeterministicAndUndisturbedByLevelMeasurements) {
    const TubeRecord t = engine->prepare_tube(engine->preset("a"));
    const auto g = engine->glottis(120.0);
    EXPECT_TRUE(engine->block_tube(t, g, 0).empty());
    const std::vector<double> first = render(t, g);
    double peak = 0.0;
    for (double x : first) peak = std::max(peak, std::fabs(x));
    // The peak has to lie between near silence and full scale; without this, two equal but silent
    // renders would pass the comparison below.
    EXPECT_GT(peak, 0.02);
    EXPECT_LT(peak, 1.0);
    // Exact equality of every sample, not a tolerance: reset_tube must leave nothing of the
    // earlier render behind.
    EXPECT_EQ(render(t, g), first);
    // The same render with level measurements on the analysis image
    // between its blocks.
    std::vector<double> disturbed;
    {
        std::lock_guard l(engine->lock);
        engine->reset_tube(t, g);
        for (int k = 0; k < 15; ++k) {
            // The pitch changes with each block, 150 to 164 Hz, because a repeated tone would be
            // answered from memory and would not disturb anything.
            const double gain = engine->pitch_level_gain(t, 150.0 + k, nullptr);
            // The gain is bounded to a factor of 16 either way, about ±24 dB.
            EXPECT_GE(gain, 1.0 / 16.0);
            EXPECT_LE(gain, 16.0);
            const auto b = engine->block_tube(t, g, 960);
            disturbed.insert(disturbed.end(), b.begin(), b.end());
        }
    }
    EXPECT_EQ(disturbed, first);
    // A perturbation restarts from its seed with every reset.
    engine->configure_perturbation(Perturbation{40.0, 20.0, 7});
    const auto rough = render(t, g);
    EXPECT_NE(rough, first);
    EXPECT_EQ(render(t, g), rough);
    // Switches the perturbation off on the shared engine; the last line shows that the plain
    // render then comes back sample for sample.
    engine->configure_perturbation(std::nullopt);
    EXPECT_EQ(render(t, g), first);
}

TEST_F(EngineTest, PitchLevelGainMeasuresOncePerToneAndSkipsUnvoicedSources) {
    const TubeRecord t = engine->prepare_tube(engine->preset("i"));
    // Counted relative to this value, as other tests on the shared engine may already have
    // measured tones.
    const std::size_t before = engine->pitch_level_measurements();
    // 120 Hz is this speaker's default pitch, so the gain is 1 without a measurement; a whispered
    // source gets 1 at any distance from it.
    EXPECT_EQ(engine->pitch_level_gain(t, 120.0), 1.0);
    EXPECT_EQ(engine->pitch_level_gain(t, 180.0, json{{"mode", "whisper"}}), 1.0);
    EXPECT_EQ(engine->pitch_level_measurements(), before);
    const double gain = engine->pitch_level_gain(t, 233.0);
    // A new tone costs two measurements; asking for it again costs none and returns the identical
    // gain.
    EXPECT_EQ(engine->pitch_level_measurements(), before + 2);
    EXPECT_EQ(engine->pitch_level_gain(t, 233.0), gain);
    EXPECT_EQ(engine->pitch_level_measurements(), before + 2);
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->pitch_level_gain(t, 400.0); }), "Invalid source parameters");
}

TEST_F(EngineTest, SnapshotsDescribeThePoseAndItsResonances) {
    const auto s = engine->snapshot(engine->preset("a"));
    EXPECT_EQ(s["section_count"], 65);
    // With no section given, the middle one is chosen: 32 of the indices 0 to 64.
    EXPECT_EQ(s["section"], 32);
    EXPECT_EQ(s["airway_sections"].size(), 65u);
    EXPECT_EQ(s["upper"].size(), 96u);
    EXPECT_EQ(s["meshes"].size(), 9u);
    EXPECT_EQ(s["contours"].size(), 9u);
    // The tube for the synthesizer keeps its own 40 sections, whatever number of airway sections
    // the geometry is sampled at.
    EXPECT_EQ(s["tube_areas"].size(), 40u);
    EXPECT_EQ(s["geometry_area_max_error"], 0.0);
    EXPECT_EQ(s["frequency"].back(), 6000.0);
    const auto& r = s["resonances"];
    ASSERT_GE(r.size(), 2u);
    // Wide phonetic ranges for the first two resonances of an adult male "a", in Hz.
    EXPECT_GT(r[0].get<double>(), 650.0);
    EXPECT_LT(r[0].get<double>(), 850.0);
    EXPECT_GT(r[1].get<double>(), 1050.0);
    EXPECT_LT(r[1].get<double>(), 1400.0);
    // The section areas from the profiles follow the acoustic areas.
    double max_area = 0.0;
    for (const auto& sec : s["airway_sections"]) max_area = std::max(max_area, sec["area"].get<double>());
    EXPECT_GT(max_area, 2.0);
    // A section index outside the range is moved to the nearest end instead of being refused: 500
    // becomes 64 and -3 becomes 0.
    EXPECT_EQ(engine->snapshot(engine->preset("a"), 500)["section"], 64);
    EXPECT_EQ(engine->snapshot(engine->preset("a"), -3)["section"], 0);
    EXPECT_EQ(engine->snapshot_tube.areas.size(), 40u);
}

TEST(EngineResonances, PeakPickingKeepsDistinctProminentPeaksAbove100Hz) {
    std::vector<double> f(513), db(513, 0.0);
    // Bins are 48000 / 4096 = 11.71875 Hz apart, so the last one, 512, is exactly 6000 Hz.
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = i * 48000.0 / 4096.0;
    // Only a peak at or below 100 Hz: nothing.
    std::vector<double> low = db;
    // Bin 8 is 93.75 Hz, just under the limit.
    low[8] = 10.0;
    EXPECT_TRUE(pick_resonances(low, f).empty());
    // Two peaks 7 bins apart: the higher one; a flat top counts at its middle.
    std::vector<double> two = db;
    // Bins 50 and 57 are about 586 and 668 Hz, some 82 Hz apart, too close to count as two
    // resonances.
    two[50] = 10.0, two[57] = 12.0;
    two[200] = two[201] = two[202] = 9.0;
    two[300] = 2.0;  // not prominent enough
    const auto r = pick_resonances(two, f);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], f[57]);
    EXPECT_EQ(r[1], f[201]);
}

TEST_F(EngineTest, SectionOptionsAndTongueRootMode) {
    // A bool converts silently to the integer 1 in C++, so it is tried separately from the wrong
    // number 64. The root mode below is checked the other way round: the integer 1 is not accepted
    // for a bool.
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->set_section_count(true); }), "声道采样截面数应为 65、129、257");
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->set_section_count(64); }), "声道采样截面数应为 65、129、257");
    engine->set_section_count(129);
    EXPECT_EQ(engine->snapshot(engine->preset("i"))["airway_sections"].size(), 129u);
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->set_manual_root(1); }), "Invalid tongue root mode");
    engine->set_manual_root(true);
    EXPECT_TRUE(engine->manual_root);
    // Both settings go back to their start values for the other tests of the suite, which expect
    // 65 sections.
    engine->set_manual_root(false);
    engine->set_section_count(65);
}

TEST_F(EngineTest, PathSynthesisFadesInAndOut) {
    const auto x = engine->synthesize_path({engine->preset("a"), engine->preset("i")}, 0.5, 120.0);
    // 0.5 s × 48000 Hz = 24000 samples, however many poses the path has.
    ASSERT_EQ(x.size(), 24000u);
    EXPECT_EQ(x.front(), 0.0);
    EXPECT_EQ(x.back(), 0.0);
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->synthesize_path({engine->preset("a")}, 1.0); }),
              "Expected 2 to 8 poses");
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { engine->synthesize(engine->preset("a"), {}, 5.01); }),
              "Duration must be 0.1 to 5 seconds");
}

TEST(EngineLoading, UnsafeOrMismatchedLibrariesAreRefused) {
    // A bad speaker name is an invalid_argument, whereas trouble with the library files below is a
    // runtime_error.
    EXPECT_EQ(failure_of<std::invalid_argument>([] { Engine("XY9", RESOURCES); }), "Unknown speaker");
    {
        ResourceCopy r;
        fs::remove(r.lib("libVocalTractLabAnalysis.so"));
        // Both names now lead to one file, so comparing contents would find nothing wrong. The
        // dynamic loader treats them as one library, and the analysis would then share its state
        // with the synthesizer instead of having its own image.
        fs::create_hard_link(r.lib("libVocalTractLabApi.so"), r.lib("libVocalTractLabAnalysis.so"));
        EXPECT_EQ(failure_of<std::runtime_error>([&] { Engine("JD2", r.root); }), "native_resource_unavailable");
    }
    {
        ResourceCopy r;
        fs::remove(r.lib("libgeometry_p2.so"));
        // The link points to the genuine library, so it is refused for being a link and not for
        // its contents.
        fs::create_symlink(PLATFORM / "libgeometry_p2.so", r.lib("libgeometry_p2.so"));
        EXPECT_EQ(failure_of<std::runtime_error>([&] { Engine("JD2", r.root); }), "native_resource_unavailable");
    }
    {
        ResourceCopy r;
        // A single appended byte is enough to make the pair differ.
        std::ofstream(r.lib("libVocalTractLabAnalysis.so"), std::ios::app) << "x";
        EXPECT_EQ(failure_of<std::runtime_error>([&] { Engine("JD2", r.root); }),
                  "Analysis library does not match pinned synthesis library");
    }
    {
        // A synthesizer without its entry points (the geometry library in
        // its place, twice).
        ResourceCopy r;
        fs::remove(r.lib("libVocalTractLabApi.so"));
        fs::remove(r.lib("libVocalTractLabAnalysis.so"));
        // Both files get the same contents, so the pair check passes and the failure comes only
        // when the first entry point is looked up; the message names it.
        fs::copy_file(PLATFORM / "libgeometry_p2.so", r.lib("libVocalTractLabApi.so"));
        fs::copy_file(PLATFORM / "libgeometry_p2.so", r.lib("libVocalTractLabAnalysis.so"));
        EXPECT_EQ(failure_of<std::runtime_error>([&] { Engine("JD2", r.root); }),
                  "native_resource_unavailable: vtlInitialize");
    }
    {
        ResourceCopy r;
        fs::remove(r.lib("libgeometry_p2.so"));
        EXPECT_EQ(failure_of<std::runtime_error>([&] { Engine("JD2", r.root); }), "native_resource_unavailable");
    }
    // A known system with an unsupported processor, then an unknown system with a supported one.
    for (const auto& [platform, processor] : {std::pair{"linux", "i686"}, std::pair{"haiku", "x86_64"}})
        EXPECT_EQ(failure_of<std::runtime_error>([&] { resolve_libraries(RESOURCES, platform, processor); }),
                  "native_platform_unavailable");
    EXPECT_EQ(normalized_processor("AMD64"), "x86_64");
    EXPECT_EQ(normalized_processor("aarch64"), "arm64");
}

TEST(EngineLoading, MacBuildReceiptsMustNameThePairAndThePinnedSource) {
    ResourceCopy r;
    const fs::path synth = r.lib("libVocalTractLabApi.so"), analysis = r.lib("libVocalTractLabAnalysis.so");
    const json good = {{"schema", "zav-vtl-native-pair/1"}, {"platform", "darwin"}, {"architecture", "arm64"},
                       {"same_source_sha256", VTL_SOURCE_SHA256},
                       {"files", {{"libVocalTractLabApi.so", file_sha256(synth)}, {"libVocalTractLabAnalysis.so", file_sha256(analysis)}}}};
    // Writes the receipt next to the libraries, replacing the previous one, and validates the
    // pair. The temporary stream is closed at the end of its statement, so the file is complete
    // before it is read. "ARM64" against "arm64" in the receipt also shows that processor names
    // are normalised first.
    const auto with = [&](const json& receipt) {
        std::ofstream(synth.parent_path() / "native-pair.json") << receipt.dump();
        return failure_of<std::runtime_error>([&] { validate_pair(synth, analysis, "ARM64"); });
    };
    EXPECT_EQ(with(good), "no failure");
    const std::string refused = "Analysis library does not match its native build receipt";
    // Each variant starts from the good receipt and spoils one entry, so a refusal can be traced
    // to that entry.
    json old = good;
    old["files"]["libVocalTractLabAnalysis.so"] = std::string(64, '0');
    EXPECT_EQ(with(old), refused);
    json source = good;
    source["same_source_sha256"] = std::string(64, 'f');
    EXPECT_EQ(with(source), refused);
    // A receipt that is valid JSON but not an object gets the ordinary refusal, not a type error
    // from the JSON library.
    EXPECT_EQ(with(json::array()), refused);
    json missing = good;
    missing.erase("architecture");
    EXPECT_EQ(with(missing), refused);
    fs::remove(synth.parent_path() / "native-pair.json");
    EXPECT_EQ(failure_of<std::runtime_error>([&] { validate_pair(synth, analysis, "arm64"); }), refused);
}

TEST(EngineLoading, FailedSpeakerChangeKeepsTheOldSpeaker) {
    ResourceCopy r;
    // W02 stays a known name but has no file, so the change gets past the name check and fails
    // while loading.
    fs::remove(r.root / "W02.speaker");
    Engine e("JD2", r.root);
    // A value other than the default 65, so that an engine quietly rebuilt with its defaults would
    // be noticed.
    e.set_section_count(129);
    EXPECT_EQ(failure_of<std::runtime_error>([&] { e.change_speaker("W02"); }), "VTL error 5");
    EXPECT_EQ(e.speaker, "JD2");
    EXPECT_EQ(e.section_count, 129);
    const TubeRecord t = e.prepare_tube(e.preset("a"));
    // Stays held to the end of the test, the second speaker change included, and is released
    // before the engine is destroyed because it is declared after it.
    std::lock_guard l(e.lock);
    e.reset_tube(t, e.glottis(120.0));
    // 4800 samples, 0.1 s, show that the old speaker can still be played and not just that its
    // name was kept.
    const auto x = e.block_tube(t, e.glottis(120.0), 4800);
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01);
    // A good change works and its default pitch follows the speaker.
    fs::copy_file(RESOURCES / "W02.speaker", r.root / "W02.speaker");
    e.change_speaker("W02");
    EXPECT_EQ(e.default_f0, 200.0);
}

}  // namespace
