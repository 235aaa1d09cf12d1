// The paper library against its yardsticks, in one run:
//   - a page rendered at 1,600 px width (document opened afresh each time,
//     PNG and text lines included) next to `pdftoppm -scale-to-x 1600` of
//     the same page;
//   - the annotated export of a 300-page PDF (one highlight and one note
//     per page) next to `qpdf --linearize` of the same PDF;
//   - `status` of a 500-paper library as the web answers it (the scratch
//     folder rebuilt from the project's state, the bounded child of the built
//     `zav`, the state collected back) next to the same answer in this
//     process.
// Each figure is the median of several rounds of wall-clock time; the
// programs' times include their process start, as a user waits for it.
//
//   build/bench/paper_bench [folder for the temporary files, default /tmp]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_runtime.h"
#include "support/pdf_writer.h"
#include "zav_api/papers.h"
#include "zav_documents/paper_library.h"
#include "zav_documents/papers.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zav_documents::Json;

namespace {

constexpr int ROUNDS = 9;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A PDF of `pages` letter pages, each with 40 lines of Helvetica text.
std::string make_pdf(int pages) {
    std::vector<std::string> contents;
    for (int page = 0; page < pages; ++page) {
        std::string content = "BT /F1 11 Tf 14 TL 60 740 Td\n";
        for (int line = 0; line < 40; ++line)
            content += "(Formant transitions of vowel " + std::to_string(line) + " on page " + std::to_string(page + 1) +
                       " measured against the reference speakers) '\n";
        content += "ET\n";
        contents.push_back(content);
    }
    return test_support::pdf_document(contents);
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

double time_command(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

// A catalogue of `count` papers whose PDFs all exist on the host.
Json catalogue(int count) {
    Json papers = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string id = "p" + std::to_string(i);
        Json record{{"id", id}, {"title", "Vowel space of " + id}, {"titleZh", "元音空间 " + id}, {"authors", "A. Author"},
                    {"version", "v1"}, {"translationNote", "机器初译，人工校对。"}, {"guide", "阅读提示"},
                    {"publishedAt", "2024-03-01"}, {"submittedAt", "2024-02-20"},
                    {"license", {{"id", "CC-BY-4.0"}, {"url", "https://creativecommons.org/licenses/by/4.0/"}}},
                    {"sourceUrl", "https://arxiv.org/abs/2403." + std::to_string(10000 + i) + "v2"}};
        for (const char* kind : {"original", "translation"}) {
            const std::string digest = zav_worker::sha256_hex(id + kind);
            record[kind] = {{"path", "p/" + id + "-" + kind + ".pdf"}, {"size", 1000}, {"sha256", digest}};
        }
        papers.push_back(record);
    }
    return Json{{"schema", "zav-papers/1"}, {"papers", papers}};
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = fs::path(argc > 1 ? argv[1] : "/tmp") / ("zav-paper-bench-" + std::to_string(::getpid()));
    fs::create_directories(base / "lib");
    write(base / "lib" / "one.pdf", make_pdf(1));
    write(base / "lib" / "long.pdf", make_pdf(300));
    zav_documents::PaperService service(base / "store", {}, zav_documents::curl_opener(), "https://127.0.0.1:9/papers/");
    service.set_library_root(base / "lib");
    const std::string one = zav_documents::PersonalPaperLibrary::identity("one.pdf");
    const std::string long_id = zav_documents::PersonalPaperLibrary::identity("long.pdf");

    std::vector<double> ours, theirs;
    std::size_t lines = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        service.close_documents();
        auto start = Clock::now();
        const Json page = service.render(one, "original", 1, 1600);
        ours.push_back(seconds_since(start));
        lines = page["lines"].size();
        theirs.push_back(time_command("pdftoppm -png -f 1 -l 1 -singlefile -scale-to-x 1600 -scale-to-y -1 '" +
                                      (base / "lib" / "one.pdf").string() + "' '" + (base / "poppler").string() + "'"));
    }
    std::printf("render 1600 px (%zu lines): ours %.1f ms, pdftoppm %.1f ms, ratio %.2f\n", lines,
                median(ours) * 1e3, median(theirs) * 1e3, median(ours) / median(theirs));

    int revision = 0;
    for (int page = 1; page <= 300; ++page) {
        const Json highlight{{"id", "h" + std::to_string(page)}, {"kind", "highlight"}, {"page", page}, {"text", ""},
                             {"color", "yellow"}, {"quote", "Formant transitions"},
                             {"rects", Json::array({Json::array({0.1, 0.06, 0.5, 0.02}), Json::array({0.1, 0.08, 0.4, 0.02})})}};
        const Json note{{"id", "n" + std::to_string(page)}, {"kind", "note"}, {"page", page}, {"text", "比较参考说话人"},
                        {"color", "pink"}, {"quote", "vowel"}, {"rects", Json::array({Json::array({0.1, 0.3, 0.2, 0.02})})}};
        revision = service.save_annotation(long_id, "original", revision, highlight, false)["revision"];
        revision = service.save_annotation(long_id, "original", revision, note, false)["revision"];
    }
    ours.clear();
    theirs.clear();
    for (int round = 0; round < ROUNDS; ++round) {
        auto start = Clock::now();
        service.export_pdf(long_id, "original", true, base / "annotated.pdf");
        ours.push_back(seconds_since(start));
        theirs.push_back(time_command("qpdf --linearize '" + (base / "lib" / "long.pdf").string() + "' '" +
                                      (base / "linearized.pdf").string() + "'"));
    }
    std::printf("annotated export, 300 pages, 600 annotations: ours %.1f ms, qpdf --linearize %.1f ms, ratio %.2f\n",
                median(ours) * 1e3, median(theirs) * 1e3, median(ours) / median(theirs));
    service.close_documents();

    // `status` of a 500-paper library: in this process, and as the web answers it.
    const Json catalog = catalogue(500);
    fs::create_directories(base / "web-store");
    zav_documents::atomic_json(base / "web-store" / "catalog.json", catalog);
    ours.clear();
    theirs.clear();
    std::size_t papers = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        auto start = Clock::now();
        zav_documents::PaperService local(base / "web-store", {}, zav_documents::curl_opener(), "https://127.0.0.1:9/papers/");
        papers = local.status()["papers"].size();
        theirs.push_back(seconds_since(start));
    }
    bench_runtime::runtime_profile();
    const Json state{{"schema", "zav-web-papers/1"},
                     {"json", {{"cache/catalog.json", catalog},
                               {"cache/first-launch.json", {{"date", "2026-01-01"}}},
                               {"cache/preferences.json", {{"autoReceive", true}, {"libraryRoot", "libraries/我的 PDF"}, {"checkIntervalHours", 6}}}}},
                     {"files", Json::object()},
                     {"dirs", {"cache/files", "libraries/我的 PDF"}}};
    std::vector<double> child_times;
    for (int round = 0; round < ROUNDS; ++round) {
        const fs::path scratch = base / ("scratch-" + std::to_string(round));
        auto start = Clock::now();
        const auto index = zav_api::rebuild_paper_scratch(scratch, state, [](const std::string&) -> zav_api::StoredPaper {
            throw std::runtime_error("no stored PDF in this state");
        });
        const double rebuilt = seconds_since(start);
        const Json reply = zav_api::run_child(scratch, "status", Json::object(), [] { return false; }, {});
        child_times.push_back(seconds_since(start) - rebuilt);
        const Json after = zav_api::collect_paper_state(scratch, index, [](const fs::path&) -> std::string {
            throw std::runtime_error("nothing to publish");
        });
        ours.push_back(seconds_since(start));
        if (reply["ok"] != true || reply["value"]["papers"].size() != papers || after["json"]["cache/catalog.json"] != catalog) {
            std::fprintf(stderr, "the web status differs: %s\n", reply.dump().substr(0, 300).c_str());
            return 1;
        }
        fs::remove_all(scratch);
    }
    std::printf("status of %zu papers: web (rebuild, child, collect) %.1f ms (the child %.1f ms), in process %.1f ms, "
                "ratio %.2f\n", papers, median(ours) * 1e3, median(child_times) * 1e3, median(theirs) * 1e3,
                median(ours) / median(theirs));
    fs::remove_all(base);
    return 0;
}
