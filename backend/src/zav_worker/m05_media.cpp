#include "zav_worker/m05_media.h"

#include <new>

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

}  // namespace zav_worker::m05_media
