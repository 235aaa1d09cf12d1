// The save family: the results of a batch, or of one job, written into
// granted folders, each file checked against the size and SHA-256 of its
// job's manifest and published under a name that never replaces another
// file; a save that fails removes every file (and folder) it created. The
// segments of one recording go into one folder named after it. A plan
// answers what a save would write, by the same choices, and writes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using tasks::Json;
using tasks::lower;
using tasks::one_of;
using tasks::refuse;
using tasks::text_field;
using zav_worker::Sha256;

namespace {

// Operations whose single job may be saved.
constexpr std::string_view SINGLE_SAVE_OPERATIONS[] = {"spectrogram_to_audio", "egg_analysis", "lpc_analysis",
                                                       "speech_synthesis", "phonation_synthesis"};
constexpr std::string_view PARAMETER_OPERATIONS[] = {"acoustic_analysis", "textgrid_segment"};
// Endings of paired parameter results, in the order they are tried.
constexpr std::string_view PARAMETER_ENDINGS[] = {".zav.sqlite", ".xlsx", ".wav"};
constexpr std::string_view FORBIDDEN_NAME_CHARACTERS = "/\\:<>\"|?*";
constexpr std::string_view TEMPORARY_PREFIX = ".zav-";
constexpr std::string_view TEMPORARY_SUFFIX = ".part";
constexpr std::size_t TEMPORARY_HEX_DIGITS = 32;
constexpr std::size_t ACOUSTIC_NAME_PREFIX = 6;  // "result" of "result.xlsx"
// Segments are saved into a folder named after their recording.
constexpr std::string_view SEGMENT_OPERATION = "textgrid_segment";
constexpr mode_t SEGMENT_FOLDER_MODE = 0777;  // less the user's umask

std::string random_hex(std::size_t digits) {
    // Two digits per byte of the system's generator (random_token draws them).
    std::string hex = zav_worker::sha256_hex(random_token(32));
    return hex.substr(0, digits);
}

// Whether `name` exists in `folder` with exactly `size` bytes and `sha256`;
// a link there is refused. Nothing when it does not exist.
std::optional<bool> existing_matches(const PinnedDirectory& folder, const std::string& name, std::uint64_t size,
                                     const std::string& sha256,
                                     const std::function<std::string(const std::string&)>& digest) {
    if (!folder.exists(name)) return std::nullopt;
    checked_path(folder.root() / name);
    const struct stat status = folder.stat(name);
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != size) return false;
    return digest(name) == sha256;
}

// Rejects names the user's file system or the page's paths cannot carry.
void check_export_name(const std::string& name) {
    if (name.empty() || character_count(name) > MAX_EXPORT_NAME_CHARS) refuse(EXPORT_NAME_UNSUPPORTED);
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32 || FORBIDDEN_NAME_CHARACTERS.find(c) != std::string_view::npos) {
            refuse(EXPORT_NAME_UNSUPPORTED);
        }
    }
}

std::string stem(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A file created by a save, removed again when the save fails.
struct Created {
    const PinnedDirectory* folder = nullptr;
    std::string name;
    Identity identity;
    std::string sha256;
};

// A folder created by a save, removed again (when still empty) when the save
// fails.
struct CreatedFolder {
    const PinnedDirectory* parent = nullptr;
    std::string name;
};

// The name of the folder that holds a recording's segments in `parent`: the
// recording's stem, or the first "stem (n)" that is a folder or free. The
// flag tells whether the folder exists already.
std::pair<std::string, bool> segment_folder(const PinnedDirectory& parent, const std::string& audio_name) {
    const std::string base = stem(fs::path(audio_name).filename().string());
    check_export_name(base);
    for (int number = 1; number <= MAX_PAIRED_NUMBER; ++number) {
        const std::string candidate = number == 1 ? base : base + " (" + std::to_string(number) + ")";
        if (character_count(candidate) > MAX_EXPORT_NAME_CHARS) refuse(EXPORT_NAME_TOO_LONG);
        if (!parent.exists(candidate)) return {candidate, false};
        if (S_ISDIR(parent.stat(candidate).st_mode)) return {candidate, true};
    }
    refuse(TOO_MANY_SAME_NAMES);
}

}  // namespace

