#pragma once
// Lip data JSON, schema "zav.lip/1": the one format in which lip
// measurements travel between parts of the program and to the user's folders.
//
// Wire form (what encode_lip writes, compact UTF-8 without any whitespace):
//   {"schema":"zav.lip/1","data":{"relative_times":{"values":[0.0,null],"nonfinite":[0,1]},...,"metadata":{...}}}
// Each vector is masked: a finite sample is its number with code 0; NaN,
// +inf and -inf are null with code 1, 2, 3. Numbers are Python-repr doubles
// (3.0, 1e-05, 1e+16).
//
//   std::string bytes = io::encode_lip(record);           // FormatError / LimitError
//   models::LipRecording back = io::decode_lip(as_bytes(bytes));
//
// Every refusal is a FormatError (malformed) or a LimitError (a bound of
// `Limits` passed), so one handler of std::invalid_argument-or-BackendAborted
// takes both. decode_lip bounds depth and tokens on the raw bytes before any
// parsing, so a hostile file never makes the parser recurse or allocate past
// them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "phonetic_core/models/associations.h"
#include "zav_worker/io/limits.h"

namespace zav_worker::io {

inline constexpr std::string_view LIP_SCHEMA = "zav.lip/1";
inline constexpr std::array<std::string_view, 6> LIP_VECTORS{
    "absolute_timestamps", "relative_times", "area", "outer_width", "open", "circularity"};
inline constexpr std::array<std::string_view, 5> LIP_METADATA{
    "audio_first_frame_time", "lip_manual_offset", "time_alignment_mode", "source_backend", "source_status"};
inline constexpr std::size_t LIP_MAX_DEPTH = 16;
inline constexpr std::size_t LIP_MAX_TEXT_CHARS = 128;
inline constexpr std::string_view INVALID_LIP_JSON = "Invalid lip JSON";

using LipData = phonetic_core::models::LipRecording;

// The payload bound of both directions: min(input_bytes, text_bytes).
std::int64_t lip_byte_limit(const Limits& limits);

// Structural bounds of a value tree: nodes (text_items), depth (16), items
// per container, text length (text_bytes characters), leaf types.
void bounded_tree(const nlohmann::ordered_json& tree, const Limits& limits = Limits());

// The shared validation. `wire` is true for the `data` member of a decoded
// wire object (masked vectors), false for an in-memory tree (plain vectors
// whose numbers may be NaN or infinite).
LipData normalize(const nlohmann::ordered_json& tree, const Limits& limits = Limits(), bool wire = false);

// The in-memory tree of a record (vectors of doubles, NaN kept), for normalize.
nlohmann::ordered_json lip_tree(const LipData& data);

// The wire bytes of an in-memory tree or record. Besides the bounds of the
// in-memory input, the encoded text is held to the bounds decode_lip applies
// (tokens, nodes), so that nothing is written that the reader would refuse:
// LimitError "lip_structure_limit" / "lip_item_limit" then.
std::string encode_lip(const nlohmann::ordered_json& tree, const Limits& limits = Limits());
std::string encode_lip(const LipData& data, const Limits& limits = Limits());

// Reads wire bytes (UTF-8, with or without a byte-order mark; UTF-16 and
// UTF-32 recognised by their zero-byte pattern). A duplicate key or a
// NaN/Infinity literal is FormatError "Invalid lip JSON" with the reason
// nested as its cause (std::rethrow_if_nested).
LipData decode_lip(std::span<const std::uint8_t> payload, const Limits& limits = Limits());

// The lip JSON of a lip file of the earlier desktop generation (a pickle,
// read by read_numeric_pickle, never loaded) and its optional companion
// ("<stem>_timestamps.pkl", whose `start_time` anchors the audio when the
// file carries no `audio_first_frame_time`). The vectors of LIP_VECTORS and
// the metadata keys of LIP_METADATA pass to encode_lip; everything else of
// the file is dropped. FormatError / LimitError of the reader, the encoder
// and: "Legacy lip mapping required", "Invalid legacy metadata",
// "Invalid companion audio start", "Legacy vector must be one dimensional".
std::string convert_local_legacy_lip(std::span<const std::uint8_t> lip_file, const Limits& limits = Limits(),
                                     std::optional<std::span<const std::uint8_t>> companion = std::nullopt);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zav_worker::io
