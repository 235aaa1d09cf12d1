/*
 * Carries out the page's "m11_" operations: it resolves granted ids to paths, checks files against
 * their limits, hands their bytes or paths to the local service and writes finished results to
 * disk. invoke() picks the handler by the envelope's op, and the handlers that need a picked file
 * go through path(), which wants the purpose the id was granted for. The grant map is the state
 * shared between calls, and its mutex is held only for the lookup or the insert. A corpus is
 * surveyed first, then checked as a whole, and only then imported pair by pair. Saving works
 * inside a new folder and removes it again on failure.
 */
#include "zav_desktop/m11_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <vector>

#include "zav_contracts/sha256.h"
#include "zav_desktop/directory_io.h"
#include "zav_desktop/m14_bridge.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/logs.h"
#include "zav_worker/mfa/runtime.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tasks::refuse;
using tasks::text_field;

namespace {

constexpr std::string_view COMPONENT_PATH = "/api/v1/jobs/m11/component";
// Lower case with the dot, because they are compared with a lowered file extension.
constexpr std::string_view TRANSCRIPT_SUFFIXES[] = {".lab", ".txt", ".textgrid"};
constexpr std::string_view INSTALL_ACTIONS[] = {"install_zip", "install_folder", "download"};
constexpr std::size_t GRANT_ID_HEX = 32;
constexpr std::size_t SAVE_SUFFIX_HEX = 8;

std::string random_hex(std::size_t digits) {
    // Rounds up to whole bytes and cuts the surplus digit at the end: 5 digits take 3 bytes, which
    // give 6 characters, cut to 5.
    std::vector<unsigned char> bytes((digits + 1) / 2);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("random source unavailable");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0f]);
    }
    out.resize(digits);
    return out;
}

[[noreturn]] void refuse_with_values(std::string_view key, const NativeValues& values) {
    throw native_error(FileAccessError(native_text(nullptr, key, values)), key, values);
}

// A failure whose text is a code of the service or the registry.
[[noreturn]] void refuse_code(const std::string& code) { throw FileAccessError(code); }

// The path made absolute and verified; a missing file is "文件不存在。".
fs::path verified(const fs::path& path) {
    try {
        // Only a filesystem_error is reworded as a missing file; any other refusal of checked_path
        // reaches the caller as it is.
        return checked_path(fs::absolute(path));
    } catch (const fs::filesystem_error&) {
        refuse(M11_FILE_MISSING);
    }
}

