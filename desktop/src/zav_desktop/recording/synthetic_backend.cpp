/*
 * Simulates audio devices in memory, generating input samples or pulling output samples on a
 * thread per running stream, with configured faults, gaps and timing. The backend checks a request
 * and hands out a stream; starting it launches the producing loop, which calls the owner's
 * callback block by block until the callback ends it, a block limit is reached or the stream is
 * halted. Streams read the backend's knobs and append played samples to its shared buffer, so the
 * backend must outlive them. An atomic flag asks the loop to end, while a mutex and condition
 * variable cut its pauses short and report that it has finished.
 */
#include "zav_desktop/recording/synthetic_backend.h"

#include <chrono>
#include <cmath>
#include <random>

namespace zav_desktop::recording {

SyntheticStream::SyntheticStream(SyntheticBackend& backend, const StreamOptions& options, bool output,
                                 InputCallback input, OutputCallback out, std::function<void()> finished)
    : backend_(backend),
      options_(options),
      output_(output),
      input_(std::move(input)),
      out_(std::move(out)),
      finished_(std::move(finished)) {}

SyntheticStream::~SyntheticStream() { halt(false); }

// Changes the reported rate alone; sample times and pacing still use the requested rate.
double SyntheticStream::samplerate() const {
    return backend_.knobs_.reported_rate > 0.0 ? backend_.knobs_.reported_rate : options_.samplerate;
}

void SyntheticStream::start() {
    if (!backend_.knobs_.fail_start.empty()) throw DeviceError(backend_.knobs_.fail_start);
    halt(false);  // a callback that outlasted the last stop has to end first
    active_ = true;
    {
        std::lock_guard lock(wake_mutex_);
        // Set before the thread exists, so a stop straight after start waits within its bound
        // instead of finding false and going on to an unbounded join.
        producing_ = true;
    }
    thread_ = std::thread([this] { produce(); });
}

void SyntheticStream::stop() {
    // A configured failure throws before the halt, so the stream keeps running.
    if (!backend_.knobs_.fail_stop.empty()) throw DeviceError(backend_.knobs_.fail_stop);
    halt(true);
}

void SyntheticStream::abort() {
    if (!backend_.knobs_.fail_abort.empty()) throw DeviceError(backend_.knobs_.fail_abort);
    halt(true);
}

void SyntheticStream::close() {
    if (!backend_.knobs_.fail_close.empty()) throw DeviceError(backend_.knobs_.fail_close);
    halt(true);
    closed_ = true;
}

// Clears `active` and waits for the producing thread, which finishes its
// current block and pause first: at most SYNTHETIC_STOP_WAIT when bounded.
void SyntheticStream::halt(bool bounded) {
    std::unique_lock lock(wake_mutex_);
    // Changed under the mutex so that a pause cannot miss the wake-up between testing the flag and
    // going to sleep.
    active_ = false;
    wake_.notify_all();
    // The finished notification may stop its own stream.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    // On timeout the thread stays joinable and may still be inside a callback; the next start or
    // the destructor joins it.
    if (bounded && !wake_.wait_for(lock, SYNTHETIC_STOP_WAIT, [this] { return !producing_; })) return;
    // The producer takes this mutex to finish, so joining with it held would deadlock.
    lock.unlock();
    thread_.join();
}

void SyntheticStream::sleep_for(double seconds) {
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !active_.load(); });
}

