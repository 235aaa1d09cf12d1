/*
 * Saves a recording as a folder of files and reads the encoded video back before trusting it.
 * recording_bundle probes the first video frame, has the audio extracted, and takes the earlier of
 * the two start times as the common origin. Every later time is an exact fraction measured from
 * that origin, and only the encoder's ticks are rounded. The list of frame times gathered while
 * decoding is shared by the encoding loop, the read-back and the record. Digests run on threads of
 * their own and are collected when the record is put together. The JSON record is written last,
 * after the final check of time and size.
 */
#include "zav_worker/m05_media_export.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include <libavutil/opt.h>
}

#include "zav_worker/io/lip.h"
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

// Creates `path` exclusively with `bytes`.
void create_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the open fail when the name is already taken, even by a symbolic link, so
    // nothing is overwritten. Other open failures, such as a missing folder, end in the same code.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw M05Failure("m05_output_exists");
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop goes on from `done`. A signal that
    // interrupts the call before any byte is written only repeats it. Empty `bytes` skips the loop
    // and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw M05Failure("short_result_write");
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before the close, so that a delayed write error shows up here and
    // not after the file has been reported as written.
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw M05Failure("short_result_write");
}

// The time and size limits of one export, tested between steps. The size is that of the folder as
// a whole: the WAV, its timing file, the growing MP4 and whatever lay there before the call count
// together against max_bytes.
struct Budget {
    Clock::time_point start;
    fs::path folder;
    std::int64_t max_bytes;
    void check() const {
        if (std::chrono::duration<double>(Clock::now() - start).count() > RECORDING_DEADLINE_SECONDS) {
            refuse(RECORDING_DEADLINE);
        }
        std::uintmax_t total = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            // is_regular_file follows links, so the second test is what keeps a link to a large
            // file elsewhere out of the sum. Subfolders are not entered.
            if (entry.is_regular_file(error) && !entry.is_symlink(error)) total += entry.file_size(error);
        }
        if (total > static_cast<std::uintmax_t>(max_bytes)) refuse(RECORDING_OUTPUT_BUDGET);
    }
};

// Frees a muxer and its file. avformat_free_context does not close pb, so that comes first; pb is
// still null when set-up fails before avio_open, and then only the context is freed.
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

// The decoded video frames of `source` one at a time, with their times.
struct VideoFrames {
    // Members are destroyed in reverse order, so the reader and the decoder go before the
    // container they were built from. Keep this order.
    FormatPtr file;
    CodecPtr decoder;
    // Optional because it can only be built in the constructor's body, once the stream is chosen
    // and its decoder is open.
    std::optional<FrameReader> reader;
    AVRational time_base{};

    // `threads` as open_decoder takes it (1 for a probe of the first frame).
    explicit VideoFrames(const fs::path& source, int threads = 0) : file(open_container(source)) {
        if (!file) refuse(RECORDING_NO_VIDEO);
        const int index = first_stream(file.get(), AVMEDIA_TYPE_VIDEO);
        if (index < 0) refuse(RECORDING_NO_VIDEO);
        // The demuxer drops the packets of the other streams, so audio is not handed out while
        // only pictures are wanted.
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            if (static_cast<int>(i) != index) file->streams[i]->discard = AVDISCARD_ALL;
        }
        decoder = open_decoder(file->streams[index], threads);
        if (!decoder) refuse(RECORDING_NO_TIMESTAMP);
        time_base = file->streams[index]->time_base;
        reader.emplace(file.get(), index, decoder.get());
    }
    // The next frame and its time, or null.
    const AVFrame* next(Rational& time) {
        const AVFrame* frame = reader->next();
        if (!frame) return nullptr;
        // A frame without a time stamp has no time that could be kept, and a zero denominator
        // gives no valid fraction. Both end the reading instead of putting in an estimated time.
        if (frame->pts == AV_NOPTS_VALUE || time_base.den == 0) refuse(RECORDING_MISSING_PTS);
        // The product stays a fraction: pts 3003 in a 1/90000 time base is 1001/30000 s. Later
        // comparisons and subtractions of the origin therefore carry no rounding error.
        time = Rational(cpp_int(frame->pts)) * rational(time_base);
        return frame;
    }
};

