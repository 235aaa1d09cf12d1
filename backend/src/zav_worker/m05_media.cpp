#include "zav_worker/m05_media.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "zav_worker/m05_face.h"

namespace zav_worker::m05_media {

FormatPtr open_container(const std::filesystem::path& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    FormatPtr ctx(raw);
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return nullptr;
    return ctx;
}

int first_stream(const AVFormatContext* ctx, AVMediaType type) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* s = ctx->streams[i];
        if (s->codecpar->codec_type != type) continue;
        if (type == AVMEDIA_TYPE_VIDEO && (s->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        return static_cast<int>(i);
    }
    return -1;
}

CodecPtr open_decoder(const AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return nullptr;
    ctx->pkt_timebase = stream->time_base;
    ctx->thread_count = 0;  // the decoder's own choice; frames still come out in order
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

FrameReader::FrameReader(AVFormatContext* fmt, int index, AVCodecContext* codec)
    : fmt_(fmt), index_(index), codec_(codec), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
    if (!packet_ || !frame_) throw std::bad_alloc();
}

AVFrame* FrameReader::next() {
    for (;;) {
        av_frame_unref(frame_.get());
        const int got = avcodec_receive_frame(codec_, frame_.get());
        if (got == 0) return frame_.get();
        if (got == AVERROR_EOF) return nullptr;
        if (got != AVERROR(EAGAIN)) fail("decode_failed");
        if (draining_) return nullptr;
        const int read = av_read_frame(fmt_, packet_.get());
        if (read < 0) {
            draining_ = true;
            avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (packet_->stream_index == index_) {
            const int sent = avcodec_send_packet(codec_, packet_.get());
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
                av_packet_unref(packet_.get());
                fail("decode_failed");
            }
        }
        av_packet_unref(packet_.get());
    }
}

std::vector<std::uint8_t> rotate_ccw(const std::vector<std::uint8_t>& src, int w, int h, int quarters) {
    if (quarters == 0) return src;
    std::vector<std::uint8_t> dst(src.size());
    const int dw = quarters == 2 ? w : h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int nx = 0, ny = 0;
            if (quarters == 1) {
                nx = y, ny = w - 1 - x;
            } else if (quarters == 2) {
                nx = w - 1 - x, ny = h - 1 - y;
            } else {
                nx = h - 1 - y, ny = x;
            }
            std::memcpy(&dst[(static_cast<std::size_t>(ny) * dw + nx) * 3], &src[(static_cast<std::size_t>(y) * w + x) * 3], 3);
        }
    }
    return dst;
}

bool open_pcm_wav(const std::filesystem::path& path, PcmWav& wav) {
    wav.in.open(path, std::ios::binary);
    char riff[12];
    if (!wav.in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return false;
    }
    for (;;) {
        char head[8];
        if (!wav.in.read(head, 8)) return false;
        std::uint32_t size = 0;
        std::memcpy(&size, head + 4, 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (size < 16 || size > 4096) return false;
            std::vector<char> fmt(size);
            if (!wav.in.read(fmt.data(), size)) return false;
            std::uint16_t tag = 0, channels = 0, bits = 0;
            std::uint32_t rate = 0;
            std::memcpy(&tag, fmt.data(), 2);
            std::memcpy(&channels, fmt.data() + 2, 2);
            std::memcpy(&rate, fmt.data() + 4, 4);
            std::memcpy(&bits, fmt.data() + 14, 2);
            if ((tag != 1 && tag != 0xFFFE) || channels < 1 || rate == 0 || bits == 0 || bits % 8 != 0) return false;
            wav.channels = channels;
            wav.rate = static_cast<int>(rate);
            wav.bits = bits;
            if (size % 2) wav.in.ignore(1);
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (wav.channels == 0) return false;
            wav.frames = size / (wav.bits / 8 * wav.channels);
            return true;
        } else {
            wav.in.ignore(static_cast<std::streamsize>(size) + (size % 2));
        }
    }
}

void write_test_face_video(const std::filesystem::path& path, int width, int height, int frames, int fps) {
    auto check = [](int rc, const char* step) {
        if (rc < 0) throw std::runtime_error(std::string("test video: ") + step);
    };
    AVFormatContext* raw = nullptr;
    check(avformat_alloc_output_context2(&raw, nullptr, "matroska", path.c_str()), "container");
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> out(raw, [](AVFormatContext* c) {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    });
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    if (!codec) throw std::runtime_error("test video: no FFV1 encoder");
    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    CodecPtr enc(avcodec_alloc_context3(codec));
    if (!stream || !enc) throw std::bad_alloc();
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_BGR0;  // lossless RGB
    enc->time_base = AVRational{1, fps};
    enc->framerate = AVRational{fps, 1};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(enc.get(), codec, nullptr), "encoder");
    check(avcodec_parameters_from_context(stream->codecpar, enc.get()), "stream");
    stream->time_base = enc->time_base;
    check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), "file");
    check(avformat_write_header(out.get(), nullptr), "header");

    std::unique_ptr<SwsContext, SwsCloser> sws(sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height,
                                                              AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr));
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!sws || !frame || !packet) throw std::bad_alloc();
    frame->format = AV_PIX_FMT_BGR0;
    frame->width = width;
    frame->height = height;
    check(av_frame_get_buffer(frame.get(), 0), "frame");
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    auto drain = [&]() {
        for (;;) {
            const int got = avcodec_receive_packet(enc.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            check(got, "encode");
            av_packet_rescale_ts(packet.get(), enc->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(out.get(), packet.get()), "write");
        }
    };
    for (int i = 0; i < frames; ++i) {
        draw_test_face(rgb, width, height, test_face_pose(static_cast<double>(i) / fps, width, height));
        check(av_frame_make_writable(frame.get()), "frame");
        const std::uint8_t* src[1] = {rgb.data()};
        const int src_stride[1] = {width * 3};
        sws_scale(sws.get(), src, src_stride, 0, height, frame->data, frame->linesize);
        frame->pts = i;
        check(avcodec_send_frame(enc.get(), frame.get()), "encode");
        drain();
    }
    check(avcodec_send_frame(enc.get(), nullptr), "flush");
    drain();
    check(av_write_trailer(out.get()), "trailer");
}

}  // namespace zav_worker::m05_media
