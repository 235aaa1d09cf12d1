// The lip result tables, preview, lip JSON and offset suggestion, made from
// frame streams written here row by row.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/lip/metrics.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/io/lip.h"
#include "zav_worker/m05_alignment.h"
#include "zav_worker/m05_results.h"
#include "zav_worker/m05_video.h"

namespace fs = std::filesystem;
namespace lip = phonetic_core::lip;
using ojson = nlohmann::ordered_json;

namespace {

class M05Results : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-m05r-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // n rows; `face(i)` says which have a face. Measures of frame i: key k is i + k / 100.
    void frames(int n, const std::function<bool(int)>& face) {
        std::ofstream out(dir_ / "frames.jsonl", std::ios::binary);
        for (int i = 0; i < n; ++i) {
            ojson row = ojson::object();
            row["index"] = i;
            row["time_s"] = i / 30.0 - 0.5;
            const bool f = face(i);
            row["detected"] = f;
            row["reason"] = f ? ojson(nullptr) : ojson("face_not_detected");
            row["raw_points"] = nullptr;
            row["points"] = f ? ojson::array({ojson::array({1.5, 2.0})}) : ojson(nullptr);
            ojson m = ojson::object();
            for (std::size_t k = 0; k < lip::LIP_METRIC_KEYS.size(); ++k) {
                m[std::string(lip::LIP_METRIC_KEYS[k])] = i + static_cast<double>(k) / 100.0;
            }
            row["raw_metrics"] = f ? m : ojson(nullptr);
            row["metrics"] = f ? m : ojson(nullptr);
            row["width"] = 640;
            row["height"] = 480;
            out << zav_worker::write_json(row, zav_worker::COMPACT_JSON) << "\n";
        }
    }
    ojson metadata(int n) {
        return {{"backend", "zav-synthetic-face/1"}, {"timing", {{"decoded_frames", n}}}, {"audio", {{"present", false}}}};
    }
    std::vector<std::string> lines(const char* name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> out;
        std::size_t at = 0;
        for (std::size_t nl; (nl = all.find("\r\n", at)) != std::string::npos; at = nl + 2) {
            out.push_back(all.substr(at, nl - at));
        }
        EXPECT_EQ(at, all.size()) << "every line ends with CR LF";
        return out;
    }
    ojson preview() {
        std::ifstream in(dir_ / "preview.json");
        return ojson::parse(in);
    }

    fs::path dir_;
};

}  // namespace

TEST_F(M05Results, MeasurementsNeverHoldImputedValues) {
    frames(8, [](int i) { return i >= 5 && i != 6; });
    const auto names = zav_worker::export_tables(dir_ / "frames.jsonl", dir_, metadata(8));
    EXPECT_EQ(names, (std::vector<std::string>{"measurements.csv", "legacy-compatibility.csv", "preview.json",
                                               "audio_recording.lip.json"}));
    const auto m = lines("measurements.csv");
    const auto l = lines("legacy-compatibility.csv");
    ASSERT_EQ(m.size(), 9U);
    ASSERT_EQ(l.size(), 9U);
    EXPECT_EQ(m[0], "\xEF\xBB\xBF" "frame_index,audio_relative_time_s,detected,imputed,area,face_width,face_height,"
                    "height_px,outer_width_px,inner_width_px,total_width_px,open_px,length,height,outer_width,"
                    "inner_width,total_width,open,circularity");
    EXPECT_EQ(l[0], m[0]);
    EXPECT_EQ(m[1], "0,-0.5,False,False,,,,,,,,,,,,,,,");
    EXPECT_EQ(l[1], "0,-0.5,False,True,5.0,5.01,5.02,5.03,5.04,5.05,5.06,5.07,5.08,5.09,5.1,5.11,5.12,5.13,5.14");
    EXPECT_EQ(m[6], "5,-0.33333333333333337,True,False,5.0,5.01,5.02,5.03,5.04,5.05,5.06,5.07,5.08,5.09,5.1,5.11,"
                    "5.12,5.13,5.14");
    EXPECT_EQ(m[7].substr(0, 30), "6,-0.3,False,False,,,,,,,,,,,,");
    EXPECT_EQ(l[7], "6,-0.3,False,True,5.0,5.01,5.02,5.03,5.04,5.05,5.06,5.07,5.08,5.09,5.1,5.11,5.12,5.13,5.14");
    EXPECT_EQ(l[8].substr(0, 37), "7,-0.26666666666666666,True,False,7.0");

    // The lip JSON: the opening of frames without a face is missing (NaN), never held.
    std::ifstream in(dir_ / "audio_recording.lip.json", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto d = zav_worker::io::decode_lip(zav_worker::io::as_bytes(bytes));
    ASSERT_TRUE(d.open);
    EXPECT_TRUE(std::isnan((*d.open)[0]));
    EXPECT_TRUE(std::isnan((*d.open)[6]));
    EXPECT_EQ((*d.open)[5], 5.13);
    EXPECT_EQ(d.relative_times->front(), -0.5);
    EXPECT_EQ(d.metadata.time_alignment_mode, "anchored_audio_start");
    EXPECT_EQ(d.metadata.audio_first_frame_time, 0.0);
    EXPECT_FALSE(d.absolute_timestamps);
    EXPECT_TRUE(preview()["exchange_available"].get<bool>());

    // Nothing is overwritten.
    EXPECT_THROW(zav_worker::export_tables(dir_ / "frames.jsonl", dir_, metadata(8)), zav_worker::M05Failure);
}

TEST_F(M05Results, NoFaceAnywhere) {
    frames(4, [](int) { return false; });
    zav_worker::export_tables(dir_ / "frames.jsonl", dir_, metadata(4));
    for (const char* table : {"measurements.csv", "legacy-compatibility.csv"}) {
        const auto t = lines(table);
        ASSERT_EQ(t.size(), 5U);
        for (std::size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i].substr(t[i].find(",False,") + 7, 6), "False,");
    }
    std::ifstream in(dir_ / "audio_recording.lip.json", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find(R"("area":{"values":[null,null,null,null],"nonfinite":[1,1,1,1]})"), std::string::npos);
    const ojson s = zav_worker::suggest_offset(dir_, metadata(4));
    EXPECT_EQ(s, (ojson{{"available", false}, {"reason", "no_audio"}}));
}

