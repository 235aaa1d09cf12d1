#pragma once
// The annotation check (`--verify-m12`, `-r1`, `-r2`, `-r3` of the research
// entry): the annotation page of a hidden test window driven through its
// stages on the fixtures of the annotation test bridge, then every written
// file read back from disk; report.json in the output folder.
//
//   return verification::verify_m12(bundle, output, workspace, 3);   // level r3
//
// The stages run in the window module (qt/verification_m12.h); this part
// prepares the output folder, the fixtures and the window's services, and
// reads the results back once the window has closed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/desktop_session.h"
#include "zav_desktop/verification_window.h"
#include "zav_worker/local_workspace.h"

namespace zav_desktop::verification {

// The stage counts of the levels 0 (base) to 3.
inline constexpr int M12_STAGES[] = {11, 25, 28, 50};
inline constexpr int M12_BUDGET_SECONDS = 100;

// Runs the check at `level` (0 to 3); answers 0 when it passed, else 1
// after report.json is written. A failure before the window opens (the
// output folder exists) is thrown: no report.
int verify_m12(const std::filesystem::path& bundle, const std::filesystem::path& output,
               const zav_worker::WorkspacePaths& workspace, int level);

// The check as a developer program of the source tree: level 0 into
// output/validation/m12-qt/<32 hex>, on the reviewed job database and a new
// file store `cache` in that folder, both below the source tree or below
// `--root DIR`.
inline constexpr std::string_view M12_QT_COMMAND = "m12-qt";
inline constexpr std::string_view M12_QT_FOLDER = "output/validation/m12-qt";
int m12_qt_main(const std::vector<std::string>& arguments);

// The read-back after the stages: sets the report's flags in order and
// throws at the first condition that does not hold.
void m12_read_back(const std::filesystem::path& output, int level, nlohmann::json& report);

// Opens the test window of a check on `options` and runs its window part,
// which adds its keys to `report`; throws CheckFailure with the window's
// failure.
void open_check_window(VerifyWindowLaunch& launch, const DesktopServiceOptions& options,
                       const std::filesystem::path& bundle, nlohmann::json& report);

}  // namespace zav_desktop::verification
