// The recording rows of the module route table on the server: they exist
// only with web workspaces, after the caller check, and the live preview
// keeps its body rules (exact binary type, 8,000,000 bytes) before it takes
// the preview slot.
#include <fstream>
#include <functional>
#include <iterator>

#include "accounts/account_fixture.h"
#include "zav_api/module_routes.h"
#include "zav_api/recording_project.h"
#include "zav_api/recording_services.h"
#include "zav_api/web_services.h"
#include "support/runtime_profile.h"
#include "support/wav_layouts.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/spectrogram_preview.h"

namespace account_test {
namespace {

// Workspace service that permits everything: authorize returns without throwing, deadlines pass
// through, and the cleanup calls do nothing. Both recording fixtures install it, so the refusals
// they check come from elsewhere.
class StandInWorkspaces final : public zav_api::WorkspaceService {
public:
    explicit StandInWorkspaces(zav_api::Storage* storage) : storage_(storage) {}
    zav_api::Storage* storage() const override { return storage_; }
    void authorize(const std::string&, const std::string&, const std::string&) override {}
    void release_expired_preview(zav_worker::egg_interactive::InteractivePreview*) override {}
    // Returns the caller's deadline as it came, so an empty one stays empty and the project adds
    // no limit of its own.
    std::optional<double> project_deadline(db::PgConnection&, const std::string&, const std::string&,
                                           std::optional<double> deadline) override {
        return deadline;
    }
    // Far above what these tests upload; the largest take is about 1.9 MB.
    std::int64_t default_quota() override { return 1'000'000'000; }
    void expire_quota(db::PgConnection&, const std::optional<std::string>&) override {}
    void cleanup() override {}

private:
    // Not owned; it is the same storage object the application options point to.
    zav_api::Storage* storage_;
};

// Draws nothing: answers what it was asked to draw.
class StandInRecording final : public zav_api::RecordingServices {
public:
    // The route wraps this null, so a project without a snapshot reads as {"asset": null}.
    Json current(const std::string&, const std::string&) override { return nullptr; }
    Json commit(const std::string&, const std::string&, const std::string& asset,
                const std::optional<std::string>&) override {
        return Json{{"id", asset}};
    }
    Json submit(const std::string&, const Json&) override { return Json{{"status", "queued"}}; }
    // Echoes its arguments in place of a picture, which lets a test see how the route parsed the
    // query and which defaults it filled in.
    Json render(std::string_view wav, std::int64_t start, std::int64_t end, std::int64_t channel,
                std::int64_t width) override {
        // Runs inside the request, after the route has admitted the caller and before the answer
        // exists. An empty function is skipped, since calling one would throw.
        if (while_drawing) while_drawing();
        return Json{{"bytes", wav.size()}, {"start", start}, {"end", end}, {"channel", channel}, {"width", width}};
    }
    // What happens elsewhere while the picture is drawn.
    std::function<void()> while_drawing;
};

// Routes over the fake recording service, for rules that the routes enforce themselves: caller,
// content type, size, slot and query.
class RecordingRoutes : public AccountTest {
protected:
    // The options take raw pointers, while the fixture's members own the objects behind them. The
    // same workspace service goes both to the storage and to the options.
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

// Names no width, so the 320 expected in the drawn reply is the route's default.
const std::string LIVE = "/api/v1/jobs/m16/live-preview?start=0&end=800&channel=1";
const std::string BINARY = "Content-Type: application/octet-stream";

// Each refusal is provoked by a request that would pass the earlier checks, which pins down their
// order. The second half covers a session that ends during the drawing.
TEST_F(RecordingRoutes, LivePreviewChecksTheCallerThenItsBodyThenTheSlot) {
    const std::string wav(4'000, 'w');
    EXPECT_EQ(body_of(client().change("POST", LIVE, wav, {BINARY}))["detail"], "authentication_required");
    auto alice = signed_in("alice");
    // The type itself is right; the added parameter is enough for 415, because the header must
    // match exactly.
    const auto typed = alice.change("POST", LIVE, wav, {BINARY + "; charset=binary"});
    EXPECT_EQ(typed.status, 415);
    EXPECT_EQ(body_of(typed)["detail"], "binary_audio_required");
    // One byte over the limit; the request further down with exactly 8,000,000 bytes is drawn.
    const auto large = alice.change("POST", LIVE, std::string(8'000'001, 'w'), {BINARY});
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(body_of(large)["detail"], "preview_too_large");
    {
        // The test holds the preview slot itself, in the same process as the server. The slot is
        // given back at the end of the block, which is why the next request can draw.
        const zav_worker::PreviewSlot held;
        const auto busy = alice.change("POST", LIVE, wav, {BINARY});
        EXPECT_EQ(busy.status, 429);
        EXPECT_EQ(body_of(busy)["detail"], "preview_busy");
    }
    const auto drawn = alice.change("POST", LIVE, std::string(8'000'000, 'w'), {BINARY});
    ASSERT_EQ(drawn.status, 200) << drawn.body;
    EXPECT_EQ(body_of(drawn), (Json{{"bytes", 8'000'000}, {"start", 0}, {"end", 800}, {"channel", 1}, {"width", 320}}));
    EXPECT_EQ(drawn.header("Cache-Control"), "no-store");
    // An empty range is refused by the route: the fake render would have echoed start 0 and end 0
    // with status 200.
    EXPECT_EQ(body_of(alice.change("POST", "/api/v1/jobs/m16/live-preview?start=0&end=0", wav, {BINARY}))["detail"],
              "invalid_request");

    // A session that ends while its picture is drawn gets its refusal, not the picture.
    recording_.while_drawing = [this] {
        // Moves every session's expiry one second into the past by the database's own clock, so
        // the expiry does not depend on a second clock agreeing.
        sql("UPDATE zav_accounts.sessions SET expires_at = clock_timestamp() - interval '1 second'");
    };
    // The caller passes the first check and loses the session inside render. Status 401 therefore
    // needs a second session check after the drawing, before the result is sent.
    const auto ended = alice.change("POST", LIVE, wav, {BINARY});
    EXPECT_EQ(ended.status, 401);
    EXPECT_EQ(body_of(ended)["detail"], "authentication_required");
    // Left in place, the hook would end the new session at the next drawing. The old session has
    // expired, so alice has to sign in again.
    recording_.while_drawing = nullptr;
    alice = signed_in("alice");

    const std::string project = body_of(alice.change("POST", "/api/v1/projects", R"({"name": "Takes"})"))["id"];
    EXPECT_EQ(body_of(alice.get("/api/v1/jobs/m16/project?project_id=" + project)), (Json{{"asset", nullptr}}));
    // The fake commit accepts any id, so the 422 for a malformed one has to come from the route
    // before it calls the service.
    const auto saved = alice.change("POST", "/api/v1/jobs/m16/project",
                                    Json{{"project_id", project}, {"asset_id", "not-a-uuid"}}.dump());
    EXPECT_EQ(saved.status, 422);
}

// Has jobs but does not override adjust, so the application gets neither the workspace service nor
// the recording service from this fixture.
class RecordingWithoutWorkspaces : public AccountTest {
protected:
    bool with_jobs() const override { return true; }
};

// The missing service is reported only to a known caller; without a session the reply is still
// authentication_required.
TEST_F(RecordingWithoutWorkspaces, RecordingRowsNeedWebWorkspaces) {
    const std::string wav(4'000, 'w');
    EXPECT_EQ(body_of(client().change("POST", LIVE, wav, {BINARY}))["detail"], "authentication_required");
    auto alice = signed_in("alice");
    const auto refused = alice.change("POST", LIVE, wav, {BINARY});
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(body_of(refused)["detail"], "recording_server_unavailable");
    // An empty object is no valid job request, yet the reply is the unavailable service: that
    // check comes before the body is examined.
    EXPECT_EQ(body_of(alice.change("POST", "/api/v1/jobs/m16/create", "{}"))["detail"], "recording_server_unavailable");
}

// The project snapshot and the job admission of the real recording
// services on the real file store.
class RecordingProject : public AccountTest {
protected:
    // Builds the real recording service over the application's own storage and job store. Both
    // pointers are dereferenced here, so they must be set by the time adjust runs.
    void adjust(zav_api::AppOptions& options) override {
        workspaces_ = std::make_unique<StandInWorkspaces>(options.storage);
        options.storage->attach_workspaces(workspaces_.get());
        options.workspace_service = workspaces_.get();
        recording_ = std::make_unique<zav_api::ServerRecording>(*options.storage, *options.job_store);
        options.recording = recording_.get();
    }
    bool with_jobs() const override { return true; }

    // Uploads `bytes` in blocks; the ready asset's id.
    std::string upload(AccountClient& c, const std::string& project, const std::string& name, const std::string& bytes) {
        // The counter gives each upload its own idempotency key. With a repeated key, a second
        // file could be answered with the first one's upload.
        const Json body{{"project_id", project}, {"name", name}, {"expected_bytes", bytes.size()},
                        {"idempotency_key", "recording-upload-key-" + std::to_string(++uploads_)}};
        const auto created = c.change("POST", "/api/v1/uploads", body.dump());
        EXPECT_EQ(created.status, 201) << created.body;
        // Yields an empty id when the reply has none, so a refused create is reported by the check
        // above and does not end in a JSON exception.
        const std::string id = body_of(created).value("id", "");
        // Blocks go up in order, each at its byte offset. substr shortens the last one to what
        // remains, and empty `bytes` send no block.
        for (std::size_t at = 0; at < bytes.size(); at += zav_api::CHUNK_BYTES) {
            const auto block = bytes.substr(at, zav_api::CHUNK_BYTES);
            EXPECT_EQ(c.change("PUT", "/api/v1/uploads/" + id + "/blocks?offset=" + std::to_string(at), block, {BINARY}).status,
                      200);
        }
        // The hash covers the whole content, not a block, so the server can check the assembled
        // file before it calls the asset ready.
        const auto done = c.change("POST", "/api/v1/uploads/" + id + "/finalize",
                                   Json{{"sha256", zav_worker::sha256_hex(bytes)}}.dump());
        EXPECT_EQ(body_of(done)["state"], "ready") << done.body;
        return id;
    }
    // A draft of one take whose versions are `audio` assets.
    static std::string draft(const std::vector<std::pair<std::string, std::string>>& audio, Json head = 0) {
        // Created as array and object explicitly, so an empty `audio` gives [] and {} and not
        // null.
        Json versions = Json::array(), assets = Json::object();
        for (std::size_t i = 0; i < audio.size(); ++i) {
            // The version id, "v0", "v1" and so on, also keys the assets map; this is how a
            // version finds its audio.
            const std::string version = "v" + std::to_string(i);
            versions.push_back({{"id", version}, {"label", "原始"}});
            // The hash is computed from the bytes passed in, not from the stored asset, so a test
            // can pair an id with the wrong content on purpose.
            assets[version] = {{"id", audio[i].first}, {"sha256", zav_worker::sha256_hex(audio[i].second)}};
        }
        // The extra braces make `takes` an array with one object. `head` is a zero-based index
        // into the versions, passed as Json so that a test can also send a number that is not an
        // integer.
        const Json project = {{"schema_version", "zav-recording/1"},
                              {"takes", {{{"id", "t1"}, {"versions", versions}, {"head", head}}}}};
        return Json{{"schema", "m16-web-project/1"}, {"project", project}, {"assets", assets}}.dump();
    }
    // `expected` is the snapshot the caller last saw. A null leaves the field out of the body,
    // which stands for a page that saw none.
    HttpReply commit(AccountClient& c, const std::string& project, const std::string& asset, Json expected = nullptr) {
        Json body{{"project_id", project}, {"asset_id", asset}};
        if (!expected.is_null()) body["expected"] = expected;
        return c.change("POST", "/api/v1/jobs/m16/project", body.dump());
    }

    std::unique_ptr<StandInWorkspaces> workspaces_;
    std::unique_ptr<zav_api::ServerRecording> recording_;
    int uploads_ = 0;
    // The preview children run the built program.
    test_support::RuntimeProfileFile profile_;
};

// Walks the snapshot through its first commit, a lost race and a won one, then checks that refused
// drafts leave the winner in place.
TEST_F(RecordingProject, CompareAndCommit) {
    auto alice = signed_in("alice");
    const std::string p = body_of(alice.change("POST", "/api/v1/projects", R"({"name": "Takes"})")).value("id", "");
    const auto other = alice.change("POST", "/api/v1/projects", R"({"name": "Other"})");
    ASSERT_EQ(other.status, 201) << other.body;
    const std::string elsewhere = body_of(other).value("id", "");
    const std::string current = "/api/v1/jobs/m16/project?project_id=" + p;
    EXPECT_EQ(body_of(alice.get(current)), (Json{{"asset", nullptr}}));

    // These bytes merely begin like a WAV file. The commits below still succeed, so a commit rests
    // on asset ids and hashes and not on decoding the audio.
    const std::string take = "RIFF-take-bytes", edited = "RIFF-edited-bytes";
    const std::string take_id = upload(alice, p, "take.wav", take);
    const std::string edited_id = upload(alice, p, "edited.wav", edited);
    const std::string first = upload(alice, p, "a.m16-draft.json", draft({{take_id, take}}));
    const auto committed = commit(alice, p, first);
    ASSERT_EQ(committed.status, 200) << committed.body;
    EXPECT_EQ(body_of(committed)["id"], first);
    // The view shows a fixed project name, not the name the draft was uploaded under.
    EXPECT_EQ(body_of(committed)["name"], "录音工程.m16.json");
    EXPECT_EQ(body_of(alice.get(current))["asset"]["id"], first);
    // The same draft again: its view, whatever `expected` says.
    EXPECT_EQ(body_of(commit(alice, p, first, take_id))["id"], first);

    // A second page that saw no snapshot loses; one that saw the first wins
    // and the first snapshot is gone.
    const std::string second = upload(alice, p, "b.m16-draft.json", draft({{take_id, take}, {edited_id, edited}}, 1));
    // Leaves out `expected` although `first` is current, so the comparison fails and nothing is
    // replaced.
    const auto stale = commit(alice, p, second);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(body_of(stale)["detail"], "recording_project_conflict");
    ASSERT_EQ(commit(alice, p, second, first).status, 200);
    EXPECT_EQ(body_of(alice.get(current))["asset"]["id"], second);
    // Committing the second snapshot also retires the first one's asset, so its content can no
    // longer be read.
    EXPECT_EQ(body_of(alice.get("/api/v1/assets/" + first + "/content"))["detail"], "asset_unavailable");

    // Same bytes as the take in the main project, so the hash matches and the project is the one
    // difference.
    const std::string foreign_take = upload(alice, elsewhere, "take.wav", take);
    struct Case {
        std::string name, content;
        int status;
        std::string code;
    };
    // The 422 cases concern the draft itself: a name without the .m16-draft.json ending, head 1
    // with a single version, no versions at all, text that is not JSON, and a head of 0.0, which
    // is not an integer. The 410 cases are well-formed drafts whose audio does not fit: a take
    // from another project, and an id paired with the hash of different bytes.
    const Case cases[] = {
        {"c.json", draft({{take_id, take}}), 422, "recording_project_invalid"},
        {"d.m16-draft.json", draft({{take_id, take}}, 1), 422, "recording_project_invalid"},
        {"e.m16-draft.json", draft({}), 422, "recording_project_invalid"},
        {"f.m16-draft.json", "not json", 422, "recording_project_invalid"},
        {"g.m16-draft.json", draft({{take_id, take}}, 0.0), 422, "recording_project_invalid"},
        {"h.m16-draft.json", draft({{foreign_take, take}}), 410, "input_unavailable"},
        {"i.m16-draft.json", draft({{take_id, edited}}), 410, "input_unavailable"},
    };
    for (const Case& c : cases) {
        // Passes the true current snapshot as `expected`, so a refusal cannot come from the
        // conflict check.
        const auto refused = commit(alice, p, upload(alice, p, c.name, c.content), second);
        EXPECT_EQ(refused.status, c.status) << c.name << " " << refused.body;
        EXPECT_EQ(body_of(refused)["detail"], c.code) << c.name;
    }
    // A draft uploaded to another project is refused too; nothing changed.
    EXPECT_EQ(body_of(commit(alice, p, upload(alice, elsewhere, "x.m16-draft.json", draft({{take_id, take}})), second))["detail"],
              "recording_project_invalid");
    EXPECT_EQ(body_of(alice.get(current))["asset"]["id"], second);
}

// The same request is sent twice with one difference, the case of the hash, to show that the
// request is validated before the runtime is looked at.
TEST_F(RecordingProject, JobAdmissionChecksTheRequestThenTheRuntime) {
    auto alice = signed_in("alice");
    const std::string p = body_of(alice.change("POST", "/api/v1/projects", R"({"name": "Takes"})"))["id"];
    // No asset with this id is uploaded; both replies are reached without one.
    const std::string id = "33333333-3333-4333-8333-333333333333";
    Json body{{"project_id", p},
              {"idempotency_key", "recording-job-1"},
              {"config", {{"inputs", {id}}, {"hashes", {{id, std::string(64, 'A')}}}, {"action", "keep"},
                          {"roles", {"microphone"}}}}};
    // The hash has the right length but capital letters, and that alone makes the request invalid.
    const auto invalid = alice.change("POST", "/api/v1/jobs/m16/create", body.dump());
    EXPECT_EQ(invalid.status, 422);
    EXPECT_EQ(body_of(invalid)["detail"], "invalid_request");
    // A valid request on a server without the science back end's job
    // scratch and without a validated recording child.
    body["config"]["hashes"][id] = std::string(64, 'a');
    // In lowercase the request passes validation and reaches the runtime check, hence 503 and no
    // longer 422.
    const auto closed = alice.change("POST", "/api/v1/jobs/m16/create", body.dump());
    EXPECT_EQ(closed.status, 503);
    EXPECT_EQ(body_of(closed)["detail"], "recording_server_unavailable");
}

// Uses real drawing on a generated take, once from a stored asset and once from posted bytes, and
// checks the shape of the picture and the refusals.
TEST_F(RecordingProject, DisplayPreviewsOfAStoredTakeAndOfALiveBuffer) {
    auto alice = signed_in("alice");
    const std::string p = body_of(alice.change("POST", "/api/v1/projects", R"({"name": "Takes"})")).value("id", "");
    // 10 s at 48 kHz, one channel: a 180 Hz tone in the middle second.
    const wav_layouts::WavLayout layout{.format = 3, .channels = 1, .rate = 48000, .bits = 32};
    std::vector<double> values(480'000, 0.0);
    // Samples 240,000 to 287,999 at 48,000 a second are the time from 5 s to 6 s.
    for (std::size_t i = 240'000; i < 288'000; ++i) values[i] = 0.3 * std::sin(2 * M_PI * 180.0 * double(i) / 48000.0);
    const auto bytes = wav_layouts::wav(layout, wav_layouts::samples(layout, values));
    const std::string wav(bytes.begin(), bytes.end());
    const std::string take = upload(alice, p, "take.wav", wav);
    const std::string notes = upload(alice, p, "notes.txt", "not audio");
    const std::string route = "/api/v1/assets/" + take + "/recording-preview?start=0&end=";

    const auto whole = alice.get(route + "480000");
    ASSERT_EQ(whole.status, 200) << whole.body;
    const Json display = body_of(whole);
    EXPECT_EQ(display["columns"], 640);
    EXPECT_EQ(display["sha256"], zav_worker::sha256_hex(wav));
    EXPECT_EQ(display["display_revision"], "m16-praat-display/1");
    // The decoder gives an empty optional on malformed text, so the test has to stop at the
    // assertion before it dereferences the result.
    const auto decoded = zav_worker::io::base64_decode_strict(display["pixels_base64"].get<std::string>());
    ASSERT_TRUE(decoded);
    const std::vector<std::uint8_t>& grey = *decoded;
    // One byte per pixel, 640 columns by the number of frequencies.
    ASSERT_EQ(grey.size(), 640 * display["frequencies"].size());
    // The toned second is darker than the silence around it.
    const std::size_t bins = display["frequencies"].size();
    // Pixels are stored column by column, so column c starts at c * bins.
    auto column_sum = [&](std::size_t c) {
        double sum = 0;
        for (std::size_t f = 0; f < bins; ++f) sum += grey[c * bins + f];
        return sum;
    };
    // 480,000 samples over 640 columns are 750 each. Column 10 starts at sample 7,500, in silence;
    // column 350 starts at 262,500, about 5.47 s, inside the tone.
    EXPECT_NE(column_sum(10), column_sum(350));
    // Short ranges get fewer columns than the width allows: 1,000 samples give 4, or 250 samples
    // each. At that rate the whole take would need 1,920, so it is held to 640.
    EXPECT_EQ(body_of(alice.get(route + "1000"))["columns"], 4);

    struct Refusal {
        std::string path;
        int status;
        std::string code;
    };
    // In order: an empty range, an end one past the 480,000 samples, a second channel in a
    // one-channel file, a width over 640, and a text file. The width has its own code,
    // invalid_request, while the range and channel errors depend on the take. `route` ends in
    // "end=", so each suffix starts with the end value.
    const Refusal refusals[] = {
        {"/api/v1/assets/" + take + "/recording-preview?start=5&end=5", 422, "invalid_spectrogram_input"},
        {"/api/v1/assets/" + take + "/recording-preview?start=0&end=480001", 422, "invalid_spectrogram_input"},
        {route + "1000&channel=1", 422, "invalid_spectrogram_input"},
        {route + "1000&width=641", 422, "invalid_request"},
        {"/api/v1/assets/" + notes + "/recording-preview?start=0&end=5", 422, "unsupported_preview_audio"},
    };
    for (const Refusal& r : refusals) {
        const auto refused = alice.get(r.path);
        EXPECT_EQ(refused.status, r.status) << r.path << " " << refused.body;
        EXPECT_EQ(body_of(refused)["detail"], r.code) << r.path;
    }

    // The live buffer of a recording page: 320 columns.
    const auto live = alice.change("POST", "/api/v1/jobs/m16/live-preview?start=0&end=96000", wav, {BINARY});
    ASSERT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(body_of(live)["columns"], 320);
}

// The recording page's own upload and snapshot draft (written by the page's
// code; frontend/tests/unit/data/make-recording-fixtures.mjs) pass the real
// routes: the server reads the take, draws it, and commits the draft.
std::string page_fixture(const std::string& name) {
    // Binary mode keeps the bytes exact; the hash sent at finalize is computed from them.
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/frontend/tests/unit/data/" + name, std::ios::binary);
    // Records a failure but does not stop, so a file that cannot be opened comes back as an empty
    // string.
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty one matches at every position and the loop would not
// end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Links the page's stored output to the server: if either side changes the draft's format or the
// take's layout, this test fails.
TEST_F(RecordingProject, TheTakeAndDraftThePageWrites) {
    auto alice = signed_in("alice");
    const std::string p = body_of(alice.change("POST", "/api/v1/projects", R"({"name": "Takes"})")).value("id", "");
    const std::string wav = page_fixture("recording_page_take.wav");
    const std::string take = upload(alice, p, "录音-1f2e3d4c.wav", wav);

    // 4,000 frames of two channels at 16 kHz: 16 columns, the tone on channel 0.
    const auto drawn = alice.get("/api/v1/assets/" + take + "/recording-preview?start=0&end=4000&channel=0&width=640");
    ASSERT_EQ(drawn.status, 200) << drawn.body;
    EXPECT_EQ(body_of(drawn)["columns"], 16);
    EXPECT_EQ(body_of(drawn)["sha256"], zav_worker::sha256_hex(wav));
    // One frame past the end of the take is refused, not shortened to what exists.
    const auto beyond = alice.get("/api/v1/assets/" + take + "/recording-preview?start=0&end=4001");
    EXPECT_EQ(body_of(beyond)["detail"], "invalid_spectrogram_input");
    const auto live = alice.change("POST", "/api/v1/jobs/m16/live-preview?start=0&end=4000&channel=1", wav, {BINARY});
    ASSERT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(body_of(live)["columns"], 16);

    std::string draft = page_fixture("recording_page_draft.json");
    // The asset id exists only after the upload, so the stored draft carries markers. They must be
    // filled in before the draft is uploaded, because the commit checks id and hash against the
    // stored take.
    replace_all(draft, "@TAKE_ID@", take);
    replace_all(draft, "@TAKE_SHA256@", zav_worker::sha256_hex(wav));
    const std::string first = upload(alice, p, "0a1b2c3d4e5f40718293a4b5c6d7e8f9.m16-draft.json", draft);
    const auto committed = commit(alice, p, first);
    ASSERT_EQ(committed.status, 200) << committed.body;
    EXPECT_EQ(body_of(committed)["name"], "录音工程.m16.json");
    // The page's next change names the snapshot it saw.
    const std::string second = upload(alice, p, "1b2c3d4e5f60718293a4b5c6d7e8f90a.m16-draft.json", draft);
    // The text is the same as in the first draft, but the upload made a new asset. It therefore
    // counts as a different snapshot and conflicts until `expected` names the first.
    EXPECT_EQ(commit(alice, p, second).status, 409);
    ASSERT_EQ(commit(alice, p, second, first).status, 200);
    EXPECT_EQ(body_of(alice.get("/api/v1/jobs/m16/project?project_id=" + p))["asset"]["id"], second);
}

}  // namespace
}  // namespace account_test
