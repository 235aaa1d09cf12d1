#pragma once
// The server's job-resources port when acoustic batches are switched on: the
// file pipeline (files.h) plus what the science jobs need on PostgreSQL:
// admissions inside batch_transaction, input references resolved by role,
// input links, parameter-table lookups, temporary scratch outputs handed to
// children as files in the storage root, a heartbeat, raised output limits
// and one manifest model per operation.
//
//     PostgresJobStore jobs(dsn);
//     Storage storage(dsn, root);
//     AcousticFiles files(jobs, storage, reaper);    // attaches itself to both
//     AcousticBatches batches(jobs, files);          // admissions, item jobs
//     storage.recover();
//     ... the worker claims; execute_acoustic_claim reads, writes and publishes
//         through this port exactly as on the desktop ...
//
// Outputs of a generation exclude deleted ones here: a released scratch file
// no longer counts against the output limit or the byte budget, while output
// idempotency keys still count it, so they never repeat.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zav_worker/files.h"

namespace zav_worker {

// Largest input per role, and the name endings each role accepts.
struct InputRoleRule {
    std::string_view role;
    std::int64_t max_bytes;
    std::array<std::string_view, 6> endings;  // empty entries unused
};
inline constexpr std::int64_t AUDIO_INPUT_MAX_BYTES = 64'000'000;
inline constexpr std::int64_t SMALL_INPUT_MAX_BYTES = 2'000'000;
inline constexpr std::int64_t TABLE_INPUT_MAX_BYTES = 16'000'000;
inline constexpr std::int64_t M07_INPUT_MAX_BYTES = 32'000'000;
inline constexpr std::array<InputRoleRule, 11> INPUT_ROLE_RULES{{
    {"audio", AUDIO_INPUT_MAX_BYTES, {".wav", ".mp3", ".flac"}},
    {"textgrid", SMALL_INPUT_MAX_BYTES, {".textgrid"}},
    {"lip", SMALL_INPUT_MAX_BYTES, {".lip.json"}},
    {"parent_result", TABLE_INPUT_MAX_BYTES, {".zav.json"}},
    {"legacy_result", TABLE_INPUT_MAX_BYTES, {".xlsx", ".zav.sqlite", ".zav.sqlite3"}},
    {"image", TABLE_INPUT_MAX_BYTES, {".png", ".jpg", ".jpeg", ".bmp"}},
    {"dictionary", TABLE_INPUT_MAX_BYTES, {".dict", ".txt"}},
    {"m07_analysis", M07_INPUT_MAX_BYTES, {".m07.json"}},
    {"spectral_drawing", SMALL_INPUT_MAX_BYTES, {".m09-drawing.json"}},
    {"transcript", SMALL_INPUT_MAX_BYTES, {".lab", ".txt", ".textgrid"}},
    {"table", SMALL_INPUT_MAX_BYTES, {".xlsx", ".xls", ".csv", ".txt", ".tsv", ".docx"}},
}};
// Parameter tables a display lookup accepts.
inline constexpr std::int64_t PARAMETER_TABLE_MAX_BYTES = 16'000'000;
inline constexpr std::array<std::string_view, 3> PARAMETER_TABLE_ENDINGS{".xlsx", ".zav.sqlite", ".zav.sqlite3"};
// Outputs of one generation of the operations that publish many files.
inline constexpr std::int64_t MANY_OUTPUT_LIMIT = 3004;
inline constexpr std::array<std::string_view, 5> MANY_OUTPUT_OPERATIONS{
    "acoustic_analysis", "textgrid_segment", "pitch_manipulation", "mfa_alignment", "phonation_synthesis"};
// The EGG manifest's format revision when the snapshot names none.
inline constexpr std::string_view DEFAULT_EGG_REVISION = "m03/1";

class AcousticFiles final : public FilePipeline, public AcousticResourcesPort {
public:
    AcousticFiles(JobStore& jobs, zav_api::Storage& storage,
                  std::optional<std::filesystem::path> reaper = std::nullopt);

    void set_reaper_binary(std::optional<std::filesystem::path> path) { reaper_ = std::move(path); }
    std::optional<std::filesystem::path> reaper_binary() const override { return reaper_; }

    bool admits(std::string_view code) const override;
    std::filesystem::path scratch_root() const override { return storage_.root(); }

    void heartbeat(const JobIdentity& job) override;
    std::filesystem::path scratch_path(const JobIdentity& job, const std::string& asset_id) override;
    void release_scratch(const JobIdentity& job, const std::string& asset_id) override;
    std::optional<io::WavFileInfo> audio_layout(const ResolvedInput& input) override;

    ResolvedInputs validate_batch_input(db::Transaction& tx, const std::string& owner, const std::string& project_id,
                                        const Json& references, double now) override;
    void link_batch_inputs(db::Transaction& tx, const std::string& job_id, const Json& record,
                           const ResolvedInputs& inputs, double now) override;
    void read_parameter_reference(db::Transaction& tx, const std::string& owner, const std::string& project_id,
                                  const Json& reference) override;

    void check_result(db::Transaction& tx, const std::string& owner, const std::string& asset_id,
                      const std::string& sha256, std::int64_t size_bytes) override;
    std::vector<std::uint8_t> read_result_file(db::Transaction& tx, const std::string& owner,
                                               const std::string& asset_id, const std::string& sha256,
                                               std::int64_t size_bytes, std::int64_t limit) override;
    // The deletions run on the scope's connection after the commit, without
    // notifying jobs; each must leave its asset "deleted".
    std::vector<std::string> commit_then_delete(
        const std::string& owner, const std::function<std::vector<std::string>(db::Transaction&)>& body) override;

    std::vector<db::Row> _outputs(db::PgConnection& conn, const JobIdentity& job) override;
    std::int64_t output_limit(const db::Row& job) const override;
    Json manifest(const std::string& operation, const Json& entries) const override;

protected:
    void run_batch_transaction(const std::function<void(db::Transaction&)>& body) override;

private:
    std::optional<std::filesystem::path> reaper_;
};

}  // namespace zav_worker
