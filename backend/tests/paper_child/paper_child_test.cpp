// The web paper service's bounded child, run for real through the runtime
// entry `papers` of the built program: its response, its process record,
// its refusals, its confinement to the scratch folder, and a stop that ends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/runtime_profile.h"
#include "zav_api/papers.h"
#include "zav_contracts/coded_error.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const auto* profile = ::testing::AddGlobalTestEnvironment(new test_support::RuntimeProfileEnvironment);

class PaperChild : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = fs::temp_directory_path() / ("zav-paper-child-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
    }
    void TearDown() override { fs::remove_all(scratch_); }

    Json run(const std::string& operation, const Json& args = Json::object()) {
        return zav_api::run_child(scratch_, operation, args, [] { return false; }, {});
    }
    static Json read(const fs::path& path) {
        std::ifstream in(path);
        return Json::parse(in);
    }
    fs::path scratch_;
};

TEST_F(PaperChild, StatusChoosesTheWebLibraryAndRecordsTheChild) {
    const Json reply = run("status");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(reply["value"]["firstLaunch"].is_string());
    EXPECT_TRUE(reply["value"]["papers"].is_array());
    EXPECT_TRUE(fs::is_directory(scratch_ / "libraries" / "我的 PDF"));
    const Json preferences = read(scratch_ / "cache" / "preferences.json");
    EXPECT_EQ(fs::path(preferences["libraryRoot"].get<std::string>()), fs::canonical(scratch_ / "libraries" / "我的 PDF"));
    const Json child = read(scratch_ / "child.json");
    EXPECT_GT(child["pid"].get<long>(), 0);
    EXPECT_NE(child["pid"].get<long>(), static_cast<long>(::getpid()));
    EXPECT_EQ(read(scratch_ / "request.json"), (Json{{"operation", "status"}, {"args", Json::object()}}));
    // The child answered through its file only and left nothing else behind.
    for (const auto& entry : fs::directory_iterator(scratch_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "cache" || name == "libraries" || name == "request.json" || name == "child.json" ||
                    name == "response.json")
            << name;
    }
}

TEST_F(PaperChild, RefusalsAreRepliesAndMoveNothing) {
    // A recycled PDF whose former place lies outside the libraries.
    const std::string key(32, 'a');
    fs::create_directories(scratch_ / "trash");
    std::ofstream(scratch_ / "trash" / (key + ".pdf")) << "%PDF-1.4\n";
    std::ofstream(scratch_ / "trash" / (key + ".json")) << R"({"relative": "cache/x.pdf", "title": "x"})";
    struct Case {
        std::string operation;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"restoreLocal", {{"id", key}}, "原位置已有同名文件，未覆盖。请先整理后重试。"},
        {"launchRockets", Json::object(), "论文操作无效。"},
        {"interval", {{"hours", 721}}, "检查间隔应为 0.25 至 720 小时。"},
    };
    for (const Case& c : cases) {
        const Json reply = run(c.operation, c.args);
        EXPECT_EQ(reply["ok"], false) << c.operation;
        EXPECT_EQ(reply["error"], c.error) << c.operation;
    }
    EXPECT_TRUE(fs::exists(scratch_ / "trash" / (key + ".pdf")));
    EXPECT_FALSE(fs::exists(scratch_ / "cache" / "x.pdf"));
    EXPECT_EQ(run("trash")["value"], (Json::array({Json{{"id", key}, {"title", "x"}}})));
}

TEST_F(PaperChild, TheChildWritesNothingOutsideItsScratchFolder) {
    // A link in the scratch folder leads outside it: the child's own
    // confinement, not a check of the paper code, keeps the outside untouched.
    const fs::path outside = scratch_.string() + "-outside";
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, scratch_ / "libraries");
    Json reply;
    try {
        reply = run("status");
    } catch (const zav_worker::CodedError& e) {
        reply = Json{{"code", e.code()}};
    }
    EXPECT_NE(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove_all(outside);
}

TEST_F(PaperChild, AStopEndsTheChildAsCancelled) {
    try {
        zav_api::run_child(scratch_, "status", Json::object(), [] { return true; }, {});
        FAIL() << "a stopped child answered";
    } catch (const zav_worker::CodedError& e) {
        EXPECT_EQ(e.code(), zav_api::PAPER_CANCELLED);
        EXPECT_EQ(e.status(), 409);
    }
}

}  // namespace
