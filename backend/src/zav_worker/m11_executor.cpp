/*
 * Runs one claimed alignment job from its snapshot to its published files. execute_claim() checks
 * that the installed components still match the snapshot, copies the inputs into a new attempt
 * folder, has mfa::run() align them there, and publishes the TextGrids and a provenance record
 * through the port. The stop event and the heartbeat are joined in cancelled(), which copying,
 * running and publishing all consult. A standard exception along this path ends in one handler
 * that fails the job under a public code. The closing steps then stop the heartbeat, write the
 * resource record and settle the attempt with retention.
 */
#include "zav_worker/m11_executor.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "phonetic_core/sha256.h"
#include "phonetic_core/transcription/mfa_name_codec.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/m11_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/case_fold.h"
#include "zav_worker/executor_heartbeat.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_retention.h"
#include "zav_worker/m11_task.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/runtime.h"

namespace zav_worker::m11_executor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace codec = phonetic_core::transcription;

// Codes without the "m11_" prefix that public_code() still lets through unchanged.
const std::set<std::string> PASSED_CODES{"cancelled", "quota_exceeded", "output_budget_exceeded", "input_unavailable"};

[[noreturn]] void fail(const std::string& code) { throw mfa::ComponentError(code); }

// A name that cannot be folded is compared as it stands.
std::string folded(const std::string& text) { return case_folded(text).value_or(text); }

std::string last_component(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Only a dot in the last component starts a suffix: "a/b.c.wav" gives "a/b.c", while "a.b/c" stays
// whole.
std::string without_last_suffix(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    const std::size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
    return name.substr(0, dot);
}

double stage_progress(const std::string& stage) {
    static const std::map<std::string, double> PROGRESS{{"preparing", 0.05}, {"runtime_checked", 0.1},
                                                        {"aligning", 0.25},  {"exporting", 0.8},
                                                        {"complete", 0.9}};
    const auto found = PROGRESS.find(stage);
    // An unknown stage counts as 0.1, the same as "runtime_checked".
    return found == PROGRESS.end() ? 0.1 : found->second;
}

// The stages the child writes, in the order it passes them.
constexpr std::string_view RUN_STAGES[] = {"runtime_checked", "aligning", "exporting", "complete"};

// The stages reported so far. A stage seen implies the earlier ones of the
// run (the child writes each in turn), so passed() answers those not yet
// reported up to and including it; a stage outside the run's list is
// answered alone, once in a row.
class StageTrail {
public:
    // If the first stage seen is "exporting", the answer is runtime_checked, aligning, exporting.
    // A later "aligning" then answers nothing, because next_ has moved past it and does not go
    // back.
    std::vector<std::string> passed(const std::string& seen) {
        const auto at = std::find(std::begin(RUN_STAGES), std::end(RUN_STAGES), seen);
        if (at == std::end(RUN_STAGES)) {
            if (seen == last_other_) return {};
            last_other_ = seen;
            return {seen};
        }
        const auto index = static_cast<std::size_t>(at - std::begin(RUN_STAGES));
        std::vector<std::string> out;
        for (; next_ <= index; ++next_) out.emplace_back(RUN_STAGES[next_]);
        return out;
    }

private:
    std::size_t next_ = 0;
    std::string last_other_;
};

std::string public_code(const std::string& code) {
    // A code of 79 characters passes and one of 80 does not. The text of an unexpected exception
    // is replaced, so it does not become the job's public code.
    if ((code.starts_with("m11_") && code.size() < 80) || PASSED_CODES.contains(code)) return code;
    return "m11_execution_failed";
}

std::string random_token() {
    std::string hex = random_uuid();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return hex.substr(0, 32);
}

}  // namespace

// Gives each input one TextGrid name without its folder, in corpus order and distinct regardless
// of case. For "a/x.wav", "b/x.wav" and "c/x_2.wav" the result is x.TextGrid, x_3.TextGrid and
// x_2.TextGrid: the second input skips x_2 because the third one's own name is reserved.
std::vector<std::string> textgrid_names(const std::vector<std::string>& corpus_names) {
    std::vector<std::string> own;
    std::set<std::string> reserved;
    for (const std::string& name : corpus_names) {
        own.push_back(without_last_suffix(last_component(name)) + ".TextGrid");
        // All own names are gathered before any is given out, so a numbered name cannot take one
        // that belongs to a later input.
        reserved.insert(folded(own.back()));
    }
    std::set<std::string> taken;
    std::vector<std::string> out;
    for (const std::string& name : own) {
        std::string chosen = name;
        if (taken.contains(folded(name))) {
            const std::string stem = without_last_suffix(name);
            for (int n = 2;; ++n) {
                chosen = stem + "_" + std::to_string(n) + ".TextGrid";
                if (!taken.contains(folded(chosen)) && !reserved.contains(folded(chosen))) break;
            }
        }
        taken.insert(folded(chosen));
        out.push_back(chosen);
    }
    return out;
}

