// What forcing files to disk costs on this machine's file system, and which
// ways of doing it overlap. Every case writes fresh files in a scratch folder
// of the system's temporary folder (set TMPDIR to measure another disk):
//   Sequential/N       N files of 262,144 bytes, each written and fdatasync'd
//                      in turn
//   Parallel/N         the same N files, each written and fdatasync'd on a
//                      thread of its own, all at once
//   StartedEarly/N     each file's write-back started with sync_file_range
//                      right after its write, then all fdatasync'd in turn
//   AppendSynced/N     one file grown by N appends of 262,144 bytes, each
//                      append followed by fsync (one piece, one sync)
//   AppendOnce/N       the same file grown by N appends, one fsync at the end
//   DirSequential/N    N new empty files in one folder, the folder fsync'd
//                      after each
//   DirOnce/N          N new empty files, the folder fsync'd once
//   RenameSynced/N     N write-sync-rename-folder-sync rounds of a small state
//                      file (the store's state saves)
// Figures are wall milliseconds per iteration.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t BLOCK_BYTES = 262'144;
constexpr std::size_t STATE_BYTES = 4'096;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "zav-sync-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // A clean folder for the next iteration.
    void clear() const {
        for (const auto& entry : fs::directory_iterator(path_)) fs::remove_all(entry.path());
    }

private:
    fs::path path_;
};

int open_new(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open");
    return fd;
}

void write_all(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write");
        done += static_cast<std::size_t>(n);
    }
}

void sync_data(int fd) {
    if (::fdatasync(fd) != 0) fail("fdatasync");
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open folder");
    if (::fsync(fd) != 0) fail("fsync folder");
    ::close(fd);
}

std::vector<char> block(std::size_t bytes) {
    std::vector<char> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i * 131 + 7);
    return out;
}

double ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

template <typename Body>
void timed(benchmark::State& state, const Folder& folder, Body body) {
    for (auto _ : state) {
        folder.clear();
        sync_folder(folder.path());
        const auto start = std::chrono::steady_clock::now();
        body();
        state.SetIterationTime(ms(start) / 1000);
    }
}

void BM_Sequential(benchmark::State& state) {
    const Folder folder;
    const auto bytes = block(BLOCK_BYTES);
    const auto n = static_cast<int>(state.range(0));
    timed(state, folder, [&] {
        for (int i = 0; i < n; ++i) {
            const int fd = open_new(folder.path() / std::to_string(i));
            write_all(fd, bytes);
            sync_data(fd);
            ::close(fd);
        }
    });
}

void BM_Parallel(benchmark::State& state) {
    const Folder folder;
    const auto bytes = block(BLOCK_BYTES);
    const auto n = static_cast<int>(state.range(0));
    timed(state, folder, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                const int fd = open_new(folder.path() / std::to_string(i));
                write_all(fd, bytes);
                sync_data(fd);
                ::close(fd);
            });
        }
        for (auto& t : threads) t.join();
    });
}

void BM_StartedEarly(benchmark::State& state) {
    const Folder folder;
    const auto bytes = block(BLOCK_BYTES);
    const auto n = static_cast<int>(state.range(0));
    timed(state, folder, [&] {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            const int fd = open_new(folder.path() / std::to_string(i));
            write_all(fd, bytes);
            if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) fail("sync_file_range");
            fds.push_back(fd);
        }
        for (int fd : fds) {
            sync_data(fd);
            ::close(fd);
        }
    });
}

void BM_AppendSynced(benchmark::State& state) {
    const Folder folder;
    const auto bytes = block(BLOCK_BYTES);
    const auto n = static_cast<int>(state.range(0));
    timed(state, folder, [&] {
        const int fd = open_new(folder.path() / "grown");
        for (int i = 0; i < n; ++i) {
            write_all(fd, bytes);
            if (::fsync(fd) != 0) fail("fsync");
        }
        ::close(fd);
    });
}

void BM_AppendOnce(benchmark::State& state) {
    const Folder folder;
    const auto bytes = block(BLOCK_BYTES);
    const auto n = static_cast<int>(state.range(0));
    timed(state, folder, [&] {
        const int fd = open_new(folder.path() / "grown");
        for (int i = 0; i < n; ++i) write_all(fd, bytes);
        if (::fsync(fd) != 0) fail("fsync");
        ::close(fd);
    });
}

void BM_DirSequential(benchmark::State& state) {
    const Folder folder;
    const auto n = static_cast<int>(state.range(0));
    timed(state, folder, [&] {
        for (int i = 0; i < n; ++i) {
            ::close(open_new(folder.path() / std::to_string(i)));
            sync_folder(folder.path());
        }
    });
}

void BM_DirOnce(benchmark::State& state) {
    const Folder folder;
    const auto n = static_cast<int>(state.range(0));
    timed(state, folder, [&] {
        for (int i = 0; i < n; ++i) ::close(open_new(folder.path() / std::to_string(i)));
        sync_folder(folder.path());
    });
}

void BM_RenameSynced(benchmark::State& state) {
    const Folder folder;
    const auto bytes = block(STATE_BYTES);
    const auto n = static_cast<int>(state.range(0));
    timed(state, folder, [&] {
        for (int i = 0; i < n; ++i) {
            const int fd = open_new(folder.path() / "state.next");
            write_all(fd, bytes);
            if (::fsync(fd) != 0) fail("fsync");
            ::close(fd);
            if (::rename((folder.path() / "state.next").c_str(), (folder.path() / "state.json").c_str()) != 0) {
                fail("rename");
            }
            sync_folder(folder.path());
        }
    });
}

#define SYNC_CASE(name) BENCHMARK(name)->Arg(1)->Arg(3)->Arg(8)->Arg(34)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond)
SYNC_CASE(BM_Sequential);
SYNC_CASE(BM_Parallel);
SYNC_CASE(BM_StartedEarly);
SYNC_CASE(BM_AppendSynced);
SYNC_CASE(BM_AppendOnce);
SYNC_CASE(BM_DirSequential);
SYNC_CASE(BM_DirOnce);
SYNC_CASE(BM_RenameSynced);

}  // namespace
