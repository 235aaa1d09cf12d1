/*
 * Seals and opens a credential text through one of two protectors, chosen at compile time by the
 * factory at the end. On Windows each call is a single DPAPI request and no state is kept.
 * Elsewhere protect takes the file's key from the keyring, or makes and stores one when there is
 * none, while unprotect only looks the key up. The libsecret functions are resolved by name when
 * first needed, so a missing library shows up as an error of kind unavailable from the call that
 * needed it.
 */
#include "zav_desktop/credential_protector.h"

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#else
#include <libsecret/secret.h>
#include <sodium.h>

#include <mutex>
#include <optional>

#include "zav_worker/lazy_library.h"
#endif

namespace zav_desktop {

namespace {

using Kind = CredentialProtectionError::Kind;

#ifdef _WIN32

// DPAPI for the current user: no description, no extra entropy, never a prompt.
class DpapiProtector final : public CredentialProtector {
public:
    std::string protect(std::string_view plain) override { return run(plain, true); }
    std::string unprotect(std::string_view sealed) override { return run(sealed, false); }

private:
    // Both directions share this path because the two DPAPI calls take the same argument shape
    // here. The const_cast is needed because DATA_BLOB has a non-const pointer, although the input
    // is only read.
    static std::string run(std::string_view input, bool sealing) {
        DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
        DATA_BLOB out{};
        const BOOL done = sealing
                              ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                              : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
        if (!done) throw CredentialProtectionError(Kind::failed, sealing ? "CryptProtectData failed" : "CryptUnprotectData failed");
        // DPAPI allocates the output, so it is copied first, then wiped, then released with
        // LocalFree. When unsealing, that buffer holds the plain text, which would otherwise stay
        // in freed memory.
        std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
        ::SecureZeroMemory(out.pbData, out.cbData);
        ::LocalFree(out.pbData);
        return result;
    }
};

#else

constexpr const char* LIBSECRET = "libsecret-1.so.0";
constexpr const char* KEY_LABEL = "zav feedback credential key";

// Turns a missing library into the protector's own error type, so callers handle only
// CredentialProtectionError.
void* secret_function(const char* name) {
    try {
        return zav_worker::lazy_function(LIBSECRET, name);
    } catch (const zav_worker::LibraryUnavailable& missing) {
        throw CredentialProtectionError(Kind::unavailable, missing.what());
    }
}

// Built once and kept for the whole run, so the returned pointer stays valid. The entry with the
// null name ends the attribute list.
const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = CREDENTIAL_KEY_SCHEMA;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {CREDENTIAL_KEY_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// A failed Secret Service call: a D-Bus failure means no service answers.
[[noreturn]] void keyring_failure(GError* error, const char* action) {
    // The message belongs to the GError, so it is copied before the error is freed below.
    std::string text = std::string(action) + ": " + (error && error->message ? error->message : "unknown failure");
    // An error in libsecret's own domain means the keyring answered and refused, which is
    // `failed`; an error from another domain counts as `unavailable`.
    const bool no_service = error == nullptr || error->domain != reinterpret_cast<GQuark (*)()>(secret_function("secret_error_get_quark"))();
    reinterpret_cast<void (*)(GError*)>(secret_function("g_error_free"))(error);
    throw CredentialProtectionError(no_service ? Kind::unavailable : Kind::failed, text);
}

class KeyringProtector final : public CredentialProtector {
public:
    // The normalized absolute path is the lookup attribute, so `a/../b` and `b` find the same key.
    // Symbolic links are not resolved, and a moved file no longer matches its key.
    explicit KeyringProtector(std::filesystem::path file) : file_(std::filesystem::absolute(file).lexically_normal().string()) {
        if (sodium_init() < 0) throw CredentialProtectionError(Kind::unavailable, "libsodium could not start");
    }

    std::string protect(std::string_view plain) override {
        // A lookup that fails throws, so a new key is made only when the keyring answered that it
        // has none. An unreachable keyring therefore never leads to a second key.
        std::optional<std::string> key = lookup();
        if (!key) key = create();
        std::string sealed(SEALED_CREDENTIAL_MAGIC);
        std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
        // Each call draws a new nonce, because secretbox must not use one twice under the same
        // key. It is stored unencrypted, as opening needs it.
        randombytes_buf(nonce.data(), nonce.size());
        sealed += nonce;
        const std::size_t head = sealed.size();
        // The head is 8 magic bytes plus 24 nonce bytes, so a text of 100 bytes gives 32 + 16 +
        // 100 = 148 bytes.
        sealed.resize(head + crypto_secretbox_MACBYTES + plain.size());
        crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data() + head),
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                              reinterpret_cast<const unsigned char*>(nonce.data()),
                              reinterpret_cast<const unsigned char*>(key->data()));
        sodium_memzero(key->data(), key->size());
        return sealed;
    }

