// The `files` object's spectrogram preview against the real local service
// on Linux: a granted recording's spectrogram through the session and
// through the bridge's preview slot, the request checks, the failure codes
// the page may see, and the slot answering busy at once.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/qt/files_bridge.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int RATE = 44'100;
constexpr double SECONDS = 12.0;
constexpr double ANSWER_WAIT_SECONDS = 60.0;

// A mono 16-bit WAV of a vowel-like tone: harmonics of a gliding F0 shaped
// by two resonances, so the picture has something to show.
std::string vowel_wav(int rate, double seconds) {
    const auto frames = static_cast<std::uint32_t>(rate * seconds);
    std::vector<std::int16_t> samples(frames);
    double phase = 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 110.0 + 20.0 * std::sin(t);
        phase += 2 * M_PI * f0 / rate;
        double x = 0;
        for (int h = 1; h * f0 < 5000; ++h) {
            const double f = h * f0;
            const double gain = 1.0 / (1.0 + std::pow((f - 700) / 150, 2)) + 0.5 / (1.0 + std::pow((f - 1200) / 200, 2));
            x += gain * std::sin(h * phase);
        }
        samples[i] = static_cast<std::int16_t>(std::clamp(x * 8000, -32000.0, 32000.0));
    }
    return desktop_test::mono_wav(rate, samples);
}

std::string base64_decoded(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("not base64");
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

Json preview_request(const std::string& id, double start, double end, int width = 1000, int channel = 0) {
    return {{"id", id}, {"start", start}, {"end", end}, {"width", width}, {"channel", channel}};
}

class PreviewSlotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        session_ = desktop_test::start_validated_services(temp_->path()).session.release();

        const fs::path folder = temp_->path() / "recordings";
        fs::create_directories(folder);
        wav_ = new std::string(vowel_wav(RATE, SECONDS));
        desktop_test::write_file(folder / "vowel.wav", *wav_);
        desktop_test::write_file(folder / "vowel.TextGrid", "not a recording");
        NativeHooks hooks;
        hooks.pick_directory = [folder](std::string_view) { return std::optional<fs::path>(folder); };
        const Json grant = Json::parse(session_->invoke(R"({"op":"choose","purpose":"input"})", hooks));
        ASSERT_EQ(grant["ok"], true) << grant.dump();
        const Json listing = Json::parse(session_->invoke(Json{{"op", "list"}, {"id", grant["value"]["id"]}}.dump(), {}));
        for (const auto& file : listing["value"]) ids_[file["name"].get<std::string>()] = file["id"];
        ASSERT_EQ(ids_.size(), 2U) << listing.dump();
    }
    static void TearDownTestSuite() {
        delete session_;
        delete wav_;
        delete temp_;
    }

    static TempDir* temp_;
    static DesktopSession* session_;
    static std::string* wav_;
    static std::map<std::string, std::string> ids_;
};

TempDir* PreviewSlotTest::temp_ = nullptr;
DesktopSession* PreviewSlotTest::session_ = nullptr;
std::string* PreviewSlotTest::wav_ = nullptr;
std::map<std::string, std::string> PreviewSlotTest::ids_;

TEST_F(PreviewSlotTest, AGrantedRecordingGivesItsSpectrogramWithTheFilesDigest) {
    const Json reply = Json::parse(session_->run_preview(preview_request(ids_["vowel.wav"], 1.0, 2.0, 500).dump()));
    ASSERT_EQ(reply["ok"], true) << reply.dump().substr(0, 300);
    const Json& view = reply["value"];
    EXPECT_EQ(view["sha256"], zav_worker::sha256_hex(*wav_));
    EXPECT_EQ(view["start"], 1.0);
    EXPECT_EQ(view["end"], 2.0);
    EXPECT_DOUBLE_EQ(view["dx"].get<double>(), 0.002) << "1 s over 500 columns";
    EXPECT_EQ(view["frequency_max"], 5000.0);
    const int width = view["width"], height = view["height"];
    EXPECT_NEAR(width, 500, 2);
    // The rows tile the band up to the top frequency.
    const double dy = view["dy"];
    EXPECT_GE(dy, 20.0);
    EXPECT_NEAR(view["y1"].get<double>() + (height - 0.5) * dy, 5000.0, dy);
    const double x1 = view["x1"];
    EXPECT_GE(x1, 1.0);
    EXPECT_LE(x1 + (width - 1) * view["dx"].get<double>(), 2.0 + 1e-9);
    const std::string pixels = base64_decoded(view["pixels_base64"]);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width * height));
    // Rows from the lowest frequency: the resonance near 700 Hz is darker
    // than the empty band near 4.5 kHz.
    const auto row_mean = [&](double hz) {
        const int row = static_cast<int>(std::lround((hz - view["y1"].get<double>()) / view["dy"].get<double>()));
        double sum = 0;
        for (int c = 0; c < width; ++c) sum += static_cast<unsigned char>(pixels[row * width + c]);
        return sum / width;
    };
    EXPECT_LT(row_mean(700), row_mean(4500) - 60);
}

