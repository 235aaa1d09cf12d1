// The recording and IPA-chart sub-check and the compact client workflows,
// driven on the page as this front end has it. Controls are named by the
// verification label table; a control the front end lacks fails its step,
// naming the page, before the step waits for anything.
#include "zav_desktop/qt/verification_recording.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QKeyEvent>
#include <QWebEngineView>
#include <QJsonDocument>
#include <QSize>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification_labels.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop {

namespace {

// Serves two waits: the step of the driver's native waits, and the pause between looks at the
// denoise child's image in step 12.
constexpr int M16_NATIVE_STEP_MS = 10;
// The first capture runs until this many frames have arrived, and the saved take must hold at
// least as many. The later steps need the length: step 8 deletes frames 10 to 20 and step 10 marks
// frames 0 to 10,000 as noise.
constexpr int M16_MIN_FRAMES = 40'000;
// Exclusive upper bound on the first take's length, so 999,999 frames still pass and 1,000,000 do
// not.
constexpr int M16_READ_WINDOW = 1'000'000;
constexpr int M16_SECOND_TAKE_FRAMES = 4'000;
// Denoising and exporting have longer limits of their own, because the driver's page wait is set
// to 30 s in RecordingCheck.
constexpr int M16_DENOISE_WAIT_MS = 90'000;
constexpr int M16_EXPORT_WAIT_MS = 60'000;

// Every failed step leaves by this exception. The entry points catch it to put the window and the
// services back, so a step needs no cleanup of its own unless it changes something outside them,
// as the clipboard step does.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// A label's text with `values` put in; up to the first value left open.
QString filled(std::string_view id, const std::map<std::string, std::string>& values = {}) {
    // With no values, a label such as "Saved {count} of {total}" gives "Saved ", and with count =
    // 1 alone it gives "Saved 1 of ". A status with run-time parts can therefore be matched by its
    // fixed beginning.
    std::string text(present_label(id).text);
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        // The search goes on behind the inserted value, so a value that contains its own mark
        // cannot make the loop endless.
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    // Without an open brace, find gives npos and the whole text is kept. A brace inside an
    // inserted value cuts the text as well.
    return q(text.substr(0, text.find('{')));
}

// Gives lower-case hex, the form in which it is compared as a string with the check seam's digest
// and the manifest's.
std::string sha256_hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Binary mode matters: the result is hashed and parsed by byte offset, so no line-end conversion
// may touch it.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian, taken from the highest byte down: the bytes 10 00 00 00 (hex) give 16. The cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended. There is no bounds check, so
// the caller must know that four bytes exist at the offset.
std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
// Little-endian like u32, with two bytes required at the offset: 03 00 gives 3 and FE FF gives
// 0xFFFE.
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The samples stay undecoded bytes, so the export step can hash them as they lie in the file and
// compare them bit for bit without rounding.
struct Wave {
    std::uint16_t format = 0;  // 3 IEEE float (also inside an extensible header)
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::string data;
};

// A RIFF WAVE's format and sample bytes, chunk by chunk.
Wave read_wave(const std::string& bytes) {
    // The 12 bytes are "RIFF", a four-byte length and "WAVE". The length is not compared with the
    // file's size; the chunk walk below checks each chunk against the real end instead.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) fail("Not a RIFF WAVE file");
    Wave wave;
    bool format = false, data = false;
    // Eight bytes are a chunk's id and size. Fewer than eight left over at the end stop the walk
    // without an error.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::size_t size = u32(bytes, at + 4);
        // This check must come before the reads below: with it, a format chunk of 16 bytes or more
        // is known to lie wholly in the file, so the offsets up to at + 23 exist.
        if (at + 8 + size > bytes.size()) fail("Truncated WAVE chunk " + id);
        // The offsets count from the chunk's start, so its 8-byte header is included: bits per
        // sample lie at 14 in the body and at 22 here. Unknown chunks fall through and are only
        // skipped.
        if (id == "fmt " && size >= 16) {
            wave.format = u16(bytes, at + 8);
            wave.channels = u16(bytes, at + 10);
            wave.rate = u32(bytes, at + 12);
            wave.bits = u16(bytes, at + 22);
            // In an extensible header the real format code is the first two bytes of the
            // sub-format GUID, at offset 24 of the body. That is 32 from the chunk's start and
            // needs a body of at least 26 bytes.
            if (wave.format == 0xFFFE && size >= 26) wave.format = u16(bytes, at + 32);
            format = true;
        } else if (id == "data") {
            wave.data = bytes.substr(at + 8, size);
            data = true;
        }
        // RIFF pads chunks to an even length without counting the pad byte in the size. A chunk of
        // size 5 moves the walk by 8 + 5 + 1 = 14; without the pad the next id would be read one
        // byte early.
        at += 8 + size + (size & 1U);
    }
    if (!format || !data) fail("WAVE file without format or data");
    return wave;
}

// The sub-check's steps on the recording page and the window's recording module.
class RecordingCheck {
public:
    // Only references to the window and the report are kept, so both must outlive the check. The
    // native wait gets 15 s, half of the page wait, unless a step gives its own limit.
    RecordingCheck(Workbench& window, const fs::path& folder, json& report)
        : window_(window),
          report_(report),
          driver_(window, folder,
                  {.script_ms = 5000, .empty_result_allowed = false, .wait_ms = 30000, .tail_chars = 5000,
                   .native_wait_ms = 15000, .native_step_ms = M16_NATIVE_STEP_MS}) {}

    PageDriver& driver() { return driver_; }
    Workbench& window() { return window_; }

    // One request of the recording module's check seam; its value.
    json seam(const json& request) {
        // Parsing without exceptions turns a malformed reply into a discarded value, which is no
        // object, so it ends in the failure below with the request's name instead of a bare parser
        // error.
        const json reply = json::parse(window_.services().recording_check(request.dump()), nullptr, false);
        if (!reply.is_object()) fail("Recording check request " + request.value("op", "") + " failed: " + reply.dump());
        // The seam's own refusal is the check's failure, word for word.
        if (reply.value("ok", false) != true) {
            if (reply.contains("error") && reply["error"].is_string()) fail(reply["error"].get<std::string>());
            fail("Recording check request " + request.value("op", "") + " failed: " + reply.dump());
        }
        // A request that answers only with ok gives null here, which callers such as hold_status
        // and release ignore.
        return reply.value("value", json());
    }
    // One recording request as the page would send it; its value.
    json service(const json& request) {
        // Unlike seam, a refusal here is reported with the whole reply and the request's name,
        // since its text alone would not show which step sent it.
        const json reply = json::parse(window_.services().run_recording(request.dump()), nullptr, false);
        if (!reply.is_object() || reply.value("ok", false) != true)
            fail("Recording request " + request.value("op", "") + " failed: " + reply.dump());
        return reply.value("value", json());
    }
    // Each call asks the module again, so a polling condition has to call it inside its lambda; a
    // stored result is a snapshot that does not change.
    json state() { return seam({{"op", "state"}}); }
    json project() { return service({{"op", "project"}}); }

    // Called once a group of checks has held. After a failure, the sentences already in the list
    // show how far the run came.
    void pass(const std::string& sentence) { report_["m16_m17_checks"].push_back(sentence); }

