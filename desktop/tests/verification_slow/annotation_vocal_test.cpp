// The annotation check and the vocal-tract page checks as the real programs
// run them: the test window on a private Xvfb display, the real local
// service and worker (and the vocal-tract worker), the page as it is built.
// Each check goes as far as this front end carries it and names the first
// element it lacks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "maximize_harness.h"
#include "support/desktop_support.h"
#include "zav_desktop/m12_ui_bridge.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::run_program;
using desktop_test::TempDir;
using nlohmann::json;

namespace {

std::map<std::string, std::optional<std::string>> display(const TempDir& dir) {
    static zav_desktop::harness::Xvfb xvfb;
    return {{"XDG_DATA_HOME", (dir / "data").string()},
            {"DISPLAY", xvfb.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt},
            {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
}

std::string devtools() { return (fs::path(desktop_test::zav_binary()).parent_path() / "zav-devtools").string(); }

TEST(AnnotationCheck, TheR3LevelDrivesThePageUntilItsFirstMissingControlAndReadsNothingAsPassed) {
    TempDir dir;
    const fs::path out = dir / "m12";
    const auto run = run_program({desktop_test::zav_binary(), "--local-root", (dir / "ws").string(), "--verify-m12-r3",
                                  out.string()},
                                 display(dir));
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.output.find((out / "report.json").string()), std::string::npos) << run.output;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["level"], 3);
    // Stages 1 to 9 work the page: folder picked in Qt's own dialog, three
    // recordings listed (the level file among them), a label edited and
    // saved, the lip offset saved into the legacy file. Stage 9's download
    // is not in this front end.
    EXPECT_EQ(report["stages"], json::array({1, 2, 3, 4, 5, 6, 7, 8, 9})) << report.dump(1);
    EXPECT_EQ(report["error"],
              "stage_unavailable_8: stage 9 acts on M12 TextGrid download button is not in this front end");
    EXPECT_EQ(report["actual_output_readback"], false);
    EXPECT_EQ(report["r1_sequence_and_1ms_save_readback"], false);
    EXPECT_TRUE(report["view_diagnostics"].is_object());
    // The report escapes non-ASCII text.
    EXPECT_EQ(read_file(out / "report.json").find("\xE4"), std::string::npos);
    for (const char* shot : {"qt-light.png", "qt-dark.png"}) EXPECT_GT(fs::file_size(out / shot), 10'000U) << shot;

    // What the page wrote is on disk: the new TextGrid beside the audio,
    // the offset inside the legacy lip file; the level's source untouched.
    const auto saved = zav_desktop::m12_ui_bridge::parse_grid(read_file(out / "inputs" / "audio_recording_自动保存.TextGrid"));
    EXPECT_EQ(saved["tiers"][0]["intervals"][1]["text"], "Qt 中文 æ");
    EXPECT_EQ(saved["tiers"][1]["intervals"][1]["text"], "b");
    EXPECT_DOUBLE_EQ(zav_desktop::m12_ui_bridge::lip_offset(read_file(out / "inputs" / "audio_recording.pkl")), -0.021);
    EXPECT_EQ(fs::file_size(out / "inputs" / "r1 空白.TextGrid"), 0U);
    EXPECT_EQ(read_file(out / "inputs" / "audio_recording.TextGrid"), zav_desktop::m12_ui_bridge::fixture_textgrid());

    // The same folder again: refused before any window, without a report.
    const std::string before = read_file(out / "report.json");
    const auto again = run_program({desktop_test::zav_binary(), "--local-root", (dir / "ws").string(), "--verify-m12",
                                    out.string()},
                                   display(dir));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.errors.find("Output folder already exists"), std::string::npos) << again.errors;
    EXPECT_EQ(read_file(out / "report.json"), before);
}

TEST(VocalTractChecks, TheWindowCheckPassesAndTheRecordingCheckStopsAtTheStudiosStartingF0) {
    TempDir dir;
    // No sound card here: the worker plays through its synthetic device.
    auto env = display(dir);
    env["ZAV_SOUND_DEVICES"] = "synthetic";
    const auto profiles = [](const fs::path& out) {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            count += name.starts_with("profile-") && name.size() == 16;
        }
        return count;
    };

