#pragma once
// Two sub-checks that run inside a test window another check owns and add
// their keys to that check's report:
//
// - the recording and IPA-chart sub-check: the real recording page and
//   service on the synthetic duplex device (the window's recording module
//   lends it for the length of the sub-check): record, stop, delete and
//   restore frames, a noise sample, denoise in a child of the executable,
//   FLOAT WAV export read back bit for bit, a second take recorded in the
//   background; then the IPA chart module. Its files go to `m16-m17/` in the
//   caller's output folder, with a report.json of its own keys.
// - the compact client workflows: IPA conversion with a PNG, a listening
//   session exported as JSON, vocal-tract audio; files in `client-exports/`.
//
// Each throws std::runtime_error at the first unmet condition, after its
// clean-up (device, folder choice, window size and save dialog given back).
//
//   verify_m16_m17_frozen(window, output, report, frozen);
//   verify_compact_pages(window, output, report);
#include <filesystem>

#include <nlohmann/json.hpp>

namespace zav_desktop {

class Workbench;

inline constexpr const char* M16_M17_SCOPE =
    "Actual existing Qt/QWebChannel window; explicitly synthetic dual audio; real spawn processing and WAV readback; "
    "packaged font and fourteen chart layouts. No physical soundcard/EGG, physical DPI or cross-platform claim.";
inline constexpr const char* M16_CLEANUP_FAILED = "M16 synthetic smoke could not finish cleanup; ownership retained";

// `frozen`: running as the packaged executable.
void verify_m16_m17_frozen(Workbench& window, const std::filesystem::path& output, nlohmann::json& report, bool frozen);
void verify_compact_pages(Workbench& window, const std::filesystem::path& output, nlohmann::json& report);

}  // namespace zav_desktop
