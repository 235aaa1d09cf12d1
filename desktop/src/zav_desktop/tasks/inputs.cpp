// The input family: a new batch with its inputs registered at the service,
// a recording streamed once per role, a legacy lip file converted, and the
// latest parameters computed for a recording's content.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "phonetic_core/models/audio_bounds.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"
#include "zav_worker/egg_recording.h"
#include "zav_worker/io/wav_audio_reader.h"
#include "zav_worker/io/wav_file.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop {

using tasks::file_grant_expired;
using tasks::Json;
using tasks::lower;
using tasks::one_of;
using tasks::refuse;
using tasks::text_field;
using zav_worker::Sha256;

namespace {

constexpr std::string_view INPUT_ROLES[] = {"lip", "audio", "textgrid", "legacy_result", "parent_result"};
constexpr std::string_view SUBMIT_FIELDS[] = {"op", "layer", "config", "inputs", "operation", "idempotency_key"};
constexpr std::string_view LIP_JSON = ".lip.json";
constexpr std::string_view LEGACY_LIP = ".pkl";
constexpr std::string_view LIP_COMPANION = "_timestamps.pkl";

}  // namespace

Json TaskBridge::op_submit(const Json& envelope) {
    for (const auto& [key, value] : envelope.items()) {
        if (!one_of(key, SUBMIT_FIELDS)) refuse(BATCH_REQUEST_INVALID);
    }
    const auto inputs = envelope.find("inputs");
    if (inputs == envelope.end() || !inputs->is_array() || inputs->empty() || inputs->size() > MAX_BATCH_INPUTS) {
        refuse(BATCH_REQUEST_INVALID);
    }
    const Json config = envelope.value("config", Json());
    // A present, non-empty extended block (or a plain true) streams the audio.
    const Json extended_field = config.is_object() ? config.value("extended", Json()) : Json();
    const bool extended = (extended_field.is_boolean() && extended_field.get<bool>()) ||
                          (extended_field.is_object() && !extended_field.empty());
    Json registered = Json::array();
    std::vector<std::string> sources;
    for (const Json& item : *inputs) {
        if (!item.is_object()) refuse(BATCH_REQUEST_INVALID);
        Json references = Json::object();
        const bool has_parent = item.contains("parent_result") && !item["parent_result"].is_null();
        for (const auto& [role, value] : item.items()) {
            if (!one_of(role, INPUT_ROLES)) refuse(UNSUPPORTED_ASSOCIATION);
            if (value.is_null()) continue;
            if (role == "parent_result") {
                if (!value.is_object() || value.size() != 2 || !value.contains("asset_id") ||
                    !value.contains("sha256")) {
                    refuse(PARENT_SOURCE_INVALID);
                }
                references[role] = {{"asset_id", value["asset_id"]}, {"sha256", value["sha256"]}};
                continue;
            }
            if (!value.is_string()) throw std::invalid_argument("an input must name a file id");
            const std::string file_id = value.get<std::string>();
            if (role == "lip") {
                auto lip = lip_input(file_id);
                references[role] = service_.import_input(lip.bytes, lip.name, "lip");
            } else if (role == "audio" && (extended || has_parent)) {
                references[role] = stream_input(file_id, "audio");
            } else {
                auto [bytes, digest] = provider_.read(file_id);
                const auto entry = provider_.find_entry(file_id);
                if (!entry) file_grant_expired();
                references[role] = service_.import_input(bytes, entry->name, role);
            }
        }
        registered.push_back(std::move(references));
        const auto audio = item.find("audio");
        if (audio == item.end() || !audio->is_string()) throw std::invalid_argument("a batch item without audio");
        const auto entry = provider_.find_entry(audio->get<std::string>());
        if (!entry) file_grant_expired();
        sources.push_back(entry->directory);
    }
    Json request{{"project_id", PROJECT},
                 {"operation", envelope.value("operation", Json())},
                 {"inputs", std::move(registered)},
                 {"config", config},
                 {"layer", envelope.value("layer", Json())},
                 {"idempotency_key", envelope.value("idempotency_key", Json())}};
    Json batch = service_.request("/api/v1/jobs/batches/create", "POST", request);
    std::lock_guard lock(mutex_);
    batch_sources_[batch.at("id").get<std::string>()] = std::move(sources);
    return batch;
}

Json TaskBridge::op_parent(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    provider_.validate(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry || !entry->fingerprint) file_grant_expired();
    const Directory directory = provider_.directory(entry->directory);
    Sha256 sha;
    with_locked(directory.path / entry->name, directory.path, *entry->fingerprint, [&](LockedFile& file) {
        std::string block(HASH_BLOCK_BYTES, '\0');
        while (const std::size_t got = file.read(block.data(), block.size())) {
            sha.update(std::string_view(block.data(), got));
        }
    });
    return service_.get("/api/v1/jobs/parents/latest?" +
                        form_encode({{"project_id", std::string(PROJECT)}, {"sha256", sha.hex()}}));
}

