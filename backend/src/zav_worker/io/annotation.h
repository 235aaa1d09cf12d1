#pragma once
// The format work behind the desktop's annotation files.
//
//   validate_textgrid  TextGrid text the page wants saved, checked whole by
//                      the annotation parser at its default limits: the
//                      document record, or a value failure
//
// The lip record adapters (a lip record's preview and the rewrite of its
// manual offset) belong here too; they read lip records through the lip
// readers of the lip analysis, so they join once those readers exist. Until
// then the desktop is built with no lip adapters and refuses lip records
// (see zav_desktop/annotation.h, LipAdapters).
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker::io {

// Largest TextGrid text, in bytes of its UTF-8 form.
inline constexpr std::size_t MAX_ANNOTATION_TEXTGRID_BYTES = 2'000'000;
inline constexpr std::string_view TEXTGRID_TOO_LARGE_OR_INVALID = "TextGrid 超过 2 MB 或格式无效。";

// std::invalid_argument TEXTGRID_TOO_LARGE_OR_INVALID for text over the byte
// bound; the parser's own refusals (among them text that is not UTF-8) pass
// through.
nlohmann::ordered_json validate_textgrid(std::string_view text);

}  // namespace zav_worker::io
