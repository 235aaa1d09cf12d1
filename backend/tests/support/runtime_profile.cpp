#include "support/runtime_profile.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "phonetic_core/version.h"
#include "support/programs.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/sha256.h"

namespace test_support {

namespace fs = std::filesystem;

RuntimeProfileFile::RuntimeProfileFile() {
    std::string pattern = (fs::temp_directory_path() / "zav-profile-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    fs::create_directory(folder_ / "cache");
    const fs::path interpreter = fs::canonical(zav_binary());
    std::ifstream in(interpreter, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const nlohmann::json profile{{"schema", zav_worker::native::RUNTIME_PROFILE_SCHEMA},
                                 {"interpreter", interpreter.string()},
                                 {"cache", (folder_ / "cache").string()},
                                 {"sys_paths", nlohmann::json::array()},
                                 {"hashes", {{interpreter.string(), zav_worker::sha256_hex(bytes)}}},
                                 {"versions", {{"zav", std::string(phonetic_core::version())}}}};
    path_ = folder_ / "profile.json";
    std::ofstream(path_) << profile.dump();
    if (const char* value = std::getenv(zav_worker::native::RUNTIME_PROFILE_VARIABLE)) previous_ = value;
    ::setenv(zav_worker::native::RUNTIME_PROFILE_VARIABLE, path_.c_str(), 1);
}

RuntimeProfileFile::~RuntimeProfileFile() {
    if (previous_) {
        ::setenv(zav_worker::native::RUNTIME_PROFILE_VARIABLE, previous_->c_str(), 1);
    } else {
        ::unsetenv(zav_worker::native::RUNTIME_PROFILE_VARIABLE);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

}  // namespace test_support
