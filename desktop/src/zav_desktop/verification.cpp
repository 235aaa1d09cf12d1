/*
 * Runs the program's self checks chosen on the command line and turns their outcome into an exit
 * code. verify_main dispatches on a matched switch row; the checks driven here prepare a workspace
 * of their own and open a test window from a separately loaded module, and local_preview first
 * puts a chain of science jobs through the local service. Problems are thrown as CheckFailure:
 * local_preview and first_page_check record them in report.json and return 1, while the atlas runs
 * let them pass to the caller. The output folder must exist before a report is written into it,
 * and the job session must end before the window starts services on the same workspace.
 */
#include "zav_desktop/verification.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <thread>

#include "zav_contracts/sha256.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/riff_wave.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/verification_artifacts.h"
#include "zav_desktop/verification_distribution.h"
#include "zav_desktop/verification_m11.h"
#include "zav_desktop/verification_window.h"
#include "phonetic_core/models/acoustic.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/mfa/runtime.h"
#include "zav_worker/named_arrays.h"
#include "zav_worker/store.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::verification {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view SYNTHETIC_SCOPE_TAIL = "synthetic inputs";
constexpr std::string_view NATURAL_SCOPE_TAIL = "authorized natural audio";
constexpr std::uintmax_t MAX_MANIFEST_BYTES = 1'000'000;
constexpr std::string_view BUILT_REAPER_NAME = "zav-reaper";

// Callers rely on this not returning: they use the pointer, file or value they have just tested
// without an else branch. Inside the try blocks of the report-writing checks the text becomes the
// report's error.
[[noreturn]] void fail(const std::string& text) { throw CheckFailure(text); }

// An empty value counts as unset, which is why setenv is told to overwrite: QT_QPA_PLATFORM=""
// becomes "offscreen", while "xcb" stays. setenv must not race with getenv in another thread, so
// local_preview calls this before it starts any services.
void set_unless_set(const char* name, const char* value) {
    const char* present = std::getenv(name);
    if (present == nullptr || *present == '\0') ::setenv(name, value, 1);
}


// run_job takes a fresh key for each submission, so two submissions with equal fields still carry
// different keys.
std::string idempotency_key() { return random_hex(16); }

}  // namespace

// The window module's verification entry.
VerifyWindowRun window_entry() {
    // Both places searched are derived from the running executable, not from the working
    // directory, so the check loads the module that belongs to this program wherever it is
    // started.
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    fs::path module = executable.parent_path() / SHELL_MODULE_NAME;
    if (!fs::exists(module)) module = executable.parent_path() / "_internal" / SHELL_MODULE_NAME;
    // RTLD_NOW resolves the module's undefined functions here, so a missing library is reported as
    // a load failure and not as a crash in the middle of a check. RTLD_LOCAL keeps its symbols out
    // of later lookups by other libraries. The handle is deliberately left open on success: the
    // returned function lives in that module and must stay mapped.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        fail("The desktop window module cannot be loaded: " + std::string(why ? why : "unknown"));
    }
    // dlsym gives an untyped address, so nothing checks the signature: the module's function must
    // really have the type VerifyWindowRun, or the call in run_window is undefined.
    void* entry = ::dlsym(handle, VERIFY_WINDOW_ENTRY_SYMBOL);
    if (entry == nullptr) fail("The desktop window module has no verification entry");
    return reinterpret_cast<VerifyWindowRun>(entry);
}

// The REAPER program the checks register: the package's own, or in a
// source build the build's own tracker program beside this executable
// (the port of the science library with REAPER's command line), which the
// runtime validation registers by path and digest like a packaged one.
std::optional<fs::path> reaper_program(const fs::path& bundle) {
    std::error_code error;
    // The error_code form makes an unreadable path count as "not there" instead of throwing. A
    // program inside the bundle wins over a built one.
    if (fs::is_regular_file(bundle / REAPER_PATH, error)) return bundle / REAPER_PATH;
    // A packaged layout without its own REAPER yields no program at all; it does not fall through
    // to one that happens to lie beside the executable.
    if (!is_development_layout(bundle)) return std::nullopt;
    // When read_symlink fails it returns an empty path, and `built` would then be the bare
    // relative name, looked up in the working directory. The test of `error` on the next line
    // prevents that.
    const fs::path built = fs::read_symlink("/proc/self/exe", error).parent_path() / BUILT_REAPER_NAME;
    if (!error && fs::is_regular_file(built, error)) return built;
    return std::nullopt;
}

// Points the jobs, the local files and the vocal profile at the check's own folders. The runtime
// root is the exception: it stays in the user's data folder. reaper_binary is left at its default
// when reaper_program finds nothing.
DesktopServiceOptions private_services(const zav_worker::WorkspacePaths& workspace, const fs::path& bundle,
                                       const fs::path& output) {
    DesktopServiceOptions options;
    options.jobs_path = workspace.jobs_path.string();
    options.local_files_root = workspace.local_files_root.string();
    if (const auto reaper = reaper_program(bundle)) options.reaper_binary = reaper->string();
    // The science runtime is prepared where the desktop prepares it.
    options.runtime_root = user_data_root();
    // The vocal-tract resources beside the program (a build's), else the package's.
    options.vocal_resources = vocal_resources_in({fs::read_symlink("/proc/self/exe").parent_path(), bundle});
    // A default for callers that keep their output; atlas_run replaces it with a folder in its
    // scratch space.
    options.vocal_profile = output / "vocal-profile";
    return options;
}

