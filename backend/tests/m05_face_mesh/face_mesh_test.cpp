// Lip analysis with the face-mesh tracker in its headless browser, on videos
// of a real face (a NASA portrait shipped by scikit-image, see
// fixtures/PROVENANCE.md) whose mouth tools/face_mesh/make_face_video.py
// opens by a known curve. The tracker is the one the build installs into
// build/face-mesh; Chromium is Debian's. Without them these tests fail.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/m05_child.h"
#include "zav_worker/m05_face_mesh.h"
#include "zav_worker/m05_runtime.h"
#include "zav_worker/m05_video.h"

extern char** environ;

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const fs::path kInstall = ZAV_BINARY_DIR "/face-mesh";
const fs::path kFace = ZAV_TESTS_DIR "/m05_face_mesh/fixtures/astronaut-face.png";
const fs::path kMaker = ZAV_SOURCE_DIR "/tools/face_mesh/make_face_video.py";
const std::string kBackend = "zav-face-mesh/1 (@mediapipe/face_mesh 0.4.1633559619)";

ojson read_json(const fs::path& p) {
    std::ifstream in(p);
    return ojson::parse(in);
}

std::vector<ojson> read_rows(const fs::path& p) {
    std::vector<ojson> rows;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) rows.push_back(ojson::parse(line));
    return rows;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ma += a[i] / n, mb += b[i] / n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

// Process ids of browsers our tracker started (their profile folder's prefix).
std::set<pid_t> tracker_browsers() {
    std::set<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ifstream stat(entry.path() / "stat");
        std::string state;
        std::getline(stat, state);
        const auto close = state.rfind(')');
        const bool zombie = close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
        if (!zombie && cmdline.find("--user-data-dir=/tmp/zav-face-mesh-") != std::string::npos) {
            found.insert(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

// True once no browser of a tracker is left (within five seconds).
bool browsers_gone() {
    for (int i = 0; i < 50; ++i) {
        if (tracker_browsers().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class FaceMesh : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(kInstall / zav_worker::FACE_MESH_LOCK))
            << "the face-mesh tracker is not installed in " << kInstall << " (build the target zav_face_mesh)";
        ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is missing (scripts/packages.txt)";
        dir_ = fs::temp_directory_path() / ("zav-m05fm-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv(zav_worker::M05_RESOURCES_VARIABLE, ZAV_BINARY_DIR "/resources/m05", 1);
        ::setenv(zav_worker::FACE_MESH_VARIABLE, kInstall.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(zav_worker::M05_RESOURCES_VARIABLE);
        ::unsetenv(zav_worker::FACE_MESH_VARIABLE);
        fs::remove_all(dir_);
    }
    // A test video in its own attempt folder; answers that folder.
    fs::path make_video(const std::string& name, const std::string& mode, double seconds, double fps,
                        double delay = 0.12) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        std::ostringstream cmd;
        cmd << "/usr/bin/python3 " << kMaker << " " << kFace << " " << (folder / "input.mp4") << " --mode " << mode
            << " --seconds " << seconds << " --fps " << fps << " --delay " << delay << " --truth "
            << (dir_ / (name + "-truth.json"));
        EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
        return folder;
    }
    // The child's answer for the video in `folder`.
    ojson analyse(const fs::path& folder, const ojson& config = {{"filter_enabled", false}}) {
        zav_worker::m05_child::atomic_write_json(folder / "request.json", {{"input", "input.mp4"}, {"config", config}});
        EXPECT_EQ(zav_worker::m05_child::m05_child_main({"zav_worker.m05_child", (folder / "request.json").string()}),
                  0);
        return read_json(folder / "response.json");
    }
    fs::path dir_;
};

}  // namespace

// A talking real face: found on nearly every frame, its lip opening follows
// the known curve, the sound's known delay is found within one frame, the
// results name the tracker that ran, and its browser is gone afterwards.
TEST_F(FaceMesh, TracksARealFaceWhoseMouthOpensByAKnownCurve) {
    constexpr double fps = 15.0;
    constexpr double delay = 0.12;
    const fs::path folder = make_video("talk", "talk", 4.0, fps, delay);
    const ojson answer = analyse(folder);
    ASSERT_EQ(answer["success"], true) << answer;
    const ojson manifest = read_json(folder / "results" / "manifest.json");
    EXPECT_EQ(manifest["backend"], kBackend);
    EXPECT_EQ(manifest["runtime"]["@mediapipe/face_mesh"], "0.4.1633559619");
    EXPECT_FALSE(manifest["runtime"].contains("zav-synthetic-face")) << manifest["runtime"];
    EXPECT_EQ(manifest["model_hashes"]["@mediapipe/face_mesh/face_mesh.binarypb"],
              zav_worker::sha256_file(kInstall / "node_modules/@mediapipe/face_mesh/face_mesh.binarypb"));

    const auto rows = read_rows(folder / "results" / "frames.jsonl");
    const std::vector<double> truth = read_json(dir_ / "talk-truth.json")["openings"];
    ASSERT_EQ(rows.size(), truth.size());
    std::vector<double> measured, expected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i]["detected"].get<bool>()) continue;
        ASSERT_EQ(rows[i]["raw_points"].size(), 478u);
        const auto& p = rows[i]["raw_points"];
        // Upper and lower inner lip middles (13, 14) in pixels.
        measured.push_back(p[14][1].get<double>() - p[13][1].get<double>());
        expected.push_back(truth[i]);
    }
    const double r = correlation(measured, expected);
    const ojson suggestion = manifest["offset_suggestion"];
    std::printf("tracked %zu of %zu frames, opening correlation %.3f, offset %.3f s (true %.3f s), %.2f frames/s\n",
                measured.size(), rows.size(), r, suggestion["offset_seconds"].get<double>(), delay,
                manifest["timing"]["inference_fps"].get<double>());
    EXPECT_GE(static_cast<double>(measured.size()), 0.95 * static_cast<double>(rows.size()));
    EXPECT_GE(r, 0.9);
    EXPECT_NEAR(suggestion["offset_seconds"].get<double>(), delay, 1.0 / fps) << suggestion;
    EXPECT_TRUE(browsers_gone());
}

