// The verification modes' job procedure against the same jobs submitted
// directly: the local-preview check's jobs that run without a packaged
// REAPER or fixtures (pitch manipulation, both phonation-continuum steps,
// formant generation and synthesis, the LPC spectrum), once through
// verification::run_job (a poll every 0.15 s, every result read back in
// 1 MiB ranges with its SHA-256) and once with a 10 ms poll and the same
// range reads without digests, alternating, in one service.
//
//   build/bench/verify_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/verification.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/store.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace verification = zav_desktop::verification;
namespace klatt = phonetic_core::synthesis::klatt;

namespace {

std::string tone_wav() {
    std::string out = "RIFF";
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
    const auto u16 = [&](std::uint16_t v) { out.push_back(static_cast<char>(v)); out.push_back(static_cast<char>(v >> 8)); };
    constexpr std::uint32_t RATE = 16'000;
    u32(36 + RATE * 2);
    out += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(RATE); u32(RATE * 2); u16(2); u16(16);
    out += "data";
    u32(RATE * 2);
    for (std::uint32_t i = 0; i < RATE; ++i) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(9800 * std::sin(2 * M_PI * 150.0 * i / RATE))));
    return out;
}

// A job created, polled every 10 ms and its files read in the same ranges.
verification::JobOutcome direct(const zav_desktop::LocalService& service, const std::string& module, json fields) {
    fields["project_id"] = zav_worker::LOCAL_PROJECT;
    fields["idempotency_key"] = zav_desktop::random_hex(16);
    verification::JobOutcome outcome;
    outcome.id = service.request("/api/v1/jobs/" + module + "/create", "POST", fields).value("id", "");
    json view = service.get("/api/v1/jobs/" + outcome.id);
    while (view["state"] == "queued" || view["state"] == "running") {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        view = service.get("/api/v1/jobs/" + outcome.id);
    }
    if (view["state"] != "succeeded") throw std::runtime_error(module + " ended " + view.dump());
    for (const json& file : view["result_manifest"]["files"]) {
        std::string bytes;
        for (;;) {
            const std::string piece = service.binary("/api/v1/jobs/local-results/" + file["id"].get<std::string>() +
                                                         "?offset=" + std::to_string(bytes.size()) + "&size=" +
                                                         std::to_string(verification::READ_RANGE_BYTES),
                                                     "GET", std::nullopt, verification::READ_RANGE_BYTES);
            bytes += piece;
            if (piece.size() < verification::READ_RANGE_BYTES) break;
        }
        outcome.files[file["name"]] = std::move(bytes);
    }
    outcome.view = std::move(view);
    return outcome;
}

using Runner = std::function<verification::JobOutcome(const std::string&, json)>;

double rows(const zav_desktop::LocalService& service, const json& audio, const Runner& run) {
    const auto began = Clock::now();
    run("m08", {{"audio", audio}, {"config", {{"action", "transform"}, {"speed", 0.8}, {"pitch_ratio", 1.1}}}});
    const auto analysis = run("m07", {{"action", "analyze"}, {"source", audio}, {"target", audio}});
    run("m07", {{"action", "generate"}, {"source", audio}, {"target", audio}, {"analysis_job_id", analysis.id},
                {"generation", {{"step_count", 3}}}});
    auto config = klatt::defaults();
    config["sequence"] = "a i";
    config["duration"] = 0.6;
    for (auto& item : config["curves"].items()) {
        if (!item.value()["points"].empty()) item.value()["points"].back()[0] = 0.6;
    }
    const json table = service.import_input(klatt::export_parameters(config), "parameters.csv", "table");
    const auto generated = run("m06", {{"action", "generate"}, {"parameters", {{"asset_id", table["asset_id"]}, {"sha256", table["sha256"]}}}});
    const json second = service.import_input(
        klatt::export_parameters(klatt::Json::parse(generated.files.at("m06.zav.json")).at("config")), "parameters.csv", "table");
    run("m06", {{"action", "synthesize"}, {"parameters", {{"asset_id", second["asset_id"]}, {"sha256", second["sha256"]}}}});
    run("lpc", {{"audio", audio},
                {"config", {{"roi_start", 0.1}, {"roi_end", 0.15}, {"order", 20},
                            {"font", {{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}}}}}});
    return std::chrono::duration<double>(Clock::now() - began).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::string folder = (fs::temp_directory_path() / "zav-verify-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    const fs::path root(folder);
    const fs::path source(ZAV_SOURCE_DIR);
    const auto workspace = zav_worker::prepare_workspace(root / "state", source / "backend" / "migrations");
    zav_desktop::DesktopServiceOptions options;
    options.jobs_path = workspace.jobs_path.string();
    options.local_files_root = workspace.local_files_root.string();
    options.runtime_root = root / "data";
    options.executable = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zav").string();
    auto session = zav_desktop::start_desktop_services(options);
    const zav_desktop::LocalService& service = session->service();
    const json stored = service.import_input(tone_wav(), "tone.wav", "audio");
    const json audio = {{"asset_id", stored["asset_id"]}, {"sha256", stored["sha256"]}};

    const Runner harness = [&](const std::string& module, json fields) { return verification::run_job(service, module, std::move(fields)); };
    const Runner plain = [&](const std::string& module, json fields) { return direct(service, module, std::move(fields)); };
    rows(service, audio, plain);  // warm the worker and the caches of both roads
    std::vector<double> checked, direct_times;
    for (int i = 0; i < rounds; ++i) {
        direct_times.push_back(rows(service, audio, plain));
        checked.push_back(rows(service, audio, harness));
        std::printf("round %d: direct %.2f s, job procedure %.2f s\n", i + 1, direct_times.back(), checked.back());
    }
    std::printf("six jobs, median of %d: direct %.2f s, job procedure %.2f s, ratio %.2f\n", rounds, median(direct_times),
                median(checked), median(checked) / median(direct_times));
    session.reset();
    fs::remove_all(root);
    return 0;
}
