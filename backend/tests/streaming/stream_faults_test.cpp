// The streaming executor's own failures, run in this process over the
// desktop's local store with a stand-in child: too little disk space at
// start and during the run, the run's deadline, a folder or results past
// their byte budgets, and a worker stop in the middle of publication. Each
// ends the job with its code, publishes nothing and leaves only the run's
// JSON record in the working folder.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "acoustic_jobs/job_fixture.h"
#include "streaming/stream_signals.h"
#include "zav_worker/acoustic_stream_executor.h"
#include "zav_worker/files.h"
#include "zav_worker/stop_event.h"

namespace acoustic_jobs_test {
namespace {

using zav_worker::StreamLimits;

// A stand-in interpreter whose run the "mode" file beside it chooses. The
// byte budgets are reached with sparse files: their sizes count, their
// blocks are never written.
constexpr const char* FAKE_CHILD = R"SH(#!/bin/sh
folder="$4"
here=$(dirname "$0")
answer() {
  for f in result.zav.sqlite result.zav.json; do printf 'payload' > "$folder/$f"; done
  printf '{"success": true, "files": ["result.xlsx", "result.zav.sqlite", "result.zav.json"]}' > "$folder/response.next"
  mv "$folder/response.next" "$folder/response.json"
}
case "$(cat "$here/mode")" in
  ok) printf 'payload' > "$folder/result.xlsx"; answer ;;
  big) head -c 300000 /dev/zero > "$folder/result.xlsx"; answer ;;
  huge) truncate -s 5000000001 "$folder/result.xlsx"; answer ;;
  growing) truncate -s 6000000001 "$folder/partial.tmp"; exec sleep 60 ;;
  slow) exec sleep 60 ;;
esac
)SH";

// The local store whose `seal` sets a stop event once the first output of
// a job is sealed: the worker stops in the middle of publication.
class StoppingFiles final : public zav_worker::LocalAcousticFiles {
public:
    StoppingFiles(zav_worker::JobStore& store, const fs::path& root, zav_worker::StopEvent& stop)
        : LocalAcousticFiles(store, root), stop_(stop) {}
    // The results are sealed together; the stop comes while they are.
    void seal_all(const zav_worker::JobIdentity& job, const std::vector<std::string>& asset_ids) override {
        LocalAcousticFiles::seal_all(job, asset_ids);
        sealed += static_cast<int>(asset_ids.size());
        stop_.set();
    }
    int sealed = 0;

private:
    zav_worker::StopEvent& stop_;
};

// The local store moving bytes in the server store's blocks: a read or
// write of more than FILE_BLOCK_BYTES is refused as the server refuses it.
class ServerBlockFiles final : public zav_worker::LocalAcousticFiles {
public:
    using LocalAcousticFiles::LocalAcousticFiles;
    std::int64_t block_bytes() const override { return zav_worker::FILE_BLOCK_BYTES; }
    std::vector<std::uint8_t> read_input(const zav_worker::JobIdentity& job, const std::string& asset_id,
                                         std::int64_t offset, std::int64_t size) override {
        largest = std::max(largest, size);
        if (size > zav_worker::FILE_BLOCK_BYTES) throw zav_worker::JobError("invalid_chunk", 422);
        return LocalAcousticFiles::read_input(job, asset_id, offset, size);
    }
    Json write(const zav_worker::JobIdentity& job, const std::string& asset_id, std::int64_t offset,
               std::span<const std::uint8_t> bytes) override {
        largest = std::max(largest, static_cast<std::int64_t>(bytes.size()));
        if (static_cast<std::int64_t>(bytes.size()) > zav_worker::FILE_BLOCK_BYTES) {
            throw zav_worker::JobError("invalid_chunk", 422);
        }
        return LocalAcousticFiles::write(job, asset_id, offset, bytes);
    }
    std::int64_t largest = 0;
};

class StreamFaults : public AcousticJobs {
protected:
    void SetUp() override {
        AcousticJobs::SetUp();
        const fs::path fake = dir_.path() / "fake-stream-child";
        std::ofstream(fake) << FAKE_CHILD;
        ::chmod(fake.c_str(), 0700);
        write_profile(fake);
    }

    // Submits an extended analysis of a short recording, claims it and runs
    // the executor on it here with `limits`; answers the job's view.
    Json run(const std::string& mode, const StreamLimits& limits = {}, double seconds = 1.0) {
        std::ofstream(dir_.path() / "mode") << mode;
        const Json audio = import(egg_stereo_wav(seconds, 16000), "take.wav", "audio");
        const Json config{{"extended", {{"revision", "bounded/1"}, {"audio_channel", 1}, {"egg", {{"egg_channel", 0}}}}}};
        const std::string id = submit_analysis(audio, "faults-" + mode + std::to_string(++runs_), config);
        const auto row = files_->claim("worker-faults");
        EXPECT_TRUE(row.has_value());
        if (!row) return Json();
        EXPECT_EQ(row->get<std::string>("id"), id);
        zav_worker::execute_stream_claim(*store_, *row, "worker-faults", stop_, {}, nullptr, limits);
        return wait(id, 10);
    }

