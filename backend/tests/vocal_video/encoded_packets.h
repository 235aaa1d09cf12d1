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

}  // namespace vocal_video_test
