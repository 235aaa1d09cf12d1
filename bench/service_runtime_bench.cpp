// What the desktop's start pays on Linux to hand its local service a
// validated runtime: the first start (profile written, the acoustic
// analysis run in its bounded child, reports and receipt written) and a
// later start (the prepared profile and receipt checked and reused).
// Needs the built `zav` beside this program's folder
// (build/bench/service_runtime_bench -> build/zav).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "zav_desktop/service_runtime.h"

namespace {

namespace fs = std::filesystem;
using zav_desktop::ServiceRuntime;

fs::path zav_binary() {
    return fs::canonical(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zav");
}

fs::path temporary_folder() {
    std::string pattern = (fs::temp_directory_path() / "zav-runtime-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
}

ServiceRuntime prepare(const fs::path& root) {
    return zav_desktop::prepare_service_runtime(root, std::nullopt, zav_desktop::Environment{}, zav_binary(),
                                                zav_desktop::PLATFORM_LINUX);
}

void BM_FirstStartValidates(benchmark::State& state) {
    const fs::path root = temporary_folder();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root / zav_desktop::LINUX_RUNTIME_FOLDER);
        state.ResumeTiming();
        if (prepare(root).source != ServiceRuntime::Source::validated) state.SkipWithError("validation failed");
    }
    fs::remove_all(root);
}
BENCHMARK(BM_FirstStartValidates)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LaterStartReuses(benchmark::State& state) {
    const fs::path root = temporary_folder();
    if (prepare(root).source != ServiceRuntime::Source::validated) state.SkipWithError("validation failed");
    for (auto _ : state) {
        if (prepare(root).source != ServiceRuntime::Source::reused) state.SkipWithError("not reused");
    }
    fs::remove_all(root);
}
BENCHMARK(BM_LaterStartReuses)->Unit(benchmark::kMillisecond);

}  // namespace
