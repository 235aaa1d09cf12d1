#pragma once
// The name check of every input that reaches the desktop's local file store
// (imported and streamed inputs, chunked lip video uploads): one rule, so
// that no route accepts a name another refuses.
//
//     static constexpr std::string_view endings[] = {".wav"};
//     if (!valid_input_name(name, endings)) refuse(...);
#include <span>
#include <string_view>

namespace zav_worker {

// 1 to MAX_INPUT_NAME_CHARS characters (local_acoustic_files.h) of
// well-formed UTF-8; no "/", "\", ":" and nothing the shared name rule
// refuses (controls such as line feed, tab and DEL, format and invisible
// characters such as U+202E and U+200B, separators); and a lower-cased
// form ending with one of `endings` (lower case) after a stem that is more
// than dots and spaces.
bool valid_input_name(std::string_view name, std::span<const std::string_view> endings);

}  // namespace zav_worker
