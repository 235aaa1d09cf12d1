// Tests of the aligner run's Windows road (run under Wine): the aligner
// runtime's interpreter started in a job object of its own, watched through
// its workspace, its TextGrids and answer read back; a runaway child (and a
// process it started) ended at the time or temporary-space limit; every
// outcome's code.
//   wine_aligner_test <path of the project's python.exe>
// Prints one line per test; exits 1 when any failed.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wine_check.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/job_object_run.h"
#include "zav_worker/native/windows_rules.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zav_worker::mfa;
using wine_check::note;

namespace {

constexpr std::uint64_t MEMORY = 2'147'483'648;
constexpr int RATE = 16'000;
// The words of the test recording and where each is voiced.
struct Word {
    const char* text;
    double start, end;
};
constexpr Word WORDS[] = {{"one", 0.30, 0.70}, {"two", 0.95, 1.25}, {"three", 1.50, 2.00}};
constexpr double RECORDING_SECONDS = 2.30;
constexpr double BOUNDARY_TOLERANCE = 0.03;

fs::path g_python;
fs::path g_work;
int g_runs = 0;

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v & 0xffff));
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// A voiced-like buzz (a few harmonics of 140 Hz) where each word is, silence elsewhere.
std::string recording() {
    const auto frames = static_cast<std::uint32_t>(RECORDING_SECONDS * RATE);
    std::string data;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / RATE;
        double v = 0;
        for (const Word& w : WORDS) {
            if (t >= w.start && t < w.end) {
                for (int k = 1; k <= 4; ++k) v += 0.15 / k * std::sin(2 * std::numbers::pi * 140.0 * k * t);
            }
        }
        put_u16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))));
    }
    std::string out = "RIFF";
    put_u32(out, 36 + static_cast<std::uint32_t>(data.size()));
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, RATE);
    put_u32(out, RATE * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    return out + data;
}

struct Run {
    fs::path workspace;
    json evidence = json::object();
    std::vector<std::string> stages;
};

// A workspace with the corpus, the copies and the request, as the executor
// prepares it, and the interpreter's command line.
std::vector<std::string> prepare(Run& run) {
    run.workspace = g_work / ("attempt-" + std::to_string(++g_runs));
    fs::create_directories(run.workspace / "corpus" / "spk1");
    std::ofstream(run.workspace / "corpus" / "spk1" / "a.wav", std::ios::binary) << recording();
    std::ofstream(run.workspace / "corpus" / "spk1" / "a.lab", std::ios::binary) << "one two three";
    std::ofstream(run.workspace / "model.zip", std::ios::binary) << "model";
    std::ofstream(run.workspace / "dictionary.dict", std::ios::binary) << "one w a n\n";
    const fs::path bootstrap = g_work / "child";
    std::ofstream(bootstrap, std::ios::binary) << "# the bootstrap\n";
    const json request{{"action", "align"},
                       {"model", (run.workspace / "model.zip").string()},
                       {"dictionary", (run.workspace / "dictionary.dict").string()},
                       {"config", {{"beam", 100}, {"retry_beam", 400}}},
                       {"expected_files", 1},
                       {"workspace", run.workspace.string()},
                       {"runtime", g_python.parent_path().string()}};
    std::ofstream(run.workspace / "request.json", std::ios::binary) << request.dump(2);
    return {g_python.string(), "-I", "-B", bootstrap.string(), (run.workspace / "request.json").string()};
}

WatchLimits limits(Run& run, double timeout = 60.0, std::uint64_t disk = 512'000'000,
                   std::function<bool()> stop = {}) {
    return WatchLimits{.stop = std::move(stop),
                       .progress = [&run](const std::string& s) { run.stages.push_back(s); },
                       .timeout = timeout,
                       .disk = disk};
}

void knobs(const char* value) { SetEnvironmentVariableA("ZAV_WINE_ALIGNER_KNOBS", value); }

std::string outcome(Run& run, const WatchLimits& bounds) {
    const auto argv = prepare(run);
    ChildWatch watch(run.workspace, std::nullopt, bounds);
    try {
        run_in_job(argv, run.workspace, watch, MEMORY, &run.evidence, bounds.disk);
    } catch (const zav_worker::io::Cancelled&) {
        return "cancelled";
    } catch (const ComponentError& error) {
        return error.what();
    }
    return "answered";
}

