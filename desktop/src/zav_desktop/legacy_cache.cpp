/*
 * Finds caches left outside the places now in use, reports their size and whether they can be
 * cleaned, and opens or removes a chosen one. discover is the common source: inspect_candidates
 * turns its finds into rows with ids, while open_candidate and clean_candidate search again and
 * accept only an id that is still found, so callers hand in no path. Leases show whether a cache
 * is in use. With a CacheContext the work runs on that context's folders, otherwise on the real
 * ones.
 */
#include "zav_desktop/legacy_cache.h"
#include "zav_desktop/update_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/startup_cache.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

struct Candidate {
    std::string id;
    std::string kind;
    fs::path path;
    // The folder whose leases tell whether this candidate is in use. For a runtime cache it is the
    // candidate itself, for the other kinds a start-up cache elsewhere.
    fs::path lease_root;
};

struct Locations {
    fs::path data_root;
    fs::path workbench;
    fs::path startup;
    fs::path updates;
    fs::path browser;
    std::vector<fs::path> previous;
};

Locations locations(const std::optional<CacheContext>& context) {
    if (context) {
        return {context->data_root,
                context->workbench_root,
                context->current_root / "startup-cache",
                context->current_root / "updates",
                context->current_root / "browser-cache",
                context->previous_roots};
    }
    return {location_data_root(), workbench_storage(), startup_directory(), update_directory(), browser_directory(),
            previous_directories()};
}

// A link to a folder does not count, as its own status is looked at. Errors give false instead of
// an exception.
bool plain_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

// Depends only on kind and path, so a later search finds the same id again without any stored
// table. The path must be normalised first, or two spellings of one folder would get two ids.
std::string candidate_id(const std::string& kind, const fs::path& path) {
    return zav_worker::sha256_hex(kind + "|" + path.string()).substr(0, 32);
}

// is_empty may throw on a folder that cannot be read; discover relies on this and then keeps the
// candidate.
bool non_empty_folder(const fs::path& path) { return plain_folder(path) && !fs::is_empty(path); }

std::vector<Candidate> discover(const std::optional<CacheContext>& context) {
    const Locations where = locations(context);
    std::vector<Candidate> found;
    auto add = [&](const std::string& kind, const fs::path& path, const fs::path& lease_root) {
        const fs::path normal = path.lexically_normal();
        // With a context, each find has to pass the check against its owned root before it is
        // listed.
        if (context) context->checked(normal);
        const std::string id = candidate_id(kind, normal);
        // The same folder can turn up through two sources, for instance when a former root is also
        // the data root. The first find wins, with its lease root.
        for (const auto& existing : found) {
            if (existing.id == id) return;
        }
        found.push_back({id, kind, normal, lease_root});
    };
    struct Source {
        fs::path folder;
        bool previous;
    };
    std::vector<Source> sources = {{where.data_root, false}};
    for (const auto& folder : where.previous) {
        // A former root is searched only if it is a real folder and carries the cache marker, so
        // an unrelated folder now at that path is left alone.
        if (plain_folder(folder) && fs::exists(fs::symlink_status(folder / CACHE_DIRECTORY_MARKER))) {
            sources.push_back({folder, true});
        }
    }
    for (const auto& source : sources) {
        const fs::path runtime = source.folder / "startup-cache";
        // The start-up cache in use is no leftover. If it lies in the data root itself, both paths
        // are equal after normalising and nothing is added.
        if (runtime.lexically_normal() != where.startup.lexically_normal() && fs::exists(fs::symlink_status(runtime))) {
            add("runtime", runtime, runtime);
        }
        const fs::path updates = source.folder / "updates";
        if (updates.lexically_normal() != where.updates.lexically_normal() && fs::exists(fs::symlink_status(updates))) {
            // An update folder is listed only if one of three subfolders holds something; empty
            // remains are not worth showing. A subfolder that cannot be read counts as filled.
            bool keep = false;
            try {
                keep = non_empty_folder(updates / "downloads") || non_empty_folder(updates / "helpers") ||
                       non_empty_folder(updates / "apply");
            } catch (const std::exception&) {
                keep = true;
            }
            // Update files have no leases of their own; those of the start-up cache beside them
            // decide.
            if (keep) add("updates", updates, source.folder / "startup-cache");
        }
        // The two kinds of source keep the browser cache in different places: a former root in its
        // own "browser-cache", the data root's counterpart in the workbench as "http-cache".
        const fs::path browser = source.previous ? source.folder / "browser-cache" : where.workbench / "http-cache";
        if (browser.lexically_normal() != where.browser.lexically_normal() && fs::exists(fs::symlink_status(browser))) {
            add("browser", browser, browser.parent_path() / "startup-cache");
        }
    }
    // Graphics folders are listed whenever they exist, without comparison to a current place,
    // because they belong to the shared profile.
    for (std::string_view name : GRAPHICS_CACHE_NAMES) {
        const fs::path folder = where.workbench / name;
        if (fs::exists(fs::symlink_status(folder))) add("graphics", folder, where.data_root / "startup-cache");
    }
    return found;
}