    // The entries left in the single working folder of the last run.
    std::set<std::string> left() const {
        std::set<std::string> names;
        std::vector<fs::path> runs;
        for (const auto& entry : fs::directory_iterator(paths_.local_files_root / zav_worker::STREAM_FOLDERS)) {
            runs.push_back(entry.path());
        }
        EXPECT_EQ(runs.size(), 1u);
        if (runs.empty()) return names;
        for (const auto& entry : fs::directory_iterator(runs.back())) names.insert(entry.path().filename().string());
        return names;
    }

    // Assets of kind "result" in the store (published or not).
    std::size_t result_assets() {
        return files_->locked([](Json& state) {
            std::size_t n = 0;
            for (const auto& [id, record] : state["assets"].items()) n += record["kind"] == "result";
            return n;
        });
    }

    zav_worker::StopEvent stop_;
    int runs_ = 0;
};

const std::set<std::string> RECORD_ONLY{"request.json", "failure.json", "resources.json"};

TEST_F(StreamFaults, EachLimitOfTheRunEndsTheJobWithItsCodeAndPublishesNothing) {
    constexpr std::int64_t MORE_THAN_ANY_DISK = std::numeric_limits<std::int64_t>::max() / 4;
    struct Case {
        const char* mode;
        StreamLimits limits;
        const char* code;
        bool child_ran;
    };
    const Case cases[] = {
        // Less free space than the inputs plus the margin: refused before any copy.
        {"ok", StreamLimits{.start_free_bytes = MORE_THAN_ANY_DISK}, "disk_space_low", false},
        // The volume fills up while the child runs.
        {"slow", StreamLimits{.run_free_bytes = MORE_THAN_ANY_DISK}, "disk_space_low", true},
        // The run outlives its wall-clock limit.
        {"slow", StreamLimits{.wall_seconds = 1.0}, "deadline_exceeded", true},
        // The child's folder grows past 6,000,000,000 bytes.
        {"growing", StreamLimits{}, "m01_output_budget", true},
        // The answered results hold more than 5,000,000,000 bytes.
        {"huge", StreamLimits{}, "m01_output_budget", true},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const Json view = run(c.mode, c.limits);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(view["state"], "failed") << c.code;
        EXPECT_EQ(view["error_code"], c.code) << c.mode;
        EXPECT_TRUE(view["result_manifest"].is_null()) << c.code;
        EXPECT_EQ(result_assets(), 0u) << c.code;
        // The stand-in child sleeps for a minute: it was stopped, not waited for.
        EXPECT_LT(seconds, 30.0) << c.code;
        // A child that was stopped never answered; one that answered keeps
        // its answer and its result document, JSON records of the run too.
        std::set<std::string> names = left();
        names.erase("response.json");
        names.erase("result.zav.json");
        const std::set<std::string> expected =
            c.child_ran ? RECORD_ONLY : std::set<std::string>{"failure.json", "resources.json"};
        EXPECT_EQ(names, expected) << c.code;
        fs::remove_all(paths_.local_files_root / zav_worker::STREAM_FOLDERS);
    }
}

TEST_F(StreamFaults, AStopDuringPublicationCancelsTheJobAndRemovesWhatWasWritten) {
    // The store again, with a seal that stops the worker.
    batches_.reset();
    files_.reset();
    auto stopping = std::make_unique<StoppingFiles>(*store_, paths_.local_files_root, stop_);
    StoppingFiles& files = *stopping;
    files_ = std::move(stopping);
    batches_ = std::make_unique<zav_worker::AcousticBatches>(*store_, *files_);

    const Json view = run("ok");
    EXPECT_EQ(files.sealed, 3);  // the three results, then the stop before completion
    EXPECT_EQ(view["state"], "cancelled") << view.dump();
    EXPECT_EQ(view["error_code"], "cancelled");
    EXPECT_TRUE(view["result_manifest"].is_null());
    EXPECT_EQ(result_assets(), 0u);
    // Only the input's copy remains in the store's folder.
    std::size_t files_on_disk = 0;
    for (const auto& entry : fs::directory_iterator(paths_.local_files_root)) {
        files_on_disk += entry.path().extension() == ".bin";
    }
    EXPECT_EQ(files_on_disk, 1u);
    std::set<std::string> names = left();
    names.erase("response.json");
    names.erase("result.zav.json");
    EXPECT_EQ(names, RECORD_ONLY);
}

TEST_F(StreamFaults, InputsAndResultsMoveInTheBlocksOfTheStoreTheyMeet) {
    batches_.reset();
    files_.reset();
    auto server_blocks = std::make_unique<ServerBlockFiles>(*store_, paths_.local_files_root);
    ServerBlockFiles& files = *server_blocks;
    files_ = std::move(server_blocks);
    batches_ = std::make_unique<zav_worker::AcousticBatches>(*store_, *files_);

    // Five seconds of stereo (320,044 bytes) in, a 300,000-byte workbook out:
    // both larger than one block of the server's store.
    const Json view = run("big", {}, 5.0);
    EXPECT_EQ(view["state"], "succeeded") << view.dump();
    EXPECT_EQ(files.largest, zav_worker::FILE_BLOCK_BYTES);
}

}  // namespace
}  // namespace acoustic_jobs_test