// Opens the test window on the private workspace and runs the window part
// of a check; the window's own services start on their own thread, as in
// the desktop.
void run_window(VerifyWindowLaunch& launch, const DesktopServiceOptions& options, const fs::path& bundle,
                json& report) {
    // Fails with a readable message before the window module is loaded. A non-empty
    // QT_QPA_PLATFORM is enough without a display, and local_preview makes sure of one through
    // set_unless_set; first_page_check and atlas_run set nothing, so they depend on the caller's
    // environment.
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((display == nullptr || *display == '\0') && (platform == nullptr || *platform == '\0') &&
        std::getenv("WAYLAND_DISPLAY") == nullptr) {
        fail(std::string(NO_DISPLAY));
    }
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    // A front end chosen by the caller, such as the one atlas_run passes on, is kept. Whichever
    // folder results must hold index.html, checked before any module or service is started.
    if (launch.shell.frontend.empty()) launch.shell.frontend = bundle / FRONTEND_FOLDER;
    if (!fs::is_regular_file(launch.shell.frontend / "index.html")) fail(std::string(FRONTEND_MISSING));
    launch.shell.executable = executable;
    launch.shell.packaged = !is_development_layout(bundle);
    // atlas_run has already set a profile in its scratch folder; the other checks get one inside
    // their output folder, so the user's own browser profile is not used.
    if (!launch.shell.profile_storage) launch.shell.profile_storage = launch.output / "web-profile";
    std::string failure;
    // Both pointers are borrowed. `report` belongs to the caller, but `failure` is a local of this
    // function, so launch.failure must not be read after run_window returns.
    launch.report = &report;
    launch.failure = &failure;
    // The options are captured by copy because the window calls this factory on a thread of its
    // own; a reference would tie that thread to the lifetime of the caller's object, which in
    // first_page_check is a temporary.
    launch.shell.services = [options]() -> std::unique_ptr<ShellServices> { return start_desktop_services(options); };
    const VerifyWindowRun run = window_entry();
    // The module signals failure by its return code and leaves the reason in `failure`. It is
    // turned back into an exception here, so callers handle window failures and job failures in
    // the same way.
    if (run(&launch) != 0) fail(failure.empty() ? "The test window failed" : failure);
}

// ---- the local-preview check -------------------------------------------

// The package's fixture, or the test tree's when the package has no
// preview-fixtures folder.
fs::path fixture(const fs::path& bundle, const std::string& name, const std::string& fallback) {
    // The folder decides, not the single file. A package that has preview-fixtures but lacks this
    // name fails in the two-argument overload; it does not fall back to the test tree and hide the
    // gap.
    if (fs::is_directory(bundle / "preview-fixtures")) return fixture(bundle, name);
    const fs::path test = bundle / fallback;
    if (!fs::is_regular_file(test))
        fail("Preview fixture missing: " + (bundle / "preview-fixtures" / name).string() + " (nor " + test.string() + ")");
    return test;
}

fs::path fixture(const fs::path& bundle, const std::string& name) {
    const fs::path packaged = bundle / "preview-fixtures" / name;
    if (!fs::is_regular_file(packaged)) fail("Preview fixture missing: " + packaged.string());
    return packaged;
}

static std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An array of the fixture as doubles (16-bit, 32-bit or 64-bit elements).
static std::vector<double> samples_of(const zav_worker::NamedArrays& arrays, const std::string& name) {
    // Converts element by element through memcpy, since the array is held as plain bytes with no
    // promise of alignment. The copy keeps the byte order, so the little-endian `<` types are read
    // correctly on a little-endian machine. An unsupported type is noticed at the first element,
    // so an empty array passes whatever its type.
    const auto found = arrays.find(name);
    if (found == arrays.end()) fail("EGG fixture has no array " + name);
    const zav_worker::NamedArray& array = found->second;
    std::vector<double> out(array.count());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* at = array.data.data() + i * array.element_bytes();
        if (array.descr == "<i2") {
            std::int16_t v;
            std::memcpy(&v, at, 2);
            // Dividing by 32768 maps the 16-bit range onto -1.0 up to just below 1.0: -32768 gives
            // -1.0 and 16384 gives 0.5. The float types below are taken as they are, without
            // scaling.
            out[i] = v / 32768.0;
        } else if (array.descr == "<f4") {
            float v;
            std::memcpy(&v, at, 4);
            out[i] = v;
        } else if (array.descr == "<f8") {
            double v;
            std::memcpy(&v, at, 8);
            out[i] = v;
        } else {
            fail("EGG fixture array " + name + " has elements " + array.descr);
        }
    }
    return out;
}

