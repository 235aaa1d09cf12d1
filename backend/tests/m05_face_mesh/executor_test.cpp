// A lip job on a real face through the whole road: the local file store's
// upload, the executor, the bounded lip child of the built zav (under the
// limits it gives the child) and the face-mesh tracker's browser inside it.
#include <chrono>
#include <sstream>
#include <thread>

#include "acoustic_jobs/job_fixture.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/m05_executor.h"
#include "zav_worker/m05_face_mesh.h"
#include "zav_worker/m05_inputs.h"
#include "zav_worker/m05_runtime.h"
#include "zav_worker/m05_task.h"
#include "zav_worker/stop_event.h"

namespace acoustic_jobs_test {
namespace {

namespace m05 = zav_worker::m05_executor;

class RealLipJob : public AcousticJobs {
protected:
    void SetUp() override {
        AcousticJobs::SetUp();
        ASSERT_TRUE(fs::is_regular_file(ZAV_BINARY_DIR "/face-mesh/face-mesh-lock.json"))
            << "the face-mesh tracker is not installed (build the target zav_face_mesh)";
        ::setenv(zav_worker::M05_RESOURCES_VARIABLE, ZAV_BINARY_DIR "/resources/m05", 1);
        ::setenv(zav_worker::FACE_MESH_VARIABLE, ZAV_BINARY_DIR "/face-mesh", 1);
        // A receipt of the runtime validation naming lip analysis, bound to
        // this test's profile.
        const std::string profile_sha = zav_worker::sha256_hex(read_text(profile_path()));
        const fs::path report = dir_.path() / "lip-report.json";
        std::ofstream(report) << Json{{"success", true}, {"phase", "lip"}, {"profile_sha256", profile_sha}}.dump();
        const Json receipt{{"profile_sha256", profile_sha},
                           {"operations",
                            {{"lip_analysis",
                              {{"report", report.string()}, {"sha256", zav_worker::sha256_hex(read_text(report))}}}}}};
        std::ofstream(dir_.path() / "receipt.json") << receipt.dump();
        ::setenv("ZAV_LINUX_VALIDATION_RECEIPT", (dir_.path() / "receipt.json").c_str(), 1);
        store_->attach_admission(zav_worker::m05_task::OPERATION, &zav_worker::m05_task::readmit);
        ASSERT_TRUE(zav_worker::m05_task::available(store_.get(), true))
            << zav_worker::m05_task::catalog(store_.get(), true).dump();
    }
    void TearDown() override {
        AcousticJobs::TearDown();
        ::unsetenv("ZAV_LINUX_VALIDATION_RECEIPT");
        ::unsetenv(zav_worker::FACE_MESH_VARIABLE);
        ::unsetenv(zav_worker::M05_RESOURCES_VARIABLE);
    }

    Json upload(const std::string& bytes) {
        namespace inputs = zav_worker::m05_inputs;
        const std::string id =
            inputs::begin(*files_, "speaker.mp4", static_cast<std::int64_t>(bytes.size()))["id"].get<std::string>();
        for (std::size_t at = 0; at < bytes.size(); at += inputs::BLOCK_BYTES) {
            const std::string piece = bytes.substr(at, inputs::BLOCK_BYTES);
            inputs::block(*files_, id, static_cast<std::int64_t>(at),
                          zav_worker::io::base64_encode(
                              std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())));
        }
        const Json done = inputs::finish(*files_, id);
        return Json{{"asset_id", done["asset_id"]}, {"sha256", done["sha256"]}};
    }
};

}  // namespace

TEST_F(RealLipJob, AJobOnARealFaceRunsTheTrackerInsideTheBoundedChild) {
    EXPECT_EQ(zav_worker::m05_task::catalog(store_.get(), true)["backend"],
              "zav-face-mesh/1 (@mediapipe/face_mesh 0.4.1633559619)");
    const fs::path video = dir_.path() / "speaker.mp4";
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 " << ZAV_SOURCE_DIR "/tools/face_mesh/make_face_video.py "
        << ZAV_TESTS_DIR "/m05_face_mesh/fixtures/astronaut-face.png " << video << " --seconds 2 --fps 10";
    ASSERT_EQ(std::system(cmd.str().c_str()), 0);
    const Json body{{"project_id", zav_worker::LOCAL_PROJECT},
                    {"idempotency_key", "real-face-1"},
                    {"video", upload(read_text(video))},
                    {"config", Json::object()}};
    const std::string id =
        zav_worker::m05_task::submit(*store_, std::string(zav_worker::LOCAL_OWNER), body)["id"].get<std::string>();
    const auto row = store_->claim("lip-test-worker");
    ASSERT_TRUE(row.has_value());
    m05::execute_claim(*store_, *row, "lip-test-worker", zav_worker::StopEvent());
    const Json view = test_support::job_view(*store_, id);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    std::vector<fs::path> attempts;
    for (const auto& entry : fs::directory_iterator(paths_.local_files_root / m05::ATTEMPTS_FOLDER)) {
        if (entry.path().filename().string().starts_with(id)) attempts.push_back(entry.path());
    }
    ASSERT_EQ(attempts.size(), 1u);
    const Json manifest = Json::parse(read_text(attempts[0] / "results" / "manifest.json"));
    EXPECT_EQ(manifest["backend"], "zav-face-mesh/1 (@mediapipe/face_mesh 0.4.1633559619)");
    EXPECT_EQ(manifest["timing"]["decoded_frames"], 20);
    EXPECT_GE(manifest["validity"]["detected"].get<int>(), 19);
    EXPECT_TRUE(processes_mentioning("--user-data-dir=/tmp/zav-face-mesh-").empty());
}

}  // namespace acoustic_jobs_test
