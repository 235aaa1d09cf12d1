#include "zav_worker/vocal_mp4.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "zav_worker/ffmpeg_handles.h"
#include "zav_worker/io/state_file.h"

namespace zav_worker::vocal_mp4 {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr AVRational CLOCK{1, static_cast<int>(RATE)};

[[noreturn]] void refuse(std::string_view text) { throw TranscodeError(std::string(text)); }

void check(int status, const char* what) {
    if (status >= 0) return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(status, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
}

using Input = ffmpeg::FormatPtr;
using Output = ffmpeg::OutputPtr;
using Codec = ffmpeg::CodecPtr;
using Frame = ffmpeg::FramePtr;
using Packet = ffmpeg::PacketPtr;

Frame new_frame() {
    Frame f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    return f;
}
Packet new_packet() {
    Packet p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

Input open_input(const fs::path& path) {
    AVFormatContext* raw = nullptr;
    check(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), "open input");
    Input input(raw);
    check(avformat_find_stream_info(input.get(), nullptr), "read stream info");
    return input;
}

int first_stream(AVFormatContext* c, AVMediaType type) {
    for (unsigned i = 0; i < c->nb_streams; ++i)
        if (c->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
    return -1;
}

Codec open_decoder(AVStream* stream) {
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) throw std::runtime_error("no decoder for the source's streams");
    Codec c(avcodec_alloc_context3(decoder));
    if (!c) throw std::bad_alloc();
    check(avcodec_parameters_to_context(c.get(), stream->codecpar), "decoder parameters");
    c->pkt_timebase = stream->time_base;
    check(avcodec_open2(c.get(), decoder, nullptr), "open decoder");
    return c;
}

// libx264 left to itself starts 1.5 threads per processor, each with its
// own frames in flight, so that its memory grows with the machine; the
// child's 1 GiB bound holds for 1080p only with the count capped. The count
// is fixed rather than taken from the processors this machine has: x264's
// frame threads shape its decisions, so the same animation gives the same
// MP4 bytes on every machine.
int encoder_threads() { return MAX_ENCODER_THREADS; }

__extension__ typedef __int128 Wide;

// |a/b − c/d| ≤ 1/48,000 with a/b and c/d exact fractions (b, d > 0).
bool within_tick(Wide a, Wide b, Wide c, Wide d) {
    Wide diff = (a * d - c * b) * RATE;
    if (diff < 0) diff = -diff;
    return diff <= b * d;
}

class Transcoder {
public:
    Transcoder(const fs::path& source, const fs::path& target, const json& settings) {
        width_ = settings.at("width").get<int>();
        height_ = settings.at("height").get<int>();
        samples_ = std::llround(std::nearbyint(settings.at("duration").get<double>() * RATE));
        frames_ = (samples_ * FPS + RATE - 1) / RATE;
        input_ = open_input(source);
        video_in_ = first_stream(input_.get(), AVMEDIA_TYPE_VIDEO);
        audio_in_ = first_stream(input_.get(), AVMEDIA_TYPE_AUDIO);
        if (video_in_ < 0 || audio_in_ < 0) refuse(INPUT_INCOMPLETE);
        video_decoder_ = open_decoder(input_->streams[video_in_]);
        audio_decoder_ = open_decoder(input_->streams[audio_in_]);

        // The target is created here, exclusively, before the muxer opens it.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + target.string());
        ::close(fd);
        AVFormatContext* raw = nullptr;
        check(avformat_alloc_output_context2(&raw, nullptr, "mp4", target.c_str()), "mp4 muxer");
        output_.reset(raw);
        open_video_encoder();
        open_audio_encoder();
        check(avio_open(&output_->pb, target.c_str(), AVIO_FLAG_WRITE), "open target");
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "+faststart", 0);
        av_dict_set(&options, "movie_timescale", "48000", 0);
        const int status = avformat_write_header(output_.get(), &options);
        av_dict_free(&options);
        check(status, "write header");
    }

    void run() {
        Packet packet = new_packet();
        Frame frame = new_frame();
        while (true) {
            const int status = av_read_frame(input_.get(), packet.get());
            if (status == AVERROR_EOF) break;
            check(status, "read source");
            if (packet->stream_index == video_in_) decode(video_decoder_.get(), packet.get(), frame.get(), true);
            else if (packet->stream_index == audio_in_) decode(audio_decoder_.get(), packet.get(), frame.get(), false);
            av_packet_unref(packet.get());
        }
        decode(video_decoder_.get(), nullptr, frame.get(), true);
        decode(audio_decoder_.get(), nullptr, frame.get(), false);
        // Whatever the resampler still holds.
        resample(nullptr);
        if (video_frames_ != frames_ || audio_written_ + av_audio_fifo_size(fifo_.get()) != samples_)
            refuse(INPUT_INCOMPLETE);
        drain_fifo(true);
        encode(video_encoder_.get(), nullptr, video_out_);
        encode(audio_encoder_.get(), nullptr, audio_out_);
        check(av_write_trailer(output_.get()), "write trailer");
        output_.reset();
    }

private:
    void open_video_encoder() {
        const AVCodec* encoder = avcodec_find_encoder_by_name(std::string(VIDEO_ENCODER).c_str());
        if (encoder == nullptr) throw std::runtime_error("the H.264 encoder is not available");
        video_encoder_.reset(avcodec_alloc_context3(encoder));
        if (!video_encoder_) throw std::bad_alloc();
        AVCodecContext* c = video_encoder_.get();
        c->width = width_;
        c->height = height_;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = CLOCK;
        c->framerate = AVRational{FPS, 1};
        c->thread_count = encoder_threads();
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "crf", std::string(CRF).c_str(), 0);
        av_dict_set(&options, "preset", std::string(PRESET).c_str(), 0);
        av_dict_set(&options, "bf", "0", 0);
        const int status = avcodec_open2(c, encoder, &options);
        av_dict_free(&options);
        check(status, "open H.264 encoder");
        AVStream* stream = avformat_new_stream(output_.get(), nullptr);
        if (stream == nullptr) throw std::bad_alloc();
        stream->time_base = CLOCK;
        check(avcodec_parameters_from_context(stream->codecpar, c), "video stream parameters");
        video_out_ = stream->index;
        picture_ = new_frame();
        picture_->format = AV_PIX_FMT_YUV420P;
        picture_->width = width_;
        picture_->height = height_;
        check(av_frame_get_buffer(picture_.get(), 0), "picture buffer");
    }

