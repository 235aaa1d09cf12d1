#pragma once
// WAV export of a recording project: which versions of which takes a scope
// names, and the export itself, which writes them as WAV files into a new
// dated folder outside the project beside a JSON and a CSV manifest. Every
// file is written under a `.partial` name, read back, hashed and only then
// published under its final name. The project is only read.
//
//   auto items = export_items(project.data(), {{"mode", "versions"}});
//   export_audio(project.root(), items, picked, "FLOAT", result, cancel,
//                MAX_EXPORT_FRAMES, task_summary(project.data()));
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zav_desktop/recording/storage.h"

namespace zav_desktop::recording {

inline constexpr const char* EXPORT_SCHEMA = "zav-recording-export/1";
inline constexpr std::int64_t MAX_EXPORT_FRAMES = 16000000;
inline constexpr std::int64_t MAX_EXPORT_SAMPLE_BYTES = 268435456;
inline constexpr double PCM16_MAX = 1.0 - 1.0 / 32768.0;
inline constexpr double PCM24_MAX = 1.0 - 1.0 / 8388608.0;
inline constexpr const char* EXPORT_FOLDER_PREFIX = "录音导出-";
inline constexpr const char* FREE_RECORDING_NAME = "自由录音";

inline constexpr const char* EXPORT_OUTSIDE_PROJECT = "请将导出保存到工程之外的目录，保护原始数据";
inline constexpr const char* EXPORT_SCOPE_INVALID = "导出范围无效";
inline constexpr const char* SELECT_TAKE_FIRST = "请先选择一段录音";
inline constexpr const char* EXPORT_SELECTION_INVALID = "导出选区超出所选版本或为空";
inline constexpr const char* NOTHING_TO_EXPORT = "没有可导出的录音或选区";
inline constexpr const char* WAV_FORMAT_UNSUPPORTED = "不支持的 WAV 格式";
inline constexpr const char* PCM_RANGE_EXCEEDED = "PCM 导出超过目标量化格式范围，请选择 float32 或先显式减小数字增益";
inline constexpr const char* BATCH_EXPORT_CANCELLED = "批量导出已取消，已完成文件保留";
inline constexpr const char* EXPORT_CANCELLED = "导出已取消";
inline constexpr const char* EXPORT_READBACK_INVALID = "导出文件回读格式验证失败";
inline constexpr const char* EXPORT_PUBLISH_INVALID = "导出发布路径无效或已占用";

// Frames per WAV file for a channel count: at most 256 MiB of samples.
std::int64_t export_frames_per_file(std::int64_t channels, std::int64_t most = MAX_EXPORT_FRAMES);
// The items (take fields, `version`, `name`) of an export request's scope.
std::vector<Json> export_items(const Json& manifest, const Json& request);
// One {id, prompt, status} per task of the manifest.
Json task_summary(const Json& manifest);
// A spreadsheet-safe CSV cell text.
std::string csv_safe(const std::string& text);
// The whole export; every outcome goes to the result file.
void export_audio(const fs::path& root, const std::vector<Json>& items, const fs::path& picked,
                  const std::string& subtype, const fs::path& result, const fs::path& cancel,
                  std::int64_t most_frames, const Json& summary);

}  // namespace zav_desktop::recording
