/*
 * Runs batches of analysis jobs one item at a time, keeping all progress in the batch, item and
 * job tables. submit writes a batch row and one item row per input, and step then decides what
 * happens next: wait while a job of the batch is active, start the lowest item without a job, or
 * close the batch. submit, get and cancel advance the batch they touch, while advance moves every
 * open one. An item counts as started once its child_job_id is set, so whatever starts or replaces
 * a job must update the item in the same transaction. retry puts a new job in an item's place and
 * reopens the batch, and parent_result searches finished analyses for a result file that a new
 * input can refer to.
 */
#include "zav_worker/acoustic_batches.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <utility>

#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"
#include "zav_worker/retry_faults.h"
#include "zav_worker/analysis_budget.h"
#include "zav_worker/db/migrations.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace {

using namespace http_status;

constexpr std::string_view QUEUED = "queued";
constexpr std::string_view SUCCEEDED = "succeeded";
constexpr std::string_view ANALYSIS = "acoustic_analysis";
// Stored as the error code of an item job that start_item inserts already failed, and passed to
// insert_job in place of QUEUED.
constexpr std::string_view INPUT_UNAVAILABLE = "input_unavailable";
constexpr std::string_view SNAPSHOT_TOO_LARGE = "snapshot_too_large";

// Only these item jobs may be retried.
constexpr CodeSet<3> RETRYABLE{{"failed", "interrupted", "cancelled"}};

// Result file endings a parent lookup offers, in order of preference.
constexpr std::array<std::string_view, 1> PARENT_RESULT_ENDINGS{".zav.json"};
// The order matters to usable_parent: a ".zav.sqlite" file is taken before an ".xlsx" one, even if
// the manifest lists the ".xlsx" first.
constexpr std::array<std::string_view, 3> PARENT_TABLE_ENDINGS{".zav.sqlite", ".zav.sqlite3", ".xlsx"};

