#include "zav_api/http/token.h"

#include <string>

#include <openssl/crypto.h>

namespace zav_api::http {

bool bearer_matches(std::string_view value, std::string_view token) {
    const std::string expected = "Bearer " + std::string(token);
    // Lengths are not secret (the token's length is fixed by its owner); the
    // bytes are compared without an early exit.
    if (value.size() != expected.size()) return false;
    return CRYPTO_memcmp(value.data(), expected.data(), expected.size()) == 0;
}

}  // namespace zav_api::http
