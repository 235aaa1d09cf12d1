#pragma once
// The atlas check's owned window: its driving operations, its phase log,
// its download capture and its run from window set-up to clean-up.
//
//   AtlasInputs inputs{.shell = shell, .run = run_folder, .scratch = scratch};
//   run_atlas(inputs);              // writes report.json, phases.jsonl,
//                                   // thread-stacks.log and screenshots;
//                                   // throws the first failure after clean-up
//
// The operations work the page like a user and wait in nested event loops,
// so the page, its downloads and the window's signals go on meanwhile:
//
//   AtlasDriver driver(window, run_folder, scratch, phases);
//   driver.click("语言地图");
//   driver.until("document.querySelector('.ol-layer canvas') !== null");
//   const auto svg = driver.export_file("SVG", ".svg");   // scratch/<n>-<name>.svg
//
// Every download of the run is saved in the scratch folder under its
// suggested name prefixed by its number in the run ("3-map.svg" for the
// third); a failed operation throws AtlasFailure with the script, label or
// selector and, for waits, the end of the page's visible text.
#include <QString>
#include <QVariant>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/shell_interface.h"
#include "zav_desktop/qt/verification_atlas_files.h"
#include "zav_desktop/verification_atlas_data.h"

class QWebEngineDownloadRequest;

namespace zav_desktop {

class Workbench;
struct VerifyWindowLaunch;

namespace atlas {

inline constexpr int SCRIPT_LIMIT_MS = 10'000;
inline constexpr int WAIT_LIMIT_MS = 40'000;
inline constexpr int POLL_MS = 120;
inline constexpr int DOWNLOAD_LIMIT_MS = 30'000;
inline constexpr int SETTLE_MS = 120;
inline constexpr int NATIVE_CLICK_SETTLE_MS = 250;
inline constexpr int KEY_SETTLE_MS = 200;
inline constexpr int IMPORT_SETTLE_MS = 500;
inline constexpr int SHOT_SETTLE_MS = 700;
inline constexpr int DOWNLOAD_SETTLE_MS = 800;
inline constexpr int RELOAD_PAUSE_MS = 1000;
inline constexpr int TAIL_CHARS = 2500;
inline constexpr int EXPORT_TAIL_CHARS = 1200;
inline constexpr int DIAGNOSTIC_TEXT_CHARS = 1400;
inline constexpr int LOGGED_CODE_CHARS = 240;
inline constexpr int WINDOW_WIDTH = 1440;
inline constexpr int WINDOW_HEIGHT = 900;

inline constexpr std::string_view APPLICATION_ARGUMENT = "M19-owned-QA";
inline constexpr std::string_view WINDOW_TITLE = "Corvane 3.0 · 自动验证（测试窗口）";
inline constexpr std::string_view PAGE_TITLE = "Corvane · 自动验证（测试窗口）";
inline constexpr std::string_view BADGE_TEXT = "自动验证 · 测试窗口";
inline constexpr std::string_view HOST_BADGE_TEXT = "本地桌面";
inline constexpr std::string_view SCOPE_HEAD = "visible actual Qt, isolated profile; ";
inline constexpr std::string_view SCOPE_PACKAGED = "frozen EXE";
inline constexpr std::string_view SCOPE_SOURCE = "current source; no final EXE";
inline constexpr std::string_view PAGE_ABSENT = "M19 atlas page is not in this front end";
inline constexpr std::string_view JS_TIMEOUT = "JavaScript timeout";
inline constexpr std::string_view DOWNLOAD_MISSING = "Actual download missing: ";
inline constexpr std::string_view CLOSE_REASON = "verification finally cleanup";
inline constexpr std::string_view NEEDS_DATA_FOLDER = "This atlas check variant needs an explicit atlas data folder";
inline constexpr std::string_view COMPACT_SCOPE = "current-source precheck of corrected compact client acceptance";
inline constexpr std::string_view INTERACTION_SCOPE =
    "Current shared source, actual Windows Qt WebEngine; real trial2 scale/exports and native map fullscreen. No final EXE or Mac claim.";
inline constexpr std::string_view GEOGRAPHY_SCOPE =
    "Explicit historical geographic UI audit; excluded from default full and current renderer acceptance";
inline constexpr int ZOOM_TRIES = 12;
inline constexpr int SCALE_TRIES = 8;
inline constexpr std::uint32_t LAYOUT_PREVIEW_WIDTH = 1600;
inline constexpr std::uint32_t RARE_GLYPH_PREVIEW_WIDTH = 1800;
inline constexpr std::uint32_t FOUR_MAP_PREVIEW_BOX = 1600;

class AtlasFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// phases.jsonl: one JSON object per line, appended and flushed line by line.
class PhaseLog {
public:
    explicit PhaseLog(std::filesystem::path file);
    void write(const std::string& stage, const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());

private:
    std::filesystem::path file_;
};

// Local time with its offset, ISO 8601 (with milliseconds when asked).
std::string local_time(bool milliseconds);

struct Limits {
    int script_ms = SCRIPT_LIMIT_MS;
    int wait_ms = WAIT_LIMIT_MS;
    int download_ms = DOWNLOAD_LIMIT_MS;
};

class AtlasDriver {
public:
    // Replaces the window's save dialog (restored by restore_dialog() or the
    // destructor) and logs the profile's downloads.
    AtlasDriver(Workbench& window, std::filesystem::path run, std::filesystem::path scratch, PhaseLog& phases,
                Limits limits = {});
    ~AtlasDriver();
    AtlasDriver(const AtlasDriver&) = delete;
    AtlasDriver& operator=(const AtlasDriver&) = delete;

