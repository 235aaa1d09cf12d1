// The feature modules' rows below /api/v1/jobs on the desktop service: their
// operation ids in the API description, the rows still to come, the body
// bounds of the boundary, the recording rows' refusal and the legacy lip
// conversion's gates.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/service_fixture.h"
#include "zav_api/module_routes.h"
#include "zav_api/openapi.h"
#include "zav_worker/spectrogram_preview.h"

namespace service_test {
namespace {

using test_support::RawConnection;

// Turns a route row's upper-case method into the lower-case key that the API description uses, so
// "POST" becomes "post". The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF, which a plain char can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A concrete path of a row: every "{name}" segment becomes an id.
std::string concrete(std::string_view pattern) {
    // Text outside the braces is copied as it stands and the jobs prefix goes on last, so
    // "/m08/list/{project_id}" becomes the prefix, "/m08/list/" and the fixed id. The pattern must
    // close each brace it opens, because the scan resumes one past the closing one.
    std::string out;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const auto open = pattern.find('{', at);
        if (open == std::string_view::npos) {
            out += pattern.substr(at);
            break;
        }
        out += pattern.substr(at, open - at);
        out += "0f8fad5b-d9cb-469f-a165-70867728950e";
        at = pattern.find('}', open) + 1;
    }
    return std::string(zav_api::JOBS_PREFIX) + out;
}

// Compares a hand-written list with the served description and then with the size of the route
// table, so a renamed operation, a missing row and an added row each fail. The second half walks
// the pending table and checks both the description and a live request.
TEST_F(ServiceTest, MountedModuleRowsCarryTheirOperationIdsAndPendingRowsAreAbsent) {
    // The module contract's own names, not ones derived from the paths.
    const std::vector<std::tuple<std::string, std::string, std::string>> mounted{
        {"get", "/m16/project", "read_recording_project"},
        {"post", "/m16/project", "save_recording_project"},
        {"post", "/m16/create", "create_recording_processing_job"},
        {"post", "/m16/live-preview", "recording_live_spectrogram"},
        {"post", "/lpc/create", "create_lpc_job"},
        {"post", "/lpc/fonts", "check_lpc_export_fonts"},
        {"post", "/egg/create", "create_egg_job"},
        {"post", "/egg/fonts", "check_egg_export_fonts"},
        {"post", "/spec2wav/preview", "preview_spec2wav_source"},
        {"post", "/spec2wav/create", "create_spec2wav_job"},
        {"get", "/spec2wav/vocoder", "local_vocoder_status"},
        {"post", "/spec2wav/vocoder/download", "download_local_vocoder"},
        {"post", "/m14/create", "create_phonology_job"},
        {"post", "/m06/create", "create_speech_synthesis_job"},
        {"post", "/m07/create", "create_phonation_synthesis_job"},
        {"post", "/local-lip-conversion", "convert_local_legacy_lip"},
        {"post", "/m08/create", "create_m08_job"},
        {"get", "/m08/list/{project_id}", "list_m08_results"},
        {"post", "/m08/history", "m08_history"},
        {"post", "/m08/save", "save_m08_result"},
        {"post", "/m08/remove", "remove_m08_results"},
        {"post", "/m08/rename", "rename_m08_results"},
        {"get", "/m11/catalog", "mfa_component_catalog"},
        {"post", "/m11/create", "create_mfa_alignment_job"},
        {"post", "/m11/component", "manage_local_mfa_component"},
        {"get", "/m05/catalog", "lip_catalog"},
        {"post", "/m05/create", "create_lip_job"},
        {"post", "/m05/{key}/repeat", "render_lip_animation"},
        {"post", "/m05/uploads", "begin_local_lip_video"},
        {"put", "/m05/uploads/{key}", "write_local_lip_video"},
        {"post", "/m05/uploads/{key}/finalize", "finalize_local_lip_video"},
        {"post", "/m05/uploads/{key}/abort", "abort_local_lip_video"},
    };
    const Json doc = parse(get(std::string(zav_api::OPENAPI_PATH)));
    const Json& paths = doc["paths"];
    for (const auto& [method, path, id] : mounted) {
        const std::string full = std::string(zav_api::JOBS_PREFIX) + path;
        // The assertion has to come before the lookup below: indexing a const Json object with a
        // missing key is undefined, so the test stops here instead of reading on.
        ASSERT_TRUE(paths.contains(full) && paths[full].contains(method)) << method << " " << full;
        EXPECT_EQ(paths[full][method]["operationId"], id) << full;
    }
    // Each listed row was found above, so equal sizes leave no room for a table row that the list
    // doesn't name. Mounting a new module route therefore means adding it to the list as well.
    ASSERT_EQ(zav_api::MODULE_ROUTES.size(), mounted.size());

    // Every pending row is left out of the description and answers 404
    // not_found, its body already within its bound.
    for (const auto& row : zav_api::PENDING_MODULE_ROUTES) {
        const std::string full = std::string(zav_api::JOBS_PREFIX) + std::string(row.path);
        SCOPED_TRACE(full);
        // Path and method are tested together because a pending row may share its path with a
        // mounted one. In that case the path is rightly present and only the method must be
        // missing.
        EXPECT_FALSE(paths.contains(full) && paths[full].contains(lower(row.method)));
        auto lines = headers(true);
        lines.emplace_back("Content-Type: application/json");
        // The braces are filled in first, so the request has the shape of a real call. Rows that
        // take JSON get the smallest valid object and the others an empty body, which keeps the
        // body from being the cause of the refusal.
        const auto reply = test_support::http_request(port(), row.method, concrete(row.path), lines,
                                                      row.body == zav_api::BodyKind::json ? "{}" : "");
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, R"({"detail":"not_found"})");
    }
}

