#pragma once
// The page's slow native operations: task envelopes in, verified results out.
//
// The page sends a JSON envelope with an `op` to the `files` object's task
// slot; decode_task_request checks its size, and TaskBridge::invoke looks the
// `op` up in its dispatch table (operations()) and runs the handler against
// the window's granted-file provider and local service:
//
//   const Json envelope = decode_task_request(text);          // TaskRequestError
//   TaskBridge tasks(provider, service);
//   Json batch = tasks.invoke({{"op", "submit"}, {"operation", "acoustic_analysis"},
//                              {"inputs", {{{"audio", file_id}}}}, {"config", {...}},
//                              {"idempotency_key", "k1"}});
//   Json saved = tasks.invoke({{"op", "save"}, {"id", batch["id"]}, {"directory", grant_id}});
//
// The handlers live one family per file under tasks/: envelope checks
// (envelope.cpp), granted files (files.cpp), the service's job and batch
// views (jobs.cpp), inputs and submission (inputs.cpp), verified result
// reads (results.cpp), saving results (save.cpp), parameter tables
// (parameters.cpp), EGG analyses (egg.cpp), LPC spectra (lpc.cpp), and
// research listening, scans and result retention (research.cpp). Envelopes
// whose `op` begins with "m08_" go to the pitch manipulation bridge
// (m08_bridge.h), those beginning with "annotation_" to the annotation files
// (annotation.h).
//
// The page never names a path: inputs are file ids of the provider, results
// are written only into granted folders, each file checked against the size
// and SHA-256 of its job's manifest and published under a name that never
// replaces another file. A save that fails removes every file it created.
//
// A FileAccessError carries the text the page shows; any other failure is a
// generic task failure for the caller to report.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_desktop/directory_io.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/m05_bridge.h"
#include "zav_desktop/m06_bridge.h"
#include "zav_desktop/m07_bridge.h"
#include "zav_desktop/m08_bridge.h"
#include "zav_desktop/annotation.h"
#include "zav_desktop/m09_bridge.h"
#include "zav_desktop/m11_bridge.h"
#include "zav_desktop/m14_bridge.h"

