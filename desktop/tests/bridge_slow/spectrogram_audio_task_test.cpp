// The spectrogram-to-audio operations of the task bridge against the real
// local service and its worker: a granted picture previewed (straightened
// by its corners) and reconstructed in the spectrogram-to-audio child, and the
// service's refusals shown under the page's reconstruction texts; the
// `files` object's screen capture, GPU interpreter and component archive
// picks (with stand-in window hooks), the install of the vocoder component
// from the picked archive, and the built-in prediction with the weights the
// program ships.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "phonetic_core/spec2wav/common.h"
#include <sys/stat.h>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/update_signatures.h"
#include "zav_worker/m09_runtime.h"
#include "zav_worker/spectrogram_audio_child.h"
#include "zav_worker/vocoder_components.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;

// Drives one desktop session through its two entry points: window operations go through `invoke`,
// with hooks standing in for dialogs, and the rest travel as task envelopes through `decode_task`
// and `run_task`. A test first obtains an id or grant from the window side and then names it in a
// task, so the order of the two calls matters. The session and its directory are shared by the
// whole suite, and grants made by one test stay in the session for the next. The picture they
// share is 129 rows by 80 columns of light grey with row 96 black.
std::string tone_png() {
    phonetic_core::spec2wav::Gray g(129, 80, 230);
    for (std::size_t c = 0; c < g.cols; ++c) g.at(96, c) = 0;
    const auto bytes = zav_worker::spectrogram_audio_child::encode_gray_png(g);
    return std::string(bytes.begin(), bytes.end());
}

// Keeps one session alive across the tests, since starting the services and their worker is done
// once per suite. Tests must therefore not rely on a fresh session, only on the ids they obtained
// themselves.
class SpectrogramAudioTaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        // `release` takes the session out of the returned owner, which is destroyed at the end of
        // this statement; from here the suite owns the raw pointer and must delete it.
        session_ = desktop_test::start_validated_services(temp_->path()).session.release();
        fs::create_directory(temp_->path() / "pictures");
        desktop_test::write_file(temp_->path() / "pictures" / "tone.png", tone_png());
    }
    static void TearDownTestSuite() {
        // The session goes before the directory it was started in, so nothing is still using those
        // files when they are removed.
        delete session_;
        delete temp_;
    }
    // Sends an envelope the way the page does: serialised, decoded, then run, with the reply
    // parsed back. A decoding refusal is reported with its text, which tells it apart from a
    // refusal by the service, which arrives as a reply with `ok` false.
    static Json task(const Json& envelope) {
        auto decoded = session_->decode_task(envelope.dump());
        EXPECT_TRUE(decoded.envelope.has_value()) << decoded.refusal;
        return Json::parse(session_->run_task(*decoded.envelope));
    }
    // Returns the id of tone.png by granting its folder as an input folder and then listing that
    // grant. The id comes from the listing, never from a path, because tasks accept files by id.
    static std::string picture() {
        NativeHooks hooks;
        const fs::path folder = temp_->path() / "pictures";
        hooks.pick_directory = [folder](std::string_view) { return std::optional<fs::path>(folder); };
        const Json granted = Json::parse(session_->invoke(Json{{"op", "choose"}, {"purpose", "input"}}.dump(), hooks));
        // Listing opens no dialog, so empty hooks are enough here.
        const Json listing =
            Json::parse(session_->invoke(Json{{"op", "list"}, {"id", granted["value"]["id"]}}.dump(), {}));
        for (const auto& file : listing["value"])
            if (file["name"] == "tone.png") return file["id"];
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty id goes back to the caller.
        ADD_FAILURE() << listing.dump();
        return "";
    }

    static TempDir* temp_;
    static DesktopSession* session_;
};

TempDir* SpectrogramAudioTaskTest::temp_ = nullptr;
DesktopSession* SpectrogramAudioTaskTest::session_ = nullptr;

