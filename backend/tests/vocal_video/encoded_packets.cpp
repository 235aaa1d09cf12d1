/*
 * Makes real VP8 and Opus packets for the tests and holds the helpers they share for feeding
 * sessions and inspecting results. encode_packets runs the two encoders one after the other: each
 * computed frame is sent, the finished packets are drained into the result, and a null frame at
 * the end brings out what the encoder still holds. batches and packet_json then turn packets into
 * the JSON a session takes in. run, read and Folder look at the written files through outside
 * tools, as bytes and by name.
 */
#include "encoded_packets.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <fstream>

#include <cmath>
#include <functional>
#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "zav_worker/io/base64.h"

namespace vocal_video_test {

namespace vv = zav_worker::vocal_video;

namespace {

void ok(int status, const char* what) {
    if (status < 0) throw std::runtime_error(std::string("test encoder: ") + what);
}

// The setup runs before the encoder is opened, because opening reads the size, format and rates
// set there. FFmpeg leaves in options the entries it did not use, so the caller still has to free
// the dictionary; the returned context is the caller's to free as well.
AVCodecContext* open_encoder(const char* name, const std::function<void(AVCodecContext*)>& setup,
                             AVDictionary** options = nullptr) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) throw std::runtime_error(std::string("no encoder ") + name);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    setup(c);
    ok(avcodec_open2(c, codec, options), name);
    return c;
}

// One frame in may give no packet, one or several, so this follows each send. Receiving stops at
// the first non-zero status, which is also how the encoder says it needs more input. take must
// copy the bytes, since the packet is unreferenced right after it.
void drain(AVCodecContext* c, AVPacket* pkt, const std::function<void(AVPacket*)>& take) {
    while (avcodec_receive_packet(c, pkt) == 0) {
        take(pkt);
        av_packet_unref(pkt);
    }
}

}  // namespace

