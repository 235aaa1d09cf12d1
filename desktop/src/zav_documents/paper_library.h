#pragma once
// The personal paper library: the PDFs in one folder tree of the user's
// choice. Listings never follow a link, imports and moves never overwrite a
// file, and nothing is deleted outright: a PDF goes to the recycle bin and a
// dissolved folder gives its contents to its parent.
//
//   PersonalPaperLibrary library("/home/me/Papers");
//   Json listing = library.entries();          // {root, folders, documents}
//   library.import_files({"/tmp/a.pdf"}, "读过");
//   library.move(id, "");                       // back to the root
//
// Documents are named by ids derived from their relative paths, so an id
// changes when its PDF moves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zav_documents/papers.h"

namespace zav_documents {

inline constexpr std::uintmax_t MAX_IMPORT_BYTES = 200'000'000;
inline constexpr int MAX_IMPORT_PAGES = 1'000;
inline constexpr std::size_t MAX_LIBRARY_FOLDER_NAME = 80;

namespace paper_text {
inline constexpr std::string_view LIBRARY_LINKED = "论文文件夹不能位于符号链接或联接内。";
inline constexpr std::string_view LIBRARY_MISSING = "论文文件夹不存在，请重新选择。";
inline constexpr std::string_view PLACE_INVALID = "库内位置无效。";
inline constexpr std::string_view PLACE_OUTSIDE = "操作必须位于所选论文文件夹内。";
inline constexpr std::string_view PLACE_ESCAPES = "库内位置越界。";
inline constexpr std::string_view PLACE_LINKED = "不能读取或整理符号链接与联接。";
inline constexpr std::string_view LOCAL_ID_INVALID = "本地 PDF 编号无效。";
inline constexpr std::string_view LOCAL_MISSING = "PDF 已被移动或不存在，请刷新本地库。";
inline constexpr std::string_view LIBRARY_FOLDER_NAME = "收藏夹名称无效，请使用普通文件夹名称。";
inline constexpr std::string_view TARGET_FOLDER_MISSING = "目标收藏夹不存在。";
inline constexpr std::string_view TRASH_FAILED = "无法移入回收站，PDF 保留。请关闭其他阅读窗口后重试。";
inline constexpr std::string_view ROOT_NOT_DELETABLE = "不能删除论文根文件夹。";
inline constexpr std::string_view FOLDER_HAS_LINKS = "收藏夹包含符号链接或联接，请先在文件管理器中整理。";
inline constexpr std::string_view PARENT_HAS_NAME_BEFORE = "上一级已有同名文件或文件夹：";
inline constexpr std::string_view PARENT_HAS_NAME_AFTER = "。未移动文件，也未删除收藏夹。";
inline constexpr std::string_view PARENT_NAME_APPEARED = "上一级出现同名项目，已停止整理。";
inline constexpr std::string_view DISSOLVE_RESTORED = "无法删除收藏夹，文件已保留在原位置。请检查文件占用和文件夹权限。";
inline constexpr std::string_view DISSOLVE_PARTIAL =
    "整理未完成，部分文件已留在上一级。文件未删除，请刷新并检查两个位置。";
inline constexpr std::string_view IMPORT_NOT_PDF_FILE = "请选择不超过 200 MB 的 PDF。";
inline constexpr std::string_view IMPORT_EXISTS = "同名文件已存在，未覆盖。";
inline constexpr std::string_view IMPORT_NOT_PDF = "文件不是有效 PDF。";
inline constexpr std::string_view IMPORT_UNSUPPORTED = "暂不支持加密 PDF 或超过 1000 页的文档。";
inline constexpr std::string_view MOVE_EXISTS = "目标收藏夹已有同名 PDF，未覆盖。";
inline constexpr std::string_view LIBRARY_NOT_CHOSEN = "请先选择本地论文文件夹。";
inline constexpr std::string_view LIBRARY_INSIDE_STORE = "请选择独立于应用论文缓存的文件夹。";
inline constexpr std::string_view LOCAL_NO_TRANSLATION = "本地 PDF 没有服务器译文。";
}  // namespace paper_text

// A dissolution refused because the parent already holds a child's name.
class PaperFolderCollision : public PaperError {
public:
    explicit PaperFolderCollision(std::string name);
    static constexpr std::string_view code = "paper_folder_collision";
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// Whether `path` itself (not followed) is a symbolic link or reparse point.
bool linked(const std::filesystem::path& path);

// What the PDF reader found in a file.
struct PdfFacts {
    bool encrypted = false;
    int pages = 0;
};
// Opens a PDF with qpdf; std::runtime_error with the reader's text when it
// cannot; `encrypted` also for a document that needs a password.
PdfFacts pdf_facts(const std::filesystem::path& path);

class PersonalPaperLibrary {
public:
    using TrashFunction = std::function<bool(const std::filesystem::path&)>;
    using CopyFunction = std::function<void(const std::filesystem::path& source, const std::filesystem::path& target)>;

    explicit PersonalPaperLibrary(const std::filesystem::path& folder);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path safe(const Json& relative) const;
    static std::string identity(const std::string& relative);
    Json entries();
    std::filesystem::path find(const std::string& id);
    Json create_folder(const Json& name);
    Json remove(const std::string& id, const TrashFunction& trash = {});
    std::filesystem::path folder(const Json& relative) const;
    Json delete_folder(const Json& relative);
    Json import_files(const std::vector<std::filesystem::path>& sources, const Json& target,
                      const CopyFunction& copy = {});
    Json move(const std::string& id, const Json& target);

    // The relative path (with "/") of a full path under the root.
    std::string relative_of(const std::filesystem::path& path) const;

private:
    std::filesystem::path root_;
    bool indexed_ = false;
    std::map<std::string, std::string> index_;  // id -> relative path
};

// The system recycle bin through QFile::moveToTrash.
bool move_to_trash(const std::filesystem::path& path);

}  // namespace zav_documents
