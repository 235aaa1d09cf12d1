#include "zav_desktop/vocal_tract/files.h"

#include <fstream>
#include <random>

#include "zav_contracts/json_text.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/vocal_video.h"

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

// A refused export step as the window's failure reply shows it.
NativeError video_refusal(const zav_worker::vocal_video::VideoError& e) {
    NativeError out(e.what());
    if (e.display().is_object()) out.set_display(e.display());
    return out;
}

std::string body_id(const json& body) {
    const auto found = body.is_object() ? body.find("id") : body.end();
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<zav_worker::vocal_video::VideoSession> VocalFiles::current_video() {
    std::lock_guard g(video_guard_);
    return video_;
}

void VocalFiles::close() {
    if (const auto video = current_video()) video->raise_cancel();
    std::lock_guard g(lock_);
    if (const auto video = current_video(); video && !video->closed()) video->cancel();
}

json VocalFiles::invoke(const std::string& op, const json& body, VocalTractClient& client,
                        const std::optional<fs::path>& path) {
    // A cancel reaches a finish that holds the lock (an MP4 transcode) at once.
    if (op == "video/cancel") {
        if (const auto video = current_video(); video && video->id() == body_id(body)) video->raise_cancel();
    }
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
    namespace vv = zav_worker::vocal_video;
    try {
        if (op == "video/begin") {
            if (const auto video = current_video(); video && !video->closed())
                throw refusal("已有视频正在导出", "errors.vocalTract.videoExportBusy");
            auto created = std::make_shared<vv::VideoSession>(*path, body);
            {
                std::lock_guard v(video_guard_);
                video_ = created;
            }
            return {{"id", created->id()}};
        }
        const auto video = current_video();
        if (!video || video->id() != body_id(body))
            throw refusal("视频导出会话已失效", "errors.vocalTract.videoSessionExpired");
        if (op == "video/chunks") return video->append(body);
        if (op == "video/finish") return video->finish();
        if (op == "video/cancel") return video->cancel();
    } catch (const vv::VideoError& e) {
        throw video_refusal(e);
    }
    throw refusal("不支持的声道文件操作", "errors.vocalTract.fileOperationUnsupported");
}

}  // namespace zav_desktop::vocal_tract
