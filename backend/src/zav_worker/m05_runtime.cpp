#include "zav_worker/m05_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "phonetic_core/lip/stabilizer.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/m05_video.h"

namespace zav_worker {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* VERSION_MISMATCH = "legacy_runtime_version_mismatch";
constexpr const char* HASH_MISMATCH = "legacy_model_hash_mismatch";

std::string dotted(unsigned version) {
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

bool lower_hex64(const std::string& text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The lock's bytes, read without following a link and within its bound.
std::optional<std::string> lock_bytes(const fs::path& path) {
    const io::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > M05_RUNTIME_LOCK_MAX_BYTES) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// A model path of the lock: relative, made of plain names only.
bool plain_relative(const std::string& text) {
    if (text.empty() || text.size() > 255 || text.front() == '/') return false;
    for (const auto& part : fs::path(text)) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "..") return false;
    }
    return text.find('\\') == std::string::npos && text.find('\0') == std::string::npos;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace

fs::path tracker_resource_folder() {
    const char* named = std::getenv(M05_RESOURCES_VARIABLE);
    if (named != nullptr && *named != '\0') return fs::path(named);
    return fs::path(own_executable()).parent_path() / "resources" / "m05";
}

ojson installed_video_runtime() {
    ojson versions = ojson::object();
    versions[std::string(SYNTHETIC_TRACKER_PACKAGE)] = std::string(SYNTHETIC_TRACKER_VERSION);
    versions["libavformat"] = dotted(avformat_version());
    versions["libavcodec"] = dotted(avcodec_version());
    versions["libswscale"] = dotted(swscale_version());
    return versions;
}

ojson verify_tracker_runtime(const fs::path& folder) {
    const auto bytes = lock_bytes(folder / M05_RUNTIME_LOCK);
    if (!bytes) throw M05Failure(VERSION_MISMATCH);
    const ojson lock = read_ordered_json(*bytes, false);
    if (!lock.is_object()) throw M05Failure(VERSION_MISMATCH);
    const auto versions = lock.find("versions");
    const auto models = lock.find("models");
    if (versions == lock.end() || !versions->is_object() || models == lock.end() || !models->is_object() ||
        models->size() > M05_RUNTIME_MAX_MODELS) {
        throw M05Failure(VERSION_MISMATCH);
    }
    // The tracker itself must be pinned, and every pinned package installed
    // at exactly its version.
    if (!versions->contains(std::string(SYNTHETIC_TRACKER_PACKAGE))) throw M05Failure(VERSION_MISMATCH);
    const ojson installed = installed_video_runtime();
    for (const auto& [package, version] : versions->items()) {
        const auto found = installed.find(package);
        if (found == installed.end() || !version.is_string() || *found != version) throw M05Failure(VERSION_MISMATCH);
    }
    ojson hashes = ojson::object();
    for (const auto& [relative, digest] : models->items()) {
        if (!plain_relative(relative) || !digest.is_string() || !lower_hex64(digest.get<std::string>())) {
            throw M05Failure(HASH_MISMATCH);
        }
        const fs::path path = folder / relative;
        try {
            io::no_links(path);
        } catch (const std::exception&) {
            throw M05Failure(HASH_MISMATCH);
        }
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(path, error)) || error) throw M05Failure(HASH_MISMATCH);
        if (sha256_file(path) != digest.get<std::string>()) throw M05Failure(HASH_MISMATCH);
        hashes[relative] = digest;
    }
    return hashes;
}

void write_tracker_resources(const fs::path& folder, const FaceTracker& tracker) {
    ojson spec = ojson::object();
    spec["tracker"] = tracker.backend();
    spec["neighbors"] = phonetic_core::lip::mesh_neighbors(tracker.connections());
    write_text(folder / M05_METRIC_SPEC, write_json(spec, COMPACT_JSON) + "\n");
    ojson lock = ojson::object();
    lock["versions"] = installed_video_runtime();
    lock["models"] = {{std::string(M05_METRIC_SPEC), sha256_file(folder / M05_METRIC_SPEC)}};
    write_text(folder / M05_RUNTIME_LOCK, write_json(lock, INDENTED_JSON) + "\n");
}

}  // namespace zav_worker
