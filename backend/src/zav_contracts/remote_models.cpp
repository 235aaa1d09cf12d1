/*
 * Turns JSON bodies of the remote-node protocol into plain structs, or checks them in place. Each
 * parser first refuses undeclared fields, then fetches required ones and converts them through
 * small typed helpers, so the first bad field ends the parse with a ValidationError naming its
 * location. The claim and lease checks use the same helpers but hand back the document they were
 * given. No state is kept between calls.
 */
#include "zav_contracts/remote_models.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "zav_contracts/acoustic_models.h"

namespace zav_api {

namespace {

// Being noreturn, it lets callers treat the code after a failed test as reached only with a good
// value.
[[noreturn]] void invalid(const std::string& location, const std::string& reason) {
    throw ValidationError(location, reason);
}

// Also proves that the body is an object, so it runs before the fields are fetched. `where` is the
// path of a nested object: an unknown key "x" under "snapshot" is reported at "snapshot.x".
void only_fields(const Json& body, std::initializer_list<std::string_view> fields, const std::string& where = {}) {
    if (!body.is_object()) invalid(where, "Input should be an object");
    for (const auto& [key, value] : body.items()) {
        if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
            invalid(where.empty() ? key : where + "." + key, "Extra inputs are not permitted");
        }
    }
}

// The result refers into `body` and must not outlive it. A field that is present but null passes
// here and is left to the type check that follows.
const Json& required(const Json& body, const std::string& key, const std::string& where = {}) {
    const std::string location = where.empty() ? key : where + "." + key;
    if (!body.contains(key)) invalid(location, "Field required");
    return body.at(key);
}

std::string text(const Json& value, const std::string& location) {
    if (!value.is_string()) invalid(location, "Input should be a valid string");
    return value.get<std::string>();
}

bool lower_hex64(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hash64(const Json& value, const std::string& location) {
    std::string s = text(value, location);
    if (!lower_hex64(s)) invalid(location, "String should match pattern '^[0-9a-f]{64}$'");
    return s;
}

template <std::size_t N>
std::string one_of(const Json& value, const std::string& location, const std::array<std::string_view, N>& allowed) {
    std::string s = text(value, location);
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) invalid(location, "Input should be one of the allowed values");
    return s;
}

// Unlike remote_whole, this takes no numbers written as text. A JSON truth value is not a number
// either and is refused.
double finite_number(const Json& value, const std::string& location) {
    if (!value.is_number()) invalid(location, "Input should be a valid number");
    const double d = value.get<double>();
    if (!std::isfinite(d)) invalid(location, "Input should be a finite number");
    return d;
}

void positive_number(const Json& lease, const char* key) {
    if (finite_number(required(lease, key), key) <= 0) invalid(key, "Input should be greater than 0");
}

}  // namespace

// Reduces the accepted spellings to 32 hex digits and then writes the hyphens afresh. The prefix
// is removed before the braces, so "urn:uuid:{...}" is accepted as well.
std::string remote_uuid(const Json& value, const std::string& location) {
    std::string s = text(value, location);
    std::string lower;
    for (const char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower.starts_with("urn:uuid:")) lower = lower.substr(9);
    if (lower.size() >= 2 && lower.front() == '{' && lower.back() == '}') lower = lower.substr(1, lower.size() - 2);
    std::string hex;
    for (const char c : lower) {
        if (c != '-') hex.push_back(c);
    }
    // Hyphens are allowed in all four usual places or not at all. Together with the count of 32
    // digits, a length of 36 leaves room for exactly four hyphens, and the positions pin each one;
    // without this test, hyphens anywhere would be dropped silently.
    const bool hyphens_ok = lower.size() == 32 || (lower.size() == 36 && lower[8] == '-' && lower[13] == '-' &&
                                                   lower[18] == '-' && lower[23] == '-');
    if (hex.size() != 32 || !hyphens_ok ||
        !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        invalid(location, "Input should be a valid UUID");
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Brings the three accepted spellings (integer, float, text) to one number and then applies the
// bounds to it. `high` must not be negative, because the unsigned comparison below casts it.
std::int64_t remote_whole(const Json& value, const std::string& location, std::int64_t low, std::int64_t high) {
    std::int64_t n = 0;
    if (value.is_number_integer()) {
        // Checked before the signed conversion: an unsigned value above the signed 64-bit maximum
        // would otherwise turn negative and be reported as too small.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) {
            invalid(location, "Input should be less than or equal to " + std::to_string(high));
        }
        n = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // 3.0 becomes 3, while 3.5 differs from its floor and is refused. The 9.0e15 cap stays
        // just below 2^53 (about 9.007e15), beyond which a double can no longer hold every whole
        // number.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) {
            invalid(location, "Input should be a valid integer");
        }
        n = static_cast<std::int64_t>(d);
    } else if (value.is_string()) {
        const std::string s = value.get<std::string>();
        // One leading sign is skipped, so "+3" reads as 3. Empty text and a lone sign both have a
        // size equal to `start` and are refused.
        std::size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        if (s.size() == start || s.size() > 19 ||
            !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(start), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            invalid(location, "Input should be a valid integer");
        }
        n = std::stoll(s);
    } else {
        invalid(location, "Input should be a valid integer");
    }
    if (n < low) invalid(location, "Input should be greater than or equal to " + std::to_string(low));
    if (n > high) invalid(location, "Input should be less than or equal to " + std::to_string(high));
    return n;
}

