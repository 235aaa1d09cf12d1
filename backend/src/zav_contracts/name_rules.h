#pragma once
// The one rule for every name a user gives (project names, display names of
// stored files, input file names): a name may hold no character that hides
// itself or changes how the text around it reads. Refused are
//   - controls (general category Cc: NUL, C0, DEL, C1),
//   - format characters (Cf: zero-width space and joiners, the byte order
//     mark, bidirectional marks, embeddings, overrides and isolates, tags),
//   - line and paragraph separators (Zl, Zp), surrogates (Cs),
//   - every other default-ignorable code point (the combining grapheme
//     joiner, variation selectors, Hangul fillers).
// Character properties come from ICU. The page applies the same rule before
// it sends a name (frontend/src/lib/names.js).
//
//     if (!clean_name(name)) throw RuleViolation(...);
#include <string_view>

namespace zav_api {

// Whether code point `cp` may not stand in a name.
bool refused_in_name(char32_t cp);

// Whether `text` is well-formed UTF-8 holding no refused code point.
bool clean_name(std::string_view text);

}  // namespace zav_api