namespace zav_desktop {

// The one project every desktop job and batch belongs to.
inline constexpr std::string_view PROJECT = "00000000-0000-4000-8000-000000000001";

// Envelope sizes in characters of the received text.
inline constexpr std::size_t MAX_ENVELOPE_CHARS = 86'000'000;
inline constexpr std::size_t ANNOTATION_SAVE_CHARS = 8'100'000;
inline constexpr std::size_t M14_IMPORT_CHARS = 2'800'000;
inline constexpr std::size_t MANUAL_PACK_CHUNK_CHARS = 1'500'000;
inline constexpr std::size_t DEFAULT_ENVELOPE_CHARS = 1'000'000;
// A picture copy's envelope: its PNG (at most MAX_CAPTURE_BYTES) as Base64
// and a few fields.
inline constexpr std::size_t PICTURE_COPY_CHARS = 21'333'336 + 1'024;
inline constexpr std::size_t M11_ENVELOPE_OVERHEAD = 16'384;
// Decoded byte limits of an aligner import by role.
inline constexpr std::pair<std::string_view, std::uint64_t> M11_INPUT_LIMITS[] = {
    {"audio", 64'000'000}, {"dictionary", 16'000'000}, {"transcript", 2'000'000}};

inline constexpr std::size_t MAX_BATCH_INPUTS = static_cast<std::size_t>(zav_api::BATCH_MAX_INPUTS);
inline constexpr std::uint64_t RESULT_RANGE_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_VERIFIED_RESULT_BYTES = 64'000'000;
inline constexpr std::size_t HASH_BLOCK_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_TEXTGRID_BYTES = 2'000'000;
inline constexpr std::size_t MAX_EXPORT_NAME_CHARS = 220;
inline constexpr int MAX_PAIRED_NUMBER = 10'000;
inline constexpr std::size_t EXPORT_RECEIPT_CHUNK = 3'004;
inline constexpr std::size_t JOB_PREFIX_CHARS = 8;
inline constexpr std::uint64_t MAX_LIP_COMPANION_BYTES = 2'000'000;
inline constexpr std::uint64_t MAX_LIP_REPLY_BYTES = 2'000'000;

// Catalogue keys (native_messages.json) of the texts the operations refuse
// with. A refusal carries the key's zh-CN text, as every shell error does;
// the page finds any catalogue error text again and shows it in the
// window's language.
inline constexpr std::string_view UNSUPPORTED_TASK = "errors.tasks.unsupportedOperation";
inline constexpr std::string_view BATCH_REQUEST_INVALID = "errors.tasks.batchRequestInvalid";
inline constexpr std::string_view UNSUPPORTED_ASSOCIATION = "errors.tasks.associationUnsupported";
inline constexpr std::string_view PARENT_SOURCE_INVALID = "errors.tasks.parameterSourceInvalid";
inline constexpr std::string_view RESULT_NOT_READY = "errors.tasks.analysisUnavailable";
inline constexpr std::string_view RESULT_FILE_INVALID = "errors.tasks.resultFileInvalid";
inline constexpr std::string_view RESULT_VERIFY_FAILED = "errors.results.integrityFailed";
inline constexpr std::string_view SELECT_RESULT_DIRECTORY = "errors.tasks.selectResultsDirectory";
inline constexpr std::string_view BATCH_SOURCES_EXPIRED = "errors.tasks.historicalSubdirectoryGrantExpired";
inline constexpr std::string_view SOURCE_DIRECTORY_NOT_GRANTED = "errors.tasks.sourceDirectorySaveDenied";
inline constexpr std::string_view EXPORT_NAME_UNSUPPORTED = "errors.tasks.outputFilenameUnsupported";
inline constexpr std::string_view RESULT_DIRECTORY_CHANGED = "errors.tasks.outputDirectoryChanged";
inline constexpr std::string_view RESULT_DOWNLOAD_INCOMPLETE = "errors.tasks.downloadIncomplete";
inline constexpr std::string_view PARAMETER_FORMAT_UNSUPPORTED = "errors.tasks.parameterResultFormatUnsupported";
inline constexpr std::string_view EXPORT_NAME_TOO_LONG = "errors.tasks.outputFilenameTooLong";
inline constexpr std::string_view TOO_MANY_SAME_NAMES = "errors.tasks.resultNameCollisionLimit";
inline constexpr std::string_view EXPORT_RECEIPT_FAILED = "errors.results.retentionReceiptFailed";
// These two take the recording's file name as {name}.
inline constexpr std::string_view AUDIO_DURATION_LIMIT = "errors.audio.durationLimit";
inline constexpr std::string_view AUDIO_FORMAT_UNSUPPORTED = "errors.audio.invalidFormat";
// Codes of a recording's listing problem; the text is the reader's own reason
// (a header refusal) or the refusal texts above.
inline constexpr std::string_view PROBLEM_TRUNCATED = "truncated_audio";
inline constexpr std::string_view PROBLEM_NOT_READABLE = "unreadable_audio";
inline constexpr std::string_view PROBLEM_DURATION = "duration_limit";
inline constexpr std::string_view PROBLEM_FORMAT = "unsupported_audio";
inline constexpr std::string_view SELECT_LEGACY_LIP = "errors.tasks.selectLegacyLipPkl";
inline constexpr std::string_view CONVERTED_NAME_TOO_LONG = "errors.tasks.conversionFilenameTooLong";
inline constexpr std::string_view COMPANION_AMBIGUOUS = "errors.tasks.timestampAmbiguous";
inline constexpr std::string_view COMPANION_TOO_LARGE = "errors.tasks.timestampSizeLimit";
inline constexpr std::string_view LEGACY_LIP_CHANGED = "errors.tasks.legacyPklChanged";
inline constexpr std::string_view COMPANION_CHANGED = "errors.tasks.timestampChanged";
inline constexpr std::string_view LIP_JSON_EXISTS = "errors.tasks.lipJsonExists";
// An EGG analysis takes a two-channel WAV; both take the file name as {name}.
inline constexpr std::string_view EGG_WAV_REQUIRED = "errors.egg.wavRequired";
inline constexpr std::string_view EGG_STEREO_REQUIRED = "errors.egg.stereoRequired";
inline constexpr std::string_view LPC_WAV_REQUIRED = "errors.lpc.wavRequired";
inline constexpr std::string_view LPC_TEXTGRID_REQUIRED = "errors.lpc.textgridRequired";

// The parameter window of a streamed parameter file, by the service's `detail`.
inline constexpr std::pair<std::string_view, std::string_view> PARAMETER_WINDOW_TEXTS[] = {
    {"preview_busy", "errors.parameters.previewBusy"},
    {"parameter_read_timeout", "errors.parameters.indexTimeout"},
    {"parameter_input_budget", "errors.parameters.readBudget"},
    {"invalid_parameter_table", "errors.parameters.unsupportedStructure"},
    {"parameter_read_failed", "errors.parameters.reopen"},
};
inline constexpr std::string_view PARAMETER_WINDOW_FAILED = "errors.parameters.windowFailed";
// The table preview of any other file, by the service's `detail`.
inline constexpr std::pair<std::string_view, std::string_view> PARAMETER_TABLE_TEXTS[] = {
    {"parameter_input_budget", "errors.parameters.fileBudget"},
    {"parameter_read_timeout", "errors.parameters.readTimeout"},
    {"preview_busy", "errors.parameters.previewBusy"},
    {"invalid_parameter_table", "errors.parameters.invalidTable"},
    {"parameter_read_failed", "errors.parameters.readerFailed"},
    {"preview_platform_unverified", "errors.parameters.platformUnverified"},
};
inline constexpr std::string_view PARAMETER_TABLE_FAILED = "errors.parameters.serviceFailed";
// A table whose digest is not that of the bytes sent.
inline constexpr std::string_view PARAMETER_DIGEST_MISMATCH = "errors.tasks.parameterValidationFailed";
// The conversion of a legacy lip file, by the service's `detail`.
inline constexpr std::pair<std::string_view, std::string_view> LIP_CONVERSION_TEXTS[] = {
    {"legacy_conversion_budget", "errors.lip.legacyBudget"},
    {"legacy_conversion_timeout", "errors.lip.legacyTimeout"},
    {"preview_busy", "errors.lip.previewBusy"},
};
inline constexpr std::string_view LIP_CONVERSION_FAILED = "errors.lip.legacyInvalid";

// Every key above that is not in one of the tables.
inline constexpr std::string_view TASK_TEXT_KEYS[] = {
    UNSUPPORTED_TASK,         BATCH_REQUEST_INVALID,        UNSUPPORTED_ASSOCIATION,   PARENT_SOURCE_INVALID,
    RESULT_NOT_READY,         RESULT_FILE_INVALID,          RESULT_VERIFY_FAILED,      SELECT_RESULT_DIRECTORY,
    BATCH_SOURCES_EXPIRED,    SOURCE_DIRECTORY_NOT_GRANTED, EXPORT_NAME_UNSUPPORTED,   RESULT_DIRECTORY_CHANGED,
    RESULT_DOWNLOAD_INCOMPLETE, PARAMETER_FORMAT_UNSUPPORTED, EXPORT_NAME_TOO_LONG,    TOO_MANY_SAME_NAMES,
    EXPORT_RECEIPT_FAILED,    AUDIO_DURATION_LIMIT,         AUDIO_FORMAT_UNSUPPORTED,  SELECT_LEGACY_LIP,
    CONVERTED_NAME_TOO_LONG,  COMPANION_AMBIGUOUS,          COMPANION_TOO_LARGE,       LEGACY_LIP_CHANGED,
    COMPANION_CHANGED,        PARAMETER_WINDOW_FAILED,      PARAMETER_TABLE_FAILED,    LIP_CONVERSION_FAILED,
    EGG_WAV_REQUIRED,         EGG_STEREO_REQUIRED,
    LPC_WAV_REQUIRED,         LPC_TEXTGRID_REQUIRED,    PARAMETER_DIGEST_MISMATCH, LIP_JSON_EXISTS,
};
// Endings (any letter case) of files the parameter window reads.
inline constexpr std::string_view PARAMETER_BUNDLE_ENDINGS[] = {".xlsx", ".zav.sqlite", ".zav.sqlite3"};

// A refused envelope: "request_size", "request_shape" or "request_role".
class TaskRequestError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The number of characters (code points) of UTF-8 text.
std::size_t character_count(std::string_view text);

// Checks and parses one envelope (TaskRequestError; nlohmann's parse_error
// for text that is no JSON).
nlohmann::json decode_task_request(std::string_view text);

// One result file of a job's manifest.
struct ResultFile {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
};

// Chooses one number per group of files sharing a base name ("a.xlsx" and
// "a.zav.sqlite"), so that no candidate exists with other content: the
// target path in `folder` of every file id. `digest` answers the SHA-256 of
// an existing plain name in `folder`.
std::map<std::string, std::filesystem::path> parameter_export_paths(
    const std::vector<ResultFile>& files, const PinnedDirectory& folder,
    const std::function<std::string(const std::string&)>& digest);

class TaskBridge {
public:
    // One row of the dispatch table: an envelope's `op` and its handler.
    using Handler = nlohmann::json (TaskBridge::*)(const nlohmann::json& envelope);
    struct Operation {
        std::string_view op;
        Handler run;
    };
    // The table invoke() looks an envelope's `op` up in; each `op` once.
    // Operations of modules this build does not hold (manual packs), like
    // any `op` missing here, are refused as UNSUPPORTED_TASK.
    static std::span<const Operation> operations();

