#include "zav_worker/mfa/runtime.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "phonetic_core/sha256.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/mfa/child_watch.h"
#include "zav_worker/mfa/components.h"
#ifndef _WIN32
#include "zav_worker/native/posix.h"
#endif
#ifdef _WIN32
#include "zav_worker/mfa/job_object_run.h"
#endif

namespace zav_worker::mfa {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& code) { throw ComponentError(code); }

// no_links, with every refusal reported as "m11_component_link".
fs::path unlinked(const fs::path& path) {
    try {
        return no_links(path);
    } catch (const ComponentError&) {
        throw;
    } catch (const fs::filesystem_error&) {
        fail("m11_component_link");
    }
}

bool lower_hex(std::string_view text, std::size_t size) {
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- fingerprint cache -------------------------------------------------

// What identifies one version of a file: its volume and file number, size
// and modification time.
struct Signature {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Signature&) const = default;
};

struct CacheEntry {
    Signature signature;
    std::array<std::uint8_t, 32> digest{};
};

std::mutex cache_mutex;
std::map<std::string, CacheEntry> cache;
std::atomic<std::size_t> hashed_files{0};
std::atomic<std::size_t> reused_files{0};

// The signature of a regular file; none for anything else (a link, a
// reparse point, a folder) or a file that cannot be asked.
std::optional<Signature> signature_of(const fs::path& path) {
#ifdef _WIN32
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool asked = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!asked || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return std::nullopt;
    }
    const auto joined = [](DWORD high, DWORD low) { return static_cast<std::uint64_t>(high) << 32 | low; };
    // FILETIME counts steps of 100 ns.
    return Signature{info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow),
                     static_cast<std::int64_t>(joined(info.nFileSizeHigh, info.nFileSizeLow)),
                     static_cast<std::int64_t>(joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)) * 100};
#else
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Signature{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
#endif
}

std::array<std::uint8_t, 32> file_digest(const fs::path& path, const Stop& stop) {
    const auto before = signature_of(path);
    if (before) {
        std::lock_guard lock(cache_mutex);
        const auto found = cache.find(path.string());
        if (found != cache.end() && found->second.signature == *before) {
            ++reused_files;
            return found->second.digest;
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in || !before) fail("m11_component_link");
    phonetic_core::Sha256 hash;
    std::vector<char> block(DIGEST_BLOCK_BYTES);
    while (in) {
        if (stop && stop()) throw io::Cancelled();
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = in.gcount();
        if (got > 0) hash.update(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(got)));
    }
    const auto result = hash.digest();
    ++hashed_files;
    // A file that changed while it was read is hashed again next time.
    if (signature_of(path) == before) {
        std::lock_guard lock(cache_mutex);
        if (cache.size() >= MAX_CACHED_DIGESTS) cache.clear();
        cache[path.string()] = CacheEntry{*before, result};
    }
    return result;
}

std::vector<std::string> components(const std::string& relative) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative.find('/', start);
        out.push_back(relative.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

void collect(const fs::path& folder, const std::string& prefix, bool top, std::vector<std::string>& files,
             const Stop& stop) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (stop && stop()) throw io::Cancelled();
        const std::string name = entry.path().filename().string();
        if (name == "__pycache__") continue;
        if (top && name == COMPONENT_RECORD) continue;
        const fs::file_status status = entry.symlink_status();
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        if (status.type() == fs::file_type::directory) {
            collect(entry.path(), relative, false, files, stop);
        } else if (status.type() == fs::file_type::regular) {
            files.push_back(relative);
        } else {
            fail("m11_component_link");
        }
    }
}

// ---- registry ----------------------------------------------------------

json empty_registry() { return json{{"schema", REGISTRY_SCHEMA}, {"runtimes", json::array()}, {"models", json::array()}}; }

json read_json_file(const fs::path& path, std::uint64_t limit, const std::string& code) {
    const auto text = read_bounded(path, limit);
    if (!text) fail(code);
    try {
        return json::parse(*text);
    } catch (const json::exception&) {
        fail(code);
    }
}

fs::path bundled_member(const fs::path& folder, const json& value) {
    if (!value.is_string()) fail("m11_unsafe_path");
    const std::string relative = safe_name(value.get<std::string>());
    const fs::path joined = unlinked(folder / relative);
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(joined, error);
    const std::string inside = folder.string() + "/";
    if (error || !canonical.string().starts_with(inside) || !fs::exists(canonical)) fail("m11_component_missing");
    return canonical;
}

