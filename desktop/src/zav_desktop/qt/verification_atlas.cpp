#include "zav_desktop/qt/verification_atlas.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMetaEnum>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QXmlStreamReader>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <set>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/stack_log.h"
#include "zav_desktop/verification_labels.h"
#include "zav_desktop/verification_window.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace zav_desktop::atlas {

namespace {

constexpr char SVG_NAMESPACE[] = "http://www.w3.org/2000/svg";
constexpr char ATLAS_LABEL[] = "m19.module";

[[noreturn]] void fail(const std::string& text) { throw AtlasFailure(text); }

std::string utf8(const QString& text) { return text.toStdString(); }

json parse_answer(const QVariant& answer) {
    if (!answer.isValid() || answer.isNull()) return json();
    const json value = json::parse(answer.toString().toStdString(), nullptr, false);
    return value.is_discarded() ? json() : value;
}

// The marking script run after every successful load: the page's title,
// a click log of the last 40 clicks on controls, and the automation badge.
const QString MARK_SCRIPT = QStringLiteral(R"JS((() => {
  document.title = %1;
  if (!window.__zavClickLogInstalled) {
    window.__zavClickLogInstalled = true;
    window.__zavClickLog = [];
    document.addEventListener('click', (event) => {
      const target = event.target instanceof Element ? event.target.closest('button, label, input, select') : null;
      if (!target) return;
      const text = (target.textContent || '').trim() || target.getAttribute('aria-label') || '';
      window.__zavClickLog.push({ time: Date.now(), trusted: event.isTrusted, tag: target.tagName, text: text.slice(0, 80) });
      if (window.__zavClickLog.length > 40) window.__zavClickLog.splice(0, window.__zavClickLog.length - 40);
    }, true);
  }
  if (document.body && !document.getElementById('zav-automation-badge')) {
    const badge = document.createElement('div');
    badge.id = 'zav-automation-badge';
    badge.textContent = %2;
    Object.assign(badge.style, { position: 'fixed', right: '10px', bottom: '4px', zIndex: '2147483647',
      background: '#9b3a18', color: '#ffffff', padding: '4px 10px', borderRadius: '4px',
      font: '13px sans-serif', pointerEvents: 'none' });
    document.body.appendChild(badge);
  }
  return true;
})())JS");

std::string sha256_of(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) fail("Cannot read " + path.string());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) fail("Cannot read " + path.string());
    return hash.result().toHex().toStdString();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// report.json: indented by 2, non-ASCII as it is, no final newline, written
// through a temporary sibling.
void write_report(const fs::path& folder, const ordered_json& report) {
    const fs::path target = folder / "report.json";
    const fs::path temporary = folder / "report.json.partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << report.dump(2, ' ', false, ordered_json::error_handler_t::replace);
        out.flush();
        if (!out) fail("Cannot write " + target.string());
    }
    fs::rename(temporary, target);
}

}  // namespace

// ---- phase log -------------------------------------------------------------

std::string local_time(bool milliseconds) {
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    const QString zone = QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return utf8(now.toString(milliseconds ? "yyyy-MM-ddTHH:mm:ss.zzz" : "yyyy-MM-ddTHH:mm:ss") + zone);
}

PhaseLog::PhaseLog(fs::path file) : file_(std::move(file)) {}

void PhaseLog::write(const std::string& stage, const ordered_json& fields) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    ordered_json line;
    line["time"] = std::chrono::duration<double>(since).count();
    line["localTime"] = local_time(true);
    line["pid"] = static_cast<long long>(::getpid());
    line["stage"] = stage;
    for (const auto& [key, value] : fields.items()) line[key] = value;
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
    out.flush();
}

// ---- driving operations ----------------------------------------------------