// The audio and EGG columns of the fixture as a two-channel 44,100 Hz WAV
// laid out as the EGG analysis reads a recording: the EGG on channel 0, the
// audio on channel 1. Two 16-bit columns give a 16-bit PCM file with their
// samples unchanged; any other element type gives 32-bit float.
std::string egg_wav(const fs::path& npz) {
    const std::string bytes = read_all(npz);
    const auto arrays = zav_worker::read_named_arrays(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    const auto audio = samples_of(arrays, "load.audio_signal");
    const auto egg = samples_of(arrays, "load.egg_signal_raw");
    // Both interleaving loops use the audio length as the index for the two columns, so unequal
    // lengths would read past the end of the shorter one.
    if (audio.size() != egg.size()) fail("EGG fixture columns differ in length");
    constexpr std::uint32_t RATE = 44'100;
    if (arrays.at("load.audio_signal").descr == "<i2" && arrays.at("load.egg_signal_raw").descr == "<i2") {
        const auto& audio_raw = arrays.at("load.audio_signal").data;
        const auto& egg_raw = arrays.at("load.egg_signal_raw").data;
        std::string frames;
        // The reservation is in bytes: a frame takes 4 bytes against 2 for its audio sample. Three
        // samples are 6 bytes of audio and 12 bytes of frames.
        frames.reserve(audio_raw.size() * 2);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            // Copies the stored bytes and not the doubles from samples_of, so no rounding can
            // change a sample. Sample i starts at byte 2 * i: for i = 1, bytes 2 and 3 of the EGG
            // column are appended, then bytes 2 and 3 of the audio column.
            frames.append(reinterpret_cast<const char*>(egg_raw.data()) + 2 * i, 2);
            frames.append(reinterpret_cast<const char*>(audio_raw.data()) + 2 * i, 2);
        }
        return riff_wav(frames, 1, 16, RATE, 2);
    }
    std::vector<float> frames;
    frames.reserve(audio.size() * 2);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // A mixed fixture also comes here. Its 16-bit column was scaled by samples_of and its
        // float column was not, so float columns are expected to be in the range of a float WAV
        // already.
        frames.push_back(static_cast<float>(egg[i]));
        frames.push_back(static_cast<float>(audio[i]));
    }
    return float_wav(frames, RATE, 2);
}