    // Clicks a labelled button of the page. A control this front end always
    // shows (no button to press) must be there and visible.
    void click(std::string_view id) {
        const auto label = present_label(id);
        // An empty label text means that the control has no button here. Only the presence and
        // visibility of its element are waited for; offsetParent is null for an element that is
        // not displayed.
        if (label.text.empty()) {
            driver_.until("(() => { const e = document.querySelector(" + literal(q(label.element)) +
                          "); return e !== null && e.offsetParent !== null; })()");
            return;
        }
        // The search is confined to the recording page, so a button with the same text in another
        // module cannot be pressed by mistake.
        driver_.click(q(label.text), ".recording-page");
    }
    // The controls of `.recording-page` labels whose text begins with the label
    // (or whose aria-label does), as a script expression.
    QString fields(const QString& label) {
        // Gives an empty list while the page is absent, so callers can poll .length or .some on it
        // from the start. The aria-label search counts only when no label wraps a control.
        // Matching by beginning allows a label to carry further text, but the first match is then
        // the one used.
        return "(() => { const want = " + literal(label) + "; const root = document.querySelector('.recording-page');"
               " if (!root) return [];"
               " const held = [...root.querySelectorAll('label')].filter((l) => l.textContent.trim().startsWith(want))"
               "   .map((l) => l.querySelector('input, select, textarea')).filter(Boolean);"
               " return held.length ? held : [...root.querySelectorAll('[aria-label]')]"
               "   .filter((e) => e.getAttribute('aria-label').startsWith(want)); })()";
    }
    // Fills the first control matching the label. The id is resolved without values, so a label
    // with open values is matched by its fixed beginning.
    void fill(std::string_view id, const QString& value, const QString& event = "change") {
        const QString list = fields(filled(id));
        driver_.until(list + ".length > 0");
        // Setting value from a script raises no events, so input and then the chosen event are
        // sent by hand; without them the page would not learn of the change.
        driver_.js("(() => { const f = " + list + "[0]; f.value = " + literal(value) +
                   "; f.dispatchEvent(new Event('input', {bubbles: true})); f.dispatchEvent(new Event(" + literal(event) +
                   ", {bubbles: true})); return true; })()");
        driver_.pause(80);
    }
    // Looks for the text anywhere in the page's visible text, not in one status element. Without a
    // limit the driver's own wait applies.
    void status(std::string_view id, const std::map<std::string, std::string>& values = {}, std::optional<int> limit = {}) {
        driver_.until("(document.querySelector('.recording-page')?.innerText || '').includes(" + literal(filled(id, values)) + ")",
                      limit);
    }
    // For conditions computed in C++, such as the capture state; conditions that are page scripts
    // go through driver_.until.
    void native(const std::function<bool()>& condition, const QString& what, std::optional<int> limit = {}) {
        driver_.native_wait(condition, what, limit);
    }

    // The fields choose the work: "keep" stores the take's samples under a name, "compare" sets
    // the current ones against that name, and "without" leaves a frame range out of the
    // comparison. The request is always about the first take.
    json samples(const json& fields) {
        json request = fields;
        request["op"] = "samples";
        request["take"] = 0;
        return seam(request);
    }
    // Compared as whole JSON with the value taken in step 7, after each operation that must leave
    // the raw recording alone: restore, denoise, and the close of the tab.
    json raw_hashes() { return seam({{"op", "raw_hashes"}, {"take", 0}}); }
    // "head" is an index into the take's versions, so the current version need not be the last
    // one. The result is a copy and stays valid when the view was a temporary. A missing key or
    // index throws and so fails the step.
    json head(const json& view, std::size_t take = 0) {
        const json& entry = view.at("takes").at(take);
        return entry.at("versions").at(entry.at("head").get<std::size_t>());
    }

private:
    Workbench& window_;
    json& report_;
    PageDriver driver_;
};

// The text typed into the IPA editor: CJK, a combining mark, a symbol
// beyond the BMP, a letter with one, and a closing space.
const QString EDITOR_TEXT = QString::fromUtf8("中文 ḁ 𝼆 V𐞀 ");
// Put on the clipboard before Copy All, so that a copy that did nothing is told apart from one
// that worked, even if the clipboard already held the expected text.
const QString CLIPBOARD_SENTINEL = "P19 clipboard sentinel";
constexpr const char* SYMBOL = "[data-symbol-id]";

// The symbol count is the sum over all the system's views, not the count of one view. The chart
// name is both the expected data-chart value and part of the screenshot's name.
struct ChartSystem {
    const char* label;  // the row of its button
    const char* chart;
    std::vector<const char*> views;
    std::size_t symbols;
};

// Clicks the button (anywhere on the page) whose trimmed text or aria-label is `label`.
void click_any(PageDriver& driver, const QString& label) {
    // Hidden and disabled buttons do not match, so the wait below also covers a button that is
    // about to be enabled. The same expression is evaluated again for the click, so no element is
    // held between the two scripts.
    const QString find = "[...document.querySelectorAll('button')].find((b) => b.offsetParent !== null && !b.disabled &&"
                         " (b.textContent.trim() === " + literal(label) + " || (b.getAttribute('aria-label') || '') === " +
                         literal(label) + "))";
    driver.until(find + " !== undefined");
    driver.js("(() => { const b = " + find + "; b.click(); return true; })()");
    driver.pause(80);
}

// Handles both kinds of editor: a form field has value, an editable element has textContent. A
// missing editor reads as empty text, which then fails the caller's comparison.
QString editor_text(PageDriver& driver) {
    return driver.js("(() => { const e = document.querySelector('.m17-editor'); return e ? ('value' in e ? e.value : e.textContent) : ''; })()")
        .toString();
}

bool clipboard_is(const QString& text) { return QApplication::clipboard()->text() == text; }

// Every format of the clipboard's content, to be put back later.
std::unique_ptr<QMimeData> keep_clipboard() {
    // The clipboard owns the object it hands out, and that object is not to be relied on once the
    // content changes. The bytes of each format are therefore copied now, before the sentinel
    // replaces them.
    auto kept = std::make_unique<QMimeData>();
    if (const QMimeData* now = QApplication::clipboard()->mimeData())
        for (const QString& format : now->formats()) kept->setData(format, now->data(format));
    return kept;
}

json chart_layout(PageDriver& driver) {
    // The rectangles are in viewport coordinates, so chart, editor and window height compare
    // directly. A symbol counts as outside when it has no size or passes the chart's edge by more
    // than 1 px; the tolerance absorbs fractional layout positions.
    const QVariant value = driver.js(
        "JSON.stringify((() => { const c = document.querySelector('.ipa-plus-page [data-chart]');"
        " const e = document.querySelector('.m17-editor'); const cb = c.getBoundingClientRect(); const eb = e.getBoundingClientRect();"
        " const symbols = [...c.querySelectorAll('" + QString(SYMBOL) + "')];"
        " const outside = symbols.filter((s) => { const b = s.getBoundingClientRect();"
        "   return b.width === 0 || b.height === 0 || b.left < cb.left - 1 || b.right > cb.right + 1 || b.top < cb.top - 1 || b.bottom > cb.bottom + 1; })"
        "   .map((s) => s.dataset.symbolId);"
        " return {viewport: {width: innerWidth, height: innerHeight},"
        "   chart: {width: c.clientWidth, height: c.clientHeight, scrollWidth: c.scrollWidth, scrollHeight: c.scrollHeight, bottom: cb.bottom},"
        "   editor: {top: eb.top, bottom: eb.bottom, height: eb.height}, ids: symbols.map((s) => s.dataset.symbolId), outside}; })())");
    const json record = json::parse(value.toString().toStdString(), nullptr, false);
    if (!record.is_object()) fail("No chart layout record");
    return record;
}

