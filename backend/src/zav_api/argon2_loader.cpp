// libargon2, opened on first use (zav_worker/lazy_library.h).
//
// Only the account store hashes and checks passwords; a linked libargon2
// would be mapped and relocated at every start of every process of the
// program. This file defines the functions the account store calls as
// forwarders to the library's own (tools/lazy_forwarders/lazy_forwarders.py
// argon2 <names>); when the library cannot be found, the call fails with
// LibraryUnavailable naming it.
#include <argon2.h>

#include "zav_worker/lazy_library.h"

namespace zav_api {

constexpr const char* ARGON2_SONAME = "libargon2.so.1";

void* argon2_function(const char* name) { return zav_worker::lazy_function(ARGON2_SONAME, name); }

}  // namespace zav_api

#define ZAV_ARGON2(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_api::argon2_function, result, name, parameters, arguments)

ZAV_ARGON2(size_t, argon2_encodedlen, (uint32_t t_cost, uint32_t m_cost, uint32_t parallelism, uint32_t saltlen, uint32_t hashlen, argon2_type type), (t_cost, m_cost, parallelism, saltlen, hashlen, type))
ZAV_ARGON2(const char *, argon2_error_message, (int error_code), (error_code))
ZAV_ARGON2(int, argon2id_hash_encoded, (const uint32_t t_cost, const uint32_t m_cost, const uint32_t parallelism, const void *pwd, const size_t pwdlen, const void *salt, const size_t saltlen, const size_t hashlen, char *encoded, const size_t encodedlen), (t_cost, m_cost, parallelism, pwd, pwdlen, salt, saltlen, hashlen, encoded, encodedlen))
ZAV_ARGON2(int, argon2id_verify, (const char *encoded, const void *pwd, const size_t pwdlen), (encoded, pwd, pwdlen))

#undef ZAV_ARGON2
