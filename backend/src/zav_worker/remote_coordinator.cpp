/*
 * Hands queued jobs to remote nodes or to the server itself and tracks each attempt in database
 * tables until it succeeds, fails or is taken over. An enrolled job is picked by claim_step, which
 * raises the job's generation, starts a lease and inserts an attempt row. A node then reads
 * inputs, moves through the phases by heartbeat, announces and writes outputs, and completes.
 * Calls on an attempt go through fence inside their write transaction, so a node that lost its
 * lease or was replaced is refused. recovery_step ends lapsed attempts and runs before new claims.
 */
#include "zav_worker/remote_coordinator.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "zav_contracts/remote_models.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace {

using db::Row;
using db::Transaction;

// sql() turns this mark into the PostgreSQL schema prefix or into nothing. The {jobs} mark is not
// touched there and stays in the text handed to execute.
constexpr std::string_view PREFIX_MARK = "{p}";
// The order matters: phase_index takes the position as the step number, and heartbeat lets a node
// stay in place or move one step forward.
constexpr std::array<std::string_view, 3> PHASES{"download", "compute", "upload"};
// Stored as the location of attempts run by the server, whose node_id is NULL; a node's attempt
// stores the node id in both columns.
constexpr std::string_view SERVER_LOCATION = "server";
constexpr std::string_view WORKER_PREFIX = "remote:";

// Column types by back end: (SQLite, PostgreSQL).
constexpr std::string_view REMOTE_TABLES[] = {
    "CREATE TABLE IF NOT EXISTS {p}remote_nodes (id TEXT PRIMARY KEY, token_hash TEXT NOT NULL, "
    "token_until {real} NOT NULL, scopes TEXT NOT NULL, operations TEXT NOT NULL, runtime_hash TEXT NOT NULL, "
    "slots {int} NOT NULL, memory_bytes {int} NOT NULL, revoked {int} NOT NULL DEFAULT 0, "
    "last_seen {real} NOT NULL DEFAULT 0, healthy_count {int} NOT NULL DEFAULT 0, "
    "cool_until {real} NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS {p}remote_jobs (job_id TEXT PRIMARY KEY, runtime_hash TEXT NOT NULL, "
    "memory_bytes {int} NOT NULL, max_output_bytes {int} NOT NULL, max_attempts {int} NOT NULL, reason TEXT)",
    "CREATE TABLE IF NOT EXISTS {p}remote_attempts (id TEXT PRIMARY KEY, job_id TEXT NOT NULL, "
    "generation {int} NOT NULL, node_id TEXT, location TEXT NOT NULL, request_id TEXT NOT NULL, "
    "worker_id TEXT NOT NULL, runtime_hash TEXT NOT NULL, parameter_hash TEXT NOT NULL, font_hash TEXT, "
    "input_hash TEXT NOT NULL, phase TEXT NOT NULL, started_at {real} NOT NULL, progress_at {real} NOT NULL, "
    "node_bytes {int} NOT NULL DEFAULT 0, ended_at {real}, error_code TEXT, receipt TEXT)",
    "CREATE INDEX IF NOT EXISTS remote_attempts_open ON {p}remote_attempts (ended_at, job_id)",
    "CREATE TABLE IF NOT EXISTS {p}remote_reads (attempt_id TEXT NOT NULL, asset_id TEXT NOT NULL, "
    "offset_bytes {int} NOT NULL, PRIMARY KEY (attempt_id, asset_id))",
    "CREATE TABLE IF NOT EXISTS {p}remote_uploads (id TEXT PRIMARY KEY, attempt_id TEXT NOT NULL, "
    "output_key TEXT NOT NULL, name TEXT NOT NULL, size_bytes {int} NOT NULL, sha256 TEXT NOT NULL, "
    "offset_bytes {int} NOT NULL DEFAULT 0, UNIQUE (attempt_id, output_key))",
    "CREATE TABLE IF NOT EXISTS {p}remote_chunks (upload_id TEXT NOT NULL, offset_bytes {int} NOT NULL, "
    "size_bytes {int} NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY (upload_id, offset_bytes))",
};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Upper-case digits are refused, because runtime hashes are later compared as plain strings.
bool is_hex64(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains the mark itself
    // cannot loop forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string new_token() {
    unsigned char bytes[NODE_TOKEN_BYTES];
    // A failed generator must stop here, since the buffer would otherwise be encoded with unset
    // bytes.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("Random generator failed");
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    // Each byte adds 8 bits and the loop takes groups of 6 from the top. 32 bytes are 256 bits: 42
    // full groups and 4 bits left over. Old bits shifted out of the buffer do no harm, because at
    // most 12 are pending and the mask drops the rest.
    for (const unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(buffer >> bits) & 0x3F]);
        }
    }
    // The last 4 bits are padded with two zero bits on the right and give the 43rd character.
    if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 0x3F]);
    return out;
}

[[noreturn]] void refuse(std::string code, int status = JobError::DEFAULT_STATUS) {
    throw JobError(std::move(code), status);
}

// A server attempt has a NULL node_id, which becomes empty here and so never equals a node's id in
// fence.
std::string text_or_empty(const Row& row, std::string_view column) {
    return row[column].is_null() ? std::string() : row.get<std::string>(column);
}

// An unknown phase gives the number of phases rather than an error, so callers check a phase from
// outside with one_of first.
int phase_index(std::string_view phase) {
    return static_cast<int>(std::find(PHASES.begin(), PHASES.end(), phase) - PHASES.begin());
}

// The list is hashed into input_hash, so it holds the absolute expiry and not the remaining
// seconds that manifest adds; those would change the digest with each moment.
Json inputs_json(const std::vector<RemoteInput>& inputs) {
    Json list = Json::array();
    for (const auto& input : inputs) {
        list.push_back({{"id", input.id}, {"sha256", input.sha256}, {"size_bytes", input.size_bytes},
                        {"expires_at", input.expires_at}});
    }
    return list;
}

}  // namespace

// The digest is taken over the canonical text, so it depends on that form staying the same; stored
// parameter, font and input hashes come from here.
std::string remote_digest(const Json& value) { return sha256_hex(canonical(value)); }

// The constructor calls this, so the methods can divide time into leases and heartbeats without
// checking for zero or negative settings.
void RemotePolicy::validate() const {
    for (const std::int64_t value : {heartbeat_seconds, lease_seconds, recovery_checks, cooldown_seconds,
                                     node_wait_seconds, transfer_seconds, total_active, account_running,
                                     server_memory_bytes}) {
        if (value <= 0) throw std::invalid_argument("positive integer policy required");
    }
    // With a heartbeat of 15 seconds the lease must be at least 30; 29 is refused.
    if (lease_seconds < 2 * heartbeat_seconds) throw std::invalid_argument("lease must cover at least two heartbeats");
}

