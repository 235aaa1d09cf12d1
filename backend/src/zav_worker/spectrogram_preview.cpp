/*
 * Produces the display spectrogram of one window of a WAV recording, from the memo or from a child
 * process. On the parent side render validates the window, looks up the key and on a miss goes
 * through run_child and parse_preview_output before storing the reply text. On the child side
 * spectrogram_preview_main selects a one-shot or a looping child, and both decode the WAV and
 * answer through reply_text. PreviewSlot guards a process-wide flag that render itself does not
 * take, so a caller that wants one preview at a time must hold a slot around the call.
 */
#include "zav_worker/spectrogram_preview.h"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "phonetic_core/spectrogram.h"
#include "zav_worker/child_request.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/bounded_child.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/preview_cache.h"

namespace zav_worker {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view SPECTROGRAM_MEMO_KIND = "spectrogram";

std::atomic<bool> preview_slot_taken{false};

constexpr const char* INVALID_INPUT = "invalid_spectrogram_input";
constexpr const char* RESOURCE_FAILED = "preview_resource_failed";
constexpr const char* MEMORY_EXCEEDED = "preview_memory_exceeded";
// The header's `size`: a whole number from `least` to PREVIEW_MAX_BYTES.
std::size_t header_size(const Json& header, std::int64_t least) {
    // The one-shot child passes 1 as `least` because it always needs a recording; the interactive
    // one passes 0, which means that no payload follows.
    return static_cast<std::size_t>(header_whole(header, "size", least, static_cast<std::int64_t>(PREVIEW_MAX_BYTES)));
}

std::string error_reply(std::string_view code) { return write_json(Json{{"error", code}}, COMPACT_JSON); }

phonetic_core::models::AudioInput decode(const std::string& bytes) {
    // The decoder gets the sample and channel limits as well as the byte limit, so the size of the
    // file is not the only bound.
    const io::Limits limits(io::LimitOverrides{.input_bytes = static_cast<std::int64_t>(PREVIEW_MAX_BYTES),
                                               .samples = PREVIEW_MAX_SAMPLES,
                                               .channels = PREVIEW_MAX_CHANNELS});
    return io::decode_wav(io::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), limits);
}

// The reply text for one request on a recording, or the error reply.
std::string reply_text(const phonetic_core::models::AudioInput* audio, const Json& request) {
    try {
        // A null recording comes from an interactive request with size 0 when no decoded recording
        // is held.
        if (audio == nullptr) return error_reply(INVALID_INPUT);
        return write_json(spectrogram_reply(*audio, request), COMPACT_JSON);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler must stay first or memory
        // failures would be reported as invalid input.
        return error_reply(MEMORY_EXCEEDED);
    } catch (const std::exception&) {
        return error_reply(INVALID_INPUT);
    }
}

void write_out(std::string_view text) { native::write_all(STDOUT_FILENO, text); }

int one_shot_child() {
    write_out(std::to_string(::getpid()) + "\n");
    ChildRequest request(STDIN_FILENO);
    std::string reply;
    try {
        Json header = parse_header(request.line(PREVIEW_HEADER_MAX_BYTES).text);
        const std::size_t size = header_size(header, 1);
        const std::string payload = request.exact(size);
        // spectrogram_reply refuses members it does not know, so `size`, which only frames the
        // payload, has to go first.
        header.erase("size");
        const auto audio = decode(payload);
        reply = reply_text(&audio, header);
    } catch (const std::bad_alloc&) {
        reply = error_reply(MEMORY_EXCEEDED);
    } catch (const std::exception&) {
        reply = error_reply(INVALID_INPUT);
    }
    // An oversized reply is dropped whole; the parent then has the process-id line and a refusing
    // exit code.
    if (reply.size() > PREVIEW_REPLY_MAX_BYTES) return PREVIEW_CHILD_EXIT_REFUSED;
    write_out(reply);
    return PREVIEW_CHILD_EXIT_OK;
}

