/*
 * Lists, renames, removes and copies the results of a project's pitch jobs. Each operation works
 * inside a transaction from the store's file port: project_rows loads the jobs and parses their
 * snapshots and manifests, and selection finds the requested files among them. Renaming and
 * removing leave the manifest's file entries alone and record the change beside them, under
 * "aliases" and "deleted", keyed by file id. Changed rows are marked as touched, and write_back
 * validates and stores just those. Saving a copy changes no existing job: it queues a new one
 * whose audio input is the chosen result file.
 */
#include "zav_worker/m08_results.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "phonetic_core/manipulation/m08_rules.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/m08_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/case_fold.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/m08_stream.h"
#include "zav_worker/m08_task.h"

namespace zav_worker::m08_results {

namespace {

using namespace http_status;

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The limit of 15 digits keeps std::stoll and the later increment far from overflow; longer runs
// are not taken as numbers.
bool digits(std::string_view text) {
    return !text.empty() && text.size() <= 15 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Both sides of a name comparison must pass through here, otherwise "A.wav" and "a.wav" would
// count as different names.
std::string folded(std::string_view name) {
    if (auto f = case_folded(name)) return *f;
    // Text that is not UTF-8 is compared as it is.
    return std::string(name);
}

// An alias set by a rename wins over the stored name. Code that matches files with the metadata
// uses the stored name instead, since the metadata knows nothing of aliases.
std::string display_name(const Json& manifest, const Json& file) {
    const std::string id = file.value("id", "");
    const auto aliases = manifest.find("aliases");
    if (aliases != manifest.end() && aliases->is_object()) {
        const auto alias = aliases->find(id);
        if (alias != aliases->end() && alias->is_string()) return alias->get<std::string>();
    }
    return file.value("name", "");
}

bool removed(const Json& manifest, const std::string& id) {
    const auto deleted = manifest.find("deleted");
    if (deleted == manifest.end() || !deleted->is_array()) return false;
    return std::find(deleted->begin(), deleted->end(), Json(id)) != deleted->end();
}

// Ids are compared exactly. selection relies on this check, because it compares the number of
// files found with the number of ids.
void check_ids(const std::vector<std::string>& ids) {
    std::set<std::string> seen;
    for (const std::string& id : ids) {
        if (!seen.insert(id).second) throw JobError("m08_duplicate_id", UNPROCESSABLE);
    }
}

void check_one(const std::vector<std::string>& ids) {
    if (ids.size() != 1) throw JobError("m08_one_result_required", UNPROCESSABLE);
}

// Length is counted in characters. ".wav" alone is refused for its leading dot, while "a.WAV"
// passes because the ending is folded before the comparison.
bool valid_name(std::string_view name) {
    const std::size_t n = code_points(name);
    // The test for an empty name must stay in front, since front() has no meaning on an empty
    // view.
    if (n < 1 || n > MAX_RESULT_NAME_CHARS || name.front() == '.') return false;
    if (name.size() < 4 || folded(name.substr(name.size() - 4)) != ".wav") return false;
    for (char c : name) {
        // The cast matters where char is signed: the bytes of "é" would be negative there, fall
        // below 0x20 and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) return false;
    }
    return true;
}

// `taken` must hold folded names, as they are looked up by folded form. The order of the checks
// decides the error: two equal names that are also invalid answer m08_name_conflict, not
// m08_invalid_name. Equal counts also let the caller pair names with ids by position.
void check_rename(const std::vector<std::string>& ids, const std::vector<std::string>& names,
                  const std::set<std::string>& taken) {
    if (names.size() != ids.size()) throw JobError("m08_name_conflict", CONFLICT);
    std::set<std::string> fresh;
    for (const std::string& name : names) {
        if (!fresh.insert(folded(name)).second) throw JobError("m08_name_conflict", CONFLICT);
    }
    for (const std::string& name : names) {
        if (!valid_name(name)) throw JobError("m08_invalid_name", UNPROCESSABLE);
    }
    for (const std::string& name : fresh) {
        if (taken.contains(name)) throw JobError("m08_name_conflict", CONFLICT);
    }
}

// Continues from the highest number in use and does not fill gaps. With a prefix of "p_" and the
// names "p_1.wav" and "p_3.wav" taken, the answer is "p_4.wav"; with none taken it is "p_1.wav".
std::string copy_name(std::string_view stem, double start, double end, const std::vector<std::string>& taken) {
    const std::string prefix = phonetic_core::manipulation::name_prefix(stem, start, end) + "_";
    const std::string folded_prefix = folded(prefix);
    long long largest = 0;
    for (const std::string& name : taken) {
        const std::string f = folded(name);
        if (!f.starts_with(folded_prefix) || !f.ends_with(".wav")) continue;
        const std::string_view body = std::string_view(f).substr(0, f.size() - 4);
        // Only the text after the last underscore is read as the number, so "p_b_7.wav" also
        // counts as 7 under the prefix "p_". The effect is at most a skipped number, not a clash.
        const std::size_t cut = body.rfind('_');
        if (cut == std::string_view::npos || cut + 1 < folded_prefix.size()) continue;
        const std::string_view number = body.substr(cut + 1);
        if (digits(number)) largest = std::max(largest, std::stoll(std::string(number)));
    }
    return prefix + std::to_string(largest + 1) + ".wav";
}

// ---- Operations on the stores

namespace {

using namespace http_status;

// Result metadata and result files are read whole up to this size.
constexpr std::int64_t MAX_READ_BYTES = 64'000'000;
// A saved copy may not start from a file that expires this soon.
constexpr double COPY_EXPIRY_MARGIN_SECONDS = 300;

// A store without a file port cannot serve any of these operations, so they end here as
// unavailable before a transaction is opened.
AcousticResourcesPort& port_of(JobStore& store) {
    AcousticResourcesPort* port = store.acoustic_files();
    if (port == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    return *port;
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A missing key, a value that is not text and an object that is no object all give "", so callers
// test for emptiness and need no type checks of their own.
std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A pitch job of the project with what the operations read of it.
struct ProjectRow {
    db::Row row;
    // An object with a matching "operation" for the rows that project_rows returns, which is why
    // the methods below may call find and value on it directly.
    Json snapshot;
    // The result manifest, null when the row has none.
    Json manifest;
    // Must be set after each change to `manifest`; write_back ignores rows without it and the
    // change would be lost.
    bool touched = false;

    std::string id() const { return row.get<std::string>("id"); }
    std::string state() const { return row.get<std::string>("state"); }
    bool succeeded() const { return state() == "succeeded"; }
    bool has_manifest() const { return manifest.is_object(); }
    // The snapshot's source_ref (saved copies), else its audio reference.
    Json source() const {
        // In a saved copy, "input_refs" points at the copied result file and "source_ref" at the
        // original recording. Looking at "source_ref" first keeps the copy listed under the
        // recording it came from.
        const auto ref = snapshot.find("source_ref");
        if (ref != snapshot.end() && ref->is_object()) return *ref;
        const auto refs = snapshot.find("input_refs");
        if (refs != snapshot.end() && refs->is_object() && refs->contains("audio")) return refs->at("audio");
        return Json::object();
    }
    std::string action() const {
        const auto config = snapshot.find("config");
        if (config == snapshot.end() || !config->is_object()) return "";
        return text_member(config->value("analysis", Json::object()), "action");
    }
    // Compared as JSON values, so a "saved_copy" that is not a boolean counts as false instead of
    // throwing.
    bool saved_copy() const { return snapshot.value("saved_copy", Json(false)) == Json(true); }
    // Results of saved copies and of transforms and continua count as saved.
    bool saved_results() const { return saved_copy() || action() == "transform" || action() == "linear"; }
    // Call only when has_manifest() is true. On a null manifest the [] operator would turn it into
    // an object, and has_manifest() would then wrongly answer yes.
    Json& files() { return manifest["files"]; }
};

// Both the id and the hash must agree, without regard to letter case. An empty hash matches
// nothing, so a job with no usable source reference is not taken for another's.
bool same_source(const Json& a, const Json& b) {
    return lower(text_member(a, "asset_id")) == lower(text_member(b, "asset_id")) && !text_member(a, "sha256").empty() &&
           lower(text_member(a, "sha256")) == lower(text_member(b, "sha256"));
}

// The query restricts rows to the owner and project; the kind of job is known only from the
// snapshot and is filtered here. The order by creation time and id carries through to the
// listings.
std::vector<ProjectRow> project_rows(db::Transaction& tx, const std::string& owner, const std::string& project) {
    std::vector<ProjectRow> rows;
    for (const db::Row& row : tx.execute("SELECT * FROM {jobs} WHERE owner_id = ? AND project_id = ? "
                                         "ORDER BY created_at, id",
                                         {owner, project})) {
        Json snapshot;
        try {
            snapshot = snapshot_of(row);
        } catch (const std::exception&) {
            // A job whose snapshot cannot be read is left out, so it does not block work on the
            // project's other jobs.
            continue;
        }
        if (text_member(snapshot, "operation") != m08_task::OPERATION) continue;
        Json manifest = nullptr;
        const auto text = row.get<std::optional<std::string>>("result_manifest");
        if (text && !text->empty()) {
            try {
                manifest = read_ordered_json(*text);
            } catch (const std::exception&) {
                manifest = nullptr;
            }
            // From here on a manifest is either null or an object with a "files" array, and the
            // loops over files() depend on that. A malformed one is treated as absent, while the
            // job itself is still listed.
            if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
                manifest = nullptr;
            }
        }
        rows.push_back({row, std::move(snapshot), std::move(manifest)});
    }
    return rows;
}

// An entry without a whole-number size is answered as an unavailable input, before the port is
// asked about the file.
std::int64_t size_of(const Json& file) {
    const auto it = file.find("size_bytes");
    if (it == file.end() || !it->is_number_integer()) throw JobError("input_unavailable", GONE);
    return it->get<std::int64_t>();
}

void check_readable(AcousticResourcesPort& port, db::Transaction& tx, const std::string& owner, const Json& file) {
    port.check_result(tx, owner, text_member(file, "id"), text_member(file, "sha256"), size_of(file));
}

// The job's result metadata ("m08.zav.json"), read and parsed.
Json metadata_of(AcousticResourcesPort& port, db::Transaction& tx, const std::string& owner, ProjectRow& row) {
    // The metadata is found by its stored name among the job's own files, so the row must have a
    // manifest. No such file, or content that is not an object, gives input_unavailable.
    for (const Json& file : row.files()) {
        if (text_member(file, "name") != m08_stream::METADATA_NAME) continue;
        const auto bytes = port.read_result_file(tx, owner, text_member(file, "id"), text_member(file, "sha256"),
                                                 size_of(file), MAX_READ_BYTES);
        Json parsed = read_ordered_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!parsed.is_object()) throw JobError("input_unavailable", GONE);
        return parsed;
    }
    throw JobError("input_unavailable", GONE);
}

// The pointer leads into the row's manifest and holds only while its list of files is unchanged.
// Names are the stored ones, not aliases.
const Json* file_named(ProjectRow& row, const std::string& name) {
    for (const Json& file : row.files()) {
        if (text_member(file, "name") == name) return &file;
    }
    return nullptr;
}

// Joins the metadata's results to the manifest's files by stored name. A result without a file is
// skipped, and so is a file the metadata does not describe. Jobs that have not succeeded give an
// empty list without any reading.
Json descriptors(AcousticResourcesPort& port, db::Transaction& tx, const std::string& owner, ProjectRow& row) {
    Json out = Json::array();
    if (!row.succeeded() || !row.has_manifest()) return out;
    const Json metadata = metadata_of(port, tx, owner, row);
    const auto results = metadata.find("results");
    if (results == metadata.end() || !results->is_array()) return out;
    const std::string source_id = text_member(row.source(), "asset_id");
    for (const Json& item : *results) {
        if (!item.is_object()) continue;
        const Json* file = file_named(row, text_member(item, "name"));
        if (file == nullptr) continue;
        const std::string id = text_member(*file, "id");
        // Skipped before the readability check, because the file of a removed result may already
        // be deleted.
        if (removed(row.manifest, id)) continue;
        check_readable(port, tx, owner, *file);
        // Starts from the metadata's own fields; the assignments below replace any of the same
        // name, so the manifest and the job row have the last word.
        Json descriptor = item;
        descriptor["id"] = id;
        descriptor["name"] = display_name(row.manifest, *file);
        descriptor["source_id"] = source_id;
        descriptor["job_id"] = row.id();
        descriptor["sha256"] = text_member(*file, "sha256");
        descriptor["saved"] = row.saved_results();
        out.push_back(std::move(descriptor));
    }
    return out;
}

// Looks for the asset record with the source's id and prefers "name" to "original_name". Null when
// no record matches or neither field holds text.
Json source_name_of(const ProjectRow& row) {
    const std::string source_id = lower(text_member(row.source(), "asset_id"));
    const auto assets = row.snapshot.find("input_assets");
    if (assets == row.snapshot.end() || !assets->is_array()) return nullptr;
    for (const Json& record : *assets) {
        if (lower(text_member(record, "id")) != source_id) continue;
        if (!text_member(record, "name").empty()) return record["name"];
        if (!text_member(record, "original_name").empty()) return record["original_name"];
    }
    return nullptr;
}

// A failure while reading results costs this job its results and nothing more: its state,
// configuration and error code are still answered, and the other jobs are unaffected.
Json job_entry(AcousticResourcesPort& port, db::Transaction& tx, const std::string& owner, ProjectRow& row) {
    Json results;
    try {
        results = descriptors(port, tx, owner, row);
    } catch (const std::exception&) {
        results = Json::array();
    }
    const Json source = row.source();
    Json entry = Json::object();
    entry["id"] = row.id();
    entry["source_id"] = source.value("asset_id", Json(nullptr));
    entry["source_sha256"] = source.value("sha256", Json(nullptr));
    entry["source_name"] = source_name_of(row);
    const auto config = row.snapshot.find("config");
    entry["config"] = config != row.snapshot.end() && config->is_object() ? config->value("analysis", Json(nullptr))
                                                                           : Json(nullptr);
    entry["state"] = row.state();
    entry["results"] = std::move(results);
    const auto error = row.row.get<std::optional<std::string>>("error_code");
    entry["error"] = error ? Json(*error) : Json(nullptr);
    return entry;
}

// A missing list reads as empty. A rename without names therefore fails in check_rename on the
// differing counts.
std::vector<std::string> texts(const Json& body, const char* key) {
    std::vector<std::string> out;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_array()) return out;
    for (const Json& v : *it) out.push_back(v.get<std::string>());
    return out;
}

// One selected result: its job and its manifest entry.
struct Selected {
    // Points into the vector of rows given to selection, which must outlive this and must not grow
    // or be reordered meanwhile.
    ProjectRow* row;
    // A copy of the entry, so later edits to the row's manifest do not disturb it.
    Json file;
};

// The requested results among the succeeded rows of the body's source, in
// the body's order.
std::vector<Selected> selection(AcousticResourcesPort& port, db::Transaction& tx, const std::string& owner,
                                std::vector<ProjectRow>& rows, const Json& body, const std::vector<std::string>& ids) {
    // Duplicates are refused first; with two equal ids the map would hold one entry and the count
    // below would report a missing result instead.
    check_ids(ids);
    std::map<std::string, Selected> found;
    for (ProjectRow& row : rows) {
        if (!row.succeeded() || !row.has_manifest() || !same_source(row.source(), body.at("source"))) continue;
        for (const Json& file : row.files()) {
            const std::string id = text_member(file, "id");
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
            // The stored name must end in ".wav", which keeps the metadata file from being
            // renamed, removed or copied as a result.
            if (!text_member(file, "name").ends_with(".wav") || removed(row.manifest, id)) continue;
            check_readable(port, tx, owner, file);
            found.emplace(id, Selected{&row, file});
        }
    }
    // One id that is missing, removed or from another source fails the whole request, so callers
    // do not act on part of a selection. Equal counts also mean that the lookups below cannot
    // miss.
    if (found.size() != ids.size()) throw JobError("m08_result_not_found", NOT_FOUND);
    std::vector<Selected> out;
    for (const std::string& id : ids) out.push_back(found.at(id));
    return out;
}

// Each changed manifest is validated before its text replaces the stored one, so an invalid
// manifest throws and its row is not written.
void write_back(JobStore& store, db::Transaction& tx, std::vector<ProjectRow>& rows) {
    for (ProjectRow& row : rows) {
        if (!row.touched) continue;
        zav_api::M08Manifest().validate(row.manifest);
        store.replace_manifest(tx, row.id(), canonical(row.manifest));
    }
}

// Cuts at the last dot: "a.b.wav" gives "a.b". A dot in first place is kept, so ".wav" stays whole
// and does not become an empty stem.
std::string stem_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// Without a source, the jobs of the whole project are listed. Previews are left out, but failed
// and unfinished jobs appear with an empty list of results.
Json listing(JobStore& store, const std::string& owner, const std::string& project,
             const std::optional<Json>& source) {
    AcousticResourcesPort& port = port_of(store);
    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        std::vector<ProjectRow> rows = project_rows(tx, owner, project);
        Json out = Json::array();
        for (ProjectRow& row : rows) {
            if (source && !same_source(row.source(), *source)) continue;
            if (row.action() == "preview") continue;
            out.push_back(job_entry(port, tx, owner, row));
        }
        return out;
    });
}

// Flattens the listing for one source: jobs in order of creation, and within a job the order of
// its metadata. Jobs without results add nothing.
Json history(JobStore& store, const std::string& owner, const Json& body) {
    const Json request = zav_api::M08Source().validate(body);
    Json out = Json::array();
    for (const Json& entry : listing(store, owner, request.at("project_id").get<std::string>(), request.at("source"))) {
        for (const Json& descriptor : entry.at("results")) out.push_back(descriptor);
    }
    return out;
}

// The request is validated before the action is looked at. Both actions check the project and
// select the files inside their own transaction, so the manifests they change are the ones they
// read there.
Json manage(JobStore& store, const std::string& owner, const Json& body, std::string_view action) {
    const Json request = zav_api::M08Manage().validate(body);
    const std::string project = request.at("project_id").get<std::string>();
    const std::vector<std::string> ids = texts(request, "ids");
    const std::vector<std::string> names = texts(request, "names");
    AcousticResourcesPort& port = port_of(store);

    if (action == "rename") {
        return port.batch_transaction([&](db::Transaction& tx) -> Json {
            store.check_project(tx, owner, project);
            std::vector<ProjectRow> rows = project_rows(tx, owner, project);
            const std::vector<Selected> selected = selection(port, tx, owner, rows, request, ids);
            // Names in use are gathered from the whole project, not just this source. Removed
            // results free their names, and the results being renamed are left out, so one request
            // can swap "a.wav" and "b.wav".
            std::set<std::string> taken;
            for (ProjectRow& row : rows) {
                if (!row.has_manifest()) continue;
                for (const Json& file : row.files()) {
                    const std::string id = text_member(file, "id");
                    if (removed(row.manifest, id) || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
                    taken.insert(folded(display_name(row.manifest, file)));
                }
            }
            // Runs before the first change, and its equal counts make names[i] valid in the loop
            // below.
            check_rename(ids, names, taken);
            for (std::size_t i = 0; i < selected.size(); ++i) {
                ProjectRow& row = *selected[i].row;
                if (!row.manifest.contains("aliases") || !row.manifest["aliases"].is_object()) {
                    row.manifest["aliases"] = Json::object();
                }
                // selection answers in the order of `ids`, so selected[i], ids[i] and names[i]
                // belong together. Renaming again overwrites the earlier alias.
                row.manifest["aliases"][ids[i]] = names[i];
                row.touched = true;
            }
            write_back(store, tx, rows);
            return Json{{"renamed", ids}};
        });
    }
    // An unknown action is a mistake of the calling code, not of the request, and so is no
    // JobError.
    if (action != "remove") throw std::invalid_argument("unknown result action");

    Json removed_ids = Json::array();
    Json failed = Json::array();
    port.commit_then_delete(owner, [&](db::Transaction& tx) {
        // Both lists live outside the callback and are cleared at its start, so running it again
        // would not report an id twice.
        removed_ids = Json::array();
        failed = Json::array();
        store.check_project(tx, owner, project);
        std::vector<ProjectRow> rows = project_rows(tx, owner, project);
        const std::vector<Selected> selected = selection(port, tx, owner, rows, request, ids);
        for (const Selected& s : selected) {
            ProjectRow& row = *s.row;
            const std::string id = text_member(s.file, "id");
            if (!row.manifest.contains("deleted") || !row.manifest["deleted"].is_array()) {
                row.manifest["deleted"] = Json::array();
            }
            // The list of removed ids is bounded. A result beyond the limit is reported under
            // "failed" and stays visible, while the others in the request are still removed.
            if (row.manifest["deleted"].size() >= zav_api::M08_MAX_RESULT_IDS) {
                failed.push_back({{"id", id}, {"error", "m08_delete_failed"}});
                continue;
            }
            row.manifest["deleted"].push_back(id);
            row.touched = true;
            removed_ids.push_back(id);
        }
        // The manifests are stored inside the transaction, ahead of the file deletion that follows
        // the commit. In the opposite order, a transaction that failed would leave results listed
        // whose files were gone.
        write_back(store, tx, rows);
        // The files of every removed result of the project: those removed
        // now, and any that an earlier removal could not delete.
        std::vector<std::string> doomed;
        for (ProjectRow& row : rows) {
            if (!row.has_manifest()) continue;
            for (const Json& id : row.manifest.value("deleted", Json::array())) {
                if (id.is_string()) doomed.push_back(id.get<std::string>());
            }
        }
        return doomed;
    });
    // A file that could not be deleted after the commit stays behind until
    // the next removal: its result is removed all the same, since no
    // listing, selection or export reaches it any more.
    return Json{{"removed", removed_ids}, {"failed", failed}};
}

// The new job is built from the old one's snapshot, with the result file as its input and that
// result's own settings as its analysis. Checks, naming and insertion share one transaction.
Json save_copy(JobStore& store, const std::string& owner, const Json& body) {
    const Json request = zav_api::M08Manage().validate(body);
    const std::string project = request.at("project_id").get<std::string>();
    const std::vector<std::string> ids = texts(request, "ids");
    check_one(ids);
    AcousticResourcesPort& port = port_of(store);
    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        store.check_project(tx, owner, project);
        std::vector<ProjectRow> rows = project_rows(tx, owner, project);
        // `chosen` is copied out of the temporary vector; its row pointer stays valid because it
        // leads into `rows`.
        const Selected chosen = selection(port, tx, owner, rows, request, ids).front();
        ProjectRow& copied = *chosen.row;
        const std::string stored_name = text_member(chosen.file, "name");
        const Json metadata = metadata_of(port, tx, owner, copied);
        std::optional<Json> item;
        const auto results = metadata.find("results");
        if (results != metadata.end() && results->is_array()) {
            for (const Json& candidate : *results) {
                // Matched by stored name, since the metadata does not know aliases. If several
                // entries had the same name, the last would be used.
                if (text_member(candidate, "name") == stored_name) item = candidate;
            }
        }
        // A file the metadata does not describe (a preview's WAV) is no
        // result that can be copied.
        if (!item || !item->value("start", Json()).is_number() || !item->value("end", Json()).is_number()) {
            throw JobError("m08_result_not_found", NOT_FOUND);
        }

        std::vector<std::string> taken;
        for (ProjectRow& row : rows) {
            // A copy that is still queued has no manifest, so its name is known only from the
            // snapshot. Without this, two copies saved in quick succession would get the same
            // number.
            if (!text_member(row.snapshot, "copy_name").empty()) taken.push_back(text_member(row.snapshot, "copy_name"));
            if (!row.has_manifest() || !row.saved_results()) continue;
            for (const Json& file : row.files()) taken.push_back(display_name(row.manifest, file));
        }
        // A saved copy carries "source_name" in its snapshot, so copying a copy keeps the original
        // stem. Other jobs fall back to the name of their first input.
        std::string source_name = text_member(copied.snapshot, "source_name");
        if (source_name.empty()) {
            const Json assets = copied.snapshot.value("input_assets", Json::array());
            if (assets.is_array() && !assets.empty()) source_name = text_member(assets.front(), "name");
        }
        const std::string stem = stem_of(source_name);
        const std::string name =
            copy_name(stem, item->at("start").get<double>(), item->at("end").get<double>(), taken);

        const double now = tx.now();
        const Json expiry = chosen.file.value("expires_at", Json(nullptr));
        // With a file expiring at 1000, a copy at 700 is refused and one at 699 is accepted. A
        // file without a numeric expiry passes.
        if (expiry.is_number() && expiry.get<double>() <= now + COPY_EXPIRY_MARGIN_SECONDS) {
            throw JobError("input_unavailable", GONE);
        }
        // Counted in the same transaction as the insertion below, and refused once the limit is
        // reached.
        if (store.capacity_used(tx, owner) >= ACTIVE_JOB_LIMIT) throw JobError("job_limit_reached", CONFLICT);

        ResolvedInput input;
        input.id = text_member(chosen.file, "id");
        input.role = "audio";
        input.sha256 = text_member(chosen.file, "sha256");
        if (expiry.is_number()) input.expires_at = expiry.get<double>();
        input.size_bytes = size_of(chosen.file);
        input.name = stored_name;

        // Starting from the copied snapshot keeps its "operation", by which project_rows
        // recognises the new job as a pitch job. The fields that follow replace what differs.
        Json snapshot = copied.snapshot;
        snapshot["saved_copy"] = true;
        snapshot["copy_name"] = name;
        snapshot["copy_result"] = *item;
        // Holds the original recording, while "input_refs" below names the result file that the
        // job reads.
        snapshot["source_ref"] = request.at("source");
        snapshot["source_name"] = stem + ".wav";
        snapshot["input_assets"] = input_assets_json({input});
        snapshot["input_refs"] = Json{{"audio", {{"asset_id", input.id}, {"sha256", input.sha256}}}};
        Json config = Json::object();
        config["inputs"] = Json::array({input.id});
        // The settings come from the result's metadata entry and not from the job, whose
        // configuration describes the whole run.
        config["analysis"] = item->value("config", Json::object());
        config["max_output_bytes"] = m08_task::OUTPUT_BUDGET_BYTES;
        snapshot["config"] = std::move(config);

        NewJob job;
        job.id = random_uuid();
        job.owner = owner;
        job.project = project;
        // Made from the fresh job id, so saving the same result twice creates two jobs with
        // different numbers in their names.
        job.idempotency_key = "m08-save-" + job.id;
        job.request_hash = sha256_hex(job.idempotency_key);
        job.snapshot = canonical(snapshot);
        // Counted from the transaction's time of insertion, so waiting in the queue uses up part
        // of it.
        job.deadline = now + m08_task::RUN_SECONDS;
        const db::Row inserted = store.insert_job(tx, job, "queued", now, [&] {
            // Linking the input uses the same transaction as the insertion, so the job and its
            // hold on the file belong together.
            port.link_batch_inputs(tx, job.id, Json{{"owner_id", owner}, {"project_id", project}}, {input}, now);
        });
        return public_view(inserted);
    });
}

}  // namespace zav_worker::m08_results
