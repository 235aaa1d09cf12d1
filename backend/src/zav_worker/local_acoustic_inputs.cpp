// Desktop inputs of the local file store (local_acoustic_files.h): the roles,
// names and bounds of imported and streamed inputs.
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_acoustic_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "phonetic_core/models/audio_bounds.h"
#include "zav_contracts/name_rules.h"
#include "zav_contracts/storage_models.h"
#include "zav_contracts/storage_policy.h"
#include "zav_worker/input_names.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/wav_file.h"
#include "zav_worker/egg_recording.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

using namespace local_files;

namespace {

using namespace http_status;

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> AUDIO_ENDINGS{".wav", ".mp3", ".flac"};
constexpr std::array<std::string_view, 2> DICTIONARY_ENDINGS{".dict", ".txt"};
constexpr std::array<std::string_view, 1> PARENT_RESULT_ENDINGS{".zav.json"};
constexpr std::array<std::string_view, 3> TABLE_FILE_ENDINGS{".xlsx", ".zav.sqlite", ".zav.sqlite3"};
constexpr std::array<std::string_view, 4> IMAGE_ENDINGS{".png", ".jpg", ".jpeg", ".bmp"};
constexpr std::array<std::string_view, 1> TEXTGRID_ENDINGS{".textgrid"};
constexpr std::array<std::string_view, 1> LIP_ENDINGS{".lip.json"};
constexpr std::array<std::string_view, 1> DRAWING_ENDINGS{".m09-drawing.json"};
constexpr std::array<std::string_view, 3> TRANSCRIPT_ENDINGS{".lab", ".txt", ".textgrid"};
constexpr std::array<std::string_view, 6> TABLE_ENDINGS{".xlsx", ".xls", ".csv", ".txt", ".tsv", ".docx"};
constexpr std::array<std::string_view, 1> WAV_ENDINGS{".wav"};

constexpr std::int64_t LARGE_INPUT_BYTES = 64'000'000;
constexpr std::int64_t MEDIUM_INPUT_BYTES = 16'000'000;
constexpr std::int64_t SMALL_INPUT_BYTES = 2'000'000;
constexpr std::int64_t AUDIO_STREAM_BYTES = 2'000'000'000;
constexpr std::int64_t BUNDLE_STREAM_BYTES = 4'000'000'000;

constexpr InputRole IMPORT_ROLES[] = {
    {"audio", AUDIO_ENDINGS, LARGE_INPUT_BYTES},
    {"dictionary", DICTIONARY_ENDINGS, MEDIUM_INPUT_BYTES},
    {"parent_result", PARENT_RESULT_ENDINGS, MEDIUM_INPUT_BYTES},
    {"legacy_result", TABLE_FILE_ENDINGS, MEDIUM_INPUT_BYTES},
    {"image", IMAGE_ENDINGS, MEDIUM_INPUT_BYTES},
    {"textgrid", TEXTGRID_ENDINGS, SMALL_INPUT_BYTES},
    {"lip", LIP_ENDINGS, SMALL_INPUT_BYTES},
    {"spectral_drawing", DRAWING_ENDINGS, SMALL_INPUT_BYTES},
    {"transcript", TRANSCRIPT_ENDINGS, SMALL_INPUT_BYTES},
    {"table", TABLE_ENDINGS, SMALL_INPUT_BYTES},
};
constexpr InputRole STREAM_ROLES[] = {
    {"audio", WAV_ENDINGS, AUDIO_STREAM_BYTES},
    {"parameter_bundle", TABLE_FILE_ENDINGS, BUNDLE_STREAM_BYTES},
};

// Whether the record's `key` is the text `expected` (no copy of the field).
bool text_equals(const Json& record, const char* key, std::string_view expected) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

using io::FileDescriptor;

std::string_view text_view(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Appends `bytes` to a streamed input's file without a sync of its own: the
// whole file is synced once when the stream is finished, before its digest
// is taken and the input becomes ready.
void append_unsynced(const fs::path& path, std::span<const std::uint8_t> bytes) {
    FileDescriptor file(open_file(path, O_WRONLY | O_APPEND));
    io::write_unsynced(file, path, bytes);
}

// ---- Names

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const InputRole* role_in(std::span<const InputRole> roles, std::string_view role) {
    const auto it = std::find_if(roles.begin(), roles.end(), [&](const InputRole& r) { return r.role == role; });
    return it == roles.end() ? nullptr : &*it;
}

}  // namespace

bool valid_input_name(std::string_view name, std::span<const std::string_view> endings) {
    const auto chars = utf8_length(name);
    if (!chars || *chars < 1 || *chars > MAX_INPUT_NAME_CHARS) return false;
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
    if (!zav_api::clean_name(name)) return false;
    const std::string lower = lower_ascii(name);
    std::size_t longest = 0;
    for (std::string_view ending : endings) {
        if (lower.ends_with(ending)) longest = std::max(longest, ending.size());
    }
    if (longest == 0) return false;
    const std::string_view stem = name.substr(0, name.size() - longest);
    return stem.find_first_not_of(". ") != std::string_view::npos;
}

std::span<const InputRole> import_roles() { return IMPORT_ROLES; }
std::span<const InputRole> stream_roles() { return STREAM_ROLES; }

// ---- Desktop inputs --------------------------------------------------------------

StoredInput LocalAcousticFiles::import_input(std::span<const std::uint8_t> bytes, const std::string& name,
                                             const std::string& role) {
    const InputRole* accepted = role_in(IMPORT_ROLES, role);
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (accepted == nullptr || size < 1 || size > accepted->max_bytes || !valid_input_name(name, accepted->endings)) {
        refuse("invalid_local_input", UNPROCESSABLE);
    }
    const std::string digest =
        sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // An existing asset answers only while its file is sound: a plain
    // regular file of the recorded size holding the recorded bytes.
    const auto reusable = [&](const std::string& id, const Json& record) {
        if (record.contains(QUARANTINED)) return false;
        fs::path path;
        try {
            path = _path(id);
        } catch (const JobError&) {
            return false;
        }
        const auto st = lstat_of(path);
        return st && st->st_size == count_of(record, "size_bytes") && content_unchanged(id, path, *st);
    };
    return locked([&](Json& state) {
        for (auto& [id, record] : state["assets"].items()) {
            if (text_equals(record, "sha256", digest) && text_equals(record, "state", ASSET_READY) &&
                text_equals(record, "kind", KIND_INPUT) && text_equals(record, "name", name) &&
                text_equals(record, "role", role) && reusable(id, record)) {
                record["retention_touched_at"] = wall_now();
                _save(state);
                return StoredInput{id, digest};
            }
        }
        _budget(size);
        const std::string id = random_uuid();
        state["assets"][id] = new_record(id, name, role, KIND_INPUT, digest, size);
        _save(state);
        const fs::path path = _path(id);
        io::write_new_file(path, text_view(bytes));
        Json& record = _asset(id);
        record["state"] = ASSET_READY;
        record["size_bytes"] = size;
        record["reserved_bytes"] = 0;
        if (const auto written = identity_of(path)) record[CONTENT_IDENTITY] = written->to_json();
        _save(state);
        return StoredInput{id, digest};
    });
}

std::string LocalAcousticFiles::begin_stream_input(const std::string& name, const std::string& role,
                                                   std::int64_t size) {
    const InputRole* accepted = role_in(STREAM_ROLES, role);
    if (accepted == nullptr || size < 1 || size > accepted->max_bytes || !valid_input_name(name, accepted->endings)) {
        refuse("invalid_local_input", UNPROCESSABLE);
    }
    return locked([&](Json& state) {
        _budget(size);
        const std::string id = random_uuid();
        state["assets"][id] = new_record(id, name, role, KIND_INPUT, nullptr, size);
        _save(state);
        io::write_new_file(_path(id), {});
        return id;
    });
}

void LocalAcousticFiles::append_stream_input(const std::string& asset_id, std::span<const std::uint8_t> bytes) {
    locked([&](Json&) {
        const Json& record = _asset(asset_id);
        require_within_declared(asset_id);
        const auto length = static_cast<std::int64_t>(bytes.size());
        if (text_of(record, "state") != ASSET_UPLOADING || text_of(record, "kind") != KIND_INPUT || sealed(record) ||
            length < 1 || length > MAX_PIECE_BYTES ||
            saturating_add(count_of(record, "size_bytes"), length) > count_of(record, "expected_bytes")) {
            refuse("invalid_local_input", UNPROCESSABLE);
        }
        append_unsynced(_path(asset_id), bytes);
    });
}

StoredInput LocalAcousticFiles::finish_stream_input(const std::string& asset_id) {
    const auto complete_stream = [&](const Json& record) {
        return text_of(record, "state") == ASSET_UPLOADING && text_of(record, "kind") == KIND_INPUT &&
               !sealed(record) && count_of(record, "size_bytes") == count_of(record, "expected_bytes");
    };
    fs::path path;
    std::string role;
    std::optional<FileIdentity> noted;
    locked([&](Json&) {
        const Json& record = _asset(asset_id);
        require_within_declared(asset_id);
        if (!complete_stream(record)) refuse("invalid_local_input", UNPROCESSABLE);
        path = _path(asset_id);
        role = text_of(record, "role");
        noted = identity_of(path);
    });
    if (!noted) refuse("invalid_local_input", UNPROCESSABLE);

    // Outside the lock: a stream may be gigabytes long.
    {
        const FileDescriptor file(open_file(path, O_RDONLY));
        if (::fsync(file.get()) != 0) io::raise_os_error("file sync", path, errno);
    }
    const std::string digest = file_sha256(path, STREAM_HASH_BLOCK_BYTES);
    if (role == "audio") {
        io::WavFileInfo info;
        try {
            // Every container a recording reader takes (RIFX and RF64 too).
            info = egg_recording::recording_layout(path);
        } catch (const io::FormatError&) {
            refuse("m01_invalid_source", UNPROCESSABLE);
        }
        try {
            phonetic_core::models::validate_source(info.frames, info.sample_rate_hz, info.channels);
        } catch (const std::invalid_argument& refusal) {
            refuse(refusal.what(), UNPROCESSABLE);
        }
    }

    return locked([&](Json& state) {
        Json& record = _asset(asset_id);
        if (!complete_stream(record) || identity_of(_path(asset_id)) != noted) {
            refuse("invalid_local_input", UNPROCESSABLE);
        }
        record["state"] = ASSET_READY;
        record["reserved_bytes"] = 0;
        record["sha256"] = digest;
        record[CONTENT_IDENTITY] = noted->to_json();
        _save(state);
        return StoredInput{asset_id, digest};
    });
}

std::optional<io::WavFileInfo> LocalAcousticFiles::audio_layout(const ResolvedInput& input) {
    try {
        return egg_recording::recording_layout(_path(input.id));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void LocalAcousticFiles::stream_input_failed(const std::string& asset_id) {
    locked([&](Json& state) {
        Json& record = _asset(asset_id);
        if (text_of(record, "state") != ASSET_UPLOADING) return;
        record["state"] = ASSET_FAILED;
        record["reserved_bytes"] = 0;
        _save(state);
    });
}

}  // namespace zav_worker
