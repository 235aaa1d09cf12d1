// A long recording's selections, analysed with the F0 tracks and the
// display's signal part on threads beside the events, give reply for reply
// and failure for failure what the same session gives one stage after the
// other: every number, series and PNG byte, through new selections, cache
// hits, switched tracks, a flip, and failures before, inside and after the
// threaded stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/egg_stereo.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/egg_interactive_child.h"

namespace {

namespace fs = std::filesystem;
namespace child = zav_worker::egg_interactive_child;
using child::Json;

// The reply's text, or the public code of its failure.
std::string outcome(child::Session& session, const Json& config, bool auto_db) {
    try {
        return session.reply(config, auto_db).dump();
    } catch (...) {
        return "error " + child::persistent_code(std::current_exception());
    }
}

// 16-bit stereo PCM, each channel scaled to peak at 0.8 (longer than the
// test support's writer takes).
void write_wav(const fs::path& path, const egg_stereo::Recording& r) {
    const auto peak = [](const std::vector<double>& x) {
        double p = 1e-12;
        for (double v : x) p = std::max(p, std::abs(v));
        return p;
    };
    const double pe = peak(r.egg), pa = peak(r.audio);
    std::vector<std::int16_t> pcm;
    for (std::size_t i = 0; i < r.egg.size(); ++i) {
        pcm.push_back(static_cast<std::int16_t>(std::lround(r.egg[i] / pe * 0.8 * 32767.0)));
        pcm.push_back(static_cast<std::int16_t>(std::lround(r.audio[i] / pa * 0.8 * 32767.0)));
    }
    const auto data = static_cast<std::uint32_t>(pcm.size() * 2);
    const auto rate = static_cast<std::uint32_t>(r.rate);
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(data));
}

TEST(EggSessionSideBySide, RepliesEqualThoseOfTheStagesOneAfterTheOther) {
    const fs::path dir = fs::temp_directory_path() / ("egg-side-by-side-" + zav_worker::random_uuid());
    fs::create_directories(dir);
    const fs::path file = dir / "long.wav";
    write_wav(file, egg_stereo::recording(130.0, 8000));
    child::Session threaded(file);
    child::Session single(file);
    single.side_by_side = false;
    ASSERT_TRUE(threaded.is_long());

    const auto region = [](double start, double end, Json more = Json::object()) {
        Json c{{"mode", "preview"}, {"roi_start", start}, {"roi_end", end}};
        c.update(more);
        return c;
    };
    const Json audio_f0{{"f0_policy", "audio-f0/2"}};
    struct Step {
        Json config;
        bool auto_db = false;
        std::string expect;  // a failure's code, or empty for a reply
    };
    const std::vector<Step> steps{
        {region(10, 20)},                                        // a new selection
        {region(10, 20, {{"micro_center", 12.3}})},              // the micro window only
        {region(10, 20, {{"spec_vmin", -80.0}})},                // the dB range only
        {region(40, 50), true},                                  // the automatic range: two passes
        {region(10, 20)},                                        // F0 from its cache, events anew
        {region(15, 45)},                                        // across a block boundary
        {region(60, 70, {{"keep_gci_f0", false}})},              // no events
        {region(70, 80, {{"keep_praat_f0", false}})},            // the Praat track hidden
        {region(80, 90, {{"flip_channels", true}})},             // prepared anew
        {region(90, 100, {{"f0_policy", "audio-f0/2"}, {"keep_reaper_f0", true}}), false,
         "egg_reaper_unavailable"},                               // a failure inside the F0 stage
        {region(90, 100, audio_f0)},                             // after it
        {region(20, 30, {{"micro_center", 500.0}}), false, "egg_invalid_roi"},  // after the stages
        {region(20, 30)},
        {region(0, 125), false, "egg_viewport_budget"},          // before them
        {region(120, 140), false, "egg_invalid_roi"},
        {region(69.5, 129.5)},                                   // 60 s, to the end
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string one_by_one = outcome(single, steps[i].config, steps[i].auto_db);
        const std::string beside = outcome(threaded, steps[i].config, steps[i].auto_db);
        if (steps[i].expect.empty()) {
            EXPECT_EQ(one_by_one.rfind("error ", 0), std::string::npos) << "step " << i << ": " << one_by_one;
        } else {
            EXPECT_EQ(one_by_one, "error " + steps[i].expect) << "step " << i;
        }
        EXPECT_TRUE(beside == one_by_one) << "step " << i << ": " << beside.substr(0, 200) << "\nvs\n"
                                          << one_by_one.substr(0, 200);
    }
    fs::remove_all(dir);
}

}  // namespace