// The whole regular file, at most `limit` + 1 bytes read.
std::string read_bounded(const fs::path& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse(M11_FILE_MISSING);
    // The one byte beyond the limit is how callers notice an oversized file: a file of exactly
    // `limit` bytes comes back whole, a longer one comes back as `limit` + 1 bytes. The buffer is
    // allocated at full size even for a small file and then trimmed to what was read.
    std::string bytes(static_cast<std::size_t>(limit + 1), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

Json asset(const Json& imported) { return {{"asset_id", imported.at("asset_id")}, {"sha256", imported.at("sha256")}}; }

bool is_regular(const fs::path& path) {
    // symlink_status does not follow a link, so a link to a regular file answers false, as does a
    // path whose status cannot be read.
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// The `detail` of a service error answer, if it has one.
std::optional<std::string> detail_of(const ServiceHttpError& error) {
    // Parsing with exceptions off turns a malformed body into a discarded value, which is no
    // object and so gives no detail.
    const Json body = Json::parse(error.body(), nullptr, false);
    if (body.is_object() && body.contains("detail") && body["detail"].is_string()) return body["detail"].get<std::string>();
    return std::nullopt;
}

}  // namespace

M11Bridge::M11Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service)
    : tasks_(tasks), provider_(provider), service_(service) {}

// Each grant adds an entry and earlier ids stay valid, so a page can hold a model, a dictionary
// and a corpus at once. The purpose is stored beside the path and must be named again when the id
// is used.
Json M11Bridge::grant(std::string_view purpose, const fs::path& chosen) {
    if (!tasks::one_of(purpose, M11_PURPOSES)) refuse(M11_UNSUPPORTED_RESOURCE);
    const fs::path path = verified(chosen);
    const std::string id = random_hex(GRANT_ID_HEX);
    std::lock_guard lock(mutex_);
    grants_[id] = {std::string(purpose), path};
    return {{"id", id}, {"label", path.filename().string()}, {"purpose", std::string(purpose)}};
}

fs::path M11Bridge::path(const std::string& id, std::string_view purpose) {
    fs::path granted;
    {
        std::lock_guard lock(mutex_);
        const auto found = grants_.find(id);
        // An unknown id and an id granted for another purpose get the same refusal, so a
        // dictionary id cannot be used as a corpus.
        if (found == grants_.end() || found->second.first != purpose) refuse(M11_RESELECT);
        granted = found->second.second;
    }
    // Verified again at each use, since the file may have gone or changed after the grant; done
    // after the lock is released because it touches the disk.
    return verified(granted);
}

Json M11Bridge::invoke(const Json& envelope) {
    // A missing op becomes the empty string, matches none of the cases and ends in the refusal at
    // the bottom.
    const std::string op = envelope.value("op", std::string());
    if (op == "m11_catalog") return service_.get("/api/v1/jobs/m11/catalog");
    if (op == "m11_jobs") return tasks_.jobs_of(M11_OPERATION);
    if (op == "m11_create") {
        const auto body = envelope.find("body");
        if (body == envelope.end() || !body->is_object()) throw std::invalid_argument("An alignment request is required");
        return service_.request("/api/v1/jobs/m11/create", "POST", *body);
    }
    if (op == "m11_component") return component(envelope);
    if (op == "m11_dictionary") return dictionary(envelope);
    if (op == "m11_import") return import_input(envelope);
    if (op == "m11_corpus") return corpus(envelope);
    if (op == "m11_pairing") return pairing(envelope);
    if (op == "m11_audio") return audio(envelope);
    if (op == "m11_log") return log(envelope);
    if (op == "m11_events") return service_.get("/api/v1/jobs/" + lower_uuid(text_field(envelope, "id")) + "/events");
    if (op == "m11_save") return save(envelope);
    refuse(M11_UNSUPPORTED);
}

Json M11Bridge::job(const std::string& id) { return service_.get("/api/v1/jobs/" + lower_uuid(id)); }

// Builds the service's component request from picked files, registered ones or both. Install
// actions pass on at most one picked path. The other actions need a model and a dictionary, each
// taken from a grant if the body names one and otherwise from the registry; "check" adds a
// runtime, and "import" may add an archive and a manifest.
Json M11Bridge::component(const Json& envelope) {
    const auto found = envelope.find("body");
    const Json body = found != envelope.end() && found->is_object() ? *found : Json::object();
    const std::string action = body.value("action", Json()).is_string() ? body["action"].get<std::string>() : "";
    // Gives nothing only when the body has no string id for the role. An id that is present but
    // not granted throws in path(), so a stale pick never falls back silently to the registered
    // file. The role doubles as the grant's purpose.
    const auto granted = [&](const char* role) -> std::optional<fs::path> {
        const auto id = body.find(role);
        if (id == body.end() || !id->is_string()) return std::nullopt;
        return path(id->get<std::string>(), role);
    };
    Json request{{"action", action}};
    if (tasks::one_of(action, INSTALL_ACTIONS)) {
        if (action == "install_zip") {
            // Without a picked archive the request goes out with the action alone, and the answer
            // is left to the service.
            if (const auto archive = granted("archive")) request["archive"] = archive->string();
        } else if (action == "install_folder") {
            if (const auto runtime = granted("runtime")) request["runtime"] = runtime->string();
        }
    } else {
        const Json registry = zav_worker::mfa::load_registry();
        const std::string runtime_id = body.value("runtime_id", Json()).is_string() ? body["runtime_id"].get<std::string>() : "";
        const std::string model_id = body.value("model_id", Json()).is_string() ? body["model_id"].get<std::string>() : "";
        // Finds the one row with this id. The scan goes through the whole list instead of stopping
        // at the first match, so that an id listed twice gives a count of 2 and is refused as
        // ambiguous, like an unknown or empty one.
        const auto registered = [&](const char* list, const std::string& id) {
            Json row;
            int count = 0;
            for (const Json& item : registry.value(list, Json::array())) {
                if (item.value("id", Json()) == id) {
                    row = item;
                    ++count;
                }
            }
            if (count != 1 || id.empty()) refuse_code("m11_component_not_registered");
            return row;
        };
        if (action == "check") {
            if (const auto runtime = granted("runtime")) {
                request["runtime"] = runtime->string();
            } else {
                const Json row = registered("runtimes", runtime_id);
                // Only the JSON value true passes: a missing field, the number 1 or the string
                // "true" counts as not validated. A runtime picked by the user takes the branch
                // above and skips this test.
                if (row.value("validated", Json()) != Json(true)) refuse_code("m11_self_test_required");
                request["runtime"] = verified(row.value("path", std::string())).string();
            }
        }
        // Looked up at most once, and only when a role has no picked file. With both files picked,
        // no registered model is needed at all.
        std::optional<Json> model_row;
        for (const char* role : {"model", "dictionary"}) {
            if (const auto file = granted(role)) {
                request[role] = file->string();
                continue;
            }
            if (!model_row) {
                model_row = registered("models", model_id);
                // A registered model can be used only with the runtime it was validated with. A
                // row lacking the field yields null, which equals no string and is refused too.
                if (model_row->value("validated_runtime", Json()) != Json(runtime_id)) {
                    refuse_code("m11_component_not_registered");
                }
            }
            const fs::path file = verified(model_row->value(role, std::string()));
            const std::string expected = model_row->value(std::string(role) + "_sha256", std::string());
            // Registered files are hashed again on each request, because the registry's validation
            // holds only for the contents it recorded. Picked files have no recorded digest to
            // compare with here.
            if (zav_worker::mfa::digest(file) != expected) refuse_code("m11_model_changed");
            request[role] = file.string();
        }
        if (action == "import") {
            if (const auto archive = granted("archive")) request["archive"] = archive->string();
            if (const auto manifest = granted("manifest")) request["manifest"] = manifest->string();
            if (body.contains("trusted_manifest_sha256")) request["trusted_manifest_sha256"] = body["trusted_manifest_sha256"];
        } else if (action != "check") {
            refuse(M11_COMPONENT_UNSUPPORTED);
        }
    }
    try {
        return service_.request(COMPONENT_PATH, "POST", request);
    } catch (const ServiceHttpError& error) {
        // The service's own code is passed on when its answer carries one, so the page can tell
        // failures apart; otherwise a general code stands in.
        refuse_code(detail_of(error).value_or("m11_component_failed"));
    }
}

Json M11Bridge::dictionary(const Json& envelope) {
    const fs::path file = path(text_field(envelope, "id"), "dictionary");
    const std::string bytes = read_bounded(file, M11_MAX_DICTIONARY_BYTES);
    if (bytes.empty()) refuse(M11_DICTIONARY_EMPTY);
    // Works because read_bounded returns one byte too many for an oversized file, without reading
    // the rest of it.
    if (bytes.size() > M11_MAX_DICTIONARY_BYTES) refuse(M11_DICTIONARY_BUDGET);
    return asset(service_.import_input(bytes, file.filename().string(), "dictionary"));
}

Json M11Bridge::import_input(const Json& envelope) {
    const std::string role = envelope.value("role", Json()).is_string() ? envelope["role"].get<std::string>() : "";
    const std::uint64_t* limit = nullptr;
    for (const auto& [name, bytes] : M11_INPUT_LIMITS) {
        // The binding is a reference, so the pointer goes into the table itself and stays usable
        // after the loop.
        if (name == role) limit = &bytes;
    }
    if (limit == nullptr) refuse(M11_INPUT_TYPE);
    const auto payload = envelope.find("base64");
    // Bounds the text before decoding it, so an oversized payload costs no decoding. The bound is
    // the padded length for `limit` bytes: a limit of 10 allows (10 + 2) / 3 * 4 = 16 characters.
    if (payload == envelope.end() || !payload->is_string() ||
        payload->get_ref<const std::string&>().size() > (*limit + 2) / 3 * 4) {
        refuse(M11_FILE_BUDGET);
    }
    const auto bytes = decode_base64_strict(payload->get_ref<const std::string&>());
    if (!bytes) throw std::invalid_argument("Invalid Base64 text");
    // Still needed after the length test, since whole groups round up: the 16 characters allowed
    // for a limit of 10 can decode to 12 bytes.
    if (bytes->size() > *limit) refuse(M11_FILE_BUDGET);
    return asset(service_.import_input(*bytes, text_field(envelope, "name"), role));
}

namespace {

// The envelope's transcript source, "auto" when absent.
std::string transcript_source(const Json& envelope) {
    // A source of another JSON type becomes the empty string instead of making value() throw, and
    // is then judged by the same list as any other string.
    const std::string source = envelope.value("transcript_source", Json("auto")).is_string()
                                   ? envelope.value("transcript_source", std::string("auto"))
                                   : std::string();
    if (!tasks::one_of(source, M11_TRANSCRIPT_SOURCES)) refuse(M11_SOURCE_UNSUPPORTED);
    return source;
}

bool is_transcript(const fs::path& file, std::string_view source) {
    const std::string suffix = tasks::lower(file.extension().string());
    if (std::find(std::begin(TRANSCRIPT_SUFFIXES), std::end(TRANSCRIPT_SUFFIXES), suffix) == std::end(TRANSCRIPT_SUFFIXES)) {
        return false;
    }
    // Both sides are lowered, so the source ".TextGrid" accepts "a.textgrid" and "a.TEXTGRID".
    // With "auto" each of the listed suffixes counts.
    return source == "auto" || tasks::lower(source) == suffix;
}

// The first few names of a refusal, then an ellipsis.
std::string named(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < M11_NAMES_IN_REFUSAL; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > M11_NAMES_IN_REFUSAL) out += ", …";
    return out;
}

// A size that cannot be read counts as 0 instead of throwing, so one bad file becomes a row in the
// pairing report and does not end it.
std::uintmax_t size_or_zero(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    return error ? 0 : size;
}

}  // namespace

