// Job rows have one owner: every statement that inserts, updates or deletes
// rows of the job table or its events, in the store's dialect or by the
// tables' PostgreSQL names, lives in the store itself.
// Other modules change a job through the store's steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> job_row_writers(const fs::path& root) {
    // The tables in the store's dialect and by their PostgreSQL names.
    const std::regex write(
        R"((INSERT\s+INTO|UPDATE|DELETE\s+FROM)\s+(\{jobs\}|\{events\}|zav_jobs\.jobs\b|zav_jobs\.events\b))");
    const fs::path store = fs::path("backend/src/zav_worker/store.cpp");
    std::vector<std::string> out;
    for (const char* top : {"backend/src", "desktop/src", "app", "packages/phonetic_core/src"}) {
        if (!fs::exists(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const fs::path path = entry.path();
            if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
            const fs::path relative = fs::relative(path, root);
            if (relative == store) continue;
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            const std::string body = text.str();
            // Comments may show the dialect by example.
            std::istringstream lines(body);
            for (std::string line; std::getline(lines, line);) {
                const auto code = line.substr(0, line.find("//"));
                if (std::regex_search(code, write)) {
                    out.push_back(relative.string() + ": " + line);
                }
            }
        }
    }
    return out;
}

TEST(JobRowOwnership, OnlyTheStoreWritesJobRows) {
    const auto writers = job_row_writers(ZAV_SOURCE_DIR);
    std::string listing;
    for (const auto& w : writers) listing += w + "\n";
    EXPECT_TRUE(writers.empty()) << listing;
}

}  // namespace
