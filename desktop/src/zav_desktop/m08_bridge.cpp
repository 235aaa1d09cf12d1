/*
 * Registers pitch sources, forwards managed-result calls and exports finished WAV results, while
 * keeping track of the copies it wrote. An export adds a record to exports_ with the copy's path,
 * grant, file identity and hash. A later call naming that result checks those records before the
 * service is asked; after a remove or rename they are checked again and the change is applied to
 * the copies. The records live in memory, so copies from an earlier bridge object are not
 * followed.
 */
#include "zav_desktop/m08_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "zav_contracts/sha256.h"
#include "zav_desktop/directory_io.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using tasks::Json;
using tasks::lower;
using tasks::refuse;
using tasks::text_field;

namespace {

constexpr std::string_view ROUTES = "/api/v1/jobs/m08/";
constexpr std::string_view OPERATION = "pitch_manipulation";
constexpr std::string_view FORBIDDEN_NAME_CHARS = "/\\:<>|?*\"";

// The managed-result actions with a body, each posted to its own route.
constexpr std::string_view BODY_ACTIONS[] = {"create", "save", "history", "remove", "rename"};

bool ends_with_wav(std::string_view name) { return lower(name).ends_with(".wav"); }

// A name of at most `limit` characters with no control character and none
// of the characters a file name may not hold.
bool plain_name(std::string_view name, std::size_t limit) {
    // The limit is in characters, so a long non-ASCII name is not cut short by its byte length.
    // The cast below keeps bytes above 127 from passing for control characters.
    if (name.empty() || character_count(name) > limit) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 32 || FORBIDDEN_NAME_CHARS.find(c) != std::string_view::npos;
    });
}

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        // Steps over a lead byte and then its continuation bytes, which have the form 10xxxxxx, so
        // a character is never split. For "é" (C3 A9), A9 & C0 is 80, and both bytes count as one
        // character.
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
}

std::string whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("copy unreadable");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool already_exists(const fs::filesystem_error& error) { return error.code() == std::errc::file_exists; }

// The ids of a managed call's body.
std::vector<std::string> body_ids(const Json& body) {
    // Order and duplicates are kept, because a rename pairs names with ids by position. A missing
    // list gives no ids, and an id that is not a string throws.
    std::vector<std::string> ids;
    const auto found = body.find("ids");
    if (found == body.end()) return ids;
    for (const Json& id : *found) ids.push_back(id.get<std::string>());
    return ids;
}

}  // namespace

M08Bridge::M08Bridge(TaskBridge& bridge, FileProvider& provider, LocalService& service)
    : bridge_(bridge), provider_(provider), service_(service) {}

Json M08Bridge::invoke(const Json& envelope) {
    // Read as JSON rather than as a string, so an op of another type reaches the refusal instead
    // of a type error.
    const Json op = envelope.value("op", Json());
    if (op == "m08_source") return source(envelope);
    if (op == "m08_call") return call(envelope);
    if (op == "m08_export") return export_result(envelope);
    refuse(M08_UNAVAILABLE);
}

Json M08Bridge::source(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    const auto expected = envelope.find("sha256");
    // An absent or null hash skips the comparison; a value that is neither null nor a string is
    // rejected before the file is read.
    const bool check = expected != envelope.end() && !expected->is_null();
    if (check && !expected->is_string()) throw std::invalid_argument("sha256");
    auto [bytes, digest] = provider_.read(file_id);
    if (check && lower(expected->get<std::string>()) != digest) refuse(M08_SOURCE_CHANGED);
    const auto entry = provider_.find_entry(file_id);
    if (!entry) tasks::file_grant_expired();
    return service_.import_input(bytes, entry->name, "audio");
}

void M08Bridge::verify(const ExportRecord& record) {
    // Called for its check of the grant; the returned directory is not needed.
    provider_.directory(record.directory);
    const fs::path path = checked_path(record.path);
    // lstat does not follow links, so a link put in the copy's place is judged as itself. The file
    // is read and hashed just when its identity still matches, which catches edits made in place.
    if (identity(lstat_of(path)) != record.identity || zav_worker::sha256_hex(whole_file(path)) != record.sha256) {
        refuse(M08_EXTERNALLY_MODIFIED);
    }
}

