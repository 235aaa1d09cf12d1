#pragma once
// The format work behind the desktop's annotation files.
//
//   validate_textgrid  TextGrid text the page wants saved, checked whole by
//                      the annotation parser at its default limits: the
//                      document record, or a value failure
//   lip_preview        a lip record as the page reads it: lip JSON checked
//                      by decode_lip, or a legacy pickle (".pkl") converted
//                      to lip JSON without ever being loaded
//   update_lip_offset  the record's bytes with a new manual offset, read
//                      again by the same reader before they are returned
//
// Both run inside the desktop process, where the reader's bounds are the only
// protection: every limit of the lip readers holds, and running out of memory
// is a LimitError "legacy_conversion_budget", never an abort.
#include <cstddef>
#include <optional>
#include <string>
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

// Largest rewritten lip record, and the bound of an offset, in seconds.
inline constexpr std::size_t MAX_LIP_RECORD_BYTES = 16'000'000;
inline constexpr double MAX_LIP_OFFSET_SECONDS = 3'600.0;
inline constexpr std::string_view LIP_OFFSET_INVALID = "唇偏必须是 −3600 至 3600 秒的有限数值。";
inline constexpr std::string_view LIP_METADATA_INVALID = "唇形 metadata 格式无效，未写入。";
inline constexpr std::string_view LIP_RECORD_TOO_LARGE = "唇形保存超过 16 MB。";

// A name ending with ".pkl" (any case) is a legacy record.
bool is_legacy_lip_name(std::string_view name);

// The record as JSON: the legacy converter's lip JSON for ".pkl" (the
// companion supplies the audio start when the record has none), otherwise
// the payload itself once decode_lip accepted it. FormatError / LimitError.
nlohmann::json lip_preview(const std::string& payload, const std::string& name,
                           const std::optional<std::string>& companion);

// `metadata` → `lip_manual_offset` set to `offset`, everything else kept in
// its order. std::invalid_argument LIP_OFFSET_INVALID, LIP_METADATA_INVALID,
// LIP_RECORD_TOO_LARGE; the readers' refusals pass through.
std::string update_lip_offset(const std::string& payload, const std::string& name, double offset);

}  // namespace zav_worker::io
