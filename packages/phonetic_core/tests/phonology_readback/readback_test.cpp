// The three documents of a Mandarin-style table read back by independent
// readers (python-docx and openpyxl from Debian), at two font sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "phonetic_core/transcription/phonology/configuration.h"
#include "phonetic_core/transcription/phonology/presentation.h"
#include "support/fixtures.h"

namespace {

using namespace phonetic_core::transcription::phonology;

std::vector<PhonologyInputRow> mandarin_rows() {
    // tɕ/tʂ/ts with aspirates, the zero initial, ɿ/ʅ, tones 55/35/214/51.
    const char* initials[] = {"p", "pʰ", "m", "f", "t", "tʰ", "n", "l", "ts", "tsʰ", "s", "tʂ", "tʂʰ", "ʂ", "ʐ",
                              "tɕ", "tɕʰ", "ɕ", "k", "kʰ", "x", ""};
    const char* finals[] = {"a", "o", "ə", "ai", "ei", "au", "ou", "an", "ən", "aŋ", "əŋ", "i", "u", "y", "ia", "ua"};
    const char* tones[] = {"55", "35", "214", "51"};
    const char* chars[] = {"八", "拔", "把", "爸", "妈", "麻", "马", "骂", "资", "知", "吃", "诗", "日", "鸡", "七", "西"};
    std::vector<PhonologyInputRow> rows;
    // k advances once per tone, so k % 4 is the tone's index and the skipped combination is always
    // tone 35: 22 initials x 16 finals x 4 tones give 1408, less 352 leaves 1056 rows. The
    // character and the note use k after its increment, so the first row (pa55) takes chars[1],
    // and the first "白" falls on po214, where k is 7.
    std::size_t k = 0;
    for (const char* i : initials)
        for (const char* f : finals)
            for (const char* t : tones)
                if ((k++ % 4) != 1) rows.push_back({chars[k % 16], std::string(i) + f + t, k % 7 == 0 ? "白" : ""});
    // The apical vowels are absent from finals because they occur only after these initials, so
    // each such syllable is spelled out here.
    for (const char* apical : {"tsɿ55", "tsʰɿ35", "sɿ51", "tʂʅ55", "tʂʰʅ35", "ʂʅ214", "ʐʅ51"})
        rows.push_back({"资", apical, ""});
    // One row carries a note of 100 characters, far longer than the single "白" elsewhere, on a
    // syllable with no vowel.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "字";
    rows.push_back({"嗯", "ŋ̍35", hundred});
    return rows;
}

// Writes the files into a fresh folder of the test's own.
std::filesystem::path write_files(const ExportedFiles& files, const std::string& tag) {
    // The process id separates concurrent runs, and the tag separates the folders made within one
    // process.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("phonology-readback-" + std::to_string(::getpid()) + "-" + tag);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Each temporary stream is closed at the end of its statement, so the bytes are on disk before
    // a script opens the file.
    for (const auto& [name, bytes] : files) std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir;
}

// Runs one of the scripts beside this test; answers its exit status and output.
std::pair<int, std::string> run_script(const std::string& script_name, const std::string& arguments) {
    const std::string script =
        std::filesystem::path(test_support::fixtures_dir()).parent_path() / "phonology_readback" / script_name;
    // The arguments are pasted in as given, so callers quote their own paths. Standard error joins
    // the output, which lets a Python traceback show in the failure message.
    const std::string command = "/usr/bin/python3 '" + script + "' " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // The pipe has been read to its end before it is closed. pclose gives a wait status, not the
    // bare exit code: an exit with 1 arrives as 256, and only a normal exit with 0 gives 0.
    return {::pclose(pipe), output};
}

TEST(PhonologyReadback, IndependentReadersSeeFontsRunsAndLayout) {
    const PhonologyRules rules;
    const PhonologyAnalysisResult a = rules.analyze(mandarin_rows());
    // The input has 1056 + 7 + 1 = 1064 rows.
    ASSERT_GT(a.rows.size(), 1000u);
    const PhonologyConfig config = default_config(a);
    const Configured c = configure(rules, a, config);
    for (double size_px : {12.0, 13.0}) {
        SCOPED_TRACE(size_px);
        WorkbenchRenderer renderer(DocumentFonts{"Noto Serif CJK SC", "Noto Sans", "Doulos SIL", size_px});
        const ExportedFiles files = export_files(c.analysis, c.tone_class_map, config.tone_order, config.initial_order,
                                                 config.final_order, renderer);
        // The tag is the size cut to an integer, so sizes that differ only in their fraction would
        // share a folder.
        const auto dir = write_files(files, std::to_string(int(size_px)));
        const auto [status, output] = run_script("readback.py", "'" + dir.string() + "' " + std::to_string(size_px));
        EXPECT_EQ(status, 0) << output;
        // A failed check leaves the folder in place, so the documents can still be opened.
        if (status == 0) std::filesystem::remove_all(dir);
    }
}

// LibreOffice draws both Word tables and the matrix with the IPA in Doulos
// SIL and the Chinese in the CJK face, embedded, none substituted.
TEST(PhonologyReadback, LibreOfficeRendersTheDocumentsInTheirOwnFaces) {
    const PhonologyRules rules;
    const PhonologyAnalysisResult a = rules.analyze(mandarin_rows());
    const PhonologyConfig config = default_config(a);
    const Configured c = configure(rules, a, config);
    WorkbenchRenderer renderer(DocumentFonts{"Noto Serif CJK SC", "Noto Sans", "Doulos SIL", 12.0});
    const ExportedFiles files = export_files(c.analysis, c.tone_class_map, config.tone_order, config.initial_order,
                                             config.final_order, renderer);
    const auto dir = write_files(files, "render");
    const auto [status, output] = run_script("render.py", "'" + dir.string() + "'");
    EXPECT_EQ(status, 0) << output;
    if (status == 0) std::filesystem::remove_all(dir);
}

}  // namespace
