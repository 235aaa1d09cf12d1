#pragma once
// The coordinator of the remote-node protocol "remote/1": which compute nodes
// exist and may work, which enrolled jobs a node (or the server itself) takes
// as an attempt, how long an attempt's lease lasts, which input bytes a node
// has read and which output bytes it has written, and how an attempt ends.
//
// Every call is one write transaction of the job store, on its jobs and
// events tables and under its scheduling lock; the coordinator adds the
// tables remote_nodes, remote_jobs, remote_attempts, remote_reads,
// remote_uploads and remote_chunks (in the schema zav_jobs on PostgreSQL).
// File bytes pass through a RemoteFiles port inside the same transaction.
//
// Dormant: nothing in the program constructs it yet, and no RemoteFiles over
// the private file store exists. Before it is enabled, the store's own claim
// must skip enrolled jobs and its recovery must leave expired remote attempts
// to the coordinator.
//
//   RemoteCoordinator remote(store, files);
//   remote.create_tables();
//   auto [node, token] = remote.register_node(scopes, {"egg_analysis"}, runtime_hash, 2, 4'000'000'000);
//   remote.enroll_job(job_id, runtime_hash, 1'000'000'000, 100'000'000);
//   ...node: health, claim, heartbeat, read, output, write, complete or fail.
//
// Refusals of node calls are JobError with the protocol's public codes.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zav_worker/store.h"

namespace zav_worker {

inline constexpr std::array<std::string_view, 3> REMOTE_OPERATIONS{"egg_analysis", "lpc_analysis",
                                                                   "acoustic_analysis"};
inline constexpr std::array<std::string_view, 3> NETWORK_ERRORS{"lease_expired", "network_error", "transfer_stalled"};
inline constexpr std::array<std::string_view, 4> RETRYABLE_ERRORS{"lease_expired", "network_error",
                                                                  "transfer_stalled", "node_shutdown"};
// The codes a node may report through fail().
inline constexpr std::array<std::string_view, 9> NODE_FAILURE_CODES{
    "network_error", "transfer_stalled", "node_shutdown", "invalid_input",      "algorithm_error",
    "missing_model", "authentication_failed", "cancelled", "resource_limit"};
inline constexpr std::string_view REMOTE_PROTOCOL = "remote/1";
inline constexpr std::int64_t REMOTE_CHUNK_BYTES = 1'048'576;
inline constexpr double NODE_TOKEN_SECONDS = 900;
inline constexpr std::size_t MAX_ATTEMPT_UPLOADS = 16;
inline constexpr std::int64_t MAX_REMOTE_OUTPUT_BYTES = 1'000'000'000;
inline constexpr std::int64_t MAX_NODE_BYTES = 1'000'000'000'000;
inline constexpr std::int64_t MAX_NODE_SLOTS = 16;
inline constexpr std::int64_t MAX_REMOTE_ATTEMPTS = 10;
inline constexpr std::int64_t DEFAULT_REMOTE_ATTEMPTS = 3;
inline constexpr std::size_t NODE_TOKEN_BYTES = 32;
inline constexpr std::size_t MIN_NODE_TOKEN_LENGTH = 32;
inline constexpr std::size_t MAX_NODE_TOKEN_LENGTH = 128;
// Enrolled jobs never claimed are failed this long after their creation.
inline constexpr double REMOTE_QUEUE_SECONDS = 86400;

inline constexpr std::string_view INVALID_ADMINISTRATIVE_ADMISSION = "invalid administrative admission";
inline constexpr std::string_view INVALID_REMOTE_BUDGET = "invalid remote job budget";

struct RemotePolicy {
    std::int64_t heartbeat_seconds = 10;
    std::int64_t lease_seconds = 60;
    std::int64_t recovery_checks = 3;
    std::int64_t cooldown_seconds = 30;
    std::int64_t node_wait_seconds = 30;
    std::int64_t transfer_seconds = 30;
    std::int64_t total_active = 32;
    std::int64_t account_running = 1;
    std::int64_t server_memory_bytes = 1'073'741'824;
    // std::invalid_argument "positive integer policy required" or "lease must
    // cover at least two heartbeats".
    void validate() const;
};

// One input of a job as the file port validated it.
struct RemoteInput {
    std::string id;
    std::string sha256;
    std::int64_t size_bytes = 0;
    double expires_at = 0;
};

// The file port: every call receives the open transaction and the job row and
// persists what it changes with that transaction.
class RemoteFiles {
public:
    virtual ~RemoteFiles() = default;
    // Owner, project, storage policy, each input's hash and lifetime; a
    // JobError when they no longer hold.
    virtual std::vector<RemoteInput> validate_inputs(db::Transaction& tx, const db::Row& job) = 0;
    virtual std::string read(db::Transaction& tx, const db::Row& job, const std::string& asset_id,
                             std::int64_t offset, std::int64_t size) = 0;
    virtual void reserve(db::Transaction& tx, const db::Row& job, const std::string& upload_id,
                         const std::string& name, std::int64_t size) = 0;
    virtual void append(db::Transaction& tx, const db::Row& job, const std::string& upload_id, std::int64_t offset,
                        std::string_view data) = 0;
    virtual void seal(db::Transaction& tx, const db::Row& job, const std::string& upload_id,
                      const std::string& sha256) = 0;
    // All uploads (key, name, size, hash, upload id) at once; the result manifest.
    virtual Json publish(db::Transaction& tx, const db::Row& job, const Json& uploads) = 0;
};

// (operation, enrolment's runtime hash) → the runtime hash with which the
// server can run it itself, or nothing.
using ServerCapability = std::function<std::optional<std::string>(std::string_view, std::string_view)>;

struct RemoteOutput {
    std::int64_t generation = 0;
    std::string key;
    std::string name;
    std::int64_t size_bytes = 0;
    std::string sha256;
};

class RemoteCoordinator {
public:
    // std::invalid_argument for an invalid policy.
    RemoteCoordinator(JobStore& store, RemoteFiles& files, RemotePolicy policy = {}, ServerCapability server = {});