RemotePoll parse_poll(const Json& body) {
    only_fields(body, {"request_id", "runtime_hash"});
    // Braced initialisers are evaluated left to right, so a bad request_id is reported before a
    // bad runtime_hash.
    return {remote_uuid(required(body, "request_id"), "request_id"), hash64(required(body, "runtime_hash"), "runtime_hash")};
}

RemoteHealth parse_health(const Json& body) {
    only_fields(body, {"runtime_hash"});
    return {hash64(required(body, "runtime_hash"), "runtime_hash")};
}

namespace {
// Upper bound for numbers that have no limit of their own beyond the 64-bit type, such as a
// generation.
constexpr std::int64_t MAX_WHOLE = std::numeric_limits<std::int64_t>::max();
}

RemoteAttemptRequest parse_attempt_request(const Json& body) {
    only_fields(body, {"generation"});
    return {remote_whole(required(body, "generation"), "generation", 1, MAX_WHOLE)};
}

RemoteHeartbeat parse_heartbeat(const Json& body) {
    only_fields(body, {"generation", "phase", "node_bytes"});
    RemoteHeartbeat beat;
    beat.generation = remote_whole(required(body, "generation"), "generation", 1, MAX_WHOLE);
    beat.phase = one_of(required(body, "phase"), "phase", REMOTE_PHASES);
    // The only optional field: when absent it keeps the struct's 0, but an explicit null is
    // refused by remote_whole.
    if (body.contains("node_bytes")) beat.node_bytes = remote_whole(body["node_bytes"], "node_bytes", 0, MAX_REMOTE_NODE_BYTES);
    return beat;
}

