#pragma once
// Files under /proc of processes that may end while a test looks at them.
//
// A stream over /proc/<pid>/cmdline whose process exits between the open and
// the read fails with ESRCH, which the standard library's stream buffer
// throws from its read; these helpers answer what could be read instead.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

namespace test_support {

// The bytes of `path`, or as many as were read before its process ended
// ("" when it could not be opened).
inline std::string process_file_text(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The command line of process `pid` with its arguments joined by blanks
// ("" once it has ended).
inline std::string process_command_line(pid_t pid) {
    std::string text = process_file_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

}  // namespace test_support
