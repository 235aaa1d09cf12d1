// The streaming road is the desktop's: a job of the server's store that
// reaches it fails at once, before any input is copied.
#include <gtest/gtest.h>

#include <set>

#include "store/store_fixture.h"
#include "support/port_stubs.h"
#include "zav_worker/acoustic_stream_executor.h"
#include "zav_worker/job_resources.h"
#include "zav_contracts/json_text.h"

namespace store_test {
namespace {

namespace fs = std::filesystem;

// A port that records what the executor asks of it.
class RecordingPort final : public port_stubs::AcousticPort {
public:
    // The port attaches itself to the store for its own lifetime and detaches on destruction, so
    // the store is never left pointing at a dead port. It must therefore be destroyed before the
    // store.
    RecordingPort(JobStore& store, fs::path root) : store_(store), root_(std::move(root)) { store_.attach_files(this); }
    ~RecordingPort() override { store_.attach_files(nullptr); }

    // The test hands its row straight to the executor, so there is nothing to claim here.
    std::optional<db::Row> claim(const std::string&) override { return std::nullopt; }
    fs::path scratch_root() const override { return root_; }
    std::vector<std::uint8_t> read_input(const zav_worker::JobIdentity&, const std::string&, std::int64_t,
                                         std::int64_t) override {
        ++reads;
        return {};
    }
    void heartbeat(const zav_worker::JobIdentity&) override { ++beats; }
    void fail(const zav_worker::JobIdentity&, const std::string& code) override { failures.push_back(code); }

    int reads = 0;
    int beats = 0;
    std::vector<std::string> failures;

private:
    JobStore& store_;
    fs::path root_;
};

class StreamRefusal : public StoreTest {};

TEST_P(StreamRefusal, AnExtendedAnalysisOnTheServerStoreIsRefusedWithoutCopyingAnything) {
    RecordingPort port(store(), dir_.path());
    // The extended configuration together with `bounded_bundle` makes this a streaming job, which
    // the assertion below confirms first. The digest is 64 zeros because no input is meant to be
    // read.
    const Json snapshot{
        {"operation", "acoustic_analysis"},
        {"input_assets", Json::array({Json{{"id", "a1"}, {"role", "audio"}, {"sha256", std::string(64, '0')},
                                           {"size_bytes", 1000}, {"name", "long.wav"}}})},
        {"config", {{"analysis", {{"extended", {{"revision", "bounded/1"}}}}}, {"bounded_bundle", true}}}};
    ASSERT_TRUE(zav_worker::streaming_job(snapshot));
    // The row is built by hand in the shape of a claimed job: the column names, then the values in
    // the same order, with generation 1.
    const db::Row row(std::make_shared<const std::vector<std::string>>(
                          std::vector<std::string>{"id", "generation", "project_id", "snapshot"}),
                      {db::Value("job-1"), db::Value(std::int64_t{1}), db::Value(std::string(zav_worker::LOCAL_PROJECT)),
                       db::Value(zav_worker::canonical_json(snapshot))});
    zav_worker::StopEvent stop;
    zav_worker::execute_stream_claim(store(), row, "worker-1", stop);

    // Comparing the whole vector also catches a second report of the same failure.
    EXPECT_EQ(port.failures, std::vector<std::string>{"m01_runtime_not_admitted"});
    EXPECT_EQ(port.reads, 0);
    EXPECT_EQ(port.beats, 0);
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(dir_.path() / zav_worker::STREAM_FOLDERS)) runs.push_back(entry);
    ASSERT_EQ(runs.size(), 1u);
    std::set<std::string> names;
    // The one run folder holds the failure and the resource record only. A `request.json` or a
    // copied input here would mean that the executor went further than the refusal.
    for (const auto& entry : fs::directory_iterator(runs[0])) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"failure.json", "resources.json"}));
}

INSTANTIATE_TEST_SUITE_P(Server, StreamRefusal, ::testing::Values(Backend::postgres), db_test::backend_name);

}  // namespace
}  // namespace store_test
