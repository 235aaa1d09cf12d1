/*
 * Routes phonology envelopes by `op`: import and create check their input and make one service
 * call each, while save places a finished export in the user's folder. Saving keeps a fixed order:
 * grant and job checks, verified bytes read into memory, temporary files written and read back,
 * then publishing under the final names. No disk write happens until all results are fetched, so a
 * refused job leaves the folder as it was. After a later failure, the rollback works from the
 * identities recorded on the way.
 */
#include "zav_desktop/m14_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "zav_contracts/m14_models.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/directory_io.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

namespace {

using Json = nlohmann::json;
using tasks::refuse;
using tasks::text_field;

constexpr std::string_view TEMPORARY_PREFIX = ".zav-m14-";
constexpr std::string_view TEMPORARY_SUFFIX = ".part";
constexpr std::size_t TEMPORARY_HEX_DIGITS = 32;

// Maps to the 6-bit value, for example 'a' to 26 and '0' to 52. '=' also gives -1, which is how
// the decoder rejects padding in a wrong place.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// What the rollback must match before it removes a published file: the same file, still with the
// same content.
struct Placed {
    std::string name;
    Identity identity;
    std::string sha256;
};

}  // namespace

// Four characters make 24 bits, less one byte for each '='. "TWE=" gives 19, 22, 4, 0, so n is
// 0x4D6100 and the two bytes 4D 61 ("Ma") come out. Empty text decodes to an empty string, not to
// nothing.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding counts only in the last two places of the last group; any other '=' falls
            // through to the checks below.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[k] = base64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

M14Bridge::M14Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service)
    : tasks_(tasks), provider_(provider), service_(service) {}

Json M14Bridge::invoke(const Json& envelope) {
    const std::string op = envelope.value("op", std::string());
    if (op == "m14_import") return import_table(envelope);
    if (op == "m14_create") return create(envelope);
    if (op == "m14_save") return save(text_field(envelope, "job"), text_field(envelope, "directory"));
    refuse(M14_UNAVAILABLE);
}

Json M14Bridge::import_table(const Json& envelope) {
    const auto payload = envelope.find("base64");
    // The length is tested before decoding, so an oversized payload costs no decoding work. A
    // missing or non-text payload gets the same refusal.
    if (payload == envelope.end() || !payload->is_string() ||
        payload->get_ref<const std::string&>().size() > M14_MAX_BASE64_CHARS) {
        refuse(M14_FILE_TOO_LARGE);
    }
    const auto bytes = decode_base64_strict(payload->get_ref<const std::string&>());
    if (!bytes) throw std::invalid_argument("Invalid Base64 text");
    const std::string name = text_field(envelope, "name");
    Json answer = service_.import_input(*bytes, name, "table");
    return Json{{"asset_id", answer.at("asset_id")}, {"sha256", answer.at("sha256")}, {"name", name}};
}

Json M14Bridge::create(const Json& envelope) {
    const auto body = envelope.find("body");
    if (body == envelope.end() || !body->is_object()) throw std::invalid_argument("A phonology request is required");
    // Compared as JSON values, so an absent id (null here) or one of another type is refused as
    // well.
    if (body->value("project_id", Json()) != Json(std::string(PROJECT))) refuse(M14_PROJECT_MISMATCH);
    return service_.request("/api/v1/jobs/m14/create", "POST", *body);
}

