#include "zav_worker/io/annotation.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "phonetic_core/annotation/textgrid.h"
#include "zav_worker/io/legacy_pickle.h"
#include "zav_worker/io/lip.h"

namespace zav_worker::io {

nlohmann::ordered_json validate_textgrid(std::string_view text) {
    if (text.size() > MAX_ANNOTATION_TEXTGRID_BYTES) {
        throw std::invalid_argument(std::string(TEXTGRID_TOO_LARGE_OR_INVALID));
    }
    // Bytes that are not UTF-8 are refused by the parser as no text.
    return phonetic_core::annotation::document_json(phonetic_core::annotation::parse_document(text));
}

namespace {

bool ends_with_folded(std::string_view name, std::string_view ending) {
    if (name.size() < ending.size()) return false;
    const std::string_view tail = name.substr(name.size() - ending.size());
    for (std::size_t k = 0; k < tail.size(); ++k) {
        char c = tail[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ending[k]) return false;
    }
    return true;
}

std::string_view without_bom(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return bytes;
}

// The lip JSON bytes as a tree: UTF-8 text parses as it is; a file that
// decode_lip accepted in another encoding is taken in its decoded form.
template <typename Json>
Json lip_json_tree(const std::string& payload, const LipData& decoded) {
    try {
        return Json::parse(without_bom(payload));
    } catch (const nlohmann::json::exception&) {
        return Json::parse(encode_lip(decoded));
    }
}

// Runs a reader in this process: memory exhaustion is a bound passed.
template <typename F>
auto bounded(F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        throw LimitError("legacy_conversion_budget");
    }
}

}  // namespace

bool is_legacy_lip_name(std::string_view name) { return ends_with_folded(name, ".pkl"); }

nlohmann::json lip_preview(const std::string& payload, const std::string& name,
                           const std::optional<std::string>& companion) {
    return bounded([&] {
        if (is_legacy_lip_name(name)) {
            std::optional<std::span<const std::uint8_t>> times;
            if (companion) times = as_bytes(*companion);
            return nlohmann::json::parse(convert_local_legacy_lip(as_bytes(payload), Limits(), times));
        }
        const LipData decoded = decode_lip(as_bytes(payload));
        return lip_json_tree<nlohmann::json>(payload, decoded);
    });
}

std::string update_lip_offset(const std::string& payload, const std::string& name, double offset) {
    if (!std::isfinite(offset) || std::fabs(offset) > MAX_LIP_OFFSET_SECONDS) {
        throw std::invalid_argument(std::string(LIP_OFFSET_INVALID));
    }
    std::string out = bounded([&] {
        if (is_legacy_lip_name(name)) {
            LegacyValue tree = read_numeric_pickle(as_bytes(payload));
            auto* record = std::get_if<LegacyMap>(&tree.value);
            if (!record) throw std::invalid_argument(std::string(LIP_METADATA_INVALID));
            LegacyValue* metadata = record->find("metadata");
            if (!metadata) {
                record->keys.emplace_back("metadata");
                record->values.push_back(LegacyValue{LegacyMap{}});
                metadata = &record->values.back();
            }
            auto* fields = std::get_if<LegacyMap>(&metadata->value);
            if (!fields) throw std::invalid_argument(std::string(LIP_METADATA_INVALID));
            if (LegacyValue* slot = fields->find("lip_manual_offset")) {
                slot->value = offset;
            } else {
                fields->keys.emplace_back("lip_manual_offset");
                fields->values.push_back(LegacyValue{offset});
            }
            std::string written = write_numeric_pickle(tree);
            read_numeric_pickle(as_bytes(written));
            return written;
        }
        const LipData decoded = decode_lip(as_bytes(payload));
        auto document = lip_json_tree<nlohmann::ordered_json>(payload, decoded);
        auto& data = document.at("data");
        if (!data.contains("metadata")) data["metadata"] = nlohmann::ordered_json::object();
        data["metadata"]["lip_manual_offset"] = offset;
        std::string written = document.dump();
        decode_lip(as_bytes(written));
        return written;
    });
    if (out.size() > MAX_LIP_RECORD_BYTES) throw std::invalid_argument(std::string(LIP_RECORD_TOO_LARGE));
    return out;
}

}  // namespace zav_worker::io