    std::string unprotect(std::string_view sealed) override {
        const std::size_t head = SEALED_CREDENTIAL_MAGIC.size() + crypto_secretbox_NONCEBYTES;
        // The smallest accepted input is 8 + 24 + 16 = 48 bytes, an empty text. This check also
        // keeps the size subtraction below from wrapping around.
        if (sealed.size() < head + crypto_secretbox_MACBYTES || !sealed.starts_with(SEALED_CREDENTIAL_MAGIC)) {
            throw CredentialProtectionError(Kind::failed, "not a sealed credential file");
        }
        std::optional<std::string> key = lookup();
        // No key is created here, since a new one could not open what the old one sealed.
        if (!key) throw CredentialProtectionError(Kind::failed, "the keyring holds no key for this file");
        std::string plain(sealed.size() - head - crypto_secretbox_MACBYTES, '\0');
        const int opened = crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(plain.data()), reinterpret_cast<const unsigned char*>(sealed.data() + head),
            sealed.size() - head, reinterpret_cast<const unsigned char*>(sealed.data() + SEALED_CREDENTIAL_MAGIC.size()),
            reinterpret_cast<const unsigned char*>(key->data()));
        // Wiped before the result is tested, so the key is erased on the failure path too.
        sodium_memzero(key->data(), key->size());
        // A wrong key fails the tag check just like changed bytes, so both give this error.
        if (opened != 0) throw CredentialProtectionError(Kind::failed, "the sealed credentials were altered");
        return plain;
    }

private:
    // The file's key, or nothing when the keyring holds none.
    std::optional<std::string> lookup() const {
        static const auto find = reinterpret_cast<decltype(&::secret_password_lookup_sync)>(
            secret_function("secret_password_lookup_sync"));
        static const auto release = reinterpret_cast<decltype(&::secret_password_free)>(secret_function("secret_password_free"));
        GError* error = nullptr;
        gchar* text = find(key_schema(), nullptr, &error, CREDENTIAL_KEY_ATTRIBUTE, file_.c_str(), nullptr);
        if (error != nullptr) keyring_failure(error, "secret_password_lookup_sync");
        // Null without an error means that no item matched, which is not a failure.
        if (text == nullptr) return std::nullopt;
        std::string key(crypto_secretbox_KEYBYTES, '\0');
        std::size_t length = 0;
        const int decoded = sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), text,
                                              std::char_traits<char>::length(text), nullptr, &length, nullptr,
                                              sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        release(text);
        // The decoded key must fill all 32 bytes; a shorter one would leave zero bytes at its end.
        if (decoded != 0 || length != key.size()) throw CredentialProtectionError(Kind::failed, "the keyring's key is malformed");
        return key;
    }

    // A new random key, stored in the default collection.
    std::string create() const {
        static const auto store = reinterpret_cast<decltype(&::secret_password_store_sync)>(
            secret_function("secret_password_store_sync"));
        std::string key(crypto_secretbox_KEYBYTES, '\0');
        crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
        // 32 bytes become 43 characters without padding, and the size from libsodium adds one for
        // the terminating zero.
        std::string text(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
        sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        GError* error = nullptr;
        const gboolean stored = store(key_schema(), SECRET_COLLECTION_DEFAULT, KEY_LABEL, text.c_str(), nullptr, &error,
                                      CREDENTIAL_KEY_ATTRIBUTE, file_.c_str(), nullptr);
        // Wiped before the checks below, because either of them may throw.
        sodium_memzero(text.data(), text.size());
        if (error != nullptr) keyring_failure(error, "secret_password_store_sync");
        if (!stored) throw CredentialProtectionError(Kind::failed, "the keyring refused the key");
        return key;
    }

    std::string file_;
};

#endif

}  // namespace

// The path matters only for the keyring, where it selects the key; DPAPI ties the result to the
// user, not to a file.
std::unique_ptr<CredentialProtector> system_credential_protector(const std::filesystem::path& file) {
#ifdef _WIN32
    (void)file;
    return std::make_unique<DpapiProtector>();
#else
    return std::make_unique<KeyringProtector>(file);
#endif
}

}  // namespace zav_desktop