Json M14Bridge::save(const std::string& job_id, const std::string& directory) {
    const Directory chosen = provider_.directory(directory);
    if (chosen.purpose != "output") refuse(M14_SELECT_OUTPUT);
    const std::string id = lower_uuid(job_id);
    const Json job = service_.get("/api/v1/jobs/" + id);
    if (job.value("state", std::string()) != "succeeded" || job.value("operation", std::string()) != M14_OPERATION)
        refuse(M14_RESULT_UNAVAILABLE);
    // A manifest that is absent or of another shape leaves `names` empty, and the comparison below
    // then refuses it.
    const Json manifest = job.value("result_manifest", Json());
    std::vector<std::string> names;
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_array())
        for (const Json& f : manifest["files"]) names.push_back(f.value("name", std::string()));
    std::vector<std::string> expected(zav_api::M14_EXPORT_NAMES.begin(), zav_api::M14_EXPORT_NAMES.end());
    std::vector<std::string> sorted_names = names;
    // Sorting both sides makes the manifest's order irrelevant while still catching a missing,
    // extra or duplicate name: a, a, b does not equal a, b, c.
    std::sort(sorted_names.begin(), sorted_names.end());
    std::sort(expected.begin(), expected.end());
    if (sorted_names != expected) refuse(M14_INCOMPLETE);

    // The bytes first, each verified by size and digest.
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    std::vector<std::string> asset_ids;
    for (const Json& f : manifest["files"]) {
        const std::string file_id = f.at("id").get<std::string>();
        files.emplace_back(f.at("name").get<std::string>(), tasks_.verified_result(id, file_id, {M14_OPERATION}));
        asset_ids.push_back(file_id);
    }

    const PinnedDirectory folder = pin_directory(chosen.path);
    std::vector<std::pair<std::string, Identity>> temporaries;
    std::vector<Placed> placed;
    try {
        // The grant is looked up again, here and before each publish, because fetching the results
        // took time. The answer is dropped, so only an exception from the lookup stops the save.
        provider_.directory(directory);
        // All final names are checked before the first temporary is written, so an existing file
        // is reported with nothing to undo.
        for (std::string_view name : zav_api::M14_EXPORT_NAMES)
            if (folder.exists(std::string(name))) refuse(M14_OUTPUT_CONFLICT);
        std::vector<std::string> temporary_names;
        for (const auto& [name, bytes] : files) {
            const std::string temporary = std::string(TEMPORARY_PREFIX) +
                                          zav_worker::sha256_hex(random_token(32)).substr(0, TEMPORARY_HEX_DIGITS) +
                                          std::string(TEMPORARY_SUFFIX);
            UniqueFd out = folder.open(temporary, "xb");
            struct stat status {};
            if (::fstat(out.get(), &status) != 0) raise_io("fstat", folder.root() / temporary, errno);
            // Recorded before the write, so the rollback also knows a half-written file. The
            // identity comes from the open descriptor, not from a second lookup by name.
            temporaries.emplace_back(temporary, identity(status));
            write_all(out.get(), bytes, folder.root() / temporary);
            // Flushed and closed before the digest is taken through the folder, so the check reads
            // the file back instead of relying on the successful write.
            if (::fsync(out.get()) != 0) raise_io("fsync", folder.root() / temporary, errno);
            out.reset();
            if (pinned_digest(folder, temporary) != zav_worker::sha256_hex(bytes)) refuse(M14_SAVE_VERIFY_FAILED);
            temporary_names.push_back(temporary);
        }
        // Starts only when every temporary has passed its digest check, so a write failure
        // publishes nothing.
        for (std::size_t i = 0; i < files.size(); ++i) {
            provider_.directory(directory);
            folder.publish(temporary_names[i], files[i].first);
            // Noted only after publish returns, so the rollback does not claim a name that was
            // never taken. Reusing the temporary's identity depends on publish keeping the same
            // file instead of copying it.
            placed.push_back({files[i].first, temporaries[i].second, zav_worker::sha256_hex(files[i].second)});
        }
        temporaries.clear();
    } catch (...) {
        // Each removal has its own try block, so one failure neither stops the others nor replaces
        // the exception rethrown at the end.
        for (const auto& [name, expected_identity] : temporaries) {
            try {
                folder.unlink(name, expected_identity);
            } catch (...) {  // left under its temporary name; it never replaces anything
            }
        }
        for (const Placed& file : placed) {
            try {
                if (!folder.exists(file.name)) continue;
                // A symbolic link, another file now under this name or changed content means
                // someone else has touched it, and the file stays.
                const struct stat status = folder.stat(file.name);
                if (S_ISLNK(status.st_mode) || identity(status) != file.identity) continue;
                if (pinned_digest(folder, file.name) != file.sha256) continue;
                folder.unlink(file.name, file.identity);
            } catch (...) {  // a file that cannot be checked is left alone
            }
        }
        throw;
    }
    Json saved = Json::array();
    // Listed in the order of the fixed export names, whatever order the manifest had.
    for (std::string_view name : zav_api::M14_EXPORT_NAMES) saved.push_back(std::string(name));
    Json answer{{"count", 3}, {"saved", saved}};
    // Runs after the try block, so trouble in recording the export does not remove the saved
    // files. A warning is added to a successful answer.
    if (const auto warning = tasks_.record_export(asset_ids)) answer["retention_warning"] = *warning;
    return answer;
}

}  // namespace zav_desktop