AtlasDriver::AtlasDriver(Workbench& window, fs::path run, fs::path scratch, PhaseLog& phases, Limits limits)
    : window_(window), run_(std::move(run)), scratch_(std::move(scratch)), phases_(phases), limits_(limits) {
    // Every save of the run lands in the scratch folder, numbered over the run.
    auto captures = captures_;
    const fs::path folder = scratch_;
    window_.save_dialog = [captures, folder](const QString& suggested) -> QString {
        const std::string name = QFileInfo(suggested).fileName().toStdString();
        const fs::path path = folder / (std::to_string(captures->size() + 1) + "-" + name);
        captures->push_back(path);
        return QString::fromStdString(path.string());
    };
    dialog_replaced_ = true;
    PhaseLog* log = &phases_;
    QObject::connect(window_.profile(), &QWebEngineProfile::downloadRequested, window_.profile(),
                     [log](QWebEngineDownloadRequest* download) {
                         const std::string name = download->suggestedFileName().toStdString();
                         log->write("download-requested", {{"name", name}});
                         QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, download,
                                          [log, download, name](QWebEngineDownloadRequest::DownloadState state) {
                                              const QMetaEnum names = QMetaEnum::fromType<QWebEngineDownloadRequest::DownloadState>();
                                              log->write("download-state",
                                                         {{"name", name},
                                                          {"state", std::string(names.valueToKey(state))},
                                                          {"reason", download->interruptReasonString().toStdString()}});
                                          });
                     });
}

AtlasDriver::~AtlasDriver() { restore_dialog(); }

void AtlasDriver::restore_dialog() {
    if (dialog_replaced_) window_.save_dialog = nullptr;
    dialog_replaced_ = false;
}

void AtlasDriver::pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::AllEvents);
}

QVariant AtlasDriver::js(const QString& script) {
    phases_.write("javascript-start", {{"code", utf8(script.left(LOGGED_CODE_CHARS))}});
    QElapsedTimer clock;
    clock.start();
    auto answered = std::make_shared<bool>(false);
    auto result = std::make_shared<QVariant>();
    QEventLoop loop;
    QPointer<QEventLoop> guard(&loop);
    window_.page()->runJavaScript(script, [answered, result, guard](const QVariant& value) {
        *answered = true;
        *result = value;
        if (guard) guard->quit();
    });
    if (!*answered) {
        QTimer::singleShot(limits_.script_ms, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::AllEvents);
    }
    phases_.write("javascript-end", {{"elapsed", clock.elapsed() / 1000.0}, {"returned", *answered}});
    if (!*answered) fail(std::string(JS_TIMEOUT));
    return *result;
}

QString AtlasDriver::page_text(int last_chars) {
    const QVariant text = js("document.body ? document.body.innerText : ''");
    return text.toString().right(last_chars);
}

void AtlasDriver::until(const QString& script, std::optional<int> limit_ms) {
    const int limit = limit_ms.value_or(limits_.wait_ms);
    const QString truthy = "(() => { try { return Boolean(" + script + "); } catch (e) { return false; } })()";
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (js(truthy).toBool()) return;
        if (clock.elapsed() >= limit) {
            QString tail;
            try {
                tail = page_text(TAIL_CHARS);
            } catch (const AtlasFailure&) {
                // A page too busy to answer shows no text.
            }
            fail("Condition not met within " + utf8(QString::number(limit / 1000.0)) + " s: " + utf8(script) +
                 "\nPage text: " + utf8(tail));
        }
        pause(POLL_MS);
    }
}

json AtlasDriver::click(const QString& label) {
    const QString script =
        "(() => { const label = " + literal(label) + ";"
        " const tabs = ['语音', '词汇', '语法'].includes(label);"
        " const pool = [...document.querySelectorAll(tabs ? '.volume-tabs button' : 'button')];"
        " const b = pool.find((e) => e.offsetParent !== null && !e.disabled &&"
        "   (e.textContent.trim() === label || (e.getAttribute('aria-label') || '') === label));"
        " if (!b) return null; b.click();"
        " return JSON.stringify({ label: b.textContent.trim(), className: String(b.className || '') }); })()";
    const json actual = parse_answer(js(script));
    if (!actual.is_object()) fail("No displayed, enabled button " + utf8(label));
    phases_.write("clicked-control", {{"requested", utf8(label)}, {"actual", actual}});
    pause(SETTLE_MS);
    return actual;
}

