// The sub-checks that run inside another check's window, each run alone by
// the developer program in a hidden test window on a private Xvfb display,
// with the real local service, the real recording service on the synthetic
// device and the denoise child. Each goes as far as this front end carries
// it and names the first page it lacks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/check_environment.h"
#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::run_program;
using desktop_test::TempDir;
using nlohmann::json;

namespace {

using check_test::devtools;

check_test::Environment display(const TempDir& dir) {
    auto environment = check_test::on_display(dir);
    environment["ZAV_SOUND_DEVICES"] = std::nullopt;
    return environment;
}

TEST(RecordingSubcheck, RecordsEditsDenoisesAndExportsOnTheSyntheticDeviceThenStopsAtTheMissingIpaChart) {
    TempDir dir;
    const fs::path out = dir / "m16";
    const auto run = run_program({devtools(), "m16-m17", out.string()}, display(dir));
    ASSERT_EQ(run.status, 1) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], "M17 IPA chart page is not in this front end");
    EXPECT_EQ(report["m16_m17_success"], false);
    EXPECT_EQ(report["m16_m17_cleanup"], true);
    EXPECT_EQ(report["m16_m17_checks"],
              json::array({"M16 real UI default dual-audio free recording starts/stops and durably saves synthetic PCM",
                           "M16 exact frame deletion and raw restore preserve both audio channels and raw SHA-256",
                           "M16 noise selection runs actual spawn child from the same executable, publishes a finite "
                           "derived version and preserves raw",
                           "M16 FLOAT WAV reopens with exact derived samples, original frame count, two channels and "
                           "verified manifest hash"}))
        << report.dump(1);

    // The denoise child: a process of its own, spawned from this program
    // (which hands its worker roles to the executable beside it).
    const json& spawn = report["m16_frozen_spawn"];
    EXPECT_EQ(spawn["start_method"], "spawn");
    EXPECT_EQ(spawn["exitcode"], 0);
    EXPECT_EQ(spawn["frozen"], false);
    EXPECT_EQ(spawn["parent_executable"], devtools());
    EXPECT_TRUE(spawn["child_executable"] == devtools() || spawn["child_executable"] == desktop_test::zav_binary()) << spawn.dump();

    // The exported WAV, as the export's own manifest names it.
    const json& readback = report["m16_export_readback"];
    EXPECT_EQ(readback["float32_exact"], true);
    EXPECT_EQ(readback["channels"], 2);
    EXPECT_EQ(readback["sample_rate"], 48000);
    EXPECT_EQ(readback["subtype"], "FLOAT");
    const std::int64_t frames = readback["frames"];
    EXPECT_GE(frames, 40'000);
    EXPECT_LT(frames, 1'000'000);
    const fs::path wave = readback["file"].get<std::string>();
    ASSERT_EQ(wave.parent_path().parent_path(), out / "m16-m17" / "exports");
    const std::string bytes = read_file(wave);
    EXPECT_GE(bytes.size(), static_cast<std::size_t>(frames) * 8U + 44U);
    const json manifest = json::parse(read_file(wave.parent_path() / "manifest.json"));
    ASSERT_EQ(manifest["items"].size(), 1U);
    EXPECT_EQ(manifest["items"][0]["status"], "exported");
    EXPECT_EQ(manifest["items"][0]["files"][0]["sha256"], zav_worker::sha256_hex(bytes));

    // The project: the first take's raw chunks as they were, and the second
    // take (recording when the check stopped) saved by the clean-up's close.
    const json project = json::parse(read_file(out / "m16-m17" / "project" / "project.json"));
    ASSERT_EQ(project["takes"].size(), 2U);
    const json& raw = readback["raw_hashes"];
    ASSERT_EQ(raw.size(), project["takes"][0]["versions"][0]["spans"].size());
    for (const json& chunk : raw)
        EXPECT_EQ(chunk["sha256"], zav_worker::sha256_hex(read_file(out / "m16-m17" / "project" / chunk["file"].get<std::string>())));
    std::vector<std::string> kinds;
    for (const json& version : project["takes"][0]["versions"]) kinds.push_back(version["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"raw", "edited", "restored_raw", "denoised"}));

    // The sub-check's own report: its keys only, the same values.
    const json own = json::parse(read_file(out / "m16-m17" / "report.json"));
    for (const auto& [key, value] : own.items()) {
        EXPECT_TRUE(key.starts_with("m16_") || key.starts_with("m17_")) << key;
        EXPECT_EQ(value, report[key]) << key;
    }
    EXPECT_EQ(own.size(), 8U) << own.dump(1);
    EXPECT_GT(fs::file_size(out / "m16-m17" / "m16-export.png"), 10'000U);
    EXPECT_GT(fs::file_size(out / "failure.png"), 10'000U);

    // The same folder again: refused before any window.
    const auto again = run_program({devtools(), "m16-m17", out.string()}, display(dir));
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.errors.find("Output folder already exists"), std::string::npos) << again.errors;
}

TEST(CompactPagesSubcheck, StopsAtItsFirstStepNamingTheMissingConversionPage) {
    TempDir dir;
    const fs::path out = dir / "compact";
    const auto run = run_program({devtools(), "compact-pages", out.string()}, display(dir));
    ASSERT_EQ(run.status, 1) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], "M13 IPA conversion page is not in this front end");
    EXPECT_TRUE(fs::is_directory(out / "client-exports"));
    EXPECT_TRUE(fs::is_empty(out / "client-exports"));
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"m16-m17"}, std::vector<std::string>{"compact-pages", "a", "b"}}) {
        std::vector<std::string> argv{devtools()};
        argv.insert(argv.end(), bad.begin(), bad.end());
        const auto wrong = run_program(argv);
        EXPECT_EQ(wrong.status, 2) << bad.front();
        EXPECT_NE(wrong.errors.find("usage:"), std::string::npos) << wrong.errors;
    }
}

}  // namespace
