// The window's recording slot and folder choice on the desktop's real
// services: a project made through `m16_choose`, a level check through
// run_recording, the lip-video gate refusing while the input is in use, and
// closing the recording before the rest of the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/desktop_session.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;

TEST(RecordingSession, TheRecordingSlotRunsTheWindowsRecordingServiceAndGatesLipCapture) {
    ::setenv(SOUND_DEVICES_VARIABLE, "synthetic", 1);
    TempDir temp;
    auto services = desktop_test::start_validated_services(temp.path());
    DesktopSession& session = *services.session;
    fs::create_directories(temp.path() / "session");

    NativeHooks hooks;
    std::string asked;
    hooks.pick_directory = [&](std::string_view key) {
        asked = key;
        return std::optional<fs::path>(temp.path() / "session");
    };
    hooks.arm_media = [](const std::string&) { return true; };
    const auto invoke = [&](const Json& request) { return Json::parse(session.invoke(request.dump(), hooks)); };
    const auto recording = [&](const Json& request) { return Json::parse(session.run_recording(request.dump())); };

    const Json unknown = invoke({{"op", "m16_choose"}, {"purpose", "backup"}});
    EXPECT_EQ(unknown["error"], DIRECTORY_PURPOSE_UNSUPPORTED);
    const Json grant = invoke({{"op", "m16_choose"}, {"purpose", "new"}});
    ASSERT_EQ(grant["ok"], true) << grant.dump();
    EXPECT_EQ(asked, "recording.newFolder");
    const Json opened = recording({{"op", "open"}, {"grant", grant["value"]["grant"]}, {"create", true}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    EXPECT_EQ(opened["value"]["label"], "session");

    const Json caps = recording({{"op", "capabilities"}});
    ASSERT_EQ(caps["value"]["devices"].size(), 1u) << caps.dump();
    const Json config = {{"device", caps["value"]["devices"][0]["id"]}, {"channels", 1}, {"roles", {"microphone"}}};
    EXPECT_EQ(invoke({{"op", "m05_media"}})["ok"], true);
    ASSERT_EQ(recording({{"op", "probe_start"}, {"config", config}})["ok"], true);
    const Json gated = invoke({{"op", "m05_media"}});
    EXPECT_EQ(gated["ok"], false);
    EXPECT_EQ(gated["error"], RECORDING_DEVICE_IN_USE);
    // A refusal of the service carries its catalogue key.
    const Json busy = recording({{"op", "select_take"}, {"id", "x"}});
    EXPECT_EQ(busy["display"]["key"], "native.errors.recording.stopCaptureFirst");

    // Closing releases the project: another window may now open it.
    EXPECT_TRUE(session.close_recording());
    EXPECT_EQ(invoke({{"op", "m05_media"}})["ok"], true);
    recording::RecordingService other(nullptr);
    const Json again = other.grant(temp.path() / "session", "open");
    EXPECT_EQ(other.dispatch({{"op", "open"}, {"grant", again["grant"]}})["revision"], 1);
    ::unsetenv(SOUND_DEVICES_VARIABLE);
}

}  // namespace
}  // namespace zav_desktop
