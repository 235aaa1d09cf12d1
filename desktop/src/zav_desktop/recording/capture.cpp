/*
 * Carries sound from a stream callback to chunk files, with stop and error handling shared by both
 * sides. start() brings up the writer thread before the device, submit() then queues blocks, and
 * writer() takes them out in order to meter and store them. Whichever side meets a problem calls
 * fail(), which sets done_: intake ends, while the writer still drains what is queued. preview()
 * reads the live window and counters during the run. stop() releases the stream first, then sets
 * done_, then waits for the writer, so the snapshot it returns is final.
 */
#include "zav_desktop/recording/capture.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>

#include "phonetic_core/recording/praat_display.h"

namespace zav_desktop::recording {

namespace pr = phonetic_core::recording;

namespace {

// Steady-clock time, so a change of the wall clock can't look like a gap between callbacks. Only
// differences between two readings mean anything.
std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Zero-padded to six digits, so 7 gives "000007" and names sort in recording order up to 999999.
std::string chunk_name(std::int64_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(number));
    return text;
}

}  // namespace

std::uintmax_t volume_free_space(const fs::path& folder) {
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. Both are
    // widened before the product so that it can't overflow a narrower type.
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) throw StorageIoError("statvfs " + folder.string());
    return static_cast<std::uintmax_t>(st.f_bavail) * static_cast<std::uintmax_t>(st.f_frsize);
}

// Splits the window into equal stretches and keeps the lowest and highest sample of each, so short
// peaks stay visible at any width. An empty window gives an empty wave array, without a lane per
// channel.
Json preview_array(const AudioBlock& samples, double sample_rate, bool spectrum, std::int64_t channel,
                   std::size_t width) {
    width = std::clamp<std::size_t>(width, 32, 1600);
    const std::size_t n = samples.frames();
    Json wave = Json::array();
    if (n > 0) {
        const std::size_t bins = std::min(n, width);
        for (std::size_t c = 0; c < samples.channels(); ++c) {
            Json lane = Json::array();
            for (std::size_t b = 0; b < bins; ++b) {
                // With 100 frames and 32 bins, bin 0 covers frames 0 to 2 and bin 1 frames 3 to 5,
                // since 3.125 and 6.25 are cut to 3 and 6. The last bin ends exactly at n.
                const auto lo = static_cast<std::size_t>(static_cast<double>(b) * static_cast<double>(n) / static_cast<double>(bins));
                auto hi = static_cast<std::size_t>(static_cast<double>(b + 1) * static_cast<double>(n) / static_cast<double>(bins));
                // Keeps at least one frame in the bin even if rounding makes both ends equal.
                hi = std::max(hi, lo + 1);
                float mn = samples.at(lo, c), mx = mn;
                for (std::size_t i = lo; i < hi; ++i) {
                    mn = std::min(mn, samples.at(i, c));
                    mx = std::max(mx, samples.at(i, c));
                }
                lane.push_back(Json::array({mn, mx}));
            }
            wave.push_back(std::move(lane));
        }
    }
    Json out;
    out["wave"] = std::move(wave);
    out["window_frames"] = n;
    out["sample_rate"] = sample_rate;
    out["spectrum"] = nullptr;
    if (spectrum) {
        // The sign is tested first, because a negative channel cast to an unsigned type would
        // become a huge index.
        if (channel < 0 || static_cast<std::size_t>(channel) >= samples.channels())
            throw pr::RecordingValueError(pr::DISPLAY_CHANNEL_MISSING);
        out["spectrum"] = pr::PraatDisplaySpectrum::spectrum(samples, sample_rate, channel);
    }
    return out;
}

// Throws when config lacks "channels" or "sample_rate"; a missing "gain_db" counts as 0. No thread
// or stream starts here.
Capture::Capture(const fs::path& root, const Json& config, const Json& task, bool probe, DeviceBackend* backend,
                 Options options)
    : root_(root),
      config_(config),
      task_(task),
      probe_(probe),
      backend_(backend),
      options_(std::move(options)),
      id_(uid()),
      started_(now()),
      channels_(static_cast<std::size_t>(config.at("channels").get<std::int64_t>())),
      rate_(static_cast<double>(config.at("sample_rate").get<std::int64_t>())),
      gain_db_(config.value("gain_db", 0.0)),
      last_callback_ns_(monotonic_ns()),
      preview_gain_(config.value("gain_db", 0.0)) {
    // At least one slot is kept, as the queue index is taken modulo the slot count. Each slot is
    // sized for the largest accepted block up front, so copying in submit() needs no allocation.
    slots_.resize(std::max<std::size_t>(1, options_.queue_blocks));
    for (auto& slot : slots_) slot.samples.resize(MAX_BLOCK_FRAMES * channels_);
    raw_clip_.assign(channels_, 0);
    near_full_.assign(channels_, 0);
    peaks_.assign(channels_, 0.0);
    squares_.assign(channels_, 0.0);
}

