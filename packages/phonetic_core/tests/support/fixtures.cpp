#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

std::string shared_fixtures_dir() {
    namespace fs = std::filesystem;
    if (const char* env = std::getenv("ZAV_SHARED_DIR"); env != nullptr && *env != '\0') {
        const fs::path p = fs::path(env) / "fixtures";
        if (fs::is_directory(p)) return p.string();
        ADD_FAILURE() << "ZAV_SHARED_DIR is set, but " << p << " is not a folder";
        return "";
    }
    // The checkout's parent holds shared/; a worktree kept in a folder of
    // worktrees has it one level further up.
    constexpr int MAX_LEVELS_UP = 3;
    fs::path dir = fs::absolute(ZAV_SOURCE_DIR).lexically_normal();
    for (int level = 0; level < MAX_LEVELS_UP && dir.has_parent_path(); ++level) {
        dir = dir.parent_path();
        const fs::path p = dir / "shared" / "fixtures";
        if (fs::is_directory(p)) return p.string();
    }
    ADD_FAILURE() << "no shared/fixtures folder beside " << ZAV_SOURCE_DIR
                  << " or its parents (set ZAV_SHARED_DIR to the shared folder)";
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
