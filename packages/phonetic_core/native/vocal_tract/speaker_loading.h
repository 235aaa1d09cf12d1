#pragma once
// Reading a speaker file into the midsagittal model's anatomy, shared by
// the synthesizer and the geometry library.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "phonetic_core/vocal_tract/midsagittal.h"

namespace zav_native {

// At most this many bytes are read from a speaker file.
inline constexpr std::streamsize MAX_SPEAKER_FILE_BYTES = 1 << 20;

inline phonetic_core::vocal_tract::Speaker load_speaker(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("speaker file unreadable");
    std::string text(static_cast<std::size_t>(MAX_SPEAKER_FILE_BYTES) + 1, '\0');
    in.read(text.data(), MAX_SPEAKER_FILE_BYTES + 1);
    if (in.gcount() > MAX_SPEAKER_FILE_BYTES) throw std::runtime_error("speaker file too large");
    text.resize(static_cast<std::size_t>(in.gcount()));
    return phonetic_core::vocal_tract::parse_speaker_file(text);
}

}  // namespace zav_native
