#include "zav_desktop/task_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "phonetic_core/models/audio_bounds.h"
#include "phonetic_core/textgrid.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/wav_audio_reader.h"
#include "zav_worker/io/wav_file.h"
#include "zav_worker/sha256.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Operations whose single job may be saved or read as a verified result.
constexpr std::string_view SINGLE_SAVE_OPERATIONS[] = {"spectrogram_to_audio", "egg_analysis", "lpc_analysis",
                                                       "speech_synthesis", "phonation_synthesis"};
constexpr std::string_view RESULT_OPERATIONS[] = {
    "spectrogram_to_audio", "egg_analysis",  "lpc_analysis",       "pitch_manipulation", "phonology_induction",
    "speech_synthesis",     "phonation_synthesis", "mfa_alignment", "lip_analysis"};
constexpr std::string_view PARAMETER_OPERATIONS[] = {"acoustic_analysis", "textgrid_segment"};
constexpr std::string_view INPUT_ROLES[] = {"lip", "audio", "textgrid", "legacy_result", "parent_result"};
constexpr std::string_view SUBMIT_FIELDS[] = {"op", "layer", "config", "inputs", "operation", "idempotency_key"};
// Endings of paired parameter results, in the order they are tried.
constexpr std::string_view PARAMETER_ENDINGS[] = {".zav.sqlite", ".xlsx", ".wav"};
constexpr std::string_view FORBIDDEN_NAME_CHARACTERS = "/\\:<>\"|?*";
constexpr std::string_view TEMPORARY_PREFIX = ".zav-";
constexpr std::string_view TEMPORARY_SUFFIX = ".part";
constexpr std::size_t TEMPORARY_HEX_DIGITS = 32;
constexpr std::size_t ACOUSTIC_NAME_PREFIX = 6;  // "result" of "result.xlsx"
constexpr std::string_view LIP_JSON = ".lip.json";
constexpr std::string_view LEGACY_LIP = ".pkl";
constexpr std::string_view LIP_COMPANION = "_timestamps.pkl";

[[noreturn]] void refuse(std::string_view text) { throw FileAccessError(std::string(text)); }

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&set)[N]) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string text_field(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw std::invalid_argument(std::string("missing ") + key);
    return found->get<std::string>();
}

using zav_worker::Sha256;

std::string random_hex(std::size_t digits) {
    // Two digits per byte of the system's generator (random_token draws them).
    std::string hex = zav_worker::sha256_hex(random_token(32));
    return hex.substr(0, digits);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            raise_io("write", "", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The SHA-256 of an existing plain name in a pinned folder.
std::string pinned_digest(const PinnedDirectory& folder, const std::string& name) {
    const UniqueFd fd = folder.open(name, "rb");
    Sha256 sha;
    std::string block(EXISTING_DIGEST_BLOCK, '\0');
    for (;;) {
        const ssize_t got = ::read(fd.get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_io("read", folder.root() / name, errno);
        }
        if (got == 0) break;
        sha.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    return sha.hex();
}

// Whether `name` exists in `folder` with exactly `size` bytes and `sha256`;
// a link there is refused. Nothing when it does not exist.
std::optional<bool> existing_matches(const PinnedDirectory& folder, const std::string& name, std::uint64_t size,
                                     const std::string& sha256,
                                     const std::function<std::string(const std::string&)>& digest) {
    if (!folder.exists(name)) return std::nullopt;
    checked_path(folder.root() / name);
    const struct stat status = folder.stat(name);
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != size) return false;
    return digest(name) == sha256;
}

// Rejects names the user's file system or the page's paths cannot carry.
void check_export_name(const std::string& name) {
    if (name.empty() || character_count(name) > MAX_EXPORT_NAME_CHARS) refuse(EXPORT_NAME_UNSUPPORTED);
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32 || FORBIDDEN_NAME_CHARACTERS.find(c) != std::string_view::npos) {
            refuse(EXPORT_NAME_UNSUPPORTED);
        }
    }
}

