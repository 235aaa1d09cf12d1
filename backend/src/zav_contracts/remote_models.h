#pragma once
// Request and answer models of the remote-node protocol "remote/1".
//
// Unlike WireModel documents, remote models convert compatible values to the
// declared type: a UUID in any accepted text form (upper case, without
// hyphens, in braces, "urn:uuid:") becomes lower-case hyphenated text, and a
// whole number may be written as text ("3") or with a zero fraction (3.0).
// Undeclared fields, truth values in number fields and non-finite numbers are
// refused. Nested models of other modules keep their own strict rules.
//
//   RemoteHeartbeat beat = parse_heartbeat(Json::parse(body));   // ValidationError
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::array<std::string_view, 13> REMOTE_MODELS{
    "Poll",   "Health",        "AttemptRequest", "Heartbeat",      "Output",           "Failure",      "Claim",
    "LeaseResponse", "HealthResponse", "UploadResponse", "OffsetResponse", "CompleteResponse", "FailResponse"};
inline constexpr std::array<std::string_view, 3> REMOTE_PHASES{"download", "compute", "upload"};
inline constexpr std::array<std::string_view, 9> REMOTE_FAILURE_CODES{
    "network_error", "transfer_stalled", "node_shutdown", "invalid_input",      "algorithm_error",
    "missing_model", "authentication_failed", "cancelled", "resource_limit"};
inline constexpr std::array<std::string_view, 3> REMOTE_CLAIM_OPERATIONS{"lpc_analysis", "egg_analysis",
                                                                         "acoustic_analysis"};
inline constexpr std::int64_t MAX_REMOTE_NODE_BYTES = 1'000'000'000'000;
inline constexpr std::int64_t MAX_REMOTE_FILE_BYTES = 1'000'000'000;
inline constexpr std::size_t MAX_OUTPUT_KEY_LENGTH = 64;
inline constexpr std::size_t MAX_OUTPUT_NAME_LENGTH = 128;
inline constexpr std::size_t MAX_CLAIM_INPUTS = 16;
inline constexpr std::size_t MAX_VERSION_TEXT = 64;

struct RemotePoll {
    std::string request_id;
    std::string runtime_hash;
};
struct RemoteHealth {
    std::string runtime_hash;
};
struct RemoteAttemptRequest {
    std::int64_t generation = 0;
};
struct RemoteHeartbeat {
    std::int64_t generation = 0;
    std::string phase;
    std::int64_t node_bytes = 0;
};
struct RemoteOutputBody {
    std::int64_t generation = 0;
    std::string key;
    std::string name;
    std::int64_t size_bytes = 0;
    std::string sha256;
};
struct RemoteFailure {
    std::int64_t generation = 0;
    std::string code;
};

RemotePoll parse_poll(const Json& body);
RemoteHealth parse_health(const Json& body);
RemoteAttemptRequest parse_attempt_request(const Json& body);
RemoteHeartbeat parse_heartbeat(const Json& body);
RemoteOutputBody parse_output(const Json& body);
RemoteFailure parse_failure(const Json& body);

// A UUID in any accepted form as lower-case hyphenated text; ValidationError
// at `location` otherwise.
std::string remote_uuid(const Json& value, const std::string& location);
// A whole number (also written as text or with a zero fraction) within bounds.
std::int64_t remote_whole(const Json& value, const std::string& location, std::int64_t low, std::int64_t high);

// The claim a node receives, checked field by field; answers it unchanged.
const Json& validate_claim(const Json& claim);
// The lease fields of a claim or a heartbeat answer.
const Json& validate_lease(const Json& lease);

}  // namespace zav_api