void AtlasDriver::fill(const QString& selector, const QString& value, const QString& event) {
    const QString script = "(() => { const e = document.querySelector(" + literal(selector) + "); if (!e) return false;"
                           " e.value = " + literal(value) + "; e.dispatchEvent(new Event(" + literal(event) +
                           ", { bubbles: true })); return true; })()";
    if (!js(script).toBool()) fail("No element " + utf8(selector));
    pause(SETTLE_MS);
}

fs::path AtlasDriver::shot(const QString& name) {
    phases_.write("screenshot-start", {{"name", utf8(name)}});
    pause(SHOT_SETTLE_MS);
    const fs::path path = run_ / (utf8(name) + ".png");
    const QPixmap picture = window_.grab();
    if (picture.isNull() || !picture.save(QString::fromStdString(path.string()), "PNG")) fail("Screenshot failed: " + path.string());
    phases_.write("screenshot-end", {{"name", utf8(name)}});
    return path;
}

fs::path AtlasDriver::export_file(const QString& label, const std::string& suffix) {
    const std::size_t before = captures_->size();
    click(label);
    if (label == "SVG" || label == "PNG") {
        js("(() => { const box = document.querySelector('.export-options>label input');"
           " if (box) { box.checked = true; box.dispatchEvent(new Event('change', { bubbles: true })); }"
           " const names = [...document.querySelectorAll('.geography-toolbar label')].find((l) => l.textContent.trim() === '地名');"
           " const ticked = names && names.querySelector('input[type=checkbox]') && names.querySelector('input[type=checkbox]').checked;"
           " const exported = document.querySelector('[aria-label=导出地名]');"
           " if (ticked && exported) { exported.value = 'all'; exported.dispatchEvent(new Event('change', { bubbles: true })); }"
           " return true; })()");
        click("导出图片");
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limits_.download_ms) {
        if (captures_->size() > before) {
            const fs::path path = captures_->back();
            std::error_code error;
            if (fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error) {
                pause(DOWNLOAD_SETTLE_MS);
                if (!path.string().ends_with(suffix))
                    fail("Download " + path.filename().string() + " of " + utf8(label) + " is not a " + suffix + " file");
                return path;
            }
        }
        pause(POLL_MS);
    }
    const json diagnostic = parse_answer(js(
        "JSON.stringify({ visibility: document.visibilityState, fonts: document.fonts ? document.fonts.status : null,"
        " atlasError: (document.querySelector('.atlas-error') || {}).textContent || null,"
        " text: (document.body ? document.body.innerText : '').slice(0, " + QString::number(DIAGNOSTIC_TEXT_CHARS) + "),"
        " canvases: [...document.querySelectorAll('canvas')].map((c) => [c.width, c.height]) })"));
    phases_.write("export-failed",
                  {{"minimized", window_.isMinimized()}, {"active", window_.isActiveWindow()}, {"diagnostic", diagnostic}});
    fail(std::string(DOWNLOAD_MISSING) + utf8(label) + " / " + utf8(page_text(EXPORT_TAIL_CHARS)));
}

void AtlasDriver::import_file(const QString& selector, const QString& name, const QString& text) {
    const QString script = "(() => { const input = document.querySelector(" + literal(selector) + "); if (!input) return false;"
                           " const files = new DataTransfer(); files.items.add(new File([" + literal(text) + "], " +
                           literal(name) + ", { type: 'text/plain' })); input.files = files.files;"
                           " input.dispatchEvent(new Event('change', { bubbles: true })); return true; })()";
    if (!js(script).toBool()) fail("No file input " + utf8(selector));
    pause(IMPORT_SETTLE_MS);
}

void AtlasDriver::choose_feature(const std::string& id) {
    static const std::map<char, QString> tabs{{'P', "语音"}, {'L', "词汇"}, {'S', "语法"}};
    const auto tab = id.empty() ? tabs.end() : tabs.find(id.back());
    if (tab == tabs.end()) fail("Feature id " + id + " names no volume");
    const QString search = "[aria-label=\"检索语言特征\"]";
    fill(search, "");
    click(tab->second);
    fill(search, QString::fromStdString(id));
    until("document.querySelectorAll('.feature-list button').length === 1");
    if (!js("(() => { const b = document.querySelector('.feature-list button'); if (!b) return false; b.click(); return true; })()")
             .toBool()) {
        fail("Feature " + id + " is not in the feature list");
    }
    pause(SETTLE_MS);
}

