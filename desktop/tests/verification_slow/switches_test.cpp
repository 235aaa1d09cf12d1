// The verification switches run as the real program: the test window on a
// private Xvfb display, the real local service and worker, and the report
// each check leaves behind whether it passed or not.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>

#include <nlohmann/json.hpp>

#include "support/check_environment.h"
#include "zav_worker/named_arrays.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::run_program;
using desktop_test::TempDir;
using nlohmann::json;

namespace {

using check_test::Environment;

using check_test::on_display;

TEST(VerificationSwitches, AMissingPageFailsAtTheFirstStepWithItsReportAndAScreenshot) {
    TempDir dir;
    const fs::path out = dir / "m13";
    const auto run = run_program({desktop_test::zav_binary(), "--verify-m13-preview", out.string()}, on_display(dir));
    EXPECT_EQ(run.status, 1) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], "M13 IPA conversion page is not in this front end") << report.dump();
    EXPECT_EQ(report["checks"], json::array());
    // The window opened on the private state and showed the workbench.
    EXPECT_TRUE(fs::is_regular_file(out / "state" / "jobs.sqlite3"));
    EXPECT_GT(fs::file_size(out / "failure.png"), 1000U);

    // The same output folder again: refused before anything is touched.
    const std::string before = read_file(out / "report.json");
    const auto again = run_program({desktop_test::zav_binary(), "--verify-m13-preview", out.string()}, on_display(dir));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.errors.find("Output folder already exists"), std::string::npos) << again.errors;
    EXPECT_EQ(read_file(out / "report.json"), before);
}

// The stored recording among a workspace's files that is a two-channel
// 16-bit PCM WAVE at 44,100 Hz (the EGG input of the local preview), as
// its two channels; empty when there is none.
std::vector<std::vector<std::int16_t>> stored_egg_recording(const fs::path& files) {
    for (const auto& entry : fs::directory_iterator(files)) {
        if (entry.path().extension() != ".bin") continue;
        const std::string bytes = read_file(entry.path());
        if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0) continue;
        const auto u16 = [&](std::size_t at) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8U;
        };
        const unsigned rate = u16(24) | u16(26) << 16U;
        if (u16(20) != 1 || u16(22) != 2 || rate != 44'100 || u16(34) != 16 || bytes.compare(36, 4, "data") != 0) continue;
        std::vector<std::vector<std::int16_t>> channels(2);
        for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
            channels[0].push_back(static_cast<std::int16_t>(u16(at)));
            channels[1].push_back(static_cast<std::int16_t>(u16(at + 2)));
        }
        return channels;
    }
    return {};
}

std::vector<std::int16_t> fixture_column(const zav_worker::NamedArrays& arrays, const std::string& name) {
    const zav_worker::NamedArray& array = arrays.at(name);
    EXPECT_EQ(array.descr, "<i2") << name;
    std::vector<std::int16_t> out(array.count());
    std::memcpy(out.data(), array.data.data(), out.size() * 2);
    return out;
}

