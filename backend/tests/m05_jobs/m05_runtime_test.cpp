// The face tracker's runtime lock: the files the build writes for the
// stand-in tracker verify, and every way a lock or a pinned file can differ
// is refused with its code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "phonetic_core/lip/metrics.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/m05_runtime.h"
#include "zav_worker/m05_video.h"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TrackerRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-m05rt-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        zav_worker::write_tracker_resources(dir_, zav_worker::SyntheticFaceTracker());
    }
    void TearDown() override { fs::remove_all(dir_); }

    ojson lock() const { return ojson::parse(read_text(dir_ / "legacy-runtime.json")); }
    void write_lock(const std::string& text) const { std::ofstream(dir_ / "legacy-runtime.json", std::ios::trunc) << text; }

    // The code verify_tracker_runtime fails with, or "(none)".
    std::string refusal() const {
        try {
            zav_worker::verify_tracker_runtime(dir_);
        } catch (const zav_worker::M05Failure& e) {
            return e.what();
        }
        return "(none)";
    }

    fs::path dir_;
};

TEST_F(TrackerRuntime, TheBuildsFilesVerifyAndPinTheMeshAndTheLibraries) {
    const ojson written = lock();
    const std::string digest = zav_worker::sha256_file(dir_ / "metric-spec.json");
    EXPECT_EQ(written["models"], ojson({{"metric-spec.json", digest}}));
    EXPECT_EQ(written["versions"], zav_worker::installed_video_runtime());
    EXPECT_EQ(written["versions"]["zav-synthetic-face"], "1");
    EXPECT_EQ(zav_worker::verify_tracker_runtime(dir_), ojson({{"metric-spec.json", digest}}));
    // The mesh: one neighbour list per landmark, every edge both ways, the
    // outer lip a ring.
    const ojson spec = ojson::parse(read_text(dir_ / "metric-spec.json"));
    const auto neighbors = spec["neighbors"].get<std::vector<std::vector<int>>>();
    ASSERT_EQ(neighbors.size(), phonetic_core::lip::LANDMARK_COUNT);
    for (std::size_t i = 0; i < neighbors.size(); ++i) {
        for (const int j : neighbors[i]) {
            const auto& back = neighbors[static_cast<std::size_t>(j)];
            EXPECT_NE(std::find(back.begin(), back.end(), static_cast<int>(i)), back.end()) << i << "-" << j;
        }
    }
    const auto& ring = phonetic_core::lip::OUTER_LIP_LANDMARKS;
    const auto& first = neighbors[static_cast<std::size_t>(ring[0])];
    EXPECT_NE(std::find(first.begin(), first.end(), ring[1]), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), ring[ring.size() - 1]), first.end());
}

TEST_F(TrackerRuntime, EveryDifferenceIsRefusedWithItsCode) {
    const std::string version = "legacy_runtime_version_mismatch";
    const std::string hash = "legacy_model_hash_mismatch";
    const ojson good = lock();
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string code;
    };
    const auto with = [&](const std::function<void(ojson&)>& edit) {
        return [this, edit, good] {
            ojson changed = good;
            edit(changed);
            write_lock(changed.dump());
        };
    };
    const std::vector<Case> cases{
        {"the lock as written", [] {}, "(none)"},
        {"no lock", [&] { fs::remove(dir_ / "legacy-runtime.json"); }, version},
        {"a lock that is no JSON", [&] { write_lock("{\"versions\":"); }, version},
        {"a lock over its bound", [&] { write_lock(good.dump() + std::string(65'536, ' ')); }, version},
        {"a lock that is a link",
         [&] {
             fs::rename(dir_ / "legacy-runtime.json", dir_ / "real.json");
             fs::create_symlink(dir_ / "real.json", dir_ / "legacy-runtime.json");
         },
         version},
        {"another tracker version", with([](ojson& l) { l["versions"]["zav-synthetic-face"] = "2"; }), version},
        {"the tracker not pinned", with([](ojson& l) { l["versions"].erase("zav-synthetic-face"); }), version},
        {"a package not installed", with([](ojson& l) { l["versions"]["mediapipe"] = "0.10.14"; }), version},
        {"another library version", with([](ojson& l) { l["versions"]["libavcodec"] = "1.0.0"; }), version},
        {"a version that is no text", with([](ojson& l) { l["versions"]["libswscale"] = 6; }), version},
        {"models missing", with([](ojson& l) { l.erase("models"); }), version},
        {"a changed mesh",
         [&] { std::ofstream(dir_ / "metric-spec.json", std::ios::app) << " "; }, hash},
        {"a missing model", with([](ojson& l) { l["models"]["face_landmarker.task"] = std::string(64, 'a'); }), hash},
        {"a digest in capitals",
         with([](ojson& l) {
             std::string d = l["models"]["metric-spec.json"];
             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             l["models"]["metric-spec.json"] = d;
         }),
         hash},
        {"a model outside the folder",
         with([](ojson& l) { l["models"]["../metric-spec.json"] = l["models"]["metric-spec.json"]; }), hash},
        {"an absolute model path",
         with([this](ojson& l) { l["models"][(dir_ / "metric-spec.json").string()] = l["models"]["metric-spec.json"]; }),
         hash},
        {"a model that is a link",
         [&] {
             fs::rename(dir_ / "metric-spec.json", dir_ / "mesh.json");
             fs::create_symlink(dir_ / "mesh.json", dir_ / "metric-spec.json");
         },
         hash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        zav_worker::write_tracker_resources(dir_, zav_worker::SyntheticFaceTracker());
        c.change();
        EXPECT_EQ(refusal(), c.code);
    }
}

}  // namespace