// What fence read and checked, handed to the calling method so that it works on the same rows.
// When receipt is true, fence returned early and inputs is empty.
struct RemoteCoordinator::Fenced {
    Row node;
    Row attempt;
    Row job;
    Row enrolment;
    std::vector<RemoteInput> inputs;
    bool receipt = false;  // a completed attempt answering its receipt again
};

// The server function may be empty; claim_step then treats the server as not capable and leaves
// the job queued.
RemoteCoordinator::RemoteCoordinator(JobStore& store, RemoteFiles& files, RemotePolicy policy, ServerCapability server)
    : store_(store), files_(files), policy_(policy), server_(std::move(server)) {
    policy_.validate();
}

std::string RemoteCoordinator::sql(std::string_view statement) const {
    return replace_all(std::string(statement), PREFIX_MARK, store_.postgres() ? "zav_jobs." : "");
}

void RemoteCoordinator::create_tables() {
    store_.write_transaction([&](Transaction& tx) {
        for (const std::string_view ddl : REMOTE_TABLES) {
            // PostgreSQL's own REAL and INTEGER are 4 bytes wide, too narrow for clock values and
            // large byte counts, while SQLite stores up to 8 bytes under those names. Hence the
            // different type names for the same columns.
            std::string statement = replace_all(std::string(ddl), "{real}", tx.postgres() ? "double precision" : "REAL");
            statement = replace_all(statement, "{int}", tx.postgres() ? "bigint" : "INTEGER");
            tx.execute(sql(statement));
        }
        return 0;
    });
}

// ---- Administration ----------------------------------------------------------

std::pair<std::string, std::string> RemoteCoordinator::register_node(const Json& scopes, const Json& operations,
                                                                     const std::string& runtime_hash,
                                                                     std::int64_t slots, std::int64_t memory_bytes) {
    // The lambda throws, so each later check can rely on the earlier ones, for example get_ref on
    // a part already known to be a string. Nothing is written before all checks pass.
    const auto bad = [] { throw std::invalid_argument(std::string(INVALID_ADMINISTRATIVE_ADMISSION)); };
    if (!scopes.is_array() || scopes.empty()) bad();
    for (const Json& pair : scopes) {
        // Each scope is a pair of owner id and project id, the same shape scope() builds from a
        // job and compares whole.
        if (!pair.is_array() || pair.size() != 2) bad();
        for (const Json& part : pair) {
            if (!part.is_string() || part.get_ref<const std::string&>().empty()) bad();
        }
    }
    if (!operations.is_array() || operations.empty()) bad();
    for (const Json& op : operations) {
        if (!op.is_string() || !one_of(REMOTE_OPERATIONS, op.get_ref<const std::string&>())) bad();
    }
    if (!is_hex64(runtime_hash) || slots < 1 || slots > MAX_NODE_SLOTS || memory_bytes <= 0) bad();
    const std::string id = random_uuid();
    // The plain token exists only in the return value; the table keeps its SHA-256, so a lost
    // token cannot be read back and must be replaced through issue().
    const std::string token = new_token();
    store_.write_transaction([&](Transaction& tx) {
        // last_seen and healthy_count start at 0 by default. A new node therefore gets no job yet:
        // its first health call sees a very long gap, sets the count to 1 and starts a cooldown.
        tx.execute(sql("INSERT INTO {p}remote_nodes (id, token_hash, token_until, scopes, operations, runtime_hash, "
                       "slots, memory_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                   {id, sha256_hex(token), tx.now() + NODE_TOKEN_SECONDS, canonical(scopes), canonical(operations),
                    runtime_hash, slots, memory_bytes});
        return 0;
    });
    return {id, token};
}

// Overwriting the hash makes the old token useless at once. Open attempts go on under the new
// token, because they are tied to the node id.
std::string RemoteCoordinator::issue(const std::string& node_id) {
    const std::string token = new_token();
    store_.write_transaction([&](Transaction& tx) {
        const auto changed = tx.execute(sql("UPDATE {p}remote_nodes SET token_hash = ?, token_until = ? "
                                            "WHERE id = ? AND revoked = 0"),
                                        {sha256_hex(token), tx.now() + NODE_TOKEN_SECONDS, node_id});
        // No row changes when the id is unknown or the node is revoked, so a revoked node cannot
        // be brought back by a new token.
        if (changed.affected() != 1) refuse("node_unauthorized", 401);
        return 0;
    });
    return token;
}

// Closes the node and its open attempts in one transaction. Retry is false, so a job running there
// ends as failed, or as cancelled if that was already requested, and is not queued again.
void RemoteCoordinator::revoke(const std::string& node_id) {
    store_.write_transaction([&](Transaction& tx) {
        const double now = tx.now();
        tx.execute(sql("UPDATE {p}remote_nodes SET revoked = 1 WHERE id = ?"), {node_id});
        const auto open = tx.execute(sql("SELECT * FROM {p}remote_attempts WHERE node_id = ? AND ended_at IS NULL"),
                                     {node_id});
        for (const Row& attempt : open) end_attempt(tx, attempt, "node_revoked", false, now);
        return 0;
    });
}

void RemoteCoordinator::enroll_job(const std::string& job_id, const std::string& runtime_hash,
                                   std::int64_t memory_bytes, std::int64_t max_output_bytes,
                                   std::int64_t max_attempts) {
    // Limits are checked before the transaction. The attempt limit counts server attempts as well
    // as node attempts, as end_attempt shows.
    if (!is_hex64(runtime_hash) || max_attempts < 1 || max_attempts > MAX_REMOTE_ATTEMPTS || memory_bytes <= 0 ||
        max_output_bytes < 1 || max_output_bytes > MAX_REMOTE_OUTPUT_BYTES) {
        throw std::invalid_argument(std::string(INVALID_REMOTE_BUDGET));
    }
    store_.write_transaction([&](Transaction& tx) {
        const auto job = store_.find_job(tx, job_id);
        // Only a job still waiting may be enrolled; a running one already has a worker that no
        // attempt row describes.
        if (!job || job->get<std::string>("state") != "queued") refuse("job_not_queued");
        const Json snapshot = snapshot_of(*job);
        if (!snapshot.contains("operation") || !snapshot["operation"].is_string() ||
            !one_of(REMOTE_OPERATIONS, snapshot["operation"].get<std::string>())) {
            refuse("operation_not_remote");
        }
        // Inputs are checked here so that a bad job is refused early, and again at claim time
        // because they may have changed while it waited.
        files_.validate_inputs(tx, *job);
        // Counts enrolled jobs that are not finished, before the new row is added. With
        // total_active at 100, the job that finds 99 is admitted and the next one is refused.
        const auto active = tx.execute(sql("SELECT COUNT(*) FROM {p}remote_jobs r JOIN {jobs} j ON j.id = r.job_id "
                                           "WHERE j.state IN ('queued', 'running', 'cancel_requested')"))
                                .scalar<std::int64_t>();
        if (active >= policy_.total_active) refuse("remote_queue_full", http_status::TOO_MANY_REQUESTS);
        // job_id is the primary key, so a job can have one enrolment and a second insert for it
        // fails.
        tx.execute(sql("INSERT INTO {p}remote_jobs (job_id, runtime_hash, memory_bytes, max_output_bytes, "
                       "max_attempts) VALUES (?, ?, ?, ?, ?)"),
                   {job_id, runtime_hash, memory_bytes, max_output_bytes, max_attempts});
        return 0;
    });
}

