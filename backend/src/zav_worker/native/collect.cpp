/*
 * Runs one pipe child to its end and gathers what it writes. Each turn of the loop checks the stop
 * function and the clock, reads a chunk, and looks at the exit status only when the pipe had
 * nothing to give. Both the normal and the failing way out pass through one closing step, which
 * records the evidence and then closes the child.
 */
#include "zav_worker/native/collect.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zav_worker::native {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak is read first because it may throw before any field is set. On failure the measured
// fields are all cleared, so the evidence is never half filled.
void fill_evidence(ProcessEvidence& evidence, PipeChild& child, std::uint64_t configured, Clock::time_point start) {
    try {
        const std::uint64_t peak = child.memory_peak();
        evidence.main_pid = child.pid();
        evidence.memory_peak_bytes = peak;
        evidence.configured_memory_bytes = configured;
        evidence.elapsed_seconds = seconds_since(start);
        evidence.memory_probe_failed = false;
    } catch (const std::exception&) {
        evidence.main_pid.reset();
        evidence.memory_peak_bytes.reset();
        evidence.configured_memory_bytes.reset();
        evidence.elapsed_seconds.reset();
        evidence.memory_probe_failed = true;
    }
}

}  // namespace

Collected collect_loop(const std::function<std::unique_ptr<PipeChild>()>& start, const io::Limits& limits,
                       const CollectHooks& hooks) {
    const auto started_at = Clock::now();
    const auto stopped = [&] { return hooks.stop && hooks.stop(); };
    if (stopped()) throw io::Cancelled();

    std::unique_ptr<PipeChild> child = start();
    const auto output_bytes = static_cast<std::uint64_t>(limits.output_bytes());
    const auto configured = static_cast<std::uint64_t>(limits.process_bytes());
    Collected out;
    out.pid = child->pid();

    // Evidence is taken while the child is still open, then the child is closed. An exception from
    // close only counts as not cleaned, so it cannot replace the error that ended the loop.
    const auto finish = [&] {
        if (hooks.evidence != nullptr) fill_evidence(*hooks.evidence, *child, configured, started_at);
        bool cleaned = false;
        try {
            cleaned = child->close();
        } catch (const std::exception&) {
            cleaned = false;
        }
        if (hooks.evidence != nullptr) hooks.evidence->cleaned = cleaned;
    };

    try {
        if (hooks.on_started) hooks.on_started(out.pid);
        std::uint64_t received = 0;
        bool exit_seen = false;
        for (;;) {
            if (stopped()) throw io::Cancelled();
            if (seconds_since(started_at) > limits.timeout_seconds()) {
                throw io::LimitError(std::string(NATIVE_TIMEOUT_CODE));
            }
            // Asks for one byte more than the limit leaves, so that an excess shows. With a limit
            // of 10 and 10 bytes received it asks for 1, and a byte that arrives makes 11 and
            // fails. The subtraction cannot wrap, as received is at most output_bytes here.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(PIPE_READ_BYTES, output_bytes - received + 1));
            PipeChunk chunk = child->read(want);
            if (!chunk.bytes.empty()) {
                received += chunk.bytes.size();
                if (received > output_bytes) throw io::LimitError(std::string(OUTPUT_BYTES_EXCEEDED_CODE));
                if (hooks.on_chunk) {
                    hooks.on_chunk(chunk.bytes);
                } else {
                    out.bytes += chunk.bytes;
                }
                // While bytes keep coming there is no pause and no look at the exit status, but
                // the stop and time checks still run before the next read.
                continue;
            }
            if (const auto code = child->poll()) {
                if (*code != 0) throw io::FormatError(std::string(NATIVE_EXIT_PREFIX) + std::to_string(*code));
                // The child may write its last bytes between an empty read and the poll, so
                // success needs a second empty read after the exit was first seen.
                if (exit_seen) break;
                exit_seen = true;  // one more pass for bytes still in the pipe
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(EMPTY_READ_SLEEP_MILLISECONDS));
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return out;
}

}  // namespace zav_worker::native
