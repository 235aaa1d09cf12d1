/*
 * Gives the desktop tests temporary folders, whole-file reads and writes, and a way to run a
 * program and collect what it printed. A run merges the test's changes into a copy of this
 * process's environment, sends the child's output to files in a temporary folder, waits for the
 * child and then reads them back. The calling process's own environment stays as it was.
 */
#include "support/desktop_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace desktop_test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zav-desktop-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests make folders read-only or swap them for links; undo neither, just remove.
    fs::remove_all(path_, ignored);
}

std::string zav_binary() { return ZAV_BINARY_DIR "/zav"; }
std::string fake_service_binary() { return ZAV_BINARY_DIR "/zav_fake_local_service"; }

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Finished run_program(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& environment) {
    std::map<std::string, std::string> merged;
    for (char** item = environ; *item != nullptr; ++item) {
        const std::string entry(*item);
        const auto equals = entry.find('=');
        if (equals != std::string::npos) merged[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
        // An empty string keeps the variable with an empty value; only nullopt removes it.
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    std::vector<char*> env_pointers;
    // Pointers are taken once env_text is complete: a later push_back could move the strings and
    // leave them dangling.
    for (auto& item : env_text) env_pointers.push_back(item.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers;
    for (auto& item : arguments) arg_pointers.push_back(item.data());
    arg_pointers.push_back(nullptr);

    // Files instead of pipes: a child with much output cannot block on a full pipe while this
    // process sits in waitpid.
    TempDir streams;
    const fs::path out = streams / "out";
    const fs::path err = streams / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // No PATH search happens here, so argv[0] must be a path.
    const int failed = ::posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    Finished finished;
    // Exit code 3 is reported as 3, an end by signal 9 as -9.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    finished.output = read_file(out);
    finished.errors = read_file(err);
    return finished;
}

}  // namespace desktop_test