TEST_F(SpectrogramAudioTaskTest, APictureIsPreviewedAndReconstructed) {
    const std::string id = picture();
    // Corners are fractions of the picture, clockwise from the top left: top left, top right,
    // bottom right, bottom left. These four cover the whole picture.
    const Json corners = Json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 0}}, {{"x", 1}, {"y", 1}}, {{"x", 0}, {"y", 1}}});
    const Json preview = task({{"op", "reconstruction_preview"}, {"id", id},
                               {"config", {{"corners", corners}, {"freq_end", 4000}}}});
    ASSERT_EQ(preview["ok"], true) << preview.dump();
    // Straightening measures from corner pixel to corner pixel, so 80 columns give 79 and 129 rows
    // give 128. A preview without corners keeps the full size, as the scaled copy's test shows.
    EXPECT_EQ(preview["value"]["width"], 79);
    EXPECT_EQ(preview["value"]["height"], 128);

    const Json created = task({{"op", "reconstruct"}, {"id", id},
                               {"config", {{"freq_end", 4000}, {"time_end", 0.5}, {"n_iter", 4}}}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["value"]["operation"], "spectrogram_to_audio");
    Json job;
    // A steady clock keeps the two-minute limit unaffected by changes to the system time. If it
    // runs out, `job` still holds the last reply, and the check after the loop fails and prints
    // it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        job = task({{"op", "job"}, {"id", created["value"]["id"]}})["value"];
        const std::string state = job.value("state", "");
        // Any state but these two ends the wait, so a failed job is reported at once instead of
        // after the full limit.
        if (state != "queued" && state != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(job["state"], "succeeded") << job.dump();
}

TEST_F(SpectrogramAudioTaskTest, RefusalsCarryTheReconstructionTexts) {
    const std::string id = picture();
    // The same four points walked the other way round: top left, bottom left, bottom right, top
    // right. The area is identical, so only the order can cause the refusal.
    const Json ccw = Json::array({{{"x", 0}, {"y", 0}}, {{"x", 0}, {"y", 1}}, {{"x", 1}, {"y", 1}}, {{"x", 1}, {"y", 0}}});
    const Json corners = task({{"op", "reconstruction_preview"}, {"id", id}, {"config", {{"corners", ccw}}}});
    EXPECT_EQ(corners["ok"], false);
    EXPECT_EQ(corners["error"], "四点须按左上、右上、右下、左下围成有效区域。") << corners.dump();
    // A picture sent as a recording does not import as audio.
    const Json audio = task({{"op", "reconstruction_preview"}, {"id", id}, {"config", {{"mode", "audio_draw"}}}});
    EXPECT_EQ(audio["ok"], false) << audio.dump();
}

TEST_F(SpectrogramAudioTaskTest, AScreenCaptureBecomesAPictureWithItsCornersAndIsPreviewed) {
    const Json corners = Json::array({{{"x", 0.0}, {"y", 0.0}}, {{"x", 1.0}, {"y", 0.0}}, {{"x", 1.0}, {"y", 1.0}},
                                      {{"x", 0.0}, {"y", 1.0}}});
    NativeHooks hooks;
    // Captures `corners` by reference, which holds because the hook is only called while this test
    // runs. Encoding the same grey values again gives the same length, which the size check below
    // depends on.
    hooks.capture_screen = [&]() -> std::optional<NativeHooks::Capture> { return NativeHooks::Capture{tone_png(), corners}; };
    const Json captured = Json::parse(session_->invoke(R"({"op":"capture"})", hooks));
    ASSERT_EQ(captured["ok"], true) << captured.dump();
    const Json& file = captured["value"];
    EXPECT_EQ(file["name"], "屏幕截图.png");
    EXPECT_EQ(file["kind"], "image");
    EXPECT_EQ(file["size"], tone_png().size());
    EXPECT_EQ(file["corners"], corners);
    const Json preview = task({{"op", "reconstruction_preview"}, {"id", file["id"]}, {"config", {{"corners", corners}}}});
    ASSERT_EQ(preview["ok"], true) << preview.dump();
    EXPECT_EQ(preview["value"]["width"], 79);
    EXPECT_EQ(preview["value"]["height"], 128);

    // Cancelled: null. Refused: the capture's own text. No capture in this window: unsupported.
    hooks.capture_screen = []() -> std::optional<NativeHooks::Capture> { return std::nullopt; };
    EXPECT_EQ(Json::parse(session_->invoke(R"({"op":"capture"})", hooks))["value"], nullptr);
    hooks.capture_screen = []() -> std::optional<NativeHooks::Capture> { throw FileAccessError("截图失败。"); };
    // The text of an exception thrown inside the hook reaches the page unchanged as the reply's
    // error.
    EXPECT_EQ(Json::parse(session_->invoke(R"({"op":"capture"})", hooks))["error"], "截图失败。");
    EXPECT_EQ(Json::parse(session_->invoke(R"({"op":"capture"})", {}))["error"], std::string(UNSUPPORTED_OPERATION));
}

TEST_F(SpectrogramAudioTaskTest, APictureCopyScaledByThePageIsKeptBesideItsSourceAndPreviewed) {
    const std::string id = picture();
    // Rows and columns differ, so a preview that swapped width and height would not pass the 65 by
    // 40 check.
    phonetic_core::spec2wav::Gray half(40, 65, 230);  // rows, columns
    const auto half_bytes = zav_worker::spectrogram_audio_child::encode_gray_png(half);
    const std::string png(half_bytes.begin(), half_bytes.end());
    const auto copy = [&](const Json& fields) {
        Json envelope = {{"op", "picture_copy"}, {"id", id}, {"percent", 50}, {"base64", base64_encode(png)}};
        // `update` replaces keys already in the envelope and adds new ones, so each case below
        // states only what differs from a valid request.
        envelope.update(fields);
        return task(envelope);
    };
    const Json kept = copy(Json::object());
    ASSERT_EQ(kept["ok"], true) << kept.dump();
    // The percentage is placed between the source's stem and its extension.
    EXPECT_EQ(kept["value"]["name"], "tone (50%).png");
    EXPECT_EQ(kept["value"]["kind"], "image");
    EXPECT_EQ(kept["value"]["size"], png.size());
    const Json read = task({{"op", "file_read"}, {"id", kept["value"]["id"]}});
    EXPECT_EQ(read["value"]["base64"], base64_encode(png));
    const Json preview = task({{"op", "reconstruction_preview"}, {"id", kept["value"]["id"]}, {"config", Json::object()}});
    ASSERT_EQ(preview["ok"], true) << preview.dump();
    EXPECT_EQ(preview["value"]["width"], 65);
    EXPECT_EQ(preview["value"]["height"], 40);

    // A copy above the ordinary envelope's size still travels (PNG bytes up
    // to a picture source's bound); the next copy replaces the earlier one.
    std::string large = png;
    // Zero bytes after the picture leave its PNG beginning intact. 900,000 bytes become 1,200,000
    // base64 characters, as every 3 bytes take 4 characters.
    large.resize(900'000, '\0');
    const Json larger = copy({{"base64", base64_encode(large)}, {"percent", 99}});
    ASSERT_EQ(larger["ok"], true) << larger.dump();
    EXPECT_EQ(larger["value"]["size"], large.size());
    // The first copy's id stops working once the second copy of the same source is kept.
    EXPECT_EQ(task({{"op", "file_read"}, {"id", kept["value"]["id"]}})["ok"], false);

    // Refused: no PNG, a scale that is no reduction, an unknown key, a source
    // that was never granted.
    const std::string refused = native_text(nullptr, "errors.reconstruction.invalidInput");
    // In order: valid base64 of something that is no PNG, text that is no base64, both ends just
    // outside the allowed scale, a fractional percentage, and a key the operation does not know.
    // All share one text, so the page cannot tell them apart.
    for (const Json& fields : {Json{{"base64", base64_encode("GIF89a")}}, Json{{"base64", "not base64"}}, Json{{"percent", 100}},
                               Json{{"percent", 0}}, Json{{"percent", 50.5}}, Json{{"path", "/tmp/x.png"}}}) {
        EXPECT_EQ(copy(fields)["error"], refused) << fields.dump();
    }
    EXPECT_EQ(copy({{"id", "unknown"}})["ok"], false);
}

TEST_F(SpectrogramAudioTaskTest, TheShippedWeightsPredictTheWindowAndTheRange) {
    const Json suggested = task({{"op", "reconstruction_preview"}, {"id", picture()}, {"config", {{"auto_parameters", true}}}});
    ASSERT_EQ(suggested["ok"], true) << suggested.dump();
    const Json& p = suggested["value"]["prediction"];
    ASSERT_TRUE(p.is_object()) << suggested.dump();
    const double window = p["predicted_window_ms"].get<double>();
    const double range = p["dynamic_range_db"].get<double>();
    EXPECT_GT(window, 0.0);
    EXPECT_LE(window, 160.0);
    // The window is rounded half up to whole milliseconds and kept at 1 or more: 12.5 gives 13,
    // while 0.3 would round to 0 and becomes 1.
    EXPECT_EQ(p["win_length_ms"], std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(window + 0.5))));
    // The range hangs below a fixed ceiling of 0 dB, so a predicted range of 60 gives -60 to 0.
    EXPECT_EQ(p["min_db"], -range);
    EXPECT_EQ(p["max_db"], 0.0);
    // The choice uses the rounded length, not the raw prediction: 14.4 rounds to 14 and gives
    // pulse, 14.5 rounds to 15 and gives random.
    EXPECT_EQ(p["phase_initialization"], p["win_length_ms"].get<std::int64_t>() < 15 ? "pulse" : "random");
}

