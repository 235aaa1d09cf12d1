#include "zav_worker/local_state_rebuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "zav_contracts/storage_models.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/state_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_retention.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace fs = std::filesystem;

namespace {

bool finite_throughout(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (!value.is_structured()) return true;
    for (const auto& item : value) {
        if (!finite_throughout(item)) return false;
    }
    return true;
}

// "YYYYMMDDTHHMMSSZ" of epoch seconds `now`.
std::string utc_stamp(double now) {
    const std::time_t seconds = static_cast<std::time_t>(std::floor(now));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// The size of the plain regular file of the asset `id` (single link), or
// nothing.
std::optional<std::int64_t> asset_file_size(const fs::path& root, const std::string& id) {
    struct stat st {};
    const fs::path path = root / (id + std::string(ASSET_FILE_SUFFIX));
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

bool sha256_text(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A record the store would have written for an asset named by a job row: the
// entry's id in canonical form, a name, a whole size above 0 matching the
// file, a digest. Nothing when the entry or the file does not prove it.
std::optional<Json> proven_record(const fs::path& root, const Json& entry, std::string_view kind, const Json& role,
                                  const Json& job_id, std::int64_t generation) {
    if (!entry.is_object()) return std::nullopt;
    const Json id = entry.value("id", Json());
    const Json name = entry.value("name", Json());
    const Json size = entry.value("size_bytes", Json());
    const Json digest = entry.value("sha256", Json());
    if (!id.is_string() || !name.is_string() || !size.is_number_integer() || !sha256_text(digest)) return std::nullopt;
    const auto canonical = zav_api::canonical_uuid(id.get<std::string>());
    if (!canonical || *canonical != id.get<std::string>()) return std::nullopt;
    const auto on_disk = asset_file_size(root, *canonical);
    if (!on_disk || *on_disk < 1 || *on_disk != size.get<std::int64_t>()) return std::nullopt;
    Json record = Json::object();
    record["id"] = *canonical;
    record["name"] = name;
    record["role"] = role.is_string() ? role : Json(nullptr);
    record["kind"] = kind;
    record["state"] = ASSET_READY;
    record["sha256"] = digest;
    record["size_bytes"] = *on_disk;
    record["expected_bytes"] = *on_disk;
    record["reserved_bytes"] = 0;
    record["job_id"] = job_id;
    record["generation"] = generation;
    return record;
}

// The instance id the retention policy beside the store was written for, so
// that the policy stays valid for the rebuilt store.
std::string kept_instance_id(const fs::path& root) {
    try {
        const auto text = io::read_state_file(root / RETENTION_FILE, MAX_RETENTION_FILE_BYTES);
        if (text) {
            const nlohmann::json policy = read_json(*text, false);
            if (policy.is_object() && policy.contains("instance_id") && policy["instance_id"].is_string()) {
                const std::string id = policy["instance_id"].get<std::string>();
                if (const auto canonical = zav_api::canonical_uuid(id); canonical && *canonical == id) return id;
            }
        }
    } catch (const std::exception&) {
        // An unusable policy file proves nothing; the retention module
        // reports it on its own.
    }
    return random_uuid();
}

}  // namespace

bool readable_local_state(const nlohmann::json& parsed) {
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    const auto version = parsed.find("version");
    if (version == parsed.end() || !version->is_number_integer() || !finite_throughout(parsed)) return false;
    // Another version's state is that version's to read: readable here, and
    // refused as another version by the loader, never set aside.
    const auto current = static_cast<std::uint64_t>(LOCAL_STATE_VERSION);
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != current) {
        return true;
    }
    const auto assets = parsed.find("assets");
    return assets != parsed.end() && assets->is_object();
}

std::string keep_refused_state(const fs::path& root, double now) {
    const fs::path state = root / LOCAL_STATE_FILE;
    const std::string stem = std::string(LOCAL_STATE_FILE) + std::string(SET_ASIDE_INFIX) + utc_stamp(now);
    for (int attempt = 1; attempt <= MAX_SET_ASIDE_NAME_TRIES; ++attempt) {
        const std::string name = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
        // link() never replaces an existing entry.
        if (::link(state.c_str(), (root / name).c_str()) == 0) {
            io::sync_directory(root);
            return name;
        }
        if (errno != EEXIST) io::raise_os_error("state file set aside", root / name, errno);
    }
    io::raise_os_error("state file set aside", root / stem, EEXIST);
}

Json rebuilt_local_state(db::Transaction& tx, const fs::path& root, const std::vector<std::string>& set_aside) {
    Json assets = Json::object();
    const auto add = [&](std::optional<Json> record) {
        if (!record || assets.size() >= MAX_LIVE_ASSETS) return;
        const std::string id = (*record)["id"].get<std::string>();
        // An input named by several jobs is one record; a result is named
        // by its one job.
        if (!assets.contains(id)) assets[id] = std::move(*record);
    };
    for (const db::Row& row : tx.execute("SELECT id, state, generation, snapshot, result_manifest FROM {jobs}")) {
        const Json job_id = row.get<std::string>("id");
        const Json snapshot = read_json(row.get<std::string>("snapshot"), false);
        if (snapshot.is_object() && snapshot.contains("input_assets") && snapshot["input_assets"].is_array()) {
            for (const auto& entry : snapshot["input_assets"]) {
                add(proven_record(root, Json(entry), KIND_INPUT, Json(entry.value("role", nlohmann::json())), nullptr,
                                  0));
            }
        }
        if (row.get<std::string>("state") != "succeeded") continue;
        const auto manifest_text = row.get<std::optional<std::string>>("result_manifest");
        if (!manifest_text) continue;
        const nlohmann::json manifest = read_json(*manifest_text, false);
        if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) continue;
        for (const auto& entry : manifest["files"]) {
            if (!entry.is_object() || entry.value("kind", std::string()) != OUTPUT_RESULT) continue;
            add(proven_record(root, Json(entry), OUTPUT_RESULT, nullptr, job_id, row.get<std::int64_t>("generation")));
        }
    }
    Json state = Json::object();
    state["version"] = LOCAL_STATE_VERSION;
    state["instance_id"] = kept_instance_id(root);
    state["assets"] = std::move(assets);
    state[std::string(SET_ASIDE_MEMBER)] = set_aside;
    return state;
}

std::vector<std::string> set_aside_state_files(LocalAcousticFiles& files) {
    const std::string prefix = std::string(LOCAL_STATE_FILE) + std::string(SET_ASIDE_INFIX);
    return files.locked([&](Json& state) {
        std::vector<std::string> out;
        const auto listed = state.find(std::string(SET_ASIDE_MEMBER));
        if (listed == state.end() || !listed->is_array()) return out;
        for (const Json& name : *listed) {
            if (!name.is_string()) continue;
            const std::string text = name.get<std::string>();
            if (!text.starts_with(prefix) || text.find('/') != std::string::npos) continue;
            struct stat st {};
            if (::lstat((files.root() / text).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(text);
        }
        return out;
    });
}

std::string LocalAcousticFiles::rebuild_unreadable_state() {
    const std::string kept = keep_refused_state(root_, wall_now());
    Json state;
    {
        const auto tx = jobs_.transaction(false);
        state = rebuilt_local_state(*tx, root_, {kept});
    }
    std::string text = canonical_json(state);
    io::replace_file(root_ / LOCAL_NEXT_STATE_FILE, root_ / LOCAL_STATE_FILE, text);
    std::fprintf(stderr, "local_state_set_aside file=%s records=%zu\n", kept.c_str(), state["assets"].size());
    return text;
}

}  // namespace zav_worker
