// The recording rows of the module route table on the server: they exist
// only with web workspaces, after the caller check, and the live preview
// keeps its body rules (exact binary type, 8,000,000 bytes) before it takes
// the preview slot.
#include <functional>

#include "accounts/account_fixture.h"
#include "zav_api/module_routes.h"
#include "zav_api/web_services.h"
#include "zav_worker/spectrogram_preview.h"

namespace account_test {
namespace {

class StandInWorkspaces final : public zav_api::WorkspaceService {
public:
    explicit StandInWorkspaces(zav_api::Storage* storage) : storage_(storage) {}
    zav_api::Storage* storage() const override { return storage_; }
    void authorize(const std::string&, const std::string&, const std::string&) override {}
    void release_expired_preview(zav_worker::egg_interactive::InteractivePreview*) override {}
    std::optional<double> project_deadline(db::PgConnection&, const std::string&, const std::string&,
                                           std::optional<double> deadline) override {
        return deadline;
    }
    std::int64_t default_quota() override { return 1'000'000'000; }
    void expire_quota(db::PgConnection&, const std::optional<std::string>&) override {}
    void cleanup() override {}

private:
    zav_api::Storage* storage_;
};

// Draws nothing: answers what it was asked to draw.
class StandInRecording final : public zav_api::RecordingServices {
public:
    Json current(const std::string&, const std::string&) override { return nullptr; }
    Json commit(const std::string&, const std::string&, const std::string& asset,
                const std::optional<std::string>&) override {
        return Json{{"id", asset}};
    }
    Json submit(const std::string&, const Json&) override { return Json{{"status", "queued"}}; }
    Json render(std::string_view wav, std::int64_t start, std::int64_t end, std::int64_t channel,
                std::int64_t width) override {
        if (while_drawing) while_drawing();
        return Json{{"bytes", wav.size()}, {"start", start}, {"end", end}, {"channel", channel}, {"width", width}};
    }
    // What happens elsewhere while the picture is drawn.
    std::function<void()> while_drawing;
};

class RecordingRoutes : public AccountTest {
protected:
    void adjust(zav_api::AppOptions& options) override {
        workspaces_ = std::make_unique<StandInWorkspaces>(options.storage);
        options.storage->attach_workspaces(workspaces_.get());
        options.workspace_service = workspaces_.get();
        options.recording = &recording_;
    }
    bool with_jobs() const override { return true; }
    std::unique_ptr<StandInWorkspaces> workspaces_;
    StandInRecording recording_;
};

const std::string LIVE = "/api/v1/jobs/m16/live-preview?start=0&end=800&channel=1";
const std::string BINARY = "Content-Type: application/octet-stream";

TEST_F(RecordingRoutes, LivePreviewChecksTheCallerThenItsBodyThenTheSlot) {
    const std::string wav(4'000, 'w');
    EXPECT_EQ(body_of(client().change("POST", LIVE, wav, {BINARY}))["detail"], "authentication_required");
    auto alice = signed_in("alice");
    const auto typed = alice.change("POST", LIVE, wav, {BINARY + "; charset=binary"});
    EXPECT_EQ(typed.status, 415);
    EXPECT_EQ(body_of(typed)["detail"], "binary_audio_required");
    const auto large = alice.change("POST", LIVE, std::string(8'000'001, 'w'), {BINARY});
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(body_of(large)["detail"], "preview_too_large");
    {
        const zav_worker::PreviewSlot held;
        const auto busy = alice.change("POST", LIVE, wav, {BINARY});
        EXPECT_EQ(busy.status, 429);
        EXPECT_EQ(body_of(busy)["detail"], "preview_busy");
    }
    const auto drawn = alice.change("POST", LIVE, std::string(8'000'000, 'w'), {BINARY});
    ASSERT_EQ(drawn.status, 200) << drawn.body;
    EXPECT_EQ(body_of(drawn), (Json{{"bytes", 8'000'000}, {"start", 0}, {"end", 800}, {"channel", 1}, {"width", 320}}));
    EXPECT_EQ(drawn.header("Cache-Control"), "no-store");
    EXPECT_EQ(body_of(alice.change("POST", "/api/v1/jobs/m16/live-preview?start=0&end=0", wav, {BINARY}))["detail"],
              "invalid_request");

    // A session that ends while its picture is drawn gets its refusal, not the picture.
    recording_.while_drawing = [this] {
        sql("UPDATE zav_accounts.sessions SET expires_at = clock_timestamp() - interval '1 second'");
    };
    const auto ended = alice.change("POST", LIVE, wav, {BINARY});
    EXPECT_EQ(ended.status, 401);
    EXPECT_EQ(body_of(ended)["detail"], "authentication_required");
    recording_.while_drawing = nullptr;
    alice = signed_in("alice");

    const std::string project = body_of(alice.change("POST", "/api/v1/projects", R"({"name": "Takes"})"))["id"];
    EXPECT_EQ(body_of(alice.get("/api/v1/jobs/m16/project?project_id=" + project)), (Json{{"asset", nullptr}}));
    const auto saved = alice.change("POST", "/api/v1/jobs/m16/project",
                                    Json{{"project_id", project}, {"asset_id", "not-a-uuid"}}.dump());
    EXPECT_EQ(saved.status, 422);
}

class RecordingWithoutWorkspaces : public AccountTest {
protected:
    bool with_jobs() const override { return true; }
};

TEST_F(RecordingWithoutWorkspaces, RecordingRowsNeedWebWorkspaces) {
    const std::string wav(4'000, 'w');
    EXPECT_EQ(body_of(client().change("POST", LIVE, wav, {BINARY}))["detail"], "authentication_required");
    auto alice = signed_in("alice");
    const auto refused = alice.change("POST", LIVE, wav, {BINARY});
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(body_of(refused)["detail"], "recording_server_unavailable");
    EXPECT_EQ(body_of(alice.change("POST", "/api/v1/jobs/m16/create", "{}"))["detail"], "recording_server_unavailable");
}

}  // namespace
}  // namespace account_test
