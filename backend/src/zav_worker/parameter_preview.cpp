/*
 * Turns the bytes of a legacy parameter file into a table, with the parsing done in a child
 * process; both ends of that exchange are here. The parent sends one JSON header line with size
 * and name, then the raw bytes; the child answers with its process id on a line, then one JSON
 * object. On the parent's side render checks the size, asks the memo, and on a miss runs the child
 * and validates what it wrote. The child reports a file it cannot read as an error object, not as
 * a failed exit, so the two cases reach the caller under different codes.
 */
#include "zav_worker/parameter_preview.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <system_error>

#include "zav_contracts/display_models.h"
#include "zav_worker/child_request.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/io/legacy_parameters.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/bounded_child.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/preview_cache.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker {
namespace {

using Json = nlohmann::ordered_json;

// The members of a table in the order the child writes them.
constexpr const char* TABLE_KEYS[] = {"schema_version", "sha256", "columns", "kinds", "rows"};

// The same answer whatever went wrong, so the cause of a failed read does not leave the child.
Json error_answer() { return Json{{"error", INVALID_PARAMETER_TABLE}}; }

PreviewError read_failed(int status = http_status::UNPROCESSABLE) {
    return PreviewError(std::string(PARAMETER_READ_FAILED), status);
}

int child_body() {
    // Sent before any input is read, because parse_parameter_output refuses output that does not
    // start with this line. It stands outside the try: a failed write here cannot be answered and
    // goes up to parameter_preview_main.
    native::write_all(STDOUT_FILENO, std::to_string(::getpid()) + "\n");
    ChildRequest request(STDIN_FILENO);
    Json answer;
    try {
        const HeaderLine line = request.line(PARAMETER_HEADER_MAX_BYTES);
        const Json header = parse_header(line.text);
        // A size of 0 or above the preview limit is refused before the payload is read.
        const auto size = static_cast<std::size_t>(
            header_whole(header, "size", 1, static_cast<std::int64_t>(PARAMETER_PREVIEW_MAX_BYTES)));
        if (!header.contains("name") || !header.at("name").is_string()) throw std::invalid_argument("name");
        const std::string name = header.at("name").get<std::string>();
        // The length comes from the header since the payload may hold any byte, line feeds
        // included.
        const std::string bytes = request.exact(size);
        answer = parameter_answer(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), name);
    } catch (const std::bad_alloc&) {
        answer = error_answer();
    } catch (const std::exception&) {
        answer = error_answer();
    }
    std::string text;
    try {
        text = write_json(answer, COMPACT_JSON);
    } catch (const JsonWriteError&) {
        // A table that cannot be written as JSON still gets an answer: the fixed error object
        // takes its place.
        text = write_json(error_answer(), COMPACT_JSON);
    }
    // An oversized table is refused by exit code with only the id line written. The limit equals
    // the one the parent applies to the text after that line.
    if (text.size() > PARAMETER_PREVIEW_MAX_BYTES) return PARAMETER_CHILD_EXIT_REFUSED;
    native::write_all(STDOUT_FILENO, text);
    return PARAMETER_CHILD_EXIT_OK;
}

#ifdef __linux__
// One child per call, no memo.
Json render_in_child(std::string_view bytes, std::string_view name, double timeout_seconds) {
    // The name comes from the caller and may be long, so the finished header line, its line feed
    // included, is measured before a child is started.
    const std::string header = parameter_header(bytes.size(), name);
    if (header.size() > PARAMETER_HEADER_MAX_BYTES) {
        throw PreviewError(std::string(PARAMETER_INPUT_BUDGET), http_status::PAYLOAD_TOO_LARGE);
    }
    std::string input;
    input.reserve(header.size() + bytes.size());
    input.append(header);
    input.append(bytes);
    std::string output;
    try {
        // Each stream's bound is the payload limit plus room for its leading line, so a payload of
        // exactly the limit still fits.
        const io::Limits limits(io::LimitOverrides{
            .input_bytes = static_cast<std::int64_t>(PARAMETER_PREVIEW_MAX_BYTES + PARAMETER_HEADER_MAX_BYTES),
            .output_bytes = static_cast<std::int64_t>(PARAMETER_PREVIEW_MAX_BYTES + PARAMETER_PID_LINE_BYTES),
            .process_bytes = PARAMETER_CHILD_MEMORY_BYTES,
            .timeout_seconds = timeout_seconds});
        output = native::run_profile_entry(PARAMETER_PREVIEW_LINUX_ENTRY, PARAMETER_PREVIEW_ARGUMENT, input, limits);
    } catch (const io::LimitError& e) {
        if (e.code() == "native_timeout") {
            throw PreviewError(std::string(PARAMETER_READ_TIMEOUT), http_status::UNAVAILABLE);
        }
        throw read_failed(http_status::UNAVAILABLE);
    } catch (const io::FormatError& e) {
        if (std::string_view(e.what()) == native::BOUNDARY_UNAVAILABLE) {
            throw PreviewError(std::string(PREVIEW_PLATFORM_UNVERIFIED), http_status::UNAVAILABLE);
        }
        // Unlike the bundle view, a child that ended badly is not asked for its answer: the other
        // runner failures all end here.
        throw read_failed(http_status::UNAVAILABLE);
    } catch (const std::exception&) {
        throw read_failed();
    }
    // Outside the try, so the parser's own codes are not rewritten by the handlers above.
    return parse_parameter_output(output);
}
#endif