// Runs recovery by itself, for times when nobody claims; claim and claim_server do the same step
// first.
void RemoteCoordinator::recover() {
    store_.write_transaction([&](Transaction& tx) {
        recovery_step(tx, tx.now());
        return 0;
    });
}

std::optional<Json> RemoteCoordinator::claim_server() {
    return store_.write_transaction([&](Transaction& tx) {
        const double now = tx.now();
        // Recovery comes first so that a job whose lease has just lapsed can be queued again and
        // claimed in this same transaction.
        recovery_step(tx, now);
        // No node means a claim for the server. The request id is new each time, so unlike claim()
        // a repeated call is not matched to an earlier attempt.
        return claim_step(tx, std::nullopt, random_uuid(), now);
    });
}

// ---- Nodes -------------------------------------------------------------------

Row RemoteCoordinator::auth(Transaction& tx, const std::string& token, double now) {
    // The length is checked before the token is hashed and looked up.
    if (token.size() < MIN_NODE_TOKEN_LENGTH || token.size() > MAX_NODE_TOKEN_LENGTH) refuse("node_unauthorized", 401);
    const auto node = tx.execute(sql("SELECT * FROM {p}remote_nodes WHERE token_hash = ?"), {sha256_hex(token)}).first();
    // An unknown, revoked or expired token gives the same refusal, so the caller does not learn
    // which it was. A token whose end equals now has expired.
    if (!node || node->get<std::int64_t>("revoked") != 0 || node->get<double>("token_until") <= now) {
        refuse("node_unauthorized", 401);
    }
    return *node;
}

// Owner and project must match as one pair: a scope for project p1 of an owner gives no access to
// that owner's project p2.
void RemoteCoordinator::scope(const Row& node, const Row& job) const {
    const Json scopes = Json::parse(node.get<std::string>("scopes"));
    const Json wanted = Json::array({job.get<std::string>("owner_id"), job.get<std::string>("project_id")});
    if (std::find(scopes.begin(), scopes.end(), wanted) == scopes.end()) refuse("node_scope_denied", 403);
}

// Needs a valid token, a recent health call, enough counted calls and a finished cooldown. With a
// heartbeat of 10 seconds, a node last seen 30 seconds ago still passes and one seen 31 seconds
// ago does not.
bool RemoteCoordinator::healthy(const Row& node, double now) const {
    return node.get<std::int64_t>("revoked") == 0 && node.get<double>("token_until") > now &&
           now - node.get<double>("last_seen") <= 3.0 * static_cast<double>(policy_.heartbeat_seconds) &&
           node.get<std::int64_t>("healthy_count") >= policy_.recovery_checks && now >= node.get<double>("cool_until");
}

// Tells whether a node could take a job now, without changing a row. claim_step asks it for the
// node that is claiming and, on a server claim, for the other nodes the job might wait for.
bool RemoteCoordinator::matches(Transaction& tx, const Row& node, const Row& job, const Row& enrolment,
                                double now) const {
    try {
        // scope() throws for a request on a foreign job; here a mismatch just means passing over
        // this job, so the refusal becomes false.
        scope(node, job);
    } catch (const JobError&) {
        return false;
    }
    if (!healthy(node, now)) return false;
    // COALESCE is needed because SUM over no rows is NULL, and the cast because PostgreSQL sums
    // bigint values into a numeric. Memory is taken from the enrolments, not from what the node
    // reports.
    const auto open = tx.execute(sql("SELECT COUNT(*) AS n, CAST(COALESCE(SUM(r.memory_bytes), 0) AS BIGINT) AS memory "
                                     "FROM {p}remote_attempts a JOIN {p}remote_jobs r ON r.job_id = a.job_id "
                                     "WHERE a.node_id = ? AND a.ended_at IS NULL"),
                                 {node.get<std::string>("id")})
                          .first();
    if (open->get<std::int64_t>("n") >= node.get<std::int64_t>("slots")) return false;
    const Json operations = Json::parse(node.get<std::string>("operations"));
    // A snapshot without an operation gives null, which is not among the node's operation names,
    // so the job does not match.
    const Json operation = snapshot_of(job).value("operation", Json());
    if (std::find(operations.begin(), operations.end(), operation) == operations.end()) return false;
    if (node.get<std::string>("runtime_hash") != enrolment.get<std::string>("runtime_hash")) return false;
    // Reserved memory and the new job must fit together: with 8 GB on the node and 5 GB reserved,
    // a 3 GB job fits and a 4 GB job does not.
    return open->get<std::int64_t>("memory") + enrolment.get<std::int64_t>("memory_bytes") <=
           node.get<std::int64_t>("memory_bytes");
}