// Checks only that the listed rows exist under these ids. Unlike the module table test there is no
// size comparison, so a further job route doesn't fail here. The empty path in the first two rows
// stands for the jobs prefix itself.
TEST_F(ServiceTest, JobAndRetentionRoutesCarryTheirOperationIds) {
    const std::vector<std::tuple<std::string, std::string, std::string>> rows{
        {"post", "", "create_job"},
        {"get", "", "list_jobs"},
        {"get", "/{job_id}", "get_job"},
        {"get", "/{job_id}/events", "get_job_events"},
        {"post", "/{job_id}/cancel", "cancel_job"},
        {"post", "/{job_id}/retry", "retry_job"},
        {"post", "/batches/create", "create_acoustic_batch"},
        {"get", "/batches/list", "list_acoustic_batches"},
        {"get", "/batches/{batch_id}", "get_acoustic_batch"},
        {"post", "/batches/{batch_id}/cancel", "cancel_acoustic_batch"},
        {"get", "/parents/latest", "find_acoustic_parent"},
        {"post", "/local-inputs", "register_local_acoustic_input"},
        {"post", "/local-inputs/stream", "stream_local_acoustic_input"},
        {"get", "/local-results/{asset_id}", "read_local_acoustic_result"},
        {"post", "/local-parameter-window", "read_local_parameter_window"},
        {"get", "/local-storage", "local_storage_status"},
        {"post", "/local-storage/policy", "configure_local_retention"},
        {"post", "/local-storage/cleanup", "clean_expired_local_results"},
        {"post", "/local-storage/clear-all", "clear_all_local_result_caches"},
        {"post", "/local-storage/export-receipt", "acknowledge_local_export"},
    };
    // Taken by value on purpose: the parsed document is a temporary that ends with this statement,
    // so a reference to its "paths" member would dangle.
    const Json paths = parse(get(std::string(zav_api::OPENAPI_PATH)))["paths"];
    for (const auto& [method, path, id] : rows) {
        const std::string full = std::string(zav_api::JOBS_PREFIX) + path;
        ASSERT_TRUE(paths.contains(full) && paths[full].contains(method)) << method << " " << full;
        EXPECT_EQ(paths[full][method]["operationId"], id) << full;
    }
}

