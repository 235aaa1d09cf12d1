#include "zav_worker/m05_video.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/version.h>
#include <libswscale/swscale.h>
}

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/m05_media.h"
#include "zav_worker/m05_runtime.h"

namespace zav_worker {
namespace {

using namespace m05_media;
namespace lip = phonetic_core::lip;
using ojson = nlohmann::ordered_json;
using boost::multiprecision::cpp_int;
using Clock = std::chrono::steady_clock;

constexpr JsonStyle kRowStyle{.sort_keys = false, .ensure_ascii = true};
constexpr std::size_t kHashBlock = 1'048'576;


std::optional<Rational> stream_start(const AVStream* s) {
    if (s->start_time == AV_NOPTS_VALUE) return std::nullopt;
    return Rational(cpp_int(s->start_time)) * rational(s->time_base);
}

ojson optional_seconds(const std::optional<Rational>& r) {
    return r ? ojson(rational_to_double(*r)) : ojson(nullptr);
}

// The presentation time of the first decoded frame of the first audio
// stream, from a second opening of the file; nothing without one.
std::optional<Rational> first_audio_time(const std::filesystem::path& path) {
    FormatPtr fmt = open_container(path);
    if (!fmt) return std::nullopt;
    const int index = first_stream(fmt.get(), AVMEDIA_TYPE_AUDIO);
    if (index < 0) return std::nullopt;
    CodecPtr codec = open_decoder(fmt->streams[index]);
    if (!codec) return std::nullopt;
    FrameReader reader(fmt.get(), index, codec.get());
    AVFrame* frame = nullptr;
    try {
        frame = reader.next();
    } catch (const M05Failure&) {
        return std::nullopt;
    }
    if (!frame) return std::nullopt;
    const AVRational tb = fmt->streams[index]->time_base;
    if (frame->pts == AV_NOPTS_VALUE || tb.den == 0) fail("missing_audio_pts");
    return Rational(cpp_int(frame->pts)) * rational(tb);
}

// The duration a container declares for its video stream, in seconds: the
// stream's own, else the container's; nothing when neither says.
std::optional<double> declared_seconds(const AVFormatContext* fmt, const AVStream* stream) {
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && stream->time_base.num > 0 &&
        stream->time_base.den > 0) {
        return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) return static_cast<double>(fmt->duration) / AV_TIME_BASE;
    return std::nullopt;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

double rational_to_double(const Rational& r) {
    cpp_int n = boost::multiprecision::numerator(r);
    const cpp_int d0 = boost::multiprecision::denominator(r);
    if (n == 0) return 0.0;
    const bool negative = n < 0;
    if (negative) n = -n;
    cpp_int d = d0;
    const long e = static_cast<long>(boost::multiprecision::msb(n)) - static_cast<long>(boost::multiprecision::msb(d));
    const long shift = 55 - e;  // quotient of 55 or 56 bits
    if (shift > 0) n <<= static_cast<unsigned>(shift);
    else d <<= static_cast<unsigned>(-shift);
    cpp_int q, rem;
    boost::multiprecision::divide_qr(n, d, q, rem);
    const long bits = static_cast<long>(boost::multiprecision::msb(q)) + 1;
    const long extra = bits - 53;
    cpp_int mantissa = q >> static_cast<unsigned>(extra);
    const cpp_int dropped = q - (mantissa << static_cast<unsigned>(extra));
    const cpp_int half = cpp_int(1) << static_cast<unsigned>(extra - 1);
    if (dropped > half || (dropped == half && (rem != 0 || (mantissa & 1) != 0))) ++mantissa;
    const double value = std::ldexp(mantissa.convert_to<double>(), static_cast<int>(extra - shift));
    return negative ? -value : value;
}

ojson VideoLimits::to_json() const {
    ojson out = ojson::object();
    out["input_bytes"] = input_bytes;
    out["output_bytes"] = output_bytes;
    out["max_pixels"] = max_pixels;
    out["max_frames"] = max_frames;
    out["timeout_seconds"] = timeout_seconds;
    return out;
}

void JsonLinesSink::write(const ojson& row) {
    std::string line = write_json(row, kRowStyle);
    line.push_back('\n');
    const auto size = static_cast<std::int64_t>(line.size());
    if (written_ + size > limit_) fail("output_budget_exceeded");
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (!out_) fail("short_result_write");
    written_ += size;
}

std::string sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("input_budget_exceeded");
    Sha256 hash;
    std::vector<char> block(kHashBlock);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        hash.update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    return hash.hex();
}

ojson analyze_video(const std::filesystem::path& input, JsonLinesSink& sink, const lip::LipConfig& config,
                    FaceTracker& tracker, const VideoLimits& limits, const std::function<bool()>& stop,
                    const std::function<void(const VideoProgress&)>& progress) {
    std::error_code ec;
    const auto status = std::filesystem::status(input, ec);
    if (ec || !std::filesystem::is_regular_file(status)) fail("input_budget_exceeded");
    const auto size = std::filesystem::file_size(input, ec);
    if (ec || static_cast<std::int64_t>(size) > limits.input_bytes) fail("input_budget_exceeded");

    const Clock::time_point started = Clock::now();
    auto checkpoint = [&] {
        if ((stop && stop()) || seconds_since(started) > limits.timeout_seconds) fail("cancelled_or_timeout");
    };
    const std::string digest = sha256_file(input);
    checkpoint();

    lip::LipSequence sequence(config, lip::mesh_neighbors(tracker.connections()));

    FormatPtr fmt = open_container(input);
    if (!fmt) fail("no_video_stream");
    const int vindex = first_stream(fmt.get(), AVMEDIA_TYPE_VIDEO);
    if (vindex < 0) fail("no_video_stream");
    const AVStream* vstream = fmt->streams[vindex];
    if (static_cast<std::int64_t>(vstream->codecpar->width) * vstream->codecpar->height > limits.max_pixels) {
        fail("resolution_budget_exceeded");
    }
    if (const auto declared = declared_seconds(fmt.get(), vstream); declared && *declared > M05_MAX_MEDIA_SECONDS) {
        fail("duration_budget_exceeded");
    }

    std::optional<Rational> audio_stream_start;
    std::optional<Rational> audio_decoded_start;
    const int aindex = first_stream(fmt.get(), AVMEDIA_TYPE_AUDIO);
    if (aindex >= 0) {
        audio_stream_start = stream_start(fmt->streams[aindex]);
        audio_decoded_start = first_audio_time(input);
    }
    const std::optional<Rational> video_stream_start = stream_start(vstream);
    ojson rotation_tag = nullptr;
    if (const AVDictionaryEntry* tag = av_dict_get(vstream->metadata, "rotate", nullptr, 0)) rotation_tag = tag->value;
    const AVRational avg = vstream->avg_frame_rate;
    const ojson nominal_fps = avg.num > 0 && avg.den > 0 ? ojson(av_q2d(avg)) : ojson(nullptr);

    CodecPtr codec = open_decoder(vstream);
    if (!codec) fail("no_video_stream");
    FrameReader reader(fmt.get(), vindex, codec.get());
    std::unique_ptr<SwsContext, SwsCloser> sws;
    std::vector<std::uint8_t> rgb;

    std::size_t stream_matrix_size = 0;
    const std::uint8_t* stream_matrix =
        av_stream_get_side_data(vstream, AV_PKT_DATA_DISPLAYMATRIX, &stream_matrix_size);

    std::int64_t frames = 0;
    std::int64_t detected = 0;
    std::optional<Rational> previous;
    std::optional<Rational> first_pts;
    Rational anchor;
    bool rotation_applied = false;
    std::set<int> rotations;
    std::set<std::pair<int, int>> resolutions;
    double decode_seconds = 0.0;
    double track_seconds = 0.0;
    const Rational tb = rational(vstream->time_base);

    for (;;) {
        checkpoint();
        const Clock::time_point decode_start = Clock::now();
        AVFrame* frame = reader.next();
        if (!frame) break;
        if (frames >= limits.max_frames) fail("frame_budget_exceeded");
        if (static_cast<std::int64_t>(frame->width) * frame->height > limits.max_pixels) {
            fail("resolution_budget_exceeded");
        }
        if (frame->pts == AV_NOPTS_VALUE || vstream->time_base.den == 0 || vstream->time_base.num == 0) {
            fail("missing_decoded_pts");
        }
        const Rational pts_time = Rational(cpp_int(frame->pts)) * tb;
        if (previous && !(pts_time > *previous)) fail("nonmonotonic_decoded_pts");
        if (!first_pts) {
            first_pts = pts_time;
            anchor = audio_decoded_start ? *audio_decoded_start : pts_time;
        }
        if (pts_time - *first_pts > Rational(static_cast<long long>(M05_MAX_MEDIA_SECONDS))) {
            fail("duration_budget_exceeded");
        }

        // RGB24 at the decoded size.
        const int cw = frame->width;
        const int ch = frame->height;
        sws.reset(sws_getCachedContext(sws.release(), cw, ch, static_cast<AVPixelFormat>(frame->format), cw, ch,
                                       AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!sws) fail("decode_failed");
        rgb.resize(static_cast<std::size_t>(cw) * ch * 3);
        std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int strides[4] = {cw * 3, 0, 0, 0};
        sws_scale(sws.get(), frame->data, frame->linesize, 0, ch, planes, strides);

        // The display matrix of the frame, else of the stream.
        const std::uint8_t* matrix_bytes = nullptr;
        std::size_t matrix_size = 0;
        if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX)) {
            matrix_bytes = sd->data;
            matrix_size = sd->size;
        } else if (stream_matrix) {
            matrix_bytes = stream_matrix;
            matrix_size = stream_matrix_size;
        }
        int rotation = 0;
        ojson matrix_json = nullptr;
        if (matrix_bytes) {
            if (matrix_size < 36) fail("unsupported_display_reflection");
            std::array<std::int32_t, 9> m{};
            matrix_json = ojson::array();
            for (std::size_t i = 0; i < 9; ++i) {
                std::uint32_t v = 0;
                for (int b = 3; b >= 0; --b) v = (v << 8) | matrix_bytes[i * 4 + static_cast<std::size_t>(b)];
                m[i] = static_cast<std::int32_t>(v);
                matrix_json.push_back(m[i]);
            }
            const double angle = av_display_rotation_get(m.data());
            if (!std::isfinite(angle)) fail("unsupported_display_rotation");
            const double turned = std::fmod(std::fmod(angle, 360.0) + 360.0, 360.0);
            const double quarter = std::nearbyint(turned / 90.0);
            if (std::abs(turned - 90.0 * quarter) > 1e-6) fail("unsupported_display_rotation");
            rotation = static_cast<int>(quarter) % 4 * 90;
            if (static_cast<std::int64_t>(m[0]) * m[4] - static_cast<std::int64_t>(m[1]) * m[3] < 0) {
                fail("unsupported_display_reflection");
            }
        }
        const std::vector<std::uint8_t> shown = rotate_ccw(rgb, cw, ch, rotation / 90);
        const int width = rotation % 180 == 0 ? cw : ch;
        const int height = rotation % 180 == 0 ? ch : cw;
        decode_seconds += seconds_since(decode_start);

        const Clock::time_point track_start = Clock::now();
        std::optional<lip::Landmarks> landmarks = tracker.track(shown, width, height);
        track_seconds += seconds_since(track_start);
        if (landmarks) {
            for (lip::Point& p : *landmarks) {
                p[0] = static_cast<float>(static_cast<double>(p[0]) * width);
                p[1] = static_cast<float>(static_cast<double>(p[1]) * height);
            }
        }
        const double media_time = rational_to_double(pts_time);
        const lip::FrameRecord record = sequence.process(landmarks, rational_to_double(pts_time - anchor));
        ojson row = lip::frame_record_json(record);
        row["pts"] = static_cast<std::int64_t>(frame->pts);
        row["time_base"] = ojson::array({vstream->time_base.num, vstream->time_base.den});
        row["media_time_s"] = media_time;
        row["width"] = width;
        row["height"] = height;
        row["coded_width"] = cw;
        row["coded_height"] = ch;
        row["display_rotation_degrees"] = rotation;
        row["display_matrix"] = matrix_json;
        sink.write(row);

        ++frames;
        if (record.detected) ++detected;
        rotation_applied = rotation_applied || rotation != 0;
        rotations.insert(rotation);
        resolutions.insert({width, height});
        previous = pts_time;
        if (progress && frames % M05_PROGRESS_EVERY == 0) progress({frames, detected, media_time});
    }
    if (frames == 0) fail("empty_decoded_video");
    checkpoint();
    if (sha256_file(input) != digest) fail("input_changed_during_analysis");

