#include "zav_worker/m11_task.h"

#include <algorithm>
#include <set>

#include "zav_contracts/json_text.h"
#include "zav_contracts/m11_models.h"
#include "zav_contracts/protocol_version.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/case_fold.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/delivery.h"
#include "zav_worker/mfa/runtime.h"
#include "zav_worker/module_admission.h"

namespace zav_worker::m11_task {
namespace {

using namespace http_status;
namespace mfa = zav_worker::mfa;

constexpr std::string_view QUEUED = "queued";
const Json SOURCE_IDS = Json::array({"SRC-MFA", "REF-MFA"});

Json field_or_null(const Json& record, const char* name) { return record.contains(name) ? record[name] : Json(nullptr); }

void check_names(const Json& corpus) {
    std::set<std::string> folded;
    for (const Json& item : corpus) {
        const std::string name = item.at("name").get<std::string>();
        try {
            mfa::safe_name(name);
        } catch (const mfa::ComponentError&) {
            throw JobError("m11_unsafe_path", UNPROCESSABLE);
        }
        std::string suffix = name.size() >= 4 ? name.substr(name.size() - 4) : "";
        std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
        if (suffix != ".wav" || name.size() > MAX_CORPUS_NAME_BYTES) throw JobError("m11_input_name_budget", UNPROCESSABLE);
        const std::string key = case_folded(name).value_or(name);
        if (!folded.insert(key).second) throw JobError("m11_duplicate_input", UNPROCESSABLE);
    }
}

}  // namespace

bool execution_available() {
#if defined(__linux__) || defined(_WIN32)
    return mfa::host_has_verified_runtime();
#else
    return false;
#endif
}

Json catalog(bool local) {
    Json out{{"schema_version", zav_api::M11_SCHEMA_VERSION}};
    if (!local) {
        out.update({{"download_available", false}, {"download_reason", WEB_DISABLED}, {"component_status", nullptr},
                    {"execution_available", false}, {"waiting_reason", WEB_DISABLED}, {"runtimes", Json::array()},
                    {"models", Json::array()}});
        return out;
    }
    Json runtimes = Json::array();
    Json models = Json::array();
    try {
        const Json registry = mfa::load_registry();
        for (const Json& r : registry["runtimes"]) {
            Json row = Json::object();
            for (const char* name : {"id", "version", "platform", "arch", "validated", "fingerprint", "versions",
                                     "installed_bytes", "download_bytes", "source", "archive_sha256"}) {
                row[name] = field_or_null(r, name);
            }
            runtimes.push_back(row);
        }
        for (const Json& m : registry["models"]) {
            Json row = Json::object();
            for (const char* name : {"id", "name", "model_sha256", "dictionary_sha256", "validated_runtime",
                                     "model_bytes", "dictionary_bytes"}) {
                row[name] = field_or_null(m, name);
            }
            const std::string dictionary_name = m.value("dictionary_name", "");
            row["dictionary_name"] = !dictionary_name.empty()
                                         ? dictionary_name
                                         : std::filesystem::path(m.value("dictionary", "")).filename().string();
            models.push_back(row);
        }
    } catch (const mfa::ComponentError&) {
        // An unreadable registry lists nothing; selection reports it.
    }
    const bool published = !mfa::pinned_release().sha256.empty();
    out.update({{"download_available", published},
                {"download_reason", published ? Json(nullptr) : Json("m11_download_not_published")},
                {"component_status", mfa::status()}, {"execution_available", execution_available()},
                {"waiting_reason", nullptr}, {"runtimes", runtimes}, {"models", models}});
    return out;
}

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    if (store.postgres()) throw JobError(std::string(WEB_DISABLED), FORBIDDEN);
    const Json request = zav_api::M11Request().validate(body);
    AcousticResourcesPort* found = store.acoustic_files();
    if (found == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    AcousticResourcesPort& port = *found;

    const std::string runtime_id = request.at("runtime_id").get<std::string>();
    const std::string model_id = request.at("model_id").get<std::string>();
    std::pair<Json, Json> selected;
    try {
        const Json registry = mfa::load_registry();
        auto has = [](const Json& list, const std::string& id) {
            return std::any_of(list.begin(), list.end(), [&](const Json& r) { return r.value("id", Json()) == id; });
        };
        if (!has(registry["runtimes"], runtime_id) || !has(registry["models"], model_id)) {
            throw JobError("m11_component_not_registered", CONFLICT);
        }
        selected = mfa::select(runtime_id, model_id, false);
    } catch (const mfa::ComponentError& error) {
        throw JobError(error.what(), CONFLICT);
    }
    check_names(request.at("corpus"));

    Json payload = request;
    payload.erase("idempotency_key");
    payload["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    const std::string digest = sha256_hex(canonical_json(payload));
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    const bool waiting = !execution_available();

    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return *earlier;
        const double now = tx.now();
        ResolvedInputs inputs;
        std::set<std::string> seen;
        auto keep = [&](const ResolvedInputs& resolved) {
            for (const ResolvedInput& input : resolved)
                if (seen.insert(input.id).second) inputs.push_back(input);
        };
        for (const Json& item : request.at("corpus")) {
            keep(port.validate_batch_input(tx, owner, project,
                                           Json{{"audio", item.at("audio")}, {"transcript", item.at("transcript")}}, now));
        }
        if (!request.at("dictionary").is_null()) {
            keep(port.validate_batch_input(tx, owner, project, Json{{"dictionary", request.at("dictionary")}}, now));
        }
        std::int64_t total = 0;
        for (const ResolvedInput& input : inputs) total += input.size_bytes;
        if (total > MAX_INPUT_BYTES) throw JobError("m11_input_budget", PAYLOAD_TOO_LARGE);

        double deadline = now + RUN_SECONDS;
        if (waiting) {
            deadline = now + WAIT_SECONDS;
            for (const ResolvedInput& input : inputs)
                if (input.expires_at) deadline = std::min(deadline, *input.expires_at - 1.0);
        }
        Json ids = Json::array();
        Json assets = Json::array();
        for (const ResolvedInput& input : inputs) {
            ids.push_back(input.id);
            assets.push_back(input.to_json());
        }
        Json stored_request = request;
        stored_request.erase("idempotency_key");
        stored_request["retry_of"] = payload["retry_of"];
        Json snapshot{{"operation", OPERATION},
                      {"schema_version", zav_api::M11_SCHEMA_VERSION},
                      {"project_id", project},
                      {"retry_of", payload["retry_of"]},
                      {"core_version", core_version()},
                      {"adapter_version", adapter_version()},
                      {"source_ids", SOURCE_IDS},
                      {"input_assets", assets},
                      {"request", stored_request},
                      {"waiting_reason", waiting ? Json(WAITING_REASON) : Json(nullptr)},
                      {"execution_route", waiting ? WAITING_ROUTE : DESKTOP_ROUTE},
                      {"model_sha256", selected.second.value("model_sha256", "")},
                      {"dictionary_sha256", selected.second.value("dictionary_sha256", "")},
                      {"runtime_fingerprint", selected.first.value("fingerprint", "")},
                      {"config", {{"inputs", ids}, {"max_output_bytes", OUTPUT_BUDGET_BYTES}}}};
        NewJob row;
        row.id = random_uuid();
        row.owner = owner;
        row.project = project;
        row.idempotency_key = key;
        row.request_hash = digest;
        row.snapshot = canonical(snapshot);
        row.deadline = deadline;
        const db::Row inserted = store.insert_job(tx, row, waiting ? WAITING_REASON : std::string_view(QUEUED), now, [&] {
            port.link_batch_inputs(tx, row.id, Json{{"owner_id", owner}, {"project_id", project}}, inputs, now);
        });
        return public_view(inserted);
    });
}

Json readmit(JobStore& store, const Readmission& call) { return submit(store, call.owner, call.request, call.retry_of); }

std::int64_t release_waiting(JobStore& store) {
    if (store.postgres()) return 0;
    return store.write_transaction([&](db::Transaction& tx) -> std::int64_t {
        const double now = tx.now();
        std::int64_t released = 0;
        for (const db::Row& row : tx.execute("SELECT id, snapshot FROM {jobs} WHERE state = ?", {QUEUED})) {
            Json snapshot = read_json(row.get<std::string>("snapshot"));
            if (snapshot.value("operation", "") != OPERATION || snapshot.value("execution_route", "") != WAITING_ROUTE) {
                continue;
            }
            snapshot["execution_route"] = DESKTOP_ROUTE;
            snapshot["waiting_reason"] = nullptr;
            if (store.release_waiting(tx, row.get<std::string>("id"), canonical(snapshot), now + RUN_SECONDS, now)) {
                ++released;
            }
        }
        return released;
    });
}

}  // namespace zav_worker::m11_task
