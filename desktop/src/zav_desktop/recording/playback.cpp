/*
 * Reads, scales and plays one channel of an edit list, with the disk work kept off the audio
 * callback. `start` checks the request and calls `begin`, which launches the reader thread, waits
 * for the first block and only then opens the stream. From there the reader is the sole producer,
 * through `push`, and `fill` the sole consumer, through `pop`. They share a ring of blocks indexed
 * by `head_` and `tail_`, plus the flags `done_`, `delivered_` and `reader_ended_`. `stop` can be
 * called again after it throws, because it gives up the stream and the thread only once each has
 * really ended.
 */
#include "zav_desktop/recording/playback.h"

#include <pthread.h>

#include <chrono>
#include <cmath>

#include "phonetic_core/playback_gain.h"
#include "zav_desktop/recording/devices.h"

namespace zav_desktop::recording {

namespace pr = phonetic_core::recording;

namespace {

// Pairs a message key with the raw failure text, so that a display can word the message itself
// while `error()` keeps the plain string.
nlohmann::json descriptor(const char* key, const std::string& reason) {
    return {{"key", key}, {"values", {{"reason", reason}}}};
}

}  // namespace

Playback::Playback(const fs::path& root, EditList spans, std::optional<EditList> reference, std::size_t channel,
                   double volume, bool auto_gain)
    : root_(root),
      spans_(std::move(spans)),
      reference_(std::move(reference)),
      channel_(channel),
      volume_(volume),
      auto_gain_(auto_gain) {}

// `done_` is set first so that a reader waiting on a full queue leaves its loop. The stream goes
// before the join because its callback holds `this`, and the join is needed because destroying a
// joinable thread ends the process. Nothing may be thrown from here.
Playback::~Playback() {
    done_ = true;
    if (stream_) {
        try {
            stream_->abort();
            stream_->close();
        } catch (...) {
        }
    }
    if (reader_.joinable()) reader_.join();
}

std::shared_ptr<Playback> Playback::start(const fs::path& root, const EditList& spans, const Json& config,
                                          const std::string& output_device, std::int64_t channel, double volume,
                                          DeviceBackend& backend, const std::optional<EditList>& reference,
                                          const nlohmann::json& auto_gain) {
    const auto listed = devices(backend);
    bool known = false;
    // An id that matches a device without outputs counts as unknown, so a microphone cannot be
    // picked for playback.
    for (const auto& d : listed) known = known || (d.id == output_device && d.outputs > 0);
    if (!known) throw PlaybackError(SELECT_OUTPUT_DEVICE);
    const auto channels = config.at("channels").get<std::int64_t>();
    // NaN would pass both volume comparisons, hence the separate finite test. Channels count from
    // 0, so a take of 2 channels accepts 0 and 1.
    if (channel < 0 || channel >= channels || !std::isfinite(volume) || volume < 0.0 || volume > 1.0)
        throw PlaybackError(AUDITION_SETTINGS_INVALID);
    int index = 0;
    for (const auto& d : listed)
        if (d.id == output_device) index = d.index;
    backend.check_output_settings(index, 1, static_cast<double>(config.at("sample_rate").get<std::int64_t>()));
    if (!auto_gain.is_boolean()) throw PlaybackError(AUDITION_AUTO_GAIN_BOOLEAN);
    // Shared ownership has to exist before `begin` runs, since its failure path calls
    // `shared_from_this`.
    auto playback = std::make_shared<Playback>(root, spans, reference, static_cast<std::size_t>(channel), volume,
                                               auto_gain.get<bool>());
    playback->begin(config, output_device, backend);
    return playback;
}

void Playback::begin(const Json& config, const std::string& output_device, DeviceBackend& backend) {
    try {
        // The reader starts ahead of the stream so that the first callback already finds audio in
        // `current_`.
        reader_ = std::thread([this] { reader(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(FIRST_BLOCK_SECONDS);
        bool got = false;
        // Popping on this thread keeps to the single-consumer rule only because no stream exists
        // yet.
        while (!(got = pop(current_)) && std::chrono::steady_clock::now() < deadline) {
            // A reader that has ended with nothing queued will deliver no block, so the rest of
            // the wait would be wasted.
            if (reader_ended_.load() && head_.load() == tail_.load()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!got) {
            // The reader's own failure says more than a timeout, so it is preferred when there is
            // one.
            const std::string e = error();
            throw PlaybackError(e.empty() ? AUDITION_READ_TIMEOUT : e);
        }
        int index = 0;
        for (const auto& d : devices(backend))
            if (d.id == output_device) index = d.index;
        StreamOptions options;
        options.device = index;
        options.samplerate = static_cast<double>(config.at("sample_rate").get<std::int64_t>());
        options.channels = 1;
        options.blocksize = 1024;
        stream_ = backend.output_stream(
            options, [this](float* out, std::size_t frames, const std::string& status) { return fill(out, frames, status); },
            [this] { finished_ = true; });
        stream_->start();
    } catch (const std::exception& e) {
        // A cleanup that also fails leaves a stream or thread alive, so the exception carries the
        // object for the owner to stop again. Otherwise the first failure is passed on as a plain
        // playback error.
        const std::string failure = e.what();
        try {
            stop();
        } catch (const std::exception& cleanup) {
            throw PlaybackStartError(PLAYBACK_START_CLEANUP_PREFIX + std::string(cleanup.what()), shared_from_this(),
                                     descriptor("errors.recording.playbackStartCleanup", cleanup.what()));
        }
        throw PlaybackError(failure);
    }
}

void Playback::record(const std::string& text, nlohmann::json display) {
    std::lock_guard lock(error_mutex_);
    // The first error wins, because later ones are often just its consequences, such as a failed
    // abort after a device fault.
    if (!error_.empty()) return;
    error_ = text;
    display_ = std::move(display);
}

std::string Playback::error() const {
    std::lock_guard lock(error_mutex_);
    return error_;
}

nlohmann::json Playback::display() const {
    std::lock_guard lock(error_mutex_);
    return display_;
}

// The counters only grow, and the slot is the counter modulo 16. With head 20 and tail 4 the
// difference is 16, so the ring is full; once tail is 5, the block goes into slot 4. The release
// store publishes the block's contents to the acquire load in `pop`.
bool Playback::push(std::vector<float> block) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) >= PLAY_QUEUE_BLOCKS) return false;
    queue_[head % PLAY_QUEUE_BLOCKS] = std::move(block);
    head_.store(head + 1, std::memory_order_release);
    return true;
}

bool Playback::pop(std::vector<float>& out) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    // Swapping hands the consumer's old buffer to the slot, so it is released later by `push` on
    // the reader thread and not in the audio callback.
    out.swap(queue_[tail % PLAY_QUEUE_BLOCKS]);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

void Playback::reader() {
    pthread_setname_np(pthread_self(), "zav-m16-play-reader");
    try {
        const std::int64_t total = pr::frames(spans_);
        // A list of up to 8,000,000 frames is read twice, first for its peak, and so gets one
        // constant gain. A longer one starts at once with the peak so far, so its gain can change
        // from block to block.
        const bool short_list = total <= SHORT_RANGE_FRAMES;
        std::int64_t at = 0;
        // One block of the played channel, minus the reference when given.
        auto channel_of = [&](const AudioBlock& block) {
            std::vector<double> x(block.frames());
            for (std::size_t i = 0; i < block.frames(); ++i) x[i] = block.at(i, channel_);
            if (reference_) {
                // `at` is the position in the cut list and must advance in step with the blocks.
                // The reference has to cover the same number of frames, which the caller ensures.
                const AudioBlock ref = read_range(root_, *reference_, at, at + static_cast<std::int64_t>(block.frames()));
                for (std::size_t i = 0; i < block.frames(); ++i) x[i] = ref.at(i, channel_) - x[i];
            }
            at += static_cast<std::int64_t>(block.frames());
            return x;
        };
        // Thrown to leave `iter_audio` from inside its callback. It is not a `std::exception`, so
        // the last handler takes it and no error is recorded.
        struct Stopped {};
        double peak = 0.0;
        if (auto_gain_ && short_list) {
            iter_audio(root_, spans_, PLAY_BLOCK_FRAMES, [&](const AudioBlock& block) {
                if (done_.load()) throw Stopped{};
                const auto x = channel_of(block);
                peak = std::max(peak, phonetic_core::sample_peak(x));
            });
        }
        // The peak pass has moved the position to the end; without this reset the reference would
        // be read from beyond its last frame.
        at = 0;
        iter_audio(root_, spans_, PLAY_BLOCK_FRAMES, [&](const AudioBlock& block) {
            if (done_.load()) throw Stopped{};
            const auto x = channel_of(block);
            if (auto_gain_ && !short_list) peak = std::max(peak, phonetic_core::sample_peak(x));
            const double gain = volume_ * phonetic_core::peak_gain(peak, auto_gain_);
            applied_gain_ = gain;
            std::vector<float> scaled(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) scaled[i] = static_cast<float>(x[i] * gain);
            // `push` takes a copy, so a block refused by a full queue is still whole for the next
            // try.
            while (!push(scaled)) {
                if (done_.load()) throw Stopped{};
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    } catch (const std::exception& e) {
        record(e.what());
    } catch (...) {
        // Stopped.
    }
    // Set on failure as well as success, so that `fill` treats the last queued block as the end
    // and `stop` knows that a join will return.
    delivered_ = true;
    reader_ended_ = true;
}

// Fills one device buffer from as many queued blocks as it takes. With 200 frames left in
// `current_` and 1,024 wanted, it copies 200, pops the next block and copies 824. It does not wait
// for the reader.
CallbackResult Playback::fill(float* out, std::size_t frames, const std::string& status) {
    if (!status.empty()) {
        record(PLAYBACK_STATUS_PREFIX + status, descriptor("errors.recording.playbackStreamStatus", status));
        return CallbackResult::abort;
    }
    std::size_t copied = 0;
    while (copied < frames) {
        if (offset_ >= current_.size()) {
            offset_ = 0;
            current_.clear();
            if (!pop(current_)) {
                // An empty queue is the normal end once the reader has delivered everything;
                // before that it is an underrun. Either way the position counts just the frames
                // really copied.
                if (delivered_.load() && head_.load() == tail_.load()) {
                    position_ += static_cast<std::int64_t>(copied);
                    return CallbackResult::stop;
                }
                record(PLAYBACK_UNDERRUN);
                position_ += static_cast<std::int64_t>(copied);
                return CallbackResult::abort;
            }
            continue;
        }
        const std::size_t take = std::min(frames - copied, current_.size() - offset_);
        std::copy(current_.begin() + static_cast<std::ptrdiff_t>(offset_),
                  current_.begin() + static_cast<std::ptrdiff_t>(offset_ + take), out + copied);
        copied += take;
        offset_ += take;
    }
    position_ += static_cast<std::int64_t>(copied);
    return CallbackResult::proceed;
}

void Playback::stop() {
    done_ = true;
    bool close_failed = false;
    std::string close_text;
    if (stream_) {
        try {
            stream_->abort();
        } catch (const std::exception& e) {
            // A failed abort is recorded but does not end the cleanup, since closing may still
            // release the device.
            record(PLAYBACK_ABORT_PREFIX + std::string(e.what()), descriptor("errors.recording.playbackAbortFailed", e.what()));
        }
        try {
            stream_->close();
            stream_.reset();
        } catch (const std::exception& e) {
            close_failed = true;
            record(PLAYBACK_CLOSE_PREFIX + std::string(e.what()), descriptor("errors.recording.playbackCloseFailed", e.what()));
        }
    }
    // The wait is bounded so that a slow disk read cannot hang the caller. The thread stays
    // joinable when time runs out, and a later call finishes the job.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(READER_STOP_SECONDS);
    while (reader_.joinable() && !reader_ended_.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // `stream_` was kept after the failed close, so the next call tries it again; `finished_`
    // stays as it was.
    if (close_failed) throw PlaybackError(OUTPUT_STREAM_NOT_RELEASED);
    if (reader_.joinable() && !reader_ended_.load()) throw PlaybackError(AUDITION_READER_PENDING);
    if (reader_.joinable()) reader_.join();
    finished_ = true;
}

}  // namespace zav_desktop::recording
