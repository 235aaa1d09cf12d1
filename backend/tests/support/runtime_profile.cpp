#include "support/runtime_profile.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "phonetic_core/version.h"
#include "support/programs.h"
#include "zav_worker/native/digest_cache.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/runtime_folder.h"

namespace test_support {

namespace fs = std::filesystem;
namespace native = zav_worker::native;

namespace {

// Shared by every test program of this build tree.
constexpr const char* RUN_DIGEST_FOLDER = "test-digests";

// The run's digests of `files`, each hashed only when the folder holds none
// for its present identity.
native::DigestCache::Entries run_digests(const std::vector<fs::path>& files) {
    const fs::path folder = fs::path(ZAV_BINARY_DIR) / RUN_DIGEST_FOLDER;
    if (!native::ensure_private_folder(folder)) throw std::runtime_error("unsafe digest folder " + folder.string());
    // A cache of its own: the process cache is what the runtime's tests count.
    native::DigestCache cache;
    native::SharedDigests shared(cache, folder);
    native::DigestCache::Entries chosen;
    for (const fs::path& file : files) {
        cache.verified_digest(file);
        chosen.emplace(file.string(), cache.snapshot().at(file.string()));
    }
    return chosen;
}

}  // namespace

std::string run_digest(const fs::path& file) { return run_digests({file}).at(file.string()).second; }

void share_run_digests(const fs::path& runtime, const std::vector<fs::path>& files) {
    const native::DigestCache::Entries entries = run_digests(files);
    native::DigestCache seed;
    {
        native::SharedDigests shared(seed, runtime);
        seed.merge(entries);
    }
    if (seed.size() == 0) throw std::runtime_error("no runtime folder " + runtime.string());
}

nlohmann::json runtime_profile(const fs::path& interpreter, const fs::path& cache, const std::vector<fs::path>& listed) {
    nlohmann::json hashes{{interpreter.string(), run_digest(interpreter)}};
    for (const fs::path& file : listed) hashes[file.string()] = run_digest(file);
    return {{"schema", native::RUNTIME_PROFILE_SCHEMA},
            {"interpreter", interpreter.string()},
            {"cache", cache.string()},
            {"sys_paths", nlohmann::json::array()},
            {"hashes", hashes},
            {"versions", {{"zav", std::string(phonetic_core::version())}}}};
}

fs::path validated_runtime() {
    RunningProgram validation({"/bin/bash", std::string(ZAV_SOURCE_DIR) + "/scripts/test-validated-runtime.sh",
                               zav_binary(), (fs::path(ZAV_BINARY_DIR) / "test-validated").string()});
    const auto folder = validation.line_within(600.0);
    const auto status = validation.exit_within(10.0);
    if (!folder || status != 0) throw std::runtime_error("runtime validation failed: " + validation.errors());
    return *folder;
}

RuntimeProfileFile::RuntimeProfileFile() {
    std::string pattern = (fs::temp_directory_path() / "zav-profile-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    fs::create_directory(folder_ / "cache");
    path_ = folder_ / "profile.json";
    std::ofstream(path_) << runtime_profile(fs::canonical(zav_binary()), folder_ / "cache").dump();
    if (const char* value = std::getenv(native::RUNTIME_PROFILE_VARIABLE)) previous_ = value;
    ::setenv(native::RUNTIME_PROFILE_VARIABLE, path_.c_str(), 1);
}

RuntimeProfileFile::~RuntimeProfileFile() {
    if (previous_) {
        ::setenv(native::RUNTIME_PROFILE_VARIABLE, previous_->c_str(), 1);
    } else {
        ::unsetenv(native::RUNTIME_PROFILE_VARIABLE);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

}  // namespace test_support
