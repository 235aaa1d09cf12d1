// The parameter window's child work on a long recording's result: the
// first view of an XLSX copy (converted once into a bundle) and a later
// view read from a bundle. Rows at 5 ms, 40 number columns and one text
// column, as the long-recording analysis writes them. Each measured step
// runs in a forked process, so `*_rss_MB` is that step's own peak resident
// memory (the child is bounded at 1,073,741,824 bytes).
//
//   build/bench/parameter_window_bench
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "long_result_table.h"
#include "zav_worker/io/parameter_bundle.h"
#include "zav_worker/parameter_bundle_child.h"

namespace {

namespace io = zav_worker::io;
namespace fs = std::filesystem;

using bench_table::BLOCK_ROWS;
using bench_table::HOP_S;
constexpr int VIEW_WIDTH = 1200;

// Runs `step` in a forked process: (wall seconds, peak resident MB); a
// failed step aborts the benchmark.
std::pair<double, double> forked(const std::function<void()>& step) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            step();
            ::_exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "step failed: %s\n", e.what());
            ::_exit(1);
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("benchmark step failed");
    return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

void BM_WindowOfLongResult(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const fs::path dir = fs::temp_directory_path() / ("zav-window-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        io::BundleWriter out(dir / "result.zav.sqlite");
        for (std::int64_t first = 0; first < rows; first += BLOCK_ROWS) {
            out.append("params", bench_table::block(first, std::min(BLOCK_ROWS, rows - first)));
        }
        out.finish({{"duration_s", static_cast<double>(rows) * HOP_S}});
    }
    io::export_xlsx(dir / "result.zav.sqlite", dir / "result.xlsx");
    const nlohmann::json view = {{"start", 0.0},
                                 {"end", static_cast<double>(rows) * HOP_S},
                                 {"width", VIEW_WIDTH},
                                 {"parameters", {io::label("p0"), io::label("p1"), io::label("p2")}}};
    std::pair<double, double> convert{};
    std::pair<double, double> window{};
    for (auto _ : state) {
        fs::remove(dir / "cache.sqlite");
        convert = forked([&] { zav_worker::convert_xlsx(dir / "result.xlsx", dir / "cache.sqlite"); });
        window = forked([&] { benchmark::DoNotOptimize(io::window(dir / "cache.sqlite", "bench", view)); });
    }
    state.counters["xlsx_MB"] = static_cast<double>(fs::file_size(dir / "result.xlsx")) / 1e6;
    state.counters["convert_s"] = convert.first;
    state.counters["convert_rss_MB"] = convert.second;
    state.counters["window_s"] = window.first;
    state.counters["window_rss_MB"] = window.second;
    fs::remove_all(dir);
}
// 3 minutes and 30 minutes at 5 ms.
BENCHMARK(BM_WindowOfLongResult)->Arg(36'000)->Arg(360'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
