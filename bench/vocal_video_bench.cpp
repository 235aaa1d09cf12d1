// Vocal-tract video export next to the reference programs, as whole
// processes (run by hand, each mode timed from outside, e.g. with
// /usr/bin/time -v):
//   vocal_video_bench prepare DIR [seconds] [WxH]
//       makes DIR/in.webm with the ffmpeg program (VP8 + mono Opus, 30 fps)
//   vocal_video_bench webm DIR
//       reads the packets of DIR/in.webm and writes DIR/ours.webm with our
//       EBML writer (the assembly's own time on standard error)
//       compare: mkvmerge -q -o DIR/theirs.webm DIR/in.webm
//   vocal_video_bench mp4 DIR
//       transcodes DIR/in.webm into DIR/ours.mp4 (H.264 crf 18 veryfast no
//       B-frames, AAC 128k mono) with its read-back verification
//       compare: ffmpeg -y -v error -i DIR/in.webm -c:v libx264 -crf 18 -preset veryfast -bf 0
//                -pix_fmt yuv420p -c:a aac -b:a 128k -ac 1 -ar 48000 -movflags +faststart DIR/theirs.mp4
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include <nlohmann/json.hpp>

#include "zav_worker/vocal_mp4.h"
#include "zav_worker/vocal_video.h"

namespace fs = std::filesystem;
namespace vv = zav_worker::vocal_video;

namespace {

struct Source {
    std::vector<vv::Packet> packets;
    std::string opus;
    int width = 0, height = 0;
    double duration = 0;
};

Source demux(const fs::path& file) {
    Source out;
    AVFormatContext* c = nullptr;
    if (avformat_open_input(&c, file.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(c, nullptr) < 0) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        std::exit(1);
    }
    AVPacket* p = av_packet_alloc();
    std::int64_t frame = 0;
    while (av_read_frame(c, p) >= 0) {
        const AVStream* s = c->streams[p->stream_index];
        vv::Packet packet;
        packet.data.assign(reinterpret_cast<const char*>(p->data), static_cast<std::size_t>(p->size));
        packet.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            out.width = s->codecpar->width;
            out.height = s->codecpar->height;
            packet.track = 1;
            packet.timestamp = std::llround(std::nearbyint(frame * 1e6 / 30));
            ++frame;
        } else {
            out.opus.assign(reinterpret_cast<const char*>(s->codecpar->extradata),
                            static_cast<std::size_t>(s->codecpar->extradata_size));
            packet.track = 2;
            packet.timestamp = p->pts * 1'000'000 * s->time_base.num / s->time_base.den;
            packet.duration = p->duration * 1'000'000 * s->time_base.num / s->time_base.den;
        }
        out.packets.push_back(std::move(packet));
        av_packet_unref(p);
    }
    out.duration = frame / 30.0;
    av_packet_free(&p);
    avformat_close_input(&c);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vocal_video_bench prepare|webm|mp4 DIR [seconds] [WxH]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path dir = argv[2];
    if (mode == "prepare") {
        const std::string seconds = argc > 3 ? argv[3] : "60";
        const std::string size = argc > 4 ? argv[4] : "1920x1080";
        fs::create_directories(dir);
        // One VP8 thread: the command line's default starts libvpx threads
        // that wait for each other by spinning, which on a loaded machine
        // turns a minute of 1080p into a quarter of an hour.
        const std::string command =
            "ffmpeg -y -v error -f lavfi -i testsrc2=size=" + size + ":rate=30 -f lavfi -i sine=frequency=220:sample_rate=48000 -t " +
            seconds + " -c:v libvpx -deadline realtime -cpu-used 8 -threads 1 -b:v 6M -g 60 -c:a libopus -ac 1 -b:a 64k '" +
            (dir / "in.webm").string() + "'";
        return std::system(command.c_str()) == 0 ? 0 : 1;
    }
    const Source source = demux(dir / "in.webm");
    if (mode == "webm") {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string bytes = vv::webm(source.width, source.height, 30, source.duration, source.packets, source.opus);
        const double assembly = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::ofstream(dir / "ours.webm", std::ios::binary) << bytes;
        std::fprintf(stderr, "assembly %.4f s, %zu packets, %zu bytes\n", assembly, source.packets.size(), bytes.size());
        return 0;
    }
    if (mode == "mp4") {
        fs::remove(dir / "ours.mp4");
        zav_worker::vocal_mp4::encode(dir / "in.webm", dir / "ours.mp4",
                                      {{"width", source.width}, {"height", source.height}, {"duration", source.duration}});
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
