#include "zav_worker/m05_playback.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "zav_contracts/json_text.h"
#include "zav_worker/m05_audio.h"
#include "zav_worker/m05_media.h"
#include "zav_worker/m05_video.h"

namespace zav_worker {
namespace {

using namespace m05_media;
using ojson = nlohmann::ordered_json;
using boost::multiprecision::cpp_int;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void refuse(std::string_view message) { throw M05Failure(std::string(message)); }

void check(int rc, std::string_view message) {
    if (rc < 0) refuse(message);
}

// t × scale, rounded to the nearest integer with ties to even.
std::int64_t round_ticks(const Rational& t, std::int64_t scale) {
    const Rational x = t * scale;
    const cpp_int n = boost::multiprecision::numerator(x);
    const cpp_int d = boost::multiprecision::denominator(x);
    cpp_int q = n / d;
    cpp_int r = n % d;
    if (r < 0) {
        q -= 1;
        r += d;
    }
    const cpp_int twice = 2 * r;
    if (twice > d || (twice == d && q % 2 != 0)) q += 1;
    return q.convert_to<std::int64_t>();
}

// The exact value of a double's shortest decimal text.
Rational exact_decimal(double v) {
    const std::string text = python_float_repr(v);
    cpp_int digits = 0;
    int exponent = 0;
    bool negative = false, fraction = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            fraction = true;
            continue;
        }
        digits = digits * 10 + (text[i] - '0');
        if (fraction) --exponent;
    }
    if (i < text.size()) exponent += std::stoi(text.substr(i + 1));
    Rational value(digits);
    cpp_int power = 1;
    for (int k = 0; k < std::abs(exponent); ++k) power *= 10;
    value = exponent >= 0 ? value * Rational(power) : value / Rational(power);
    return negative ? -value : value;
}

// The display rotation of a frame (its own matrix, else its stream's) in
// whole quarter turns times 90; nothing for any other angle or a reflection.
std::optional<int> rotation_of(const AVFrame* frame, const AVStream* stream) {
    const std::uint8_t* bytes = nullptr;
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX); sd && sd->size >= 36) {
        bytes = sd->data;
    } else {
        std::size_t size = 0;
        const std::uint8_t* d = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (d && size >= 36) bytes = d;
    }
    if (!bytes) return 0;
    std::int32_t m[9];
    std::memcpy(m, bytes, sizeof m);
    if (static_cast<std::int64_t>(m[0]) * m[4] - static_cast<std::int64_t>(m[1]) * m[3] < 0) return std::nullopt;
    const double angle = av_display_rotation_get(m);
    if (!std::isfinite(angle)) return std::nullopt;
    const double turned = std::fmod(std::fmod(angle, 360.0) + 360.0, 360.0);
    const double quarter = std::nearbyint(turned / 90.0);
    if (std::abs(turned - 90.0 * quarter) > 1e-6) return std::nullopt;
    return static_cast<int>(quarter) % 4 * 90;
}

// The deadline and the output's size, tested between frames and blocks.
struct Budget {
    Clock::time_point start = Clock::now();
    fs::path output;
    void check() const {
        if (std::chrono::duration<double>(Clock::now() - start).count() > PLAYBACK_DEADLINE_SECONDS) {
            refuse(PLAYBACK_TIMEOUT);
        }
        std::error_code error;
        const auto size = fs::file_size(output, error);
        if (!error && size > static_cast<std::uintmax_t>(PLAYBACK_MAX_BYTES)) refuse(PLAYBACK_OUTPUT_BUDGET);
    }
};

struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct FifoCloser {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// Sends a frame (or the end, with null) and writes every packet that comes out.
void encode(AVFormatContext* out, AVCodecContext* encoder, AVStream* stream, AVFrame* frame, AVPacket* packet) {
    check(avcodec_send_frame(encoder, frame), PLAYBACK_FRAMES_INVALID);
    for (;;) {
        const int got = avcodec_receive_packet(encoder, packet);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        check(got, PLAYBACK_FRAMES_INVALID);
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        check(av_interleaved_write_frame(out, packet), PLAYBACK_OUTPUT_BUDGET);
    }
}

// The audio path: WAV blocks → planar float → 48 kHz interleaved float →
// frames of the encoder's size, stamped from the audio's offset.
class AudioPath {
public:
    AudioPath(PcmWav& wav, AVFormatContext* out, AVCodecContext* encoder, AVStream* stream, const Rational& offset)
        : wav_(wav), out_(out), encoder_(encoder), stream_(stream), offset_(offset),
          // The encoder stamps its packets earlier by its priming samples,
          // which the reader skips: the first kept sample then lies at the
          // offset itself.
          first_tick_(round_ticks(offset, PLAYBACK_AUDIO_RATE) + encoder->initial_padding), frame_(av_frame_alloc()), packet_(av_packet_alloc()) {
        AVChannelLayout in_layout;
        av_channel_layout_default(&in_layout, wav.channels);
        SwrContext* raw = nullptr;
        check(swr_alloc_set_opts2(&raw, &encoder->ch_layout, AV_SAMPLE_FMT_FLT, PLAYBACK_AUDIO_RATE, &in_layout,
                                  AV_SAMPLE_FMT_FLTP, wav.rate, 0, nullptr),
              PLAYBACK_TRACK_CHECK);
        swr_.reset(raw);
        check(swr_init(swr_.get()), PLAYBACK_TRACK_CHECK);
        fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLT, encoder->ch_layout.nb_channels, PLAYBACK_AUDIO_RATE));
        if (!fifo_ || !frame_ || !packet_) throw std::bad_alloc();
    }

    // Sends every block that starts at or before `t` (all of them without).
    void feed(const std::optional<Rational>& t, const Budget& budget) {
        while (sent_ < wav_.frames) {
            if (t && offset_ + Rational(sent_, wav_.rate) > *t) break;
            budget.check();
            const auto n = static_cast<int>(std::min<std::int64_t>(PLAYBACK_WAV_BLOCK_FRAMES, wav_.frames - sent_));
            std::vector<std::int16_t> pcm(static_cast<std::size_t>(n) * wav_.channels);
            if (!wav_.in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2))) {
                refuse(PLAYBACK_TRACK_CHECK);
            }
            std::vector<std::vector<float>> planes(static_cast<std::size_t>(wav_.channels), std::vector<float>(n));
            for (int i = 0; i < n; ++i) {
                for (int c = 0; c < wav_.channels; ++c) planes[c][i] = pcm[i * wav_.channels + c] / 32768.0f;
            }
            const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(planes[0].data()),
                                         wav_.channels > 1 ? reinterpret_cast<const std::uint8_t*>(planes[1].data())
                                                           : nullptr};
            convert(in, n);
            sent_ += n;
            write_full_frames();
        }
    }

    void finish(const Budget& budget) {
        feed(std::nullopt, budget);
        convert(nullptr, 0);
        write_full_frames();
        if (av_audio_fifo_size(fifo_.get()) > 0) write_frame(av_audio_fifo_size(fifo_.get()));
        encode(out_, encoder_, stream_, nullptr, packet_.get());
    }

private:
    void convert(const std::uint8_t** in, int n) {
        const int room = swr_get_out_samples(swr_.get(), n);
        if (room <= 0) return;
        std::vector<float> buffer(static_cast<std::size_t>(room) * encoder_->ch_layout.nb_channels);
        std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(buffer.data())};
        const int got = swr_convert(swr_.get(), out, room, in, n);
        check(got, PLAYBACK_TRACK_CHECK);
        void* planes[1] = {buffer.data()};
        if (got > 0 && av_audio_fifo_write(fifo_.get(), planes, got) < got) throw std::bad_alloc();
    }
    void write_full_frames() {
        while (av_audio_fifo_size(fifo_.get()) >= encoder_->frame_size) write_frame(encoder_->frame_size);
    }
    void write_frame(int samples) {
        av_frame_unref(frame_.get());
        frame_->nb_samples = samples;
        frame_->format = AV_SAMPLE_FMT_FLT;
        frame_->sample_rate = PLAYBACK_AUDIO_RATE;
        check(av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout), PLAYBACK_TRACK_CHECK);
        check(av_frame_get_buffer(frame_.get(), 0), PLAYBACK_TRACK_CHECK);
        void* planes[1] = {frame_->data[0]};
        if (av_audio_fifo_read(fifo_.get(), planes, samples) < samples) refuse(PLAYBACK_TRACK_CHECK);
        frame_->pts = first_tick_ + encoded_;
        encoded_ += samples;
        encode(out_, encoder_, stream_, frame_.get(), packet_.get());
    }

    PcmWav& wav_;
    AVFormatContext* out_;
    AVCodecContext* encoder_;
    AVStream* stream_;
    Rational offset_;
    std::int64_t first_tick_;
    std::int64_t sent_ = 0;
    std::int64_t encoded_ = 0;
    std::unique_ptr<SwrContext, SwrCloser> swr_;
    std::unique_ptr<AVAudioFifo, FifoCloser> fifo_;
    FramePtr frame_;
    PacketPtr packet_;
};

