/*
 * Computes the display spectrum of a frame range of a WAV payload in a separate, bounded process
 * and returns it as ordered JSON. render refuses oversized payloads, then asks the memoized
 * preview function, which calls run_child; that sends one header line plus the payload bytes to a
 * child process. There recording_preview_main enters child_body, which reads the same framing,
 * calls display and writes its process id and an answer. Refused input travels back as an "error"
 * member, while a broken run becomes preview_resource_failed.
 */
#include "zav_worker/recording_preview.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "zav_contracts/coded_error.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/child_request.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/native/bounded_child.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/preview_cache.h"
#include "zav_worker/recording_child.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker::recording_preview {
namespace {

using namespace http_status;

PreviewError resource_failed() { return PreviewError("preview_resource_failed", UNAVAILABLE); }

// A missing key, a string or a float such as 640.0 all throw here, which child_body turns into the
// invalid-input answer.
std::int64_t whole_member(const nlohmann::json& header, const char* key) {
    const auto it = header.find(key);
    if (it == header.end() || !it->is_number_integer()) throw std::invalid_argument(key);
    return it->get<std::int64_t>();
}

int child_body() {
    // The process id goes out before any input is read, so a refused request also yields the
    // two-part output run_child expects.
    native::write_all(STDOUT_FILENO, std::to_string(::getpid()) + "\n");
    ChildRequest request(STDIN_FILENO);
    Json answer;
    try {
        const HeaderLine line = request.line(HEADER_MAX_BYTES);
        const nlohmann::json header = nlohmann::json::parse(line.text);
        if (!header.is_object()) throw std::invalid_argument("header");
        const std::set<std::string> keys{"size", "start", "end", "channel", "width"};
        for (const auto& item : header.items())
            if (!keys.contains(item.key())) throw std::invalid_argument("header");
        const std::int64_t size = whole_member(header, "size");
        // The announced size is bounded before exact() is asked for that many bytes.
        if (size < 1 || size > PAYLOAD_MAX_BYTES) throw std::invalid_argument("size");
        const std::string bytes = request.exact(static_cast<std::size_t>(size));
        answer = display(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                         whole_member(header, "start"), whole_member(header, "end"), whole_member(header, "channel"),
                         whole_member(header, "width"));
        // The answer must be writable (no NaN or infinity) to count.
        (void)write_json(answer, COMPACT_JSON);
    } catch (...) {
        // This also replaces an answer that could not be written, and the exit code stays EXIT_OK,
        // so a refusal is told apart from a failed run.
        answer = Json{{"error", std::string(INVALID_INPUT)}};
    }
    native::write_all(STDOUT_FILENO, write_json(answer, COMPACT_JSON));
    return EXIT_OK;
}

#ifdef __linux__
Json run_child(std::string_view payload, const nlohmann::json& arguments) {
    nlohmann::json header = nlohmann::json::object();
    header["size"] = payload.size();
    for (const char* key : {"start", "end", "channel", "width"}) header[key] = arguments.at(1).at(key);
    std::string input = write_json(header, COMPACT_JSON) + "\n";
    input.append(payload);
    std::string output;
    try {
        // The input limit leaves room for the header: 100,000,000 payload bytes, 8,192 header
        // bytes and a line feed make 100,008,193, below 100,010,000.
        const io::Limits limits(io::LimitOverrides{.input_bytes = INPUT_LIMIT_BYTES,
                                                   .output_bytes = OUTPUT_LIMIT_BYTES,
                                                   .process_bytes = PROCESS_BYTES,
                                                   .timeout_seconds = TIMEOUT_SECONDS});
        output = native::run_profile_entry(LINUX_ENTRY, ARGUMENT, input, limits);
    } catch (const std::exception&) {
        throw resource_failed();
    }
    // The line feed's position equals the length of the process id: "4242" and a line feed give 4,
    // and the JSON starts at 5. Zero or more than 20 characters before it is not a valid answer.
    const auto lf = output.find('\n');
    if (lf == std::string::npos || lf == 0 || lf > PID_MAX_DIGITS) throw resource_failed();
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(output.substr(lf + 1));
    } catch (const nlohmann::json::exception&) {
        throw resource_failed();
    }
    if (!answer.is_object()) throw resource_failed();
    if (answer.contains("error")) throw PreviewError(std::string(INVALID_INPUT), UNPROCESSABLE);
    return answer;
}
#endif

}  // namespace

Json display(std::span<const std::uint8_t> payload, std::int64_t start, std::int64_t end, std::int64_t channel,
             std::int64_t width) {
    const recording_child::Loaded x = recording_child::load(payload);
    // The frame count is known only after loading. The range is half open, so end may equal the
    // frame count but start may not.
    if (!(0 <= start && start < end && end <= static_cast<std::int64_t>(x.frames)))
        throw std::invalid_argument(SELECTION_INVALID);
    return recording_child::display(x, start, end, channel, width);
}

Json render(std::span<const std::uint8_t> payload, std::int64_t start, std::int64_t end, std::int64_t channel,
            std::int64_t width) {
    if (static_cast<std::int64_t>(payload.size()) > PAYLOAD_MAX_BYTES)
        throw PreviewError("preview_too_large", PAYLOAD_TOO_LARGE);
#ifndef __linux__
    (void)start, (void)end, (void)channel, (void)width;
    throw PreviewError("recording_server_unavailable", UNAVAILABLE);
#else
    const PreviewFunction function = memoized_preview(std::string(KIND), &run_child);
    // run_child reads the selection from index 1, so the empty array in front must stay.
    const nlohmann::json arguments = nlohmann::json::array(
        {nlohmann::json::array(), {{"start", start}, {"end", end}, {"channel", channel}, {"width", width}}});
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    nlohmann::json answer;
    try {
        answer = function(bytes, arguments);
    } catch (const CodedError&) {
        throw;
    } catch (const std::exception&) {
        throw resource_failed();
    }
    // The memo may hand back its keys sorted: the display's order again.
    static const char* const ORDER[] = {"frequencies",     "frequency_step", "times",         "time_edges",
                                        "max_frequency",   "time_sampled",   "backend",       "binding_version",
                                        "praat_version",   "window_length",  "dynamic_range", "preemphasis",
                                        "display_revision"};
    // Json is an ordered type, so the order of insertion here is the order of the output.
    Json out = Json::object();
    for (const char* key : ORDER)
        if (answer.contains(key)) out[key] = answer.at(key);
    // Members not named in ORDER are kept after the known ones; the two bulky ones are held back
    // so that they come last.
    for (const auto& [key, value] : answer.items())
        if (!out.contains(key) && key != "columns" && key != "pixels_base64") out[key] = value;
    out["columns"] = answer.at("columns");
    out["pixels_base64"] = answer.at("pixels_base64");
    return out;
#endif
}

// Ignoring SIGPIPE makes a write to a closed pipe fail with an error instead of killing the
// process.
int recording_preview_main(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (!(argv.size() == 2 && argv[1] == ARGUMENT)) return EXIT_REFUSED;
    try {
        return child_body();
    } catch (const std::system_error&) {
        return EXIT_REFUSED;
    }
}

}  // namespace zav_worker::recording_preview