// Pairs by stem within one folder. Given a.wav, a.lab, a.txt and b.lab, "auto" lists a.wav with
// two transcripts and b.lab as unmatched; with ".lab" a.wav has exactly one and a.txt is ignored.
// It judges neither counts nor sizes: corpus() and corpus_pairing() do that from the same survey.
CorpusSurvey survey_corpus(const fs::path& root, std::string_view source) {
    // Every regular file at every depth, by folder; links never followed.
    std::map<fs::path, std::vector<fs::path>> folders;
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Folders, links and unrelated files count as well, so the limit bounds the walk itself
        // and not just the recordings found.
        if (++entries > M11_MAX_CORPUS_ENTRIES) refuse(M11_ENTRY_LIMIT);
        if (it->is_symlink() || !it->is_regular_file()) continue;
        // Grouping by folder keeps x/a.wav from pairing with y/a.lab.
        folders[it->path().parent_path()].push_back(it->path());
    }
    CorpusSurvey survey;
    std::vector<std::pair<fs::path, std::string>> unmatched;
    for (auto& [folder, files] : folders) {
        std::sort(files.begin(), files.end());
        // These point into `files`, which must not be changed or sorted again while they are in
        // use.
        std::vector<const fs::path*> wavs;
        for (const fs::path& file : files) {
            if (tasks::lower(file.extension().string()) == ".wav") wavs.push_back(&file);
        }
        for (const fs::path* wav : wavs) {
            CorpusRecording recording{*wav, wav->lexically_relative(root).generic_string(), {}};
            for (const fs::path& file : files) {
                // Stems are compared exactly, case included, so "A.wav" does not take "a.lab". Two
                // recordings with the same stem, such as a.wav and a.WAV, both take the same
                // transcript.
                if (file.stem() == wav->stem() && is_transcript(file, source)) recording.transcripts.push_back(file);
            }
            survey.recordings.push_back(std::move(recording));
        }
        for (const fs::path& file : files) {
            if (!is_transcript(file, source)) continue;
            const bool recorded =
                std::any_of(wavs.begin(), wavs.end(), [&](const fs::path* wav) { return wav->stem() == file.stem(); });
            if (!recorded) unmatched.emplace_back(file, file.lexically_relative(root).generic_string());
        }
    }
    // Ordering by full path makes the result independent of the order in which the directory walk
    // returns entries.
    std::sort(survey.recordings.begin(), survey.recordings.end(),
              [](const CorpusRecording& a, const CorpusRecording& b) { return a.wav < b.wav; });
    std::sort(unmatched.begin(), unmatched.end());
    for (auto& [file, name] : unmatched) survey.unmatched_transcripts.push_back(std::move(name));
    return survey;
}

