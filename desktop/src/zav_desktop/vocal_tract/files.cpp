#include "zav_desktop/vocal_tract/files.h"

#include <fstream>
#include <random>

#include "zav_contracts/json_text.h"
#include "zav_worker/io/state_file.h"

namespace zav_desktop::vocal_tract {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

NativeError refusal(const char* text, const char* key) {
    NativeError e(text);
    e.set_display(display_descriptor(key, {}));
    return e;
}

std::string random_hex() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::uniform_int_distribution<int> d(0, 15);
    std::string out;
    for (int i = 0; i < 32; ++i) out += hex[d(gen)];
    return out;
}

}  // namespace

json VocalFiles::invoke(const std::string& op, const json& body, VocalTractClient& client,
                        const std::optional<fs::path>& path) {
    std::lock_guard g(lock_);
    if (needs_path(op) && !path) return {{"cancelled", true}};
    if (op == "document/open" || op == "preset-pack/open") {
        std::ifstream in(*path, std::ios::binary);
        if (!in) throw std::runtime_error("Cannot read " + path->string());
        std::string text(MAX_VOCAL_FILE_BYTES + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (static_cast<std::uintmax_t>(in.gcount()) > MAX_VOCAL_FILE_BYTES)
            throw refusal("声道文件超过 8 MB", "errors.vocalTract.fileSizeLimit");
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        const json value = zav_worker::read_json(text);
        const json document = client.invoke(op == "document/open" ? "document/validate" : "preset-pack/validate", value);
        return {{"document", document}, {"name", path->filename().string()}};
    }
    if (op == "document/save" || op == "preset-pack/save") {
        const json document = client.invoke(op == "document/save" ? "document/create" : "preset-pack/create", body);
        const std::string text = zav_worker::write_json(document, zav_worker::INDENTED_JSON);
        if (text.size() > MAX_VOCAL_FILE_BYTES) throw refusal("声道文件超过 8 MB", "errors.vocalTract.fileSizeLimit");
        const fs::path next = path->parent_path() / ("." + path->filename().string() + "." + random_hex() + ".tmp");
        try {
            zav_worker::io::replace_file(next, *path, text);
        } catch (...) {
            std::error_code ignored;
            fs::remove(next, ignored);
            throw;
        }
        return {{"saved", true}, {"name", path->filename().string()}};
    }
    if (op != "video/begin" && op.starts_with("video/")) throw refusal("视频导出会话已失效", "errors.vocalTract.videoSessionExpired");
    throw refusal("不支持的声道文件操作", "errors.vocalTract.fileOperationUnsupported");
}

}  // namespace zav_desktop::vocal_tract
