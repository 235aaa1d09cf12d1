#pragma once
// A desktop recording project: an ordinary folder holding append-only chunk
// files of raw float32 samples, the manifest `project.json` ("zav-recording/1")
// with a history copy of each commit, the single-writer lock, each capture's
// recovery record, and the bounded readers that turn an edit list back into
// samples.
//
//   Project project(folder, /*create=*/true);       // takes the lock
//   Span span = save_pcm(project.root(), "takes/<id>/raw/000000.f32", block);
//   auto next = project.data();
//   ... add a take whose raw version plays `span` ...
//   project.commit(next);                             // history copy, then project.json
//   AudioBlock view = read_range(project.root(), spans, 0, 48000);
//
// Raw audio is never rewritten: chunk files are created exclusively, synced
// and then only read. JSON files are replaced whole (atomic_json), so a
// reader sees either the old or the new text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/recording/edits.h"
#include "phonetic_core/recording/signal.h"

namespace zav_desktop::recording {

namespace fs = std::filesystem;
using phonetic_core::recording::AudioBlock;
using phonetic_core::recording::EditList;
using phonetic_core::recording::Span;
using Json = nlohmann::ordered_json;

inline constexpr const char* SCHEMA = "zav-recording/1";
inline constexpr std::int64_t CHUNK_FRAMES = 131072;
inline constexpr std::uintmax_t MAX_MANIFEST = 33554432;
inline constexpr std::size_t MAX_TAKES = 10000;
inline constexpr std::int64_t READ_WINDOW = 1000000;
inline constexpr std::size_t HASH_BLOCK = 1048576;
inline constexpr const char* LOCK_NAME = ".m16-writer.lock";
inline constexpr const char* FREE_TASK = "__free__";
// History copies kept under manifests/: the newest ones, and beyond them
// the newest copy of each of the last days.
inline constexpr std::size_t HISTORY_KEEP_LATEST = 20;
inline constexpr int HISTORY_KEEP_DAYS = 30;

inline constexpr const char* MANIFEST_SIZE_LIMIT = "工程清单超过 32 MiB 安全预算";
inline constexpr const char* MANIFEST_TOO_LARGE = "清单过大";
inline constexpr const char* RESOURCE_PATH_INVALID = "工程资源路径无效";
inline constexpr const char* RESOURCE_OUTSIDE_PROJECT = "工程资源越界";
inline constexpr const char* RAW_CHUNK_INVALID = "无效原始采样块";
inline constexpr const char* SHORT_WRITE = "音频短写，保留恢复数据";
inline constexpr const char* AUDIO_FILE_SIZE_INVALID = "音频落盘大小错误";
inline constexpr const char* SEGMENT_FRAME_INDEX_INVALID = "工程片段帧索引无效";
inline constexpr const char* CHUNK_SIZE_MISMATCH = "音频分块大小与清单不一致";
inline constexpr const char* CHUNK_VALIDATION_FAILED = "音频分块校验失败";
inline constexpr const char* CHUNK_READ_INCOMPLETE = "音频分块读取不完整";
inline constexpr const char* NONFINITE_AUDIO = "音频含非有限值";
inline constexpr const char* AUDIO_WINDOW_EXCEEDED = "请求超过有界音频窗口";
inline constexpr const char* EMPTY_DIRECTORY_REQUIRED = "新工程需要空目录，请选择一个新的空文件夹";
inline constexpr const char* SECOND_WRITER_DENIED = "工程已在另一个窗口打开，当前拒绝第二写者";
inline constexpr const char* PROJECT_MISSING = "目录中没有 recording/1 工程";
inline constexpr const char* PROJECT_ALREADY_EXISTS = "该目录已有录音工程，请使用打开工程";
inline constexpr const char* PROJECT_FORMAT_UNSUPPORTED = "工程版本或结构不支持";
inline constexpr const char* TAKE_COUNT_LIMIT = "工程 take 数量超过 10000";
inline constexpr const char* DUPLICATE_TAKE_ID = "工程含重复 take ID";
inline constexpr const char* VERSION_INDEX_INVALID = "工程版本索引无效";
inline constexpr const char* TAKE_RECORD_INCOMPLETE = "工程 take 记录缺少必需字段";
inline constexpr const char* RECOVERED_PARTIAL_ERROR = "异常中断恢复，仅包含已落盘且哈希通过的前缀，末尾可能缺失";

// Invalid data: a bad request, a bad file or a broken invariant.
class StorageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// A failure of the file system, or one of save_pcm's explicit write checks.
class StorageIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 32 lower-case hex digits of a random (version 4) UUID.
std::string uid();
// ISO 8601 UTC with microseconds (left out when zero) and "+00:00".
std::string now();

// Two-space indented UTF-8 JSON, written to a temporary file beside the
// target, synced, and renamed over it. Parent folders are created.
void atomic_json(const fs::path& path, const Json& value);
// A JSON file of at most MAX_MANIFEST bytes.
Json read_json(const fs::path& path);

// `relative` (a JSON text) resolved inside the resolved root.
fs::path safe_path(const fs::path& root, const nlohmann::json& relative);
// A file-name stem usable on every platform.
std::string safe_name(const std::string& value);

// Writes one new chunk file and returns its span record.
Span save_pcm(const fs::path& root, const std::string& relative, const AudioBlock& block);
void validate_span(const fs::path& root, const Span& span, bool hash = false);
// Blocks of at most `block_frames` frames, never crossing a span boundary.
void iter_audio(const fs::path& root, const EditList& spans, std::int64_t block_frames,
                const std::function<void(const AudioBlock&)>& visit);
AudioBlock read_range(const fs::path& root, const EditList& spans, std::int64_t start, std::int64_t end,
                      std::int64_t limit = READ_WINDOW);

class Project {
public:
    // Opens (create false) or creates a project and takes its writer lock.
    Project(const fs::path& folder, bool create);
    ~Project();
    Project(const Project&) = delete;
    Project& operator=(const Project&) = delete;

    const fs::path& root() const { return root_; }
    const Json& data() const { return data_; }
    const std::vector<Json>& recoveries() const { return recoveries_; }
    bool is_open() const { return lock_fd_ >= 0; }

    // Checks a manifest (the open one by default) as opening does.
    void validate(const Json& manifest) const;
    void validate() const { validate(data_); }
    // Commits `manifest` as the next revision: a history copy, then
    // project.json, and only then the open manifest.
    void commit(const Json& manifest);
    void scan_recovery();
    void close();

private:
    void prune_history() const;

    fs::path root_;
    int lock_fd_ = -1;
    Json data_;
    std::vector<Json> recoveries_;
};

}  // namespace zav_desktop::recording
