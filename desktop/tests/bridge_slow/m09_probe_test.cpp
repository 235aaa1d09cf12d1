// The real probe script run by a copy of the system's own interpreter, in
// isolated mode, through the desktop's GPU interpreter grant and check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/desktop_support.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/m09_bridge.h"
#include "zav_desktop/native_i18n.h"
#include "zav_worker/m09_runtime.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
namespace runtime = zav_worker::m09_runtime;
using Json = nlohmann::json;
using desktop_test::TempDir;

class M09Grants : public ::testing::Test {
protected:
    void SetUp() override {
        registry = temp.path() / "components" / "gpu-python.json";
        ::setenv(std::string(runtime::REGISTRY_ENVIRONMENT).c_str(), registry.c_str(), 1);
    }
    void TearDown() override { ::unsetenv(std::string(runtime::REGISTRY_ENVIRONMENT).c_str()); }

    // The key of the refusal's display descriptor.
    static std::string refused_key(const std::function<void()>& run) {
        try {
            run();
        } catch (const FileAccessError& e) {
            const Json payload = native_error_payload(e);
            return payload.contains("display") ? payload["display"].value("key", "") : "";
        }
        return "<none>";
    }

    TempDir temp;
    fs::path registry;
    M09Bridge bridge;
};

TEST_F(M09Grants, TheSystemInterpreterRunsTheRealProbeInIsolation) {
    // A copy of the system's interpreter under a standard name (the system's
    // own python3 is a link). Without the tensor library and the vocoder's
    // modules beside the probe, the probe answers missing dependencies.
    const fs::path real = fs::canonical("/usr/bin/python3");
    const fs::path python = temp.path() / "system-env" / "bin" / "python3";
    fs::create_directories(python.parent_path());
    fs::copy_file(real, python);
    EXPECT_EQ(refused_key([&] { bridge.check(bridge.grant(python)["id"]); }), "native.errors.m09.pythonDependencies");
    EXPECT_FALSE(fs::exists(registry));
    // The probe's folder is gone afterwards.
    for (const auto& item : fs::directory_iterator(fs::temp_directory_path())) {
        EXPECT_FALSE(item.path().filename().string().starts_with("zav-m09-probe-") &&
                     fs::exists(item.path() / runtime::PROBE_SCRIPT) &&
                     fs::last_write_time(item.path()) > fs::file_time_type::clock::now() - std::chrono::seconds(30))
            << item.path();
    }
}

}  // namespace
}  // namespace zav_desktop