    const double wall = seconds_since(started);
    const double first = rational_to_double(*first_pts);
    const double last = rational_to_double(*previous);
    ojson timing = ojson::object();
    timing["mode"] = "decoded-pts/1";
    timing["audio_stream_start_s"] = optional_seconds(audio_stream_start);
    timing["audio_decoded_start_s"] = optional_seconds(audio_decoded_start);
    timing["video_stream_start_s"] = optional_seconds(video_stream_start);
    timing["anchor_s"] = rational_to_double(anchor);
    timing["first_video_pts_s"] = first;
    timing["last_video_pts_s"] = last;
    timing["lip_manual_offset"] = 0.0;
    timing["capture_fps"] = nullptr;
    timing["encoded_nominal_fps"] = nominal_fps;
    timing["decoded_observed_fps"] =
        *previous == *first_pts ? ojson(nullptr)
                                : ojson(rational_to_double(Rational(frames - 1) / (*previous - *first_pts)));
    timing["inference_fps"] = track_seconds > 0.0 ? ojson(static_cast<double>(frames) / track_seconds) : ojson(nullptr);
    timing["processing_fps"] = wall > 0.0 ? ojson(static_cast<double>(frames) / wall) : ojson(nullptr);
    timing["display_fps"] = nullptr;
    timing["dropped_capture_frames"] = nullptr;
    timing["decoded_frames"] = frames;

