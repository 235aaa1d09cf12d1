#pragma once
// The `--verify-*` switches: one unattended check of the installed program
// per switch, on private state in a new output folder, ending with
// report.json and the exit status (0 passed, 1 failed).
//
//   if (const auto* row = verification::first_stage_switch(arguments)) return verification::verify_main(*row, arguments);
//
// Every check works the real local service and worker; the window part of
// a check runs in the window module (verification_window.h). The job
// procedure creates a job under LOCAL_PROJECT, polls it every 0.15 s for at
// most 180 s and reads every published file back in ranges of 1 MiB,
// comparing its SHA-256 with the manifest's.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop {
class LocalService;
struct DesktopServiceOptions;
struct VerifyWindowLaunch;
}

namespace zav_worker {
struct WorkspacePaths;
}

namespace zav_desktop::verification {

struct Switch {
    std::string_view name;
    std::size_t count;  // the switch and its arguments
    std::string_view check;
};
inline constexpr Switch SWITCHES[] = {
    {"--verify-distribution", 2, "verify_distribution"},
    {"--verify-presentation-preview", 3, "verify_p19_r14_presentation"},
    {"--verify-maximize-preview", 4, "verify_p19_r18_presentation"},
    {"--verify-m13-preview", 2, "verify_m13_package"},
    {"--verify-m19-preview", 2, "verify_geolinguistics_qt"},
    {"--verify-m11-preview", 2, "verify_m11_r2_qt"},
    {"--verify-preview", 2, "verify_v3_local_preview"},
    {"--verify-natural-preview", 3, "verify_v3_local_preview"},
};

inline constexpr double JOB_LIMIT_SECONDS = 180.0;
inline constexpr std::chrono::milliseconds JOB_POLL{150};
inline constexpr std::uint64_t READ_RANGE_BYTES = 1'048'576;
// The atlas check's verification run and the file naming its folder.
inline constexpr std::string_view ATLAS_SUITE = "geolinguistics";
inline constexpr std::string_view ATLAS_RUN_PREFIX = "exe";
inline constexpr std::string_view ATLAS_RECIPE = "Final EXE M19 actual map/edit/export/IPA acceptance";
inline constexpr std::string_view ATLAS_RUN_PATH_FILE = "m19-run-path.txt";
// The atlas check's renderer variant as a run of its own (no switch runs it).
inline constexpr std::string_view ATLAS_RENDERER_PREFIX = "exe-renderer";
inline constexpr std::string_view ATLAS_RENDERER_RECIPE =
    "Final frozen renderer policy/counts only; automatic admin levels and screen/SVG agreement";
inline constexpr std::string_view ATLAS_RENDERER_RUN_PATH_FILE = "m19-renderer-run-path.txt";
// The atlas check's developer command, run from a source tree: the full
// workflow or one narrower variant chosen by its option, optionally on
// another front end or an explicit data folder, in a run folder below the
// checkout (or --root).
inline constexpr std::string_view ATLAS_DEVELOPMENT_COMMAND = "m19-qt";
inline constexpr std::string_view ATLAS_DEVELOPMENT_PREFIX = "qt";
inline constexpr std::string_view ATLAS_DEVELOPMENT_RECIPE =
    "M19 actual offline data, map canvas, curated classification, scientific results, edit and persistence";
struct AtlasVariantOption {
    std::string_view option;
    std::string_view variant;  // the window's name for it
};
inline constexpr AtlasVariantOption ATLAS_VARIANT_OPTIONS[] = {
    {"--compact-client", "compact-client"}, {"--layout-only", "layout"},           {"--jiyuan-only", "district-scale"},
    {"--renderer-only", "renderer"},        {"--interaction-only", "interaction"}, {"--geography-audit-only", "geography-audit"}};
inline constexpr std::string_view PRESENTATION_NEEDS_WINDOWS =
    "The window presentation checks drive Win32 window commands and run only on Windows";

// A failed condition of a check; its text goes to the report's `error`.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The row of a first-stage switch with exactly its argument count, or none.
const Switch* first_stage_switch(const std::vector<std::string>& arguments);

// zav-devtools m19-qt [--frontend-dist DIR] [--data-directory DIR] [--root DIR]
//                    [--compact-client | --layout-only | --jiyuan-only | --renderer-only |
//                     --interaction-only | --geography-audit-only]:
// prints the run folder, answers 0; a failure passes on.
int atlas_development_main(const std::vector<std::string>& arguments);
// The renderer variant under `output`/output/validation/geolinguistics/exe-renderer-<hex>,
// whose path goes to m19-renderer-run-path.txt in `output`; a failure passes on.
int verify_renderer(const std::filesystem::path& bundle, const std::filesystem::path& output);

// Runs the check of `row` (arguments as given, the switch first); answers
// the exit status. Paths are made absolute here.
int verify_main(const Switch& row, const std::vector<std::string>& arguments);

// The report common to every check: `success` false until set last.
class Report {
public:
    Report(std::filesystem::path folder, std::string scope);
    nlohmann::json& value() { return value_; }
    void pass(const std::string& sentence);
    void fail(const std::string& trace);
    void succeed() { value_["success"] = true; }
    bool success() const { return value_.value("success", false); }
    void write() const;

private:
    std::filesystem::path folder_;
    nlohmann::json value_;
};

// Creates `folder` with its parents; refuses one that exists.
void create_output(const std::filesystem::path& folder);

struct JobOutcome {
    std::string id;
    nlohmann::json view;
    std::map<std::string, std::string> files;  // result name -> bytes, digests checked
};

// The job procedure for `module` ("batches" for an acoustic batch) with
// the request's own fields; project and idempotency key are added.
JobOutcome run_job(const LocalService& service, const std::string& module, nlohmann::json fields,
                   double limit_seconds = JOB_LIMIT_SECONDS);

// One published file of `size` bytes read back in ranges; CheckFailure
// naming the module and the file when a range comes back short or its
// digest differs from `sha256`.
std::string read_back(const LocalService& service, const std::string& module, const std::string& asset_id,
                      const std::string& name, const std::string& sha256, std::uint64_t size);

// The REAPER program a check registers: the package's own, or in a source
// build the build's own tracker program beside this executable.
std::optional<std::filesystem::path> reaper_program(const std::filesystem::path& bundle);

// The desktop services of a check's private workspace, with the package's
// vocal-tract resources and a profile folder in `output`.
DesktopServiceOptions private_services(const zav_worker::WorkspacePaths& workspace, const std::filesystem::path& bundle,
                                       const std::filesystem::path& output);

// Opens the test window on the private services and runs the window part
// of a check (the window module's entry); CheckFailure with its failure.
void run_window(VerifyWindowLaunch& launch, const DesktopServiceOptions& options, const std::filesystem::path& bundle,
                nlohmann::json& report);

// The package's fixture `name` in preview-fixtures/, or in a source tree
// without that folder the test tree's `fallback`.
std::filesystem::path fixture(const std::filesystem::path& bundle, const std::string& name, const std::string& fallback);
// The package's own fixture `name` in preview-fixtures/, with no fallback:
// a package must carry its fixtures.
std::filesystem::path fixture(const std::filesystem::path& bundle, const std::string& name);

// The audio and EGG columns of the EGG fixture (.npz) as a two-channel
// 44,100 Hz WAV, the EGG on channel 0.
std::string egg_wav(const std::filesystem::path& npz);

// The figure families of the platform (the `font` of figure jobs).
nlohmann::json figure_font();

// A 32-bit float RIFF WAVE of interleaved samples.
std::string float_wave(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels = 1);

}  // namespace zav_desktop::verification
