// The recording and IPA-chart sub-check and the compact client workflows,
// driven on the page as this front end has it. Controls are named by the
// verification label table; a control the front end lacks fails its step,
// naming the page, before the step waits for anything.
#include "zav_desktop/qt/verification_recording.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSize>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification_labels.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop {

namespace {

constexpr int M16_NATIVE_STEP_MS = 10;
constexpr int M16_MIN_FRAMES = 40'000;
constexpr int M16_READ_WINDOW = 1'000'000;
constexpr int M16_SECOND_TAKE_FRAMES = 4'000;
constexpr int M16_DENOISE_WAIT_MS = 90'000;
constexpr int M16_EXPORT_WAIT_MS = 60'000;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString literal(const QString& text) {
    return QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

verification_labels::Label row(std::string_view id) {
    const auto found = verification_labels::find(id);
    if (!found) throw std::logic_error("No verification label " + std::string(id));
    if (!found->present) fail(std::string(found->page) + " is not in this front end");
    return *found;
}

// A label's text with `values` put in; up to the first value left open.
QString filled(std::string_view id, const std::map<std::string, std::string>& values = {}) {
    std::string text(row(id).text);
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return q(text.substr(0, text.find('{')));
}

std::string sha256_hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

struct Wave {
    std::uint16_t format = 0;  // 3 IEEE float (also inside an extensible header)
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::string data;
};

// A RIFF WAVE's format and sample bytes, chunk by chunk.
Wave read_wave(const std::string& bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) fail("Not a RIFF WAVE file");
    Wave wave;
    bool format = false, data = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::size_t size = u32(bytes, at + 4);
        if (at + 8 + size > bytes.size()) fail("Truncated WAVE chunk " + id);
        if (id == "fmt " && size >= 16) {
            wave.format = u16(bytes, at + 8);
            wave.channels = u16(bytes, at + 10);
            wave.rate = u32(bytes, at + 12);
            wave.bits = u16(bytes, at + 22);
            if (wave.format == 0xFFFE && size >= 26) wave.format = u16(bytes, at + 32);
            format = true;
        } else if (id == "data") {
            wave.data = bytes.substr(at + 8, size);
            data = true;
        }
        at += 8 + size + (size & 1U);
    }
    if (!format || !data) fail("WAVE file without format or data");
    return wave;
}

// The sub-check's steps on the recording page and the window's recording module.
class RecordingCheck {
public:
    RecordingCheck(Workbench& window, const fs::path& folder, json& report)
        : window_(window),
          report_(report),
          driver_(window, folder,
                  {.script_ms = 5000, .empty_result_allowed = false, .wait_ms = 30000, .tail_chars = 5000,
                   .native_wait_ms = 15000, .native_step_ms = M16_NATIVE_STEP_MS}) {}

    PageDriver& driver() { return driver_; }

    // One request of the recording module's check seam; its value.
    json seam(const json& request) {
        const json reply = json::parse(window_.services().recording_check(request.dump()), nullptr, false);
        if (!reply.is_object() || reply.value("ok", false) != true)
            fail("Recording check request " + request.value("op", "") + " failed: " + reply.dump());
        return reply.value("value", json());
    }
    // One recording request as the page would send it; its value.
    json service(const json& request) {
        const json reply = json::parse(window_.services().run_recording(request.dump()), nullptr, false);
        if (!reply.is_object() || reply.value("ok", false) != true)
            fail("Recording request " + request.value("op", "") + " failed: " + reply.dump());
        return reply.value("value", json());
    }
    json state() { return seam({{"op", "state"}}); }
    json project() { return service({{"op", "project"}}); }

    void pass(const std::string& sentence) { report_["m16_m17_checks"].push_back(sentence); }

