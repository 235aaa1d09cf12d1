#include "zav_worker/job_resources.h"

#include "zav_worker/store.h"

namespace zav_worker {

namespace {

using namespace http_status;

[[noreturn]] void unavailable(std::string_view operation) {
    throw std::logic_error(std::string(PORT_OPERATION_UNAVAILABLE) + ": " + std::string(operation));
}

}  // namespace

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

Json JobResourcesPort::output(const JobIdentity&, const std::string&, std::string_view, std::optional<std::int64_t>) {
    unavailable("output");
}
Json JobResourcesPort::write(const JobIdentity&, const std::string&, std::int64_t, std::span<const std::uint8_t>) {
    unavailable("write");
}
std::vector<std::uint8_t> JobResourcesPort::read_input(const JobIdentity&, const std::string&, std::int64_t,
                                                       std::int64_t) {
    unavailable("read_input");
}
void JobResourcesPort::seal(const JobIdentity&, const std::string&) { unavailable("seal"); }
Json JobResourcesPort::complete(const JobIdentity&) { unavailable("complete"); }
void JobResourcesPort::fail(const JobIdentity&, const std::string&) { unavailable("fail"); }
void JobResourcesPort::heartbeat(const JobIdentity&) { unavailable("heartbeat"); }
std::filesystem::path JobResourcesPort::scratch_path(const JobIdentity&, const std::string&) {
    unavailable("scratch_path");
}
void JobResourcesPort::release_scratch(const JobIdentity&, const std::string&) { unavailable("release_scratch"); }
std::filesystem::path JobResourcesPort::scratch_root() const { unavailable("scratch_root"); }
ResolvedInputs JobResourcesPort::validate_batch_input(db::Transaction&, const std::string&, const std::string&,
                                                      const Json&, double) {
    unavailable("validate_batch_input");
}
void JobResourcesPort::link_batch_inputs(db::Transaction&, const std::string&, const Json&, const ResolvedInputs&,
                                         double) {
    unavailable("link_batch_inputs");
}
void JobResourcesPort::read_parameter_reference(db::Transaction&, const std::string&, const std::string&,
                                                const Json&) {
    unavailable("read_parameter_reference");
}
void JobResourcesPort::run_batch_transaction(const std::function<void(db::Transaction&)>&) {
    unavailable("batch_transaction");
}

Json JobResourcesPort::submit(const std::string&, const Json&, const std::optional<std::string>&) {
    throw JobError("file_tasks_unavailable", UNAVAILABLE);
}

}  // namespace zav_worker