// Decodes the written file again and compares it with what was written.
void verify(const fs::path& path, const std::vector<double>& times, bool audio, double audio_start_s,
            double wav_seconds) {
    FormatPtr file = open_container(path);
    if (!file) refuse(PLAYBACK_FRAME_CHECK);
    const int video = first_stream(file.get(), AVMEDIA_TYPE_VIDEO);
    if (video < 0) refuse(PLAYBACK_FRAME_CHECK);
    {
        CodecPtr decoder = open_decoder(file->streams[video]);
        if (!decoder) refuse(PLAYBACK_FRAME_CHECK);
        FrameReader reader(file.get(), video, decoder.get());
        const AVRational tb = file->streams[video]->time_base;
        std::size_t k = 0;
        while (const AVFrame* frame = reader.next()) {
            if (k >= times.size() || frame->pts == AV_NOPTS_VALUE) refuse(PLAYBACK_FRAME_CHECK);
            const double t = static_cast<double>(frame->pts) * tb.num / tb.den;
            if (std::abs(t - times[k]) > PLAYBACK_FRAME_TOLERANCE_S) refuse(PLAYBACK_FRAME_CHECK);
            ++k;
        }
        if (k != times.size()) refuse(PLAYBACK_FRAME_CHECK);
    }
    FormatPtr again = open_container(path);
    const int sound = again ? first_stream(again.get(), AVMEDIA_TYPE_AUDIO) : -1;
    if ((sound >= 0) != audio) refuse(PLAYBACK_TRACK_CHECK);
    if (!audio) return;
    CodecPtr decoder = open_decoder(again->streams[sound]);
    if (!decoder) refuse(PLAYBACK_TRACK_CHECK);
    FrameReader reader(again.get(), sound, decoder.get());
    const AVRational tb = again->streams[sound]->time_base;
    std::int64_t samples = 0;
    bool first = true;
    while (const AVFrame* frame = reader.next()) {
        if (first) {
            if (frame->pts == AV_NOPTS_VALUE) refuse(PLAYBACK_AUDIO_START_CHECK);
            const double t = static_cast<double>(frame->pts) * tb.num / tb.den;
            if (std::abs(t - audio_start_s) > PLAYBACK_AUDIO_TOLERANCE_S) refuse(PLAYBACK_AUDIO_START_CHECK);
            first = false;
        }
        samples += frame->nb_samples;
    }
    if (std::abs(static_cast<double>(samples) / PLAYBACK_AUDIO_RATE - wav_seconds) > PLAYBACK_AUDIO_TOLERANCE_S) {
        refuse(PLAYBACK_AUDIO_LENGTH_CHECK);
    }
}

}  // namespace