std::string label_of(const std::string& kind) {
    if (kind == "runtime") return "旧运行缓存";
    if (kind == "updates") return "旧更新下载缓存";
    if (kind == "browser") return "旧浏览器缓存";
    return "浏览器图形缓存";
}

bool plain_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 128) return false;
    }
    return true;
}

}  // namespace

fs::path CacheContext::checked(const fs::path& path) const { return plain(path, owned_root); }

// Checks the folder from the file system root downwards before anything is created. Only the
// current root, with its parents, is then made; the other paths may be missing, which discover
// takes as nothing found.
CacheContext isolated_context(const fs::path& folder) {
    const fs::path owned = fs::absolute(folder).lexically_normal();
    plain(owned, owned.root_path());
    CacheContext context{owned, owned / "former-user-data", owned / "workbench", owned / "current" / "Corvane-cache", {}};
    fs::create_directories(context.checked(context.current_root));
    return context;
}

// Tells whether a process holds a lease under this root. A missing root or lease folder means no.
// What cannot be judged throws CacheInspectionError instead, so that callers do not take doubt for
// "idle".
bool lease_active(const fs::path& root) {
    if (!fs::exists(fs::symlink_status(root))) return false;
    const auto text = read_small_file(root / OWNER_FILE, MAX_MARKER_BYTES);
    // Ownership is settled before the leases are looked at: lease files in a folder without a
    // valid owner marker prove nothing.
    if (!text || !owner_marker_valid(*text)) throw CacheInspectionError("ownership_unknown", OWNERSHIP_UNKNOWN_TEXT);
    const fs::path leases = root / LEASES_FOLDER;
    if (!fs::exists(fs::symlink_status(leases))) return false;
    bool active = false;
    try {
        for (const auto& entry : fs::directory_iterator(plain(leases, root))) {
            plain(entry.path(), root);
            if (!lease_name(entry.path().filename().string())) throw std::runtime_error("foreign");
            // Opened, never created; the lock is only tried.
            ByteLock probe = ByteLock::open(entry.path(), false);
            // A lock that cannot be taken is held by a running process; a file left by one that
            // has ended can be locked and does not count. The loop goes on after a hit, so a
            // foreign entry further on still raises the error.
            if (!probe.try_lock()) active = true;
            probe.close();
        }
    } catch (const std::exception&) {
        throw CacheInspectionError("leases_unknown", LEASES_UNKNOWN_TEXT);
    }
    return active;
}

nlohmann::ordered_json cache_location(const std::optional<CacheContext>& context) {
    if (!context) return location_status();
    const fs::path legacy = context->data_root / "startup-cache";
    return {{"path", context->current_root.string()},
            {"custom", true},
            {"exit_cleanup_supported", false},
            {"legacy_path", plain_folder(legacy) ? nlohmann::ordered_json(legacy.string()) : nlohmann::ordered_json()}};
}

