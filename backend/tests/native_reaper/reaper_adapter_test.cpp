// The native REAPER adapter and the policy over it, against a stand-in
// program of ours that writes the same track format and misbehaves on
// request.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/backends.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/native/reaper.h"
#include "zav_worker/reaper_policy.h"
#include "zav_contracts/sha256.h"
#include "phonetic_core/version.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_worker;
using phonetic_core::models::AudioInput;
using phonetic_core::models::SampleArray;

const fs::path FAKE = fs::path(ZAV_BINARY_DIR) / "backend" / "fake_reaper";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

AudioInput tone(double seconds) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.047));
    return AudioInput(SampleArray::mono(pcm), 16000);
}

class ReaperAdapter : public ::testing::Test {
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
        std::ofstream(slot).close();
        ::unsetenv("FAKE_REAPER_MODE");
    }
    void TearDown() override {
        ::unsetenv("ZAV_LINUX_RUNTIME_PROFILE");
        ::unsetenv("FAKE_REAPER_MODE");
    }

    native::Reaper adapter(ReservedNativeScratch& scratch, io::Limits limits = io::Limits()) {
        return native::Reaper(program, scratch, limits, {}, {}, native::collect_inherited_pipe);
    }
    // The text of what a run fails with, or "ok".
    std::string outcome(const char* mode, io::Limits limits = io::Limits()) {
        if (mode) ::setenv("FAKE_REAPER_MODE", mode, 1);
        ReservedNativeScratch scratch(slot, 16'000'000);
        try {
            adapter(scratch, limits)(tone(0.5), 0.005, 60.0, 400.0, {});
            return "ok";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    db_test::TempDir dir;
    std::string program;
    fs::path slot = dir.path() / "native-scratch.wav";
};

TEST_F(ReaperAdapter, ReadsTheTrackOfTheRegisteredProgram) {
    ReservedNativeScratch scratch(slot, 16'000'000);
    native::Reaper reaper = adapter(scratch);
    const auto track = reaper(tone(0.5), 0.005, 60.0, 400.0, {});
    EXPECT_EQ(track.actual_backend, "native_reaper");
    ASSERT_EQ(track.times.size(), 101u);
    EXPECT_TRUE(std::isnan(track.values[0]));  // -1 (unvoiced) is no F0
    EXPECT_DOUBLE_EQ(track.values[1], 120.0);
    EXPECT_EQ(reaper.sha256(), sha256_hex(read_text(program)));
    EXPECT_EQ(fs::file_size(slot), 0u) << "the scratch WAV is emptied again";
}

TEST_F(ReaperAdapter, RefusesWhatMisbehaves) {
    EXPECT_EQ(outcome("frames"), "invalid_native_track");
    EXPECT_EQ(outcome("exit"), "native_reaper_failed");
    EXPECT_EQ(outcome("timeout", io::Limits({.timeout_seconds = 1.0})), "native_timeout");
    EXPECT_EQ(outcome("huge", io::Limits({.output_bytes = 100'000})), "output_bytes_exceeded");
    ReservedNativeScratch scratch(slot, 16'000'000);
    EXPECT_THROW(adapter(scratch)(tone(0.5), 0.005, 400.0, 400.0, {}), std::invalid_argument);
    EXPECT_THROW(adapter(scratch)(tone(0.5), 0.005, 60.0, 9000.0, {}), std::invalid_argument);
    EXPECT_EQ(fs::file_size(slot), 0u);
}

TEST_F(ReaperAdapter, TheProgramMustBeTheRegisteredOneOutsideAndInsideTheBoundary) {
    const fs::path copy = dir.path() / "copy";
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all);
    ReservedNativeScratch scratch(slot, 16'000'000);
    EXPECT_THROW(native::Reaper(copy, scratch), std::runtime_error);
    // The default collector runs only inside a bounded unit of ours.
    native::Reaper outside(program, scratch);
    try {
        outside(tone(0.5), 0.005, 60.0, 400.0, {});
        ADD_FAILURE() << "ran outside a unit";
    } catch (const io::FormatError& e) {
        EXPECT_STREQ(e.what(), "linux_process_boundary_unavailable");
    }
}

TEST_F(ReaperAdapter, ThePolicyFallsBackOnlyWhereItMay) {
    ReservedNativeScratch scratch(slot, 16'000'000);
    const auto missing = [&]() -> NativeReaper {
        native::Reaper r(dir.path() / "no-such-program", scratch);
        return {r, r.sha256()};
    };
    PolicyReaper fallback(NATIVE_THEN_PYTHON, missing);
    const auto track = fallback(tone(0.5), 0.005, 60.0, 400.0, {});
    EXPECT_EQ(track.actual_backend, "reaper_python");
    EXPECT_EQ(track.reason, "native_failed");
    EXPECT_FALSE(fallback.native_sha256());

    PolicyReaper required(NATIVE_REQUIRED, missing);
    EXPECT_ANY_THROW(required(tone(0.5), 0.005, 60.0, 400.0, {}));

    // A bound is never a reason to fall back.
    ::setenv("FAKE_REAPER_MODE", "timeout", 1);
    PolicyReaper bounded(NATIVE_THEN_PYTHON, [&]() -> NativeReaper {
        native::Reaper r = adapter(scratch, io::Limits({.timeout_seconds = 1.0}));
        return {r, r.sha256()};
    });
    EXPECT_THROW(bounded(tone(0.5), 0.005, 60.0, 400.0, {}), io::LimitError);

    ::unsetenv("FAKE_REAPER_MODE");
    PolicyReaper native(NATIVE_THEN_PYTHON, [&]() -> NativeReaper {
        native::Reaper r = adapter(scratch);
        return {r, r.sha256()};
    });
    EXPECT_EQ(native(tone(0.5), 0.005, 60.0, 400.0, {}).actual_backend, "native_reaper");
    EXPECT_EQ(native.native_sha256(), sha256_hex(read_text(program)));
    EXPECT_THROW(PolicyReaper("disabled", missing), std::invalid_argument);
}

// The program's own runtime validation with a registered REAPER program:
// the analysis must run it (no fallback), so a program that fails leaves the
// acoustic analysis out of the receipt.
TEST_F(ReaperAdapter, TheValidationRunsTheRegisteredProgram) {
    ::unsetenv("ZAV_LINUX_RUNTIME_PROFILE");
    for (const char* mode : {"", "exit"}) {
        ::setenv("FAKE_REAPER_MODE", mode, 1);
        const fs::path folder = dir.path() / (std::string("validated-") + mode);
        test_support::RunningProgram validation(
            {test_support::zav_binary(), "--validate-linux-runtime", folder.string(), "--reaper-binary", program});
        ASSERT_EQ(validation.exit_within(120.0), 0) << mode;
        const bool works = std::string(mode).empty();
        const auto profile = nlohmann::json::parse(read_text(folder / "profile.json"));
        EXPECT_EQ(profile["reaper_binary"], program);
        EXPECT_EQ(profile["hashes"][program], sha256_hex(read_text(program)));
        const auto report = nlohmann::json::parse(read_text(folder / "reports" / "acoustic.json"));
        EXPECT_EQ(report["success"], works) << report.dump();
        const auto receipt = nlohmann::json::parse(read_text(folder / "receipt.json"));
        EXPECT_EQ(receipt["operations"].contains("acoustic_analysis"), works) << mode;
    }
}

}  // namespace
