#include "zav_desktop/verification.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "zav_contracts/sha256.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/verification_artifacts.h"
#include "zav_desktop/verification_window.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/store.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::verification {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view SYNTHETIC_SCOPE_TAIL = "synthetic inputs";
constexpr std::string_view NATURAL_SCOPE_TAIL = "authorized natural audio";

[[noreturn]] void fail(const std::string& text) { throw CheckFailure(text); }

void set_unless_set(const char* name, const char* value) {
    const char* present = std::getenv(name);
    if (present == nullptr || *present == '\0') ::setenv(name, value, 1);
}

// A mono 32-bit float RIFF WAVE.
std::string float_wav(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels = 1) {
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    };
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    out += "RIFF";
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(3);
    u16(channels);
    u32(rate);
    u32(rate * 4 * channels);
    u16(static_cast<std::uint16_t>(4 * channels));
    u16(32);
    out += "data";
    u32(data);
    for (float v : samples) {
        char b[4];
        std::memcpy(b, &v, 4);
        out.append(b, 4);
    }
    return out;
}

std::string idempotency_key() { return random_hex(16); }

// The window module's verification entry.
VerifyWindowRun window_entry() {
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    fs::path module = executable.parent_path() / SHELL_MODULE_NAME;
    if (!fs::exists(module)) module = executable.parent_path() / "_internal" / SHELL_MODULE_NAME;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        fail("The desktop window module cannot be loaded: " + std::string(why ? why : "unknown"));
    }
    void* entry = ::dlsym(handle, VERIFY_WINDOW_ENTRY_SYMBOL);
    if (entry == nullptr) fail("The desktop window module has no verification entry");
    return reinterpret_cast<VerifyWindowRun>(entry);
}

DesktopServiceOptions private_services(const zav_worker::WorkspacePaths& workspace, const fs::path& bundle,
                                       const fs::path& output) {
    DesktopServiceOptions options;
    options.jobs_path = workspace.jobs_path.string();
    options.local_files_root = workspace.local_files_root.string();
    if (fs::exists(bundle / REAPER_PATH)) options.reaper_binary = (bundle / REAPER_PATH).string();
    // The science runtime is prepared where the desktop prepares it.
    options.runtime_root = user_data_root();
    if (fs::is_directory(bundle / VOCAL_RESOURCES_FOLDER)) options.vocal_resources = bundle / VOCAL_RESOURCES_FOLDER;
    options.vocal_profile = output / "vocal-profile";
    return options;
}

// Opens the test window on the private workspace and runs the window part
// of a check; the window's own services start on their own thread, as in
// the desktop.
void run_window(VerifyWindowLaunch& launch, const DesktopServiceOptions& options, const fs::path& bundle,
                json& report) {
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((display == nullptr || *display == '\0') && (platform == nullptr || *platform == '\0') &&
        std::getenv("WAYLAND_DISPLAY") == nullptr) {
        fail(std::string(NO_DISPLAY));
    }
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    launch.shell.frontend = bundle / FRONTEND_FOLDER;
    if (!fs::is_regular_file(launch.shell.frontend / "index.html")) fail(std::string(FRONTEND_MISSING));
    launch.shell.executable = executable;
    launch.shell.packaged = !is_development_layout(bundle);
    launch.shell.profile_storage = launch.output / "web-profile";
    std::string failure;
    launch.report = &report;
    launch.failure = &failure;
    launch.shell.services = [options]() -> std::unique_ptr<ShellServices> { return start_desktop_services(options); };
    const VerifyWindowRun run = window_entry();
    if (run(&launch) != 0) fail(failure.empty() ? "The test window failed" : failure);
}

// ---- the local-preview check -------------------------------------------

struct Row {
    std::string module;
    std::string action;
    json fields;
};

json task_record(const Row& row, const JobOutcome& outcome) {
    json files = json::array();
    for (const auto& [name, bytes] : outcome.files) files.push_back(name);
    return {{"module", row.module == "batches" ? "m01" : row.module}, {"action", row.action}, {"files", files},
            {"job_id", outcome.id}};
}