// Steps 16 to 27: the IPA chart module beside a recording that goes on, the
// recording tab's close guard, the chart's editor, font, clipboard and size
// control, the conversion module's layouts and the chart layouts.
void ipa_steps(RecordingCheck& check, const fs::path& folder, const json& raw, json& report) {
    PageDriver& driver = check.driver();
    // The module's capture is an object while recording runs and null after a stop, so the type
    // alone answers the question.
    const auto capturing = [&] { return check.state()["capture"].is_object(); };
    // 16: the chart opens while the recording goes on.
    const auto chart = present_label("ipa.module");
    driver.nav(q(chart.text), q(chart.element));
    // The font is waited for as well as the chart, because the font check and all measured layouts
    // below depend on it.
    driver.until("document.querySelector('.m17-body')?.dataset.loaded === 'true' &&"
                 " document.querySelector('.m17-body')?.dataset.fontReady === 'true'");
    if (!capturing()) fail("The recording stopped when the IPA chart opened");
    // 17: typing and Space in the editor neither stop the recording nor play.
    driver.js("(() => { const e = document.querySelector('.m17-editor'); const t = " + literal(EDITOR_TEXT) + "; e.focus();"
              " if ('value' in e) { e.value = t; e.setSelectionRange(t.length, t.length); }"
              " else { e.textContent = t; const r = document.createRange(); r.selectNodeContents(e); r.collapse(false);"
              "   const s = getSelection(); s.removeAllRanges(); s.addRange(r); }"
              " e.dispatchEvent(new InputEvent('input', {bubbles: true, inputType: 'insertText'}));"
              " e.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space', bubbles: true})); return true; })()");
    // Gives a wrongly handled Space time to reach the recording module; read at once, the state
    // could still look right.
    driver.pause(150);
    if (!capturing() || check.state()["player"] == true) fail("Typing in the IPA editor stopped the recording or started playback");
    // 18: closing the recording tab asks; cancelling keeps recording.
    const QString close = filled("recording.tab");
    // This label names the control that closes the tab. It is clicked twice: here to cancel, and
    // in step 19 to go through with it.
    click_any(driver, close);
    driver.until("document.body.innerText.includes(" + literal(filled("recording.button.15")) + ")");
    click_any(driver, filled("recording.button.14"));
    if (!capturing()) fail("Cancelling the close stopped the recording");
    // 19: stop, save and close, with status requests held for 0.4 s.
    check.seam({{"op", "hold_status"}, {"seconds", 0.4}});
    click_any(driver, close);
    // The close must happen while a status request is under way. Without this wait the button
    // could be pressed before any request was held, and the overlap would go untested.
    check.native([&] { return check.seam({{"op", "status_seen"}}).value("seen", 0) > 0; }, "A held status request");
    click_any(driver, filled("recording.button.15"));
    driver.until("document.querySelector('#tab-M16') === null");
    // The tab's removal shows only the page's side; the module's capture is waited for separately
    // before anything is read from disk.
    check.native([&] { return !capturing(); }, "Recording stopped by the close");
    check.seam({{"op", "release"}});
    // Read from the file rather than asked of the service, so this proves what was stored and not
    // merely what is in memory.
    const json saved = json::parse(read_bytes(folder / "project" / "project.json"), nullptr, false);
    if (saved.is_discarded() || saved.value("takes", json::array()).size() != 2) fail("The project does not hold both takes");
    if (check.raw_hashes() != raw) fail("Raw SHA-256 changed by the close");
    check.pass("Hidden M16 keeps recording during M17 input/Space; cancel-close continues, stop-save-close retains both takes");
    // 20: a symbol, undone and redone.
    click_any(driver, filled("ipa.label.8"));
    // Step 17 left the caret behind the typed text, so the symbol is expected at the very end, as
    // the text plus "p".
    driver.js("(() => { document.querySelector('.ipa-plus-page [data-symbol-id=\"ipa-pulmonic-001\"]').click(); return true; })()");
    driver.until("(() => { const e = document.querySelector('.m17-editor'); return ('value' in e ? e.value : e.textContent) === " +
                 literal(EDITOR_TEXT + "p") + "; })()");
    click_any(driver, filled("ipa.label.5"));
    // The text ends in a space, which undo must keep; the comparison is exact and trims nothing.
    if (editor_text(driver) != EDITOR_TEXT) fail("Undo did not bring back the typed text");
    click_any(driver, filled("ipa.label.6"));
    if (editor_text(driver) != EDITOR_TEXT + "p") fail("Redo did not bring back the symbol");
    driver.until("(document.querySelector('.m17-save-state')?.textContent || '').includes(" + literal(filled("ipa.label.7")) + ")");
    // 21: the packaged font.
    const json font = json::parse(
        driver.js("JSON.stringify({ready: document.querySelector('.m17-body').dataset.fontReady,"
                  " computed: getComputedStyle(document.querySelector('.m17-editor')).fontFamily,"
                  " faces: [...document.fonts].filter((f) => f.family.includes('ZAV-IPA-Plus')).map((f) => ({family: f.family, status: f.status}))})")
            .toString()
            .toStdString(),
        nullptr, false);
    // A computed font family only repeats the style's list and would name the font even if a
    // fallback were drawn. At least one face of it must therefore also report the status loaded.
    bool loaded = false;
    for (const json& face : font.value("faces", json::array())) loaded = loaded || face.value("status", "") == "loaded";
    if (font.value("ready", "") != "true" || font.value("computed", "").find("ZAV-IPA-Plus") == std::string::npos || !loaded)
        fail("The packaged IPA font is not in use: " + font.dump());
    report["m17_packaged_font"] = font;
    check.pass("M17 packaged ZAV IPA Plus font loads; CJK/combining/non-BMP text, symbol insertion and undo/redo remain exact");
    // 22: Copy All through the native clipboard; what the user had is put back.
    {
        const std::unique_ptr<QMimeData> kept = keep_clipboard();
        QApplication::clipboard()->setText(CLIPBOARD_SENTINEL);
        const QString copied = EDITOR_TEXT + "p";
        // A failure inside the clipboard step is held as text until the old content is back;
        // throwing at once would leave the sentinel or the copied text on the clipboard.
        std::string copy_failure;
        try {
            click_any(driver, filled("ipa.label.3"));
            check.native([&] { return clipboard_is(copied); }, "Copy All on the clipboard");
            if (editor_text(driver) != copied) copy_failure = "Copy All changed the editor";
        } catch (const std::exception& error) {
            copy_failure = error.what();
        }
        // Restores only if the clipboard still holds text that this step put there. Anything else
        // was copied by someone else in the meantime and stays.
        if (clipboard_is(CLIPBOARD_SENTINEL) || clipboard_is(copied)) {
            auto back = std::make_unique<QMimeData>();
            for (const QString& format : kept->formats()) back->setData(format, kept->data(format));
            // The clipboard takes ownership of the object, hence release(); deleting it here as
            // well would free it twice.
            QApplication::clipboard()->setMimeData(back.release());
        }
        if (!copy_failure.empty()) fail(copy_failure);
    }
    check.pass("M17 Copy All writes exact CJK/combining/non-BMP text via the frozen native clipboard bridge; previous MIME contents restored");
    // 23: one font-size control, at the top of the page.
    const QString size_label = filled("ipa.label.4");
    // An input can be found by its wrapping label and by its aria-label. The Set drops such
    // doubles, so that one control is not counted as two.
    const json controls = json::parse(
        driver.js("JSON.stringify((() => { const want = " + literal(size_label) + ";"
                  " const held = [...document.querySelectorAll('label')].filter((l) => l.textContent.trim().startsWith(want))"
                  "   .map((l) => l.querySelector('input')).filter(Boolean);"
                  " const named = [...document.querySelectorAll('input[aria-label]')].filter((i) => i.getAttribute('aria-label') === want);"
                  " return [...new Set([...held, ...named])].map((i) => ({module: i.closest('.ipa-plus-page') ? 'M17' :"
                  "   i.closest('.m13-settings-section, .mandarin-ipa-page') ? 'M13' : 'other', type: i.type, value: i.value})); })())")
            .toString()
            .toStdString(),
        nullptr, false);
    std::size_t in_chart = 0;
    for (const json& control : controls) in_chart += control.value("module", "") == "M17";
    // Counting all number inputs catches a second size control whose label differs, which the
    // search by label would miss. The toolbar count rules out one placed beside the editor.
    const int numbers = driver.js("document.querySelectorAll('.ipa-plus-page input[type=number]').length").toInt();
    const int in_toolbar = driver.js("document.querySelectorAll('.m17-editor-toolbar input[type=number]').length").toInt();
    if (in_chart != 1 || numbers != 1 || in_toolbar != 0) fail("The IPA chart does not have exactly one font-size control at its top");
    if (driver.js("document.querySelector('.ipa-plus-page input[type=number]').value").toString() != "26") fail("The font size is not 26");
    report["m17_font_controls"] = controls;
    // 24: the control sizes the editor and the chart together.
    const auto sizes = [&] {
        // The first value is a string with its unit, such as "28px", and the second a plain
        // number, which is why they are compared differently below.
        return driver.js("[getComputedStyle(document.querySelector('.m17-editor')).fontSize,"
                         " parseFloat(getComputedStyle(document.querySelector('.ipa-plus-page .m17-ipa')).fontSize)]")
            .toList();
    };
    const auto set_size = [&](const char* value) {
        driver.js(QString("(() => { const i = document.querySelector('.ipa-plus-page input[type=number]'); i.value = '%1';"
                          " i.dispatchEvent(new Event('change', {bubbles: true})); return true; })()")
                      .arg(value));
        driver.pause(150);
    };
    // The chart's size is only required to grow, not to reach 28 px; the editor's size has to
    // match exactly.
    const double before = sizes().value(1).toDouble();
    set_size("28");
    const QVariantList larger = sizes();
    if (larger.value(0).toString() != "28px" || larger.value(1).toDouble() <= before) fail("Font size 28 did not reach the editor and the chart");
    // Going back to 26 also matters for step 26, whose layouts are then measured at the default
    // size.
    set_size("26");
    if (sizes().value(0).toString() != "26px") fail("Font size 26 did not come back");
    check.pass("M17 single top font control defaults to 26 and changes both table symbols and editor");
    // 25: the conversion module's layouts and the two modules' icons.
    const auto conversion = present_label("m13.module");
    driver.nav(q(conversion.text), q(conversion.element));
    for (const char* layout : {"side-by-side", "stacked"}) {
        // The layout choice may be an element with data-layout, an option or an input. An option
        // cannot simply be clicked, so it is selected and its parent gets a change event.
        driver.js(QString("(() => { const s = document.querySelector('.m13-settings-section');"
                          " const c = s.querySelector('[data-layout=\"%1\"]') || [...s.querySelectorAll('option, input')].find((o) => o.value === '%1');"
                          " if (c.tagName === 'OPTION') { c.selected = true; c.parentElement.dispatchEvent(new Event('change', {bubbles: true})); }"
                          " else c.click(); return true; })()")
                      .arg(layout));
        driver.pause(300);
        // Four numbers for each section in the order left, right, top, bottom: 0 to 3 are the
        // settings, 4 to 7 the input and 8 to 11 the result.
        const QVariantList box =
            driver.js("[...['.m13-settings-section', '.m13-input-section', '.m13-result-section'].map((s) => {"
                      " const b = document.querySelector(s).getBoundingClientRect(); return [b.left, b.right, b.top, b.bottom]; })].flat()")
                .toList();
        if (box.size() != 12) fail("M13 sections missing");
        const auto at = [&](int i) { return box[i].toDouble(); };
        // The settings' right edge must not pass the left edge of either other section by more
        // than 1 px.
        if (at(1) > at(4) + 1 || at(1) > at(8) + 1) fail(std::string("M13 settings not left of input and result in ") + layout);
        // Stacked compares the result's top with the input's bottom; side by side compares its
        // left with the input's right. With the input ending at 800, a result starting at 799
        // passes and one at 798 fails.
        if (std::string(layout) == "stacked" ? at(10) < at(7) - 1 : at(8) < at(5) - 1)
            fail(std::string("M13 result misplaced in the ") + layout + " layout");
    }
    // Each entry is the icon's markup, or an empty string when there is no icon with an SVG path.
    // Two missing icons would be equal, so emptiness is tested first.
    const QVariantList icons =
        driver.js("[" + literal(q(conversion.text)) + ", " + literal(q(chart.text)) +
                  "].map((t) => { const n = [...document.querySelectorAll('.nav-item')].find((b) => b.textContent.includes(t) || b.title === t);"
                  " const i = n && n.querySelector('.ipa-icon'); return i && i.querySelector('svg path') ? i.innerHTML : ''; })")
            .toList();
    if (icons.size() != 2 || icons[0].toString().isEmpty() || icons[0] == icons[1]) fail("M13 and M17 do not carry distinct icons");
    check.pass("M13 settings stay left in side-by-side and stacked layouts; M13/M17 have distinct icons");
    // 26: fourteen chart layouts.
    driver.nav(q(chart.text), q(chart.element));
    // The views add up to 2 + 4 + 1 = 7, and two window sizes make 14 layouts. The last number is
    // the system's expected symbol count over its views; a change to the chart data has to be
    // followed here.
    const std::vector<ChartSystem> systems = {{"ipa.label.8", "ipa", {"base", "marks"}, 351},
                                              {"ipa.label.1", "extipa", {"base", "marks", "context", "combinations"}, 209},
                                              {"ipa.label.2", "voqs", {"base"}, 65}};
    for (const auto& [width, height] : {std::pair{1366, 768}, std::pair{1920, 1080}}) {
        check.window().resize(width, height);
        driver.pause(350);
        for (const ChartSystem& system : systems) {
            click_any(driver, filled(system.label));
            driver.until(QString("document.querySelector('.ipa-plus-page [data-chart]')?.dataset.chart === '%1'").arg(system.chart));
            // Two counts together prove the coverage. For 209 symbols, one listed twice gives
            // listed = 210 with seen = 209, and a missing one gives 208 for both; only 209 and 209
            // passes.
            std::set<std::string> seen;
            std::size_t listed = 0;
            for (const char* view : system.views) {
                // This system has a single view, so no view button is pressed for it.
                if (std::string(system.chart) != "voqs") {
                    driver.js(QString("(() => { document.querySelector('[data-chart-view=\"%1\"]').click(); return true; })()").arg(view));
                    driver.until(QString("document.querySelector('[data-chart-view-active]')?.dataset.chartViewActive === '%1'").arg(view));
                }
                // Rectangles move with scrolling, so each layout is measured from the top;
                // otherwise a position left by an earlier view would put symbols outside the
                // chart.
                driver.js("(() => { document.querySelector('.ipa-plus-page [data-chart]').scrollTop = 0; return true; })()");
                driver.pause(250);
                json record = chart_layout(driver);
                record["width"] = width;
                record["height"] = height;
                record["system"] = system.chart;
                record["view"] = view;
                const json& c = record["chart"];
                const json& e = record["editor"];
                const std::string name = std::to_string(width) + "x" + std::to_string(height) + " " + system.chart + " " + view;
                if (record["ids"].empty()) fail("No symbol in layout " + name);
                if (c.value("scrollWidth", 0.0) > c.value("width", 0.0) + 2) fail("Chart scrolls sideways in layout " + name);
                // The editor must end inside the requested window height and start below the
                // chart, each within 1 px. At a height of 768 a bottom edge of 769 still passes.
                if (e.value("bottom", 0.0) > height + 1 || e.value("top", 0.0) < c.value("bottom", 0.0) - 1)
                    fail("Editor hidden or overlapped in layout " + name);
                // Only the base views of the other two systems must fit without vertical
                // scrolling. The IPA base and the supplementary views may scroll, and for them the
                // reachability test below is what counts.
                if (std::string(view) == "base" && std::string(system.chart) != "ipa" &&
                    (!record["outside"].empty() || c.value("scrollHeight", 0.0) > c.value("height", 0.0) + 2))
                    fail("Base view does not fit one screen in layout " + name);
                // Scrolls by the least distance that shows the last symbol, then requires it to
                // lie wholly within the chart's box. This fails when content is cut off instead of
                // scrollable.
                const bool last_inside =
                    driver.js("(() => { const c = document.querySelector('.ipa-plus-page [data-chart]'); const s = [...c.querySelectorAll('" +
                              QString(SYMBOL) + "')].pop(); s.scrollIntoView({block: 'nearest'}); const b = s.getBoundingClientRect();"
                              " const v = c.getBoundingClientRect(); return b.top >= v.top - 1 && b.bottom <= v.bottom + 1 &&"
                              " b.left >= v.left - 1 && b.right <= v.right + 1; })()")
                        .toBool();
                if (!last_inside) fail("Last input inaccessible in layout " + name);
                // The test above may have scrolled the chart, so it returns to the top to make the
                // screenshots comparable.
                driver.js("(() => { document.querySelector('.ipa-plus-page [data-chart]').scrollTop = 0; return true; })()");
                driver.shot(q("m17-" + std::to_string(width) + "x" + std::to_string(height) + "-" + system.chart + "-" + view + ".png"));
                for (const json& id : record["ids"]) seen.insert(id.get<std::string>());
                listed += record["ids"].size();
                report["m17_layouts"].push_back(record);
            }
            // Each input exactly once over the system's views.
            if (seen.size() != system.symbols || listed != system.symbols)
                fail(std::string("Chart ") + system.chart + " lists " + std::to_string(listed) + " symbols, " +
                     std::to_string(seen.size()) + " distinct, not " + std::to_string(system.symbols));
        }
    }
    check.pass("M17 all 351/209/65 input entries covered exactly once in 14 layouts; merged IPA base and supplements scroll to final input, "
               "extIPA/VoQS base fit one screen, editor stays visible");
    // 27: the longest example's details, readable without code points.
    const json example = json::parse(
        driver.js("JSON.stringify((() => { let best = null; for (const e of document.querySelectorAll('.m17-example[data-example-id]')) {"
                  " const n = [...e.textContent].length; if (!best || n > best.codePointCount) best = {id: e.dataset.exampleId, text: e.textContent, codePointCount: n}; }"
                  " return best; })())")
            .toString()
            .toStdString(),
        nullptr, false);
    // The length is counted by spreading the string, which gives code points; a symbol beyond the
    // BMP counts once, not as two UTF-16 units. With no example on the page the script gives null,
    // which fails here too.
    if (!example.is_object() || example.value("codePointCount", 0) <= 8) fail("No chart example longer than 8 code points");
    // A context-menu event opens the details. The id passes through JSON.stringify to become a
    // quoted attribute value, so characters special to a selector do not break it.
    driver.js("(() => { const e = document.querySelector('.m17-example[data-example-id=' + JSON.stringify(" +
              literal(q(example.value("id", ""))) + ") + ']'); e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true})); return true; })()");
    driver.until("(() => { const p = document.querySelector('.m17-detail-panel'); return p && p.offsetParent !== null; })()");
    // Matches notations such as U+0061, with four or more hex digits, and any code element,
    // whatever it holds.
    if (driver.js("(() => { const p = document.querySelector('.m17-detail-panel'); return p.querySelector('code') !== null ||"
                  " /U\\+[0-9A-Fa-f]{4,}/.test(p.textContent); })()")
            .toBool())
        fail("The example's details show code points");
    report["m17_long_example"] = example;
    driver.shot("m17-long-example.png");
    driver.click(filled("ipa.label.9"), ".m17-detail-panel");
    check.pass("M17 long VoQS example opens readable details without a Unicode U+ code-point string");
}