TEST(VerificationSwitches, TheLocalPreviewRunsAllTenJobsWithTheBuildsOwnReaperAndStopsAtTheFirstMissingPage) {
    TempDir dir;
    const fs::path out = dir / "preview";
    const auto run = run_program({desktop_test::zav_binary(), "--verify-preview", out.string()}, on_display(dir));
    EXPECT_EQ(run.status, 1) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["scope"], "source Linux local trial, synthetic inputs");
    EXPECT_TRUE(report["capabilities"]["task_operations"].is_array()) << report.dump();

    // A source build registers its own REAPER program: the acoustic batch
    // runs native, and every job after it runs and reads back.
    std::vector<std::pair<std::string, std::string>> tasks;
    for (const json& task : report["tasks"]) tasks.emplace_back(task["module"], task["action"]);
    EXPECT_EQ(tasks, (std::vector<std::pair<std::string, std::string>>{{"m01", "acoustic_analysis"},
                                                                        {"m08", "transform"},
                                                                        {"m07", "analyze"},
                                                                        {"m07", "generate"},
                                                                        {"m06", "generate"},
                                                                        {"m06", "synthesize"},
                                                                        {"lpc", "lpc_analysis"},
                                                                        {"egg", "egg_analysis"},
                                                                        {"m14", "preview"},
                                                                        {"m14", "export"}}))
        << report.dump(1).substr(0, 3000);
    EXPECT_EQ(report.value("acoustic_revision", ""), "acoustic/3");
    EXPECT_EQ(report["checks"], json::array({"Every science job ran through the local service and read back with its SHA-256"}));
    EXPECT_EQ(report["mfa_registered"], false);
    EXPECT_NE(run.output.find("Verified source task: m14"), std::string::npos) << run.output;

    // The EGG input is the fixture's two 16-bit columns unchanged, the EGG on
    // channel 0 and the audio on channel 1, as the EGG analysis reads them.
    const std::string npz = read_file(fs::path(ZAV_SOURCE_DIR) / "tests/fixtures/m03/EGG-SYN-PCM16.npz");
    const auto arrays = zav_worker::read_named_arrays(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(npz.data()), npz.size()));
    const auto stored = stored_egg_recording(out / "state" / "files");
    ASSERT_EQ(stored.size(), 2U) << "no two-channel 16-bit recording among the stored inputs";
    EXPECT_EQ(stored[0], fixture_column(arrays, "load.egg_signal_raw"));
    EXPECT_EQ(stored[1], fixture_column(arrays, "load.audio_signal"));

    // The window part opens pages 1 to 12 and stops at the thirteenth, which
    // this front end does not have yet.
    EXPECT_EQ(report["error"], "M13 Mandarin-to-IPA page is not in this front end") << report.dump(1).substr(0, 3000);
    EXPECT_EQ(report["pages"].size(), 12U) << report["pages"].dump();
    // On the studio's page the vocal-tract engine has started from the
    // build's resources and plays nothing.
    EXPECT_EQ(report["m10_native_startup"], (json{{"ready", true}, {"playback_active", false}})) << report.dump(1).substr(0, 3000);
    // On the annotation page, three passes over its resize handles: the file
    // list shown, hidden by its toggle, shown again; a handle in each.
    ASSERT_EQ(report["annotation_boundaries"].size(), 3U) << report.dump(1).substr(0, 3000);
    for (int pass = 0; pass < 3; ++pass) {
        const json& record = report["annotation_boundaries"][pass];
        EXPECT_EQ(record["pass"], pass + 1);
        EXPECT_EQ(record["list"], pass != 1) << record;
        EXPECT_FALSE(record["handles"].empty()) << record;
    }
    EXPECT_GT(fs::file_size(out / "M01.png"), 1000U);
    EXPECT_GT(fs::file_size(out / "M02.png"), 1000U);
    EXPECT_FALSE(fs::exists(out / "M13.png"));
}