// The memo hands back an unordered object: the table's order again.
Json in_table_order(const nlohmann::json& value) {
    // A plain nlohmann::json sorts its keys, giving columns, kinds, rows, schema_version, sha256;
    // copying by TABLE_KEYS puts schema_version first again and drops members not listed there.
    Json out = Json::object();
    for (const char* key : TABLE_KEYS) {
        if (value.contains(key)) out[key] = value.at(key);
    }
    return out;
}

}  // namespace

// JSON escapes a line feed inside the name, so a name cannot end the header line early.
std::string parameter_header(std::size_t size, std::string_view name) {
    Json h = Json::object();
    h["size"] = size;
    h["name"] = name;
    return write_json(h, COMPACT_JSON) + "\n";
}

// Failures come back as the error object, not as exceptions. The digest is that of the input
// bytes, not of the table made from them.
Json parameter_answer(std::span<const std::uint8_t> bytes, std::string_view name) {
    try {
        const io::ExportTable table = io::read_legacy_parameters(bytes, name);
        const nlohmann::json body = io::table_to_json(table);
        Json out = Json::object();
        out["schema_version"] = zav_api::PARAMETER_TABLE_SCHEMA;
        out["sha256"] = sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        out["columns"] = body.at("columns");
        out["kinds"] = body.at("kinds");
        out["rows"] = body.at("rows");
        return out;
    } catch (const std::exception&) {
        return error_answer();
    }
}

// Splits and checks the child's output. For "4711\n{...}" the line feed is at 4, the four
// characters before it must be digits, and the JSON starts at 5.
Json parse_parameter_output(std::string_view output) {
    const auto lf = output.find('\n');
    if (lf == std::string_view::npos || lf == 0 || lf > PARAMETER_PID_MAX_DIGITS) throw read_failed();
    for (std::size_t i = 0; i < lf; ++i) {
        if (output[i] < '0' || output[i] > '9') throw read_failed();
    }
    const std::string_view rest = output.substr(lf + 1);
    if (rest.size() > PARAMETER_PREVIEW_MAX_BYTES) throw read_failed();
    Json answer;
    try {
        // An empty rest, as when the child wrote only its id line, fails to parse and ends as a
        // failed read.
        answer = Json::parse(rest);
    } catch (const nlohmann::json::exception&) {
        throw read_failed();
    }
    // Tested before validation, since an error object is no table; its text is not looked at, and
    // one fixed code is raised.
    if (answer.is_object() && answer.contains("error")) {
        throw PreviewError(std::string(INVALID_PARAMETER_TABLE), http_status::UNPROCESSABLE);
    }
    try {
        return zav_api::ParameterTable().validate(answer);
    } catch (const std::invalid_argument&) {
        throw read_failed();
    }
}

Json render(std::span<const std::uint8_t> bytes, std::string_view name, double timeout_seconds) {
    // Empty input gets the same budget code as oversized input, on every platform, before the memo
    // or a child is involved.
    if (bytes.empty() || bytes.size() > PARAMETER_PREVIEW_MAX_BYTES) {
        throw PreviewError(std::string(PARAMETER_INPUT_BUDGET), http_status::PAYLOAD_TOO_LARGE);
    }
#ifndef __linux__
    // The macOS preview runner and the Windows job-object road are not built
    // for this host family.
    (void)name;
    (void)timeout_seconds;
    throw PreviewError(std::string(PREVIEW_PLATFORM_UNVERIFIED), http_status::UNAVAILABLE);
#else
    // The timeout is captured here and is not part of the memo's arguments, so a remembered table
    // can answer a call that asks for another timeout.
    const PreviewFunction table = memoized_preview(
        std::string(PARAMETER_PREVIEW_KIND), [timeout_seconds](std::string_view payload, const nlohmann::json& arguments) {
            // The arguments have the shape [[name], {}], hence at(0).at(0) for the name.
            // Converting to the unordered type loses the member order, which in_table_order
            // restores.
            return nlohmann::json(
                render_in_child(payload, arguments.at(0).at(0).get<std::string>(), timeout_seconds));
        });
    // The key holds the owner scope, the bytes' digest and the name only.
    const nlohmann::json arguments = nlohmann::json::array({nlohmann::json::array({name}), nlohmann::json::object()});
    const std::string_view payload(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
        return in_table_order(table(payload, arguments));
    } catch (const PreviewError&) {
        throw;
    } catch (const std::exception&) {
        // The memo's key needs the runtime profile; one that does not load fails the read.
        throw read_failed(http_status::UNAVAILABLE);
    }
#endif
}

int parameter_preview_main(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Runs with no argument or with exactly the one known argument; anything else is refused
    // before a byte is written.
    if (!(argv.size() == 1 || (argv.size() == 2 && argv[1] == PARAMETER_PREVIEW_ARGUMENT))) {
        return PARAMETER_CHILD_EXIT_REFUSED;
    }
    try {
        // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of killing
        // the process, so the handler below can turn it into an exit code.
        return child_body();
    } catch (const std::system_error&) {
        // The parent went away mid-answer.
        return PARAMETER_CHILD_EXIT_REFUSED;
    }
}

}  // namespace zav_worker
