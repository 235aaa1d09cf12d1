/*
 * Serves one view of a stored parameter file by letting a child process read it and passing the
 * answer on. The asset is first resolved to a path, name and digest under the store's lock; those
 * copies go into request.json in a fresh folder, the child runs on that folder, and its
 * response.json is unpacked into a result or a PreviewError. The folder's owner object outlives
 * the child and the reading, so the folder goes on success and on failure alike. Converted copies
 * stay beside the request folders, told apart by name, which is what the sweep relies on.
 */
#include "zav_worker/parameter_bundle_preview.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "zav_worker/acoustic_stream_child.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/job_resources.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/parameter_bundle_child.h"
#include "zav_worker/parameter_preview.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker {
namespace {

namespace fs = std::filesystem;

// A request folder's name: a random UUID's 32 hex digits.
constexpr std::size_t REQUEST_NAME_DIGITS = 32;
using Json = nlohmann::ordered_json;

constexpr std::string_view NATIVE_EXIT_PREFIX = "native_exit_";

// The default status suits a bad or absent answer; run_child passes UNAVAILABLE where the runner
// itself reported a failure.
PreviewError read_failed(int status = http_status::UNPROCESSABLE) {
    return PreviewError(std::string(PARAMETER_READ_FAILED), status);
}

// Copies taken while the lock is held, so they stay usable after the record behind them changes.
struct WindowSource {
    fs::path path;
    std::string name;
    std::string sha256;
};

// A published result may be viewed where it lies: the parameter database of
// a succeeded analysis, once the store would hand out its bytes.
bool viewable_result(const Json& record) {
    // A missing or non-string member reads as empty text and so compares unequal. The contains
    // test must come first: operator[] on a const object has no defined result for an absent key.
    const auto text = [&](const char* key) {
        return record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : std::string();
    };
    return text("kind") == OUTPUT_RESULT && text("name").ends_with(RESULT_TABLE_SUFFIX);
}

// The input's file, name and digest, read under the store's lock.
WindowSource stored_input(LocalAcousticFiles& files, const std::string& asset_id) {
    // The lock is taken twice, not held across read_result, whose return value is dropped: it is
    // called for the exceptions it may raise.
    const bool result = files.locked([&](Json&) { return viewable_result(files._asset(asset_id)); });
    // The store's own read decides whether the result is there to be read:
    // its job succeeded and lists it, and its bytes are unchanged.
    if (result) files.read_result(std::string(LOCAL_OWNER), asset_id, 0, 1);
    // The record may have changed since the first look, so kind, name and state are all checked
    // again here; `result` alone does not admit it.
    return files.locked([&](Json&) {
        const Json& record = files._asset(asset_id);
        const auto is = [&](const char* key, std::string_view value) {
            return record.contains(key) && record[key].is_string() && record[key].get<std::string>() == value;
        };
        const bool input = is("kind", "input") && is("role", PARAMETER_BUNDLE_ROLE);
        // Either road also needs state "ready" and a string digest and name. For example, an input
        // with another role fails the first test, and a result that is not ready fails the second.
        if (!(input || (result && viewable_result(record))) || !is("state", "ready") ||
            !record.contains("sha256") || !record["sha256"].is_string() || !record.contains("name") ||
            !record["name"].is_string()) {
            throw PreviewError(std::string(INVALID_PARAMETER_TABLE));
        }
        fs::path path;
        try {
            path = files._path(asset_id);
        } catch (const std::invalid_argument&) {
            throw PreviewError(std::string(INVALID_PARAMETER_TABLE));
        }
        return WindowSource{path, record["name"].get<std::string>(), record["sha256"].get<std::string>()};
    });
}

// Removes a request folder once its answer has been read; a failure to
// remove it is only reported.
class RequestFolder {
public:
    // create_directory makes one level only, so the parent has to exist before this runs.
    explicit RequestFolder(fs::path path) : path_(std::move(path)) { fs::create_directory(path_); }
    // Also runs while an exception from the child or its answer is unwinding; the error_code
    // overload keeps remove_all from throwing a second one, which would end the process.
    ~RequestFolder() {
        std::error_code error;
        fs::remove_all(path_, error);
        if (error) std::fprintf(stderr, "parameter_view_cleanup_failed error=%s\n", error.message().c_str());
    }
    // Two owners would both remove the same folder. Without copy or move, render holds the object
    // through a unique_ptr.
    RequestFolder(const RequestFolder&) = delete;
    RequestFolder& operator=(const RequestFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

#ifdef __linux__
// Returning normally does not mean the child succeeded, only that its folder is worth reading;
// read_response has to follow.
void run_child(const fs::path& folder, double timeout_seconds) {
    try {
        const io::Limits limits(io::LimitOverrides{.output_bytes = PARAMETER_WINDOW_STDOUT_BYTES,
                                                   .process_bytes = PARAMETER_WINDOW_MEMORY_BYTES,
                                                   .timeout_seconds = timeout_seconds});
        native::run_linux_entry(PARAMETER_BUNDLE_LINUX_ENTRY, folder.string(), folder, limits);
    } catch (const io::LimitError& e) {
        if (e.code() == "native_timeout") {
            throw PreviewError(std::string(PARAMETER_READ_TIMEOUT), http_status::UNAVAILABLE);
        }
        throw read_failed(http_status::UNAVAILABLE);
    } catch (const io::FormatError& e) {
        const std::string_view text = e.what();
        if (text == native::BOUNDARY_UNAVAILABLE) {
            throw PreviewError(std::string(PREVIEW_PLATFORM_UNVERIFIED), http_status::UNAVAILABLE);
        }
        // A child that ended badly may still have answered: the file decides.
        if (text.starts_with(NATIVE_EXIT_PREFIX)) return;
        throw read_failed(http_status::UNAVAILABLE);
    } catch (const PreviewError&) {
        // Stands before the general handler so that a PreviewError keeps its own code and status.
        throw;
    } catch (const std::exception&) {
        throw read_failed();
    }
}
#endif

// Unpacks the child's answer. "error" is looked at before "result", so an answer with both counts
// as a failure.
Json read_response(const fs::path& folder) {
    std::optional<std::string> text;
    try {
        text = io::read_state_file(folder / PARAMETER_RESPONSE_FILE, PARAMETER_RESPONSE_MAX_BYTES);
    } catch (const std::exception&) {
        throw read_failed();
    }
    // No text at all means the child left no answer.
    if (!text) throw read_failed();
    const Json answer = read_ordered_json(*text, false);
    if (answer.is_discarded() || !answer.is_object()) throw read_failed();
    if (const auto error = answer.find("error"); error != answer.end()) {
        if (!error->is_string()) throw read_failed();
        // The child's text goes through the code mapping once more, so a text without one of the
        // known beginnings reaches the caller as invalid_parameter_table.
        throw PreviewError(parameter_failure_code(error->get<std::string>()));
    }
    const auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) throw read_failed();
    return *result;
}

}  // namespace

Json render(LocalAcousticFiles& files, const std::string& asset_id, const std::optional<nlohmann::json>& view,
            double timeout_seconds) {
#ifndef __linux__
    (void)files;
    (void)asset_id;
    (void)view;
    (void)timeout_seconds;
    // The Windows job-object and macOS process-group roads are not built for
    // this host family.
    throw PreviewError(std::string(PREVIEW_PLATFORM_UNVERIFIED), http_status::UNAVAILABLE);
#else
    // Kept outside the try below, so the codes and statuses of a refused asset reach the caller
    // unchanged.
    const WindowSource input = stored_input(files, asset_id);
    const fs::path views = files.root() / PARAMETER_VIEWS_FOLDER;
    fs::path cache;
    // Declared outside the try so the folder lives until render returns, after the answer has been
    // copied out of it.
    std::unique_ptr<RequestFolder> folder;
    try {
        // The link checks on the views folder and the cache path come before anything is written
        // under them.
        io::no_links(views);
        fs::create_directory(views);
        // Named by content: two assets with equal bytes share one converted copy.
        cache = views / (input.sha256 + std::string(PARAMETER_CACHE_SUFFIX));
        io::no_links(cache);
        std::string token = random_uuid();
        // A UUID's 36 characters lose their 4 dashes and leave 32, the length
        // sweep_parameter_requests looks for. Another naming scheme here would leave old folders
        // unswept.
        std::erase(token, '-');
        folder = std::make_unique<RequestFolder>(views / token);
        nlohmann::ordered_json request = nlohmann::ordered_json::object();
        request["source"] = input.path.string();
        request["cache"] = cache.string();
        request["name"] = input.name;
        request["sha256"] = input.sha256;
        request["view"] = view ? nlohmann::ordered_json(*view) : nlohmann::ordered_json(nullptr);
        atomic_json(folder->path() / PARAMETER_REQUEST_FILE, request);
    } catch (const std::exception&) {
        throw read_failed();
    }
    run_child(folder->path(), timeout_seconds);
    return read_response(folder->path());
#endif
}

std::size_t sweep_parameter_requests(const fs::path& root) {
    const fs::path views = root / PARAMETER_VIEWS_FOLDER;
    std::error_code error;
    // symlink_status does not follow a link, so a linked folder is no directory here; a missing
    // one also answers 0.
    if (!fs::is_directory(fs::symlink_status(views, error))) return 0;
    std::size_t removed = 0;
    // A failure to open or advance the listing ends the loop, and the count so far is still
    // returned.
    for (fs::directory_iterator it(views, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // A converted copy, 64 hex digits plus ".sqlite", has 71 characters and is kept.
        const bool request_name = name.size() == REQUEST_NAME_DIGITS &&
                                  name.find_first_not_of("0123456789abcdef") == std::string::npos;
        // Separate error codes for the entry keep one bad entry from setting `error` and ending
        // the loop.
        std::error_code kind_error;
        if (!request_name || !fs::is_directory(it->symlink_status(kind_error))) continue;
        std::error_code remove_error;
        fs::remove_all(it->path(), remove_error);
        if (remove_error) {
            std::fprintf(stderr, "parameter_view_cleanup_failed error=%s\n", remove_error.message().c_str());
            continue;
        }
        ++removed;
    }
    if (removed > 0) std::fprintf(stderr, "parameter_view_requests_swept count=%zu\n", removed);
    return removed;
}

}  // namespace zav_worker
