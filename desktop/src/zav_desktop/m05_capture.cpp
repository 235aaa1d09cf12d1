#include "zav_desktop/m05_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "zav_desktop/file_access.h"
#include "zav_desktop/m05_capture_devices.h"
#include "zav_desktop/recording/portaudio_backend.h"
#include "zav_worker/m05_media.h"

namespace zav_desktop::m05_capture {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace media = zav_worker::m05_media;

void sleep_until_host(double when) {
    const double wait = when - host_seconds();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

std::size_t item_bytes(const CaptureMux::Item& item) {
    if (const auto* frame = std::get_if<VideoFrame>(&item)) return frame->bgr0.size();
    return std::get<AudioBlock>(item).samples.size() * sizeof(std::int16_t);
}

void check(int rc, const char* step) {
    if (rc < 0) throw std::runtime_error(std::string("capture: ") + step);
}

// A new file (never replacing one) opened for writing as a stdio stream.
std::FILE* create_new(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path.string());
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        throw std::system_error(errno, std::generic_category(), "fdopen");
    }
    return file;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

AudioClockObservation audio_clock_observation(std::int64_t receive_ns, double adc_time_s, double current_time_s,
                                              std::int64_t frames, double rate) {
    if (std::isfinite(adc_time_s) && std::isfinite(current_time_s) && adc_time_s > 0 && current_time_s > 0) {
        const double mapped = static_cast<double>(receive_ns) + std::nearbyint((adc_time_s - current_time_s) * 1e9);
        if (mapped >= 0 && mapped < 9.2e18) return {static_cast<std::int64_t>(mapped), true};
    }
    const double block_ns = rate > 0 ? std::nearbyint(static_cast<double>(frames) / rate * 1e9) : 0.0;
    return {std::max<std::int64_t>(0, receive_ns - static_cast<std::int64_t>(block_ns)), false};
}

double host_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

PacedFrames::PacedFrames(int width, int height, double fps, std::int64_t frames, Faults faults)
    : width_(width), height_(height), fps_(fps), frames_(frames), faults_(faults) {}

std::optional<VideoFrame> PacedFrames::next() {
    if (start_ < 0) start_ = host_seconds();
    for (;;) {
        if (index_ >= frames_) return std::nullopt;
        const std::int64_t i = index_++;
        if (i == faults_.stall_at) std::this_thread::sleep_for(std::chrono::duration<double>(faults_.stall_s));
        const bool burst = faults_.burst_at >= 0 && i >= faults_.burst_at && i < faults_.burst_at + faults_.burst;
        if (!burst) sleep_until_host(start_ + static_cast<double>(i) / fps_);
        if (faults_.drop_every > 0 && (i + 1) % faults_.drop_every == 0) continue;
        VideoFrame frame;
        frame.index = i;
        frame.bgr0.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
        // A bar moving one column per frame over a grey ramp.
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                std::uint8_t* px = &frame.bgr0[(static_cast<std::size_t>(y) * width_ + x) * 4];
                const bool bar = x == static_cast<int>(i % width_);
                px[0] = bar ? 255 : static_cast<std::uint8_t>(x * 255 / std::max(1, width_ - 1));
                px[1] = bar ? 255 : static_cast<std::uint8_t>(y * 255 / std::max(1, height_ - 1));
                px[2] = bar ? 0 : 128;
            }
        }
        frame.host_s = host_seconds();
        return frame;
    }
}

ToneBlocks::ToneBlocks(int rate, double seconds, int block, double frequency, Faults faults, double adc_origin_s,
                       double drift_ppm)
    : rate_(rate),
      block_(block),
      total_(static_cast<std::int64_t>(std::llround(seconds * rate))),
      frequency_(frequency),
      faults_(faults),
      adc_origin_s_(adc_origin_s),
      drift_(drift_ppm * 1e-6) {}

