#pragma once
// Validation of this installation's Linux runtime, done by the program
// itself instead of by a host operator:
//
//   zav --validate-linux-runtime <folder> [--reaper-binary <path>]
//
// writes into <folder> (an absolute path, created when missing):
//   profile.json   the runtime profile of this installation: this executable
//                  as the interpreter (and so the bootstrap), its REAPER
//                  setting, the figure fonts found on the host, each with its
//                  SHA-256, the program's version, and the cache folder cache/
//   reports/<phase>.json  one validation report per operation whose child
//                  exists in this build: the operation run in its real child
//                  on a small fixed input and its result checked
//   receipt.json   the validation receipt naming every successful report
//                  with its digest, bound to the profile's digest
// and prints the two settings that enable it:
//   ZAV_LINUX_RUNTIME_PROFILE=<folder>/profile.json
//   ZAV_LINUX_VALIDATION_RECEIPT=<folder>/receipt.json
// The desktop entry runs it on first start when no receipt is configured.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/io/limits.h"

namespace zav_worker::native {

inline constexpr std::string_view VALIDATE_SWITCH = "--validate-linux-runtime";
inline constexpr std::string_view REAPER_OPTION = "--reaper-binary";
inline constexpr std::string_view PROFILE_FILE_NAME = "profile.json";
inline constexpr std::string_view RECEIPT_FILE_NAME = "receipt.json";
inline constexpr std::string_view REPORTS_FOLDER = "reports";
inline constexpr std::string_view CACHE_FOLDER = "cache";
// Time allowed to one validation run.
inline constexpr double VALIDATION_TIMEOUT_SECONDS = 120.0;
// Figure fonts registered in the profile when the host has them.
inline constexpr std::string_view FIGURE_FONT_CANDIDATES[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/doulos/DoulosSIL-Regular.ttf",
};

// The acoustic analysis is validated on a steady synthetic vowel: its child
// must answer the three result files, a workbook with one row per frame
// (within the slack) and the vowel's F0 (within the tolerance) from Praat's
// tracker.
inline constexpr double ACOUSTIC_VALIDATION_SECONDS = 0.5;
inline constexpr std::int64_t ACOUSTIC_VALIDATION_RATE = 16'000;
inline constexpr double ACOUSTIC_VALIDATION_F0 = 120.0;
inline constexpr double ACOUSTIC_VALIDATION_F0_TOLERANCE = 0.05;
inline constexpr double ACOUSTIC_VALIDATION_FRAME_SECONDS = 0.005;
inline constexpr std::size_t ACOUSTIC_VALIDATION_ROW_SLACK = 2;
// The EGG analysis is validated on a synthetic stereo recording of a steady
// F0: its child must answer the five files of a single analysis and a GCI
// F0 of that value (within the acoustic tolerance) over most cycles.
inline constexpr double EGG_VALIDATION_SECONDS = 0.5;
inline constexpr std::int64_t EGG_VALIDATION_RATE = 16'000;
inline constexpr double EGG_VALIDATION_F0 = 125.0;
inline constexpr double EGG_VALIDATION_FORMANT = 700.0;
inline constexpr double EGG_VALIDATION_BANDWIDTH = 80.0;
inline constexpr std::size_t EGG_VALIDATION_MIN_CYCLES = 40;
inline constexpr double EGG_VALIDATION_PEAK = 16000.0;
inline constexpr std::string_view ACOUSTIC_VALIDATION_ASSET = "00000000-0000-4000-8000-00000000a11d";
// The LPC probe: the same vowel, a selection inside it, and where the
// envelope's first formant peak must lie.
inline constexpr double LPC_VALIDATION_START_S = 0.1;
inline constexpr double LPC_VALIDATION_END_S = 0.25;
inline constexpr std::int64_t LPC_VALIDATION_ORDER = 16;
inline constexpr double LPC_VALIDATION_F1_HZ = 700.0;
inline constexpr double LPC_VALIDATION_F1_TOLERANCE_HZ = 150.0;

// One operation's validation: its child entry, a fixed request written into
// a folder (answering the request argument), and the check of the child's
// output.
struct ValidationCase {
    std::string_view operation;
    std::string_view phase;
    std::string_view entry;
    std::function<std::string(const std::filesystem::path& folder)> request;
    std::function<bool(const std::string& output)> check;
    // The bounds of the child run (by default those of any child, with the
    // validation's time).
    io::Limits limits{io::Limits({.timeout_seconds = VALIDATION_TIMEOUT_SECONDS})};
    // The child starts a browser engine (the lip child with the face-mesh
    // tracker): run without an address-space limit, as its jobs are.
    bool browser_engine = false;
};

// The cases of the operations whose children this build holds.
std::vector<ValidationCase> built_validation_cases();

struct ValidationOutcome {
    std::filesystem::path profile;
    std::filesystem::path receipt;
    std::vector<std::string> validated;  // operations in the receipt
    std::vector<std::string> failed;     // operations whose check failed (reported, not in the receipt)
};

// Writes the profile, runs every case in its child under that profile, and
// writes the reports and the receipt. std::invalid_argument for a relative
// folder or a REAPER path that is not an absolute file.
ValidationOutcome validate_linux_runtime(const std::filesystem::path& folder,
                                         const std::optional<std::filesystem::path>& reaper_binary,
                                         const std::vector<ValidationCase>& cases);

// The command line after the switch; answers the exit status (0 when the
// receipt was written, 1 on failure, 2 for a bad command line).
int validation_main(const std::vector<std::string>& args);

}  // namespace zav_worker::native