std::string stem(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// UTF-16 text (with its order mark) as UTF-8.
std::string utf16_to_utf8(std::string_view bytes) {
    const bool little = static_cast<unsigned char>(bytes[0]) == 0xFF;
    if (bytes.size() % 2 != 0) throw std::invalid_argument("odd UTF-16 length");
    std::string out;
    auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(little ? (a | (b << 8)) : ((a << 8) | b));
    };
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 3 >= bytes.size()) throw std::invalid_argument("broken surrogate");
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) throw std::invalid_argument("broken surrogate");
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            throw std::invalid_argument("broken surrogate");
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string decode_textgrid(const std::string& bytes) {
    if (bytes.size() >= 2) {
        const auto a = static_cast<unsigned char>(bytes[0]);
        const auto b = static_cast<unsigned char>(bytes[1]);
        if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) return utf16_to_utf8(bytes);
    }
    std::string text = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
    if (!valid_utf8(text)) throw std::invalid_argument("TextGrid is not UTF-8");
    return text;
}

// A file created by a save, removed again when the save fails.
struct Created {
    const PinnedDirectory* folder = nullptr;
    std::string name;
    Identity identity;
    std::string sha256;
};

}  // namespace

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

Json decode_task_request(std::string_view text) {
    if (character_count(text) > MAX_ENVELOPE_CHARS) throw TaskRequestError("request_size");
    Json envelope = Json::parse(text);
    if (!envelope.is_object()) throw TaskRequestError("request_shape");
    const auto op_field = envelope.find("op");
    const std::string op = op_field != envelope.end() && op_field->is_string() ? op_field->get<std::string>() : "";
    std::size_t limit = DEFAULT_ENVELOPE_CHARS;
    if (op == "annotation_save") limit = ANNOTATION_SAVE_CHARS;
    else if (op == "m14_import") limit = M14_IMPORT_CHARS;
    else if (op == "manual_packs" && envelope.value("action", Json()) == "importChunk") limit = MANUAL_PACK_CHUNK_CHARS;
    if (op == "m11_import") {
        const auto role = envelope.find("role");
        const std::uint64_t* bytes = nullptr;
        for (const auto& [name, limit_bytes] : M11_INPUT_LIMITS) {
            if (role != envelope.end() && role->is_string() && *role == name) bytes = &limit_bytes;
        }
        if (bytes == nullptr) throw TaskRequestError("request_role");
        const std::size_t base64_limit = static_cast<std::size_t>((*bytes + 2) / 3 * 4);
        const auto payload = envelope.find("base64");
        if (payload != envelope.end() &&
            (!payload->is_string() || character_count(payload->get_ref<const std::string&>()) > base64_limit)) {
            throw TaskRequestError("request_size");
        }
        limit = base64_limit + M11_ENVELOPE_OVERHEAD;
    }
    if (character_count(text) > limit) throw TaskRequestError("request_size");
    return envelope;
}

std::map<std::string, fs::path> parameter_export_paths(const std::vector<ResultFile>& files,
                                                       const PinnedDirectory& folder,
                                                       const std::function<std::string(const std::string&)>& digest) {
    struct Member {
        const ResultFile* file;
        std::string ending;
    };
    std::vector<std::pair<std::string, std::vector<Member>>> groups;
    for (const auto& file : files) {
        const std::string folded = lower(file.name);
        std::optional<std::size_t> cut;
        for (const std::string_view ending : PARAMETER_ENDINGS) {
            if (folded.ends_with(ending)) {
                cut = file.name.size() - ending.size();
                break;
            }
        }
        if (!cut) refuse(PARAMETER_FORMAT_UNSUPPORTED);
        const std::string base = file.name.substr(0, *cut);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == base; });
        if (group == groups.end()) {
            groups.push_back({base, {}});
            group = std::prev(groups.end());
        }
        group->second.push_back({&file, file.name.substr(*cut)});
    }
    std::map<std::string, fs::path> chosen;
    for (const auto& [base, members] : groups) {
        bool placed = false;
        for (int number = 1; number <= MAX_PAIRED_NUMBER && !placed; ++number) {
            const std::string suffix = number == 1 ? "" : " (" + std::to_string(number) + ")";
            bool free = true;
            for (const auto& member : members) {
                const std::string candidate = base + suffix + member.ending;
                if (character_count(candidate) > MAX_EXPORT_NAME_CHARS) refuse(EXPORT_NAME_TOO_LONG);
                const auto same =
                    existing_matches(folder, candidate, member.file->size, member.file->sha256, digest);
                if (same && !*same) {
                    free = false;
                    break;
                }
            }
            if (!free) continue;
            for (const auto& member : members) {
                chosen[member.file->id] = folder.root() / (base + suffix + member.ending);
            }
            placed = true;
        }
        if (!placed) refuse(TOO_MANY_SAME_NAMES);
    }
    return chosen;
}

