#include "zav_worker/local_retention.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include "zav_contracts/quota.h"
#include "zav_contracts/storage_models.h"
#include "zav_worker/acoustic_stream_executor.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/m05_executor.h"
#include "zav_worker/mfa/attempts.h"
#include "zav_worker/mfa/runtime.h"

namespace fs = std::filesystem;

namespace zav_worker {
namespace {

using zav_api::StorageError;

constexpr int METADATA_REJECTED_STATUS = 503;

[[noreturn]] void reject_metadata() {
    throw StorageError(std::string(RETENTION_METADATA_REJECTED), METADATA_REJECTED_STATUS);
}

void require(bool condition) {
    if (!condition) reject_metadata();
}

// ---- Strict readers of stored values (a truth value is no number and a
// number no truth value; a whole number is not written with a point)

bool positive_time(const Json& value) {
    return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() > 0;
}

// The value of a whole number that fits 64 bits, or nothing.
std::optional<std::int64_t> whole(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

bool whole_at_least(const Json& value, std::int64_t least) {
    const auto number = whole(value);
    return number && *number >= least;
}

bool days_value(const Json& value) {
    const auto number = whole(value);
    return number && *number >= MIN_RETENTION_DAYS && *number <= MAX_RETENTION_DAYS;
}

const Json& field(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) reject_metadata();
    return *it;
}

RetentionRecord parse_record(const Json& value) {
    require(value.is_object());
    const Json& first_seen = field(value, "first_seen");
    const Json& created_at = field(value, "created_at");
    const Json& touched_at = field(value, "touched_at");
    const Json& exported_at = field(value, "exported_at");
    require(positive_time(first_seen) && positive_time(created_at) && positive_time(touched_at));
    require(exported_at.is_null() || positive_time(exported_at));
    RetentionRecord record{first_seen.get<double>(), created_at.get<double>(), touched_at.get<double>(), std::nullopt};
    if (!exported_at.is_null()) record.exported_at = exported_at.get<double>();
    return record;
}

bool optional_time(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it != record.end() && (it->is_null() || positive_time(*it));
}

// A failure code as the diagnostic bookkeeping records it.
bool failure_code(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

void check_attempt(const std::string& name, const Json& record) {
    const std::optional<mfa::AttemptName> parsed = mfa::parse_attempt_name(name);
    require(parsed.has_value() && record.is_object());
    const Json& registry = field(record, "registry");
    require(registry.is_string() && fs::path(registry.get<std::string>()).is_absolute());
    const Json& job_id = field(record, "job_id");
    require(job_id.is_string() && job_id.get<std::string>() == parsed->job_id);
    const Json& generation = field(record, "generation");
    require(whole_at_least(generation, 0) && generation.get<std::int64_t>() == parsed->generation);
    const Json& directory_id = field(record, "directory_id");
    require(directory_id.is_array() && directory_id.size() == 2 && whole_at_least(directory_id[0], 0) &&
            whole_at_least(directory_id[1], 1));
    require(whole_at_least(field(record, "size_bytes"), 0));
    require(field(record, "removed").is_boolean());
    require(positive_time(field(record, "first_seen")) && positive_time(field(record, "created_at")));
    require(optional_time(record, "completed_at") && optional_time(record, "removed_at"));
    const auto failure = record.find("last_failure");
    require(failure == record.end() || failure_code(*failure));
}

}  // namespace

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double clamp_time(double stored, double now) {
    return std::isfinite(stored) && stored > 0 && stored <= now ? stored : now;
}

double clamp_time(const Json& stored, double now) {
    return stored.is_number() ? clamp_time(stored.get<double>(), now) : now;
}

Json retention_policy_json(const RetentionPolicy& policy) {
    Json records = Json::object();
    for (const auto& [id, record] : policy.records) {
        records[id] = Json{{"first_seen", record.first_seen},
                           {"created_at", record.created_at},
                           {"touched_at", record.touched_at},
                           {"exported_at", record.exported_at ? Json(*record.exported_at) : Json(nullptr)}};
    }
    return Json{{"schema", RETENTION_SCHEMA},
                {"instance_id", policy.instance_id},
                {"enabled", policy.enabled},
                {"days", policy.days},
                {"exported_cache_days", policy.exported_cache_days},
                {"clean_unused_inputs", policy.clean_unused_inputs},
                {"last_sweep", policy.last_sweep},
                {"records", std::move(records)},
                {"mfa_attempts", policy.mfa_attempts},
                {"last_result", policy.last_result}};
}

RetentionPolicy parse_retention_policy(const Json& value, std::string_view instance_id) {
    require(value.is_object());
    const Json& schema = field(value, "schema");
    require(schema.is_string() && schema.get<std::string>() == RETENTION_SCHEMA);
    const Json& instance = field(value, "instance_id");
    require(instance.is_string() && instance.get<std::string>() == instance_id);
    RetentionPolicy policy;
    policy.instance_id = std::string(instance_id);

    const Json& enabled = field(value, "enabled");
    const Json& days = field(value, "days");
    const Json& exported_days = field(value, "exported_cache_days");
    require(enabled.is_boolean() && days_value(days) && days_value(exported_days));
    policy.enabled = enabled.get<bool>();
    policy.days = days.get<std::int64_t>();
    policy.exported_cache_days = exported_days.get<std::int64_t>();
    if (const auto clean = value.find("clean_unused_inputs"); clean != value.end()) {
        require(clean->is_boolean());
        policy.clean_unused_inputs = clean->get<bool>();
    }
    if (const auto last = value.find("last_sweep"); last != value.end()) {
        require(last->is_number() && std::isfinite(last->get<double>()) && last->get<double>() >= 0);
        policy.last_sweep = last->get<double>();
    }

    const Json& records = field(value, "records");
    require(records.is_object());
    for (const auto& [id, record] : records.items()) {
        require(zav_api::canonical_uuid(id).has_value());
        policy.records.emplace(id, parse_record(record));
    }
    if (const auto attempts = value.find("mfa_attempts"); attempts != value.end()) {
        require(attempts->is_object());
        for (const auto& [name, record] : attempts->items()) check_attempt(name, record);
        policy.mfa_attempts = *attempts;
    }
    if (const auto last = value.find("last_result"); last != value.end()) {
        require(last->is_null() || last->is_object());
        policy.last_result = *last;
    }
    return policy;
}

namespace {

// The policy and the text it was read from (nothing for an absent file).
struct LoadedPolicy {
    RetentionPolicy policy;
    std::optional<std::string> text;
};

LoadedPolicy load_policy(const fs::path& root, std::string_view instance_id) {
    const fs::path path = root / RETENTION_FILE;
    LoadedPolicy loaded;
    try {
        io::no_links(path);
        loaded.text = io::read_state_file(path, MAX_RETENTION_FILE_BYTES);
    } catch (const std::invalid_argument&) {
        reject_metadata();
    } catch (const io::StateFileError&) {
        reject_metadata();
    }
    if (loaded.text) {
        loaded.policy = parse_retention_policy(read_ordered_json(*loaded.text), instance_id);
    } else {
        loaded.policy.instance_id = std::string(instance_id);
    }
    return loaded;
}

}  // namespace

RetentionPolicy load_retention_policy(const fs::path& root, std::string_view instance_id) {
    return load_policy(root, instance_id).policy;
}

void save_retention_policy(const fs::path& root, const RetentionPolicy& policy) {
    const std::string text = canonical_json(retention_policy_json(policy));
    if (text.size() > MAX_RETENTION_FILE_BYTES) reject_metadata();
    const fs::path next = root / RETENTION_NEXT_FILE;
    try {
        io::no_links(next);
        io::replace_file(next, root / RETENTION_FILE, text);
    } catch (const std::invalid_argument&) {
        reject_metadata();
    } catch (const io::StateFileError&) {
        reject_metadata();
    }
}

// ---- Observation and the sweep's rules

namespace {

constexpr std::string_view RESULT_KIND = "result";
constexpr std::string_view SUCCEEDED = "succeeded";
constexpr int CACHE_TASKS_ACTIVE_STATUS = 409;
constexpr int RESULT_CHANGED_STATUS = 409;
constexpr int INVALID_REQUEST_STATUS = 422;
// The jobs whose diagnostic folders may be registered.
constexpr std::string_view MFA_OPERATION = "mfa_alignment";
constexpr std::string_view DESKTOP_ROUTE = "desktop-local";

double now_or_wall(std::optional<double> now) { return now ? *now : wall_clock(); }

std::string text_of(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t whole_of(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() ? whole(*it).value_or(0) : 0;
}

const Json& assets_of(const Json& state) {
    static const Json none = Json::object();
    const auto it = state.find("assets");
    return it != state.end() && it->is_object() ? *it : none;
}

bool ready(const Json& asset) { return text_of(asset, "state") == ASSET_READY; }
bool ready_of_kind(const Json& asset, std::string_view kind) { return ready(asset) && text_of(asset, "kind") == kind; }

// The asset's own clamped last use, or nothing when it records none.
std::optional<double> asset_touched(const Json& asset, double now) {
    const auto it = asset.find("retention_touched_at");
    if (it == asset.end() || it->is_null()) return std::nullopt;
    return clamp_time(*it, now);
}

// Brings the records in line with the store: records of vanished or deleted
// assets go, every ready input and result gets one, and inputs take the
// store's newer touch times.
void observe(RetentionPolicy& policy, const Json& state, double now) {
    const Json& assets = assets_of(state);
    std::erase_if(policy.records, [&](const auto& entry) {
        const auto it = assets.find(entry.first);
        return it == assets.end() || text_of(*it, "state") == ASSET_DELETED;
    });
    for (const auto& [id, asset] : assets.items()) {
        const bool input = ready_of_kind(asset, KIND_INPUT);
        if (!input && !ready_of_kind(asset, RESULT_KIND)) continue;
        auto [it, added] = policy.records.try_emplace(id);
        RetentionRecord& record = it->second;
        if (added) {
            const auto created = asset.find("retention_created_at");
            record.first_seen = now;
            record.created_at = created == asset.end() ? now : clamp_time(*created, now);
            record.touched_at = record.created_at;
        }
        if (input) {
            if (const auto touched = asset_touched(asset, now)) {
                record.touched_at = std::max(record.touched_at, *touched);
            }
        }
    }
}

// What the sweep needs of one job row.
struct JobFacts {
    std::string state;
    std::int64_t generation = 0;
    std::string operation;
    Json snapshot;
};

std::map<std::string, JobFacts> read_jobs(db::Transaction& tx) {
    std::map<std::string, JobFacts> jobs;
    for (const db::Row& row : tx.execute("SELECT id, state, generation, snapshot FROM {jobs}")) {
        JobFacts facts{row.get<std::string>("state"),
                       row.get<std::int64_t>("generation"),
                       {},
                       read_ordered_json(row.get<std::string>("snapshot"))};
        facts.operation = text_of(facts.snapshot, "operation");
        jobs.emplace(row.get<std::string>("id"), std::move(facts));
    }
    return jobs;
}

// Every text of a JSON value, keys included (inputs are also named by keys,
// as in a map from input id to its digest).
void collect_texts(const Json& value, std::set<std::string>& out) {
    if (value.is_string()) {
        out.insert(value.get<std::string>());
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            out.insert(key);
            collect_texts(item, out);
        }
    } else if (value.is_array()) {
        for (const Json& item : value) collect_texts(item, out);
    }
}

// The texts of every item of an open batch (neither closed nor being
// cancelled); none when the database has no batch tables.
std::set<std::string> open_batch_texts(db::Transaction& tx) {
    std::set<std::string> texts;
    if (tx.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'acoustic_batches'").empty()) {
        return texts;
    }
    const db::Result items = tx.execute(
        "SELECT i.input_snapshot FROM acoustic_batch_items i JOIN acoustic_batches b ON b.id = i.batch_id "
        "WHERE b.closed_at IS NULL AND b.cancel_requested = 0");
    for (const db::Row& row : items) collect_texts(read_ordered_json(row.get<std::string>("input_snapshot")), texts);
    return texts;
}

// The latest of a record's own times: the asset's creation, its first
// observation by this policy (no age counts from before the policy saw the
// asset) and its last known use.
double record_since(const RetentionRecord& record, double now) {
    return std::max(
        {clamp_time(record.first_seen, now), clamp_time(record.created_at, now), clamp_time(record.touched_at, now)});
}

// Whether a ready result may go on its own account (whole jobs are decided
// afterwards): its job succeeded in the result's generation and is not
// protected, and it has gone unused for the policy's age (counted from the
// export too, under the shorter exported age, once it was exported).
bool result_eligible(const Json& asset, const RetentionRecord& record, const std::map<std::string, JobFacts>& jobs,
                     const RetentionPolicy& policy, double now, bool all_cache) {
    const auto job = jobs.find(text_of(asset, "job_id"));
    if (job == jobs.end() || job->second.state != SUCCEEDED ||
        job->second.generation != whole_of(asset, "generation") ||
        PROTECTED_OPERATIONS.contains(job->second.operation)) {
        return false;
    }
    if (all_cache) return true;
    double since = record_since(record, now);
    if (const auto touched = asset_touched(asset, now)) since = std::max(since, *touched);
    std::int64_t days = policy.days;
    if (record.exported_at) {
        since = std::max(since, clamp_time(*record.exported_at, now));
        days = policy.exported_cache_days;
    }
    return now - since >= static_cast<double>(days) * DAY_SECONDS;
}

bool input_old_enough(const RetentionRecord& record, const RetentionPolicy& policy, double now) {
    return now - record_since(record, now) >= static_cast<double>(policy.days) * DAY_SECONDS;
}

// Not yet removed diagnostic folders: their count and bytes.
std::pair<std::int64_t, std::int64_t> live_diagnostics(const RetentionPolicy& policy) {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    for (const auto& [name, attempt] : policy.mfa_attempts.items()) {
        if (attempt.value("removed", false)) continue;
        ++count;
        bytes += whole_of(attempt, "size_bytes");
    }
    return {count, bytes};
}

Json skipped_result(const RetentionPolicy& policy) {
    return Json{{"skipped", true},
                {"count", 0},
                {"bytes", 0},
                {"enabled", policy.enabled},
                {"diagnostic_count", 0},
                {"diagnostic_bytes", 0},
                {"diagnostic_failed_count", 0},
                {"diagnostic_days", DIAGNOSTIC_DAYS}};
}

void save_if_changed(const fs::path& root, const LoadedPolicy& loaded) {
    if (loaded.text != canonical_json(retention_policy_json(loaded.policy))) save_retention_policy(root, loaded.policy);
}

[[noreturn]] void invalid_policy() {
    throw StorageError(std::string(INVALID_RETENTION_POLICY), INVALID_REQUEST_STATUS);
}
[[noreturn]] void invalid_receipt() { throw StorageError(std::string(INVALID_EXPORT_RECEIPT), INVALID_REQUEST_STATUS); }

}  // namespace

Json LocalRetention::status(std::optional<double> now) {
    const double at = now_or_wall(now);
    return files_.batch_transaction([&](db::Transaction&) {
        const Json& state = files_.state();
        LoadedPolicy loaded = load_policy(files_.root(), text_of(state, "instance_id"));
        observe(loaded.policy, state, at);
        save_if_changed(files_.root(), loaded);

        std::int64_t result_bytes = 0;
        std::int64_t input_bytes = 0;
        std::int64_t result_count = 0;
        for (const auto& [id, asset] : assets_of(state).items()) {
            if (ready_of_kind(asset, RESULT_KIND)) {
                result_bytes += whole_of(asset, "size_bytes");
                ++result_count;
            } else if (ready_of_kind(asset, KIND_INPUT)) {
                input_bytes += whole_of(asset, "size_bytes");
            }
        }
        const RetentionPolicy& policy = loaded.policy;
        const auto [diagnostic_count, diagnostic_bytes] = live_diagnostics(policy);
        return Json{{"schema", RETENTION_SCHEMA},
                    {"enabled", policy.enabled},
                    {"days", policy.days},
                    {"clean_unused_inputs", policy.clean_unused_inputs},
                    {"exported_cache_days", policy.exported_cache_days},
                    {"result_bytes", result_bytes},
                    {"input_bytes", input_bytes},
                    {"result_count", result_count},
                    {"diagnostic_days", DIAGNOSTIC_DAYS},
                    {"diagnostic_count", diagnostic_count},
                    {"diagnostic_bytes", diagnostic_bytes},
                    {"last_result", policy.last_result}};
    });
}

Json LocalRetention::configure(const Json& enabled, const Json& days, const Json& exported_cache_days,
                               const Json& clean_unused_inputs) {
    if (!enabled.is_boolean() || !clean_unused_inputs.is_boolean() || !days_value(days) ||
        !days_value(exported_cache_days)) {
        invalid_policy();
    }
    files_.locked([&](Json& state) {
        RetentionPolicy policy = load_policy(files_.root(), text_of(state, "instance_id")).policy;
        policy.enabled = enabled.get<bool>();
        policy.days = days.get<std::int64_t>();
        policy.exported_cache_days = exported_cache_days.get<std::int64_t>();
        policy.clean_unused_inputs = clean_unused_inputs.get<bool>();
        save_retention_policy(files_.root(), policy);
    });
    return status();
}

Json LocalRetention::exported(const Json& asset_ids, std::optional<double> now) {
    if (!asset_ids.is_array() || asset_ids.empty() || asset_ids.size() > MAX_EXPORT_RECEIPT_IDS) invalid_receipt();
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const Json& item : asset_ids) {
        const std::optional<std::string> id =
            item.is_string() ? zav_api::canonical_uuid(item.get<std::string>()) : std::nullopt;
        if (!id || !seen.insert(*id).second) invalid_receipt();
        ids.push_back(*id);
    }
    const double at = now_or_wall(now);
    return files_.batch_transaction([&](db::Transaction& tx) {
        Json& state = files_.state();
        RetentionPolicy policy = load_policy(files_.root(), text_of(state, "instance_id")).policy;
        observe(policy, state, at);
        for (const std::string& id : ids) {
            const Json& record = files_._asset(id);
            if (text_of(record, "kind") != RESULT_KIND) invalid_receipt();
            files_._readable(tx, record);
        }
        // A visible result is ready, so observation gave it a record.
        for (const std::string& id : ids) policy.records.at(id).exported_at = at;
        save_retention_policy(files_.root(), policy);
        return Json{{"acknowledged", ids.size()}};
    });
}

Json LocalRetention::sweep(std::optional<double> now, bool force, bool all_cache) {
    const double at = now_or_wall(now);
    return files_.batch_transaction([&](db::Transaction& tx) -> Json {
        Json& state = files_.state();
        RetentionPolicy policy = load_policy(files_.root(), text_of(state, "instance_id")).policy;
        observe(policy, state, at);
        // 0 means never; a last sweep in the future (the clock went back)
        // must not hold the sweeps off until the clock catches up.
        const bool swept_recently = policy.last_sweep <= at && at - policy.last_sweep < SWEEP_INTERVAL_SECONDS;
        if (!all_cache && (!policy.enabled || (!force && swept_recently))) {
            save_retention_policy(files_.root(), policy);
            return skipped_result(policy);
        }

        const std::map<std::string, JobFacts> jobs = read_jobs(tx);
        std::set<std::string> protected_jobs;
        for (const auto& [id, job] : jobs) {
            if (ACTIVE_JOB_STATES.contains(job.state)) protected_jobs.insert(id);
        }
        if (all_cache && !protected_jobs.empty()) {
            throw StorageError(std::string(CACHE_TASKS_ACTIVE), CACHE_TASKS_ACTIVE_STATUS);
        }

        // Ready results by job; a job's results go together or not at all.
        const Json& assets = assets_of(state);
        std::map<std::string, std::vector<std::string>> results_of_job;
        std::set<std::string> eligible;
        for (const auto& [id, asset] : assets.items()) {
            if (!ready_of_kind(asset, RESULT_KIND)) continue;
            const std::string job_id = text_of(asset, "job_id");
            results_of_job[job_id].push_back(id);
            if (result_eligible(asset, policy.records.at(id), jobs, policy, at, all_cache)) {
                eligible.insert(id);
            } else {
                protected_jobs.insert(job_id);
            }
        }
        std::erase_if(eligible,
                      [&](const std::string& id) { return protected_jobs.contains(text_of(assets.at(id), "job_id")); });

        // What open batches and protected jobs still need: the assets their
        // snapshots name, and every result of the jobs they descend from.
        std::set<std::string> protected_assets;
        std::vector<std::string> pending(protected_jobs.begin(), protected_jobs.end());
        for (const std::string& text : open_batch_texts(tx)) {
            const auto asset = assets.find(text);
            if (asset == assets.end()) continue;
            protected_assets.insert(text);
            if (const std::string producer = text_of(*asset, "job_id"); !producer.empty()) pending.push_back(producer);
        }
        std::set<std::string> visited;
        while (!pending.empty()) {
            const std::string job_id = std::move(pending.back());
            pending.pop_back();
            if (!visited.insert(job_id).second) continue;
            if (const auto results = results_of_job.find(job_id); results != results_of_job.end()) {
                protected_assets.insert(results->second.begin(), results->second.end());
            }
            const auto job = jobs.find(job_id);
            if (job == jobs.end()) continue;
            std::set<std::string> texts;
            collect_texts(job->second.snapshot, texts);
            for (const std::string& text : texts) {
                if (assets.contains(text)) protected_assets.insert(text);
                if (jobs.contains(text) && !visited.contains(text)) pending.push_back(text);
            }
        }

        // The selection, results first, each group in ascending id order.
        std::vector<std::string> selection;
        std::int64_t protected_count = 0;
        auto consider = [&](const std::string& id) {
            if (protected_assets.contains(id)) {
                ++protected_count;
            } else {
                selection.push_back(id);
            }
        };
        std::for_each(eligible.begin(), eligible.end(), consider);
        if (policy.clean_unused_inputs) {
            std::set<std::string> inputs;
            for (const auto& [id, asset] : assets.items()) {
                if (ready_of_kind(asset, KIND_INPUT) &&
                    (all_cache || input_old_enough(policy.records.at(id), policy, at))) {
                    inputs.insert(id);
                }
            }
            std::for_each(inputs.begin(), inputs.end(), consider);
        }

        // Nothing goes unless every selected file is still what was recorded.
        std::vector<std::pair<std::string, std::int64_t>> sizes;
        for (const std::string& id : selection) {
            const std::int64_t size = whole_of(assets.at(id), "size_bytes");
            const fs::path path = files_._path(id);
            std::error_code error;
            const std::uintmax_t on_disk = fs::file_size(path, error);
            if (!error && on_disk != static_cast<std::uintmax_t>(size)) {
                throw StorageError(std::string(RESULT_CHANGED), RESULT_CHANGED_STATUS);
            }
            sizes.emplace_back(id, size);
        }

        std::int64_t removed = 0;
        std::int64_t freed = 0;
        std::int64_t failed = 0;
        for (const auto& [id, size] : sizes) {
            try {
                files_._delete(id);
                ++removed;
                freed += size;
                policy.records.erase(id);
            } catch (const std::system_error&) {
                ++failed;
                std::error_code error;
                Json& current = files_.state();
                if (fs::exists(files_._path(id), error) && current["assets"].contains(id)) {
                    current["assets"][id]["state"] = ASSET_READY;
                    files_._save(current);
                }
            }
        }

        std::map<std::string, std::string> job_states;
        for (const auto& [id, job] : jobs) job_states.emplace(id, job.state);
        const Json diagnostics = mfa::sweep_attempts(policy.instance_id, policy.mfa_attempts, job_states, at,
                                                       mfa::registry_root());
        const std::int64_t diagnostic_failed = diagnostics["diagnostic_failed_count"].get<std::int64_t>();
        Json result{{"skipped", false},
                    {"count", removed + diagnostics["diagnostic_count"].get<std::int64_t>()},
                    {"bytes", freed + diagnostics["diagnostic_bytes"].get<std::int64_t>()},
                    {"protected_count", protected_count},
                    {"failed_count", failed + diagnostic_failed},
                    {"complete", failed + diagnostic_failed == 0},
                    {"at", at}};
        for (const auto& [key, value] : diagnostics.items()) result[key] = value;
        policy.last_sweep = at;
        policy.last_result = result;
        save_retention_policy(files_.root(), policy);
        return result;
    });
}

void LocalRetention::register_mfa_attempt(const fs::path& folder, const JobIdentity& job, double now) {
    if (!std::isfinite(now) || now <= 0) throw StorageError(std::string(MFA_DIAGNOSTIC_TIME_REJECTED));
    files_.batch_transaction([&](db::Transaction& tx) {
        const db::Row row = files_._fence(tx, job);
        const Json snapshot = read_ordered_json(row.get<std::string>("snapshot"));
        if (text_of(snapshot, "operation") != MFA_OPERATION || text_of(snapshot, "execution_route") != DESKTOP_ROUTE) {
            throw StorageError(std::string(MFA_DIAGNOSTIC_OWNER_REJECTED));
        }
        RetentionPolicy policy = load_policy(files_.root(), text_of(files_.state(), "instance_id")).policy;
        mfa::register_attempt(folder, job.job_id, job.generation, policy.instance_id, policy.mfa_attempts, now,
                              mfa::registry_root());
        save_retention_policy(files_.root(), policy);
    });
}

void LocalRetention::complete_mfa_attempt(const fs::path& folder, const JobIdentity& job, double now) {
    if (!std::isfinite(now) || now <= 0) throw StorageError(std::string(MFA_DIAGNOSTIC_TIME_REJECTED));
    files_.batch_transaction([&](db::Transaction&) {
        RetentionPolicy policy = load_policy(files_.root(), text_of(files_.state(), "instance_id")).policy;
        mfa::complete_attempt(folder, job.job_id, job.generation, policy.instance_id, policy.mfa_attempts, now,
                              mfa::registry_root());
        save_retention_policy(files_.root(), policy);
    });
}

void run_retention(LocalRetention& retention, const StopEvent& stop) {
    while (!stop.is_set()) {
        try {
            retention.sweep();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s reason=%s\n", std::string(RETENTION_RETRY_EVENT).c_str(), e.what());
        }
        // The streaming executor's working folders under the scratch root.
        try {
            sweep_stream_folders(retention.files().scratch_root(), wall_clock());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s reason=%s\n", std::string(STREAM_SWEEP_FAILED_EVENT).c_str(), e.what());
        }
        // The lip executor's attempt folders: by age and count, never an
        // active job's.
        try {
            JobStore& jobs = retention.files().jobs();
            m05_executor::sweep_attempt_folders(retention.files().scratch_root(), wall_clock(),
                                                [&jobs](const std::string& job_id) {
                                                    return jobs.read_transaction([&](db::Transaction& tx) {
                                                        const auto row = jobs.find_job(tx, job_id);
                                                        return row && ACTIVE_JOB_STATES.contains(
                                                                          row->get<std::string>("state"));
                                                    });
                                                });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "m05_attempt_sweep_failed reason=%s\n", e.what());
        }
        if (stop.wait(RETENTION_THREAD_PERIOD_SECONDS)) return;
    }
}

RetentionThread::RetentionThread(LocalAcousticFiles& files, StopEvent& stop)
    : retention_(files), stop_(stop), thread_([this] { run_retention(retention_, stop_); }) {}

RetentionThread::~RetentionThread() {
    stop_.set();
    thread_.join();
}

}  // namespace zav_worker
