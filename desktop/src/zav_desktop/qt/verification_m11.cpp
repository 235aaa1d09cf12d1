// The forced-alignment check's window part: the page steps of the check
// (run a script, wait, idle, click, choose, shown, can start), the
// substitute dialogs and the page sequence.
#include "zav_desktop/qt/verification_m11.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification_labels.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop {

namespace {

// Drives a web page in a test window through a fixed sequence of resource choices, alignment tasks
// and layout measurements, and throws at the first condition that does not hold. The run object
// replaces the window's file and folder dialogs with functions that answer from its own path
// members, so a step sets a member first and then triggers the picker. Scripts read and change the
// page, while button presses go in as Qt mouse events. Steps build on each other: the pair applied
// early is the one the later tasks must name in their provenance. Evidence gathers in the launch's
// report, and the entry function turns an exception into failure text, a screenshot and status 1.
constexpr const char* APPLICATION_ARGUMENT_M11 = "M11-R2-owned-QA";
constexpr int SCRIPT_MS = 6'000;
constexpr int POLL_MS = 100;
// Three minutes for each wait on the page. idle() shares this bound, so a resource check or an
// alignment has to finish within it.
constexpr int WAIT_MS = 180'000;
constexpr int TAIL_CHARS = 5'000;
constexpr int STEP_PAUSE_MS = 100;
constexpr int RESIZE_PAUSE_MS = 300;
constexpr int THEME_PAUSE_MS = 700;
constexpr double CONTROL_WIDTH_SPREAD = 2.0;
// Each size is combined with each entry of THEMES, so three sizes and two themes give the six
// layouts that sentence 6 speaks of.
constexpr int LAYOUTS[][2] = {{1920, 1080}, {1440, 900}, {1280, 800}};
constexpr const char* THEMES[] = {"light", "dark"};
// These purposes must equal the strings the window hands to its dialogs. A file picker with any
// other purpose is answered as cancelled.
constexpr std::string_view MODEL_PURPOSE = "mfa.model";
constexpr std::string_view DICTIONARY_PURPOSE = "mfa.dictionary";
constexpr std::string_view CORPUS_PURPOSE = "mfa.corpus";
constexpr std::string_view CHOICE_KEY_PREFIX = "zav.v3.m11:";
constexpr std::string_view PROVENANCE = "m11-provenance.json";

// pass(n) copies entry n - 1 into the report, so the order is part of the meaning. A changed step
// in run() needs its sentence changed with it.
constexpr const char* SENTENCES[] = {
    "cancelled top model picker keeps selected resource; exact pinyin dictionary with old IPA model fails real MFA; old "
    "registry retained and submission blocked",
    "top model and dictionary import; reuse existing environment without picking a directory; real a1 self-test and "
    "automatic pair application; old model remains",
    "dictionary picker cancellation and explicit discard preserve applied pair",
    "actual public a1 audio task and saved provenance use exact selected model/dictionary; custom dictionary override "
    "cleared",
    "specified real WAV/LAB task completes; six word labels exactly match source LAB; original bytes unchanged; "
    "boundary accuracy not asserted",
    "component manager has only environment/offline controls; six light/dark layouts; native pointer activation",
};

// The numbers of the sentences above.
constexpr int PUBLIC_TASK_SENTENCE = 4;
// Passed only when the options hold a transcript corpus; without one the report goes from sentence
// 4 straight to sentence 6.
constexpr int NATURAL_TASK_SENTENCE = 5;
constexpr int LAYOUT_SENTENCE = 6;

// The zh-CN text of a label the page must carry.
QString label(std::string_view id) { return q(present_label(id).text); }

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison of the
// registry in run() relies on.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parser is told not to throw, so malformed text comes back as a discarded value and is turned
// into an error that names the file.
json read_json(const fs::path& path) {
    const json value = json::parse(read_text(path), nullptr, false);
    if (value.is_discarded()) throw std::runtime_error("Not JSON: " + path.string());
    return value;
}

// The message is an argument and so is built before the condition is tested. Where a caller puts
// shown() into it, that page script runs on success too.
void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

// One alignment task's saved provenance: the file and its record.
struct SavedTask {
    // Kept beside the parsed record because the question about the word labels is asked with this
    // path.
    fs::path file;
    json provenance;
};

// One pass over one window. It keeps references to the window and the launch, and the dialogs it
// installs capture `this`, so both arguments must outlive it and its destructor has to detach the
// dialogs.
class M11Run {
public:
    // The options `model`, `dictionary`, `public` and `saved` must be present as strings, since
    // `at` throws otherwise. The path members are read through options_, which works because
    // options_ is declared, and therefore initialised, before them.
    M11Run(Workbench& window, const VerifyWindowLaunch& launch)
        : window_(window),
          launch_(launch),
          report_(*launch.report),
          options_(launch.options),
          driver_(window, launch.output,
                  {.script_ms = SCRIPT_MS, .empty_result_allowed = false, .wait_ms = WAIT_MS, .tail_chars = 0}),
          model_choice_(options_.at("model").get<std::string>()),
          dictionary_choice_(options_.at("dictionary").get<std::string>()),
          corpus_choice_(options_.at("public").get<std::string>()),
          saved_(options_.at("saved").get<std::string>()) {
        // Created up front so that a run that stops early still reports these lists, if only as
        // empty arrays.
        report_["picker_calls"] = json::array();
        report_["native_clicks"] = json::array();
        report_["layouts"] = json::array();
        // A list that is already there is kept, and pass() appends to it.
        if (!report_.contains("checks")) report_["checks"] = json::array();
        // The substitutes route on the picker's purpose, whatever language
        // the dialog's title is in; the title is recorded as shown.
        window_.file_dialog = [this](std::string_view purpose, const QString& title) -> std::optional<fs::path> {
            // Recorded before the answer is decided, so pickers that end up cancelled are listed
            // as well.
            report_["picker_calls"].push_back(title.toStdString());
            // Points at the member instead of copying it when the dialog is installed; the path is
            // read each time a picker opens, which lets run() change the answer between steps.
            const fs::path* choice = purpose == MODEL_PURPOSE        ? &model_choice_
                                     : purpose == DICTIONARY_PURPOSE ? &dictionary_choice_
                                                                     : nullptr;
            // An empty path stands for a user who cancels. run() clears model_choice_ or
            // dictionary_choice_ to play that case.
            if (choice == nullptr || choice->empty()) return std::nullopt;
            return *choice;
        };
        window_.folder_dialog = [this](std::string_view purpose, const QString&) -> std::optional<fs::path> {
            if (purpose == CORPUS_PURPOSE) {
                if (corpus_choice_.empty()) return std::nullopt;
                return corpus_choice_;
            }
            // Every folder purpose other than the corpus gets the save folder, the same one
            // alignment_task() searches afterwards.
            return saved_;
        };
    }
    // The window lives on after this object, so the functions that capture `this` are removed
    // before they could be called on a dead run.
    ~M11Run() {
        window_.file_dialog = nullptr;
        window_.folder_dialog = nullptr;
    }