std::map<std::string, fs::path> parameter_export_paths(const std::vector<ResultFile>& files,
                                                       const PinnedDirectory& folder,
                                                       const std::function<std::string(const std::string&)>& digest) {
    struct Member {
        const ResultFile* file;
        std::string ending;
    };
    std::vector<std::pair<std::string, std::vector<Member>>> groups;
    for (const auto& file : files) {
        const std::string folded = lower(file.name);
        std::optional<std::size_t> cut;
        for (const std::string_view ending : PARAMETER_ENDINGS) {
            if (folded.ends_with(ending)) {
                cut = file.name.size() - ending.size();
                break;
            }
        }
        if (!cut) refuse(PARAMETER_FORMAT_UNSUPPORTED);
        const std::string base = file.name.substr(0, *cut);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == base; });
        if (group == groups.end()) {
            groups.push_back({base, {}});
            group = std::prev(groups.end());
        }
        group->second.push_back({&file, file.name.substr(*cut)});
    }
    std::map<std::string, fs::path> chosen;
    for (const auto& [base, members] : groups) {
        bool placed = false;
        for (int number = 1; number <= MAX_PAIRED_NUMBER && !placed; ++number) {
            const std::string suffix = number == 1 ? "" : " (" + std::to_string(number) + ")";
            bool free = true;
            for (const auto& member : members) {
                const std::string candidate = base + suffix + member.ending;
                if (character_count(candidate) > MAX_EXPORT_NAME_CHARS) refuse(EXPORT_NAME_TOO_LONG);
                const auto same =
                    existing_matches(folder, candidate, member.file->size, member.file->sha256, digest);
                if (same && !*same) {
                    free = false;
                    break;
                }
            }
            if (!free) continue;
            for (const auto& member : members) {
                chosen[member.file->id] = folder.root() / (base + suffix + member.ending);
            }
            placed = true;
        }
        if (!placed) refuse(TOO_MANY_SAME_NAMES);
    }
    return chosen;
}

Json TaskBridge::op_save(const Json& envelope) {
    const auto beside = envelope.find("beside_sources");
    return save(lower_uuid(text_field(envelope, "id")), text_field(envelope, "directory"), false,
                beside != envelope.end() && beside->is_boolean() && beside->get<bool>());
}

Json TaskBridge::op_save_plan(const Json& envelope) {
    const auto beside = envelope.find("beside_sources");
    return save(lower_uuid(text_field(envelope, "id")), text_field(envelope, "directory"), false,
                beside != envelope.end() && beside->is_boolean() && beside->get<bool>(), true);
}

Json TaskBridge::op_save_job(const Json& envelope) {
    return save(lower_uuid(text_field(envelope, "id")), text_field(envelope, "directory"), true);
}

