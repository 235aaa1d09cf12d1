#pragma once
// Protection of a small credential file for the signed-in user, so that a
// copy of the file taken to another account or machine is useless.
//
//   auto protector = system_credential_protector(folder / "identity.bin");
//   std::string sealed = protector->protect(json_text);    // bytes for the file
//   std::string text = protector->unprotect(sealed);       // back again
//
// Windows: DPAPI (CryptProtectData for the current user, no prompt).
// Linux: the file holds the text sealed with libsodium's secretbox
// (XSalsa20-Poly1305) under a random 32-byte key that lives in the user's
// keyring through the Secret Service (libsecret, opened on first use), one
// key per credential file, looked up by the file's absolute path. Without a
// running Secret Service nothing can be protected.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zav_desktop {

class CredentialProtectionError : public std::runtime_error {
public:
    enum class Kind {
        unavailable,  // no protection on this system (no Secret Service, no library)
        failed,       // the system refused, the key is gone or the bytes were altered
    };
    CredentialProtectionError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class CredentialProtector {
public:
    virtual ~CredentialProtector() = default;
    // The bytes to store for `plain`. CredentialProtectionError.
    virtual std::string protect(std::string_view plain) = 0;
    // The text that `protect` sealed. CredentialProtectionError.
    virtual std::string unprotect(std::string_view sealed) = 0;
};

// The system's protector for the credential file `file`.
std::unique_ptr<CredentialProtector> system_credential_protector(const std::filesystem::path& file);

// Sealed files on Linux begin with these bytes, then the 24-byte nonce and
// the secretbox output (16-byte tag and the ciphertext).
inline constexpr std::string_view SEALED_CREDENTIAL_MAGIC = "ZAVCRED1";
// The keyring item's schema name and its one attribute.
inline constexpr const char* CREDENTIAL_KEY_SCHEMA = "org.zav.FeedbackCredentialKey";
inline constexpr const char* CREDENTIAL_KEY_ATTRIBUTE = "file";

}  // namespace zav_desktop
