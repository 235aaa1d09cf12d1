// The annotation check and the vocal-tract page checks as the real programs
// run them: the test window on a private Xvfb display, the real local
// service and worker (and the vocal-tract worker), the page as it is built.
// Each check goes as far as this front end carries it and names the first
// element it lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/check_environment.h"
#include "zav_desktop/m12_ui_bridge.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::run_program;
using desktop_test::TempDir;
using nlohmann::json;

namespace {

using check_test::devtools;
using check_test::on_display;

std::vector<int> numbers(int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; ++n) out.push_back(n);
    return out;
}

// Intervals of a tier with a label, as (start, end, text).
template <typename Json>
std::vector<std::tuple<double, double, std::string>> labelled(const Json& grid, std::size_t tier) {
    std::vector<std::tuple<double, double, std::string>> out;
    for (const auto& interval : grid["tiers"][tier]["intervals"]) {
        if (interval["text"] != "") out.emplace_back(interval["xmin"], interval["xmax"], interval["text"]);
    }
    return out;
}

TEST(AnnotationCheck, TheBaseLevelPassesWithTheLabelTheLipOffsetAndBothDownloadsOnDisk) {
    TempDir dir;
    const fs::path out = dir / "m12";
    const auto run = run_program({desktop_test::zav_binary(), "--local-root", (dir / "ws").string(), "--verify-m12",
                                  out.string()},
                                 on_display(dir));
    ASSERT_TRUE(fs::exists(out / "report.json")) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(run.status, 0) << report.dump(1) << run.errors;
    EXPECT_EQ(report["success"], true) << report["error"];
    EXPECT_EQ(report["level"], 0);
    // A folder picked in Qt's own dialog (two recordings listed), a label
    // saved, the lip offset saved, both downloads through the save dialog.
    EXPECT_EQ(report["stages"], json(numbers(1, 11))) << report.dump(1);
    EXPECT_EQ(report["actual_output_readback"], true);
    EXPECT_EQ(report["native_download_readback"], true);
    EXPECT_FALSE(report.contains("r1_sequence_and_1ms_save_readback"));
    // The report escapes non-ASCII text.
    EXPECT_EQ(read_file(out / "report.json").find("\xE4"), std::string::npos);

    // What the page wrote is on disk: the new TextGrid beside the audio,
    // the offset inside the legacy lip file, the downloads; the sources
    // untouched.
    const fs::path inputs = out / "inputs";
    const std::string saved_text = read_file(inputs / "audio_recording_自动保存.TextGrid");
    const auto saved = zav_desktop::m12_ui_bridge::parse_grid(saved_text);
    EXPECT_EQ(saved["tiers"][0]["intervals"][1]["text"], "Qt 中文 æ");
    EXPECT_EQ(saved["tiers"][1]["intervals"][1]["text"], "b");
    EXPECT_EQ(read_file(out / "qt-download.TextGrid"), saved_text);
    const json lip = json::parse(read_file(out / "qt-download.lip.json"));
    EXPECT_DOUBLE_EQ(lip["data"]["metadata"]["lip_manual_offset"].get<double>(), -0.021);
    // the record's curves as plain values, nothing of the pickle itself
    EXPECT_EQ(lip["data"]["relative_times"]["values"].size(), 60U);
    EXPECT_EQ(lip["data"]["open"]["values"].size(), 60U);
    EXPECT_DOUBLE_EQ(zav_desktop::m12_ui_bridge::lip_offset(read_file(inputs / "audio_recording.pkl")), -0.021);
    EXPECT_EQ(read_file(inputs / "audio_recording.TextGrid"), zav_desktop::m12_ui_bridge::fixture_textgrid());

    // The same folder again: refused before any window, without a report.
    const std::string before = read_file(out / "report.json");
    const auto again = run_program({desktop_test::zav_binary(), "--local-root", (dir / "ws").string(), "--verify-m12",
                                    out.string()},
                                   on_display(dir));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.errors.find("Output folder already exists"), std::string::npos) << again.errors;
    EXPECT_EQ(read_file(out / "report.json"), before);
}

