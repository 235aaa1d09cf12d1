#include "zav_api/papers.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zav_api/account_store.h"
#include "zav_api/auth.h"
#include "zav_api/http/message.h"
#include "zav_api/http/router.h"
#include "zav_worker/storage.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/storage_models.h"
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
               const PaperProgress& progress, double seconds) {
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
                                         .timeout_seconds = seconds});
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
    std::string block(static_cast<std::size_t>(PAPER_BLOCK), '\0');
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

// ---- the web paper service -------------------------------------------------------

namespace zav_api {

namespace {

[[noreturn]] void paper_fail(const char* code, int status) { throw CodedError(code, status); }

std::string random_hex() {
    std::string id = zav_worker::random_uuid();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

bool lower_hex(const std::string& text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json empty_state() {
    return Json{{"schema", PAPER_STATE_SCHEMA}, {"json", Json::object()}, {"files", Json::object()}, {"dirs", Json::array()}};
}

std::int64_t text_bytes(const Json& value) { return static_cast<std::int64_t>(value.dump().size()); }

// The sizes of the catalogue's PDFs that a download would bring and the state
// does not hold yet, each distinct digest once.
std::int64_t pending_downloads(const Json& state, const std::string& operation, const Json& args) {
    const Json& json = state["json"];
    if (!json.contains("cache/catalog.json") || !json["cache/catalog.json"].is_object()) return 0;
    const Json& catalog = json["cache/catalog.json"];
    std::set<std::string> wanted;
    if (operation == "downloadSelected" && args["ids"].is_array()) {
        for (const Json& id : args["ids"]) {
            if (id.is_string()) wanted.insert(id.get<std::string>());
        }
    }
    std::map<std::string, std::int64_t> sizes;
    const auto add = [&](const Json& asset) {
        if (!asset.is_object() || !asset.contains("sha256") || !asset["sha256"].is_string() || !asset.contains("size") ||
            !asset["size"].is_number_integer())
            return;
        const std::string digest = asset["sha256"].get<std::string>();
        if (state["files"].contains("cache/files/" + digest + ".pdf")) return;
        sizes[digest] = std::max<std::int64_t>(0, asset["size"].get<std::int64_t>());
    };
    for (const char* list : {"papers", "journalPapers"}) {
        if (!catalog.contains(list) || !catalog[list].is_array()) continue;
        for (const Json& record : catalog[list]) {
            if (!record.is_object()) continue;
            if (operation == "downloadSelected" &&
                (!record.contains("id") || !record["id"].is_string() || !wanted.contains(record["id"].get<std::string>())))
                continue;
            for (const char* kind : {"original", "translation", "analysisPdf"}) {
                if (record.contains(kind)) add(record[kind]);
            }
        }
    }
    if (catalog.contains("notice") && catalog["notice"].is_object() && catalog["notice"].contains("pdf") &&
        (operation == "download" || (catalog["notice"].contains("id") && catalog["notice"]["id"].is_string() &&
                                     wanted.contains(catalog["notice"]["id"].get<std::string>()))))
        add(catalog["notice"]["pdf"]);
    std::int64_t total = 0;
    for (const auto& item : sizes) total += item.second;
    return total;
}

std::int64_t paper_budget(const Json& state, const std::string& operation, const Json& args) {
    std::int64_t budget = text_bytes(state) + text_bytes(args) + 8'192;
    if (operation == "refresh") budget += 54'000'000;
    if (operation == "export") budget += 200'000'000;
    if (operation == "download" || operation == "downloadSelected") budget += pending_downloads(state, operation, args);
    return budget;
}

// Removes the folder unless something inside it is a link.
bool remove_unless_linked(const fs::path& folder) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_symlink(error)) return false;
    }
    if (error) return false;
    fs::remove_all(folder, error);
    return !error;
}

bool process_alive(const Json& pid) {
    if (!pid.is_number_integer() || pid.get<std::int64_t>() <= 0 || pid.get<std::int64_t>() > INT32_MAX) return false;
    return ::kill(static_cast<pid_t>(pid.get<std::int64_t>()), 0) == 0 || errno == EPERM;
}

std::optional<Json> json_file(const fs::path& path) {
    const auto text = read_limited(path, MAX_PAPER_PROGRESS);
    if (!text) return std::nullopt;
    try {
        return Json::parse(*text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string store_instance(const Storage& storage) {
    const auto marker = json_file(storage.root() / MARKER_NAME);
    if (!marker || !marker->is_object()) return {};
    for (const char* key : {"instance", "instance_id"}) {
        if (marker->contains(key) && (*marker)[key].is_string()) return (*marker)[key].get<std::string>();
    }
    return {};
}

}  // namespace

bool paper_read_only(std::string_view operation) {
    return operation == "trash" || operation == "render" || operation == "library" || operation == "annotations";
}

namespace {

// The newest ready state asset of the project, on a connection of a locked scope.
std::optional<db::Row> newest_state(db::PgConnection& conn, const std::string& owner, const std::string& project) {
    return conn
        .execute("SELECT * FROM zav_storage.assets WHERE owner_id = $1 AND project_id = $2 AND name = $3 "
                 "AND state = 'ready' ORDER BY created_at DESC, id DESC LIMIT 1",
                 {*canonical_uuid(owner), project, std::string(PAPER_STATE_NAME)})
        .first();
}

}  // namespace

std::optional<Json> WebPapers::current(const std::string& owner, const std::string& project) {
    auto scope = storage_.locked_scope(owner, std::nullopt, true);
    storage_.project_deadline(scope->conn(), owner, project, std::nullopt);
    const auto row = newest_state(scope->conn(), owner, project);
    if (!row) return std::nullopt;
    // Readable as the store keeps it (unexpired, its file of its size).
    return Storage::public_asset(storage_.readable_asset(scope->conn(), owner, row->get<std::string>("id")));
}

Json WebPapers::read(const std::string& owner, const Json& view) {
    const std::string id = view["id"].get<std::string>();
    const std::int64_t size = view["size_bytes"].get<std::int64_t>();
    if (size > MAX_PAPER_STATE) paper_fail("paper_state_too_large", http_status::PAYLOAD_TOO_LARGE);
    std::string text;
    while (static_cast<std::int64_t>(text.size()) < size) {
        const auto offset = static_cast<std::int64_t>(text.size());
        const std::string block = storage_.read_block(owner, id, offset, std::min<std::int64_t>(PAPER_BLOCK, size - offset));
        if (block.empty()) paper_fail("asset_changed", http_status::CONFLICT);
        text += block;
    }
    if (!view["sha256"].is_string() || zav_worker::sha256_hex(text) != view["sha256"].get<std::string>())
        paper_fail("asset_changed", http_status::CONFLICT);
    try {
        return zav_worker::read_ordered_json(text);
    } catch (const std::exception&) {
        state_invalid();
    }
}

Json WebPapers::publish(const std::string& owner, const std::string& project, const fs::path& file,
                        const std::string& name, const PaperStop& stop) {
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    if (size > MAX_PAPER_PUBLISH) paper_fail("paper_export_too_large", http_status::PAYLOAD_TOO_LARGE);
    const Json upload = UploadInput().validate(
        Json{{"project_id", project}, {"name", name}, {"expected_bytes", size}, {"idempotency_key", random_hex()}});
    Json view = storage_.create(owner, upload);
    const std::string id = view["id"].get<std::string>();
    try {
        std::ifstream in(file, std::ios::binary);
        std::string block(static_cast<std::size_t>(PAPER_BLOCK), '\0');
        std::int64_t offset = 0;
        while (offset < size) {
            if (stop && stop()) throw CodedError(std::string(PAPER_CANCELLED), http_status::CONFLICT);
            in.read(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(PAPER_BLOCK, size - offset)));
            const auto got = static_cast<std::int64_t>(in.gcount());
            if (got <= 0) throw std::runtime_error("file shrank while publishing: " + file.string());
            storage_.append(owner, id, offset, std::string_view(block.data(), static_cast<std::size_t>(got)));
            offset += got;
        }
        return storage_.finalize(owner, id);
    } catch (...) {
        try {
            storage_.delete_asset(owner, id);
        } catch (const std::exception&) {
            // expires with its upload
        }
        throw;
    }
}

Json WebPapers::call(const std::string& owner, const std::string& project, const std::string& operation,
                     const Json& args_in, const std::atomic<bool>& cancel, const PaperProgress& progress,
                     const IdentityCheck& check) {
    check_paper_request(operation, args_in);
    const std::optional<Json> old_view = current(owner, project);
    const Json state = old_view ? read(owner, *old_view) : empty_state();
    if (!state.is_object() || state.value("schema", "") != PAPER_STATE_SCHEMA) state_invalid();
    const bool read_only = paper_read_only(operation);
    if (!read_only && !(operation == "status" && old_view)) {
        if (paper_budget(state, operation, args_in) > MAX_PAPER_BUDGET)
            paper_fail("paper_output_budget", http_status::PAYLOAD_TOO_LARGE);
    }
    {
        auto scope = storage_.locked_scope(owner);
        storage_.disk_headroom(scope->conn(), PAPER_DISK_MARGIN);
    }

    std::vector<std::string> created;
    bool keep = false;
    const fs::path scratch = storage_.root().parent_path() / (std::string(PAPER_SCRATCH_PREFIX) + random_hex());
    const auto discard_created = [&] {
        for (const std::string& id : created) {
            try {
                storage_.delete_asset(owner, id);
            } catch (const std::exception&) {
                // left to the store's expiry
            }
        }
        std::error_code error;
        fs::remove_all(scratch, error);
    };
    try {
        fs::create_directory(scratch);
        fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::replace);
        zav_worker::m05_child::atomic_write_json(
            scratch / "owner.json",
            Json{{"schema", PAPER_SCRATCH_SCHEMA}, {"instance", store_instance(storage_)}, {"pid", ::getpid()}});
        // A PDF of this project, as the store holds it now.
        const auto project_asset = [&](const std::string& asset, bool import) {
            auto scope = storage_.locked_scope(owner, asset, true);
            const db::Row row = storage_.readable_asset(scope->conn(), owner, asset);
            if (row.get<std::string>("project_id") != project) {
                if (import) paper_fail("paper_input_invalid", http_status::UNPROCESSABLE);
                paper_fail("project_not_found", http_status::NOT_FOUND);
            }
            return row;
        };
        PaperScratchIndex index = rebuild_paper_scratch(scratch, state, [&](const std::string& asset) {
            const db::Row row = project_asset(asset, false);
            return StoredPaper{storage_.asset_path(asset), row.get<std::optional<std::string>>("sha256").value_or("")};
        });

        Json args = args_in;
        if (operation == "chooseLibrary" || operation == "importLocal") {
            const Json& files = args_in["files"];
            if (!files.is_array() || files.size() > MAX_PAPER_IMPORTS) invalid_request();
            fs::create_directory(scratch / "imports");
            std::set<std::string> seen;
            Json items = Json::array();
            Json names = Json::array();
            for (const Json& item : files) {
                if (!item.is_object() || item.size() != 2 || !item.contains("relative") || !item.contains("asset_id") ||
                    !item["asset_id"].is_string())
                    invalid_request();
                const std::string relative = checked_relative(item["relative"]);
                const auto asset = canonical_uuid(item["asset_id"].get<std::string>());
                if (!asset) paper_fail("paper_input_invalid", http_status::UNPROCESSABLE);
                const db::Row row = project_asset(*asset, true);
                if (!ends_with_pdf(row.get<std::string>("name")) || row.get<std::int64_t>("size_bytes") > MAX_PAPER_IMPORT)
                    paper_fail("paper_input_invalid", http_status::UNPROCESSABLE);
                if (!seen.insert(relative).second) paper_fail("paper_duplicate_name", http_status::CONFLICT);
                const std::string leaf = fs::path(relative).filename().string();
                const std::string name = random_hex() + ".pdf/" + leaf;
                const fs::path target = scratch / "imports" / name;
                fs::create_directory(target.parent_path());
                fs::create_hard_link(storage_.asset_path(*asset), target);
                fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                                fs::perm_options::replace);
                struct stat st{};
                if (::lstat(target.c_str(), &st) != 0) throw std::runtime_error("linked import vanished");
                const std::string digest = row.get<std::optional<std::string>>("sha256").value_or("");
                index.identities[{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}] =
                    LinkedPaper{*asset, digest, static_cast<std::uintmax_t>(st.st_size), mtime_ns(st)};
                index.digests[digest] = *asset;
                items.push_back(Json{{"relative", relative}, {"name", name}});
                names.push_back(name);
            }
            if (operation == "chooseLibrary") {
                const std::string library = checked_relative(args_in["name"]);
                if (library.find('/') != std::string::npos) invalid_request();
                args = Json{{"library", library}, {"files", items}};
            } else {
                args = Json{{"folder", args_in["folder"]}, {"names", names}};
            }
        }
        if (operation == "restoreLocal" && (!args_in["id"].is_string() || !lower_hex(args_in["id"].get<std::string>(), 32)))
            invalid_request();

        const auto stopped = [&] {
            if (cancel.load() && !keep) return true;
            if (check) check();
            return false;
        };
        Json reply;
        try {
            reply = run_child(scratch, operation, args, stopped, progress, child_seconds_);
        } catch (const CodedError& error) {
            const bool downloading = operation == "refresh" || operation == "download" || operation == "downloadSelected";
            if (error.code() != PAPER_CANCELLED || !downloading || !cancel.load()) throw;
            // The PDFs that arrived whole are kept: the state is collected by a status run.
            keep = true;
            if (check) check();
            reply = run_child(scratch, "status", Json::object(), stopped, progress, child_seconds_);
        }
        if (stopped()) throw CodedError(std::string(PAPER_CANCELLED), http_status::CONFLICT);
        if (reply.value("ok", false) != true) {
            discard_created();
            return reply;
        }
        if (operation == "export") {
            const std::string name = args_in["id"].get<std::string>() + "-" + args_in["language"].get<std::string>() +
                                     (args_in["annotated"] == true ? "-含批注" : "") + ".pdf";
            const Json view = publish(owner, project, scratch / "export.pdf", name, stopped);
            if (check) check();
            std::error_code error;
            fs::remove_all(scratch, error);
            return Json{{"ok", true},
                        {"value", {{"cancelled", false}, {"name", view["name"]}, {"asset_id", view["id"]}}}};
        }
        if (!read_only) {
            const Json next = collect_paper_state(scratch, index, [&](const fs::path& path) {
                const Json view = publish(owner, project, path, path.filename().string(), stopped);
                created.push_back(view["id"].get<std::string>());
                return view["id"].get<std::string>();
            });
            if (next != state) commit(owner, project, scratch, old_view, state, next, cancel, keep, created);
        }
        if (reply.contains("value") && reply["value"].is_object() && reply["value"].contains("root") &&
            reply["value"]["root"].is_string()) {
            Json& listing = reply["value"];
            const fs::path root(listing["root"].get<std::string>());
            if (listing.contains("documents") && listing["documents"].is_array()) {
                for (Json& document : listing["documents"]) {
                    if (!document.is_object() || !document.contains("relative") || !document["relative"].is_string())
                        continue;
                    struct stat st{};
                    const fs::path file = root / document["relative"].get<std::string>();
                    if (::lstat(file.c_str(), &st) != 0) continue;
                    const auto linked =
                        index.identities.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
                    if (linked != index.identities.end()) document["contentVersion"] = "sha256:" + linked->second.sha256;
                }
            }
            listing["root"] = listing["root"].get<std::string>().empty() ? std::string() : root.filename().string();
        }
        if (check) check();
        std::error_code error;
        fs::remove_all(scratch, error);
        return reply;
    } catch (...) {
        discard_created();
        throw;
    }
}