TEST_F(PreviewSlotTest, RefusalsReachThePageAsTheirNarrowedCodes) {
    const std::string wav = ids_["vowel.wav"];
    Json extra = preview_request(wav, 0.0, 1.0);
    extra["purpose"] = "x";
    Json missing = preview_request(wav, 0.0, 1.0);
    missing.erase("channel");
    Json fractional = preview_request(wav, 0.0, 1.0);
    fractional["width"] = 500.5;
    const struct {
        const char* what;
        std::string request;
        const char* error;
    } cases[] = {
        {"an extra key", extra.dump(), "preview_failed"},
        {"a missing key", missing.dump(), "preview_failed"},
        {"a fractional width", fractional.dump(), "preview_failed"},
        {"text that is not JSON", "{\"id\":", "preview_failed"},
        {"an id never given", preview_request("no-such-id", 0.0, 1.0).dump(), "preview_failed"},
        {"a width under the route's range", preview_request(wav, 0.0, 1.0, 99).dump(), "preview_failed"},
        {"a channel the recording lacks", preview_request(wav, 0.0, 1.0, 500, 1).dump(), "invalid_spectrogram_input"},
        {"a 9 ms window", preview_request(wav, 1.0, 1.009, 500).dump(), "invalid_spectrogram_input"},
        {"a window past the end", preview_request(wav, 11.0, 13.0, 500).dump(), "invalid_spectrogram_input"},
        {"a file that is no WAV", preview_request(ids_["vowel.TextGrid"], 0.0, 1.0).dump(), "invalid_spectrogram_input"},
    };
    for (const auto& c : cases) {
        const Json reply = Json::parse(session_->run_preview(c.request));
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}})) << c.what;
    }
}

// Through the bridge as the page uses it: the answer arrives on
// previewReady; a second request while one runs is answered busy at once
// and never queued; the slot is free again once the first has answered.
TEST_F(PreviewSlotTest, TheSlotTakesOnePreviewAndAnswersBusyAtOnce) {
    int argc = 1;
    char name[] = "preview-slot-test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    Bridge bridge(nullptr, *session_);
    std::map<QString, std::vector<Json>> answers;
    std::map<QString, Clock::time_point> answered_at;
    QObject::connect(&bridge, &Bridge::previewReady, [&](const QString& id, const QString& reply) {
        answers[id].push_back(Json::parse(reply.toStdString()));
        answered_at[id] = Clock::now();
    });
    const auto wait_for = [&](const QString& id) {
        const auto until = Clock::now() + std::chrono::duration<double>(ANSWER_WAIT_SECONDS);
        while (!answers.contains(id) && Clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return answers.contains(id);
    };
    const std::string wav = ids_["vowel.wav"];

    bridge.preview("first", QString::fromStdString(preview_request(wav, 0.25, 10.25).dump()));
    bridge.preview("second", QString::fromStdString(preview_request(wav, 0.5, 10.5).dump()));
    ASSERT_EQ(answers["second"].size(), 1U) << "busy is answered inside the call";
    EXPECT_EQ(answers["second"][0], (Json{{"ok", false}, {"error", "preview_busy"}}));
    ASSERT_TRUE(wait_for("first"));
    EXPECT_EQ(answers["first"][0]["ok"], true);

    // The 10 s window's round trip through the slot: request text in,
    // reply signal out (each window new to the service's memo).
    std::vector<double> millis;
    for (int i = 0; i < 5; ++i) {
        const QString id = QString("window%1").arg(i);
        const double start = 0.1 + 0.37 * i;
        const auto sent = Clock::now();
        bridge.preview(id, QString::fromStdString(preview_request(wav, start, start + 10.0).dump()));
        ASSERT_TRUE(wait_for(id));
        ASSERT_EQ(answers[id][0]["ok"], true) << answers[id][0].dump().substr(0, 300);
        EXPECT_EQ(answers[id][0]["value"]["sha256"], zav_worker::sha256_hex(*wav_));
        millis.push_back(std::chrono::duration<double, std::milli>(answered_at[id] - sent).count());
    }
    // The last window again: the service answers from its memo, so this is
    // the desktop's own share (file read, bridge, loopback HTTP).
    const double start = 0.1 + 0.37 * 4;
    const auto sent = Clock::now();
    bridge.preview("again", QString::fromStdString(preview_request(wav, start, start + 10.0).dump()));
    ASSERT_TRUE(wait_for("again"));
    EXPECT_EQ(answers["again"][0]["value"]["pixels_base64"], answers["window4"][0]["value"]["pixels_base64"]);
    const double again_ms = std::chrono::duration<double, std::milli>(answered_at["again"] - sent).count();
    std::sort(millis.begin(), millis.end());
    std::fprintf(stderr,
                 "preview_round_trip window_s=10 rate=%d width=1000 runs=%zu min_ms=%.1f median_ms=%.1f max_ms=%.1f "
                 "repeat_ms=%.1f\n",
                 RATE, millis.size(), millis.front(), millis[millis.size() / 2], millis.back(), again_ms);
    bridge.shutdown();
}

}  // namespace
}  // namespace zav_desktop