// Applied to stored request hashes before they are compared or shown, since padding around a
// digest would make equal hashes look different. Text made only of blanks becomes empty. The
// lambda takes unsigned char because std::isspace is undefined for negative values.
std::string trim_blanks(std::string text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

// Lets file endings match whatever their case: "Take.ZAV.JSON" ends with ".zav.json" after this.
std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Ids from a caller are compared with UUID columns on PostgreSQL, where text
// that is no UUID would fail the statement: such an id names nothing.
bool is_identifier(const std::string& text) {
    // Only whether validate throws matters here; the dump it returns is dropped.
    try {
        zav_api::Identifier().validate(Json(text));
        return true;
    } catch (const zav_api::ValidationError&) {
        return false;
    }
}

// The value at `keys` inside nested objects, or null where one is missing.
Json member_at(const Json& value, std::initializer_list<std::string_view> keys) {
    // Walks down by pointer and copies only the value it ends on. With {"config": {"extended":
    // 1}}, the keys config, extended give 1, while config, layer give null. A stored null and a
    // missing key look the same to the caller, and a value that is no object on the way also ends
    // in null.
    const Json* at = &value;
    for (std::string_view key : keys) {
        if (!at->is_object()) return nullptr;
        const auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return *at;
}

Json parse_object(const std::optional<std::string>& text) {
    // A null column, an empty text and a document that is no object all become {}, so callers can
    // use find on the result without checking its type. Whatever read_ordered_json throws passes
    // through.
    if (!text || text->empty()) return Json::object();
    Json value = read_ordered_json(*text);
    return value.is_object() ? value : Json::object();
}

}  // namespace

// Where a batch stands: how many of its item jobs are active, and its first
// item without a job.
struct AcousticBatches::Progress {
    std::int64_t active = 0;
    // Empty once every item has a job. Ordinals start at 0, so test whether a value is present,
    // not whether it is non-zero.
    std::optional<std::int64_t> pending;
};

// The schema check comes before attach_batches: if it throws, the constructor fails and the store
// never receives a pointer to a half-built object.
AcousticBatches::AcousticBatches(JobStore& store, AcousticResourcesPort& port) : store_(store), port_(port) {
    auto tx = store_.transaction(false);
    db::commit_after(*tx, [](db::Transaction& t) { db::require_schema_version(t, db::SchemaPart::batches); });
    store_.attach_batches(this);
}

// Detaches only if the store still points here, so destroying an old instance does not remove one
// attached after it.
AcousticBatches::~AcousticBatches() {
    if (store_.batches() == this) store_.attach_batches(nullptr);
}

// On PostgreSQL the name is prefixed with the job schema. "batches" gives acoustic_batches and
// "items" gives acoustic_batch_items. The result is spliced into SQL text, so pass fixed names
// only, never a caller's value.
std::string AcousticBatches::table(std::string_view short_name) const {
    std::string name = store_.postgres() ? std::string(db::JOB_SCHEMA) + "." : std::string();
    if (short_name == "batches") return name + "acoustic_batches";
    return name + "acoustic_batch_" + std::string(short_name);
}

// ---- Reading batches

std::optional<db::Row> AcousticBatches::owned_batch(db::Transaction& tx, const std::string& owner,
                                                    const std::string& batch_id) {
    if (!is_identifier(batch_id)) return std::nullopt;
    // The owner is part of the condition, so another owner's batch gives the same empty result as
    // an unknown id.
    return tx.execute("SELECT * FROM " + table("batches") + " WHERE id = ? AND owner_id = ?", {batch_id, owner})
        .first();
}

// Dereferences the first row unchecked, so the batch must be known to exist in this transaction.
// Callers use it to read a row again after an update, because a db::Row fetched earlier keeps its
// old values.
db::Row AcousticBatches::batch_row(db::Transaction& tx, const std::string& batch_id) {
    return *tx.execute("SELECT * FROM " + table("batches") + " WHERE id = ?", {batch_id}).first();
}

// The left join keeps items without a job: their state is null and counts as 0 in the sum. MIN
// skips nulls, so pending is the lowest ordinal without a job, or null if there is none. With item
// 0 finished, item 1 active and item 2 not started, the result is active 1 and pending 2. A batch
// without items has no entry in the map.
std::map<std::string, AcousticBatches::Progress> AcousticBatches::progress(db::Transaction& tx,
                                                                        const std::optional<std::string>& batch_id) {
    // One statement reads the items of every batch concerned.
    std::string sql = "SELECT i.batch_id, SUM(CASE WHEN j.state IN (?, ?, ?) THEN 1 ELSE 0 END) AS active, "
                      "MIN(CASE WHEN i.child_job_id IS NULL THEN i.ordinal END) AS pending FROM " +
                      table("items") + " i JOIN " + table("batches") +
                      " b ON b.id = i.batch_id LEFT JOIN {jobs} j ON j.id = i.child_job_id WHERE ";
    // Parameters bind by position: the active states fill the three marks of the IN list, which
    // come first in the statement, and the batch id follows. The IN list must change with the
    // number of ACTIVE_ITEM_STATES.
    db::Params params(ACTIVE_ITEM_STATES.begin(), ACTIVE_ITEM_STATES.end());
    if (batch_id) {
        sql += "i.batch_id = ?";
        params.emplace_back(*batch_id);
    } else {
        sql += "b.closed_at IS NULL";
    }
    std::map<std::string, Progress> out;
    for (const db::Row& r : tx.execute(sql + " GROUP BY i.batch_id", params)) {
        out[r.get<std::string>("batch_id")] = {r.get<std::int64_t>("active"),
                                               r.get<std::optional<std::int64_t>>("pending")};
    }
    return out;
}

// Builds the public form of a batch from its row and its items joined to their current jobs. The
// batch fields come from the row passed in, so callers that have just changed the batch must read
// it again first.
Json AcousticBatches::view(db::Transaction& tx, const db::Row& batch) {
    const std::string id = batch.get<std::string>("id");
    const bool cancel_requested = batch.get<bool>("cancel_requested");
    Json items = Json::array();
    for (const db::Row& r : tx.execute("SELECT i.ordinal, i.audio_asset_id, j.id AS job_id, j.state, j.progress, "
                                       "j.error_code FROM " +
                                           table("items") +
                                           " i LEFT JOIN {jobs} j ON j.id = i.child_job_id "
                                           "WHERE i.batch_id = ? ORDER BY i.ordinal",
                                       {id})) {
        const auto job_id = r.get<std::optional<std::string>>("job_id");
        const auto error_code = r.get<std::optional<std::string>>("error_code");
        Json item = Json::object();
        item["index"] = r.get<std::int64_t>("ordinal");
        item["audio_asset_id"] = r.get<std::string>("audio_asset_id");
        item["job_id"] = job_id ? Json(*job_id) : Json(nullptr);
        // An item without a job has null in every job column. It is shown as NOT_STARTED with a
        // null job id and progress 0.0.
        item["state"] = r.get<std::optional<std::string>>("state").value_or(std::string(NOT_STARTED));
        item["error_code"] = error_code ? Json(*error_code) : Json(nullptr);
        item["progress"] = r.get<std::optional<double>>("progress").value_or(0.0);
        item["retryable"] = retry_can_change(item["state"].get<std::string>(), error_code);
        items.push_back(std::move(item));
    }
    const Json common = parse_object(batch.get<std::optional<std::string>>("config_snapshot"));
    Json out = Json::object();
    out["id"] = id;
    out["project_id"] = batch.get<std::string>("project_id");
    out["operation"] = batch.get<std::string>("operation");
    out["audio_names"] = audio_names(tx, batch, common);
    out["created_at"] = batch.get<double>("created_at");
    out["updated_at"] = batch.get<double>("updated_at");
    out["cancel_requested"] = cancel_requested;
    out["request_sha256"] = trim_blanks(batch.get<std::string>("request_hash"));
    out["summary"] = summarize(id, items, cancel_requested);
    // A view that does not fit the BatchView model throws here instead of reaching the caller.
    return zav_api::BatchView().validate(out);
}

Json AcousticBatches::audio_names(db::Transaction& tx, const db::Row& batch, const Json& common) {
    const auto stored = common.find("audio_names");
    // submit stores the names in the config snapshot, so the usual case needs no further query. A
    // missing or empty list falls through to the search below.
    if (stored != common.end() && stored->is_array() && !stored->empty()) return *stored;
    // Older rows without names: the audio input's name from each item's job
    // snapshot, else "Audio <n>" counted from 1.
    Json names = Json::array();
    for (const db::Row& r : tx.execute("SELECT i.ordinal, j.snapshot FROM " + table("items") +
                                           " i LEFT JOIN {jobs} j ON j.id = i.child_job_id "
                                           "WHERE i.batch_id = ? ORDER BY i.ordinal",
                                       {batch["id"]})) {
        std::string name = "Audio " + std::to_string(r.get<std::int64_t>("ordinal") + 1);
        const Json snapshot = parse_object(r.get<std::optional<std::string>>("snapshot"));
        const auto assets = snapshot.find("input_assets");
        if (assets != snapshot.end() && assets->is_array()) {
            for (const Json& asset : *assets) {
                // member_at also copes with an asset that is no object. The first audio asset
                // whose name is a string wins, otherwise the numbered name stays.
                if (member_at(asset, {"role"}) == "audio" && member_at(asset, {"name"}).is_string()) {
                    name = asset["name"].get<std::string>();
                    break;
                }
            }
        }
        names.push_back(std::move(name));
    }
    return names;
}

// ---- Advancing

void AcousticBatches::advance(db::Transaction& tx, double now) {
    // The counts of all open batches are read once, before any step. They stay valid through the
    // loop because each step starts at most one item, and only in its own batch.
    const std::map<std::string, Progress> open = progress(tx, std::nullopt);
    for (const db::Row& batch :
         tx.execute("SELECT * FROM " + table("batches") + " WHERE closed_at IS NULL ORDER BY created_at, id")) {
        const auto found = open.find(batch.get<std::string>("id"));
        // A batch with no entry gets an empty Progress, with nothing active and nothing pending,
        // so step closes it.
        step(tx, batch, found == open.end() ? Progress{} : found->second, now);
    }
}

// Decides from the row it is given, so closed_at and cancel_requested must be current: cancel
// reads the batch again after setting the flag and before calling this.
void AcousticBatches::advance_batch(db::Transaction& tx, const db::Row& batch, double now) {
    if (!batch["closed_at"].is_null()) return;
    const std::string id = batch.get<std::string>("id");
    const std::map<std::string, Progress> found = progress(tx, id);
    step(tx, batch, found.empty() ? Progress{} : found.begin()->second, now);
}

// Makes at most one move per call. If start_item records a failed job, this call does not go on to
// the following item; a later advance does.
void AcousticBatches::step(db::Transaction& tx, const db::Row& batch, const Progress& progress, double now) {
    if (progress.active > 0) return;
    // A requested cancellation wins over pending items: the batch closes and its unstarted items
    // stay without a job.
    if (batch.get<bool>("cancel_requested") || !progress.pending) {
        tx.execute("UPDATE " + table("batches") + " SET closed_at = ?, updated_at = ? WHERE id = ?",
                   {now, now, batch["id"]});
        return;
    }
    start_item(tx, batch, *progress.pending, now);
}

// Gives one item its job. Inputs that cannot be used still produce a job, stored as failed,
// because an item without a child job would stay pending and be tried again on every advance. The
// batch and the ordinal must exist, as the item row is dereferenced unchecked.
void AcousticBatches::start_item(db::Transaction& tx, const db::Row& batch, std::int64_t ordinal, double now) {
    const std::string batch_id = batch.get<std::string>("id");
    const std::string owner = batch.get<std::string>("owner_id");
    const std::string project = batch.get<std::string>("project_id");
    const db::Row item = *tx.execute("SELECT * FROM " + table("items") + " WHERE batch_id = ? AND ordinal = ?",
                                     {batch_id, ordinal})
                              .first();
    const Json input_refs = read_ordered_json(item.get<std::string>("input_snapshot"));
    const Json common = parse_object(batch.get<std::optional<std::string>>("config_snapshot"));
    const Json analysis = member_at(common, {"config"});

    // The inputs are resolved again now: an input deleted or changed since
    // the submission fails this item, and the batch goes on with the next.
    std::optional<std::string> source_error;
    // Stays empty if validation throws, so the failed job's snapshot lists no resolved inputs.
    ResolvedInputs resolved;
    try {
        resolved = port_.validate_batch_input(tx, owner, project, input_refs, now);
    } catch (const CodedError&) {
        // Both kinds of refusal become the same error code on the job. Other exceptions are not
        // caught and leave the method before a job is inserted.
        source_error = std::string(INPUT_UNAVAILABLE);
    } catch (const std::invalid_argument&) {
        source_error = std::string(INPUT_UNAVAILABLE);
    }

    // Extended analyses and items with a parent table get their own output limit and run time.
    // When the inputs could not be resolved, only the extended setting decides.
    const bool bounded = !member_at(analysis, {"extended"}).is_null() ||
                         std::any_of(resolved.begin(), resolved.end(),
                                     [](const ResolvedInput& r) { return r.role == PARENT_TABLE_ROLE; });
    Json config = Json::object();
    config["inputs"] = input_ids_json(resolved);
    config["analysis"] = analysis;
    config["max_output_bytes"] = bounded ? BOUNDED_ITEM_OUTPUT_BYTES : ITEM_OUTPUT_BYTES;
    // Written only when true. retry reads this flag from the stored snapshot to choose the same
    // run time again, and takes a missing flag as false.
    if (bounded) config["bounded_bundle"] = true;

    Json snapshot = Json::object();
    snapshot["operation"] = batch.get<std::string>("operation");
    snapshot["project_id"] = project;
    snapshot["retry_of"] = nullptr;
    snapshot["core_version"] = core_version();
    snapshot["adapter_version"] = adapter_version();
    snapshot["source_ids"] = Json(std::vector<std::string>(ITEM_SOURCE_IDS.begin(), ITEM_SOURCE_IDS.end()));
    snapshot["batch_id"] = batch_id;
    snapshot["batch_index"] = ordinal;
    snapshot["batch_sha256"] = trim_blanks(batch.get<std::string>("request_hash"));
    snapshot["input_refs"] = input_refs;
    snapshot["input_assets"] = input_assets_json(resolved);
    snapshot["layer"] = member_at(common, {"layer"});
    snapshot["config"] = std::move(config);

    std::string text = canonical(snapshot);
    // The limit applies to bytes of the canonical text. An oversized snapshot fails the item, and
    // its code replaces an earlier input_unavailable. The large parts are emptied so that the
    // failed job still has a compact record naming its batch and index, and the text is built
    // again so that the hash below matches what is stored.
    if (text.size() > BATCH_SNAPSHOT_MAX_BYTES) {
        source_error = std::string(SNAPSHOT_TOO_LARGE);
        snapshot["input_refs"] = Json::object();
        snapshot["input_assets"] = Json::array();
        snapshot["layer"] = nullptr;
        snapshot["config"] = Json{{"inputs", Json::array()}, {"analysis", Json::object()},
                                  {"max_output_bytes", ITEM_OUTPUT_BYTES}};
        text = canonical(snapshot);
    }

    NewJob job;
    job.id = random_uuid();
    job.owner = owner;
    job.project = project;
    // Built from the batch, the ordinal and the item's attempt count. A job made by retry carries
    // the caller's key instead.
    job.idempotency_key = item_job_key(batch_id, ordinal, item.get<std::int64_t>("attempt"));
    job.request_hash = sha256_hex(text);
    job.snapshot = text;
    job.state = source_error ? "failed" : std::string(QUEUED);
    job.error_code = source_error;
    job.deadline = now + (bounded ? BOUNDED_ITEM_RUN_SECONDS : ITEM_RUN_SECONDS);
    // The callback links the inputs and points the item at its job within the caller's
    // transaction. Setting child_job_id is what takes the item off the pending list; without it
    // the next step would start the same ordinal again.
    store_.insert_job(tx, job, source_error ? std::string_view(*source_error) : QUEUED, now, [&] {
        port_.link_batch_inputs(tx, job.id, Json{{"owner_id", owner}, {"project_id", project}}, resolved, now);
        tx.execute("UPDATE " + table("items") + " SET child_job_id = ? WHERE batch_id = ? AND ordinal = ?",
                   {job.id, batch_id, ordinal});
        tx.execute("UPDATE " + table("batches") + " SET updated_at = ? WHERE id = ?", {now, batch_id});
    });
}

// ---- Submission

Json AcousticBatches::submit(const std::string& owner, const Json& request) {
    // The key comes from the validated request, while everything stored below comes from the
    // frozen text, whose hash identifies the submission.
    const std::string key = zav_api::BatchRequest().validate(request)["idempotency_key"].get<std::string>();
    const FrozenBatch frozen = freeze_request(request);
    Json common = read_ordered_json(frozen.serialized());
    const Json inputs = common["inputs"];
    // Inputs are stored one per item row, so the batch's config snapshot keeps only what all items
    // share.
    common.erase("inputs");
    // Refused before a transaction is opened, so nothing is looked up or written for it.
    if (store_.postgres() && !member_at(common, {"config", "extended"}).is_null()) {
        throw JobError("m01_runtime_not_admitted", UNPROCESSABLE);
    }
    const std::string project = common["project_id"].get<std::string>();

    return port_.batch_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        const auto known = tx.execute("SELECT * FROM " + table("batches") + " WHERE owner_id = ? AND idempotency_key = ?",
                                      {owner, key})
                               .first();
        // A repeated submission with the same key and content returns the existing batch and
        // starts nothing; the same key with other content is a conflict. This comes before the
        // project and capacity checks, so a repeat is still answered when the owner has since
        // reached the limit.
        if (known) {
            if (trim_blanks(known->get<std::string>("request_hash")) != frozen.sha256()) {
                throw JobError("idempotency_conflict");
            }
            return view(tx, *known);
        }
        store_.check_project(tx, owner, project);
        const auto total = static_cast<std::int64_t>(inputs.size());
        try {
            // The whole batch is counted at once, although its items run one after another: a
            // batch of 5 inputs asks for 5 places now.
            check_capacity(store_.capacity_used(tx, owner), 0, total);
        } catch (const std::invalid_argument&) {
            throw JobError(std::string(JOB_LIMIT_REACHED));
        }
        store_.check_web_queue(tx, owner, total);

        // A one-file analysis whose table cannot fit the analysis child's
        // cell limit is refused now, from the WAV header.
        const bool one_file_analysis = member_at(common, {"operation"}) == "acoustic_analysis" &&
                                       member_at(common, {"config", "extended"}).is_null();
        // The config is validated only where the budget check needs it; in other cases it stays
        // null and is not read.
        const Json analysis_config =
            one_file_analysis ? zav_api::AcousticConfigSnapshot().validate(member_at(common, {"config"})) : Json();
        Json names = Json::array();
        for (const Json& input : inputs) {
            // Checks each input and finds its audio name; the resolved form is not stored, and
            // start_item resolves the input again. An exception here refuses the whole submission,
            // whereas in start_item it fails only the one item.
            const ResolvedInputs resolved = port_.validate_batch_input(tx, owner, project, input, now);
            const auto audio =
                std::find_if(resolved.begin(), resolved.end(), [](const ResolvedInput& r) { return r.role == "audio"; });
            if (one_file_analysis && audio != resolved.end()) {
                const bool with_lip = std::any_of(resolved.begin(), resolved.end(),
                                                  [](const ResolvedInput& r) { return r.role == "lip"; });
                // Without a layout for the audio, the budget check is skipped and the input goes
                // on.
                if (const auto layout = port_.audio_layout(*audio)) {
                    check_analysis_budget(analysis_config, *layout, with_lip);
                }
            }
            // The list holds the names added so far, so its size plus one is this input's number:
            // the first input without audio becomes "Audio 1", as in audio_names.
            names.push_back(audio != resolved.end() ? audio->name : "Audio " + std::to_string(names.size() + 1));
        }
        // Added after the request was hashed, so request_hash does not cover the names, and the
        // size limit below is measured with them included.
        common["audio_names"] = std::move(names);
        const std::string common_text = canonical(common);
        if (common_text.size() > BATCH_SNAPSHOT_MAX_BYTES) throw JobError("snapshot_too_large", PAYLOAD_TOO_LARGE);

        const std::string id = random_uuid();
        tx.execute("INSERT INTO " + table("batches") +
                       " (id, owner_id, project_id, idempotency_key, request_hash, operation, config_snapshot, total, "
                       "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {id, owner, project, key, frozen.sha256(), common["operation"].get<std::string>(), common_text, total,
                    now, now});
        const std::string insert_item = "INSERT INTO " + table("items") +
                                        " (batch_id, ordinal, owner_id, project_id, audio_asset_id, input_snapshot) "
                                        "VALUES (?, ?, ?, ?, ?, ?)";
        // Ordinals follow the order of the request from 0. They set the order in which items start
        // and appear as "index" in the view.
        for (std::int64_t ordinal = 0; ordinal < total; ++ordinal) {
            const Json& input = inputs[static_cast<std::size_t>(ordinal)];
            tx.execute(insert_item, {id, ordinal, owner, project, input["audio"]["asset_id"].get<std::string>(),
                                     canonical(input)});
        }
        // Read back because the insert leaves closed_at and cancel_requested to the database, and
        // advancing needs both. The second read below picks up what starting the first item
        // changed.
        const db::Row batch = batch_row(tx, id);
        advance_batch(tx, batch, now);
        return view(tx, batch_row(tx, id));
    });
}

