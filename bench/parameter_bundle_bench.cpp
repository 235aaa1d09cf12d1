// Parameter bundle: writing a long recording's table block by block and its
// XLSX copy. Rows at 5 ms in 20 s blocks of 4,000; 40 number columns and one
// text column. Reports the time, the file sizes and the peak resident memory
// of the process after each size (sizes run smallest first, so a peak that
// stays put as the table grows shows memory bounded by the block, not the
// table).
//
//   build/bench/parameter_bundle_bench --benchmark_filter=Bundle
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "long_result_table.h"
#include "zav_worker/io/parameter_bundle.h"

namespace {

namespace io = zav_worker::io;
namespace fs = std::filesystem;

using bench_table::BLOCK_ROWS;
using bench_table::HOP_S;

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BundleAndXlsx(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const fs::path dir = fs::temp_directory_path() / ("zav-bundle-bench-" + std::to_string(::getpid()));
    double sqlite_mb = 0.0;
    double xlsx_mb = 0.0;
    double write_s = 0.0;
    double xlsx_s = 0.0;
    for (auto _ : state) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto t0 = std::chrono::steady_clock::now();
        {
            io::BundleWriter out(dir / "result.zav.sqlite");
            for (std::int64_t first = 0; first < rows; first += BLOCK_ROWS) {
                out.append("params", bench_table::block(first, std::min(BLOCK_ROWS, rows - first)));
            }
            out.finish({{"duration_s", static_cast<double>(rows) * HOP_S}});
        }
        const auto t1 = std::chrono::steady_clock::now();
        io::export_xlsx(dir / "result.zav.sqlite", dir / "result.xlsx");
        const auto t2 = std::chrono::steady_clock::now();
        write_s = std::chrono::duration<double>(t1 - t0).count();
        xlsx_s = std::chrono::duration<double>(t2 - t1).count();
        sqlite_mb = static_cast<double>(fs::file_size(dir / "result.zav.sqlite")) / 1e6;
        xlsx_mb = static_cast<double>(fs::file_size(dir / "result.xlsx")) / 1e6;
    }
    fs::remove_all(dir);
    state.counters["write_s"] = write_s;
    state.counters["xlsx_s"] = xlsx_s;
    state.counters["sqlite_MB"] = sqlite_mb;
    state.counters["xlsx_MB"] = xlsx_mb;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
// 3 minutes, 7.5 minutes and 30 minutes at 5 ms.
BENCHMARK(BM_BundleAndXlsx)->Arg(36'000)->Arg(90'000)->Arg(360'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
