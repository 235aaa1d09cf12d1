#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

std::string fixtures_dir() {
    const std::filesystem::path p(ZAV_FIXTURES_DIR);
    if (std::filesystem::is_directory(p)) return p.string();
    ADD_FAILURE() << "the fixtures folder " << p << " is missing from the source tree";
    return "";
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return "";
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace test_support
