// The research and maintenance operations of the task bridge: a recording
// the page plays (a budgeted preview of a large multichannel file), the
// recursive listing, the local result retention passed to the service, and
// which parameter files take the window route. Against the stand-in
// service, which echoes what it was sent.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/task_bridge.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;
using desktop_test::write_file;

std::string decoded_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (const char c : text) {
        if (c == '=') break;
        value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    return out;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Six channels at 96 kHz in 32-bit floats, each channel a tone of its own.
void write_multichannel(const fs::path& path, double seconds) {
    constexpr int RATE = 96'000, CHANNELS = 6;
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = CHANNELS;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    const auto frames = static_cast<std::size_t>(seconds * RATE);
    std::vector<float> samples(frames * CHANNELS);
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < CHANNELS; ++c) {
            samples[i * CHANNELS + c] =
                static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 200.0 * (c + 1) * static_cast<double>(i) / RATE));
        }
    }
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
}

class ResearchBridge : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp.path() / "corpus/day 2");
        write_multichannel(temp / "corpus/session.wav", 1.0);
        write_file(temp / "corpus/day 2/take.TextGrid", "File type = \"ooTextFile\"\n");
        write_file(temp / "corpus/Table.XLSX", "PK any bytes: the service reads them");
        write_file(temp / "corpus/table.zav.json.xlsx.txt", "not listed");
        write_file(temp / "corpus/take.lab", "0 0.5 a\n");
        write_file(temp / "corpus/forged.lab", "0 0.5 b\n");
        LocalService::Options options;
        options.local_files_root = temp.path() / "files";
        options.executable = desktop_test::fake_service_binary();
        service = std::make_unique<LocalService>((temp.path() / "jobs.sqlite3").string(), options);
        service->start();
        grant = provider.choose("input", [this] { return std::optional<fs::path>(temp.path() / "corpus"); })->id;
        bridge = std::make_unique<TaskBridge>(provider, *service);
    }
    void TearDown() override { service->close(); }

    std::string file(const std::string& name) {
        for (const auto& listed : provider.list(grant)) {
            if (listed.name == name) return listed.id;
        }
        throw std::runtime_error("not listed: " + name);
    }

    TempDir temp;
    // 1 s of six 96 kHz float channels is 2.3 MB; this budget holds six
    // 16-bit channels at 44.1 kHz (46,000 frames) but not at 48 kHz.
    FileProvider provider{FileProvider::Options{.max_bytes = 44 + 12 * 46'000}};
    std::unique_ptr<LocalService> service;
    std::string grant;
    std::unique_ptr<TaskBridge> bridge;
};

TEST_F(ResearchBridge, AMultichannelFileOverTheBudgetPlaysAsA16BitPreviewAtTheHighestRateThatFits) {
    const Json answer = bridge->invoke({{"op", "research_audio"}, {"id", file("session.wav")}});
    EXPECT_EQ(answer["sha256"], zav_worker::sha256_hex(desktop_test::read_file(temp / "corpus/session.wav")));
    EXPECT_DOUBLE_EQ(answer["sourceDuration"].get<double>(), 1.0);
    EXPECT_EQ(answer["previewNote"],
              "轻量预览：44.1 kHz / 16 位 / 6 声道；原文件 96 kHz / 6 声道，计算与切分仍使用原文件。");
    const std::string wav = decoded_base64(answer["base64"]);
    ASSERT_EQ(wav.size(), 44u + 44'100u * 6 * 2);
    EXPECT_EQ(le32(wav, 24), 44'100u);             // rate
    EXPECT_EQ(le32(wav, 20) & 0xffff, 1u);          // integer PCM
    EXPECT_EQ(le32(wav, 20) >> 16, 6u);             // every channel kept
    EXPECT_EQ(le32(wav, 32) >> 16, 16u);            // bits
    // Each channel keeps its own tone: channel c crosses zero 2 × 200(c+1)
    // times a second.
    for (int c = 0; c < 6; ++c) {
        int crossings = 0;
        std::int16_t previous = 0;
        for (std::size_t i = 0; i < 44'100; ++i) {
            std::int16_t v = 0;
            std::memcpy(&v, wav.data() + 44 + (i * 6 + c) * 2, 2);
            if (i > 0 && ((previous < 0) != (v < 0))) ++crossings;
            previous = v;
        }
        EXPECT_NEAR(crossings, 400 * (c + 1), 4) << "channel " << c;
    }
}

TEST_F(ResearchBridge, TheScanListsSubfoldersWithRelativeNames) {
    const Json listed = bridge->invoke({{"op", "research_scan"}, {"id", grant}});
    std::vector<std::string> names;
    for (const Json& row : listed) names.push_back(row["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"day 2/take.TextGrid", "forged.lab", "session.wav", "Table.XLSX",
                                               "take.lab"}));
    // A scanned file's id serves like a listed one.
    const std::string take = listed[0]["id"];
    EXPECT_EQ(bridge->invoke({{"op", "file_read"}, {"id", take}})["sha256"],
              zav_worker::sha256_hex("File type = \"ooTextFile\"\n"));
}

TEST_F(ResearchBridge, RetentionOperationsGoToTheirRoutesAndAnUpperCaseXlsxTakesTheWindowRoute) {
    const Json policy{{"enabled", true}, {"days", 14}, {"exported_cache_days", 2}, {"clean_unused_inputs", false}};
    const struct {
        Json envelope;
        std::string method;
        std::string target;
        Json request;
    } cases[] = {
        {{{"op", "local_storage_status"}}, "GET", "/api/v1/jobs/local-storage", Json()},
        {{{"op", "local_storage_policy"}, {"policy", policy}}, "POST", "/api/v1/jobs/local-storage/policy", policy},
        {{{"op", "local_storage_cleanup"}}, "POST", "/api/v1/jobs/local-storage/cleanup", Json()},
    };
    for (const auto& row : cases) {
        const Json echo = bridge->invoke(row.envelope);
        EXPECT_EQ(echo["method"], row.method) << row.envelope.dump();
        EXPECT_EQ(echo["target"], row.target);
        if (!row.request.is_null()) EXPECT_EQ(echo["request"], row.request);
    }
    // The sweep may run long: its route has no time limit.
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs/local-storage/cleanup"), std::nullopt);

    const Json view{{"start", 0.0}, {"end", 5.0}, {"width", 200}};
    const Json window = bridge->invoke({{"op", "parameters"}, {"id", file("Table.XLSX")}, {"view", view}});
    EXPECT_EQ(window["target"], "/api/v1/jobs/local-parameter-window");
    EXPECT_EQ(window["request"]["asset_id"], "fake-asset");
    EXPECT_EQ(window["request"]["view"], view);
}

// Any other parameter file is read whole and sent for its table, which must
// carry the digest of exactly those bytes.
TEST_F(ResearchBridge, ATableOfOtherBytesThanThoseSentIsRefused) {
    const Json table = bridge->invoke({{"op", "parameters"}, {"id", file("take.lab")}, {"view", nullptr}});
    EXPECT_EQ(table["sha256"], zav_worker::sha256_hex("0 0.5 a\n"));
    try {
        bridge->invoke({{"op", "parameters"}, {"id", file("forged.lab")}, {"view", nullptr}});
        ADD_FAILURE() << "a forged table was accepted";
    } catch (const FileAccessError& e) {
        EXPECT_EQ(std::string(e.what()), "参数文件校验失败。");
    }
}

TEST_F(ResearchBridge, OperationsOfModulesNotBuiltAreRefusedAsUnsupported) {
    // (The earlier reconstructions are listed now: M09Tasks in m09_bridge_test.)
    for (const char* op : {"manual_packs"}) {
        try {
            bridge->invoke({{"op", op}});
            ADD_FAILURE() << op << " answered";
        } catch (const FileAccessError& e) {
            EXPECT_EQ(std::string(e.what()), "不支持的任务操作。") << op;
        }
    }
}

}  // namespace
}  // namespace zav_desktop
