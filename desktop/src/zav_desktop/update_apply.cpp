#include "zav_desktop/update_apply.h"

#include <fstream>

#include "zav_contracts/json_text.h"
#include "zav_desktop/updates.h"

namespace zav_desktop {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool is_link(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::symlink;
}

}  // namespace

fs::path plain_path(const fs::path& path, const fs::path& root) {
    const fs::path absolute_root = fs::absolute(root).lexically_normal();
    const fs::path absolute = fs::absolute(path).lexically_normal();
    if (!inside(absolute, absolute_root)) throw UpdateError("APPLY_PATH", "更新文件位置无效。");
    fs::path current = absolute;
    while (true) {
        std::error_code error;
        const auto status = fs::symlink_status(current, error);
        if (status.type() == fs::file_type::symlink) throw UpdateError("APPLY_PATH", "更新目录包含链接，已阻止使用。");
        if (current == absolute_root || !current.has_relative_path() || current == current.parent_path()) break;
        current = current.parent_path();
    }
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    const fs::path resolved_root = fs::weakly_canonical(absolute_root, error);
    if (error || !inside(resolved, resolved_root)) throw UpdateError("APPLY_PATH", "更新文件越出所属目录。");
    return absolute;
}

std::vector<fs::path> owned_tree(const fs::path& folder, const fs::path& root) {
    std::vector<fs::path> out;
    std::vector<fs::path> stack{plain_path(folder, root)};
    while (!stack.empty()) {
        const fs::path current = stack.back();
        stack.pop_back();
        out.push_back(current);
        if (is_link(current) || !fs::is_directory(current)) continue;
        for (const auto& entry : fs::directory_iterator(current)) stack.push_back(plain_path(entry.path(), root));
    }
    return out;
}

nlohmann::json read_update_json(const fs::path& path, std::uintmax_t limit) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::string text;
    text.resize(limit + 1);
    file.read(text.data(), static_cast<std::streamsize>(limit + 1));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > limit) throw UpdateError("APPLY_METADATA", "更新说明文件超过限制。");
    nlohmann::json value = zav_worker::read_json(text, false);
    if (value.is_discarded()) throw std::invalid_argument("update metadata is not JSON");
    if (!value.is_object()) throw UpdateError("APPLY_METADATA", "更新说明文件无效。");
    return value;
}

}  // namespace zav_desktop