Json RemoteCoordinator::health(const std::string& token, const std::string& runtime_hash) {
    return store_.write_transaction([&](Transaction& tx) {
        const double now = tx.now();
        const Row node = auth(tx, token, now);
        if (runtime_hash != node.get<std::string>("runtime_hash")) refuse("runtime_mismatch");
        const double gap = now - node.get<double>("last_seen");
        std::int64_t count = node.get<std::int64_t>("healthy_count");
        double cool_until = node.get<double>("cool_until");
        // With a heartbeat of 10 seconds, a gap of 35 is over three beats: the node starts again
        // at 1 and must also sit out a cooldown. A gap from 10 to 30 adds one to the count.
        if (gap > 3.0 * static_cast<double>(policy_.heartbeat_seconds)) {
            count = 1;
            cool_until = now + static_cast<double>(policy_.cooldown_seconds);
        } else if (gap >= static_cast<double>(policy_.heartbeat_seconds)) {
            // The count stops at the number healthy() asks for, so a long good record does not
            // carry a node over a later break.
            count = std::min(count + 1, policy_.recovery_checks);
        } else {
            // A call that comes too early changes nothing, last_seen included. The gap keeps
            // growing, so calls after 4, 8 and 12 seconds count once, at 12, and fast polling
            // cannot speed up recovery.
            return Json{{"server_time", now}, {"healthy_count", count}};
        }
        tx.execute(sql("UPDATE {p}remote_nodes SET last_seen = ?, healthy_count = ?, cool_until = ? WHERE id = ?"),
                   {now, count, cool_until, node.get<std::string>("id")});
        return Json{{"server_time", now}, {"healthy_count", count}};
    });
}

std::optional<Json> RemoteCoordinator::claim(const std::string& token, const std::string& request_id,
                                             const std::string& runtime_hash) {
    return store_.write_transaction([&](Transaction& tx) -> std::optional<Json> {
        const double now = tx.now();
        const Row node = auth(tx, token, now);
        if (runtime_hash != node.get<std::string>("runtime_hash")) refuse("runtime_mismatch");
        recovery_step(tx, now);
        // For a node, location holds its id, so the pair of location and request id names one poll
        // of one node.
        const auto earlier = tx.execute(sql("SELECT * FROM {p}remote_attempts WHERE location = ? AND request_id = ?"),
                                        {node.get<std::string>("id"), request_id})
                                 .first();
        if (earlier) {
            // The attempt for this poll is over, so the answer is no job; the node needs a new
            // request id to get another one.
            if (!(*earlier)["ended_at"].is_null()) return std::nullopt;
            // A repeated poll answers the same claim, never a second job.
            fence(tx, token, earlier->get<std::string>("id"), earlier->get<std::int64_t>("generation"), now);
            // The claim is built again from the stored rows, so its remaining seconds are counted
            // from this call and not from the first one.
            return manifest(tx, *earlier, now);
        }
        return claim_step(tx, node, request_id, now);
    });
}

// Goes through the queued jobs from the oldest and starts the first one that passes the checks. A
// job that cannot run now is skipped with continue, so it does not block younger ones.
std::optional<Json> RemoteCoordinator::claim_step(Transaction& tx, const std::optional<Row>& node,
                                                  const std::string& request_id, double now) {
    const auto queued = tx.execute(sql("SELECT j.*, r.runtime_hash AS r_runtime_hash, r.memory_bytes AS r_memory_bytes "
                                       "FROM {jobs} j JOIN {p}remote_jobs r ON r.job_id = j.id "
                                       "WHERE j.state = 'queued' ORDER BY j.created_at, j.id"));
    // Records on the enrolment why a queued job was passed over; the text stays until another
    // reason is written.
    const auto set_reason = [&](const std::string& job_id, std::string_view reason) {
        tx.execute(sql("UPDATE {p}remote_jobs SET reason = ? WHERE job_id = ?"), {reason, job_id});
    };
    for (const Row& candidate : queued) {
        const std::string job_id = candidate.get<std::string>("id");
        const Row enrolment = *tx.execute(sql("SELECT * FROM {p}remote_jobs WHERE job_id = ?"), {job_id}).first();
        // Counts all of the owner's running jobs, enrolled or not. One that waits for cancellation
        // still counts, because its worker has not let go yet.
        const auto busy = tx.execute("SELECT COUNT(*) FROM {jobs} WHERE owner_id = ? AND state IN "
                                     "('running', 'cancel_requested')",
                                     {candidate.get<std::string>("owner_id")})
                              .scalar<std::int64_t>();
        if (busy >= policy_.account_running) {
            set_reason(job_id, "account_busy");
            continue;
        }
        std::string runtime = enrolment.get<std::string>("runtime_hash");
        if (node) {
            // A mismatch says something about this node and not about the job, so no reason is
            // stored.
            if (!matches(tx, *node, candidate, enrolment, now)) continue;
        } else {
            // A young job is left for a node that could take it right now. If no node matches, or
            // the waiting time is over, the server goes on to try it itself.
            if (now - candidate.get<double>("created_at") < static_cast<double>(policy_.node_wait_seconds)) {
                bool waiting = false;
                for (const Row& other : tx.execute(sql("SELECT * FROM {p}remote_nodes WHERE revoked = 0"))) {
                    if (matches(tx, other, candidate, enrolment, now)) {
                        waiting = true;
                        break;
                    }
                }
                if (waiting) {
                    set_reason(job_id, "waiting_node");
                    continue;
                }
            }
            const std::string operation = snapshot_of(candidate).value("operation", "");
            // The function answers with the runtime hash the server would use for this operation,
            // or with nothing; an answer that is not a hash counts as nothing.
            const auto capable = server_ ? server_(operation, runtime) : std::nullopt;
            if (!capable || !is_hex64(*capable)) {
                set_reason(job_id, "server_capability_unavailable");
                continue;
            }
            if (enrolment.get<std::int64_t>("memory_bytes") > policy_.server_memory_bytes) {
                set_reason(job_id, "server_over_budget");
                continue;
            }
            // The server runs one job at a time, so any running job not held by a node blocks it.
            // The generations must be equal, so that an open node attempt from an earlier run does
            // not hide a job that now runs on the server.
            const auto server_busy =
                tx.execute(sql("SELECT COUNT(*) FROM {jobs} j WHERE j.state IN ('running', 'cancel_requested') "
                               "AND NOT EXISTS (SELECT 1 FROM {p}remote_attempts a WHERE a.job_id = j.id "
                               "AND a.node_id IS NOT NULL AND a.ended_at IS NULL AND a.generation = j.generation)"))
                    .scalar<std::int64_t>();
            if (server_busy > 0) {
                set_reason(job_id, "server_busy");
                continue;
            }
            // The attempt records the runtime the server reported, which need not be the string in
            // the enrolment.
            runtime = *capable;
        }
        std::vector<RemoteInput> inputs;
        try {
            inputs = files_.validate_inputs(tx, candidate);
        } catch (const JobError& refusal) {
            // Inputs may have become unusable while the job waited. The job is then ended as
            // failed with the refusal's code, and the search goes on with the next one.
            Row failed = candidate;
            store_.end_run(tx, failed, "failed", refusal.code(), now);
            continue;
        }

        const std::string attempt_id = random_uuid();
        // The id is unique to the attempt and is stored on both the job and the attempt, so fence
        // can tell whether the job still belongs to this worker.
        const std::string worker_id = std::string(WORKER_PREFIX) + attempt_id;
        // Each claim raises the generation, so calls that carry an older number are refused as
        // stale.
        const std::int64_t generation = candidate.get<std::int64_t>("generation") + 1;
        double deadline = candidate.get<double>("deadline");
        // The first claim restarts the time allowance, so waiting in the queue costs nothing:
        // created at 100 with deadline 700 and claimed at 250, the job gets 250 + 600 = 850. Later
        // claims keep that deadline, so retries share one allowance.
        if (generation == 1) deadline = now + std::max(0.0, deadline - candidate.get<double>("created_at"));
        double lease = std::min(now + static_cast<double>(node ? policy_.lease_seconds : store_.lease_seconds()), deadline);
        if (node) {
            // A node's lease also ends with its token and its earliest input expiry: at 1000, with
            // 60 seconds of lease and a token valid until 1030, it ends at 1030.
            lease = std::min(lease, node->get<double>("token_until"));
            for (const auto& input : inputs) lease = std::min(lease, input.expires_at);
        }
        // This must come before manifest, which reads the lease and the deadline back from the job
        // row.
        store_.start_run(tx, job_id, worker_id, generation, lease, deadline, node ? "running_node" : "running_server",
                         now);
        const Json snapshot = snapshot_of(candidate);
        const Json config = snapshot.value("config", Json::object());
        Json font = nullptr;
        // The font gets a digest of its own when the config names one under analysis; otherwise
        // the column stays NULL.
        if (config.is_object() && config.contains("analysis") && config["analysis"].is_object() &&
            config["analysis"].contains("font")) {
            font = remote_digest(config["analysis"]["font"]);
        }
        // A node starts in the download phase. The server starts in compute, as it takes no part
        // in the transfer steps, and that phase is exempt from the stall check.
        tx.execute(sql("INSERT INTO {p}remote_attempts (id, job_id, generation, node_id, location, request_id, worker_id, "
                       "runtime_hash, parameter_hash, font_hash, input_hash, phase, started_at, progress_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                   {attempt_id, job_id, generation,
                    node ? db::Value(node->get<std::string>("id")) : db::Value(nullptr),
                    node ? node->get<std::string>("id") : std::string(SERVER_LOCATION), request_id, worker_id, runtime,
                    remote_digest(config), font.is_null() ? db::Value(nullptr) : db::Value(font.get<std::string>()),
                    remote_digest(inputs_json(inputs)), node ? "download" : "compute", now, now});
        // The row is read back so that manifest gets the same columns here as on a repeated poll,
        // including those filled by default.
        const Row attempt = *tx.execute(sql("SELECT * FROM {p}remote_attempts WHERE id = ?"), {attempt_id}).first();
        return manifest(tx, attempt, now);
    }
    return std::nullopt;
}

