/*
 * Lets a file picked in a native dialog be used later through a random id instead of its path,
 * once for a Python interpreter and once for a ZIP archive. A grant takes the file's fingerprint
 * and puts it into its own one-entry map; the matching check or install copies it out under the
 * mutex, fingerprints the file again and goes on only if nothing differs. Fingerprinting, probing
 * and installing run with the mutex released, so a slow probe does not hold up a new pick.
 * Failures from the worker libraries leave here as catalogue keys.
 */
#include "zav_desktop/m09_bridge.h"

#include <openssl/rand.h>

#include <optional>
#include <stdexcept>

#include "zav_desktop/file_access.h"
#include "zav_desktop/native_i18n.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/vocoder_components.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace runtime = zav_worker::m09_runtime;

namespace {

std::string random_grant_id() {
    unsigned char bytes[M09_GRANT_ID_CHARS / 2];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source unavailable");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    // Each byte gives its high nibble first, so 0xa7 becomes "a7" and the 16 bytes give 32
    // characters.
    for (unsigned char b : bytes) {
        id.push_back(HEX[b >> 4]);
        id.push_back(HEX[b & 0x0f]);
    }
    return id;
}

[[noreturn]] void refuse_key(std::string_view key) {
    throw native_error(FileAccessError(native_text(nullptr, key)), key);
}

}  // namespace

void m09_refuse(std::string_view code, std::string_view fallback) {
    for (const auto& [known, key] : M09_CHECK_TEXTS) {
        if (known == code) refuse_key(key);
    }
    // The recursion ends after at most two more calls: a fallback missing from the table leads to
    // PYTHON_CHECK_INCOMPLETE, which is in it.
    m09_refuse(fallback, runtime::PYTHON_CHECK_INCOMPLETE);
}

Json M09Bridge::grant(const fs::path& chosen) {
    const fs::path path = checked_path(fs::absolute(chosen));
    runtime::Fingerprint print;
    try {
        print = runtime::fingerprint(path);
    } catch (const runtime::RuntimeFailure& failure) {
        m09_refuse(failure.code(), runtime::PYTHON_INVALID);
    } catch (const zav_worker::mfa::ComponentError&) {
        m09_refuse(runtime::PYTHON_INVALID, runtime::PYTHON_INVALID);
    }
    const std::string id = random_grant_id();
    {
        std::lock_guard lock(mutex_);
        // Reached only once the new fingerprint exists, so a refused pick leaves the earlier grant
        // usable.
        grants_.clear();
        grants_.emplace(id, print);
    }
    return {{"id", id}, {"name", print.path.parent_path().filename().string() + " / " + print.path.filename().string()}};
}

Json M09Bridge::check(const std::string& grant_id, const runtime::ProbeOptions& options) {
    runtime::Fingerprint granted;
    {
        std::lock_guard lock(mutex_);
        const auto found = grants_.find(grant_id);
        if (found == grants_.end()) throw FileAccessError(native_text(nullptr, M09_SELECT_ENVIRONMENT));
        granted = found->second;
    }
    try {
        // A file that is gone, or no longer a plain interpreter, has changed too.
        std::optional<runtime::Fingerprint> now;
        try {
            now = runtime::fingerprint(granted.path);
        } catch (const std::invalid_argument&) {
        }
        if (!now || *now != granted) m09_refuse(runtime::PYTHON_CHANGED, runtime::PYTHON_CHANGED);
        return runtime::check_and_register(granted.path, options);
    } catch (const runtime::RuntimeFailure& failure) {
        m09_refuse(failure.code(), runtime::PYTHON_CHECK_INCOMPLETE);
    } catch (const zav_worker::mfa::ComponentError& failure) {
        m09_refuse(failure.code(), runtime::PYTHON_CHECK_INCOMPLETE);
    }
}

namespace {

// A plain file's fingerprint (no link anywhere on the path), or nothing.
std::optional<runtime::Fingerprint> archive_print(const fs::path& path) {
    try {
        return runtime::file_fingerprint(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

Json M09Bridge::grant_archive(const fs::path& chosen) {
    const fs::path path = checked_path(fs::absolute(chosen));
    const auto print = archive_print(path);
    if (!print) refuse_key(M09_ARCHIVE_INVALID);
    const std::string id = random_grant_id();
    {
        std::lock_guard lock(mutex_);
        archives_.clear();
        archives_.emplace(id, *print);
    }
    return {{"id", id}, {"name", path.filename().string()}};
}

Json M09Bridge::install_archive(const std::string& grant_id) {
    runtime::Fingerprint granted;
    {
        std::lock_guard lock(mutex_);
        const auto found = archives_.find(grant_id);
        if (found == archives_.end()) refuse_key(M09_ARCHIVE_INVALID);
        granted = found->second;
    }
    // An empty optional differs from any fingerprint, so a file that can no longer be
    // fingerprinted is refused here along with one whose fingerprint changed.
    if (archive_print(granted.path) != granted) refuse_key(M09_ARCHIVE_INVALID);
    namespace vocoder = zav_worker::vocoder_components;
    try {
        return vocoder::VocoderComponents().install(granted.path);
    } catch (const vocoder::VocoderFailure& failure) {
        // What a handler throws is not caught by the handlers beside it, so a busy or invalid
        // refusal keeps its own key and is not turned into the incomplete one below.
        if (failure.code() == vocoder::BUSY) refuse_key(M09_ARCHIVE_BUSY);
        if (failure.code() == vocoder::INVALID) refuse_key(M09_ARCHIVE_INVALID);
        refuse_key(M09_ARCHIVE_INCOMPLETE);
    } catch (const std::exception&) {
        refuse_key(M09_ARCHIVE_INCOMPLETE);
    }
}

}  // namespace zav_desktop
