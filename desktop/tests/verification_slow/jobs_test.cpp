// The checks' job procedure against the real local service and worker: a
// job polled to its end and every result read back in ranges with its
// digest; one changed byte in the store is a failure naming the module and
// the file.
#include <gtest/gtest.h>

#include <fstream>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/verification.h"

namespace fs = std::filesystem;
using nlohmann::json;
namespace verification = zav_desktop::verification;

namespace {

TEST(VerificationJobs, AJobIsReadBackWithItsDigestsAndAChangedByteIsNamed) {
    desktop_test::TempDir dir;
    auto services = desktop_test::start_validated_services(dir / "ws");
    const zav_desktop::LocalService& service = services.session->service();
    const json stored_audio = service.import_input(desktop_test::harmonic_tone_wav(16'000, 1.0, 150.0), "tone.wav", "audio");
    const json audio = {{"asset_id", stored_audio["asset_id"]}, {"sha256", stored_audio["sha256"]}};

    const verification::JobOutcome outcome = verification::run_job(
        service, "m08",
        {{"audio", audio},
         {"config", {{"action", "transform"}, {"speed", 0.8}, {"pitch_ratio", 1.1}}}});
    EXPECT_EQ(outcome.view["state"], "succeeded");
    ASSERT_FALSE(outcome.files.empty());
    const json& files = outcome.view["result_manifest"]["files"];
    ASSERT_EQ(files.size(), outcome.files.size());
    for (const json& file : files) {
        EXPECT_EQ(zav_worker::sha256_hex(outcome.files.at(file["name"])), file["sha256"]) << file.dump();
    }

    // Change one byte of the first stored result on disk.
    const json& first = files[0];
    const std::string& bytes = outcome.files.at(first["name"]);
    fs::path stored;
    for (const auto& entry : fs::recursive_directory_iterator(services.files_root)) {
        if (entry.is_regular_file() && entry.file_size() == bytes.size() &&
            desktop_test::read_file(entry.path()) == bytes) {
            stored = entry.path();
        }
    }
    ASSERT_FALSE(stored.empty()) << "no stored copy of " << first.dump();
    const std::string name = first["name"];
    // A stored file with another byte, then one cut short by a byte: the
    // read-back fails, naming the module and the file.
    std::string changed = bytes;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    for (const std::string& stored_bytes : {changed, bytes.substr(0, bytes.size() - 1)}) {
        desktop_test::write_file(stored, stored_bytes);
        try {
            verification::read_back(service, "m08", first["id"], name, first["sha256"], first["size_bytes"]);
            ADD_FAILURE() << "a result of " << stored_bytes.size() << " other bytes read back";
        } catch (const verification::CheckFailure& failure) {
            const std::string text = failure.what();
            EXPECT_EQ(text.rfind("m08: result " + name, 0), 0U) << text;
        }
    }

    // A job that does not end within its limit names its module.
    try {
        verification::run_job(service, "m07", {{"action", "analyze"}, {"source", audio}, {"target", audio}}, 0.0);
        ADD_FAILURE() << "no time-out";
    } catch (const verification::CheckFailure& failure) {
        EXPECT_EQ(std::string(failure.what()), "Timed out waiting for m07");
    }
}

}  // namespace
