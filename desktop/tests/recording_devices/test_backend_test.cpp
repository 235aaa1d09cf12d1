// The test device the recording check installs in a window: its fixed
// listing, the signal's numbers at 48 kHz, callbacks that end a stream by
// throwing, a restart that continues the time axis, and a stop that does not
// wait for a stuck callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "zav_desktop/m16_bridge.h"
#include "zav_desktop/m16_test_backend.h"
#include "zav_desktop/recording/devices.h"

namespace {

using zav_desktop::m16_test_backend::Backend;
using namespace zav_desktop::recording;

constexpr double RATE = 48000.0;

// Starts `stream`, whose callback collects into `sink` and throws on call
// `blocks` + 1, and returns what it collected.
std::vector<float> record(SyntheticStream& stream, std::vector<float>& sink, std::atomic<int>& calls, int blocks) {
    calls = 0;
    sink.clear();
    stream.start();
    while (stream.active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(calls.load(), blocks + 1);
    return sink;
}

TEST(TestSoundDevice, ListingIsFixedAndTheWindowChoosesIt) {
    Backend backend;
    ASSERT_EQ(backend.query_hostapis().size(), 1u);
    EXPECT_EQ(backend.query_hostapis()[0].name, "M16 synthetic test only");
    const auto listed = backend.query_devices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "合成验证声卡（非真实硬件）");
    EXPECT_EQ(listed[0].hostapi, 0);
    EXPECT_EQ(listed[0].max_input_channels, 2);
    EXPECT_EQ(listed[0].max_output_channels, 2);
    EXPECT_EQ(listed[0].default_samplerate, 48000.0);
    // The identity the service derives is the same for every instance.
    EXPECT_EQ(devices(backend)[0].id, devices(*std::make_unique<Backend>())[0].id);

    try {
        backend.check_input_settings(7, 3, RATE);
        ADD_FAILURE() << "three input channels accepted";
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "unsupported channels");
    }
    EXPECT_NO_THROW(backend.check_input_settings(5, 2, 11025.0));
    EXPECT_NO_THROW(backend.check_output_settings(0, 1, RATE));
    const InputCallback ignore = [](const float*, std::size_t, const std::string&) { return CallbackResult::proceed; };
    for (const StreamOptions& missing : {StreamOptions{.samplerate = 0.0, .channels = 2},
                                         StreamOptions{.samplerate = RATE, .channels = 0}})
        EXPECT_THROW((void)backend.input_stream(missing, ignore), DeviceError);

    ::setenv(zav_desktop::SOUND_DEVICES_VARIABLE, "synthetic", 1);
    const auto chosen = zav_desktop::window_sound_backend();
    ::unsetenv(zav_desktop::SOUND_DEVICES_VARIABLE);
    EXPECT_NE(dynamic_cast<Backend*>(chosen.get()), nullptr);
}