// The steps build on one another: the samples kept and raw hashes taken in step 7 are the
// reference for all later ones, and the second take started in step 15 must still run when
// ipa_steps begins. The frozen flag affects only which image the denoise child may have.
void recording_steps(RecordingCheck& check, const fs::path& folder, json& report, bool frozen) {
    const fs::path exports = folder / "exports";
    PageDriver& driver = check.driver();
    // 1: the recording module in a 1500 x 1000 window.
    const auto module = present_label("recording.module");
    driver.nav(q(module.text), q(module.element));
    driver.until("document.querySelector('.recording-page') !== null");
    // 2: a new project (its folder chosen without a dialog).
    check.click("recording.button.01");
    check.status("recording.status.1");
    // 3: the device list shows the synthetic device.
    check.click("recording.button.02");
    check.click("recording.button.03");
    // The id comes from the service, so the page's list is checked against what the module reports
    // rather than against a fixed name.
    const json devices = check.service({{"op", "devices"}});
    if (!devices.is_array() || devices.empty() || !devices[0].contains("id")) fail("The recording service lists no device");
    const QString device = q(devices[0]["id"].get<std::string>());
    const QString device_field = check.fields(filled("recording.field.1"));
    driver.until(device_field + ".some((s) => [...(s.options || [])].some((o) => o.value === " + literal(device) + "))");
    // 4: chosen; every physical input defaults to a microphone.
    check.fill("recording.field.1", device);
    // Only select elements count, and there must be exactly two, so the chosen device has to offer
    // two inputs. The export step expects the same two channels.
    const QString roles = check.fields(filled("recording.field.2")) + ".filter((e) => e.tagName === 'SELECT')";
    driver.until(roles + ".length === 2 && " + roles + ".every((s) => s.value === 'microphone')");
    // 5: recording.
    check.click("recording.button.04");
    check.click("recording.button.05");
    check.native(
        [&] {
            const json capture = check.state()["capture"];
            return capture.is_object() && capture.value("received", 0) >= M16_MIN_FRAMES;
        },
        "Capture of 40,000 frames");
    const json capture = check.state()["capture"];
    if (capture["config"].value("roles", json()) != json::array({"microphone", "microphone"}))
        fail("Capture roles are not two microphones: " + capture["config"].dump());
    // Both null and an empty value count as no task, here and for the saved take below.
    if (!capture["task"].is_null() && !capture["task"].empty()) fail("Free recording carries a task: " + capture["task"].dump());
    // 6: stopped and saved.
    check.click("recording.button.06");
    check.status("recording.status.2");
    if (!check.state()["capture"].is_null()) fail("A capture still runs after stop");
    json view = check.project();
    if (view["takes"].size() != 1) fail("Expected one take, found " + std::to_string(view["takes"].size()));
    // This refers into view, which step 13 assigns anew. What is needed later, the sample rate, is
    // therefore copied out below.
    const json& take = view["takes"][0];
    if (!take["task_snapshot"].is_null() && !take["task_snapshot"].empty()) fail("The take carries a task");
    if (take["config"].value("roles", json()) != json::array({"microphone", "microphone"})) fail("The take's roles are not two microphones");
    const int rate = take["config"].value("sample_rate", 0);
    // 7: the total and the kept samples.
    const std::int64_t total = check.head(view).value("frames", std::int64_t{0});
    if (total < M16_MIN_FRAMES || total >= M16_READ_WINDOW) fail("Take of " + std::to_string(total) + " frames is outside 40,000 to 999,999");
    // Stores the untouched samples in the module under the name "kept", so steps 8, 9 and 13 can
    // compare without moving the samples through JSON.
    const json kept = check.samples({{"keep", "kept"}});
    const json raw = check.raw_hashes();
    check.pass("M16 real UI default dual-audio free recording starts/stops and durably saves synthetic PCM");
    // 8: frames 10 to 20 deleted.
    check.fill("recording.field.3", "10");
    check.fill("recording.field.4", "20");
    check.click("recording.button.07");
    check.status("recording.status.3");
    if (check.head(check.project()).value("frames", std::int64_t{0}) != total - 10) fail("Deleting frames 10 to 20 did not leave total - 10 frames");
    if (check.samples({{"compare", "kept"}, {"without", {10, 20}}}).value("equal", false) != true)
        fail("The edited samples are not the kept ones without frames 10 to 20");
    // 9: restored.
    check.click("recording.button.08");
    // The click returns before the restore is done, so the project is polled until the head has
    // its full length. Length alone would not show wrong samples; the comparison after it does.
    check.native([&] { return check.head(check.project()).value("frames", std::int64_t{0}) == total; }, "Restore to the total");
    if (check.samples({{"compare", "kept"}}).value("equal", false) != true) fail("Restored samples differ from the kept ones");
    if (check.raw_hashes() != raw) fail("Raw SHA-256 changed after restore");
    check.pass("M16 exact frame deletion and raw restore preserve both audio channels and raw SHA-256");
    // 10: the noise sample.
    check.fill("recording.field.3", "0");
    check.fill("recording.field.4", "10000");
    check.click("recording.button.09");
    check.status("recording.status.4");
    // 11: denoise starts a job.
    const json before = check.state()["last_job"];
    // The last job may be null or an older one. Only a denoise job with a higher serial counts
    // below, so an earlier job cannot be taken for the new one.
    const std::int64_t serial = before.is_object() ? before.value("serial", std::int64_t{0}) : 0;
    check.click("recording.button.10");
    check.native(
        [&] {
            const json job = check.state()["last_job"];
            return job.is_object() && job.value("serial", std::int64_t{0}) > serial && job.value("kind", "") == "denoise";
        },
        "Denoise job");
    // 12: its child: a fresh process of the running executable.
    json spawned = check.state();
    const json job = spawned["last_job"];
    const std::string own = spawned.value("own_image", "");
    // A program named zav in the same folder as the running image; it is accepted as the child's
    // image only outside a package.
    const std::string base = (fs::path(own).parent_path() / "zav").string();
    // Prefers the image reported for the process and falls back to the executable recorded with
    // the job when there is none.
    std::string image = job["image"].is_string() ? job["image"].get<std::string>() : job.value("executable", std::string());
    // A child seen before its image replaced the parent's copy: look again.
    for (int i = 0; i < 50 && !frozen && image == own && job["pid"].is_number(); ++i) {
        // At most 50 looks of 10 ms each, about half a second in all. The loop ends as soon as the
        // image differs from the parent's; if it stays the same, the child counts as running the
        // same executable.
        driver.pause(M16_NATIVE_STEP_MS);
        const json again = check.state()["last_job"];
        // The image can no longer be read, so the last one seen stands.
        if (!again["image"].is_string()) break;
        image = again["image"].get<std::string>();
    }
    if (!job["pid"].is_number() || job["pid"] == spawned["own_pid"]) fail("Denoise runs in no process of its own");
    if (job.value("start_method", "") != "spawn") fail("Denoise child not started as a fresh process");
    // Outside a package the window's session may name the program that
    // serves it (the developer tools' and a test's window name `zav`).
    const std::string named = job.value("executable", std::string());
    // In a package only the running executable is accepted. Elsewhere the neighbouring zav or the
    // executable named by the job will do as well.
    if (image != own && (frozen || (image != base && image != named))) fail("Denoise child runs " + image + ", not " + own);
    // The exit code stays null until step 13 fills it in, so a report with null here comes from a
    // run that ended before then.
    report["m16_frozen_spawn"] = {{"frozen", frozen},
                                  {"pid", job["pid"]},
                                  {"start_method", job["start_method"]},
                                  {"child_executable", image},
                                  {"parent_executable", own},
                                  {"exitcode", nullptr}};
    // 13: the derived version.
    check.status("recording.status.5", {}, M16_DENOISE_WAIT_MS);
    view = check.project();
    const json denoised_head = check.head(view);
    // Denoising must keep the length, so that the derived version lines up frame by frame with the
    // original; the export step relies on the same total.
    if (denoised_head.value("kind", "") != "denoised" || denoised_head.value("frames", std::int64_t{0}) != total)
        fail("Head is not a denoised version of the total frames: " + denoised_head.dump());
    const json denoised = check.samples({{"compare", "kept"}});
    if (denoised.value("finite", false) != true) fail("Denoised samples are not all finite");
    // The default of true makes a reply without this field fail, so only an explicit false counts
    // as a difference.
    if (denoised.value("equal", true) != false) fail("Denoised samples equal the kept ones");
    if (check.raw_hashes() != raw) fail("Raw SHA-256 changed after denoise");
    const json ended = check.state()["last_job"];
    report["m16_frozen_spawn"]["exitcode"] = ended["exitcode"];
    if (ended["exitcode"] != 0) fail("Denoise child exit code " + ended["exitcode"].dump());
    check.pass("M16 noise selection runs actual spawn child from the same executable, publishes a finite derived version and preserves raw");
    // 14: FLOAT WAV export.
    check.click("recording.button.11");
    check.click("recording.button.12");
    // With its values filled in, the status names one of one exported, so the text for another
    // count does not match.
    check.status("recording.status.6", {{"count", "1"}, {"total", "1"}}, M16_EXPORT_WAIT_MS);
    std::vector<fs::path> waves;
    for (const auto& entry : fs::recursive_directory_iterator(exports)) {
        const std::string name = entry.path().filename().string();
        // Looks at each entry below the export folder, directories included, because a leftover
        // partial name means the export did not finish its renaming.
        if (name.ends_with(".partial")) fail("Partial export file left: " + entry.path().string());
        if (entry.is_regular_file() && entry.path().extension() == ".wav") waves.push_back(entry.path());
    }
    if (waves.size() != 1) fail("Expected one exported WAV, found " + std::to_string(waves.size()));
    const std::string bytes = read_bytes(waves[0]);
    const Wave wave = read_wave(bytes);
    // Each sample has 4 bytes, so 320,000 bytes in two channels are 320,000 / 8 = 40,000 frames.
    // Zero channels would divide by zero and give 0 frames instead, which fails below.
    const std::uint64_t frames = wave.channels ? wave.data.size() / (4U * wave.channels) : 0;
    // Hashes only the data chunk, so header differences do not matter, and equality means that
    // each sample has the same bits as in the denoised version.
    const bool exact = sha256_hex(wave.data) == denoised.value("sha256", "");
    if (wave.format != 3 || wave.bits != 32) fail("Exported WAV is not 32-bit FLOAT");
    if (wave.channels != 2 || wave.rate != static_cast<std::uint32_t>(rate) || frames != static_cast<std::uint64_t>(total))
        fail("Exported WAV has " + std::to_string(frames) + " frames, " + std::to_string(wave.channels) + " channels at " +
             std::to_string(wave.rate) + " Hz");
    if (!exact) fail("Exported WAV samples differ from the denoised version");
    const json manifest = json::parse(read_bytes(waves[0].parent_path() / "manifest.json"), nullptr, false);
    // This digest covers the whole file with its header, unlike the one above over the samples
    // alone; the manifest describes the file.
    const std::string wave_digest = sha256_hex(bytes);
    // The order of the conditions matters: the items are indexed only after the parse and the item
    // count have held, and the file entry only after the list is known not to be empty.
    if (manifest.is_discarded() || manifest.value("items", json::array()).size() != 1 ||
        manifest["items"][0].value("status", "") != "exported" || manifest["items"][0].value("files", json::array()).empty() ||
        manifest["items"][0]["files"][0].value("sha256", "") != wave_digest)
        fail("Export manifest does not name the WAV with its SHA-256");
    if (!fs::is_regular_file(waves[0].parent_path() / "manifest.csv")) fail("manifest.csv missing beside the export");
    report["m16_export_readback"] = {{"file", waves[0].string()}, {"frames", frames},       {"channels", wave.channels},
                                     {"sample_rate", wave.rate},  {"subtype", "FLOAT"},     {"float32_exact", exact},
                                     {"raw_hashes", raw}};
    check.pass("M16 FLOAT WAV reopens with exact derived samples, original frame count, two channels and verified manifest hash");
    // Brings the job's line into view for the screenshot. A page without that element is no
    // failure.
    driver.js("(() => { const e = document.querySelector('#rec-job'); if (e) e.scrollIntoView({block: 'center'}); return true; })()");
    driver.pause(150);
    driver.shot("m16-export.png");
    // 15: a second take recording in the background.
    check.click("recording.button.13");
    // The capture is deliberately left running: ipa_steps begins by proving that it survives
    // opening the chart, and stops it in step 19.
    check.native(
        [&] {
            const json again = check.state()["capture"];
            return again.is_object() && again.value("received", 0) >= M16_SECOND_TAKE_FRAMES;
        },
        "Second capture of 4,000 frames");
    ipa_steps(check, folder, raw, report);
}

