// The lip media child in its own bounded process: the built `zav` started
// through a runtime profile, as the desktop bridge starts it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/runtime_profile.h"
#include "zav_worker/m05_media_child.h"
#include "zav_worker/m05_video.h"

namespace fs = std::filesystem;

TEST(MediaChildProcess, AnswersThroughItsResponseFileAndIsStoppedAtItsDeadline) {
    test_support::RuntimeProfileFile profile;
    // The process id keeps parallel runs in separate directories, and remove_all clears what an
    // earlier process with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("zav-media-process-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "inspect");
    const fs::path wav = dir / "tone.wav";
    // Needs ffmpeg on the path; a non-zero exit ends the test here, before any request is made.
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i sine=sample_rate=16000 -t 0.5 -c:a pcm_s16le '" + wav.string() +
                           "' 2>/dev/null").c_str()),
              0);
    const nlohmann::ordered_json request = {{"action", "inspect"}, {"source", wav.string()}};
    std::ofstream(dir / "inspect" / "export-request.json") << request.dump();
    const auto response = zav_worker::m05_media_child::run_media_request(dir / "inspect" / "export-request.json");
    EXPECT_EQ(response["ok"], true) << response.dump();
    EXPECT_EQ(response["value"]["waveform"]["sampleRate"], 16000);

    // The second run gets its own directory, so nothing the first run left can be taken for its
    // answer.
    fs::create_directories(dir / "late");
    std::ofstream(dir / "late" / "export-request.json") << request.dump();
    try {
        // The same request has just succeeded, so only the tiny deadline can make it fail.
        // ADD_FAILURE does not throw, and an exception of another type escapes the catch and fails
        // the test.
        zav_worker::m05_media_child::run_media_request(dir / "late" / "export-request.json", 0.001);
        ADD_FAILURE() << "the child outlived its deadline";
    } catch (const zav_worker::M05Failure& e) {
        EXPECT_STREQ(e.what(), "m05_media_timeout");
    }
    fs::remove_all(dir);
}
