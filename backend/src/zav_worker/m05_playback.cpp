/*
 * Makes a WebM playback copy of a recording, with the pictures turned upright, and checks it by
 * decoding it again. playback_bundle takes the time origin, rotation and displayed size from the
 * first frame, has the audio extracted to a WAV, then encodes VP8 video and Opus audio side by
 * side. Each frame time goes both into the encoder and into a list, and verify compares the
 * finished file with that list. Encoders must be flushed, the trailer written and the file closed,
 * in this order, before the digest and the check can read it. Any failure ends the call with an
 * exception.
 */
#include "zav_worker/m05_playback.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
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

// For FFmpeg calls, which report failure by a negative result. The code itself is dropped and the
// given message is thrown; zero and positive results pass.
void check(int rc, std::string_view message) {
    if (rc < 0) refuse(message);
}

// The display rotation of a frame (its own matrix, else its stream's) in
// whole quarter turns times 90; nothing for any other angle or a reflection.
std::optional<int> rotation_of(const AVFrame* frame, const AVStream* stream) {
    const std::uint8_t* bytes = nullptr;
    // A display matrix is nine 32-bit numbers, 36 bytes. Shorter data is passed over, and the
    // stream's matrix is tried next.
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX); sd && sd->size >= 36) {
        bytes = sd->data;
    } else {
        std::size_t size = 0;
        const std::uint8_t* d = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (d && size >= 36) bytes = d;
    }
    // No matrix means an upright picture, which is a valid answer. The empty result is kept for
    // matrices that cannot be shown as quarter turns.
    if (!bytes) return 0;
    std::int32_t m[9];
    // Copied instead of cast, because the side data is a plain byte buffer with no promise of
    // alignment for 32-bit reads.
    std::memcpy(m, bytes, sizeof m);
    // The sign of the 2x2 determinant tells a turn from a mirror image. With 65536 and -65536 on
    // the diagonal it is negative, a flip. The products are taken in 64 bits since two 32-bit
    // values can overflow.
    if (static_cast<std::int64_t>(m[0]) * m[4] - static_cast<std::int64_t>(m[1]) * m[3] < 0) return std::nullopt;
    const double angle = av_display_rotation_get(m);
    // av_display_rotation_get gives NaN for a matrix without a usable scale, which would slip
    // through the comparisons below.
    if (!std::isfinite(angle)) return std::nullopt;
    // fmod keeps the sign of its input, so 360 is added and the remainder taken again: -90 becomes
    // 270.
    const double turned = std::fmod(std::fmod(angle, 360.0) + 360.0, 360.0);
    const double quarter = std::nearbyint(turned / 90.0);
    if (std::abs(turned - 90.0 * quarter) > 1e-6) return std::nullopt;
    // The remainder by 4 folds a full turn back to none: 359.9999999 is within the tolerance of 4
    // quarters, and 4 % 4 * 90 is 0.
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
        // A size that cannot be read is ignored, because checks also run before the output has
        // been created. Only the WebM is measured, not the WAV beside it.
        if (!error && size > static_cast<std::uintmax_t>(PLAYBACK_MAX_BYTES)) refuse(PLAYBACK_OUTPUT_BUDGET);
    }
};

