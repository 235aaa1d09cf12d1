// The job-resources port operations of the desktop's local file store
// (local_acoustic_files.h): claim, outputs, inputs, publication and failure.
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_acoustic_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "phonetic_core/models/audio_bounds.h"
#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/lpc_models.h"
#include "zav_contracts/m05_models.h"
#include "zav_contracts/m06_models.h"
#include "zav_contracts/m07_models.h"
#include "zav_contracts/m08_models.h"
#include "zav_contracts/m11_models.h"
#include "zav_contracts/m14_models.h"
#include "zav_contracts/protocol_version.h"
#include "zav_contracts/spectrogram_audio_models.h"
#include "zav_contracts/storage_models.h"
#include "zav_contracts/storage_policy.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/wav_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/m05_errors.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

using namespace local_files;

namespace {

using namespace http_status;

namespace fs = std::filesystem;

// Codes fail() keeps beside the two catalogues.
constexpr CodeSet<4> KEPT_FAILURE_CODES{{"cancelled", "disk_space_low", "input_unavailable", "output_budget_exceeded"}};

// The policy version every local manifest is built with.
constexpr std::int64_t MANIFEST_POLICY_VERSION = 2;

// Roles whose resolution does not require the record's own role, with the
// name ending each must carry (compared as written) and its refusal.
constexpr std::string_view PARENT_RESULT = "parent_result";
constexpr std::string_view M07_ANALYSIS = "m07_analysis";
constexpr std::string_view M07_ANALYSIS_ENDING = ".m07.json";
constexpr std::string_view PARENT_RESULT_ENDING = ".zav.json";
constexpr std::string_view PARENT_TABLE = "parent_table";
constexpr std::string_view PARENT_TABLE_NAME = "result.zav.sqlite";
constexpr std::string_view BUNDLE_REVISION = "m01-bundle/2";

// ---- Manifests by operation

using ManifestModel = const zav_api::WireModel& (*)();
// Adds the model's extra field from the snapshot.
using ManifestExtra = void (*)(const Json& snapshot, Json& manifest);

const Json& config_of(const Json& snapshot) {
    static const Json empty = Json::object();
    const auto config = snapshot.find("config");
    return config != snapshot.end() && config->is_object() ? *config : empty;
}

void egg_revision(const Json& snapshot, Json& manifest) {
    const Json& config = config_of(snapshot);
    if (config.value("egg_bundle_revision", Json()) == "m03/2") manifest["format_revision"] = "m03/2";
}

void acoustic_revision(const Json& snapshot, Json& manifest) {
    const Json& config = config_of(snapshot);
    const auto analysis = config.find("analysis");
    const bool extended = analysis != config.end() && analysis->is_object() && analysis->contains("extended") &&
                          !(*analysis)["extended"].is_null();
    if (extended || config.value("bounded_bundle", Json()) == true) manifest["format_revision"] = BUNDLE_REVISION;
}

struct ManifestRow {
    std::string_view operation;
    ManifestModel model;
    ManifestExtra extra;
};
// The manifest model of each operation's results; any other operation
// publishes an AcousticTaskManifest.
constexpr ManifestRow MANIFESTS[] = {
    {"spectrogram_to_audio", &zav_api::SpectrogramAudioManifest, nullptr},
    {"lip_analysis", &zav_api::M05Manifest, nullptr},
    {"mfa_alignment", &zav_api::M11Manifest, nullptr},
    {"phonation_synthesis", &zav_api::M07Manifest, nullptr},
    {"speech_synthesis", &zav_api::M06Manifest, nullptr},
    {"phonology_induction", &zav_api::M14Manifest, nullptr},
    {"pitch_manipulation", &zav_api::M08Manifest, nullptr},
    {"lpc_analysis", &zav_api::LpcManifest, nullptr},
    {"egg_analysis", &zav_api::EggManifest, &egg_revision},
};
constexpr ManifestRow DEFAULT_MANIFEST{"*", &zav_api::AcousticTaskManifest, &acoustic_revision};

const ManifestRow& manifest_for(std::string_view operation) {
    const auto row = std::find_if(std::begin(MANIFESTS), std::end(MANIFESTS),
                                  [&](const ManifestRow& r) { return r.operation == operation; });
    return row == std::end(MANIFESTS) ? DEFAULT_MANIFEST : *row;
}

using io::FileDescriptor;

// Syncs that an operation needs done before it answers, but in no order with
// the commit of the job database that ends it (that commit only extends the
// job's lease), run on a thread of their own so that the two overlap. wait()
// answers once the work is done and raises its failure. The thread is joined
// in every case, also when the operation fails before wait().
class OverlappedSync {
public:
    explicit OverlappedSync(std::function<void()> work)
        : work_(std::move(work)), thread_([this] {
              try {
                  work_();
              } catch (...) {
                  failure_ = std::current_exception();
              }
          }) {}
    ~OverlappedSync() {
        if (thread_.joinable()) thread_.join();
    }
    OverlappedSync(const OverlappedSync&) = delete;
    OverlappedSync& operator=(const OverlappedSync&) = delete;