void write_keys(const fs::path& folder, const json& report) {
    json own = json::object();
    // The report also holds the caller's other entries, so only the keys of this sub-check are
    // copied into its own file.
    for (const auto& [key, value] : report.items())
        if (key.starts_with("m16_") || key.starts_with("m17_")) own[key] = value;
    std::ofstream out(folder / "report.json", std::ios::binary | std::ios::trunc);
    // Invalid UTF-8, for instance in a failure text or path, is replaced instead of throwing, so
    // the file is written even then.
    out << own.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

}  // namespace

// Runs the steps, cleans up, writes the sub-report and only then throws the failure, so the report
// is filled in whether the check passes or not. The caller gets an exception for a failed step and
// for a failed cleanup.
void verify_m16_m17_frozen(Workbench& window, const fs::path& output, json& report, bool frozen) {
    if (QApplication::instance() == nullptr) fail("verify requires the caller-owned QApplication");
    const fs::path folder = output / "m16-m17";
    // A fresh folder is required, because the steps count takes and exported files; leftovers from
    // an earlier run would change those counts.
    if (fs::exists(folder)) fail("Output folder already exists: " + folder.string());
    fs::create_directories(folder / "project");
    fs::create_directories(folder / "exports");
    report["m16_m17_checks"] = json::array();
    report["m17_layouts"] = json::array();
    // Starts as false and becomes true only at the end, so an exception on the way cannot leave a
    // success behind.
    report["m16_m17_success"] = false;
    report["m16_m17_scope"] = M16_M17_SCOPE;
    report["m16_m17_output"] = folder.string();
    RecordingCheck check(window, folder, report);
    // A service that is busy or holds a project is not the check's to take.
    check.seam({{"op", "lend"}, {"project", (folder / "project").string()}, {"exports", (folder / "exports").string()}});
    // Kept to put the window back after the steps, which resize it several times. The lend above
    // stands outside the try on purpose: if it is refused, nothing was taken, and the release,
    // close and give-back below must not run.
    const QSize size = window.size();
    std::string failure;
    try {
        window.resize(1500, 1000);
        recording_steps(check, folder, report, frozen);
    } catch (const std::exception& error) {
        // Held back until the cleanup is done and the report written.
        failure = error.what();
    }
    bool closed = false;
    try {
        // Released first, since a run that failed during step 19 may still have status requests
        // held. Releasing when nothing is held happens after a full run as well.
        check.seam({{"op", "release"}});
        closed = check.seam({{"op", "close"}}).value("closed", false);
        // The service is handed back only after the test project is closed. An error in this
        // request also ends in the catch below and counts as a failed cleanup.
        if (closed) check.seam({{"op", "give_back"}});
    } catch (const std::exception&) {
        closed = false;
    }
    report["m16_m17_cleanup"] = closed;
    window.resize(size);
    if (!closed) report["m16_m17_success"] = false;
    else if (failure.empty()) report["m16_m17_success"] = true;
    write_keys(folder, report);
    // A failed cleanup outranks a failed step, because the service may still be tied to the test
    // project. The step's own failure is added in brackets so that it is not lost.
    if (!closed) fail(M16_CLEANUP_FAILED + (failure.empty() ? std::string() : " (" + failure + ")"));
    if (!failure.empty()) fail(failure);
}

