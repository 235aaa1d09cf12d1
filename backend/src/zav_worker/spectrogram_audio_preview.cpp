/*
 * Builds the source preview of a spectrogram-to-audio job, holding both the parent's half and the
 * child's half of the work. On the parent side preview_source resolves and reads the source, then
 * passes its bytes to render, which asks the memo and on a miss starts a child through
 * render_in_child. The child enters at spectrogram_audio_preview_main, answers from child_body,
 * and its output returns through parse_output. Both halves use the same size constants, so a
 * change to one limit affects what the other side sends or accepts.
 */
#include "zav_worker/spectrogram_audio_preview.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <system_error>

#include "zav_contracts/coded_error.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/spectrogram_audio_job_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/child_request.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/native/bounded_child.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/preview_cache.h"
#include "zav_worker/segmentation.h"
#include "zav_worker/spectrogram_audio_child.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker::spectrogram_audio_preview {
namespace {

using Json = nlohmann::ordered_json;
using namespace http_status;

PreviewError resource_failed() { return PreviewError("preview_resource_failed", UNAVAILABLE); }
PreviewError budget() { return PreviewError("spectrogram_budget", UNPROCESSABLE); }

// A failure between the header and the finished preview becomes an error answer with EXIT_OK. The
// exit code tells only whether an answer was written, not whether the preview succeeded.
int child_body() {
    native::write_all(STDOUT_FILENO, std::to_string(::getpid()) + "\n");
    ChildRequest request(STDIN_FILENO);
    Json answer;
    try {
        const HeaderLine line = request.line(HEADER_MAX_BYTES);
        Json header;
        std::int64_t size = 0;
        try {
            header = parse_header(line.text);
            size = header_whole(header, "size", 1, PAYLOAD_MAX_BYTES);
        } catch (const std::invalid_argument&) {
            // The header is assigned only once parsing succeeds, so a `size` found here means that
            // its value was refused: 0 or 64,000,001 gives spectrogram_budget. A header that did
            // not parse is still null and goes on to the outer handler.
            if (header.is_object() && header.contains("size")) throw AcousticFailure("spectrogram_budget");
            throw;
        }
        std::string bytes;
        try {
            bytes = request.exact(static_cast<std::size_t>(size));
        } catch (const std::invalid_argument&) {
            // Translated here because the outer handler could not tell this invalid_argument from
            // one raised by the header.
            throw AcousticFailure("input_unavailable");
        }
        // The span only views `bytes`, which must stay alive and unchanged until the call returns.
        // A header without `config` throws here and is answered as an error.
        answer = spectrogram_audio_child::preview(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), header.at("config"));
    } catch (...) {
        answer = Json{{"error", spectrogram_audio_child::failure_code(std::current_exception())}};
    }
    std::string text;
    try {
        text = write_json(answer, COMPACT_JSON);
    } catch (const JsonWriteError&) {
        // An answer that has no JSON text is replaced by this fixed object, so the parent still
        // gets something it can parse.
        text = write_json(Json{{"error", "execution_failed"}}, COMPACT_JSON);
    }
    // Checked before writing, so the parent never receives a truncated answer, only the process-id
    // line and the exit code.
    if (text.size() > ANSWER_MAX_BYTES) return EXIT_REFUSED;
    native::write_all(STDOUT_FILENO, text);
    return EXIT_OK;
}

