// The XLSX and SQLite export pair: both files written and verified, against
// libxlsxwriter writing the workbook alone (used here only, as a yardstick).
//
//   build/bench/xlsx_export_bench                       # timings
//   ZAV_EXPORT_PEAK=9000 build/bench/xlsx_export_bench  # peak memory of one pair build
//
// Tables: 9,000 rows x 77 columns (693,077 cells) and 2,596 rows x 77 columns
// (200,000 cells, the default cell bound), analysis-like values: numbers with
// nulls and infinities, two text columns.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <xlsxwriter.h>

#include "zav_worker/io/parameter_exports.h"

namespace {

using namespace zav_worker::io;

constexpr std::size_t COLUMNS = 77;
constexpr std::size_t NUMBER_COLUMNS = COLUMNS - 3;

ExportTable make_table(std::size_t rows) {
    ExportTable table;
    table.columns.push_back("Time_s");
    table.kinds.push_back("number");
    for (std::size_t c = 0; c < NUMBER_COLUMNS; ++c) {
        table.columns.push_back("Param " + std::to_string(c) + " (pF0)");
        table.kinds.push_back("number");
    }
    table.columns.insert(table.columns.end(), {"text_phone", "text_word"});
    table.kinds.insert(table.kinds.end(), {"text", "text"});
    for (std::size_t r = 0; r < rows; ++r) {
        ExportRow row;
        row.reserve(COLUMNS);
        row.emplace_back(static_cast<double>(r) * 0.005);
        for (std::size_t c = 0; c < NUMBER_COLUMNS; ++c) {
            const std::size_t k = r * 131 + c * 17;
            if (k % 13 == 0) {
                row.emplace_back(std::monostate{});
            } else if (k % 997 == 0) {
                row.emplace_back(std::string("+Infinity"));
            } else {
                row.emplace_back(std::sin(static_cast<double>(k)) * 123.456);
            }
        }
        row.emplace_back(std::string(r % 7 == 0 ? "" : "a"));
        row.emplace_back(std::string("word ") + std::to_string(r / 40));
        table.rows.push_back(std::move(row));
    }
    return table;
}

Limits limits_for(const ExportTable& table) {
    const auto cells = static_cast<std::int64_t>((table.rows.size() + 1) * COLUMNS);
    return Limits({.cells = std::max<std::int64_t>(cells, DEFAULT_CELLS),
                   .output_bytes = std::int64_t{256'000'000},
                   .xml_bytes = std::int64_t{256'000'000}});
}

const ExportTable& table_of(std::size_t rows) {
    static const ExportTable large = make_table(9000);
    static const ExportTable cells = make_table(2596);
    return rows == 9000 ? large : cells;
}

void BM_PairWrittenAndVerified(benchmark::State& state) {
    const ExportTable& table = table_of(static_cast<std::size_t>(state.range(0)));
    const Limits limits = limits_for(table);
    std::size_t xlsx = 0;
    std::size_t sqlite = 0;
    for (auto _ : state) {
        const ExportPair pair = build_pair(table, limits);
        xlsx = pair.xlsx.size();
        sqlite = pair.sqlite.size();
        benchmark::DoNotOptimize(pair.xlsx.data());
    }
    state.counters["xlsx_MB"] = static_cast<double>(xlsx) / 1e6;
    state.counters["sqlite_MB"] = static_cast<double>(sqlite) / 1e6;
}
BENCHMARK(BM_PairWrittenAndVerified)->Arg(9000)->Arg(2596)->Unit(benchmark::kMillisecond);

void BM_OurWorkbookOnly(benchmark::State& state) {
    const ExportTable& table = table_of(static_cast<std::size_t>(state.range(0)));
    const Limits limits = limits_for(table);
    for (auto _ : state) {
        const auto bytes = write_workbook(table, limits);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_OurWorkbookOnly)->Arg(9000)->Arg(2596)->Unit(benchmark::kMillisecond);

// libxlsxwriter writes a file; it goes to /dev/shm (memory) when that exists.
void BM_LibxlsxwriterWorkbookOnly(benchmark::State& state) {
    const ExportTable& table = table_of(static_cast<std::size_t>(state.range(0)));
    const bool constant_memory = state.range(1) != 0;
    const std::filesystem::path folder = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::string path = (folder / ("zav-bench-" + std::to_string(getpid()) + ".xlsx")).string();
    std::string tmpdir = folder.string();
    for (auto _ : state) {
        lxw_workbook_options options{};
        options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
        options.tmpdir = tmpdir.data();
        lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
        lxw_worksheet* sheet = workbook_add_worksheet(book, "Sheet1");
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), table.columns[c].c_str(), nullptr);
        }
        for (std::size_t r = 0; r < table.rows.size(); ++r) {
            const auto row = static_cast<lxw_row_t>(r + 1);
            for (std::size_t c = 0; c < COLUMNS; ++c) {
                const ExportValue& v = table.rows[r][c];
                if (const auto* x = std::get_if<double>(&v)) {
                    worksheet_write_number(sheet, row, static_cast<lxw_col_t>(c), *x, nullptr);
                } else if (const auto* s = std::get_if<std::string>(&v); s && !s->empty()) {
                    const char* text = table.kinds[c] == "number" ? (*s == "+Infinity" ? "inf" : "-inf") : s->c_str();
                    worksheet_write_string(sheet, row, static_cast<lxw_col_t>(c), text, nullptr);
                }
            }
        }
        if (workbook_close(book) != LXW_NO_ERROR) state.SkipWithError("libxlsxwriter failed");
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_LibxlsxwriterWorkbookOnly)
    ->Args({9000, 0})
    ->Args({9000, 1})
    ->Args({2596, 0})
    ->Args({2596, 1})
    ->Unit(benchmark::kMillisecond);

long max_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Peak memory of one build: the process's high-water mark before (table
// made) and after the build, against the size of the two files.
bool report_peak() {
    const char* rows = std::getenv("ZAV_EXPORT_PEAK");
    if (rows == nullptr) return false;
    const ExportTable table = make_table(static_cast<std::size_t>(std::atol(rows)));
    const Limits limits = limits_for(table);
    const long before = max_rss_kb();
    const ExportPair pair = build_pair(table, limits);
    const long after = max_rss_kb();
    const double output = static_cast<double>(pair.xlsx.size() + pair.sqlite.size());
    std::printf("rows=%s cells=%zu xlsx_bytes=%zu sqlite_bytes=%zu peak_growth_bytes=%ld ratio=%.2f\n", rows,
                (table.rows.size() + 1) * COLUMNS, pair.xlsx.size(), pair.sqlite.size(), (after - before) * 1024,
                static_cast<double>(after - before) * 1024.0 / output);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (report_peak()) return 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