// ---- Reading, listing, cancelling

db::Row AcousticBatches::recovered_batch(db::Transaction& tx, const std::string& owner, const std::string& batch_id,
                                         double now) {
    // Runs before the batch is read, so the row and the progress counts that follow already
    // reflect the jobs it recovered.
    store_.recover_expired(tx, now);
    auto batch = owned_batch(tx, owner, batch_id);
    if (!batch) throw JobError("batch_not_found", NOT_FOUND);
    return std::move(*batch);
}

// Reading a batch can also move it on: it may start the next item or close the batch, so this
// needs the batch transaction and not a read transaction.
Json AcousticBatches::get(const std::string& owner, const std::string& batch_id) {
    return port_.batch_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        advance_batch(tx, recovered_batch(tx, owner, batch_id, now), now);
        return view(tx, batch_row(tx, batch_id));
    });
}

// Unlike get, this recovers and advances nothing; it shows the stored state as it is. Newest
// batches come first, with the id settling equal times, and BATCH_LIST_MAX limits the rows.
Json AcousticBatches::list(const std::string& owner, const std::string& project_id) {
    return store_.read_transaction([&](db::Transaction& tx) {
        Json views = Json::array();
        if (!is_identifier(project_id)) return views;
        for (const db::Row& batch : tx.execute("SELECT * FROM " + table("batches") +
                                                   " WHERE owner_id = ? AND project_id = ? "
                                                   "ORDER BY created_at DESC, id DESC LIMIT ?",
                                               {owner, project_id, zav_api::BATCH_LIST_MAX})) {
            views.push_back(view(tx, batch));
        }
        return views;
    });
}

