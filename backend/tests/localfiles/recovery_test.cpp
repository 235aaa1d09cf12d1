// Crashes and recovery: a worker process killed at each step of a job or a
// stream leaves nothing partial visible, loses nothing committed, and the
// next start repairs the store without being stopped by one bad record.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <thread>

#include "localfiles/local_fixture.h"

namespace localfiles_test {
namespace {

using zav_worker::OUTPUT_RESULT;

[[noreturn]] void die() {
    ::raise(SIGKILL);
    ::_exit(9);
}

// Every record of the saved state whose file is on disk has the recorded
// size, and the state file is one whole canonical text.
void expect_consistent_state(const fs::path& root) {
    std::ifstream in(root / zav_worker::LOCAL_STATE_FILE);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const Json state = Json::parse(text);
    EXPECT_EQ(text, zav_worker::canonical_json(state));
    for (const auto& [id, record] : state["assets"].items()) {
        if (record["state"] != "ready") continue;
        const fs::path file = root / (id + ".bin");
        ASSERT_TRUE(fs::exists(file)) << id;
        EXPECT_EQ(fs::file_size(file), record["size_bytes"].get<std::uintmax_t>()) << id;
    }
}

struct CrashPoint {
    const char* name;
    // Runs in the worker process after its claim, up to the crash.
    void (*steps)(LocalAcousticFiles& files, const JobIdentity& job, const Bytes& payload);
};

const CrashPoint CRASH_POINTS[] = {
    {"in the middle of the bytes",
     [](LocalAcousticFiles& files, const JobIdentity& job, const Bytes& payload) {
         const Json out = files.output(job, "r.bin", OUTPUT_RESULT, static_cast<std::int64_t>(payload.size()));
         files.write(job, out["id"].get<std::string>(), 0, std::span(payload).first(payload.size() / 2));
     }},
    {"between write and seal",
     [](LocalAcousticFiles& files, const JobIdentity& job, const Bytes& payload) {
         const Json out = files.output(job, "r.bin", OUTPUT_RESULT, static_cast<std::int64_t>(payload.size()));
         files.write(job, out["id"].get<std::string>(), 0, payload);
     }},
    {"between seal and success",
     [](LocalAcousticFiles& files, const JobIdentity& job, const Bytes& payload) {
         const Json out = files.output(job, "r.bin", OUTPUT_RESULT, static_cast<std::int64_t>(payload.size()));
         files.write(job, out["id"].get<std::string>(), 0, payload);
         files.seal(job, out["id"].get<std::string>());
     }},
    {"after the outputs were saved ready, before the job's success committed",
     [](LocalAcousticFiles& files, const JobIdentity& job, const Bytes& payload) {
         const Json out = files.output(job, "r.bin", OUTPUT_RESULT, static_cast<std::int64_t>(payload.size()));
         const std::string id = out["id"].get<std::string>();
         files.write(job, id, 0, payload);
         files.seal(job, id);
         // What publication saves before its SQLite commit.
         files.locked([&](Json& state) {
             state["assets"][id]["state"] = "ready";
             state["assets"][id]["reserved_bytes"] = 0;
             files._save(state);
         });
     }},
};

TEST_F(LocalFilesTest, AWorkerKilledAtAnyStepLeavesNoPartialOutputAndLosesNoCommittedOne) {
    const Bytes kept_bytes = bytes_of("committed before the crash");
    const auto [kept_job, kept] = committed_result(kept_bytes);
    for (const CrashPoint& point : CRASH_POINTS) {
        SCOPED_TRACE(point.name);
        const std::string job_id = queue_job("textgrid_segment");
        const int status = in_child([&] {
            auto worker = open_again();
            const auto row = worker.files->claim("doomed-worker");
            if (!row) ::_exit(4);
            point.steps(*worker.files, JobIdentity::of(*row), bytes_of("partial or complete output bytes"));
            die();
        });
        ASSERT_TRUE(killed(status)) << status;
        const std::vector<std::string> left = [&] {
            std::vector<std::string> ids;
            const Json state = state_on_disk();
            for (const auto& [id, record] : state["assets"].items()) {
                if (record["job_id"] == job_id) ids.push_back(id);
            }
            return ids;
        }();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(job_error([&] { files().read_result("local", left[0], 0, 10); }),
                  std::make_pair(std::string("output_not_committed"), 409));

        // The next start, once the dead worker's lease has run out.
        expire_lease(job_id);
        auto restarted = open_again();
        restarted.files->recover();
        EXPECT_EQ(job_state(job_id), "interrupted");
        EXPECT_TRUE(saved_record(left[0]).is_null());
        EXPECT_FALSE(fs::exists(asset_file(left[0])));
        EXPECT_EQ(restarted.files->read_result("local", kept, 0, 100), kept_bytes);
        expect_consistent_state(root());
    }
}

TEST_F(LocalFilesTest, AWorkerKilledAfterOutputsMadeAndSealedTogetherLeavesNoneOfThem) {
    const std::string job_id = queue_job("textgrid_segment");
    const int status = in_child([&] {
        auto worker = open_again();
        const auto row = worker.files->claim("doomed-worker");
        if (!row) ::_exit(4);
        const JobIdentity job = JobIdentity::of(*row);
        const std::vector<Json> made = worker.files->outputs(
            job, {{"a.bin", OUTPUT_RESULT, 3}, {"b.bin", OUTPUT_RESULT, 3}, {"s.json", zav_worker::OUTPUT_TEMPORARY, 3}});
        for (const Json& record : made) worker.files->write(job, record["id"].get<std::string>(), 0, bytes_of("abc"));
        worker.files->seal_all(job, {made[0]["id"].get<std::string>(), made[1]["id"].get<std::string>()});
        die();
    });
    ASSERT_TRUE(killed(status)) << status;
    std::vector<std::string> left;
    const Json state = state_on_disk();
    for (const auto& [id, record] : state["assets"].items()) {
        if (record["job_id"] == job_id) left.push_back(id);
    }
    ASSERT_EQ(left.size(), 3u);
    for (const std::string& id : left) {
        EXPECT_EQ(job_error([&] { files().read_result("local", id, 0, 10); }),
                  std::make_pair(std::string("output_not_committed"), 409));
    }
    expire_lease(job_id);
    auto restarted = open_again();
    restarted.files->recover();
    EXPECT_EQ(job_state(job_id), "interrupted");
    for (const std::string& id : left) {
        EXPECT_TRUE(saved_record(id).is_null());
        EXPECT_FALSE(fs::exists(asset_file(id)));
    }
    expect_consistent_state(root());
}

TEST_F(LocalFilesTest, AStreamCutOffByACrashIsRemovedAtTheNextStart) {
    const auto kept = files().import_input(bytes_of("kept"), "kept.txt", "dictionary");
    std::string stream_id;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int status = in_child([&] {
        ::close(pipe_fds[0]);
        auto service = open_again();
        const std::string id = service.files->begin_stream_input("cut.wav", "audio", 3 * zav_worker::MAX_PIECE_BYTES);
        (void)!::write(pipe_fds[1], id.data(), id.size());
        service.files->append_stream_input(id, Bytes(zav_worker::MAX_PIECE_BYTES, 1));
        service.files->append_stream_input(id, Bytes(1000, 2));
        die();
    });
    ::close(pipe_fds[1]);
    stream_id.resize(36);
    ASSERT_EQ(::read(pipe_fds[0], stream_id.data(), stream_id.size()), 36);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(killed(status));
    EXPECT_EQ(saved_record(stream_id)["state"], "uploading");
    EXPECT_EQ(fs::file_size(asset_file(stream_id)), zav_worker::MAX_PIECE_BYTES + 1000u);

    files().recover();
    EXPECT_TRUE(saved_record(stream_id).is_null());
    EXPECT_FALSE(fs::exists(asset_file(stream_id)));
    EXPECT_EQ(text_of(files().read_result("local", kept.asset_id, 0, 10)), "kept");
}

TEST_F(LocalFilesTest, AProcessKilledInsideALockedSectionReleasesTheLock) {
    const int status = in_child([&] {
        auto other = open_again();
        other.files->locked([](Json&) { die(); });
    });
    ASSERT_TRUE(killed(status));
    const auto start = std::chrono::steady_clock::now();
    files().import_input(bytes_of("x"), "x.txt", "dictionary");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

constexpr int FIRST_INPUT_WAIT_MS = 60'000;

TEST_F(LocalFilesTest, KillingAnImportingProcessAtRandomMomentsNeverCorruptsTheStateFile) {
    std::mt19937 random(20240601);
    for (int round = 0; round < 6; ++round) {
        // The child says when its first input is in, so that a slow start (a
        // loaded machine, a sanitizer build) cannot leave every round empty;
        // the kill then falls at a random moment of the imports that follow.
        int working[2];
        ASSERT_EQ(::pipe(working), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(working[0]);
            try {
                auto service = open_again();
                for (int i = 0;; ++i) {
                    const std::string text = "round " + std::to_string(round) + " input " + std::to_string(i);
                    service.files->import_input(bytes_of(text), "in.txt", "dictionary");
                    const std::string id = service.files->begin_stream_input("s.wav", "audio", 64);
                    service.files->append_stream_input(id, Bytes(64, static_cast<std::uint8_t>(i)));
                    if (i == 0 && (::write(working[1], "1", 1) != 1 || ::close(working[1]) != 0)) ::_exit(4);
                }
            } catch (...) {
            }
            ::_exit(3);
        }
        ::close(working[1]);
        pollfd first{working[0], POLLIN, 0};
        EXPECT_EQ(::poll(&first, 1, FIRST_INPUT_WAIT_MS), 1) << "round " << round << ": no first input";
        char signal_byte = 0;
        EXPECT_EQ(::read(working[0], &signal_byte, 1), 1) << "round " << round << ": the child ended early";
        ::close(working[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 200)(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(killed(status)) << "round " << round;
        auto restarted = open_again();
        restarted.files->recover();
        expect_consistent_state(root());
        const Json state = state_on_disk();
        for (const auto& [id, record] : state["assets"].items()) {
            EXPECT_EQ(record["state"], "ready") << "recovery leaves only finished inputs";
            EXPECT_EQ(sha_of(restarted.files->read_result("local", id, 0, 1000)), record["sha256"]);
        }
    }
    EXPECT_FALSE(state_on_disk()["assets"].empty()) << "the killed processes did get inputs in";
}

TEST_F(LocalFilesTest, ARecordLeftDeletingIsRemovedAtTheNextStart) {
    const auto input = files().import_input(bytes_of("half deleted"), "h.txt", "dictionary");
    files().locked([&](Json& state) {
        state["assets"][input.asset_id]["state"] = "deleting";
        files()._save(state);
    });
    files().recover();
    EXPECT_TRUE(saved_record(input.asset_id).is_null());
    EXPECT_FALSE(fs::exists(asset_file(input.asset_id)));
}

// An upload whose file grew past its declared size (a foreign writer, a
// damaged disk) is refused on its own and removed by recovery; it does not
// lock every other operation of the store out.
TEST_F(LocalFilesTest, AnUploadLargerThanDeclaredIsRefusedAloneAndRemovedByRecovery) {
    const auto [done_job, done] = committed_result(bytes_of("published"));
    const std::string job_id = queue_job("textgrid_segment");
    const JobIdentity job = claim(job_id);
    const std::string output = files().output(job, "r.bin", OUTPUT_RESULT, 10)["id"].get<std::string>();
    files().write(job, output, 0, Bytes(5, 1));
    const std::string stream = files().begin_stream_input("s.wav", "audio", 4);
    std::ofstream(asset_file(output), std::ios::app) << std::string(20, 'x');
    std::ofstream(asset_file(stream), std::ios::app) << std::string(5, 'x');

    const auto over = std::make_pair(std::string("output_budget_exceeded"), 413);
    EXPECT_EQ(job_error([&] { files().write(job, output, 25, Bytes(1, 1)); }), over);
    EXPECT_EQ(job_error([&] { files().seal(job, output); }), over);
    EXPECT_EQ(job_error([&] { files().append_stream_input(stream, Bytes(1, 1)); }), over);
    EXPECT_EQ(job_error([&] { files().finish_stream_input(stream); }), over);
    // Everything else goes on.
    const auto other = files().import_input(bytes_of("other"), "o.txt", "dictionary");
    EXPECT_EQ(text_of(files().read_result("local", done, 0, 100)), "published");
    files().heartbeat(job);

    files().recover();
    for (const std::string& id : {output, stream}) {
        EXPECT_TRUE(saved_record(id).is_null()) << id;
        EXPECT_FALSE(fs::exists(asset_file(id))) << id;
    }
    EXPECT_EQ(text_of(files().read_result("local", other.asset_id, 0, 100)), "other");
    EXPECT_EQ(job_error([&] { files().seal(job, output); }), std::make_pair(std::string("worker_owned_asset"), 403));
    files().fail(job, "execution_failed");
    EXPECT_EQ(job_state(job_id), "failed");
}

// A published result whose file was changed is kept as it is (and stays
// unreadable) while recovery repairs every other record.
TEST_F(LocalFilesTest, AChangedPublishedResultDoesNotStopRecovery) {
    std::vector<std::string> results;
    for (int i = 0; i < 4; ++i) results.push_back(committed_result(bytes_of("result " + std::to_string(i))).second);
    std::vector<std::string> leftovers;
    for (int i = 0; i < 4; ++i) {
        leftovers.push_back(files().begin_stream_input("s" + std::to_string(i) + ".wav", "audio", 8));
    }
    const std::string changed = results[1];
    std::ofstream(asset_file(changed), std::ios::app) << "tampered";
    const std::string missing = results[2];
    fs::remove(asset_file(missing));

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(files().recover());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("local_result_quarantined asset=" + changed), std::string::npos) << log;

    for (const std::string& id : leftovers) EXPECT_TRUE(saved_record(id).is_null()) << "recovery went on";
    for (const std::string& id : {changed, missing}) {
        EXPECT_EQ(saved_record(id)["state"], "ready") << "kept for inspection";
        EXPECT_EQ(job_error([&] { files().read_result("local", id, 0, 100); }),
                  std::make_pair(std::string("input_unavailable"), 410));
    }
    EXPECT_TRUE(fs::exists(asset_file(changed)));
    EXPECT_EQ(text_of(files().read_result("local", results[0], 0, 100)), "result 0");
    EXPECT_EQ(text_of(files().read_result("local", results[3], 0, 100)), "result 3");
    // A worker can start again: the worker's start-up runs the same recovery.
    EXPECT_NO_THROW(open_again().files->recover());
}

}  // namespace
}  // namespace localfiles_test
