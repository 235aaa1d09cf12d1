#include "zav_worker/m06_executor.h"

#include <fstream>
#include <iterator>

#include "zav_contracts/sha256.h"
#include "zav_worker/m06_child.h"
#include "zav_worker/native/linux_runtime.h"

namespace zav_worker::m06_executor {

namespace fs = std::filesystem;

io::Limits limits() {
    return io::Limits({.input_bytes = CHILD_INPUT_BYTES,
                       .output_bytes = CHILD_OUTPUT_BYTES,
                       .process_bytes = CHILD_PROCESS_BYTES,
                       .timeout_seconds = CHILD_SECONDS});
}

BundleFiles unpack(std::string_view raw, std::string_view input_sha256, std::string_view action) {
    return read_prepared_bundle(raw, {m06_child::BUNDLE_KIND, "input_sha256", input_sha256},
                                m06_child::expected_files(action), static_cast<std::size_t>(CHILD_OUTPUT_BYTES),
                                M06_BUNDLE_CODES);
}

fs::path checked_reaper(const std::optional<fs::path>& binary, std::string_view code) {
    auto unavailable = [code] { throw BundleError(std::string(code)); };
    if (!binary || binary->empty()) unavailable();
    const fs::path path = fs::absolute(*binary);
    std::optional<std::string> expected;
    try {
        const native::RuntimeProfile loaded = native::load_profile();
        const auto registered = loaded.profile.find("reaper_binary");
        const auto hashes = loaded.profile.find("hashes");
        if (registered != loaded.profile.end() && registered->is_string() &&
            registered->get<std::string>() == path.string() && hashes != loaded.profile.end() &&
            hashes->is_object() && hashes->contains(path.string()) && (*hashes)[path.string()].is_string())
            expected = (*hashes)[path.string()].get<std::string>();
    } catch (const std::exception&) {
        unavailable();
    }
    if (!expected) unavailable();
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) unavailable();
    const auto size = fs::file_size(path, error);
    if (error || size > static_cast<std::uintmax_t>(MAX_REAPER_PROGRAM_BYTES)) unavailable();
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (sha256_hex(bytes) != *expected) unavailable();
    return path;
}

}  // namespace zav_worker::m06_executor