std::optional<AudioBlock> ToneBlocks::next() {
    if (start_ < 0) start_ = host_seconds();
    for (;;) {
        if (sent_ >= total_) return std::nullopt;
        const std::int64_t i = blocks_++;
        const std::int64_t first = sent_;
        const std::int64_t n = std::min<std::int64_t>(block_, total_ - sent_);
        sent_ += n;
        if (i == faults_.stall_at) std::this_thread::sleep_for(std::chrono::duration<double>(faults_.stall_s));
        const bool burst = faults_.burst_at >= 0 && i >= faults_.burst_at && i < faults_.burst_at + faults_.burst;
        // A block is there once its last sample has been converted.
        if (!burst) sleep_until_host(start_ + static_cast<double>(first + n) / rate_);
        if (faults_.drop_every > 0 && (i + 1) % faults_.drop_every == 0) continue;
        AudioBlock block;
        block.first_sample = first;
        block.samples.resize(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(first + k) / rate_;
            block.samples[static_cast<std::size_t>(k)] =
                static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * frequency_ * t)));
        }
        block.host_s = host_seconds();
        // The converter's clock runs from its own origin at its own speed;
        // its "now" is the end of the block just converted.
        block.adc_s = adc_origin_s_ + static_cast<double>(first) / rate_ * (1.0 + drift_);
        block.current_s = adc_origin_s_ + static_cast<double>(first + n) / rate_ * (1.0 + drift_);
        return block;
    }
}

CaptureMux::CaptureMux(std::size_t max_items, std::size_t max_bytes) : max_items_(max_items), max_bytes_(max_bytes) {}

bool CaptureMux::push(Item item) {
    const std::size_t size = item_bytes(item);
    {
        std::lock_guard lock(mutex_);
        if (items_.size() >= max_items_ || bytes_ + size > max_bytes_) {
            ++rejected_;
            overflowed_.store(true);
            return false;
        }
        bytes_ += size;
        items_.push_back(std::move(item));
        peak_bytes_ = std::max(peak_bytes_, bytes_);
    }
    ready_.notify_one();
    return true;
}

std::optional<CaptureMux::Item> CaptureMux::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || producers_ == 0; });
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item_bytes(item);
    return item;
}

std::optional<CaptureMux::Item> CaptureMux::pop_for(std::chrono::duration<double> wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !items_.empty() || producers_ == 0; });
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item_bytes(item);
    return item;
}

bool CaptureMux::drained() const {
    std::lock_guard lock(mutex_);
    return items_.empty() && producers_ == 0;
}

void CaptureMux::producer_started() {
    std::lock_guard lock(mutex_);
    ++producers_;
}

void CaptureMux::producer_finished() {
    {
        std::lock_guard lock(mutex_);
        --producers_;
    }
    ready_.notify_all();
}

std::size_t CaptureMux::peak_bytes() const {
    std::lock_guard lock(mutex_);
    return peak_bytes_;
}

std::int64_t CaptureMux::rejected() const {
    std::lock_guard lock(mutex_);
    return rejected_;
}

namespace {

// The failures of one capture, appended to from the device threads and the encoder.
class Failures {
public:
    void add(std::string text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// "<type>:<message>" for a failure without a code of its own.
std::string described(const std::exception& e) {
    std::string type = typeid(e).name();
    int status = 0;
    if (char* readable = abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status)) {
        if (status == 0) type = readable;
        std::free(readable);
    }
    if (const auto colon = type.rfind("::"); colon != std::string::npos) type = type.substr(colon + 2);
    return type + ":" + e.what();
}

std::int64_t since_ns(double host_s, double origin_s) { return std::llround((host_s - origin_s) * 1e9); }

// n / d to the nearest whole number, a half to the even neighbour (d > 0).
std::int64_t divide_to_even(std::int64_t n, std::int64_t d) {
    std::int64_t q = n / d, r = n % d;
    if (r < 0) {
        r += d;
        --q;
    }
    if (r > d - r || (r == d - r && (q & 1) != 0)) ++q;
    return q;
}

// a * b / d to the nearest whole number (d > 0); the product must fit.
std::int64_t scale_to_even(std::int64_t a, std::int64_t b, std::int64_t d) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) throw std::overflow_error("capture: time out of range");
    return divide_to_even(product, d);
}

