#include "zav_worker/m07_executor.h"

#include "zav_worker/m07_child.h"
#include "zav_worker/m07_science.h"

namespace zav_worker::m07_executor {

io::Limits limits() {
    return io::Limits({.input_bytes = CHILD_INPUT_BYTES,
                       .output_bytes = CHILD_OUTPUT_BYTES,
                       .process_bytes = CHILD_PROCESS_BYTES,
                       .timeout_seconds = CHILD_SECONDS});
}

nlohmann::ordered_json request_header(const nlohmann::ordered_json& snapshot, const std::string& job_id,
                                      const std::string& request_hash, const std::optional<std::string>& native_scratch,
                                      const std::optional<std::string>& reaper_binary) {
    nlohmann::ordered_json request = snapshot.at("request");
    request.erase("retry_of");
    request["idempotency_key"] = job_id;
    nlohmann::ordered_json header;
    header["request"] = request;
    header["request_hash"] = request_hash;
    header["inputs"] = snapshot.at("input_assets");
    if (native_scratch) {
        header["native_scratch"] = *native_scratch;
        header["reaper_binary"] = reaper_binary.value_or("");
    }
    return header;
}

bool needs_reaper(const nlohmann::ordered_json& request) {
    return request.value("action", std::string()) == "analyze" &&
           request.at("analysis").value("f0_backend", std::string()) == "reaper";
}

BundleFiles unpack(std::string_view raw, std::string_view request_hash, const nlohmann::ordered_json& request) {
    const std::string action = request.at("action").get<std::string>();
    const auto steps = request.at("generation").at("step_count").get<std::int64_t>();
    return read_prepared_bundle(raw, {m07_child::BUNDLE_KIND, "request_hash", request_hash},
                                m07_science::expected_files(action, steps), static_cast<std::size_t>(CHILD_OUTPUT_BYTES),
                                M07_BUNDLE_CODES);
}

}  // namespace zav_worker::m07_executor