    void open_audio_encoder() {
        const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (encoder == nullptr) throw std::runtime_error("the AAC encoder is not available");
        audio_encoder_.reset(avcodec_alloc_context3(encoder));
        if (!audio_encoder_) throw std::bad_alloc();
        AVCodecContext* c = audio_encoder_.get();
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = static_cast<int>(RATE);
        av_channel_layout_default(&c->ch_layout, 1);
        c->bit_rate = AUDIO_BIT_RATE;
        c->time_base = CLOCK;
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(c, encoder, nullptr), "open AAC encoder");
        AVStream* stream = avformat_new_stream(output_.get(), nullptr);
        if (stream == nullptr) throw std::bad_alloc();
        stream->time_base = CLOCK;
        check(avcodec_parameters_from_context(stream->codecpar, c), "audio stream parameters");
        audio_out_ = stream->index;
        AVChannelLayout mono;
        av_channel_layout_default(&mono, 1);
        const AVCodecContext* in = audio_decoder_.get();
        SwrContext* raw = nullptr;
        check(swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLTP, static_cast<int>(RATE), const_cast<AVChannelLayout*>(&in->ch_layout),
                                  in->sample_fmt, in->sample_rate, 0, nullptr),
              "resampler");
        resampler_.reset(raw);
        check(swr_init(resampler_.get()), "resampler");
        fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, 4096));
        if (!fifo_) throw std::bad_alloc();
    }

    void decode(AVCodecContext* decoder, const AVPacket* packet, AVFrame* frame, bool video) {
        int status = avcodec_send_packet(decoder, packet);
        if (status == AVERROR_EOF) return;
        check(status, "decode source");
        while (true) {
            status = avcodec_receive_frame(decoder, frame);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            check(status, "decode source");
            if (video) add_picture(frame);
            else resample(frame);
            av_frame_unref(frame);
        }
    }

    void add_picture(const AVFrame* frame) {
        scaler_.reset(sws_getCachedContext(scaler_.release(), frame->width, frame->height,
                                           static_cast<AVPixelFormat>(frame->format), width_, height_,
                                           AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler_) throw std::runtime_error("picture conversion");
        check(av_frame_make_writable(picture_.get()), "picture buffer");
        sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, picture_->data, picture_->linesize);
        picture_->pts = video_frames_ * TICKS_PER_FRAME;
        ++video_frames_;
        encode(video_encoder_.get(), picture_.get(), video_out_);
    }

    // Resamples one decoded frame (null: drains the resampler) and keeps only
    // the samples still missing to reach the duration.
    void resample(const AVFrame* frame) {
        const int in_count = frame ? frame->nb_samples : 0;
        const int room = swr_get_out_samples(resampler_.get(), in_count);
        if (room <= 0) return;
        std::vector<float> out(static_cast<std::size_t>(room));
        std::uint8_t* planes[1] = {reinterpret_cast<std::uint8_t*>(out.data())};
        const int got = swr_convert(resampler_.get(), planes, room,
                                    frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, in_count);
        check(got, "resample");
        const std::int64_t have = audio_written_ + av_audio_fifo_size(fifo_.get());
        const std::int64_t keep = std::min<std::int64_t>(got, std::max<std::int64_t>(0, samples_ - have));
        if (keep > 0) {
            void* data[1] = {out.data()};
            if (av_audio_fifo_write(fifo_.get(), data, static_cast<int>(keep)) < keep) throw std::bad_alloc();
        }
        drain_fifo(false);
    }

    // Hands the encoder whole frames of its frame size; at the end also the rest.
    void drain_fifo(bool last) {
        const int size = audio_encoder_->frame_size > 0 ? audio_encoder_->frame_size : 1024;
        while (av_audio_fifo_size(fifo_.get()) >= size || (last && av_audio_fifo_size(fifo_.get()) > 0)) {
            const int n = std::min(size, av_audio_fifo_size(fifo_.get()));
            Frame block = new_frame();
            block->format = AV_SAMPLE_FMT_FLTP;
            block->sample_rate = static_cast<int>(RATE);
            av_channel_layout_default(&block->ch_layout, 1);
            block->nb_samples = n;
            check(av_frame_get_buffer(block.get(), 0), "audio buffer");
            if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(block->data), n) < n)
                throw std::runtime_error("audio buffer");
            block->pts = audio_written_;
            audio_written_ += n;
            encode(audio_encoder_.get(), block.get(), audio_out_);
        }
    }

    void encode(AVCodecContext* encoder, const AVFrame* frame, int stream_index) {
        int status = avcodec_send_frame(encoder, frame);
        if (status == AVERROR_EOF) return;
        check(status, "encode");
        Packet packet = new_packet();
        while (true) {
            status = avcodec_receive_packet(encoder, packet.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            check(status, "encode");
            mux(packet.get(), stream_index);
        }
    }

    // Caps each packet at the end of the video, so both tracks end exactly there.
    void mux(AVPacket* packet, int stream_index) {
        packet->stream_index = stream_index;
        AVStream* stream = output_->streams[stream_index];
        if (packet->pts != AV_NOPTS_VALUE && packet->pts >= 0) {
            const std::int64_t own = packet->duration > 0 ? packet->duration : TICKS_PER_FRAME;
            // Encoder packets are counted in the 1/48,000 clock, as is the end.
            const std::int64_t left = std::max<std::int64_t>(1, samples_ - packet->pts);
            packet->duration = std::min(own, left);
        }
        av_packet_rescale_ts(packet, CLOCK, stream->time_base);
        check(av_interleaved_write_frame(output_.get(), packet), "write packet");
    }

    int width_ = 0, height_ = 0;
    std::int64_t samples_ = 0, frames_ = 0;
    std::int64_t video_frames_ = 0, audio_written_ = 0;
    Input input_;
    int video_in_ = -1, audio_in_ = -1, video_out_ = -1, audio_out_ = -1;
    Codec video_decoder_, audio_decoder_, video_encoder_, audio_encoder_;
    Output output_;
    Frame picture_;
    ffmpeg::SwsPtr scaler_;
    ffmpeg::SwrPtr resampler_;
    ffmpeg::FifoPtr fifo_;
};

