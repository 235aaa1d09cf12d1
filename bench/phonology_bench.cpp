// Phonology tables: the import of a workbook (ZAV_M14_BENCH_XLSX, about
// 2 MB, made by bench/phonology_compare.py) and the export of the three
// documents of a 10,000-row table, in memory. phonology_compare.py runs
// this next to openpyxl and python-docx doing the same work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "phonetic_core/transcription/phonology/configuration.h"
#include "phonetic_core/transcription/phonology/presentation.h"
#include "zav_worker/m14_table.h"

namespace {

namespace ph = phonetic_core::transcription::phonology;

// Reads the whole file into memory. An unset variable gives an empty vector, and so does a file
// that cannot be opened, because the iterator of a failed stream is already at its end; the caller
// treats empty as "nothing to measure".
std::vector<std::uint8_t> workbook() {
    const char* path = std::getenv("ZAV_M14_BENCH_XLSX");
    if (path == nullptr) return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void BM_ImportXlsx(benchmark::State& state) {
    // Read before the loop, so disk access stays out of the timing.
    const auto bytes = workbook();
    if (bytes.empty()) {
        state.SkipWithError("set ZAV_M14_BENCH_XLSX");
        return;
    }
    zav_worker::M14TableOptions options;
    for (auto _ : state) {
        const auto loaded = zav_worker::load_v2(bytes, "bench.xlsx", options);
        benchmark::DoNotOptimize(loaded.rows.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ImportXlsx)->Unit(benchmark::kMillisecond);

std::vector<ph::PhonologyInputRow> rows(std::size_t n) {
    const char* initials[] = {"p", "pʰ", "m", "f", "t", "tʰ", "n", "l", "ts", "tsʰ", "s", "tʂ", "tʂʰ", "ʂ", "ʐ",
                              "tɕ", "tɕʰ", "ɕ", "k", "kʰ", "x", ""};
    const char* finals[] = {"a", "o", "ə", "ai", "ei", "au", "ou", "an", "ən", "aŋ", "əŋ", "i", "u", "y", "ia", "ua"};
    const char* tones[] = {"55", "35", "214", "51"};
    const char* chars[] = {"八", "拔", "把", "爸", "妈", "麻", "马", "骂", "资", "知", "吃", "诗", "日", "鸡", "七", "西"};
    std::vector<ph::PhonologyInputRow> out;
    // The columns cycle at different speeds, so the same rows come out on every run: k = 30 gives
    // initials[8], finals[1] and tones[0], that is "tso55" with the character 七. k = 21 picks the
    // empty initial and gives "a51".
    for (std::size_t k = 0; out.size() < n; ++k)
        out.push_back({chars[k % 16], std::string(initials[k % 22]) + finals[(k / 22) % 16] + tones[(k / 7) % 4],
                       k % 9 == 0 ? "白" : ""});
    return out;
}

// Analysis and configuration are done once before the loop; only rendering and export are timed.
void BM_ExportThreeDocuments(benchmark::State& state) {
    const ph::PhonologyRules rules;
    const auto analysis = rules.analyze(rows(static_cast<std::size_t>(state.range(0))));
    const auto config = ph::default_config(analysis);
    const auto configured = ph::configure(rules, analysis, config);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new renderer for each iteration puts its construction inside the measured time and
        // carries no renderer state over.
        ph::WorkbenchRenderer renderer(ph::DocumentFonts{"Noto Serif CJK SC", "DejaVu Sans", "Doulos SIL", 12});
        const auto files = ph::export_files(configured.analysis, configured.tone_class_map, config.tone_order,
                                            config.initial_order, config.final_order, renderer);
        // Assigned, not added up, so the counter shows the size of one export, whatever the number
        // of iterations.
        bytes = files[0].second.size() + files[1].second.size() + files[2].second.size();
        benchmark::DoNotOptimize(files.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportThreeDocuments)->Arg(3'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