    void run();
    // The clicks the page saw, kept also after a failure.
    void collect_clicks() {
        // This also runs while a failure is being reported, so an error here is swallowed instead
        // of taking the place of the first one.
        try {
            // Before the click listener is installed the page has no such array, and the fallback
            // gives an empty list.
            const QVariant flags = js("JSON.stringify(window.__m11Clicks || [])");
            const json parsed = json::parse(flags.toString().toStdString(), nullptr, false);
            if (parsed.is_array()) report_["native_clicks"] = parsed;
        } catch (const std::exception&) {
        }
    }
    void shot(const QString& name) { driver_.shot(name); }

private:
    QVariant js(const QString& script) {
        try {
            // The driver's error is replaced by one that quotes the first 180 characters of the
            // script, which tells the failing step apart from the others.
            return driver_.js(script);
        } catch (const std::runtime_error&) {
            throw std::runtime_error("JS timeout: " + script.left(180).toStdString());
        }
    }
    bool truth(const QString& condition) {
        // The page catches the exception itself, so an expression that touches an element not yet
        // there counts as false. Polling depends on this while the page is still being built.
        return js("(() => { try { return Boolean(" + condition + "); } catch (e) { return false; } })()").toBool();
    }
    // Tests the condition before looking at the clock, so one that already holds returns without a
    // pause. Otherwise it polls every POLL_MS until WAIT_MS has gone by.
    void until(const QString& condition) {
        QElapsedTimer clock;
        clock.start();
        while (!truth(condition)) {
            if (clock.elapsed() >= WAIT_MS) {
                // The end of the page's text goes into the error, up to TAIL_CHARS characters, to
                // show what the page said when time ran out. It is empty if the page element is
                // missing.
                const QString tail = js("(() => { const p = document.querySelector('.mfa-page');"
                                        " return p ? p.innerText : ''; })()")
                                         .toString()
                                         .right(TAIL_CHARS);
                throw std::runtime_error(("UI condition timed out: " + condition + "\nPage text: " + tail).toStdString());
            }
            driver_.pause(POLL_MS);
        }
    }
    // Compares with the string 'false', so a missing page or a missing attribute keeps the wait
    // going and is not taken for idle.
    void idle() { until("document.querySelector('.mfa-page')?.getAttribute('aria-busy') === 'false'"); }
    // The first laid-out button with the label, clicked by the platform's
    // own pointer at its centre.
    void click(const QString& text) {
        // offsetParent is null for a button that is not displayed, which skips hidden duplicates.
        // The label must match exactly once trimmed.
        const QString find = "[...document.querySelectorAll('button')].find((b) => b.offsetParent !== null &&"
                             " b.textContent.trim() === " + literal(text) + ")";
        // Scrolls before measuring, because the rectangle is relative to the viewport and the
        // event needs a point that is in view. A missing or disabled button gives null, which
        // becomes an empty list and fails the size test below.
        const QVariantList box = js("(() => { const b = " + find + "; if (!b || b.disabled) return null;"
                                    " b.scrollIntoView({block: 'nearest'}); const r = b.getBoundingClientRect();"
                                    " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
                                     .toList();
        if (box.size() != 2) throw std::runtime_error("No enabled button " + text.toStdString());
        // The web view receives its input through its focus proxy widget; the view itself is only
        // the fallback.
        QWidget* target = window_.view()->focusProxy() ? window_.view()->focusProxy() : window_.view();
        // Page coordinates are CSS pixels and the widget's are scaled by the zoom: a centre at
        // (100, 40) with zoom 1.5 is sent to (150, 60).
        const QPointF at = QPointF(box[0].toDouble(), box[1].toDouble()) * window_.view()->zoomFactor();
        const QPointF global = target->mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        // The buttons argument is the state after the event, hence the left button on the press
        // and none on the release.
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QApplication::sendEvent(target, &release);
        // Gives the page time to handle the click before the next step reads it.
        driver_.pause(STEP_PAUSE_MS);
    }
    // Returns a script expression, not a value. It finds the label whose first child element has
    // exactly this text and takes the list inside it; if there is none the expression is
    // undefined, which the callers test for.
    QString list(const QString& scope, const QString& text) {
        return "[...document.querySelectorAll(" + literal(scope + " label") +
               ")].find((l) => l.firstElementChild && l.firstElementChild.textContent.trim() === " + literal(text) +
               ")?.querySelector('select')";
    }
    void choose(const QString& text, const QString& value) {
        // Setting a value by script fires no event, so a bubbling change event is sent by hand for
        // the page to react as it does to a user's choice. The value "import" is the one that
        // leads to a picker.
        const bool done = js("(() => { const s = " + list(".mfa-page", text) + "; if (!s || s.disabled) return false;"
                             " s.value = " + literal(value) +
                             "; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()")
                              .toBool();
        if (!done) throw std::runtime_error("No enabled list " + text.toStdString());
        driver_.pause(STEP_PAUSE_MS);
        idle();
    }
    QString shown(const QString& text) {
        // The text of the selected option, or an empty string when the list or a selection is
        // missing.
        return js("(() => { const s = " + list(".mfa-form", text) +
                  "; return s && s.selectedIndex >= 0 ? s.options[s.selectedIndex].text : ''; })()")
            .toString();
    }
    // A missing align button counts the same as a disabled one: the page cannot start.
    bool can_start() {
        return truth("[...document.querySelectorAll('.mfa-page button')].some((b) => b.textContent.trim() === " +
                     literal(label("m11.align")) + " && !b.disabled)");
    }
    void pass(int number) {
        // Numbers are one-based, so pass(1) takes SENTENCES[0].
        report_["checks"].push_back(SENTENCES[number - 1]);
        std::printf("M11 check %d passed\n", number);
        // Flushed so that progress can be followed while the later, longer steps are running.
        std::fflush(stdout);
    }
    SavedTask alignment_task(const fs::path& corpus);
    void layouts();

    Workbench& window_;
    const VerifyWindowLaunch& launch_;
    json& report_;
    const json& options_;
    PageDriver driver_;
    // The current answers to the two file pickers; empty means cancelled. Steps that clear one put
    // it back before the next real pick.
    fs::path model_choice_;
    fs::path dictionary_choice_;
    // Starts as the public corpus and is replaced by alignment_task() for each task.
    fs::path corpus_choice_;
    // Both the answer to the save picker and the root below which the saved provenance is looked
    // for.
    fs::path saved_;
};

// The steps share page state and cannot be reordered freely: the dictionary picked in step 5 is
// still waiting when step 7 picks its model, and the tasks in steps 10 and 11 use the pair applied
// there.
void M11Run::run() {
    const QString model = label("m11.model"), dictionary = label("m11.dictionary"), pending = label("m11.pending");
    const QString apply = label("m11.apply");
    const fs::path registry = options_.at("registry").get<std::string>();
    // The registry's content from set-up, used twice: to show that a refused check wrote nothing
    // and to count what the accepted one added.
    const std::string registry_text = options_.at("registry_text").get<std::string>();
    const std::string model_sha = options_.at("expected").at("model_sha256").get<std::string>();
    const std::string dictionary_sha = options_.at("expected").at("dictionary_sha256").get<std::string>();
    const std::string model_name = fs::path(model_choice_).filename().string();
    const std::string dictionary_name = fs::path(dictionary_choice_).filename().string();

    // 1. The aligner page, its lists filled.
    const auto module = verification_labels::find("m11.module");
    until("document.querySelector('nav') !== null");
    driver_.nav(label("m11.module"), q(module->element));
    until("document.querySelector('.mfa-page') !== null");
    idle();
    // More than one option is required, so a list that holds a single entry does not count as
    // filled.
    until("(document.querySelector('.mfa-form select')?.options.length || 0) > 1");
    // 2. Every click the page sees, with its trusted-event flag.
    js("window.__m11Clicks = []; document.addEventListener('click', (e) => window.__m11Clicks.push(e.isTrusted), true); true");

    // 3. A cancelled model picker keeps the shown model.
    const QString noted = shown(model);
    // Set aside because the empty path is what makes the picker act as cancelled; it is put back
    // once the step is over.
    const fs::path kept_model = model_choice_;
    model_choice_.clear();
    choose(model, "import");
    require(shown(model) == noted, "A cancelled model picker changed the shown model to " + shown(model).toStdString());
    model_choice_ = kept_model;
    // 4. The corpus.
    choose(label("m11.source"), ".lab");
    click(label("m11.corpus"));
    idle();
    require(can_start(), "The page cannot start after the corpus was chosen");
    // 5. The pinyin dictionary waits for its check beside the old model.
    choose(dictionary, "import");
    // Tested with contains, as the option's text may hold more than the mark.
    require(shown(dictionary).contains(pending), "The picked dictionary is not marked: " + shown(dictionary).toStdString());
    require(!can_start(), "The page can start with a dictionary waiting for its check");
    // 6. The mismatched pair is refused; nothing registered, nothing applied.
    click(apply);
    idle();
    require(truth("document.body.innerText.includes(" + literal(label("m11.mismatch")) + ")"),
            "The page does not show the model mismatch");
    // Compares the whole text, so even a rewrite with the same records in another layout would
    // fail.
    require(read_text(registry) == registry_text, "The registry changed after a refused check");
    require(shown(model) == noted, "The shown model changed after a refused check");
    require(!can_start(), "The page can start after a refused check");
    pass(1);

    // 7. The matched pair: checked and applied.
    choose(model, "import");
    // Only the model is picked here. The dictionary from step 5 is still pending, so the next
    // apply checks the two together.
    require(shown(model).contains(q(model_name)) && shown(model).contains(pending),
            "The picked model is not shown waiting: " + shown(model).toStdString());
    driver_.shot("pending-resources.png");
    click(apply);
    idle();
    // Equality, not contains: the option must read as the bare file name, which proves that the
    // pending mark is gone.
    require(shown(model) == q(model_name), "Shown model after the check: " + shown(model).toStdString());
    require(shown(dictionary) == q(dictionary_name), "Shown dictionary after the check: " + shown(dictionary).toStdString());
    require(can_start(), "The page cannot start with the applied pair");
    // 8. The registry gained the pair (or kept it); the page keeps its choice.
    const json before = json::parse(registry_text);
    const json after = read_json(registry);
    bool had_pair = false;
    // Both hashes have to match in the same row; a model paired with another dictionary is not the
    // pair.
    for (const json& row : before.value("models", json::array())) {
        had_pair = had_pair || (row.value("model_sha256", "") == model_sha && row.value("dictionary_sha256", "") == dictionary_sha);
    }
    const std::size_t models_before = before.value("models", json::array()).size();
    // With three records before, a new pair must make four, while a pair that was already
    // registered must leave three.
    require(after.value("models", json::array()).size() == models_before + (had_pair ? 0 : 1),
            "The registry holds " + std::to_string(after.value("models", json::array()).size()) + " model records after " +
                std::to_string(models_before));
    // The first record with the chosen model's hash; the test after the loop then demands the
    // chosen dictionary in that same record.
    std::optional<json> record;
    for (const json& row : after["models"]) {
        if (row.value("model_sha256", "") == model_sha) {
            record = row;
            break;
        }
    }
    require(record && record->value("dictionary_sha256", "") == dictionary_sha, "No registry record of the chosen pair");
    // Stored entries are found by key prefix, whatever follows it. An entry that is not JSON
    // becomes null in the page and is passed over in the loop below.
    const json kept = json::parse(
        js("JSON.stringify(Object.keys(localStorage).filter((k) => k.startsWith(" + literal(q(CHOICE_KEY_PREFIX)) +
           ")).map((k) => { try { return JSON.parse(localStorage.getItem(k)); } catch (e) { return null; } }))")
            .toString()
            .toStdString(),
        nullptr, false);
    bool stored = false;
    for (const json& value : kept.is_array() ? kept : json::array()) {
        // The stored choice refers to the model by its registry id, not by name or hash, so it is
        // compared with the record just found.
        stored = stored || (value.is_object() && value.value("model", json()) == record->at("id"));
    }
    require(stored, "The page did not keep the applied model " + record->at("id").get<std::string>());
    require(after.value("runtimes", json::array()).size() > 0, "The registry lists no runtime");
    // The receipt is read from the path that the first runtime in the list names.
    const json receipt = read_json(after["runtimes"][0].at("receipt").get<std::string>());
    require(receipt.value("probe_word", "") == "a1", "The self-test's probe word is not a1");
    report_["receipt"] = receipt;
    pass(2);

    // 9. Cancelled dictionary picker and an explicit discard keep the pair.
    const fs::path kept_dictionary = dictionary_choice_;
    // The same device as in step 3, now with an applied pair in place that must survive the
    // cancellation.
    dictionary_choice_.clear();
    choose(dictionary, "import");
    require(shown(dictionary) == q(dictionary_name), "A cancelled dictionary picker changed the shown dictionary");
    require(can_start(), "The page cannot start after a cancelled dictionary picker");
    dictionary_choice_ = kept_dictionary;
    // Picks the applied model again, which makes it pending and blocks the start, so that the
    // discard has something to undo.
    choose(model, "import");
    require(!can_start(), "The page can start with a model waiting for its check");
    click(label("m11.discard"));
    idle();
    require(shown(model) == q(model_name), "Shown model after the discard: " + shown(model).toStdString());
    require(can_start(), "The page cannot start after the discard");
    pass(3);

    // 10. The public a1 task.
    report_["public_task"] = alignment_task(options_.at("public").get<std::string>()).provenance;
    pass(PUBLIC_TASK_SENTENCE);

    // 11. Given a transcript, its corpus: the saved word tiers carry
    // exactly its words (where the boundaries fall is not judged).
    if (options_.contains("natural")) {
        const SavedTask natural = alignment_task(options_.at("natural").get<std::string>());
        report_["natural_task"] = natural.provenance;
        // The question is a fixed prefix followed by the path of the provenance file that this
        // task saved.
        const json labels = launch_.ask(std::string(WORD_LABELS_QUESTION) + natural.file.string());
        // JSON arrays compare element by element, so a missing, extra or reordered word fails as
        // well as a wrong one.
        require(labels == options_.at("natural_words"), "The saved word labels " + labels.dump() +
                                                            " are not the transcript's words " +
                                                            options_.at("natural_words").dump());
        pass(NATURAL_TASK_SENTENCE);
    }

    // 12. The component manager carries no resource choice.
    click(label("m11.manager"));
    idle();
    // Has to come first: the every() test below is true for an empty list and would pass before
    // any resource line was drawn.
    until("document.querySelector('.component-manager .resource-line') !== null");
    require(truth("[...document.querySelectorAll('.component-manager .resource-line')].every((l) =>"
                  " !l.innerText.includes('声学模型') && !l.innerText.includes('配套词典'))"),
            "The component manager offers model or dictionary choices");
    // 13. Six layouts.
    layouts();
    pass(LAYOUT_SENTENCE);

    // 14. At least one click the page saw came from the platform's pointer.
    collect_clicks();
    bool trusted = false;
    // Only the boolean true counts. Clicks made by scripts are recorded too, but with false.
    for (const json& flag : report_["native_clicks"]) trusted = trusted || flag == json(true);
    require(trusted, "No trusted click reached the page");
}

// Aligns the corpus folder `corpus` (the substitute folder dialog's answer
// to the corpus picker) with the applied pair and saves the results.
SavedTask M11Run::alignment_task(const fs::path& corpus) {
    const std::string model_sha = options_.at("expected").at("model_sha256").get<std::string>();
    const std::string dictionary_sha = options_.at("expected").at("dictionary_sha256").get<std::string>();
    // Must be set before the click, since the folder dialog reads it when the corpus picker opens.
    corpus_choice_ = corpus;
    click(label("m11.corpus"));
    idle();
    require(can_start(), "The page cannot start the task");
    click(label("m11.align"));
    idle();
    // Being idle says only that the page has stopped working. This also demands exactly two result
    // rows and the expected wording in the job state.
    until("document.querySelectorAll('.result-row').length === 2 && (document.querySelector('.job-state')?.textContent"
          " || '').includes(" + literal(label("m11.full")) + ")");
    click(label("m11.save"));
    idle();
    // The newest provenance saved, at any depth.
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (const auto& entry : fs::recursive_directory_iterator(saved_)) {
        // Tasks save below the same folder, so provenance from an earlier task can be present. The
        // latest write time decides, and on a tie the first one met stays.
        if (!entry.is_regular_file() || entry.path().filename() != PROVENANCE) continue;
        if (!newest || entry.last_write_time() > newest_time) {
            newest = entry.path();
            newest_time = entry.last_write_time();
        }
    }
    require(newest.has_value(), "No saved " + std::string(PROVENANCE) + " below " + saved_.string());
    const json provenance = read_json(*newest);
    require(provenance.contains("model") && provenance["model"].value("sha256", "") == model_sha,
            "The saved provenance names another model");
    require(provenance.value("dictionary_sha256", "") == dictionary_sha, "The saved provenance names another dictionary");
    // The dictionary key has to be there and be null; a request without the key fails as well.
    const json request = launch_.ask("alignment_request");
    require(request.is_object() && request.contains("dictionary") && request["dictionary"].is_null(),
            "The alignment job carries a custom dictionary");
    return {*newest, provenance};
}

void M11Run::layouts() {
    for (const auto& size : LAYOUTS) {
        window_.resize(size[0], size[1]);
        // The page needs time to lay itself out at the new size before it is measured.
        driver_.pause(RESIZE_PAUSE_MS);
        for (const char* theme : THEMES) {
            js(QString("document.documentElement.dataset.theme = '%1'; true").arg(theme));
            driver_.pause(THEME_PAUSE_MS);
            // All measurements come from one script, so they describe the same moment of the
            // layout.
            const json shape = json::parse(
                js("JSON.stringify({scroll: document.documentElement.scrollWidth, inner: innerWidth, controls:"
                   " [...document.querySelectorAll('.mfa-form select')].map((s) => { const r = s.getBoundingClientRect();"
                   " return {width: r.width, height: r.height}; })})")
                    .toString()
                    .toStdString());
            const std::string where = std::to_string(size[0]) + " " + theme;
            // The scroll width exceeds the inner width as soon as some content sticks out to the
            // side.
            require(shape["scroll"].get<double>() <= shape["inner"].get<double>(), "The page scrolls sideways at " + where);
            // Infinite start values let the first list set both ends. With no lists the difference
            // would be minus infinity and pass the width test, which is why emptiness is tested
            // separately.
            double low = INFINITY, high = -INFINITY;
            for (const json& control : shape["controls"]) {
                low = std::min(low, control["width"].get<double>());
                high = std::max(high, control["width"].get<double>());
            }
            require(!shape["controls"].empty() && high - low < CONTROL_WIDTH_SPREAD, "The lists differ in width at " + where);
            driver_.shot(QString("qt-%1-%2.png").arg(size[0]).arg(theme));
            // The view's own size is recorded beside the requested window size, as the two can
            // differ.
            const QSize inner = window_.view()->size();
            report_["layouts"].push_back({{"width", size[0]},
                                          {"height", size[1]},
                                          {"theme", theme},
                                          {"view", {{"width", inner.width()}, {"height", inner.height()}}},
                                          {"controls", shape["controls"]}});
        }
    }
}

}  // namespace

int verify_m11_window(const VerifyWindowLaunch& launch) {
    TestApplication application(APPLICATION_ARGUMENT_M11, q(APPLICATION_NAME));
    auto window = show_test_window(launch.shell, launch.width, launch.height, launch.hidden);
    window->page()->setAudioMuted(true);
    // Stays 1 unless run() returns normally.
    int status = 1;
    {
        // The inner block ends the run before the window is closed, so its destructor still has a
        // window to detach the dialogs from.
        M11Run run(*window, launch);
        try {
            // A separate driver for the loading phase that accepts empty script results; the run's
            // own driver is set not to.
            PageDriver ready(*window, launch.output, {.script_ms = SCRIPT_MS, .empty_result_allowed = true, .wait_ms = WAIT_MS});
            ready.until("document.readyState === 'complete' && document.querySelector('nav') !== null && typeof qt !== 'undefined'");
            // The labels are the page's zh-CN wording.
            ready.js("(() => { const s = document.getElementById('lang'); if (s && s.value !== 'zh-CN') {"
                     " s.value = 'zh-CN'; s.dispatchEvent(new Event('change', {bubbles: true})); } return true; })()");
            // Later steps find buttons and lists by their zh-CN text, so the switch must have
            // taken effect before the run begins.
            ready.until("document.documentElement.lang === 'zh-CN'");
            run.run();
            status = 0;
        } catch (const std::exception& failure) {
            *launch.failure = failure.what();
            // Collected before the screenshot, so that a failing screenshot cannot lose the
            // clicks.
            run.collect_clicks();
            try {
                run.shot("failure.png");
            } catch (const std::exception&) {
            }
        }
    }
    end_test_window(window);
    return status;
}

}  // namespace zav_desktop
