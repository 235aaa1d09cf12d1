#include "zav_api/papers.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "zav_contracts/coded_error.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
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

// ---- the project's paper state ---------------------------------------------------

namespace {

[[noreturn]] void invalid_request() { throw CodedError("invalid_request", http_status::UNPROCESSABLE); }
[[noreturn]] void state_invalid() { throw CodedError("paper_state_invalid", http_status::CONFLICT); }
[[noreturn]] void path_rejected() { throw CodedError("storage_path_rejected", http_status::UNAVAILABLE); }

constexpr std::string_view PREFERENCES = "cache/preferences.json";
constexpr std::string_view LIBRARY_ROOT = "libraryRoot";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error("unreadable file " + path.string());
    return text.str();
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    zav_worker::Sha256 digest;
    std::string block(262'144, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0) digest.update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw std::runtime_error("unreadable file " + path.string());
    return digest.hex();
}

bool ends_with_pdf(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".pdf";
}

// A state path must lie below one of the three roots (not be one).
std::string checked_state_path(const Json& value) {
    std::string path = checked_relative(value);
    const auto slash = path.find('/');
    if (slash == std::string::npos) invalid_request();
    const std::string_view root(path.data(), slash);
    if (std::find(PAPER_STATE_ROOTS.begin(), PAPER_STATE_ROOTS.end(), root) == PAPER_STATE_ROOTS.end()) invalid_request();
    return path;
}

}  // namespace

const std::map<std::string, std::set<std::string>, std::less<>>& paper_fields() {
    static const std::map<std::string, std::set<std::string>, std::less<>> fields{
        {"status", {}},
        {"refresh", {}},
        {"download", {"since"}},
        {"downloadSelected", {"ids"}},
        {"autoReceive", {"enabled"}},
        {"interval", {"hours"}},
        {"createRecommendationFolder", {"name"}},
        {"deleteRecommendationFolder", {"folder"}},
        {"collectRecommendation", {"id", "folder"}},
        {"removeDownload", {"id"}},
        {"library", {}},
        {"chooseLibrary", {"name", "files"}},
        {"importLocal", {"files", "folder"}},
        {"createFolder", {"name"}},
        {"deleteFolder", {"folder"}},
        {"moveLocal", {"id", "folder"}},
        {"removeLocal", {"id"}},
        {"trash", {}},
        {"restoreLocal", {"id"}},
        {"render", {"id", "page", "width", "language"}},
        {"annotations", {"id", "language"}},
        {"saveAnnotation", {"id", "item", "remove", "language", "revision"}},
        {"export", {"id", "language", "annotated"}},
    };
    return fields;
}

void check_paper_request(const std::string& operation, const Json& args) {
    const auto found = paper_fields().find(operation);
    if (found == paper_fields().end() || !args.is_object() || args.size() != found->second.size()) invalid_request();
    for (const auto& item : args.items()) {
        if (!found->second.contains(item.key())) invalid_request();
    }
    // A folder whose name begins with '.' would be hidden from every later
    // listing and left out of the published state: refused on the web.
    if (operation == "createFolder" && args["name"].is_string()) {
        const std::string& name = args["name"].get_ref<const std::string&>();
        if (name.starts_with('.')) invalid_request();
    }
}

std::string checked_relative(const Json& value) {
    if (!value.is_string()) invalid_request();
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > MAX_PAPER_RELATIVE) invalid_request();
    for (const char c : text) {
        if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 32) invalid_request();
    }
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        const std::string_view element(text.data() + start, (slash == std::string::npos ? text.size() : slash) - start);
        if (element.empty() || element.starts_with('.')) invalid_request();
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return text;
}

