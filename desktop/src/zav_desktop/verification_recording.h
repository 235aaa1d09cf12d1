#pragma once
// The sub-checks that run in another check's window, each on its own, for
// developers and the window tests: `zav-devtools m16-m17 OUT` (recording and
// IPA chart, its files in OUT/m16-m17) and `zav-devtools compact-pages OUT`
// (the compact client workflows, files in OUT/client-exports). Each opens a
// hidden test window on a private workspace in OUT and writes
// OUT/report.json with the sub-check's keys, `success`, `seconds` and on a
// failure `error`.
#include <filesystem>
#include <string>
#include <vector>

namespace zav_desktop::verification {

inline constexpr const char* M16_M17_COMMAND = "m16-m17";
inline constexpr const char* COMPACT_PAGES_COMMAND = "compact-pages";

// `command` one of the two above. 0 when the sub-check passed, 1 after a
// failure (report written), 2 for other arguments than one output folder
// that does not exist yet.
int subcheck_entry(const std::string& command, const std::vector<std::string>& args);

}  // namespace zav_desktop::verification