json load_bundled() {
    const char* named = std::getenv(std::string(BUNDLED_VARIABLE).c_str());
    if (named == nullptr || *named == '\0') return empty_registry();
    const fs::path folder = unlinked(named);
    const fs::path file = unlinked(folder / BUNDLED_REGISTRY_FILE);
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) fail("m11_component_missing");
    if (size > MAX_BUNDLED_REGISTRY_BYTES) fail("m11_manifest_invalid");
    json doc = read_json_file(file, MAX_BUNDLED_REGISTRY_BYTES, "m11_manifest_invalid");
    if (!doc.is_object() || doc.value("schema", json()) != REGISTRY_SCHEMA) fail("m11_manifest_invalid");
    for (const char* list : {"runtimes", "models"}) {
        if (!doc.contains(list)) doc[list] = json::array();
        if (!doc[list].is_array()) fail("m11_manifest_invalid");
    }
    for (json& runtime : doc["runtimes"]) {
        for (const char* field : {"path", "receipt"}) runtime[field] = bundled_member(folder, runtime.value(field, json())).string();
    }
    for (json& model : doc["models"]) {
        for (const char* field : {"model", "dictionary"}) model[field] = bundled_member(folder, model.value(field, json())).string();
    }
    return doc;
}

json merge_lists(const json& bundled, const json& user) {
    json out = json::array();
    for (const json& row : bundled) {
        const bool hidden = std::any_of(user.begin(), user.end(), [&](const json& u) { return u.value("id", json()) == row.value("id", json()); });
        if (!hidden) out.push_back(row);
    }
    for (const json& row : user) out.push_back(row);
    return out;
}

json user_registry(const fs::path& root) {
    const fs::path file = unlinked(root / REGISTRY_FILE);
    if (!fs::exists(file)) return empty_registry();
    json doc = read_json_file(file, MAX_RESPONSE_BYTES, "m11_manifest_invalid");
    if (!doc.is_object()) fail("m11_manifest_invalid");
    for (const char* list : {"runtimes", "models"}) {
        if (!doc.contains(list) || !doc[list].is_array()) doc[list] = json::array();
    }
    return doc;
}

bool receipt_intact(const json& runtime) {
    try {
        if (runtime.value("validated", false) != true) return false;
        const fs::path receipt = unlinked(runtime.at("receipt").get<std::string>());
        if (digest(receipt) != runtime.at("receipt_sha256").get<std::string>()) return false;
        const json doc = read_json_file(receipt, MAX_RECEIPT_BYTES, "m11_self_test_required");
        return doc.at("success") == true && doc.at("runtime_fingerprint") == runtime.at("fingerprint");
    } catch (const std::exception&) {
        return false;
    }
}

std::string file_sha_or(const fs::path& path, const std::string& missing) {
    try {
        const fs::path p = unlinked(path);
        if (!fs::is_regular_file(p)) fail(missing);
        return digest(p);
    } catch (const ComponentError&) {
        throw;
    } catch (const std::exception&) {
        fail(missing);
    }
}

// ---- run ---------------------------------------------------------------

// The Linux road times its run with this; the job-object road times its own.
[[maybe_unused]] double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

fs::path registry_root() {
    const char* named = std::getenv(std::string(ROOT_VARIABLE).c_str());
    if (named != nullptr && *named != '\0') return fs::absolute(named);
    return fs::absolute(default_root());
}

Resolved resolve_runtime(const fs::path& folder) {
    const fs::path named = unlinked(folder);
    const fs::path root = fs::is_directory(named / "env") ? unlinked(named / "env") : named;
#ifdef _WIN32
    const fs::path interpreter = root / "python.exe";
#else
    const fs::path interpreter = root / "bin" / "python";
#endif
    if (fs::symlink_status(interpreter).type() != fs::file_type::regular) fail("m11_runtime_missing");
    const fs::path records = root / "conda-meta";
    const RuntimeIdentity* found = nullptr;
    int matches = 0;
    std::error_code error;
    if (fs::is_directory(records, error)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(records)) {
            const std::string name = entry.path().filename().string();
            for (const RuntimeIdentity* identity : {&OUTSIDE_ALIGNER, &DTW_ALIGNER}) {
                const std::string prefix = std::string(identity->distribution) + "-";
                if (name.starts_with(prefix) && name.ends_with(".json") &&
                    std::isdigit(static_cast<unsigned char>(name[prefix.size()]))) {
                    ++matches;
                    found = identity;
                    const auto record = read_bounded(entry.path(), MAX_BUNDLED_REGISTRY_BYTES);
                    json doc;
                    try {
                        doc = json::parse(record.value_or(""));
                    } catch (const json::exception&) {
                        fail("m11_version_mismatch");
                    }
                    if (!doc.is_object() || doc.value("version", json()) != identity->version) fail("m11_version_mismatch");
                }
            }
        }
    }
    if (matches != 1) fail("m11_version_mismatch");
    return Resolved{root, interpreter, found};
}

