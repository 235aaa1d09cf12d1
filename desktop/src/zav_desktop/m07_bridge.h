#pragma once
// The native side of the page's phonation continua: a granted WAV
// registered as an input of the local task service, phonation jobs
// submitted and listed under the fixed local project, the per-step F0
// curves of a generated continuum read from its verified metadata file, and
// a succeeded job's files saved into a new folder of a granted output
// directory. Beyond handing the verified metadata to the F0 display
// function no science runs here.
//
//   M07Bridge bridge(task_bridge, provider, service);
//   Json ref = bridge.invoke({{"op", "m07_source"}, {"id", file_id}});               // {asset_id, sha256}
//   Json job = bridge.invoke({{"op", "m07_create"}, {"body", request}});              // the job's view
//   Json jobs = bridge.invoke({{"op", "m07_list"}});                                  // phonation job views
//   Json f0 = bridge.invoke({{"op", "m07_f0"}, {"job", id}});                         // per-step F0 curves
//   Json saved = bridge.invoke({{"op", "m07_save"}, {"job", id}, {"directory", grant}, {"name", "pair"}});
//
// Refusals are FileAccessErrors with the texts below.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"

namespace zav_desktop {

class TaskBridge;

inline constexpr std::size_t M07_MAX_SOURCE_BYTES = 8'000'000;
inline constexpr std::size_t M07_MAX_F0_DOCUMENT_BYTES = 2'000'000;
inline constexpr std::size_t M07_MAX_GROUP_NAME_CHARS = 120;
inline constexpr int M07_MAX_FOLDER_TRIES = 10'000;
inline constexpr std::size_t M07_LIST_LIMIT = 100;
inline constexpr std::string_view M07_METADATA_NAME = "m07.zav.json";

inline constexpr std::string_view M07_UNAVAILABLE = "发声类型合成操作不可用";
inline constexpr std::string_view M07_WAV_SIZE = "发声类型合成支持 8 MB 以内的 WAV 文件";
inline constexpr std::string_view M07_SOURCE_CHANGED = "输入音频已变化";
inline constexpr std::string_view M07_PROJECT_MISMATCH = "项目不匹配";
inline constexpr std::string_view M07_NOT_COMPLETE = "本组尚未完整成功";
inline constexpr std::string_view M07_F0_TOO_LARGE = "基频曲线数据过多，请缩小分析范围";
inline constexpr std::string_view M07_CHOOSE_OUTPUT = "请选择输出位置";
inline constexpr std::string_view M07_BAD_GROUP_NAME = "结果组名称不正确，请重新选择本组保存";
inline constexpr std::string_view M07_TOO_MANY_GROUPS = "同名结果过多，请选择新的输出位置";

class M07Bridge {
public:
    M07Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service);

    // Dispatches one envelope whose `op` begins with "m07_".
    nlohmann::json invoke(const nlohmann::json& envelope);

private:
    nlohmann::json source(const nlohmann::json& envelope);
    nlohmann::json create(const nlohmann::json& envelope);
    nlohmann::json list();
    nlohmann::json f0(const nlohmann::json& envelope);
    nlohmann::json save(const nlohmann::json& envelope);
    // The job's view when it is a succeeded phonation job.
    nlohmann::json succeeded_job(const nlohmann::json& envelope);

    TaskBridge& tasks_;
    FileProvider& provider_;
    LocalService& service_;
};

}  // namespace zav_desktop
