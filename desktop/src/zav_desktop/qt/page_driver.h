#pragma once
// The page-driving steps by which the verification modes work the web
// front end from outside, like a user: scripts in the page, clicks on
// buttons by their trimmed labels, labelled fields, waits on conditions,
// native pointer clicks and keys, screenshots, and the save dialog replaced
// for the length of a step. Every step runs on the window's thread; waits
// run a nested event loop, so the page keeps running and painting.
//
//   PageDriver driver(window, output, {.script_ms = 5000, .wait_ms = 35000, .tail_chars = 2500});
//   driver.until("document.querySelector('nav') !== null");
//   driver.click("保存");
//   driver.shot("M04.png");
//
// A failed step throws std::runtime_error with the condition and the last
// characters of the page's visible text.
#include <QString>
#include <QVariant>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "zav_desktop/verification_labels.h"

namespace zav_desktop {

class Workbench;

// UTF-8 text as a QString, and a QString as a JavaScript string literal
// (for the scripts the steps build).
inline QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString literal(const QString& text);
// A row of the label table whose label this front end carries; a row the
// front end lacks fails with "<page> is not in this front end"
// (std::runtime_error), an unknown id with std::logic_error.
verification_labels::Label present_label(std::string_view id);

struct DriverLimits {
    int script_ms = 5000;
    bool empty_result_allowed = false;  // a script without an answer counts as empty
    int wait_ms = 35000;
    int tail_chars = 2500;              // 0: the failure shows the condition only
    int native_wait_ms = 35000;
    int native_step_ms = 100;
};

class PageDriver {
public:
    PageDriver(Workbench& window, std::filesystem::path output, DriverLimits limits);

    void pause(int ms = 100);
    QVariant js(const QString& script);
    void until(const QString& condition, std::optional<int> limit_ms = std::nullopt);
    // Clicks the laid-out, enabled button (within `scope`) whose trimmed text is `label`.
    void click(const QString& label, const QString& scope = QString());
    // Sets the value of the element whose aria-label is `label`.
    void fill(const QString& label, const QString& value);
    // Selects the option whose text is `label` in the select `select`.
    void choose(const QString& select, const QString& label);
    // Opens a module by its title and waits for `element`: a nav button or
    // .nav-item whose text or title holds the title, else the module select.
    void nav(const QString& title, const QString& element);
    // A native left-button click at the centre of the first `selector`.
    void native_click(const QString& selector);
    void native_wait(const std::function<bool()>& condition, const QString& what, std::optional<int> limit_ms = std::nullopt);
    std::filesystem::path shot(const QString& name);
    // For the length of `step`, downloads save to `answers` in turn (an empty
    // path cancels); the names proposed are recorded.
    void export_step(const std::vector<std::filesystem::path>& answers, const std::function<void()>& step);
    const std::vector<QString>& proposed_names() const { return proposed_; }
    // Every state change of the profile's downloads by name ("DownloadCompleted").
    const std::vector<QString>& download_states() const { return *download_states_; }
    QString body_tail();

private:
    [[noreturn]] void fail(const QString& what);

    Workbench& window_;
    std::filesystem::path output_;
    DriverLimits limits_;
    std::vector<QString> proposed_;
    std::shared_ptr<std::vector<QString>> download_states_ = std::make_shared<std::vector<QString>>();
};

}  // namespace zav_desktop
