#pragma once
// The command line's door to the vocal-tract engine:
//   zav vocal-tract probe    [--speaker S] [--resources DIR]
//   zav vocal-tract snapshot (--shape NAME | --params JSON) [--section N] [--speaker S]
//   zav vocal-tract render   (--ipa TEXT | --keyframes FILE | --shape NAME [--duration S])
//                            --out FILE.wav [--f0 HZ] [--stop-timing] [--speaker S]
//   zav vocal-tract monitor  --in FILE.wav [--seconds S] [--window-ms MS] [--hop-ms MS]
//                            [--view-seconds S]
// JSON goes to standard output; a refusal prints {"error": text} to
// standard error and exits with status 1 (2 for a usage error).
#include <string>
#include <vector>

namespace zav_worker {

inline constexpr const char* VOCAL_TRACT_COMMAND = "vocal-tract";

int vocal_tract_main(const std::vector<std::string>& arguments);

}  // namespace zav_worker
