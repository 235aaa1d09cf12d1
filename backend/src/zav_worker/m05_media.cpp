#include "zav_worker/m05_media.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "zav_contracts/json_text.h"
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

CodecPtr open_decoder(const AVStream* stream, int threads, AVDiscard skip_loop_filter) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return nullptr;
    ctx->pkt_timebase = stream->time_base;
    ctx->thread_count = threads;  // 0: the decoder's own choice; frames still come out in order
    ctx->skip_loop_filter = skip_loop_filter;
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

std::int64_t round_ticks(const Rational& t, std::int64_t scale) {
    const Rational x = t * scale;
    const boost::multiprecision::cpp_int n = boost::multiprecision::numerator(x);
    const boost::multiprecision::cpp_int d = boost::multiprecision::denominator(x);
    boost::multiprecision::cpp_int q = n / d;
    boost::multiprecision::cpp_int r = n % d;
    if (r < 0) {
        q -= 1;
        r += d;
    }
    const boost::multiprecision::cpp_int twice = 2 * r;
    if (twice > d || (twice == d && q % 2 != 0)) q += 1;
    return q.convert_to<std::int64_t>();
}

Rational exact_decimal(double v) {
    const std::string text = python_float_repr(v);
    boost::multiprecision::cpp_int digits = 0;
    int exponent = 0;
    bool negative = false, fraction = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            fraction = true;
            continue;
        }
        if (text[i] < '0' || text[i] > '9') throw M05Failure("nonfinite_time");
        digits = digits * 10 + (text[i] - '0');
        if (fraction) --exponent;
    }
    if (i < text.size()) exponent += std::stoi(text.substr(i + 1));
    boost::multiprecision::cpp_int power = 1;
    for (int k = 0; k < std::abs(exponent); ++k) power *= 10;
    Rational value = exponent >= 0 ? Rational(digits * power) : Rational(digits, power);
    return negative ? Rational(-value) : value;
}

void share_planes(const AVFrame* from, AVFrame* to) {
    to->format = from->format;
    to->width = from->width;
    to->height = from->height;
    for (int k = 0; k < AV_NUM_DATA_POINTERS && from->buf[k]; ++k) {
        to->buf[k] = av_buffer_ref(from->buf[k]);
        if (!to->buf[k]) throw std::bad_alloc();
    }
    for (int k = 0; k < AV_NUM_DATA_POINTERS; ++k) {
        to->data[k] = from->data[k];
        to->linesize[k] = from->linesize[k];
    }
    to->extended_data = to->data;
}

void encode_and_write(AVFormatContext* out, AVCodecContext* encoder, AVStream* stream, AVFrame* frame,
                      AVPacket* packet, std::string_view failure, std::int64_t duration) {
    if (avcodec_send_frame(encoder, frame) < 0) throw M05Failure(std::string(failure));
    for (;;) {
        const int got = avcodec_receive_packet(encoder, packet);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        if (got < 0) throw M05Failure(std::string(failure));
        if (packet->duration <= 0 && duration > 0) packet->duration = duration;
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (av_interleaved_write_frame(out, packet) < 0) throw M05Failure(std::string(failure));
    }
}

AudioFeed::AudioFeed(PcmWav& wav, AVFormatContext* out, AVCodecContext* encoder, AVStream* stream,
                     const Rational& offset, std::int64_t extra_ticks, std::function<void()> check,
                     std::string_view failure)
    : wav_(wav), out_(out), encoder_(encoder), stream_(stream), offset_(offset),
      first_tick_(round_ticks(offset, encoder->sample_rate) + extra_ticks), check_(std::move(check)),
      failure_(failure), frame_(av_frame_alloc()), packet_(av_packet_alloc()) {
    AVChannelLayout in_layout;
    av_channel_layout_default(&in_layout, wav.channels);
    SwrContext* raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate, &in_layout,
                            AV_SAMPLE_FMT_FLTP, wav.rate, 0, nullptr) < 0) {
        throw M05Failure(failure_);
    }
    swr_.reset(raw);
    if (swr_init(swr_.get()) < 0) throw M05Failure(failure_);
    fifo_.reset(av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels, encoder->sample_rate));
    if (!fifo_ || !frame_ || !packet_) throw std::bad_alloc();
}