Json RemoteCoordinator::manifest(Transaction& tx, const Row& attempt, double now) {
    const std::string job_id = attempt.get<std::string>("job_id");
    const Row job = *store_.find_job(tx, job_id);
    const Row enrolment = *tx.execute(sql("SELECT * FROM {p}remote_jobs WHERE job_id = ?"), {job_id}).first();
    const Json snapshot = snapshot_of(job);
    // Only these snapshot members go to the worker; a missing one is sent as null.
    Json reduced = Json::object();
    for (const char* key : {"operation", "core_version", "adapter_version", "config", "input_refs"}) {
        reduced[key] = snapshot.value(key, Json());
    }
    Json inputs = Json::array();
    for (const auto& input : files_.validate_inputs(tx, job)) {
        // Remaining seconds go out beside the absolute times, so a node whose clock differs from
        // the server's can count on its own clock.
        inputs.push_back({{"id", input.id}, {"sha256", input.sha256}, {"size_bytes", input.size_bytes},
                          {"expires_at", input.expires_at}, {"expires_remaining_seconds", input.expires_at - now}});
    }
    const double lease = job.get<double>("lease_until");
    const double deadline = job.get<double>("deadline");
    Json claim = {{"server_time", now},
            {"lease_until", lease},
            {"deadline", deadline},
            {"lease_remaining_seconds", lease - now},
            {"deadline_remaining_seconds", deadline - now},
            {"protocol", REMOTE_PROTOCOL},
            {"attempt_id", attempt.get<std::string>("id")},
            {"job_id", job_id},
            {"generation", attempt.get<std::int64_t>("generation")},
            {"location", attempt.get<std::string>("location")},
            {"operation", snapshot.value("operation", Json())},
            {"runtime_hash", attempt.get<std::string>("runtime_hash")},
            {"parameter_hash", attempt.get<std::string>("parameter_hash")},
            {"font_hash", attempt["font_hash"].is_null() ? Json() : Json(attempt.get<std::string>("font_hash"))},
            {"input_hash", attempt.get<std::string>("input_hash")},
            {"snapshot", reduced},
            {"inputs", inputs},
            {"memory_bytes", enrolment.get<std::int64_t>("memory_bytes")},
            {"max_output_bytes", enrolment.get<std::int64_t>("max_output_bytes")}};
    zav_api::validate_claim(claim);
    return claim;
}