// Uses the status to tell where a request stopped. 413 means the body was refused for its size,
// while 422 means it got through and the request check rejected the meaningless "pad" field. The
// pair 131072 and 131073 on /m11/create shows that the bound itself is still allowed.
TEST_F(ServiceTest, BoundaryTakesModuleBodyBoundsFromTheTable) {
    // {path, body bytes, status}: 404 when the body passed the boundary to a
    // row not mounted yet, 413 when the boundary refused it.
    const std::vector<std::tuple<std::string, std::size_t, int>> cases{
        {"/m11/create", 120'000, 422},   // an aligner corpus of 100 files: mounted, the body passes to the request check
        {"/m11/create", 131'073, 413},
        {"/m11/create", 131'072, 422},
        {"/m08/rename", 131'072, 422},   // 256 ids and names: mounted, the body passes to the request check
        {"/m08/history", 131'073, 413},
        {"/m07/create", 16'385, 413},
        {"/spec2wav/preview", 999'000, 422},  // mounted: the body passes to the request check
        {"/egg/create", 16'385, 413},
    };
    for (const auto& [path, size, status] : cases) {
        SCOPED_TRACE(path + " " + std::to_string(size));
        // Builds a valid JSON body of exactly the wanted size. The opening takes 8 bytes and the
        // closing quote and brace take 2, so a size of 16385 needs 16375 filler characters. The
        // assertion below guards this sum, since one byte decides between 413 and 422.
        std::string body = R"({"pad":")";
        body += std::string(size - body.size() - 2, 'x') + "\"}";
        ASSERT_EQ(body.size(), size);
        const auto reply = post(std::string(zav_api::JOBS_PREFIX) + path, body);
        EXPECT_EQ(reply.status, status) << reply.body;
        if (status == 413) EXPECT_EQ(reply.body, R"({"detail":"request_too_large"})");
    }
}

// These rows are mounted and described, yet on the desktop they answer 404 with a code of their
// own, which sets them apart from the plain not_found of a pending row. The requests that change
// something are sent a second time without the Origin to show which check wins.
TEST_F(ServiceTest, RecordingRowsAreAbsentOnTheDesktopAfterTheCallerCheck) {
    const std::string wav = wav_bytes(1600);
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows{
        {"GET", "/m16/project?project_id=" + std::string(zav_worker::LOCAL_PROJECT), "", ""},
        {"POST", "/m16/project", "{}", "Content-Type: application/json"},
        {"POST", "/m16/create", "{}", "Content-Type: application/json"},
        {"POST", "/m16/live-preview?start=0&end=100", wav, "Content-Type: application/octet-stream"},
    };
    for (const auto& [method, path, body, type] : rows) {
        SCOPED_TRACE(method + " " + path);
        const std::string target = std::string(zav_api::JOBS_PREFIX) + path;
        auto lines = headers(true);
        // The GET row has no body and so no content type; an empty string here would otherwise be
        // sent as a blank line and end the headers early.
        if (!type.empty()) lines.push_back(type);
        const auto refused = test_support::http_request(port(), method, target, lines, body);
        EXPECT_EQ(refused.status, 404);
        EXPECT_EQ(refused.body, R"({"detail":"recording_server_unavailable"})");
        EXPECT_EQ(refused.header("Cache-Control"), "no-store");
        // Only the POST rows are repeated. A 403 instead of the 404 above proves that the origin
        // check runs before the availability of the row is looked at.
        if (method == "POST") {
            // The change check comes first: without the service's Origin.
            auto no_origin = headers(false);
            if (!type.empty()) no_origin.push_back(type);
            const auto checked = test_support::http_request(port(), method, target, no_origin, body);
            EXPECT_EQ(checked.status, 403);
            EXPECT_EQ(checked.body, R"({"detail":"origin_rejected"})");
        }
    }
}

// The head of a lip conversion with the service's headers.
std::string conversion_head(const std::vector<std::string>& lines, const std::string& framing) {
    // The framing argument brings its own line ending, and the last CRLF added here closes the
    // header block. Whatever a caller sends afterwards is therefore body, which lets the tests
    // below declare a length and then send less than that, or nothing.
    std::string head = "POST /api/v1/jobs/local-lip-conversion HTTP/1.1\r\n";
    for (const auto& line : lines) head += line + "\r\n";
    return head + "Content-Type: application/octet-stream\r\n" + framing + "\r\n";
}

// Walks through the gates of the conversion route: the platform check, the smallest size, the busy
// slot, and the largest size in both framings. The cases share one service and one slot, so each
// block must leave the slot free for the next one.
TEST_F(ServiceTest, LegacyLipConversionGates) {
    const std::string target = "/api/v1/jobs/local-lip-conversion";
    const std::vector<std::string> binary{"Content-Type: application/octet-stream"};
    // A request within the bounds reaches the converter, which has no bounded
    // child here: the service runs without a runtime profile.
    const auto unverified = post(target, std::string(64, '\x01'), true, binary);
    EXPECT_EQ(unverified.status, 503);
    EXPECT_EQ(unverified.body, R"({"detail":"legacy_conversion_platform_unverified"})");
    // Eight bytes are too few and give the budget code, whereas the 64 bytes above got as far as
    // the converter. The size is thus judged before the platform is.
    EXPECT_EQ(post(target, "12345678", true, binary).body, R"({"detail":"legacy_conversion_budget"})");

    // While another preview holds the slot: 429 with no byte of the declared
    // 18 MB ever sent.
    {
        // Taking the slot in the test itself makes the service see it as busy without a second
        // slow request. It is held until the end of this scope, and the bound checks that follow
        // need it back, or they would meet 429 instead of 413.
        const zav_worker::PreviewSlot held;
        RawConnection connection(port());
        connection.send(conversion_head(headers(true), "Content-Length: 18000000\r\n"));
        const auto busy = connection.read_reply();
        EXPECT_EQ(busy.status, 429);
        EXPECT_EQ(busy.body, R"({"detail":"preview_busy"})");
        EXPECT_FALSE(busy.header("Retry-After").has_value());
    }

    // One byte over the bound: declared, refused before the body; streamed
    // without a length, refused as the bytes arrive.
    {
        RawConnection connection(port());
        // The largest accepted body is 18000008 bytes, so this declares one more. No body follows,
        // which means the reply can only rest on the declared length.
        connection.send(conversion_head(headers(true), "Content-Length: 18000009\r\n"));
        const auto declared = connection.read_reply();
        EXPECT_EQ(declared.status, 413);
        EXPECT_EQ(declared.body, R"({"detail":"legacy_conversion_budget"})");
    }
    {
        RawConnection connection(port(), 30.0);
        connection.send(conversion_head(headers(true), "Transfer-Encoding: chunked\r\n"));
        const std::string piece(1'000'000, 'z');
        char size[32];
        // A chunk starts with its size in hexadecimal, so the 1000000 bytes of a piece are
        // announced as f4240.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        bool open = true;
        // Eighteen pieces make 18000000 bytes and the last chunk adds 9, which is again one over
        // the bound. The service may refuse and close before everything is sent, so a failed send
        // just ends the sending and the reply is read all the same.
        for (int i = 0; i < 18 && open; ++i) open = connection.send(std::string(size) + piece + "\r\n");
        if (open) open = connection.send("9\r\n123456789\r\n");
        if (open) connection.send("0\r\n\r\n");
        const auto streamed = connection.read_reply();
        EXPECT_EQ(streamed.status, 413);
        EXPECT_EQ(streamed.body, R"({"detail":"legacy_conversion_budget"})");
    }
    // The slot is free again after each refusal.
    EXPECT_EQ(post(target, std::string(64, '\x01'), true, binary).status, 503);
}

// Points the vocoder folder and the GPU registry at paths below this test's own database folder,
// so that an installation on the machine can't change the answers. The variables belong to the
// whole process and are removed at the end for the tests that follow.
TEST_F(ServiceTest, VocoderComponentRoutesAnswerTheStatusAndRefuseAnUnpublishedDownload) {
    const fs::path root = database().folder() / "vocoder";
    ::setenv("ZAV_VOCODER_ROOT", root.c_str(), 1);
    ::setenv("ZAV_VOCODER_GPU_REGISTRY", (root / "gpu.json").c_str(), 1);
    const auto status = get("/api/v1/jobs/spec2wav/vocoder");
    ASSERT_EQ(status.status, 200) << status.body;
    const Json body = parse(status);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    // Compared as a sequence, so the order of the keys counts as well as their names. This relies
    // on Json keeping the members in the order of the reply.
    EXPECT_EQ(keys, (std::vector<std::string>{"gpu_ready", "gpu_name", "python_folder", "ready", "pipeline_ready",
                                              "available", "pipeline_available", "pipeline_download_bytes", "model",
                                              "download_bytes", "installed_bytes", "progress"}));
    EXPECT_EQ(body["ready"], false);
    EXPECT_EQ(body["available"], false);
    EXPECT_EQ(body["gpu_ready"], false);
    // No body and no path from the caller; the Linux catalogue has no host.
    const auto download = post("/api/v1/jobs/spec2wav/vocoder/download", "");
    EXPECT_EQ(download.status, 422);
    EXPECT_EQ(download.body, R"({"detail":"m09_vocoder_not_published"})");
    // Without the origin a change is refused before the installer is reached.
    EXPECT_NE(post("/api/v1/jobs/spec2wav/vocoder/download", "", false).status, 200);
    // Neither of the two download requests may have left an installed version behind.
    EXPECT_FALSE(fs::exists(root / "versions"));
    ::unsetenv("ZAV_VOCODER_ROOT");
    ::unsetenv("ZAV_VOCODER_GPU_REGISTRY");
}

// Asks the route table directly, with no service running. A row is looked up by method and path,
// then judged against two contexts that start out alike except for their mode, which shows what
// each row depends on.
TEST(ModuleRouteAvailability, LocalRowsNeedLocalModeAndTheirPort) {
    test_support::JobDatabase database;
    auto bare_store = database.store();  // no batch service, no local files
    const auto* conversion = zav_api::find_module_route("POST", "/api/v1/jobs/local-lip-conversion");
    const auto* recording = zav_api::find_module_route("POST", "/api/v1/jobs/m16/live-preview");
    // The last segment is arbitrary: it has to match the {key} part of the pattern, and the
    // operation id checked below proves that the right row was found.
    const auto* upload = zav_api::find_module_route("PUT", "/api/v1/jobs/m05/uploads/anything");
    ASSERT_NE(conversion, nullptr);
    ASSERT_NE(recording, nullptr);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->operation_id, "write_local_lip_video");
    // The path exists for POST only, so a lookup with another method gives null, just as an
    // unknown path would.
    EXPECT_EQ(zav_api::find_module_route("GET", "/api/v1/jobs/local-lip-conversion"), nullptr);

    zav_api::ModuleRouterContext local{.jobs = {.mode = "local", .store = bare_store.get()}};
    zav_api::ModuleRouterContext server{.jobs = {.mode = "server", .store = bare_store.get()}};
    EXPECT_FALSE(zav_api::module_route_available(*conversion, local));  // no batch service
    EXPECT_FALSE(zav_api::module_route_available(*conversion, server));
    EXPECT_FALSE(zav_api::module_route_available(*upload, local));      // no job-resources port
    EXPECT_FALSE(zav_api::module_route_available(*recording, server));  // no workspaces
    // The vocoder component's routes exist on this computer only: 404 "unavailable" on a server.
    for (const auto& [method, path] : {std::pair{"GET", "/api/v1/jobs/spec2wav/vocoder"},
                                       std::pair{"POST", "/api/v1/jobs/spec2wav/vocoder/download"}}) {
        const auto* row = zav_api::find_module_route(method, path);
        ASSERT_NE(row, nullptr) << path;
        EXPECT_TRUE(zav_api::module_route_available(*row, local)) << path;
        EXPECT_FALSE(zav_api::module_route_available(*row, server)) << path;
        // The row itself carries the status and code for the case that it is not available.
        EXPECT_EQ(row->unavailable_status, 404);
        EXPECT_EQ(row->unavailable_code, "unavailable");
    }
    // Nothing else changes between the two checks of the recording row on the server, so
    // workspaces alone turn it from unavailable to available. The local context stays as it was.
    server.workspaces = true;
    EXPECT_TRUE(zav_api::module_route_available(*recording, server));
    EXPECT_FALSE(zav_api::module_route_available(*recording, local));
}

// Shortens the read deadline of the conversion route to 400 milliseconds, so that a stalled upload
// times out quickly. The separate fixture keeps this setting away from the other service tests.
class SlowLipUploadTest : public ServiceTest {
protected:
    void adjust(zav_api::AppOptions& options) override {
        options.legacy_lip_read_deadline = std::chrono::milliseconds(400);
    }
};

TEST_F(SlowLipUploadTest, AStalledUploadTimesOutAndReleasesTheSlot) {
    RawConnection stalled(port());
    // Declares 1000 bytes but sends 100, so the service is left waiting for 900 more until its
    // deadline passes.
    stalled.send(conversion_head(headers(true), "Content-Length: 1000\r\n") + std::string(100, 'a'));
    // The rest never comes.
    const auto timed_out = stalled.read_reply();
    EXPECT_EQ(timed_out.status, 503);
    EXPECT_EQ(timed_out.body, R"({"detail":"legacy_conversion_timeout"})");
    EXPECT_EQ(timed_out.header("Cache-Control"), "no-store");
    // The slot came back with the refusal: the next conversion is not busy.
    const auto next = post("/api/v1/jobs/local-lip-conversion", std::string(64, '\x01'), true,
                           {"Content-Type: application/octet-stream"});
    // A slot still held would answer preview_busy here. The platform code shows that the request
    // took the slot and reached the converter.
    EXPECT_EQ(next.body, R"({"detail":"legacy_conversion_platform_unverified"})");
}

}  // namespace
}  // namespace service_test