TEST_F(SpectrogramAudioTaskTest, TheGpuInterpreterComesOnlyFromTheWindowsFileDialog) {
    ::setenv(std::string(zav_worker::m09_runtime::REGISTRY_ENVIRONMENT).c_str(),
             (temp_->path() / "gpu-python.json").c_str(), 1);
    const fs::path python = temp_->path() / "gpu-env" / "bin" / "python3";
    fs::create_directories(python.parent_path());
    desktop_test::write_file(python, "#!/bin/sh\necho '{\"cuda\": true, \"gpu_name\": \"Stand-in GPU\"}'\n");
    ::chmod(python.c_str(), 0755);
    NativeHooks hooks;
    std::string title;
    hooks.pick_file = [&](std::string_view key, std::string_view) -> std::optional<fs::path> {
        title = key;
        return python;
    };
    const Json granted = Json::parse(session_->invoke(R"({"op":"m09_python"})", hooks));
    ASSERT_EQ(granted["ok"], true) << granted.dump();
    EXPECT_EQ(title, "files.pythonPicker");
    // The page is shown only the parent folder and the file name, not the full path.
    EXPECT_EQ(granted["value"]["name"], "bin / python3");
    const Json checked = task({{"op", "m09_python_check"}, {"grant", granted["value"]["id"]}});
    EXPECT_EQ(checked["value"]["gpu_name"], "Stand-in GPU") << checked.dump();

    // Cancelling keeps the grant; a path from the page is no request at all.
    hooks.pick_file = [](std::string_view, std::string_view) -> std::optional<fs::path> { return std::nullopt; };
    EXPECT_EQ(Json::parse(session_->invoke(R"({"op":"m09_python"})", hooks))["value"], nullptr);
    EXPECT_EQ(task({{"op", "m09_python_check"}, {"grant", granted["value"]["id"]}})["ok"], true);
    const Json with_path = Json::parse(session_->invoke(
        Json{{"op", "m09_python"}, {"path", python.string()}}.dump(), hooks));
    // The extra key is refused as a malformed request, a different error from the one for an
    // operation the window lacks.
    EXPECT_EQ(with_path["error"], std::string(UNSUPPORTED_REQUEST));
    ::unsetenv(std::string(zav_worker::m09_runtime::REGISTRY_ENVIRONMENT).c_str());
}

