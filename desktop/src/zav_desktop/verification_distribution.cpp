// The distribution check (--verify-distribution <out>): the relocated
// package as delivered. In order: the runtime bindings resolve inside the
// package, the package's files carry their recorded bytes, the face tracker's
// lock and mesh verify, every kind of science job runs through the real
// local service and reads back with its digests, the aligner component is
// probed (or proved absent), then a hidden maximized test window opens on
// the private workspace. The first unmet condition ends the check; the report
// is written, and the failure passes on to the entry's guard, which writes
// startup-error.log and exits 1.
//
// The package's own files are checked by the layout it has: the compact
// one-file layout's host-files.json (its version 2 with digests and shared
// files), or, in the start-up cache layout, the launcher's payload records of
// the science and host components against the files the program runs on,
// each attached by hard link (the same file as the cache's) or by copy.
#include "zav_desktop/verification_distribution.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "phonetic_core/spec2wav/common.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/compact_host.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/owned_files.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_artifacts.h"
#include "zav_desktop/verification_window.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/m05_runtime.h"
#include "zav_worker/m05_face_mesh.h"
#include "zav_worker/mfa/runtime.h"
#include "zav_worker/spectrogram_audio_child.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::verification {

namespace {

[[noreturn]] void fail(const std::string& text) { throw CheckFailure(text); }

// The side of the blank picture the face tracker's graph answers first.
constexpr int FACE_PROBE_SIDE = 64;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool inside(const fs::path& path, const fs::path& root) {
    const fs::path below = path.lexically_relative(root);
    return !below.empty() && *below.begin() != "..";
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat first {}, second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// A recorded file of the package: present with its size and SHA-256.
void check_recorded(const fs::path& bundle, const std::string& name, std::uintmax_t size, const std::string& sha256) {
    const fs::path path = bundle / name;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) fail("Package file is missing: " + name);
    if (fs::file_size(path, error) != size || verification_artifacts::file_sha256(path) != sha256) {
        fail("Package file does not match its recorded bytes: " + name);
    }
}

// Step 4 in the start-up cache layout: the launcher's records of the science
// and host components against the files in the bundle folder, and whether
// each is the cache's own file (hard-linked) or a copy.
void startup_cache_files(const fs::path& bundle, const fs::path& launcher, json& value, Report& report) {
    const nlohmann::ordered_json description = read_payload_description(launcher);
    const fs::path cache = bundle.parent_path().parent_path().parent_path();
    int files = 0, linked = 0, copied = 0;
    std::uintmax_t bytes = 0;
    for (const char* component : {"science", "host"}) {
        const auto& record = description.at("components").at(component);
        const fs::path folder = cache / component / record.at("id").get<std::string>().substr(0, 32);
        for (const auto& [name, file] : record.at("files").items()) {
            const auto size = file.at("size").get<std::uintmax_t>();
            check_recorded(bundle, name, size, file.at("sha256").get<std::string>());
            ++files;
            bytes += size;
            if (same_file(bundle / name, folder / name)) ++linked;
            else ++copied;
        }
    }
    value["shared_dependencies"] = {{"files", files},
                                    {"linked", linked},
                                    {"copied", copied},
                                    {"bytes", bytes},
                                    {"restoration", {{"layout", "startup-cache"}, {"components", {"science", "host"}}}}};
    report.pass(std::string(HOST_FILES_CHECKED));
}

json reference(const json& input) { return {{"asset_id", input.at("asset_id")}, {"sha256", input.at("sha256")}}; }

// The black-column spectrogram of job 8: 64 rows by 96 columns, white,
// columns 40 to 42 black, as an 8-bit grey PNG.
std::string column_png();

}  // namespace

bool check_host_manifest(const fs::path& bundle, json& value) {
    const json manifest = json::parse(read_text(bundle / HOST_MANIFEST_FILE), nullptr, false);
    if (!manifest.is_object()) fail("host-files.json is not a JSON object");
    if (manifest.value("schema", "") != HOST_FILES_SCHEMA_2) return false;
    const json files = manifest.value("files", json::object());
    const json shared = manifest.value("sharedFiles", json::object());
    if (!files.is_object() || !shared.is_object()) fail("host-files.json has no files and sharedFiles records");
    for (const auto& [name, record] : files.items()) {
        if (!record.is_object() || !record.value("size", json()).is_number_unsigned() || !record.value("sha256", json()).is_string()) {
            fail("host-files.json has an invalid record: " + name);
        }
        check_recorded(bundle, name, record["size"].get<std::uintmax_t>(), record["sha256"].get<std::string>());
    }
    int linked = 0, copied = 0;
    std::uintmax_t bytes = 0;
    for (const auto& [name, source] : shared.items()) {
        if (!source.is_string()) fail("host-files.json has an invalid shared file: " + name);
        if (same_file(bundle / name, bundle / source.get<std::string>())) ++linked;
        else ++copied;
        if (files.contains(name)) bytes += files[name]["size"].get<std::uintmax_t>();
    }
    const json ready = json::parse(read_text(bundle / HOST_READY_MARKER), nullptr, false);
    value["shared_dependencies"] = {{"files", shared.size()},
                                    {"linked", linked},
                                    {"copied", copied},
                                    {"bytes", bytes},
                                    {"restoration", ready.is_object() ? ready.value("restoration", json()) : json()}};
    return true;
}

