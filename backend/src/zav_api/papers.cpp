#include "zav_api/papers.h"

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "zav_contracts/coded_error.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/m05_child.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/posix.h"

namespace zav_api {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using zav_worker::CodedError;
namespace http_status = zav_worker::http_status;

namespace {

// The file's text when it is a regular file of at most `limit` bytes.
std::optional<std::string> read_limited(const fs::path& path, std::uintmax_t limit) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
    const auto size = fs::file_size(path, error);
    if (error || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    return text.str();
}

}  // namespace

Json run_child(const fs::path& scratch, const std::string& operation, const Json& args, const PaperStop& stop,
               const PaperProgress& progress) {
    const fs::path request = scratch / "request.json";
    zav_worker::m05_child::atomic_write_json(request, Json{{"operation", operation}, {"args", args}});
    std::optional<std::string> last_progress;
    bool stopped = false;
    zav_worker::native::BoundedOptions options;
    // The poll step: the newest complete progress record, then the caller's stop check.
    options.stop = [&] {
        if (const auto text = read_limited(scratch / "progress.json", MAX_PAPER_PROGRESS); text && text != last_progress) {
            try {
                const Json record = Json::parse(*text);
                last_progress = text;
                if (progress && record.is_object()) progress(record);
            } catch (const nlohmann::json::exception&) {
                // a record being replaced is read again at the next poll
            }
        }
        stopped = stop && stop();
        return stopped;
    };
    options.on_started = [&scratch](pid_t pid) {
        zav_worker::m05_child::atomic_write_json(scratch / "child.json", Json{{"pid", pid}});
    };
    // The child talks through files only: a service that dies takes it along.
    options.end_with_caller = true;
    const zav_worker::io::Limits limits({.output_bytes = PAPER_CHILD_OUTPUT,
                                         .process_bytes = PAPER_CHILD_MEMORY,
                                         .timeout_seconds = PAPER_CHILD_SECONDS});
    try {
        zav_worker::native::run_linux_entry(PAPERS_ENTRY, request.string(), scratch, limits, options);
    } catch (const zav_worker::io::Cancelled&) {
        throw CodedError(std::string(PAPER_CANCELLED), http_status::CONFLICT);
    } catch (const zav_worker::io::LimitError& limit) {
        if (limit.code() == "native_timeout")
            throw CodedError(std::string(PAPER_TIMEOUT), http_status::UNAVAILABLE);
        throw;
    }
    if (stopped) throw CodedError(std::string(PAPER_CANCELLED), http_status::CONFLICT);
    const auto response = read_limited(scratch / "response.json", MAX_PAPER_RESPONSE);
    if (!response) throw CodedError(std::string(PAPER_RUNTIME_UNAVAILABLE), http_status::UNAVAILABLE);
    try {
        Json reply = Json::parse(*response);
        if (!reply.is_object()) throw CodedError(std::string(PAPER_RUNTIME_UNAVAILABLE), http_status::UNAVAILABLE);
        return reply;
    } catch (const nlohmann::json::exception&) {
        throw CodedError(std::string(PAPER_RUNTIME_UNAVAILABLE), http_status::UNAVAILABLE);
    }
}

}  // namespace zav_api