Encoded encode_packets(int width, int height, double seconds, int gop) {
    Encoded out;
    // Whole 48 kHz samples decide both lengths. The frame count is rounded up: 0.05 s is 2400
    // samples, and (2400 × 30 + 47,999) / 48,000 gives 2 frames for 1.5 frame times.
    const std::int64_t samples = std::llround(std::nearbyint(seconds * 48000));
    const std::int64_t frames = (samples * 30 + 47999) / 48000;
    AVPacket* pkt = av_packet_alloc();

    AVDictionary* vp8_options = nullptr;
    av_dict_set(&vp8_options, "deadline", "realtime", 0);
    av_dict_set(&vp8_options, "cpu-used", "8", 0);
    AVCodecContext* vp8 = open_encoder("libvpx", [&](AVCodecContext* c) {
        c->width = width;
        c->height = height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = AVRational{1, 30};
        c->framerate = AVRational{30, 1};
        // The same lower and upper bound asks for key frames at a fixed spacing; a gop beyond the
        // frame count leaves only the first one.
        c->gop_size = gop;
        c->keyint_min = gop;
        c->bit_rate = 400'000;
        c->max_b_frames = 0;
    }, &vp8_options);
    av_dict_free(&vp8_options);
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    ok(av_frame_get_buffer(picture, 0), "picture");
    const auto take_video = [&](AVPacket* p) {
        vv::Packet packet;
        packet.track = 1;
        // The pts counts frames in 1/30 s, so frame 1 becomes 33,333 µs and frame 2 becomes 66,667
        // µs.
        packet.timestamp = std::llround(std::nearbyint(p->pts * 1e6 / 30));
        packet.duration = 33'333;
        packet.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
        packet.data.assign(reinterpret_cast<const char*>(p->data), static_cast<std::size_t>(p->size));
        out.video.push_back(std::move(packet));
    };
    for (std::int64_t i = 0; i < frames; ++i) {
        // The encoder may still hold a reference to the last picture's buffer; this gives the
        // frame its own copy before the pixels are overwritten.
        ok(av_frame_make_writable(picture), "picture");
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                picture->data[0][y * picture->linesize[0] + x] = static_cast<std::uint8_t>(x + y + 3 * i);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < height / 2; ++y)
                for (int x = 0; x < width / 2; ++x)
                    picture->data[p][y * picture->linesize[p] + x] = static_cast<std::uint8_t>(128 + (p == 1 ? i : -i));
        picture->pts = i;
        ok(avcodec_send_frame(vp8, picture), "vp8 frame");
        drain(vp8, pkt, take_video);
    }
    ok(avcodec_send_frame(vp8, nullptr), "vp8 flush");
    drain(vp8, pkt, take_video);
    av_frame_free(&picture);
    avcodec_free_context(&vp8);

    AVCodecContext* opus = open_encoder("libopus", [](AVCodecContext* c) {
        c->sample_rate = 48000;
        c->sample_fmt = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&c->ch_layout, 1);
        c->bit_rate = 64'000;
        c->time_base = AVRational{1, 48000};
    });
    out.opus_head.assign(reinterpret_cast<const char*>(opus->extradata), static_cast<std::size_t>(opus->extradata_size));
    const int frame_size = opus->frame_size;  // 960: 20 ms
    const std::int64_t delay = opus->initial_padding;
    std::int64_t index = 0;
    const auto take_audio = [&](AVPacket* p) {
        // As WebCodecs hands them over: consecutive 20 ms packets from time 0.
        vv::Packet packet;
        packet.track = 2;
        packet.timestamp = index * 20'000;
        packet.duration = 20'000;
        packet.key = true;
        packet.data.assign(reinterpret_cast<const char*>(p->data), static_cast<std::size_t>(p->size));
        out.audio.push_back(std::move(packet));
        ++index;
    };
    AVFrame* block = av_frame_alloc();
    block->format = AV_SAMPLE_FMT_S16;
    block->sample_rate = 48000;
    av_channel_layout_default(&block->ch_layout, 1);
    block->nb_samples = frame_size;
    ok(av_frame_get_buffer(block, 0), "audio block");
    // The encoder's delay pushes the sound back, so that many more samples are needed to bring its
    // end out. With a delay of 312, 0.05 s needs 2712 samples, which is three blocks of 960.
    const std::int64_t total = samples + delay;
    for (std::int64_t start = 0; start < total; start += frame_size) {
        ok(av_frame_make_writable(block), "audio block");
        auto* s = reinterpret_cast<std::int16_t*>(block->data[0]);
        for (int k = 0; k < frame_size; ++k)
            s[k] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 220 * static_cast<double>(start + k) / 48000));
        block->pts = start;
        ok(avcodec_send_frame(opus, block), "opus frame");
        drain(opus, pkt, take_audio);
    }
    ok(avcodec_send_frame(opus, nullptr), "opus flush");
    drain(opus, pkt, take_audio);
    // WebCodecs delivers exactly the packets covering the sound; drop the flush's extra ones.
    const std::size_t needed = static_cast<std::size_t>((total + frame_size - 1) / frame_size);
    if (out.audio.size() > needed) out.audio.resize(needed);
    av_frame_free(&block);
    avcodec_free_context(&opus);
    av_packet_free(&pkt);
    return out;
}

nlohmann::json packet_json(const vv::Packet& p) {
    return {{"track", p.track},
            {"timestamp", p.timestamp},
            {"duration", p.duration},
            {"key", p.key},
            {"data", zav_worker::io::base64_encode(
                         std::span(reinterpret_cast<const std::uint8_t*>(p.data.data()), p.data.size()))}};
}

std::vector<nlohmann::json> batches(const std::vector<vv::Packet>& packets, const std::string& opus_head) {
    std::vector<nlohmann::json> out;
    // 250 packets give batches of 100, 100 and 50. No packets give no batch, and then the Opus
    // header is not passed on either.
    for (std::size_t i = 0; i < packets.size(); i += 100) {
        nlohmann::json batch = {{"packets", nlohmann::json::array()}};
        for (std::size_t k = i; k < std::min(packets.size(), i + 100); ++k) batch["packets"].push_back(packet_json(packets[k]));
        if (i == 0 && !opus_head.empty())
            batch["opus"] = zav_worker::io::base64_encode(
                std::span(reinterpret_cast<const std::uint8_t*>(opus_head.data()), opus_head.size()));
        out.push_back(std::move(batch));
    }
    return out;
}

std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    // In a pipeline the shell reports the last command's status, so a failure further up does not
    // throw here and shows only in the output.
    if (status != 0) throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command + "\n" + out);
    return out;
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id keeps parallel test processes apart, and the counter keeps folders within one
// process apart. Anything left under the same name by an earlier process is removed first, so the
// folder starts empty apart from sub.
Folder::Folder(const std::string& prefix, const std::filesystem::path& sub) {
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           (prefix + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path / sub);
}

Folder::~Folder() { std::filesystem::remove_all(path); }

std::vector<std::string> Folder::names(const std::filesystem::path& sub) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path / sub)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vocal_video_test