    void pause(int ms = SETTLE_MS);
    // The script's answer (a null result is an answer); AtlasFailure
    // "JavaScript timeout" when none comes within the script limit.
    QVariant js(const QString& script);
    // Polls `script` until its result is truthy.
    void until(const QString& script, std::optional<int> limit_ms = std::nullopt);
    // Clicks a displayed, enabled button by trimmed text or aria-label (the
    // volume tabs only for "语音", "词汇", "语法"); answers {label, className}.
    nlohmann::json click(const QString& label);
    void fill(const QString& selector, const QString& value, const QString& event = QStringLiteral("input"));
    std::filesystem::path shot(const QString& name);
    // One download through the page's control `label`; its saved path.
    std::filesystem::path export_file(const QString& label, const std::string& suffix);
    void import_file(const QString& selector, const QString& name, const QString& text);
    void choose_feature(const std::string& id);
    // The button-typography test; answers {tools, sources}.
    nlohmann::json check_buttons();
    void native_click(const QString& label);
    void source_key(int index, int key, bool link);
    // One real key press to the view's focus proxy (or the view).
    void press_key(int key);
    void reload(int pause_ms = RELOAD_PAUSE_MS);
    void theme(const QString& name);
    QString page_text(int last_chars);
    // The page's click log (an empty list when it has none).
    nlohmann::json click_log();

    const std::vector<std::filesystem::path>& captures() const { return *captures_; }
    void restore_dialog();
    Workbench& window() { return window_; }
    PhaseLog& phases() { return phases_; }

private:
    Workbench& window_;
    std::filesystem::path run_;
    std::filesystem::path scratch_;
    PhaseLog& phases_;
    Limits limits_;
    std::shared_ptr<std::vector<std::filesystem::path>> captures_ = std::make_shared<std::vector<std::filesystem::path>>();
    bool dialog_replaced_ = false;
};

// The narrower variants of the check; with none set the full workflow runs.
// Tried in this order when several are set.
struct Variants {
    bool compact_client = false;
    bool interaction = false;
    bool geography_audit = false;
    bool renderer = false;
    bool district_scale = false;
    bool layout = false;
};

struct AtlasInputs {
    ShellLaunch shell;               // its front end is the one the check drives
    std::filesystem::path run;       // the verification run's folder
    std::filesystem::path scratch;   // and its scratch folder
    std::optional<std::filesystem::path> data;  // an explicit atlas data folder
    bool explicit_frontend = false;
    Variants variants;
    Limits limits;
};

// The owned window and the variant (or the full workflow), always cleaned up; the first
// failure passes on after report.json is written.
void run_atlas(const AtlasInputs& inputs);

// The window module's side of `--verify-m19-preview`.
int verify_atlas_window(const VerifyWindowLaunch& launch);

}  // namespace atlas
}  // namespace zav_desktop