// The developer program runs the same base level in a run folder of its
// own, on the reviewed job database and a new, empty file store inside the
// run folder; below a root of the test's own, since the source tree's
// database belongs to the developer entries.
TEST(AnnotationCheck, TheDeveloperProgramRunsTheBaseLevelInAFolderOfItsOwn) {
    TempDir dir;
    const auto run = run_program({devtools(), "m12-qt", "--root", (dir / "root").string()}, on_display(dir));
    // The report's path is the line the program prints last.
    std::string printed = run.output;
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    const fs::path report_path = printed.substr(printed.rfind('\n') + 1);
    const fs::path folder = report_path.parent_path();
    ASSERT_EQ(folder.parent_path(), dir / "root" / "output/validation/m12-qt") << run.output << run.errors;
    const json report = json::parse(read_file(report_path));
    EXPECT_EQ(run.status, 0) << report.dump(1) << run.errors;
    EXPECT_EQ(report["success"], true) << report["error"];
    EXPECT_EQ(report["stages"], json(numbers(1, 11)));
    EXPECT_EQ(folder.filename().string().size(), 32U);
    EXPECT_TRUE(fs::is_directory(folder / "cache")) << "no file store in the run folder";
    EXPECT_TRUE(fs::is_regular_file(dir / "root" / "output/validation/p06/local-state.sqlite3"));
}

TEST(AnnotationCheck, TheR3LevelPassesEveryStageAndTheMarkedTiersReadBack) {
    TempDir dir;
    const fs::path out = dir / "m12";
    const auto run = run_program({desktop_test::zav_binary(), "--local-root", (dir / "ws").string(), "--verify-m12-r3",
                                  out.string()},
                                 on_display(dir));
    ASSERT_TRUE(fs::exists(out / "report.json")) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(run.status, 0) << report.dump(1) << run.errors;
    EXPECT_EQ(report["success"], true) << report["error"];
    EXPECT_EQ(report["level"], 3);
    EXPECT_TRUE(report["error"].is_null());
    // Base, r1 (tiers on a blank TextGrid, a word list marked in sequence,
    // a split, a Ctrl+double-click, a 1 ms nudge), r2 (named tiers, the
    // lanes' layout, the linked selection) and r3 (page zoom with the
    // native Ctrl+wheel blocked, an interval marked by hand, the visible
    // duration with a native Shift+wheel pan, both split modes, a native
    // drag over the spectrogram).
    EXPECT_EQ(report["stages"], json(numbers(1, 50))) << report.dump(1);
    for (const char* flag : {"actual_output_readback", "native_download_readback", "r1_sequence_and_1ms_save_readback",
                             "r2_named_layers_layout_and_linked_selection", "r3_native_ctrl_wheel_blocked_and_settings_scale",
                             "r3_manual_annotation_and_chinese_filename", "r3_native_shift_pan_equal_height_and_continuous_wave",
                             "r3_native_spectrum_selection_and_phone_split_modes"}) {
        EXPECT_EQ(report[flag], true) << flag;
    }
    const json& view = report["view_diagnostics"];
    EXPECT_EQ(view["wheel"]["shift"], true) << view;
    EXPECT_EQ(view["waveHeight"], view["specHeight"]) << view;
    EXPECT_EQ(report["view_zoom_factor"], 1.0);
    for (const char* shot : {"qt-light.png", "qt-dark.png"}) EXPECT_GT(fs::file_size(out / shot), 10'000U) << shot;

    const fs::path inputs = out / "inputs";
    EXPECT_EQ(fs::file_size(inputs / "r1 空白.TextGrid"), 0U);
    const auto grid = zav_desktop::m12_ui_bridge::parse_grid(read_file(inputs / "r1 空白_自动保存.TextGrid"));
    EXPECT_EQ(grid["tiers"][0]["name"], "音节");
    EXPECT_EQ(grid["tiers"][1]["name"], "音素");
    const auto words = labelled(grid, 0), phones = labelled(grid, 1);
    ASSERT_EQ(words.size(), 3U);
    ASSERT_EQ(phones.size(), 5U);
    // Each double-click lands on a pixel of the 2-second view.
    const double pixel = 2.0 / 1000;
    const double bounds[][2] = {{0.2, 0.7}, {0.701, 1.1}, {1.3, 1.5}};
    const char* texts[] = {"zhe4", "shi4", "R3 新增"};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(std::get<0>(words[k]), bounds[k][0], pixel) << k;
        EXPECT_NEAR(std::get<1>(words[k]), bounds[k][1], pixel) << k;
        EXPECT_EQ(std::get<2>(words[k]), texts[k]);
    }
    // The 1 ms nudge: a pause between the two syllables.
    EXPECT_NEAR(std::get<0>(words[1]) - std::get<1>(words[0]), 0.001, 1e-6);
    // zhe4 split where it was double-clicked (0.35 s); shi4 split into
    // equal halves after the split at the double-click was undone; the
    // interval marked by hand is one phone, its label in lower case.
    const char* phone_texts[] = {"zh", "e4", "sh", "ii4", "r3 新增"};
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(std::get<2>(phones[k]), phone_texts[k]) << k;
    EXPECT_EQ(std::get<0>(phones[0]), std::get<0>(words[0]));
    EXPECT_NEAR(std::get<1>(phones[0]), 0.35, pixel);
    EXPECT_EQ(std::get<1>(phones[1]), std::get<1>(words[0]));
    EXPECT_EQ(std::get<1>(phones[2]), std::round((std::get<0>(words[1]) + std::get<1>(words[1])) / 2 * 1e6) / 1e6);
    EXPECT_EQ(std::get<0>(phones[4]), std::get<0>(words[2]));
    EXPECT_EQ(std::get<1>(phones[4]), std::get<1>(words[2]));
}

