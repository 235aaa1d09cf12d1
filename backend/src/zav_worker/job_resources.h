#pragma once
// The job-resources port: the one object through which every computation job
// reads its inputs and publishes its results.
//
// The job store holds it as its `files` attachment. The worker's claim loop
// claims through it and records an executor's breakdown through it; every
// executor reads, writes, seals, completes and fails through it; the module
// admissions resolve their inputs through it. Each job-bound step is fenced by
// the job identity (job id, worker id, generation): a worker that lost its
// lease, or whose job was cancelled, can no longer read, write or publish.
//
// Back ends: on the server the file pipeline and its acoustic subclass
// (outputs are assets of the private file store on PostgreSQL); on the
// desktop LocalAcousticFiles (local_acoustic_files.h: one folder of files
// indexed by a state file beside the SQLite job database).
//
// An executor's calls, in order:
//
//     JobIdentity job = JobIdentity::of(claimed_row);
//     auto bytes = port.read_input(job, input_id, 0, port.block_bytes());     // per input block
//     Json out = port.output(job, "result.xlsx", "result", size);              // per file
//     port.write(job, out["id"], 0, piece);  ...                               // pieces in order
//     port.seal(job, out["id"]);
//     Json manifest = port.complete(job);   // or port.fail(job, code): exactly one of them
//
// outputs() and seal_all() do what output() and seal() do for several files
// at once (all or none), so that a back end can record them together.
//
// Outputs stay unpublished until `complete`, which publishes all outputs of
// the generation in the same transaction in which the job becomes
// "succeeded"; `fail` removes them. A "temporary" output is a scratch file of
// the running job, never published; while one exists `complete` refuses.
//
// The port comes in three parts. JobResourcesPort holds what every back end
// offers: claim, output, write, read_input, seal, complete, fail.
// AcousticResourcesPort adds what the acoustic back ends offer (heartbeat,
// scratch files, the batch operations); ServerAdmissionPort what the server's
// file pipeline offers (admission of file jobs, its queue limits, parameter
// tables). A back end derives from the parts it offers, and acoustic() and
// admission() answer its other parts, or null where it has none:
//
//     if (AcousticResourcesPort* acoustic = port.acoustic()) acoustic->heartbeat(job);
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zav_contracts/wire_model.h"
#include "zav_worker/db/transaction.h"
#include "zav_worker/db/value.h"
#include "zav_worker/io/wav_file.h"

namespace zav_worker {

using Json = zav_api::Json;

// Output kinds of a job.
inline constexpr std::string_view OUTPUT_RESULT = "result";
inline constexpr std::string_view OUTPUT_ARCHIVE = "archive";
inline constexpr std::string_view OUTPUT_TEMPORARY = "temporary";

// Who holds a job: the triple every fenced call carries.
struct JobIdentity {
    std::string job_id;
    std::string worker_id;
    std::int64_t generation = 0;

    // The identity of a claimed jobs row (id, worker_id, generation).
    static JobIdentity of(const db::Row& claimed);
    friend bool operator==(const JobIdentity&, const JobIdentity&) = default;
};

// One input as an admission resolved it; admissions store the list as the
// snapshot's `input_assets` and its ids, in the same order, as
// `config.inputs`.
struct ResolvedInput {
    std::string id;
    std::string role;
    std::string sha256;
    std::optional<double> expires_at;  // epoch seconds on the server; none on the desktop
    std::int64_t size_bytes = 0;
    std::string name;

