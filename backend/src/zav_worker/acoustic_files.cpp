#include "zav_worker/acoustic_files.h"

#include <algorithm>
#include <map>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_worker/egg_recording.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/lpc_models.h"
#include "zav_contracts/m06_models.h"
#include "zav_contracts/m07_models.h"
#include "zav_contracts/m08_models.h"
#include "zav_contracts/m11_models.h"
#include "zav_contracts/m14_models.h"
#include "zav_contracts/spectrogram_audio_models.h"
#include "zav_contracts/storage_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace {

using namespace http_status;
using zav_api::StorageError;

constexpr std::string_view INPUT_UNAVAILABLE = "input_unavailable";

[[noreturn]] void refuse(std::string code, int status) { throw JobError(std::move(code), status); }

bool ends_with_any(const std::string& name, const auto& endings) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(std::begin(endings), std::end(endings),
                       [&](std::string_view e) { return !e.empty() && lower.ends_with(e); });
}

const InputRoleRule* rule_for(std::string_view role) {
    const auto found = std::find_if(INPUT_ROLE_RULES.begin(), INPUT_ROLE_RULES.end(),
                                    [&](const InputRoleRule& r) { return r.role == role; });
    return found == INPUT_ROLE_RULES.end() ? nullptr : &*found;
}

using ManifestModel = const zav_api::WireModel& (*)();
struct ManifestRow {
    std::string_view operation;
    ManifestModel model;
};
constexpr ManifestRow MANIFESTS[] = {
    {"mfa_alignment", &zav_api::M11Manifest},
    {"phonation_synthesis", &zav_api::M07Manifest},
    {"speech_synthesis", &zav_api::M06Manifest},
    {"phonology_induction", &zav_api::M14Manifest},
    {"pitch_manipulation", &zav_api::M08Manifest},
    {"lpc_analysis", &zav_api::LpcManifest},
    {"egg_analysis", &zav_api::EggManifest},
    {"spectrogram_to_audio", &zav_api::SpectrogramAudioManifest},
    {"acoustic_analysis", &zav_api::AcousticTaskManifest},
    {"textgrid_segment", &zav_api::AcousticTaskManifest},
};

// A readable asset of the owner, or input_unavailable (409) for any storage
// failure on the way.
db::Row readable_or_unavailable(zav_api::Storage& storage, db::PgConnection& conn, const std::string& owner,
                                const std::string& asset_id) {
    try {
        return storage.readable_asset(conn, owner, asset_id);
    } catch (const StorageError&) {
        refuse(std::string(INPUT_UNAVAILABLE), CONFLICT);
    } catch (const std::invalid_argument&) {
        refuse(std::string(INPUT_UNAVAILABLE), CONFLICT);
    }
}

std::string text_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) refuse(std::string(INPUT_UNAVAILABLE), CONFLICT);
    return found->get<std::string>();
}

}  // namespace

AcousticFiles::AcousticFiles(JobStore& jobs, zav_api::Storage& storage, std::optional<std::filesystem::path> reaper)
    : FilePipeline(jobs, storage), reaper_(std::move(reaper)) {}

bool AcousticFiles::admits(std::string_view code) const {
    return FILE_SAFE_ERRORS.contains(code) || ACOUSTIC_ERRORS.contains(code);
}

void AcousticFiles::run_batch_transaction(const std::function<void(db::Transaction&)>& body) {
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    auto t = tx(conn);
    db::commit_after(*t, [&](db::Transaction& tx) {
        storage_.require_writable(conn);
        body(tx);
    });
}

void AcousticFiles::check_result(db::Transaction& tx, const std::string& owner, const std::string& asset_id,
                                 const std::string& sha256, std::int64_t size_bytes) {
    std::optional<db::Row> found;
    try {
        found.emplace(storage_.readable_asset(*tx.pg(), owner, asset_id));
    } catch (const StorageError&) {
        refuse(std::string(INPUT_UNAVAILABLE), GONE);
    } catch (const std::invalid_argument&) {
        refuse(std::string(INPUT_UNAVAILABLE), GONE);
    }
    const db::Row& asset = *found;
    if (asset.get<std::optional<std::string>>("sha256") != sha256 ||
        asset.get<std::int64_t>("size_bytes") != size_bytes) {
        refuse(std::string(INPUT_UNAVAILABLE), GONE);
    }
}

