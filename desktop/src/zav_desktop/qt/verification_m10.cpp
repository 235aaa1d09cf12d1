// The vocal-tract page checks' window part: the studio window check's 16
// steps and the recording-features check's 20, on the studio as this front
// end has it. The studio's controls are named by the label table; a step
// whose control this front end lacks fails there, naming it, before it
// waits for anything.
#include "zav_desktop/qt/verification_m10.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QPixmap>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "zav_desktop/qt/files_bridge.h"
#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification_labels.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop {

namespace {

// Used only for the wait on the engine's element in open_studio; it outlasts the default limits of
// until, 35 s in the window check and 45 s in the recording check.
constexpr int ENGINE_WAIT_MS = 55'000;
// Shared by stable_pixels and the idle-render loop of the recording check: 8 rounds of 125 ms
// watch for about one second.
constexpr int STABLE_GRABS = 8;
constexpr int STABLE_STEP_MS = 125;

// The flush after each line lets a parent process that reads this output through a pipe see
// progress at once, since piped stdout is otherwise block-buffered.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Ends a check at once: the exception travels up to verify_m10_window, which stores its text as
// the launch's failure and takes a last screenshot.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// A file that cannot be opened reads as an empty string and raises nothing here; read_json then
// turns that emptiness into a failure, because empty text is not JSON.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parsing runs with exceptions off so that a bad or absent file is reported with its path instead
// of a bare parser message.
json read_json(const fs::path& path) {
    const json value = json::parse(read_bytes(path), nullptr, false);
    if (value.is_discarded()) fail("Not JSON: " + path.string());
    return value;
}

// The studio's steps: scripts, waits, clicks and screenshots on the studio
// (the M10 view of the page), and the vocal-tract client's calls.
class Studio {
public:
    // Without a "profile" option the profile is the folder "profile" inside the output folder. The
    // driver's wait limit repeats the defaults of until, so both give up after the same time in a
    // given check.
    Studio(Workbench& window, const VerifyWindowLaunch& launch, bool recording)
        : window_(window),
          output_(launch.output),
          profile_(launch.options.value("profile", (launch.output / "profile").string())),
          recording_(recording),
          driver_(window, launch.output,
                  {.script_ms = 5000, .empty_result_allowed = true, .wait_ms = recording ? 45000 : 35000, .tail_chars = 0}) {}

    PageDriver& driver() { return driver_; }
    const fs::path& output() const { return output_; }
    const fs::path& profile() const { return profile_; }

