#include "zav_worker/job_resources.h"

#include <exception>

#include "zav_contracts/coded_error.h"

namespace zav_worker {

JobIdentity JobIdentity::of(const db::Row& claimed) {
    return JobIdentity{claimed.get<std::string>("id"), claimed.get<std::string>("worker_id"),
                       claimed.get<std::int64_t>("generation")};
}

Json ResolvedInput::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["role"] = role;
    out["sha256"] = sha256;
    out["expires_at"] = expires_at ? Json(*expires_at) : Json(nullptr);
    out["size_bytes"] = size_bytes;
    out["name"] = name;
    return out;
}

Json input_assets_json(const ResolvedInputs& inputs) {
    Json out = Json::array();
    for (const ResolvedInput& input : inputs) out.push_back(input.to_json());
    return out;
}

Json input_ids_json(const ResolvedInputs& inputs) {
    Json out = Json::array();
    for (const ResolvedInput& input : inputs) out.push_back(input.id);
    return out;
}

std::vector<Json> JobResourcesPort::outputs(const JobIdentity& job, const std::vector<OutputRequest>& requests) {
    std::vector<Json> records;
    records.reserve(requests.size());
    for (const OutputRequest& request : requests) {
        records.push_back(output(job, request.name, request.kind, request.expected_size));
    }
    return records;
}

void JobResourcesPort::seal_all(const JobIdentity& job, const std::vector<std::string>& asset_ids) {
    for (const std::string& id : asset_ids) seal(job, id);
}

void AcousticResourcesPort::release_scratch_all(const JobIdentity& job, const std::vector<std::string>& asset_ids) {
    std::exception_ptr first;
    for (const std::string& id : asset_ids) {
        try {
            release_scratch(job, id);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// A back end without managed results refuses them as an absent service.
void AcousticResourcesPort::check_result(db::Transaction&, const std::string&, const std::string&, const std::string&,
                                         std::int64_t) {
    throw CodedError("task_service_unavailable", http_status::UNAVAILABLE);
}

std::vector<std::uint8_t> AcousticResourcesPort::read_result_file(db::Transaction&, const std::string&,
                                                                  const std::string&, const std::string&,
                                                                  std::int64_t, std::int64_t) {
    throw CodedError("task_service_unavailable", http_status::UNAVAILABLE);
}

std::vector<std::string> AcousticResourcesPort::commit_then_delete(
    const std::string&, const std::function<std::vector<std::string>(db::Transaction&)>&) {
    throw CodedError("task_service_unavailable", http_status::UNAVAILABLE);
}

}  // namespace zav_worker