    // {"id", "role", "sha256", "expires_at" (null when none), "size_bytes", "name"}.
    Json to_json() const;
    friend bool operator==(const ResolvedInput&, const ResolvedInput&) = default;
};
using ResolvedInputs = std::vector<ResolvedInput>;
// The list as the snapshot's `input_assets`.
Json input_assets_json(const ResolvedInputs& inputs);
// The ids, in order, as the snapshot's `config.inputs`.
Json input_ids_json(const ResolvedInputs& inputs);

// The job store's steps that a port runs inside its own scheduling
// transaction (batch_transaction): the store implements them, and a port
// reaches job rows through this and nothing else of the store. Every change
// of a row appends the change's event.
class JobTransactionSteps {
public:
    virtual ~JobTransactionSteps() = default;
    // The jobs row, or nothing.
    virtual std::optional<db::Row> find_job(db::Transaction& tx, const std::string& job_id) const = 0;
    // Ends expired work (leases, deadlines, queue waits).
    virtual void recover_expired(db::Transaction& tx, double now) const = 0;
    // The claim step: the oldest claimable queued job, now running for `worker_id`.
    virtual std::optional<db::Row> claim_next(db::Transaction& tx, const std::string& worker_id) = 0;
    // The lease of the (fenced) job now ends at `until`.
    virtual void extend_lease(db::Transaction& tx, const std::string& job_id, double until) const = 0;
    // The job of `row` succeeds with the canonical manifest text; the copy
    // follows. The event's time is the transaction's clock when none is given.
    virtual void mark_succeeded(db::Transaction& tx, db::Row& row, std::string_view manifest,
                                std::optional<double> now = std::nullopt) const = 0;
    // The run ends with `state` and error `code` (worker and lease cleared);
    // the copy follows.
    virtual void end_run(db::Transaction& tx, db::Row& row, std::string_view state, std::string_view code,
                         double now) const = 0;
};

class AcousticResourcesPort;
class ServerAdmissionPort;

// One output that outputs() is to make: output()'s arguments.
struct OutputRequest {
    std::string name;
    std::string_view kind;
    std::optional<std::int64_t> expected_size;
};

// What every back end offers.
class JobResourcesPort {
public:
    virtual ~JobResourcesPort() = default;

    // Opens its own transaction, takes its storage locks and runs the
    // store's claim step (claim_next) inside; answers the claimed row or nothing.
    virtual std::optional<db::Row> claim(const std::string& worker_id) = 0;
    // A new unpublished output of the job's generation; `kind` is "result",
    // "archive" or "temporary" as the back end allows, `expected_size` the
    // declared final size (none: undeclared, where the back end allows it).
    // Answers the output's record (its "id" among it).
    virtual Json output(const JobIdentity& job, const std::string& name, std::string_view kind,
                        std::optional<std::int64_t> expected_size) = 0;
    // Appends `bytes` at `offset` (the output's current size). Answers the
    // output's public view on the server, null on the desktop.
    virtual Json write(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
                       std::span<const std::uint8_t> bytes) = 0;
    // Up to `size` bytes of an input of the job at `offset`.
    virtual std::vector<std::uint8_t> read_input(const JobIdentity& job, const std::string& asset_id,
                                                 std::int64_t offset, std::int64_t size) = 0;
    // Records the SHA-256 of a fully written output.
    virtual void seal(const JobIdentity& job, const std::string& asset_id) = 0;
    // output() for each request, in order; answers their records. A back end
    // that records them together makes all or none of them (here: one by
    // one, so a refusal leaves the earlier ones to fail()).
    virtual std::vector<Json> outputs(const JobIdentity& job, const std::vector<OutputRequest>& requests);
    // seal() for each output, in order (a back end that records them
    // together seals all or none).
    virtual void seal_all(const JobIdentity& job, const std::vector<std::string>& asset_ids);
    // Publishes every output of the generation with the job's success, in one
    // transaction; answers the result manifest.
    virtual Json complete(const JobIdentity& job) = 0;
    // Ends the job with `code` while the identity still holds it (kept when
    // the back end admits the code, else "execution_failed"), and removes the
    // generation's unpublished outputs in every case.
    virtual void fail(const JobIdentity& job, const std::string& code) = 0;

    // The block size of the back end's store (1,048,576 bytes on the
    // desktop's local store, 262,144 on the server's private store): the
    // largest `size` read_input answers in full. Executors read inputs and
    // write results in blocks of this size; the bytes of a published file do
    // not depend on it.
    virtual std::int64_t block_bytes() const = 0;

    // The back end's acoustic part, or null when it offers none.
    virtual AcousticResourcesPort* acoustic() { return nullptr; }
    // The back end's server-admission part, or null when it offers none.
    virtual ServerAdmissionPort* admission() { return nullptr; }
};

// What the acoustic back ends offer besides: heartbeat, scratch files and
// the batch operations.
class AcousticResourcesPort : public virtual JobResourcesPort {
public:
    AcousticResourcesPort* acoustic() override { return this; }

