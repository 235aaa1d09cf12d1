// The shared execution lane with real processes: FIFO order, the queue
// limit, dead and reused tickets, a killed holder whose guarded child still
// runs, and unsafe or corrupt lane files.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "native/native_fixture.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/native/admission.h"
#include "zav_worker/native/process_group.h"

namespace {

using namespace zav_worker;
using namespace zav_worker::native;
using native_test::read_file;
using native_test::TempDir;
using native_test::write_file;
using nlohmann::ordered_json;

bool fs_exists(const std::filesystem::path& path) { return std::filesystem::exists(path); }

// Complete unit names: acquire throws on one whose middle part is too short, as
// CorruptJournalsAndUnsafeFilesAreRefused checks.
const std::string UNIT_A = "zav-p11-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.service";
const std::string UNIT_B = "zav-p11-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.service";

class AdmissionTest : public ::testing::Test {
protected:
    // Must stay declared before root, whose initialiser reads it; members are initialised in the
    // order of declaration.
    TempDir dir;
    std::filesystem::path root = dir / "lane";
    // Without an argument the recover function is empty, so a leftover active unit cannot be
    // retired and acquire refuses.
    Admission::Settings settings(std::function<void(const std::string&)> recover = {}) {
        return {.root = root, .queue_limit = 128, .queue_seconds = 30, .recover = std::move(recover)};
    }
};

// A ticket as the journal stores it. The pid and the start time together identify a process,
// because a pid alone can be reused.
ordered_json ticket(const std::string& id, pid_t pid, const std::string& start, const std::string& unit) {
    ordered_json t;
    t["id"] = id;
    t["pid"] = pid;
    t["start"] = start;
    t["unit"] = unit;
    return t;
}

TEST_F(AdmissionTest, ProcessesAreAdmittedInOrderOfArrival) {
    // The parent never acquires the lane. It uses this object only to look at the journal.
    const Admission lane(settings());
    const auto order_file = dir / "order";
    const auto go_file = dir / "go";
    constexpr int PROCESSES = 5;
    // The first holder keeps the lane while the others queue up one by one.
    std::vector<pid_t> children;
    for (int i = 0; i < PROCESSES; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child must end through _exit on every path. Returning would run the rest of the
            // test a second time and destroy the parent's temporary folder. An exception becomes
            // exit status 1, which the parent checks.
            try {
                const Admission mine(settings());
                Evidence evidence;
                mine.acquire(new_unit_name(), [&](int) {
                    std::ofstream(order_file, std::ios::app) << i << "\n";
                    // The first holder keeps the lane until everyone waits.
                    for (int t = 0; i == 0 && t < 3000 && !fs_exists(go_file); ++t) {
                        // At most 3000 pauses of 10 ms, about 30 seconds, so the first holder
                        // cannot hang for good if the go file never appears. For the others i == 0
                        // is false and the loop ends at once.
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    // The last one leaves its unit unconfirmed.
                    evidence["cleaned"] = i + 1 < PROCESSES;
                }, {}, &evidence);
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        children.push_back(pid);
        // The next one starts only once this one holds the lane or waits in it.
        for (bool arrived = false; !arrived;) {
            lane.journal([&](ordered_json& state) {
                // The holder is active and no longer queued, so process 0 is recognised by its
                // line in the order file. After that, process i makes the queue i long: one
                // waiting for process 1, four for process 4.
                arrived = i == 0 ? read_file(order_file) == "0\n" : state["queue"].size() == static_cast<std::size_t>(i);
            });
            if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Releases the first holder, and only now, when all the others are known to be waiting in
    // order.
    native_test::write_file(go_file, "");
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal fails this check as well as one that caught an exception.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_file(order_file), "0\n1\n2\n3\n4\n");
    lane.journal([](ordered_json& state) {
        EXPECT_TRUE(state["queue"].empty());
        // Without a confirmed cleanup the last holder stays active.
        EXPECT_EQ(state["active"]["unit"].get<std::string>().substr(0, 8), "zav-p11-");
    });
}

TEST_F(AdmissionTest, TheQueueLimitRefusesTheNextArrivalAndWritesNothing) {
    const Admission lane(settings());
    // The real start time makes the tickets below count as live. With an invented one they would
    // be dropped as stale and the queue would not be full.
    const std::string start = *process_identity(::getpid());
    lane.journal([&](ordered_json& state) {
        // Exactly queue_limit tickets, so the next arrival would be number 129.
        for (int i = 0; i < 128; ++i) state["queue"].push_back(ticket("t" + std::to_string(i), ::getpid(), start, UNIT_A));
    });
    // The raw bytes are compared later, so even rewriting the journal with different formatting
    // would be noticed.
    const std::string before = read_file(root / "state.json");
    Evidence evidence;
    try {
        lane.acquire(UNIT_B, [](int) { FAIL() << "admitted"; }, {}, &evidence);
        FAIL() << "no failure";
    } catch (const io::LimitError& e) {
        EXPECT_STREQ(e.what(), "resource_queue_full");
    }
    EXPECT_EQ(read_file(root / "state.json"), before);
    // The callback never ran, so acquire itself must have recorded that nothing was confirmed as
    // cleaned.
    EXPECT_EQ(evidence["cleaned"], false);
}

TEST_F(AdmissionTest, DeadAndReusedTicketsNeverBlockTheQueue) {
    const Admission lane(settings());
    // A process that has exited, and this process id with another start time.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    lane.journal([&](ordered_json& state) {
        // The child has been waited for, so no process with this ticket's identity is left.
        state["queue"].push_back(ticket("dead", gone, "1", UNIT_A));
        // This pid is alive, but its start time does not match, so the ticket belongs to an
        // earlier process.
        state["queue"].push_back(ticket("reused", ::getpid(), "1", UNIT_A));
    });
    Evidence evidence;
    bool ran = false;
    lane.acquire(UNIT_B, [&](int lane_fd) {
        // The callback is handed a real descriptor for the lane, which it can pass on to a child.
        ran = lane_fd >= 0;
        evidence["cleaned"] = true;
    }, {}, &evidence);
    EXPECT_TRUE(ran);
    // Both stale tickets are gone before the depth is taken. Had they been counted, it would be 3.
    EXPECT_EQ(evidence["queue_depth_on_arrival"], 1);
    EXPECT_EQ(evidence["admission_profile"], "server-small");
    // Stale tickets in the queue are simply dropped. Recovery concerns only a unit left active.
    EXPECT_FALSE(evidence.contains("recovered_previous_unit"));
    // A confirmed cleanup clears the active ticket.
    lane.journal([](ordered_json& state) { EXPECT_TRUE(state["active"].is_null()); });
}

TEST_F(AdmissionTest, AKilledHoldersChildKeepsTheLaneAndItsUnitIsRetiredFirst) {
    const auto ready = dir / "ready";
    const pid_t holder = ::fork();
    if (holder == 0) {
        const Admission mine(settings());
        mine.acquire(UNIT_A, [&](int lane_fd) {
            // The guarded child gets the lane descriptor, so the lane stays held by more than the
            // holder's own process.
            SpawnSpec spec{.argv = {"/bin/sleep", "1.5"}, .new_session = true, .lane_fd = lane_fd};
            GuardedChild child = spawn_guarded(spec);
            // Tells the parent that the child is running. Killing the holder any earlier would
            // leave nothing to keep the lane.
            std::ofstream(ready) << child.guard_pid();
            // Far longer than the test needs: the holder is killed in here, so acquire never
            // settles and UNIT_A stays active in the journal.
            std::this_thread::sleep_for(std::chrono::seconds(30));
        });
        ::_exit(0);
    }
    // The file exists before its content is written out, so the loop also waits until it is no
    // longer empty.
    while (!std::filesystem::exists(ready) || read_file(ready).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const auto killed_at = std::chrono::steady_clock::now();

    std::vector<std::string> recovered;
    // Recovery only records the unit here, which is enough for acquire to go on and admit the next
    // run.
    const Admission lane(settings([&](const std::string& unit) { recovered.push_back(unit); }));
    Evidence evidence;
    double admitted_after = 0;
    lane.acquire(UNIT_B, [&](int) {
        admitted_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
        evidence["cleaned"] = true;
    }, {}, &evidence);
    // The guard held the lane until its child ended.
    EXPECT_GT(admitted_after, 1.0);
    // Exactly one call, for the killed holder's unit.
    EXPECT_EQ(recovered, std::vector<std::string>{UNIT_A});
    EXPECT_EQ(evidence["recovered_previous_unit"], UNIT_A);
}

// Counts the journal versions moved into place in the lane folder.
class JournalWrites {
public:
    // Non-blocking, so that count() returns once the pending events are read instead of waiting
    // for the next.
    explicit JournalWrites(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // A journal version appears by being moved over state.json, so watching for moves counts
        // finished versions and not single writes.
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) throw std::runtime_error("inotify");
    }
    ~JournalWrites() { ::close(fd_); }
    int count() {
        // The events are read in place through a cast pointer, so the buffer needs the alignment
        // of their type.
        alignas(inotify_event) char buffer[4096];
        // Drains everything pending. With nothing left, read returns -1 and the loop ends.
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // The name is padded with null bytes, and building a string from it stops at the
                // first one. Files other than the journal are passed over.
                if (event->len > 0 && std::string(event->name) == "state.json") ++count_;
                // Records vary in length: the header plus the padded name, whose size is in len.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    // A running total since construction, not the number since the last call.
    int count_ = 0;
};

TEST_F(AdmissionTest, AFreeLaneAdmitsOnArrivalAndAWaitingTicketOnlyAtTheHead) {
    const Admission lane(settings());
    // Comes after lane, whose construction provides the folder to be watched.
    JournalWrites writes(root);
    // Free lane: arrival and admission are one journal version, settling the
    // second; in between the journal already names this run active.
    Evidence evidence;
    lane.acquire(UNIT_A, [&](int) {
        EXPECT_EQ(writes.count(), 1);
        // Even a transaction that changes nothing moves a new version into place, which is why the
        // count then rises to 2.
        lane.journal([](ordered_json& state) {
            EXPECT_TRUE(state["queue"].empty());
            EXPECT_EQ(state["active"]["unit"], UNIT_A);
        });
        // (Read now: the kernel merges two unread events alike.)
        EXPECT_EQ(writes.count(), 2);  // the test's own look
        evidence["cleaned"] = true;
    }, {}, &evidence);
    // Admission, the look inside the callback and settling make three.
    EXPECT_EQ(writes.count(), 3);
    EXPECT_EQ(evidence["queue_depth_on_arrival"], 1);
    lane.journal([](ordered_json& state) { EXPECT_TRUE(state["active"].is_null()); });

    // A live ticket ahead: the arrival only queues, and the lane is taken by
    // a later transaction once that ticket is gone.
    const std::string start = *process_identity(::getpid());
    // This process is alive and the start time is its own, so the ticket really blocks the head of
    // the queue.
    lane.journal([&](ordered_json& state) { state["queue"].push_back(ticket("ahead", ::getpid(), start, UNIT_A)); });
    std::thread leave([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The blocking ticket was queued first, so erasing the front removes it and leaves the
        // waiting one in place.
        lane.journal([](ordered_json& state) { state["queue"].erase(state["queue"].begin()); });
    });
    Evidence waited;
    bool ran = false;
    lane.acquire(UNIT_B, [&](int) {
        ran = true;
        waited["cleaned"] = true;
    }, {}, &waited);
    leave.join();
    EXPECT_TRUE(ran);
    // The ticket ahead and the arrival itself.
    EXPECT_EQ(waited["queue_depth_on_arrival"], 2);
    // The other thread sleeps 200 ms but starts before acquire does, so the lower bound allows for
    // 50 ms of difference.
    EXPECT_GE(waited["queue_wait_seconds"].get<double>(), 0.15);
    lane.journal([](ordered_json& state) {
        EXPECT_TRUE(state["queue"].empty());
        EXPECT_TRUE(state["active"].is_null());
    });
}

TEST_F(AdmissionTest, ALeftoverUnitWithoutRecoveryIsRefusedAndStays) {
    const Admission lane(settings());
    // An active ticket left by a run that never settled. The queue is empty, so only this unit
    // stands in the way.
    lane.journal([&](ordered_json& state) { state["active"] = ticket("old", 1, "1", UNIT_A); });
    try {
        lane.acquire(UNIT_B, [](int) { FAIL() << "admitted"; });
        FAIL() << "no failure";
    } catch (const io::FormatError& e) {
        EXPECT_STREQ(e.what(), "resource_cleanup_required");
    }
    lane.journal([](ordered_json& state) {
        // The refusal must not clear the active entry, or the next run would be admitted although
        // the old unit was never retired.
        EXPECT_EQ(state["active"]["unit"], UNIT_A);
        EXPECT_TRUE(state["queue"].empty());  // a failed wait removes its ticket
    });
}

TEST_F(AdmissionTest, WaitingEndsOnCancellationAndOnTimeout) {
    const Admission lane(settings());
    const std::string start = *process_identity(::getpid());
    // A live ticket that never leaves keeps both attempts below waiting.
    lane.journal([&](ordered_json& state) { state["queue"].push_back(ticket("first", ::getpid(), start, UNIT_A)); });
    // Cancellation is asked for from the first check on, so this ends well before the 30 seconds
    // of waiting allowed.
    EXPECT_THROW(lane.acquire(UNIT_B, [](int) {}, [] { return true; }), io::Cancelled);
    // Uses the same folder and so the same journal, with a waiting time of only 0.2 seconds.
    const Admission short_wait({.root = root, .queue_seconds = 0.2});
    try {
        short_wait.acquire(UNIT_B, [](int) {});
        FAIL() << "no failure";
    } catch (const io::LimitError& e) {
        EXPECT_STREQ(e.what(), "resource_queue_timeout");
    }
    // Only "first" remains: the cancelled and the timed-out run have each taken back their own
    // ticket.
    lane.journal([](ordered_json& state) { EXPECT_EQ(state["queue"].size(), 1u); });
}

TEST_F(AdmissionTest, CorruptJournalsAndUnsafeFilesAreRefused) {
    const Admission lane(settings());
    const auto refused = [&](const std::string& expected) {
        try {
            lane.acquire(UNIT_B, [](int) {});
            return std::string("no failure");
        } catch (const io::FormatError& e) {
            EXPECT_EQ(e.what(), expected);
            return std::string(e.what());
        }
    };
    // 131,073 bytes is one more than 128 KiB.
    write_file(root / "state.json", std::string(131'073, ' '));
    refused("resource_admission_corrupt");
    // Valid JSON, but the queue is an object where a list is needed.
    write_file(root / "state.json", "{\"queue\":{},\"active\":null}");
    refused("resource_admission_corrupt");
    write_file(root / "state.json", "");
    ::chmod((root / "state.json").c_str(), 0640);
    // Mode 0640 lets the group read the journal, which is refused as unsafe, not as corrupt.
    refused("resource_admission_unsafe");
    std::filesystem::remove(root / "state.json");
    // The link's target does not exist. A link in place of the journal is refused, not followed to
    // create a file there.
    std::filesystem::create_symlink(dir / "elsewhere", root / "state.json");
    refused("resource_admission_unsafe");
    // The link is still in place, yet the error is about the argument, so the unit name is checked
    // before the journal is looked at.
    EXPECT_THROW(lane.acquire("zav-p11-short.service", [](int) {}), std::invalid_argument);
    ::chmod(root.c_str(), 0755);
    // A lane folder open to group and others already fails in the constructor, before any run can
    // be queued.
    EXPECT_THROW(Admission{settings()}, io::FormatError);
}

TEST(ProcessIdentityTest, ZombiesAndMissingProcessesHaveNone) {
    EXPECT_TRUE(process_identity(::getpid()).has_value());
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Gives the child time to exit. It is deliberately not waited for yet, so it stays in the
    // process table as a zombie.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(process_identity(child).has_value());  // a zombie until reaped
    ::waitpid(child, nullptr, 0);
    // After waitpid the entry is gone altogether, and the answer is the same as for the zombie.
    EXPECT_FALSE(process_identity(child).has_value());
}

}  // namespace
