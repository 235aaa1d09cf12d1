#include "zav_contracts/sha256.h"

// Digests: OpenSSL natively; in the browser build and the Windows cross-build
// of the update helper, which have no OpenSSL, the science library's own.
// Random ids come from the operating system's entropy everywhere, so that a
// process that takes one (every worker at its start) needs no libcrypto
// (opened on first use, crypto_loader.cpp).
#if !defined(__EMSCRIPTEN__) && !defined(ZAV_WITHOUT_OPENSSL)
#define ZAV_DIGEST_OPENSSL 1
#include <openssl/evp.h>
#endif
#include "phonetic_core/sha256.h"
#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace zav_worker {

namespace {

constexpr char HEX[] = "0123456789abcdef";

template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes, std::size_t count) {
    std::string out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0f]);
    }
    return out;
}

}  // namespace

#ifdef ZAV_DIGEST_OPENSSL
// Texts up to this size are digested by the science library's own SHA-256:
// libcrypto is opened on first use, and opening it costs a process about as
// much as the portable digest of a megabyte, so a process whose only digests
// are of short texts (a child checking its runtime profile) never opens it.
constexpr std::size_t SHORT_TEXT_BYTES = 64 * 1024;

std::string sha256_hex(std::string_view bytes) {
    if (bytes.size() <= SHORT_TEXT_BYTES) {
        phonetic_core::Sha256 digest;
        digest.update(bytes);
        return digest.hex_digest();
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return hex(digest, size);
}

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context_->ctx.get(), data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &size) != 1) throw std::runtime_error("SHA-256 failed");
    return zav_worker::hex(digest, size);
}

#else
std::string sha256_hex(std::string_view bytes) {
    phonetic_core::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

struct Sha256::Context {
    phonetic_core::Sha256 digest;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    context_->digest.update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
}

std::string Sha256::hex() { return context_->digest.hex_digest(); }

#endif

std::string random_uuid() {
    std::array<unsigned char, 16> b{};
#if defined(_WIN32)
    if (::BCryptGenRandom(nullptr, b.data(), static_cast<ULONG>(b.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        throw std::runtime_error("Random generator failed");
    }
#else
    if (::getentropy(b.data(), b.size()) != 0) throw std::runtime_error("Random generator failed");
#endif
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string h = hex(b, b.size());
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

}  // namespace zav_worker