// The figure families of the platform: the trial's Windows fonts there,
// Debian's packaged families elsewhere, where the Windows ones do not exist.
json figure_font() {
#ifdef _WIN32
    return {{"schema_version", "font/1"}, {"zh", "Microsoft YaHei"}, {"latin", "Segoe UI"}, {"ipa", "Doulos SIL"}, {"size_px", 14}};
#else
    return {{"schema_version", "font/1"}, {"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}, {"size_px", 14}};
#endif
}

namespace {

// The result points into `outcome`, so it is valid as long as that object lives and its file is
// not replaced. Null means that no name has this ending, and the caller must test for it.
const std::string* file_ending(const JobOutcome& outcome, std::string_view ending) {
    for (const auto& [name, bytes] : outcome.files) {
        if (name.ends_with(ending)) return &bytes;
    }
    return nullptr;
}

// A file of the authorised corpus named by the natural-input manifest.
struct NaturalInput {
    // Stored with symbolic links resolved, so the final comparison in local_preview hashes the
    // same file that was accepted at the start.
    fs::path path;
    std::string sha256;
};

// The manifest's records, each inside its corpus and with its recorded
// digest; checked before any job or window, and again at the end.
std::map<std::string, NaturalInput> natural_inputs(const fs::path& manifest, json& inputs) {
    // The size limit keeps a wrongly named large file from being loaded whole; a missing file and
    // one that is too large share a single message.
    const auto text = read_small_file(manifest, MAX_MANIFEST_BYTES);
    if (!text) fail("Natural input manifest is missing or too large: " + manifest.string());
    // Parsing without exceptions turns malformed JSON into a discarded value. That value is not an
    // object, so the next test reports it together with a wrong layout.
    const json document = json::parse(*text, nullptr, false);
    if (!document.is_object() || !document.contains("root") || !document["root"].is_string() ||
        !document.contains("selected") || !document["selected"].is_object()) {
        fail("Natural input manifest needs a root and selected records");
    }
    std::error_code missing;
    // The root is resolved to its real location because the records are compared with it as text.
    // A link left in either path would make a file inside the corpus look as if it were outside.
    const fs::path root = fs::canonical(fs::path(document["root"].get<std::string>()), missing);
    if (missing || !fs::is_directory(root)) fail("Natural corpus folder is missing");
    // local_preview reads these two roles with at(), so their absence is reported here by name.
    // Further roles are allowed; they go through the same path and digest checks below.
    for (const char* role : {"short", "egg"}) {
        if (!document["selected"].contains(role)) fail(std::string("Natural input manifest has no ") + role + " record");
    }
    std::map<std::string, NaturalInput> found;
    for (const auto& [role, record] : document["selected"].items()) {
        if (!record.is_object() || !record.contains("path") || !record["path"].is_string() ||
            !record.contains("sha256") || !record["sha256"].is_string()) {
            fail("Natural input record " + role + " needs a path and a sha256");
        }
        // Links and ".." are resolved before the comparison, so a link inside the corpus is judged
        // by its target. A relative path is taken from the working directory, not from the
        // manifest's root.
        const fs::path path = fs::weakly_canonical(fs::path(record["path"].get<std::string>()), missing);
        const fs::path below = path.lexically_relative(root);
        // With root /corpus, /corpus/a/x.wav gives "a/x.wav" and passes, while /other/x.wav gives
        // "../other/x.wav" and is refused for its first part. An empty result means that the two
        // paths cannot be related. The root itself gives "." and is stopped by the regular-file
        // test.
        if (missing || below.empty() || *below.begin() == ".." || !fs::is_regular_file(path)) {
            fail("Natural input outside authorized corpus");
        }
        const std::string digest = verification_artifacts::file_sha256(path);
        if (digest != record["sha256"].get<std::string>()) fail("Natural input changed");
        found[role] = {path, digest};
        // The report receives the manifest's relative name and not the resolved path. A record
        // without "relative" or "duration" puts null there, so both keys are present in either
        // case.
        inputs[role] = {{"relative", record.value("relative", json())}, {"sha256", digest},
                        {"duration", record.value("duration", json())}};
    }
    return found;
}

int local_preview(const fs::path& bundle, const fs::path& output, const std::optional<fs::path>& manifest) {
    const bool natural = manifest.has_value();
    const std::string mode = is_development_layout(bundle) ? "source" : "frozen";
    // Both variables must be in place before run_window: it tests the platform itself, and Qt and
    // its web engine read them at start. A value set by the user wins.
    set_unless_set("QT_QPA_PLATFORM", "offscreen");
    set_unless_set("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Outside the try block on purpose: if the folder already exists, the exception leaves the
    // function and no report is written into somebody else's results.
    create_output(output);
    // Natural mode: the corpus is checked before the report exists; a file
    // outside it or changed ends the check here.
    json inputs = json::object();
    std::map<std::string, NaturalInput> corpus;
    if (natural) corpus = natural_inputs(*manifest, inputs);
    // The scope names the platform the trial really ran on.
#ifdef _WIN32
    const std::string platform = "Windows";
#else
    const std::string platform = "Linux";
#endif
    Report report(output, mode + " " + platform + " local trial, " +
                              std::string(natural ? NATURAL_SCOPE_TAIL : SYNTHETIC_SCOPE_TAIL));
    json& value = report.value();
    if (natural) value["inputs"] = inputs;
    // From here on a failure is recorded in the report, and the report is written either way after
    // the catch block.
    try {
        const auto workspace = zav_worker::prepare_workspace(output / "state", bundle / MIGRATIONS_FOLDER);
        const DesktopServiceOptions options = private_services(workspace, bundle, output);
        VerifyWindowLaunch window;
        {
            // The session lives just for this block. Its end releases the workspace's services
            // before run_window starts a second set on the same job and file paths, so the window
            // step must stay outside the block; only plain data such as window.lpc is carried
            // over.
            std::unique_ptr<DesktopSession> session = start_desktop_services(options);
            const LocalService& service = session->service();
            value["capabilities"] = service.get("/api/v1/capabilities");
            // Adds one task row per finished job, in the order in which they run. The flush lets a
            // program that reads this output through a pipe see each line as its job ends.
            const auto record = [&](const std::string& module, const std::string& action, const JobOutcome& outcome) {
                json files = json::array();
                for (const auto& [name, bytes] : outcome.files) files.push_back(name);
                value["tasks"].push_back({{"module", module}, {"action", action}, {"files", files}, {"job_id", outcome.id}});
                std::printf("Verified %s task: %s\n", mode.c_str(), module.c_str());
                std::fflush(stdout);
            };

            std::string short_wav;
            json audio;
            if (natural) {
                short_wav = read_all(corpus.at("short").path);
                audio = service.import_input(short_wav, corpus.at("short").path.filename().string(), "audio");
            } else {
                // One second of a 150 Hz sine at 16,000 samples per second, with a peak of 0.3. At
                // i = 80 the phase is 150 * 80 / 16,000 = 0.75 of a cycle, so the sample is -0.3.
                std::vector<float> tone(16'000);
                for (std::size_t i = 0; i < tone.size(); ++i) {
                    tone[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 150.0 * static_cast<double>(i) / 16'000.0));
                }
                audio = service.import_input(float_wav(tone, 16'000), "public-tone.wav", "audio");
            }
            // Jobs name their input by asset id and digest together. The same reference serves the
            // acoustic, m08, m07 and LPC jobs.
            const json audio_ref = {{"asset_id", audio["asset_id"]}, {"sha256", audio["sha256"]}};

            // 1: the acoustic batch with the native REAPER.
            const JobOutcome batch = run_job(
                service, "batches",
                {{"operation", "acoustic_analysis"},
                 {"inputs", json::array({json{{"audio", audio_ref}}})},
                 {"config", {{"selection", {{"keys", {"pF0", "rF0", "pF1"}}}}, {"backend_policy", {{"reaper", "native_required"}}}}}});
            const auto summary = batch.files.find("result.zav.json");
            if (summary == batch.files.end()) fail("acoustic batch: no result.zav.json");
            const json metadata = json::parse(summary->second).value("metadata", json::object());
            // The batch must carry the science library's current revision of
            // the whole-recording computation.
            const std::string revision = phonetic_core::models::ACOUSTIC_REVISION;
            if (metadata.value("computation_revision", "") != revision) {
                fail("acoustic batch: computation_revision is not " + revision);
            }
            // The request asks for "native_required"; this looks at what the result says actually
            // ran. One backend entry with native_reaper is enough, so other backends may stand
            // beside it in the list.
            bool native = false;
            for (const json& backend : metadata.value("backends", json::array())) {
                if (backend.value("actual", "") == "native_reaper") native = true;
            }
            if (!native) fail("acoustic batch: no backend ran as native_reaper");
            value["acoustic_revision"] = metadata["computation_revision"];
            record("m01", "acoustic_analysis", batch);

            // 2 to 4: pitch manipulation and the phonation continuum.
            record("m08", "transform",
                   run_job(service, "m08", {{"audio", audio_ref}, {"config", {{"action", "transform"}, {"speed", 0.8}, {"pitch_ratio", 1.1}}}}));
            // The generate step refers to this job's id, so the analysis has to finish first. The
            // same recording serves as source and target, which lets one input exercise both
            // steps.
            const JobOutcome analysis = run_job(service, "m07", {{"action", "analyze"}, {"source", audio_ref}, {"target", audio_ref}});
            record("m07", "analyze", analysis);
            record("m07", "generate",
                   run_job(service, "m07", {{"action", "generate"}, {"source", audio_ref}, {"target", audio_ref},
                                            {"analysis_job_id", analysis.id}, {"generation", {{"step_count", 3}}}}));

            // 5 and 6: formant synthesis from the Klatt defaults.
            namespace klatt = phonetic_core::synthesis::klatt;
            auto config = klatt::defaults();
            config["sequence"] = "a i";
            config["duration"] = 0.6;
            // The default curves were laid out for the default duration, so the last point of each
            // is moved to the new end: a final point [t, v] becomes [0.6, v] and keeps its value.
            // Curves without points are skipped, because back() on an empty array is undefined.
            for (auto& [name, curve] : config["curves"].items()) {
                if (!curve["points"].empty()) curve["points"].back()[0] = 0.6;
            }
            const json generate_table = service.import_input(klatt::export_parameters(config), "parameters.csv", "table");
            const JobOutcome generated = run_job(
                service, "m06", {{"action", "generate"}, {"parameters", {{"asset_id", generate_table["asset_id"]}, {"sha256", generate_table["sha256"]}}}});
            record("m06", "generate", generated);
            const auto m06_meta = generated.files.find("m06.zav.json");
            if (m06_meta == generated.files.end()) fail("m06: generate published no m06.zav.json");
            // Closes a loop: the configuration published by generate is exported to a parameter
            // table again, and that table is the input of synthesize. This shows that the
            // published configuration can be read back and used, not just written.
            const json synthesis_table = service.import_input(
                klatt::export_parameters(klatt::Json::parse(m06_meta->second).at("config")), "parameters.csv", "table");
            record("m06", "synthesize",
                   run_job(service, "m06", {{"action", "synthesize"},
                                            {"parameters", {{"asset_id", synthesis_table["asset_id"]}, {"sha256", synthesis_table["sha256"]}}}}));

            // 7: the LPC spectrum, kept for the figure step.
            const JobOutcome spectrum =
                run_job(service, "lpc", {{"audio", audio_ref}, {"config", {{"roi_start", 0.1}, {"roi_end", 0.15}, {"order", 20}, {"font", figure_font()}}}});
            record("lpc", "lpc_analysis", spectrum);
            const std::string* png = file_ending(spectrum, ".png");
            if (png == nullptr) fail("lpc: no PNG among the results");
            // The digest is computed from the bytes that run_job read back, and it travels with
            // the job id into the window step.
            window.lpc = {{"id", spectrum.id}, {"sha256", zav_worker::sha256_hex(*png)}};

            // 8: EGG on the fixture's audio and EGG columns.
            const json egg = natural
                                 ? service.import_input(read_all(corpus.at("egg").path),
                                                        corpus.at("egg").path.filename().string(), "audio")
                                 : service.import_input(egg_wav(fixture(bundle, "EGG-SYN-PCM16.npz",
                                                                        "tests/fixtures/m03/EGG-SYN-PCM16.npz")),
                                                        "public-egg.wav", "audio");
            // Both modes analyse a span of 0.5: 0.0 to 0.5 of the fixture, 4.0 to 4.5 of the
            // natural recording.
            record("egg", "egg_analysis",
                   run_job(service, "egg", {{"audio", {{"asset_id", egg["asset_id"]}, {"sha256", egg["sha256"]}}},
                                            {"config", {{"mode", "single"}, {"roi_start", natural ? 4.0 : 0.0},
                                                        {"roi_end", natural ? 4.5 : 0.5}}}}));
            if (natural) {
                // Five spectrogram previews of the short recording, timed.
                json seconds = json::array();
                // The times are recorded without a limit, so a slow preview does not fail the
                // check. What can fail it is another backend, or a digest that differs from the
                // recording's, which would mean that the answer belongs to other bytes.
                for (int i = 0; i < 5; ++i) {
                    const auto began = Clock::now();
                    const json answer = service.preview(
                        short_wav, {{"channel", "0"}, {"start", "0.05"}, {"end", "0.2"}, {"width", "800"}});
                    seconds.push_back(std::chrono::duration<double>(Clock::now() - began).count());
                    if (answer.value("backend", "") != "praat") fail("Spectrogram preview did not come from praat");
                    if (answer.value("sha256", "") != corpus.at("short").sha256) fail("Spectrogram preview names another recording");
                }
                value["frozen_spectrogram_seconds"] = seconds;
            }

            // 9 and 10: the phonology table, previewed then exported.
            const json table = service.import_input(read_all(fixture(bundle, "public.xlsx", "tests/fixtures/m14/public.xlsx")),
                                                    "public.xlsx", "table");
            const json table_ref = {{"asset_id", table["asset_id"]}, {"sha256", table["sha256"]}};
            const JobOutcome preview = run_job(service, "m14", {{"table", table_ref},
                                                                {"config", {{"action", "preview"}, {"skip_first_row", true},
                                                                            {"consonant_only_as_zero_initial", true}}}});
            record("m14", "preview", preview);
            if (preview.files.empty()) fail("m14: the preview published no file");
            // The preview's own configuration is handed to the export as its settings, so the two
            // jobs must run in this order. The first published file is expected to be that JSON; a
            // file without "config" gives an empty object.
            const json settings = json::parse(preview.files.begin()->second).value("config", json::object());
            record("m14", "export",
                   run_job(service, "m14", {{"table", table_ref},
                                            {"config", {{"action", "export"}, {"skip_first_row", true},
                                                        {"consonant_only_as_zero_initial", true}, {"settings", settings},
                                                        {"font", figure_font()}}}}));
            report.pass("Every science job ran through the local service and read back with its SHA-256");

            // The aligner is optional in a package: without one its rows
            // are skipped and the report says so.
            const json registry = zav_worker::mfa::load_registry();
            // Both lists must have entries: a runtime without a model, or a model without a
            // runtime, counts as no aligner.
            const bool registered = !registry.value("runtimes", json::array()).empty() &&
                                    !registry.value("models", json::array()).empty();
            value["mfa_registered"] = registered;
            if (!registered) value["mfa_note"] = "No aligner is installed; the aligner rows were skipped";
        }
        window.check = "local_preview";
        window.output = output;
        window.natural = natural;
        window.width = natural ? 1920 : 1440;
        window.height = 1000;
        run_window(window, options, bundle, value);
        if (natural) {
            // Hashes every manifest record again, not just the two used by the jobs, after the
            // jobs and the window are done. This is what supports the claim of unchanged
            // originals, so it must stay behind run_window.
            for (const auto& [role, input] : corpus) {
                if (verification_artifacts::file_sha256(input.path) != input.sha256) fail("Natural input changed: " + role);
            }
            value["originals_unchanged"] = true;
        }
        // Reached when nothing above has thrown. A report starts as unsuccessful, so leaving the
        // block early by an exception cannot look like a pass.
        report.succeed();
    } catch (const std::exception& failure) {
        report.fail(failure.what());
        std::fprintf(stderr, "%s\n", failure.what());
    }
    report.write();
    return report.success() ? 0 : 1;
}

// A check whose page the front end may lack: the test window opens on a
// private workspace and the check stops at its first step when the page is
// not there (or, when it is, at the first step this build cannot take).
int first_page_check(const fs::path& bundle, const fs::path& output, const std::string& label,
                     const std::string& scope, const std::string& remaining) {
    // Before the try block, as in local_preview: until this folder exists there is no place for a
    // report. Preparing the workspace is inside it, so a failure there is recorded.
    create_output(output);
    Report report(output, scope);
    try {
        const auto workspace = zav_worker::prepare_workspace(output / "state", bundle / MIGRATIONS_FOLDER);
        VerifyWindowLaunch launch;
        launch.check = "first_page";
        launch.output = output;
        launch.page = label;
        run_window(launch, private_services(workspace, bundle, output), bundle, report.value());
        fail(remaining);
    } catch (const std::exception& failure) {
        report.fail(failure.what());
        std::fprintf(stderr, "%s\n", failure.what());
    }
    report.write();
    return report.success() ? 0 : 1;
}

// One run of the atlas check in a run folder of its own below `root`: the
// window part writes the report and logs in it; `announce` learns the
// folder first. A failure is not caught here: the run records it and passes
// it on.
void atlas_run(const fs::path& bundle, const fs::path& root, std::string_view prefix, std::string_view recipe,
               const std::optional<fs::path>& frontend, const std::optional<fs::path>& data,
               const std::vector<std::string>& variants, const std::function<void(const fs::path&)>& announce) {
    verification_artifacts::verification_run(
        std::string(ATLAS_SUITE), std::string(prefix), std::string(recipe), root,
        [&](const verification_artifacts::RunFolders& folders) {
            // Called before the workspace and the window, which may both fail, so the caller can
            // still find the folder of a failed run.
            announce(folders.run);
            // The window's shell needs its local service: a private workspace
            // in the scratch folder, removed with it.
            const auto workspace = zav_worker::prepare_workspace(folders.scratch / "state", bundle / MIGRATIONS_FOLDER);
            DesktopServiceOptions options = private_services(workspace, bundle, folders.scratch);
            options.vocal_profile = folders.scratch / "vocal";
            VerifyWindowLaunch launch;
            launch.check = "m19";
            launch.output = folders.run;
            launch.width = 1440;
            launch.height = 900;
            launch.shell.profile_storage = folders.scratch / "web-profile";
            // An empty variant list is passed on as it is when the caller names none. The front
            // end and data folders are given twice below when chosen: as paths for the shell and
            // as text in the options for the check.
            launch.options = {{"scratch", folders.scratch.string()}, {"variants", variants}};
            if (frontend) {
                launch.shell.frontend = *frontend;
                launch.options["frontend"] = frontend->string();
            }
            if (data) {
                launch.shell.atlas_root = *data;
                launch.options["data"] = data->string();
            }
            // run_window needs an object for the window to fill. This one is dropped when the run
            // ends; what is kept is what was written to the run folder.
            json report;
            run_window(launch, options, bundle, report);
        },
        fs::read_symlink("/proc/self/exe"));
}

int verify_geolinguistics(const fs::path& bundle, const fs::path& output) {
    // Accepts an existing folder, unlike create_output, because the results go into a run folder
    // of their own. The path file is truncated on each run, so it names the latest one, and it is
    // closed before the window opens.
    fs::create_directories(output);
    atlas_run(bundle, output, ATLAS_RUN_PREFIX, ATLAS_RECIPE, std::nullopt, std::nullopt, {}, [&](const fs::path& run) {
        std::ofstream path_file(output / ATLAS_RUN_PATH_FILE, std::ios::binary | std::ios::trunc);
        path_file << run.string();
    });
    return 0;
}

}  // namespace

std::string float_wave(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels) {
    return float_wav(samples, rate, channels);
}

// The count includes the switch itself: a row with count 2 matches "--name OUT" but neither
// "--name" alone nor "--name OUT extra". Null means that the arguments are not a check of this
// table. The result points into the table itself, so there is nothing to free.
const Switch* first_stage_switch(const std::vector<std::string>& arguments) {
    for (const Switch& row : SWITCHES) {
        if (!arguments.empty() && arguments[0] == row.name && arguments.size() == row.count) return &row;
    }
    return nullptr;
}

// Starts as a failure, and success has to be set explicitly at the end. The lists exist from the
// start, so a check that stops early still writes them, empty.
Report::Report(fs::path folder, std::string scope) : folder_(std::move(folder)) {
    value_ = {{"success", false}, {"scope", std::move(scope)}, {"checks", json::array()}, {"tasks", json::array()},
              {"pages", json::array()}};
}

void Report::pass(const std::string& sentence) { value_["checks"].push_back(sentence); }

// Also withdraws a success set earlier. A second call replaces the first text, so the report
// carries the latest error.
void Report::fail(const std::string& trace) {
    value_["success"] = false;
    value_["error"] = trace;
}

void Report::write() const {
    verification_artifacts::write_json(folder_ / "report.json", nlohmann::ordered_json(value_));
}

void create_output(const fs::path& folder) {
    // symlink_status looks at the entry itself, so even a link to nowhere counts as existing.
    // Together with the test below this guarantees that the check starts with an empty folder it
    // made itself.
    if (fs::exists(fs::symlink_status(folder))) fail("Output folder already exists: " + folder.string());
    fs::create_directories(folder.parent_path());
    // create_directory returns false when the folder is already there, which catches one made by
    // another process after the first test.
    if (!fs::create_directory(folder)) fail("Output folder already exists: " + folder.string());
}

std::string read_back(const LocalService& service, const std::string& module, const std::string& asset_id,
                      const std::string& name, const std::string& sha256, std::uint64_t size) {
    std::string bytes;
    zav_worker::Sha256 digest;
    // The manifest's size in ranges of at most 1 MiB: a file of exactly one
    // range is read in one request.
    for (std::uint64_t offset = 0; offset < size; offset += READ_RANGE_BYTES) {
        const std::uint64_t length = std::min<std::uint64_t>(READ_RANGE_BYTES, size - offset);
        std::string piece;
        try {
            piece = service.binary("/api/v1/jobs/local-results/" + asset_id + "?offset=" + std::to_string(offset) +
                                       "&size=" + std::to_string(length),
                                   "GET", std::nullopt, READ_RANGE_BYTES);
        } catch (const std::exception& refused) {
            fail(module + ": result " + name + " could not be read back: " + refused.what());
        }
        // Exact equality refuses a longer piece as well as a shorter one. Either would shift the
        // following ranges, and the digest failure at the end would say less about the cause than
        // this message.
        if (piece.size() != length) {
            fail(module + ": result " + name + " read back " + std::to_string(offset + piece.size()) + " of " +
                 std::to_string(size) + " bytes");
        }
        digest.update(piece);
        bytes += piece;
    }
    const std::string actual = digest.hex();
    if (actual != sha256) fail(module + ": result " + name + " read back with SHA-256 " + actual + ", stored " + sha256);
    return bytes;
}

// Submits the job, polls until it leaves the waiting states, then reads back each file in its
// manifest. `fields` is taken by value because the project and a new key are written into it,
// replacing whatever the caller put there.
JobOutcome run_job(const LocalService& service, const std::string& module, json fields, double limit_seconds) {
    fields["project_id"] = zav_worker::LOCAL_PROJECT;
    fields["idempotency_key"] = idempotency_key();
    const auto submitted = Clock::now();
    // One deadline covers the batch wait and the job wait together: with a limit of 60 seconds, a
    // batch that takes 50 leaves 10 for the rest. A steady clock keeps changes of the system time
    // out of it.
    const auto deadline = submitted + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_seconds));
    const json created = service.request("/api/v1/jobs/" + module + "/create", "POST", fields);
    JobOutcome outcome;
    if (module == "batches") {
        const std::string batch = created.value("id", created.value("batch_id", ""));
        json view = created;
        // The reply to the creation request must already hold a summary object, since value()
        // throws on null. The batch is polled until it is closed, and after that its item list is
        // read.
        while (!view["summary"].value("closed", false)) {
            if (Clock::now() >= deadline) fail("Timed out waiting for acoustic batch");
            std::this_thread::sleep_for(JOB_POLL);
            view = service.get("/api/v1/jobs/batches/" + batch);
        }
        // Takes the first item only, which fits callers that submit one input. at(0) throws if the
        // batch closed without items.
        outcome.id = view["summary"]["items"].at(0).value("job_id", "");
    } else {
        outcome.id = created.value("id", "");
    }
    if (outcome.id.empty()) fail(module + ": the service answered no job id");
    json view = service.get("/api/v1/jobs/" + outcome.id);
    for (;;) {
        const std::string state = view.value("state", "");
        // The state is tested before the deadline, so a job found finished is accepted even when
        // the last sleep ran past the limit. An unknown state also ends the loop and is then
        // refused as not "succeeded".
        if (state != "queued" && state != "running" && state != "cancel_requested") break;
        if (Clock::now() >= deadline) fail("Timed out waiting for " + module);
        std::this_thread::sleep_for(JOB_POLL);
        view = service.get("/api/v1/jobs/" + outcome.id);
    }
    if (view.value("state", "") != "succeeded") {
        fail(module + ": job " + outcome.id + " ended " + view.value("state", "?") + " " +
             view.value("error_code", json()).dump());
    }
    // A manifest without a "files" list gives an outcome without files and no failure here.
    // Callers that need a particular result must look for it themselves, as the batch, m06, LPC
    // and m14 steps do.
    for (const json& file : view["result_manifest"].value("files", json::array())) {
        const std::string name = file.value("name", "");
        const std::string id = file.value("id", file.value("asset_id", ""));
        const std::string sha = file.value("sha256", "");
        if (sha.empty()) fail(module + ": result " + name + " has no SHA-256 in its manifest");
        // Negative and fractional numbers are refused too, so the conversion to an unsigned 64-bit
        // size below cannot change the value that read_back uses for its ranges.
        if (!file.contains("size_bytes") || !file["size_bytes"].is_number_unsigned())
            fail(module + ": result " + name + " has no size in its manifest");
        outcome.files[name] = read_back(service, module, id, name, sha, file["size_bytes"].get<std::uint64_t>());
    }
    // Moved last, because the loop above still iterates over the manifest inside `view`.
    outcome.view = std::move(view);
    return outcome;
}

// Expects the row that first_stage_switch returned for these same arguments; its count is what
// ensures that the positions read with at() exist.
int verify_main(const Switch& row, const std::vector<std::string>& arguments) {
    restore_worker_pipes();
    const fs::path bundle = bundle_root();
    // Made absolute and tidied once, so later steps do not depend on the working directory:
    // started in /work, "out/../r1" becomes /work/r1.
    const fs::path output = fs::absolute(arguments.at(1)).lexically_normal();
    const std::string check(row.check);
    // The two preview switches are told apart by name, the remaining rows by their check.
    if (row.name == "--verify-preview") return local_preview(bundle, output, std::nullopt);
    if (row.name == "--verify-natural-preview") {
        return local_preview(bundle, output, fs::absolute(arguments.at(2)).lexically_normal());
    }
    // Thrown before any output folder is made, so these checks leave nothing behind here and the
    // caller receives the exception.
    if (check == "verify_p19_r14_presentation" || check == "verify_p19_r18_presentation") {
        throw CheckFailure(std::string(PRESENTATION_NEEDS_WINDOWS));
    }
    if (check == "verify_m13_package") {
        return first_page_check(bundle, output, "m13.module", "M13 IPA conversion package check in an owned test window",
                                "The M13 package check's layout, font and draft steps are not in this build");
    }
    if (check == "verify_m11_r2_qt") return verify_m11(bundle, output);
    if (check == "verify_geolinguistics_qt") return verify_geolinguistics(bundle, output);
    // The fallback for every row not handled above, so a new entry in the switch table ends up
    // here unless it gets a branch of its own.
    return verify_distribution(bundle, output);
}

// The same run as verify_geolinguistics, narrowed to the "renderer" variant and with its own
// prefix, recipe and path file. A failure leaves as an exception, so the return value 0 means that
// the run passed.
int verify_renderer(const fs::path& bundle, const fs::path& output) {
    fs::create_directories(output);
    atlas_run(bundle, output, ATLAS_RENDERER_PREFIX, ATLAS_RENDERER_RECIPE, std::nullopt, std::nullopt, {"renderer"},
              [&](const fs::path& run) {
                  std::ofstream path_file(output / ATLAS_RENDERER_RUN_PATH_FILE, std::ios::binary | std::ios::trunc);
                  path_file << run.string();
              });
    return 0;
}

// Returns 2 for arguments or a layout it cannot use and 0 after a passed run; a failed run leaves
// as an exception. When a folder option is repeated the last one counts, while variants add up in
// the order given.
int atlas_development_main(const std::vector<std::string>& arguments) {
    std::optional<fs::path> frontend;
    std::optional<fs::path> data;
    std::optional<fs::path> root;
    std::vector<std::string> variants;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const bool valued = option == "--frontend-dist" || option == "--data-directory" || option == "--root";
        // A folder option in last place has no value. It then matches no variant either, so it
        // ends in the usage text.
        if (valued && i + 1 < arguments.size()) {
            std::error_code error;
            // The increment consumes the value, so the loop does not see it as an option, and the
            // message below prints arguments[i] as the folder. canonical needs an existing path,
            // which is how a mistyped folder is caught before the run starts.
            const fs::path value = fs::canonical(arguments[++i], error);
            if (error) {
                std::fprintf(stderr, "No such folder: %s\n", arguments[i].c_str());
                return 2;
            }
            (option == "--frontend-dist" ? frontend : option == "--data-directory" ? data : root) = value;
        } else if (const auto* variant = std::find_if(std::begin(ATLAS_VARIANT_OPTIONS), std::end(ATLAS_VARIANT_OPTIONS),
                                                      [&](const AtlasVariantOption& o) { return o.option == option; });
                   variant != std::end(ATLAS_VARIANT_OPTIONS)) {
            variants.emplace_back(variant->variant);
        } else {
            std::fprintf(stderr,
                         "usage: zav-devtools %s [--frontend-dist DIR] [--data-directory DIR] [--root DIR] [--compact-client |"
                         " --layout-only | --jiyuan-only | --renderer-only | --interaction-only | --geography-audit-only]\n",
                         std::string(ATLAS_DEVELOPMENT_COMMAND).c_str());
            return 2;
        }
    }
    const fs::path bundle = bundle_root();
    if (!is_development_layout(bundle)) {
        std::fputs("The atlas check's own command runs from a source tree\n", stderr);
        return 2;
    }
    // Without --root the run folder is made below the source tree itself.
    atlas_run(bundle, root.value_or(bundle), ATLAS_DEVELOPMENT_PREFIX, ATLAS_DEVELOPMENT_RECIPE, frontend, data, variants,
              [](const fs::path& run) {
                  // Printed and flushed before the window opens, so a person or script can follow
                  // the folder while the check is still running.
                  std::printf("%s\n", run.string().c_str());
                  std::fflush(stdout);
              });
    return 0;
}

}  // namespace zav_desktop::verification
