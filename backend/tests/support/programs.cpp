#include "support/programs.h"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace test_support {

namespace {

constexpr std::size_t MAX_TEST_LINE_BYTES = 1 << 20;

}  // namespace

std::string zav_binary() { return ZAV_BINARY_DIR "/zav"; }

std::vector<std::string> zav_worker_command(std::string_view module, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{zav_binary(), "--zav-worker", std::string(module)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// Writing to a program that has ended must fail the write, not kill the test.
const std::vector<std::string>& ignoring_sigpipe(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);
    return argv;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv)
    : process_(ignoring_sigpipe(argv), {.errors = zav_worker::native::ChildStream::pipe}),
      output_(process_.output_fd()) {}

std::optional<std::string> RunningProgram::line_within(double seconds) {
    auto read = output_.read_line(MAX_TEST_LINE_BYTES, -1, seconds);
    if (read.kind != zav_worker::native::LineRead::Kind::line) return std::nullopt;
    if (read.text.ends_with('\n')) read.text.pop_back();
    return read.text;
}

std::string RunningProgram::errors() {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(process_.errors_fd(), chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

void RunningProgram::write(std::string_view text) { zav_worker::native::write_all(process_.input_fd(), text); }

std::optional<unsigned short> local_service_port(RunningProgram& service, const std::string& config_line,
                                                 double seconds) {
    service.write(config_line + "\n");
    const auto line = service.line_within(seconds);
    if (!line) return std::nullopt;
    const std::string url = nlohmann::json::parse(*line)["url"];
    constexpr std::string_view prefix = "http://127.0.0.1:";
    return static_cast<unsigned short>(std::stoi(url.substr(prefix.size())));
}

}  // namespace test_support
