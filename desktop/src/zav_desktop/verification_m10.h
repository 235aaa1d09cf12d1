#pragma once
// The vocal-tract page checks, started by the developer program's vocal-tract
// entry (`zav-devtools m10-entry`): the studio window check (`--self-test
// OUT`) and the recording-features check (`--self-test-r4 OUT`), each in a
// visible test window on module M10 with the real vocal-tract worker and a
// new profile folder inside OUT. A check that passes writes result.json;
// one that fails leaves failure.png and startup-error.log with its trace.
#include <filesystem>
#include <string>
#include <vector>

namespace zav_desktop::verification {

// "window" or "recording"; throws when a step fails.
void verify_m10(const std::string& check, const std::filesystem::path& bundle, const std::filesystem::path& output);

// The entry: `--self-test OUT` or `--self-test-r4 OUT`; 0 when the check
// passed, 1 after a failure (its trace in OUT/startup-error.log), 2 for any
// other arguments.
int m10_entry(const std::vector<std::string>& args);

}  // namespace zav_desktop::verification