// Works in a fixed order: check the request, verify the copies, plan the rename targets, ask the
// service, then change the copies. A refusal in the first three steps leaves both the service and
// the disk as they were.
Json M08Bridge::call(const Json& envelope) {
    const std::string action = text_field(envelope, "action");
    // A list has no body, so it returns before the body and project checks and takes the fixed
    // project instead.
    if (action == "list") return service_.get(std::string(ROUTES) + "list/" + std::string(PROJECT));
    if (!tasks::one_of(action, BODY_ACTIONS)) refuse(M08_UNAVAILABLE);
    const auto found = envelope.find("body");
    if (found == envelope.end() || !found->is_object()) throw std::invalid_argument("missing body");
    const Json& body = *found;
    const Json project = body.value("project_id", Json());
    // Normalising first lets an upper-case spelling of the project id match; a missing or
    // non-string id is refused.
    if (!project.is_string() || lower_uuid(project.get<std::string>()) != PROJECT) refuse(M08_PROJECT_MISMATCH);

    // The copies of the named results, each checked before the service is asked.
    const std::vector<std::string> ids = body_ids(body);
    // The pointers lead into the vectors held by exports_, so no record may be added or erased
    // while selected or targets is still in use.
    std::vector<std::pair<std::size_t, ExportRecord*>> selected;  // position in ids, record
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto records = exports_.find(ids[i]);
        // A result without a copy from this window is no error; the service alone handles it.
        if (records == exports_.end()) continue;
        for (ExportRecord& record : records->second) {
            verify(record);
            selected.emplace_back(i, &record);
        }
    }
    std::map<ExportRecord*, fs::path> targets;
    if (action == "rename") {
        const Json names = body.value("names", Json::array());
        for (const auto& [position, record] : selected) {
            // names[i] belongs to ids[i]. A missing or non-string entry becomes an empty name,
            // which plain_name refuses.
            const std::string name = position < names.size() && names[position].is_string()
                                         ? names[position].get<std::string>()
                                         : std::string();
            if (!plain_name(name, M08_MAX_RENAME_CHARS)) refuse(M08_FILENAME_INVALID);
            // The copy keeps its sequence prefix: with "12_" and the new name "b.wav" the target
            // is "12_b.wav".
            const fs::path target = record->path.parent_path() / (record->sequence_prefix + name);
            std::error_code error;
            // Checking the link itself makes a dangling link count as a taken name. A copy that
            // already has the target name is no conflict with itself.
            if (target != record->path && fs::exists(fs::symlink_status(target, error))) refuse(M08_FILENAME_CONFLICT);
            targets[record] = target;
        }
    }

    const Json answer = service_.request(std::string(ROUTES) + action, "POST", body);
    // Create, save and history do not alter exported copies, so their answer goes straight back.
    if (action != "remove" && action != "rename") return answer;
    std::set<std::string> removed;
    if (action == "remove") {
        // The service's answer, not the request, decides which copies go: a result it does not
        // report as removed keeps its copies.
        for (const Json& id : answer.value("removed", Json::array())) removed.insert(id.get<std::string>());
    }
    // Files may have changed while the service was answering, so the copies are verified again
    // before the first one is renamed or unlinked.
    for (const auto& [position, record] : selected) verify(*record);
    try {
        if (action == "rename") {
            for (const auto& [record, target] : targets) {
                if (target == record->path) continue;
                PinnedDirectory folder = pin_directory(record->path.parent_path());
                folder.publish(record->path.filename(), target.filename());
                // The record changes after publish has returned, so a failed rename leaves it
                // naming the old path.
                record->path = target;
                // Holds the full new file name, prefix included, because a direct export compares
                // it with the whole name the page asks for.
                record->requested_name = target.filename().string();
            }
            return answer;
        }
        for (const std::string& id : removed) {
            const auto records = exports_.find(id);
            if (records == exports_.end()) continue;
            for (const ExportRecord& record : records->second) {
                PinnedDirectory folder = pin_directory(record.path.parent_path());
                folder.unlink(record.path.filename(), record.identity);
            }
            // Reached once all copies of this result are unlinked; an error on the way leaves the
            // entry in place.
            exports_.erase(records);
        }
    } catch (const FileAccessError&) {
        // Refusals keep their own text; other system errors, filesystem errors among them, become
        // the one copy-failed refusal.
        throw;
    } catch (const std::system_error&) {
        refuse(M08_COPY_FAILED);
    }
    return answer;
}

