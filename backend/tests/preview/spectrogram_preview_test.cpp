// The display preview through real children. This test binary serves as the
// executable its children run: started with the worker switch, it runs the
// named entry instead of the tests (as the zav executable does).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime_profile.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/spectrogram_preview.h"

namespace {

using namespace zav_worker;
using Json = nlohmann::ordered_json;

const int worker_entry = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    for (std::size_t i = 0; i < all.size();) {
        const std::size_t end = all.find('\0', i);
        argv.push_back(all.substr(i, end - i));
        i = end == std::string::npos ? all.size() : end + 1;
    }
    if (argv.size() >= 3 && argv[1] == WORKER_SWITCH) {
        std::exit(dispatch(argv[2], std::vector<std::string>(argv.begin() + 3, argv.end())));
    }
    return 0;
}();

// render runs its children through the runtime profile, which names the built zav.
const auto* const runtime_profile = ::testing::AddGlobalTestEnvironment(new test_support::RuntimeProfileEnvironment);

std::vector<std::uint8_t> tone_wav(double seconds, double amplitude, int fs = 16000) {
    std::vector<std::int16_t> x(static_cast<std::size_t>(seconds * fs));
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / fs)));
    }
    return io::encode_wav(phonetic_core::models::AudioInput(phonetic_core::models::SampleArray::mono(std::move(x)), fs));
}

std::vector<std::uint8_t> unbase64(const std::string& text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n) - (text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : text.ends_with("=") ? 1 : 0));
    return out;
}

std::pair<std::string, int> failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const PreviewError& e) {
        return {e.code(), e.status()};
    }
    return {"", 0};
}

TEST(SpectrogramPreviewChild, RendersInAChildAndAnswersItsFailures) {
    const auto wav = tone_wav(1.0, 0.3);
    const Json view = render(wav, 0, 0.0, 1.0, 500);
    const std::vector<std::string> keys{"start", "end", "frequency_max", "x1", "dx", "y1", "dy", "width", "height",
                                        "pixels_base64", "backend", "binding_version", "praat_version",
                                        "window_length", "dynamic_range", "preemphasis", "time_step"};
    std::vector<std::string> got;
    for (const auto& [k, v] : view.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    EXPECT_DOUBLE_EQ(view.at("dx").get<double>(), 0.002);
    EXPECT_DOUBLE_EQ(view.at("frequency_max").get<double>(), 5000.0);
    const auto pixels = unbase64(view.at("pixels_base64").get<std::string>());
    EXPECT_EQ(pixels.size(), view.at("width").get<std::size_t>() * view.at("height").get<std::size_t>());
    EXPECT_EQ(*std::min_element(pixels.begin(), pixels.end()), 0);

    const Json silent = render(tone_wav(0.5, 0.0), 0, 0.1, 0.4, 300);
    for (const auto b : unbase64(silent.at("pixels_base64").get<std::string>())) ASSERT_EQ(b, 255);

    const std::vector<std::uint8_t> garbage{'R', 'I', 'F', 'F', 1, 2, 3};
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string code;
        int status;
    };
    const std::vector<Case> cases{
        {"channel", [&] { render(wav, 1, 0.0, 1.0, 500); }, "invalid_spectrogram_input", 422},
        {"9 ms", [&] { render(wav, 0, 0.5, 0.509, 500); }, "invalid_spectrogram_input", 422},
        {"width", [&] { render(wav, 0, 0.0, 1.0, 1001); }, "invalid_spectrogram_input", 422},
        {"not a WAV", [&] { render(garbage, 0, 0.0, 1.0, 500); }, "invalid_spectrogram_input", 422},
        {"empty", [&] { render({}, 0, 0.0, 1.0, 500); }, "invalid_spectrogram_input", 422},
        {"no JSON for NaN", [&] { render(wav, 0, NAN, 1.0, 500); }, "invalid_spectrogram_input", 422},
        {"time-out", [&] { render(wav, 0, 0.0, 1.0, 500, 0.001); }, "preview_timeout", 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(c.call), std::make_pair(c.code, c.status));
    }
}