// Reports on the survey without refusing anything. The first reason that applies wins, and a
// recording with none counts as paired. Transcripts without a recording are added to left_out too:
// three recordings with two paired and one stray text give "recordings" 3, "paired" 2 and two rows
// in left_out.
Json corpus_pairing(const CorpusSurvey& survey, const fs::path& root) {
    Json left_out = Json::array();
    std::size_t paired = 0;
    for (const CorpusRecording& recording : survey.recordings) {
        Json transcripts = Json::array();
        for (const fs::path& file : recording.transcripts) transcripts.push_back(file.lexically_relative(root).generic_string());
        std::string reason;
        if (recording.transcripts.empty()) {
            reason = "no_transcript";
        } else if (recording.transcripts.size() > 1) {
            // Tested before the sizes, which look only at the first transcript and mean something
            // only when there is exactly one.
            reason = "several_transcripts";
        } else if (size_or_zero(recording.transcripts.front()) == 0) {
            reason = "empty_transcript";
        } else if (size_or_zero(recording.wav) > M11_MAX_WAV_BYTES ||
                   size_or_zero(recording.transcripts.front()) > M11_MAX_TRANSCRIPT_BYTES) {
            reason = "too_large";
        }
        if (reason.empty()) {
            ++paired;
            continue;
        }
        Json row{{"name", recording.name}, {"reason", reason}};
        if (!transcripts.empty()) row["transcripts"] = std::move(transcripts);
        left_out.push_back(std::move(row));
    }
    for (const std::string& name : survey.unmatched_transcripts) left_out.push_back({{"name", name}, {"reason", "no_recording"}});
    return {{"recordings", survey.recordings.size()}, {"paired", paired}, {"left_out", std::move(left_out)}};
}

