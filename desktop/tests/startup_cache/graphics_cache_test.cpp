// Graphics caches: recorded requests carried out once no window holds the
// shared web profile.
#include <gtest/gtest.h>

#include "support/desktop_support.h"
#include "zav_contracts/json_text.h"
#include "zav_desktop/graphics_cache.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

template <typename F>
std::string failure_text(F&& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

TEST(GraphicsCache, RequestsAccumulateOnceAndRefuseUnknownNames) {
    TempDir temp;
    const GraphicsRoots roots{temp / "data", temp / "workbench"};
    request_graphics_clear("ShaderCache", roots);
    request_graphics_clear("ShaderCache", roots);
    request_graphics_clear("Code Cache", roots);
    EXPECT_EQ(read_file(temp / "data" / "graphics-cache-clear.json"),
              R"({"schema":"zav-graphics-cache-clear/1","names":["ShaderCache","Code Cache"]})");
    EXPECT_EQ(failure_text([&] { request_graphics_clear("Cache", roots); }), std::string(UNSUPPORTED_GRAPHICS_DIRECTORY));
    write_file(temp / "data" / "graphics-cache-clear.json",
               R"({"schema":"zav-graphics-cache-clear/1","names":["ShaderCache","Other"]})");
    EXPECT_EQ(failure_text([&] { request_graphics_clear("GPUCache", roots); }), std::string(GRAPHICS_RECORD_UNVERIFIED));
    write_file(temp / "data" / "graphics-cache-clear.json", "[]");
    EXPECT_EQ(failure_text([&] { request_graphics_clear("GPUCache", roots); }), std::string(GRAPHICS_RECORD_UNREADABLE));
}

TEST(GraphicsCache, ARequestWaitsForTheLastWindowHoldingTheProfile) {
    TempDir temp;
    const GraphicsRoots roots{temp / "data", temp / "workbench"};
    EXPECT_EQ(cleanup_requested(roots).dump(), R"({"complete":true,"requested":false})");
    for (const char* name : {"GPUCache", "ShaderCache"}) {
        fs::create_directories(temp / "workbench" / name);
        write_file(temp / "workbench" / name / "data", "x");
    }
    request_graphics_clear("GPUCache", roots);
    request_graphics_clear("ShaderCache", roots);
    {
        FileLock window = profile_lease(roots);
        EXPECT_EQ(cleanup_requested(roots).dump(), R"({"complete":false,"active":true})");
        EXPECT_TRUE(fs::exists(temp / "workbench" / "GPUCache"));
    }
    EXPECT_EQ(cleanup_requested(roots).dump(), R"({"complete":true,"retained":[]})");
    EXPECT_FALSE(fs::exists(temp / "workbench" / "GPUCache"));
    EXPECT_FALSE(fs::exists(temp / "workbench" / "ShaderCache"));
    EXPECT_FALSE(fs::exists(temp / "data" / "graphics-cache-clear.json"));
    EXPECT_EQ(read_file(temp / "data" / "graphics-cache-cleanup-report.json"), R"({"complete":true,"retained":[]})");
}

TEST(GraphicsCache, AFolderThatCannotBeRemovedStaysListed) {
    TempDir temp;
    const GraphicsRoots roots{temp / "data", temp / "workbench"};
    fs::create_directories(temp / "workbench" / "GPUCache");
    fs::create_directories(temp / "outside");
    fs::create_directories(temp / "workbench" / "ShaderCache");
    fs::create_directory_symlink(temp / "outside", temp / "workbench" / "ShaderCache" / "link");
    request_graphics_clear("GPUCache", roots);
    request_graphics_clear("ShaderCache", roots);
    EXPECT_EQ(cleanup_requested(roots).dump(), R"({"complete":false,"retained":["ShaderCache"]})");
    EXPECT_FALSE(fs::exists(temp / "workbench" / "GPUCache"));
    EXPECT_TRUE(fs::exists(temp / "outside"));
    EXPECT_EQ(zav_worker::read_json(read_file(temp / "data" / "graphics-cache-clear.json"))["names"],
              nlohmann::json({"ShaderCache"}));
}

}  // namespace
}  // namespace zav_desktop
