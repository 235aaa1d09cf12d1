#pragma once
// FFmpeg plumbing shared by the lip video analysis and the audio export:
// owning handles, the first stream of a kind, a decoder for it, and a
// reader that hands out one decoded frame at a time. Internal to those two.
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "zav_worker/ffmpeg_handles.h"
#include "zav_worker/m05_video.h"

namespace zav_worker::m05_media {

[[noreturn]] inline void fail(const char* code) { throw M05Failure(code); }

using ffmpeg::CodecCloser;
using ffmpeg::CodecPtr;
using ffmpeg::FormatCloser;
using ffmpeg::FormatPtr;
using ffmpeg::FrameCloser;
using ffmpeg::FramePtr;
using ffmpeg::PacketCloser;
using ffmpeg::PacketPtr;
using ffmpeg::SwrCloser;
using ffmpeg::SwsCloser;

inline Rational rational(AVRational r) {
    return Rational(boost::multiprecision::cpp_int(r.num), boost::multiprecision::cpp_int(r.den));
}

// The opened container with its stream information, or null.
FormatPtr open_container(const std::filesystem::path& path);
// The index of the first stream of the type (attached pictures are not
// video), or -1.
int first_stream(const AVFormatContext* ctx, AVMediaType type);
// An opened decoder for the stream, or null. `threads` 0 is the decoder's
// own choice (1 where only a first frame is wanted: a decoder with frame
// threads reads ahead one frame per thread before its first frame comes
// out); a loop filter skipped (AVDISCARD_ALL) serves readers that look at
// times and counts only, since the filter changes pixels and nothing else.
CodecPtr open_decoder(const AVStream* stream, int threads = 0, AVDiscard skip_loop_filter = AVDISCARD_DEFAULT);

// Decodes the frames of one stream in decoding order: next() gives the next
// frame (valid until the following call) or null at the end. M05Failure
// "decode_failed" for a decoder error.
class FrameReader {
public:
    FrameReader(AVFormatContext* fmt, int index, AVCodecContext* codec);
    AVFrame* next();

private:
    AVFormatContext* fmt_;
    int index_;
    AVCodecContext* codec_;
    PacketPtr packet_;
    FramePtr frame_;
    bool draining_ = false;
};

// Turns an RGB24 picture of w x h counter-clockwise by `quarters` quarter
// turns: the orientation in which the lip analysis measures a frame.
std::vector<std::uint8_t> rotate_ccw(const std::vector<std::uint8_t>& src, int w, int h, int quarters);

// A RIFF WAVE file of PCM samples, positioned at its first sample.
struct PcmWav {
    int rate = 0;
    int channels = 0;
    int bits = 0;
    std::int64_t frames = 0;
    std::ifstream in;
};
// Opens `path` at its data chunk; false when it is no PCM WAVE file (a
// format chunk must come before the data).
bool open_pcm_wav(const std::filesystem::path& path, PcmWav& wav);

// t x scale rounded to the nearest integer, ties to even.
std::int64_t round_ticks(const Rational& t, std::int64_t scale);
// The exact value of a double's shortest decimal text (0.023 is 23/1000).
Rational exact_decimal(double v);

// Makes `to` (unreferenced) hold the planes of the decoded `from` by
// reference, with its format and size and none of the decoder's frame
// properties (a decoded picture type would steer an encoder's choices): an
// encoder's picture without a copy.
void share_planes(const AVFrame* from, AVFrame* to);

// Sends a frame (or the end, with null) to an encoder and writes every packet
// that comes out, in the stream's time base; a packet without a duration gets
// `duration` (encoder time base) when that is positive. M05Failure `failure`
// when the library refuses.
void encode_and_write(AVFormatContext* out, AVCodecContext* encoder, AVStream* stream, AVFrame* frame,
                      AVPacket* packet, std::string_view failure, std::int64_t duration = 0);

struct FifoCloser {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// A PCM WAV's samples into an audio encoder: blocks of 1,024 frames as planar
// float (sample / 32768), converted to the encoder's rate and sample format,
// cut into the encoder's frame size, stamped offset x rate (ties to even) +
// `extra_ticks` + the samples already sent. `check` runs before each block.
class AudioFeed {
public:
    AudioFeed(PcmWav& wav, AVFormatContext* out, AVCodecContext* encoder, AVStream* stream, const Rational& offset,
              std::int64_t extra_ticks, std::function<void()> check, std::string_view failure);
    // Sends every block that starts at or before `t` (all of them without).
    void feed(const std::optional<Rational>& t);
    // The rest, the converter's tail and the encoder's end.
    void finish();

private:
    void convert(const std::uint8_t** in, int n);
    void write_full_frames();
    void write_frame(int samples);

    PcmWav& wav_;
    AVFormatContext* out_;
    AVCodecContext* encoder_;
    AVStream* stream_;
    Rational offset_;
    std::int64_t first_tick_;
    std::function<void()> check_;
    std::string failure_;
    std::int64_t sent_ = 0;
    std::int64_t encoded_ = 0;
    std::unique_ptr<SwrContext, SwrCloser> swr_;
    std::unique_ptr<AVAudioFifo, FifoCloser> fifo_;
    FramePtr frame_;
    PacketPtr packet_;
};

// What the FFmpeg libraries log (encoder statistics at their close among it)
// while a media action runs: held back from standard error, and written
// there at the end only when the action leaves by an exception, so that a
// successful action keeps the error stream clean and a failed one still
// shows what the libraries said. Holders nest: the outermost one decides.
// The libraries' log is process-wide, so the holder is too; it is meant
// for the media children, which run one action at a time.
class LibraryLog {
public:
    LibraryLog();
    ~LibraryLog();
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;
    // The lines held so far.
    static std::string held();

private:
    int exceptions_;
};

// Writes `frames` frames of the program's test speaker (draw_test_face) at
// `fps` frames per second as lossless FFV1 video in a Matroska file, without
// sound: a video whose every frame holds a face of known geometry, made
// without any outside program. std::runtime_error when the FFmpeg
// libraries refuse a step.
void write_test_face_video(const std::filesystem::path& path, int width, int height, int frames, int fps);

}  // namespace zav_worker::m05_media