// The size starts at 1, so an empty output file is refused.
RemoteOutputBody parse_output(const Json& body) {
    only_fields(body, {"generation", "key", "name", "size_bytes", "sha256"});
    RemoteOutputBody out;
    out.generation = remote_whole(required(body, "generation"), "generation", 1, MAX_WHOLE);
    out.key = text(required(body, "key"), "key");
    if (out.key.empty() || out.key.size() > MAX_OUTPUT_KEY_LENGTH ||
        !std::all_of(out.key.begin(), out.key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; })) {
        invalid("key", "String should match pattern '^[A-Za-z0-9_-]{1,64}$'");
    }
    out.name = text(required(body, "name"), "name");
    // Length in code points: count the bytes that start one.
    const auto points = std::count_if(out.name.begin(), out.name.end(), [](char c) { return (c & 0xC0) != 0x80; });
    // Path separators and control characters are refused. The unsigned cast matters: where char is
    // signed, the bytes of non-ASCII letters are negative and would count as control characters.
    if (points < 1 || points > static_cast<std::ptrdiff_t>(MAX_OUTPUT_NAME_LENGTH) ||
        std::any_of(out.name.begin(), out.name.end(),
                    [](char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
        invalid("name", "Invalid output name");
    }
    out.size_bytes = remote_whole(required(body, "size_bytes"), "size_bytes", 1, MAX_REMOTE_FILE_BYTES);
    out.sha256 = hash64(required(body, "sha256"), "sha256");
    return out;
}

RemoteFailure parse_failure(const Json& body) {
    only_fields(body, {"generation", "code"});
    return {remote_whole(required(body, "generation"), "generation", 1, MAX_WHOLE),
            one_of(required(body, "code"), "code", REMOTE_FAILURE_CODES)};
}

// Does not refuse extra fields, because a whole claim is passed through it too. The three absolute
// times need only be finite; it is the remaining seconds that must be above zero, so an already
// expired lease fails.
const Json& validate_lease(const Json& lease) {
    for (const char* key : {"server_time", "lease_until", "deadline"}) finite_number(required(lease, key), key);
    positive_number(lease, "lease_remaining_seconds");
    positive_number(lease, "deadline_remaining_seconds");
    return lease;
}

// Converted values are thrown away, so the checks do not normalise the claim: a generation written
// as "3" is still text for the caller, and an upper-case UUID stays upper case.
const Json& validate_claim(const Json& claim) {
    only_fields(claim, {"server_time", "lease_until", "deadline", "lease_remaining_seconds", "deadline_remaining_seconds",
                        "protocol", "attempt_id", "job_id", "generation", "location", "operation", "runtime_hash",
                        "parameter_hash", "font_hash", "input_hash", "snapshot", "inputs", "memory_bytes",
                        "max_output_bytes"});
    validate_lease(claim);
    // Compares the JSON value itself, so a protocol that is not a string is unequal and refused as
    // well.
    if (required(claim, "protocol") != "remote/1") invalid("protocol", "Input should be 'remote/1'");
    remote_uuid(required(claim, "attempt_id"), "attempt_id");
    remote_uuid(required(claim, "job_id"), "job_id");
    remote_whole(required(claim, "generation"), "generation", 1, MAX_WHOLE);
    text(required(claim, "location"), "location");
    const std::string operation = one_of(required(claim, "operation"), "operation", REMOTE_CLAIM_OPERATIONS);
    for (const char* key : {"runtime_hash", "parameter_hash", "input_hash"}) hash64(required(claim, key), key);
    // The field must be present, but null is a valid value for it.
    if (!required(claim, "font_hash").is_null()) hash64(claim["font_hash"], "font_hash");
    // The snapshot and its execution configuration.
    const Json& snapshot = required(claim, "snapshot");
    only_fields(snapshot, {"operation", "core_version", "adapter_version", "config", "input_refs"}, "snapshot");
    // The operation appears in both the claim and its snapshot, and the two must agree, since the
    // claim's value selects the analysis check below.
    if (one_of(required(snapshot, "operation", "snapshot"), "snapshot.operation", REMOTE_CLAIM_OPERATIONS) != operation) {
        invalid("snapshot.operation", "Snapshot operation does not match the claim");
    }
    for (const char* key : {"core_version", "adapter_version"}) {
        const std::string value = text(required(snapshot, key, "snapshot"), std::string("snapshot.") + key);
        if (value.empty() || value.size() > MAX_VERSION_TEXT) invalid(std::string("snapshot.") + key, "Invalid version text");
    }
    const Json& config = required(snapshot, "config", "snapshot");
    only_fields(config, {"inputs", "analysis", "max_output_bytes"}, "snapshot.config");
    const Json& ids = required(config, "inputs", "snapshot.config");
    if (!ids.is_array() || ids.empty() || ids.size() > MAX_CLAIM_INPUTS) invalid("snapshot.config.inputs", "1 to 16 inputs");
    for (const Json& id : ids) remote_uuid(id, "snapshot.config.inputs");
    const Json& analysis = required(config, "analysis", "snapshot.config");
    if (!analysis.is_object()) invalid("snapshot.config.analysis", "Input should be an object");
    // Only this operation has its analysis checked against a model; for the others any object
    // passes. The model's own error is replaced by one at the analysis field, so the inner
    // location is lost.
    if (operation == "acoustic_analysis") {
        try {
            AcousticConfigSnapshot().validate(analysis);
        } catch (const ValidationError&) {
            invalid("snapshot.config.analysis", "analysis model does not match operation");
        }
    }
    remote_whole(required(config, "max_output_bytes", "snapshot.config"), "snapshot.config.max_output_bytes", 1,
                 MAX_REMOTE_FILE_BYTES);
    const Json& refs = required(snapshot, "input_refs", "snapshot");
    if (!refs.is_object()) invalid("snapshot.input_refs", "Input should be an object");
    for (const auto& [role, ref] : refs.items()) {
        // Role names are not restricted, and a null reference is allowed. An error from the
        // reference model is passed on with the location that model gives it.
        if (!ref.is_null()) AcousticAssetRef().validate(ref);
    }
    // Inputs and budgets.
    const Json& inputs = required(claim, "inputs");
    if (!inputs.is_array() || inputs.empty() || inputs.size() > MAX_CLAIM_INPUTS) invalid("inputs", "1 to 16 inputs");
    for (const Json& input : inputs) {
        // Locations inside the list carry no index: a bad digest in the third input is reported as
        // "inputs.sha256".
        only_fields(input, {"id", "sha256", "size_bytes", "expires_at", "expires_remaining_seconds"}, "inputs");
        remote_uuid(required(input, "id", "inputs"), "inputs.id");
        hash64(required(input, "sha256", "inputs"), "inputs.sha256");
        remote_whole(required(input, "size_bytes", "inputs"), "inputs.size_bytes", 1, MAX_REMOTE_FILE_BYTES);
        finite_number(required(input, "expires_at", "inputs"), "inputs.expires_at");
        if (finite_number(required(input, "expires_remaining_seconds", "inputs"), "inputs.expires_remaining_seconds") <= 0) {
            invalid("inputs.expires_remaining_seconds", "Input should be greater than 0");
        }
    }
    remote_whole(required(claim, "memory_bytes"), "memory_bytes", 1, MAX_WHOLE);
    remote_whole(required(claim, "max_output_bytes"), "max_output_bytes", 1, MAX_REMOTE_FILE_BYTES);
    return claim;
}

}  // namespace zav_api
