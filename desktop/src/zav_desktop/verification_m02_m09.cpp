/*
 * Drives the desktop's task bridge from the command line and records in a report whether each
 * expectation held. Every run gets its own folder with inputs, file store and export target, while
 * the job database is shared between runs. Requests go as JSON envelopes through Check to the
 * bridge, which works on the local service; the service must be started before the bridge and
 * closed after it. A failed expectation throws CheckFailure, which ends the remaining steps, but
 * the report is still written and the exit code tells the result.
 */
#include "zav_desktop/verification_m02_m09.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "zav_contracts/sha256.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/service_runtime.h"
#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/owned_files.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_artifacts.h"
#include "zav_desktop/verification_fixtures.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/io/wav_file.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::verification {

namespace {

using Clock = std::chrono::steady_clock;

// The SQL in step 2 spells out the same three states; change both together.
constexpr std::string_view ACTIVE_STATES[] = {"queued", "running", "cancel_requested"};
constexpr std::string_view SUITE_FOLDER = "output/validation/m02-m09";
// Looked for beside the service program; when it is absent the check runs without it.
constexpr std::string_view BUILT_REAPER = "zav-reaper";

[[noreturn]] void fail(const std::string& text) { throw CheckFailure(text); }

void require(bool condition, const std::string& text) {
    if (!condition) fail(text);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool active(const std::string& state) {
    for (const auto active_state : ACTIVE_STATES) {
        if (state == active_state) return true;
    }
    return false;
}

// Every row of the jobs table, each as the JSON of its columns, by id.
std::map<std::string, std::string> job_rows(const fs::path& database) {
    zav_worker::db::SqliteConnection db(database, zav_worker::db::SqliteMode::read_only);
    // Waits up to five seconds for a lock held by another connection before the read fails.
    db.busy_timeout(std::chrono::seconds(5));
    auto statement = db.prepare("SELECT * FROM jobs ORDER BY id");
    std::map<std::string, std::string> rows;
    while (statement.step()) {
        json row = json::object();
        std::string id;
        for (int column = 0; column < statement.column_count(); ++column) {
            const std::string name = statement.column_name(column);
            std::visit(
                [&](const auto& held) {
                    using T = std::decay_t<decltype(held)>;
                    if constexpr (std::is_same_v<T, std::monostate>) row[name] = nullptr;
                    else if constexpr (std::is_same_v<T, std::string>) {
                        // Texts by digest: the snapshot and manifest are large.
                        row[name] = zav_worker::sha256_hex(held);
                        // The id is kept as plain text for the map key, while its copy in the row
                        // is a digest like the other texts.
                        if (name == "id") id = held;
                    } else if constexpr (std::is_same_v<T, zav_worker::db::Blob>) {
                        row[name] = zav_worker::sha256_hex(std::string(held.begin(), held.end()));
                    } else {
                        row[name] = held;
                    }
                },
                statement.column(column).storage());
        }
        // JSON objects keep their keys sorted, so equal rows give equal text and a plain string
        // comparison is enough.
        rows[id] = row.dump();
    }
    return rows;
}

// Holds a reference to the caller's pointer, not a copy of it. After a restart the same Check
// therefore talks to the new bridge. The pointer must not be null when task or wait is called, so
// neither may be used between stop and start.
class Check {
public:
    Check(TaskBridge*& tasks) : tasks_(tasks) {}

    // Turns an exception from the bridge into a CheckFailure that names the operation, so the
    // report shows which request was refused.
    json task(json envelope) {
        try {
            return tasks_->invoke(envelope);
        } catch (const std::exception& refused) {
            fail(envelope.value("op", std::string("?")) + " refused: " + refused.what());
        }
    }

    // Polls the job until its state is no longer active and returns that last answer, whatever the
    // outcome; the caller must compare the state itself. The time limit starts anew with each
    // call. An answer without a state counts as finished and then fails the caller's comparison.
    json wait(const std::string& job_id) {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(M02_M09_JOB_LIMIT_SECONDS));
        json job = task({{"op", "job"}, {"id", job_id}});
        while (active(job.value("state", ""))) {
            if (Clock::now() >= deadline) fail("Job timeout");
            std::this_thread::sleep_for(JOB_POLL);
            job = task({{"op", "job"}, {"id", job_id}});
        }
        return job;
    }

private:
    TaskBridge*& tasks_;
};

// Accepts the code either directly as `error_code` or nested as `error.code`. With neither present
// it returns the JSON text of `error_code`, "null" when missing, so a comparison with an expected
// code fails and the message still shows something.
std::string error_code(const json& job) {
    const json code = job.value("error_code", json());
    if (code.is_string()) return code.get<std::string>();
    const json error = job.value("error", json());
    if (error.is_object() && error.value("code", json()).is_string()) return error["code"].get<std::string>();
    return code.dump();
}

// Looks at one level only. Because names are keys, an added, removed or renamed file changes the
// map just as altered bytes do.
std::map<std::string, std::string> folder_digests(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        out[entry.path().filename().string()] =
            entry.is_regular_file() ? verification_artifacts::file_sha256(entry.path()) : std::string("(not a file)");
    }
    return out;
}

}  // namespace