void verify(const fs::path& target, std::int64_t samples, std::int64_t frames) {
    Input input = open_input(target);
    const int video = first_stream(input.get(), AVMEDIA_TYPE_VIDEO);
    const int audio = first_stream(input.get(), AVMEDIA_TYPE_AUDIO);
    if (video < 0 || audio < 0 || input->streams[video]->codecpar->codec_id != AV_CODEC_ID_H264 ||
        input->streams[audio]->codecpar->codec_id != AV_CODEC_ID_AAC)
        refuse(FORMAT_CHECK_FAILED);
    const auto lasts = [&](const AVStream* s) {
        return s->duration != AV_NOPTS_VALUE &&
               within_tick(static_cast<Wide>(s->duration) * s->time_base.num, s->time_base.den, samples, RATE);
    };
    if (!lasts(input->streams[video])) refuse(VIDEO_DURATION_CHECK_FAILED);
    if (!lasts(input->streams[audio])) refuse(AUDIO_DURATION_CHECK_FAILED);

    const AVStream* stream = input->streams[video];
    Codec decoder = open_decoder(input->streams[video]);
    Packet packet = new_packet();
    Frame frame = new_frame();
    std::int64_t count = 0;
    const auto receive = [&] {
        while (true) {
            const int status = avcodec_receive_frame(decoder.get(), frame.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            check(status, "decode result");
            const std::int64_t pts = frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE ||
                !within_tick(static_cast<Wide>(pts) * stream->time_base.num, stream->time_base.den, count, FPS))
                refuse(FRAME_CHECK_FAILED);
            ++count;
            av_frame_unref(frame.get());
        }
    };
    while (true) {
        const int status = av_read_frame(input.get(), packet.get());
        if (status == AVERROR_EOF) break;
        check(status, "read result");
        if (packet->stream_index == video) {
            check(avcodec_send_packet(decoder.get(), packet.get()), "decode result");
            receive();
        }
        av_packet_unref(packet.get());
    }
    check(avcodec_send_packet(decoder.get(), nullptr), "decode result");
    receive();
    if (count != frames) refuse(FRAME_CHECK_FAILED);
}

}  // namespace