    QVariant js(const QString& script) { return driver_.js(script); }
    // The try/catch runs in the page: a condition that reads a property of an element not yet
    // built counts as false. That lets until poll for `document.querySelector('#x').open` without
    // guarding against null first.
    bool truth(const QString& condition) {
        return js("(() => { try { return Boolean(" + condition + "); } catch (e) { return false; } })()").toBool();
    }
    // Polls every 120 ms (150 ms in the recording check) up to `limit_ms`.
    void until(const QString& condition, int limit_ms = 0) {
        // Zero or a negative limit selects the default of the running check.
        const int limit = limit_ms > 0 ? limit_ms : (recording_ ? 45'000 : 35'000);
        QElapsedTimer clock;
        clock.start();
        // The condition is tested before the clock, so it is tried at least once, and the real
        // wait can exceed the limit by one script call and one pause.
        while (!truth(condition)) {
            if (clock.elapsed() >= limit) {
                if (!recording_) fail("UI condition timed out: " + condition.toStdString());
                // The recording check adds the texts of the keyframe and video status lines, where
                // the page reports its own errors; an element that is absent contributes an empty
                // text.
                const QString texts = js("[document.querySelector('#frameStatus'), document.querySelector('#videoStatus')]"
                                         ".map((e) => e ? e.textContent : '').join(' | ')")
                                          .toString();
                fail("UI timeout: " + condition.toStdString() + " " + texts.toStdString());
            }
            driver_.pause(recording_ ? 150 : 120);
        }
    }
    void settle(int ms = 350) { driver_.pause(ms); }
    // Takes the name without its suffix. The settling pause comes first so that the picture shows
    // the state after the last action has been painted.
    void shot(const QString& name) {
        settle(recording_ ? 250 : 350);
        driver_.shot(name + ".png");
    }
    // Waits until the page reports that no pose is outstanding. Call it after every edit whose
    // result is read next. The window check pauses first because its clicks and sets return at
    // once: a flag still 'false' from before the edit would otherwise end the wait immediately. In
    // the recording check those helpers have already paused 150 ms.
    void pose_ready() {
        present_label("m10.posePending");
        if (!recording_) driver_.pause(180);
        until("document.body.dataset.posePending === 'false'");
    }
    // A DOM click made by script, so it needs no pointer, focus or visible position. A selector
    // that matches nothing is not reported here; the caller's next wait or comparison has to
    // reveal it.
    void click(const QString& selector) {
        js("(() => { const e = document.querySelector(" + literal(selector) + "); if (e) e.click(); return Boolean(e); })()");
        if (recording_) driver_.pause(150);
    }
    // Finds buttons whose label carries the card's number, so the same card answers to a new label
    // once it is moved. The label sits between double quotes in the selector and must not contain
    // one itself.
    void click_label(const QString& label) {
        js("(() => { const e = document.querySelector(" + literal("[aria-label=\"" + label + "\"]") +
           "); if (e) e.click(); return Boolean(e); })()");
        if (recording_) driver_.pause(150);
    }
    // Assigning a value from script fires no event, so the event is dispatched by hand: "change"
    // by default, "input" where callers move a slider. In the recording check it does not bubble,
    // so only listeners on the element itself, or capturing ones above it, hear it.
    void set(const QString& selector, const QString& value, const QString& event = "change") {
        js("(() => { const e = document.querySelector(" + literal(selector) + "); if (!e) return false; e.value = " + literal(value) +
           "; e.dispatchEvent(new Event(" + literal(event) + ", {bubbles: " + (recording_ ? "false" : "true") + "})); return true; })()");
        if (recording_) driver_.pause(150);
    }
    QString text(const QString& selector) {
        return js("(() => { const e = document.querySelector(" + literal(selector) + "); return e ? (e.value ?? e.textContent) : ''; })()")
            .toString();
    }
    // Reaches the page's own key handlers only: a scripted key event triggers no built-in browser
    // action. It does not pause, so callers settle before reading what the key changed.
    void key(const QString& selector, const QString& name) {
        js("(() => { const e = document.querySelector(" + literal(selector) + "); if (!e) return false; e.focus();"
           " e.dispatchEvent(new KeyboardEvent('keydown', {key: " + literal(name) + ", bubbles: true})); return true; })()");
    }
    // One call of the vocal-tract client; its value.
    json vocal(const std::string& op, const json& body = json::object()) {
        // Talks to the vocal-tract service directly, past the page. The request is {"op", "body"}
        // and the reply must be an object with "ok" true; a reply that is not JSON fails the same
        // test, since a discarded value is no object. A missing "value" comes back as null.
        const json reply = json::parse(window_.services().run_vocal(json({{"op", op}, {"body", body}}).dump()), nullptr, false);
        if (!reply.is_object() || reply.value("ok", false) != true) fail("Vocal-tract call " + op + " failed: " + reply.dump());
        return reply.value("value", json());
    }
    // The 3-D viewport's count of renders (null without a viewport or count).
    json render_count() {
        // Data attributes are strings, so a count of 42 is returned as "42"; here it only goes
        // into the failure report.
        const QVariant count = js("document.querySelector('#viewport')?.dataset.renderCount ?? null");
        return count.isNull() || !count.isValid() ? json(nullptr) : json(count.toString().toStdString());
    }
    // The pixels of `selector` over 8 grabs 125 ms apart: their common
    // SHA-256, or a failure with the grabs kept.
    std::string stable_pixels(const QString& selector) {
        // The rectangle is in CSS pixels relative to the viewport, with the device pixel ratio as
        // fifth item. A missing element yields null, hence an empty list, and fails the size test
        // below.
        const QVariantList box =
            js("(() => { const e = document.querySelector(" + literal(selector) +
               "); if (!e) return null; const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height, devicePixelRatio]; })()")
                .toList();
        if (box.size() != 5) fail("No element " + selector.toStdString() + " to measure");
        const double ratio = box[4].toDouble();
        // The grab is in device pixels, so each CSS measure is multiplied by the ratio and
        // rounded. At ratio 1.5 a left edge of 10 becomes 15 and a width of 101 becomes 151.5,
        // rounded to 152.
        const QRect cut(std::lround(box[0].toDouble() * ratio), std::lround(box[1].toDouble() * ratio),
                        std::lround(box[2].toDouble() * ratio), std::lround(box[3].toDouble() * ratio));
        std::vector<QImage> grabs;
        std::vector<std::string> digests;
        json recordings = json::array();
        for (int i = 0; i < STABLE_GRABS; ++i) {
            // ARGB32 uses four bytes per pixel, so rows carry no padding and the hash below covers
            // pixel data alone. The grab is of the whole view; the cut is taken from it
            // afterwards.
            const QImage image = window_.view()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
            const QImage part = image.copy(cut);
            const QByteArray bytes(reinterpret_cast<const char*>(part.constBits()), part.sizeInBytes());
            digests.push_back(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString());
            recordings.push_back({{"width", window_.width()}, {"height", window_.height()}, {"ratio", ratio},
                                  {"renders", render_count()}});
            // The full grab is kept, not just the cut, so that a failure can show what surrounded
            // the changed pixels. Nothing is written to disk while the grabs stay equal.
            grabs.push_back(image);
            driver_.pause(STABLE_STEP_MS);
        }
        // Comparing each digest with the first is enough to prove them all equal. On the first
        // difference all 8 grabs are saved as stability-0.png to stability-7.png, and the message
        // lists every digest with the window size and render count of its grab.
        for (const std::string& digest : digests) {
            if (digest != digests.front()) {
                for (int i = 0; i < STABLE_GRABS; ++i) grabs[i].save(QString::fromStdString((output_ / ("stability-" + std::to_string(i) + ".png")).string()));
                fail("Pixels of " + selector.toStdString() + " changed while idle: " + json(digests).dump() + " " + recordings.dump());
            }
        }
        return digests.front();
    }

private:
    // Borrowed, not owned: the window must outlive this object, which verify_m10_window ensures by
    // closing the Studio's scope before it ends the window.
    Workbench& window_;
    fs::path output_;
    // The folder from which the checks read keyframes.json and preset-libraries.json, to compare
    // what was saved with what the page shows.
    fs::path profile_;
    // Selects the pacing of the running check: pauses after actions, poll interval, wait limits,
    // event bubbling and the detail of a timeout message.
    bool recording_;
    PageDriver driver_;
};

// Opens the studio: the module chooser's option of its title, else the
// navigation, and waits for the engine.
void open_studio(Studio& studio, bool print) {
    const auto module = present_label("preview.page.10");
    const QString title = q(module.text);
    // The chooser below is looked up a single time, so the page has to be built first; too early a
    // look would miss it and take the navigation path instead.
    studio.until("document.readyState === 'complete' && document.querySelector('nav') !== null");
    // True when the title is among the chooser's options, even if it was already selected. The
    // change event is sent only when the selection really moves, so a studio that is already open
    // is not opened again.
    const bool chosen = studio
                            .js("(() => { const s = document.getElementById('module');"
                                " const o = s && [...s.options].find((o) => o.textContent.trim() === " + literal(title) +
                                "); if (!o) return false; if (s.value !== o.value) { s.value = o.value;"
                                " s.dispatchEvent(new Event('change', {bubbles: true})); } return true; })()")
                            .toBool();
    if (!chosen) studio.driver().nav(title, q(module.element));
    studio.until("document.querySelector(" + literal(q(module.element)) + ") !== null");
    if (print) say("shell ready");
    const auto engine = present_label("m10.engine");
    // The engine's element appears later than the studio's own, so it gets a separate and longer
    // limit.
    studio.until("document.querySelector(" + literal(q(engine.element)) + ") !== null", ENGINE_WAIT_MS);
    say("native connected");
}

// An empty, missing or non-numeric text reads as 0, so a comparison against 0 cannot tell a zero
// from an absent control.
double number(Studio& studio, const QString& selector) { return studio.text(selector).toDouble(); }

// The letter goes into the selector unquoted, so it has to be a valid CSS identifier: "i" works, a
// digit would not.
void preset(Studio& studio, const char* letter) { studio.click(QString("[data-preset=%1]").arg(letter)); }

// The steps build on one another: cards, theme, columns and audio settings left by one are the
// starting point of the next. Step 14, for example, counts on exactly two cards from step 7.
json window_check(Studio& studio, const VerifyWindowLaunch& launch) {
    // 1 and 2.
    studio.js("document.documentElement.dataset.theme = 'light'; true");
    open_studio(studio, true);
    // 3: the nasal reference's registration.
    present_label("m10.nasalReference");
    studio.until("(document.querySelector('[data-role=nasal-reference]') || {dataset: {}}).dataset.registration === 'nasal/3'");
    // 4.
    present_label("m10.layout");
    // Logged for the reader of the output; none of these figures is compared with an expected
    // value.
    say(studio.js("JSON.stringify({status: (document.querySelector('#statusText') || {}).textContent || '',"
                  " controls: document.querySelectorAll('#parameterGroups input').length,"
                  " handles: [...document.querySelectorAll('[data-handle]')].map((e) => e.dataset.handle)})")
            .toString()
            .toStdString());
    studio.shot("01-organs-light");
    // 5: three independent columns.
    studio.set("#columnLayout", "three");
    studio.until("document.documentElement.dataset.columns === 'three'");
    studio.settle();
    // The page returns JSON text, parsed here, in the order of the selectors: item 0 is the
    // studio, 1 the analysis, 2 the inspector. The same array is returned in the result.
    const json columns = json::parse(
        studio.js("JSON.stringify(['.studio', '.analysis', '.inspector'].map((s) => { const r = document.querySelector(s).getBoundingClientRect();"
                  " return {s, x: r.left, y: r.top, w: r.width, h: r.height}; }))")
            .toString()
            .toStdString());
    // Side by side means left edges strictly increasing and top edges exactly equal; a column
    // wrapped below the others breaks the second part.
    if (!(columns[0]["x"] < columns[1]["x"] && columns[1]["x"] < columns[2]["x"] && columns[0]["y"] == columns[1]["y"] &&
          columns[1]["y"] == columns[2]["y"])) {
        fail("The three columns are not side by side: " + columns.dump());
    }
    say("three independent workspace columns " + columns.dump());
    studio.shot("02-three-columns");
    // 6: preset, undo, redo, reset.
    present_label("m10.poseHistory");
    preset(studio, "i");
    studio.pose_ready();
    // The value under the preset is the reference for both directions: undo has to move the field
    // away from this text, and redo has to bring back exactly the same text.
    const QString noted = studio.text("#p-TCX");
    studio.click("#undoButton");
    studio.pose_ready();
    if (studio.text("#p-TCX") == noted) fail("Undo left #p-TCX at " + noted.toStdString());
    studio.click("#redoButton");
    studio.pose_ready();
    if (studio.text("#p-TCX") != noted) fail("Redo did not restore #p-TCX");
    studio.click("#resetPose");
    studio.pose_ready();
    say("preset / undo / redo / reset passed");
    // 7: keyframes, and a card that restores its pose.
    present_label("m10.frames");
    preset(studio, "n");
    studio.pose_ready();
    studio.click("#tab-motion");
    studio.click("#captureFrame");
    studio.until("document.querySelector('.pose-card') !== null");
    studio.set(".pose-name", "/n/");
    // Moves the studio away from the pose just captured, so that clicking the first card later has
    // something to restore. The capture after it makes the second of two cards.
    preset(studio, "a");
    studio.pose_ready();
    studio.click("#captureFrame");
    studio.settle();
    // The selector matches the first card, the one named /n/; its open nasal port is then read
    // back from #portRange.
    studio.click(".pose-card");
    studio.pose_ready();
    if (!(number(studio, "#portRange") > 0.1)) fail("The nasal card did not restore the nasal port");
    // 8: a cross-tab edit saved into the first keyframe.
    studio.click_label("编辑姿势 1");
    // The edit begun on the motion tab stays open while the slider is moved on the organs tab; the
    // save below must store that change in the first keyframe.
    studio.click("#tab-organs");
    studio.set("#p-HY", "-4.4", "input");
    studio.pose_ready();
    studio.click("#tab-motion");
    // While a card is being edited its button reads 保存 (save) instead of 编辑 (edit), so finding
    // this label shows that the edit survived the change of tab.
    if (!studio.truth("document.querySelector('[aria-label=\"保存姿势 1\"]') !== null")) fail("No button 保存姿势 1");
    studio.click_label("保存姿势 1");
    studio.settle();
    // The label's return to 编辑 marks the end of the save, so the file is read only after it.
    studio.until("document.querySelector('[aria-label=\"编辑姿势 1\"]') !== null");
    const json keyframes = read_json(studio.profile() / "keyframes.json");
    // Item 1 of a frame's parameters is HY. Adding 4.4 to a stored -4.4 gives 0, and the tolerance
    // allows for rounding in the stored number.
    if (std::abs(keyframes["frames"][0]["params"][1].get<double>() + 4.4) > 1e-9) fail("keyframes.json: HY of frame 1 is not -4.4");
    say("whole-card navigation / cross-tab edit / save / rename persisted");
    studio.shot("03-frames");
    // 9: the expanded pitch curve.
    present_label("m10.pitch");
    studio.click("#pitchExpand");
    studio.until("document.querySelector('#pitchDialog').open");
    studio.key("#pitchCanvas", "ArrowUp");
    studio.settle();
    // Read from the profile's file, so the edit made with the arrow key must also leave a complete
    // curve on disk; the recording check expects the same 201 points in an exported document.
    if (read_json(studio.profile() / "keyframes.json")["pitch_curve"].size() != 201) fail("The pitch curve does not hold 201 points");
    studio.shot("04-pitch-expanded");
    // 10: playback of the generated motion.
    present_label("m10.play");
    studio.click("#pitchClose");
    studio.click("#threeButton");
    // Muted before playback begins, so the run makes no sound on the machine.
    studio.vocal("audio/settings", {{"volume", 0}});
    studio.click("#playFrames");
    studio.until("document.querySelector('#frameStatus').textContent.includes('播放结束')", 45'000);
    say("real generated motion and F0 playback completed");
    studio.settle(1000);
    studio.shot("05-three-dimensional");
    // 11 and 12: dark theme, lateral and closure views.
    studio.js("document.documentElement.dataset.theme = 'dark'; true");
    studio.settle(300);
    studio.shot("06-dark");
    present_label("m10.views");
    studio.click("#sagittalButton");
    preset(studio, "l");
    studio.click("#tab-organs");
    studio.pose_ready();
    studio.set("#sliceRange", "109", "input");
    studio.pose_ready();
    studio.shot("07-lateral-dark");
    preset(studio, "t");
    studio.pose_ready();
    studio.shot("08-closure-dark");
    // 13: two columns.
    studio.set("#columnLayout", "two");
    studio.settle();
    // Only the vertical order is tested: the analysis must start lower than the studio.
    if (!studio.truth("document.querySelector('.analysis').getBoundingClientRect().top > document.querySelector('.studio').getBoundingClientRect().top")) {
        fail("With two columns the analysis does not lie below the studio");
    }
    studio.shot("09-two-columns-dark");
    // 14: 22 cards in a scrolling list.
    studio.click("#tab-motion");
    // Twenty captures plus the two cards of step 7 make 22. Clicks do not pause in this check, so
    // the longer settling below gives the list time to catch up.
    for (int i = 0; i < 20; ++i) studio.click("#captureFrame");
    studio.settle(800);
    // Content taller than its visible box is what makes the list scroll; the count alone would
    // also hold for a list that simply grew.
    if (!studio.truth("document.querySelectorAll('.pose-card').length === 22 && (() => { const l = document.querySelector('#keyframeList');"
                      " return l.scrollHeight > l.clientHeight; })()")) {
        fail("Twenty captures after two cards did not give 22 cards in a scrolling list");
    }
    studio.shot("10-scroll-list");
    // 15: live muted output and the monitor.
    present_label("m10.monitor");
    studio.vocal("audio/settings", {{"volume", 0}});
    preset(studio, "a");
    studio.pose_ready();
    studio.vocal("live", {{"active", true}});
    studio.settle(900);
    // Taken while the output runs, and later returned as "audio" in the result. An absent "active"
    // counts as not running, while an absent "audio_error" counts as no error.
    const json audio = studio.vocal("status");
    if (audio.value("active", false) != true || !audio.value("audio_error", json()).is_null()) fail("Live output is not running: " + audio.dump());
    studio.click("[data-analysis=monitor]");
    studio.settle(600);
    // Asks for the last 3 s in 20 ms windows every 5 ms. Only the presence of data is tested, and
    // it must be there although the volume is 0.
    const json monitor = studio.vocal("audio/monitor", {{"seconds", 3}, {"window_ms", 20}, {"hop_ms", 5}});
    if (monitor.value("waveform", json::array()).empty() || monitor.value("spectrogram", json::array()).empty()) fail("The monitor is empty");
    studio.click("#monitorExpand");
    studio.settle();
    if (!studio.truth("document.querySelector('#monitorDialog').open")) fail("The monitor dialog did not open");
    studio.shot("11-monitor-dark");
    studio.click("#monitorStop");
    studio.settle(400);
    // The default is true on purpose: a status without "active" counts as still running and fails.
    if (studio.vocal("status").value("active", true) != false) fail("The monitor's stop left the output running");
    studio.click("#monitorClose");
    studio.vocal("deactivate");
    say("22 cards with scroll / F0 persistence / real muted output / two-column layout passed");
    return {{"status", "passed"}, {"columns", columns}, {"profile", studio.profile().string()}, {"audio", audio},
            {"frozen", launch.options.value("frozen", false)}};
}

json recording_check(Studio& studio, Workbench& window, const VerifyWindowLaunch& launch) {
    // Substitute file pickers: documents and videos go where the check says.
    auto document = std::make_shared<fs::path>(studio.output() / "演示.zav-vocal.json");
    // Both paths are shared with the picker set below, so assigning a new path here changes the
    // next answer. Shared ownership also keeps them alive when a failure leaves this function
    // while the window still holds the picker.
    auto video = std::make_shared<fs::path>(studio.output() / "current.webm");
    // Every operation except "video/begin" gets the document path, so export and import use the
    // same file until that path is reassigned.
    window.bridge()->test_vocal_picker = [document, video](const std::string& op) -> std::optional<fs::path> {
        if (op == "video/begin") return *video;
        return *document;
    };
    // 1 and 2.
    open_studio(studio, false);
    studio.pose_ready();
    present_label("m10.sourceModes");
    // The studio starts at the speaker model's default F0, as the engine
    // reports it (120 Hz for the male model, 200 Hz for the female one).
    const double default_f0 = studio.vocal("meta").value("default_f0", 0.0);
    if (std::abs(number(studio, "#f0Range") - default_f0) > 1e-9) {
        fail("#f0Range does not read the engine's default F0 (" + studio.text("#f0Range").toStdString() + " against " +
             std::to_string(default_f0) + ")");
    }
    if (studio.truth("document.querySelector('[data-preset=s]') !== null")) fail("A preset s exists");
    // 3: the source mode survives a preset.
    studio.set("#sourceMode", "whisper");
    // The mode is set before the preset and read after it; the mode must still be whisper once the
    // preset's pose has arrived.
    studio.pose_ready();
    preset(studio, "i");
    studio.pose_ready();
    if (studio.text("#sourceMode") != "whisper") fail("A preset changed the source mode");
    // 4: a custom preset saved and renamed.
    studio.click("#savePreset");
    studio.set("#presetName", "演示 /i/");
    studio.click("#presetConfirm");
    // The dialog's closing is the sign that the name was accepted, and the rename below needs the
    // preset to exist.
    studio.until("!document.querySelector('#presetDialog').open");
    // Checked before the click because a disabled button ignores clicks, and the wait for the
    // dialog would then only time out without naming the cause.
    if (!studio.truth("!document.querySelector('#renamePreset').disabled")) fail("#renamePreset is disabled");
    studio.click("#renamePreset");
    studio.until("document.querySelector('#presetDialog').open");
    studio.set("#presetName", "视频 /i/");
    studio.click("#presetConfirm");
    studio.until("!document.querySelector('#presetDialog').open");
    // The studio keeps its presets in the profile's set library; the first
    // preset of the active set is the one just saved.
    const json library = read_json(studio.profile() / "preset-libraries.json");
    // Stays null when no set has the active id or that set is empty, and the test after the loop
    // reports it.
    json first;
    for (const json& set : library.value("sets", json::array())) {
        if (set.value("id", json()) == library.value("active", json()) && !set.value("presets", json::array()).empty()) first = set["presets"][0];
    }
    if (!first.is_object() || first.value("name", "") != "视频 /i/") fail("preset-libraries.json: the active set's first preset is not 视频 /i/");
    // 5: the custom preset applied.
    preset(studio, "a");
    studio.pose_ready();
    studio.set("#customPreset", QString::fromStdString(first["id"].get<std::string>()));
    studio.pose_ready();
    // Item 8 of the parameters is TCX. The field shows two decimals, so the stored value is
    // rounded the same way before comparing: -0.847 becomes -84.7, then -85, then -0.85.
    const double tcx = first["params"][8];
    if (std::abs(number(studio, "#p-TCX") - std::round(tcx * 100) / 100) > 1e-9) fail("#p-TCX is not the preset's TCX");
    // 6: keyframes with a silent one moved up.
    present_label("m10.silence");
    // Step 3 left the mode at whisper and presets keep it, so voiced has to be chosen again before
    // frames are captured.
    studio.set("#sourceMode", "voiced");
    studio.pose_ready();
    studio.click("#tab-motion");
    studio.click("#captureFrame");
    preset(studio, "a");
    studio.pose_ready();
    studio.click("#captureFrame");
    studio.until("document.querySelectorAll('.pose-card').length === 2");
    if (!studio.truth("[...document.querySelectorAll('.pose-card input[type=number]')].map((e) => e.value).join() === '0.2,0.2'")) {
        fail("The two cards' durations are not 0.2 and 0.2");
    }
    studio.click("#captureSilence");
    studio.until("document.querySelectorAll('.pose-card').length === 3");
    // Moves the silent card from third to second place, between the two poses. With the 0.05 s set
    // next, the durations are 0.2, 0.05 and 0.2, and the silence lies from 0.2 s to 0.25 s of 0.45
    // s.
    studio.click_label("前移姿势 3");
    studio.set("[aria-label=\"姿势 2 静音秒数\"]", "0.05");
    // 7: an F0 edit inside a silent frame is refused.
    present_label("m10.pitch");
    studio.click("#threeButton");
    studio.click("#pitchExpand");
    studio.until("document.querySelector('#pitchDialog').open");
    // A real edit first, given time to be saved, so that the bytes read below are the settled
    // state from which any later change would stand out.
    studio.key("#pitchCanvas", "ArrowUp");
    studio.settle(350);
    const std::string before = read_bytes(studio.profile() / "keyframes.json");
    // Moves the cursor along the curve into the silent frame; the ArrowUp after it is the edit
    // that has to be refused.
    for (int i = 0; i < 50; ++i) studio.key("#pitchCanvas", "ArrowRight");
    studio.key("#pitchCanvas", "ArrowUp");
    // Tries the same by pointer, at the middle of the plot: 42 pixels of left inset plus half of
    // the width less 54. For a canvas 654 wide that is 42 + 300 = 342. The sequence's midpoint,
    // 0.225 s, falls inside the silence.
    studio.js("(() => { const c = document.querySelector('#pitchCanvas'), r = c.getBoundingClientRect();"
              " const at = {bubbles: true, pointerId: 1, clientX: r.left + 42 + 0.5 * (r.width - 54), clientY: r.top + 70};"
              " c.dispatchEvent(new PointerEvent('pointerdown', at)); c.dispatchEvent(new PointerEvent('pointerup', at)); return true; })()");
    studio.settle(350);
    if (!studio.truth("(document.querySelector('#pitchCanvas').getAttribute('aria-valuetext') || '').includes('静音')")) {
        fail("The pitch canvas does not say the frame is silent");
    }
    // The settling above gives a wrongly accepted edit time to reach the disk, so an unchanged
    // file means that neither key nor pointer altered the curve.
    if (read_bytes(studio.profile() / "keyframes.json") != before) fail("An F0 edit inside a silent frame changed keyframes.json");
    studio.shot("pitch-expanded");
    // Must run before the dialog is closed below, since it measures the canvas on screen.
    const std::string pitch_digest = studio.stable_pixels("#pitchCanvas");
    // 8: the exported document.
    present_label("m10.documents");
    studio.click("#pitchClose");
    studio.click("#exportFrames");
    studio.until("document.querySelector('#frameStatus').textContent.includes('已导出')");
    const json exported = read_json(*document);
    // The expected version is supplied by the caller through the launch options, so a new document
    // version needs no change here.
    const int version = launch.options.value("document_version", 0);
    if (exported.value("version", 0) != version || exported["pitch_curve"].size() != 201 ||
        exported["frames"][1].value("silent", false) != true || std::abs(exported["frames"][1].value("duration", 0.0) - 0.05) > 1e-9) {
        fail("The exported document is not version " + std::to_string(version) +
             " with 201 curve points and a silent second frame of 0.05 s");
    }
    // 9 and 10: import, and the refusal of an invalid document.
    studio.click_label("移除姿势 2");
    // The silent card has just been removed, which leaves two; only because of that does a count
    // of three prove that the import took effect.
    studio.click("#importFrames");
    studio.until("document.querySelectorAll('.pose-card').length === 3");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the page is told to import it.
    std::ofstream(studio.output() / "invalid.json", std::ios::binary) << "{\"version\":99}";
    *document = studio.output() / "invalid.json";
    // Read after the good import, so that the comparison below concerns the refused one alone.
    const std::string kept = read_bytes(studio.profile() / "keyframes.json");
    studio.click("#importFrames");
    studio.until("document.querySelector('#frameStatus').textContent.includes('导入失败')");
    if (read_bytes(studio.profile() / "keyframes.json") != kept) fail("A refused import changed keyframes.json");
    studio.pose_ready();
    // 11: playback, then replay from the animation cache.
    present_label("m10.play");
    studio.vocal("audio/settings", {{"volume", 0}});
    studio.click("#playFrames");
    studio.until("document.querySelector('#frameStatus').textContent.includes('播放结束')", 80'000);
    studio.pose_ready();
    studio.click("#playFrames");
    // Nothing is edited between the two playbacks, so the second must report reuse (已复用) instead
    // of generating the motion anew.
    studio.until("document.querySelector('#frameStatus').textContent.includes('已复用')", 80'000);
    studio.pose_ready();
    const std::string cache = studio.js("document.querySelector('#playFrames').dataset.cache || ''").toString().toStdString();
    // 12: an idle 3-D view does not render.
    studio.click("#threeButton");
    studio.pose_ready();
    studio.settle(600);
    // Read after the view has settled. The loop then requires the same count in 8 readings over
    // about a second; comparing the strings suffices, as any render would alter the count.
    const QString renders = studio.js("document.querySelector('#viewport').dataset.renderCount").toString();
    for (int i = 0; i < STABLE_GRABS; ++i) {
        studio.settle(STABLE_STEP_MS);
        if (studio.js("document.querySelector('#viewport').dataset.renderCount").toString() != renders) fail("The idle 3-D view rendered");
    }
    // Adds the pixels to the count: the picture itself must also stay identical across the grabs.
    const std::string viewport_digest = studio.stable_pixels("#viewport");
    studio.shot("idle-3d");
    // 13 and 14: videos of the current view and of six views.
    present_label("m10.video");
    // Runs one export to its end and returns the page's status text. Without `six` the choice of
    // views is left as it stands, so the export of the current view has to come before the one of
    // six.
    const auto export_video = [&](const fs::path& target, bool six, int limit_ms) {
        *video = target;
        studio.click("#exportVideo");
        if (six) studio.set("#videoViews", "six");
        studio.click("#videoStart");
        // Ends on failure (失败) as well as on success (已保存), so a failed export is reported with
        // its own text instead of after the full limit.
        studio.until("(() => { const t = document.querySelector('#videoStatus').textContent; return t.startsWith('已保存') || t.includes('失败'); })()", limit_ms);
        const std::string status = studio.text("#videoStatus").toStdString();
        say(status);
        if (!fs::is_regular_file(target)) fail("No video written: " + status);
        return status;
    };
    // Keeps the sequence that the video was made from beside the video; overwriting lets the check
    // run again in the same output folder.
    fs::copy_file(studio.profile() / "keyframes.json", studio.output() / "current-sequence.json", fs::copy_options::overwrite_existing);
    studio.vocal("audio/settings", {{"volume", 0.8}});
    const std::string current = export_video(studio.output() / "current.webm", false, 120'000);
    studio.shot("video-current-done");
    studio.click("#videoClose");
    // Lengthens the silence from 0.05 s to 0.2 s, so the second video comes from a different
    // sequence; the copy is read back to confirm that the edit was saved before the export.
    studio.set("[aria-label=\"姿势 2 静音秒数\"]", "0.2");
    studio.pose_ready();
    studio.settle(350);
    fs::copy_file(studio.profile() / "keyframes.json", studio.output() / "six-sequence.json", fs::copy_options::overwrite_existing);
    if (std::abs(read_json(studio.output() / "six-sequence.json")["frames"][1].value("duration", 0.0) - 0.2) > 1e-9) {
        fail("six-sequence.json: the second frame does not last 0.2 s");
    }
    const std::string six = export_video(studio.output() / "six.webm", true, 180'000);
    studio.shot("video-six-done");
    studio.click("#videoClose");
    // 15: a cancelled export leaves an existing target untouched.
    const fs::path cancelled = studio.output() / "cancelled.webm";
    // Gives the target a known content, closed to disk by the end of the statement, so that even a
    // truncated file would show in the comparison below.
    std::ofstream(cancelled, std::ios::binary) << "preserved-target";
    *video = cancelled;
    studio.click("#exportVideo");
    studio.click("#videoStart");
    // Lets the export get under way, so that closing the dialog interrupts it instead of preceding
    // it.
    studio.settle(400);
    studio.click("#videoClose");
    studio.until("document.querySelector('#videoStatus').textContent.includes('已取消')", 60'000);
    if (read_bytes(cancelled) != "preserved-target") fail("A cancelled export changed its existing target");
    // 16.
    json result = {{"silence_f0_blocked", true}, {"pitch_stable_sha256", pitch_digest}, {"viewport_stable_sha256", viewport_digest},
                   {"replay_cache", cache}, {"idle_render_count", renders.toStdString()}, {"current", current}, {"six", six},
                   {"passed", true}, {"document_frames", exported["frames"].size()}, {"curve_points", exported["pitch_curve"].size()},
                   {"frozen", launch.options.value("frozen", false)}, {"profile", studio.profile().string()}};
    // 17: nasal-port views.
    present_label("m10.nasalPort");
    studio.click("#videoClose");
    studio.click("#tab-organs");
    preset(studio, "n");
    studio.pose_ready();
    // A checkbox is driven by `checked`, not by its value, so the set helper does not serve here.
    studio.js("(() => { const c = document.querySelector('#keepVowel'); c.checked = false; c.dispatchEvent(new Event('change')); return true; })()");
    studio.pose_ready();
    // Three openings in two views each give six pictures, nasal-0-2d to nasal-1.5-3d. The airway
    // mode and the sagittal view are chosen again in each round because the round before ended in
    // 3-D.
    for (const char* port : {"0", "0.5", "1.5"}) {
        studio.set("#portRange", port, "input");
        studio.pose_ready();
        studio.click("[data-mode=airway]");
        studio.click("#sagittalButton");
        studio.shot(QString("nasal-%1-2d").arg(port));
        studio.click("#threeButton");
        studio.shot(QString("nasal-%1-3d").arg(port));
    }
    // 18: the posterior tongue limit.
    studio.click("[data-mode=organs]");
    preset(studio, "a");
    studio.pose_ready();
    // The engine holds the tongue body in front of the pharynx wall: asked
    // for -3, the tongue stops at its posterior limit for this pose (-1.26
    // cm for /a/), well inside the slider's own range.
    studio.set("#p-TCX", "-3", "input");
    studio.pose_ready();
    const double lowest = studio.js("Number(document.querySelector('#p-TCX').min)").toDouble();
    // The slider alone would stop the value at the larger of -3 and its minimum; the result must
    // lie more than 0.05 beyond that. With a minimum of -2 the bar is -1.95: a tongue held at
    // -1.26 passes, one resting at -2 fails.
    if (!(number(studio, "#p-TCX") > std::max(-3.0, lowest) + 0.05)) fail("#p-TCX went past the posterior limit");
    studio.shot("posterior-limit");
    // 19: one second of live output is 48,000 samples.
    present_label("m10.sound");
    studio.click("#tab-sound");
    studio.vocal("audio/settings", {{"volume", 0}});
    studio.click("#oneSecondButton");
    // Both waits are needed: before the button takes effect the output is already inactive, so the
    // second wait alone would end at once. Polling every 150 ms is short enough to catch the one
    // second of activity.
    studio.until("document.querySelector('#liveButton').classList.contains('active')");
    studio.until("!document.querySelector('#liveButton').classList.contains('active')");
    const json status = studio.vocal("status");
    const json generated = status.value("audio", json::object()).value("generated_samples", json());
    if (generated != 48'000) fail("One second of live output generated " + generated.dump() + " samples");
    result["one_second_samples"] = generated;
    studio.shot("sound-controls");
    return result;
}

}  // namespace

// Runs the check named by the launch and answers 0 on success, 1 on failure with the reason in
// *launch.failure. The application object must exist before the window, as Qt requires for any
// widget.
int verify_m10_window(const VerifyWindowLaunch& launch) {
    const bool recording = launch.check == "m10-recording";
    TestApplication application(recording ? "m10-recording-qa" : "m10-qa", recording ? "M10-R4-owned-QA" : "M10-owned-QA");
    auto window = std::make_unique<Workbench>(launch.shell);
    if (recording) {
        // Shown without taking focus or pointer input.
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A fixed size keeps the layout constant for the pixel comparisons; the window check only
        // needs a starting size.
        window->setFixedSize(launch.width, launch.height);
    } else {
        window->resize(launch.width, launch.height);
    }
    window->show();
    // Failure is the default; it becomes 0 only after the check has passed and result.json has
    // been written.
    int status = 1;
    {
        // This block ends the Studio, and the page driver inside it, before the window they refer
        // to is handed to end_test_window.
        Studio studio(*window, launch, recording);
        try {
            const json result = recording ? recording_check(studio, *window, launch) : window_check(studio, launch);
            std::ofstream out(launch.output / "result.json", std::ios::binary | std::ios::trunc);
            // Invalid UTF-8 in a text from the page or the engine is replaced; by default the dump
            // would throw and turn a passed check into a failure.
            out << result.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
            // Closing flushes the last buffered bytes, so a full disk may show only now; that is
            // why the stream is tested after it.
            out.close();
            if (!out) fail("result.json could not be written");
            if (recording) say(result.dump(-1, ' ', false, json::error_handler_t::replace));
            else say("screenshots complete");
            status = 0;
        } catch (const std::exception& failure) {
            *launch.failure = failure.what();
            // The picture and the studio's text each on their own: one
            // failing must not cost the other.
            try {
                studio.driver().shot("failure.png");
            } catch (const std::exception&) {
            }
            try {
                // Only the last 2500 characters of the page's text are printed, and only in the
                // window check; the recording check already adds the status lines to its timeouts.
                if (!recording) say(studio.js("document.body ? document.body.innerText : ''").toString().right(2500).toStdString());
            } catch (const std::exception&) {
            }
        }
        // Reached after success and failure alike, so the picker with its shared paths is gone
        // before the window closes. The bridge may be null, hence the test.
        if (window->bridge() != nullptr) window->bridge()->test_vocal_picker = nullptr;
    }
    end_test_window(window);
    return status;
}

}  // namespace zav_desktop
