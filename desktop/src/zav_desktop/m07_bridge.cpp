/*
 * Routes phonation envelopes to handlers that store a source recording, submit or list jobs, read
 * F0 curves, or save a finished group. The F0 and save paths both begin with succeeded_job, so
 * neither touches results of another operation or of an unfinished job. Saving creates a fresh
 * folder inside the granted directory, obtains a grant for that folder and lets the task bridge
 * write the files there. The object holds no state of its own between calls.
 */
#include "zav_desktop/m07_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "phonetic_core/manipulation/m07_display.h"
#include "zav_desktop/directory_io.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

namespace {

using Json = nlohmann::json;
using tasks::lower;
using tasks::text_field;

constexpr std::string_view OPERATION = "phonation_synthesis";
constexpr mode_t GROUP_FOLDER_MODE = 0777;  // less the user's umask
constexpr std::string_view FORBIDDEN_GROUP_CHARACTERS = "\"/\\:<>|?*";

// The M07 texts are the messages themselves, so they go into the error as they stand.
[[noreturn]] void refuse(std::string_view text) { throw FileAccessError(std::string(text)); }

Json reference(const Json& stored) { return Json{{"asset_id", stored.at("asset_id")}, {"sha256", stored.at("sha256")}}; }

// Accepts a name that can serve as one folder component. Slashes are forbidden characters, and "."
// and ".." fall to the trailing-dot rule, so the name cannot lead out of the chosen directory.
bool valid_group_name(const std::string& name) {
    if (name.empty() || character_count(name) > M07_MAX_GROUP_NAME_CHARS) return false;
    if (name.back() == ' ' || name.back() == '.') return false;
    // The cast matters for UTF-8 names: where char is signed, the bytes of a Chinese character are
    // negative and would otherwise count as control characters.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 32 || FORBIDDEN_GROUP_CHARACTERS.find(c) != std::string_view::npos)
            return false;
    return true;
}

}  // namespace

M07Bridge::M07Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service)
    : tasks_(tasks), provider_(provider), service_(service) {}

Json M07Bridge::invoke(const Json& envelope) {
    const std::string op = envelope.value("op", std::string());
    if (op == "m07_source") return source(envelope);
    if (op == "m07_create") return create(envelope);
    if (op == "m07_list") return list();
    if (op == "m07_f0") return f0(envelope);
    if (op == "m07_save") return save(envelope);
    refuse(M07_UNAVAILABLE);
}

Json M07Bridge::source(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    const auto expected = envelope.find("sha256");
    if (expected != envelope.end() && !expected->is_null() && !expected->is_string())
        throw std::invalid_argument("sha256");
    auto [bytes, digest] = provider_.read(file_id);
    // The entry supplies the name for the suffix check and the import; a grant that is gone by now
    // ends the call.
    const auto entry = provider_.find_entry(file_id);
    if (!entry) tasks::file_grant_expired();
    if (bytes.size() > M07_MAX_SOURCE_BYTES || !lower(entry->name).ends_with(".wav")) refuse(M07_WAV_SIZE);
    // An empty sha256 counts as none given. Otherwise the page's hash, lowered, must equal the
    // digest of the bytes read, so a file edited since the page last saw it is refused.
    if (expected != envelope.end() && expected->is_string() && !expected->get<std::string>().empty() &&
        lower(expected->get<std::string>()) != digest)
        refuse(M07_SOURCE_CHANGED);
    return reference(service_.import_input(bytes, entry->name, "audio"));
}

Json M07Bridge::create(const Json& envelope) {
    const auto body = envelope.find("body");
    if (body == envelope.end() || !body->is_object()) throw std::invalid_argument("A phonation request is required");
    if (body->value("project_id", Json()) != Json(std::string(PROJECT))) refuse(M07_PROJECT_MISMATCH);
    return service_.request("/api/v1/jobs/m07/create", "POST", *body);
}

