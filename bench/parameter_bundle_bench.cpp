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

#include "zav_worker/io/parameter_bundle.h"

namespace {

namespace io = zav_worker::io;
namespace fs = std::filesystem;
using phonetic_core::models::DataFrame;
using phonetic_core::models::NumericColumn;
using phonetic_core::models::TextColumn;

constexpr std::int64_t BLOCK_ROWS = 4000;
constexpr int NUMBER_COLUMNS = 40;
constexpr double HOP_S = 0.005;

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

DataFrame block(std::int64_t first, std::int64_t rows) {
    DataFrame f;
    NumericColumn t(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) t[static_cast<std::size_t>(r)] = static_cast<double>(first + r) * HOP_S;
    f.set("Time_s", t);
    for (int c = 0; c < NUMBER_COLUMNS; ++c) {
        NumericColumn v(static_cast<std::size_t>(rows));
        for (std::int64_t r = 0; r < rows; ++r) {
            const double x = std::sin(0.001 * static_cast<double>((first + r) * (c + 1))) * 100.0 + c;
            v[static_cast<std::size_t>(r)] = (first + r) % 97 == c ? std::nan("") : x;
        }
        f.set("p" + std::to_string(c), v);
    }
    TextColumn text(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) text[static_cast<std::size_t>(r)] = (first + r) % 50 < 25 ? "a" : "";
    f.set("text_phone", text);
    return f;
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
                out.append("params", block(first, std::min(BLOCK_ROWS, rows - first)));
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
