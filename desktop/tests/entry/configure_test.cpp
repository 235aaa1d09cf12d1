// The environment every role prepares before its work.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/desktop_support.h"
#include "zav_desktop/entry.h"

namespace fs = std::filesystem;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

class Configure : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto name : RUNTIME_VARIABLES) ::unsetenv(std::string(name).c_str());
    }
    void TearDown() override { SetUp(); }
    static std::string variable(std::string_view name) {
        const char* value = std::getenv(std::string(name).c_str());
        return value == nullptr ? "<unset>" : value;
    }
    TempDir root;
};

TEST_F(Configure, TheExternalRuntimeDescriptorSetsOnlyUnsetExistingPaths) {
    fs::create_directories(root / "egg");
    fs::create_directories(root / "m11");
    ::setenv("ZAV_M11_COMPONENT_ROOT", "/already/set", 1);
    write_file(root / "local-preview.json",
               R"({"portable": false, "runtimes": {"ZAV_EGG_PYTHON": ")" + (root / "egg").string() +
                   R"(", "ZAV_M05_PYTHON": ")" + (root / "missing").string() + R"(", "ZAV_M11_COMPONENT_ROOT": ")" +
                   (root / "m11").string() + R"(", "OTHER": "/x"}})");
    configure_runtime(root.path());
    EXPECT_EQ(variable("ZAV_EGG_PYTHON"), (root / "egg").string());
    EXPECT_EQ(variable("ZAV_M05_PYTHON"), "<unset>");
    EXPECT_EQ(variable("ZAV_M11_COMPONENT_ROOT"), "/already/set");
}

TEST_F(Configure, AnExternalRuntimeMarkedPortableFailsTheStart) {
    for (const std::string text : {R"({"runtimes": {}})", R"({"portable": true})", R"({"portable": 0})", "[]"}) {
        write_file(root / "local-preview.json", text);
        try {
            configure_runtime(root.path());
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "External runtime preview cannot be marked portable") << text;
        }
    }
}

TEST_F(Configure, APortableDescriptorWinsAndMustDescribeThisProcess) {
    write_file(root / "local-preview.json", R"({"portable": false})");
    write_file(root / "desktop-bundle.json", "{}");
    try {
        configure_runtime(root.path());
        FAIL() << "a descriptor for no platform";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Bundle platform, architecture or portability mismatch");
    }
}

TEST_F(Configure, TheBundleRootIsTheFolderHoldingTheMigrations) {
    fs::create_directories(root / "backend" / "migrations");
    fs::create_directories(root / "build");
    EXPECT_EQ(bundle_root_for(root / "build" / "zav"), fs::canonical(root.path()));
    EXPECT_EQ(bundle_root_for(root / "zav"), fs::canonical(root.path()));
    // A packaged executable with its files in _internal.
    fs::create_directories(root / "package" / "_internal" / "backend" / "migrations");
    EXPECT_EQ(bundle_root_for(root / "package" / "Corvane"), fs::canonical(root.path()) / "package" / "_internal");
}

}  // namespace
}  // namespace zav_desktop