namespace {

constexpr int CLIENT_SAVE_WAIT_MS = 30'000;

// Opens a module by its title (the nav item must exist) and pauses 250 ms.
void open_module(PageDriver& driver, std::string_view id) {
    const auto module = present_label(id);
    driver.until("[...document.querySelectorAll('.nav-item')].some((b) => b.textContent.includes(" + literal(q(module.text)) +
                 ") || b.title === " + literal(q(module.text)) + ")");
    driver.nav(q(module.text), q(module.element));
    driver.pause(250);
}

// A saved file ending `ending` in `folder`, waited for up to 30 s.
fs::path saved_file(PageDriver& driver, const fs::path& folder, const std::string& ending) {
    // Only files that are not empty count, so one that was created but not yet written is waited
    // for. If several match, the last one the iteration meets is returned; callers use an ending
    // that occurs once at that point.
    std::optional<fs::path> found;
    driver.native_wait(
        [&] {
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.is_regular_file() && entry.path().string().ends_with(ending) && fs::file_size(entry.path()) > 0)
                    found = entry.path();
            return found.has_value();
        },
        q("Saved " + ending + " file"), CLIENT_SAVE_WAIT_MS);
    return *found;
}

void press(Workbench& window, Qt::Key key, const QString& text) {
    // The web view passes its keyboard focus to an inner widget, the focus proxy, and that is
    // where page input arrives. The view itself is only the fallback when there is no proxy.
    QWidget* target = window.view()->focusProxy() ? window.view()->focusProxy() : window.view();
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    // sendEvent delivers at once and takes no ownership, so events on the stack are right here;
    // postEvent would need them on the heap.
    QApplication::sendEvent(target, &down);
    QApplication::sendEvent(target, &up);
}

