// Audition through the synthetic output: what the device receives is the
// played channel times volume and peak gain, a reference list leaves the
// residual, and the refusals and stream faults are reported.
#include <gtest/gtest.h>

#include <thread>

#include "zav_desktop/recording/devices.h"
#include "zav_desktop/recording/playback.h"
#include "zav_desktop/recording/synthetic_backend.h"

namespace {

using namespace zav_desktop::recording;
namespace pr = phonetic_core::recording;

class RecordingPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zav-playback-XXXXXX";
        base_ = mkdtemp(pattern);
        project_ = std::make_unique<Project>(base_ / "p", true);
        // 20,000 stereo frames: channel 0 peaks at 0.25, channel 1 at 0.01.
        std::vector<float> s(20000 * 2);
        for (std::size_t i = 0; i < 20000; ++i) {
            s[2 * i] = static_cast<float>(0.25 * std::sin(0.01 * double(i)));
            s[2 * i + 1] = static_cast<float>(0.01 * std::sin(0.02 * double(i)));
        }
        spans_ = {save_pcm(project_->root(), "takes/a/raw/000000.f32", pr::audio(20000, 2, s))};
        samples_ = std::move(s);
        config_ = Json{{"sample_rate", 48000}, {"channels", 2}};
    }
    void TearDown() override {
        project_.reset();
        fs::remove_all(base_);
    }

    std::vector<float> play(SyntheticBackend& backend, std::int64_t channel, const nlohmann::json& auto_gain,
                            const std::optional<EditList>& reference = {}) {
        auto p = Playback::start(project_->root(), spans_, config_, devices(backend)[0].id, channel, 0.5, backend,
                                 reference, auto_gain);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!p->finished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(p->finished());
        EXPECT_EQ(p->error(), "");
        EXPECT_EQ(p->position(), 20000);
        p->stop();
        auto out = backend.written();
        out.resize(20000);
        return out;
    }

    fs::path base_;
    std::unique_ptr<Project> project_;
    EditList spans_;
    std::vector<float> samples_;
    Json config_;
};

TEST_F(RecordingPlayback, TheDeviceReceivesTheChannelAtVolumeTimesPeakGain) {
    struct Case {
        std::int64_t channel;
        bool auto_gain;
        double gain;
    };
    const Case cases[] = {{0, true, 0.5 * 0.8912509381337456 / 0.25}, {0, false, 0.5}, {1, true, 0.5 * 32.0}};
    // The device takes a block every 8 ms, as a device does at its own pace:
    // an unpaced one could outrun the feeder (under the sanitizers it did),
    // which playback rightly reports as a starved buffer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        SyntheticBackend backend({.pacing = SyntheticKnobs::Pacing::fixed_pause, .keep_output = true});
        const auto out = play(backend, c.channel, c.auto_gain);
        for (std::size_t i = 0; i < 20000; i += 37) {
            const double want = samples_[2 * i + static_cast<std::size_t>(c.channel)] * c.gain;
            ASSERT_NEAR(out[i], want, 1e-6) << i;
        }
    }
    // The residual against the list itself is silence, played at gain 1.
    SyntheticBackend backend({.pacing = SyntheticKnobs::Pacing::fixed_pause, .keep_output = true});
    const auto residual = play(backend, 0, true, spans_);
    for (float v : residual) ASSERT_EQ(v, 0.0f);
}

TEST_F(RecordingPlayback, RefusalsAndStreamFaults) {
    SyntheticBackend backend({.pacing = SyntheticKnobs::Pacing::unpaced});
    const std::string id = devices(backend)[0].id;
    auto refused = [&](const std::string& device, std::int64_t channel, double volume, const nlohmann::json& auto_gain) {
        try {
            (void)Playback::start(project_->root(), spans_, config_, device, channel, volume, backend, {}, auto_gain);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    EXPECT_EQ(refused("0123", 0, 0.5, true), SELECT_OUTPUT_DEVICE);
    EXPECT_EQ(refused(id, 2, 0.5, true), AUDITION_SETTINGS_INVALID);
    EXPECT_EQ(refused(id, 0, 1.5, true), AUDITION_SETTINGS_INVALID);
    EXPECT_EQ(refused(id, 0, 0.5, 1), AUDITION_AUTO_GAIN_BOOLEAN);

    SyntheticBackend flaky({.pacing = SyntheticKnobs::Pacing::unpaced, .status_at_block = {{2, "output underflow"}}});
    auto p = Playback::start(project_->root(), spans_, config_, devices(flaky)[0].id, 0, 0.5, flaky);
    while (!p->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(p->error(), std::string(PLAYBACK_STATUS_PREFIX) + "output underflow");
    EXPECT_EQ(p->display()["key"], "errors.recording.playbackStreamStatus");
    EXPECT_EQ(p->position(), 2 * 1024);
    p->stop();

    // A stream that cannot be closed keeps the playback for another stop.
    SyntheticBackend sticky({.pacing = SyntheticKnobs::Pacing::fixed_pause, .fail_close = "device busy"});
    auto q = Playback::start(project_->root(), spans_, config_, devices(sticky)[0].id, 0, 0.5, sticky);
    EXPECT_THROW(q->stop(), PlaybackError);
    EXPECT_EQ(q->error(), std::string(PLAYBACK_CLOSE_PREFIX) + "device busy");
    sticky.knobs().fail_close.clear();
    q->stop();
    EXPECT_TRUE(q->finished());
}

}  // namespace