TaskBridge::TaskBridge(FileProvider& provider, LocalService& service) : provider_(provider), service_(service) {}

void TaskBridge::close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
}

bool TaskBridge::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

Json TaskBridge::invoke(const Json& envelope) {
    const std::string op = envelope.value("op", Json("")).is_string() ? envelope.value("op", std::string()) : "";
    auto id = [&](const char* key) { return lower_uuid(text_field(envelope, key)); };

    if (op == "file_list") {
        Json out = Json::array();
        for (const auto& file : provider_.list(text_field(envelope, "id"))) {
            out.push_back({{"id", file.id}, {"name", file.name}, {"kind", file.kind}, {"size", file.size}});
        }
        return out;
    }
    if (op == "file_read") {
        auto [bytes, digest] = provider_.read(text_field(envelope, "id"));
        return {{"base64", base64_standard(bytes)}, {"sha256", digest}};
    }
    if (op == "file_probe") return probe(text_field(envelope, "id"));
    if (op == "file_textgrid") return textgrid(text_field(envelope, "id"));
    if (op == "cancel_job") return service_.request("/api/v1/jobs/" + id("id") + "/cancel", "POST");
    if (op == "save_job") return save(id("id"), text_field(envelope, "directory"), true);
    if (op == "result") {
        const std::string bytes = verified_result(id("job"), text_field(envelope, "id"),
                                                  {std::begin(RESULT_OPERATIONS), std::end(RESULT_OPERATIONS)});
        return {{"base64", base64_standard(bytes)}, {"sha256", zav_worker::sha256_hex(bytes)}};
    }
    if (op == "list") {
        return service_.get("/api/v1/jobs/batches/list?" + form_encode({{"project_id", std::string(PROJECT)}}))
            .at("batches");
    }
    if (op == "parent") return parent(text_field(envelope, "id"));
    if (op == "get") return service_.get("/api/v1/jobs/batches/" + id("id"));
    if (op == "cancel") return service_.request("/api/v1/jobs/batches/" + id("id") + "/cancel", "POST");
    if (op == "job") return service_.get("/api/v1/jobs/" + id("id"));
    if (op == "retry") {
        return service_.request("/api/v1/jobs/" + id("id") + "/retry", "POST",
                                Json{{"idempotency_key", envelope.value("key", Json())}});
    }
    if (op == "submit") return submit(envelope);
    if (op == "parameters") return parameters(text_field(envelope, "id"), envelope.value("view", Json()));
    if (op == "save") {
        const auto beside = envelope.find("beside_sources");
        return save(id("id"), text_field(envelope, "directory"), false,
                    beside != envelope.end() && beside->is_boolean() && beside->get<bool>());
    }
    // The module bridges, previews and maintenance operations are not part
    // of this build; the page is told so like for any unknown operation.
    refuse(UNSUPPORTED_TASK);
}

namespace {

// The page's text for an error reply of the service, by its `detail`.
template <std::size_t N>
[[noreturn]] void refuse_detail(const ServiceHttpError& failure,
                                const std::pair<std::string_view, std::string_view> (&texts)[N],
                                std::string_view fallback) {
    const Json body = Json::parse(failure.body(), nullptr, false);
    const Json detail = body.is_object() ? body.value("detail", Json()) : Json();
    if (detail.is_string()) {
        for (const auto& [code, text] : texts) {
            if (detail.get<std::string>() == code) refuse(text);
        }
    }
    refuse(fallback);
}

}  // namespace

Json TaskBridge::parameters(const std::string& file_id, const Json& view) {
    const auto entry = provider_.find_entry(file_id);
    const std::string folded = entry ? lower(entry->name) : std::string();
    const bool bundle = entry && std::any_of(std::begin(PARAMETER_BUNDLE_ENDINGS), std::end(PARAMETER_BUNDLE_ENDINGS),
                                             [&](std::string_view ending) { return folded.ends_with(ending); });
    if (bundle) {
        const Json reference = stream_input(file_id, "parameter_bundle");
        try {
            return service_.request("/api/v1/jobs/local-parameter-window", "POST",
                                    Json{{"asset_id", reference.at("asset_id")}, {"view", view}});
        } catch (const ServiceHttpError& failure) {
            refuse_detail(failure, PARAMETER_WINDOW_TEXTS, PARAMETER_WINDOW_FAILED);
        }
    }
    auto [bytes, digest] = provider_.read(file_id);
    const auto named = provider_.find_entry(file_id);
    try {
        return service_.parameters(bytes, named ? named->name : std::string());
    } catch (const ServiceHttpError& failure) {
        refuse_detail(failure, PARAMETER_TABLE_TEXTS, PARAMETER_TABLE_FAILED);
    }
}