TEST_F(M05Results, PreviewStrideAndLipJsonLimit) {
    struct Case {
        int frames;
        std::size_t rows;
        int stride;
        int last_two[2];
    };
    for (const Case& c : {Case{241, 121, 2, {238, 240}}, Case{480, 241, 2, {478, 479}}, Case{240, 240, 1, {238, 239}},
                          Case{1, 1, 1, {0, 0}}}) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        frames(c.frames, [](int i) { return i % 3 != 0; });
        zav_worker::export_tables(dir_ / "frames.jsonl", dir_, metadata(c.frames));
        const ojson p = preview();
        ASSERT_EQ(p["rows"].size(), c.rows) << c.frames;
        EXPECT_EQ(p["display_stride"], c.stride);
        EXPECT_EQ(p["rows"][p["rows"].size() - 1]["index"], c.last_two[1]);
        if (c.rows > 1) EXPECT_EQ(p["rows"][p["rows"].size() - 2]["index"], c.last_two[0]);
        std::vector<std::string> keys;
        for (const auto& item : p.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"schema", "backend", "rows", "metadata", "display_stride",
                                                  "display_only", "full_frame_count", "legacy_compatibility",
                                                  "exchange_available"}));
        EXPECT_EQ(p["rows"][0].size(), 7U);
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    frames(6001, [](int) { return true; });
    const auto names = zav_worker::export_tables(dir_ / "frames.jsonl", dir_, metadata(6001));
    EXPECT_EQ(names.size(), 3U);
    EXPECT_FALSE(fs::exists(dir_ / "audio_recording.lip.json"));
    EXPECT_FALSE(preview()["exchange_available"].get<bool>());
}

TEST_F(M05Results, OversizedLineAndMonoRule) {
    {
        std::ofstream out(dir_ / "frames.jsonl", std::ios::binary);
        out << "{\"index\":0,\"pad\":\"" << std::string(200'000, 'x') << "\"}\n";
    }
    try {
        zav_worker::export_tables(dir_ / "frames.jsonl", dir_, metadata(1));
        FAIL();
    } catch (const zav_worker::M05Failure& e) {
        EXPECT_STREQ(e.what(), "m05_frame_record_limit");
    }
    // A stereo WAV gets no estimate.
    fs::remove(dir_ / "frames.jsonl");
    frames(10, [](int) { return true; });
    {
        std::ofstream wav(dir_ / "audio_recording.wav", std::ios::binary);
        const unsigned char h[44] = {'R', 'I', 'F', 'F', 36 + 8, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                     16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0,
                                     'd', 'a', 't', 'a', 8, 0, 0, 0};
        wav.write(reinterpret_cast<const char*>(h), 44);
        wav.write("\0\0\0\0\0\0\0\0", 8);
    }
    ojson meta = metadata(10);
    meta["audio"] = {{"present", true}, {"sample_rate", 48000}};
    EXPECT_EQ(zav_worker::suggest_offset(dir_, meta),
              (ojson{{"available", false}, {"reason", "legacy_estimator_requires_mono"}, {"channels", 2}}));
}
