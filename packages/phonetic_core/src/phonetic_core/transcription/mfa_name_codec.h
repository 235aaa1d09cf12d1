#pragma once
// Reversible ASCII names for corpus files handed to an aligner, whose corpus
// reader and native tools handle only plain ASCII file names reliably.
//
// A stem is encoded as the prefix followed by its UTF-8 bytes in lower-case
// hexadecimal; the suffix (from the first dot after the name's leading dots)
// stays as it is:
//
//   encode_fs_name("utt1.wav")  == "cvnx_75747431.wav"
//   encode_fs_name("语音.wav")   == "cvnx_e8afade99fb3.wav"
//   decode_fs_name("cvnx_61.b.wav") == "a.b.wav"
//
// Decoding never fails: a text that is no encoding is returned unchanged.
#include <string>
#include <string_view>
#include <utility>

namespace phonetic_core::transcription {

inline constexpr std::string_view ENCODE_PREFIX = "cvnx_";

std::string encode_text(std::string_view text, std::string_view prefix = ENCODE_PREFIX);
std::string decode_text(std::string_view text, std::string_view prefix = ENCODE_PREFIX);
std::pair<std::string, std::string> split_name_and_suffix(std::string_view name);
std::string encode_fs_name(std::string_view name);
std::string decode_fs_name(std::string_view name);

}  // namespace phonetic_core::transcription