nlohmann::ordered_json inspect_candidates(const std::optional<CacheContext>& context) {
    // One deadline covers the candidates together, not one each, so the time for the whole answer
    // stays bounded however many there are.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                  std::chrono::duration<double>(INSPECTION_SECONDS));
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& candidate : discover(context)) {
        // Starts with the cautious values: a candidate whose inspection fails keeps 0 bytes and an
        // incomplete size.
        nlohmann::ordered_json row = {{"id", candidate.id},
                                      {"kind", candidate.kind},
                                      {"path", candidate.path.string()},
                                      {"label", label_of(candidate.kind)},
                                      {"label_key", "cache.candidate." + candidate.kind},
                                      {"bytes", 0},
                                      {"size_complete", false},
                                      {"can_clean", false},
                                      {"clean_on_exit", candidate.kind == "graphics"},
                                      {"reason", ""},
                                      {"reason_code", ""}};
        try {
            const fs::path parent = candidate.path.parent_path();
            plain(candidate.path, parent);
            if (candidate.kind == "graphics") {
                // The flag means cleaning through the recorded request at exit; clean_candidate
                // itself refuses this kind. A context has no such exit step, hence false there.
                row["can_clean"] = !context;
                row["reason"] = context ? QA_EXIT_DISABLED_REASON : GRAPHICS_EXIT_REASON;
                row["reason_code"] = context ? "qa_exit_cleanup_disabled" : "graphics_exit";
            } else if (lease_active(candidate.lease_root)) {
                row["reason"] = IN_USE_REASON;
                row["reason_code"] = "in_use";
            } else {
                row["can_clean"] = true;
            }
            // For updates only the three known subfolders are measured, and only those that are
            // real folders; the other kinds are measured whole.
            std::vector<fs::path> roots;
            if (candidate.kind == "updates") {
                for (const char* part : {"downloads", "helpers", "apply"}) {
                    if (plain_folder(candidate.path / part)) roots.push_back(candidate.path / part);
                }
            } else {
                roots.push_back(candidate.path);
            }
            const PathGuard guard(parent, PathGuard::Mode::tree);
            std::uint64_t bytes = 0;
            std::size_t files = 0;
            bool complete = true;
            for (const auto& root : roots) {
                // An explicit stack replaces recursion, so deep trees cost no call stack. Links
                // are neither followed nor counted, because the entry's own status is used.
                std::vector<fs::path> pending = {root};
                while (!pending.empty() && complete) {
                    const fs::path folder = pending.back();
                    pending.pop_back();
                    for (const auto& entry : fs::directory_iterator(folder)) {
                        guard.check(entry.path());
                        const auto status = entry.symlink_status();
                        if (fs::is_directory(status)) {
                            pending.push_back(entry.path());
                        } else if (fs::is_regular_file(status)) {
                            bytes += entry.file_size();
                            // The count runs across the roots of one candidate. The file that
                            // reaches the limit is still added; then the rest is skipped, other
                            // roots included, and the size is a lower bound.
                            if (++files >= MAX_INSPECTED_FILES) {
                                complete = false;
                                break;
                            }
                        }
                    }
                    // Checked after each folder, not before: once the time is up, a later
                    // candidate still gets its first folder counted and then reports an incomplete
                    // size.
                    if (std::chrono::steady_clock::now() >= deadline) complete = false;
                }
            }
            row["bytes"] = bytes;
            row["size_complete"] = complete;
        } catch (const CacheInspectionError& failure) {
            // Has to be reset, since sizing may fail after can_clean was already set to true.
            row["can_clean"] = false;
            row["reason"] = failure.what();
            row["reason_code"] = failure.code();
        } catch (const std::exception& failure) {
            row["can_clean"] = false;
            // Messages written for the user here are not ASCII and are passed on. A purely ASCII
            // text, such as a typical system error, gives way to the general reason.
            row["reason"] = plain_ascii(failure.what()) ? std::string(INSPECTION_FAILED_REASON) : failure.what();
            row["reason_code"] = "inspection_failed";
        }
        rows.push_back(row);
    }
    return {{"candidates", rows}};
}