// The gate for calls on an attempt: it checks the token, the owner of the attempt, the scope, the
// generation, the state, the lease, the deadline, transfer progress and the inputs, and throws at
// the first that fails. Methods that do file work call it again before recording the result.
RemoteCoordinator::Fenced RemoteCoordinator::fence(Transaction& tx, const std::string& token,
                                                   const std::string& attempt_id, std::int64_t generation, double now,
                                                   bool completing) {
    Row node = auth(tx, token, now);
    const auto attempt = tx.execute(sql("SELECT * FROM {p}remote_attempts WHERE id = ?"), {attempt_id}).first();
    // An unknown attempt, one held by another node or by the server, and a wrong generation all
    // give the same refusal.
    if (!attempt || text_or_empty(*attempt, "node_id") != node.get<std::string>("id") ||
        attempt->get<std::int64_t>("generation") != generation) {
        refuse("stale_attempt");
    }
    Row job = *store_.find_job(tx, attempt->get<std::string>("job_id"));
    scope(node, job);
    // The attempt's own number may match while the job has already been claimed again, so the job
    // row is compared as well.
    if (job.get<std::int64_t>("generation") != generation) refuse("stale_attempt");
    Row enrolment =
        *tx.execute(sql("SELECT * FROM {p}remote_jobs WHERE job_id = ?"), {job.get<std::string>("id")}).first();
    Fenced f{std::move(node), *attempt, std::move(job), std::move(enrolment), {}, false};
    const std::string state = f.job.get<std::string>("state");
    // This must come before the checks below: a completed attempt has an end time and its job is
    // no longer running, so they would refuse it as stale.
    if (completing && !(*attempt)["receipt"].is_null() && state == "succeeded") {
        f.receipt = true;
        return f;
    }
    // Tested before the stale check so that the node learns of the cancellation; any state but
    // running would be called stale below.
    if (state == "cancel_requested") refuse("cancelled");
    if (!(*attempt)["ended_at"].is_null() || state != "running" ||
        text_or_empty(f.job, "worker_id") != attempt->get<std::string>("worker_id") ||
        f.job.get<double>("lease_until") <= now) {
        refuse("stale_attempt");
    }
    if (f.job.get<double>("deadline") <= now) refuse("deadline_exceeded", http_status::GONE);
    const std::string phase = attempt->get<std::string>("phase");
    // Computing moves no data, so this phase may go without progress as long as the lease is
    // renewed. In the other phases progress_at must move within transfer_seconds.
    if (phase != "compute" &&
        now - attempt->get<double>("progress_at") >= static_cast<double>(policy_.transfer_seconds)) {
        refuse("transfer_stalled");
    }
    // Inputs are validated on each fenced call, so an input that stops being valid also stops a
    // running attempt.
    f.inputs = files_.validate_inputs(tx, f.job);
    return f;
}

void RemoteCoordinator::check(const std::string& token, const std::string& attempt_id, std::int64_t generation) {
    store_.write_transaction([&](Transaction& tx) {
        // Nothing is recorded here, so the call neither extends the lease nor counts as progress.
        fence(tx, token, attempt_id, generation, tx.now());
        return 0;
    });
}

Json RemoteCoordinator::heartbeat(const std::string& token, const std::string& attempt_id, std::int64_t generation,
                                  const std::string& phase, std::int64_t node_bytes) {
    if (!one_of(PHASES, phase) || node_bytes < 0 || node_bytes > MAX_NODE_BYTES) {
        refuse("invalid_request", http_status::UNPROCESSABLE);
    }
    return store_.write_transaction([&](Transaction& tx) {
        const double now = tx.now();
        const Fenced f = fence(tx, token, attempt_id, generation, now);
        const std::string current = f.attempt.get<std::string>("phase");
        const int from = phase_index(current);
        const int to = phase_index(phase);
        // Staying in a phase is a plain heartbeat. Going from download to upload skips a step and
        // is refused, and so is any step back.
        if (to != from && to != from + 1) refuse("invalid_phase");
        if (current == "download" && phase == "compute") {
            // read() never lets a node jump ahead, so a furthest offset equal to the size means
            // the whole input was handed out.
            for (const auto& input : f.inputs) {
                const auto read = tx.execute(sql("SELECT offset_bytes FROM {p}remote_reads WHERE attempt_id = ? "
                                                 "AND asset_id = ?"),
                                             {attempt_id, input.id})
                                      .first();
                if (!read || read->get<std::int64_t>("offset_bytes") < input.size_bytes) {
                    refuse("input_download_incomplete");
                }
            }
        }
        // The lease is counted anew from now but stays within the deadline, the token and each
        // input's expiry, the same bounds as at claim time.
        double lease = std::min({now + static_cast<double>(policy_.lease_seconds), f.job.get<double>("deadline"),
                                 f.node.get<double>("token_until")});
        for (const auto& input : f.inputs) lease = std::min(lease, input.expires_at);
        store_.extend_lease(tx, f.job.get<std::string>("id"), lease);
        // progress_at moves only on a change of phase. Otherwise heartbeats alone could hide a
        // stalled transfer from fence and recovery_step.
        tx.execute(sql("UPDATE {p}remote_attempts SET phase = ?, node_bytes = ?, progress_at = ? WHERE id = ?"),
                   {phase, node_bytes, phase != current ? now : f.attempt.get<double>("progress_at"), attempt_id});
        const double deadline = f.job.get<double>("deadline");
        return Json{{"server_time", now},
                    {"lease_until", lease},
                    {"deadline", deadline},
                    {"lease_remaining_seconds", lease - now},
                    {"deadline_remaining_seconds", deadline - now}};
    });
}

std::string RemoteCoordinator::read(const std::string& token, const std::string& attempt_id, std::int64_t generation,
                                    const std::string& asset_id, std::int64_t offset, std::int64_t size) {
    if (offset < 0 || size < 1 || size > REMOTE_CHUNK_BYTES) refuse("invalid_chunk", http_status::PAYLOAD_TOO_LARGE);
    return store_.write_transaction([&](Transaction& tx) {
        const double now = tx.now();
        const Fenced f = fence(tx, token, attempt_id, generation, now);
        if (std::none_of(f.inputs.begin(), f.inputs.end(), [&](const RemoteInput& i) { return i.id == asset_id; })) {
            refuse("asset_not_found", http_status::NOT_FOUND);
        }
        const auto read_row = tx.execute(sql("SELECT offset_bytes FROM {p}remote_reads WHERE attempt_id = ? "
                                             "AND asset_id = ?"),
                                         {attempt_id, asset_id})
                                  .first();
        const std::int64_t furthest = read_row ? read_row->get<std::int64_t>("offset_bytes") : 0;
        // Reading again from an earlier place is allowed, a gap is not: with 4096 bytes handed
        // out, offsets 0 and 4096 pass and 5000 is refused.
        if (offset > furthest) refuse("chunk_offset");
        std::string data = files_.read(tx, f.job, asset_id, offset, size);
        // The rows are checked again after the file work and before the progress is recorded.
        fence(tx, token, attempt_id, generation, now);
        const std::int64_t end = offset + static_cast<std::int64_t>(data.size());
        // The end is taken from the bytes actually returned, which may be fewer than asked for.
        // Reading old bytes again moves neither the offset nor progress_at, so it does not hold
        // off the stall check.
        if (end > furthest) {
            if (read_row) {
                tx.execute(sql("UPDATE {p}remote_reads SET offset_bytes = ? WHERE attempt_id = ? AND asset_id = ?"),
                           {end, attempt_id, asset_id});
            } else {
                tx.execute(sql("INSERT INTO {p}remote_reads (attempt_id, asset_id, offset_bytes) VALUES (?, ?, ?)"),
                           {attempt_id, asset_id, end});
            }
            tx.execute(sql("UPDATE {p}remote_attempts SET progress_at = ? WHERE id = ?"), {now, attempt_id});
        }
        return data;
    });
}