// original.mkv: FFV1 bgr0 video on a millisecond clock and 16-bit mono PCM
// on the sample clock, both counted from the capture's origin.
class MatroskaWriter {
public:
    MatroskaWriter(const fs::path& path, int width, int height, int rate, double fps) : path_(path), rate_(rate) {
        if (rate < 1) throw std::invalid_argument("capture: audio rate " + std::to_string(rate));
        {
            // Claimed new before the muxer opens it.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path.string());
            ::close(fd);
        }
        AVFormatContext* raw = nullptr;
        check(avformat_alloc_output_context2(&raw, nullptr, "matroska", path.c_str()), "container");
        out_.reset(raw);
        const AVCodec* ffv1 = avcodec_find_encoder(AV_CODEC_ID_FFV1);
        const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        if (!ffv1 || !pcm) throw std::runtime_error("capture: no FFV1 or PCM encoder");
        video_ = avformat_new_stream(out_.get(), nullptr);
        audio_ = avformat_new_stream(out_.get(), nullptr);
        venc_.reset(avcodec_alloc_context3(ffv1));
        aenc_.reset(avcodec_alloc_context3(pcm));
        if (!video_ || !audio_ || !venc_ || !aenc_) throw std::bad_alloc();
        venc_->width = width;
        venc_->height = height;
        venc_->pix_fmt = AV_PIX_FMT_BGR0;
        venc_->time_base = AVRational{1, 1000};
        venc_->framerate = AVRational{static_cast<int>(std::max(1.0, std::nearbyint(fps))), 1};
        aenc_->sample_fmt = AV_SAMPLE_FMT_S16;
        aenc_->sample_rate = rate;
        av_channel_layout_default(&aenc_->ch_layout, 1);
        aenc_->time_base = AVRational{1, rate};
        for (AVCodecContext* enc : {venc_.get(), aenc_.get()}) {
            if (out_->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        check(avcodec_open2(venc_.get(), ffv1, nullptr), "video encoder");
        check(avcodec_open2(aenc_.get(), pcm, nullptr), "audio encoder");
        check(avcodec_parameters_from_context(video_->codecpar, venc_.get()), "video stream");
        check(avcodec_parameters_from_context(audio_->codecpar, aenc_.get()), "audio stream");
        video_->time_base = venc_->time_base;
        audio_->time_base = aenc_->time_base;
        check(avio_open(&out_->pb, path.c_str(), AVIO_FLAG_WRITE), "file");
        check(avformat_write_header(out_.get(), nullptr), "header");
        vframe_.reset(av_frame_alloc());
        aframe_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!vframe_ || !aframe_ || !packet_) throw std::bad_alloc();
        vframe_->format = AV_PIX_FMT_BGR0;
        vframe_->width = width;
        vframe_->height = height;
        check(av_frame_get_buffer(vframe_.get(), 0), "frame");
    }

    std::int64_t written() const { return avio_tell(out_->pb); }

    // False when `time_ns` is not after the last frame's.
    bool video_frame(const std::vector<std::uint8_t>& bgr0, std::int64_t time_ns) {
        if (time_ns <= last_video_ns_) return false;
        last_video_ns_ = time_ns;
        // Two frames within one millisecond keep their order a millisecond apart.
        std::int64_t pts = divide_to_even(time_ns, 1'000'000);
        if (have_video_ && pts <= last_video_pts_) pts = last_video_pts_ + 1;
        have_video_ = true;
        last_video_pts_ = pts;
        check(av_frame_make_writable(vframe_.get()), "frame");
        const std::size_t row = static_cast<std::size_t>(vframe_->width) * 4;
        for (int y = 0; y < vframe_->height; ++y) {
            std::copy_n(bgr0.data() + static_cast<std::size_t>(y) * row, row, vframe_->data[0] + y * vframe_->linesize[0]);
        }
        vframe_->pts = pts;
        media::encode_and_write(out_.get(), venc_.get(), video_, vframe_.get(), packet_.get(), "capture: video");
        return true;
    }

    // False when the block would not start after the last one.
    bool audio_frame(const std::vector<std::int16_t>& samples, std::int64_t time_ns) {
        const std::int64_t pts = scale_to_even(time_ns, rate_, 1'000'000'000);
        if (pts <= last_audio_pts_) return false;
        last_audio_pts_ = pts;
        aframe_->format = AV_SAMPLE_FMT_S16;
        aframe_->sample_rate = rate_;
        av_channel_layout_default(&aframe_->ch_layout, 1);
        aframe_->nb_samples = static_cast<int>(samples.size());
        check(av_frame_get_buffer(aframe_.get(), 0), "audio frame");
        std::copy(samples.begin(), samples.end(), reinterpret_cast<std::int16_t*>(aframe_->data[0]));
        aframe_->pts = pts;
        media::encode_and_write(out_.get(), aenc_.get(), audio_, aframe_.get(), packet_.get(), "capture: audio");
        av_frame_unref(aframe_.get());
        return true;
    }

    // Drains both encoders, finishes the container and syncs the file.
    void close() {
        media::encode_and_write(out_.get(), venc_.get(), video_, nullptr, packet_.get(), "capture: video");
        media::encode_and_write(out_.get(), aenc_.get(), audio_, nullptr, packet_.get(), "capture: audio");
        check(av_write_trailer(out_.get()), "trailer");
        avio_flush(out_->pb);
        if (out_->pb->error < 0) throw std::runtime_error("capture: write");
        check(avio_closep(&out_->pb), "close");
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("capture: sync");
        }
        ::close(fd);
    }

private:
    struct ContextCloser {
        void operator()(AVFormatContext* c) const {
            if (c->pb) avio_closep(&c->pb);
            avformat_free_context(c);
        }
    };
    fs::path path_;
    int rate_;
    std::unique_ptr<AVFormatContext, ContextCloser> out_;
    AVStream* video_ = nullptr;
    AVStream* audio_ = nullptr;
    media::CodecPtr venc_, aenc_;
    media::FramePtr vframe_, aframe_;
    media::PacketPtr packet_;
    std::int64_t last_video_ns_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t last_video_pts_ = 0, last_audio_pts_ = -1;
    bool have_video_ = false;
};

}  // namespace

