// The interactive EGG preview of a granted recording: the file is read
// twice while it stays locked (its digest, then the stream to the service),
// and the service's digest of what it received must match. Only the session
// opened last can be updated from here.
#include <unistd.h>

#include <vector>

#include "zav_contracts/sha256.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using tasks::Json;
using tasks::lower;
using tasks::refuse;
using tasks::text_field;

namespace {

constexpr std::string_view WAV_ENDING = ".wav";
constexpr std::uint64_t SOURCE_MAX_BYTES = 2'000'000'000;
constexpr std::string_view SOURCE_TOO_LARGE = "errors.annotationAudio.annotationWavSize";
constexpr std::string_view AUDIO_VALIDATION_FAILED = "errors.tasks.audioValidationFailed";
constexpr std::string_view PREVIEW_EXPIRED = "egg_preview_expired";

}  // namespace

Json TaskBridge::op_egg_preview_open(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    provider_.validate(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry || !entry->fingerprint) tasks::file_grant_expired();
    const NativeValues named{{"name", entry->name}};
    if (!lower(entry->name).ends_with(WAV_ENDING)) refuse(EGG_WAV_REQUIRED, named);
    const Directory directory = provider_.directory(entry->directory);
    LockedFile file = open_locked(directory.path / entry->name, directory.path, *entry->fingerprint);
    if (file.size() > SOURCE_MAX_BYTES) refuse(SOURCE_TOO_LARGE);

    zav_worker::Sha256 hash;
    std::vector<char> block(HASH_BLOCK_BYTES);
    for (std::size_t n; (n = file.read(block.data(), block.size())) > 0;) hash.update(block.data(), n);
    const std::string digest = hash.hex();
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) throw FileAccessError(std::string(AUDIO_UNREADABLE));

    Json session;
    try {
        session = service_.egg_preview_stream([&](char* buffer, std::size_t capacity) { return file.read(buffer, capacity); },
                                              file.size());
    } catch (const ServiceCodeError& e) {
        throw FileAccessError(e.what());
    } catch (const FileAccessError&) {
        throw;
    } catch (const std::exception&) {
        // The connection failed or timed out while the file was held.
        throw FileAccessError(std::string(AUDIO_UNREADABLE));
    }
    file.finish();
    if (!session.is_object() || session.value("sha256", Json()) != digest) refuse(AUDIO_VALIDATION_FAILED);
    std::lock_guard lock(mutex_);
    egg_preview_sources_ = {{session.at("session_id").get<std::string>(), file_id}};
    return session;
}

Json TaskBridge::op_egg_preview_update(const Json& envelope) {
    const std::string session = lower_uuid(text_field(envelope, "session"));
    std::string file_id;
    {
        std::lock_guard lock(mutex_);
        const auto known = egg_preview_sources_.find(session);
        if (known == egg_preview_sources_.end()) throw FileAccessError(std::string(PREVIEW_EXPIRED));
        file_id = known->second;
    }
    // A changed or moved recording refuses the update.
    provider_.validate(file_id);
    try {
        return service_.egg_preview("update", envelope.value("config", Json::object()).dump(), session);
    } catch (const ServiceCodeError& e) {
        throw FileAccessError(e.what());
    }
}

Json TaskBridge::op_egg_preview_close(const Json& envelope) {
    const std::string session = lower_uuid(text_field(envelope, "session"));
    {
        std::lock_guard lock(mutex_);
        egg_preview_sources_.erase(session);
    }
    return service_.egg_preview("close", std::nullopt, session);
}

}  // namespace zav_desktop
