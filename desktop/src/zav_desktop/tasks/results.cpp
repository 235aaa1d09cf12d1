// The result family: one result file of a succeeded job, read from the
// service in ranges and checked against its job's manifest.
#include <algorithm>

#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop {

using tasks::Json;
using tasks::refuse;
using tasks::text_field;

namespace {

// Operations whose results the page may read whole.
constexpr std::string_view RESULT_OPERATIONS[] = {
    "spectrogram_to_audio", "egg_analysis",  "lpc_analysis",       "pitch_manipulation", "phonology_induction",
    "speech_synthesis",     "phonation_synthesis", "mfa_alignment", "lip_analysis"};

}  // namespace

Json TaskBridge::op_result(const Json& envelope) {
    const std::string bytes = verified_result(lower_uuid(text_field(envelope, "job")), text_field(envelope, "id"),
                                              {std::begin(RESULT_OPERATIONS), std::end(RESULT_OPERATIONS)});
    return {{"base64", base64_standard(bytes)}, {"sha256", zav_worker::sha256_hex(bytes)}};
}

std::string TaskBridge::verified_result(const std::string& job_id, const std::string& file_id,
                                        const std::vector<std::string_view>& operations) {
    const Json job = service_.get("/api/v1/jobs/" + lower_uuid(job_id));
    const std::string operation = job.value("operation", std::string());
    if (job.value("state", std::string()) != "succeeded" ||
        std::find(operations.begin(), operations.end(), operation) == operations.end()) {
        refuse(RESULT_NOT_READY);
    }
    const Json* found = nullptr;
    const Json manifest = job.value("result_manifest", Json());
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_array()) {
        for (const Json& file : manifest["files"]) {
            if (file.value("id", Json()) == file_id) found = &file;
        }
    }
    if (found == nullptr) refuse(RESULT_FILE_INVALID);
    const std::uint64_t size = found->value("size_bytes", std::uint64_t{0});
    if (size > MAX_VERIFIED_RESULT_BYTES) refuse(RESULT_FILE_INVALID);
    std::string bytes;
    bytes.reserve(size);
    for (std::uint64_t offset = 0; offset < size; offset += RESULT_RANGE_BYTES) {
        const std::uint64_t length = std::min(RESULT_RANGE_BYTES, size - offset);
        bytes += service_.binary("/api/v1/jobs/local-results/" + lower_uuid(file_id) + "?" +
                                     form_encode({{"offset", std::to_string(offset)}, {"size", std::to_string(length)}}),
                                 "GET", std::nullopt, RESULT_RANGE_BYTES);
    }
    if (bytes.size() != size || zav_worker::sha256_hex(bytes) != found->value("sha256", std::string())) {
        refuse(RESULT_VERIFY_FAILED);
    }
    return bytes;
}

}  // namespace zav_desktop