    // Clicks a labelled button of the page. A control this front end always
    // shows (no button to press) must be there and visible.
    void click(std::string_view id) {
        const auto label = row(id);
        if (label.text.empty()) {
            driver_.until("(() => { const e = document.querySelector(" + literal(q(label.element)) +
                          "); return e !== null && e.offsetParent !== null; })()");
            return;
        }
        driver_.click(q(label.text), ".recording-page");
    }
    // The controls of `.recording-page` labels whose text begins with the label
    // (or whose aria-label does), as a script expression.
    QString fields(const QString& label) {
        return "(() => { const want = " + literal(label) + "; const root = document.querySelector('.recording-page');"
               " if (!root) return [];"
               " const held = [...root.querySelectorAll('label')].filter((l) => l.textContent.trim().startsWith(want))"
               "   .map((l) => l.querySelector('input, select, textarea')).filter(Boolean);"
               " return held.length ? held : [...root.querySelectorAll('[aria-label]')]"
               "   .filter((e) => e.getAttribute('aria-label').startsWith(want)); })()";
    }
    void fill(std::string_view id, const QString& value, const QString& event = "change") {
        const QString list = fields(filled(id));
        driver_.until(list + ".length > 0");
        driver_.js("(() => { const f = " + list + "[0]; f.value = " + literal(value) +
                   "; f.dispatchEvent(new Event('input', {bubbles: true})); f.dispatchEvent(new Event(" + literal(event) +
                   ", {bubbles: true})); return true; })()");
        driver_.pause(80);
    }
    void status(std::string_view id, const std::map<std::string, std::string>& values = {}, std::optional<int> limit = {}) {
        driver_.until("(document.querySelector('.recording-page')?.innerText || '').includes(" + literal(filled(id, values)) + ")",
                      limit);
    }
    void native(const std::function<bool()>& condition, const QString& what, std::optional<int> limit = {}) {
        driver_.native_wait(condition, what, limit);
    }

    json samples(const json& fields) {
        json request = fields;
        request["op"] = "samples";
        request["take"] = 0;
        return seam(request);
    }
    json raw_hashes() { return seam({{"op", "raw_hashes"}, {"take", 0}}); }
    json head(const json& view, std::size_t take = 0) {
        const json& entry = view.at("takes").at(take);
        return entry.at("versions").at(entry.at("head").get<std::size_t>());
    }

private:
    Workbench& window_;
    json& report_;
    PageDriver driver_;
};