std::vector<std::uint8_t> AcousticFiles::read_result_file(db::Transaction& tx, const std::string& owner,
                                                          const std::string& asset_id, const std::string& sha256,
                                                          std::int64_t size_bytes, std::int64_t limit) {
    check_result(tx, owner, asset_id, sha256, size_bytes);
    if (size_bytes > limit) refuse(std::string(INPUT_UNAVAILABLE), GONE);
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_file(*zav_api::canonical_uuid(asset_id), 0, size_bytes);
    } catch (const std::system_error&) {
        refuse(std::string(INPUT_UNAVAILABLE), GONE);
    }
    if (static_cast<std::int64_t>(bytes.size()) != size_bytes ||
        sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) != sha256) {
        refuse(std::string(INPUT_UNAVAILABLE), GONE);
    }
    return bytes;
}

std::vector<std::string> AcousticFiles::commit_then_delete(
    const std::string& owner, const std::function<std::vector<std::string>(db::Transaction&)>& body) {
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    std::vector<std::string> doomed;
    {
        auto t = tx(conn);
        db::commit_after(*t, [&](db::Transaction& tx) {
            storage_.require_writable(conn);
            doomed = body(tx);
        });
    }
    std::vector<std::string> failed;
    for (const std::string& id : doomed) {
        try {
            if (!zav_api::canonical_uuid(id)) continue;
            const db::Row asset = storage_.owned_asset(conn, owner, id);
            if (asset.get<std::string>("state") == "deleted") continue;
            if (storage_.discard(conn, asset, false).get<std::string>("state") != "deleted") failed.push_back(id);
        } catch (const CodedError& e) {
            // An asset that is gone already needs nothing more.
            if (e.status() != NOT_FOUND) failed.push_back(id);
        } catch (const std::exception&) {
            failed.push_back(id);
        }
    }
    return failed;
}

void AcousticFiles::heartbeat(const JobIdentity& job) {
    auto scope = storage_.locked_scope();
    _fence(scope->conn(), job);
}

std::filesystem::path AcousticFiles::scratch_path(const JobIdentity& job, const std::string& asset_id) {
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    _fence(conn, job);
    const db::Row out = _output(conn, job, asset_id);
    if (out.get<std::string>("kind") != OUTPUT_TEMPORARY) refuse("not_scratch", FORBIDDEN);
    return storage_.asset_path(out.get<std::string>("id"));
}

void AcousticFiles::release_scratch(const JobIdentity& job, const std::string& asset_id) {
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    const db::Row out = _output(conn, job, asset_id);
    if (out.get<std::string>("kind") != OUTPUT_TEMPORARY) refuse("not_scratch", FORBIDDEN);
    const db::Row after = storage_.discard(conn, out, false);
    if (after.get<std::string>("state") != "deleted") refuse("scratch_cleanup_failed", UNAVAILABLE);
}