    TaskBridge(FileProvider& provider, LocalService& service);
    TaskBridge(const TaskBridge&) = delete;
    TaskBridge& operator=(const TaskBridge&) = delete;

    // Runs one decoded envelope and answers its value.
    nlohmann::json invoke(const nlohmann::json& envelope);

    // Streams a granted file to the service once per role ("audio" or
    // "parameter_bundle") and answers its input reference.
    nlohmann::json stream_input(const std::string& file_id, const std::string& role);
    // The listing's facts of a granted recording, read from its chunk headers
    // alone (other chunks and the samples are skipped, never read):
    // {"sample_rate", "channels", "frames", "duration", "problem": null}, or
    // with "problem" {"code", "text"} for a file an analysis would refuse
    // (PROBLEM_* above): the facts stay when the header was read (a
    // recording too long for an analysis keeps its length) and are null when
    // it was not.
    nlohmann::json probe(const std::string& file_id);
    // The jobs of this workspace's project whose operation is `operation`
    // (tasks/jobs.cpp).
    nlohmann::json jobs_of(std::string_view operation);
    struct LipInput {
        std::string bytes;
        std::string name;
        bool companion_found = false;
    };
    LipInput lip_input(const std::string& file_id);
    // Saves the succeeded results of a batch (or, with `single`, of one job)
    // into the granted folder `directory`; a recording's segments go into a
    // folder named after the recording. With `plan` nothing is written: the
    // answer lists what the save would write ("planned"), the identical
    // files already there ("existing") and the folders it would create.
    nlohmann::json save(const std::string& id, const std::string& directory, bool single = false,
                        bool beside_sources = false, bool plan = false);
    // Marks saved result assets as exported; answers a warning text when the
    // service could not record it.
    std::optional<std::string> record_export(const std::vector<std::string>& asset_ids);
    // Verified read of one result file of a succeeded job: its bytes.
    std::string verified_result(const std::string& job_id, const std::string& file_id,
                                const std::vector<std::string_view>& operations);