Json AcousticBatches::cancel(const std::string& owner, const std::string& batch_id) {
    return port_.batch_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        const db::Row batch = recovered_batch(tx, owner, batch_id, now);
        // Cancelling a closed batch changes nothing and returns its view, so the call can be
        // repeated.
        if (!batch["closed_at"].is_null()) return view(tx, batch);
        // The flag is set before the jobs are asked to stop, so that any later step closes the
        // batch instead of starting its next item.
        tx.execute("UPDATE " + table("batches") + " SET cancel_requested = ?, updated_at = ? WHERE id = ?",
                   {true, now, batch_id});
        // The inner join leaves out items without a job. Finished jobs are passed too, and
        // request_cancel deals with each according to its state.
        for (db::Row job : tx.execute("SELECT j.* FROM " + table("items") +
                                          " i JOIN {jobs} j ON j.id = i.child_job_id WHERE i.batch_id = ? "
                                          "ORDER BY i.ordinal",
                                      {batch_id})) {
            store_.request_cancel(tx, job, now);
        }
        // Closes the batch at once if no job is active any more. Otherwise it stays open, and an
        // advance after the last active job ends closes it.
        advance_batch(tx, batch_row(tx, batch_id), now);
        return view(tx, batch_row(tx, batch_id));
    });
}