void WebPapers::commit(const std::string& owner, const std::string& project, const fs::path& scratch,
                       const std::optional<Json>& old_view, const Json& old_state, const Json& next,
                       const std::atomic<bool>& cancel, bool keep, std::vector<std::string>& created) {
    zav_worker::m05_child::atomic_write_json(scratch / "state.json", next);
    const Json draft = publish(owner, project, scratch / "state.json", std::string(PAPER_STATE_DRAFT_NAME), {});
    const std::string draft_id = draft["id"].get<std::string>();
    created.push_back(draft_id);
    {
        auto scope = storage_.locked_scope(owner);
        db::PgConnection& conn = scope->conn();
        // A workspace that ended while the child ran takes its project's
        // files with it: nothing is committed into it.
        storage_.project_deadline(conn, owner, project, std::nullopt);
        const auto newest = newest_state(conn, owner, project);
        const std::optional<std::string> now_current =
            newest ? std::optional<std::string>(newest->get<std::string>("id")) : std::nullopt;
        const std::optional<std::string> read_current =
            old_view ? std::optional<std::string>((*old_view)["id"].get<std::string>()) : std::nullopt;
        if (now_current != read_current) paper_fail("paper_state_conflict", http_status::CONFLICT);
        if (cancel.load() && !keep) throw CodedError(std::string(PAPER_CANCELLED), http_status::CONFLICT);
        conn.execute("UPDATE zav_storage.assets SET name = $1 WHERE id = $2",
                     {std::string(PAPER_STATE_NAME), draft_id});
    }
    created.clear();
    // What only the old state named goes with it.
    std::set<std::string> kept;
    for (const auto& item : next["files"].items()) kept.insert(item.value().get<std::string>());
    std::vector<std::string> retired;
    if (old_view) retired.push_back((*old_view)["id"].get<std::string>());
    for (const auto& item : old_state["files"].items()) {
        if (item.value().is_string() && !kept.contains(item.value().get<std::string>()))
            retired.push_back(item.value().get<std::string>());
    }
    for (const std::string& id : retired) {
        try {
            storage_.delete_asset(owner, id);
        } catch (const std::exception&) {
            // an asset already gone or expired
        }
    }
}