nlohmann::ordered_json open_cache_directory(bool legacy, const std::function<bool(const fs::path&)>& open,
                                            const std::optional<CacheContext>& context) {
    if (!context) return open_directory(legacy, open);
    fs::path target = context->checked(legacy ? context->data_root / "startup-cache" : context->current_root);
    // Checked just before opening, so a folder that is gone or has become a link gives a clear
    // message. An empty callback counts as a failed opening.
    if (!plain_folder(target)) throw CacheLocationError(std::string(legacy ? LEGACY_MISSING : CURRENT_MISSING));
    if (!open || !open(target)) throw CacheLocationError(std::string(OPEN_DIRECTORY_FAILED));
    return {{"opened", true}};
}

nlohmann::ordered_json open_candidate(const std::string& id, const std::function<bool(const fs::path&)>& open,
                                      const std::optional<CacheContext>& context) {
    std::optional<Candidate> found;
    for (const auto& candidate : discover(context)) {
        if (candidate.id == id) found = candidate;
    }
    // The second check catches a folder that was swapped for a link or a file since the list was
    // shown; to the user that is the same as an id no longer found.
    if (!found || !plain_folder(plain(found->path, found->path.parent_path()))) {
        throw std::runtime_error(std::string(LOCATION_CHANGED_TEXT));
    }
    if (!open || !open(found->path)) throw std::runtime_error(std::string(OPEN_DIRECTORY_FAILED));
    return {{"opened", true}};
}

nlohmann::ordered_json clean_candidate(const std::string& id, const nlohmann::json& confirmed,
                                       const std::optional<CacheContext>& context) {
    // Only the JSON value true confirms: 1, "true" and null are refused. The type is tested first
    // because get<bool> throws on other types.
    if (!(confirmed.is_boolean() && confirmed.get<bool>())) throw std::runtime_error(std::string(OPEN_AND_INSPECT_FIRST));
    std::optional<Candidate> found;
    for (const auto& candidate : discover(context)) {
        if (candidate.id == id) found = candidate;
    }
    if (!found) throw std::runtime_error(std::string(LOCATION_CHANGED_TEXT));
    // The web profile may be open at this moment, so these folders go through the recorded request
    // that is carried out later.
    if (found->kind == "graphics") throw std::runtime_error(std::string(GRAPHICS_REQUIRES_EXIT));
    bool complete = false;
    if (found->kind == "runtime") {
        // The runtime cache holds its own leases, so clear_if_idle both tests and clears it.
        // Complete needs its word and the folder's absence; otherwise the answer is "partial".
        const ClearResult result = clear_if_idle(found->path);
        if (result.active > 0) throw std::runtime_error(std::string(CACHE_IN_USE));
        complete = result.complete && !fs::exists(fs::symlink_status(found->path));
    } else {
        FileLock lock(found->lease_root.parent_path() / MAINTENANCE_LOCK_FILE);
        lock.acquire();
        // Asked only once the maintenance lock is held, so time spent waiting for the lock cannot
        // make the answer stale. Unknown ownership or leases throw here and nothing is removed.
        if (lease_active(found->lease_root)) throw std::runtime_error(std::string(CACHE_IN_USE));
        // An update folder is removed only under its download lock, so that a
        // download running in another window never loses its folder.
        std::optional<FileLock> download;
        if (found->kind == "updates") {
            download.emplace(found->path / DOWNLOAD_LOCK_FILE);
            try {
                // Does not wait for a running download: a busy lock is reported as a cache in use,
                // and the user can try again.
                download->acquire(0);
            } catch (const CacheBusyError&) {
                throw std::runtime_error(std::string(CACHE_IN_USE));
            }
        }
        // Updates and browser caches hold only downloads and disposable
        // files: the folder goes as a whole, checked entry by entry first.
        remove_owned(found->path, found->path.parent_path());
        // The disk decides, not the call: if the folder is still there afterwards, the result is
        // "partial".
        complete = !fs::exists(fs::symlink_status(found->path));
    }
    return {{"complete", complete},
            {"message_code", complete ? "complete" : "partial"},
            {"message", complete ? CLEANED_COMPLETE : CLEANED_PARTIAL}};
}

}  // namespace zav_desktop