    void wait() {
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::function<void()> work_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Appends `bytes` to an output's file; answers the sync (and close) of the
// file, started.
std::unique_ptr<OverlappedSync> append_syncing(const fs::path& path, std::span<const std::uint8_t> bytes) {
    auto file = std::make_shared<FileDescriptor>(open_file(path, O_WRONLY | O_APPEND));
    io::write_all(*file, path, bytes);
    return std::make_unique<OverlappedSync>([file, path] { io::sync_and_close(*file, path); });
}

// Creates the empty files of new outputs (of one folder); answers the sync of
// each file and then of their folder (which holds their names), started.
std::unique_ptr<OverlappedSync> create_syncing(const std::vector<fs::path>& paths) {
    auto files = std::make_shared<std::vector<std::unique_ptr<FileDescriptor>>>();
    for (const fs::path& path : paths) {
        files->push_back(std::make_unique<FileDescriptor>(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644)));
        if (files->back()->get() < 0) io::raise_os_error("state file create", path, errno);
    }
    return std::make_unique<OverlappedSync>([files, paths] {
        for (std::size_t i = 0; i < paths.size(); ++i) io::sync_and_close(*(*files)[i], paths[i]);
        if (!paths.empty()) io::sync_directory(paths.front().parent_path());
    });
}

}  // namespace

// ---- Port operations -------------------------------------------------------------

std::optional<db::Row> LocalAcousticFiles::claim(const std::string& worker_id) {
    return batch_transaction([&](db::Transaction& tx) { return steps_.claim_next(tx, worker_id); });
}

void LocalAcousticFiles::heartbeat(const JobIdentity& job) {
    lease_transaction([&](db::Transaction& tx) { _fence(tx, job); });
}

Json LocalAcousticFiles::output(const JobIdentity& job, const std::string& name, std::string_view kind,
                                std::optional<std::int64_t> declared_size) {
    return std::move(outputs(job, {OutputRequest{name, kind, declared_size}}).front());
}

std::vector<Json> LocalAcousticFiles::outputs(const JobIdentity& job, const std::vector<OutputRequest>& requests) {
    // Every local output declares its size.
    for (const OutputRequest& request : requests) {
        if ((request.kind != OUTPUT_TEMPORARY && request.kind != OUTPUT_RESULT) ||
            request.expected_size.value_or(0) <= 0) {
            refuse("invalid_output", UNPROCESSABLE);
        }
    }
    // The records are on disk before the files are made (a file never exists
    // without its record); the files' syncs run while the lease's extension
    // commits, and the call answers once both are done. The job database
    // changes nothing but the lease here.
    std::unique_ptr<OverlappedSync> sync;
    std::vector<Json> created = lease_transaction([&](db::Transaction& tx) {
        const db::Row row = _fence(tx, job);
        std::vector<std::string> existing = generation_outputs(job);
        std::int64_t used = 0;
        for (const std::string& id : existing) {
            const Json& record = _asset(id);
            used = saturating_add(used, saturating_add(count_of(record, "size_bytes"), count_of(record, "reserved_bytes")));
        }
        // A snapshot without a whole-number budget admits no output at all.
        const std::int64_t allowed = count_of(config_of(snapshot_of(row)), "max_output_bytes");
        const double now = tx.now();
        std::vector<Json> records;
        std::vector<fs::path> paths;
        for (const OutputRequest& request : requests) {
            const std::int64_t expected_size = *request.expected_size;
            if (existing.size() >= MAX_GENERATION_OUTPUTS || saturating_add(used, expected_size) > allowed) {
                refuse("output_budget_exceeded", PAYLOAD_TOO_LARGE);
            }
            // Judged with the reservations of the records made before it.
            _budget(expected_size);
            const std::string id = random_uuid();
            Json record = new_record(id, request.name, nullptr, request.kind, nullptr, expected_size);
            record["job_id"] = job.job_id;
            record["generation"] = job.generation;
            record["retention_created_at"] = now;
            state_["assets"][id] = record;
            existing.push_back(id);
            used = saturating_add(used, expected_size);
            paths.push_back(_path(id));
            records.push_back(std::move(record));
        }
        _save(state_);
        sync = create_syncing(paths);
        return records;
    });
    sync->wait();
    return created;
}

Json LocalAcousticFiles::write(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
                               std::span<const std::uint8_t> bytes) {
    // The piece's sync runs while the lease's extension commits; the call
    // answers only once the piece is on disk. The commit changes nothing but
    // the lease, so it does not wait for the disk itself.
    std::unique_ptr<OverlappedSync> sync;
    lease_transaction([&](db::Transaction& tx) {
        _fence(tx, job);
        const Json& record = generation_output(job, asset_id);
        require_within_declared(asset_id);
        const auto length = static_cast<std::int64_t>(bytes.size());
        if (text_of(record, "state") != ASSET_UPLOADING || sealed(record) ||
            offset != count_of(record, "size_bytes") || length < 1 || length > MAX_PIECE_BYTES ||
            saturating_add(offset, length) > count_of(record, "expected_bytes")) {
            refuse("invalid_output_chunk", CONFLICT);
        }
        sync = append_syncing(_path(asset_id), bytes);
    });
    sync->wait();
    return nullptr;
}

std::vector<std::uint8_t> LocalAcousticFiles::read_input(const JobIdentity& job, const std::string& asset_id,
                                                         std::int64_t offset, std::int64_t size) {
    return lease_transaction([&](db::Transaction& tx) {
        const db::Row row = _fence(tx, job);
        const Json& inputs = config_of(snapshot_of(row)).value("inputs", Json::array());
        const bool listed = inputs.is_array() && std::find(inputs.begin(), inputs.end(), Json(asset_id)) != inputs.end();
        if (!listed || size < 1 || size > MAX_PIECE_BYTES || offset < 0) refuse("input_unavailable", FORBIDDEN);
        return read_at(_path(asset_id), offset, size);
    });
}

void LocalAcousticFiles::seal(const JobIdentity& job, const std::string& asset_id) { seal_all(job, {asset_id}); }

void LocalAcousticFiles::seal_all(const JobIdentity& job, const std::vector<std::string>& asset_ids) {
    // The digests are on disk (the state file is synced) before the call
    // answers; the job database changes nothing but the lease.
    lease_transaction([&](db::Transaction& tx) {
        _fence(tx, job);
        for (const std::string& asset_id : asset_ids) {
            Json& record = generation_output(job, asset_id);
            require_within_declared(asset_id);
            const fs::path path = _path(asset_id);
            const auto st = lstat_of(path);
            const std::int64_t size = count_of(record, "size_bytes");
            if (size != count_of(record, "expected_bytes") || !st || st->st_size != size) {
                refuse("upload_incomplete", CONFLICT);
            }
            const FileIdentity hashed = identity_of(*st);
            record["sha256"] = file_sha256(path, SEAL_HASH_BLOCK_BYTES);
            record[CONTENT_IDENTITY] = hashed.to_json();
        }
        _save(state_);
    });
}

std::filesystem::path LocalAcousticFiles::scratch_path(const JobIdentity& job, const std::string& asset_id) {
    return lease_transaction([&](db::Transaction& tx) {
        _fence(tx, job);
        const Json& record = generation_output(job, asset_id);
        if (text_of(record, "kind") != OUTPUT_TEMPORARY) refuse("not_scratch", FORBIDDEN);
        return _path(asset_id);
    });
}

void LocalAcousticFiles::release_scratch(const JobIdentity& job, const std::string& asset_id) {
    locked([&](Json&) {
        const Json& record = generation_output(job, asset_id);
        if (text_of(record, "kind") != OUTPUT_TEMPORARY) refuse("not_scratch", FORBIDDEN);
        _delete(asset_id);
    });
}

void LocalAcousticFiles::release_scratch_all(const JobIdentity& job, const std::vector<std::string>& asset_ids) {
    std::exception_ptr refused;
    locked([&](Json&) {
        std::vector<std::string> released;
        for (const std::string& asset_id : asset_ids) {
            if (std::find(released.begin(), released.end(), asset_id) != released.end()) continue;
            try {
                const Json& record = generation_output(job, asset_id);
                if (text_of(record, "kind") != OUTPUT_TEMPORARY) refuse("not_scratch", FORBIDDEN);
                released.push_back(asset_id);
            } catch (const JobError&) {
                if (!refused) refused = std::current_exception();
            }
        }
        _delete_all(released);
    });
    if (refused) std::rethrow_exception(refused);
}

Json LocalAcousticFiles::complete(const JobIdentity& job) {
    return batch_transaction([&](db::Transaction& tx) {
        db::Row row = _fence(tx, job);
        std::vector<std::string> outputs = generation_outputs(job);
        std::sort(outputs.begin(), outputs.end());
        if (outputs.empty()) refuse("incomplete_output_batch", CONFLICT);
        for (const std::string& id : outputs) {
            const Json& record = _asset(id);
            if (text_of(record, "kind") != OUTPUT_RESULT || text_of(record, "state") != ASSET_UPLOADING ||
                !sealed(record)) {
                refuse("incomplete_output_batch", CONFLICT);
            }
        }
        Json files = Json::array();
        for (const std::string& id : outputs) {
            const Json& record = _asset(id);
            const auto st = lstat_of(_path(id));
            if (!st || st->st_size != count_of(record, "size_bytes")) refuse("output_changed", CONFLICT);
            Json entry = Json::object();
            entry["id"] = id;
            entry["name"] = record.value("name", Json());
            entry["kind"] = OUTPUT_RESULT;
            entry["size_bytes"] = count_of(record, "size_bytes");
            entry["sha256"] = record.value("sha256", Json());
            entry["expires_at"] = nullptr;
            files.push_back(std::move(entry));
        }

        const Json snapshot = snapshot_of(row);
        const std::string operation = snapshot.value("operation", std::string());
        const ManifestRow& kind = manifest_for(operation);
        Json draft = Json::object();
        draft["policy_version"] = MANIFEST_POLICY_VERSION;
        draft["operation"] = operation;
        draft["core_version"] = zav_api::core_version();
        draft["files"] = std::move(files);
        if (kind.extra != nullptr) kind.extra(snapshot, draft);
        const Json manifest = kind.model().validate(draft);

        row = _fence(tx, job);
        for (const std::string& id : outputs) {
            Json& record = _asset(id);
            record["state"] = ASSET_READY;
            record["reserved_bytes"] = 0;
        }
        // Saved before the job's success commits: should the commit not
        // happen, the outputs stay invisible and recovery deletes them.
        _save(state_);
        steps_.mark_succeeded(tx, row, canonical(manifest));
        return manifest;
    });
}

void LocalAcousticFiles::delete_generation_outputs(db::Transaction& tx, const JobIdentity& job) {
    const auto row = steps_.find_job(tx, job.job_id);
    const bool published = row && row->get<std::string>("state") == "succeeded" &&
                           row->get<std::int64_t>("generation") == job.generation;
    if (published) return;
    _delete_all(generation_outputs(job));
}

void LocalAcousticFiles::fail(const JobIdentity& job, const std::string& code) {
    batch_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        steps_.recover_expired(tx, now);
        auto row = steps_.find_job(tx, job.job_id);
        if (row && row->get<std::int64_t>("generation") == job.generation &&
            row->get<std::optional<std::string>>("worker_id") == job.worker_id &&
            ACTIVE.contains(row->get<std::string>("state"))) {
            const bool cancelled = row->get<std::string>("state") == "cancel_requested" || code == "cancelled";
            const std::string state = cancelled ? "cancelled" : "failed";
            const std::string kept = ACOUSTIC_ERRORS.contains(code) || M05_ERRORS.contains(code) ||
                                             KEPT_FAILURE_CODES.contains(code)
                                         ? code
                                         : std::string(EXECUTION_FAILED);
            steps_.end_run(tx, *row, state, kept, now);
        }
        delete_generation_outputs(tx, job);
    });
}

