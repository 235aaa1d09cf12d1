// Retention of the streaming executor's working folders: the payloads a
// crashed run left behind go once no run can still be using them, the JSON
// record of a run goes after a week, and nothing else under the scratch
// root is touched. The worker's retention thread runs the sweep.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "acoustic_jobs/job_fixture.h"
#include "zav_worker/acoustic_stream_executor.h"

namespace acoustic_jobs_test {
namespace {

constexpr double HOUR = 3600;
constexpr double DAY = 86'400;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Sets the modification time of `path` (not following a link) to `when`.
void touch(const fs::path& path, double when) {
    const timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A working folder as a run leaves it when its worker dies mid-run: its
// JSON files, the audio and a partial bundle, and the child's scratch, all
// last written `age` seconds ago.
fs::path crashed_run(const fs::path& root, const std::string& name, double age) {
    const fs::path folder = root / zav_worker::STREAM_FOLDERS / name;
    fs::create_directories(folder / "m01-scratch");
    std::ofstream(folder / "request.json") << "{}";
    std::ofstream(folder / "status.json") << "{\"progress\": 0.3}";
    std::ofstream(folder / "input.wav") << std::string(1000, 'a');
    std::ofstream(folder / "result.zav.sqlite") << std::string(500, 'b');
    std::ofstream(folder / "m01-scratch" / "reaper.wav") << std::string(24, 'c');
    for (const auto& entry : fs::recursive_directory_iterator(folder)) touch(entry.path(), now_s() - age);
    return folder;
}

TEST(StreamFolders, AbandonedPayloadsGoAfterTheRunLimitAndRecordsAfterAWeek) {
    db_test::TempDir dir;
    const fs::path root = dir.path();
    EXPECT_EQ(zav_worker::sweep_stream_folders(root, now_s()).folders_removed, 0);  // no folder yet

    const fs::path live = crashed_run(root, "0123456789abcdef", 5 * HOUR);      // within the run limit
    const fs::path abandoned = crashed_run(root, "00000000000000aa", 8 * HOUR);
    const fs::path expired = crashed_run(root, "00000000000000bb", 8 * DAY);
    const fs::path linked = crashed_run(root, "00000000000000cc", 8 * DAY);
    fs::create_symlink(root / "outside", linked / "m01-scratch" / "link");
    touch(linked / "m01-scratch", now_s() - 8 * DAY);
    const fs::path foreign = crashed_run(root, "not-a-run-folder", 8 * DAY);
    std::ofstream(root / "outside") << "kept";

    const auto sweep = zav_worker::sweep_stream_folders(root, now_s());
    EXPECT_EQ(sweep.payloads_cleaned, 1);
    EXPECT_EQ(sweep.folders_removed, 1);
    EXPECT_EQ(sweep.bytes, (1000 + 500 + 24) + (2 + 17 + 1000 + 500 + 24));
    EXPECT_EQ(sweep.failed, 1);

    const std::set<std::string> whole{"input.wav", "m01-scratch", "request.json", "result.zav.sqlite", "status.json"};
    EXPECT_EQ(names_in(live), whole);
    EXPECT_EQ(names_in(abandoned), (std::set<std::string>{"request.json", "status.json"}));
    EXPECT_FALSE(fs::exists(expired));
    EXPECT_EQ(names_in(linked), whole);
    EXPECT_EQ(names_in(foreign), whole);
    EXPECT_TRUE(fs::exists(root / "outside"));

    // The record left by the clean-up keeps its own age: it goes a week
    // after its run, not a week after the clean-up.
    EXPECT_EQ(zav_worker::sweep_stream_folders(root, now_s() + 7 * DAY).folders_removed, 2);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_FALSE(fs::exists(live));

    // The folder of the folders must not be a link.
    db_test::TempDir other;
    fs::create_directory_symlink(root / zav_worker::STREAM_FOLDERS, other.path() / zav_worker::STREAM_FOLDERS);
    EXPECT_ANY_THROW(zav_worker::sweep_stream_folders(other.path(), now_s()));
}

TEST_F(AcousticJobs, TheWorkerSweepsAbandonedWorkingFoldersAtStart) {
    const fs::path folder = crashed_run(paths_.local_files_root, "00000000000000dd", 8 * HOUR);
    const std::set<std::string> record{"request.json", "status.json"};
    start_worker();
    // The sweep removes the payloads one entry at a time, in the folder's
    // listing order: the test waits for its end state, not for one file.
    std::set<std::string> names = names_in(folder);
    for (int i = 0; i < 500 && names != record; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        names = names_in(folder);
    }
    EXPECT_EQ(names, record);
}

}  // namespace
}  // namespace acoustic_jobs_test