// The operation and its body travel in one JSON text. A reply that is malformed or not ok fails
// with the operation's name.
json vocal(Workbench& window, const std::string& op, const json& body = json::object()) {
    const json reply = json::parse(window.services().run_vocal(json({{"op", op}, {"body", body}}).dump()), nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) fail("Vocal-tract call " + op + " failed: " + reply.dump());
    return reply.value("value", json());
}

// Three workflows in a fixed order. All of them save into the same folder, and the list made at
// the end takes in everything written before it.
void compact_steps(Workbench& window, PageDriver& driver, const fs::path& folder, json& report) {
    const auto label = [](std::string_view id) { return filled(id); };
    // 1-4: IPA conversion and its PNG through the program's save dialog.
    open_module(driver, "m13.module");
    const QString input = label("m13.input");
    driver.fill(input, QString::fromUtf8("女略"));
    // Two characters were typed, so two mapped cells must appear, each with a value; a cell that
    // is still empty keeps the wait going.
    driver.until("document.querySelectorAll('.m13-mapped').length === 2 &&"
                 " [...document.querySelectorAll('.m13-mapped')].every((m) => (m.dataset.value || '') !== '')");
    driver.click(label("compact.m13.save"));
    // The export button may be there before the picture is. Waiting for both the preview and an
    // enabled primary button keeps the next click from coming too early.
    driver.until("document.querySelector('.png-preview img') !== null &&"
                 " [...document.querySelectorAll('.primary')].some((b) => b.offsetParent !== null && !b.disabled)");
    driver.click(label("compact.m13.export"));
    saved_file(driver, folder, ".png");
    report["checks"].push_back("Frozen M13 dictionary conversion and native PNG export");
    // 5-13: a listening session with two textual stimuli, answered with J and F.
    open_module(driver, "compact.m15.module");
    driver.until("document.querySelector('.perception-page') !== null");
    // A script cannot put a path into a file input, but it can assign a file list built with
    // DataTransfer. The files are made in memory, so no file dialog opens. The change event tells
    // the page about them.
    driver.js("(() => { const want = " + literal(label("compact.m15.import")) + ";"
              " const l = [...document.querySelectorAll('.perception-page label')].find((x) => x.textContent.trim().startsWith(want));"
              " const i = (l && l.querySelector('input[type=file]')) || document.querySelector('input[type=file][aria-label=' + JSON.stringify(want) + ']');"
              " const d = new DataTransfer(); for (const n of [1, 2]) d.items.add(new File(['public QA stimulus ' + n], 'stimulus' + n + '.txt', {type: 'text/plain'}));"
              " i.files = d.files; i.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
    driver.until("document.querySelectorAll('.m15-asset').length === 2");
    driver.click(label("compact.m15.params"));
    driver.fill(label("compact.m15.interval"), "0");
    // With true, the box is clicked only if it is not ticked yet; with false, it is clicked in any
    // case and so toggles. A missing or disabled box is passed over without a failure.
    const auto tick = [&](std::string_view id, bool only_if_unticked) {
        driver.js("(() => { const want = " + literal(label(id)) + ";"
                  " const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim() === want);"
                  " const c = l && l.querySelector('input[type=checkbox]'); if (!c || c.disabled) return false;"
                  " if (!" + QString(only_if_unticked ? "c.checked" : "false") + ") c.click(); return true; })()");
    };
    tick("compact.m15.cue", false);
    driver.click(label("compact.m15.precheck"));
    driver.until("document.body.innerText.includes(" + literal(label("compact.m15.passed")) + ")");
    for (std::string_view id : {"compact.m15.heard", "compact.m15.paused"}) {
        // tick passes over a disabled box, so each box must be enabled first; otherwise the step
        // would go on with the box unticked.
        driver.until("(() => { const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim() === " +
                     literal(label(id)) + "); const c = l && l.querySelector('input[type=checkbox]'); return c && !c.disabled; })()");
        tick(id, true);
    }
    driver.click(label("compact.m15.subject"));
    driver.fill(label("compact.m15.name"), "owned-compact-QA");
    driver.js("(() => { document.querySelector('input[type=radio][value=\"女\"]').click(); return true; })()");
    driver.click(label("compact.m15.session"));
    driver.click(label("compact.m15.start"));
    driver.until("document.querySelector('.m15-run')?.dataset.phase === 'responding'");
    press(window, Qt::Key_J, "j");
    // Both stimuli use the same phase name. Without the pause the next wait could still see the
    // first one's phase, and F would be sent before J was dealt with.
    driver.pause(200);
    driver.until("document.querySelector('.m15-run')?.dataset.phase === 'responding'");
    press(window, Qt::Key_F, "f");
    driver.until("document.querySelector('.m15-run')?.dataset.phase === 'completed'");
    driver.fill(label("compact.m15.format"), "json");
    driver.click(label("compact.m15.export"));
    // Checks the file as it was saved, not the page's display: two key presses must have become
    // two attempts.
    const json result = json::parse(read_bytes(saved_file(driver, folder, ".json")), nullptr, false);
    if (!result.is_object() || result.value("status", "") != "completed" || result.value("attempts", json::array()).size() != 2)
        fail("The exported session is not completed with two attempts");
    report["checks"].push_back("Frozen M15 independent session, native response keys, IndexedDB save and complete JSON readback; "
                               "textual stimuli, no hearing/timing accuracy claim");
    // 14-16: the native vocal-tract engine renders audio without a device.
    const json state = vocal(window, "status");
    const json loaded = vocal(window, "keyframes/load");
    report["vocal_startup"] = {{"state", state}, {"savedFrames", loaded.value("frames", json::array()).size()}};
    const json presets = vocal(window, "meta").value("presets", json::object());
    json frames = json::array();
    for (const char* name : {"a", "i"}) {
        if (!presets.contains(name)) fail(std::string("No vocal-tract preset ") + name);
        const json& preset = presets[name];
        // A preset either holds its parameters under params or is itself the parameter set; both
        // forms are accepted.
        frames.push_back({{"params", preset.contains("params") ? preset["params"] : preset}, {"preset", name}, {"duration", 0.1}, {"f0", 150.0}});
    }
    const json prepared = vocal(window, "animation/prepare", {{"frames", frames}});
    // The audio request refers to the prepared animation by its id, so prepare has to come first;
    // a reply without an id throws here.
    const json audio = vocal(window, "animation/audio", {{"id", prepared.at("id")}});
    const QByteArray samples = QByteArray::fromBase64(QByteArray::fromStdString(audio.value("base64", "")));
    // Both numbers must agree: 9,600 samples of 4 bytes are 38,400 bytes. A decoded length that
    // differs shows a damaged or cut transfer even when the stated count is right.
    if (audio.value("samples", 0) != 9600 || samples.size() != 38400)
        fail("Vocal-tract audio of " + std::to_string(audio.value("samples", 0)) + " samples, " + std::to_string(samples.size()) + " bytes");
    // Written as bare samples without a header, so a reader has to know the format.
    std::ofstream(folder / "vocal-a-i.f32", std::ios::binary).write(samples.constData(), samples.size());
    report["checks"].push_back("Frozen native vocal-tract model generated 9,600 audio samples and animation frames without a playback device");
    // 17: what was saved.
    json exports = json::array();
    // Runs last so that it covers the picture, the session file and the audio samples alike.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) exports.push_back({{"name", entry.path().filename().string()}, {"bytes", fs::file_size(entry.path())}});
    report["client_exports"] = exports;
}

}  // namespace