// ---- Parent results

Json AcousticBatches::parent_result(const std::string& owner, const std::string& project_id,
                                    const std::string& audio_sha256, bool table) {
    // Table lookups exist only with a PostgreSQL store. Null is also the answer whenever no usable
    // parent is found.
    if (table && !store_.postgres()) return nullptr;
    return port_.batch_transaction([&](db::Transaction& tx) -> Json {
        if (!is_identifier(project_id)) return nullptr;
        const double now = tx.now();
        // Each database has its own JSON syntax for the same two snapshot fields, the operation
        // and the audio digest.
        const std::string operation_of =
            tx.postgres() ? "(snapshot::jsonb ->> 'operation')" : "json_extract(snapshot, '$.operation')";
        const std::string audio_digest_of = tx.postgres() ? "(snapshot::jsonb #>> '{input_refs,audio,sha256}')"
                                                          : "json_extract(snapshot, '$.input_refs.audio.sha256')";
        // Newest jobs first. The limit counts candidate rows before they are checked, so an older
        // usable job beyond PARENT_SCAN_LIMIT is not found.
        const db::Result jobs = tx.execute(
            "SELECT id, snapshot, result_manifest FROM {jobs} WHERE owner_id = ? AND project_id = ? AND state = ? AND " +
                operation_of + " = ? AND " + audio_digest_of + " = ? ORDER BY created_at DESC, id DESC LIMIT ?",
            {owner, project_id, SUCCEEDED, ANALYSIS, audio_sha256, PARENT_SCAN_LIMIT});
        for (const db::Row& job : jobs) {
            if (auto reference = usable_parent(tx, owner, project_id, job, audio_sha256, table, now)) {
                return *reference;
            }
        }
        return nullptr;
    });
}