std::optional<io::WavFileInfo> AcousticFiles::audio_layout(const ResolvedInput& input) {
    try {
        return egg_recording::recording_layout(storage_.asset_path(input.id));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<db::Row> AcousticFiles::_outputs(db::PgConnection& conn, const JobIdentity& job) {
    std::vector<db::Row> rows = FilePipeline::_outputs(conn, job);
    std::erase_if(rows, [](const db::Row& r) { return r.get<std::string>("state") == "deleted"; });
    return rows;
}

std::int64_t AcousticFiles::output_limit(const db::Row& job) const {
    const std::string operation = snapshot_of(job).value("operation", std::string());
    const bool many = std::find(MANY_OUTPUT_OPERATIONS.begin(), MANY_OUTPUT_OPERATIONS.end(), operation) !=
                      MANY_OUTPUT_OPERATIONS.end();
    return many ? MANY_OUTPUT_LIMIT : FILE_OUTPUT_LIMIT;
}

Json AcousticFiles::manifest(const std::string& operation, const Json& entries) const {
    const auto row = std::find_if(std::begin(MANIFESTS), std::end(MANIFESTS),
                                  [&](const ManifestRow& r) { return r.operation == operation; });
    if (row == std::end(MANIFESTS)) return FilePipeline::manifest(operation, entries);
    Json draft = Json::object();
    draft["policy_version"] = PUBLISHED_POLICY_VERSION;
    draft["files"] = entries;
    draft["core_version"] = core_version();
    if (row->model == &zav_api::AcousticTaskManifest) draft["operation"] = operation;
    if (operation == "egg_analysis") draft["format_revision"] = DEFAULT_EGG_REVISION;
    return row->model().validate(draft);
}

ResolvedInputs AcousticFiles::validate_batch_input(db::Transaction& tx, const std::string& owner,
                                                   const std::string& project_id, const Json& references,
                                                   double now) {
    db::PgConnection& conn = *tx.pg();
    ResolvedInputs out;
    if (!references.is_object()) return out;
    const auto project = zav_api::canonical_uuid(project_id);
    for (const auto& [role, reference] : references.items()) {
        if (reference.is_null()) continue;
        const std::string asset_id = text_of(reference, "asset_id");
        const std::string sha256 = text_of(reference, "sha256");
        const db::Row asset = readable_or_unavailable(storage_, conn, owner, asset_id);
        const auto digest = asset.get<std::optional<std::string>>("sha256");
        const double expires = asset.get<double>("expires_at");
        if (!project || asset.get<std::string>("project_id") != *project || digest != sha256 ||
            expires <= now + INPUT_LIFETIME_SECONDS) {
            refuse(std::string(INPUT_UNAVAILABLE), CONFLICT);
        }
        const InputRoleRule* rule = rule_for(role);
        const std::string name = asset.get<std::string>("name");
        const std::int64_t size = asset.get<std::int64_t>("size_bytes");
        if (rule == nullptr || size > rule->max_bytes || !ends_with_any(name, rule->endings)) {
            refuse("invalid_input", UNPROCESSABLE);
        }
        const std::string id = asset.get<std::string>("id");
        if (role == "parent_result") {
            bool published = false;
            for (const db::Row& job :
                 tx.execute("SELECT j.snapshot, j.result_manifest FROM zav_storage.job_assets ja JOIN {jobs} j "
                            "ON j.id = ja.job_id::text WHERE ja.asset_id::text = ? AND ja.role = 'output' "
                            "AND j.state = 'succeeded'",
                            {id})) {
                const Json snapshot = read_ordered_json(job.get<std::string>("snapshot"));
                const auto manifest_text = job.get<std::optional<std::string>>("result_manifest");
                if (snapshot.value("operation", "") != "acoustic_analysis" || !manifest_text) continue;
                const Json manifest = read_ordered_json(*manifest_text);
                for (const Json& file : manifest.value("files", Json::array())) {
                    if (file.value("id", "") == id) published = true;
                }
            }
            if (!published) refuse("invalid_parent_result", UNPROCESSABLE);
        }
        out.push_back(ResolvedInput{id, role, *digest, expires, size, name});
    }
    return out;
}

void AcousticFiles::link_batch_inputs(db::Transaction& tx, const std::string& job_id, const Json& record,
                                      const ResolvedInputs& inputs, double now) {
    for (const ResolvedInput& input : inputs) {
        tx.execute(
            "INSERT INTO zav_storage.job_assets (job_id, asset_id, owner_id, project_id, role, generation, "
            "input_sha256, input_expires_at, created_at) VALUES (?, ?, ?, ?, 'input', 0, ?, ?, ?)",
            {job_id, input.id, record.at("owner_id").get<std::string>(), record.at("project_id").get<std::string>(),
             input.sha256, input.expires_at ? db::Value(*input.expires_at) : db::Value(), now});
    }
}

void AcousticFiles::read_parameter_reference(db::Transaction& tx, const std::string& owner,
                                             const std::string& project_id, const Json& reference) {
    db::PgConnection& conn = *tx.pg();
    try {
        const db::Row asset = readable_or_unavailable(storage_, conn, owner, text_of(reference, "asset_id"));
        const auto project = zav_api::canonical_uuid(project_id);
        if (!project || asset.get<std::string>("project_id") != *project ||
            asset.get<std::optional<std::string>>("sha256") != text_of(reference, "sha256") ||
            asset.get<std::int64_t>("size_bytes") > PARAMETER_TABLE_MAX_BYTES ||
            !ends_with_any(asset.get<std::string>("name"), PARAMETER_TABLE_ENDINGS)) {
            refuse(std::string(INPUT_UNAVAILABLE), CONFLICT);
        }
    } catch (const std::system_error&) {
        refuse(std::string(INPUT_UNAVAILABLE), CONFLICT);
    }
}

}  // namespace zav_worker