ojson playback_bundle(const fs::path& source, const fs::path& folder) {
    const fs::path output = folder / PLAYBACK_NAME;
    Budget budget{Clock::now(), output};
    budget.check();
    std::error_code error;
    const auto source_size = fs::file_size(source, error);
    if (error || source_size < 1 || source_size > static_cast<std::uintmax_t>(PLAYBACK_MAX_BYTES)) {
        refuse(PLAYBACK_INPUT_BUDGET);
    }

    // Probe: the first decoded frame gives the time origin, the rotation and
    // the displayed size.
    FormatPtr probe = open_container(source);
    if (!probe) refuse(PLAYBACK_NO_VIDEO);
    const int probe_video = first_stream(probe.get(), AVMEDIA_TYPE_VIDEO);
    if (probe_video < 0) refuse(PLAYBACK_NO_VIDEO);
    Rational first_time;
    int rotation = 0, width = 0, height = 0;
    AVRational frame_rate{30, 1};
    {
        const AVStream* stream = probe->streams[probe_video];
        CodecPtr decoder = open_decoder(stream);
        if (!decoder) refuse(PLAYBACK_NO_TIMESTAMP);
        FrameReader reader(probe.get(), probe_video, decoder.get());
        const AVFrame* frame = nullptr;
        try {
            frame = reader.next();
        } catch (const M05Failure&) {
            refuse(PLAYBACK_NO_TIMESTAMP);
        }
        if (!frame || frame->pts == AV_NOPTS_VALUE || stream->time_base.den == 0) refuse(PLAYBACK_NO_TIMESTAMP);
        first_time = Rational(cpp_int(frame->pts)) * rational(stream->time_base);
        const std::optional<int> turned = rotation_of(frame, stream);
        if (!turned || static_cast<std::int64_t>(frame->width) * frame->height > M05_MAX_PIXELS) {
            refuse(PLAYBACK_GEOMETRY);
        }
        rotation = *turned;
        width = rotation % 180 == 0 ? frame->width : frame->height;
        height = rotation % 180 == 0 ? frame->height : frame->width;
        if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) frame_rate = stream->avg_frame_rate;
    }
    probe.reset();

    const AudioExport exported = extract_audio(source, folder, [&] {
        budget.check();
        return false;
    });
    const bool audio = exported.summary.value("present", false);
    std::optional<Rational> audio_start;
    if (audio && exported.summary["first_decoded_pts_s"].is_number()) {
        audio_start = exact_decimal(exported.summary["first_decoded_pts_s"].get<double>());
    }
    const Rational origin = audio_start && *audio_start < first_time ? *audio_start : first_time;

    // The output, created here and nowhere else.
    {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) refuse(PLAYBACK_OUTPUT_BUDGET);
        ::close(fd);
    }
    AVFormatContext* raw = nullptr;
    check(avformat_alloc_output_context2(&raw, nullptr, "webm", output.c_str()), PLAYBACK_OUTPUT_BUDGET);
    std::unique_ptr<AVFormatContext, OutputCloser> out(raw);

    const AVCodec* vp8 = avcodec_find_encoder_by_name("libvpx");
    if (!vp8) refuse(PLAYBACK_FRAMES_INVALID);
    CodecPtr venc(avcodec_alloc_context3(vp8));
    venc->width = width;
    venc->height = height;
    venc->pix_fmt = AV_PIX_FMT_YUV420P;
    venc->time_base = {1, PLAYBACK_TICKS_PER_SECOND};
    venc->framerate = frame_rate;
    venc->bit_rate = PLAYBACK_VIDEO_BIT_RATE;
    if (out->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "deadline", "realtime", 0);
    av_dict_set(&options, "cpu-used", "8", 0);
    av_dict_set(&options, "lag-in-frames", "0", 0);
    const int opened = avcodec_open2(venc.get(), vp8, &options);
    av_dict_free(&options);
    check(opened, PLAYBACK_FRAMES_INVALID);
    AVStream* vstream = avformat_new_stream(out.get(), nullptr);
    if (!vstream) throw std::bad_alloc();
    vstream->time_base = venc->time_base;
    check(avcodec_parameters_from_context(vstream->codecpar, venc.get()), PLAYBACK_FRAMES_INVALID);

    PcmWav wav;
    CodecPtr aenc;
    AVStream* astream = nullptr;
    if (audio) {
        if (!open_pcm_wav(folder / M05_AUDIO_WAV, wav) || wav.bits != 16 || wav.channels > 2) {
            refuse(PLAYBACK_TRACK_CHECK);
        }
        const AVCodec* opus = avcodec_find_encoder_by_name("libopus");
        if (!opus) refuse(PLAYBACK_TRACK_CHECK);
        aenc.reset(avcodec_alloc_context3(opus));
        aenc->sample_rate = PLAYBACK_AUDIO_RATE;
        av_channel_layout_default(&aenc->ch_layout, wav.channels == 1 ? 1 : 2);
        aenc->sample_fmt = AV_SAMPLE_FMT_FLT;
        aenc->bit_rate = PLAYBACK_AUDIO_BIT_RATE;
        aenc->time_base = {1, PLAYBACK_AUDIO_RATE};
        if (out->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(aenc.get(), opus, nullptr), PLAYBACK_TRACK_CHECK);
        astream = avformat_new_stream(out.get(), nullptr);
        if (!astream) throw std::bad_alloc();
        astream->time_base = aenc->time_base;
        check(avcodec_parameters_from_context(astream->codecpar, aenc.get()), PLAYBACK_TRACK_CHECK);
    }
    check(avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE), PLAYBACK_OUTPUT_BUDGET);
    check(avformat_write_header(out.get(), nullptr), PLAYBACK_OUTPUT_BUDGET);

    std::optional<AudioPath> sound;
    if (audio) sound.emplace(wav, out.get(), aenc.get(), astream, *audio_start - origin);

    FormatPtr input = open_container(source);
    if (!input) refuse(PLAYBACK_NO_VIDEO);
    const int video = first_stream(input.get(), AVMEDIA_TYPE_VIDEO);
    const AVRational tb = input->streams[video]->time_base;
    CodecPtr decoder = open_decoder(input->streams[video]);
    if (!decoder) refuse(PLAYBACK_NO_TIMESTAMP);
    FrameReader reader(input.get(), video, decoder.get());
    FramePtr picture(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    check(av_frame_get_buffer(picture.get(), 0), PLAYBACK_FRAMES_INVALID);
    SwsContext* to_rgb = nullptr;
    std::unique_ptr<SwsContext, SwsCloser> to_yuv;
    std::vector<double> times;
    std::optional<Rational> previous;
    try {
        while (const AVFrame* frame = reader.next()) {
            budget.check();
            if (static_cast<std::int64_t>(times.size()) + 1 > M05_MAX_FRAMES || frame->pts == AV_NOPTS_VALUE ||
                tb.den == 0) {
                refuse(PLAYBACK_FRAMES_INVALID);
            }
            const Rational t = Rational(cpp_int(frame->pts)) * rational(tb) - origin;
            if (previous && t <= *previous) refuse(PLAYBACK_NOT_INCREASING);
            previous = t;
            if (sound) sound->feed(t, budget);

            const int cw = frame->width, ch = frame->height;
            to_rgb = sws_getCachedContext(to_rgb, cw, ch, static_cast<AVPixelFormat>(frame->format), cw, ch,
                                          AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!to_rgb) refuse(PLAYBACK_FRAMES_INVALID);
            std::vector<std::uint8_t> rgb(static_cast<std::size_t>(cw) * ch * 3);
            std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
            int strides[4] = {cw * 3, 0, 0, 0};
            sws_scale(to_rgb, frame->data, frame->linesize, 0, ch, planes, strides);
            const std::vector<std::uint8_t> shown = rotate_ccw(rgb, cw, ch, rotation / 90);
            const int sw = rotation % 180 == 0 ? cw : ch;
            const int sh = rotation % 180 == 0 ? ch : cw;
            to_yuv.reset(sws_getCachedContext(to_yuv.release(), sw, sh, AV_PIX_FMT_RGB24, width, height,
                                              AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!to_yuv) refuse(PLAYBACK_FRAMES_INVALID);
            check(av_frame_make_writable(picture.get()), PLAYBACK_FRAMES_INVALID);
            const std::uint8_t* source_planes[4] = {shown.data(), nullptr, nullptr, nullptr};
            const int source_strides[4] = {sw * 3, 0, 0, 0};
            sws_scale(to_yuv.get(), source_planes, source_strides, 0, sh, picture->data, picture->linesize);
            picture->pts = round_ticks(t, PLAYBACK_TICKS_PER_SECOND);
            encode(out.get(), venc.get(), vstream, picture.get(), packet.get());
            times.push_back(rational_to_double(t));
        }
    } catch (...) {
        sws_freeContext(to_rgb);
        throw;
    }
    sws_freeContext(to_rgb);
    encode(out.get(), venc.get(), vstream, nullptr, packet.get());
    if (sound) sound->finish(budget);
    check(av_write_trailer(out.get()), PLAYBACK_OUTPUT_BUDGET);
    out.reset();
    budget.check();

    const double audio_offset_s = audio_start ? rational_to_double(*audio_start - origin) : 0.0;
    const double wav_seconds = audio ? static_cast<double>(wav.frames) / wav.rate : 0.0;
    verify(output, times, audio, audio_offset_s, wav_seconds);

    ojson value;
    value["name"] = std::string(PLAYBACK_NAME);
    value["size_bytes"] = static_cast<std::int64_t>(fs::file_size(output));
    value["sha256"] = sha256_file(output);
    value["origin_s"] = rational_to_double(origin);
    value["video_frames"] = static_cast<std::int64_t>(times.size());
    value["audio_present"] = audio;
    return value;
}

}  // namespace zav_worker
