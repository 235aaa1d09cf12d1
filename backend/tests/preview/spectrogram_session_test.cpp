// The long-lived display session with a real interactive child of the built
// zav (started through the worker switch instead of the packaged macOS
// command, which only a macOS bundle has).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "support/programs.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/native/darwin_spectrogram.h"
#include "zav_worker/spectrogram_preview.h"

extern char** environ;

namespace {

using namespace zav_worker;
using native::SpectrogramSession;

std::vector<std::uint8_t> tone_wav(double seconds, double hz, int fs = 16000) {
    std::vector<std::int16_t> x(static_cast<std::size_t>(seconds * fs));
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2.0 * std::numbers::pi * hz * i / fs)));
    }
    return io::encode_wav(phonetic_core::models::AudioInput(phonetic_core::models::SampleArray::mono(std::move(x)), fs));
}

native::SpawnSpec interactive_child() {
    native::SpawnSpec spec;
    spec.argv = test_support::zav_worker_command(SPECTROGRAM_PREVIEW_MODULE, {std::string(INTERACTIVE_ARGUMENT)});
    for (char** item = environ; *item != nullptr; ++item) spec.environment.emplace_back(*item);
    return spec;
}

std::pair<std::string, int> failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const PreviewError& e) {
        return {e.code(), e.status()};
    }
    return {"", 0};
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(DisplaySession, KeepsOneChildAndAnswersRepeatsFromItsCache) {
    SpectrogramSession session(60.0, interactive_child);
    EXPECT_FALSE(session.child_pid().has_value());  // nothing before the first call
    const auto wav = tone_wav(1.0, 1000.0);
    const auto first = session.render(wav, 0, 0.0, 1.0, 500, 20.0);
    EXPECT_DOUBLE_EQ(first["dx"].get<double>(), 0.002);
    const pid_t child = *session.child_pid();
    // Another window of the same recording: the same child.
    const auto second = session.render(wav, 0, 0.2, 0.6, 200, 20.0);
    EXPECT_EQ(second["width"], 200);
    EXPECT_EQ(*session.child_pid(), child);
    // A repeat is answered without the child: a stopped child cannot answer.
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    EXPECT_EQ(session.render(wav, 0, 0.0, 1.0, 500, 2.0), first);
    // A new window must ask it: the time-out ends the child.
    EXPECT_EQ(failure_of([&] { session.render(wav, 0, 0.1, 0.9, 300, 0.5); }),
              std::make_pair(std::string("preview_timeout"), 503));
    EXPECT_FALSE(session.child_pid().has_value());
    for (int i = 0; i < 100 && alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(child));
    // The next call starts clean and sends the audio again.
    EXPECT_EQ(session.render(wav, 0, 0.1, 0.9, 300, 20.0)["width"], 300);
    EXPECT_NE(*session.child_pid(), child);
}

TEST(DisplaySession, FailuresEndTheChildAndKeepTheirCodes) {
    SpectrogramSession session(60.0, interactive_child);
    const auto wav = tone_wav(1.0, 500.0);
    EXPECT_EQ(failure_of([&] { session.render({}, 0, 0.0, 1.0, 500, 20.0); }),
              std::make_pair(std::string("preview_too_large"), 413));
    EXPECT_FALSE(session.child_pid().has_value());  // refused before any child
    session.render(wav, 0, 0.0, 1.0, 500, 20.0);
    const pid_t child = *session.child_pid();
    for (const auto& [start, end, channel] : {std::tuple{0.5, 0.509, 0}, std::tuple{0.0, 1.0, 1}}) {
        EXPECT_EQ(failure_of([&] { session.render(wav, channel, start, end, 500, 20.0); }),
                  std::make_pair(std::string("invalid_spectrogram_input"), 422));
        EXPECT_FALSE(session.child_pid().has_value());
    }
    EXPECT_FALSE(alive(child));
    const std::vector<std::uint8_t> garbage(4000, 'x');
    EXPECT_EQ(failure_of([&] { session.render(garbage, 0, 0.0, 1.0, 500, 20.0); }),
              std::make_pair(std::string("invalid_spectrogram_input"), 422));
    // A child that dies between calls is replaced at the next one.
    session.render(wav, 0, 0.0, 1.0, 400, 20.0);
    const pid_t replaced = *session.child_pid();
    ::kill(replaced, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_DOUBLE_EQ(session.render(wav, 0, 0.0, 0.5, 200, 20.0)["dx"].get<double>(), 0.0025);
    EXPECT_NE(*session.child_pid(), replaced);
}

TEST(DisplaySession, AnIdleChildEndsAndItsAnswersWithIt) {
    SpectrogramSession session(0.5, interactive_child);
    const auto wav = tone_wav(1.0, 700.0);
    session.render(wav, 0, 0.0, 1.0, 500, 20.0);
    const pid_t child = *session.child_pid();
    for (int i = 0; i < 150 && session.child_pid(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(session.child_pid().has_value());
    EXPECT_FALSE(alive(child));
    // The cached answer went with the child: asking again starts a new one.
    session.render(wav, 0, 0.0, 1.0, 500, 20.0);
    EXPECT_TRUE(session.child_pid().has_value());
    session.close();
    EXPECT_FALSE(session.child_pid().has_value());
}

}  // namespace
