// The offset-annotated copy of a lip job's manifest: what it changes, what
// it refuses, and that it never replaces a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_contracts/sha256.h"
#include "zav_worker/m05_results.h"
#include "zav_worker/m05_video.h"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class OffsetCopy : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-m05o-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        source_ = dir_ / "manifest.json";
        std::ofstream(source_) << R"({"schema":"m05-result/1","input_name":"说话人.mp4","timing":{"mode":"decoded-pts/1","lip_manual_offset":0.0,"decoded_frames":60}})";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string code(const fs::path& to, double offset, std::string_view action) {
        try {
            zav_worker::save_offset_metadata(source_, to, offset, action);
        } catch (const zav_worker::M05Failure& e) {
            return e.what();
        }
        return "(written)";
    }
    fs::path dir_, source_;
};

TEST_F(OffsetCopy, ApplyAndSaveWithoutOffsetAnnotateACopy) {
    ASSERT_TRUE(zav_worker::save_offset_metadata(source_, dir_ / "applied.json", -0.125, "apply"));
    const std::string text = read(dir_ / "applied.json");
    const ojson applied = ojson::parse(text);
    EXPECT_EQ(applied["timing"]["lip_manual_offset"], -0.125);
    EXPECT_EQ(applied["timing"]["decoded_frames"], 60);
    EXPECT_EQ(applied["offset_application"], "Add once to audio_relative_time_s; raw frames unchanged");
    EXPECT_EQ(applied["parent_manifest_sha256"], zav_worker::sha256_hex(read(source_)));
    EXPECT_NE(text.find("说话人.mp4"), std::string::npos);   // non-ASCII kept
    EXPECT_NE(text.find("\n  \"input_name\": "), std::string::npos);  // indented by 2, in order
    ASSERT_TRUE(zav_worker::save_offset_metadata(source_, dir_ / "plain.json", 1.5, "save_without_offset"));
    EXPECT_EQ(ojson::parse(read(dir_ / "plain.json"))["timing"]["lip_manual_offset"], 0.0);
    // The source is untouched.
    EXPECT_EQ(ojson::parse(read(source_))["timing"]["lip_manual_offset"], 0.0);
}

TEST_F(OffsetCopy, CancelWritesNothingAndRefusalsChangeNothing) {
    EXPECT_FALSE(zav_worker::save_offset_metadata(source_, dir_ / "c.json", 99.0, "cancel"));
    EXPECT_FALSE(fs::exists(dir_ / "c.json"));
    EXPECT_EQ(code(dir_ / "x.json", 2.01, "apply"), "invalid_offset");
    EXPECT_EQ(code(dir_ / "x.json", -2.5, "save_without_offset"), "invalid_offset");
    EXPECT_EQ(code(dir_ / "x.json", std::nan(""), "apply"), "invalid_offset");
    EXPECT_EQ(code(dir_ / "x.json", std::numeric_limits<double>::infinity(), "apply"), "invalid_offset");
    EXPECT_EQ(code(dir_ / "x.json", 0.1, "Apply"), "invalid_offset");
    EXPECT_FALSE(fs::exists(dir_ / "x.json"));
    EXPECT_EQ(code(dir_ / "x.json", 2.0, "apply"), "(written)");
    // Never over an existing file, nor through a link.
    EXPECT_EQ(code(dir_ / "x.json", 0.5, "apply"), "Never overwrite original M05 results");
    EXPECT_EQ(code(source_, 0.5, "apply"), "Never overwrite original M05 results");
    fs::create_symlink(dir_ / "nowhere.json", dir_ / "link.json");
    EXPECT_EQ(code(dir_ / "link.json", 0.5, "apply"), "Never overwrite original M05 results");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.json"));
    EXPECT_EQ(ojson::parse(read(dir_ / "x.json"))["timing"]["lip_manual_offset"], 2.0);
}

}  // namespace
