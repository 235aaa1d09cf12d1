#pragma once
// A Linux runtime profile naming the built `zav` as its interpreter, in a
// temporary folder, installed in ZAV_LINUX_RUNTIME_PROFILE for the object's
// life (the earlier value comes back afterwards). Children started through
// the profile (previews, font checks, analyses) then run the build under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class RuntimeProfileFile {
public:
    RuntimeProfileFile();
    ~RuntimeProfileFile();
    RuntimeProfileFile(const RuntimeProfileFile&) = delete;
    RuntimeProfileFile& operator=(const RuntimeProfileFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

// The same profile for a whole test program, made when its tests start (not
// when they are only listed):
//   const auto* profile = ::testing::AddGlobalTestEnvironment(new test_support::RuntimeProfileEnvironment);
class RuntimeProfileEnvironment : public ::testing::Environment {
public:
    void SetUp() override { profile_.emplace(); }
    void TearDown() override { profile_.reset(); }

private:
    std::optional<RuntimeProfileFile> profile_;
};

}  // namespace test_support