void recording_steps(RecordingCheck& check, const fs::path& exports, json& report, bool frozen) {
    PageDriver& driver = check.driver();
    // 1: the recording module in a 1500 x 1000 window.
    const auto module = row("recording.module");
    driver.nav(q(module.text), q(module.element));
    driver.until("document.querySelector('.recording-page') !== null");
    // 2: a new project (its folder chosen without a dialog).
    check.click("recording.button.01");
    check.status("recording.status.1");
    // 3: the device list shows the synthetic device.
    check.click("recording.button.02");
    check.click("recording.button.03");
    const json devices = check.service({{"op", "devices"}});
    if (!devices.is_array() || devices.empty() || !devices[0].contains("id")) fail("The recording service lists no device");
    const QString device = q(devices[0]["id"].get<std::string>());
    const QString device_field = check.fields(filled("recording.field.1"));
    driver.until(device_field + ".some((s) => [...(s.options || [])].some((o) => o.value === " + literal(device) + "))");
    // 4: chosen; every physical input defaults to a microphone.
    check.fill("recording.field.1", device);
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
    if (!capture["task"].is_null() && !capture["task"].empty()) fail("Free recording carries a task: " + capture["task"].dump());
    // 6: stopped and saved.
    check.click("recording.button.06");
    check.status("recording.status.2");
    if (!check.state()["capture"].is_null()) fail("A capture still runs after stop");
    json view = check.project();
    if (view["takes"].size() != 1) fail("Expected one take, found " + std::to_string(view["takes"].size()));
    const json& take = view["takes"][0];
    if (!take["task_snapshot"].is_null() && !take["task_snapshot"].empty()) fail("The take carries a task");
    if (take["config"].value("roles", json()) != json::array({"microphone", "microphone"})) fail("The take's roles are not two microphones");
    const int rate = take["config"].value("sample_rate", 0);
    // 7: the total and the kept samples.
    const std::int64_t total = check.head(view).value("frames", std::int64_t{0});
    if (total < M16_MIN_FRAMES || total >= M16_READ_WINDOW) fail("Take of " + std::to_string(total) + " frames is outside 40,000 to 999,999");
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
    const std::string base = (fs::path(own).parent_path() / "zav").string();
    std::string image = job["image"].is_string() ? job["image"].get<std::string>() : job.value("executable", std::string());
    // A child seen before its image replaced the parent's copy: look again.
    for (int i = 0; i < 50 && !frozen && image == own && job["pid"].is_number(); ++i) {
        driver.pause(M16_NATIVE_STEP_MS);
        const json again = check.state()["last_job"];
        if (!again["image"].is_string()) break;
        image = again["image"].get<std::string>();
    }
    if (!job["pid"].is_number() || job["pid"] == spawned["own_pid"]) fail("Denoise runs in no process of its own");
    if (job.value("start_method", "") != "spawn") fail("Denoise child not started as a fresh process");
    if (image != own && (frozen || image != base)) fail("Denoise child runs " + image + ", not " + own);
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
    if (denoised_head.value("kind", "") != "denoised" || denoised_head.value("frames", std::int64_t{0}) != total)
        fail("Head is not a denoised version of the total frames: " + denoised_head.dump());
    const json denoised = check.samples({{"compare", "kept"}});
    if (denoised.value("finite", false) != true) fail("Denoised samples are not all finite");
    if (denoised.value("equal", true) != false) fail("Denoised samples equal the kept ones");
    if (check.raw_hashes() != raw) fail("Raw SHA-256 changed after denoise");
    const json ended = check.state()["last_job"];
    report["m16_frozen_spawn"]["exitcode"] = ended["exitcode"];
    if (ended["exitcode"] != 0) fail("Denoise child exit code " + ended["exitcode"].dump());
    check.pass("M16 noise selection runs actual spawn child from the same executable, publishes a finite derived version and preserves raw");
    // 14: FLOAT WAV export.
    check.click("recording.button.11");
    check.click("recording.button.12");
    check.status("recording.status.6", {{"count", "1"}, {"total", "1"}}, M16_EXPORT_WAIT_MS);
    std::vector<fs::path> waves;
    for (const auto& entry : fs::recursive_directory_iterator(exports)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".partial")) fail("Partial export file left: " + entry.path().string());
        if (entry.is_regular_file() && entry.path().extension() == ".wav") waves.push_back(entry.path());
    }
    if (waves.size() != 1) fail("Expected one exported WAV, found " + std::to_string(waves.size()));
    const std::string bytes = read_bytes(waves[0]);
    const Wave wave = read_wave(bytes);
    const std::uint64_t frames = wave.channels ? wave.data.size() / (4U * wave.channels) : 0;
    const bool exact = sha256_hex(wave.data) == denoised.value("sha256", "");
    if (wave.format != 3 || wave.bits != 32) fail("Exported WAV is not 32-bit FLOAT");
    if (wave.channels != 2 || wave.rate != static_cast<std::uint32_t>(rate) || frames != static_cast<std::uint64_t>(total))
        fail("Exported WAV has " + std::to_string(frames) + " frames, " + std::to_string(wave.channels) + " channels at " +
             std::to_string(wave.rate) + " Hz");
    if (!exact) fail("Exported WAV samples differ from the denoised version");
    const json manifest = json::parse(read_bytes(waves[0].parent_path() / "manifest.json"), nullptr, false);
    const std::string wave_digest = sha256_hex(bytes);
    if (manifest.is_discarded() || manifest.value("items", json::array()).size() != 1 ||
        manifest["items"][0].value("status", "") != "exported" || manifest["items"][0].value("files", json::array()).empty() ||
        manifest["items"][0]["files"][0].value("sha256", "") != wave_digest)
        fail("Export manifest does not name the WAV with its SHA-256");
    if (!fs::is_regular_file(waves[0].parent_path() / "manifest.csv")) fail("manifest.csv missing beside the export");
    report["m16_export_readback"] = {{"file", waves[0].string()}, {"frames", frames},       {"channels", wave.channels},
                                     {"sample_rate", wave.rate},  {"subtype", "FLOAT"},     {"float32_exact", exact},
                                     {"raw_hashes", raw}};
    check.pass("M16 FLOAT WAV reopens with exact derived samples, original frame count, two channels and verified manifest hash");
    driver.js("(() => { const e = document.querySelector('#rec-job'); if (e) e.scrollIntoView({block: 'center'}); return true; })()");
    driver.pause(150);
    driver.shot("m16-export.png");
    // 15: a second take recording in the background.
    check.click("recording.button.13");
    check.native(
        [&] {
            const json again = check.state()["capture"];
            return again.is_object() && again.value("received", 0) >= M16_SECOND_TAKE_FRAMES;
        },
        "Second capture of 4,000 frames");
    // 16 on: the IPA chart module, recorded over.
    const auto chart = row("ipa.module");
    driver.nav(q(chart.text), q(chart.element));
    fail("The IPA chart steps are not in this build");
}