json AtlasDriver::check_buttons() {
    const json read = parse_answer(js(
        "JSON.stringify([...document.querySelectorAll('.language-atlas button, .language-atlas .file-button')]"
        ".filter((b) => b.offsetParent !== null && b.textContent.trim() !== '' && !b.closest('.ol-control'))"
        ".map((b) => { const s = getComputedStyle(b); return { label: b.textContent.trim().slice(0, 50),"
        " size: s.fontSize, weight: s.fontWeight, source: b.classList.contains('map-sources-toggle') }; }))"));
    const json maps = parse_answer(js("JSON.stringify(document.querySelectorAll('.geo-map').length)"));
    if (!read.is_array()) fail("The atlas buttons could not be read");
    json tools = json::array();
    json sources = json::array();
    for (const json& b : read) (b.value("source", false) ? sources : tools).push_back(b);
    if (tools.empty()) fail("No tool button in the atlas");
    for (const json& b : tools) {
        if (b["size"] != tools[0]["size"] || b["weight"] != tools[0]["weight"])
            fail("Tool buttons differ in type: " + tools[0].dump() + " / " + b.dump());
    }
    if (sources.empty() || !maps.is_number_integer() || sources.size() != maps.get<std::size_t>())
        fail("Map-source toggles " + std::to_string(sources.size()) + " for " + maps.dump() + " maps");
    for (const json& b : sources) {
        if (b["size"] != "11px" || b["weight"] != "400") fail("Map-source toggle type: " + b.dump());
    }
    return {{"tools", tools}, {"sources", sources}};
}

void AtlasDriver::native_click(const QString& label) {
    const json centre = parse_answer(js(
        "(() => { const b = [...document.querySelectorAll('button')].find((e) => e.offsetParent !== null &&"
        " e.textContent.trim() === " + literal(label) + "); if (!b) return null;"
        " const r = b.getBoundingClientRect(); return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); })()"));
    if (!centre.is_array() || centre.size() != 2) fail("No displayed button " + utf8(label));
    QWidget* target = window_.view()->focusProxy() ? window_.view()->focusProxy() : window_.view();
    const QPointF at(std::nearbyint(centre[0].get<double>()), std::nearbyint(centre[1].get<double>()));
    const QPointF global = target->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    pause(NATIVE_CLICK_SETTLE_MS);
}

void AtlasDriver::source_key(int index, int key, bool link) {
    window_.view()->setFocus();
    const QString toggle = "document.querySelectorAll('.map-sources-toggle')[" + QString::number(index) + "]";
    const QString focus = link ? "(() => { const t = " + toggle + "; const p = t && document.getElementById(t.getAttribute('aria-controls'));"
                                 " const a = p && p.querySelector('a'); if (!a) return false; a.focus(); return true; })()"
                               : "(() => { const t = " + toggle + "; if (!t) return false; t.focus(); return true; })()";
    if (!js(focus).toBool()) fail("No map-source " + std::string(link ? "link" : "toggle") + " " + std::to_string(index));
    QWidget* target = window_.view()->focusProxy() ? window_.view()->focusProxy() : window_.view();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    pause(KEY_SETTLE_MS);
}

void AtlasDriver::reload(int pause_ms) {
    pause(pause_ms);
    js("window.__zavReloadMark = true; setTimeout(() => location.reload(), 0); true");
    until("window.__zavReloadMark !== true && document.querySelector('.nav-item') !== null");
}

void AtlasDriver::theme(const QString& name) { js("document.documentElement.dataset.theme = " + literal(name) + "; true"); }

json AtlasDriver::click_log() {
    const json log = parse_answer(js("JSON.stringify(window.__zavClickLog || [])"));
    return log.is_array() ? log : json::array();
}

