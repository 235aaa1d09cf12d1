/*
 * Carries a claimed job from its row to a published or failed end. The claim gives the job
 * identity, the fence gives the inputs in their requested order, and the operation in the snapshot
 * picks the routine that makes the outputs. The storage check shows an output's path through the
 * pipeline: output, write at rising offsets, seal. Once the routine returns, complete publishes
 * the batch; an exception on the way becomes a short code and goes to fail instead.
 */
#include "zav_worker/file_executor.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "zav_contracts/models.h"
#include "zav_worker/archives.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/files.h"
#include "zav_worker/resource_profiles.h"
#include "zav_worker/store.h"

namespace zav_worker {

namespace {

constexpr std::string_view EXECUTION_FAILED = "execution_failed";

// An absent key and a value that is not an integer both give the fallback, so 5.0 and "5" do too;
// range and sign are not tested.
std::int64_t config_number(const Json& config, const char* key, std::int64_t fallback) {
    const auto found = config.find(key);
    return found != config.end() && found->is_number_integer() ? found->get<std::int64_t>() : fallback;
}

void storage_check(FilePipeline& files, const JobIdentity& job, const Json& config, const StopEvent& stop,
                   double step_delay) {
    const std::int64_t count = config_number(config, "probe_files", zav_api::DEFAULT_PROBE_FILES);
    const std::int64_t bytes = config_number(config, "probe_bytes", zav_api::DEFAULT_PROBE_BYTES);
    std::vector<std::uint8_t> block;
    for (std::int64_t n = 1; n <= count; ++n) {
        const std::string name =
            std::string(PROBE_OUTPUT_PREFIX) + std::to_string(n) + std::string(PROBE_OUTPUT_SUFFIX);
        // Declaring the full size lets output() refuse a probe over the budget before a byte is
        // written, and makes seal() insist on exactly that size.
        const std::string id = files.output(job, name, OUTPUT_RESULT, bytes).at("id").get<std::string>();
        for (std::int64_t offset = 0; offset < bytes;) {
            if (step_delay > 0) stop.wait(step_delay);
            // Tested after the wait, so a stop raised during the pause ends the job before the
            // next block is written.
            if (stop.is_set()) throw CodedError("cancelled", CANCELLED_STATUS);
            const std::int64_t size = std::min(ARCHIVE_BLOCK_BYTES, bytes - offset);
            block.resize(static_cast<std::size_t>(size));
            // The pattern follows the offset in the file, not in the block, so it runs on unbroken
            // across block borders.
            for (std::int64_t i = 0; i < size; ++i) block[static_cast<std::size_t>(i)] = probe_byte(offset + i, n);
            files.write(job, id, offset, block);
            offset += size;
        }
        files.seal(job, id);
    }
}

// The public code of a failure of the job's work.
std::string failure_code(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CodedError& e) {
        return e.code();
    } catch (const std::system_error&) {
        return std::string(EXECUTION_FAILED);
    } catch (const std::invalid_argument&) {
        // A value the ZIP reader or the name rules could not take.
        return "archive_rejected";
    } catch (...) {
        return std::string(EXECUTION_FAILED);
    }
}

}  // namespace

// Neighbouring files start one value apart: file 1 begins 0, 1, 2 and file 2 begins 1, 2, 3,
// wrapping to 0 at offset 255.
unsigned char probe_byte(std::int64_t offset, std::int64_t n) { return static_cast<unsigned char>((offset + n - 1) % 256); }

void execute_file_claim(JobStore& store, const db::Row& claim, const std::string& worker_id, const StopEvent& stop,
                        double step_delay) {
    const JobIdentity job{claim.get<std::string>("id"), worker_id, claim.get<std::int64_t>("generation")};
    auto* files = dynamic_cast<FilePipeline*>(store.files());
    if (files == nullptr) {
        if (store.files() != nullptr) store.files()->fail(job, std::string(EXECUTION_FAILED));
        store.finish(job.job_id, job.worker_id, job.generation, std::nullopt, std::string(EXECUTION_FAILED));
        return;
    }
    try {
        const Json snapshot = snapshot_of(claim);
        const std::string operation = snapshot.value("operation", std::string());
        const Json config = snapshot.value("config", Json::object());
        const bool zip_job = operation == "archive_zip" || operation == "extract_zip";
        try {
            // The profile is read before the operation is looked at, so a ResourceProfileError
            // refuses any operation, while shared admission refuses the two ZIP ones.
            if (selected_profile().shared_admission && zip_job) {
                throw CodedError("server_export_unavailable", SERVER_EXPORT_UNAVAILABLE_STATUS);
            }
        } catch (const ResourceProfileError&) {
            throw CodedError("server_export_unavailable", SERVER_EXPORT_UNAVAILABLE_STATUS);
        }
        ResolvedInputs inputs;
        {
            // This scope closes before the operation starts, since each later pipeline call opens
            // a scope of its own.
            auto scope = files->storage().locked_scope();
            for (const db::Row& row : files->_fence(scope->conn(), job).inputs) {
                inputs.push_back(ResolvedInput{row.get<std::string>("id"), "input",
                                               row.get<std::optional<std::string>>("sha256").value_or(""),
                                               row.get<double>("expires_at"), row.get<std::int64_t>("size_bytes"),
                                               row.get<std::string>("name")});
            }
        }
        if (operation == "storage_check") {
            storage_check(*files, job, config, stop, step_delay);
        } else if (operation == "archive_zip") {
            archive(*files, job, inputs, stop);
        } else if (operation == "extract_zip") {
            if (inputs.empty()) reject();
            extract(*files, job, inputs.front(),
                    config_number(config, "max_output_bytes", zav_api::DEFAULT_MAX_OUTPUT_BYTES), stop);
        } else {
            throw CodedError("unsupported_file_operation", UNSUPPORTED_FILE_OPERATION_STATUS);
        }
        // A stop raised after the last block still ends as cancelled, because nothing is published
        // before complete().
        if (stop.is_set()) throw CodedError("cancelled", CANCELLED_STATUS);
        files->complete(job);
    } catch (...) {
        files->fail(job, failure_code(std::current_exception()));
    }
}

}  // namespace zav_worker
