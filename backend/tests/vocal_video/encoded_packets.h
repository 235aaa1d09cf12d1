#pragma once
// Encoded packets as the page's WebCodecs encoders hand them over: VP8
// frames of a moving picture (libvpx) at exact 1/30 s times and 20 ms mono
// Opus packets of a tone (libopus), made here with FFmpeg's encoders.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/vocal_video.h"

namespace vocal_video_test {

struct Encoded {
    std::vector<zav_worker::vocal_video::Packet> video;
    std::vector<zav_worker::vocal_video::Packet> audio;
    std::string opus_head;  // the Opus identification header (19 bytes, mono)
};

// `seconds` of video (ceil(seconds × 30) frames) and audio reaching
// `seconds` plus the encoder delay; a key frame every `gop` frames.
Encoded encode_packets(int width, int height, double seconds, int gop = 60);

// The packets as chunk batches of at most 100, the Opus header in the first.
std::vector<nlohmann::json> batches(const std::vector<zav_worker::vocal_video::Packet>& packets,
                                    const std::string& opus_head);

nlohmann::json packet_json(const zav_worker::vocal_video::Packet& packet);

// Runs a command line through the shell; its standard output.
std::string run(const std::string& command);

// A file's bytes.
std::string read(const std::filesystem::path& path);

// A fresh folder of this test process (with `sub` made inside), removed
// with the object.
struct Folder {
    std::filesystem::path path;
    explicit Folder(const std::string& prefix, const std::filesystem::path& sub = {});
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // The sorted names in the folder or in `sub` of it.
    std::vector<std::string> names(const std::filesystem::path& sub = {}) const;
};

}  // namespace vocal_video_test
