#pragma once
// The forced-alignment page check (--verify-m11-preview <out>, with
// ZAV_M11_COMPONENT_ROOT naming the folder of the registry it is handed):
// the aligner page chooses, checks and applies an acoustic model and a
// pronunciation dictionary through the real shell and the installed aligner
// component, on an isolated copy of the registry.
//
// Its set-up: the output folder (printed first), `components/registry.json`
// (the working copy, the only registry the test window reads and writes:
// ZAV_M11_COMPONENT_ROOT points at it for the rest of the process), the
// expected digests of the model and dictionary under the home folder's
// Desktop/Corvane/mfa_models, the public probe corpus `public/` with the word
// "a1", `saved/`, and the private workspace `state/` without active jobs.
// Without the component root, its registry or the two resource files the
// check ends before the window opens, with status 1, the reason on standard
// error and no report. The hidden test window then drives the page
// (qt/verification_m11.h): the older model refusing the pinyin dictionary,
// the pinyin pair checked and applied, a discard, the public task with its
// saved provenance, the component manager and six layouts. Last, every file
// the check only read must keep its digest. It ends with report.json and
// one JSON line (`success`, `out`, `checks`).
//
// Given a transcript (a .lab file with a recording of the same name beside
// it), the check also copies both into `natural/`, aligns that corpus after
// the public one and requires the word tiers of its saved TextGrids to carry
// exactly the transcript's words (`natural_task` in the report); the lab
// file and its recording are read only, like the resource files. The
// program's switch never passes one; the developer command does:
//
//   zav-devtools m11-check [--lab FILE]
//       into output/validation/m11-r2/qt-<32 hex> below the source tree
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_desktop::verification {

inline constexpr std::string_view M11_MODEL = "Desktop/Corvane/mfa_models/acoustic/mandarin.zip";
inline constexpr std::string_view M11_DICTIONARY = "Desktop/Corvane/mfa_models/dictionary/mandarin_pinyin_tab.dict";
inline constexpr std::string_view M11_JOB_OPERATION = "mfa_alignment";
inline constexpr std::string_view M11_SCOPE =
    "hidden Linux Qt/QWebChannel and the aligner stand-in component; isolated component registry and database; source "
    "files read-only";

inline constexpr std::string_view M11_CHECK_COMMAND = "m11-check";
inline constexpr std::string_view M11_CHECK_FOLDER = "output/validation/m11-r2";

// Without the component root, the resource files, or (given a lab file) the
// lab file, its words or its same-named .wav, throws before anything is
// written.
int verify_m11(const std::filesystem::path& bundle, const std::filesystem::path& output,
               const std::optional<std::filesystem::path>& lab = std::nullopt);

// The developer command's arguments after its name: none or `--lab FILE`;
// 2 for any others.
int m11_check_main(const std::vector<std::string>& arguments);

// The whitespace-separated words of a transcript.
std::vector<std::string> transcript_words(std::string_view text);

// The non-empty labels of every tier whose name ends with "words", over the
// TextGrids a saved provenance file names (each input's `result`, beside
// it), in input order and tier order.
std::vector<std::string> saved_word_labels(const std::filesystem::path& provenance_file);

}  // namespace zav_desktop::verification