nlohmann::ordered_json record_capture(const fs::path& folder_in, CameraSource& camera, MicrophoneSource& microphone,
                    const std::atomic<bool>& stop, const CaptureOptions& options) {
    const fs::path folder = checked_path(folder_in);
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "statvfs");
    if (static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize) < options.disk_reserve_bytes) {
        throw FileAccessError(std::string(CAPTURE_DISK_SPACE));
    }
    // Every time below is counted from here.
    const double origin = host_seconds();
    std::unique_ptr<std::FILE, FileCloser> timing(create_new(folder / CAPTURE_TIMING));

    // Counters: the camera's by the camera thread, the microphone's by its
    // thread, the encoder's here.
    std::atomic<std::int64_t> camera_received{0}, audio_callbacks{0}, adc_unavailable{0};
    // A device opened before the capture began may hand over a frame it
    // received before the origin: such a time is negative.
    std::atomic<bool> any_video{false};
    std::atomic<std::int64_t> first_video_ns{0}, last_video_ns{0};
    std::int64_t video_encoded = 0, audio_encoded_samples = 0;
    Failures failures;
    CaptureMux mux(options.queue_items, options.queue_bytes);

    // The file: a camera delivering a size the file cannot hold, or a writer
    // that cannot be made, ends the capture before a device is read; the
    // summary still tells why.
    std::optional<MatroskaWriter> writer;
    const std::int64_t pixels = static_cast<std::int64_t>(camera.width()) * camera.height();
    if (camera.width() < 1 || camera.height() < 1 || pixels > CAPTURE_MAX_PIXELS) {
        failures.add(std::string(CAMERA_RESOLUTION_LIMIT));
    } else {
        try {
            writer.emplace(folder / CAPTURE_FILE, camera.width(), camera.height(), microphone.rate(),
                           options.requested_fps);
        } catch (const std::exception& e) {
            failures.add(described(e));
        }
    }

    // The timing log's end and the summary, written once the recording ended.
    const auto finish = [&]() -> nlohmann::ordered_json {
        try {
            if (std::fflush(timing.get()) != 0 || ::fsync(::fileno(timing.get())) != 0) throw std::runtime_error("timing log");
        } catch (const std::exception& e) {
            failures.add(std::string("finalization_failed:") + e.what());
        }
        timing.reset();

        // The summary.
        const std::vector<std::string> failed = failures.list();
        const std::int64_t received = camera_received.load();
        const double span = received > 1 ? static_cast<double>(last_video_ns.load() - first_video_ns.load()) * 1e-9 : 0.0;
        using Ordered = nlohmann::ordered_json;
        const auto optional_ns = [&any_video](std::int64_t ns) { return any_video.load() ? Ordered(ns) : Ordered(nullptr); };
        Ordered stats = Ordered::object();
        stats["camera_received"] = received;
        stats["video_encoded"] = video_encoded;
        stats["audio_callbacks"] = audio_callbacks.load();
        stats["audio_encoded_samples"] = audio_encoded_samples;
        stats["queue_peak_bytes"] = mux.peak_bytes();
        stats["queue_rejected"] = mux.rejected();
        stats["first_video_ns"] = optional_ns(first_video_ns.load());
        stats["last_video_ns"] = optional_ns(last_video_ns.load());
        stats["audio_adc_unavailable"] = adc_unavailable.load();
        const bool adc_everywhere = adc_unavailable.load() == 0;
        Ordered record = Ordered::object();
        record["schema"] = std::string(CAPTURE_SCHEMA);
        record["complete"] = failed.empty();
        record["failures"] = failed;
        record["stats"] = std::move(stats);
        const double whole_fps = std::nearbyint(options.requested_fps);
        record["requested_fps"] = whole_fps == options.requested_fps ? Ordered(static_cast<std::int64_t>(whole_fps))
                                                                      : Ordered(options.requested_fps);
        record["observed_receive_fps"] = span != 0 ? Ordered(static_cast<double>(received - 1) / span) : Ordered(nullptr);
        record["encoded_fps"] =
            span != 0 && video_encoded > 1 ? Ordered(static_cast<double>(video_encoded - 1) / span) : Ordered(nullptr);
        record["inference_fps"] = nullptr;
        record["display_fps"] = nullptr;
        record["duration_s"] = host_seconds() - origin;
        record["timestamp"] = adc_everywhere ? "camera host receive / audio ADC mapped to host"
                                             : "camera host receive / audio callback-estimated anchor + sample clock";
        record["audio_clock_calibrated"] = false;
        record["audio_adc_available"] = adc_everywhere;
        record["actual_sensor_drops"] = nullptr;
        record["device_validation"] = "pending";
        record["original"] = std::string(CAPTURE_FILE);
        std::unique_ptr<std::FILE, FileCloser> file(create_new(folder / CAPTURE_RECORD));
        const std::string text = record.dump(2) + "\n";
        if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0 ||
            ::fsync(::fileno(file.get())) != 0) {
            throw std::runtime_error("capture record");
        }
        return record;
    };

    if (writer) {
        std::atomic<bool> halt{false};
        const double deadline = options.max_seconds > 0 ? origin + options.max_seconds : 0.0;
        const auto offer = [&](CaptureMux::Item item) {
            if (!mux.push(std::move(item))) {
                // The encoder fell behind: what is recorded from here on would have holes.
                failures.add("bounded_queue_overflow");
                halt.store(true);
            }
        };
        // Each device thread marks its end, so that the end of the capture
        // can wait for it with a bound.
        std::mutex ended_mutex;
        std::condition_variable ended_signal;
        bool camera_ended = false, microphone_ended = false;
        const auto mark_ended = [&](bool& ended) {
            {
                std::lock_guard lock(ended_mutex);
                ended = true;
            }
            ended_signal.notify_all();
        };
        const auto produce = [&](auto& source, auto&& received, auto&& failed) {
            try {
                while (!stop.load() && !halt.load()) {
                    if (deadline > 0 && host_seconds() >= deadline) break;
                    auto item = source.next();
                    if (!item) break;
                    received(*item);
                    offer(std::move(*item));
                }
            } catch (const std::exception& e) {
                failed(e);
                halt.store(true);
            }
            mux.producer_finished();
        };
        const auto camera_loop = [&] {
            struct Ended {
                std::function<void()> mark;
                ~Ended() { mark(); }
            } ended{[&] { mark_ended(camera_ended); }};
            produce(
                camera,
                [&](const VideoFrame& frame) {
                    const std::int64_t at = since_ns(frame.host_s, origin);
                    if (!any_video.load()) first_video_ns.store(at);
                    last_video_ns.store(at);
                    any_video.store(true);
                    camera_received.fetch_add(1);
                },
                [&](const std::exception& e) {
                    const auto* coded = dynamic_cast<const FileAccessError*>(&e);
                    failures.add(coded ? std::string(e.what()) : std::string("camera_read_failed"));
                });
        };
        // The audio clock: the first block's observed converter time, then
        // the source's sample count from there.
        bool anchored = false;
        std::int64_t anchor_ns = 0, anchor_sample = 0;
        const auto microphone_loop = [&] {
            struct Ended {
                std::function<void()> mark;
                ~Ended() { mark(); }
            } ended{[&] { mark_ended(microphone_ended); }};
            produce(
                microphone,
                [&](AudioBlock& block) {
                    const std::int64_t frames = static_cast<std::int64_t>(block.samples.size());
                    block.host_ns = since_ns(block.host_s, origin);
                    const AudioClockObservation seen =
                        audio_clock_observation(block.host_ns, block.adc_s, block.current_s, frames, microphone.rate());
                    block.observed_ns = seen.time_ns;
                    block.adc_valid = seen.valid;
                    if (!seen.valid) adc_unavailable.fetch_add(1);
                    if (!anchored) {
                        anchored = true;
                        anchor_ns = seen.time_ns;
                        anchor_sample = block.first_sample;
                    }
                    block.time_ns = anchor_ns + scale_to_even(block.first_sample - anchor_sample, 1'000'000'000,
                                                              microphone.rate());
                    audio_callbacks.fetch_add(1);
                    if (!block.status.empty()) {
                        // The device lost or mangled samples: what follows cannot be trusted.
                        failures.add("audio_" + block.status);
                        halt.store(true);
                    }
                },
                [&](const std::exception& e) { failures.add(described(e)); });
        };
        if (options.started) options.started();
        mux.producer_started();
        mux.producer_started();
        std::thread camera_thread(camera_loop);
        std::thread microphone_thread(microphone_loop);
        // Every way out of this block joins both threads; the normal one
        // only after the summary is written.
        struct Joiner {
            std::thread& a;
            std::thread& b;
            ~Joiner() {
                if (a.joinable()) a.join();
                if (b.joinable()) b.join();
            }
        } joiner{camera_thread, microphone_thread};

        using Line = nlohmann::ordered_json;
        bool writing = true;
        const auto stopping = [&] {
            return stop.load() || halt.load() || (deadline > 0 && host_seconds() >= deadline);
        };
        // Encodes one item with its timing line (nothing once writing ended).
        const auto encode = [&](CaptureMux::Item& queued) -> void {
            std::optional<CaptureMux::Item> item(std::move(queued));
            {
                if (!writing) return;  // drained so the devices can finish
                if (options.before_encode) options.before_encode();
                // A file that would pass its bound is not written further (the
                // lossless frame and the container's own records stay below twice
                // the raw size).
                if (writer->written() + 2 * static_cast<std::int64_t>(item_bytes(*item)) + (1 << 20) >
                    options.max_file_bytes) {
                    failures.add("native_recording_disk_budget");
                    halt.store(true);
                    writing = false;
                    return;
                }
                Line line = Line::object();
                if (auto* frame = std::get_if<VideoFrame>(&*item)) {
                    const std::int64_t time_ns = since_ns(frame->host_s, origin);
                    if (!writer->video_frame(frame->bgr0, time_ns)) {
                        failures.add("nonmonotonic_camera_receive_time");
                        halt.store(true);
                        writing = false;
                        return;
                    }
                    line["kind"] = "video";
                    line["time_ns"] = time_ns;
                    ++video_encoded;
                } else {
                    const auto& block = std::get<AudioBlock>(*item);
                    if (!writer->audio_frame(block.samples, block.time_ns)) {
                        failures.add("nonmonotonic_audio_adc_time");
                        halt.store(true);
                        writing = false;
                        return;
                    }
                    line["kind"] = "audio";
                    line["time_ns"] = block.time_ns;
                    line["adc_time"] = block.adc_s;
                    line["current_time"] = block.current_s;
                    line["host_ns"] = block.host_ns;
                    line["observed_adc_ns"] = block.adc_valid ? Line(block.observed_ns) : Line(nullptr);
                    line["adc_valid"] = block.adc_valid;
                    line["anchor_kind"] = std::string(block.adc_valid ? ANCHOR_ADC : ANCHOR_ESTIMATED);
                    line["mapping_residual_ns"] = block.observed_ns - block.time_ns;
                    line["status"] = block.status;
                    audio_encoded_samples += static_cast<std::int64_t>(block.samples.size());
                }
                const std::string text = line.dump() + "\n";
                if (std::fwrite(text.data(), 1, text.size(), timing.get()) != text.size()) {
                    throw std::runtime_error("timing log");
                }
            }
        };
        try {
            // Until both sources end, or the stop flag, a failure or the
            // time ends the capture; a device that never returns from a read
            // does not keep it going.
            while (!mux.drained()) {
                if (auto item = mux.pop_for(std::chrono::duration<double>(CAPTURE_POLL_SECONDS))) {
                    encode(*item);
                } else if (stopping()) {
                    break;
                }
            }
        } catch (const std::exception& e) {
            failures.add(described(e));
            writing = false;
        }
        // The end: the devices are asked to stop and waited for, each for a
        // bounded time; what they queued meanwhile is still written.
        halt.store(true);
        camera.interrupt();
        microphone.interrupt();
        const auto wait_for_end = [&](const bool& ended, const char* failure) {
            std::unique_lock lock(ended_mutex);
            const auto bound = std::chrono::duration<double>(std::max(0.0, options.thread_stop_seconds));
            if (!ended_signal.wait_for(lock, bound, [&] { return ended; })) failures.add(failure);
        };
        wait_for_end(camera_ended, "camera_thread_did_not_stop");
        wait_for_end(microphone_ended, "microphone_thread_did_not_stop");
        try {
            while (auto item = mux.pop_for(std::chrono::duration<double>(0))) encode(*item);
            writer->close();
        } catch (const std::exception& e) {
            failures.add(std::string("finalization_failed:") + e.what());
        }
        // The summary is written before a thread still reading is joined:
        // the files are complete whatever the device does.
        return finish();
    }
    return finish();
}