std::optional<Json> AcousticBatches::usable_parent(db::Transaction& tx, const std::string& owner,
                                                   const std::string& project_id, const db::Row& job,
                                                   const std::string& audio_sha256, bool table, double now) {
    // The database's JSON functions chose the rows; the parsed snapshot is
    // what counts.
    const Json snapshot = parse_object(job.get<std::optional<std::string>>("snapshot"));
    if (member_at(snapshot, {"operation"}) != ANALYSIS ||
        member_at(snapshot, {"input_refs", "audio", "sha256"}) != audio_sha256) {
        return std::nullopt;
    }
    const Json files = member_at(parse_object(job.get<std::optional<std::string>>("result_manifest")), {"files"});
    if (!files.is_array()) return std::nullopt;
    const auto endings = table ? std::vector<std::string_view>(PARENT_TABLE_ENDINGS.begin(), PARENT_TABLE_ENDINGS.end())
                               : std::vector<std::string_view>(PARENT_RESULT_ENDINGS.begin(), PARENT_RESULT_ENDINGS.end());
    // Points into files, which must stay alive and unchanged until the last use of chosen.
    const Json* chosen = nullptr;
    // Endings form the outer loop so that preference beats manifest order: for a table lookup over
    // "a.xlsx" and "a.zav.sqlite", the first pass finds the second file.
    for (std::string_view ending : endings) {
        for (const Json& file : files) {
            if (file.is_object() && file.contains("name") && file["name"].is_string() &&
                lower_ascii(file["name"].get<std::string>()).ends_with(ending)) {
                chosen = &file;
                break;
            }
        }
        if (chosen != nullptr) break;
    }
    if (chosen == nullptr) return std::nullopt;

    // An id or digest missing from the manifest becomes null here, and the checks below decide
    // what to make of it.
    Json reference = Json{{"asset_id", member_at(*chosen, {"id"})}, {"sha256", member_at(*chosen, {"sha256"})}};
    // Parameter tables are looked up on the server only.
    ServerAdmissionPort* server = port_.admission();
    if (table && server == nullptr) return std::nullopt;
    // Both calls are made only for their checks and their results are dropped. A CodedError means
    // this job cannot serve, and parent_result goes on to the next older one; other exceptions end
    // the whole lookup.
    try {
        if (table) {
            server->read_parameter_reference(tx, owner, project_id, reference);
        } else {
            port_.validate_batch_input(tx, owner, project_id, Json{{"parent_result", reference}}, now);
        }
    } catch (const CodedError&) {
        return std::nullopt;
    }
    // Added after the check, which sees only the asset id and digest.
    if (table) reference["name"] = (*chosen)["name"];
    return reference;
}