std::string fingerprint(const fs::path& folder, const Stop& stop) {
    const Resolved resolved = resolve_runtime(folder);
    std::vector<std::string> files;
    collect(resolved.root, "", true, files, stop);
    std::vector<std::vector<std::string>> keys;
    keys.reserve(files.size());
    for (const std::string& f : files) keys.push_back(components(f));
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    std::vector<std::array<std::uint8_t, 32>> digests(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto worker = [&] {
        while (!failed) {
            const std::size_t start = next.fetch_add(FINGERPRINT_BATCH);
            if (start >= files.size()) return;
            const std::size_t end = std::min(files.size(), start + FINGERPRINT_BATCH);
            try {
                for (std::size_t i = start; i < end && !failed; ++i) {
                    digests[i] = file_digest(resolved.root / files[i], stop);
                    if (stop && stop()) throw io::Cancelled();
                }
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < FINGERPRINT_THREADS; ++i) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);

    phonetic_core::Sha256 total;
    for (std::size_t i : order) {
        total.update(files[i]);
        total.update(std::span<const std::uint8_t>(digests[i].data(), digests[i].size()));
    }
    return total.hex_digest();
}

FingerprintStats fingerprint_stats() { return {hashed_files.load(), reused_files.load()}; }

void reset_fingerprint_cache() {
    std::lock_guard lock(cache_mutex);
    cache.clear();
    hashed_files = 0;
    reused_files = 0;
}

json load_registry(const std::optional<fs::path>& root) {
    const json user = user_registry(unlinked(root.value_or(registry_root())));
    const json bundled = load_bundled();
    json out = user;
    out["runtimes"] = merge_lists(bundled["runtimes"], user["runtimes"]);
    out["models"] = merge_lists(bundled["models"], user["models"]);
    return out;
}

std::pair<json, json> select(const std::string& runtime_id, const std::string& model_id, bool verify_content,
                             const Stop& stop, const std::optional<fs::path>& root) {
    const json registry = load_registry(root);
    auto unique = [](const json& list, const std::string& id) -> json {
        json found;
        int count = 0;
        for (const json& row : list) {
            if (row.value("id", json()) == id) {
                found = row;
                ++count;
            }
        }
        if (count != 1) fail("m11_component_not_registered");
        return found;
    };
    const json runtime = unique(registry["runtimes"], runtime_id);
    const json model = unique(registry["models"], model_id);
    if (runtime.value("validated", false) != true || model.value("validated_runtime", json()) != runtime_id) {
        fail("m11_self_test_required");
    }
    if (!receipt_intact(runtime)) fail("m11_self_test_required");
    if (verify_content) {
        std::string now;
        try {
            now = fingerprint(runtime.at("path").get<std::string>(), stop);
        } catch (const io::Cancelled&) {
            throw;
        } catch (const ComponentError& e) {
            // A link inside the runtime is reported as a link, not as a change.
            if (e.code() == "m11_component_link") throw;
            fail("m11_runtime_changed");
        } catch (const std::exception&) {
            fail("m11_runtime_changed");
        }
        if (now != runtime.value("fingerprint", "")) fail("m11_runtime_changed");
    }
    if (file_sha_or(model.value("model", ""), "m11_model_missing") != model.value("model_sha256", "")) fail("m11_model_changed");
    if (file_sha_or(model.value("dictionary", ""), "m11_model_missing") != model.value("dictionary_sha256", "")) {
        fail("m11_model_changed");
    }
    return {runtime, model};
}

bool runtime_verified(const fs::path& runtime_root, const std::optional<fs::path>& root) {
    try {
        const json registry = user_registry(unlinked(root.value_or(registry_root())));
        for (const json& runtime : registry["runtimes"]) {
            if (runtime.value("path", "") == runtime_root.string() && receipt_intact(runtime)) return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

bool host_has_verified_runtime(const std::optional<fs::path>& root) {
    try {
        const json registry = user_registry(unlinked(root.value_or(registry_root())));
        for (const json& runtime : registry["runtimes"]) {
            if (receipt_intact(runtime)) return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

fs::path bootstrap_path() {
    const char* named = std::getenv(std::string(RESOURCES_VARIABLE).c_str());
    const fs::path folder = named != nullptr && *named != '\0' ? fs::path(named) : fs::path(ZAV_MFA_RESOURCES_DIR);
    const fs::path file = folder / "child";
    if (!fs::is_regular_file(file)) fail("m11_bootstrap_missing");
    return fs::absolute(file);
}

json run(const fs::path& runtime_folder, const fs::path& workspace_in, json request, const RunOptions& options) {
    const Resolved resolved = resolve_runtime(runtime_folder);
    const fs::path workspace = unlinked(workspace_in);
    fs::create_directories(workspace);
    request["workspace"] = workspace.string();
    request["runtime"] = resolved.root.string();
    request.erase("kernel_cache");
    std::optional<fs::path> kernel_cache;
    if (request.contains("kernel_cache_key")) {
        const json key = request["kernel_cache_key"];
        request.erase("kernel_cache_key");
        if (!key.is_string() || !lower_hex(key.get<std::string>(), 64)) fail("m11_runtime_changed");
        kernel_cache = unlinked(options.component_root.value_or(registry_root()) / "kernel-cache" / key.get<std::string>());
        fs::create_directories(*kernel_cache);
        request["kernel_cache"] = kernel_cache->string();
    }
    const fs::path request_file = workspace / "request.json";
    atomic_json(request_file, request);
    const fs::path bootstrap = bootstrap_path();
    const std::vector<std::string> argv{resolved.interpreter.string(), "-I", "-B", bootstrap.string(),
                                        request_file.string()};
    ChildWatch watch(workspace, kernel_cache,
                     {.stop = options.stop,
                      .progress = options.progress,
                      .timeout = options.timeout,
                      .disk = static_cast<std::uint64_t>(std::max<std::int64_t>(options.disk, 0))});
#if defined(_WIN32)
    // A job object of its own, capped at `memory` for the process and the
    // whole job, killing every process of it when closed.
    if (options.stop && options.stop()) throw io::Cancelled();
    return run_in_job(argv, workspace, watch, static_cast<std::uint64_t>(options.memory), options.evidence,
                      static_cast<std::uint64_t>(options.disk));
#elif !defined(__linux__)
    fail("m11_linux_runtime_unverified");
#else
    // On Linux the runtime runs once it passed its self-test on this host.
    if (!options.self_test && !runtime_verified(resolved.root, options.component_root)) {
        fail("m11_linux_runtime_unverified");
    }
    if (options.stop && options.stop()) throw io::Cancelled();

    const auto start = std::chrono::steady_clock::now();
    auto last_watch = start - std::chrono::seconds(1);
    std::string code;
    auto look = [&]() -> bool {
        if (!code.empty()) return true;
        // The stage file is small and read at every look, so that a short
        // stage is still reported; the walk of the workspace is spaced out.
        watch.read_status();
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_watch).count() < WATCH_SECONDS) return false;
        last_watch = now;
        code = watch.look();
        return !code.empty();
    };

    native::Evidence evidence = native::Evidence::object();
    std::exception_ptr failure;
    try {
        const io::Limits limits({.output_bytes = CHILD_OUTPUT_BYTES,
                                 .process_bytes = options.memory,
                                 .timeout_seconds = options.timeout + RUNNER_EXTRA_SECONDS});
        native::run_bounded(argv, "", workspace, limits, {.stop = look, .evidence = &evidence});
        watch.read_status();  // the stages written after the last look
    } catch (...) {
        failure = std::current_exception();
    }
    if (options.evidence != nullptr) {
        json& out = *options.evidence;
        out["memory_peak_bytes"] = evidence.value("memory_peak_bytes", json());
        out["temp_peak_sampled_bytes"] = watch.temp_peak();
        out["elapsed_seconds"] = seconds_since(start);
        out["configured_memory_bytes"] = options.memory;
        out["configured_temp_bytes"] = options.disk;
        out["main_pid"] = evidence.value("main_pid", json());
        out["group_cleaned"] = evidence.value("cleaned", false);
        out["runner"] = evidence.value("runner", json());
    }
    if (code == io::CANCELLED_CODE) throw io::Cancelled();
    if (failure) {
        if (!code.empty()) fail(code);
        try {
            std::rethrow_exception(failure);
        } catch (const io::LimitError& error) {
            const std::string what = error.what();
            if (what == "native_timeout") fail("m11_timeout");
            fail("m11_process_crashed");  // memory or output beyond the bounds ends the child
        } catch (const io::Cancelled&) {
            throw;
        } catch (const io::FormatError& error) {
            if (std::string_view(error.what()).starts_with("native_exit_")) fail("m11_process_crashed");
            throw;
        }
    }
    return read_response(workspace);
#endif
}

}  // namespace zav_worker::mfa