void WebPapers::cleanup() {
    if (!storage_.ready()) return;
    const std::string instance = store_instance(storage_);
    if (instance.empty()) return;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(storage_.root().parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(PAPER_SCRATCH_PREFIX) || entry.is_symlink(error) || !entry.is_directory(error)) continue;
        const auto owner = json_file(entry.path() / "owner.json");
        if (!owner || !owner->is_object() || owner->value("schema", "") != PAPER_SCRATCH_SCHEMA ||
            owner->value("instance", "") != instance)
            continue;
        if (process_alive(owner->value("pid", Json()))) continue;
        if (const auto child = json_file(entry.path() / "child.json");
            child && child->is_object() && process_alive(child->value("pid", Json())))
            continue;
        remove_unless_linked(entry.path());
    }
}

// ---- the route -------------------------------------------------------------------

namespace {

using http::HttpError;
using http::Request;
using http::Response;
using beast::http::verb;

constexpr auto PAPER_STREAM_STEP = std::chrono::milliseconds(100);
constexpr auto PAPER_CLEANUP_EVERY = std::chrono::seconds(30);
constexpr std::size_t MAX_OPERATION_CHARS = 40;

// One request's shared record: written by the worker, read by the stream.
struct PaperRun {
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::mutex mutex;
    Json progress = Json::object();
    Json final;
};

// Held by the stream alone: when the stream goes (the answer ended or the
// client went away), the request is cancelled.
struct CancelOnEnd {
    explicit CancelOnEnd(std::shared_ptr<PaperRun> watched) : run(std::move(watched)) {}
    CancelOnEnd(const CancelOnEnd&) = delete;
    CancelOnEnd& operator=(const CancelOnEnd&) = delete;
    ~CancelOnEnd() { run->cancel.store(true); }
    std::shared_ptr<PaperRun> run;
};

class PaperRoutes {
public:
    PaperRoutes(const AccountContext& accounts, Storage* storage) : accounts_(accounts), storage_(storage) {
        if (storage_ != nullptr) {
            papers_ = std::make_unique<WebPapers>(*storage_);
            cleaner_ = std::thread([this] { clean_loop(); });
        }
    }
    ~PaperRoutes() {
        std::list<Worker> workers;
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            for (Pending& waiting : queue_) settle(waiting.run, PAPER_CANCELLED);
            queue_.clear();
            for (const auto& run : running_) run->cancel.store(true);
        }
        wake_.notify_all();
        if (cleaner_.joinable()) cleaner_.join();
        // No worker starts once ending_ is set; each ends its child at the cancel.
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (Worker& worker : workers) worker.thread.join();
    }