void write_keys(const fs::path& folder, const json& report) {
    json own = json::object();
    for (const auto& [key, value] : report.items())
        if (key.starts_with("m16_") || key.starts_with("m17_")) own[key] = value;
    std::ofstream out(folder / "report.json", std::ios::binary | std::ios::trunc);
    out << own.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

}  // namespace

void verify_m16_m17_frozen(Workbench& window, const fs::path& output, json& report, bool frozen) {
    if (QApplication::instance() == nullptr) fail("verify requires the caller-owned QApplication");
    const fs::path folder = output / "m16-m17";
    if (fs::exists(folder)) fail("Output folder already exists: " + folder.string());
    fs::create_directories(folder / "project");
    fs::create_directories(folder / "exports");
    report["m16_m17_checks"] = json::array();
    report["m17_layouts"] = json::array();
    report["m16_m17_success"] = false;
    report["m16_m17_scope"] = M16_M17_SCOPE;
    report["m16_m17_output"] = folder.string();
    RecordingCheck check(window, folder, report);
    // A service that is busy or holds a project is not the check's to take.
    check.seam({{"op", "lend"}, {"project", (folder / "project").string()}, {"exports", (folder / "exports").string()}});
    const QSize size = window.size();
    std::string failure;
    try {
        window.resize(1500, 1000);
        recording_steps(check, folder / "exports", report, frozen);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    bool closed = false;
    try {
        check.seam({{"op", "release"}});
        closed = check.seam({{"op", "close"}}).value("closed", false);
        if (closed) check.seam({{"op", "give_back"}});
    } catch (const std::exception&) {
        closed = false;
    }
    report["m16_m17_cleanup"] = closed;
    window.resize(size);
    if (!closed) report["m16_m17_success"] = false;
    else if (failure.empty()) report["m16_m17_success"] = true;
    write_keys(folder, report);
    if (!closed) fail(M16_CLEANUP_FAILED + (failure.empty() ? std::string() : " (" + failure + ")"));
    if (!failure.empty()) fail(failure);
}

void verify_compact_pages(Workbench& window, const fs::path& output, json& report) {
    const fs::path folder = output / "client-exports";
    if (fs::exists(folder)) fail("Output folder already exists: " + folder.string());
    fs::create_directories(folder);
    PageDriver driver(window, folder, {.script_ms = 6000, .empty_result_allowed = false, .wait_ms = 40000, .tail_chars = 4000});
    // 1: the IPA conversion module.
    const auto conversion = row("m13.module");
    driver.nav(q(conversion.text), q(conversion.element));
    report["client_exports"] = json::array();
    fail("The compact client workflow steps are not in this build");
}

}  // namespace zav_desktop