Json RemoteCoordinator::output(const std::string& token, const std::string& attempt_id, const RemoteOutput& body) {
    return store_.write_transaction([&](Transaction& tx) {
        const double now = tx.now();
        const Fenced f = fence(tx, token, attempt_id, body.generation, now);
        if (f.attempt.get<std::string>("phase") != "upload") refuse("invalid_phase");
        const auto same = tx.execute(sql("SELECT * FROM {p}remote_uploads WHERE attempt_id = ? AND output_key = ?"),
                                     {attempt_id, body.key})
                              .first();
        // Announcing the same output again returns the existing upload and its offset, so a node
        // can resume after a lost answer. The same key with another name, size or hash is a
        // conflict.
        if (same) {
            if (same->get<std::string>("name") != body.name || same->get<std::int64_t>("size_bytes") != body.size_bytes ||
                same->get<std::string>("sha256") != body.sha256) {
                refuse("idempotency_conflict");
            }
            return Json{{"upload_id", same->get<std::string>("id")}, {"offset", same->get<std::int64_t>("offset_bytes")}};
        }
        // Sums the announced sizes, not the bytes written so far. With a budget of 100 and 80
        // announced, a new output of 30 is refused even if nothing has been sent.
        const auto totals = tx.execute(sql("SELECT COUNT(*) AS n, CAST(COALESCE(SUM(size_bytes), 0) AS BIGINT) AS bytes "
                                           "FROM {p}remote_uploads WHERE attempt_id = ?"),
                                       {attempt_id})
                                .first();
        if (totals->get<std::int64_t>("n") >= static_cast<std::int64_t>(MAX_ATTEMPT_UPLOADS) ||
            totals->get<std::int64_t>("bytes") + body.size_bytes > f.enrolment.get<std::int64_t>("max_output_bytes")) {
            refuse("output_budget_exceeded", http_status::PAYLOAD_TOO_LARGE);
        }
        const std::string upload_id = random_uuid();
        // Space is reserved under the new id before the upload row exists; write() looks the
        // upload up by that row.
        files_.reserve(tx, f.job, upload_id, body.name, body.size_bytes);
        fence(tx, token, attempt_id, body.generation, now);
        tx.execute(sql("INSERT INTO {p}remote_uploads (id, attempt_id, output_key, name, size_bytes, sha256) "
                       "VALUES (?, ?, ?, ?, ?, ?)"),
                   {upload_id, attempt_id, body.key, body.name, body.size_bytes, body.sha256});
        return Json{{"upload_id", upload_id}, {"offset", 0}};
    });
}

Json RemoteCoordinator::write(const std::string& token, const std::string& attempt_id, std::int64_t generation,
                              const std::string& upload_id, std::int64_t offset, std::string_view data,
                              const std::string& sha256) {
    const auto size = static_cast<std::int64_t>(data.size());
    if (offset < 0 || size < 1 || size > REMOTE_CHUNK_BYTES) refuse("invalid_chunk", http_status::PAYLOAD_TOO_LARGE);
    const std::string actual = sha256_hex(data);
    // A damaged chunk is refused before a transaction is opened or a byte is stored.
    if (actual != sha256) refuse("hash_mismatch", http_status::UNPROCESSABLE);
    return store_.write_transaction([&](Transaction& tx) {
        const double now = tx.now();
        const Fenced f = fence(tx, token, attempt_id, generation, now);
        const auto upload =
            tx.execute(sql("SELECT * FROM {p}remote_uploads WHERE id = ? AND attempt_id = ?"), {upload_id, attempt_id})
                .first();
        if (!upload) refuse("upload_not_found", http_status::NOT_FOUND);
        const auto earlier = tx.execute(sql("SELECT * FROM {p}remote_chunks WHERE upload_id = ? AND offset_bytes = ?"),
                                        {upload_id, offset})
                                 .first();
        // A chunk that was already stored is accepted again without being appended twice. The
        // answer is the upload's present offset, which may lie beyond the end of this chunk.
        if (earlier) {
            if (earlier->get<std::string>("sha256") != actual || earlier->get<std::int64_t>("size_bytes") != size) {
                refuse("idempotency_conflict");
            }
            return Json{{"offset", upload->get<std::int64_t>("offset_bytes")}};
        }
        // Chunks must follow each other without gaps and stay within the announced size: with 600
        // of 1000 bytes stored, the next starts at 600 and holds at most 400.
        if (offset != upload->get<std::int64_t>("offset_bytes") || offset + size > upload->get<std::int64_t>("size_bytes")) {
            refuse("chunk_offset");
        }
        files_.append(tx, f.job, upload_id, offset, data);
        fence(tx, token, attempt_id, generation, now);
        // The chunk row lets a repeated call be recognised, and the new upload offset says where
        // the next chunk must start, so both belong in this transaction.
        tx.execute(sql("INSERT INTO {p}remote_chunks (upload_id, offset_bytes, size_bytes, sha256) VALUES (?, ?, ?, ?)"),
                   {upload_id, offset, size, actual});
        tx.execute(sql("UPDATE {p}remote_uploads SET offset_bytes = ? WHERE id = ?"), {offset + size, upload_id});
        tx.execute(sql("UPDATE {p}remote_attempts SET progress_at = ? WHERE id = ?"), {now, attempt_id});
        return Json{{"offset", offset + size}};
    });
}

