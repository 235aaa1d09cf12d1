#include "phonetic_core/vocal_tract/native_resources.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/sha256.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/utsname.h>
#endif

namespace phonetic_core::vocal_tract {

const char* const VTL_SOURCE_SHA256 = ZAV_VT_SOURCE_SHA256;

namespace {

struct PlatformFiles {
    const char* platform;
    std::array<const char*, 2> processors;
    const char* synthesis;
    const char* analysis;
    const char* geometry;
};

constexpr std::array<PlatformFiles, 4> PLATFORMS = {{
    {"win32", {"x86_64", "arm64"}, "VocalTractLabApi.dll", "VocalTractLabAnalysis.dll", "geometry_p2.dll"},
    {"darwin", {"x86_64", "arm64"}, "libVocalTractLabApi.dylib", "libVocalTractLabAnalysis.dylib", "libgeometry_p2.dylib"},
    {"linux", {"x86_64", "arm64"}, "libVocalTractLabApi.so", "libVocalTractLabAnalysis.so", "libgeometry_p2.so"},
    {"emscripten", {"wasm32", "wasm32"}, "libVocalTractLabApi.so", "libVocalTractLabAnalysis.so", "libgeometry_p2.so"},
}};

[[noreturn]] void unavailable(const char* code) { throw std::runtime_error(code); }

void require_regular_file(const std::filesystem::path& p) {
    std::error_code ec;
    const auto link = std::filesystem::symlink_status(p, ec);
    if (ec || link.type() != std::filesystem::file_type::regular) unavailable("native_resource_unavailable");
}

#if defined(_WIN32)
// The processor the running process is built for (GetSystemInfo, not the
// native one: an x86_64 program emulated on arm64 loads x86_64 libraries).
std::string system_info_processor() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case 9: return "x86_64";   // PROCESSOR_ARCHITECTURE_AMD64
        case 12: return "arm64";   // PROCESSOR_ARCHITECTURE_ARM64
        default: return "";
    }
}
#endif

}  // namespace

std::string running_platform() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__EMSCRIPTEN__)
    return "emscripten";
#else
    return "linux";
#endif
}

std::string running_processor() {
#if defined(_WIN32)
    const char* env = std::getenv("PROCESSOR_ARCHITECTURE");
    return env ? std::string(env) : std::string();
#elif defined(__EMSCRIPTEN__)
    return "wasm32";
#else
    struct utsname u {};
    if (uname(&u) != 0) return {};
    return u.machine;
#endif
}

std::string normalized_processor(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "amd64") return "x86_64";
    if (name == "aarch64") return "arm64";
    return name;
}

NativeLibraries resolve_libraries(const std::filesystem::path& resource_dir, std::optional<std::string> platform,
                                  std::optional<std::string> processor) {
    const std::string plat = platform ? *platform : running_platform();
    std::string proc;
    if (processor) {
        proc = *processor;
    } else {
        proc = running_processor();
#if defined(_WIN32)
        if (plat == "win32" && proc.empty()) proc = system_info_processor();
#endif
    }
    proc = normalized_processor(proc);
    const auto it = std::find_if(PLATFORMS.begin(), PLATFORMS.end(), [&](const PlatformFiles& p) { return plat == p.platform; });
    if (it == PLATFORMS.end() || proc.empty() ||
        std::find(it->processors.begin(), it->processors.end(), proc) == it->processors.end())
        unavailable("native_platform_unavailable");
    std::filesystem::path folder = resource_dir / (plat + "-" + proc);
    if (plat == "win32" && proc == "x86_64") {
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) folder = resource_dir;
    }
    NativeLibraries libs{folder / it->synthesis, folder / it->analysis, folder / it->geometry};
    for (const auto* p : {&libs.synthesis, &libs.analysis, &libs.geometry}) require_regular_file(*p);
#if !defined(_WIN32)
    // The analysis image must be a file of its own: a hard link to the
    // synthesis library would be the same image with the same state.
    struct stat a {}, b {};
    if (stat(libs.synthesis.c_str(), &a) != 0 || stat(libs.analysis.c_str(), &b) != 0)
        unavailable("native_resource_unavailable");
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) unavailable("native_resource_unavailable");
#endif
    return libs;
}

void validate_pair(const std::filesystem::path& synthesis, const std::filesystem::path& analysis,
                   std::optional<std::string> architecture) {
    const auto refuse = [] { throw std::runtime_error("Analysis library does not match its native build receipt"); };
    const std::filesystem::path receipt = synthesis.parent_path() / NATIVE_PAIR_RECEIPT;
    std::ifstream in(receipt, std::ios::binary);
    if (!in) refuse();
    constexpr std::size_t MAX_RECEIPT_BYTES = 64 * 1024;
    std::string text(MAX_RECEIPT_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (static_cast<std::size_t>(in.gcount()) > MAX_RECEIPT_BYTES) refuse();
    text.resize(static_cast<std::size_t>(in.gcount()));
    const nlohmann::json r = nlohmann::json::parse(text, nullptr, false);
    if (r.is_discarded() || !r.is_object()) refuse();
    std::string arch = architecture ? *architecture : running_processor();
    std::transform(arch.begin(), arch.end(), arch.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto text_of = [&](const char* key) -> std::string {
        const auto it = r.find(key);
        if (it == r.end() || !it->is_string()) refuse();
        return it->get<std::string>();
    };
    if (text_of("schema") != NATIVE_PAIR_SCHEMA || text_of("platform") != "darwin" || text_of("architecture") != arch ||
        text_of("same_source_sha256") != VTL_SOURCE_SHA256)
        refuse();
    const auto files = r.find("files");
    if (files == r.end() || !files->is_object()) refuse();
    for (const auto* lib : {&synthesis, &analysis}) {
        const auto it = files->find(lib->filename().string());
        if (it == files->end() || !it->is_string()) refuse();
        std::string digest;
        try {
            digest = file_sha256(*lib);
        } catch (const std::exception&) {
            refuse();
        }
        if (it->get<std::string>() != digest) refuse();
    }
}

std::string file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("native_resource_unavailable");
    Sha256 h;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    return h.hex_digest();
}

}  // namespace phonetic_core::vocal_tract