// ---- exported files --------------------------------------------------------

SvgTexts svg_texts(const fs::path& file) {
    QFile input(QString::fromStdString(file.string()));
    if (!input.open(QIODevice::ReadOnly)) fail("Cannot read " + file.string());
    QXmlStreamReader reader(&input);
    SvgTexts texts;
    // The open text element: its full text, its direct text, and whether a
    // child element has begun (direct text stops there); depth inside it.
    bool open = false;
    bool child = false;
    int depth = 0;
    QString full;
    QString direct;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            if (open) {
                child = true;
                ++depth;
            } else if (reader.namespaceUri() == QLatin1String(SVG_NAMESPACE) && reader.name() == QLatin1String("text")) {
                open = true;
                child = false;
                depth = 0;
                full.clear();
                direct.clear();
            }
        } else if (reader.isCharacters() && open) {
            full += reader.text();
            if (!child) direct += reader.text();
        } else if (reader.isEndElement() && open) {
            if (depth > 0) {
                --depth;
            } else {
                texts.full.push_back(utf8(full));
                texts.direct.push_back(utf8(direct));
                open = false;
            }
        }
    }
    if (reader.hasError()) fail("Exported SVG is not XML: " + utf8(reader.errorString()));
    return texts;
}

// ---- the workflow ----------------------------------------------------------

