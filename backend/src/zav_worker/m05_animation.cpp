#include "zav_worker/m05_animation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "phonetic_core/lip/metrics.h"
#include "zav_worker/image_module.h"
#include "zav_worker/m05_media.h"
#include "zav_worker/m05_results.h"
#include "zav_worker/m05_video.h"

namespace zav_worker {
namespace {

using namespace m05_media;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace lip = phonetic_core::lip;

[[noreturn]] void refuse(const char* code) { throw M05Failure(code); }

// Nearest integer, ties to even (the default rounding mode).
double round_even(double x) { return std::nearbyint(x); }

// The output file, created exclusively, as a muxer's byte stream that
// refuses to grow past a budget. The position counts, not the bytes written,
// so a muxer patching its header does not pay twice.
struct BoundedFile {
    int fd = -1;
    std::int64_t position = 0;
    std::int64_t size = 0;
    std::int64_t limit = 0;
    bool over = false;

    static int write(void* opaque, std::uint8_t* buffer, int n) {
        auto* file = static_cast<BoundedFile*>(opaque);
        if (file->position + n > file->limit) {
            file->over = true;
            return AVERROR(ENOSPC);
        }
        std::int64_t done = 0;
        while (done < n) {
            const ssize_t wrote = ::pwrite(file->fd, buffer + done, static_cast<std::size_t>(n - done), file->position + done);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return AVERROR(errno);
            }
            done += wrote;
        }
        file->position += n;
        file->size = std::max(file->size, file->position);
        return n;
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* file = static_cast<BoundedFile*>(opaque);
        if (whence & AVSEEK_SIZE) return file->size;
        whence &= ~AVSEEK_FORCE;
        std::int64_t target = offset;
        if (whence == SEEK_CUR) target = file->position + offset;
        if (whence == SEEK_END) target = file->size + offset;
        if (target < 0) return AVERROR(EINVAL);
        file->position = target;
        return target;
    }
};

struct Output {
    BoundedFile file;
    AVFormatContext* context = nullptr;
    AVIOContext* io = nullptr;
    ~Output() {
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (context) avformat_free_context(context);
        if (file.fd >= 0) ::close(file.fd);
    }
    void check(int rc) const {
        if (rc >= 0) return;
        if (file.over) refuse("m05_animation_budget");
        throw std::runtime_error("animation media failure");
    }
};

void send(Output& out, AVCodecContext* encoder, AVStream* stream, AVFrame* frame, AVPacket* packet) {
    out.check(avcodec_send_frame(encoder, frame));
    for (;;) {
        const int got = avcodec_receive_packet(encoder, packet);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        out.check(got);
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        out.check(av_interleaved_write_frame(out.context, packet));
    }
}

// A landmark's position, normalised or in pixels.
struct Point2 {
    double x = 0.0, y = 0.0;
};
Point2 operator+(Point2 a, Point2 b) { return {a.x + b.x, a.y + b.y}; }
Point2 operator-(Point2 a, Point2 b) { return {a.x - b.x, a.y - b.y}; }
Point2 operator*(Point2 a, double k) { return {a.x * k, a.y * k}; }

struct Row {
    double time = 0.0;
    bool detected = false;
    std::vector<Point2> points;
};

bool read_row(FrameRows& rows, Row& row) {
    ojson line;
    if (!rows.next(line)) return false;
    row.time = line.at("time_s").get<double>();
    row.detected = line.value("detected", false) == true;
    row.points.clear();
    const auto points = line.find("points");
    if (points != line.end() && points->is_array()) {
        for (const ojson& p : *points) row.points.push_back({p.at(0).get<double>(), p.at(1).get<double>()});
    }
    return true;
}

}  // namespace

std::vector<std::vector<int>> read_mesh_neighbors(const fs::path& metric_spec) {
    try {
        std::ifstream in(metric_spec, std::ios::binary);
        const ojson spec = ojson::parse(in);
        return spec.at("neighbors").get<std::vector<std::vector<int>>>();
    } catch (const std::exception&) {
        refuse("m05_animation_config");
    }
}

std::pair<int, int> animation_size(int width, int height, int long_edge) {
    const double scale = static_cast<double>(long_edge) / std::max(width, height);
    const auto even = [](double v) { return std::max(2, static_cast<int>(std::floor(v)) / 2 * 2); };
    return {even(width * scale), even(height * scale)};
}