// Settles the name and fetches the bytes first, then creates the file exclusively. A taken name is
// handled in three ways: a direct export adds " (n)", a "_modified_<n>.wav" name gets the next
// number, and any other name is refused.
Json M08Bridge::export_result(const Json& envelope) {
    const std::string grant = text_field(envelope, "directory");
    const std::string job_id = lower_uuid(text_field(envelope, "job"));
    const std::string result_id = text_field(envelope, "id");
    const Directory chosen = provider_.directory(grant);
    if (chosen.purpose != "output") refuse(M08_OUTPUT_GRANT_REQUIRED);

    const Json job = service_.get("/api/v1/jobs/" + job_id);
    if (job.value("operation", std::string()) != OPERATION || job.value("state", std::string()) != "succeeded") {
        refuse(M08_RESULT_INCOMPLETE);
    }
    const Json found_manifest = job.value("result_manifest", Json());
    const Json manifest = found_manifest.is_object() ? found_manifest : Json::object();
    const Json found_deleted = manifest.value("deleted", Json());
    const Json deleted = found_deleted.is_array() ? found_deleted : Json::array();
    const Json files = manifest.value("files", Json::array());
    const Json* file = nullptr;
    for (const Json& candidate : files) {
        if (candidate.value("id", std::string()) == result_id && candidate.value("name", std::string()).ends_with(".wav")) {
            file = &candidate;
        }
    }
    // A deleted result may still be listed among the files, so both lists have to be consulted.
    if (file == nullptr || std::find(deleted.begin(), deleted.end(), Json(result_id)) != deleted.end()) {
        throw FileAccessError(native_text(nullptr, M08_RESULT_UNAVAILABLE, {}));
    }
    // The JSON boolean true is required; a string "true" or the number 1 does not make the export
    // direct.
    const bool direct = envelope.value("direct", Json()) == Json(true);
    const Json aliases = manifest.value("aliases", Json());
    const Json alias = aliases.is_object() ? aliases.value(result_id, Json()) : Json();
    // An alias for the result, when present, takes the place of the file's own name.
    const std::string current = alias.is_string() ? alias.get<std::string>() : file->at("name").get<std::string>();
    std::string name = current;
    std::string prefix;
    const auto requested = envelope.find("name");
    if (direct && requested != envelope.end()) {
        if (!requested->is_string()) refuse(M08_RESULT_NAME_INVALID);
        const std::string asked = requested->get<std::string>();
        if (asked != current) {
            // A direct export may ask for the current name or that name behind a number. For
            // "a.wav", "12_a.wav" gives the prefix "12_", while "300_a.wav" exceeds 256 and
            // "012_a.wav" has a leading zero. Three digits at most also keep stoi in range.
            static const std::regex NUMBERED("^([1-9][0-9]{0,2})_([\\s\\S]*)$");
            std::smatch parts;
            if (!std::regex_match(asked, parts, NUMBERED) || std::stoi(parts[1]) > M08_MAX_SEQUENCE ||
                parts[2] != current) {
                refuse(M08_RESULT_NAME_INVALID);
            }
            prefix = parts[1].str() + "_";
        }
        name = asked;
    }
    // Checked on the final name, whichever source it came from. The ".wav" ending in either case
    // is what lets the stem be found later by dropping four bytes.
    if (!ends_with_wav(name) || !plain_name(name, M08_MAX_EXPORT_NAME_CHARS)) refuse(M08_RESULT_NAME_INVALID);

    // Fetched before any file is created, so a result that fails here leaves nothing in the
    // folder.
    const std::string bytes = bridge_.verified_result(job_id, result_id, {OPERATION});
    const std::string sha256 = file->value("sha256", std::string());
    const auto answer = [&](const fs::path& path, const std::optional<std::string>& warning) {
        Json reply{{"name", path.filename().string()}, {"id", result_id}, {"directory", chosen.path.string()}};
        if (warning) reply["retention_warning"] = *warning;
        return reply;
    };
    if (direct) {
        // Repeating a direct export returns the earlier copy instead of writing another. A copy
        // stored as "a (2).wav" after a clash still has "a.wav" as its requested name, so asking
        // for "a.wav" again finds it, provided the grant is the same and verify passes.
        for (const ExportRecord& record : exports_[result_id]) {
            const std::string earlier =
                record.requested_name.empty() ? record.path.filename().string() : record.requested_name;
            if (record.directory != grant || earlier != name) continue;
            verify(record);
            bridge_.record_export({result_id});
            return answer(record.path, std::nullopt);
        }
    }

    PinnedDirectory folder = pin_directory(chosen.path);
    provider_.directory(grant);
    static const std::regex MODIFIED("^([\\s\\S]*_modified_)[0-9]+\\.wav$");
    std::smatch numbered;
    // For "x_modified_3.wav" the prefix is "x_modified_"; its own 3 is discarded and the folder
    // decides the number.
    const bool renumber = !direct && std::regex_match(name, numbered, MODIFIED);
    const std::string numbered_prefix = renumber ? numbered[1].str() : std::string();
    // The next number after the largest one the folder's names of that
    // prefix carry, compared without regard to case.
    const auto next_number = [&] {
        // With 2 and 7 present the answer is 8, and with no numbered file it is 1; gaps are not
        // filled.
        long long largest = 0;
        const std::string folded = lower(numbered_prefix);
        for (const auto& entry : fs::directory_iterator(chosen.path)) {
            const std::string other = lower(entry.path().filename().string());
            if (!other.starts_with(folded) || !other.ends_with(".wav")) continue;
            // The prefix ends in an underscore and so cannot overlap ".wav", which keeps this
            // length from going below zero.
            const std::string digits = other.substr(folded.size(), other.size() - folded.size() - 4);
            // Nine digits at most keep stoll in range; names with longer or non-digit middles are
            // ignored.
            if (digits.empty() || digits.size() > 9 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            largest = std::max(largest, std::stoll(digits));
        }
        return largest + 1;
    };
    const std::string stem = name.substr(0, name.size() - 4);
    for (int attempt = 1; attempt <= M08_EXPORT_TRIES; ++attempt) {
        std::string candidate = name;
        if (renumber) {
            // The folder is scanned again on each attempt, so a number taken in the meantime is
            // counted.
            candidate = numbered_prefix + std::to_string(next_number()) + ".wav";
        } else if (direct && attempt > 1) {
            const std::string suffix = " (" + std::to_string(attempt) + ").wav";
            // On attempt 2 the suffix " (2).wav" has 8 characters, so the stem is cut to 172 and
            // the name stays within 180.
            candidate = first_characters(stem, M08_DIRECT_NAME_CHARS - suffix.size()) + suffix;
        }
        UniqueFd out;
        try {
            // Exclusive creation is the real test for a free name: an existing file makes the open
            // fail instead of being overwritten.
            out = folder.open(candidate, "xb");
        } catch (const fs::filesystem_error& error) {
            if (!already_exists(error)) throw;
            if (!direct && !renumber) refuse(M08_FILENAME_EXISTS);
            continue;
        }
        // Taken right after creation so that cleanup below, and later verify calls, can tell this
        // file from another one under the same name.
        const Identity created = identity(folder.stat(candidate));
        try {
            write_all(out.get(), bytes, folder.root() / candidate);
            if (::fsync(out.get()) != 0) raise_io("fsync", folder.root() / candidate, errno);
        } catch (...) {
            // The descriptor is closed and the partial file removed before the error goes on, so a
            // failed write does not pass for a finished copy.
            out.reset();
            folder.unlink(candidate, created);
            throw;
        }
        const fs::path path = chosen.path / candidate;
        // Stores the name asked for, not the candidate, so that a repeated direct export can
        // recognise it.
        exports_[result_id].push_back({path, name, prefix, grant, created, sha256});
        return answer(path, bridge_.record_export({result_id}));
    }
    refuse(M08_NUMBER_UNAVAILABLE);
}

}  // namespace zav_desktop