// Serves requests until the input ends and keeps the last decoded recording, so that another
// window of it needs no new payload. A failed request gets an error reply and the loop goes on.
int interactive_child() {
    write_out(std::to_string(::getpid()) + "\n");
    ChildRequest request(STDIN_FILENO);
    std::optional<phonetic_core::models::AudioInput> kept;
    while (true) {
        const HeaderLine line = request.line(PREVIEW_HEADER_MAX_BYTES);
        if (line.ended && line.text.empty()) return PREVIEW_CHILD_EXIT_OK;
        // A line that reaches the limit may be incomplete, and the start of the next request would
        // then be unknown, so the child exits instead of replying.
        if (line.text.size() >= PREVIEW_HEADER_MAX_BYTES) return PREVIEW_CHILD_EXIT_REFUSED;
        std::string reply;
        try {
            Json header = parse_header(line.text);
            const std::size_t size = header_size(header, 0);
            header.erase("size");
            if (size > 0) {
                const std::string payload = request.exact(size);
                // The old recording is released before the new one is decoded, so the two are not
                // in memory together. If decoding throws, nothing is kept, and a following request
                // with size 0 gets invalid_spectrogram_input.
                kept.reset();
                kept = decode(payload);
            }
            reply = reply_text(kept ? &*kept : nullptr, header);
        } catch (const std::bad_alloc&) {
            reply = error_reply(MEMORY_EXCEEDED);
        } catch (const std::exception&) {
            reply = error_reply(INVALID_INPUT);
        }
        if (reply.size() > PREVIEW_REPLY_MAX_BYTES) return PREVIEW_CHILD_EXIT_REFUSED;
        // The stream stays open between replies, so the length tells the reader where each one
        // ends: 1,500 bytes go out as "1500", a line feed and the reply.
        write_out(std::to_string(reply.size()) + "\n" + reply);
    }
}

}  // namespace

PreviewSlot::PreviewSlot() {
    // The exchange sets the flag and reads its old value in one step, so two threads cannot both
    // see it free. When the constructor throws, the destructor does not run, and the holder's flag
    // stays set.
    if (preview_slot_taken.exchange(true)) throw PreviewError("preview_busy", http_status::TOO_MANY_REQUESTS);
}

PreviewSlot::~PreviewSlot() { preview_slot_taken.store(false); }

Json parse_preview_output(std::string_view output) {
    const PreviewError resource_failed(RESOURCE_FAILED, http_status::UNAVAILABLE);
    // The limit is the 512,000 bytes of the largest reply plus 64, which leaves room for 20 digits
    // and a line feed.
    if (output.size() > PREVIEW_OUTPUT_MAX_BYTES) throw resource_failed;
    const auto lf = output.find('\n');
    if (lf == std::string_view::npos || lf == 0 || lf > PREVIEW_PID_MAX_DIGITS) throw resource_failed;
    for (std::size_t i = 0; i < lf; ++i) {
        if (output[i] < '0' || output[i] > '9') throw resource_failed;
    }
    Json reply;
    try {
        reply = Json::parse(output.substr(lf + 1));
    } catch (const nlohmann::json::exception&) {
        throw resource_failed;
    }
    if (!reply.is_object()) throw resource_failed;
    if (reply.contains("error")) {
        const Json& code = reply.at("error");
        // An empty code would give the caller a failure without a name, so it counts as malformed
        // output.
        if (!code.is_string() || code.get<std::string>().empty()) throw resource_failed;
        throw PreviewError(code.get<std::string>(), http_status::UNPROCESSABLE);
    }
    return reply;
}

