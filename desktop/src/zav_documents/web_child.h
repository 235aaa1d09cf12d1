#pragma once
// The paper library of a web project, run in a child process of its own.
//
// The child reads `request.json` ({"operation", "args"}) from a scratch
// folder, works on that folder's `cache` (the paper store), `libraries`
// (personal libraries) and `trash`, reports progress in `progress.json` and
// answers in `response.json`. It takes no path from the user beyond names
// checked inside the scratch folder.
//
//   zav_documents::Json value = zav_documents::web_execute(scratch, "status", {});
//   return zav_documents::web_child_main(argc, argv);   // the process role
#include <filesystem>
#include <string>

#include "zav_documents/papers.h"

namespace zav_documents {

inline constexpr std::string_view WEB_LIBRARY = "我的 PDF";
inline constexpr std::uintmax_t MAX_WEB_RESPONSE = 50'000'000;

namespace paper_text {
inline constexpr std::string_view WEB_OPERATION_INVALID = "论文操作无效。";
inline constexpr std::string_view WEB_OPERATION_INCOMPLETE = OPERATION_INCOMPLETE;
inline constexpr std::string_view RESTORE_BLOCKED = "原位置已有同名文件，未覆盖。请先整理后重试。";
}  // namespace paper_text

// One operation on the scratch folder `folder`; its value, or a failure.
Json web_execute(const std::filesystem::path& folder, const std::string& operation, const Json& args);

// The child's whole run: argv[1] names request.json. Exit status 0 when a
// response was written.
int web_child_main(int argc, char** argv);

}  // namespace zav_documents