void SyntheticStream::produce() {
    const SyntheticKnobs& k = backend_.knobs_;
    // The fixed seed repeats the same noise after a restart, whereas the frame counter carries on
    // from its earlier value.
    std::mt19937_64 rng(SYNTHETIC_SEED);
    std::normal_distribution<double> noise(0.0, 0.012);
    const auto channels = static_cast<std::size_t>(std::max(1, options_.channels));
    const double rate = options_.samplerate;
    const auto began = std::chrono::steady_clock::now();
    std::int64_t produced_since_start = 0;
    std::int64_t block_number = 0;
    std::vector<float> block;
    try {
        while (active_.load()) {
            // A limit of 3 delivers blocks 0, 1 and 2; zero ends before the first callback, and a
            // negative value means no limit.
            if (k.stop_after_blocks >= 0 && block_number >= k.stop_after_blocks) break;
            if (block_number == k.gap_at_block) sleep_for(k.gap_seconds);
            // A halt during the gap must not be followed by another callback.
            if (!active_.load()) break;
            std::size_t n = options_.blocksize == 0 ? SYNTHETIC_BLOCK : options_.blocksize;
            if (block_number == k.reshape_at_block) n = k.reshape_frames;
            const auto status_it = k.status_at_block.find(block_number);
            const std::string status = status_it == k.status_at_block.end() ? "" : status_it->second;
            const std::int64_t first = frames_.load();
            CallbackResult result;
            if (output_) {
                // Zeroed so that samples the callback leaves untouched play as silence.
                block.assign(n, 0.0f);
                result = out_(block.data(), n, status);
                // Kept even when the callback has just ended the stream, so this buffer can hold
                // one block more than the frame count shows.
                if (k.keep_output) {
                    std::lock_guard lock(backend_.written_mutex_);
                    backend_.written_.insert(backend_.written_.end(), block.begin(), block.end());
                }
            } else {
                block.assign(n * channels, 0.0f);
                for (std::size_t i = 0; i < n; ++i) {
                    const std::int64_t frame = first + static_cast<std::int64_t>(i);
                    const double t = static_cast<double>(frame) / rate;
                    for (std::size_t c = 0; c < channels; ++c) {
                        double v;
                        if (k.signal) v = k.signal(c, t, frame);
                        else if (c == 0) v = noise(rng) + (t > 0.3 ? 0.15 * std::sin(2 * M_PI * 180.0 * t) : 0.0);
                        else v = 0.45 * std::sin(2 * M_PI * (90.0 + 20.0 * static_cast<double>(c - 1)) * t);
                        // Samples are interleaved: with two channels, frame 3 of channel 1 lands
                        // at index 7.
                        block[i * channels + c] = static_cast<float>(v);
                    }
                }
                result = input_(block.data(), n, status);
            }
            // A block whose callback ended the stream is not counted.
            if (result != CallbackResult::proceed) break;
            frames_ += static_cast<std::int64_t>(n);
            produced_since_start += static_cast<std::int64_t>(n);
            ++block_number;
            switch (k.pacing) {
                case SyntheticKnobs::Pacing::fixed_pause:
                    sleep_for(k.pause_seconds);
                    break;
                case SyntheticKnobs::Pacing::real_time: {
                    // The deadline comes from the total produced since start, so callback delays
                    // do not add up: 4800 frames at 48000 Hz are due 100 ms after the start. After
                    // a gap, overdue blocks follow without waiting until the schedule is caught
                    // up.
                    const auto due = began + std::chrono::duration<double>(static_cast<double>(produced_since_start) / rate);
                    std::unique_lock lock(wake_mutex_);
                    wake_.wait_until(lock, due, [this] { return !active_.load(); });
                    break;
                }
                case SyntheticKnobs::Pacing::unpaced:
                    break;
            }
        }
    } catch (...) {
        // CallbackStop, CallbackAbort or a failing callback end production;
        // the owner sees `active` fall.
    }
    active_ = false;
    // Runs before the producer is marked finished, so a bounded halt elsewhere waits for this
    // notification too, and without the mutex, which a stop made from inside it needs to take.
    if (finished_) finished_();
    std::lock_guard lock(wake_mutex_);
    producing_ = false;
    wake_.notify_all();
}

SyntheticBackend::SyntheticBackend(SyntheticKnobs knobs) : knobs_(std::move(knobs)) {}

std::vector<HostApiInfo> SyntheticBackend::query_hostapis() {
    if (!knobs_.hostapis.empty()) return knobs_.hostapis;
    return {{SYNTHETIC_HOSTAPI}};
}

std::vector<DeviceInfo> SyntheticBackend::query_devices() {
    if (!knobs_.devices.empty()) return knobs_.devices;
    return {{SYNTHETIC_DEVICE, 0, 2, 2, 48000.0}};
}

void SyntheticBackend::check_input_settings(int device, int channels, double) {
    if (!knobs_.fail_check_input.empty()) throw DeviceError(knobs_.fail_check_input);
    const auto list = query_devices();
    // An index outside the list, such as a negative one, falls back to a limit of two channels.
    const int most = device >= 0 && static_cast<std::size_t>(device) < list.size()
                         ? list[static_cast<std::size_t>(device)].max_input_channels
                         : 2;
    if (channels > most) throw DeviceError("unsupported channels");
}

void SyntheticBackend::check_output_settings(int, int, double) {
    if (!knobs_.fail_check_output.empty()) throw DeviceError(knobs_.fail_check_output);
}

std::unique_ptr<Stream> SyntheticBackend::input_stream(const StreamOptions& options, InputCallback callback) {
    if (!knobs_.fail_open.empty()) throw DeviceError(knobs_.fail_open);
    // Written as a negated comparison so that a NaN rate is rejected along with zero and negative
    // ones.
    if (!(options.samplerate > 0.0) || options.channels < 1) throw DeviceError("samplerate and channels are required");
    return std::make_unique<SyntheticStream>(*this, options, false, std::move(callback), nullptr, nullptr);
}

std::unique_ptr<Stream> SyntheticBackend::output_stream(const StreamOptions& options, OutputCallback callback,
                                                        std::function<void()> finished) {
    if (!knobs_.fail_open.empty()) throw DeviceError(knobs_.fail_open);
    if (!(options.samplerate > 0.0) || options.channels < 1) throw DeviceError("samplerate and channels are required");
    return std::make_unique<SyntheticStream>(*this, options, true, nullptr, std::move(callback), std::move(finished));
}

std::vector<float> SyntheticBackend::written() const {
    // The copy is made under the lock because a running output stream may be appending.
    std::lock_guard lock(written_mutex_);
    return written_;
}

}  // namespace zav_desktop::recording