TEST(VerificationSwitches, TheAtlasCheckStopsInItsOwnedWindowWhereTheAtlasPageIsMissing) {
    TempDir dir;
    const fs::path out = dir / "atlas";
    const auto run = run_program({desktop_test::zav_binary(), "--verify-m19-preview", out.string()}, on_display(dir));
    // The failure passes on: the process ends unsuccessfully with its text.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("M19 atlas page is not in this front end"), std::string::npos) << run.errors;
    const fs::path suite = out / "output" / "validation" / "geolinguistics";
    ASSERT_TRUE(fs::is_directory(suite));
    const fs::path folder = fs::directory_iterator(suite)->path();
    EXPECT_EQ(folder.filename().string().rfind("exe-", 0), 0U) << folder;
    EXPECT_EQ(read_file(out / "m19-run-path.txt"), folder.string());

    // The report was written once, after the owned window was set up, with
    // the failure, the scope naming what is missing and no final newline.
    const std::string text = read_file(folder / "report.json");
    EXPECT_NE(text.back(), '\n');
    const json report = json::parse(text);
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], "M19 atlas page is not in this front end");
    EXPECT_EQ(report["scope"], "visible actual Qt, isolated profile; current source; no final EXE; M19 atlas page is not in this front end");
    EXPECT_EQ(report["checks"], json::array());
    EXPECT_EQ(report["inputs"]["frontendIndexSha256"].get<std::string>().size(), 64U) << report.dump(1);
    EXPECT_EQ(report["ownedWindow"]["title"], "Corvane 3.0 · 自动验证（测试窗口）");
    EXPECT_TRUE(report["recentClicks"].is_array()) << report.dump(1);
    EXPECT_TRUE(QImage(QString::fromStdString((folder / "failure.png").string())).width() > 0);
    EXPECT_TRUE(fs::exists(folder / "thread-stacks.log"));

    // The phase log opens with the window and ends with its clean-up.
    std::vector<json> phases;
    std::istringstream lines(read_file(folder / "phases.jsonl"));
    for (std::string line; std::getline(lines, line);) phases.push_back(json::parse(line));
    ASSERT_GE(phases.size(), 4U);
    EXPECT_EQ(phases.front()["stage"], "owned-window-created");
    EXPECT_EQ(phases.front()["visible"], true);
    EXPECT_EQ(phases.back()["stage"], "owned-window-cleanup-complete");
    const json& close = phases[phases.size() - 3];
    EXPECT_EQ(close["stage"], "owned-window-close-start");
    EXPECT_EQ(close["reason"], "verification finally cleanup");
    EXPECT_EQ(close["success"], false);

    const json marker = json::parse(read_file(folder / "run.json"));
    EXPECT_EQ(marker["recipe"], "Final EXE M19 actual map/edit/export/IPA acceptance");
    EXPECT_EQ(marker["test_outcome"], "failed");
    EXPECT_EQ(json::parse(read_file(folder / "cleanup.json"))["status"], "retained");
}

// The mono 16-bit samples and rate of a PCM WAVE file, read here from its
// header and data chunk; empty when the file is not one.
std::pair<std::vector<double>, unsigned> pcm16_mono(const std::string& bytes) {
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8U | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return v;
    };
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
    unsigned rate = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + ((u32(at + 4) + 1U) & ~1U)) {
        const std::uint32_t size = u32(at + 4);
        if (bytes.compare(at, 4, "fmt ") == 0) {
            if ((u32(at + 8) & 0xffffU) != 1 || (u32(at + 8) >> 16U) != 1 || (u32(at + 20) >> 16U) != 16) return {};
            rate = u32(at + 12);
        } else if (bytes.compare(at, 4, "data") == 0 && rate != 0 && at + 8 + size <= bytes.size()) {
            std::vector<double> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const auto low = static_cast<unsigned char>(bytes[at + 8 + 2 * i]);
                const auto high = static_cast<unsigned char>(bytes[at + 9 + 2 * i]);
                samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8U | low));
            }
            return {samples, rate};
        }
    }
    return {};
}

// Mean magnitude of the signal's Fourier sums at `from` to `to` Hz in steps of 50 Hz.
double band_level(const std::vector<double>& x, unsigned rate, double from, double to) {
    double sum = 0;
    int count = 0;
    for (double f = from; f <= to; f += 50, ++count) {
        double re = 0;
        double im = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double phase = 2 * M_PI * f * static_cast<double>(i) / rate;
            re += x[i] * std::cos(phase);
            im += x[i] * std::sin(phase);
        }
        sum += std::hypot(re, im) / static_cast<double>(x.size());
    }
    return sum / count;
}

