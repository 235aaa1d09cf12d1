#include "zav_desktop/verification_repair.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "zav_contracts/spectrogram_audio_models.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_fixtures.h"
#include "zav_desktop/verification_window.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/io/wav_file.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::verification {

namespace {

[[noreturn]] void fail(const std::string& text) { throw CheckFailure(text); }

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

}  // namespace

void repair_readback(const fs::path& output, const fs::path& jobs, json& report) {
    // The reconstruction is saved whole: its pictures, its audio and its record.
    for (const std::string_view name : zav_api::SPECTROGRAM_AUDIO_NAMES) {
        std::error_code error;
        if (!fs::is_regular_file(output / name, error)) fail("The saved " + std::string(name) + " is missing");
    }
    std::ifstream in(output / "reconstruction.zav.json", std::ios::binary);
    if (!in) fail("The saved reconstruction.zav.json is missing");
    const json metadata = json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                                      nullptr, false);
    if (!metadata.is_object()) fail("The saved reconstruction.zav.json is no JSON object");
    zav_worker::io::WavFileInfo wav;
    try {
        wav = zav_worker::io::probe_wav_file(output / "reconstructed.wav");
    } catch (const std::exception& unreadable) {
        fail(std::string("The saved reconstructed.wav does not read back: ") + unreadable.what());
    }
    if (metadata.value("samples", json()) != wav.frames) {
        fail("The saved reconstructed.wav has " + std::to_string(wav.frames) + " frames, reconstruction.zav.json says " +
             metadata.value("samples", json()).dump());
    }
    if (metadata.value("sample_rate", json()) != wav.sample_rate_hz) {
        fail("The saved reconstructed.wav is at " + std::to_string(wav.sample_rate_hz) + " Hz, reconstruction.zav.json says " +
             metadata.value("sample_rate", json()).dump());
    }
    zav_worker::db::SqliteConnection db(jobs, zav_worker::db::SqliteMode::read_only);
    db.busy_timeout(std::chrono::seconds(5));
    auto rows = db.prepare("SELECT id, state, snapshot FROM jobs ORDER BY created_at, id");
    int succeeded = 0;
    int analyses = 0;
    while (rows.step()) {
        const auto id = rows.column(0).as<std::string>();
        const auto state = rows.column(1).as<std::string>();
        if (state != "succeeded") fail("Job " + id + " of the workspace ended " + state);
        ++succeeded;
        const json snapshot = json::parse(rows.column(2).as<std::optional<std::string>>().value_or("{}"), nullptr, false);
        if (snapshot.is_object() && snapshot.value("operation", "") == "acoustic_analysis") ++analyses;
    }
    if (analyses == 0) fail("No acoustic_analysis job succeeded in the workspace");
    report["jobs_succeeded"] = succeeded;
    report["wav_readback"] = true;
}

int verify_research_repair(const fs::path& bundle, const fs::path& output) {
    // 1: the output folder (an existing one is accepted) and new inputs.
    fs::create_directories(output);
    const fs::path inputs = output / "inputs";
    if (fs::exists(fs::symlink_status(inputs))) {
        std::fprintf(stderr, "Input folder already exists: %s\n", inputs.c_str());
        return 1;
    }
    const auto digests = write_research_inputs(inputs, true);
    const auto before = names_in(inputs);
    Report report(output, std::string(REPAIR_SCOPE));
    json& value = report.value();
    value["capture_hidden"] = false;
    value["stages"] = json::array();
    value["error"] = nullptr;
    bool passed = false;
    bool closed = false;
    try {
        const auto workspace = zav_worker::prepare_workspace(output / "state", bundle / MIGRATIONS_FOLDER);
        value["workspace"] = (output / "state").string();
        VerifyWindowLaunch launch;
        launch.check = "repair";
        launch.output = output;
        launch.width = 1440;
        launch.height = 1000;
        launch.page = inputs.string();
        std::string failure;
        try {
            run_window(launch, private_services(workspace, bundle, output), bundle, value);
            passed = true;
        } catch (const CheckFailure& stopped) {
            failure = stopped.what();
        }
        closed = value.value("normal_close", false);
        if (!passed) {
            value["error"] = failure;
        } else {
            // 7: the saved files and the job database read back. This
            // front end saves the reconstruction beside its picture.
            repair_readback(inputs, workspace.jobs_path, value);
        }
    } catch (const std::exception& stopped) {
        passed = false;
        value["error"] = stopped.what();
    }
    // 8: the inputs as they were; what the run added beside them.
    json added = json::array();
    for (const std::string& name : names_in(inputs)) {
        if (!before.contains(name)) added.push_back(name);
    }
    value["added_outputs"] = added;
    const auto now = input_digests(inputs, digests);
    std::string changed;
    for (const auto& [name, digest] : digests) {
        if (now.at(name) != digest) changed += (changed.empty() ? "" : ", ") + name;
    }
    value["inputs_unchanged"] = changed.empty();
    value["normal_close"] = closed;
    if (!changed.empty()) {
        passed = false;
        if (value["error"].is_null()) value["error"] = "An input changed during the run: " + changed;
    }
    if (passed) report.succeed();
    else std::fprintf(stderr, "%s\n", value["error"].is_string() ? value["error"].get<std::string>().c_str() : "failed");
    report.write();
    std::printf("%s\n", (output / "report.json").c_str());
    std::fflush(stdout);
    return passed ? 0 : 1;
}

}  // namespace zav_desktop::verification