TEST_F(SpectrogramAudioTaskTest, TheVocoderComponentInstallsFromAnArchivePickedInTheWindowsDialog) {
    const fs::path root = temp_->path() / "vocoder-root";
    ::setenv("ZAV_VOCODER_ROOT", root.c_str(), 1);
    const fs::path archive = temp_->path() / "downloads" / "standin.zip";
    fs::create_directories(archive.parent_path());
    // `-B` stops Python writing bytecode files into the source tree, and the quotes keep paths
    // with spaces in one piece.
    const std::string build = "/usr/bin/python3 -B '" + std::string(ZAV_SOURCE_DIR) +
                              "/tools/vocoder_component/build_component.py' '" + archive.string() + "' > /dev/null";
    ASSERT_EQ(std::system(build.c_str()), 0);
    const fs::path other = temp_->path() / "downloads" / "other.zip";
    desktop_test::write_file(other, "not a component");

    NativeHooks hooks;
    // The hook reads `offered` by reference, so assigning to it changes what the next pick
    // returns.
    fs::path offered = other;
    std::string title;
    hooks.pick_file = [&](std::string_view key, std::string_view) -> std::optional<fs::path> {
        title = key;
        return offered;
    };
    const auto pick = [&] { return Json::parse(session_->invoke(R"({"op":"m09_vocoder_archive"})", hooks)); };
    const auto install = [&](const Json& granted) {
        return task({{"op", "m09_vocoder_install"}, {"grant", granted["value"]["id"]}});
    };
    const std::string invalid = "所选文件不是此版本可用的声码器组件包，未安装。";

    // A file that is not the pinned release is refused and installs nothing.
    const Json wrong = pick();
    ASSERT_EQ(wrong["ok"], true) << wrong.dump();
    EXPECT_EQ(title, "files.vocoderArchivePicker");
    EXPECT_EQ(wrong["value"]["name"], "other.zip");
    EXPECT_EQ(install(wrong)["error"], invalid);
    // A newly built object reads the state from the root directory set above, so this checks what
    // is on disk and not a remembered status.
    EXPECT_EQ(zav_worker::vocoder_components::VocoderComponents().status()["ready"], false);

    // The archive changed after the pick is refused before the installer runs.
    offered = archive;
    const Json picked = pick();
    ASSERT_EQ(picked["ok"], true) << picked.dump();
    // The size is noted before one byte is appended, so cutting the file back to it later restores
    // the original content.
    const std::uintmax_t size = fs::file_size(archive);
    { std::ofstream(archive, std::ios::app) << 'x'; }
    EXPECT_EQ(install(picked)["error"], invalid);
    fs::resize_file(archive, size);

    // Picked again, unchanged: installed, and the status says so.
    const Json again = pick();
    const Json installed = install(again);
    ASSERT_EQ(installed["ok"], true) << installed.dump();
    EXPECT_EQ(installed["value"]["ready"], true) << installed.dump();
    EXPECT_EQ(zav_worker::vocoder_components::VocoderComponents().status()["ready"], true);

    // Only the latest pick is valid; a path from the page is no request; a
    // cancelled dialog answers null.
    EXPECT_EQ(install(picked)["error"], invalid);
    EXPECT_EQ(Json::parse(session_->invoke(Json{{"op", "m09_vocoder_archive"}, {"path", archive.string()}}.dump(),
                                           hooks))["error"],
              std::string(UNSUPPORTED_REQUEST));
    // The grant here is the latest and valid, so the added path alone causes the refusal. On the
    // task side it gets the install text, not the window's request error.
    EXPECT_EQ(task({{"op", "m09_vocoder_install"}, {"grant", again["value"]["id"]}, {"path", other.string()}})["error"],
              invalid);
    hooks.pick_file = [](std::string_view, std::string_view) -> std::optional<fs::path> { return std::nullopt; };
    EXPECT_EQ(pick()["value"], nullptr);
    ::unsetenv("ZAV_VOCODER_ROOT");
}

}  // namespace
}  // namespace zav_desktop