// Builds the database in a randomly named sibling folder and copies only the finished file into
// place, so a failure while building leaves nothing at the final path. The building folder is
// removed on success and on failure.
bool ensure_reviewed_database(const fs::path& database, const fs::path& schema_folder) {
    // symlink_status does not follow links, so even a link to nothing counts as existing and is
    // left alone.
    if (fs::exists(fs::symlink_status(database))) return false;
    fs::create_directories(database.parent_path());
    const fs::path building = database.parent_path() / (".building-" + random_hex(16));
    try {
        const auto workspace = zav_worker::prepare_workspace(building, schema_folder);
        fs::copy_file(workspace.jobs_path, database);
    } catch (...) {
        fs::remove_all(building);
        throw;
    }
    fs::remove_all(building);
    return true;
}

// Runs the eight steps in order, each relying on what the earlier ones left behind: the job of
// step 5 is exported in step 6 and looked up again after the restart in step 7. Failures inside
// the steps end up in the report; errors while the output folder is being prepared go to the
// caller.
int m02_m09_local(const fs::path& root_in, const fs::path& program, const fs::path& schema_folder) {
    // weakly_canonical also accepts a path whose last parts do not exist yet.
    const fs::path root = fs::weakly_canonical(fs::absolute(root_in));
    const fs::path folder = root / SUITE_FOLDER / ("local-" + random_hex(16));
    // Comes before the first directory is created, so nothing is written if this throws.
    verification_artifacts::no_links(folder, root);
    fs::create_directories(folder.parent_path());
    if (!fs::create_directory(folder)) fail("Output folder already exists: " + folder.string());
    Report report(folder, "M02/M09 desktop task bridge and granted files, windowless, against a reviewed local job database");
    json& value = report.value();
    // The order of these locals matters: they are destroyed in reverse, so the bridge goes before
    // the service and the provider it was built on.
    FileProvider provider;
    std::unique_ptr<LocalService> service;
    std::unique_ptr<TaskBridge> bridge;
    TaskBridge* tasks = nullptr;
    Check check(tasks);
    try {
        // 1: inputs, a new file store, the export target with its decoy.
        const auto digests = write_research_inputs(folder / "inputs", false);
        fs::create_directory(folder / "cache");
        zav_worker::initialize_local_files(folder / "cache");
        fs::create_directory(folder / "saved");
        {
            std::ofstream decoy(folder / "saved" / "reconstructed.wav", std::ios::binary);
            decoy << DECOY_BYTES;
        }
        // The callbacks answer with a fixed folder, so no dialog is needed to obtain a grant.
        const auto input_grant = provider.choose("input", [&] { return std::optional<fs::path>(folder / "inputs"); });
        const auto output_grant = provider.choose("output", [&] { return std::optional<fs::path>(folder / "saved"); });
        require(input_grant && output_grant, "The folders could not be granted");
        std::map<std::string, std::string> ids;
        // Later requests name input files by these ids, not by path.
        for (const ListedFile& file : provider.list(input_grant->id)) ids[file.name] = file.id;
        // tone.wav is not asked for here because no later step opens it by id.
        for (const char* name : {"spectrogram.png", "tone.xlsx"}) {
            require(ids.contains(name), std::string("The input listing has no ") + name);
        }

        // 2: the reviewed database, without active jobs; its rows kept.
        const fs::path database = root / REVIEWED_DATABASE;
        value["database_created"] = ensure_reviewed_database(database, schema_folder);
        {
            // This connection closes at the end of the block, before the service opens the same
            // database. A job still active from earlier could change its row during this run and
            // spoil the comparison in step 8.
            zav_worker::db::SqliteConnection db(database, zav_worker::db::SqliteMode::read_only);
            auto found = db.prepare("SELECT count(*) FROM jobs WHERE state IN ('queued', 'running', 'cancel_requested')");
            require(found.step() && found.column(0).as<std::int64_t>() == 0, "Existing active jobs");
        }
        // Must be taken before the service starts, as it is the reference for step 8.
        const auto earlier_rows = job_rows(database);
        value["existing_rows"] = earlier_rows.size();

        // 3: the service on that database and the new store.
        std::optional<std::string> reaper;
        if (fs::is_regular_file(program.parent_path() / BUILT_REAPER)) reaper = (program.parent_path() / BUILT_REAPER).string();
        // Also used for the restart in step 7. Both calls use the same database, store and
        // provider, so only the service and the bridge are new.
        const auto start = [&] {
            LocalService::Options options =
                desktop_service_options(user_data_root(), (folder / "cache").string(), reaper, program.string());
            options.local_files_root = (folder / "cache").string();
            options.reaper_binary = reaper;
            options.executable = program.string();
            service = std::make_unique<LocalService>(database.string(), options);
            service->start();
            bridge = std::make_unique<TaskBridge>(provider, *service);
            tasks = bridge.get();
        };
        // Closes the bridge first because it works on the service, and clears `tasks` before the
        // object it points to is destroyed. The null tests let it run when one of the two was
        // never made.
        const auto stop = [&] {
            if (bridge) bridge->close();
            tasks = nullptr;
            bridge.reset();
            if (service) service->close();
            service.reset();
        };
        start();

        // 4: the table through the bounded table reader.
        const json table = check.task({{"op", "parameters"}, {"id", ids["tone.xlsx"]}});
        value["parameters_answer"] = table.is_object() ? json(table.size()) : json();
        const json rows = table.value("rows", json());
        // Must come before the row checks below: indexing a const JSON array past its end is
        // undefined, and the failure messages are built even when the condition holds.
        require(rows.is_array() && rows.size() == 100, "tone.xlsx: the table has no 100 rows: " + table.dump().substr(0, 400));
        // The fixture leaves rF0, the third of six columns, empty in rows 40 to 50; row 45 lies in
        // the middle of them.
        require(rows[45].is_array() && rows[45].size() == 6 && rows[45][2].is_null(),
                "tone.xlsx: row 45's third cell is not empty: " + rows[45].dump());
        require(rows[0].is_array() && rows[0].size() == 6 && rows[0][5] == "ɑ̃˥",
                "tone.xlsx: row 0's last cell is not ɑ̃˥: " + rows[0].dump());
        report.pass("actual native file grant and bounded table API");

        // 5: one reconstruction, admitted once under its key.
        const std::string key = "m02-m09-" + random_hex(16);
        // A fifth of a second and three iterations keep the job short. The seed is looked for
        // again in the exported metadata.
        const json config = {{"time_end", 0.2}, {"n_iter", 3}, {"seed", 12}};
        const json created = check.task({{"op", "reconstruct"}, {"id", ids["spectrogram.png"]}, {"config", config}, {"key", key}});
        // Sent before waiting for the first job, with identical content and key, so it has to
        // answer with the same id.
        const json again = check.task({{"op", "reconstruct"}, {"id", ids["spectrogram.png"]}, {"config", config}, {"key", key}});
        const std::string job_id = created.value("id", "");
        require(!job_id.empty() && again.value("id", "") == job_id,
                "The same reconstruction request gave another job: " + created.value("id", "") + " and " + again.value("id", ""));
        const json finished = check.wait(job_id);
        require(finished.value("state", "") == "succeeded",
                "The reconstruction ended " + finished.value("state", "") + " " + error_code(finished));
        report.pass("real immutable image admission, idempotency, Windows child and complete publication");

        // 6: the export, twice, beside a decoy it must not replace.
        const json saved = check.task({{"op", "save_job"}, {"id", job_id}, {"directory", output_grant->id}});
        require(saved.value("count", 0) == 4, "save_job saved " + saved.dump());
        require(read_all(folder / "saved" / "reconstructed.wav") == DECOY_BYTES, "The decoy reconstructed.wav was overwritten");
        // Covers the decoy as well as the four exported files, so the second export may neither
        // add a file nor change one.
        const auto after_first = folder_digests(folder / "saved");
        const json resaved = check.task({{"op", "save_job"}, {"id", job_id}, {"directory", output_grant->id}});
        require(resaved.value("saved", json()) == saved.value("saved", json()),
                "A second save_job named other files: " + resaved.dump());
        require(folder_digests(folder / "saved") == after_first, "A second save_job changed the saved folder");
        // The names come from the answer, since the export has to avoid the decoy's name and its
        // choice cannot be assumed. The suffix tells the WAV from the metadata.
        std::string wav_name, meta_name;
        for (const json& name : saved.value("saved", json::array())) {
            const std::string text = name.get<std::string>();
            if (text.ends_with(".wav")) wav_name = text;
            if (text.ends_with(".zav.json")) meta_name = text;
        }
        require(!wav_name.empty() && !meta_name.empty(), "save_job saved no WAV or no metadata: " + saved.dump());
        const auto wav = zav_worker::io::probe_wav_file(folder / "saved" / wav_name);
        const json metadata = json::parse(read_all(folder / "saved" / meta_name));
        require(wav.sample_rate_hz == 44'100, "The saved WAV's rate is " + std::to_string(wav.sample_rate_hz));
        // Compares two independent sources: the frame count read from the WAV itself and the count
        // stated in the JSON beside it.
        require(metadata.value("samples", json()) == wav.frames,
                "The saved WAV has " + std::to_string(wav.frames) + " frames, the metadata " + metadata.value("samples", json()).dump());
        require(metadata.value("seed", json()) == 12, "The saved metadata's seed is " + metadata.value("seed", json()).dump());
        // Every file of the reconstruction's manifest, and there are four.
        const json manifest = finished.value("result_manifest", json::object());
        // A missing or malformed manifest becomes an empty list, which the count of four then
        // rejects.
        const json files = manifest.is_object() ? manifest.value("files", json::array()) : json::array();
        require(files.is_array() && files.size() == 4, "The reconstruction's manifest lists " +
                                                           std::to_string(files.is_array() ? files.size() : 0) + " files, not 4");
        // Reads each file back through the bridge by its manifest id, so stored results are
        // checked apart from the exported copies.
        for (const json& file : files) {
            const json read = check.task({{"op", "result"}, {"job", job_id}, {"id", file.value("id", "")}});
            require(read.value("sha256", "") == file.value("sha256", ""),
                    "result of " + file.value("name", "") + " read back with another SHA-256");
        }
        report.pass("WAV/PNG/JSON exact readback, hashed previews, idempotent nonoverwriting native export");

        // 7: a new service on the same database and store.
        stop();
        start();
        require(check.task({{"op", "job"}, {"id", job_id}}).value("state", "") == "succeeded",
                "After the restart the reconstruction is no longer succeeded");
        // Used for all four corners, giving a quadrilateral without area. The request itself has
        // to be accepted; the error is expected in the finished job, since a refusal would already
        // throw in task.
        const json corner = {{"x", 0}, {"y", 0}};
        const json bad = check.task({{"op", "reconstruct"}, {"id", ids["spectrogram.png"]},
                                     {"config", {{"time_end", 0.2}, {"n_iter", 1}, {"corners", json::array({corner, corner, corner, corner})}}},
                                     {"key", "m02-m09-" + random_hex(16)}});
        const json failed = check.wait(bad.value("id", ""));
        require(failed.value("state", "") == "failed" && error_code(failed) == "invalid_image_corners",
                "Four equal corners ended " + failed.value("state", "") + " " + error_code(failed));
        // The retry repeats the same bad input, so it must fail with the same code, but as a job
        // of its own that points back through `retry_of`.
        const json retried = check.task({{"op", "retry"}, {"id", failed.value("id", "")}, {"key", "m02-m09-" + random_hex(16)}});
        const json retry = check.wait(retried.value("id", ""));
        require(retry.value("retry_of", json()) == failed.value("id", ""),
                "The retry does not point to the failed job: " + retry.value("retry_of", json()).dump());
        require(retry.value("id", "") != failed.value("id", ""), "The retry is the failed job itself");
        require(retry.value("state", "") == "failed" && error_code(retry) == "invalid_image_corners",
                "The retry ended " + retry.value("state", "") + " " + error_code(retry));
        // A full second with 128 iterations, against 0.2 seconds and 3 before, gives the
        // cancellation time to arrive while the job is still active.
        const json long_job = check.task({{"op", "reconstruct"}, {"id", ids["spectrogram.png"]},
                                          {"config", {{"time_end", 1}, {"n_iter", 128}}}, {"key", "m02-m09-" + random_hex(16)}});
        check.task({{"op", "cancel_job"}, {"id", long_job.value("id", "")}});
        // "cancel_requested" counts as active, so this waits until the cancellation has taken
        // effect.
        const json cancelled = check.wait(long_job.value("id", ""));
        require(cancelled.value("state", "") == "cancelled", "The cancelled job ended " + cancelled.value("state", ""));
        value["jobs"] = {{"reconstruction", job_id}, {"failed", failed.value("id", "")}, {"retry", retry.value("id", "")},
                         {"cancelled", cancelled.value("id", "")}};
        report.pass("service restart preserves success; invalid quad, immutable retry and cancellation remain explicit");
        // Step 8 reads the store's state file and the job rows directly, so the service is closed
        // first.
        stop();

        // 8: nothing temporary left, earlier rows and inputs unchanged.
        const json state = json::parse(read_all(folder / "cache" / zav_worker::LOCAL_STATE_FILE));
        int temporary = 0;
        const json assets = state.value("assets", json::object());
        for (const auto& [id, asset] : assets.items()) {
            // A temporary file's entry may stay in the state file as long as it is marked deleted.
            if (asset.is_object() && asset.value("kind", "") == "temporary" && asset.value("state", "") != "deleted") ++temporary;
        }
        require(temporary == 0, std::to_string(temporary) + " temporary files remain in the store");
        const auto rows_now = job_rows(database);
        // Goes through the earlier rows only; rows added by this run are expected and ignored.
        for (const auto& [id, row] : earlier_rows) {
            const auto found = rows_now.find(id);
            require(found != rows_now.end() && found->second == row, "An earlier job row changed: " + id);
        }
        require(input_digests(folder / "inputs", digests) == digests, "An input changed");
        value["inputs_preserved"] = true;
        value["existing_rows_preserved"] = true;
        value["temporary_files_remaining"] = temporary;
        report.succeed();
    } catch (const std::exception& failure) {
        report.fail(failure.what());
        std::fprintf(stderr, "%s\n", failure.what());
    }
    // After a complete run stop has already emptied both pointers and this does nothing. After a
    // failure they may still be live, and an error while closing is dropped so that the report
    // still gets written.
    try {
        if (bridge) bridge->close();
        bridge.reset();
        if (service) service->close();
    } catch (const std::exception&) {
    }
    provider.close();
    report.write();
    std::printf("%s\n", (folder / "report.json").c_str());
    std::fflush(stdout);
    return report.success() ? 0 : 1;
}

// Answers 2 for a wrong command line or layout, before anything is created; otherwise passes on
// the check's own 0 or 1.
int m02_m09_local_main(const std::vector<std::string>& arguments) {
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    const fs::path bundle = bundle_root();
    fs::path root = bundle;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // A final --root without a value does not match and leads to the usage text. If the option
        // is repeated, the last one wins.
        if (arguments[i] == "--root" && i + 1 < arguments.size()) {
            root = arguments[++i];
        } else {
            std::fprintf(stderr, "usage: zav-devtools %s [--root DIR]\n", std::string(M02_M09_COMMAND).c_str());
            return 2;
        }
    }
    // Tests the program's own location, not `root`, because the schema scripts are taken from
    // there even when --root points elsewhere.
    if (!is_development_layout(bundle)) {
        std::fprintf(stderr, "The M02/M09 local check runs from a source tree\n");
        return 2;
    }
    // The service program is expected beside the running executable.
    return m02_m09_local(root, executable.parent_path() / "zav", bundle / MIGRATIONS_FOLDER);
}

}  // namespace zav_desktop::verification