bool running(std::uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

void a_corpus_aligns_in_a_job_object() {
    knobs("");
    Run run;
    const auto argv = prepare(run);
    ChildWatch watch(run.workspace, std::nullopt, limits(run));
    const json answer = run_in_job(argv, run.workspace, watch, MEMORY, &run.evidence, 512'000'000);
    CHECK(answer.value("success", false) == true);
    CHECK(answer["versions"].value("zav-wine-aligner", "") == "1.0.0");
    // The stages seen, each once and in order; a quick child may pass some
    // between two looks, never the last.
    const std::vector<std::string> order{"runtime_checked", "aligning", "exporting", "complete"};
    CHECK(!run.stages.empty() && run.stages.back() == "complete");
    for (std::size_t i = 1; i < run.stages.size(); ++i) {
        const auto before = std::find(order.begin(), order.end(), run.stages[i - 1]);
        const auto after = std::find(order.begin(), order.end(), run.stages[i]);
        CHECK(before < after && after != order.end());
    }
    CHECK(fs::is_regular_file(run.workspace / "output" / "spk1" / "a.TextGrid"));
    // The words where they were voiced, in order.
    CHECK(answer["textgrids"].size() == 1 && answer["textgrids"][0]["name"] == "spk1/a.TextGrid");
    std::vector<json> words;
    for (const json& entry : answer["textgrids"][0]["tiers"][0]["entries"]) {
        if (!entry[2].get<std::string>().empty()) words.push_back(entry);
    }
    CHECK(words.size() == 3);
    for (std::size_t i = 0; i < words.size(); ++i) {
        CHECK(words[i][2] == WORDS[i].text);
        CHECK(std::abs(words[i][0].get<double>() - WORDS[i].start) <= BOUNDARY_TOLERANCE);
        CHECK(std::abs(words[i][1].get<double>() - WORDS[i].end) <= BOUNDARY_TOLERANCE);
    }
    CHECK(run.evidence["runner"] == "windows-job-object");
    CHECK(run.evidence["group_cleaned"] == true);
    CHECK(run.evidence["configured_memory_bytes"] == MEMORY);
    CHECK(run.evidence["main_pid"].get<std::uint32_t>() > 0);
    CHECK(run.evidence["temp_peak_sampled_bytes"].get<std::uint64_t>() > 0);
    if (run.evidence["memory_peak_bytes"].is_null()) note("the job's memory peak is not reported (Wine)");
}

void a_runaway_child_and_its_own_child_end_at_the_time_limit() {
    knobs("spawn");
    Run run;
    const auto start = GetTickCount64();
    CHECK(outcome(run, limits(run, 2.0)) == "m11_timeout");
    const double seconds = static_cast<double>(GetTickCount64() - start) / 1000.0;
    CHECK(seconds >= 2.0 && seconds < 10.0);
    CHECK(run.evidence["group_cleaned"] == true);
    CHECK(!running(run.evidence["main_pid"].get<std::uint32_t>()));
    std::ifstream in(run.workspace / "grandchild.pid");
    std::uint32_t grandchild = 0;
    in >> grandchild;
    CHECK(grandchild != 0);
    CHECK(!running(grandchild));
}

void a_runaway_writer_ends_at_the_temporary_space_limit() {
    knobs("fill");
    Run run;
    CHECK(outcome(run, limits(run, 60.0, 20'000'000)) == "m11_temp_budget");
    CHECK(run.evidence["group_cleaned"] == true);
    CHECK(run.evidence["temp_peak_sampled_bytes"].get<std::uint64_t>() > 20'000'000);
    CHECK(!running(run.evidence["main_pid"].get<std::uint32_t>()));
}

void the_memory_limit_stands_on_the_whole_job() {
    knobs("alloc");
    Run run;
    const auto argv = prepare(run);
    ChildWatch watch(run.workspace, std::nullopt, limits(run));
    std::string code = "answered";
    try {
        run_in_job(argv, run.workspace, watch, 64'000'000, &run.evidence, 512'000'000);
    } catch (const ComponentError& error) {
        code = error.what();
    }
    CHECK(run.evidence["configured_memory_bytes"] == 64'000'000);
    CHECK(run.evidence["group_cleaned"] == true);
    // Windows refuses the commit inside the child, which then fails; Wine
    // accepts the limit but does not enforce it.
    CHECK(code == "m11_process_crashed" || code == "answered");
    note(code == "m11_process_crashed" ? "a 256 MB commit under a 64 MB job was refused (enforced)"
                                       : "a 256 MB commit under a 64 MB job succeeded (not enforced on this host)");
}

void every_outcome_has_its_code() {
    const struct {
        const char* knob;
        std::string code;
    } cases[] = {
        {"crash", "m11_process_crashed"},
        {"silent", "m11_response_missing"},
        {"refuse", "m11_oov_words"},
    };
    for (const auto& c : cases) {
        knobs(c.knob);
        Run run;
        const std::string got = outcome(run, limits(run));
        if (got != c.code) std::printf("  %s: %s\n", c.knob, got.c_str());
        CHECK(got == c.code);
        CHECK(run.evidence["group_cleaned"] == true);
    }
    // A stop while the child runs ends it.
    knobs("hang");
    Run run;
    const auto until = GetTickCount64() + 1500;
    CHECK(outcome(run, limits(run, 60.0, 512'000'000, [until] { return GetTickCount64() > until; })) == "cancelled");
    CHECK(!running(run.evidence["main_pid"].get<std::uint32_t>()));
    // An answer larger than the bound is no answer.
    knobs("");
    Run big;
    auto argv = prepare(big);
    ChildWatch watch(big.workspace, std::nullopt, limits(big));
    run_in_job(argv, big.workspace, watch, MEMORY, nullptr, 512'000'000);
    std::ofstream(big.workspace / "response.json", std::ios::binary | std::ios::app)
        << std::string(MAX_CHILD_FILE_BYTES, ' ');
    std::string code;
    try {
        read_response(big.workspace);
    } catch (const ComponentError& error) {
        code = error.what();
    }
    CHECK(code == "m11_response_missing");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wine_aligner_test <python.exe>\n");
        return 2;
    }
    g_python = fs::absolute(argv[1]);
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    g_work = fs::path(base) / ("zav-aligner-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(g_work);
    const int status = wine_check::run_tests(
        {
            {"a corpus aligns in a job object", a_corpus_aligns_in_a_job_object},
            {"a runaway child and its own child end at the time limit", a_runaway_child_and_its_own_child_end_at_the_time_limit},
            {"a runaway writer ends at the temporary-space limit", a_runaway_writer_ends_at_the_temporary_space_limit},
            {"the memory limit stands on the whole job", the_memory_limit_stands_on_the_whole_job},
            {"every outcome has its code", every_outcome_has_its_code},
        },
        "aligner job tests");
    std::error_code ignored;
    fs::remove_all(g_work, ignored);
    return status;
}