namespace {

struct Run {
    AtlasDriver& driver;
    ordered_json& report;
    const AtlasInputs& inputs;
    std::optional<AtlasData> data;
};

void require(AtlasDriver& driver, const QString& condition, const std::string& what) {
    const QString truthy = "(() => { try { return Boolean(" + condition + "); } catch (e) { return false; } })()";
    if (!driver.js(truthy).toBool()) fail(what + ": " + utf8(condition));
}

const QString NO_BOXES = "(s) => { const e = document.querySelector(s); return !e || e.getClientRects().length === 0; }";
const QString HEIGHT = "(s) => { const e = document.querySelector(s); return e ? e.getBoundingClientRect().height : 0; }";

void first_mode_tab_selected(AtlasDriver& driver) {
    const json tab = parse_answer(driver.js(
        "(() => { const t = document.querySelector('.mode-tabs button'); return t ?"
        " JSON.stringify({ text: t.textContent.trim(), selected: t.getAttribute('aria-selected') }) : null; })()"));
    if (!tab.is_object() || tab["text"] != "方言分布" || tab["selected"] != "true")
        fail("The first mode tab is not a selected 方言分布: " + tab.dump());
}

void common_start(Run& run) {
    AtlasDriver& d = run.driver;
    d.until("(document.querySelector('.host-badge') || {}).textContent?.trim() === " + literal(q(HOST_BADGE_TEXT)));
    d.click("语言地图");
    d.until("(document.querySelector('.atlas-catalog') || {}).textContent?.includes('3666') &&"
            " document.querySelector('.ol-layer canvas') !== null");
    first_mode_tab_selected(d);
}

// The broad-classification comparison: legend, table export and SVG export
// of one feature against the values computed from the data.
void check_broad_exports(Run& run, const std::string& id, const std::optional<std::set<std::string>>& sites = std::nullopt,
                         const std::map<std::string, std::string>& overrides = {}) {
    AtlasDriver& d = run.driver;
    const Feature& feature = run.data->feature(id);
    const BroadExpectation expected = expect_broad(*run.data, feature, sites, overrides);
    const json read = parse_answer(d.js(
        "JSON.stringify([...document.querySelectorAll('.legend button')].map((b) => ({"
        " label: ((b.querySelector('.legend-word') || {}).textContent || '').trim(), title: b.getAttribute('title') || '',"
        " count: Number(((b.querySelector('.legend-count') || {}).textContent || '').replace(/\\D/g, '')) })))"));
    if (!read.is_array()) fail("The legend of " + id + " could not be read");
    std::vector<LegendEntry> legend;
    for (const json& e : read) legend.push_back({e.value("label", ""), e.value("title", ""), e.value("count", 0LL)});
    check_broad_legend(expected, legend);
    require(d, "document.querySelector('.table-scroll .category-code,.atlas-details>p .category-code') === null",
            "The broad table or details show a category code");
    const fs::path table = d.export_file("导出表格", ".csv");
    check_broad_table(expected, feature, read_csv(read_text(table)));
    const fs::path svg = d.export_file("SVG", ".svg");
    const QString pending = d.js("(document.querySelector('.pending-records') || {}).textContent || ''").toString();
    check_broad_svg(expected, feature, svg_texts(svg), utf8(pending));
    run.report["broadChecks"].push_back(
        {{"feature", id}, {"sites", expected.rows.size()}, {"legend", read}, {"csvRawCellsAndMeanings", true}, {"svgLegendMatches", true}});
}

void help_manual_home(Run& run) {
    AtlasDriver& d = run.driver;
    d.shot("default-county-classification");
    d.click("使用方法");
    d.until("document.querySelector('dialog .help-text') !== null");
    d.click("打开完整使用说明");
    d.until("(document.querySelector('.manual-document') || {dataset: {}}).dataset.manualChapter === 'm19' && (" + HEIGHT +
            ")('.manual-reader') > 200");
    require(d, "document.querySelector('#main-content').classList.contains('pane-manual')", "The manual is not the main pane");
    require(d, "(" + NO_BOXES + ")('.language-atlas')", "The atlas stays laid out under the manual");
    require(d, "document.querySelector('.manual-load-error') === null", "The manual failed to load");
    require(d,
            "(() => { const s = document.querySelector('.manual-reading-scroll').getBoundingClientRect();"
            " const e = document.elementFromPoint(s.left + s.width / 2, s.top + Math.min(120, s.height / 2));"
            " return e !== null && e.closest('.manual-reader') !== null; })()",
            "Something covers the manual reader");
    const int images = d.js("document.querySelectorAll('.manual-document .manual-media-image').length").toInt();
    run.report["manualImageCount"] = images;
    for (int k = 0; k < images; ++k) {
        const QString media = "document.querySelectorAll('.manual-document .manual-media-image')[" + QString::number(k) + "]";
        const QString image = "((e) => e.tagName === 'IMG' ? e : e.querySelector('img'))(" + media + ")";
        d.js(media + ".scrollIntoView({ block: 'center' }); true");
        d.until(image + ".complete && " + image + ".naturalWidth > 0 && " + image + ".naturalHeight > 0");
        d.js("window.__zavDecoded = 'pending'; " + image +
             ".decode().then(() => { window.__zavDecoded = 'done'; }, () => { window.__zavDecoded = 'failed'; }); true");
        d.until("window.__zavDecoded !== 'pending'");
        require(d, "window.__zavDecoded === 'done'", "A manual image does not decode");
        require(d, "(" + media + ".parentElement || " + media + ").querySelector('.manual-media-error') === null",
                "A manual image shows a media error");
    }
    if (images > 0) {
        run.report["checks"].push_back({{"workflow", "actual M19 manual image decode in current resource format"}, {"images", images}});
    }
    d.js("(document.querySelector('.manual-reading-scroll') || {}).scrollTop = 0; true");
    d.shot("manual-visible-map-hidden");
    d.click("返回 语言地图");
    d.until("(" + HEIGHT + ")('.language-atlas') > 200 && (" + NO_BOXES + ")('.manual-reader')");
    d.click("首页");
    d.until("(" + HEIGHT + ")('.home-page') > 100");
    require(d,
            "document.querySelector('#main-content').classList.contains('pane-home') && (" + NO_BOXES +
                ")('.language-atlas') && (" + NO_BOXES + ")('.manual-reader')",
            "The home page shares the screen");
    d.shot("home-visible-map-hidden");
    d.click("语言地图");
    d.until("(" + HEIGHT + ")('.language-atlas') > 200 && document.querySelector('.ol-layer canvas') !== null");
    require(d, "(document.querySelector('.atlas-catalog') || {}).textContent?.includes('3666')", "The catalogue lost its rows");
    first_mode_tab_selected(d);
    d.shot("map-visible-after-home");
    run.report["checks"].push_back(
        "M19 help opens actual m19 manual chapter without map overlay; return-to-tool, home and return preserve map visibility and state");
}

void data_folder(Run& run) {
    const ShellLaunch& shell = run.inputs.shell;
    std::optional<fs::path> folder = run.inputs.data;
    if (!folder) folder = geolinguistics_directory(shell.frontend, shell.executable, shell.packaged);
    if (!folder) fail(std::string(DATA_MISSING));
    AtlasData data = read_atlas_data(*folder);
    if (shell.packaged) check_packaged_data(*folder, data);
    run.data = std::move(data);
}

void phenomena_broad(Run& run) {
    AtlasDriver& d = run.driver;
    d.click("语言现象");
    d.until("document.querySelector('[aria-label=分类层级]') !== null && document.querySelector('.ol-layer canvas') !== null");
    require(d, "document.querySelector('[aria-label=分类层级]').value === 'broad' &&"
               " document.querySelector('[aria-label=语言现象范围]').value === 'reviewed'",
            "The phenomena do not open broad and reviewed");
    const auto readable = readable_features(*run.data);
    if (readable.size() <= 10) fail("Only " + std::to_string(readable.size()) + " features have groups");
    require(d, "document.querySelector('[aria-label=语言现象范围]').textContent.includes(" +
                   literal(QString::fromStdString("有大类释义 · " + std::to_string(readable.size()) + " 项")) + ")",
            "The scope control does not count the readable features");
    require(d, "document.querySelectorAll('.atlas-toolbar input[type=file][accept=\".json\"]').length === 1 &&"
               " document.querySelector('[aria-label=选择语言地图资料夹]').hasAttribute('webkitdirectory')",
            "The project input or the data-folder picker is not as expected");
    const auto per_volume = readable_per_volume(*run.data);
    for (const auto& [tab, volume] : {std::pair{"语音", "P"}, std::pair{"词汇", "L"}, std::pair{"语法", "S"}}) {
        d.click(tab);
        const auto n = per_volume.contains(volume) ? per_volume.at(volume) : 0;
        d.until("document.querySelectorAll('.feature-list button').length === " + QString::number(n));
    }
    d.click("语音");
    d.shot("broad-default-reviewed");
    d.fill("[aria-label=语言现象范围]", "all", "change");
    d.choose_feature("F120_P");
    const Feature& f120 = run.data->feature("F120_P");
    const std::vector<std::pair<std::string, std::string>> groups{
        {"A", "有[-m]"}, {"B", "只有[-n -ŋ]"}, {"C", "有[-n -ŋ ã/-0]"}, {"D", "只有[-n]或[-ŋ]"}, {"E", "有[-n ã/-0]或[-ŋ ã/-0]"}, {"F", "无鼻尾"}};
    std::vector<std::pair<std::string, std::string>> seen;
    for (const Group& g : f120.groups) seen.emplace_back(g.id, g.label);
    if (seen != groups) fail("The groups of F120_P are " + json(seen).dump() + ", not " + json(groups).dump());
    check_group_review(f120, 57, std::nullopt);
    d.until("document.querySelectorAll('.legend button').length === 6");
    require(d, "document.querySelector('.category-coverage').textContent.includes('已对应 6 个大类') &&"
               " document.querySelector('.atlas-details details').textContent.includes('57 / 57')",
            "F120_P's coverage is not six groups and 57 of 57 codes");
    check_broad_exports(run, "F120_P");
    d.shot("broad-f120-six-groups");
    d.fill("[aria-label=分类层级]", "fine", "change");
    d.until("document.querySelector('[aria-label=分类层级]').value === 'fine' && document.querySelectorAll('.legend button').length > 6");
    require(d, "document.querySelector('.category-coverage').textContent.includes('6 / 57') &&"
               " document.querySelector('.legend').textContent.includes('咸[m/n]')",
            "The fine level of F120_P is not as expected");
    d.fill("[aria-label=分类层级]", "broad", "change");
    d.until("document.querySelectorAll('.legend button').length === 6");
}

void full_workflow(Run& run) {
    help_manual_home(run);
    data_folder(run);
    phenomena_broad(run);
    fail(std::string(WORKFLOW_UNBUILT));
}

}  // namespace

