#include "zav_worker/m05_audio.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "zav_contracts/json_text.h"
#include "zav_worker/m05_media.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace zav_worker {
namespace {

using namespace m05_media;
using ojson = nlohmann::ordered_json;
using boost::multiprecision::cpp_int;

constexpr std::int64_t kWavHeader = 44;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr create_exclusive(const std::filesystem::path& path) {
    FilePtr f(std::fopen(path.c_str(), "wbx"));
    if (!f) throw M05Failure("m05_output_exists");
    return f;
}

void put(std::FILE* f, const void* data, std::size_t size) {
    if (size && std::fwrite(data, 1, size, f) != size) throw M05Failure("short_result_write");
}

void wav_header(std::FILE* f, int rate, int channels, std::uint64_t data_bytes) {
    unsigned char h[kWavHeader];
    auto le = [&](int at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) h[at + i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
    };
    std::memcpy(h, "RIFF", 4);
    le(4, static_cast<std::uint32_t>(36 + data_bytes), 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    le(16, 16, 4);
    le(20, 1, 2);
    le(22, static_cast<std::uint32_t>(channels), 2);
    le(24, static_cast<std::uint32_t>(rate), 4);
    le(28, static_cast<std::uint32_t>(rate * channels * 2), 4);
    le(32, static_cast<std::uint32_t>(channels * 2), 2);
    le(34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    le(40, static_cast<std::uint32_t>(data_bytes), 4);
    std::rewind(f);
    put(f, h, sizeof h);
}

// Nearest integer, halves to even.
cpp_int round_half_even(const Rational& r) {
    const cpp_int n = boost::multiprecision::numerator(r);
    const cpp_int d = boost::multiprecision::denominator(r);  // > 0
    cpp_int q = n / d;
    cpp_int rem = n - q * d;
    if (rem < 0) {  // floor
        q -= 1;
        rem += d;
    }
    const cpp_int twice = 2 * rem;
    if (twice > d || (twice == d && (q & 1) != 0)) q += 1;
    return q;
}

cpp_int ceil_of(const Rational& r) {
    const cpp_int n = boost::multiprecision::numerator(r);
    const cpp_int d = boost::multiprecision::denominator(r);
    cpp_int q = n / d;
    if (q * d < n) q += 1;
    return q;
}

std::int64_t to_i64(const cpp_int& v) { return v.convert_to<std::int64_t>(); }

}  // namespace

AudioExport extract_audio(const std::filesystem::path& source, const std::filesystem::path& folder,
                          const std::function<bool()>& stop, std::int64_t max_bytes, std::string_view policy) {
    if (policy != CLOCK_CONTAINER_PTS && policy != CLOCK_DECODED_SAMPLES) throw M05Failure("m05_audio_clock_policy");
    FormatPtr fmt = open_container(source);
    if (!fmt) throw M05Failure("m05_execution_failed");
    const int index = first_stream(fmt.get(), AVMEDIA_TYPE_AUDIO);
    AudioExport result;
    if (index < 0) {
        result.summary = {{"present", false}};
        return result;
    }
    const AVStream* stream = fmt->streams[index];
    const int rate = stream->codecpar->sample_rate;
    const int channels = stream->codecpar->ch_layout.nb_channels;
    if (rate < M05_AUDIO_MIN_RATE || rate > M05_AUDIO_MAX_RATE || channels < 1 || channels > M05_AUDIO_MAX_CHANNELS) {
        throw M05Failure("m05_audio_format_limit");
    }
    CodecPtr codec = open_decoder(stream);
    if (!codec) throw M05Failure("m05_execution_failed");
    // Only the audio stream is read: the demuxer may pass over the rest.
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (static_cast<int>(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;
    }

    FilePtr wav = create_exclusive(folder / M05_AUDIO_WAV);
    FilePtr timing = create_exclusive(folder / M05_AUDIO_TIMING);
    wav_header(wav.get(), rate, channels, 0);

    AVChannelLayout out_layout{};
    av_channel_layout_default(&out_layout, channels);
    SwrContext* raw_swr = nullptr;
    AVChannelLayout* in_layout = codec->ch_layout.nb_channels ? &codec->ch_layout : &stream->codecpar->ch_layout;
    if (swr_alloc_set_opts2(&raw_swr, &out_layout, AV_SAMPLE_FMT_S16, rate, in_layout, codec->sample_fmt, rate, 0,
                            nullptr) < 0) {
        throw M05Failure("m05_execution_failed");
    }
    std::unique_ptr<SwrContext, SwrCloser> swr(raw_swr);
    if (swr_init(swr.get()) < 0) throw M05Failure("m05_execution_failed");

    const Rational tb = rational(stream->time_base);
    const std::int64_t tolerance = to_i64(ceil_of(tb * rate)) + 1;
    FrameReader reader(fmt.get(), index, codec.get());
    std::vector<std::uint8_t> block;
    const std::vector<std::uint8_t> zeros(M05_SILENCE_PIECE_BYTES, 0);
    std::optional<Rational> anchor;
    std::optional<Rational> previous;
    std::int64_t written = 0;  // samples per channel
    std::int64_t records = 0;
    std::int64_t inserted_total = 0;
    std::int64_t max_residual = 0;
    std::int64_t last_residual = 0;
    const std::int64_t frame_bytes = static_cast<std::int64_t>(channels) * 2;

    for (;;) {
        if (stop && stop()) throw M05Failure("cancelled");
        AVFrame* frame = reader.next();
        if (!frame) break;
        if (frame->pts == AV_NOPTS_VALUE || stream->time_base.den == 0) throw M05Failure("m05_audio_missing_pts");
        const Rational t = Rational(cpp_int(frame->pts)) * tb;
        if (previous && !(t > *previous)) throw M05Failure("m05_audio_nonmonotonic_pts");
        previous = t;
        if (!anchor) anchor = t;

        const int capacity = swr_get_out_samples(swr.get(), frame->nb_samples);
        block.resize(static_cast<std::size_t>(std::max(capacity, 0)) * static_cast<std::size_t>(frame_bytes));
        std::uint8_t* out[1] = {block.data()};
        const int got = swr_convert(swr.get(), out, capacity, const_cast<const std::uint8_t**>(frame->extended_data),
                                    frame->nb_samples);
        if (got < 0) throw M05Failure("m05_execution_failed");
        if (got == 0) continue;
        // Same rate in and out: the converted block starts at the frame's time.
        const std::int64_t start = to_i64(round_half_even((t - *anchor) * rate));
        const std::int64_t residual = start - written;
        std::int64_t gap = std::llabs(residual) <= tolerance ? 0 : residual;
        if (policy == CLOCK_DECODED_SAMPLES) gap = 0;
        if (gap < -1) throw M05Failure("m05_audio_overlapping_samples");
        const std::int64_t fill = std::max<std::int64_t>(gap, 0);
        if ((written + fill + got) * frame_bytes + kWavHeader > max_bytes) throw M05Failure("m05_audio_output_budget");
        for (std::int64_t left = fill * frame_bytes; left > 0;) {
            const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(left, M05_SILENCE_PIECE_BYTES));
            put(wav.get(), zeros.data(), piece);
            left -= static_cast<std::int64_t>(piece);
        }
        put(wav.get(), block.data(), static_cast<std::size_t>(got) * static_cast<std::size_t>(frame_bytes));

        ojson rec = ojson::object();
        rec["index"] = records;
        rec["pts"] = static_cast<std::int64_t>(frame->pts);
        rec["time_base"] = ojson::array({stream->time_base.num, stream->time_base.den});
        rec["media_time_s"] = rational_to_double(t);
        rec["output_sample_start"] = written + fill;
        rec["samples"] = got;
        rec["inserted_silence_samples"] = fill;
        rec["timestamp_residual_samples"] = residual;
        rec["timestamp_rounding_bound_samples"] = tolerance;
        std::string line = write_json(rec, COMPACT_JSON);
        line.push_back('\n');
        put(timing.get(), line.data(), line.size());

        written += fill + got;
        inserted_total += fill;
        max_residual = std::max<std::int64_t>(max_residual, std::llabs(residual));
        last_residual = residual;
        ++records;
    }
    block.resize(static_cast<std::size_t>(65'536) * static_cast<std::size_t>(frame_bytes));
    std::uint8_t* out[1] = {block.data()};
    if (swr_convert(swr.get(), out, 65'536, nullptr, 0) > 0) throw M05Failure("m05_audio_unflushed_samples");

    wav_header(wav.get(), rate, channels, static_cast<std::uint64_t>(written * frame_bytes));
    if (std::fflush(wav.get()) != 0 || std::fflush(timing.get()) != 0) throw M05Failure("short_result_write");

    ojson s = ojson::object();
    s["present"] = true;
    s["sample_rate"] = rate;
    s["channels"] = channels;
    s["decoded_frames"] = records;
    s["samples"] = written;
    s["first_decoded_pts_s"] = anchor ? ojson(rational_to_double(*anchor)) : ojson(nullptr);
    s["end_s"] = anchor ? ojson(rational_to_double(*anchor + Rational(written, rate))) : ojson(nullptr);
    s["inserted_silence_samples"] = inserted_total;
    s["encoding"] = "PCM16 decoded derivative";
    s["drift_s"] = nullptr;
    s["clock"] = std::string(policy);
    s["max_timestamp_residual_samples"] = max_residual;
    s["last_timestamp_residual_samples"] = last_residual;
    s["timestamp_vs_pcm_end_residual_s"] = static_cast<double>(last_residual) / rate;
    s["physical_sync_verified"] = false;
    result.summary = std::move(s);
    result.files = {std::string(M05_AUDIO_WAV), std::string(M05_AUDIO_TIMING)};
    return result;
}

}  // namespace zav_worker