Json M07Bridge::list() {
    const Json answer = service_.get("/api/v1/jobs?project_id=" + std::string(PROJECT));
    const Json jobs = answer.value("jobs", Json::array());
    // Keeps the service's order and takes the first 100 matching jobs; an answer whose jobs value
    // is not an array yields an empty list.
    Json kept = Json::array();
    if (jobs.is_array())
        for (const Json& job : jobs)
            if (job.value("operation", std::string()) == OPERATION && kept.size() < M07_LIST_LIMIT) kept.push_back(job);
    return kept;
}

Json M07Bridge::succeeded_job(const Json& envelope) {
    // The id is normalised before it becomes part of the request path.
    const std::string id = lower_uuid(text_field(envelope, "job"));
    const Json job = service_.get("/api/v1/jobs/" + id);
    if (job.value("operation", std::string()) != OPERATION || job.value("state", std::string()) != "succeeded")
        refuse(M07_NOT_COMPLETE);
    return job;
}

Json M07Bridge::f0(const Json& envelope) {
    const Json job = succeeded_job(envelope);
    // Points into manifest, which therefore has to outlive it. If several files carry the metadata
    // name, the last one is used.
    const Json* found = nullptr;
    const Json manifest = job.value("result_manifest", Json());
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_array())
        for (const Json& file : manifest["files"])
            if (file.value("name", std::string()) == M07_METADATA_NAME) found = &file;
    if (found == nullptr) throw std::runtime_error("The job holds no phonation metadata");
    // The size comes from the manifest, so a document listed as too large is refused before its
    // bytes are fetched and parsed.
    if (found->value("size_bytes", std::uint64_t{0}) > M07_MAX_F0_DOCUMENT_BYTES) refuse(M07_F0_TOO_LARGE);
    const std::string bytes =
        tasks_.verified_result(job.at("id").get<std::string>(), found->at("id").get<std::string>(), {OPERATION});
    return phonetic_core::manipulation::synthesis_f0_display(Json::parse(bytes));
}

Json M07Bridge::save(const Json& envelope) {
    // The job, grant and name are all checked before anything is created on disk.
    const Json job = succeeded_job(envelope);
    const std::string grant = text_field(envelope, "directory");
    const Directory chosen = provider_.directory(grant);
    if (chosen.purpose != "output") refuse(M07_CHOOSE_OUTPUT);
    const std::string name = text_field(envelope, "name");
    if (!valid_group_name(name)) refuse(M07_BAD_GROUP_NAME);
    const PinnedDirectory root = pin_directory(chosen.path);
    // The returned directory is dropped; this second lookup serves as a check of the grant now
    // that the folder is pinned.
    provider_.directory(grant);
    std::optional<std::filesystem::path> folder;
    // Tries the plain name first, then numbered ones: "pair", "pair（2）", "pair（3）" and so on. An
    // existing folder moves the loop on, while a different error ends it at once.
    for (int number = 1; number <= M07_MAX_FOLDER_TRIES && !folder; ++number) {
        const std::string candidate = number == 1 ? name : name + "（" + std::to_string(number) + "）";
        // mkdirat both tests and creates in one step, so an existing folder is not reused, and
        // working from the descriptor keeps the new folder in the pinned directory even if its
        // path changes meanwhile.
        if (::mkdirat(root.descriptor(), candidate.c_str(), GROUP_FOLDER_MODE) == 0) {
            folder = checked_path(root.root() / candidate);
        } else if (errno != EEXIST) {
            raise_io("mkdirat", root.root() / candidate, errno);
        }
    }
    if (!folder) refuse(M07_TOO_MANY_GROUPS);
    const std::filesystem::path picked = *folder;
    // The callback returns the folder just made in place of a user's choice, which gives it an
    // output grant of its own for the task bridge to save under.
    const std::optional<Grant> granted = provider_.choose("output", [picked] { return std::optional(picked); });
    if (!granted) throw std::runtime_error("The result folder could not be granted");
    return tasks_.save(job.at("id").get<std::string>(), granted->id, true);
}

}  // namespace zav_desktop
