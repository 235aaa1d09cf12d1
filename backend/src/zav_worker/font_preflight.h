#pragma once
// The font preflight: check_fonts of a FigureFontSnapshot run in a child of
// this executable (entry module "zav_worker.font_preflight", request
// argument "--font-preflight"), one check at a time per process, so that the
// font manager of the service itself never loads a figure font.
//
// Child protocol: the parent writes the snapshot's compact JSON and a line
// feed (at most FONT_PREFLIGHT_INPUT_MAX_BYTES); the child writes the check
// result as JSON without a line feed, or {"error": <public code>}, and exits 0.
// Like the Linux bounded children, it writes no process-id line.
//
//   nlohmann::ordered_json result = inspect_fonts(snapshot);   // FontPreflight
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::string_view FONT_PREFLIGHT_MODULE = "zav_worker.font_preflight";
inline constexpr std::string_view FONT_PREFLIGHT_ARGUMENT = "--font-preflight";
inline constexpr std::size_t FONT_PREFLIGHT_INPUT_MAX_BYTES = 8'192;
inline constexpr std::size_t FONT_PREFLIGHT_OUTPUT_MAX_BYTES = 8'192;
inline constexpr std::int64_t FONT_PREFLIGHT_MEMORY_BYTES = 1'073'741'824;
// The fixed Linux entry of the runtime profile that runs the check.
inline constexpr std::string_view FONT_PREFLIGHT_LINUX_ENTRY = "fonts";
inline constexpr double FONT_PREFLIGHT_DEFAULT_TIMEOUT_SECONDS = 20.0;
inline constexpr int FONT_PREFLIGHT_EXIT_OK = 0;
inline constexpr int FONT_PREFLIGHT_EXIT_USAGE = 2;

// Takes the process-wide font slot (not the preview slot) without waiting;
// taken: PreviewError font_preflight_busy 429.
class FontSlot {
public:
    FontSlot();
    ~FontSlot();
    FontSlot(const FontSlot&) = delete;
    FontSlot& operator=(const FontSlot&) = delete;
};

// The check result of a child's output, validated as FontPreflight; an
// `error` member fails with PreviewError <code> 503, anything else that is
// not a valid FontPreflight with font_preflight_failed 503.
nlohmann::ordered_json parse_font_preflight_output(std::string_view output);

// The check of `snapshot` (validated as FigureFontSnapshot first) in a
// bounded child, under the font slot. PreviewError font_preflight_timeout
// 503 past `timeout_seconds`, font_preflight_failed 503 for start-up,
// protocol, exit status, reply size or validation failures.
nlohmann::ordered_json inspect_fonts(const nlohmann::ordered_json& snapshot,
                                     double timeout_seconds = FONT_PREFLIGHT_DEFAULT_TIMEOUT_SECONDS);

// The entry: with the single argument FONT_PREFLIGHT_ARGUMENT, reads the
// snapshot line and answers; any other argument list exits with
// FONT_PREFLIGHT_EXIT_USAGE.
int font_preflight_main(const std::vector<std::string>& argv);

}  // namespace zav_worker