    // Creates the remote tables that are missing (idempotent).
    void create_tables();

    // ---- Administrative (server side)
    // (node id, token); the token itself is never stored.
    std::pair<std::string, std::string> register_node(const Json& scopes, const Json& operations,
                                                      const std::string& runtime_hash, std::int64_t slots,
                                                      std::int64_t memory_bytes);
    std::string issue(const std::string& node_id);
    void revoke(const std::string& node_id);
    void enroll_job(const std::string& job_id, const std::string& runtime_hash, std::int64_t memory_bytes,
                    std::int64_t max_output_bytes, std::int64_t max_attempts = DEFAULT_REMOTE_ATTEMPTS);
    void recover();
    std::optional<Json> claim_server();

    // ---- Node calls
    Json health(const std::string& token, const std::string& runtime_hash);
    std::optional<Json> claim(const std::string& token, const std::string& request_id, const std::string& runtime_hash);
    Json heartbeat(const std::string& token, const std::string& attempt_id, std::int64_t generation,
                   const std::string& phase, std::int64_t node_bytes = 0);
    void check(const std::string& token, const std::string& attempt_id, std::int64_t generation);
    std::string read(const std::string& token, const std::string& attempt_id, std::int64_t generation,
                     const std::string& asset_id, std::int64_t offset, std::int64_t size);
    Json output(const std::string& token, const std::string& attempt_id, const RemoteOutput& body);
    Json write(const std::string& token, const std::string& attempt_id, std::int64_t generation,
               const std::string& upload_id, std::int64_t offset, std::string_view data, const std::string& sha256);
    Json complete(const std::string& token, const std::string& attempt_id, std::int64_t generation);
    void fail(const std::string& token, const std::string& attempt_id, std::int64_t generation,
              const std::string& code);

    const RemotePolicy& policy() const { return policy_; }

private:
    struct Fenced;
    db::Row auth(db::Transaction& tx, const std::string& token, double now);
    void scope(const db::Row& node, const db::Row& job) const;
    bool healthy(const db::Row& node, double now) const;
    bool matches(db::Transaction& tx, const db::Row& node, const db::Row& job, const db::Row& enrolment,
                 double now) const;
    Fenced fence(db::Transaction& tx, const std::string& token, const std::string& attempt_id,
                 std::int64_t generation, double now, bool completing = false);
    std::optional<Json> claim_step(db::Transaction& tx, const std::optional<db::Row>& node, const std::string& request_id,
                                   double now);
    Json manifest(db::Transaction& tx, const db::Row& attempt, double now);
    void end_attempt(db::Transaction& tx, const db::Row& attempt, const std::string& code, bool retry, double now);
    void recovery_step(db::Transaction& tx, double now);
    std::string sql(std::string_view statement) const;

    JobStore& store_;
    RemoteFiles& files_;
    RemotePolicy policy_;
    ServerCapability server_;
};

// SHA-256 hex of the canonical JSON of a value.
std::string remote_digest(const Json& value);

}  // namespace zav_worker