    ojson coordinates = ojson::object();
    coordinates["space"] = "legacy-decoded-pixels";
    coordinates["mirrored"] = false;
    coordinates["rotation_applied"] = rotation_applied;
    coordinates["rotation_metadata"] = rotation_tag;
    coordinates["display_rotations"] = ojson(std::vector<int>(rotations.begin(), rotations.end()));
    ojson res = ojson::array();
    for (const auto& r : resolutions) res.push_back(ojson::array({r.first, r.second}));
    coordinates["resolutions"] = res;

    const ojson runtime = installed_video_runtime();

    ojson meta = ojson::object();
    meta["schema"] = M05_RESULT_SCHEMA;
    meta["complete"] = true;
    meta["input_sha256"] = digest;
    meta["backend"] = tracker.backend();
    meta["config"] = config.to_json();
    meta["model_hashes"] = ojson::object();
    meta["runtime"] = runtime;
    meta["timing"] = timing;
    meta["coordinates"] = coordinates;
    meta["validity"] = {{"detected", detected}, {"missing", frames - detected}, {"imputed_measurements", 0}};
    meta["resource"] = {{"wall_seconds", wall},
                        {"inference_seconds", track_seconds},
                        {"decode_seconds", decode_seconds},
                        {"output_bytes", sink.written()},
                        {"limits", limits.to_json()}};
    meta["smoothing"] = {{"model", "legacy tracking, graph behavior retained"},
                         {"post_filter", config.filter_enabled()}};
    meta["limitations"] = ojson::array({"Capture loss cannot be inferred from a file", "No biological alignment claim",
                                        "Decoded PTS differs from legacy frame_index/fps on VFR"});
    return meta;
}

}  // namespace zav_worker