ojson export_animation(const fs::path& frames, const fs::path& output, const ojson& metadata,
                       const AnimationOptions& options) {
    const m05_media::LibraryLog library_log;
    const AnimationProfile* profile = nullptr;
    for (const AnimationProfile& p : ANIMATION_PROFILES) {
        if (p.quality == options.quality) profile = &p;
    }
    const bool gif = options.format == "gif";
    if (!profile || (!gif && options.format != "mp4") || !std::isfinite(options.offset) ||
        std::abs(options.offset) > ANIMATION_MAX_OFFSET_S || (options.full_mesh && options.neighbors.empty())) {
        refuse("m05_animation_config");
    }
    std::error_code exists_error;
    if (fs::exists(fs::symlink_status(output, exists_error))) refuse("m05_animation_exists");
    const ojson& resolutions = metadata.at("coordinates").at("resolutions");
    if (!resolutions.is_array() || resolutions.size() != 1) refuse("m05_variable_dimensions_animation");
    const int source_width = resolutions[0].at(0).get<int>();
    const int source_height = resolutions[0].at(1).get<int>();
    const auto [width, height] = animation_size(source_width, source_height, profile->long_edge);
    const double scale = static_cast<double>(profile->long_edge) / std::max(source_width, source_height);
    const auto stopped = [&] {
        if (options.stop && options.stop()) refuse("m05_cancelled");
    };

    // Bounds of every point of the recording, for face fitting.
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x, max_x = -min_x, max_y = -min_x;
    if (options.fit_face) {
        FrameRows rows(frames);
        Row row;
        while (read_row(rows, row)) {
            stopped();
            for (const Point2& p : row.points) {
                min_x = std::min(min_x, p.x);
                max_x = std::max(max_x, p.x);
                min_y = std::min(min_y, p.y);
                max_y = std::max(max_y, p.y);
            }
        }
    }
    const bool fitted = options.fit_face && std::isfinite(min_x);
    const double bound_w = fitted ? std::max(max_x - min_x, 1e-6) : 1.0;
    const double bound_h = fitted ? std::max(max_y - min_y, 1e-6) : 1.0;
    const double fit_scale = std::min(ANIMATION_FIT_MARGIN * width / bound_w, ANIMATION_FIT_MARGIN * height / bound_h);
    const Point2 centre = fitted ? Point2{(min_x + max_x) / 2, (min_y + max_y) / 2} : Point2{};

    FrameRows rows(frames);
    Row current, next;
    if (!read_row(rows, current)) refuse("m05_empty_animation");
    bool has_next = read_row(rows, next);
    const double source_start = current.time;
    const ojson& timing = metadata.at("timing");
    const double source_end = timing.at("last_video_pts_s").get<double>() - timing.at("anchor_s").get<double>();

    PcmWav wav;
    double audio_offset = 0.0;
    const bool with_audio = options.audio.has_value();
    if (with_audio) {
        if (!open_pcm_wav(*options.audio, wav) || wav.channels > 2) throw std::runtime_error("animation audio unreadable");
        if (wav.bits != 16) refuse("m05_animation_audio_format");
        audio_offset = metadata.at("audio").at("first_decoded_pts_s").get<double>() - timing.at("anchor_s").get<double>();
    }
    double start = std::min(0.0, source_start + options.offset);
    double end = source_end + options.offset;
    if (with_audio) {
        start = std::min(start, audio_offset);
        end = std::max(end, audio_offset + static_cast<double>(wav.frames) / wav.rate);
    }
    const bool sound = with_audio && !gif;

    // The output through the byte-bounded writer.
    Output out;
    out.file.limit = options.max_bytes;
    out.file.fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out.file.fd < 0) refuse(errno == EEXIST ? "m05_animation_exists" : "m05_animation_config");
    out.check(avformat_alloc_output_context2(&out.context, nullptr, gif ? "gif" : "mp4", nullptr));
    auto* buffer = static_cast<unsigned char*>(av_malloc(65'536));
    out.io = avio_alloc_context(buffer, 65'536, 1, &out.file, nullptr, &BoundedFile::write, &BoundedFile::seek);
    if (!out.io) throw std::bad_alloc();
    out.context->pb = out.io;
    out.context->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec* vcodec = gif ? avcodec_find_encoder(AV_CODEC_ID_GIF) : avcodec_find_encoder_by_name("libx264");
    if (!vcodec) throw std::runtime_error("animation encoder missing");
    CodecPtr venc(avcodec_alloc_context3(vcodec));
    venc->width = width;
    venc->height = height;
    venc->pix_fmt = gif ? AV_PIX_FMT_PAL8 : AV_PIX_FMT_YUV420P;
    venc->time_base = {1, ANIMATION_FPS};
    venc->framerate = {ANIMATION_FPS, 1};
    if (out.context->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* codec_options = nullptr;
    if (!gif) {
        av_dict_set(&codec_options, "crf", std::to_string(profile->crf).c_str(), 0);
        av_dict_set(&codec_options, "preset", "veryfast", 0);
    }
    const int opened = avcodec_open2(venc.get(), vcodec, &codec_options);
    av_dict_free(&codec_options);
    out.check(opened);
    AVStream* vstream = avformat_new_stream(out.context, nullptr);
    if (!vstream) throw std::bad_alloc();
    vstream->time_base = venc->time_base;
    out.check(avcodec_parameters_from_context(vstream->codecpar, venc.get()));

    CodecPtr aenc;
    AVStream* astream = nullptr;
    if (sound) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) throw std::runtime_error("animation encoder missing");
        aenc.reset(avcodec_alloc_context3(aac));
        aenc->sample_rate = wav.rate;
        av_channel_layout_default(&aenc->ch_layout, wav.channels == 1 ? 1 : 2);
        aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        aenc->time_base = {1, wav.rate};
        if (out.context->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        out.check(avcodec_open2(aenc.get(), aac, nullptr));
        astream = avformat_new_stream(out.context, nullptr);
        if (!astream) throw std::bad_alloc();
        astream->time_base = aenc->time_base;
        out.check(avcodec_parameters_from_context(astream->codecpar, aenc.get()));
    }
    AVDictionary* mux_options = nullptr;
    if (!gif) av_dict_set(&mux_options, "movie_timescale", std::to_string(sound ? wav.rate : 90'000).c_str(), 0);
    const int header = avformat_write_header(out.context, &mux_options);
    av_dict_free(&mux_options);
    out.check(header);

    FramePtr picture(av_frame_alloc());
    FramePtr block(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    picture->format = venc->pix_fmt;
    picture->width = width;
    picture->height = height;
    out.check(av_frame_get_buffer(picture.get(), 0));
    std::unique_ptr<SwsContext, SwsCloser> to_yuv(sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height,
                                                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                                                  nullptr, nullptr));
    // Blue, green, red; the lines are drawn by OpenCV, in the image module.
    const std::array<double, 3> colour = options.full_mesh ? std::array<double, 3>{30, 130, 30}
                                                           : std::array<double, 3>{30, 30, 30};
    const ImageFunctions& images = image_functions();
    std::uint32_t palette[256];
    for (int i = 0; i < 256; ++i) {
        const auto ramp = [&](double c) { return static_cast<std::uint32_t>(round_even(255.0 + i / 255.0 * (c - 255.0))); };
        // BGR order of the drawing colour: red is its third channel.
        palette[i] = 0xFF000000u | ramp(colour[2]) << 16 | ramp(colour[1]) << 8 | ramp(colour[0]);
    }
    std::vector<std::pair<int, int>> edges;
    if (options.full_mesh) {
        for (std::size_t i = 0; i < options.neighbors.size(); ++i) {
            for (int j : options.neighbors[i]) {
                if (static_cast<int>(i) < j) edges.emplace_back(static_cast<int>(i), j);
            }
        }
    }
    const int thickness = std::max(1, profile->long_edge / 540);

    std::int64_t audio_sent = 0;
    const auto audio_first_tick = static_cast<std::int64_t>(round_even((audio_offset - start) * wav.rate));
    const auto send_audio = [&](double until) {
        while (sound && audio_sent < wav.frames && audio_offset + static_cast<double>(audio_sent) / wav.rate <= until) {
            stopped();
            const int n = static_cast<int>(std::min<std::int64_t>(ANIMATION_AUDIO_BLOCK, wav.frames - audio_sent));
            std::vector<std::int16_t> pcm(static_cast<std::size_t>(n) * wav.channels);
            if (!wav.in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2))) {
                throw std::runtime_error("animation audio unreadable");
            }
            av_frame_unref(block.get());
            block->nb_samples = n;
            block->format = AV_SAMPLE_FMT_FLTP;
            block->sample_rate = wav.rate;
            out.check(av_channel_layout_copy(&block->ch_layout, &aenc->ch_layout));
            out.check(av_frame_get_buffer(block.get(), 0));
            for (int c = 0; c < wav.channels; ++c) {
                auto* plane = reinterpret_cast<float*>(block->data[c]);
                for (int k = 0; k < n; ++k) plane[k] = pcm[static_cast<std::size_t>(k) * wav.channels + c] / 32768.0f;
            }
            block->pts = audio_first_tick + audio_sent;
            audio_sent += n;
            send(out, aenc.get(), astream, block.get(), packet.get());
        }
    };

    const auto count = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((end - start) * ANIMATION_FPS)) + 1);
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    const BgrCanvas drawn{canvas.data(), width, height};
    for (std::int64_t i = 0; i < count; ++i) {
        stopped();
        const double p = start + static_cast<double>(i) / ANIMATION_FPS;
        send_audio(p);
        const double t = p - options.offset;
        while (has_next && next.time <= t) {
            current = std::move(next);
            has_next = read_row(rows, next);
        }
        std::fill(canvas.begin(), canvas.end(), std::uint8_t{255});
        if (current.detected && source_start <= t && t <= source_end && !current.points.empty()) {
            std::vector<Point2> points = current.points;
            if (has_next && next.detected && next.time > current.time && next.points.size() == points.size()) {
                const double ratio = std::clamp((t - current.time) / (next.time - current.time), 0.0, 1.0);
                for (std::size_t k = 0; k < points.size(); ++k) points[k] = points[k] + (next.points[k] - points[k]) * ratio;
            }
            std::vector<PixelPoint> placed(points.size());
            for (std::size_t k = 0; k < points.size(); ++k) {
                const Point2 at = fitted ? (points[k] - centre) * fit_scale + Point2{width / 2.0, height / 2.0}
                                              : points[k] * scale;
                placed[k] = PixelPoint{static_cast<int>(round_even(at.x)), static_cast<int>(round_even(at.y))};
            }
            if (options.full_mesh) {
                std::vector<std::pair<PixelPoint, PixelPoint>> lines;
                lines.reserve(edges.size());
                for (const auto& [a, b] : edges) {
                    if (a < static_cast<int>(placed.size()) && b < static_cast<int>(placed.size())) {
                        lines.emplace_back(placed[a], placed[b]);
                    }
                }
                images.draw_lines(drawn, lines, colour);
            } else {
                const auto outline = [&](const auto& indices) {
                    std::vector<PixelPoint> ring;
                    for (int k : indices) {
                        if (k < static_cast<int>(placed.size())) ring.push_back(placed[k]);
                    }
                    if (!ring.empty()) images.draw_outline(drawn, ring, colour, thickness);
                };
                outline(lip::OUTER_LIP_LANDMARKS);
                outline(lip::INNER_LIP_LANDMARKS);
                outline(lip::FACE_OVAL);
            }
        }
        out.check(av_frame_make_writable(picture.get()));
        if (gif) {
            for (int y = 0; y < height; ++y) {
                const std::uint8_t* line = canvas.data() + static_cast<std::ptrdiff_t>(y) * width * 3;
                std::uint8_t* index = picture->data[0] + static_cast<std::ptrdiff_t>(y) * picture->linesize[0];
                for (int x = 0; x < width; ++x) {
                    index[x] = static_cast<std::uint8_t>(
                        std::clamp(round_even((255.0 - line[3 * x]) * 255.0 / 225.0), 0.0, 255.0));
                }
            }
            std::memcpy(picture->data[1], palette, sizeof palette);
        } else {
            const std::uint8_t* planes[4] = {canvas.data(), nullptr, nullptr, nullptr};
            const int strides[4] = {width * 3, 0, 0, 0};
            sws_scale(to_yuv.get(), planes, strides, 0, height, picture->data, picture->linesize);
        }
        picture->pts = i;
        send(out, venc.get(), vstream, picture.get(), packet.get());
    }
    send(out, venc.get(), vstream, nullptr, packet.get());
    if (sound) {
        send_audio(end + 1.0);
        send(out, aenc.get(), astream, nullptr, packet.get());
    }
    out.check(av_write_trailer(out.context));
    avio_flush(out.io);
    if (out.file.over) refuse("m05_animation_budget");

    ojson record;
    record["format"] = options.format;
    record["quality"] = options.quality;
    record["width"] = width;
    record["height"] = height;
    record["fps"] = ANIMATION_FPS;
    record["frames"] = count;
    record["source_start_s"] = source_start;
    record["output_origin_s"] = start;
    record["lip_manual_offset"] = options.offset;
    record["visualization_resampled"] = true;
    record["audio_included"] = sound;
    record["face_fitted"] = fitted;
    record["full_mesh"] = options.full_mesh;
    record["warning"] = std::string(ANIMATION_WARNING);
    return record;
}

}  // namespace zav_worker
