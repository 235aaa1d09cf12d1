// A 20-minute stereo recording at 48 kHz (about 230 MB) previewed through
// the desktop's local service: the service streams it to disk without
// holding it, the session answers with the file's digest and its 1 kHz
// overview, and the closings shown in the micro window of a region in the
// middle are those the EGG job finds there.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local_service/service_fixture.h"
#include "support/egg_stereo.h"
#include "support/http_client.h"
#include "support/runtime_profile.h"
#include "phonetic_core/egg/bounded.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/egg_preview.h"
#include "zav_worker/egg_recording.h"

namespace {

namespace fs = std::filesystem;
using test_support::HttpReply;
using zav_worker::Json;

constexpr std::int64_t RATE = 48000;
constexpr std::int64_t SECONDS = 1200;
// The recording repeats a take of this length; no seam falls inside the
// region looked at (600 to 602 s).
constexpr std::int64_t TAKE_SECONDS = 9;
constexpr double ROI_START = 600, ROI_END = 602;
constexpr std::int64_t RSS_GROWTH_MAX_BYTES = 32'000'000;
constexpr double SLOW_REPLY_SECONDS = 300;

std::string little(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// 16-bit stereo PCM, the take repeated to the full length.
std::string long_recording() {
    const std::vector<std::uint8_t> take = egg_stereo::wav(egg_stereo::recording(TAKE_SECONDS, RATE));
    const std::string samples(take.begin() + 44, take.end());
    const std::uint64_t data = static_cast<std::uint64_t>(SECONDS * RATE * 4);
    std::string wav = "RIFF" + little(36 + data, 4) + "WAVEfmt " + little(16, 4) + little(1, 2) + little(2, 2) +
                      little(RATE, 4) + little(RATE * 4, 4) + little(4, 2) + little(16, 2) + "data" + little(data, 4);
    wav.reserve(44 + data);
    while (wav.size() < 44 + data) wav.append(samples, 0, std::min<std::size_t>(samples.size(), 44 + data - wav.size()));
    return wav;
}

std::int64_t peak_rss_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

std::vector<std::uint8_t> from_base64(const std::string& text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// The length of the "data" chunk of a little-endian WAV.
std::uint64_t data_bytes(const std::vector<std::uint8_t>& wav) {
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::uint64_t size = wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 | std::uint64_t(wav[at + 7]) << 24;
        if (std::string(wav.begin() + static_cast<std::ptrdiff_t>(at), wav.begin() + static_cast<std::ptrdiff_t>(at) + 4) == "data") {
            return size;
        }
        at += 8 + size + (size & 1);
    }
    return 0;
}

class EggPreviewLongTest : public local_service_test::RunningLocalService {
protected:
    // One request that may take minutes to answer (the preview reads the
    // whole recording before it answers the open).
    HttpReply slow_request(const std::string& target, const std::string& type, const std::string& body) {
        test_support::RawConnection connection(port_, SLOW_REPLY_SECONDS);
        std::string head = "POST " + target + " HTTP/1.1\r\n";
        for (const std::string& line : guarded(true, type)) head += line + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (!connection.send(head) || !connection.send(body)) return {};
        return connection.read_reply();
    }
    void SetUp() override {
        fs::create_directories(scratch_parent_);
        variables_.emplace(std::vector<std::pair<std::string, std::string>>{
            {"ZAV_RESOURCE_PROFILE", "desktop-local"}, {"TMPDIR", scratch_parent_.string()}});
        start_service();
    }
    void TearDown() override {
        RunningLocalService::TearDown();
        variables_.reset();
        fs::remove_all(scratch_parent_);
    }
    test_support::RuntimeProfileFile profile_;
    fs::path scratch_parent_ = fs::temp_directory_path() / ("zav-egg-long-" + std::to_string(::getpid()));
    std::optional<local_service_test::ScopedVariables> variables_;
};

TEST_F(EggPreviewLongTest, ATwentyMinuteRecordingIsPreviewedWithoutBeingHeld) {
    const std::string wav = long_recording();
    const fs::path copy = scratch_parent_ / "long.wav";
    std::ofstream(copy, std::ios::binary).write(wav.data(), static_cast<std::streamsize>(wav.size()));

    const std::int64_t before = peak_rss_bytes(service());
    ASSERT_GT(before, 0);
    const HttpReply opened = slow_request("/api/v1/preview/egg", "application/octet-stream", wav);
    ASSERT_EQ(opened.status, 200) << opened.body.substr(0, 300);
    const std::int64_t growth = peak_rss_bytes(service()) - before;
    const Json session = Json::parse(opened.body);
    // No copy of the recording is held: the service's peak grows by the
    // working margin and by the reply's own text (the 1 kHz overview as
    // base64, about 12.8 MB here), which it holds at most three times at
    // once (the child's reply, its parsed form and the answer's body).
    ASSERT_TRUE(session["overview_base64"].is_string());
    const auto overview_text = static_cast<std::int64_t>(session["overview_base64"].get_ref<const std::string&>().size());
    EXPECT_LT(growth, RSS_GROWTH_MAX_BYTES + 3 * overview_text)
        << "the service's peak memory grew by " << growth << " bytes";
    RecordProperty("service_peak_growth_bytes", std::to_string(growth));
    EXPECT_EQ(session["sha256"], zav_worker::sha256_hex(wav));
    EXPECT_EQ(session["sample_rate_hz"], RATE);
    EXPECT_EQ(session["sample_count"], SECONDS * RATE);
    // 1,000 points a second, two 32-bit channels.
    EXPECT_EQ(data_bytes(from_base64(session["overview_base64"])), static_cast<std::uint64_t>(SECONDS * 1000 * 2 * 4));

    const std::string id = session["session_id"];
    const HttpReply updated = slow_request("/api/v1/preview/egg/" + id, "application/json",
                                           Json{{"mode", "preview"}, {"roi_start", ROI_START}, {"roi_end", ROI_END}}.dump());
    ASSERT_EQ(updated.status, 200) << updated.body.substr(0, 300);
    const Json preview = Json::parse(updated.body)["preview"];
    const double center = preview["micro_center"].get<double>();
    const double half = preview["micro_width_ms"].get<double>() / 2000.0;
    const std::vector<double> shown = preview["gci"].get<std::vector<double>>();
    ASSERT_FALSE(shown.empty());

    // The job's closings: the long road's bounded analysis of the same file
    // over the region's blocks.
    zav_worker::egg_recording::Recording recording(copy);
    ASSERT_TRUE(recording.is_long());
    const Json config = zav_api::EggTaskConfig().validate(Json{{"mode", "preview"}});
    const auto core = zav_worker::egg_preview::core_settings(config);
    const auto analysed = phonetic_core::egg::bounded::analyze_events(
        recording.result(core, false), core, nullptr,
        phonetic_core::egg::bounded::FrameSpan{static_cast<std::int64_t>(ROI_START * RATE),
                                               static_cast<std::int64_t>(ROI_END * RATE)});
    std::vector<double> job;
    for (double t : analysed.gci_times) {
        if (t >= center - half && t < center + half) job.push_back(t);
    }
    // The same closings, each at the same sample.
    ASSERT_EQ(shown.size(), job.size());
    for (std::size_t i = 0; i < job.size(); ++i) EXPECT_NEAR(shown[i], job[i], 0.5 / RATE) << i;
}

}  // namespace