// The tracker's edges, each a row-level "not detected" or a job-level code,
// never a crash or an invented point: no face, two faces (one is tracked),
// a face sliding out of the picture, a file without a video stream.
TEST_F(FaceMesh, RefusesOrReportsVideosWithoutOneWholeFace) {
    struct Case {
        std::string mode;
        double min_detected, max_detected;
    };
    for (const Case& c : {Case{"empty", 0.0, 0.0}, Case{"two", 0.9, 1.0}, Case{"leave", 0.2, 0.8}}) {
        SCOPED_TRACE(c.mode);
        const fs::path folder = make_video(c.mode, c.mode, 1.2, 10.0);
        const ojson answer = analyse(folder);
        ASSERT_EQ(answer["success"], true) << answer;
        const auto rows = read_rows(folder / "results" / "frames.jsonl");
        ASSERT_EQ(rows.size(), 12u);
        double detected = 0;
        for (const auto& row : rows) {
            if (row["detected"].get<bool>()) {
                ++detected;
                EXPECT_EQ(row["raw_points"].size(), 478u);
            } else {
                EXPECT_EQ(row["reason"], "face_not_detected");
                EXPECT_TRUE(row["raw_points"].is_null());
                EXPECT_TRUE(row["metrics"].is_null());
            }
        }
        EXPECT_GE(detected / 12.0, c.min_detected);
        EXPECT_LE(detected / 12.0, c.max_detected);
        if (c.mode == "leave") {
            EXPECT_TRUE(rows.front()["detected"].get<bool>());
            EXPECT_FALSE(rows.back()["detected"].get<bool>());
        }
    }
    const fs::path silent = dir_ / "sound-only";
    fs::create_directories(silent);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=200:duration=1 -c:a aac " +
                           (silent / "input.mp4").string())
                              .c_str()),
              0);
    const ojson refused = analyse(silent);
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["error"], "no_video_stream");
    EXPECT_TRUE(browsers_gone());
}

// Without ZAV_CHROMIUM the tracker starts the browser engine itself rather
// than the distribution's launcher script in front of it; a named one wins.
TEST_F(FaceMesh, StartsTheBrowserEngineItselfUnlessOneIsNamed) {
    const char* set = std::getenv(zav_worker::CHROMIUM_VARIABLE);
    const std::string saved = set != nullptr ? set : "";
    ::unsetenv(zav_worker::CHROMIUM_VARIABLE);
    const auto install = zav_worker::find_face_mesh();
    ::setenv(zav_worker::CHROMIUM_VARIABLE, "/usr/bin/chromium", 1);
    const auto named = zav_worker::find_face_mesh();
    if (set != nullptr) {
        ::setenv(zav_worker::CHROMIUM_VARIABLE, saved.c_str(), 1);
    } else {
        ::unsetenv(zav_worker::CHROMIUM_VARIABLE);
    }
    ASSERT_TRUE(install && named);
    std::ifstream program(install->browser, std::ios::binary);
    char magic[4] = {};
    program.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic, sizeof magic), std::string("\x7f" "ELF", 4)) << install->browser << " is a script";
    EXPECT_EQ(named->browser, fs::path("/usr/bin/chromium"));
}