    asio::awaitable<Response> request(Request& request) {
        if (storage_ == nullptr) throw HttpError(503, "paper_service_unavailable");
        accounts_.available();
        const SessionRecord who = co_await accounts_.mutation(request);
        const auto project = canonical_uuid(std::string(request.param("project_id")));
        if (!project) throw HttpError(422, "invalid_request");
        accounts_.project(who, *project);
        AccountStore* store = accounts_.store();
        const std::string project_id = *project;
        const bool owned = co_await request.blocking([&] { return store->get_project(who.id, project_id).has_value(); });
        if (!owned) throw HttpError(404, "project_not_found");
        const Json body = request.json_body();
        if (!body.is_object() || !body.contains("operation") || !body["operation"].is_string() ||
            body["operation"].get_ref<const std::string&>().size() > MAX_OPERATION_CHARS)
            throw HttpError(422, "invalid_request");
        for (const auto& item : body.items()) {
            if (item.key() != "operation" && item.key() != "args") throw HttpError(422, "invalid_request");
        }
        const std::string operation = body["operation"].get<std::string>();
        const Json args = body.contains("args") ? Json(body["args"]) : Json::object();
        try {
            check_paper_request(operation, args);
        } catch (const CodedError& error) {
            throw HttpError(error.status(), error.code());
        }
        auto run = std::make_shared<PaperRun>();
        const std::string cookie = request_cookie(request, accounts_.settings()->cookie()).value_or("");
        const std::string owner = who.id;
        const AccountContext* accounts = &accounts_;
        WebPapers::IdentityCheck check = [accounts, cookie, owner] {
            const auto record = accounts->lookup(cookie);
            if (!record) throw CodedError("authentication_required", 401);
            if (record->id != owner) throw CodedError("account_changed", http_status::CONFLICT);
        };
        auto work = [this, run, owner, project = *project, operation, args, check] {
            Json final;
            try {
                final = papers_->call(
                    owner, project, operation, args, run->cancel,
                    [run](const Json& record) {
                        std::lock_guard lock(run->mutex);
                        run->progress.update(record);
                    },
                    check);
            } catch (const CodedError& error) {
                final = Json{{"ok", false}, {"error", error.code()}};
            } catch (const HttpError& error) {
                final = Json{{"ok", false}, {"error", error.code()}};
            } catch (const std::exception& error) {
                std::fprintf(stderr, "Paper request failed: %s\n", error.what());
                final = Json{{"ok", false}, {"error", std::string(PAPER_GENERIC_FAILURE)}};
            }
            {
                std::lock_guard lock(run->mutex);
                run->final = std::move(final);
            }
            run->done.store(true);
        };
        {
            std::lock_guard lock(mutex_);
            forget_cancelled();
            const auto mine = in_flight_.find(owner);
            if (ending_ || total_ >= PAPER_QUEUE || (mine != in_flight_.end() && mine->second >= PAPER_PER_ACCOUNT))
                throw HttpError(429, "paper_service_busy", {{"Retry-After", "2"}});
            ++in_flight_[owner];
            ++total_;
            queue_.push_back(Pending{run, owner, std::move(work)});
            dispatch();
        }

        Response reply;
        reply.status = 200;
        reply.content_type = "application/x-ndjson";
        reply.set_header("Cache-Control", "no-store");
        reply.set_header("X-Accel-Buffering", "no");
        reply.open_ended = true;
        struct Stream {
            std::shared_ptr<CancelOnEnd> guard;
            Json sent = Json::object();
            bool ended = false;
        };
        auto stream = std::make_shared<Stream>(Stream{std::make_shared<CancelOnEnd>(run)});
        reply.stream = [stream]() -> asio::awaitable<std::optional<std::string>> {
            if (stream->ended) co_return std::nullopt;
            asio::steady_timer wait(co_await asio::this_coro::executor, PAPER_STREAM_STEP);
            co_await wait.async_wait(asio::use_awaitable);
            PaperRun& run = *stream->guard->run;
            std::lock_guard lock(run.mutex);
            if (run.done.load()) {
                stream->ended = true;
                co_return run.final.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
            }
            if (run.progress.empty() || run.progress == stream->sent) co_return std::string();
            stream->sent = run.progress;
            co_return Json{{"progress", run.progress}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        };
        co_return reply;
    }

private:
    struct Pending {
        std::shared_ptr<PaperRun> run;
        std::string owner;
        std::function<void()> work;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    // The final answer of a request that never ran.
    static void settle(const std::shared_ptr<PaperRun>& run, std::string_view code) {
        {
            std::lock_guard lock(run->mutex);
            run->final = Json{{"ok", false}, {"error", std::string(code)}};
        }
        run->done.store(true);
    }

    // Under mutex_: one request of `owner` has left the service.
    void left(const std::string& owner) {
        --total_;
        const auto mine = in_flight_.find(owner);
        if (mine != in_flight_.end() && --mine->second == 0) in_flight_.erase(mine);
    }

    // Under mutex_: waiting requests whose client went away are dropped.
    void forget_cancelled() {
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (!it->run->cancel.load()) {
                ++it;
                continue;
            }
            settle(it->run, PAPER_CANCELLED);
            left(it->owner);
            it = queue_.erase(it);
        }
    }

    // Under mutex_: joins the workers that have ended and starts the
    // longest-waiting requests of accounts with nothing running, up to
    // PAPER_PARALLEL at once.
    void dispatch() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->ended->load() && it->thread.get_id() != std::this_thread::get_id()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        forget_cancelled();
        while (!ending_ && running_.size() < PAPER_PARALLEL) {
            const auto next = std::find_if(queue_.begin(), queue_.end(),
                                           [this](const Pending& p) { return !running_owners_.contains(p.owner); });
            if (next == queue_.end()) break;
            Pending start = std::move(*next);
            queue_.erase(next);
            running_.insert(start.run);
            running_owners_.insert(start.owner);
            auto ended = std::make_shared<std::atomic<bool>>(false);
            workers_.push_back(Worker{std::thread([this, start = std::move(start), ended] {
                                          start.work();
                                          {
                                              std::lock_guard lock(mutex_);
                                              running_.erase(start.run);
                                              running_owners_.erase(start.owner);
                                              left(start.owner);
                                              dispatch();
                                          }
                                          ended->store(true);
                                      }),
                                      ended});
        }
    }

    void clean_loop() {
        std::unique_lock lock(mutex_);
        while (!ending_) {
            lock.unlock();
            try {
                papers_->cleanup();
            } catch (const std::exception&) {
                // tried again at the next run
            }
            lock.lock();
            wake_.wait_for(lock, PAPER_CLEANUP_EVERY, [this] { return ending_; });
        }
    }

    const AccountContext& accounts_;
    Storage* storage_;
    std::unique_ptr<WebPapers> papers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    std::set<std::shared_ptr<PaperRun>> running_;
    std::set<std::string> running_owners_;
    std::map<std::string, std::size_t> in_flight_;  // owner -> running and waiting
    std::size_t total_ = 0;
    std::list<Worker> workers_;
    bool ending_ = false;
    std::thread cleaner_;
};

}  // namespace

void create_papers_router(http::Router& router, const AccountContext& accounts, Storage* storage) {
    auto routes = std::make_shared<PaperRoutes>(accounts, storage);
    router.add(
        verb::post, "/api/v1/papers/{project_id}/request",
        [routes](Request& request) -> asio::awaitable<Response> { co_return co_await routes->request(request); },
        {.operation_id = "paper_request"});
}

}  // namespace zav_api
