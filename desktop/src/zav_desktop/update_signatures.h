#pragma once
// Ed25519 signatures of release manifests.
//
// A manifest carries {"signature": {"keyId", "value", "algorithm": "Ed25519"}};
// the signed bytes are MANIFEST_SIGNATURE_DOMAIN (ASCII, ending in one zero
// byte) followed by the canonical JSON of the manifest without its
// `signature` member: keys sorted, "," and ":", UTF-8 unescaped. Only whole
// numbers of magnitude at most 2^53 - 1 may appear in a signed manifest.
//
//   verify_manifest(manifest, TRUSTED_UPDATE_KEYS);   // or SignatureError
//
// The trusted key table is fixed in the program: nothing downloaded, sent by
// the page or kept in the preferences adds to it.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_desktop {

// Key id to the standard-Base64 text of a 32-byte Ed25519 public key.
using TrustedKeys = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view MANIFEST_SIGNATURE_DOMAIN{"corvane-release-manifest/1\0", 27};

// The project's release keys.
const TrustedKeys& trusted_update_keys();

// A refused signature; the text is one of the codes below.
class SignatureError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view SIGNATURE_TRUST_NOT_CONFIGURED = "signature_trust_not_configured";
inline constexpr std::string_view SIGNATURE_REQUIRED = "signature_required";
inline constexpr std::string_view SIGNATURE_UNKNOWN_KEY = "signature_unknown_key";
inline constexpr std::string_view SIGNATURE_INVALID_ENCODING = "signature_invalid_encoding";
inline constexpr std::string_view SIGNATURE_RUNTIME_UNAVAILABLE = "signature_runtime_unavailable";
inline constexpr std::string_view SIGNATURE_INVALID = "signature_invalid";

// The bytes a signature covers (SignatureError signature_invalid when a value
// cannot be part of a signed manifest).
std::string manifest_signed_payload(const nlohmann::json& manifest);

// Returns when `manifest.signature` verifies under a key of `keys`.
void verify_manifest(const nlohmann::json& manifest, const TrustedKeys& keys);

// Strict standard Base64 (padding required, no blanks, unused bits zero);
// nothing when `text` is not such.
std::optional<std::string> strict_base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The detached signature of `payload` with a 64-byte libsodium secret key,
// as written by the release signing tool.
std::string sign_detached(std::string_view payload, std::string_view secret_key);

}  // namespace zav_desktop