// Reads a written recording back in one pass: its video must decode to as
// many frames as were encoded, each within 1/90000 s of its time, and it has
// an audio stream exactly when `wav_frames` is given, whose decoded sample
// count lies in [wav_frames, wav_frames + 2048]. Only counts and times are
// compared, so the video decoder leaves out its in-loop deblocking and its
// inverse transforms, which change pixels and nothing else.
void verify_recording(const fs::path& output, const std::vector<Rational>& times,
                      const std::optional<std::int64_t>& wav_frames) {
    FormatPtr file = open_container(output);
    if (!file) refuse(RECORDING_FRAME_CHECK);
    const int video_index = first_stream(file.get(), AVMEDIA_TYPE_VIDEO);
    const int audio_index = first_stream(file.get(), AVMEDIA_TYPE_AUDIO);
    if (video_index < 0) refuse(RECORDING_FRAME_CHECK);
    // The mismatch counts in both directions: a missing track when there is a WAV, and an audio
    // track when there is none.
    if ((audio_index >= 0) != wav_frames.has_value()) refuse(RECORDING_TRACK_CHECK);
    const AVStream* video_stream = file->streams[video_index];
    const AVCodec* h264 = avcodec_find_decoder(video_stream->codecpar->codec_id);
    // An unknown codec gives a null context, which the next test refuses together with a failed
    // allocation.
    CodecPtr video(h264 ? avcodec_alloc_context3(h264) : nullptr);
    if (!video || avcodec_parameters_to_context(video.get(), video_stream->codecpar) < 0) refuse(RECORDING_FRAME_CHECK);
    video->pkt_timebase = video_stream->time_base;
    // Zero lets libavcodec choose the number of threads. Threads delay the output of frames but
    // change neither their number nor their times.
    video->thread_count = 0;
    video->skip_loop_filter = AVDISCARD_ALL;
    video->skip_idct = AVDISCARD_ALL;
    if (avcodec_open2(video.get(), h264, nullptr) < 0) refuse(RECORDING_FRAME_CHECK);
    CodecPtr sound;
    // `sound` stays null without a WAV, and take_audio may only run when it is set. The reading
    // loop and the final flush both test it first.
    if (wav_frames) {
        sound = open_decoder(file->streams[audio_index]);
        if (!sound) refuse(RECORDING_TRACK_CHECK);
    }
    for (unsigned i = 0; i < file->nb_streams; ++i) {
        if (static_cast<int>(i) != video_index && static_cast<int>(i) != audio_index) {
            file->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    const Rational base = rational(video_stream->time_base);
    // The times were rounded to whole ticks for the encoder, so a stored time may be off by part
    // of a tick; 1e-12 absorbs the rounding of the doubles. A frame due at 0.5 s passes at 0.50001
    // s and fails at 0.50002 s.
    const double tolerance = 1.0 / 90'000 + 1e-12;
    std::size_t seen = 0;
    std::int64_t samples = 0;
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) throw std::bad_alloc();
    // Takes out every frame the decoder has ready. EAGAIN means that it needs another packet, EOF
    // that the flush at the end is complete. Frames come in presentation order, so `seen` is also
    // the index of the expected time.
    const auto take_video = [&] {
        for (;;) {
            const int got = avcodec_receive_frame(video.get(), frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            // The bound on `seen` is tested before times[seen] is read, so a surplus frame is
            // refused without an access past the end of the vector.
            if (got < 0 || frame->pts == AV_NOPTS_VALUE || seen >= times.size() ||
                std::abs(rational_to_double(Rational(cpp_int(frame->pts)) * base - times[seen])) > tolerance) {
                refuse(RECORDING_FRAME_CHECK);
            }
            ++seen;
            av_frame_unref(frame.get());
        }
    };
    const auto take_audio = [&] {
        for (;;) {
            const int got = avcodec_receive_frame(sound.get(), frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) refuse(RECORDING_SAMPLE_CHECK);
            // nb_samples counts samples per channel, the same unit as wav_frames, so stereo needs
            // no division.
            samples += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(file.get(), packet.get()) >= 0) {
        if (packet->stream_index == video_index) {
            if (avcodec_send_packet(video.get(), packet.get()) < 0) {
                av_packet_unref(packet.get());
                refuse(RECORDING_FRAME_CHECK);
            }
            // Draining after each packet keeps room in the decoder for the next one. That is why
            // the send above can treat every negative result as a failure, EAGAIN included.
            take_video();
        } else if (sound && packet->stream_index == audio_index) {
            if (avcodec_send_packet(sound.get(), packet.get()) < 0) {
                av_packet_unref(packet.get());
                refuse(RECORDING_SAMPLE_CHECK);
            }
            take_audio();
        }
        av_packet_unref(packet.get());
    }
    // A null packet starts the flush: frames still held by the decoder's threads come out now.
    // Without it the last frames would be missing from the count below.
    avcodec_send_packet(video.get(), nullptr);
    take_video();
    // take_video has already refused surplus frames, so this catches the missing ones.
    if (seen != times.size()) refuse(RECORDING_FRAME_CHECK);
    if (sound) {
        avcodec_send_packet(sound.get(), nullptr);
        take_audio();
        // AAC codes blocks of 1,024 samples, so the end is padded. 48,000 samples fill 46.875
        // blocks and become 47, or 48,128 samples, inside the accepted 48,000 to 50,048. Fewer
        // samples than the WAV has would mean lost sound.
        if (samples < *wav_frames || samples > *wav_frames + 2'048) refuse(RECORDING_SAMPLE_CHECK);
    }
}

// The digest of `path` taken on a thread of its own (joined when the future
// is got or dropped), beside the work that follows.
std::future<std::string> digest_beside(const fs::path& path) {
    // The path is copied into the task, because callers pass temporaries such as `folder / name`
    // that are gone before the thread has finished.
    return std::async(std::launch::async, [path] { return sha256_file(path); });
}

// Describes one file for the record. The size is read at this moment, so the file must be finished
// and closed by then, and the given digest must belong to the same content.
ojson file_entry(const fs::path& path, std::string digest) {
    return {{"name", path.filename().string()},
            {"bytes", static_cast<std::int64_t>(fs::file_size(path))},
            {"sha256", std::move(digest)}};
}

ojson file_entry(const fs::path& path) { return file_entry(path, sha256_file(path)); }

// Divides the intervals, not the frames, by the time span: 31 frames from 0 s to 1 s give 30 / 1 =
// 30. Fewer than two frames, or a last time not after the first, give null.
ojson observed_fps(std::size_t count, double first, double last) {
    if (count > 1 && last - first > 0) return static_cast<double>(count - 1) / (last - first);
    return nullptr;
}

// Reads one number from a row's metrics. NaN stands for whatever is absent or not a number, so
// that each row still adds one value to every array and the arrays stay aligned by index.
double metric(const ojson& row, const char* key) {
    const auto metrics = row.find("metrics");
    if (metrics == row.end() || !metrics->is_object()) return std::numeric_limits<double>::quiet_NaN();
    const auto value = metrics->find(key);
    if (value == metrics->end() || !value->is_number()) return std::numeric_limits<double>::quiet_NaN();
    return value->get<double>();
}

// The candidate lip record of a live capture beside the recording.
void candidate(const fs::path& folder, const ojson& capture, bool audio, double audio_start, double first_video,
               ojson& record) {
    // The caller has checked that `frames` is a non-empty array. That matters because the lookup
    // on a const object cannot create a missing key.
    const ojson& rows = capture["frames"];
    const double anchor = audio ? audio_start : first_video;
    const bool from_start = capture.contains("clock_mapping") && capture["clock_mapping"].is_object() &&
                            capture["clock_mapping"].value("candidate_time_base", "") == "recording_start_estimate";
    // Row times count either from the recording's start or from the first video frame; the latter
    // need that frame's time added. With the video starting at 0.5 s and the audio at 0.2 s, a row
    // at 1.0 becomes 1.0 + 0.5 - 0.2 = 1.3, or 1.0 - 0.2 = 0.8 when counted from the start.
    const double shift = from_start ? 0.0 : first_video;
    ojson times = ojson::array(), area = ojson::array(), width = ojson::array(), open = ojson::array(),
          circularity = ojson::array();
    std::size_t usable = 0;
    for (const ojson& row : rows) {
        const auto time = row.find("time_s");
        const double t = time != row.end() && time->is_number() ? time->get<double>() + shift - anchor
                                                                : std::numeric_limits<double>::quiet_NaN();
        times.push_back(t);
        area.push_back(metric(row, "area"));
        width.push_back(metric(row, "outer_width"));
        open.push_back(metric(row, "open"));
        circularity.push_back(metric(row, "circularity"));
        // A row is usable when both its time and its `open` value are finite. The other metrics
        // may be missing without lowering the count.
        if (std::isfinite(t) && std::isfinite(open.back().get<double>())) ++usable;
    }
    ojson tree;
    tree["relative_times"] = std::move(times);
    tree["area"] = std::move(area);
    tree["outer_width"] = std::move(width);
    tree["open"] = std::move(open);
    tree["circularity"] = std::move(circularity);
    const auto offset = capture.find("lip_manual_offset");
    tree["metadata"] = {{"time_alignment_mode", "anchored_audio_start"},
                        {"audio_first_frame_time", 0.0},
                        {"lip_manual_offset", offset != capture.end() && offset->is_number() ? offset->get<double>() : 0.0},
                        {"source_backend", capture.value("backend", std::string("unknown"))},
                        {"source_status", "candidate"}};
    std::optional<std::string> bytes;
    try {
        // Only the size limit is caught: `bytes` then stays empty and the record gets a note
        // instead of a file. Other errors of the encoder pass on to the caller.
        bytes = io::encode_lip(tree);
    } catch (const io::LimitError&) {
    }
    if (bytes) {
        create_file(folder / CANDIDATE_LIP_NAME, *bytes);
        record["candidate_exchange"] = std::string(CANDIDATE_LIP_NAME);
        // The same bytes are saved a second time under the audio's name only when there is audio
        // and at least two usable rows. With audio but fewer rows a note says why; without audio
        // neither key is written.
        if (audio && usable >= 2) {
            create_file(folder / "audio_recording.lip.json", *bytes);
            record["associated_exchange"] = "audio_recording.lip.json";
        } else if (audio) {
            record["associated_exchange_note"] = std::string(CANDIDATE_FEW_FRAMES);
        }
    } else {
        record["candidate_exchange"] = nullptr;
        record["candidate_exchange_note"] = std::string(CANDIDATE_BUDGET_NOTE);
    }
    record["candidate_backend"] = capture.contains("backend") ? capture["backend"] : ojson(nullptr);
    record["candidate_clock"] = std::string(CANDIDATE_CLOCK);
    record["candidate_frames"] = rows.size();
    // These are the capture's own times, without shift or anchor. A constant offset cancels in
    // last - first, so the rate is the same.
    double first = 0, last = 0;
    if (!rows.empty()) {
        first = rows.front().value("time_s", 0.0);
        last = rows.back().value("time_s", 0.0);
    }
    record["candidate_observed_fps"] = observed_fps(rows.size(), first, last);
    record["candidate_not_legacy"] = true;
}

}  // namespace

ojson recording_bundle(const fs::path& source, const fs::path& folder, const RecordingOptions& options) {
    const LibraryLog library_log;
    std::error_code error;
    const auto source_size = fs::file_size(source, error);
    // A source whose size cannot be read is refused with the same message. The limit also bounds
    // the memory needed when the source is copied whole further down.
    if (error || source_size > static_cast<std::uintmax_t>(RECORDING_SOURCE_MAX_BYTES)) refuse(RECORDING_TOO_LARGE);
    // The clock starts here, so the digest, the probe and the audio export use up the same
    // deadline as the encoding.
    const Budget budget{Clock::now(), folder, options.max_bytes};
    const auto checked = [&] { budget.check(); };
    // The source's digest is taken while it is decoded and encoded.
    std::future<std::string> source_digest = digest_beside(source);

    // Probe.
    Rational first_time;
    int width = 0, height = 0;
    // Used when the container declares no average rate. It only informs the encoder and sets the
    // packet duration; the frame times come from the decoded stamps.
    AVRational frame_rate{30, 1};
    std::string container;
    std::string codec;
    {
        // The probe lives in its own block, so its container is closed before the source is opened
        // again for the full pass. One thread is enough for a single frame.
        VideoFrames probe(source, 1);
        const AVFrame* frame = nullptr;
        // Whatever goes wrong before the first frame is reported as a missing time stamp, also
        // when next itself would have given another message.
        try {
            frame = probe.next(first_time);
        } catch (const M05Failure&) {
            refuse(RECORDING_NO_TIMESTAMP);
        }
        if (!frame) refuse(RECORDING_NO_TIMESTAMP);
        width = frame->width;
        height = frame->height;
        // The width is widened first so that the product cannot overflow an int. Both sides must
        // be even because 4:2:0 chroma planes have half the width and half the height.
        if (static_cast<std::int64_t>(width) * height > M05_MAX_PIXELS || width % 2 != 0 || height % 2 != 0) {
            refuse(RECORDING_SIZE);
        }
        const int index = first_stream(probe.file.get(), AVMEDIA_TYPE_VIDEO);
        const AVStream* stream = probe.file->streams[index];
        if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) frame_rate = stream->avg_frame_rate;
        container = probe.file->iformat->name;
        codec = avcodec_get_name(stream->codecpar->codec_id);
    }

    // The callback stops the export by throwing from checked(), so the value it returns is the
    // constant false.
    const AudioExport exported = extract_audio(source, folder, [&] {
        checked();
        return false;
    }, M05_AUDIO_MAX_BYTES, CLOCK_DECODED_SAMPLES);
    ojson audio_record = exported.summary;
    const bool audio = audio_record.value("present", false);
    // The audio files are final once exported: their digests are taken
    // while the video is encoded.
    std::future<std::string> wav_digest, timing_digest;
    if (audio) {
        wav_digest = digest_beside(folder / M05_AUDIO_WAV);
        timing_digest = digest_beside(folder / M05_AUDIO_TIMING);
    }
    std::optional<Rational> audio_start;
    PcmWav wav;
    if (audio) {
        audio_start = exact_decimal(audio_record["first_decoded_pts_s"].get<double>());
        // The loop below reads 16-bit values and the encoder is set up for mono or stereo, so any
        // other WAV layout is refused here.
        if (!open_pcm_wav(folder / M05_AUDIO_WAV, wav) || wav.bits != 16 || wav.channels > 2) refuse(RECORDING_TRACK_CHECK);
        double peak = 0.0, squares = 0.0;
        std::int64_t values = 0;
        // Sized in values, not frames: a stereo block is 65,536 * 2 = 131,072 values.
        std::vector<std::int16_t> block(static_cast<std::size_t>(RECORDING_SIGNAL_BLOCK) * wav.channels);
        for (std::int64_t done = 0; done < wav.frames;) {
            // The last block is shorter: 100,000 frames are read as 65,536 and then 34,464. A WAV
            // without frames skips the loop.
            const auto n = std::min<std::int64_t>(RECORDING_SIGNAL_BLOCK, wav.frames - done);
            const auto count = static_cast<std::size_t>(n) * wav.channels;
            if (!wav.in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(count * 2))) {
                refuse(RECORDING_TRACK_CHECK);
            }
            for (std::size_t k = 0; k < count; ++k) {
                // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0, so
                // the peak never exceeds full scale.
                const double v = block[k] / 32768.0;
                peak = std::max(peak, std::abs(v));
                squares += v * v;
            }
            values += static_cast<std::int64_t>(count);
            done += n;
        }
        // The lower bound of 1 avoids dividing by zero for an empty WAV, whose level then comes
        // out as silence.
        const double rms = std::sqrt(squares / static_cast<double>(std::max<std::int64_t>(1, values)));
        // The floor of 1e-06 keeps log10 away from zero: silence reads -120 dBFS.
        // RECORDING_LOW_SIGNAL, 0.001, gives -60, the threshold stated in the record.
        const auto dbfs = [](double v) { return 20.0 * std::log10(std::max(1e-06, v)); };
        audio_record["signal"] = {{"peak_dbfs", dbfs(peak)},
                                  {"rms_dbfs", dbfs(rms)},
                                  {"low_signal", peak < RECORDING_LOW_SIGNAL},
                                  {"threshold_dbfs", -60},
                                  {"note", "Digital sample level only; low level does not establish absence of speech."}};
        // The measurement has read the file to its end. It is opened anew so that the encoder's
        // feed starts at the first sample.
        wav = PcmWav{};
        if (!open_pcm_wav(folder / M05_AUDIO_WAV, wav)) refuse(RECORDING_TRACK_CHECK);
    }
    // Taking the earlier start keeps both first times at zero or above. Audio from 0.2 s and video
    // from 0.5 s give origin 0.2, so the audio starts at 0 and the video at 0.3.
    const Rational origin = audio_start && *audio_start < first_time ? *audio_start : first_time;

    // The frame times, one decoding of the source: without video they are
    // all that is read; with video they are taken while encoding, and a time
    // not above its predecessor either fails the call or, when the source
    // container may be kept, ends the encoding (its partial file removed)
    // while the rest of the times are still collected.
    std::vector<Rational> times;
    bool monotonic = true;
    const auto take_time = [&](const Rational& t) {
        if (!times.empty() && t <= times.back()) {
            if (options.write_video && !options.preserve_problematic_video) refuse(RECORDING_NOT_INCREASING);
            monotonic = false;
        }
        // A time out of order is stored too, so the next one is compared with its direct
        // predecessor and not with the highest so far. Once cleared, `monotonic` is not set again.
        times.push_back(t);
    };
    if (!options.write_video) {
        VideoFrames scan(source);
        Rational t;
        while (scan.next(t)) {
            checked();
            take_time(t - origin);
        }
    }

    std::optional<std::string> video_file;
    std::future<std::string> video_digest;
    if (options.write_video) {
        const fs::path output = folder / RECORDING_VIDEO_NAME;
        // Holds the device and inode of the file created below, its identity if the encoding is
        // abandoned.
        struct stat claimed {};
        {
            // The muxer later opens this path without asking for exclusivity, so the name has to
            // be claimed here. Creating it first is what keeps an existing MP4 from being
            // overwritten.
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw M05Failure("m05_output_exists");
            const int got = ::fstat(fd, &claimed);
            ::close(fd);
            if (got != 0) throw M05Failure("short_result_write");
        }
        AVFormatContext* raw = nullptr;
        if (avformat_alloc_output_context2(&raw, nullptr, "mp4", output.c_str()) < 0) refuse(RECORDING_FRAME_CHECK);
        std::unique_ptr<AVFormatContext, OutputCloser> out(raw);
        const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
        if (!h264) refuse(RECORDING_FRAME_CHECK);
        CodecPtr venc(avcodec_alloc_context3(h264));
        venc->width = width;
        venc->height = height;
        venc->pix_fmt = AV_PIX_FMT_YUV420P;
        // Ticks of 1/90000 s, independent of the frame rate, so that unevenly spaced frames keep
        // their own times to within a tick.
        venc->time_base = {1, 90'000};
        venc->framerate = frame_rate;
        venc->thread_count = RECORDING_ENCODER_THREADS;
        // MP4 keeps the codec's headers once for the track and not in the packets. The flag has to
        // be set before the encoder is opened.
        if (out->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* codec_options = nullptr;
        av_dict_set(&codec_options, "crf", "18", 0);
        av_dict_set(&codec_options, "preset", "veryfast", 0);
        // Without B-frames the packets leave the encoder in presentation order.
        av_dict_set(&codec_options, "bf", "0", 0);
        const int opened = avcodec_open2(venc.get(), h264, &codec_options);
        av_dict_free(&codec_options);
        if (opened < 0) refuse(RECORDING_FRAME_CHECK);
        AVStream* vstream = avformat_new_stream(out.get(), nullptr);
        if (!vstream) throw std::bad_alloc();
        vstream->time_base = venc->time_base;
        // Copied only after avcodec_open2, because the codec headers the muxer needs do not exist
        // before that.
        if (avcodec_parameters_from_context(vstream->codecpar, venc.get()) < 0) refuse(RECORDING_FRAME_CHECK);
        CodecPtr aenc;
        AVStream* astream = nullptr;
        if (audio) {
            const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
            aenc.reset(avcodec_alloc_context3(aac));
            aenc->sample_rate = wav.rate;
            av_channel_layout_default(&aenc->ch_layout, wav.channels == 1 ? 1 : 2);
            aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
            aenc->bit_rate = RECORDING_AUDIO_BIT_RATE;
            // One tick per sample, so audio times are plain sample counts.
            aenc->time_base = {1, wav.rate};
            if (out->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            if (avcodec_open2(aenc.get(), aac, nullptr) < 0) refuse(RECORDING_TRACK_CHECK);
            astream = avformat_new_stream(out.get(), nullptr);
            if (!astream) throw std::bad_alloc();
            astream->time_base = aenc->time_base;
            if (avcodec_parameters_from_context(astream->codecpar, aenc.get()) < 0) refuse(RECORDING_TRACK_CHECK);
        }
        // Both streams have to be complete before this point, since the header that follows
        // describes them.
        if (avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE) < 0) refuse(RECORDING_OUTPUT_BUDGET);
        AVDictionary* mux = nullptr;
        av_dict_set(&mux, "movflags", "+faststart", 0);
        // An MP4 counts edit durations, such as a track's initial delay, in the movie timescale.
        // The sample rate, or 90,000 without audio, expresses them more finely than FFmpeg's
        // default of 1/1000 s.
        av_dict_set(&mux, "movie_timescale", std::to_string(audio ? wav.rate : 90'000).c_str(), 0);
        const int header = avformat_write_header(out.get(), &mux);
        av_dict_free(&mux);
        if (header < 0) refuse(RECORDING_FRAME_CHECK);

        std::optional<AudioFeed> sound;
        if (audio) sound.emplace(wav, out.get(), aenc.get(), astream, *audio_start - origin, 0, checked, RECORDING_TRACK_CHECK);
        VideoFrames frames(source);
        FramePtr picture(av_frame_alloc());
        FramePtr shared(av_frame_alloc());
        PacketPtr packet(av_packet_alloc());
        if (!picture || !shared || !packet) throw std::bad_alloc();
        std::unique_ptr<SwsContext, SwsCloser> scaler;
        // Packets carry the declared frame duration, so that the last frame
        // belongs to the track's edit too.
        const std::int64_t frame_ticks = round_ticks(Rational(frame_rate.den, frame_rate.num), 90'000);
        Rational time;
        while (const AVFrame* frame = frames.next(time)) {
            checked();
            take_time(time - origin);
            if (!monotonic) continue;  // the container is kept: only the times are wanted now
            // The reference points into the vector and holds until the next push_back, which comes
            // only with the next frame.
            const Rational& t = times.back();
            if (sound) sound->feed(t);
            AVFrame* sent = shared.get();
            av_frame_unref(shared.get());
            // Size and format are tested for each frame because a stream may change them midway.
            // Such a frame takes the scaling branch and is brought to the size of the first one.
            if (frame->format == AV_PIX_FMT_YUV420P && frame->width == width && frame->height == height) {
                // Already the encoder's picture: its planes are handed over.
                share_planes(frame, shared.get());
            } else {
                // The buffer is allocated once, when the first frame needs converting. A source
                // that is 4:2:0 throughout never needs it.
                if (!picture->buf[0]) {
                    picture->format = AV_PIX_FMT_YUV420P;
                    picture->width = width;
                    picture->height = height;
                    if (av_frame_get_buffer(picture.get(), 0) < 0) throw std::bad_alloc();
                }
                // sws_getCachedContext reuses the old context or frees it and makes a new one.
                // Ownership is therefore released to it first; otherwise the old context could be
                // freed twice.
                scaler.reset(sws_getCachedContext(scaler.release(), frame->width, frame->height,
                                                  static_cast<AVPixelFormat>(frame->format), width, height,
                                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
                // The encoder may still hold the previous picture's buffer. Making the frame
                // writable gives it a new buffer in that case, so a queued picture is not painted
                // over.
                if (!scaler || av_frame_make_writable(picture.get()) < 0) refuse(RECORDING_FRAME_CHECK);
                sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, picture->data,
                          picture->linesize);
                sent = picture.get();
            }
            // The exact time becomes whole ticks only here: 0.3 s is 27,000.
            sent->pts = round_ticks(t, 90'000);
            encode_and_write(out.get(), venc.get(), vstream, sent, packet.get(), RECORDING_FRAME_CHECK, frame_ticks);
            av_frame_unref(shared.get());
        }
        if (!monotonic) {
            // Abandoned: the partial file goes, and only while it is still
            // the file claimed above.
            sound.reset();
            // The audio feed was built on pointers into this muxer, so it is dropped first.
            // Resetting `out` closes the file without a trailer.
            out.reset();
            struct stat now {};
            // lstat looks at the name itself, so a link put in its place does not match the
            // claimed file and is left alone.
            if (::lstat(output.c_str(), &now) == 0 && now.st_dev == claimed.st_dev && now.st_ino == claimed.st_ino) {
                ::unlink(output.c_str());
            }
        } else {
            // A null frame makes the encoder hand over what its threads still hold. This and the
            // end of the audio have to come before the trailer, which closes the track tables.
            encode_and_write(out.get(), venc.get(), vstream, nullptr, packet.get(), RECORDING_FRAME_CHECK, frame_ticks);
            if (sound) sound->finish();
            if (av_write_trailer(out.get()) < 0) refuse(RECORDING_FRAME_CHECK);
            // Closing writes out the buffered bytes. The digest and the read-back both open the
            // file by its path and need it complete.
            out.reset();
            // The finished file's digest beside its read-back.
            video_digest = digest_beside(output);
            verify_recording(output, times, audio ? std::optional<std::int64_t>(wav.frames) : std::nullopt);
            video_file = std::string(RECORDING_VIDEO_NAME);
        }
    }
    // With a time not above its predecessor and the container to be kept.
    std::optional<std::string> fallback;
    if (!monotonic) {
        std::string extension = "mkv";
        // FFmpeg names the MP4 demuxer by a list that contains "mp4". Its Matroska demuxer also
        // covers WebM, so the codec decides there: vp9 gives webm, h264 gives mkv.
        if (container.find("mp4") != std::string::npos) extension = "mp4";
        else if (codec == "vp8" || codec == "vp9" || codec == "av1") extension = "webm";
        fallback = "raw_recording." + extension;
    }
    const bool encode_video = options.write_video && monotonic;

    ojson record;
    record["schema"] = std::string(RECORDING_EXPORT_SCHEMA);
    record["video_frames"] = times.size();
    record["source_first_video_pts_s"] = rational_to_double(first_time);
    record["mp4_origin_s"] = rational_to_double(origin);
    record["pts_preserved"] = true;
    record["audio"] = audio_record;
    record["observed_video_fps"] = times.empty()
                                       ? ojson(nullptr)
                                       : observed_fps(times.size(), rational_to_double(times.front()),
                                                      rational_to_double(times.back()));
    // Waits for the thread started at the beginning; an error while hashing is thrown here.
    const std::string original = source_digest.get();
    record["original_sha256"] = original;
    // Without write_video, times out of order are only recorded and the source is not copied.
    const bool kept = options.write_video && fallback.has_value();
    record["video_codec"] = kept ? "original" : "h264";
    record["audio_codec"] = kept ? ojson("original") : audio ? ojson("aac") : ojson(nullptr);
    record["note"] = std::string(RECORDING_NOTE);
    if (kept) {
        // The source byte for byte, checked by its digest.
        std::ifstream in(source, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        create_file(folder / *fallback, bytes);
        // The expected digest was taken at the start of the call, so this detects a bad copy as
        // well as a source that has changed since.
        if (sha256_file(folder / *fallback) != original) refuse(RECORDING_COPY_CHECK);
        record["video_timing_warning"] = std::string(RECORDING_TIMING_WARNING);
        video_file = *fallback;
    }
    record["video_file"] = video_file ? ojson(*video_file) : ojson(nullptr);
    record["video_transcoded"] = encode_video;
    record["video_pts_monotonic"] = monotonic;

    const fs::path capture_path = folder / CAPTURE_RECORD_NAME;
    // symlink_status does not follow links, so only a real file counts as the capture record.
    // Without one the lip part is left out.
    if (fs::is_regular_file(fs::symlink_status(capture_path, error))) {
        std::ifstream in(capture_path, std::ios::binary);
        const ojson capture = ojson::parse(in);
        // contains is false for anything but an object, so the lookup after it runs only where the
        // key exists.
        if (capture.contains("frames") && capture["frames"].is_array() && !capture["frames"].empty()) {
            candidate(folder, capture, audio, audio ? rational_to_double(*audio_start) : 0.0,
                      rational_to_double(first_time), record);
        }
    }

    ojson files = ojson::array();
    // Digests already computed are reused, so that large files are not hashed again.
    if (video_file) {
        // The kept container is the source itself, checked by its digest.
        files.push_back(video_digest.valid() ? file_entry(folder / *video_file, video_digest.get())
                        : kept             ? file_entry(folder / *video_file, original)
                                           : file_entry(folder / *video_file));
    }
    if (audio) {
        files.push_back(file_entry(folder / M05_AUDIO_WAV, wav_digest.get()));
        files.push_back(file_entry(folder / M05_AUDIO_TIMING, timing_digest.get()));
    }
    // Looked up on disk, because which of them exist depends on the capture and on the branches
    // taken in candidate. The export record is not listed, as it cannot hold its own digest.
    for (const char* name : {"capture.m05-preview.json", "candidate.lip.json", "audio_recording.lip.json"}) {
        if (fs::is_regular_file(fs::symlink_status(folder / name, error))) files.push_back(file_entry(folder / name));
    }
    record["files"] = std::move(files);
    checked();
    // Written after everything else, so a folder without this file holds no completed export.
    create_file(folder / RECORDING_EXPORT_NAME, record.dump(2));
    return record;
}

}  // namespace zav_worker
