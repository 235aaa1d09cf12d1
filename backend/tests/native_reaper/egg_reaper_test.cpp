// The EGG child with the registered native REAPER program: the track comes
// from it and the evidence names it; a program that fails fails the
// analysis with egg_reaper_failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/egg_stereo.h"
#include "support/job_database.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/egg_child.h"
#include "zav_worker/egg_executor.h"
#include "zav_worker/segmentation.h"
#include "zav_contracts/sha256.h"

namespace {

namespace fs = std::filesystem;
namespace child = zav_worker::egg_child;
using child::Bytes;
using child::Json;

const fs::path FAKE = fs::path(ZAV_BINARY_DIR) / "backend" / "fake_reaper";

class EggNativeReaper : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "cache");
        fs::create_directories(dir.path() / "runtime");
        fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
        const std::string interpreter = fs::canonical(test_support::zav_binary()).string();
        program = fs::canonical(FAKE).string();
        nlohmann::json profile = test_support::runtime_profile(interpreter, dir.path() / "cache", {program});
        profile["reaper_binary"] = program;
        std::ofstream(dir.path() / "profile.json") << profile.dump();
        test_support::share_run_digests(dir.path() / "runtime", {interpreter, program});
        ::setenv("ZAV_LINUX_RUNTIME_PROFILE", (dir.path() / "profile.json").c_str(), 1);
        ::unsetenv("FAKE_REAPER_MODE");
    }
    void TearDown() override {
        ::unsetenv("ZAV_LINUX_RUNTIME_PROFILE");
        ::unsetenv("FAKE_REAPER_MODE");
    }

    // The bounded child's answer to a REAPER analysis of a second of stereo EGG.
    Bytes answer() {
        const Bytes wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
        const fs::path slot = dir.path() / "egg-native.wav";
        std::ofstream(slot).close();
        const Json header{{"config", {{"mode", "batch"}, {"f0_policy", "audio-f0/2"}, {"keep_reaper_f0", true}}},
                          {"sha256", zav_worker::digest(wav)},
                          {"input_name", "take.wav"},
                          {"native_scratch", slot.string()},
                          {"reaper_binary", program}};
        const fs::path request = dir.path() / "request.json";
        std::ofstream out(request, std::ios::binary);
        out << header.dump() << "\n";
        out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
        out.close();
        return zav_worker::collect_scientific({.entry = child::ENTRY,
                                               .request = request,
                                               .cwd = dir.path(),
                                               .limits = zav_worker::egg_executor::child_limits(true),
                                               .stop = [] { return false; }});
    }

    db_test::TempDir dir;
    std::string program;
};

TEST_F(EggNativeReaper, TheRegisteredProgramTracksAndIsNamed) {
    const Bytes bundle = answer();
    const zav_worker::SegmentBundle unpacked = zav_worker::unpack_bundle(bundle, child::BUNDLE_BYTES);
    const Bytes& text = unpacked.payloads()[0];
    const Json meta = Json::parse(std::string(text.begin(), text.end()));
    const Json& reaper = meta["f0_analysis"]["reaper"];
    EXPECT_EQ(reaper["backend"], "native_reaper");
    std::ifstream binary(program, std::ios::binary);
    const std::string program_bytes{std::istreambuf_iterator<char>(binary), {}};
    EXPECT_EQ(reaper["binary_sha256"], zav_worker::sha256_hex(program_bytes));
    EXPECT_EQ(meta["source_ids"], Json::array({"PENDING-EGG", "SRC-PRAAT", "SRC-REAPER"}));
    const Bytes& table = unpacked.payloads()[1];
    const std::string head(table.begin(), std::find(table.begin(), table.end(), '\n'));
    EXPECT_EQ(head, "Time (s),CQ,SQ,F0_GCI (Hz),F0_Praat (Hz),F0_REAPER (Hz)");
    // The fake program answers 120 Hz for every voiced frame.
    EXPECT_NE(std::string(table.begin(), table.end()).find(",120.000000"), std::string::npos);
}

TEST_F(EggNativeReaper, AFailingProgramFailsTheAnalysis) {
    ::setenv("FAKE_REAPER_MODE", "exit", 1);
    EXPECT_EQ(answer(), zav_worker::error_record("egg_reaper_failed"));
}

}  // namespace