// done_ must be set before the join, or the writer loop would not end. Errors from closing the
// stream are swallowed because a destructor must not throw.
Capture::~Capture() {
    done_ = true;
    if (stream_) {
        try {
            stream_->close();
        } catch (...) {
        }
    }
    if (writer_.joinable()) writer_.join();
}

std::string Capture::error() const {
    std::lock_guard lock(error_mutex_);
    return error_;
}

// Keeps the first message only, so a follow-up failure can't hide the cause. The text is stored
// before done_ is set, so a thread that sees done_ through this call also finds the reason.
void Capture::fail(const std::string& message) {
    {
        std::lock_guard lock(error_mutex_);
        if (error_.empty()) error_ = message;
    }
    done_ = true;
}

// Events past MAX_EVENTS are dropped silently, which bounds the size of each recovery record.
void Capture::add_event(Json event) {
    std::lock_guard lock(events_mutex_);
    if (events_.size() < MAX_EVENTS) events_.push_back(std::move(event));
}

// With open_stream false no device is touched and blocks have to come through direct submit()
// calls.
void Capture::start(bool open_stream) {
    writer_ = std::thread([this] { writer(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(WRITER_READY_SECONDS);
    while (!writer_started_.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!writer_started_.load()) throw CaptureError(WRITER_NOT_READY);
    // The writer tries its first recovery record before it reports ready, so an unwritable project
    // is noticed here, before the device opens.
    if (const std::string e = error(); !e.empty()) throw CaptureError(e);
    if (!open_stream) return;
    try {
        if (backend_ == nullptr) throw DeviceError("no sound-device backend");
        StreamOptions options;
        options.device = static_cast<int>(config_.at("device_index").get<std::int64_t>());
        options.samplerate = rate_;
        options.channels = static_cast<int>(channels_);
        options.blocksize = STREAM_BUFFER_FRAMES;
        const std::size_t channels = channels_;
        stream_ = backend_->input_stream(options, [this, channels](const float* block, std::size_t frames,
                                                                   const std::string& status) {
            submit(block, frames, channels, status);
            return CallbackResult::proceed;
        });
        // Checked before the stream starts, so no block is taken at a rate other than the one in
        // the record.
        if (std::nearbyint(stream_->samplerate()) != rate_) throw CaptureError(SAMPLE_RATE_MISMATCH);
        stream_->start();
    } catch (const std::exception& e) {
        // The stored error carries the prefix, while the exception thrown below has the bare text.
        // stop() runs in between to release the stream and the writer, and its own failure must
        // not replace the original one.
        fail(std::string(OPEN_FAILED_PREFIX) + e.what());
        try {
            (void)stop();
        } catch (...) {
        }
        if (dynamic_cast<const CaptureError*>(&e) != nullptr) throw CaptureError(e.what());
        throw DeviceError(e.what());
    }
}

// Each rejected block ends the capture through fail() instead of being skipped, because a skipped
// block would leave a hole in the frame numbering.
void Capture::submit(const float* block, std::size_t frames, std::size_t channels, const std::string& status) {
    if (done_.load()) return;
    const std::int64_t t = monotonic_ns();
    // The gap test waits for a first accepted block, so a device that is slow to begin isn't taken
    // for an interruption.
    if (accepted_any_.load() && static_cast<double>(t - last_callback_ns_.load()) > GAP_SECONDS * 1e9) {
        fail(CALLBACK_GAP);
        return;
    }
    last_callback_ns_ = t;
    if (!status.empty()) {
        fail(std::string(STREAM_STATUS_PREFIX) + status);
        return;
    }
    if (channels != channels_ || frames > MAX_BLOCK_FRAMES || block == nullptr) {
        fail(BLOCK_SHAPE_CHANGED);
        return;
    }
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // head_ and tail_ only grow, and their difference is the number of queued blocks. With 64
    // slots, head 70 and tail 6 mean full; head 69 and tail 6 leave room, and the block goes to
    // slot 5.
    if (head - tail_.load(std::memory_order_acquire) >= slots_.size()) {
        fail(QUEUE_FULL);
        return;
    }
    Slot& slot = slots_[head % slots_.size()];
    // The index of the block's first frame: blocks of 1024 frames get 0, 1024, 2048. The writer
    // uses it to check continuity.
    slot.first = received_.load(std::memory_order_relaxed);
    slot.frames = frames;
    std::copy(block, block + frames * channels, slot.samples.begin());
    // The release store publishes the filled slot. Moving it above the copy would let the writer
    // read a half-written block.
    head_.store(head + 1, std::memory_order_release);
    available_.release();
    accepted_any_ = true;
    received_ += static_cast<std::int64_t>(frames);
}

void Capture::write_record(std::int64_t ahead) {
    atomic_json(root_ / "recovery" / id_ / "capture.json", snapshot_ahead(ahead));
}

// Runs on the writer thread and moves the first `frames` frames from pending into the next
// numbered file.
void Capture::store_chunk(std::vector<float>& pending, std::size_t frames) {
    const std::uintmax_t bytes = frames * channels_ * sizeof(float);
    // Asks for twice the chunk size or the floor, whichever is larger. A stereo chunk of 131,072
    // frames takes 1 MiB, so twice that is 2 MiB and the 64 MiB floor decides.
    if (options_.free_space(root_) < std::max<std::uintmax_t>(FREE_SPACE_FLOOR, 2 * bytes))
        throw StorageIoError(DISK_SPACE_STOP);
    std::vector<float> piece(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
    const AudioBlock block = pr::audio(frames, channels_, std::move(piece));
    const Span span = save_pcm(root_, "takes/" + id_ + "/raw/" + chunk_name(chunks_) + ".f32", block);
    {
        // snapshot() may copy spans_ from another thread, so the list changes under the lock.
        std::lock_guard lock(events_mutex_);
        spans_.push_back(span);
        ++chunks_;
    }
    // The frames count as confirmed only once the record that a recovery
    // reads lists them: a window killed in between recovers what it said.
    // Should the record fail, the chunk is still on disk and listed, as the
    // final record written at the writer's end says.
    try {
        write_record(static_cast<std::int64_t>(frames));
    } catch (...) {
        written_ += static_cast<std::int64_t>(frames);
        throw;
    }
    written_ += static_cast<std::int64_t>(frames);
}

void Capture::writer() {
    // Linux allows 15 characters in a thread name; this one has 14.
    pthread_setname_np(pthread_self(), "zav-m16-writer");
    try {
        if (!probe_) write_record();
    } catch (const std::exception& e) {
        fail(std::string(RECORD_WRITE_FAILED_PREFIX) + e.what());
    }
    // Set even when the first record failed, so start() reports that error instead of waiting for
    // its timeout.
    writer_started_ = true;
    std::vector<float> pending;
    std::size_t pending_frames = 0;
    // Has to be at least 1, as the storing loop below ends only when fewer than this many frames
    // are pending.
    const auto chunk = static_cast<std::size_t>(options_.chunk_frames);
    const auto live_limit = static_cast<std::size_t>(rate_ * LIVE_SECONDS);
    try {
        for (;;) {
            const std::size_t tail = tail_.load(std::memory_order_relaxed);
            if (tail == head_.load(std::memory_order_acquire)) {
                // head_ is read again after done_, so a block published between the first read and
                // done_ is still drained.
                if (done_.load() && tail == head_.load(std::memory_order_acquire)) break;
                (void)available_.try_acquire_for(std::chrono::milliseconds(100));
                continue;
            }
            (void)available_.try_acquire();
            const Slot& slot = slots_[tail % slots_.size()];
            // Frames stored plus frames pending give the next index: 131,072 written and 1024
            // pending require a block that starts at 132,096.
            const std::int64_t expected = written_.load() + static_cast<std::int64_t>(pending_frames);
            if (slot.first != expected) throw pr::RecordingValueError(DISCONTINUOUS_FRAMES);
            std::vector<float> samples(slot.samples.begin(),
                                       slot.samples.begin() + static_cast<std::ptrdiff_t>(slot.frames * channels_));
            const std::size_t frames = slot.frames;
            // The samples and frame count are copied out first, because submit() may refill the
            // slot once tail_ moves.
            tail_.store(tail + 1, std::memory_order_release);
            for (float v : samples)
                if (!std::isfinite(v)) throw pr::RecordingValueError(NONFINITE_INPUT);
            const AudioBlock block = pr::audio(frames, channels_, samples);
            const pr::Meter m = pr::meter(block, gain_db_);
            bool clipped = false;
            {
                std::lock_guard lock(events_mutex_);
                for (std::size_t c = 0; c < channels_; ++c) {
                    raw_clip_[c] += m.raw_clip[c];
                    near_full_[c] += m.near_full_scale[c];
                    peaks_[c] = std::max(peaks_[c], m.peak[c]);
                    clipped = clipped || m.raw_clip[c] > 0;
                }
                for (std::size_t i = 0; i < frames; ++i)
                    for (std::size_t c = 0; c < channels_; ++c) {
                        const double v = block.at(i, c);
                        squares_[c] += v * v;
                    }
            }
            if (clipped) add_event(Json{{"frame", slot.first}, {"type", "raw_clip"}, {"counts", m.raw_clip}});
            {
                std::lock_guard lock(live_mutex_);
                latest_meter_ = m.to_json();
                live_.push_back(block);
                live_frames_ += frames;
                // Drops whole blocks from the front but keeps the newest. At 48,000 Hz the limit
                // is 240,000 frames: the 235th block of 1024 makes 240,640, so one goes and
                // 239,616 remain.
                while (live_frames_ > live_limit && live_.size() > 1) {
                    live_frames_ -= live_.front().frames();
                    live_.erase(live_.begin());
                }
            }
            if (probe_) {
                // A probe stores nothing but still advances written_, otherwise the continuity
                // check would reject its second block.
                written_ += static_cast<std::int64_t>(frames);
                continue;
            }
            pending.insert(pending.end(), samples.begin(), samples.end());
            pending_frames += frames;
            // With blocks of 1000 frames, 132,000 pending frames give one chunk of 131,072 and
            // leave 928. It loops because a block can span several chunks when chunk_frames is
            // small.
            while (pending_frames >= chunk) {
                store_chunk(pending, chunk);
                pending_frames -= chunk;
            }
        }
        // Stores the last, shorter chunk once the queue is drained. A stop caused by fail() in
        // submit() or preview() also comes through here.
        if (!probe_ && pending_frames > 0) {
            store_chunk(pending, pending_frames);
            pending_frames = 0;
        }
    } catch (const std::exception& e) {
        fail(std::string(WRITE_FAILED_PREFIX) + e.what());
    }
    if (!probe_) {
        try {
            // fail() doesn't touch the disk, so this last record is what brings a late error and
            // the final counts into the recovery file.
            write_record();
        } catch (const std::exception& e) {
            fail(std::string(RECORD_WRITE_FAILED_PREFIX) + e.what());
        }
    }
    writer_ended_ = true;
}

// Also acts as the watchdog: submit() can't notice a stream that has stopped calling it, so an
// inactive stream or one silent for over 3 seconds is failed here.
Json Capture::preview(bool spectrum, std::int64_t channel, std::optional<double> gain_db) {
    if (stream_ && !done_.load()) {
        try {
            if (!stream_->active() ||
                static_cast<double>(monotonic_ns() - last_callback_ns_.load()) > GAP_SECONDS * 1e9)
                fail(STREAM_SILENT);
        } catch (const std::exception&) {
            fail(DEVICE_DISCONNECTED);
        }
    }
    std::vector<float> joined;
    Json meter_record;
    {
        // Only the copying happens under the lock; metering and the spectrum run afterwards, so
        // they don't hold up the writer.
        std::lock_guard lock(live_mutex_);
        for (const auto& b : live_) joined.insert(joined.end(), b.samples().begin(), b.samples().end());
        meter_record = latest_meter_;
    }
    const std::size_t window_frames = joined.size() / channels_;
    const AudioBlock window = pr::audio(window_frames, channels_, std::move(joined));
    if (gain_db) {
        // A chosen gain is metered over the newest 4096 frames, or the whole window if it is
        // shorter.
        const std::size_t n = std::min(window.frames(), PREVIEW_METER_FRAMES);
        meter_record = pr::meter(window.slice(window.frames() - n, window.frames()), *gain_db).to_json();
        // Logs a change of gain once, not on each poll. gain_db_ stays as it was, so the
        // recording's own clip counts are unaffected.
        if (*gain_db != preview_gain_) {
            preview_gain_ = *gain_db;
            add_event(Json{{"frame", received_.load()}, {"type", "preview_gain"}, {"gain_db", *gain_db},
                           {"raw_unchanged", true}});
        }
    }
    Json out = preview_array(window, rate_, spectrum, channel);
    // The writer can show a block before submit() has added it to received_. With 1024 frames in
    // the window and 0 received, the clamp gives 0 instead of -1024.
    out["start_frame"] = std::max<std::int64_t>(0, received_.load() - static_cast<std::int64_t>(window.frames()));
    out["frames"] = received_.load();
    out["confirmed_frames"] = written_.load();
    out["meter"] = meter_record;
    out["error"] = error();
    out["queue_blocks"] = head_.load() - tail_.load();
    out["recording"] = !probe_ && !done_.load();
    out["probing"] = probe_ && !done_.load();
    return out;
}

// Can be called again: after success it returns the same snapshot, and after a throw it resumes
// with whatever is still open.
Json Capture::stop() {
    if (stopped_) return final_snapshot_;
    if (stream_) {
        try {
            stream_->stop();
        } catch (const std::exception& e) {
            fail(std::string(STREAM_STOP_FAILED_PREFIX) + e.what());
        }
        try {
            stream_->close();
            stream_.reset();
        } catch (const std::exception& e) {
            // stream_ is kept when closing fails, so a later call can try again. The error is
            // recorded already, so the capture will end as "recovered_partial".
            fail(std::string(STREAM_CLOSE_FAILED_PREFIX) + e.what());
            throw CaptureError(INPUT_STREAM_NOT_RELEASED);
        }
    }
    done_ = true;
    // Wakes a writer that is waiting on an empty queue, sparing it the rest of its 100 ms wait.
    available_.release();
    if (writer_.joinable()) {
        // Polls with a limit instead of joining at once, because a join on a stalled disk would
        // block the caller without end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(WRITER_STOP_SECONDS);
        while (!writer_ended_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!writer_ended_.load()) throw CaptureError(WRITE_PENDING);
        writer_.join();
    }
    stopped_ = true;
    // Taken after the writer has finished, so the counters and spans no longer change.
    final_snapshot_ = snapshot();
    return final_snapshot_;
}

Json Capture::snapshot() const { return snapshot_ahead(0); }

Json Capture::snapshot_ahead(std::int64_t ahead) const {
    Json s;
    // Read before events_mutex_ is taken, so the two locks are never held together and can't
    // deadlock.
    const std::string e = error();
    std::lock_guard lock(events_mutex_);
    s["id"] = id_;
    s["started_at"] = started_;
    s["config"] = config_;
    s["task_snapshot"] = task_;
    s["spans"] = spans_;
    s["frames"] = written_.load() + ahead;
    s["received_frames"] = received_.load();
    s["events"] = events_;
    s["error"] = e;
    // Any recorded error marks the capture partial, even if its chunks were all stored. Records
    // written during a run without errors already say "raw_saved".
    s["status"] = e.empty() ? "raw_saved" : "recovered_partial";
    Json quality;
    quality["raw_clip"] = raw_clip_;
    quality["near_full_scale"] = near_full_;
    quality["peak"] = peaks_;
    std::vector<double> rms(channels_);
    // The minimum of 1 avoids dividing by zero when nothing was written. Four frames of 0.5 sum to
    // 1.0 in squares, and the root of 1.0 / 4 gives 0.5.
    const double n = static_cast<double>(std::max<std::int64_t>(1, written_.load()));
    for (std::size_t c = 0; c < channels_; ++c) rms[c] = std::sqrt(squares_[c] / n);
    quality["rms"] = rms;
    s["quality"] = std::move(quality);
    return s;
}

}  // namespace zav_desktop::recording
