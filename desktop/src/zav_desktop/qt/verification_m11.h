#pragma once
// The window part of the forced-alignment check (verification_m11.h): a
// hidden test window on the aligner page whose open-file and folder
// dialogs are replaced by substitutes holding the check's current choices,
// keyed on the picker's purpose (never on the dialog's title, which follows
// the page's language). It drives the resource choice (a cancelled picker,
// the mismatched pair refused, the matched pair checked and applied, a
// discard), one alignment of the public probe corpus with its saved
// provenance, with a transcript given one more of its corpus, the component
// manager and six layouts.
//
// `launch.options`: `model`, `dictionary` (the resource files), `public`,
// `saved`, `registry` (the working copy) and `registry_text` (its content
// at set-up), `expected` (`model_sha256`, `dictionary_sha256`); with a
// transcript also `natural` (its corpus folder) and `natural_words` (its
// words). `launch.ask("alignment_request")` answers the request of the
// newest alignment job of the private workspace, `launch.ask("word_labels
// " + provenance file)` the labels of the word tiers that file names.
#include "zav_desktop/verification_window.h"

namespace zav_desktop {

// 0 when every condition held; else 1 with the failure in `launch.failure`
// (the report carries no failure text) and failure.png saved.
int verify_m11_window(const VerifyWindowLaunch& launch);

}  // namespace zav_desktop
