/*
 * Decides whether a release manifest carries a valid Ed25519 signature by a key from a given
 * table, and holds the Base64 and signing helpers around that. verify_manifest checks the
 * signature's shape, looks up the key, decodes key and signature, and only then rebuilds the
 * signed bytes through manifest_signed_payload for libsodium. The order of these steps decides
 * which code a manifest with several faults is refused with. Refusals are thrown as
 * SignatureError, so a normal return means the signature verified.
 */
#include "zav_desktop/update_signatures.h"

#include <sodium.h>

#include <cmath>

#include "zav_contracts/json_text.h"

namespace zav_desktop {

namespace {

// Beyond this value a double no longer holds every whole number, so a tool that reads numbers as
// doubles could write different digits and thus different signed bytes.
constexpr std::int64_t MAX_SAFE_INTEGER = 9'007'199'254'740'991;
// A character's position is its 6-bit value, from A as 0 to / as 63; decoding and encoding both
// rely on this order.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void refuse(std::string_view code) { throw SignatureError(std::string(code)); }

// Whether every value could have come from a signer that writes plain JSON
// with whole numbers only.
bool signable(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::string:
        case nlohmann::json::value_t::boolean:
            return true;
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>() >= -MAX_SAFE_INTEGER && value.get<std::int64_t>() <= MAX_SAFE_INTEGER;
        // The JSON parser stores non-negative whole numbers as unsigned and negative ones as
        // signed, so both kinds need their own range check.
        case nlohmann::json::value_t::number_unsigned:
            return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_SAFE_INTEGER);
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            for (const auto& item : value) {
                if (!signable(item)) return false;
            }
            return true;
        // Floating-point values end here, so 1.0 is refused although it is whole.
        default:
            return false;
    }
}

}  // namespace

const TrustedKeys& trusted_update_keys() {
    static const TrustedKeys keys{{"corvane-release-2026", "e5/ReyOUraNAwwGLYmaK72xMSVrzjlWJ9jhMXUf8M4c="}};
    return keys;
}

std::optional<std::string> strict_base64_decode(std::string_view text) {
    // Empty text passes and decodes to an empty string; verify_manifest refuses that afterwards by
    // its size.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            if (c == '=') {
                // Padding only at the end of the last group.
                if (!last || i < 2) return std::nullopt;
                ++padding;
                // Padding shifts in zero bits so that the group keeps its 24-bit layout. "QUI="
                // gives 0x414200 and decodes to "AB", while "QUJ=" gives 0x414240 and is refused
                // for its leftover bits.
                group <<= 6;
                continue;
            }
            // Refuses a character after padding within the group, as in "QQ=A".
            if (padding > 0) return std::nullopt;
            const auto index = ALPHABET.find(c);
            if (index == std::string_view::npos) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(index);
        }
        // Bits below the last character's meaning must be zero.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            // Missing bytes count as zero, and the cast to unsigned char keeps bytes above 0x7F
            // from being sign-extended over the group.
            group = (group << 8) | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            // n input bytes yield n + 1 characters and the rest is padding: the single byte 0x41
            // becomes "QQ==".
            out.push_back(i <= n ? ALPHABET[(group >> (18 - 6 * i)) & 0x3F] : '=');
        }
    }
    return out;
}

std::string manifest_signed_payload(const nlohmann::json& manifest) {
    if (!manifest.is_object()) refuse(SIGNATURE_INVALID);
    // Works on a copy, since a signature cannot cover itself and the caller's manifest must keep
    // it.
    nlohmann::json unsigned_part = manifest;
    unsigned_part.erase("signature");
    if (!signable(unsigned_part)) refuse(SIGNATURE_INVALID);
    std::string payload(MANIFEST_SIGNATURE_DOMAIN);
    try {
        payload += zav_worker::canonical_json(unsigned_part);
    } catch (const zav_worker::JsonWriteError&) {
        refuse(SIGNATURE_INVALID);
    }
    return payload;
}

void verify_manifest(const nlohmann::json& manifest, const TrustedKeys& keys) {
    // Tested first, so an empty key table gets its own code whatever the manifest looks like.
    if (keys.empty()) refuse(SIGNATURE_TRUST_NOT_CONFIGURED);
    // The contains test must come first, because reading an absent member of a const JSON object
    // is undefined. Three members plus the three names below mean exactly these and no extras.
    const nlohmann::json* signature = manifest.is_object() && manifest.contains("signature") ? &manifest["signature"] : nullptr;
    if (signature == nullptr || !signature->is_object() || signature->size() != 3 || !signature->contains("keyId") ||
        !signature->contains("value") || !signature->contains("algorithm") || (*signature)["algorithm"] != "Ed25519") {
        refuse(SIGNATURE_REQUIRED);
    }
    const auto& key_id = (*signature)["keyId"];
    if (!key_id.is_string()) refuse(SIGNATURE_UNKNOWN_KEY);
    const auto key = keys.find(key_id.get_ref<const std::string&>());
    if (key == keys.end()) refuse(SIGNATURE_UNKNOWN_KEY);
    const auto& value = (*signature)["value"];
    const auto public_key = strict_base64_decode(key->second);
    const auto signature_bytes = value.is_string() ? strict_base64_decode(value.get_ref<const std::string&>()) : std::nullopt;
    // libsodium takes both buffers without a length, so anything but exactly 32 key bytes and 64
    // signature bytes must stop here.
    if (!public_key || public_key->size() != crypto_sign_PUBLICKEYBYTES || !signature_bytes ||
        signature_bytes->size() != crypto_sign_BYTES) {
        refuse(SIGNATURE_INVALID_ENCODING);
    }
    // sodium_init answers 1 when it has already run, so only a negative result is a failure and
    // repeated calls do no harm.
    if (sodium_init() < 0) refuse(SIGNATURE_RUNTIME_UNAVAILABLE);
    const std::string payload = manifest_signed_payload(manifest);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature_bytes->data()),
                                    reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                    reinterpret_cast<const unsigned char*>(public_key->data())) != 0) {
        refuse(SIGNATURE_INVALID);
    }
}

// Signs the bytes as given and adds no domain prefix. For verify_manifest to accept the result,
// `payload` must come from manifest_signed_payload.
std::string sign_detached(std::string_view payload, std::string_view secret_key) {
    if (secret_key.size() != crypto_sign_SECRETKEYBYTES) throw std::invalid_argument("secret key must be 64 bytes");
    if (sodium_init() < 0) throw std::runtime_error(std::string(SIGNATURE_RUNTIME_UNAVAILABLE));
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         reinterpret_cast<const unsigned char*>(secret_key.data()));
    return signature;
}

}  // namespace zav_desktop
