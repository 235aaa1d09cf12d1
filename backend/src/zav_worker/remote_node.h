#pragma once
// A compute node's side of the remote-node protocol "remote/1": one claimed
// EGG or LPC analysis from its download to its completion, computed by the
// same fixed science child, under the same bounds and with the same bundle
// checks as on the server's own worker.
//
//   CoordinatorLink link(coordinator, token);         // the node's calls
//   auto claim = coordinator.claim(token, request_id, runtime_hash);
//   NodeOutcome done = run_claim(link, *claim, work_folder);
//
// Steps, each fenced by (attempt, generation) on the coordinator's side:
//   1. download: every input in chunks of REMOTE_CHUNK_BYTES, checked against
//      the claim's size and SHA-256 (a mismatch is a network_error, which the
//      coordinator retries);
//   2. compute: the request file in the work folder, the child through
//      collect_scientific, the bundle unpacked and checked against the
//      inputs and the expected file set; a heartbeat thread keeps the lease
//      meanwhile and stops the child when the attempt is no longer ours;
//   3. upload: each result file declared, written in chunks and sealed by
//      its digest; then complete.
// Any failure is reported with fail() and one of the protocol's node codes.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zav_worker/remote_coordinator.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {

// The node calls of the protocol with the node's credentials bound.
class NodeLink {
public:
    virtual ~NodeLink() = default;
    virtual std::string read(const std::string& attempt_id, std::int64_t generation, const std::string& asset_id,
                             std::int64_t offset, std::int64_t size) = 0;
    virtual Json heartbeat(const std::string& attempt_id, std::int64_t generation, const std::string& phase,
                           std::int64_t node_bytes) = 0;
    virtual Json output(const std::string& attempt_id, const RemoteOutput& body) = 0;
    virtual Json write(const std::string& attempt_id, std::int64_t generation, const std::string& upload_id,
                       std::int64_t offset, std::string_view data, const std::string& sha256) = 0;
    virtual Json complete(const std::string& attempt_id, std::int64_t generation) = 0;
    virtual void fail(const std::string& attempt_id, std::int64_t generation, const std::string& code) = 0;
};

// The calls made on a coordinator in this process.
class CoordinatorLink : public NodeLink {
public:
    CoordinatorLink(RemoteCoordinator& coordinator, std::string token)
        : coordinator_(coordinator), token_(std::move(token)) {}
    std::string read(const std::string& attempt_id, std::int64_t generation, const std::string& asset_id,
                     std::int64_t offset, std::int64_t size) override;
    Json heartbeat(const std::string& attempt_id, std::int64_t generation, const std::string& phase,
                   std::int64_t node_bytes) override;
    Json output(const std::string& attempt_id, const RemoteOutput& body) override;
    Json write(const std::string& attempt_id, std::int64_t generation, const std::string& upload_id,
               std::int64_t offset, std::string_view data, const std::string& sha256) override;
    Json complete(const std::string& attempt_id, std::int64_t generation) override;
    void fail(const std::string& attempt_id, std::int64_t generation, const std::string& code) override;

private:
    RemoteCoordinator& coordinator_;
    std::string token_;
};

struct NodeOutcome {
    bool completed = false;
    std::string code;       // the node code reported through fail(), when not completed
    std::string detail;     // what went wrong, for the node's log
    Json result_manifest;   // the coordinator's answer to complete()
};

struct NodeOptions {
    const StopEvent* stop = nullptr;            // set: the node is shutting down (node_shutdown)
    std::function<void(pid_t)> on_started{};    // the child's process id once it runs
    // Heartbeat period; by default a third of the lease the claim grants,
    // at least HEARTBEAT_FLOOR_SECONDS.
    double heartbeat_seconds = 0;
};

inline constexpr double HEARTBEAT_FLOOR_SECONDS = 0.5;
// The request file's name in the work folder.
inline constexpr std::string_view NODE_REQUEST_NAME = "remote-request.bin";

// Runs one claim (the answer of claim()) to its end through `link`; the
// work folder must exist and belong to this node.
NodeOutcome run_claim(NodeLink& link, const Json& claim, const std::filesystem::path& work_folder,
                      const NodeOptions& options = {});

// The node code under which a failure of a run is reported: the input's
// own faults (a child's coded refusal of the recording, TextGrid or
// settings) are invalid_input; the child's or the bundle's limits
// resource_limit; a stop of the node node_shutdown; a transfer whose bytes
// do not match network_error; anything else algorithm_error.
std::string node_failure_code(const std::exception_ptr& failure);

}  // namespace zav_worker
