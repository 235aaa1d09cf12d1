// Envelope checks: the size of an envelope, with limits by operation, before it runs.
#include <cstdint>

#include "zav_desktop/task_bridge.h"

namespace zav_desktop {

using Json = nlohmann::json;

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
    else if (op == "picture_copy") limit = PICTURE_COPY_CHARS;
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

}  // namespace zav_desktop