PaperScratchIndex rebuild_paper_scratch(const fs::path& scratch, const Json& state,
                                        const std::function<StoredPaper(const std::string& asset_id)>& stored) {
    if (!state.is_object() || state.value("schema", "") != PAPER_STATE_SCHEMA || !state.contains("json") ||
        !state["json"].is_object() || !state.contains("files") || !state["files"].is_object() || !state.contains("dirs") ||
        !state["dirs"].is_array())
        state_invalid();
    // Every path first: a refused state leaves the folder as it was.
    std::vector<std::string> dirs;
    for (const Json& dir : state["dirs"]) dirs.push_back(checked_state_path(dir));
    for (const auto& item : state["json"].items()) {
        if (!checked_state_path(item.key()).ends_with(".json")) invalid_request();
    }
    for (const auto& item : state["files"].items()) {
        if (!ends_with_pdf(checked_state_path(item.key())) || !item.value().is_string()) invalid_request();
    }
    for (const std::string_view root : PAPER_STATE_ROOTS) fs::create_directories(scratch / root);
    for (const std::string& dir : dirs) fs::create_directories(scratch / dir);
    for (const auto& item : state["json"].items()) {
        Json content = item.value();
        if (item.key() == PREFERENCES && content.is_object() && content.contains(LIBRARY_ROOT) &&
            content[LIBRARY_ROOT].is_string() && !content[LIBRARY_ROOT].get_ref<const std::string&>().empty()) {
            content[LIBRARY_ROOT] = (scratch / checked_state_path(content[LIBRARY_ROOT])).string();
        }
        const fs::path target = scratch / item.key();
        fs::create_directories(target.parent_path());
        zav_worker::m05_child::atomic_write_json(target, content);
    }
    PaperScratchIndex index;
    for (const auto& item : state["files"].items()) {
        const std::string asset = item.value().get<std::string>();
        const StoredPaper paper = stored(asset);
        const fs::path target = scratch / item.key();
        fs::create_directories(target.parent_path());
        fs::create_hard_link(paper.file, target);
        // The link shares the stored file: nothing in the scratch folder may write into it.
        fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::replace);
        struct stat st{};
        if (::lstat(target.c_str(), &st) != 0) throw std::runtime_error("linked paper vanished");
        index.identities[{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}] =
            LinkedPaper{asset, paper.sha256, static_cast<std::uintmax_t>(st.st_size), mtime_ns(st)};
        index.digests[paper.sha256] = asset;
    }
    return index;
}

Json collect_paper_state(const fs::path& scratch, const PaperScratchIndex& index,
                         const std::function<std::string(const fs::path&)>& publish) {
    Json state{{"schema", PAPER_STATE_SCHEMA}, {"json", Json::object()}, {"files", Json::object()}, {"dirs", Json::array()}};
    // Depth first, element by element in ascending order.
    std::function<void(const fs::path&, const std::string&)> visit = [&](const fs::path& folder, const std::string& relative) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (name.starts_with('.')) continue;
            const fs::path path = folder / name;
            const std::string child = relative + "/" + name;
            struct stat st{};
            if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("entry vanished: " + child);
            if (S_ISDIR(st.st_mode)) {
                state["dirs"].push_back(child);
                visit(path, child);
                continue;
            }
            if (!S_ISREG(st.st_mode)) path_rejected();
            if (name.size() > 5 && name.ends_with(".json")) {
                Json content = zav_worker::read_ordered_json(read_text(path));
                if (child == PREFERENCES && content.is_object() && content.contains(LIBRARY_ROOT) &&
                    content[LIBRARY_ROOT].is_string() && !content[LIBRARY_ROOT].get_ref<const std::string&>().empty()) {
                    const fs::path root(content[LIBRARY_ROOT].get<std::string>());
                    const fs::path inside = root.lexically_relative(scratch);
                    if (inside.empty() || inside.string().starts_with("..")) invalid_request();
                    content[LIBRARY_ROOT] = checked_state_path(inside.generic_string());
                }
                state["json"][child] = std::move(content);
            } else if (ends_with_pdf(name)) {
                const auto linked = index.identities.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
                if (linked != index.identities.end() && linked->second.size == static_cast<std::uintmax_t>(st.st_size) &&
                    linked->second.mtime_ns == mtime_ns(st)) {
                    state["files"][child] = linked->second.asset_id;
                    continue;
                }
                // Not a file as linked (or changed since): known only by its content.
                const auto known = index.digests.find(file_sha256(path));
                state["files"][child] = known != index.digests.end() ? known->second : publish(path);
            }
        }
    };
    for (const std::string_view root : PAPER_STATE_ROOTS) {
        const fs::path folder = scratch / root;
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) path_rejected();
        visit(folder, std::string(root));
    }
    return state;
}

}  // namespace zav_api