TEST(TestSoundDevice, SignalNumbersAt48kHz) {
    Backend backend;
    std::vector<float> got;
    std::atomic<int> calls{0};
    constexpr int BLOCKS = 16;  // past 0.3 s
    constexpr std::size_t C = 3;
    auto stream = backend.input_stream({.samplerate = RATE, .channels = int(C), .blocksize = 1024},
                                       [&](const float* b, std::size_t n, const std::string& status) {
                                           EXPECT_EQ(status, "");
                                           if (++calls > BLOCKS) throw Backend::CallbackStop{};
                                           got.insert(got.end(), b, b + n * C);
                                           return CallbackResult::proceed;
                                       });
    auto& synthetic = dynamic_cast<SyntheticStream&>(*stream);
    const auto first = record(synthetic, got, calls, BLOCKS);
    ASSERT_EQ(first.size(), BLOCKS * 1024 * C);
    EXPECT_EQ(synthetic.frames(), BLOCKS * 1024);  // the block whose callback threw is not counted

    auto at = [&](std::size_t frame, std::size_t c) { return double(first[frame * C + c]); };
    auto tone = [](std::size_t frame) { return std::sin(2 * M_PI * 180.0 * double(frame) / RATE); };
    // Channel 0: noise of sd 0.012 alone through the first 14 blocks.
    double sum = 0, sq = 0;
    for (std::size_t f = 0; f < 14 * 1024; ++f) {
        sum += at(f, 0);
        sq += at(f, 0) * at(f, 0);
    }
    const double n = 14 * 1024;
    EXPECT_NEAR(std::sqrt(sq / n - sum / n * sum / n), 0.012, 0.0006);
    // The 180 Hz tone of 0.15 begins after frame 14,400: the 64 frames up to
    // it hold none of it, the 64 after it all of it (the projection of the
    // tone on noise alone is about ±0.07).
    struct Window {
        std::size_t from, to;
        bool toned;
    };
    for (const Window w : {Window{14336, 14401, false}, Window{14401, 14465, true}, Window{15000, 16384, true}}) {
        double projection = 0, energy = 0;
        for (std::size_t f = w.from; f < w.to; ++f) {
            projection += at(f, 0) * tone(f);
            energy += tone(f) * tone(f);
        }
        EXPECT_NEAR(projection, w.toned ? 0.15 * energy : 0.0, 0.2 + 0.02 * std::sqrt(energy)) << w.from;
    }
    // Further channels: pure tones of 90 and 110 Hz to float rounding.
    for (std::size_t f = 0; f < BLOCKS * 1024; f += 7) {
        const double t = double(f) / RATE;
        ASSERT_EQ(first[f * C + 1], static_cast<float>(0.45 * std::sin(2 * M_PI * 90.0 * t))) << f;
        ASSERT_EQ(first[f * C + 2], static_cast<float>(0.45 * std::sin(2 * M_PI * 110.0 * t))) << f;
    }

    // A restart replays the noise from its start but continues the time
    // axis where the stream stopped.
    const auto again = record(synthetic, got, calls, BLOCKS);
    EXPECT_EQ(synthetic.frames(), 2 * BLOCKS * 1024);
    const double t0 = double(BLOCKS * 1024) / RATE;
    EXPECT_EQ(again[1], static_cast<float>(0.45 * std::sin(2 * M_PI * 90.0 * t0)));
    for (std::size_t f = 0; f < 1024; ++f)
        ASSERT_NEAR(double(again[f * C]) - double(first[f * C]), 0.15 * std::sin(2 * M_PI * 180.0 * (t0 + double(f) / RATE)),
                    1e-6)
            << f;
}

TEST(TestSoundDevice, OutputStreamsAndTheirEndings) {
    Backend backend;
    struct Ending {
        const char* name;
        std::function<CallbackResult()> third_call;
    };
    const Ending endings[] = {
        {"returns stop", [] { return CallbackResult::stop; }},
        {"throws stop", []() -> CallbackResult { throw Backend::CallbackStop{}; }},
        {"throws abort", []() -> CallbackResult { throw Backend::CallbackAbort{}; }},
        {"fails", []() -> CallbackResult { throw std::runtime_error("player broke"); }},
    };
    for (const Ending& ending : endings) {
        std::atomic<int> calls{0}, finished{0};
        std::atomic<std::size_t> widest{0};
        auto stream = backend.output_stream({.samplerate = RATE, .channels = 2, .blocksize = 1024},
                                            [&](float* block, std::size_t frames, const std::string&) {
                                                // One channel, zero-filled, whatever was asked.
                                                for (std::size_t i = 0; i < frames; ++i) {
                                                    EXPECT_EQ(block[i], 0.0f);
                                                    block[i] = 0.5f;
                                                }
                                                widest = std::max<std::size_t>(widest, frames);
                                                return ++calls == 3 ? ending.third_call() : CallbackResult::proceed;
                                            },
                                            [&] { ++finished; });
        auto& synthetic = dynamic_cast<SyntheticStream&>(*stream);
        EXPECT_TRUE(synthetic.output());
        stream->stop();  // never started: returns at once without a notification
        EXPECT_EQ(finished.load(), 0);
        stream->start();
        while (stream->active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stream->close();
        EXPECT_EQ(calls.load(), 3) << ending.name;
        EXPECT_EQ(synthetic.frames(), 2 * 1024) << ending.name;
        EXPECT_EQ(finished.load(), 1) << ending.name;
        EXPECT_EQ(widest.load(), 1024u) << ending.name;
        EXPECT_TRUE(synthetic.closed());
    }
    EXPECT_TRUE(backend.written().empty());  // what the player wrote is discarded
}

TEST(TestSoundDevice, StopDoesNotWaitForAStuckCallback) {
    Backend backend;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> inside{false};
    auto stream = backend.input_stream({.samplerate = RATE, .channels = 1},
                                       [&](const float*, std::size_t, const std::string&) {
                                           inside = true;
                                           std::unique_lock lock(m);
                                           cv.wait(lock, [&] { return release; });
                                           inside = false;
                                           return CallbackResult::proceed;
                                       });
    stream->start();
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stream->stop();  // returns after its wait although the callback still runs
    EXPECT_TRUE(inside.load());
    EXPECT_FALSE(stream->active());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    stream.reset();  // the owner's destructor joins the thread once the callback returns
    EXPECT_FALSE(inside.load());
}

}  // namespace
