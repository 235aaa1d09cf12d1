// FFmpeg (libavformat, libavcodec, libavutil, libswscale, libswresample),
// opened on first use (lazy_library.h).
//
// Only lip analysis and its media children demux, decode, encode and
// convert video and audio; linked as usual, the five libraries and the codec
// libraries they bring along (about a hundred shared objects) would be
// mapped and relocated in every process this program starts. This file
// forwards each FFmpeg function the program calls to the library it belongs
// to. A new caller of a function not listed here fails to link with that
// name undefined: tools/lazy_forwarders/lazy_forwarders.py prints its line.
// When a library cannot be found, the call fails with LibraryUnavailable.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "zav_worker/lazy_library.h"

namespace zav_worker {

void* avcodec_function(const char* name) { return lazy_function("libavcodec.so.59", name); }
void* avformat_function(const char* name) { return lazy_function("libavformat.so.59", name); }
void* avutil_function(const char* name) { return lazy_function("libavutil.so.57", name); }
void* swscale_function(const char* name) { return lazy_function("libswscale.so.6", name); }
void* swresample_function(const char* name) { return lazy_function("libswresample.so.4", name); }

}  // namespace zav_worker

#define ZAV_AVCODEC(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::avcodec_function, result, name, parameters, arguments)
#define ZAV_AVFORMAT(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::avformat_function, result, name, parameters, arguments)
#define ZAV_AVUTIL(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::avutil_function, result, name, parameters, arguments)
#define ZAV_SWSCALE(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::swscale_function, result, name, parameters, arguments)
#define ZAV_SWRESAMPLE(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::swresample_function, result, name, parameters, arguments)

