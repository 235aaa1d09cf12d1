// The EGG preview routes of the local service as the desktop uses them: the
// built `zav --local-service` under the desktop resource profile, a stereo
// recording posted over loopback into a private scratch folder, and the
// persistent preview child answering view after view.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "local_service/process_events.h"
#include "local_service/service_fixture.h"
#include "support/egg_stereo.h"
#include "support/http_client.h"
#include "support/runtime_profile.h"
#include "zav_contracts/egg_interactive_models.h"
#include "zav_contracts/sha256.h"

namespace {

namespace fs = std::filesystem;
using test_support::http_request;
using test_support::HttpReply;
using zav_worker::Json;
using local_service_test::detail;
using local_service_test::TOKEN;

class EggPreviewRouteTest : public local_service_test::RunningLocalService {
protected:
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
    std::vector<std::string> scratch() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(scratch_parent_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("zav-egg-source-")) names.push_back(name);
        }
        return names;
    }
    HttpReply open(const std::string& wav, bool origin = true, const std::string& type = "application/octet-stream") {
        return http_request(port_, "POST", "/api/v1/preview/egg", guarded(origin, type), wav);
    }
    HttpReply update(const std::string& id, const std::string& body, bool origin = true) {
        return http_request(port_, "POST", "/api/v1/preview/egg/" + id, guarded(origin, "application/json"), body);
    }

    test_support::RuntimeProfileFile profile_;
    fs::path scratch_parent_ = fs::temp_directory_path() / ("zav-egg-route-" + std::to_string(::getpid()));
    std::optional<local_service_test::ScopedVariables> variables_;
};

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST_F(EggPreviewRouteTest, OpensAPostedRecordingAndAnswersViewsUntilClosed) {
    const std::string wav = as_text(egg_stereo::wav(egg_stereo::recording(2.0, 16000)));
    const HttpReply opened = open(wav);
    ASSERT_EQ(opened.status, 200) << opened.body;
    const Json session = Json::parse(opened.body);
    EXPECT_EQ(session["sha256"], zav_worker::sha256_hex(wav));
    EXPECT_EQ(session["sample_count"], 32000);
    EXPECT_TRUE(session["overview_base64"].is_null());
    EXPECT_EQ(scratch().size(), 1u);  // the source stays on disk while the session lives
    const std::string id = session["session_id"];

    const HttpReply one = update(id, R"({"mode": "preview", "roi_start": 0.5, "roi_end": 1.5})");
    ASSERT_EQ(one.status, 200) << one.body.substr(0, 300);
    const Json first = Json::parse(one.body);
    EXPECT_TRUE(zav_api::EggInteractiveResult().validate(first) == first);
    EXPECT_TRUE(first["audio_base64"].is_string());
    const Json second = Json::parse(update(id, R"({"mode": "preview", "roi_start": 0.5, "roi_end": 1.5,
                                                  "spec_vmin": -90})").body);
    EXPECT_TRUE(second["preview"] == first["preview"]);
    EXPECT_NE(second["psd_base64"], first["psd_base64"]);
    EXPECT_TRUE(second["audio_base64"].is_null());

    // Closing another id leaves the session alone; closing its own ends it.
    const auto close = [&](const std::string& which) {
        return http_request(port_, "DELETE", "/api/v1/preview/egg/" + which, guarded(true));
    };
    const HttpReply other = close("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(Json::parse(other.body), Json({{"closed", true}}));
    EXPECT_EQ(update(id, R"({"mode": "preview"})").status, 200);
    EXPECT_EQ(close(id).status, 200);
    EXPECT_TRUE(scratch().empty());
    const HttpReply gone = update(id, R"({"mode": "preview"})");
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(detail(gone), "egg_preview_expired");
}

TEST_F(EggPreviewRouteTest, RefusalsLeaveNoScratchBehind) {
    const std::string wav = as_text(egg_stereo::wav(egg_stereo::recording(0.5, 16000)));
    const std::string mono = as_text(egg_stereo::wav(egg_stereo::recording(0.5, 16000), 1));
    struct Case {
        const char* name;
        HttpReply reply;
        int status;
        const char* code;
    };
    const std::string id = "00000000-0000-4000-8000-000000000000";
    const std::vector<Case> cases{
        {"no Origin", open(wav, false), 403, "permission_denied"},
        {"not binary", open(wav, true, "audio/wav"), 415, "binary_audio_required"},
        {"empty body", open(""), 413, "egg_input_budget"},
        {"mono recording", open(mono), 422, "egg_stereo_required"},
        {"invalid update before the caller check", update(id, R"({"mode": "bogus"})", false), 422, "invalid_request"},
        {"update over the body bound", update(id, std::string(16'385, ' ')), 413, "request_too_large"},
        {"unknown session", update(id, R"({"mode": "preview"})"), 410, "egg_preview_expired"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.name << ": " << c.reply.body;
        EXPECT_EQ(detail(c.reply), c.code) << c.name;
    }
    EXPECT_TRUE(scratch().empty());
}

// A client that goes away in the middle of its upload leaves no scratch
// behind, and the service takes the next recording as usual.
TEST_F(EggPreviewRouteTest, AClientGoneMidUploadLeavesNoScratch) {
    {
        test_support::RawConnection connection(port_);
        std::string head = "POST /api/v1/preview/egg HTTP/1.1\r\n";
        for (const std::string& line : guarded(true, "application/octet-stream")) head += line + "\r\n";
        head += "Content-Length: 50000000\r\n\r\n";
        ASSERT_TRUE(connection.send(head));
        const std::string piece(1'048'576, 'x');
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(connection.send(piece));
        // The first blocks reach the scratch before the client leaves.
        for (int i = 0; i < 250 && scratch().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(scratch().size(), 1u) << "the upload never reached the scratch";
    }
    for (int i = 0; i < 250 && !scratch().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(scratch().empty()) << "the scratch of the abandoned upload is still there";

    const HttpReply opened = open(as_text(egg_stereo::wav(egg_stereo::recording(0.5, 16000))));
    EXPECT_EQ(opened.status, 200) << opened.body;
}

// A local service started without any resource profile (by hand or by a
// script rather than by the desktop shell) runs as the desktop's: a posted
// recording opens on the persistent road instead of being refused as a
// stored file the server's one-shot road cannot take.
class EggPreviewWithoutProfileTest : public EggPreviewRouteTest {
protected:
    void SetUp() override {
        fs::create_directories(scratch_parent_);
        if (const char* old = std::getenv("ZAV_RESOURCE_PROFILE")) saved_ = old;
        ::unsetenv("ZAV_RESOURCE_PROFILE");
        variables_.emplace(std::vector<std::pair<std::string, std::string>>{{"TMPDIR", scratch_parent_.string()}});
        start_service();
    }
    void TearDown() override {
        EggPreviewRouteTest::TearDown();
        if (saved_) ::setenv("ZAV_RESOURCE_PROFILE", saved_->c_str(), 1);
    }
    std::optional<std::string> saved_;
};

TEST_F(EggPreviewWithoutProfileTest, APostedRecordingOpensAndAnswersAView) {
    const HttpReply opened = open(as_text(egg_stereo::wav(egg_stereo::recording(1.0, 16000))));
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string id = Json::parse(opened.body)["session_id"];
    const HttpReply view = update(id, R"({"mode": "preview", "roi_start": 0.25, "roi_end": 0.75})");
    EXPECT_EQ(view.status, 200) << view.body.substr(0, 300);
}

// The scratch folder on a small file system of its own.
class EggPreviewLowDiskTest : public EggPreviewRouteTest {
protected:
    void SetUp() override {
        fs::create_directories(scratch_parent_);
        if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=80m tmpfs " + scratch_parent_.string() +
                                             " 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        mounted_ = true;
        EggPreviewRouteTest::SetUp();
    }
    void TearDown() override {
        if (program_) RunningLocalService::TearDown();
        variables_.reset();
        if (mounted_) std::system(("umount " + scratch_parent_.string()).c_str());
        fs::remove_all(scratch_parent_);
    }
    bool mounted_ = false;
};

TEST_F(EggPreviewLowDiskTest, ASourceThatWouldLeaveLessThanTheHeadroomIsRefused) {
    // 80 MiB free at first; past about 19 MB written the next block would
    // leave less than 64,000,000 bytes.
    // The refusal comes while the body streams in, before anything reads it.
    const HttpReply refused = open(std::string(21'000'000, 'x'));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(detail(refused), "disk_space_low");
    // The refused source's scratch is removed on the service's pool, which
    // may come just after the answer.
    for (int i = 0; i < 250 && !scratch().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(scratch().empty());
}

}  // namespace