Json TaskBridge::save(const std::string& id, const std::string& directory_grant, bool single, bool beside_sources,
                      bool plan) {
    const Directory chosen = provider_.directory(directory_grant);
    if (chosen.purpose != "input" && chosen.purpose != "output") refuse(SELECT_RESULT_DIRECTORY);
    std::vector<std::string> sources;
    if (beside_sources) {
        std::lock_guard lock(mutex_);
        const auto found = batch_sources_.find(id);
        if (found == batch_sources_.end()) refuse(BATCH_SOURCES_EXPIRED);
        sources = found->second;
    }
    Json items = Json::array();
    Json audio_names = Json::array();
    if (single) {
        const Json job = service_.get("/api/v1/jobs/" + id);
        if (!one_of(job.value("operation", std::string()), SINGLE_SAVE_OPERATIONS) ||
            job.value("state", std::string()) != "succeeded") {
            refuse(RESULT_NOT_READY);
        }
        items.push_back({{"index", 0}, {"state", "succeeded"}, {"job_id", id}});
    } else {
        const Json batch = service_.get("/api/v1/jobs/batches/" + id);
        items = batch.at("summary").at("items");
        audio_names = batch.value("audio_names", Json::array());
    }

    // Pinned folders live until the save answers or has cleaned up.
    std::map<std::string, std::unique_ptr<PinnedDirectory>> pinned;
    const auto pin = [&](const std::string& grant, const Directory& folder) -> PinnedDirectory& {
        auto& slot = pinned[grant];
        if (!slot) slot = std::make_unique<PinnedDirectory>(pin_directory(folder.path));
        return *slot;
    };
    std::vector<std::pair<const PinnedDirectory*, std::string>> temporaries;  // name, identity checked
    std::vector<std::pair<const PinnedDirectory*, Identity>> temporary_ids;
    std::vector<Created> created;
    std::vector<CreatedFolder> created_folders;
    std::map<std::string, std::unique_ptr<PinnedDirectory>> subfolders;
    Json saved = Json::array();
    Json kept = Json::array();        // plan: identical files already there
    Json new_folders = Json::array();  // plan: folders the save would create
    std::vector<std::string> exported;

    try {
        PinnedDirectory& root = pin(directory_grant, chosen);
        provider_.directory(directory_grant);
        for (const Json& item : items) {
            if (item.value("state", std::string()) != "succeeded") continue;
            const std::size_t index = item.value("index", std::size_t{0});
            std::string target_grant = directory_grant;
            Directory target_dir = chosen;
            if (beside_sources) {
                if (index >= sources.size()) throw std::runtime_error("no source directory for the item");
                target_grant = sources[index];
                target_dir = provider_.directory(target_grant);
                if (target_dir.purpose != "input") refuse(SOURCE_DIRECTORY_NOT_GRANTED);
                const auto relative = target_dir.path.lexically_relative(chosen.path);
                if (relative.empty() || *relative.begin() == "..") {
                    throw std::runtime_error("the source directory lies outside the chosen directory");
                }
            }
            PinnedDirectory& granted = pin(target_grant, target_dir);
            const std::string job_id = item.at("job_id").get<std::string>();
            const Json job = service_.get("/api/v1/jobs/" + lower_uuid(job_id));
            const std::string operation = job.value("operation", std::string());
            // Where this job's files go: the granted folder, or for segments
            // the recording's own folder inside it. A plan does not create
            // that folder; while it is missing, nothing is there yet.
            const PinnedDirectory* place = &granted;
            fs::path place_path = target_dir.path;
            bool place_missing = false;
            if (operation == SEGMENT_OPERATION) {
                if (!audio_names.is_array() || index >= audio_names.size() || !audio_names[index].is_string()) {
                    throw std::runtime_error("no recording name for the segments");
                }
                const auto [name, exists] = segment_folder(granted, audio_names[index].get<std::string>());
                place_path = target_dir.path / name;
                const std::string key = place_path.string();
                if (subfolders.contains(key)) {
                    place = subfolders[key].get();
                } else if (exists || !plan) {
                    if (!exists) {
                        if (::mkdirat(granted.descriptor(), name.c_str(), SEGMENT_FOLDER_MODE) != 0) {
                            raise_io("mkdirat", place_path, errno);
                        }
                        created_folders.push_back({&granted, name});
                    }
                    subfolders[key] = std::make_unique<PinnedDirectory>(pin_directory(place_path));
                    place = subfolders[key].get();
                } else {
                    place_missing = true;
                    if (std::find(new_folders.begin(), new_folders.end(),
                                  Json((place_path).lexically_relative(chosen.path).generic_string())) ==
                        new_folders.end()) {
                        new_folders.push_back(place_path.lexically_relative(chosen.path).generic_string());
                    }
                }
            }
            const PinnedDirectory& folder = *place;
            const bool parameter_job = one_of(operation, PARAMETER_OPERATIONS);
            const Json manifest = job.value("result_manifest", Json());
            if (!manifest.is_object() || !manifest.contains("files")) throw std::runtime_error("no result manifest");

            Json export_names = Json::object();
            if (operation == "egg_analysis" || operation == "lpc_analysis") {
                const std::string manifest_name = operation == "egg_analysis" ? "egg.zav.json" : "lpc.zav.json";
                const Json* document = nullptr;
                for (const Json& file : manifest["files"]) {
                    if (file.value("name", std::string()) == manifest_name) document = &file;
                }
                if (document == nullptr) throw std::runtime_error("no result document");
                const Json parsed = Json::parse(
                    verified_result(job_id, document->at("id").get<std::string>(), {operation}));
                if (parsed.is_object() && parsed.contains("export_names") && parsed["export_names"].is_object()) {
                    export_names = parsed["export_names"];
                }
            }
            std::vector<ResultFile> files;
            for (const Json& file : manifest["files"]) {
                ResultFile result{file.at("id").get<std::string>(), file.at("name").get<std::string>(),
                                  file.at("size_bytes").get<std::uint64_t>(), file.at("sha256").get<std::string>()};
                if (parameter_job && lower(result.name).ends_with(".json")) continue;
                if (export_names.contains(result.name) && export_names[result.name].is_string()) {
                    result.name = export_names[result.name].get<std::string>();
                }
                if (operation == "acoustic_analysis") {
                    const std::string audio = audio_names.at(index).get<std::string>();
                    result.name = stem(audio) + (result.name.size() > ACOUSTIC_NAME_PREFIX
                                                     ? result.name.substr(ACOUSTIC_NAME_PREFIX)
                                                     : std::string());
                }
                check_export_name(result.name);
                exported.push_back(result.id);
                files.push_back(std::move(result));
            }
            const auto digest = [&](const std::string& name) { return pinned_digest(folder, name); };
            std::map<std::string, fs::path> targets;
            if (parameter_job && !place_missing) targets = parameter_export_paths(files, folder, digest);

            for (const ResultFile& file : files) {
                std::string name = parameter_job && !place_missing ? targets.at(file.id).filename().string() : file.name;
                const auto relative_of = [&](const std::string& plain) {
                    return (place_path / plain).lexically_relative(chosen.path).generic_string();
                };
                if (place_missing) {
                    saved.push_back(relative_of(name));
                    continue;
                }
                if (const auto same = existing_matches(folder, name, file.size, file.sha256, digest)) {
                    if (*same) {
                        (plan ? kept : saved).push_back(relative_of(name));
                        continue;
                    }
                    if (parameter_job) refuse(RESULT_DIRECTORY_CHANGED);
                    name = job_id.substr(0, JOB_PREFIX_CHARS) + "-" + file.name;
                    if (const auto again = existing_matches(folder, name, file.size, file.sha256, digest)) {
                        if (*again) {
                            (plan ? kept : saved).push_back(relative_of(name));
                            continue;
                        }
                        name = random_hex(JOB_PREFIX_CHARS) + "-" + file.name;
                    }
                }
                if (plan) {
                    saved.push_back(relative_of(name));
                    continue;
                }
                const std::string temporary = std::string(TEMPORARY_PREFIX) + random_hex(TEMPORARY_HEX_DIGITS) +
                                              std::string(TEMPORARY_SUFFIX);
                UniqueFd out = folder.open(temporary, "xb");
                struct stat status {};
                if (::fstat(out.get(), &status) != 0) raise_io("fstat", folder.root() / temporary, errno);
                temporaries.emplace_back(&folder, temporary);
                temporary_ids.emplace_back(&folder, identity(status));
                Sha256 sha;
                for (std::uint64_t offset = 0; offset < file.size; offset += RESULT_RANGE_BYTES) {
                    provider_.directory(directory_grant);
                    provider_.directory(target_grant);
                    const std::uint64_t length = std::min(RESULT_RANGE_BYTES, file.size - offset);
                    const std::string range = service_.binary(
                        "/api/v1/jobs/local-results/" + lower_uuid(file.id) + "?" +
                            form_encode({{"offset", std::to_string(offset)}, {"size", std::to_string(length)}}),
                        "GET", std::nullopt, RESULT_RANGE_BYTES);
                    if (range.size() != length) refuse(RESULT_DOWNLOAD_INCOMPLETE);
                    write_all(out.get(), range, folder.root() / temporary);
                    sha.update(range);
                }
                if (::fsync(out.get()) != 0) raise_io("fsync", folder.root() / temporary, errno);
                out.reset();
                const std::string got = sha.hex();
                if (got != file.sha256) refuse(RESULT_VERIFY_FAILED);
                provider_.directory(directory_grant);
                provider_.directory(target_grant);
                folder.publish(temporary, name);
                temporaries.pop_back();
                created.push_back({&folder, name, temporary_ids.back().second, got});
                temporary_ids.pop_back();
                saved.push_back(relative_of(name));
            }
        }
        (void)root;
    } catch (...) {
        for (std::size_t i = 0; i < temporaries.size(); ++i) {
            try {
                temporaries[i].first->unlink(temporaries[i].second, temporary_ids[i].second);
            } catch (...) {
                // Left under its temporary name; it never replaces anything.
            }
        }
        for (const Created& file : created) {
            try {
                if (!file.folder->exists(file.name)) continue;
                const struct stat status = file.folder->stat(file.name);
                if (S_ISLNK(status.st_mode) || identity(status) != file.identity) continue;
                if (pinned_digest(*file.folder, file.name) != file.sha256) continue;  // edited since: kept
                file.folder->unlink(file.name, file.identity);
            } catch (...) {
                // A file that cannot be checked is left alone.
            }
        }
        for (auto folder = created_folders.rbegin(); folder != created_folders.rend(); ++folder) {
            // Only an empty folder goes; anything put there since stays.
            (void)::unlinkat(folder->parent->descriptor(), folder->name.c_str(), AT_REMOVEDIR);
        }
        throw;
    }

    if (plan) {
        return Json{{"planned", saved}, {"count", saved.size()}, {"existing", kept}, {"folders", new_folders},
                    {"batch_id", id}};
    }
    Json answer{{"saved", saved}, {"count", saved.size()}, {"batch_id", id}};
    if (!exported.empty()) {
        if (const auto warning = record_export(exported)) answer["retention_warning"] = *warning;
    }
    return answer;
}

std::optional<std::string> TaskBridge::record_export(const std::vector<std::string>& asset_ids) {
    if (!service_.has_local_files_root()) return std::nullopt;
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const auto& id : asset_ids) {
        if (seen.insert(id).second) unique.push_back(id);
    }
    for (std::size_t start = 0; start < unique.size(); start += EXPORT_RECEIPT_CHUNK) {
        const std::size_t end = std::min(unique.size(), start + EXPORT_RECEIPT_CHUNK);
        try {
            service_.request("/api/v1/jobs/local-storage/export-receipt", "POST",
                             Json{{"assets", std::vector<std::string>(unique.begin() + static_cast<long>(start),
                                                                      unique.begin() + static_cast<long>(end))}});
        } catch (const std::exception&) {
            return native_text(nullptr, EXPORT_RECEIPT_FAILED);
        }
    }
    return std::nullopt;
}

}  // namespace zav_desktop
