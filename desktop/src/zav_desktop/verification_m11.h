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
#include <filesystem>
#include <string_view>

namespace zav_desktop::verification {

inline constexpr std::string_view M11_MODEL = "Desktop/Corvane/mfa_models/acoustic/mandarin.zip";
inline constexpr std::string_view M11_DICTIONARY = "Desktop/Corvane/mfa_models/dictionary/mandarin_pinyin_tab.dict";
inline constexpr std::string_view M11_JOB_OPERATION = "mfa_alignment";
inline constexpr std::string_view M11_SCOPE =
    "hidden Linux Qt/QWebChannel and the aligner stand-in component; isolated component registry and database; source "
    "files read-only";

int verify_m11(const std::filesystem::path& bundle, const std::filesystem::path& output);

}  // namespace zav_desktop::verification