    // The window check's 16 steps: the nasal reference registered, three
    // columns side by side, a preset undone, redone and reset, a nasal card
    // restoring its pose, a pose edited in another section and saved into
    // its keyframe in the profile, the expanded F0 curve stored with 201
    // points, the keyframes played to their end, the lateral and closure
    // views, two columns, 22 cards in a scrolling list, the muted live
    // output read by the monitor and stopped from its dialog.
    const fs::path window = dir / "window";
    const auto passed = run_program({devtools(), "m10-entry", "--self-test", window.string()}, env);
    EXPECT_EQ(passed.status, 0) << passed.errors.substr(0, 3000) << read_file(window / "startup-error.log");
    for (const char* said : {"shell ready", "native connected", "three independent workspace columns", "preset / undo / redo / reset passed",
                             "whole-card navigation / cross-tab edit / save / rename persisted",
                             "real generated motion and F0 playback completed",
                             "22 cards with scroll / F0 persistence / real muted output / two-column layout passed", "screenshots complete"}) {
        EXPECT_NE(passed.output.find(said), std::string::npos) << said;
    }
    for (const char* shot : {"01-organs-light", "02-three-columns", "03-frames", "04-pitch-expanded", "05-three-dimensional", "06-dark",
                             "07-lateral-dark", "08-closure-dark", "09-two-columns-dark", "10-scroll-list", "11-monitor-dark"}) {
        EXPECT_GT(fs::file_size(window / (std::string(shot) + ".png")), 10'000U) << shot;
    }
    EXPECT_FALSE(fs::exists(window / "failure.png"));
    const json result = json::parse(read_file(window / "result.json"));
    EXPECT_EQ(result["status"], "passed");
    ASSERT_EQ(result["columns"].size(), 3U);
    EXPECT_LT(result["columns"][0]["x"].get<double>(), result["columns"][1]["x"].get<double>());
    EXPECT_EQ(result["audio"]["active"], true);
    EXPECT_TRUE(result["audio"]["audio_error"].is_null());
    EXPECT_EQ(result["frozen"], false);
    EXPECT_EQ(profiles(window), 1U);
    // The profile holds the working sequence: the first keyframe as saved
    // from its card, and the 22 captured in the end.
    const json kept = json::parse(read_file(fs::path(result["profile"].get<std::string>()) / "keyframes.json"));
    EXPECT_EQ(kept["frames"].size(), 22U);
    EXPECT_DOUBLE_EQ(kept["frames"][0]["params"][1].get<double>(), -4.4);
    EXPECT_EQ(kept["frames"][0]["name"], "/n/");
    EXPECT_EQ(kept["pitch_curve"].size(), 201U);

    // The recording-features check passes step 1 (connected, the pose
    // answered) and stops at step 2: it expects the studio to start at an
    // F0 of 150 Hz, where the studio starts at the speaker model's default
    // F0 (120 Hz for this model).
    const fs::path recording = dir / "recording";
    const auto stopped = run_program({devtools(), "m10-entry", "--self-test-r4", recording.string()}, env);
    EXPECT_EQ(stopped.status, 1) << stopped.errors;
    EXPECT_NE(stopped.output.find("native connected"), std::string::npos) << stopped.output.substr(0, 2000);
    EXPECT_NE(read_file(recording / "startup-error.log").find("#f0Range does not read 150"), std::string::npos)
        << read_file(recording / "startup-error.log");
    EXPECT_GT(fs::file_size(recording / "failure.png"), 10'000U);
    EXPECT_FALSE(fs::exists(recording / "result.json"));
    EXPECT_EQ(profiles(recording), 1U);

    for (const std::vector<std::string>& bad : {std::vector<std::string>{"m10-entry"},
                                                 std::vector<std::string>{"m10-entry", "--self-test"},
                                                 std::vector<std::string>{"m10-entry", "--bogus", "x"},
                                                 std::vector<std::string>{"m12-ui-bridge", "--bogus"},
                                                 std::vector<std::string>{"nothing"}}) {
        std::vector<std::string> argv{devtools()};
        argv.insert(argv.end(), bad.begin(), bad.end());
        const auto run = run_program(argv);
        EXPECT_EQ(run.status, 2) << bad.back() << run.errors;
        EXPECT_NE(run.errors.find("usage:"), std::string::npos) << run.errors;
    }
}

}  // namespace
