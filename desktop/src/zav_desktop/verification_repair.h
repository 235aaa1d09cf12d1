#pragma once
// The repair check (--verify-repair <out>): a regression run of the real
// desktop. It proves that a hidden-window screen capture really hides the
// window, then drives parameter estimation, parameter display and
// spectrogram-to-audio through the visible front end of a test window,
// saves through the real folder dialogs, and reads the saved audio and the
// job database back.
//
// The check runs on a private workspace, `state` in its output folder, never
// on the user's research workspace: it requires every job of its database
// to have succeeded, which only a workspace of its own can promise. Its
// report's `success` is set last, after the read-back of the saved files
// and the job database.
//
// Output folder (an existing one is accepted, not one that holds inputs/):
// inputs/ (the generated inputs, verification_fixtures.h), state/,
// capture-hidden.png, vocal-profile/, stage-4.png, stage-8.png, stage-11.png, final.png,
// the saved reconstruction files and report.json.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zav_desktop::verification {

inline constexpr double REPAIR_LIMIT_SECONDS = 180.0;
inline constexpr std::string_view REPAIR_SCOPE =
    "Research desktop regression on a private workspace: hidden-window capture probe, M01/M02/M09 stages through the "
    "visible front end and its folder dialogs, saved audio and job database read back; no hearing claim";

// Runs the check; answers 0 when every condition held, else 1.
int verify_research_repair(const std::filesystem::path& bundle, const std::filesystem::path& output);

// The read-back after a successful run: reconstruction.zav.json in `output`
// (the folder the reconstruction was saved into)
// gives `samples` equal to the frame count of reconstructed.wav and
// `sample_rate` equal to its rate; the job database at `jobs` holds at least
// one succeeded "acoustic_analysis" job and no job that did not succeed.
// Sets `jobs_succeeded` and `wav_readback` in `report`; CheckFailure naming
// what differs.
void repair_readback(const std::filesystem::path& output, const std::filesystem::path& jobs, nlohmann::json& report);

}  // namespace zav_desktop::verification