    // Fences the identity and extends the lease.
    virtual void heartbeat(const JobIdentity& job) = 0;
    // File-system path of a temporary output of the generation; executors
    // hand it to their children, which write the file there directly.
    virtual std::filesystem::path scratch_path(const JobIdentity& job, const std::string& asset_id) = 0;
    // Deletes a temporary output (without fencing: a worker that lost its
    // lease still cleans up).
    virtual void release_scratch(const JobIdentity& job, const std::string& asset_id) = 0;
    // release_scratch() for each output, in order; every one is tried, and
    // the first failure is raised once all have been.
    virtual void release_scratch_all(const JobIdentity& job, const std::vector<std::string>& asset_ids);
    // Directory under which executors may create scratch folders.
    virtual std::filesystem::path scratch_root() const = 0;
    // The declared layout of an audio input's WAV header, where the back end
    // can read it at admission (none otherwise, or for an unreadable header:
    // the job then fails in its child).
    virtual std::optional<io::WavFileInfo> audio_layout(const ResolvedInput& /*input*/) { return std::nullopt; }
    // The REAPER executable the executors hand to their children, or none.
    virtual std::optional<std::filesystem::path> reaper_binary() const { return std::nullopt; }

    // Runs body(tx) inside the port's scheduling transaction (its storage
    // locks, then the job store's write transaction); commits when the body
    // returns, rolls back when it throws, and answers what it returns.
    template <class Body>
    auto batch_transaction(Body&& body) {
        using Result = std::invoke_result_t<Body&, db::Transaction&>;
        if constexpr (std::is_void_v<Result>) {
            run_batch_transaction([&](db::Transaction& tx) { body(tx); });
        } else {
            std::optional<Result> result;
            run_batch_transaction([&](db::Transaction& tx) { result.emplace(body(tx)); });
            return std::move(*result);
        }
    }
    // The resolved inputs, in the map's order, one per non-null reference.
    // `references` maps a role to an AcousticAssetRef ({asset_id, sha256}) or null.
    virtual ResolvedInputs validate_batch_input(db::Transaction& tx, const std::string& owner,
                                                const std::string& project_id, const Json& references,
                                                double now) = 0;
    // Links the job to its resolved inputs (`record` holds owner_id and project_id).
    virtual void link_batch_inputs(db::Transaction& tx, const std::string& job_id, const Json& record,
                                   const ResolvedInputs& inputs, double now) = 0;

    // ---- Published results of the owner's jobs, for the modules that manage
    // them after their jobs ended (renames and removals by result id).

    // Nothing when the owner's published result `asset_id` is readable
    // through the store (ready, its job succeeded and lists it, the file
    // of its recorded size) and holds `size_bytes` bytes with `sha256`;
    // else input_unavailable (410) or the store's own failure. Inside
    // batch_transaction.
    virtual void check_result(db::Transaction& tx, const std::string& owner, const std::string& asset_id,
                              const std::string& sha256, std::int64_t size_bytes);
    // The whole content of such a result (check_result first); more than
    // `limit` bytes, or bytes of another digest: input_unavailable (410).
    virtual std::vector<std::uint8_t> read_result_file(db::Transaction& tx, const std::string& owner,
                                                       const std::string& asset_id, const std::string& sha256,
                                                       std::int64_t size_bytes, std::int64_t limit);
    // Runs body(tx) inside the port's scheduling transaction, and once that
    // has committed, still under the same storage lock, deletes the owner's
    // results whose ids the body answered (already deleted or unknown ones
    // are skipped). A result is thus deleted only after the change that
    // stops naming it is durable: a rollback never leaves a record naming a
    // deleted file. Answers the ids whose deletion failed; their files stay
    // until a later call names them again.
    virtual std::vector<std::string> commit_then_delete(
        const std::string& owner, const std::function<std::vector<std::string>(db::Transaction&)>& body);

protected:
    // The transaction scope behind batch_transaction().
    virtual void run_batch_transaction(const std::function<void(db::Transaction&)>& body) = 0;
};

// What the server's file pipeline offers besides: the admission of file and
// recording jobs and what the hosted queue and the parameter-table lookups
// ask of its storage.
class ServerAdmissionPort {
public:
    virtual ~ServerAdmissionPort() = default;
    // Admits a file or recording job; answers its public view.
    virtual Json submit(const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) = 0;
    // Whether its storage has web workspaces attached (the hosted queue
    // limits apply only then).
    virtual bool web_workspaces() const = 0;
    // Nothing; raises (a CodedError) when the referenced parameter table
    // cannot be displayed.
    virtual void read_parameter_reference(db::Transaction& tx, const std::string& owner,
                                          const std::string& project_id, const Json& reference) = 0;
};

}  // namespace zav_worker