Json TaskBridge::textgrid(const std::string& file_id) {
    auto [bytes, digest] = provider_.read(file_id);
    if (bytes.size() > MAX_TEXTGRID_BYTES) throw std::invalid_argument("TextGrid too large");
    const auto tiers = phonetic_core::parse_textgrid(decode_textgrid(bytes));
    Json out_tiers = Json::array();
    for (const auto& tier : tiers) {
        Json intervals = Json::array();
        for (const auto& interval : tier.intervals()) {
            intervals.push_back({{"xmin", interval.xmin}, {"xmax", interval.xmax}, {"text", interval.text}});
        }
        out_tiers.push_back({{"name", tier.name()}, {"intervals", std::move(intervals)}});
    }
    return {{"sha256", digest}, {"tiers", std::move(out_tiers)}};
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
    if (!entry || !entry->fingerprint) refuse(FILE_GRANT_EXPIRED);
    const Directory directory = provider_.directory(entry->directory);
    LockedFile file = open_locked(directory.path / entry->name, directory.path, *entry->fingerprint);
    // A recording is sent as its format and samples: large other chunks
    // (padding) are skipped by seeking, never read (io::WavAudioReader).
    std::optional<zav_worker::io::WavAudioReader> audio;
    if (role == "audio") {
        const std::string named = entry->name + "：";
        try {
            // The walk reads the same open file through its descriptor.
            audio.emplace(file.fd(), file.path());
        } catch (const std::invalid_argument&) {
            throw std::runtime_error("the file's header is not a readable sound header");
        }
        const zav_worker::io::WavFileInfo& info = audio->info();
        try {
            phonetic_core::models::validate_source(info.frames, info.sample_rate_hz, info.channels);
        } catch (const std::invalid_argument& refusal) {
            const bool duration = std::string_view(refusal.what()) == "m01_duration_limit";
            throw native_error(
                FileAccessError(named + std::string(duration ? AUDIO_DURATION_LIMIT : AUDIO_FORMAT_UNSUPPORTED)),
                duration ? "errors.audio.durationLimit" : "errors.audio.invalidFormat", {{"name", entry->name}});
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

Json TaskBridge::probe(const std::string& file_id) {
    provider_.validate(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry || !entry->fingerprint) refuse(FILE_GRANT_EXPIRED);
    const Directory directory = provider_.directory(entry->directory);
    LockedFile file = open_locked(directory.path / entry->name, directory.path, *entry->fingerprint);
    Json out = {{"sample_rate", nullptr}, {"channels", nullptr}, {"frames", nullptr}, {"duration", nullptr},
                {"problem", nullptr}};
    const auto problem = [&](std::string_view code, std::string_view text) {
        out["problem"] = {{"code", code}, {"text", text}};
    };
    zav_worker::io::WavFileInfo info;
    try {
        // Chunk headers only, through the open file's descriptor.
        info = zav_worker::io::probe_wav_file("/proc/self/fd/" + std::to_string(file.fd()));
    } catch (const zav_worker::io::FormatError& refusal) {
        const std::string_view reason = refusal.what();
        problem(reason.starts_with("Truncated WAV") ? PROBLEM_TRUNCATED : PROBLEM_NOT_READABLE, reason);
        return out;
    }
    try {
        phonetic_core::models::validate_source(info.frames, info.sample_rate_hz, info.channels);
    } catch (const std::invalid_argument& refusal) {
        if (std::string_view(refusal.what()) == "m01_duration_limit") {
            problem(PROBLEM_DURATION, AUDIO_DURATION_LIMIT);
        } else {
            problem(PROBLEM_FORMAT, AUDIO_FORMAT_UNSUPPORTED);
        }
        return out;
    }
    out["sample_rate"] = info.sample_rate_hz;
    out["channels"] = info.channels;
    out["frames"] = info.frames;
    out["duration"] = static_cast<double>(info.frames) / static_cast<double>(info.sample_rate_hz);
    return out;
}

TaskBridge::LipInput TaskBridge::lip_input(const std::string& file_id) {
    auto [bytes, digest] = provider_.read(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry) refuse(FILE_GRANT_EXPIRED);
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
        if (code == "legacy_conversion_budget") refuse("旧 PKL 超过转换预算（16 MB、数值或内存上限）。");
        if (code == "legacy_conversion_timeout") refuse("旧 PKL 转换超时，请缩短数据。");
        if (code == "preview_busy") refuse("预览或转换正在进行，请稍后重试。");
        refuse("旧 PKL 含不支持或损坏的结构，未生成文件。");
    }
    if (provider_.read(file_id).first != bytes) refuse(LEGACY_LIP_CHANGED);
    if (!companions.empty() && provider_.read(companions[0].id).first != companion) refuse(COMPANION_CHANGED);
    return {std::move(document), converted, !companions.empty()};
}

Json TaskBridge::submit(const Json& envelope) {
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
                if (!entry) refuse(FILE_GRANT_EXPIRED);
                references[role] = service_.import_input(bytes, entry->name, role);
            }
        }
        registered.push_back(std::move(references));
        const auto audio = item.find("audio");
        if (audio == item.end() || !audio->is_string()) throw std::invalid_argument("a batch item without audio");
        const auto entry = provider_.find_entry(audio->get<std::string>());
        if (!entry) refuse(FILE_GRANT_EXPIRED);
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

Json TaskBridge::parent(const std::string& file_id) {
    provider_.validate(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry || !entry->fingerprint) refuse(FILE_GRANT_EXPIRED);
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

std::string TaskBridge::verified_result(const std::string& job_id, const std::string& file_id,
                                        const std::vector<std::string_view>& operations) {
    const Json job = service_.get("/api/v1/jobs/" + lower_uuid(job_id));
    const std::string operation = job.value("operation", std::string());
    if (job.value("state", std::string()) != "succeeded" ||
        std::find(operations.begin(), operations.end(), operation) == operations.end()) {
        refuse(RESULT_NOT_READY);
    }
    const Json* found = nullptr;
    const Json manifest = job.value("result_manifest", Json());
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_array()) {
        for (const Json& file : manifest["files"]) {
            if (file.value("id", Json()) == file_id) found = &file;
        }
    }
    if (found == nullptr) refuse(RESULT_FILE_INVALID);
    const std::uint64_t size = found->value("size_bytes", std::uint64_t{0});
    if (size > MAX_VERIFIED_RESULT_BYTES) refuse(RESULT_FILE_INVALID);
    std::string bytes;
    bytes.reserve(size);
    for (std::uint64_t offset = 0; offset < size; offset += RESULT_RANGE_BYTES) {
        const std::uint64_t length = std::min(RESULT_RANGE_BYTES, size - offset);
        bytes += service_.binary("/api/v1/jobs/local-results/" + lower_uuid(file_id) + "?" +
                                     form_encode({{"offset", std::to_string(offset)}, {"size", std::to_string(length)}}),
                                 "GET", std::nullopt, RESULT_RANGE_BYTES);
    }
    if (bytes.size() != size || zav_worker::sha256_hex(bytes) != found->value("sha256", std::string())) {
        refuse(RESULT_VERIFY_FAILED);
    }
    return bytes;
}

Json TaskBridge::save(const std::string& id, const std::string& directory_grant, bool single, bool beside_sources) {
    const Directory chosen = provider_.directory(directory_grant);
    if (chosen.purpose != "input" && chosen.purpose != "output") refuse(SELECT_RESULT_DIRECTORY);
    std::vector<std::string> sources;
    if (beside_sources) {
        std::lock_guard lock(mutex_);
        const auto found = batch_sources_.find(id);
        if (found == batch_sources_.end()) refuse(BATCH_SOURCES_EXPIRED);
        sources = found->second;
    }
    Json items = Json::array();
    Json audio_names = Json::array();
    if (single) {
        const Json job = service_.get("/api/v1/jobs/" + id);
        if (!one_of(job.value("operation", std::string()), SINGLE_SAVE_OPERATIONS) ||
            job.value("state", std::string()) != "succeeded") {
            refuse(RESULT_NOT_READY);
        }
        items.push_back({{"index", 0}, {"state", "succeeded"}, {"job_id", id}});
    } else {
        const Json batch = service_.get("/api/v1/jobs/batches/" + id);
        items = batch.at("summary").at("items");
        audio_names = batch.value("audio_names", Json::array());
    }

    // Pinned folders live until the save answers or has cleaned up.
    std::map<std::string, std::unique_ptr<PinnedDirectory>> pinned;
    const auto pin = [&](const std::string& grant, const Directory& folder) -> PinnedDirectory& {
        auto& slot = pinned[grant];
        if (!slot) slot = std::make_unique<PinnedDirectory>(pin_directory(folder.path));
        return *slot;
    };
    std::vector<std::pair<const PinnedDirectory*, std::string>> temporaries;  // name, identity checked
    std::vector<std::pair<const PinnedDirectory*, Identity>> temporary_ids;
    std::vector<Created> created;
    Json saved = Json::array();
    std::vector<std::string> exported;

    try {
        PinnedDirectory& root = pin(directory_grant, chosen);
        provider_.directory(directory_grant);
        for (const Json& item : items) {
            if (item.value("state", std::string()) != "succeeded") continue;
            const std::size_t index = item.value("index", std::size_t{0});
            std::string target_grant = directory_grant;
            Directory target_dir = chosen;
            if (beside_sources) {
                if (index >= sources.size()) throw std::runtime_error("no source directory for the item");
                target_grant = sources[index];
                target_dir = provider_.directory(target_grant);
                if (target_dir.purpose != "input") refuse(SOURCE_DIRECTORY_NOT_GRANTED);
                const auto relative = target_dir.path.lexically_relative(chosen.path);
                if (relative.empty() || *relative.begin() == "..") {
                    throw std::runtime_error("the source directory lies outside the chosen directory");
                }
            }
            PinnedDirectory& folder = pin(target_grant, target_dir);
            const std::string job_id = item.at("job_id").get<std::string>();
            const Json job = service_.get("/api/v1/jobs/" + lower_uuid(job_id));
            const std::string operation = job.value("operation", std::string());
            const bool parameter_job = one_of(operation, PARAMETER_OPERATIONS);
            const Json manifest = job.value("result_manifest", Json());
            if (!manifest.is_object() || !manifest.contains("files")) throw std::runtime_error("no result manifest");

            Json export_names = Json::object();
            if (operation == "egg_analysis" || operation == "lpc_analysis") {
                const std::string manifest_name = operation == "egg_analysis" ? "egg.zav.json" : "lpc.zav.json";
                const Json* document = nullptr;
                for (const Json& file : manifest["files"]) {
                    if (file.value("name", std::string()) == manifest_name) document = &file;
                }
                if (document == nullptr) throw std::runtime_error("no result document");
                const Json parsed = Json::parse(
                    verified_result(job_id, document->at("id").get<std::string>(), {operation}));
                if (parsed.is_object() && parsed.contains("export_names") && parsed["export_names"].is_object()) {
                    export_names = parsed["export_names"];
                }
            }
            std::vector<ResultFile> files;
            for (const Json& file : manifest["files"]) {
                ResultFile result{file.at("id").get<std::string>(), file.at("name").get<std::string>(),
                                  file.at("size_bytes").get<std::uint64_t>(), file.at("sha256").get<std::string>()};
                if (parameter_job && lower(result.name).ends_with(".json")) continue;
                if (export_names.contains(result.name) && export_names[result.name].is_string()) {
                    result.name = export_names[result.name].get<std::string>();
                }
                if (operation == "acoustic_analysis") {
                    const std::string audio = audio_names.at(index).get<std::string>();
                    result.name = stem(audio) + (result.name.size() > ACOUSTIC_NAME_PREFIX
                                                     ? result.name.substr(ACOUSTIC_NAME_PREFIX)
                                                     : std::string());
                }
                check_export_name(result.name);
                exported.push_back(result.id);
                files.push_back(std::move(result));
            }
            const auto digest = [&](const std::string& name) { return pinned_digest(folder, name); };
            std::map<std::string, fs::path> targets;
            if (parameter_job) targets = parameter_export_paths(files, folder, digest);

            for (const ResultFile& file : files) {
                std::string name = parameter_job ? targets.at(file.id).filename().string() : file.name;
                const auto relative_of = [&](const std::string& plain) {
                    return (target_dir.path / plain).lexically_relative(chosen.path).generic_string();
                };
                if (const auto same = existing_matches(folder, name, file.size, file.sha256, digest)) {
                    if (*same) {
                        saved.push_back(relative_of(name));
                        continue;
                    }
                    if (parameter_job) refuse(RESULT_DIRECTORY_CHANGED);
                    name = job_id.substr(0, JOB_PREFIX_CHARS) + "-" + file.name;
                    if (const auto again = existing_matches(folder, name, file.size, file.sha256, digest)) {
                        if (*again) {
                            saved.push_back(relative_of(name));
                            continue;
                        }
                        name = random_hex(JOB_PREFIX_CHARS) + "-" + file.name;
                    }
                }
                const std::string temporary = std::string(TEMPORARY_PREFIX) + random_hex(TEMPORARY_HEX_DIGITS) +
                                              std::string(TEMPORARY_SUFFIX);
                UniqueFd out = folder.open(temporary, "xb");
                struct stat status {};
                if (::fstat(out.get(), &status) != 0) raise_io("fstat", folder.root() / temporary, errno);
                temporaries.emplace_back(&folder, temporary);
                temporary_ids.emplace_back(&folder, identity(status));
                Sha256 sha;
                for (std::uint64_t offset = 0; offset < file.size; offset += RESULT_RANGE_BYTES) {
                    provider_.directory(directory_grant);
                    provider_.directory(target_grant);
                    const std::uint64_t length = std::min(RESULT_RANGE_BYTES, file.size - offset);
                    const std::string range = service_.binary(
                        "/api/v1/jobs/local-results/" + lower_uuid(file.id) + "?" +
                            form_encode({{"offset", std::to_string(offset)}, {"size", std::to_string(length)}}),
                        "GET", std::nullopt, RESULT_RANGE_BYTES);
                    if (range.size() != length) refuse(RESULT_DOWNLOAD_INCOMPLETE);
                    write_all(out.get(), range);
                    sha.update(range);
                }
                if (::fsync(out.get()) != 0) raise_io("fsync", folder.root() / temporary, errno);
                out.reset();
                const std::string got = sha.hex();
                if (got != file.sha256) refuse(RESULT_VERIFY_FAILED);
                provider_.directory(directory_grant);
                provider_.directory(target_grant);
                folder.publish(temporary, name);
                temporaries.pop_back();
                created.push_back({&folder, name, temporary_ids.back().second, got});
                temporary_ids.pop_back();
                saved.push_back(relative_of(name));
            }
        }
        (void)root;
    } catch (...) {
        for (std::size_t i = 0; i < temporaries.size(); ++i) {
            try {
                temporaries[i].first->unlink(temporaries[i].second, temporary_ids[i].second);
            } catch (...) {
                // Left under its temporary name; it never replaces anything.
            }
        }
        for (const Created& file : created) {
            try {
                if (!file.folder->exists(file.name)) continue;
                const struct stat status = file.folder->stat(file.name);
                if (S_ISLNK(status.st_mode) || identity(status) != file.identity) continue;
                if (pinned_digest(*file.folder, file.name) != file.sha256) continue;  // edited since: kept
                file.folder->unlink(file.name, file.identity);
            } catch (...) {
                // A file that cannot be checked is left alone.
            }
        }
        throw;
    }

    Json answer{{"saved", saved}, {"count", saved.size()}, {"batch_id", id}};
    if (!exported.empty()) {
        if (const auto warning = record_export(exported)) answer["retention_warning"] = *warning;
    }
    return answer;
}

std::optional<std::string> TaskBridge::record_export(const std::vector<std::string>& asset_ids) {
    if (!service_.has_local_files_root()) return std::nullopt;
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const auto& id : asset_ids) {
        if (seen.insert(id).second) unique.push_back(id);
    }
    for (std::size_t start = 0; start < unique.size(); start += EXPORT_RECEIPT_CHUNK) {
        const std::size_t end = std::min(unique.size(), start + EXPORT_RECEIPT_CHUNK);
        try {
            service_.request("/api/v1/jobs/local-storage/export-receipt", "POST",
                             Json{{"assets", std::vector<std::string>(unique.begin() + static_cast<long>(start),
                                                                      unique.begin() + static_cast<long>(end))}});
        } catch (const std::exception&) {
            return std::string(EXPORT_RECEIPT_FAILED);
        }
    }
    return std::nullopt;
}

}  // namespace zav_desktop