// Works in two passes: the first checks every pair by file size and count, the second reads and
// imports. A folder that breaks a limit in the first pass is refused before anything has been sent
// to the service.
Json M11Bridge::corpus(const Json& envelope) {
    const fs::path root = path(text_field(envelope, "id"), "corpus");
    const std::string source = transcript_source(envelope);
    const CorpusSurvey survey = survey_corpus(root, source);

    // A folder is read only when every recording has exactly one transcript
    // of its name: the refusal names every recording that has not.
    std::vector<std::string> unpaired;
    for (const CorpusRecording& recording : survey.recordings) {
        // Gathered ahead of the main loop, which stops at the first unpaired recording but has to
        // name them all.
        if (recording.transcripts.size() != 1) unpaired.push_back(recording.wav.filename().string());
    }

    struct Pair {
        fs::path wav, transcript;
        std::string name, format;
    };
    std::vector<Pair> pairs;
    std::uint64_t total = 0;
    for (const CorpusRecording& recording : survey.recordings) {
        const fs::path wav = verified(recording.wav);
        if (recording.transcripts.size() != 1) {
            // Texts with values carry their key and values, so the page words them in its language.
            if (source == "auto") refuse_with_values(M11_UNIQUE_TRANSCRIPT, {{"name", named(unpaired)}});
            // Cuts the leading dot, so ".lab" is shown as "lab".
            refuse_with_values(M11_MISSING_FORMAT, {{"name", named(unpaired)}, {"format", source.substr(1)}});
        }
        const fs::path transcript = verified(recording.transcripts.front());
        const std::uint64_t wav_bytes = fs::file_size(wav);
        const std::uint64_t transcript_bytes = fs::file_size(transcript);
        // An empty transcript is refused, while a recording is held only to its upper limit.
        if (wav_bytes > M11_MAX_WAV_BYTES || transcript_bytes == 0 || transcript_bytes > M11_MAX_TRANSCRIPT_BYTES) {
            refuse(M11_PAIR_BUDGET);
        }
        total += wav_bytes + transcript_bytes;
        if (recording.name.size() > M11_MAX_RELATIVE_NAME_BYTES) refuse(M11_NAME_BUDGET);
        const std::string suffix = tasks::lower(transcript.extension().string());
        // The suffix was lowered for the comparison; ".textgrid" gets its mixed case back because
        // the format is sent in that spelling, while ".lab" and ".txt" stay lower case.
        pairs.push_back({wav, transcript, recording.name, suffix == ".textgrid" ? ".TextGrid" : suffix});
        // Checked after each pair, so the loop stops as soon as a limit is passed and need not
        // stat the rest of the folder.
        if (pairs.size() > M11_MAX_CORPUS_PAIRS || total > M11_MAX_CORPUS_BYTES) refuse(M11_TASK_LIMIT);
    }
    if (pairs.empty()) refuse(M11_NO_WAV);

    Json out = Json::array();
    for (const Pair& pair : pairs) {
        const std::string audio = read_bounded(pair.wav, M11_MAX_WAV_BYTES);
        const std::string transcript = read_bounded(pair.transcript, M11_MAX_TRANSCRIPT_BYTES);
        // The sizes are tested again on the bytes actually read, since a file can grow or be
        // emptied between the two passes. Only one pair is held in memory at a time.
        if (audio.size() > M11_MAX_WAV_BYTES || transcript.empty() || transcript.size() > M11_MAX_TRANSCRIPT_BYTES) {
            refuse(M11_PAIR_BUDGET);
        }
        out.push_back({{"name", pair.name},
                       {"audio", asset(service_.import_input(audio, pair.wav.filename().string(), "audio"))},
                       {"transcript", asset(service_.import_input(transcript, pair.transcript.filename().string(),
                                                                  "transcript"))},
                       {"transcript_format", pair.format}});
    }
    return out;
}