TEST(VerificationSwitches, TheRepairCheckPassesThroughTheResearchPagesOnAPrivateWorkspace) {
    TempDir dir;
    const fs::path out = dir / "repair";
    const auto run = run_program({desktop_test::zav_binary(), "--verify-repair", out.string()}, on_display(dir));
    EXPECT_EQ(run.status, 0) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], true) << report.dump(1);
    EXPECT_EQ(report["error"], nullptr);
    // The capture hid its window: the 4 x 4 crop is the backdrop's colour.
    EXPECT_EQ(report["capture_hidden"], true);
    const QImage crop(QString::fromStdString((out / "capture-hidden.png").string()));
    ASSERT_EQ(crop.size(), QSize(4, 4));
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(crop.pixel(x, y), qRgb(12, 34, 56)) << x << "," << y;
    }
    // Through M01 with the real folder dialog, analysis and save; the
    // parameter display opens the saved result as its three default curves;
    // M09 reconstructs the whole picture and saves beside it.
    json all = json::array();
    for (int stage = 0; stage <= 16; ++stage) {
        all.push_back(stage);
        EXPECT_NE(run.output.find("Passed UI stage " + std::to_string(stage) + "\n"), std::string::npos) << run.output;
    }
    EXPECT_EQ(report["stages"], all);
    for (const char* picture : {"stage-4.png", "stage-8.png", "stage-11.png", "final.png"}) {
        EXPECT_GT(fs::file_size(out / picture), 1000U) << picture;
    }
    // What the run added beside the inputs, none of them replaced.
    EXPECT_EQ(report["added_outputs"], json::array({"calibrated.png", "reconstructed.png", "reconstructed.wav",
                                                    "reconstruction.zav.json", "tone (2).xlsx", "tone (2).zav.sqlite"}));
    EXPECT_EQ(report["inputs_unchanged"], true);
    EXPECT_EQ(report["normal_close"], true);
    EXPECT_EQ(report["wav_readback"], true);
    EXPECT_EQ(report["jobs_succeeded"], 2);

    // The saved reconstruction, read here: the whole picture (no corners),
    // its metadata agreeing with the WAV, and the sound where the picture's
    // dark band lies (rows 43 to 45 of 65 over 0 to 11,025 Hz: 3.27 to 3.62 kHz).
    const json metadata = json::parse(read_file(out / "inputs" / "reconstruction.zav.json"));
    EXPECT_EQ(metadata["geometry"], "full-source");
    const auto [samples, rate] = pcm16_mono(read_file(out / "inputs" / "reconstructed.wav"));
    EXPECT_EQ(rate, 44'100U);
    EXPECT_EQ(metadata["sample_rate"], rate);
    EXPECT_EQ(metadata["samples"], samples.size());
    ASSERT_GT(samples.size(), 1000U);
    const std::vector<double> head(samples.begin(), samples.begin() + 8820);
    EXPECT_GT(band_level(head, rate, 3300, 3600), 10 * band_level(head, rate, 500, 2500));

    // The jobs ran in the check's own workspace, not the research one.
    EXPECT_FALSE(fs::exists(dir / "data" / "Corvane" / "v3" / "research-v1"));
    const auto jobs = run_program({"/usr/bin/sqlite3", "-batch", (out / "state" / "jobs.sqlite3").string(),
                                   "SELECT state, json_extract(snapshot, '$.operation') FROM jobs ORDER BY created_at"});
    EXPECT_EQ(jobs.output, "succeeded|acoustic_analysis\nsucceeded|spectrogram_to_audio\n") << jobs.errors;

    // Again into the same folder: its inputs exist, so nothing runs or changes.
    const std::string before = read_file(out / "report.json");
    const auto again = run_program({desktop_test::zav_binary(), "--verify-repair", out.string()}, on_display(dir));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.errors.find("Input folder already exists"), std::string::npos) << again.errors;
    EXPECT_EQ(read_file(out / "report.json"), before);
}

TEST(VerificationSwitches, AnInputChangedDuringTheRepairRunFailsItWithItsReport) {
    TempDir dir;
    const fs::path out = dir / "repair";
    // Once the capture probe has run the inputs are written: one byte more
    // at the end of the picture (which a PNG reader ignores after its end).
    std::thread meddler([&] {
        for (int i = 0; i < 600 && !fs::exists(out / "capture-hidden.png"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ofstream(out / "inputs" / "spectrogram.png", std::ios::binary | std::ios::app) << '\n';
    });
    const auto run = run_program({desktop_test::zav_binary(), "--verify-repair", out.string()}, on_display(dir));
    meddler.join();
    EXPECT_EQ(run.status, 1) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], "An input changed during the run: spectrogram.png") << report.dump(1);
    EXPECT_EQ(report["inputs_unchanged"], false);
    EXPECT_EQ(report["normal_close"], true);
}

}  // namespace
