#include "zav_desktop/verification_m11.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "zav_desktop/desktop_session.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_artifacts.h"
#include "zav_desktop/verification_window.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/mfa/probe.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::verification {

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CheckFailure("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The request of the newest alignment job of a workspace's job database,
// opened read-only.
json newest_alignment_request(const fs::path& jobs_path) {
    zav_worker::db::SqliteConnection db(jobs_path, zav_worker::db::SqliteMode::read_only);
    auto rows = db.prepare("SELECT snapshot FROM jobs ORDER BY created_at DESC, id DESC");
    while (rows.step()) {
        const json snapshot = json::parse(rows.column(0).as<std::string>(), nullptr, false);
        if (snapshot.is_object() && snapshot.value("operation", "") == M11_JOB_OPERATION) {
            return snapshot.value("request", json());
        }
    }
    throw CheckFailure("The workspace has no alignment job");
}

}  // namespace

int verify_m11(const fs::path& bundle, const fs::path& output) {
    // The window is hidden: Qt's offscreen platform without the GPU, unless
    // the environment chose otherwise.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-gpu-compositing --mute-audio", 0);
    // Set-up 1 to 5: nothing of this exists without the handed-over
    // registry and the two resource files; then no report is written.
    const char* given = std::getenv("ZAV_M11_COMPONENT_ROOT");
    if (given == nullptr || *given == '\0') throw CheckFailure("ZAV_M11_COMPONENT_ROOT must name the aligner component folder");
    const fs::path source_registry = fs::absolute(given) / "registry.json";
    if (!fs::is_regular_file(source_registry)) throw CheckFailure("The component registry is missing: " + source_registry.string());
    const fs::path home = home_folder();
    const fs::path model = home / M11_MODEL;
    const fs::path dictionary = home / M11_DICTIONARY;
    for (const fs::path& resource : {model, dictionary}) {
        if (!fs::is_regular_file(resource)) throw CheckFailure("Aligner resource file is missing: " + resource.string());
    }
    create_output(output);
    std::printf("%s\n", output.c_str());
    std::fflush(stdout);
    fs::create_directory(output / "components");
    fs::copy_file(source_registry, output / "components" / "registry.json");
    const std::string registry_text = read_all(output / "components" / "registry.json");
    ::setenv("ZAV_M11_COMPONENT_ROOT", (output / "components").c_str(), 1);
    // The files this run only reads, by digest, to prove they stay as they were.
    const std::map<fs::path, std::string> originals = {
        {model, verification_artifacts::file_sha256(model)},
        {dictionary, verification_artifacts::file_sha256(dictionary)},
        {source_registry, verification_artifacts::file_sha256(source_registry)}};
    Report report(output, std::string(M11_SCOPE));
    json& value = report.value();
    value["expected"] = {{"model_sha256", originals.at(model)}, {"dictionary_sha256", originals.at(dictionary)}};
    try {
        fs::create_directory(output / "public");
        zav_worker::mfa::generate(output / "public", "a1");
        fs::create_directory(output / "saved");
        // Set-up 6: the private workspace, without active jobs.
        const auto workspace = zav_worker::prepare_workspace(output / "state", bundle / MIGRATIONS_FOLDER);
        {
            zav_worker::db::SqliteConnection db(workspace.jobs_path, zav_worker::db::SqliteMode::read_only);
            auto active = db.prepare("SELECT count(*) FROM jobs WHERE state IN ('queued', 'running', 'cancel_requested')");
            if (!active.step() || active.column(0).as<std::int64_t>() != 0) throw CheckFailure("The workspace has active jobs");
        }
        // Set-up 7 on: the hidden test window on the aligner page, then the
        // page sequence (the window part).
        VerifyWindowLaunch launch;
        launch.check = "m11";
        launch.output = output;
        launch.width = 1920;
        launch.height = 1080;
        launch.hidden = true;
        launch.options = {{"model", model.string()},
                          {"dictionary", dictionary.string()},
                          {"public", (output / "public").string()},
                          {"saved", (output / "saved").string()},
                          {"registry", (output / "components" / "registry.json").string()},
                          {"registry_text", registry_text},
                          {"expected", value["expected"]}};
        const fs::path jobs_path = workspace.jobs_path;
        launch.ask = [jobs_path](const std::string& question) -> json {
            if (question != "alignment_request") throw CheckFailure("Unknown question " + question);
            return newest_alignment_request(jobs_path);
        };
        run_window(launch, private_services(workspace, bundle, output), bundle, value);
        // 14. Nothing the check only reads has changed.
        for (const auto& [path, digest] : originals) {
            if (verification_artifacts::file_sha256(path) != digest) throw CheckFailure("Source file changed: " + path.string());
        }
        report.succeed();
    } catch (const std::exception& failure) {
        // The report holds no failure text: the trace goes to the error stream.
        std::fprintf(stderr, "%s\n", failure.what());
    }
    bool unchanged = true;
    for (const auto& [path, digest] : originals) {
        if (verification_artifacts::file_sha256(path) != digest) unchanged = false;
    }
    value["original_hashes_unchanged"] = unchanged;
    report.write();
    std::printf("%s\n", json{{"success", report.success()}, {"out", output.string()}, {"checks", value["checks"]}}.dump().c_str());
    std::fflush(stdout);
    return report.success() ? 0 : 1;
}

}  // namespace zav_desktop::verification