Json TaskBridge::stream_input(const std::string& file_id, const std::string& role) {
    provider_.validate(file_id);
    {
        std::lock_guard lock(mutex_);
        if (const auto known = stream_sources_.find({file_id, role}); known != stream_sources_.end()) {
            return known->second;
        }
    }
    const auto entry = provider_.find_entry(file_id);
    if (!entry || !entry->fingerprint) file_grant_expired();
    const Directory directory = provider_.directory(entry->directory);
    LockedFile file = open_locked(directory.path / entry->name, directory.path, *entry->fingerprint);
    // A recording is sent as its format and samples: large other chunks
    // (padding) are skipped by seeking, never read (io::WavAudioReader).
    // RIFX and RF64 recordings, which the EGG recording reader takes, are
    // sent whole: their chunks are not rewritten into a RIFF header.
    std::optional<zav_worker::io::WavAudioReader> audio;
    if (role == "audio") {
        zav_worker::io::WavFileInfo info;
        try {
            // The walk reads the same open file through its descriptor.
            audio.emplace(file.fd(), file.path());
            info = audio->info();
        } catch (const std::invalid_argument&) {
            try {
                info = zav_worker::egg_recording::recording_layout(file.fd(), file.path());
            } catch (const std::invalid_argument&) {
                throw std::runtime_error("the file's header is not a readable sound header");
            }
        }
        try {
            phonetic_core::models::validate_source(info.frames, info.sample_rate_hz, info.channels);
        } catch (const std::invalid_argument& refusal) {
            const std::string_view key = std::string_view(refusal.what()) == "m01_duration_limit"
                                             ? AUDIO_DURATION_LIMIT
                                             : AUDIO_FORMAT_UNSUPPORTED;
            const NativeValues named{{"name", entry->name}};
            throw native_error(FileAccessError(native_text(nullptr, key, named)), key, named);
        }
    }
    Json reference =
        audio ? service_.import_stream([&](char* buffer, std::size_t capacity) { return audio->read(buffer, capacity); },
                                       entry->name, role, audio->size())
              : service_.import_stream([&](char* buffer, std::size_t capacity) { return file.read(buffer, capacity); },
                                       entry->name, role, file.size());
    file.finish();
    std::lock_guard lock(mutex_);
    stream_sources_[{file_id, role}] = reference;
    return reference;
}

TaskBridge::LipInput TaskBridge::lip_input(const std::string& file_id) {
    auto [bytes, digest] = provider_.read(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry) file_grant_expired();
    const std::string folded = lower(entry->name);
    if (folded.ends_with(LIP_JSON)) return {std::move(bytes), entry->name, false};
    if (!folded.ends_with(LEGACY_LIP) || folded.ends_with(LIP_COMPANION)) refuse(SELECT_LEGACY_LIP);
    const std::string base = entry->name.substr(0, entry->name.size() - LEGACY_LIP.size());
    const std::string converted = base + std::string(LIP_JSON);
    if (character_count(converted) > MAX_EXPORT_NAME_CHARS) refuse(CONVERTED_NAME_TOO_LONG);
    const std::string companion_name = lower(base) + std::string(LIP_COMPANION);
    std::vector<ListedFile> companions;
    for (auto& file : provider_.list(entry->directory)) {
        if (lower(file.name) == companion_name) companions.push_back(std::move(file));
    }
    if (companions.size() > 1) refuse(COMPANION_AMBIGUOUS);
    std::string companion;
    if (!companions.empty()) {
        if (companions[0].size > MAX_LIP_COMPANION_BYTES) refuse(COMPANION_TOO_LARGE);
        companion = provider_.read(companions[0].id).first;
        if (companion.size() > MAX_LIP_COMPANION_BYTES) refuse(COMPANION_TOO_LARGE);
    }
    std::string request(8, '\0');
    const auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) request[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(0, static_cast<std::uint32_t>(bytes.size()));
    put(4, static_cast<std::uint32_t>(companion.size()));
    request += bytes;
    request += companion;
    std::string document;
    try {
        document = service_.binary("/api/v1/jobs/local-lip-conversion", "POST", request, MAX_LIP_REPLY_BYTES);
    } catch (const ServiceHttpError& failure) {
        const Json body = Json::parse(failure.body(), nullptr, false);
        const std::string code = body.is_object() ? body.value("detail", std::string()) : "";
        for (const auto& [detail, key] : LIP_CONVERSION_TEXTS) {
            if (code == detail) refuse(key);
        }
        refuse(LIP_CONVERSION_FAILED);
    }
    if (provider_.read(file_id).first != bytes) refuse(LEGACY_LIP_CHANGED);
    if (!companions.empty() && provider_.read(companions[0].id).first != companion) refuse(COMPANION_CHANGED);
    return {std::move(document), converted, !companions.empty()};
}

Json TaskBridge::op_convert_lip(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    provider_.validate(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry) file_grant_expired();
    // Only a legacy file is converted; a lip JSON is already the safe form.
    if (lower(entry->name).ends_with(LIP_JSON)) refuse(SELECT_LEGACY_LIP);
    const LipInput lip = lip_input(file_id);
    const PinnedDirectory folder = pin_directory(provider_.directory(entry->directory).path);
    if (folder.exists(lip.name)) refuse(LIP_JSON_EXISTS);
    // Written whole under a private name, then published by a link that
    // fails when the name appeared meanwhile.
    const std::string temporary = ".zav-" + zav_worker::sha256_hex(random_token(32)).substr(0, 32) + ".part";
    {
        UniqueFd out = folder.open(temporary, "xb");
        try {
            write_all(out.get(), lip.bytes, folder.root() / temporary);
            if (::fsync(out.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        } catch (...) {
            out.reset();
            folder.unlink(temporary);
            throw;
        }
    }
    try {
        folder.publish(temporary, lip.name);
    } catch (const std::filesystem::filesystem_error&) {
        folder.unlink(temporary);
        if (folder.exists(lip.name)) refuse(LIP_JSON_EXISTS);
        throw;
    }
    for (const auto& file : provider_.list(entry->directory)) {
        if (file.name == lip.name) {
            return {{"id", file.id}, {"name", file.name}, {"kind", file.kind}, {"size", file.size},
                    {"companion_found", lip.companion_found}};
        }
    }
    file_grant_expired();
}

}  // namespace zav_desktop
