#pragma once
// Linux runtime profiles for tests whose children run the built `zav`.
//
// RuntimeProfileFile: a profile naming the built `zav` as its interpreter, in
// a temporary folder, installed in ZAV_LINUX_RUNTIME_PROFILE for the object's
// life (the earlier value comes back afterwards). Children started through
// the profile (previews, font checks, analyses) then run the build under test.
//
// The executable is large (several times larger under the sanitizers), so its
// digest is taken once for all test programs of a build: run_digest() keeps
// digests in the build tree under the runtime digest cache's own rules (an
// entry counts only while the file's device, inode, size and times are
// unchanged), and share_run_digests() hands them to a test's own runtime
// folder so that the children verifying the profile there find them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// The SHA-256 of `file` (64 lower-case hex digits), hashed only when the
// build tree's digest folder holds none for its present identity.
std::string run_digest(const std::filesystem::path& file);

// Gives the private runtime folder `runtime` the digests of `files`, as if a
// child had already verified them there.
void share_run_digests(const std::filesystem::path& runtime, const std::vector<std::filesystem::path>& files);

// A profile naming `interpreter` with its cache folder `cache`, listing the
// digests of the interpreter and of `listed`.
nlohmann::json runtime_profile(const std::filesystem::path& interpreter, const std::filesystem::path& cache,
                               const std::vector<std::filesystem::path>& listed = {});

// The folder in which `zav --validate-linux-runtime` validated the built
// `zav` (profile.json, receipt.json, reports), shared by every test program
// of this build tree through scripts/test-validated-runtime.sh: the first
// test validates, the others wait and reuse it while the executable is the
// same file. Tests about the validation itself validate a folder of their own.
std::filesystem::path validated_runtime();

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