// ---- Retry

Json AcousticBatches::retry(const std::string& owner, const std::string& job_id, const std::string& key) {
    return port_.batch_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        // The lookup includes the owner, so someone else's job gets the same answer as one that
        // cannot be retried.
        const auto old = store_.find_job(tx, job_id, owner);
        if (!old || !RETRYABLE.contains(old->get<std::string>("state"))) throw JobError("job_not_retryable");
        Json snapshot = snapshot_of(*old);
        // The new job repeats the old snapshot, versions and config included, with only retry_of
        // changed. The same job therefore gives the same text and hash each time, which lets the
        // key check below recognise a repeated call.
        snapshot["retry_of"] = job_id;
        const std::string text = canonical(snapshot);
        const std::string request_hash = sha256_hex(text);

        const auto known =
            tx.execute("SELECT * FROM {jobs} WHERE owner_id = ? AND idempotency_key = ?", {owner, key}).first();
        // Must come before the item check: after a first successful retry the item points to the
        // new job, so a repeated call would otherwise end in job_not_current instead of returning
        // that job.
        if (known) {
            if (known->get<std::string>("request_hash") != request_hash) throw JobError("idempotency_conflict");
            return public_view(*known);
        }
        try {
            check_capacity(store_.capacity_used(tx, owner), 0, 1);
        } catch (const std::invalid_argument&) {
            throw JobError(std::string(JOB_LIMIT_REACHED));
        }
        // Finds the item only while this job is its current one. A job already replaced by a retry
        // matches no item, and an item that has reached MAX_ITEM_ATTEMPT is refused in the same
        // way.
        const auto item = tx.execute("SELECT * FROM " + table("items") + " WHERE child_job_id = ?", {job_id}).first();
        if (!item || item->get<std::int64_t>("attempt") >= MAX_ITEM_ATTEMPT) throw JobError("job_not_current");
        const std::string batch_id = item->get<std::string>("batch_id");
        // Keeps the rule that a batch has at most one active job: another item may be running
        // while this one waits for its retry.
        if (progress(tx, batch_id)[batch_id].active > 0) throw JobError("batch_busy");

        const std::string project = old->get<std::string>("project_id");
        const Json refs = member_at(snapshot, {"input_refs"});
        // The inputs are checked again as they are now. A refusal goes to the caller and no job is
        // stored, unlike in start_item.
        const ResolvedInputs resolved =
            port_.validate_batch_input(tx, owner, project, refs.is_object() ? refs : Json::object(), now);
        const bool bounded = member_at(snapshot, {"config", "bounded_bundle"}) == true;
        NewJob job;
        job.id = random_uuid();
        job.owner = owner;
        job.project = project;
        job.idempotency_key = key;
        job.request_hash = request_hash;
        job.snapshot = text;
        job.deadline = now + (bounded ? BOUNDED_ITEM_RUN_SECONDS : ITEM_RUN_SECONDS);
        // Replaces the item's job, counts the attempt and clears closed_at, so that advance sees
        // the batch again and can close it or continue with unstarted items. cancel_requested is
        // left alone: a cancelled batch closes again after the retried job, without starting the
        // rest.
        return public_view(store_.insert_job(tx, job, QUEUED, now, [&] {
            port_.link_batch_inputs(tx, job.id, Json{{"owner_id", owner}, {"project_id", project}}, resolved, now);
            tx.execute("UPDATE " + table("items") +
                           " SET child_job_id = ?, attempt = attempt + 1 WHERE batch_id = ? AND ordinal = ?",
                       {job.id, batch_id, item->get<std::int64_t>("ordinal")});
            tx.execute("UPDATE " + table("batches") + " SET closed_at = NULL, updated_at = ? WHERE id = ?",
                       {now, batch_id});
        }));
    });
}

}  // namespace zav_worker
