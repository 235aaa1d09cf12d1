#pragma once
// The page's slow native operations: task envelopes in, verified results out.
//
// The page sends a JSON envelope with an `op` to the `files` object's task
// slot; decode_task_request checks its size, and TaskBridge::invoke runs the
// operation against the window's granted-file provider and local service:
//
//   const Json envelope = decode_task_request(text);          // TaskRequestError
//   TaskBridge tasks(provider, service);
//   Json batch = tasks.invoke({{"op", "submit"}, {"operation", "acoustic_analysis"},
//                              {"inputs", {{{"audio", file_id}}}}, {"config", {...}},
//                              {"idempotency_key", "k1"}});
//   Json saved = tasks.invoke({{"op", "save"}, {"id", batch["id"]}, {"directory", grant_id}});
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/directory_io.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"

namespace zav_desktop {

// The one project every desktop job and batch belongs to.
inline constexpr std::string_view PROJECT = "00000000-0000-4000-8000-000000000001";

// Envelope sizes in characters of the received text.
inline constexpr std::size_t MAX_ENVELOPE_CHARS = 86'000'000;
inline constexpr std::size_t ANNOTATION_SAVE_CHARS = 8'100'000;
inline constexpr std::size_t M14_IMPORT_CHARS = 2'800'000;
inline constexpr std::size_t MANUAL_PACK_CHUNK_CHARS = 1'500'000;
inline constexpr std::size_t DEFAULT_ENVELOPE_CHARS = 1'000'000;
inline constexpr std::size_t M11_ENVELOPE_OVERHEAD = 16'384;
// Decoded byte limits of an aligner import by role.
inline constexpr std::pair<std::string_view, std::uint64_t> M11_INPUT_LIMITS[] = {
    {"audio", 64'000'000}, {"dictionary", 16'000'000}, {"transcript", 2'000'000}};

inline constexpr std::size_t MAX_BATCH_INPUTS = 1'000;
inline constexpr std::uint64_t RESULT_RANGE_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_VERIFIED_RESULT_BYTES = 64'000'000;
inline constexpr std::size_t EXISTING_DIGEST_BLOCK = 65'536;
inline constexpr std::size_t HASH_BLOCK_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_TEXTGRID_BYTES = 2'000'000;
inline constexpr std::size_t MAX_EXPORT_NAME_CHARS = 220;
inline constexpr int MAX_PAIRED_NUMBER = 10'000;
inline constexpr std::size_t EXPORT_RECEIPT_CHUNK = 3'004;
inline constexpr std::size_t JOB_PREFIX_CHARS = 8;
inline constexpr std::uint64_t MAX_LIP_COMPANION_BYTES = 2'000'000;
inline constexpr std::uint64_t MAX_LIP_REPLY_BYTES = 2'000'000;

inline constexpr std::string_view UNSUPPORTED_TASK = "不支持的任务操作。";
inline constexpr std::string_view BATCH_REQUEST_INVALID = "批次请求不正确。";
inline constexpr std::string_view UNSUPPORTED_ASSOCIATION = "不支持的关联。";
inline constexpr std::string_view PARENT_SOURCE_INVALID = "参数来源不正确。";
inline constexpr std::string_view RESULT_NOT_READY = "分析结果尚不可用。";
inline constexpr std::string_view RESULT_FILE_INVALID = "结果文件不正确。";
inline constexpr std::string_view RESULT_VERIFY_FAILED = "结果校验失败。";
inline constexpr std::string_view SELECT_RESULT_DIRECTORY = "请选择结果目录。";
inline constexpr std::string_view BATCH_SOURCES_EXPIRED =
    "此历史批次的子目录授权已失效，请取消结果与WAV同目录并选择结果目录。";
inline constexpr std::string_view SOURCE_DIRECTORY_NOT_GRANTED = "源音频目录没有结果保存授权。";
inline constexpr std::string_view EXPORT_NAME_UNSUPPORTED = "输出文件名不受支持。";
inline constexpr std::string_view RESULT_DIRECTORY_CHANGED = "结果目录在保存期间发生变化，请重新保存。";
inline constexpr std::string_view RESULT_DOWNLOAD_INCOMPLETE = "结果下载不完整。";
inline constexpr std::string_view PARAMETER_FORMAT_UNSUPPORTED = "参数结果文件格式不受支持。";
inline constexpr std::string_view EXPORT_NAME_TOO_LONG = "输出文件名过长，请缩短音频名。";
inline constexpr std::string_view TOO_MANY_SAME_NAMES = "同名结果过多，请选择新的结果目录。";
inline constexpr std::string_view EXPORT_RECEIPT_FAILED =
    "文件已保存，但缓存导出登记失败。缓存暂按未导出结果的期限保留。";
inline constexpr std::string_view AUDIO_DURATION_LIMIT = "最长支持 30 分钟，请先切分音频。";
inline constexpr std::string_view AUDIO_FORMAT_UNSUPPORTED = "音频采样率或声道格式不受支持。";
// Codes of a recording's listing problem; the text is the reader's own reason
// (a header refusal) or the refusal texts above.
inline constexpr std::string_view PROBLEM_TRUNCATED = "truncated_audio";
inline constexpr std::string_view PROBLEM_NOT_READABLE = "unreadable_audio";
inline constexpr std::string_view PROBLEM_DURATION = "duration_limit";
inline constexpr std::string_view PROBLEM_FORMAT = "unsupported_audio";
inline constexpr std::string_view SELECT_LEGACY_LIP = "请选择旧唇形 PKL。";
inline constexpr std::string_view CONVERTED_NAME_TOO_LONG = "转换文件名过长。";
inline constexpr std::string_view COMPANION_AMBIGUOUS = "伴随时间戳文件不明确。";
inline constexpr std::string_view COMPANION_TOO_LARGE = "伴随时间戳超过 2 MB。";
inline constexpr std::string_view LEGACY_LIP_CHANGED = "旧 PKL 已变化，请刷新。";
inline constexpr std::string_view COMPANION_CHANGED = "伴随时间戳已变化。";

// The parameter window of a streamed parameter file, by the service's `detail`.
inline constexpr std::pair<std::string_view, std::string_view> PARAMETER_WINDOW_TEXTS[] = {
    {"preview_busy", "已有预览正在读取，请稍后重试。"},
    {"parameter_read_timeout", "参数表索引超时，请优先打开同名 SQLite 结果。"},
    {"parameter_input_budget", "参数文件超过读取预算，请优先打开同名 SQLite 结果。"},
    {"invalid_parameter_table", "参数文件结构不受支持或包含公式。"},
    {"parameter_read_failed", "参数读取进程未完成，请重新打开结果。"},
};
inline constexpr std::string_view PARAMETER_WINDOW_FAILED = "参数窗口读取失败，请检查本机任务服务。";
// The table preview of any other file, by the service's `detail`.
inline constexpr std::pair<std::string_view, std::string_view> PARAMETER_TABLE_TEXTS[] = {
    {"parameter_input_budget", "参数文件超过 16 MB。"},
    {"parameter_read_timeout", "参数表读取超时，请使用较小的表。"},
    {"preview_busy", "已有预览正在读取，请稍后重试。"},
    {"invalid_parameter_table", "参数表格式不受支持、包含公式或超过显示预算。原文件未修改。"},
    {"parameter_read_failed", "参数读取子进程未能完成。请使用完整研究工作台修复版，原文件未修改。"},
    {"preview_platform_unverified", "此平台的参数读取尚未验证。"},
};
inline constexpr std::string_view PARAMETER_TABLE_FAILED =
    "参数读取服务失败。请检查本机后台，不能据此判断原参数文件损坏。";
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
    // (PROBLEM_* below), the other facts then null.
    nlohmann::json probe(const std::string& file_id);
    struct LipInput {
        std::string bytes;
        std::string name;
        bool companion_found = false;
    };
    LipInput lip_input(const std::string& file_id);
    // Saves the succeeded results of a batch (or, with `single`, of one job)
    // into the granted folder `directory`.
    nlohmann::json save(const std::string& id, const std::string& directory, bool single = false,
                        bool beside_sources = false);
    // Marks saved result assets as exported; answers a warning text when the
    // service could not record it.
    std::optional<std::string> record_export(const std::vector<std::string>& asset_ids);
    // Verified read of one result file of a succeeded job: its bytes.
    std::string verified_result(const std::string& job_id, const std::string& file_id,
                                const std::vector<std::string_view>& operations);

    void close();
    bool closing() const;

private:
    nlohmann::json submit(const nlohmann::json& envelope);
    nlohmann::json parent(const std::string& file_id);
    nlohmann::json textgrid(const std::string& file_id);
    // The "parameters" operation: the window of a parameter bundle, or the
    // table of any other parameter file.
    nlohmann::json parameters(const std::string& file_id, const nlohmann::json& view);

    FileProvider& provider_;
    LocalService& service_;
    mutable std::mutex mutex_;
    bool closing_ = false;
    std::map<std::string, std::vector<std::string>> batch_sources_;
    std::map<std::pair<std::string, std::string>, nlohmann::json> stream_sources_;
};

}  // namespace zav_desktop