// What the corpus folder holds for pairing, read without importing.
Json M11Bridge::pairing(const Json& envelope) {
    const fs::path root = path(text_field(envelope, "id"), "corpus");
    return corpus_pairing(survey_corpus(root, transcript_source(envelope)), root);
}

// One recording of a granted corpus folder by its corpus name, for the
// page's waveform and playback under an alignment.
Json M11Bridge::audio(const Json& envelope) {
    const fs::path root = path(text_field(envelope, "id"), "corpus");
    const std::string name = text_field(envelope, "name");
    try {
        // The name comes from the envelope and is about to be joined to the granted root, so it
        // has to pass this check first. A refused name is reported as a missing file.
        zav_worker::mfa::safe_name(name);
    } catch (const zav_worker::mfa::ComponentError&) {
        refuse(M11_FILE_MISSING);
    }
    const fs::path wav = verified(root / fs::path(name));
    // The extension is tested as well as the file type, so other files of the corpus folder are
    // not handed out as audio.
    if (!is_regular(wav) || tasks::lower(wav.extension().string()) != ".wav") refuse(M11_INPUT_TYPE);
    const std::string bytes = read_bounded(wav, M11_MAX_WAV_BYTES);
    if (bytes.size() > M11_MAX_WAV_BYTES) refuse(M11_PAIR_BUDGET);
    // The digest is taken from the same bytes that are returned, not from a second read of the
    // file.
    return {{"base64", base64_standard(bytes)}, {"sha256", zav_worker::sha256_hex(bytes)}};
}