Json RemoteCoordinator::complete(const std::string& token, const std::string& attempt_id, std::int64_t generation) {
    return store_.write_transaction([&](Transaction& tx) {
        const double now = tx.now();
        const Fenced f = fence(tx, token, attempt_id, generation, now, true);
        // A node that lost the first answer gets the stored receipt again, and nothing is
        // published twice.
        if (f.receipt) return Json::parse(f.attempt.get<std::string>("receipt"));
        const auto uploads =
            tx.execute(sql("SELECT * FROM {p}remote_uploads WHERE attempt_id = ? ORDER BY output_key"), {attempt_id});
        // A job needs at least one output to succeed.
        if (uploads.empty()) refuse("incomplete_outputs");
        Json listed = Json::array();
        for (const Row& upload : uploads) {
            // All uploads are checked for their full size before the first one is sealed, so an
            // incomplete set is refused without touching the files.
            if (upload.get<std::int64_t>("offset_bytes") != upload.get<std::int64_t>("size_bytes")) {
                refuse("incomplete_outputs");
            }
            listed.push_back({{"upload_id", upload.get<std::string>("id")},
                              {"key", upload.get<std::string>("output_key")},
                              {"name", upload.get<std::string>("name")},
                              {"size_bytes", upload.get<std::int64_t>("size_bytes")},
                              {"sha256", upload.get<std::string>("sha256")}});
        }
        // Each upload is sealed against the hash announced for it, and publishing waits until all
        // of them are sealed.
        for (const Row& upload : uploads) {
            files_.seal(tx, f.job, upload.get<std::string>("id"), upload.get<std::string>("sha256"));
        }
        const std::string text = canonical(files_.publish(tx, f.job, listed));
        // The last check before success is recorded; it must come before mark_succeeded and the
        // end time, which change the very state it tests.
        fence(tx, token, attempt_id, generation, now, true);
        // Answered in its stored (canonical) form, the same every time.
        const Json result = Json::parse(text);
        const std::string job_id = f.job.get<std::string>("id");
        store_.mark_succeeded(tx, job_id, text, now);
        // fence answers a repeated complete only if the receipt is stored and the job has
        // succeeded, so this row and the job are written together.
        tx.execute(sql("UPDATE {p}remote_attempts SET ended_at = ?, receipt = ? WHERE id = ?"), {now, text, attempt_id});
        return result;
    });
}

void RemoteCoordinator::fail(const std::string& token, const std::string& attempt_id, std::int64_t generation,
                             const std::string& code) {
    // A node may report only codes from this list, so it cannot store text of its own as an error
    // code.
    if (!one_of(NODE_FAILURE_CODES, code)) refuse("invalid_request", http_status::UNPROCESSABLE);
    store_.write_transaction([&](Transaction& tx) {
        const double now = tx.now();
        const Fenced f = fence(tx, token, attempt_id, generation, now);
        // The code decides about a second try, not the node.
        end_attempt(tx, f.attempt, code, one_of(RETRYABLE_ERRORS, code), now);
        return 0;
    });
}

// Closes one attempt and decides what becomes of its job: cancelled, queued again or failed.
// revoke, fail and recovery_step all end attempts through here, with retry telling whether another
// try makes sense.
void RemoteCoordinator::end_attempt(Transaction& tx, const Row& attempt, const std::string& code, bool retry,
                                    double now) {
    const std::string job_id = attempt.get<std::string>("job_id");
    Row job = *store_.find_job(tx, job_id);
    const Row enrolment = *tx.execute(sql("SELECT * FROM {p}remote_jobs WHERE job_id = ?"), {job_id}).first();
    // The attempt being ended is already in the table and counts too. With max_attempts at 3, the
    // job is queued again after the second failure and fails after the third.
    const auto attempts =
        tx.execute(sql("SELECT COUNT(*) FROM {p}remote_attempts WHERE job_id = ?"), {job_id}).scalar<std::int64_t>();
    std::string state;
    // Cancellation is tested first, so a failure that could be retried does not put a cancelled
    // job back in the queue.
    if (job.get<std::string>("state") == "cancel_requested" || code == "cancelled") {
        state = "cancelled";
    } else if (retry && attempts < enrolment.get<std::int64_t>("max_attempts") && job.get<double>("deadline") > now) {
        state = "queued";
    } else {
        state = "failed";
    }
    tx.execute(sql("UPDATE {p}remote_attempts SET ended_at = ?, error_code = ? WHERE id = ?"),
               {now, code, attempt.get<std::string>("id")});
    store_.end_run(tx, job, state, code, now);
    tx.execute(sql("UPDATE {p}remote_jobs SET reason = 'taking_over' WHERE job_id = ?"), {job_id});
    // A retryable failure is held against the node even when the job itself gets no further try.
    // The count drops to 0 and a cooldown starts, so matches() passes the node over until it has
    // recovered.
    if (retry && !attempt["node_id"].is_null()) {
        tx.execute(sql("UPDATE {p}remote_nodes SET healthy_count = 0, cool_until = ? WHERE id = ?"),
                   {now + static_cast<double>(policy_.cooldown_seconds), attempt.get<std::string>("node_id")});
    }
}

// Ends attempts that can no longer finish and fails jobs that waited too long. It uses the
// caller's now and transaction, so a claim that follows sees the jobs it has put back in the
// queue.
void RemoteCoordinator::recovery_step(Transaction& tx, double now) {
    for (const Row& attempt : tx.execute(sql("SELECT * FROM {p}remote_attempts WHERE ended_at IS NULL ORDER BY started_at"))) {
        const Row job = *store_.find_job(tx, attempt.get<std::string>("job_id"));
        const std::string state = job.get<std::string>("state");
        // The job was finished or claimed again by other means. Just the attempt is closed,
        // because end_attempt would also end the run that has replaced it.
        if ((state != "running" && state != "cancel_requested") ||
            job.get<std::int64_t>("generation") != attempt.get<std::int64_t>("generation")) {
            tx.execute(sql("UPDATE {p}remote_attempts SET ended_at = ?, error_code = 'externally_fenced' WHERE id = ?"),
                       {now, attempt.get<std::string>("id")});
            continue;
        }
        std::string code;
        // The order decides the code when several apply. The deadline comes before the lease
        // because a lease is cut to the deadline, so at that moment both have run out and the
        // deadline is the real cause.
        if (state == "cancel_requested") {
            code = "cancelled";
        } else if (job.get<double>("deadline") <= now) {
            code = "deadline_exceeded";
        } else if (job.get<double>("lease_until") <= now) {
            code = "lease_expired";
        } else if (!attempt["node_id"].is_null() && attempt.get<std::string>("phase") != "compute" &&
                   now - attempt.get<double>("progress_at") >= static_cast<double>(policy_.transfer_seconds)) {
            code = "transfer_stalled";
        }
        // Codes listed as network errors allow another try; the others end the job.
        if (!code.empty()) end_attempt(tx, attempt, code, one_of(NETWORK_ERRORS, code), now);
    }
    // A job that was never claimed is measured by its time in the queue, since its deadline starts
    // afresh at the first claim. One that was queued again has generation 1 or more and keeps its
    // fixed deadline.
    const auto expired = tx.execute(sql("SELECT j.* FROM {jobs} j JOIN {p}remote_jobs r ON r.job_id = j.id "
                                        "WHERE j.state = 'queued' AND ((j.generation = 0 AND j.created_at <= ?) "
                                        "OR (j.generation > 0 AND j.deadline <= ?))"),
                                    {now - REMOTE_QUEUE_SECONDS, now});
    for (Row job : expired) {
        store_.fail_queued(tx, job, "deadline_exceeded", now);
    }
}

}  // namespace zav_worker