ResolvedInputs LocalAcousticFiles::validate_batch_input(db::Transaction& tx, const std::string& owner,
                                                        const std::string& project_id, const Json& references,
                                                        double) {
    if (owner != LOCAL_OWNER || project_id != LOCAL_PROJECT) refuse("project_not_found", NOT_FOUND);
    // Step 4's visibility check: any refusal or file-system error is "unavailable".
    const auto visible = [&](const Json& record) {
        try {
            _readable(tx, record);
        } catch (const JobError&) {
            refuse("input_unavailable", CONFLICT);
        } catch (const std::system_error&) {
            refuse("input_unavailable", CONFLICT);
        }
    };
    const auto resolved = [](const Json& record, const std::string& role) {
        return ResolvedInput{text_of(record, "id"), role,
                             text_of(record, "sha256"), std::nullopt,
                             count_of(record, "size_bytes"), text_of(record, "name")};
    };
    ResolvedInputs out;
    for (const auto& [role, reference] : references.items()) {
        if (reference.is_null()) continue;
        const Json& record = _asset(reference.at("asset_id").get<std::string>());
        const bool any_role = role == PARENT_RESULT || role == M07_ANALYSIS;
        if (text_of(record, "state") != ASSET_READY || record.value("sha256", Json()) != reference.at("sha256") ||
            (!any_role && record.value("role", Json()) != role)) {
            refuse("input_unavailable", CONFLICT);
        }
        const std::string name = text_of(record, "name");
        std::optional<Json> producer_manifest;
        if (role == M07_ANALYSIS && !name.ends_with(M07_ANALYSIS_ENDING)) {
            refuse("m07_analysis_unavailable", UNPROCESSABLE);
        }
        if (role == PARENT_RESULT) {
            if (!name.ends_with(PARENT_RESULT_ENDING) || !has_job(record)) {
                refuse("invalid_parent_result", UNPROCESSABLE);
            }
            const auto producer = steps_.find_job(tx, record["job_id"].get<std::string>());
            if (!producer || snapshot_of(*producer).value("operation", Json()) != "acoustic_analysis") {
                refuse("invalid_parent_result", UNPROCESSABLE);
            }
            const auto manifest = producer->get<std::optional<std::string>>("result_manifest");
            if (manifest && !manifest->empty()) producer_manifest = read_ordered_json(*manifest);
        }
        visible(record);
        out.push_back(resolved(record, role));
        if (producer_manifest && producer_manifest->value("format_revision", Json()) == BUNDLE_REVISION) {
            for (const Json& file : producer_manifest->value("files", Json::array())) {
                if (file.value("name", Json()) != PARENT_TABLE_NAME) continue;
                const Json* table = nullptr;
                try {
                    table = &_asset(file.at("id").get<std::string>());
                } catch (const JobError&) {
                    refuse("input_unavailable", CONFLICT);
                }
                visible(*table);
                out.push_back(resolved(*table, std::string(PARENT_TABLE)));
            }
        }
    }
    return out;
}

void LocalAcousticFiles::link_batch_inputs(db::Transaction&, const std::string&, const Json&, const ResolvedInputs&,
                                           double) {}

}  // namespace zav_worker
