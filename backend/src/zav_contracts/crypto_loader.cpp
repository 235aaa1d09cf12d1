// libcrypto, opened on first use (phonetic_core/lazy_library.h).
//
// Digests, HMAC, random bytes and the AEAD cipher are needed by some of the
// processes this program starts; a linked libcrypto costs every process
// about 5 ms of processor time at start. This file defines the OpenSSL
// functions the program calls as forwarders to the library's own
// (tools/lazy_forwarders/lazy_forwarders.py crypto <names>): a new call of
// another OpenSSL function leaves the program's link with an undefined name
// until its forwarder is added here. When the library cannot be found, the
// call fails with LibraryUnavailable naming it.
//
// The browser build and the Windows cross-build of the update helper have
// no OpenSSL (sha256.cpp); there this file is empty.
#if !defined(__EMSCRIPTEN__) && !defined(ZAV_WITHOUT_OPENSSL)
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "phonetic_core/lazy_library.h"

namespace zav_worker {

constexpr const char* CRYPTO_SONAME = "libcrypto.so.3";

void* crypto_function(const char* name) { return phonetic_core::lazy_function(CRYPTO_SONAME, name); }

}  // namespace zav_worker

#define ZAV_CRYPTO(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::crypto_function, result, name, parameters, arguments)

ZAV_CRYPTO(int, RAND_bytes, (unsigned char *buf, int num), (buf, num))
ZAV_CRYPTO(unsigned char *, HMAC, (const EVP_MD *evp_md, const void *key, int key_len, const unsigned char *data, size_t data_len, unsigned char *md, unsigned int *md_len), (evp_md, key, key_len, data, data_len, md, md_len))
ZAV_CRYPTO(const EVP_MD *, EVP_sha256, (void), ())
ZAV_CRYPTO(const EVP_MD *, EVP_sha1, (void), ())
ZAV_CRYPTO(EVP_MD_CTX *, EVP_MD_CTX_new, (void), ())
ZAV_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX *ctx), (ctx))
ZAV_CRYPTO(int, EVP_DigestInit_ex, (EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *impl), (ctx, type, impl))
ZAV_CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX *ctx, const void *d, size_t cnt), (ctx, d, cnt))
ZAV_CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s), (ctx, md, s))
ZAV_CRYPTO(int, EVP_Digest, (const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type, ENGINE *impl), (data, count, md, size, type, impl))
ZAV_CRYPTO(EVP_CIPHER_CTX *, EVP_CIPHER_CTX_new, (void), ())
ZAV_CRYPTO(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX *c), (c))
ZAV_CRYPTO(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr), (ctx, type, arg, ptr))
ZAV_CRYPTO(const EVP_CIPHER *, EVP_chacha20_poly1305, (void), ())
ZAV_CRYPTO(int, EVP_EncryptInit_ex, (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key, const unsigned char *iv), (ctx, cipher, impl, key, iv))
ZAV_CRYPTO(int, EVP_EncryptUpdate, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl), (ctx, out, outl, in, inl))
ZAV_CRYPTO(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl), (ctx, out, outl))
ZAV_CRYPTO(int, EVP_DecryptInit_ex, (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key, const unsigned char *iv), (ctx, cipher, impl, key, iv))
ZAV_CRYPTO(int, EVP_DecryptUpdate, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl), (ctx, out, outl, in, inl))
ZAV_CRYPTO(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX *ctx, unsigned char *outm, int *outl), (ctx, outm, outl))
ZAV_CRYPTO(int, CRYPTO_memcmp, (const void *in_a, const void *in_b, size_t len), (in_a, in_b, len))
ZAV_CRYPTO(int, EVP_DecodeBlock, (unsigned char *t, const unsigned char *f, int n), (t, f, n))
ZAV_CRYPTO(int, EVP_EncodeBlock, (unsigned char *t, const unsigned char *f, int n), (t, f, n))
ZAV_CRYPTO(unsigned char *, SHA256, (const unsigned char *d, size_t n, unsigned char *md), (d, n, md))

#undef ZAV_CRYPTO
#endif