namespace {

std::atomic<bool> interrupted{false};

void on_interrupt(int) { interrupted.store(true); }

}  // namespace

int capture_main(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].starts_with("--") || arguments.size() % 2 != 1) {
        std::fprintf(stderr, "usage: zav --lip-capture FOLDER [--seconds S] [--fps F] [--width W] [--height H] [--rate R]"
                             " [--camera N] [--microphone N]\n");
        return 2;
    }
    double seconds = 60.0, fps = 60.0;
    long width = 1280, height = 720, rate = 48000, camera_index = 0, microphone_index = -1;
    try {
        for (std::size_t i = 1; i < arguments.size(); i += 2) {
            const std::string& option = arguments[i];
            const std::string& value = arguments[i + 1];
            std::size_t used = 0;
            if (option == "--seconds") seconds = std::stod(value, &used);
            else if (option == "--fps") fps = std::stod(value, &used);
            else if (option == "--width") width = std::stol(value, &used);
            else if (option == "--height") height = std::stol(value, &used);
            else if (option == "--rate") rate = std::stol(value, &used);
            else if (option == "--camera") camera_index = std::stol(value, &used);
            else if (option == "--microphone") microphone_index = std::stol(value, &used);
            else throw std::invalid_argument(option);
            if (used != value.size()) throw std::invalid_argument(value);
        }
    } catch (const std::exception&) {
        std::fprintf(stderr, "usage: zav --lip-capture FOLDER [--seconds S] [--fps F] [--width W] [--height H] [--rate R]"
                             " [--camera N] [--microphone N]\n");
        return 2;
    }
    const auto refuse = [](std::string_view text) {
        std::printf("%s\n", nlohmann::json{{"error", std::string(text)}}.dump().c_str());
        return 1;
    };
    if (!(fps >= 1 && fps <= 240) || !(seconds > 0 && seconds <= 1800) || width < 1 || height < 1 ||
        width * height > CAPTURE_MAX_PIXELS || rate < 8000 || rate > 192'000 || camera_index < 0 ||
        camera_index > 1023 || microphone_index < -1 || microphone_index > 1023) {
        return refuse(CAPTURE_LIMITS);
    }
    const fs::path folder = arguments[0];
    std::error_code error;
    if (fs::exists(fs::symlink_status(folder, error))) return refuse(CAPTURE_FOLDER_EXISTS);
    // The sources, opened before the folder is made so that a missing
    // device leaves nothing behind.
    std::unique_ptr<CameraSource> camera;
    std::unique_ptr<recording::PortAudioBackend> sound;
    std::unique_ptr<MicrophoneSource> microphone;
    CaptureOptions options;
    options.requested_fps = fps;
    const char* devices = std::getenv("ZAV_SOUND_DEVICES");
    if (devices != nullptr && std::string_view(devices) == "synthetic") {
        camera = std::make_unique<PacedFrames>(static_cast<int>(width), static_cast<int>(height), fps,
                                               static_cast<std::int64_t>(std::llround(seconds * fps)));
        microphone = std::make_unique<ToneBlocks>(static_cast<int>(rate), seconds);
    } else {
        try {
            auto device_camera = std::make_unique<OpenCvCamera>(static_cast<int>(camera_index), static_cast<int>(width),
                                                                static_cast<int>(height), fps);
            try {
                sound = std::make_unique<recording::PortAudioBackend>();
            } catch (const recording::DeviceError&) {
                return refuse(MICROPHONE_OPEN_FAILED);
            }
            const int input = microphone_index >= 0 ? static_cast<int>(microphone_index) : sound->default_input_device();
            if (input < 0) return refuse(MICROPHONE_OPEN_FAILED);
            microphone = std::make_unique<DeviceMicrophone>(*sound, input, static_cast<int>(rate));
            options.sources = "camera " + std::to_string(camera_index) + " through OpenCV " + device_camera->backend() +
                              "; microphone " + std::to_string(input) + " through " + sound->name() +
                              "; no device is validated";
            camera = std::move(device_camera);
        } catch (const FileAccessError& refusal) {
            return refuse(refusal.what());
        }
        options.max_seconds = seconds;
    }
    fs::create_directories(folder, error);
    if (error) return refuse(error.message());
    interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    options.started = [&options] {
        std::printf("%s\n", nlohmann::json{{"started", true}, {"sources", options.sources}}.dump().c_str());
        std::fflush(stdout);
    };
    try {
        const nlohmann::ordered_json record = record_capture(folder, *camera, *microphone, interrupted, options);
        microphone.reset();
        camera.reset();
        std::printf("%s\n", record.dump().c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& failure) {
        return refuse(failure.what());
    }
}

}  // namespace zav_desktop::m05_capture