int local_preview(const fs::path& bundle, const fs::path& output, const std::optional<fs::path>& manifest) {
    const bool natural = manifest.has_value();
    const std::string mode = is_development_layout(bundle) ? "source" : "frozen";
    set_unless_set("QT_QPA_PLATFORM", "offscreen");
    set_unless_set("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    create_output(output);
    if (natural) {
        // The natural corpus is the person's own; this build reads it only
        // through the manifest check, which comes before any job.
        fail("Natural-input mode needs an authorised corpus manifest reader, which this build does not have");
    }
    Report report(output, mode + " Windows local trial, " + std::string(natural ? NATURAL_SCOPE_TAIL : SYNTHETIC_SCOPE_TAIL));
    try {
        const auto workspace = zav_worker::prepare_workspace(output / "state", bundle / MIGRATIONS_FOLDER);
        const DesktopServiceOptions options = private_services(workspace, bundle, output);
        {
            std::unique_ptr<DesktopSession> session = start_desktop_services(options);
            const LocalService& service = session->service();
            report.value()["capabilities"] = service.get("/api/v1/capabilities");

            std::vector<float> tone(16'000);
            for (std::size_t i = 0; i < tone.size(); ++i) {
                tone[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 150.0 * static_cast<double>(i) / 16'000.0));
            }
            const json audio = service.import_input(float_wav(tone, 16'000), "public-tone.wav", "audio");

            std::vector<Row> rows;
            rows.push_back({"batches", "acoustic_analysis",
                            {{"operation", "acoustic_analysis"},
                             {"inputs", json::array({json{{"audio", {{"asset_id", audio["asset_id"]},
                                                                      {"sha256", audio["sha256"]}}}}})},
                             {"config", {{"selection", {{"keys", {"pF0", "rF0", "pF1"}}}},
                                         {"backend_policy", {{"reaper", "native_required"}}}}}}});
            rows.push_back({"m08", "transform",
                            {{"audio", audio}, {"config", {{"action", "transform"}, {"speed", 0.8}, {"pitch_ratio", 1.1}}}}});
            rows.push_back({"m07", "analyze", {{"action", "analyze"}, {"source", audio}, {"target", audio}}});
            std::string analysis;
            for (std::size_t index = 0; index < 4 && index < rows.size() + 1; ++index) {
                if (index == 3) {
                    rows.push_back({"m07", "generate",
                                    {{"action", "generate"}, {"source", audio}, {"target", audio},
                                     {"analysis_job_id", analysis}, {"generation", {{"step_count", 3}}}}});
                }
                const Row& row = rows[index];
                const JobOutcome outcome = run_job(service, row.module, row.fields);
                if (index == 0) {
                    const json metadata = json::parse(outcome.files.at("result.zav.json")).value("metadata", json::object());
                    if (metadata.value("computation_revision", "") != "acoustic/2") {
                        fail("acoustic batch: computation_revision is not acoustic/2");
                    }
                    bool native = false;
                    for (const json& backend : metadata.value("backends", json::array())) {
                        if (backend.value("actual", "") == "native_reaper") native = true;
                    }
                    if (!native) fail("acoustic batch: no backend ran as native_reaper");
                    report.value()["acoustic_revision"] = metadata["computation_revision"];
                }
                if (index == 2) analysis = outcome.id;
                report.value()["tasks"].push_back(task_record(row, outcome));
                std::printf("Verified %s task: %s\n", mode.c_str(), row.module.c_str());
                std::fflush(stdout);
            }
            // Formant synthesis takes the Klatt defaults as parameter text.
            fail("m06: this build has no Klatt parameter export for the check's synthesis rows");
        }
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

}  // namespace

const Switch* first_stage_switch(const std::vector<std::string>& arguments) {
    for (const Switch& row : SWITCHES) {
        if (!arguments.empty() && arguments[0] == row.name && arguments.size() == row.count) return &row;
    }
    return nullptr;
}

Report::Report(fs::path folder, std::string scope) : folder_(std::move(folder)) {
    value_ = {{"success", false}, {"scope", std::move(scope)}, {"checks", json::array()}, {"tasks", json::array()},
              {"pages", json::array()}};
}

void Report::pass(const std::string& sentence) { value_["checks"].push_back(sentence); }

void Report::fail(const std::string& trace) {
    value_["success"] = false;
    value_["error"] = trace;
}

void Report::write() const {
    verification_artifacts::write_json(folder_ / "report.json", nlohmann::ordered_json(value_));
}

void create_output(const fs::path& folder) {
    if (fs::exists(fs::symlink_status(folder))) fail("Output folder already exists: " + folder.string());
    fs::create_directories(folder.parent_path());
    if (!fs::create_directory(folder)) fail("Output folder already exists: " + folder.string());
}

std::string read_back(const LocalService& service, const std::string& module, const std::string& asset_id,
                      const std::string& name, const std::string& sha256) {
    std::string bytes;
    zav_worker::Sha256 digest;
    for (;;) {
        const std::string piece = service.binary("/api/v1/jobs/local-results/" + asset_id + "?offset=" +
                                                     std::to_string(bytes.size()) + "&size=" +
                                                     std::to_string(READ_RANGE_BYTES),
                                                 "GET", std::nullopt, READ_RANGE_BYTES);
        digest.update(piece);
        bytes += piece;
        if (piece.size() < READ_RANGE_BYTES) break;
    }
    const std::string actual = digest.hex();
    if (actual != sha256) fail(module + ": result " + name + " read back with SHA-256 " + actual + ", stored " + sha256);
    return bytes;
}

JobOutcome run_job(const LocalService& service, const std::string& module, json fields, double limit_seconds) {
    fields["project_id"] = zav_worker::LOCAL_PROJECT;
    fields["idempotency_key"] = idempotency_key();
    const auto submitted = Clock::now();
    const auto deadline = submitted + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_seconds));
    const json created = service.request("/api/v1/jobs/" + module + "/create", "POST", fields);
    JobOutcome outcome;
    if (module == "batches") {
        const std::string batch = created.value("id", created.value("batch_id", ""));
        json view = created;
        while (!view["summary"].value("closed", false)) {
            if (Clock::now() >= deadline) fail("Timed out waiting for acoustic batch");
            std::this_thread::sleep_for(JOB_POLL);
            view = service.get("/api/v1/jobs/batches/" + batch);
        }
        outcome.id = view["summary"]["items"].at(0).value("job_id", "");
    } else {
        outcome.id = created.value("id", "");
    }
    if (outcome.id.empty()) fail(module + ": the service answered no job id");
    json view = service.get("/api/v1/jobs/" + outcome.id);
    for (;;) {
        const std::string state = view.value("state", "");
        if (state != "queued" && state != "running" && state != "cancel_requested") break;
        if (Clock::now() >= deadline) fail("Timed out waiting for " + module);
        std::this_thread::sleep_for(JOB_POLL);
        view = service.get("/api/v1/jobs/" + outcome.id);
    }
    if (view.value("state", "") != "succeeded") {
        fail(module + ": job " + outcome.id + " ended " + view.value("state", "?") + " " +
             view.value("error_code", json()).dump());
    }
    for (const json& file : view["result_manifest"].value("files", json::array())) {
        const std::string name = file.value("name", "");
        const std::string id = file.value("id", file.value("asset_id", ""));
        const std::string sha = file.value("sha256", "");
        if (sha.empty()) fail(module + ": result " + name + " has no SHA-256 in its manifest");
        outcome.files[name] = read_back(service, module, id, name, sha);
    }
    outcome.view = std::move(view);
    return outcome;
}

int verify_main(const Switch& row, const std::vector<std::string>& arguments) {
    restore_worker_pipes();
    const fs::path bundle = bundle_root();
    const fs::path output = fs::absolute(arguments.at(1)).lexically_normal();
    const std::string check(row.check);
    if (row.name == "--verify-preview") return local_preview(bundle, output, std::nullopt);
    if (row.name == "--verify-natural-preview") {
        return local_preview(bundle, output, fs::absolute(arguments.at(2)).lexically_normal());
    }
    if (check == "verify_p19_r14_presentation" || check == "verify_p19_r18_presentation") {
        throw CheckFailure(std::string(PRESENTATION_NEEDS_WINDOWS));
    }
    if (check == "verify_m13_package") {
        return first_page_check(bundle, output, "m13.module", "M13 IPA conversion package check in an owned test window",
                                "The M13 package check's layout, font and draft steps are not in this build");
    }
    if (check == "verify_m11_r2_qt") {
        const char* root = std::getenv("ZAV_M11_COMPONENT_ROOT");
        if (root == nullptr || *root == '\0') throw CheckFailure("ZAV_M11_COMPONENT_ROOT must name the aligner component folder");
        return first_page_check(bundle, output, "m11.module",
                                "M11 forced-alignment page in an owned test window; aligner stand-in",
                                "The M11 page check's resource and alignment steps are not in this build");
    }
    if (check == "verify_geolinguistics_qt") {
        // The atlas check keeps its reports in a run folder of its own
        // below the output folder, and lets its failure pass on.
        fs::create_directories(output);
        verification_artifacts::verification_run(
            "m19", "preview", "M19 geolinguistic atlas in an owned window", output,
            [&](const verification_artifacts::RunFolders& folders) {
                Report report(folders.run, "M19 atlas check on the local data folder; Linux package");
                const fs::path data = bundle / "resources" / "geolinguistics";
                std::string problem;
                if (!fs::is_directory(data)) problem = "Local geolinguistics data directory is missing";
                else problem = "M19 atlas page is not in this front end";
                report.fail(problem);
                report.write();
                throw CheckFailure(problem);
            },
            fs::read_symlink("/proc/self/exe"));
        return 0;
    }
    // The distribution check: its report first, then the failure passes on
    // to the entry's guard.
    create_output(output);
    Report report(output, "Linux package distribution check");
    const std::string missing = "The distribution check is not available in this build";
    report.fail(missing);
    report.write();
    throw NotAvailable("The distribution check");
}

}  // namespace zav_desktop::verification
