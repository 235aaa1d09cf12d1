// The granted-file family: a grant's listing, a whole file, a TextGrid's
// interval tiers (and the names of the point tiers left out).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "phonetic_core/models/audio_bounds.h"
#include "phonetic_core/textgrid.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/egg_recording.h"
#include "zav_worker/io/wav_file.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_desktop {

using tasks::Json;
using tasks::text_field;

namespace {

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

}  // namespace

Json TaskBridge::op_file_list(const Json& envelope) {
    Json out = Json::array();
    for (const auto& file : provider_.list(text_field(envelope, "id"))) {
        out.push_back({{"id", file.id}, {"name", file.name}, {"kind", file.kind}, {"size", file.size}});
    }
    return out;
}

Json TaskBridge::op_file_read(const Json& envelope) {
    auto [bytes, digest] = provider_.read(text_field(envelope, "id"));
    return {{"base64", base64_standard(bytes)}, {"sha256", digest}};
}

Json TaskBridge::op_file_textgrid(const Json& envelope) {
    auto [bytes, digest] = provider_.read(text_field(envelope, "id"));
    if (bytes.size() > MAX_TEXTGRID_BYTES) throw std::invalid_argument("TextGrid too large");
    // Point tiers are named, not offered: the analyses read interval tiers.
    const auto grid = phonetic_core::parse_textgrid_tiers(decode_textgrid(bytes));
    Json out_tiers = Json::array();
    for (const auto& tier : grid.tiers) {
        Json intervals = Json::array();
        for (const auto& interval : tier.intervals()) {
            intervals.push_back({{"xmin", interval.xmin}, {"xmax", interval.xmax}, {"text", interval.text}});
        }
        out_tiers.push_back({{"name", tier.name()}, {"intervals", std::move(intervals)}});
    }
    return {{"sha256", digest}, {"tiers", std::move(out_tiers)}, {"point_tiers", grid.point_tiers}};
}

Json TaskBridge::op_file_probe(const Json& envelope) { return probe(text_field(envelope, "id")); }

Json TaskBridge::probe(const std::string& file_id) {
    provider_.validate(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry || !entry->fingerprint) tasks::file_grant_expired();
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
        // RIFX and RF64 by the EGG recording reader's walk, which takes them.
        info = zav_worker::egg_recording::recording_layout(file.fd(), file.path());
    } catch (const zav_worker::io::FormatError& refusal) {
        const std::string_view reason = refusal.what();
        problem(reason.starts_with("Truncated WAV") ? PROBLEM_TRUNCATED : PROBLEM_NOT_READABLE, reason);
        return out;
    }
    // The header's facts go out whatever the analysis bounds say of them:
    // the annotation page and the long-recording readers have bounds of
    // their own, and a recording too long for an analysis is still a
    // recording of that length.
    if (info.sample_rate_hz > 0) {
        out["sample_rate"] = info.sample_rate_hz;
        out["channels"] = info.channels;
        out["frames"] = info.frames;
        out["duration"] = static_cast<double>(info.frames) / static_cast<double>(info.sample_rate_hz);
    }
    try {
        phonetic_core::models::validate_source(info.frames, info.sample_rate_hz, info.channels);
    } catch (const std::invalid_argument& refusal) {
        const bool duration = std::string_view(refusal.what()) == "m01_duration_limit";
        const NativeValues named{{"name", entry->name}};
        problem(duration ? PROBLEM_DURATION : PROBLEM_FORMAT,
                native_text(nullptr, duration ? AUDIO_DURATION_LIMIT : AUDIO_FORMAT_UNSUPPORTED, named));
    }
    return out;
}

}  // namespace zav_desktop