#ifdef __linux__
Json render_in_child(std::string_view payload, const Json& config, double timeout_seconds) {
    const std::string header = header_line(payload.size(), config);
    // The size includes the line feed. A full header and a full payload make 1,000,000 +
    // 64,000,000 bytes, exactly INPUT_LIMIT_BYTES.
    if (header.size() > HEADER_MAX_BYTES) throw budget();
    std::string input;
    input.reserve(header.size() + payload.size());
    input.append(header);
    input.append(payload);
    std::string output;
    try {
        const io::Limits limits(io::LimitOverrides{.input_bytes = INPUT_LIMIT_BYTES,
                                                   .output_bytes = OUTPUT_LIMIT_BYTES,
                                                   .process_bytes = PROCESS_BYTES,
                                                   .timeout_seconds = timeout_seconds});
        output = native::run_profile_entry(LINUX_ENTRY, ARGUMENT, input, limits);
    } catch (const io::LimitError& e) {
        if (e.code() == "native_timeout") throw PreviewError("preview_timeout", UNAVAILABLE);
        throw resource_failed();
    } catch (const io::FormatError& e) {
        // This FormatError is recognised by its message text alone, so the comparison must stay in
        // step with native::BOUNDARY_UNAVAILABLE.
        if (std::string_view(e.what()) == native::BOUNDARY_UNAVAILABLE)
            throw PreviewError("preview_platform_unverified", UNAVAILABLE);
        throw resource_failed();
    } catch (const std::exception&) {
        throw resource_failed();
    }
    // Parsed outside the try, so that the child's own error code is not turned into
    // preview_resource_failed by the handlers above.
    return parse_output(output);
}
#endif

}  // namespace

// JSON escapes line feeds inside strings, so config text cannot end the line early and the payload
// starts right after the one added here.
std::string header_line(std::size_t size, const Json& config) {
    Json h = Json::object();
    h["size"] = size;
    h["config"] = config;
    return write_json(h, COMPACT_JSON) + "\n";
}

Json parse_output(std::string_view output) {
    const auto lf = output.find('\n');
    // For "4711\n{...}" lf is 4 and the JSON starts at index 5. Twenty digits are enough for the
    // largest unsigned 64-bit number.
    if (lf == std::string_view::npos || lf == 0 || lf > PID_MAX_DIGITS) throw resource_failed();
    for (std::size_t i = 0; i < lf; ++i)
        if (output[i] < '0' || output[i] > '9') throw resource_failed();
    Json answer;
    try {
        // The parser refuses empty text and trailing characters, so a child that wrote only its
        // process id fails here.
        answer = Json::parse(output.substr(lf + 1));
    } catch (const nlohmann::json::exception&) {
        throw resource_failed();
    }
    if (!answer.is_object()) throw resource_failed();
    // An `error` member marks the whole answer as a failure, whatever else it holds, so a preview
    // field must not take that name.
    if (answer.contains("error")) {
        if (!answer["error"].is_string()) throw resource_failed();
        throw PreviewError(answer["error"].get<std::string>(), UNPROCESSABLE);
    }
    return answer;
}

Json render(std::span<const std::uint8_t> payload, const Json& config, double timeout_seconds) {
    if (payload.empty() || static_cast<std::int64_t>(payload.size()) > PAYLOAD_MAX_BYTES) throw budget();
#ifndef __linux__
    (void)config;
    (void)timeout_seconds;
    throw PreviewError("preview_platform_unverified", UNAVAILABLE);
#else
    const PreviewFunction function = memoized_preview(
        std::string(KIND), [timeout_seconds](std::string_view bytes, const nlohmann::json& arguments) {
            // The arguments have the shape [[config], {}], hence at(0).at(0). The timeout comes by
            // capture and is not among the arguments.
            return nlohmann::json(render_in_child(bytes, Json(arguments.at(0).at(0)), timeout_seconds));
        });
    // The whole config is part of the key: another seed is another preview.
    const nlohmann::json arguments = nlohmann::json::array({nlohmann::json::array({nlohmann::json(config)}),
                                                            nlohmann::json::object()});
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    try {
        const nlohmann::json answer = function(bytes, arguments);
        // The memo hands back an object in key order: the model's order again.
        Json out = Json::object();
        // Declared fields come first, in the model's order, and other members follow. With fields
        // b, a and an answer of a, b, c the result is b, a, c.
        for (const auto& field : zav_api::Spec2WavPreview().fields())
            if (answer.contains(field.name)) out[field.name] = answer.at(field.name);
        for (const auto& [key, value] : answer.items())
            if (!out.contains(key)) out[key] = value;
        return out;
    } catch (const CodedError&) {
        // Rethrown ahead of the general handler, so that codes such as preview_timeout keep their
        // status.
        throw;
    } catch (const std::exception&) {
        throw resource_failed();
    }
#endif
}

