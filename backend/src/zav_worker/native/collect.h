#pragma once
// The collection loop of a pipe child: drives one started child and the pipe
// it writes its output to, under a stop function, a wall-clock limit and an
// output byte limit, and always ends the child before it returns.
//
// The loop is platform-free; the Windows collector (`collect_pipe` in
// native/windows.h) hands it an owned process and its verified input pipe.
//
//   ProcessEvidence evidence;
//   Collected out = collect_loop(start_child, limits, {.stop = stop, .evidence = &evidence});
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zav_worker/io/limits.h"

namespace zav_worker::native {

// The largest single read from the pipe, and the pause after a read that
// brought nothing.
inline constexpr std::size_t PIPE_READ_BYTES = 4096;
inline constexpr int EMPTY_READ_SLEEP_MILLISECONDS = 5;
// Prefix of the failure of a child that exited with a non-zero status.
inline constexpr std::string_view NATIVE_EXIT_PREFIX = "native_exit_";
inline constexpr std::string_view NATIVE_TIMEOUT_CODE = "native_timeout";
inline constexpr std::string_view OUTPUT_BYTES_EXCEEDED_CODE = "output_bytes_exceeded";

// What a bounded runner tells its caller about the child it ran, also on
// failure. The memory fields and the elapsed time are absent, and
// `memory_probe_failed` is true, when the peak could not be read.
struct ProcessEvidence {
    std::optional<std::uint32_t> main_pid;
    std::optional<std::uint64_t> configured_memory_bytes;
    std::optional<std::uint64_t> memory_peak_bytes;
    std::optional<double> elapsed_seconds;
    bool memory_probe_failed = false;
    // Whether the child's group was seen empty when it was closed.
    std::optional<bool> cleaned;
};

struct PipeChunk {
    std::string bytes;  // possibly empty
    bool ended = false;  // the writer has closed its end
};

// One started child and the pipe it writes to, as the loop sees them.
class PipeChild {
public:
    virtual ~PipeChild() = default;
    virtual std::uint32_t pid() const = 0;
    // Up to `size` bytes from the pipe, without waiting.
    virtual PipeChunk read(std::size_t size) = 0;
    // The exit code once the child has ended, else nothing.
    virtual std::optional<std::uint32_t> poll() = 0;
    // The peak committed memory of the child's group; throws when it cannot
    // be read.
    virtual std::uint64_t memory_peak() = 0;
    // Ends the child and everything it started; whether the group was seen
    // empty. Called exactly once by the loop.
    virtual bool close() = 0;
};

struct CollectHooks {
    std::function<bool()> stop{};                        // true: cancel
    std::function<void(std::uint32_t)> on_started{};     // told the child's process id
    std::function<void(std::string_view)> on_chunk{};    // takes each chunk instead of the buffer
    ProcessEvidence* evidence = nullptr;                 // filled when given
};

struct Collected {
    std::string bytes;  // empty when `on_chunk` took the chunks
    std::uint32_t pid = 0;
};

// Starts the child through `start` and collects its output. Fails with
// io::Cancelled when `stop` answers true (before the start too, which then
// starts nothing), io::LimitError "native_timeout" after
// `limits.timeout_seconds()`, io::LimitError "output_bytes_exceeded" past
// `limits.output_bytes()`, and io::FormatError "native_exit_<status>" for a
// non-zero exit. The child's memory limit is `limits.process_bytes()`.
Collected collect_loop(const std::function<std::unique_ptr<PipeChild>()>& start, const io::Limits& limits,
                       const CollectHooks& hooks = {});

}  // namespace zav_worker::native