// Without the package beside the program the stand-in tracks, naming
// itself (the page's banner keys on that name); a package that is not the
// pinned one is refused before any browser starts.
TEST_F(FaceMesh, FallsBackToTheStandInOnlyWhenNotInstalledAndRefusesAnotherPackage) {
    const fs::path folder = make_video("standin", "still", 0.5, 10.0);
    ::setenv(zav_worker::FACE_MESH_VARIABLE, (dir_ / "not-installed").c_str(), 1);
    EXPECT_EQ(zav_worker::face_tracker_backend(), "zav-synthetic-face/1");
    const ojson answer = analyse(folder);
    ASSERT_EQ(answer["success"], true) << answer;
    const ojson manifest = read_json(folder / "results" / "manifest.json");
    EXPECT_EQ(manifest["backend"], "zav-synthetic-face/1");
    EXPECT_EQ(manifest["validity"]["detected"], 0);  // the stand-in finds no real face

    // A copy of the install with one change each.
    const fs::path copy = dir_ / "copy";
    fs::create_directories(copy);
    fs::copy(kInstall, copy, fs::copy_options::recursive);
    ::setenv(zav_worker::FACE_MESH_VARIABLE, copy.c_str(), 1);
    EXPECT_EQ(zav_worker::face_tracker_backend(), kBackend);
    const fs::path lock = copy / zav_worker::FACE_MESH_LOCK;
    const fs::path package = copy / "node_modules/@mediapipe/face_mesh/package.json";
    const ojson good_lock = read_json(lock);
    const ojson good_package = read_json(package);
    struct Case {
        std::string what;
        std::function<void()> change;
        std::string code;
    };
    const std::vector<Case> cases{
        {"another package version",
         [&] {
             ojson p = good_package;
             p["version"] = "0.4.1657299874";
             std::ofstream(package) << p.dump();
         },
         "legacy_runtime_version_mismatch"},
        {"a model file changed",
         [&] { std::ofstream(copy / "node_modules/@mediapipe/face_mesh/face_mesh.binarypb", std::ios::app) << "x"; },
         "legacy_model_hash_mismatch"},
        {"a file missing from the lock",
         [&] {
             ojson l = good_lock;
             l["files"].erase("face_mesh_solution_simd_wasm_bin.wasm");
             std::ofstream(lock) << l.dump();
         },
         "legacy_model_hash_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(copy);
        fs::copy(kInstall, copy, fs::copy_options::recursive);
        c.change();
        fs::remove_all(folder / "results");
        const ojson refused = analyse(folder);
        EXPECT_EQ(refused["success"], false);
        EXPECT_EQ(refused["error"], c.code);
    }
    EXPECT_TRUE(browsers_gone());
}

// A lip child killed with SIGKILL mid-analysis takes its browser along.
TEST_F(FaceMesh, TheBrowserEndsWithAKilledLipChild) {
    const fs::path folder = make_video("killed", "talk", 6.0, 15.0);
    zav_worker::m05_child::atomic_write_json(folder / "request.json",
                                             {{"input", "input.mp4"}, {"config", {{"filter_enabled", false}}}});
    const std::string zav = ZAV_BINARY_DIR "/zav";
    std::vector<std::string> args{zav, "--zav-worker", "zav_worker.m05_child", (folder / "request.json").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, zav.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Wait for tracked frames.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    bool tracking = false;
    while (!tracking && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::error_code error;
        if (fs::exists(folder / "status.json", error)) {
            try {
                tracking = read_json(folder / "status.json").value("frames", 0) >= 10;
            } catch (const std::exception&) {
            }
        }
    }
    const std::set<pid_t> browsers = tracker_browsers();
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(tracking) << "the child never reported ten frames";
    ASSERT_FALSE(browsers.empty());
    std::set<pid_t> left = browsers;
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::set<pid_t> now = tracker_browsers();
        std::erase_if(left, [&](pid_t p) { return !now.count(p); });
    }
    EXPECT_TRUE(left.empty()) << left.size() << " browser processes outlived the child";
}
