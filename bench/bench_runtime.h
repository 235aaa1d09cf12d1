#pragma once
// The runtime profile the benchmarks that start children of the built `zav`
// install for their whole run.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "phonetic_core/version.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_contracts/sha256.h"

namespace bench_runtime {

// The built `zav` beside the benchmark's own folder.
inline std::string zav_path() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "zav").string();
}

// A runtime profile naming the built zav, made once and named in the
// environment for the rest of the run, with the desktop's resource profile
// (no shared execution lane).
inline const std::filesystem::path& runtime_profile() {
    static const std::filesystem::path path = [] {
        namespace fs = std::filesystem;
        std::string folder = (fs::temp_directory_path() / "zav-bench-profile-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp");
        fs::create_directory(fs::path(folder) / "cache");
        const std::string zav = fs::canonical(zav_path()).string();
        std::ifstream in(zav, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const nlohmann::json profile{{"schema", zav_worker::native::RUNTIME_PROFILE_SCHEMA},
                                     {"interpreter", zav},
                                     {"cache", folder + "/cache"},
                                     {"sys_paths", nlohmann::json::array()},
                                     {"hashes", {{zav, zav_worker::sha256_hex(bytes)}}},
                                     {"versions", {{"zav", std::string(phonetic_core::version())}}}};
        const fs::path file = fs::path(folder) / "profile.json";
        std::ofstream(file) << profile.dump();
        ::setenv(zav_worker::native::RUNTIME_PROFILE_VARIABLE, file.c_str(), 1);
        ::setenv("ZAV_RESOURCE_PROFILE", "desktop-local", 1);
        return file;
    }();
    return path;
}

}  // namespace bench_runtime