    void close();
    bool closing() const;

    // The GPU interpreter's grants: the window grants through it, the
    // "m09_python_check" task checks.
    M09Bridge& m09() { return m09_; }
    // The aligner's grants: the window's pickers grant through it.
    M11Bridge& m11() { return m11_; }

private:
    // The handlers of the dispatch table, by family.
    // tasks/files.cpp: the provider's listing, a whole file, a TextGrid's tiers.
    nlohmann::json op_file_list(const nlohmann::json& envelope);
    nlohmann::json op_file_read(const nlohmann::json& envelope);
    nlohmann::json op_file_textgrid(const nlohmann::json& envelope);
    nlohmann::json op_file_probe(const nlohmann::json& envelope);
    // tasks/jobs.cpp: the service's batch and job views and actions.
    nlohmann::json op_list(const nlohmann::json& envelope);
    nlohmann::json op_get(const nlohmann::json& envelope);
    nlohmann::json op_cancel(const nlohmann::json& envelope);
    nlohmann::json op_job(const nlohmann::json& envelope);
    nlohmann::json op_retry(const nlohmann::json& envelope);
    nlohmann::json op_cancel_job(const nlohmann::json& envelope);
    nlohmann::json op_capabilities(const nlohmann::json& envelope);
    // tasks/inputs.cpp: a new batch, and the latest parameters of a recording.
    nlohmann::json op_submit(const nlohmann::json& envelope);
    nlohmann::json op_parent(const nlohmann::json& envelope);
    // A granted legacy lip file converted into "<stem>.lip.json" beside it.
    nlohmann::json op_convert_lip(const nlohmann::json& envelope);
    // tasks/results.cpp: one verified result file.
    nlohmann::json op_result(const nlohmann::json& envelope);
    // tasks/egg.cpp: an EGG analysis of a stereo recording, the EGG jobs,
    // and the figure fonts' check.
    nlohmann::json op_egg(const nlohmann::json& envelope);
    nlohmann::json op_egg_jobs(const nlohmann::json& envelope);
    nlohmann::json op_egg_fonts(const nlohmann::json& envelope);
    // tasks/egg_preview.cpp: the interactive EGG preview of a granted
    // recording: open (streamed, its digest compared), update, close.
    nlohmann::json op_egg_preview_open(const nlohmann::json& envelope);
    nlohmann::json op_egg_preview_update(const nlohmann::json& envelope);
    nlohmann::json op_egg_preview_close(const nlohmann::json& envelope);
    // tasks/lpc.cpp: an LPC spectrum of a WAV (with its TextGrid when one is
    // given), the LPC jobs, and the figure fonts' check.
    nlohmann::json op_lpc(const nlohmann::json& envelope);
    nlohmann::json op_lpc_jobs(const nlohmann::json& envelope);
    nlohmann::json op_lpc_fonts(const nlohmann::json& envelope);
    // tasks/spectrogram_audio.cpp
    nlohmann::json op_reconstruction_preview(const nlohmann::json& envelope);
    nlohmann::json op_reconstruct(const nlohmann::json& envelope);
    nlohmann::json op_picture_copy(const nlohmann::json& envelope);
    nlohmann::json op_reconstructions(const nlohmann::json& envelope);
    nlohmann::json spectrogram_audio_call(const nlohmann::json& envelope, std::string_view route);
    // The GPU interpreter check of a grant ({"grant": id}); the vocoder
    // component's status and its download through the service.
    nlohmann::json op_m09_python_check(const nlohmann::json& envelope);
    nlohmann::json op_m09_vocoder_status(const nlohmann::json& envelope);
    nlohmann::json op_m09_vocoder_download(const nlohmann::json& envelope);
    nlohmann::json op_m09_vocoder_install(const nlohmann::json& envelope);
    // tasks/save.cpp: the results of a batch, or of one job, into a folder.
    nlohmann::json op_save(const nlohmann::json& envelope);
    nlohmann::json op_save_job(const nlohmann::json& envelope);
    nlohmann::json op_save_plan(const nlohmann::json& envelope);
    // tasks/parameters.cpp: the window of a parameter bundle, or the table
    // of any other parameter file.
    nlohmann::json op_parameters(const nlohmann::json& envelope);
    // The window (or table) of a succeeded analysis's parameter database,
    // read where the local store keeps it, before and without any save.
    nlohmann::json op_job_parameters(const nlohmann::json& envelope);
    // tasks/research.cpp: a recording as the page plays it, a recursive
    // listing, and the local store's result retention.
    nlohmann::json op_research_audio(const nlohmann::json& envelope);
    nlohmann::json op_research_scan(const nlohmann::json& envelope);
    nlohmann::json op_local_storage_status(const nlohmann::json& envelope);
    nlohmann::json op_local_storage_policy(const nlohmann::json& envelope);
    nlohmann::json op_local_storage_cleanup(const nlohmann::json& envelope);
    // tasks/caches.cpp
    nlohmann::json op_cache_location(const nlohmann::json& envelope);
    nlohmann::json op_cache_candidates(const nlohmann::json& envelope);
    nlohmann::json op_clean_cache_candidate(const nlohmann::json& envelope);
    nlohmann::json op_open_cache_directory(const nlohmann::json& envelope);
    nlohmann::json op_open_cache_candidate(const nlohmann::json& envelope);