int verify_distribution(const fs::path& bundle, const fs::path& output) {
    // The window is hidden: Qt's offscreen platform without the GPU, unless
    // the environment chose otherwise.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
    // 1: the output folder; the aligner sees only the packaged rows.
    create_output(output);
    const fs::path components = output / "components";
    ::setenv("ZAV_M11_COMPONENT_ROOT", components.c_str(), 1);
    Report report(output, std::string(DISTRIBUTION_SCOPE));
    json& value = report.value();
    value["bundle"] = bundle.string();
    bool passed = false;
    std::string trace;
    try {
        // 2: the runtime bindings, every one inside the package.
        if (!fs::is_regular_file(bundle / "desktop-bundle.json")) {
            fail("desktop-bundle.json is missing: the distribution check runs in a package");
        }
        const json descriptor = json::parse(read_text(bundle / "desktop-bundle.json"), nullptr, false);
        if (!descriptor.is_object()) fail("desktop-bundle.json is not a JSON object");
        const fs::path root = fs::canonical(bundle);
        const auto bindings = runtime_bindings(bundle);
        for (const auto& [name, bound] : bindings) {
            std::error_code error;
            const fs::path resolved = fs::canonical(bound, error);
            if (error || !inside(resolved, root)) fail("Runtime binding outside the package: " + name + " = " + bound);
            ::setenv(name.c_str(), bound.c_str(), 1);
        }
        report.pass("All pinned scientific runtimes resolve inside the relocated package");

        // 4: the package's files carry their recorded bytes.
        const char* launcher = std::getenv(std::string(DISTRIBUTION_EXE_ENVIRONMENT).c_str());
        if (fs::is_regular_file(bundle / HOST_MANIFEST_FILE)) {
            if (check_host_manifest(bundle, value)) report.pass(std::string(HOST_FILES_CHECKED));
        } else if (launcher != nullptr && *launcher != '\0' && fs::is_regular_file(launcher)) {
            startup_cache_files(bundle, launcher, value, report);
        } else {
            fail("host-files.json is missing");
        }

        // 5: what was bound.
        value["runtime_paths"] = json::object();
        for (const auto& [name, bound] : bindings) value["runtime_paths"][name] = bound;

        // 6: the science runtime probes run in the interpreters an archive
        // ships (the Windows package's). A Linux package's archive carries
        // the face tracker and binds no interpreter, so nothing is probed.
        if (descriptor.contains("runtimeArchive") &&
            (bindings.contains("ZAV_EGG_PYTHON") || bindings.contains("ZAV_M05_PYTHON"))) {
            fail("The runtime archive's probes run in the Windows package's science runtimes");
        }

        // 7: the face tracker the package carries: its lock and mesh, and
        // the face-mesh package that its runtime archive expanded, whose
        // graph starts and answers one blank picture (no face, no camera).
        json models = zav_worker::verify_tracker_runtime(zav_worker::tracker_resource_folder());
        if (const auto face_mesh = zav_worker::find_face_mesh()) {
            std::error_code error;
            const fs::path folder = fs::canonical(face_mesh->folder, error);
            if (error || !inside(folder, root)) fail("Face tracker outside the package: " + face_mesh->folder.string());
            models["face_mesh"] = {{"folder", folder.string()},
                                   {"model_hashes", json::parse(zav_worker::verify_face_mesh(*face_mesh).dump())}};
            zav_worker::FaceMeshTracker tracker(*face_mesh);
            const std::vector<std::uint8_t> blank(FACE_PROBE_SIDE * FACE_PROBE_SIDE * 3, 0);
            if (tracker.track(blank, FACE_PROBE_SIDE, FACE_PROBE_SIDE)) fail("The face tracker found a face in a blank picture");
            models["face_mesh"]["backend"] = tracker.backend();
            value["face_tracker"] = models;
            report.pass("Relocated MediaPipe FaceMesh graph initialization, no camera or video processing");
        } else {
            value["face_tracker"] = models;
            report.pass("Relocated face tracker lock and mesh verified (stand-in tracker), no camera or video processing");
        }

        // 8 to 10: the private workspace, its service and the jobs.
        const auto workspace = zav_worker::prepare_workspace(output / "state", bundle / MIGRATIONS_FOLDER);
        DesktopServiceOptions options = private_services(workspace, bundle, output);
        options.vocal_profile = output / "vocal";
        if (!options.reaper_binary) fail("The package has no REAPER program (" + std::string(REAPER_PATH) + ")");
        {
            std::unique_ptr<DesktopSession> session = start_desktop_services(options);
            const LocalService& service = session->service();
            const auto record = [&](const std::string& module, const JobOutcome& outcome) {
                json files = json::array();
                for (const json& file : outcome.view["result_manifest"].value("files", json::array())) files.push_back(file.value("name", ""));
                value["tasks"].push_back({{"module", module}, {"files", files}, {"job", outcome.id}});
                std::printf("Frozen task passed: %s\n", module.c_str());
                std::fflush(stdout);
            };
            std::vector<float> samples(16'000);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 150.0 * static_cast<double>(i) / 16'000.0));
            }
            const json tone = reference(service.import_input(float_wave(samples, 16'000), "public-tone.wav", "audio"));
            record("batches", run_job(service, "batches",
                                      {{"operation", "acoustic_analysis"},
                                       {"inputs", json::array({json{{"audio", tone}}})},
                                       {"config", {{"selection", {{"keys", {"pF0", "rF0", "pF1"}}}},
                                                   {"backend_policy", {{"reaper", "native_required"}}}}}}));
            record("m08", run_job(service, "m08", {{"audio", tone}, {"config", {{"action", "transform"}, {"speed", 0.8}, {"pitch_ratio", 1.1}}}}));
            const JobOutcome analysis = run_job(service, "m07", {{"action", "analyze"}, {"source", tone}, {"target", tone}});
            record("m07", analysis);
            record("m07", run_job(service, "m07", {{"action", "generate"}, {"source", tone}, {"target", tone},
                                                   {"analysis_job_id", analysis.id}, {"generation", {{"step_count", 3}}}}));
            namespace klatt = phonetic_core::synthesis::klatt;
            const json table = reference(service.import_input(klatt::export_parameters(klatt::defaults()), "klatt.csv", "table"));
            record("m06", run_job(service, "m06", {{"action", "synthesize"}, {"parameters", table}}));
            // The spectrum's figure names its families: the platform's own.
            record("lpc", run_job(service, "lpc", {{"audio", tone}, {"config", {{"roi_start", 0.1}, {"roi_end", 0.15}, {"order", 20},
                                                                               {"font", figure_font()}}}}));
            const json egg = reference(service.import_input(
                egg_wav(fixture(bundle, "EGG-SYN-PCM16.npz")), "public-egg.wav", "audio"));
            record("egg", run_job(service, "egg", {{"audio", egg}, {"config", {{"mode", "single"}, {"roi_start", 0}, {"roi_end", 0.5}}}}));
            const json picture = reference(service.import_input(column_png(), "public-spectrogram.png", "image"));
            record("spec2wav", run_job(service, "spec2wav", {{"image", picture}, {"config", {{"time_end", 0.1}, {"n_iter", 2}}}}));
            record("spec2wav", run_job(service, "spec2wav", {{"image", tone}, {"config", {{"mode", "audio_draw"}}}}));
            const json workbook = reference(service.import_input(
                read_text(fixture(bundle, "public.xlsx")), "public.xlsx", "table"));
            const JobOutcome preview = run_job(service, "m14", {{"table", workbook},
                                                                {"config", {{"action", "preview"}, {"skip_first_row", true},
                                                                            {"consonant_only_as_zero_initial", true}}}});
            record("m14", preview);
            const json first = preview.view["result_manifest"].value("files", json::array());
            if (first.empty()) fail("m14: the preview published no file");
            const json settings =
                json::parse(preview.files.at(first.at(0).value("name", ""))).value("config", json::object());
            record("m14", run_job(service, "m14", {{"table", workbook},
                                                   {"config", {{"action", "export"}, {"skip_first_row", true},
                                                               {"consonant_only_as_zero_initial", true},
                                                               {"settings", settings}, {"font", figure_font()}}}}));
        }
        report.pass("Every science job ran through the local service and read back with its SHA-256");

        // 11: the aligner component, when packaged.
        if (descriptor.contains("mfa")) {
            fail("The packaged aligner's probe is not in this build");
        }
        if (fs::exists(fs::symlink_status(bundle / "runtimes" / "mfa"))) fail("runtimes/mfa is in a package without the aligner");
        value["mfa_registered"] = !zav_worker::mfa::load_registry().value("models", json::array()).empty();
        report.pass("MFA environment and models are excluded as requested");

        // 12 on: the hidden maximized window.
        VerifyWindowLaunch launch;
        launch.check = "distribution";
        launch.output = output;
        launch.hidden = true;
        // The paper library on a folder of the run's own, so that its page
        // (and its chapter of the manual) is offered as in the desktop.
        launch.shell.papers_folder = output / "papers";
        launch.shell.papers_automatic = false;
        run_window(launch, options, bundle, value);
        passed = true;
        report.succeed();
    } catch (const std::exception& failure) {
        trace = failure.what();
        report.fail(trace);
    }
    report.write();
    std::printf("%s\n", json{{"success", passed}, {"report", (output / "report.json").string()}}.dump().c_str());
    std::fflush(stdout);
    if (!passed) throw CheckFailure(trace);
    return 0;
}

namespace {

std::string column_png() {
    phonetic_core::spec2wav::Gray gray(64, 96, 255);
    for (std::size_t r = 0; r < gray.rows; ++r) {
        for (std::size_t c = 40; c <= 42; ++c) gray.at(r, c) = 0;
    }
    const auto bytes = zav_worker::spectrogram_audio_child::encode_gray_png(gray);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

}  // namespace zav_desktop::verification