void verify_compact_pages(Workbench& window, const fs::path& output, json& report) {
    const fs::path folder = output / "client-exports";
    if (fs::exists(folder)) fail("Output folder already exists: " + folder.string());
    fs::create_directories(folder);
    // The list may already hold entries from the caller, so it is created only when missing and
    // otherwise added to.
    if (!report.contains("checks")) report["checks"] = json::array();
    PageDriver driver(window, folder, {.script_ms = 6000, .empty_result_allowed = false, .wait_ms = 40000, .tail_chars = 4000});
    // The program's save dialog, replaced for the whole sub-check: saves are
    // named by their order and the name the page proposed.
    const auto kept = window.save_dialog;
    // The counter is shared because the callback is stored in a function object that may be
    // copied; a plain captured copy could start again at 0 and reuse a name.
    auto count = std::make_shared<int>(0);
    window.save_dialog = [folder, count](const QString& proposed) -> QString {
        // Only the file name of the proposal is used, so each save lands in the check's folder
        // whatever directory was proposed. A first proposal of x/chart.png becomes 0-chart.png,
        // and the number keeps equal names apart.
        const QString name = QFileInfo(proposed).fileName();
        return QString::fromStdString((folder / (std::to_string((*count)++) + "-" + name.toStdString())).string());
    };
    try {
        compact_steps(window, driver, folder, report);
    } catch (...) {
        // The window outlives this check, so its own dialog is put back on failure as on success
        // before the exception goes on.
        window.save_dialog = kept;
        throw;
    }
    window.save_dialog = kept;
}

}  // namespace zav_desktop