void encode(const fs::path& source, const fs::path& target, const json& settings) {
    av_log_set_level(AV_LOG_ERROR);
    Transcoder transcoder(source, target, settings);
    transcoder.run();
    const std::int64_t samples = std::llround(std::nearbyint(settings.at("duration").get<double>() * RATE));
    verify(target, samples, (samples * FPS + RATE - 1) / RATE);
}

int vocal_mp4_main(const std::vector<std::string>& argv) {
    if (argv.size() != 2) return 2;
    const fs::path request_path = argv[1];
    json request;
    try {
        const auto text = io::read_state_file(request_path, MAX_REQUEST_BYTES);
        if (!text) return 1;
        request = json::parse(*text);
        if (!request.is_object() || !request.at("source").is_string() || !request.at("target").is_string() ||
            !request.at("config").is_object())
            return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zav: vocal_mp4: unreadable request: %s\n", e.what());
        return 1;
    }
    json response;
    try {
        encode(request["source"].get<std::string>(), request["target"].get<std::string>(), request["config"]);
        response = {{"ok", true}};
    } catch (const std::bad_alloc&) {
        response = {{"ok", false}, {"error", "MemoryError"}};
    } catch (const std::exception& e) {
        response = {{"ok", false}, {"error", e.what()}};
    }
    const fs::path folder = request_path.parent_path();
    io::replace_file(folder / (std::string(RESPONSE) + ".part"), folder / RESPONSE, response.dump());
    return 0;
}

}  // namespace zav_worker::vocal_mp4