Json M11Bridge::log(const Json& envelope) {
    const Json view = job(text_field(envelope, "id"));
    if (view.value("operation", std::string()) != M11_OPERATION) refuse(M11_TASK_TYPE);
    // The closing dash matters: the prefix for generation 2 ends in "-2-" and so does not match an
    // attempt of generation 20.
    const std::string prefix =
        view.value("id", std::string()) + "-" + std::to_string(view.value("generation", std::int64_t{0})) + "-";
    const fs::path attempts = zav_worker::mfa::registry_root() / "attempts";
    std::optional<fs::path> last;
    std::error_code error;
    // A missing attempts folder is no error: `last` stays empty and the answer is an empty log.
    if (fs::is_directory(fs::symlink_status(attempts, error))) {
        for (const auto& entry : fs::directory_iterator(attempts)) {
            const std::string name = entry.path().filename().string();
            // Directory order is unspecified, so the greatest name in string order is kept.
            if (name.starts_with(prefix) && (!last || name > last->filename().string())) last = entry.path();
        }
    }
    if (!last) return {{"text", ""}, {"truncated", false}};
    // The runtime the attempt ran in is named by its own request, so its
    // folder shows as "<runtime>" rather than as a bare host path.
    std::optional<fs::path> runtime;
    // Malformed JSON leaves the runtime unset and the log is still shown, but a request.json that
    // cannot be opened is refused by read_bounded.
    const Json request = Json::parse(read_bounded(*last / "request.json", zav_worker::mfa::MAX_RESPONSE_BYTES), nullptr, false);
    if (request.is_object() && request.contains("runtime") && request["runtime"].is_string()) {
        runtime = fs::path(request["runtime"].get<std::string>());
    }
    const zav_worker::mfa::LogView shown = zav_worker::mfa::read_log(*last, runtime);
    return {{"text", shown.text}, {"truncated", shown.truncated}};
}