Json preview_source(JobStore& store, const std::string& owner, const Json& body) {
    const Json request = zav_api::Spec2WavRequest().validate(body);
    const Json config = zav_api::Spec2WavConfig().validate(request.at("config"));
    const bool audio = config.at("mode") == "audio_draw";
    const std::string role = audio ? "audio" : "image";
    AcousticResourcesPort* port = store.acoustic_files();
    if (port == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    LocalAcousticFiles* files = store.local_files();
    // The server's private file store is not read by this preview.
    if (files == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    const std::string project = request.at("project_id").get<std::string>();
    // The reference is under `image` in both modes; only the role name and the size limit depend
    // on `mode`.
    const Json ref = request.at("image");
    PreviewScope scope(owner + "/" + project + "/" + ref.at("asset_id").get<std::string>());
    // Taken before the source is read, so a second request fails before loading up to 64,000,000
    // bytes. It is held to the end of the function and freed on a throw too.
    const PreviewSlot slot;
    const Json refs = Json{{role, ref}};
    const ResolvedInputs inputs =
        port->batch_transaction([&](db::Transaction& tx) { return port->validate_batch_input(tx, owner, project, refs, tx.now()); });
    if (inputs.size() != 1) throw JobError("input_unavailable", CONFLICT);
    const ResolvedInput& input = inputs.front();
    // The recorded size is checked before anything is read or allocated.
    if (input.size_bytes > (audio ? PAYLOAD_MAX_BYTES : PICTURE_MAX_BYTES)) throw budget();
    std::vector<std::uint8_t> bytes;
    // The next offset is the number of bytes already held, so short blocks are fine. A source of
    // 600,000 bytes takes reads of 262,144, 262,144 and 75,712 when each block is full.
    while (static_cast<std::int64_t>(bytes.size()) < input.size_bytes) {
        const auto want = std::min<std::int64_t>(READ_BLOCK_BYTES, input.size_bytes - static_cast<std::int64_t>(bytes.size()));
        const auto block = files->read_result(owner, input.id, static_cast<std::int64_t>(bytes.size()), want);
        // Without this stop an empty block would repeat the same read forever; the size check
        // below then refuses the short source.
        if (block.empty()) break;
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    if (static_cast<std::int64_t>(bytes.size()) != input.size_bytes || digest(bytes) != ref.at("sha256"))
        throw PreviewError("input_unavailable", CONFLICT);
    const Json answer = render(bytes, config);
    // Rendering runs outside any transaction, so the reference may have changed meanwhile. The
    // result is dropped: a refusal throws and the answer is not returned.
    port->batch_transaction([&](db::Transaction& tx) { port->validate_batch_input(tx, owner, project, refs, tx.now()); });
    // As the route's model: the audio facts of a picture are null.
    try {
        return zav_api::Spec2WavPreview().validate(answer);
    } catch (const std::invalid_argument&) {
        // An answer that does not fit the model is the service's failure, so it becomes a 503,
        // while an exception from validating the request above leaves unchanged.
        throw resource_failed();
    }
}

int spectrogram_audio_preview_main(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);
    spectrogram_audio_child::limit_libraries();
    if (!(argv.size() == 2 && argv[1] == ARGUMENT)) return EXIT_REFUSED;
    try {
        return child_body();
    } catch (const std::system_error&) {
        // With SIGPIPE ignored, writing to a parent that has gone fails as an error instead of
        // killing the process, and that error ends here.
        return EXIT_REFUSED;
    }
}

}  // namespace zav_worker::spectrogram_audio_preview
