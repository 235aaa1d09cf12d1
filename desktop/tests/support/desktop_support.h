#pragma once
// Shared helpers of the desktop tests: a temporary folder that removes
// itself, and a program run to its end with a chosen environment.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct Finished {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs `argv` with the process environment changed by `environment` (a value
// of nothing removes the variable), standard input empty, and waits for it.
Finished run_program(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& environment = {});

std::string zav_binary();
std::string fake_service_binary();

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace desktop_test