// avformat_free_context leaves the file behind pb open, so it is closed first. pb is null if
// set-up fails before avio_open.
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
// Decodes the written file again, video and audio in one pass, and compares
// it with what was written. Only frame counts and times are compared, so the
// video decoder leaves out its loop filter, which changes pixels and nothing
// else.
void verify(const fs::path& path, const std::vector<double>& times, bool audio, double audio_start_s,
            double wav_seconds) {
    FormatPtr file = open_container(path);
    if (!file) refuse(PLAYBACK_FRAME_CHECK);
    const int video = first_stream(file.get(), AVMEDIA_TYPE_VIDEO);
    if (video < 0) refuse(PLAYBACK_FRAME_CHECK);
    const int found = first_stream(file.get(), AVMEDIA_TYPE_AUDIO);
    // The audio is decoded only when both sides have it; a track present on
    // one side only is refused after the video check.
    const int sound = audio ? found : -1;
    CodecPtr picture_decoder = open_decoder(file->streams[video], 0, AVDISCARD_ALL);
    if (!picture_decoder) refuse(PLAYBACK_FRAME_CHECK);
    CodecPtr sound_decoder;
    if (sound >= 0) {
        sound_decoder = open_decoder(file->streams[sound]);
        if (!sound_decoder) refuse(PLAYBACK_TRACK_CHECK);
    }
    for (unsigned i = 0; i < file->nb_streams; ++i) {
        if (static_cast<int>(i) != video && static_cast<int>(i) != sound) file->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVRational video_tb = file->streams[video]->time_base;
    // Without audio this is a placeholder; take_audio, its only user, does not run then.
    const AVRational audio_tb = sound >= 0 ? file->streams[sound]->time_base : AVRational{0, 1};
    std::size_t k = 0;
    std::int64_t samples = 0;
    bool first = true;
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) throw std::bad_alloc();
    // Empties the decoder of finished frames. EAGAIN means that it wants another packet, EOF that
    // the flush is over. `k` is both the count and the index of the expected time.
    const auto take_video = [&] {
        for (;;) {
            const int got = avcodec_receive_frame(picture_decoder.get(), frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            // `k` is compared with the size before times[k] is read, so one frame too many is
            // refused and not looked up past the end.
            if (got < 0 || k >= times.size() || frame->pts == AV_NOPTS_VALUE) refuse(PLAYBACK_FRAME_CHECK);
            const double t = static_cast<double>(frame->pts) * video_tb.num / video_tb.den;
            if (std::abs(t - times[k]) > PLAYBACK_FRAME_TOLERANCE_S) refuse(PLAYBACK_FRAME_CHECK);
            ++k;
            av_frame_unref(frame.get());
        }
    };
    const auto take_audio = [&] {
        for (;;) {
            const int got = avcodec_receive_frame(sound_decoder.get(), frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) refuse(PLAYBACK_AUDIO_LENGTH_CHECK);
            // Only the first audio frame is compared by time. The rest is covered by the total
            // number of samples at the end.
            if (first) {
                if (frame->pts == AV_NOPTS_VALUE) refuse(PLAYBACK_AUDIO_START_CHECK);
                const double t = static_cast<double>(frame->pts) * audio_tb.num / audio_tb.den;
                if (std::abs(t - audio_start_s) > PLAYBACK_AUDIO_TOLERANCE_S) refuse(PLAYBACK_AUDIO_START_CHECK);
                first = false;
            }
            samples += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    };
    // Sends the packet, taking decoded frames first while the decoder asks
    // for that.
    const auto decode = [&](AVCodecContext* decoder, const auto& take, std::string_view failure) {
        for (;;) {
            const int sent = avcodec_send_packet(decoder, packet.get());
            // The packet was not accepted, so it is kept. Taking frames makes room, and the same
            // packet is sent again.
            if (sent == AVERROR(EAGAIN)) {
                take();
                continue;
            }
            // Invalid data in one packet does not end the check by itself. A picture lost that way
            // shows up in the frame count or times, and lost sound in the total length.
            if (sent < 0 && sent != AVERROR_INVALIDDATA) refuse(failure);
            take();
            return;
        }
    };
    while (av_read_frame(file.get(), packet.get()) >= 0) {
        if (packet->stream_index == video) {
            decode(picture_decoder.get(), take_video, PLAYBACK_FRAME_CHECK);
        } else if (sound >= 0 && packet->stream_index == sound) {
            decode(sound_decoder.get(), take_audio, PLAYBACK_TRACK_CHECK);
        }
        av_packet_unref(packet.get());
    }
    // A null packet makes the decoder give out the frames it still holds. The count below would
    // otherwise come up short.
    avcodec_send_packet(picture_decoder.get(), nullptr);
    take_video();
    if (k != times.size()) refuse(PLAYBACK_FRAME_CHECK);
    if ((found >= 0) != audio) refuse(PLAYBACK_TRACK_CHECK);
    if (!audio) return;
    avcodec_send_packet(sound_decoder.get(), nullptr);
    take_audio();
    // Samples per channel divided by the playback rate give seconds, which can be compared with
    // the WAV even when its own rate differs.
    if (std::abs(static_cast<double>(samples) / PLAYBACK_AUDIO_RATE - wav_seconds) > PLAYBACK_AUDIO_TOLERANCE_S) {
        refuse(PLAYBACK_AUDIO_LENGTH_CHECK);
    }
}

}  // namespace

// The folder must exist and must not yet hold the output file. The WAV from the audio export stays
// in it beside the WebM.
ojson playback_bundle(const fs::path& source, const fs::path& folder) {
    const LibraryLog library_log;
    const fs::path output = folder / PLAYBACK_NAME;
    Budget budget{Clock::now(), output};
    budget.check();
    std::error_code error;
    const auto source_size = fs::file_size(source, error);
    // An empty source is refused with the same message as one that is too large or whose size
    // cannot be read.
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
    // Stands in when the container declares no average rate. The frames' times come from their own
    // stamps.
    AVRational frame_rate{30, 1};
    {
        const AVStream* stream = probe->streams[probe_video];
        CodecPtr decoder = open_decoder(stream, 1);
        if (!decoder) refuse(PLAYBACK_NO_TIMESTAMP);
        FrameReader reader(probe.get(), probe_video, decoder.get());
        const AVFrame* frame = nullptr;
        // Errors while decoding the first frame are all reported as a missing time stamp.
        try {
            frame = reader.next();
        } catch (const M05Failure&) {
            refuse(PLAYBACK_NO_TIMESTAMP);
        }
        if (!frame || frame->pts == AV_NOPTS_VALUE || stream->time_base.den == 0) refuse(PLAYBACK_NO_TIMESTAMP);
        first_time = Rational(cpp_int(frame->pts)) * rational(stream->time_base);
        const std::optional<int> turned = rotation_of(frame, stream);
        // The pixel limit applies to the size before turning; a quarter turn swaps the sides and
        // leaves the area unchanged.
        if (!turned || static_cast<std::int64_t>(frame->width) * frame->height > M05_MAX_PIXELS) {
            refuse(PLAYBACK_GEOMETRY);
        }
        rotation = *turned;
        // A turn by 90 or 270 swaps the sides: 1920x1080 is shown as 1080x1920.
        width = rotation % 180 == 0 ? frame->width : frame->height;
        height = rotation % 180 == 0 ? frame->height : frame->width;
        if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) frame_rate = stream->avg_frame_rate;
    }
    // The probe has already consumed packets, so the source is opened afresh for the encoding
    // pass.
    probe.reset();

    // The callback ends the export by throwing from check, never by its return value.
    const AudioExport exported = extract_audio(source, folder, [&] {
        budget.check();
        return false;
    });
    const bool audio = exported.summary.value("present", false);
    std::optional<Rational> audio_start;
    if (audio && exported.summary["first_decoded_pts_s"].is_number()) {
        audio_start = exact_decimal(exported.summary["first_decoded_pts_s"].get<double>());
    }
    // The earlier start becomes zero, so neither track begins at a negative time. Video from 0.2 s
    // and audio from 0.5 s give origin 0.2 and an audio offset of 0.3.
    const Rational origin = audio_start && *audio_start < first_time ? *audio_start : first_time;

    // The output, created here and nowhere else.
    {
        // O_EXCL refuses a name that is already taken. avio_open later opens the same path without
        // that test, so the claim has to come first.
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
    // With no look-ahead the encoder does not hold frames back. This and the options above favour
    // speed over compression.
    av_dict_set(&options, "lag-in-frames", "0", 0);
    const int opened = avcodec_open2(venc.get(), vp8, &options);
    av_dict_free(&options);
    check(opened, PLAYBACK_FRAMES_INVALID);
    AVStream* vstream = avformat_new_stream(out.get(), nullptr);
    if (!vstream) throw std::bad_alloc();
    vstream->time_base = venc->time_base;
    // Has to follow avcodec_open2, which fills in the parameters that the muxer takes over.
    check(avcodec_parameters_from_context(vstream->codecpar, venc.get()), PLAYBACK_FRAMES_INVALID);

    PcmWav wav;
    CodecPtr aenc;
    AVStream* astream = nullptr;
    if (audio) {
        // The encoder is set up for one or two channels and the WAV is expected in 16-bit samples;
        // other layouts are refused before any output is written.
        if (!open_pcm_wav(folder / M05_AUDIO_WAV, wav) || wav.bits != 16 || wav.channels > 2) {
            refuse(PLAYBACK_TRACK_CHECK);
        }
        const AVCodec* opus = avcodec_find_encoder_by_name("libopus");
        if (!opus) refuse(PLAYBACK_TRACK_CHECK);
        aenc.reset(avcodec_alloc_context3(opus));
        // The encoder runs at this rate whatever the rate of the WAV, and its time base counts
        // samples at the same rate.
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
    // Both streams must have been added by now, as the header describes them.
    check(avformat_write_header(out.get(), nullptr), PLAYBACK_OUTPUT_BUDGET);

    const auto checked = [&] { budget.check(); };
    std::optional<AudioFeed> sound;
    // The encoder stamps its packets earlier by its priming samples, which
    // the reader skips: the first kept sample then lies at the offset itself.
    if (audio) {
        sound.emplace(wav, out.get(), aenc.get(), astream, *audio_start - origin, aenc->initial_padding, checked,
                      PLAYBACK_TRACK_CHECK);
    }

    FormatPtr input = open_container(source);
    if (!input) refuse(PLAYBACK_NO_VIDEO);
    const int video = first_stream(input.get(), AVMEDIA_TYPE_VIDEO);
    const AVRational tb = input->streams[video]->time_base;
    CodecPtr decoder = open_decoder(input->streams[video]);
    if (!decoder) refuse(PLAYBACK_NO_TIMESTAMP);
    FrameReader reader(input.get(), video, decoder.get());
    FramePtr picture(av_frame_alloc());
    FramePtr shared(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!picture || !shared || !packet) throw std::bad_alloc();
    // Target for frames that need scaling or turning. It has the displayed size, so the sides are
    // already swapped for a quarter turn.
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    check(av_frame_get_buffer(picture.get(), 0), PLAYBACK_FRAMES_INVALID);
    // A plain pointer, freed after the loop and in the catch block; to_yuv is freed by its owner.
    SwsContext* to_rgb = nullptr;
    std::unique_ptr<SwsContext, SwsCloser> to_yuv;
    std::vector<double> times;
    std::optional<Rational> previous;
    try {
        while (const AVFrame* frame = reader.next()) {
            budget.check();
            // The current frame is counted with + 1, so exactly M05_MAX_FRAMES frames are allowed
            // and the next one is refused.
            if (static_cast<std::int64_t>(times.size()) + 1 > M05_MAX_FRAMES || frame->pts == AV_NOPTS_VALUE ||
                tb.den == 0) {
                refuse(PLAYBACK_FRAMES_INVALID);
            }
            const Rational t = Rational(cpp_int(frame->pts)) * rational(tb) - origin;
            // Equal times are refused as well as falling ones: after 0.04 s another 0.04 s ends
            // the call. The comparison uses exact fractions, before rounding to ticks.
            if (previous && t <= *previous) refuse(PLAYBACK_NOT_INCREASING);
            previous = t;
            if (sound) sound->feed(t);

            const int cw = frame->width, ch = frame->height;
            // Tested for every frame, since a stream can change its size or format midway; such
            // frames go through the scaler below.
            if (rotation == 0 && frame->format == AV_PIX_FMT_YUV420P && cw == width && ch == height) {
                // Upright 4:2:0 of its size: the decoded planes go to the
                // encoder as they are.
                share_planes(frame, shared.get());
                shared->pts = round_ticks(t, PLAYBACK_TICKS_PER_SECOND);
                encode_and_write(out.get(), venc.get(), vstream, shared.get(), packet.get(), PLAYBACK_FRAMES_INVALID);
                av_frame_unref(shared.get());
                times.push_back(rational_to_double(t));
                continue;
            }
            // The encoder may still refer to the buffer of the previous picture. A shared buffer
            // is replaced here, so the new pixels do not alter a queued frame.
            check(av_frame_make_writable(picture.get()), PLAYBACK_FRAMES_INVALID);
            if (rotation == 0) {
                // Upright already: one conversion into the picture.
                to_yuv.reset(sws_getCachedContext(to_yuv.release(), cw, ch, static_cast<AVPixelFormat>(frame->format),
                                                  width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                                  nullptr));
                if (!to_yuv) refuse(PLAYBACK_FRAMES_INVALID);
                sws_scale(to_yuv.get(), frame->data, frame->linesize, 0, ch, picture->data, picture->linesize);
                picture->pts = round_ticks(t, PLAYBACK_TICKS_PER_SECOND);
                encode_and_write(out.get(), venc.get(), vstream, picture.get(), packet.get(), PLAYBACK_FRAMES_INVALID);
                times.push_back(rational_to_double(t));
                continue;
            }
            // Turned frames take three steps: to RGB at their own size, rotation, then to 4:2:0.
            // Packed RGB has one 3-byte unit per pixel, so the turn need not deal with chroma
            // planes of half the size.
            to_rgb = sws_getCachedContext(to_rgb, cw, ch, static_cast<AVPixelFormat>(frame->format), cw, ch,
                                          AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!to_rgb) refuse(PLAYBACK_FRAMES_INVALID);
            std::vector<std::uint8_t> rgb(static_cast<std::size_t>(cw) * ch * 3);
            std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
            // Rows follow each other without padding, matching the buffer of cw * ch * 3 bytes.
            int strides[4] = {cw * 3, 0, 0, 0};
            sws_scale(to_rgb, frame->data, frame->linesize, 0, ch, planes, strides);
            // The rotation is passed as a number of quarter turns, so 270 becomes 3.
            const std::vector<std::uint8_t> shown = rotate_ccw(rgb, cw, ch, rotation / 90);
            // Size after the turn: a 640x480 frame turned by 90 is 480 wide and 640 high, and its
            // rows are 1,440 bytes long.
            const int sw = rotation % 180 == 0 ? cw : ch;
            const int sh = rotation % 180 == 0 ? ch : cw;
            // The old context is released to the call, which either reuses it or frees it. Source
            // and target sizes differ only when this frame's size is not that of the first one.
            to_yuv.reset(sws_getCachedContext(to_yuv.release(), sw, sh, AV_PIX_FMT_RGB24, width, height,
                                              AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!to_yuv) refuse(PLAYBACK_FRAMES_INVALID);
            const std::uint8_t* source_planes[4] = {shown.data(), nullptr, nullptr, nullptr};
            const int source_strides[4] = {sw * 3, 0, 0, 0};
            sws_scale(to_yuv.get(), source_planes, source_strides, 0, sh, picture->data, picture->linesize);
            picture->pts = round_ticks(t, PLAYBACK_TICKS_PER_SECOND);
            encode_and_write(out.get(), venc.get(), vstream, picture.get(), packet.get(), PLAYBACK_FRAMES_INVALID);
            times.push_back(rational_to_double(t));
        }
    } catch (...) {
        sws_freeContext(to_rgb);
        throw;
    }
    sws_freeContext(to_rgb);
    // A null frame flushes the encoder. Video and audio must both be finished before the trailer
    // is written.
    encode_and_write(out.get(), venc.get(), vstream, nullptr, packet.get(), PLAYBACK_FRAMES_INVALID);
    if (sound) sound->finish();
    check(av_write_trailer(out.get()), PLAYBACK_OUTPUT_BUDGET);
    // Closes the file, so that the size test, the digest and the read-back see all of its bytes.
    out.reset();
    budget.check();

    const double audio_offset_s = audio_start ? rational_to_double(*audio_start - origin) : 0.0;
    // Length in the WAV's own rate: 88,200 frames at 44,100 per second are 2.0 s.
    const double wav_seconds = audio ? static_cast<double>(wav.frames) / wav.rate : 0.0;
    // The finished file's digest is taken on a thread of its own beside its
    // read-back.
    std::future<std::string> digest = std::async(std::launch::async, [&output] { return sha256_file(output); });
    // If this throws, the destructor of `digest` waits for its thread. The thread reads `output`
    // by reference, and that is declared earlier and so outlives it.
    verify(output, times, audio, audio_offset_s, wav_seconds);

    ojson value;
    value["name"] = std::string(PLAYBACK_NAME);
    value["size_bytes"] = static_cast<std::int64_t>(fs::file_size(output));
    // Waits for the hashing thread, and passes on its error if it failed.
    value["sha256"] = digest.get();
    value["origin_s"] = rational_to_double(origin);
    value["video_frames"] = static_cast<std::int64_t>(times.size());
    value["audio_present"] = audio;
    return value;
}

}  // namespace zav_worker