TEST(SpectrogramPreviewChild, PayloadOverTheLimitIsRefusedBeforeAnyChild) {
    const std::vector<std::uint8_t> big(PREVIEW_MAX_BYTES + 1, 0);
    EXPECT_EQ(failure_of([&] { render(big, 0, 0.0, 1.0); }), std::make_pair(std::string("preview_too_large"), 413));
}

TEST(SpectrogramPreviewChild, OutputFramingAndGarbage) {
    const std::string ok = R"({"width": 100})";
    EXPECT_EQ(parse_preview_output("1234\n" + ok).at("width"), 100);
    const std::pair<std::string, int> failed{"preview_resource_failed", 503};
    const std::vector<std::string> bad{
        ok,                                            // no process-id line
        "\n" + ok,                                     // empty id
        "12a4\n" + ok,                                 // not digits
        std::string(21, '1') + "\n" + ok,              // 21 digits
        "12\nnot json",                                // garbage
        "12\n[1, 2]",                                  // not an object
        "12\n" + std::string("{\"error\": 3}"),        // a code that is no text
        "12\n{\"x\": \"" + std::string(PREVIEW_OUTPUT_MAX_BYTES, 'a') + "\"}",  // too much
    };
    for (const std::string& out : bad) {
        SCOPED_TRACE(out.substr(0, 40));
        EXPECT_EQ(failure_of([&] { parse_preview_output(out); }), failed);
    }
    EXPECT_EQ(failure_of([] { parse_preview_output("7\n{\"error\": \"preview_memory_exceeded\"}"); }),
              std::make_pair(std::string("preview_memory_exceeded"), 422));
}

TEST(PreviewSlot, SecondTakerIsRefusedAtOnceUntilTheFirstLeaves) {
    {
        PreviewSlot first;
        std::pair<std::string, int> other;
        std::thread t([&] { other = failure_of([] { PreviewSlot second; }); });
        t.join();
        EXPECT_EQ(other, std::make_pair(std::string("preview_busy"), 429));
    }
    EXPECT_NO_THROW(PreviewSlot again);
}

TEST(SpectrogramPreviewChild, InteractiveChildKeepsTheLastRecording) {
    native::ChildProcess child(command(SPECTROGRAM_PREVIEW_MODULE, {"--interactive"}), native::ChildStdio{});
    native::LineReader lines(child.output_fd());
    const auto pid = lines.read_line(32, -1, 10);
    ASSERT_EQ(pid.kind, native::LineRead::Kind::line);
    EXPECT_EQ(pid.text, std::to_string(child.pid()) + "\n");
    // Each answer: its length line, then exactly that many bytes.
    auto answer = [&]() -> Json {
        const auto length = lines.read_line(32, -1, 30);
        if (length.kind != native::LineRead::Kind::line) return Json();
        const std::size_t n = std::stoul(length.text);
        std::string body;
        while (body.size() < n) {
            const auto part = lines.read_line(n - body.size(), -1, 30);
            if (part.text.empty()) break;
            body += part.text;
        }
        return Json::parse(body);
    };
    const auto wav = tone_wav(1.0, 0.3);
    auto write = [&](const std::string& text) { native::write_all(child.input_fd(), text); };
    write(preview_header(0, 0, 0.0, 1.0, 500));
    EXPECT_EQ(answer(), Json({{"error", "invalid_spectrogram_input"}}));
    write(preview_header(wav.size(), 0, 0.0, 1.0, 500));
    write(std::string(wav.begin(), wav.end()));
    EXPECT_EQ(answer().at("width"), 496);
    write(preview_header(0, 0, 0.2, 0.6, 200));
    const Json reused = answer();
    EXPECT_DOUBLE_EQ(reused.at("start").get<double>(), 0.2);
    EXPECT_DOUBLE_EQ(reused.at("dx").get<double>(), 0.002);
    // A failed decode leaves no recording kept.
    write(preview_header(3, 0, 0.0, 1.0, 500) + "abc");
    EXPECT_EQ(answer(), Json({{"error", "invalid_spectrogram_input"}}));
    write(preview_header(0, 0, 0.2, 0.6, 200));
    EXPECT_EQ(answer(), Json({{"error", "invalid_spectrogram_input"}}));
    child.close_input();
    EXPECT_EQ(child.wait_for(10), 0);
}

}  // namespace