TEST(VocalTractChecks, TheWindowAndRecordingFeaturesChecksPass) {
    TempDir dir;
    // No sound card here: the worker plays through its synthetic device.
    auto env = on_display(dir);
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

    // The recording-features check's 20 steps: the studio at the model's
    // default F0, a whispered source kept over a preset, a custom preset
    // saved and renamed through the name dialog and applied from the set's
    // list, keyframes with a silent one moved up and an F0 edit inside it
    // refused, the document exported and imported (an invalid one refused),
    // playback replayed from the prepared animation, an idle 3-D view that
    // does not render, two videos and a cancelled one, the nasal port, the
    // posterior tongue limit, and one second of live output.
    const fs::path recording = dir / "recording";
    const auto ran = run_program({devtools(), "m10-entry", "--self-test-r4", recording.string()}, env);
    EXPECT_EQ(ran.status, 0) << ran.errors.substr(0, 3000) << read_file(recording / "startup-error.log");
    EXPECT_FALSE(fs::exists(recording / "failure.png"));
    const json features = json::parse(read_file(recording / "result.json"));
    EXPECT_EQ(features["passed"], true);
    EXPECT_EQ(features["document_frames"], 3);
    EXPECT_EQ(features["curve_points"], 201);
    EXPECT_EQ(features["silence_f0_blocked"], true);
    EXPECT_EQ(features["replay_cache"], "hit");
    EXPECT_EQ(features["one_second_samples"], 48000);
    EXPECT_EQ(profiles(recording), 1U);
    const json exported = json::parse(read_file(recording / "演示.zav-vocal.json"));
    EXPECT_EQ(exported["version"], 8);
    ASSERT_EQ(exported["frames"].size(), 3U);
    EXPECT_EQ(exported["frames"][1]["silent"], true);
    EXPECT_DOUBLE_EQ(exported["frames"][1]["duration"].get<double>(), 0.05);
    // The custom preset as the studio keeps it: in the active set of the
    // profile's library.
    const json library = json::parse(read_file(fs::path(features["profile"].get<std::string>()) / "preset-libraries.json"));
    const auto active = std::find_if(library["sets"].begin(), library["sets"].end(),
                                     [&](const json& set) { return set["id"] == library["active"]; });
    ASSERT_NE(active, library["sets"].end());
    EXPECT_EQ((*active)["presets"][0]["name"], "视频 /i/");
    // The two videos are WebM files; the cancelled export left its target as it was.
    for (const char* video : {"current.webm", "six.webm"}) {
        EXPECT_EQ(read_file(recording / video).substr(0, 4), "\x1A\x45\xDF\xA3") << video;
    }
    EXPECT_EQ(read_file(recording / "cancelled.webm"), "preserved-target");

    for (const std::vector<std::string>& bad : {std::vector<std::string>{"m10-entry"},
                                                 std::vector<std::string>{"m10-entry", "--self-test", "a", "b"},
                                                 std::vector<std::string>{"m10-entry", "--bogus", "x"},
                                                 std::vector<std::string>{"m12-ui-bridge", "--bogus"},
                                                 std::vector<std::string>{"m12-qt", "extra"},
                                                 std::vector<std::string>{"nothing"}}) {
        std::vector<std::string> argv{devtools()};
        argv.insert(argv.end(), bad.begin(), bad.end());
        const auto run = run_program(argv);
        EXPECT_EQ(run.status, 2) << bad.back() << run.errors;
        EXPECT_NE(run.errors.find("usage:"), std::string::npos) << run.errors;
    }
}

}  // namespace
