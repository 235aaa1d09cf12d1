#pragma once
// The seam between a verification mode (in the executable) and its test
// window (in the window module, which alone maps the browser engine).
//
// The executable prepares the check's private state and services, then
// calls the module's VERIFY_WINDOW_ENTRY_SYMBOL with a VerifyWindowLaunch;
// the module opens a test Workbench, drives its page with the
// page-driving steps, adds its keys to `report` and closes the window with
// its closing flag set. It answers 0 when every condition held; otherwise
// 1 with the failure's text in `failure`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/shell_interface.h"

namespace zav_desktop {

struct VerifyWindowLaunch {
    ShellLaunch shell;
    // "local_preview": the fifteen pages, the annotation handles and the
    // LPC figure; "first_page": open `page` (a label id) and stop there;
    // "repair": the repair check's probe and stages, `page` the inputs folder.
    std::string check;
    std::filesystem::path output;
    int width = 1440;
    int height = 1000;
    bool hidden = false;  // Qt's WA_DontShowOnScreen
    bool natural = false;
    std::string page;
    // The LPC job of the run: `id`, and the PNG result's `sha256`.
    nlohmann::json lpc;
    // A check's own settings (the annotation check's level and inputs).
    nlohmann::json options;
    // What the window part asks of the executable's side (the private job
    // database, which the window module cannot open): a question, its answer.
    std::function<nlohmann::json(const std::string& question)> ask;
    nlohmann::json* report = nullptr;
    std::string* failure = nullptr;
};
using VerifyWindowRun = int (*)(const VerifyWindowLaunch*);
inline constexpr const char* VERIFY_WINDOW_ENTRY_SYMBOL = "zav_verify_window_run";
// The forced-alignment check's question for the word labels of a saved
// provenance: this prefix, then the provenance file's path.
inline constexpr std::string_view WORD_LABELS_QUESTION = "word_labels ";

}  // namespace zav_desktop
