#include "zav_worker/batch_policy.h"

#include <stdexcept>

#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace zav_worker {

namespace {

[[noreturn]] void refuse(std::string_view text) { throw std::invalid_argument(std::string(text)); }

// A whole JSON number (a truth value or a float is none) that is not negative.
std::optional<std::int64_t> count_of(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
    return std::nullopt;
}

bool active(const Json& item) { return ACTIVE_ITEM_STATES.contains(item["state"].get<std::string>()); }

}  // namespace

FrozenBatch freeze_request(const Json& request) {
    // Validating the written form again gives the normal form the digest is
    // taken over: every field present, numbers as the model types them.
    const zav_api::WireModel& model = zav_api::BatchRequest();
    Json normal = model.validate(Json::parse(write_json(model.validate(request), COMPACT_JSON)));
    normal.erase("idempotency_key");
    std::string text = canonical_json(normal);
    if (text.size() > FROZEN_BATCH_MAX_BYTES) refuse(BATCH_SNAPSHOT_BUDGET_EXCEEDED);
    std::string digest = sha256_hex(text);
    return FrozenBatch(std::move(text), std::move(digest));
}

Json summarize(std::string_view batch_id, const Json& items, bool cancel_requested) {
    Json counts = Json::object();
    for (std::string_view state : SUMMARY_STATES) counts[std::string(state)] = 0;
    Json checked = Json::array();
    bool any_active = false;
    bool any_not_started = false;
    bool all_succeeded = true;
    for (const Json& raw : items) {
        Json item = zav_api::AcousticBatchItem().validate(raw);
        const std::string state = item["state"].get<std::string>();
        counts[state] = counts[state].get<std::int64_t>() + 1;
        any_active = any_active || active(item);
        any_not_started = any_not_started || state == NOT_STARTED;
        all_succeeded = all_succeeded && state == "succeeded";
        checked.push_back(std::move(item));
    }
    const bool closed = !any_active && (cancel_requested || !any_not_started);
    Json summary = Json::object();
    summary["kind"] = "acoustic_batch";
    summary["schema_version"] = zav_api::SCHEMA_VERSION;
    summary["batch_id"] = batch_id;
    summary["total"] = checked.size();
    summary["closed"] = closed;
    summary["complete"] = closed && all_succeeded;
    summary["counts"] = std::move(counts);
    summary["items"] = std::move(checked);
    return zav_api::AcousticBatchSummary().validate(summary);
}

void check_capacity(const Json& existing, const Json& pending, const Json& incoming) {
    const auto e = count_of(existing);
    const auto p = count_of(pending);
    const auto i = count_of(incoming);
    if (!e || !p || !i) refuse(INVALID_CAPACITY_COUNTS);
    // Each term is compared before the sum, so the sum cannot overflow.
    if (*i < 1 || *i > zav_api::BATCH_MAX_INPUTS || *e > ACTIVE_JOB_LIMIT || *p > ACTIVE_JOB_LIMIT ||
        *e + *p + *i > ACTIVE_JOB_LIMIT) {
        refuse(JOB_LIMIT_REACHED);
    }
}

std::string item_job_key(std::string_view batch_id, std::int64_t index, std::int64_t attempt) {
    return "m01-" + std::string(batch_id) + "-" + std::to_string(index) + "-" + std::to_string(attempt);
}

Json child_snapshot(const FrozenBatch& frozen, const Json& index, std::string_view batch_id, const Json& attempt) {
    // Both must be whole numbers; a wrong type of either is a bad attempt.
    const auto a = count_of(attempt);
    if (!index.is_number_integer() || !a || *a > MAX_ITEM_ATTEMPT) refuse(INVALID_ITEM_ATTEMPT);
    const Json request = read_ordered_json(frozen.serialized());
    const Json& inputs = request.at("inputs");
    const auto i = count_of(index);
    if (!i || static_cast<std::uint64_t>(*i) >= inputs.size()) refuse(INVALID_ITEM_INDEX);
    Json child = Json::object();
    child["operation"] = request.at("operation");
    child["project_id"] = request.at("project_id");
    child["inputs"] = inputs.at(static_cast<std::size_t>(*i));
    child["config"] = request.at("config");
    child["layer"] = request.at("layer");
    child["batch_sha256"] = frozen.sha256();
    child["idempotency_key"] = item_job_key(batch_id, *i, *a);
    return child;
}

std::optional<std::size_t> next_item(const Json& summary, bool cancel_requested) {
    if (cancel_requested || summary.at("closed").get<bool>()) return std::nullopt;
    const Json& items = summary.at("items");
    for (const Json& item : items) {
        if (active(item)) return std::nullopt;
    }
    for (std::size_t n = 0; n < items.size(); ++n) {
        if (items[n]["state"] == NOT_STARTED) return n;
    }
    return std::nullopt;
}

}  // namespace zav_worker