// Saves the result files of a finished job into a new folder under the picked output directory.
// The job and the directory grant are checked before anything is created. Each file is then
// fetched, written, synced and read back, and the first failure undoes the whole save.
Json M11Bridge::save(const Json& envelope) {
    const Json view = job(text_field(envelope, "job"));
    if (view.value("state", std::string()) != "succeeded" || view.value("operation", std::string()) != M11_OPERATION) {
        refuse(M11_RESULT_UNAVAILABLE);
    }
    const std::string grant_id = text_field(envelope, "directory");
    const Directory chosen = provider_.directory(grant_id);
    if (chosen.purpose != "output") refuse(M11_SELECT_OUTPUT);
    const std::string id = view.at("id").get<std::string>();
    const Json manifest = view.value("result_manifest", Json());
    // A result without a manifest or file list counts as having no files: the folder is still made
    // and the answer's count is 0.
    const Json files = manifest.is_object() ? manifest.value("files", Json::array()) : Json::array();

    const PinnedDirectory parent = pin_directory(chosen.path);
    const std::string folder_name = std::string(M11_SAVE_PREFIX) + id.substr(0, JOB_PREFIX_CHARS) + "-" + random_hex(SAVE_SUFFIX_HEX);
    // mkdirat fails if the name already exists, so a save never mixes with the contents of an
    // older folder. It works from the pinned descriptor, and 0700 gives access to the owner alone.
    if (::mkdirat(parent.descriptor(), folder_name.c_str(), 0700) != 0) raise_io("mkdir", parent.root() / folder_name, errno);
    std::vector<std::pair<std::string, Identity>> written;
    std::vector<std::string> saved;
    std::vector<std::string> asset_ids;
    const PinnedDirectory folder = pin_directory(parent.root() / folder_name);
    {
        try {
            for (const Json& file : files) {
                const std::string name = file.value("name", std::string());
                // The explicit length 4 keeps the NUL in the set; without it the string would end
                // before the NUL and names containing one would pass. Separators and dot names are
                // refused because the name must stay directly inside the new folder.
                if (name.empty() || name == "." || name == ".." ||
                    name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) {
                    refuse(M11_UNSAFE_NAME);
                }
                const std::string file_id = file.value("id", std::string());
                std::string bytes;
                try {
                    bytes = tasks_.verified_result(id, file_id, {M11_OPERATION});
                } catch (const ServiceHttpError&) {
                    // The service would not hand the file out intact.
                    refuse(M11_SAVE_REFUSED);
                }
                // The result is dropped, so only a throw matters here: it stops the save before
                // this file is created.
                provider_.directory(grant_id);
                folder.check();
                UniqueFd out = folder.open(name, "xb");
                struct stat status {};
                if (::fstat(out.get(), &status) != 0) raise_io("fstat", folder.root() / name, errno);
                // Recorded before the first byte is written, so that the clean-up also finds a
                // half-written file.
                written.emplace_back(name, identity(status));
                write_all(out.get(), bytes, folder.root() / name);
                // Synced while the descriptor is open, so that a late write error is reported
                // here. The file is closed before its digest is read back and compared with the
                // manifest.
                if (::fsync(out.get()) != 0) raise_io("fsync", folder.root() / name, errno);
                out.reset();
                if (pinned_digest(folder, name) != file.value("sha256", std::string())) refuse(M11_SAVE_REFUSED);
                saved.push_back(name);
                asset_ids.push_back(file_id);
            }
        } catch (...) {
            // A save that fails leaves nothing behind: the files it wrote and
            // the folder it made go again. Only when that cleaning itself
            // fails do the partial results stay, and the user is told so.
            bool cleaned = true;
            for (const auto& [name, expected] : written) {
                try {
                    // The recorded identity goes along so that the removal concerns the file
                    // created here and not just its name. A failure is noted and the loop goes on,
                    // to remove as much as possible.
                    folder.unlink(name, expected);
                    if (folder.exists(name)) cleaned = false;
                } catch (...) {
                    cleaned = false;
                }
            }
            // AT_REMOVEDIR removes only an empty directory. A file that was created but never
            // recorded, or one put there by another program, makes this fail, and the save is then
            // reported as partial.
            if (cleaned && ::unlinkat(parent.descriptor(), folder_name.c_str(), AT_REMOVEDIR) != 0) cleaned = false;
            // This refusal replaces the original error, because leftover files are what the user
            // has to act on; after a full clean-up the original error is thrown on.
            if (!cleaned) refuse(M11_SAVE_PARTIAL);
            throw;
        }
    }
    Json answer{{"count", saved.size()}, {"directory", folder_name}, {"saved", saved}};
    // Runs after the try block, so trouble in recording the export does not remove files that are
    // already saved and checked.
    if (const auto warning = tasks_.record_export(asset_ids)) answer["retention_warning"] = *warning;
    return answer;
}

}  // namespace zav_desktop