void run_atlas(const AtlasInputs& inputs) {
    TestApplication application(std::string(APPLICATION_ARGUMENT), q(APPLICATION_NAME));
    // Whether the front end carries the atlas page: the label table of the
    // shipped front end says so; a front end named explicitly is driven as it is.
    const auto label = verification_labels::find(ATLAS_LABEL);
    const bool absent = !inputs.explicit_frontend && (!label || !label->present);

    auto window = std::make_unique<Workbench>(inputs.shell);
    window->setWindowTitle(q(WINDOW_TITLE));
    Workbench* raw = window.get();
    QObject::connect(window->page(), &QWebEnginePage::loadFinished, window.get(), [raw](bool ok) {
        if (ok) raw->page()->runJavaScript(MARK_SCRIPT.arg(literal(q(PAGE_TITLE)), literal(q(BADGE_TEXT))));
    });
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    window->show();

    ordered_json report;
    report["success"] = false;
    report["checks"] = json::array();
    std::string scope = std::string(SCOPE_HEAD) + std::string(inputs.shell.packaged ? SCOPE_PACKAGED : SCOPE_SOURCE);
    if (absent) scope += "; " + std::string(PAGE_ABSENT);
    report["scope"] = scope;
    report["inputs"] = {{"frontend", inputs.shell.frontend.string()},
                        {"frontendIndexSha256", sha256_of(inputs.shell.frontend / "index.html")}};
    if (inputs.data) {
        report["inputs"]["dataDirectory"] = inputs.data->string();
        report["inputs"]["dataManifestSha256"] = sha256_of(*inputs.data / "data-manifest.json");
    }
    StackLog stacks(inputs.run / "thread-stacks.log");
    PhaseLog phases(inputs.run / "phases.jsonl");
    phases.write("owned-window-created", {{"title", utf8(window->windowTitle())}, {"visible", window->isVisible()}});
    report["ownedWindow"] = {{"pid", static_cast<long long>(::getpid())}, {"title", utf8(window->windowTitle())}, {"createdAt", local_time(false)}};
    AtlasDriver driver(*window, inputs.run, inputs.scratch, phases, inputs.limits);

    std::exception_ptr failure;
    Run run{driver, report, inputs, std::nullopt};
    try {
        if (absent) fail(std::string(PAGE_ABSENT));
        common_start(run);
        full_workflow(run);
        report["success"] = true;
    } catch (...) {
        failure = std::current_exception();
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            report["error"] = error.what();
        } catch (...) {
            report["error"] = "unknown failure";
        }
        try {
            report["recentClicks"] = driver.click_log();
        } catch (...) {
        }
        try {
            driver.shot("failure");
        } catch (...) {
        }
    }
    write_report(inputs.run, report);
    stacks.stop();
    driver.restore_dialog();
    phases.write("owned-window-close-start", {{"reason", std::string(CLOSE_REASON)}, {"success", report["success"]}});
    window->set_closing();
    window->close();
    phases.write("owned-window-close-returned");
    driver.pause(1000);
    window->release_web();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    driver.pause(300);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    driver.pause(700);
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::quit();
    phases.write("owned-window-cleanup-complete");
    if (failure) std::rethrow_exception(failure);
}

int verify_atlas_window(const VerifyWindowLaunch& launch) {
    try {
        AtlasInputs inputs;
        inputs.shell = launch.shell;
        inputs.run = launch.output;
        inputs.scratch = launch.options.value("scratch", std::string());
        if (inputs.scratch.empty()) throw std::logic_error("The atlas check's window needs its scratch folder");
        if (launch.options.contains("data")) inputs.data = launch.options["data"].get<std::string>();
        inputs.explicit_frontend = launch.options.contains("frontend");
        run_atlas(inputs);
        return 0;
    } catch (const std::exception& error) {
        *launch.failure = error.what();
        return 1;
    }
}

}  // namespace zav_desktop::atlas