// clang-format off
ZAV_AVUTIL(AVAudioFifo *, av_audio_fifo_alloc, (enum AVSampleFormat sample_fmt, int channels, int nb_samples), (sample_fmt, channels, nb_samples))
ZAV_AVUTIL(void, av_audio_fifo_free, (AVAudioFifo *af), (af))
ZAV_AVUTIL(int, av_audio_fifo_read, (AVAudioFifo *af, void **data, int nb_samples), (af, data, nb_samples))
ZAV_AVUTIL(int, av_audio_fifo_size, (AVAudioFifo *af), (af))
ZAV_AVUTIL(int, av_audio_fifo_write, (AVAudioFifo *af, void **data, int nb_samples), (af, data, nb_samples))
ZAV_AVUTIL(AVBufferRef *, av_buffer_ref, (const AVBufferRef *buf), (buf))
ZAV_AVUTIL(int, av_channel_layout_copy, (AVChannelLayout *dst, const AVChannelLayout *src), (dst, src))
ZAV_AVUTIL(void, av_channel_layout_default, (AVChannelLayout *ch_layout, int nb_channels), (ch_layout, nb_channels))
ZAV_AVUTIL(void, av_dict_free, (AVDictionary **m), (m))
ZAV_AVUTIL(AVDictionaryEntry *, av_dict_get, (const AVDictionary *m, const char *key, const AVDictionaryEntry *prev, int flags), (m, key, prev, flags))
ZAV_AVUTIL(int, av_dict_set, (AVDictionary **pm, const char *key, const char *value, int flags), (pm, key, value, flags))
ZAV_AVUTIL(double, av_display_rotation_get, (const int32_t matrix[9]), (matrix))
ZAV_AVUTIL(AVFrame *, av_frame_alloc, (void), ())
ZAV_AVUTIL(void, av_frame_free, (AVFrame **frame), (frame))
ZAV_AVUTIL(int, av_frame_copy, (AVFrame *dst, const AVFrame *src), (dst, src))
ZAV_AVUTIL(int, av_frame_get_buffer, (AVFrame *frame, int align), (frame, align))
ZAV_AVUTIL(AVFrameSideData *, av_frame_get_side_data, (const AVFrame *frame, enum AVFrameSideDataType type), (frame, type))
ZAV_AVUTIL(int, av_frame_make_writable, (AVFrame *frame), (frame))
ZAV_AVUTIL(void, av_frame_unref, (AVFrame *frame), (frame))
ZAV_AVUTIL(void, av_freep, (void *ptr), (ptr))
ZAV_AVUTIL(void, av_log_default_callback, (void *avcl, int level, const char *fmt, va_list vl), (avcl, level, fmt, vl))
ZAV_AVUTIL(int, av_log_get_level, (void), ())
ZAV_AVUTIL(void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)), (callback))
ZAV_AVUTIL(void, av_log_set_level, (int level), (level))
ZAV_AVUTIL(void, av_vlog, (void *avcl, int level, const char *fmt, va_list vl), (avcl, level, fmt, vl))
ZAV_AVFORMAT(int, av_interleaved_write_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt))
ZAV_AVUTIL(void *, av_malloc, (size_t size), (size))
ZAV_AVCODEC(AVPacket *, av_packet_alloc, (void), ())
ZAV_AVCODEC(void, av_packet_free, (AVPacket **pkt), (pkt))
ZAV_AVCODEC(void, av_packet_rescale_ts, (AVPacket *pkt, AVRational tb_src, AVRational tb_dst), (pkt, tb_src, tb_dst))
ZAV_AVCODEC(void, av_packet_unref, (AVPacket *pkt), (pkt))
ZAV_AVUTIL(int, av_strerror, (int errnum, char *errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))
ZAV_AVFORMAT(int, av_read_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt))
ZAV_AVFORMAT(uint8_t *, av_stream_get_side_data, (const AVStream *stream, enum AVPacketSideDataType type, size_t *size), (stream, type, size))
ZAV_AVFORMAT(int, av_write_trailer, (AVFormatContext *s), (s))
ZAV_AVCODEC(AVCodecContext *, avcodec_alloc_context3, (const AVCodec *codec), (codec))
ZAV_AVCODEC(const AVCodec *, avcodec_find_decoder, (enum AVCodecID id), (id))
ZAV_AVCODEC(const AVCodec *, avcodec_find_encoder, (enum AVCodecID id), (id))
ZAV_AVCODEC(const AVCodec *, avcodec_find_encoder_by_name, (const char *name), (name))
ZAV_AVCODEC(void, avcodec_free_context, (AVCodecContext **avctx), (avctx))
ZAV_AVCODEC(const char *, avcodec_get_name, (enum AVCodecID id), (id))
ZAV_AVCODEC(int, avcodec_open2, (AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options), (avctx, codec, options))
ZAV_AVCODEC(int, avcodec_parameters_from_context, (AVCodecParameters *par, const AVCodecContext *codec), (par, codec))
ZAV_AVCODEC(int, avcodec_parameters_to_context, (AVCodecContext *codec, const AVCodecParameters *par), (codec, par))
ZAV_AVCODEC(int, avcodec_receive_frame, (AVCodecContext *avctx, AVFrame *frame), (avctx, frame))
ZAV_AVCODEC(int, avcodec_receive_packet, (AVCodecContext *avctx, AVPacket *avpkt), (avctx, avpkt))
ZAV_AVCODEC(int, avcodec_send_frame, (AVCodecContext *avctx, const AVFrame *frame), (avctx, frame))
ZAV_AVCODEC(int, avcodec_send_packet, (AVCodecContext *avctx, const AVPacket *avpkt), (avctx, avpkt))
ZAV_AVCODEC(unsigned, avcodec_version, (void), ())
ZAV_AVFORMAT(int, avformat_alloc_output_context2, (AVFormatContext **ctx, const AVOutputFormat *oformat, const char *format_name, const char *filename), (ctx, oformat, format_name, filename))
ZAV_AVFORMAT(void, avformat_close_input, (AVFormatContext **s), (s))
ZAV_AVFORMAT(int, avformat_find_stream_info, (AVFormatContext *ic, AVDictionary **options), (ic, options))
ZAV_AVFORMAT(void, avformat_free_context, (AVFormatContext *s), (s))
ZAV_AVFORMAT(AVStream *, avformat_new_stream, (AVFormatContext *s, const AVCodec *c), (s, c))
ZAV_AVFORMAT(int, avformat_open_input, (AVFormatContext **ps, const char *url, const AVInputFormat *fmt, AVDictionary **options), (ps, url, fmt, options))
ZAV_AVFORMAT(unsigned, avformat_version, (void), ())
ZAV_AVFORMAT(int, avformat_write_header, (AVFormatContext *s, AVDictionary **options), (s, options))
ZAV_AVFORMAT(AVIOContext *, avio_alloc_context, (unsigned char *buffer, int buffer_size, int write_flag, void *opaque, int (*read_packet)(void *opaque, uint8_t *buf, int buf_size), int (*write_packet)(void *opaque, uint8_t *buf, int buf_size), int64_t (*seek)(void *opaque, int64_t offset, int whence)), (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek))
ZAV_AVFORMAT(int, avio_closep, (AVIOContext **s), (s))
ZAV_AVFORMAT(void, avio_context_free, (AVIOContext **s), (s))
ZAV_AVFORMAT(void, avio_flush, (AVIOContext *s), (s))
ZAV_AVFORMAT(int, avio_open, (AVIOContext **s, const char *url, int flags), (s, url, flags))
ZAV_AVFORMAT(int64_t, avio_seek, (AVIOContext *s, int64_t offset, int whence), (s, offset, whence))
ZAV_SWRESAMPLE(int, swr_alloc_set_opts2, (struct SwrContext **ps, AVChannelLayout *out_ch_layout, enum AVSampleFormat out_sample_fmt, int out_sample_rate, AVChannelLayout *in_ch_layout, enum AVSampleFormat in_sample_fmt, int in_sample_rate, int log_offset, void *log_ctx), (ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt, in_sample_rate, log_offset, log_ctx))
ZAV_SWRESAMPLE(int, swr_convert, (struct SwrContext *s, uint8_t **out, int out_count, const uint8_t **in, int in_count), (s, out, out_count, in, in_count))
ZAV_SWRESAMPLE(void, swr_free, (struct SwrContext **s), (s))
ZAV_SWRESAMPLE(int, swr_get_out_samples, (struct SwrContext *s, int in_samples), (s, in_samples))
ZAV_SWRESAMPLE(int, swr_init, (struct SwrContext *s), (s))
ZAV_SWSCALE(void, sws_freeContext, (struct SwsContext *swsContext), (swsContext))
ZAV_SWSCALE(struct SwsContext *, sws_getCachedContext, (struct SwsContext *context, int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat, int flags, SwsFilter *srcFilter, SwsFilter *dstFilter, const double *param), (context, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
ZAV_SWSCALE(struct SwsContext *, sws_getContext, (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat, int flags, SwsFilter *srcFilter, SwsFilter *dstFilter, const double *param), (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
ZAV_SWSCALE(int, sws_scale, (struct SwsContext *c, const uint8_t *const srcSlice[], const int srcStride[], int srcSliceY, int srcSliceH, uint8_t *const dst[], const int dstStride[]), (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
ZAV_SWSCALE(unsigned, swscale_version, (void), ())
// clang-format on
