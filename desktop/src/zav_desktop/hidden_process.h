#pragma once
// Helper programs the verification checks start on Windows without a
// console window (the run folders' clean-up script, the science runtimes'
// probes): their output and errors taken as UTF-8 with undecodable bytes
// replaced, an optional working folder, environment and time limit.
//
// The probes run in a cleaned environment: the current one without the
// runtime's home and module-search variables, with PATH reduced to the
// Windows system folder and SystemRoot itself, so that nothing of the
// user's own installations is found before the package's runtime.
//
//   auto environment = probe_environment(current_environment());   // Windows
//   HiddenRun ran = run_hidden(python, {"-I", "-B", probe, ...},
//                              {.what = "egg", .folder = out, .environment = environment, .limit = 240s});
//   if (ran.exit_code != 0) fail(probe_failure("egg", ran.errors));
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zav_desktop::hidden {

// `bytes` with every byte that does not start a valid UTF-8 sequence (and
// every truncated sequence) replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

// The last `count` characters (code points) of UTF-8 text; all of it when
// it is shorter.
std::string tail_characters(const std::string& utf8, std::size_t count);

// The probes' environment from the current one ("NAME=value" entries,
// UTF-8): without the runtime's home folder and module search path
// (PYTHONHOME, PYTHONPATH) and without its PATH, to which it gives
// "<SystemRoot>\System32;<SystemRoot>". Names compare without regard to
// case, as on Windows ("Path" is PATH); the entries come sorted by name that
// way, as a Windows environment block must be. Without a SystemRoot in
// `current` it throws std::runtime_error.
std::vector<std::string> probe_environment(const std::vector<std::string>& current);

// What a probe leaves in its log: its output, a line break and its errors.
std::string probe_log(const std::string& output, const std::string& errors);
// A failed probe's message: its name and the last 2,500 characters of its
// error output.
std::string probe_failure(const std::string& name, const std::string& errors);

struct HiddenRun {
    int exit_code = -1;
    bool timed_out = false;  // stopped at its time limit, with everything it started
    std::string output;      // standard output, lossy UTF-8
    std::string errors;      // standard error, lossy UTF-8
};

struct HiddenOptions {
    std::string what = "The helper";                                 // names it in failures
    std::optional<std::filesystem::path> folder;                       // working folder
    std::optional<std::vector<std::string>> environment;               // "NAME=value", sorted
    std::optional<std::chrono::milliseconds> limit;                    // then stopped, timed_out
};

#ifdef _WIN32
// Starts `program` with `arguments` (quoted by the Windows runtime's rules)
// and no console window, in a job of its own, and waits for it and for its
// output to end; at the time limit the job is ended. Throws
// std::runtime_error "<what> could not start <program> (error <n>)".
HiddenRun run_hidden(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const HiddenOptions& options = {});
// This process's environment as "NAME=value" entries, UTF-8.
std::vector<std::string> current_environment();
#endif

}  // namespace zav_desktop::hidden
