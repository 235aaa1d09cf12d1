// The cost of bounded children: a child that does nothing, from spawn to
// reaped, with the process-group runner next to a plain fork/exec of the
// same program; and the execution lane's admission with 8 competing
// processes.
//
//   build/bench/children_bench --benchmark_min_time=2
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "zav_worker/native/admission.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/posix.h"

namespace {

using namespace zav_worker;
using namespace zav_worker::native;
namespace fs = std::filesystem;

constexpr const char* DO_NOTHING = "/bin/true";

std::string temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "zav-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

void BM_PlainForkExec(benchmark::State& state) {
    for (auto _ : state) {
        ChildProcess child({DO_NOTHING}, {.input = ChildStream::discard, .output = ChildStream::discard});
        benchmark::DoNotOptimize(child.wait_for(10.0));
    }
}
BENCHMARK(BM_PlainForkExec)->Unit(benchmark::kMillisecond);

// Pipes on both ends as the runner has them, reaped.
void BM_PlainForkExecWithPipes(benchmark::State& state) {
    for (auto _ : state) {
        ChildProcess child({DO_NOTHING}, {});
        child.close_input();
        char buffer[16];
        while (::read(child.output_fd(), buffer, sizeof buffer) > 0) {
        }
        benchmark::DoNotOptimize(child.wait_for(10.0));
    }
}
BENCHMARK(BM_PlainForkExecWithPipes)->Unit(benchmark::kMillisecond);

// The full runner under desktop-local: unit name, cgroups where the host
// allows them, rlimits, guard, pipes, group stop and cleanup.
void BM_ProcessGroupRunner(benchmark::State& state) {
    ::setenv("ZAV_RESOURCE_PROFILE", "desktop-local", 1);
    const std::string folder = temp_folder();
    Evidence evidence;
    for (auto _ : state) {
        evidence = Evidence::object();
        benchmark::DoNotOptimize(run_bounded({DO_NOTHING}, {}, folder, {}, {.evidence = &evidence}));
    }
    state.SetLabel(evidence.value("memory_enforcement", std::string()));
    fs::remove_all(folder);
}
BENCHMARK(BM_ProcessGroupRunner)->Unit(benchmark::kMillisecond);

// The same under server-small: the lane on top.
void BM_ProcessGroupRunnerWithLane(benchmark::State& state) {
    ::setenv("ZAV_RESOURCE_PROFILE", "server-small", 1);
    const std::string folder = temp_folder();
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    ::chmod(folder.c_str(), 0700);
    for (auto _ : state) {
        benchmark::DoNotOptimize(run_bounded({DO_NOTHING}, {}, folder, {}));
    }
    fs::remove_all(folder);
    ::unsetenv("XDG_RUNTIME_DIR");
}
BENCHMARK(BM_ProcessGroupRunnerWithLane)->Unit(benchmark::kMillisecond);

// One admission with nobody else waiting, and with 8 processes competing
// for the lane (each holding it for an empty body): the time per admission.
void BM_LaneAdmission(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    const std::string folder = temp_folder();
    const fs::path root = fs::path(folder) / "lane";
    constexpr int ROUNDS = 20;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> children;
        for (int p = 0; p < processes; ++p) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const Admission lane({.root = root, .recover = [](const std::string&) {}});
                for (int i = 0; i < ROUNDS; ++i) {
                    Evidence evidence;
                    lane.acquire(new_unit_name(), [&](int) { evidence["cleaned"] = true; }, {}, &evidence);
                }
                ::_exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds / (processes * ROUNDS));
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_LaneAdmission)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
