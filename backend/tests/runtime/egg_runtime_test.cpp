// Command lines and fingerprint of the pinned science runtime, over a fake
// installation folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "zav_contracts/protocol_version.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/egg_runtime.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zav_worker::egg_runtime;

class PinnedRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zav-runtime-XXXXXX";
        base_ = ::mkdtemp(pattern);
        fs::create_directories(base_ / "conda-meta");
        std::ofstream(base_ / "Python.EXE") << "";
        record("scipy", "1.16.3", std::string(PINNED_NUMERICAL_BUILD), {"blas * mkl", "libstdcxx"});
        record("numpy", "2.2.6", "mkl", {"blas * mkl"});
        record("praat-parselmouth", "0.4.7");
        record("matplotlib", "3.10.8");
        record("pandas", "2.3.3");
        for (const char* name : {"blas", "lapack", "mkl"}) record(name, "2025.3.0");
        ::setenv("ZAV_EGG_PYTHON", (base_ / "Python.EXE").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ZAV_EGG_PYTHON");
        fs::remove_all(base_);
    }
    void record(const std::string& name, const std::string& version, const std::string& build = "0",
                std::vector<std::string> depends = {}) {
        std::ofstream(base_ / "conda-meta" / (name + "-" + version + ".json"))
            << json{{"name", name}, {"version", version}, {"build", build}, {"depends", depends}}.dump();
    }
    std::string failure(const std::function<void()>& body) {
        try {
            body();
        } catch (const zav_worker::AcousticFailure& error) {
            return error.what();
        }
        return "(none)";
    }
    fs::path base_;
};

TEST_F(PinnedRuntime, CommandsNameTheirBootstrap) {
    const auto egg = command(Flavour::egg, "/app/worker", "/tmp/request.json", "");
    EXPECT_EQ(egg, (std::vector<std::string>{(base_ / "Python.EXE").string(), "-I", "-B", "/app/worker/egg_bootstrap.py",
                                             "/tmp/request.json", ""}));
    EXPECT_EQ(command(Flavour::lpc, "/app/worker", "r", "p")[3], "/app/worker/lpc_bootstrap.py");
}

TEST_F(PinnedRuntime, MissingOrWrongRuntimesAreRefusedWithTheFlavoursCode) {
    const auto run = [&](Flavour flavour) { return failure([&] { command(flavour, "/w", "r", "p"); }); };
    ::setenv("ZAV_EGG_PYTHON", "relative/python.exe", 1);
    EXPECT_EQ(run(Flavour::egg), "egg_runtime_unavailable");
    EXPECT_EQ(run(Flavour::lpc), "lpc_runtime_unavailable");
    ::setenv("ZAV_EGG_PYTHON", (base_ / "conda-meta").c_str(), 1);
    EXPECT_EQ(run(Flavour::egg), "egg_runtime_unavailable");
    std::ofstream(base_ / "pythonw.exe") << "";
    ::setenv("ZAV_EGG_PYTHON", (base_ / "pythonw.exe").c_str(), 1);
    EXPECT_EQ(run(Flavour::egg), "egg_runtime_unavailable");
    ::unsetenv("ZAV_EGG_PYTHON");
    EXPECT_EQ(run(Flavour::lpc), "lpc_runtime_unavailable");
    ::setenv("ZAV_EGG_PYTHON", (base_ / "Python.EXE").c_str(), 1);
    fs::remove(base_ / "conda-meta" / "scipy-1.16.3.json");
    EXPECT_EQ(run(Flavour::egg), "egg_runtime_mismatch");
    EXPECT_EQ(run(Flavour::lpc), "lpc_runtime_mismatch");
}

TEST_F(PinnedRuntime, FingerprintChecksEveryPin) {
    const std::string core(zav_api::CORE_VERSION);
    const json print = fingerprint(Flavour::egg, "3.0.0", core);
    EXPECT_EQ(print["versions"]["vadadiro-viru"], core);
    EXPECT_EQ(print["installed_core_version"], "3.0.0");
    EXPECT_EQ(print["numerical_build"], std::string(PINNED_NUMERICAL_BUILD));
    EXPECT_EQ(print["blas"], "MKL 2025.3.0");
    EXPECT_EQ(print["runtime_builds"], json({"blas", "lapack", "mkl"}));
    EXPECT_EQ(print["array_blas"], "blas");

    EXPECT_EQ(failure([&] { fingerprint(Flavour::lpc, core, "9.9.9"); }), "lpc_runtime_mismatch");
    record("pandas", "2.3.3");  // unchanged
    fs::remove(base_ / "conda-meta" / "matplotlib-3.10.8.json");
    record("matplotlib", "3.10.9");
    EXPECT_EQ(failure([&] { fingerprint(Flavour::egg, core, core); }), "egg_runtime_mismatch");
    record("matplotlib", "3.10.8");
    fs::remove(base_ / "conda-meta" / "matplotlib-3.10.9.json");
    fs::remove(base_ / "conda-meta" / "lapack-2025.3.0.json");
    EXPECT_EQ(failure([&] { fingerprint(Flavour::egg, core, core); }), "egg_runtime_mismatch");
    record("lapack", "2025.3.0");
    record("scipy", "1.16.3", std::string(PINNED_NUMERICAL_BUILD), {"openblas"});
    EXPECT_EQ(failure([&] { fingerprint(Flavour::egg, core, core); }), "egg_runtime_mismatch");
}

TEST(SourceRuntime, PathAndCoreBinding) {
    EXPECT_EQ(bootstrap_path("C:/rt", "C:/Windows", ';'), "C:/rt;C:/rt/Library/bin;C:/rt/Scripts;C:/Windows/System32;C:/Windows");
    // This source tree is a snapshot: its worker folder has the core beside it.
    const fs::path bootstrap = fs::path(ZAV_SOURCE_DIR) / "backend/src/zav_worker/egg_bootstrap.py";
    EXPECT_EQ(matching_core_source(bootstrap), fs::weakly_canonical(fs::path(ZAV_SOURCE_DIR)) / "packages/phonetic_core/src");
    EXPECT_EQ(bound_core_version(bootstrap, true, "1.0", "3.1.3"), "3.1.3");
    EXPECT_EQ(bound_core_version(bootstrap, false, "1.0", "3.1.3"), "1.0");
    EXPECT_EQ(bound_core_version("/opt/zav/lib/egg_bootstrap.py", true, "1.0", "3.1.3"), "1.0");
    EXPECT_FALSE(matching_core_source("/opt/zav/lib/egg_bootstrap.py").has_value());

    char pattern[] = "/tmp/zav-snapshot-XXXXXX";
    const fs::path snapshot = ::mkdtemp(pattern);
    fs::create_directories(snapshot / "backend/src/zav_worker");
    EXPECT_THROW(matching_core_source(snapshot / "backend/src/zav_worker/egg_bootstrap.py"), std::runtime_error);
    fs::remove_all(snapshot);
}

}  // namespace