namespace {

// One child per call, no memo: the child's whole output.
std::string run_child(std::string_view wav, std::int64_t channel, double start, double end, std::int64_t width,
                      double timeout_seconds) {
#ifndef __linux__
    throw PreviewError("preview_platform_unverified", http_status::UNAVAILABLE);
#else
    std::string header;
    try {
        header = preview_header(wav.size(), channel, start, end, width);
    } catch (const JsonWriteError&) {
        // A non-finite window has no JSON text: the child could not read it either.
        throw PreviewError(INVALID_INPUT, http_status::UNPROCESSABLE);
    }
    // Tested before the child starts. The child's input limit is the sum of both maxima,
    // 64,000,000 + 8,192 = 64,008,192 bytes.
    if (header.size() > PREVIEW_HEADER_MAX_BYTES) throw PreviewError(INVALID_INPUT, http_status::UNPROCESSABLE);
    std::string input = header;
    input.append(wav);
    std::string output;
    try {
        const io::Limits limits(io::LimitOverrides{
            .input_bytes = static_cast<std::int64_t>(PREVIEW_MAX_BYTES + PREVIEW_HEADER_MAX_BYTES),
            .output_bytes = static_cast<std::int64_t>(PREVIEW_OUTPUT_MAX_BYTES),
            .process_bytes = PREVIEW_CHILD_MEMORY_BYTES,
            .timeout_seconds = timeout_seconds});
        output = native::run_profile_entry(SPECTROGRAM_LINUX_ENTRY, PREVIEW_REQUEST_ARGUMENT, input, limits);
    } catch (const io::LimitError& e) {
        // Only the timeout has a public code of its own; the other limit failures share
        // preview_resource_failed.
        if (e.code() == "native_timeout") throw PreviewError("preview_timeout", http_status::UNAVAILABLE);
        throw PreviewError(RESOURCE_FAILED, http_status::UNAVAILABLE);
    } catch (const std::exception&) {
        throw PreviewError(RESOURCE_FAILED, http_status::UNAVAILABLE);
    }
    // Returned unparsed, because render needs the child's text itself for the memo.
    return output;
#endif
}

}  // namespace

Json render(std::span<const std::uint8_t> wav, std::int64_t channel, double start, double end, std::int64_t width,
            double timeout_seconds, std::string_view payload_sha256) {
    // Refused before the payload is hashed for the key or copied into the child's input.
    if (wav.size() > PREVIEW_MAX_BYTES) throw PreviewError("preview_too_large", http_status::PAYLOAD_TOO_LARGE);
    if (!std::isfinite(start) || !std::isfinite(end) || !std::isfinite(timeout_seconds)) {
        // A non-finite window has no JSON text, neither for the child nor for the memo's key.
        throw PreviewError(INVALID_INPUT, http_status::UNPROCESSABLE);
    }
    // Width and timeout are part of the key, so the same window at width 400 and at width 800 has
    // two entries.
    const nlohmann::json arguments =
        nlohmann::json::array({nlohmann::json::array({channel, start, end}),
                               nlohmann::json{{"width", width}, {"timeout", timeout_seconds}}});
    const std::string_view payload(reinterpret_cast<const char*>(wav.data()), wav.size());
    std::optional<std::string> key;
    try {
        // Without a key nothing is looked up or stored, and each call runs a child.
        key = preview_key(SPECTROGRAM_MEMO_KIND, payload, arguments, payload_sha256);
        // The stored text is the child's own reply: already compact, members in display order.
        if (key) {
            if (const auto text = preview_cache().get_text(*key)) return Json::parse(*text);
        }
    } catch (const std::exception&) {
        // The memo's key needs the runtime profile; one that does not load fails the preview.
        throw PreviewError(RESOURCE_FAILED, http_status::UNAVAILABLE);
    }
    try {
        const std::string output = run_child(payload, channel, start, end, width, timeout_seconds);
        // Parsing comes before storing, so an error reply or malformed output throws here and
        // never enters the memo.
        Json reply = parse_preview_output(output);
        // The process-id line is cut off, since it differs from run to run. The parse above has
        // already proved that a line feed exists, so find cannot fail.
        if (key) preview_cache().put_text(*key, output.substr(output.find('\n') + 1));
        return reply;
    } catch (const PreviewError&) {
        // Keeps the codes and statuses set by run_child and parse_preview_output; other exceptions
        // become preview_resource_failed.
        throw;
    } catch (const std::exception&) {
        throw PreviewError(RESOURCE_FAILED, http_status::UNAVAILABLE);
    }
}

int spectrogram_preview_main(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);
    try {
        // argv includes the program name, so a size of 1 means no argument was given.
        if (argv.size() == 1 || (argv.size() == 2 && argv[1] == PREVIEW_REQUEST_ARGUMENT)) return one_shot_child();
        if (argv.size() == 2 && argv[1] == INTERACTIVE_ARGUMENT) return interactive_child();
    } catch (const std::system_error&) {
        // The parent went away mid-answer.
        return PREVIEW_CHILD_EXIT_REFUSED;
    }
    return PREVIEW_CHILD_EXIT_REFUSED;
}

}  // namespace zav_worker