std::uint64_t volume_free_bytes(const fs::path& folder) {
    struct statvfs volume {};
    // A volume that cannot be queried counts as full, which stops the run at its space check.
    if (::statvfs(folder.c_str(), &volume) != 0) return 0;
    // f_bavail leaves out blocks reserved for privileged users and is counted in units of
    // f_frsize.
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop) {
    execute_claim(store, row, worker_id, stop, volume_free_bytes);
}

void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                   const FreeSpaceProbe& free_space) {
    AcousticResourcesPort* port = store.acoustic_files();
    // Thrown before the try, since without the port there is nothing to record a failure through.
    if (port == nullptr) throw std::runtime_error("job resources unavailable");
    const JobIdentity job{row.get<std::string>("id"), worker_id, row.get<std::int64_t>("generation")};
    const json snapshot = read_json(row.get<std::string>("snapshot"));
    const json request = snapshot.value("request", json::object());
    const fs::path root = mfa::registry_root();
    // The generation and a random token keep a repeated claim of the same job out of an earlier
    // attempt's folder.
    const fs::path attempt = root / "attempts" /
                             (job.job_id + "-" + std::to_string(job.generation) + "-" + random_token());
    // These flags tell the closing steps how far the run got: created allows writing into the
    // folder, registered means retention knows the attempt, and aligner_called means child
    // processes may have to be accounted for.
    bool created = false;
    bool registered = false;
    bool aligner_called = false;
    json evidence = json::object();
    std::mutex stage_mutex;
    std::string stage = "preparing";
    StageTrail stages;

    std::optional<ExecutorHeartbeat> heartbeat;
    // Captures the optional by reference, so the same lambda works before the heartbeat exists and
    // sees its abort afterwards.
    auto cancelled = [&] { return stop.is_set() || (heartbeat && heartbeat->aborted()); };
    try {
        if (store.postgres() || snapshot.value("execution_route", "") != m11_task::DESKTOP_ROUTE) {
            fail(std::string(m11_task::WAITING_REASON));
        }
        heartbeat.emplace(store, *port, job, stop, stage_progress(stage));
        heartbeat->start();

        const auto [runtime, model] = mfa::select(request.at("runtime_id").get<std::string>(),
                                                  request.at("model_id").get<std::string>(), true, cancelled);
        // The components may have been replaced since the snapshot was taken; comparing them here
        // keeps the run from using others than the job names.
        if (runtime.value("fingerprint", "") != snapshot.value("runtime_fingerprint", "") ||
            model.value("model_sha256", "") != snapshot.value("model_sha256", "") ||
            model.value("dictionary_sha256", "") != snapshot.value("dictionary_sha256", "")) {
            fail("m11_component_changed");
        }
        mfa::no_links(attempt);
        fs::create_directories(attempt.parent_path());
        // create_directory answers false when the folder already exists, so created is set only
        // for a folder made by this run, and the handler does not write into another one.
        if (!fs::create_directory(attempt)) fail("m11_attempt_link");
        created = true;
        if (LocalAcousticFiles* local = store.local_files()) {
            // Registered before any input is copied, so retention knows the folder even if the run
            // breaks off during the copies.
            LocalRetention(*local).register_mfa_attempt(attempt, job, wall_clock());
            registered = true;
        }
        if (free_space(attempt) < FREE_SPACE_BYTES) fail("m11_temp_space");

        std::map<std::string, json> assets;
        for (const json& asset : snapshot.value("input_assets", json::array())) assets[asset.at("id")] = asset;
        // Copies one input out of the port, hashing the bytes as they arrive. Only assets listed
        // in the snapshot can be reached; another id fails as "input_unavailable".
        auto copy_asset = [&](const json& ref, const fs::path& target) {
            const auto found = assets.find(ref.at("asset_id").get<std::string>());
            if (found == assets.end()) fail("input_unavailable");
            const json& record = found->second;
            fs::create_directories(target.parent_path());
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            phonetic_core::Sha256 hash;
            std::int64_t offset = 0;
            const std::int64_t size = record.at("size_bytes").get<std::int64_t>();
            while (offset < size) {
                if (cancelled()) throw io::Cancelled();
                // The last read is cut to what remains: with a chunk of 4, an input of 10 bytes is
                // asked for as 4, 4 and 2.
                const auto bytes = port->read_input(job, record.at("id"), offset, std::min(COPY_CHUNK_BYTES, size - offset));
                // An early end leaves the loop instead of asking forever; the size test below then
                // reports the input as changed.
                if (bytes.empty()) break;
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                hash.update(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
                offset += static_cast<std::int64_t>(bytes.size());
            }
            if (offset != size || hash.hex_digest() != record.at("sha256").get<std::string>()) fail("m11_input_changed");
        };

        const json corpus = request.at("corpus");
        std::vector<std::string> names;
        for (const json& item : corpus) names.push_back(item.at("name").get<std::string>());
        // outputs holds the names to publish and expected the paths the aligner should write. Both
        // follow corpus order, so index i ties an input to its file and its public name.
        const std::vector<std::string> outputs = textgrid_names(names);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            const std::string name = mfa::safe_name(names[i]);
            std::string encoded;
            std::size_t start = 0;
            while (true) {
                const std::size_t slash = name.find('/', start);
                if (!encoded.empty()) encoded += '/';
                // Each component is encoded by itself, so the slashes stay folder separators.
                // After the last slash the length runs past the end and substr cuts it to the rest
                // of the name.
                encoded += codec::encode_fs_name(name.substr(start, slash - start));
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            copy_asset(corpus[i].at("audio"), attempt / "corpus" / encoded);
            // The transcript takes the stem of the audio's encoded name, so the two stay a pair:
            // "a/b.wav" with ".lab" gives "a/b.lab" where encoding changes nothing.
            copy_asset(corpus[i].at("transcript"),
                       attempt / "corpus" / (without_last_suffix(encoded) + corpus[i].value("transcript_format", ".lab")));
            expected.push_back(without_last_suffix(encoded) + ".TextGrid");
        }
        fs::copy_file(model.at("model").get<std::string>(), attempt / "model.zip");
        // A dictionary sent with the request takes the place of the model's own; the digest taken
        // below is of whichever one was copied.
        if (request.contains("dictionary") && !request["dictionary"].is_null()) {
            copy_asset(request["dictionary"], attempt / "dictionary.dict");
        } else {
            fs::copy_file(model.at("dictionary").get<std::string>(), attempt / "dictionary.dict");
        }
        // Hashes the private copy, not the installed file, so a change between selection and
        // copying is caught as well.
        if (mfa::digest(attempt / "model.zip") != snapshot.value("model_sha256", "")) fail("m11_model_changed");
        const std::string dictionary_sha = mfa::digest(attempt / "dictionary.dict");

        // Set before the call, so a run that throws still counts as started when the attempt is
        // settled at the end.
        aligner_called = true;
        const json run_request{{"action", "align"},
                               {"model", (attempt / "model.zip").string()},
                               {"dictionary", (attempt / "dictionary.dict").string()},
                               {"config", request.value("config", json::object())},
                               {"expected_files", expected.size()},
                               {"kernel_cache_key", runtime.at("fingerprint")}};
        // evidence is passed by pointer, so whatever the run wrote into it before throwing is
        // still there for the failure and resource records.
        const json response = mfa::run(runtime.at("path").get<std::string>(), attempt, run_request,
                                       {.stop = cancelled,
                                        .progress =
                                            [&](const std::string& s) {
                                                {
                                                    // The lock covers the stage and its progress value
                                                    // only; the events below are noted after it is
                                                    // released.
                                                    std::lock_guard lock(stage_mutex);
                                                    stage = s;
                                                    heartbeat->progress(stage_progress(s));
                                                }
                                                // The page follows the run by these events. The
                                                // child passes its stages in order, and a quick one
                                                // may pass several between two looks: each stage
                                                // passed becomes one event, in order.
                                                for (const std::string& passed : stages.passed(s)) {
                                                    store.note_event(job.job_id, job.worker_id, job.generation,
                                                                     "m11_" + passed);
                                                }
                                            },
                                        .evidence = &evidence});

        std::vector<std::pair<std::string, std::string>> files;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const fs::path path = attempt / "output" / expected[i];
            // symlink_status does not follow links, so a link in place of a TextGrid is refused
            // just like a missing file.
            if (fs::symlink_status(path).type() != fs::file_type::regular) fail("m11_incomplete_output");
            // The size is checked before reading, so an oversized TextGrid is not loaded into
            // memory.
            if (fs::file_size(path) > MAX_TEXTGRID_BYTES) fail("m11_output_budget");
            std::ifstream in(path, std::ios::binary);
            files.emplace_back(outputs[i], std::string((std::istreambuf_iterator<char>(in)), {}));
            total += files.back().second.size();
        }
        // Each input names the TextGrid published for it.
        json inputs = json::array();
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            json item = corpus[i];
            item["result"] = outputs[i];
            inputs.push_back(std::move(item));
        }
        const json provenance{{"schema_version", "m11/1"},
                              {"runtime",
                               {{"id", runtime.at("id")},
                                {"version", runtime.value("version", "")},
                                {"fingerprint", runtime.at("fingerprint")},
                                {"source", runtime.value("source", "")},
                                {"versions", response.value("versions", json::object())}}},
                              {"model", {{"id", model.at("id")}, {"sha256", snapshot.value("model_sha256", "")}}},
                              {"dictionary_sha256", dictionary_sha},
                              {"config", request.value("config", json::object())},
                              {"inputs", inputs},
                              {"source_ids", {"SRC-MFA", "REF-MFA"}},
                              {"adaptation", ADAPTATION},
                              {"database", "per-attempt-sqlite"},
                              {"resources", evidence},
                              {"textgrids", response.value("textgrids", json::array())},
                              {"warnings", response.value("warnings", json::array())},
                              {"execution", response.value("execution", json::object())},
                              {"timings", response.value("timings", json::object())},
                              {"transcript_adaptations", response.value("transcript_adaptations", json::array())}};
        // Written as one compact line, with characters outside ASCII kept as UTF-8 rather than
        // escaped.
        files.emplace_back(std::string(zav_api::M11_PROVENANCE_NAME), provenance.dump(-1, ' ', false));
        total += files.back().second.size();
        // The total includes the provenance record and is checked before the first output is
        // opened, so a result over the budget publishes nothing.
        if (total > MAX_OUTPUT_BYTES) fail("m11_output_budget");

        for (const auto& [name, bytes] : files) {
            if (cancelled()) throw io::Cancelled();
            // Each output is opened with its final size, written in ascending chunks and then
            // sealed. An empty file skips the chunk loop but is still sealed.
            const json record = port->output(job, name, "result", static_cast<std::int64_t>(bytes.size()));
            const std::string id = record.at("id").get<std::string>();
            for (std::size_t at = 0; at < bytes.size(); at += COPY_CHUNK_BYTES) {
                if (cancelled()) throw io::Cancelled();
                const std::size_t n = std::min<std::size_t>(COPY_CHUNK_BYTES, bytes.size() - at);
                port->write(job, id, static_cast<std::int64_t>(at),
                            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), n));
            }
            port->seal(job, id);
        }
        // The last look at cancellation before the job is completed.
        if (cancelled()) throw io::Cancelled();
        port->complete(job);
    } catch (const std::exception& error) {
        std::string code = error.what();
        if (const auto* coded = dynamic_cast<const CodedError*>(&error)) code = coded->code();
        // A run stopped because the heartbeat gave up carries the heartbeat's
        // reason: the job is cancelled only when someone cancelled it (an
        // input changed on disk, found by the lease's fence, fails it).
        if (code == io::CANCELLED_CODE && heartbeat && heartbeat->aborted() && !stop.is_set()) {
            if (const auto reason = heartbeat->first_code()) code = *reason;
        }
        // Applied after the heartbeat's reason is put in, so that code is filtered like the
        // others.
        code = public_code(code);
        try {
            // A failure to record the failure is swallowed, so the closing steps below still run.
            port->fail(job, code);
        } catch (const std::exception&) {
        }
        if (created) {
            try {
                mfa::atomic_json(attempt / "failure.json",
                                 json{{"error", code}, {"resources", evidence}, {"partial_outputs_retained", true}});
            } catch (const std::exception&) {
            }
        }
    }
    // The heartbeat is finished only after the job was completed or failed, so it covers
    // publishing too. A run that never started one counts as ended.
    const bool ended = !heartbeat || heartbeat->finish();
    if (created) {
        try {
            mfa::atomic_json(attempt / "resources.json", evidence);
        } catch (const std::exception&) {
        }
    }
    // The attempt is closed only when nothing of it can still be running. A run stopped by the
    // space check qualifies because the aligner was not called; once it was called, the evidence
    // must report "group_cleaned", and a missing value counts as false.
    if (registered && ended && (!aligner_called || evidence.value("group_cleaned", false))) {
        try {
            LocalRetention(*store.local_files()).complete_mfa_attempt(attempt, job, wall_clock());
        } catch (const std::exception&) {
        }
    }
}

}  // namespace zav_worker::m11_executor
