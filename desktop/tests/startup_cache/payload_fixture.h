#pragma once
// Test payloads built with the system's own GNU tar and xz, independently of
// the program's readers.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace startup_fixture {

// Writes `files` (relative name to bytes) under `folder`.
void write_tree(const std::filesystem::path& folder, const std::map<std::string, std::string>& files);

// `tar -cJf out` of the named members of `folder`, each exactly as listed
// (no recursion). Extra arguments go before the names.
void make_tar(const std::filesystem::path& folder, const std::vector<std::string>& names,
              const std::filesystem::path& out, const std::vector<std::string>& extra = {});

// {"name": {"size", "sha256"}, ...} in the given order.
nlohmann::ordered_json records_of(const std::map<std::string, std::string>& files);

std::string sha256_of(const std::string& bytes);

// A launcher file: `code_bytes` of program code, the blobs in order, and a
// trailing archive of `archive_bytes` ending in the 88-byte trailer.
struct Launcher {
    std::filesystem::path path;
    nlohmann::ordered_json description;
};

struct ComponentFiles {
    std::map<std::string, std::string> science;
    std::map<std::string, std::string> host;     // including the shared names
    std::map<std::string, std::string> shared;   // host name -> science name
    std::map<std::string, std::string> apps;     // the application's own files
};

// Builds the blobs from `files` with tar and writes the launcher file.
Launcher make_launcher(const std::filesystem::path& work, const ComponentFiles& files, std::size_t code_bytes = 2048,
                       std::size_t archive_bytes = 512);

// A small program with shared files and nested folders.
ComponentFiles sample_files();

}  // namespace startup_fixture