void AudioFeed::feed(const std::optional<Rational>& t) {
    constexpr int BLOCK = 1'024;
    while (sent_ < wav_.frames) {
        if (t && offset_ + Rational(sent_, wav_.rate) > *t) break;
        if (check_) check_();
        const auto n = static_cast<int>(std::min<std::int64_t>(BLOCK, wav_.frames - sent_));
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(n) * wav_.channels);
        if (!wav_.in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2))) {
            throw M05Failure(failure_);
        }
        std::vector<std::vector<float>> planes(static_cast<std::size_t>(wav_.channels), std::vector<float>(n));
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < wav_.channels; ++c) planes[c][i] = pcm[static_cast<std::size_t>(i) * wav_.channels + c] / 32768.0f;
        }
        const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(planes[0].data()),
                                     wav_.channels > 1 ? reinterpret_cast<const std::uint8_t*>(planes[1].data()) : nullptr};
        convert(in, n);
        sent_ += n;
        write_full_frames();
    }
}

void AudioFeed::finish() {
    feed(std::nullopt);
    convert(nullptr, 0);
    write_full_frames();
    if (av_audio_fifo_size(fifo_.get()) > 0) write_frame(av_audio_fifo_size(fifo_.get()));
    encode_and_write(out_, encoder_, stream_, nullptr, packet_.get(), failure_);
}

void AudioFeed::convert(const std::uint8_t** in, int n) {
    const int room = swr_get_out_samples(swr_.get(), n);
    if (room <= 0) return;
    FramePtr buffer(av_frame_alloc());
    buffer->nb_samples = room;
    buffer->format = encoder_->sample_fmt;
    buffer->sample_rate = encoder_->sample_rate;
    if (av_channel_layout_copy(&buffer->ch_layout, &encoder_->ch_layout) < 0 || av_frame_get_buffer(buffer.get(), 0) < 0) {
        throw std::bad_alloc();
    }
    const int got = swr_convert(swr_.get(), buffer->extended_data, room, in, n);
    if (got < 0) throw M05Failure(failure_);
    if (got > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(buffer->extended_data), got) < got) {
        throw std::bad_alloc();
    }
}

void AudioFeed::write_full_frames() {
    const int size = encoder_->frame_size > 0 ? encoder_->frame_size : 1'024;
    while (av_audio_fifo_size(fifo_.get()) >= size) write_frame(size);
}

void AudioFeed::write_frame(int samples) {
    av_frame_unref(frame_.get());
    frame_->nb_samples = samples;
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = encoder_->sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0 || av_frame_get_buffer(frame_.get(), 0) < 0) {
        throw std::bad_alloc();
    }
    if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->extended_data), samples) < samples) {
        throw M05Failure(failure_);
    }
    frame_->pts = first_tick_ + encoded_;
    encoded_ += samples;
    encode_and_write(out_, encoder_, stream_, frame_.get(), packet_.get(), failure_);
}

namespace {

// The held log: at most LOG_HELD_BYTES, then a note that more was dropped.
constexpr std::size_t LOG_HELD_BYTES = 256 * 1024;

struct HeldLog {
    std::mutex mutex;
    int depth = 0;
    std::string text;
    bool dropped = false;
};

HeldLog& held_log() {
    static HeldLog log;
    return log;
}

// Called by the libraries from any of their threads.
void hold_line(void* object, int level, const char* format, va_list arguments) {
    if (level > av_log_get_level()) return;
    char line[1024];
    const int n = std::vsnprintf(line, sizeof line, format, arguments);
    if (n <= 0) return;
    const AVClass* const* cls = static_cast<const AVClass* const*>(object);
    const char* name = cls && *cls ? (*cls)->class_name : nullptr;
    HeldLog& log = held_log();
    const std::lock_guard lock(log.mutex);
    if (log.text.size() >= LOG_HELD_BYTES) {
        log.dropped = true;
        return;
    }
    if (name && (log.text.empty() || log.text.back() == '\n')) log.text.append("[").append(name).append("] ");
    log.text.append(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
}

}  // namespace

LibraryLog::LibraryLog() : exceptions_(std::uncaught_exceptions()) {
    HeldLog& log = held_log();
    const std::lock_guard lock(log.mutex);
    if (log.depth++ == 0) {
        log.text.clear();
        log.dropped = false;
        av_log_set_callback(hold_line);
    }
}

LibraryLog::~LibraryLog() {
    HeldLog& log = held_log();
    std::string failed;
    {
        const std::lock_guard lock(log.mutex);
        if (--log.depth > 0) return;
        av_log_set_callback(av_log_default_callback);
        if (std::uncaught_exceptions() > exceptions_) {
            failed = std::move(log.text);
            if (!failed.empty() && failed.back() != '\n') failed.push_back('\n');
            if (log.dropped) failed += "(more of the media libraries' log was dropped)\n";
        }
        log.text.clear();
        log.dropped = false;
    }
    if (!failed.empty()) std::fwrite(failed.data(), 1, failed.size(), stderr);
}

std::string LibraryLog::held() {
    HeldLog& log = held_log();
    const std::lock_guard lock(log.mutex);
    return log.text;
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
