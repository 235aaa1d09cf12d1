#pragma once
// The command line's door to the vocal-tract engine:
//   zav vocal-tract probe    [--speaker S] [--resources DIR]
//   zav vocal-tract snapshot (--shape NAME | --params JSON) [--section N] [--speaker S]
//   zav vocal-tract render   (--ipa TEXT | --keyframes FILE | --shape NAME [--duration S])
//                            --out FILE.wav [--f0 HZ] [--stop-timing] [--speaker S]
//   (a keyframe file is a list of keyframes or {frames, pitch_curve,
//   pressure_curve, global_controls, features})
//   zav vocal-tract monitor  --in FILE.wav [--seconds S] [--window-ms MS] [--hop-ms MS]
//                            [--view-seconds S]
// JSON goes to standard output; a refusal prints {"error": text,
// "message": the text in --locale (zh-CN, en or ja; default zh-CN)} to
// standard error and exits with status 1 (2 for a usage error). `error` is
// the system's own text; `message` comes from the message catalogue
// through `translate` (the text itself when the catalogue lacks it).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker {

inline constexpr const char* VOCAL_TRACT_COMMAND = "vocal-tract";

using MessageTranslator = std::function<std::optional<std::string>(std::string_view text, std::string_view locale)>;

int vocal_tract_main(const std::vector<std::string>& arguments, const MessageTranslator& translate = {});

}  // namespace zav_worker
