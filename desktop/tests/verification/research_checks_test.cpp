// The research checks' own pieces: the generated inputs read back by the
// program's readers as the checks expect them, and the repair check's
// read-back of the saved reconstruction and the job database, which alone
// decides its success.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_support.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_fixtures.h"
#include "zav_desktop/verification_repair.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using nlohmann::json;
namespace verification = zav_desktop::verification;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ResearchInputs, AreTheFilesTheChecksDescribe) {
    const auto inputs = verification::research_inputs(true);
    ASSERT_EQ(inputs.size(), 5U);
    const auto tone = zav_worker::io::decode_wav(bytes_of(inputs.at("tone.wav")));
    EXPECT_EQ(tone.sample_rate_hz(), 8000);
    EXPECT_EQ(tone.channels(), 1U);
    const auto samples = tone.normalized_channels();
    ASSERT_EQ(samples.frames, 8000U);
    // A 200 Hz sine of amplitude 12,000 in 16 bits: a quarter period in, the peak.
    EXPECT_NEAR(samples(10, 0) * 32768.0, 12000.0, 1.0);
    EXPECT_NEAR(samples(20, 0) * 32768.0, 0.0, 1.0);
    EXPECT_EQ(inputs.at("spectrogram.png").substr(1, 3), "PNG");
    EXPECT_NE(inputs.at("tone.TextGrid").find("\"long interval\""), std::string::npos);
    EXPECT_EQ(inputs.at("tone.zav.sqlite").substr(0, 15), "SQLite format 3");

    // Written once; a folder that exists is refused; digests follow changes.
    TempDir dir;
    const auto digests = verification::write_research_inputs(dir / "inputs", false);
    EXPECT_EQ(digests.size(), 3U);
    EXPECT_THROW(verification::write_research_inputs(dir / "inputs", false), std::runtime_error);
    EXPECT_EQ(verification::input_digests(dir / "inputs", digests), digests);
    write_file(dir / "inputs" / "tone.xlsx", "changed");
    EXPECT_NE(verification::input_digests(dir / "inputs", digests).at("tone.xlsx"), digests.at("tone.xlsx"));
    fs::remove(dir / "inputs" / "tone.wav");
    EXPECT_EQ(verification::input_digests(dir / "inputs", digests).at("tone.wav"), "");
}

// A workspace whose jobs are (state, operation) in order, and a folder with
// the saved reconstruction: tone.wav as reconstructed.wav (8,000 frames at
// 8,000 Hz) and its metadata.
struct Saved {
    fs::path folder;
    fs::path jobs;
};

Saved saved(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& jobs, const json& metadata) {
    const auto workspace = zav_worker::prepare_workspace(dir / "ws", fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
    zav_worker::db::SqliteConnection db(workspace.jobs_path, zav_worker::db::SqliteMode::read_write);
    int n = 0;
    for (const auto& [state, operation] : jobs) {
        const std::string id = "job-" + std::to_string(n++);
        db.execute("INSERT INTO jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, deadline, "
                   "created_at, updated_at) VALUES (?, 'local', 'p', ?, ?, ?, ?, 9e9, ?, ?)",
                   {id, "k" + id, std::string(64, 'a'), json{{"operation", operation}}.dump(), state, 1000.0 + n, 1000.0 + n});
    }
    fs::create_directory(dir / "saved");
    write_file(dir / "saved" / "reconstructed.wav", verification::research_inputs(false).at("tone.wav"));
    write_file(dir / "saved" / "reconstruction.zav.json", metadata.dump());
    for (const char* picture : {"calibrated.png", "reconstructed.png"})
        write_file(dir / "saved" / picture, verification::research_inputs(false).at("spectrogram.png"));
    return {dir / "saved", workspace.jobs_path};
}

TEST(RepairReadback, PassesOnlyWhenTheSavedAudioAndEveryJobReadBack) {
    const json good = {{"samples", 8000}, {"sample_rate", 8000}, {"seed", 0}};
    const std::vector<std::pair<std::string, std::string>> fine = {{"succeeded", "acoustic_analysis"},
                                                                  {"succeeded", "spectrogram_to_audio"}};
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> jobs;
        json metadata;
        std::string failure;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"all read back", fine, good, ""},
        {"frames differ", fine, {{"samples", 7999}, {"sample_rate", 8000}}, "has 8000 frames, reconstruction.zav.json says 7999"},
        {"rate differs", fine, {{"samples", 8000}, {"sample_rate", 44100}}, "is at 8000 Hz, reconstruction.zav.json says 44100"},
        {"a failed job", {{"succeeded", "acoustic_analysis"}, {"failed", "spectrogram_to_audio"}}, good,
         "Job job-1 of the workspace ended failed"},
        {"no analysis", {{"succeeded", "spectrogram_to_audio"}}, good, "No acoustic_analysis job succeeded in the workspace"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const Saved s = saved(dir, c.jobs, c.metadata);
        json report = {{"success", false}};
        if (c.failure.empty()) {
            EXPECT_NO_THROW(verification::repair_readback(s.folder, s.jobs, report)) << c.name;
            EXPECT_EQ(report["jobs_succeeded"], c.jobs.size()) << c.name;
            EXPECT_EQ(report["wav_readback"], true) << c.name;
        } else {
            try {
                verification::repair_readback(s.folder, s.jobs, report);
                ADD_FAILURE() << c.name << ": passed";
            } catch (const verification::CheckFailure& failure) {
                EXPECT_NE(std::string(failure.what()).find(c.failure), std::string::npos) << c.name << ": " << failure.what();
            }
            EXPECT_FALSE(report.contains("wav_readback")) << c.name;
        }
        // The read-back never sets success: the check does, last.
        EXPECT_EQ(report["success"], false) << c.name;
    }
    // A stored result whose bytes were cut: no longer a WAV of its frames.
    TempDir dir;
    const Saved s = saved(dir, fine, good);
    const std::string wav = read_file(s.folder / "reconstructed.wav");
    write_file(s.folder / "reconstructed.wav", wav.substr(0, wav.size() - 2));
    json report;
    EXPECT_THROW(verification::repair_readback(s.folder, s.jobs, report), verification::CheckFailure);

    // Each of the four saved files is required.
    for (const char* name : {"calibrated.png", "reconstructed.png", "reconstructed.wav", "reconstruction.zav.json"}) {
        TempDir other;
        const Saved partial = saved(other, fine, good);
        fs::remove(partial.folder / name);
        try {
            verification::repair_readback(partial.folder, partial.jobs, report);
            ADD_FAILURE() << name << " missing: passed";
        } catch (const verification::CheckFailure& failure) {
            EXPECT_EQ(std::string(failure.what()), "The saved " + std::string(name) + " is missing");
        }
    }
}

}  // namespace
