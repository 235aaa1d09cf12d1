// libsodium, opened on first use (zav_worker/lazy_library.h).
//
// Only the checks of signed release manifests and the feedback credentials'
// key use libsodium; linked as usual, it would be mapped, relocated and
// initialised at every start of every process of the program. This file
// defines the functions the program (and its tests) call as forwarders to
// the library's own (tools/lazy_forwarders/lazy_forwarders.py sodium
// <names>); when the library cannot be found, the call fails with
// LibraryUnavailable naming it.
#include <sodium.h>

#include "zav_worker/lazy_library.h"

namespace zav_desktop {

constexpr const char* SODIUM_SONAME = "libsodium.so.23";

void* sodium_function(const char* name) { return zav_worker::lazy_function(SODIUM_SONAME, name); }

}  // namespace zav_desktop

#define ZAV_SODIUM(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_desktop::sodium_function, result, name, parameters, arguments)

ZAV_SODIUM(int, sodium_init, (void), ())
ZAV_SODIUM(void, sodium_memzero, (void * const pnt, const size_t len), (pnt, len))
ZAV_SODIUM(int, sodium_base642bin, (unsigned char * const bin, const size_t bin_maxlen, const char * const b64, const size_t b64_len, const char * const ignore, size_t * const bin_len, const char ** const b64_end, const int variant), (bin, bin_maxlen, b64, b64_len, ignore, bin_len, b64_end, variant))
ZAV_SODIUM(char *, sodium_bin2base64, (char * const b64, const size_t b64_maxlen, const unsigned char * const bin, const size_t bin_len, const int variant), (b64, b64_maxlen, bin, bin_len, variant))
ZAV_SODIUM(int, crypto_secretbox_easy, (unsigned char *c, const unsigned char *m, unsigned long long mlen, const unsigned char *n, const unsigned char *k), (c, m, mlen, n, k))
ZAV_SODIUM(void, crypto_secretbox_keygen, (unsigned char k[crypto_secretbox_KEYBYTES]), (k))
ZAV_SODIUM(int, crypto_secretbox_open_easy, (unsigned char *m, const unsigned char *c, unsigned long long clen, const unsigned char *n, const unsigned char *k), (m, c, clen, n, k))
ZAV_SODIUM(int, crypto_sign_detached, (unsigned char *sig, unsigned long long *siglen_p, const unsigned char *m, unsigned long long mlen, const unsigned char *sk), (sig, siglen_p, m, mlen, sk))
ZAV_SODIUM(int, crypto_sign_verify_detached, (const unsigned char *sig, const unsigned char *m, unsigned long long mlen, const unsigned char *pk), (sig, m, mlen, pk))
ZAV_SODIUM(void, randombytes_buf, (void * const buf, const size_t size), (buf, size))
ZAV_SODIUM(int, crypto_sign_keypair, (unsigned char *pk, unsigned char *sk), (pk, sk))
ZAV_SODIUM(int, crypto_sign_seed_keypair, (unsigned char *pk, unsigned char *sk, const unsigned char *seed), (pk, sk, seed))

#undef ZAV_SODIUM