    FileProvider& provider_;
    LocalService& service_;
    mutable std::mutex mutex_;
    bool closing_ = false;
    std::map<std::string, std::vector<std::string>> batch_sources_;
    std::map<std::pair<std::string, std::string>, nlohmann::json> stream_sources_;
    // The one EGG preview session this bridge may update, and its file id.
    std::map<std::string, std::string> egg_preview_sources_;
    // Pitch manipulation: every envelope whose `op` begins with "m08_".
    M08Bridge m08_;
    // Spectrogram to audio's GPU interpreter.
    M09Bridge m09_;
    // Forced alignment: every envelope whose op begins with "m11_".
    M11Bridge m11_{*this, provider_, service_};
    // Every envelope whose op begins with "m14_" goes here.
    M14Bridge m14_{*this, provider_, service_};
    // Every envelope whose op begins with "annotation_" goes here.
    AnnotationFiles annotation_{provider_};
    // Klatt synthesis: every envelope whose op begins with "m06_".
    M06Bridge m06_{*this, provider_, service_};
    // Lip video analysis: every envelope whose op begins with "m05_".
    M05Bridge m05_{*this, provider_, service_};
    // Phonation continua: every envelope whose op begins with "m07_".
    M07Bridge m07_{*this, provider_, service_};
};

}  // namespace zav_desktop
