#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits, and random ids.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zav_worker {

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// A SHA-256 fed in pieces: update() any number of times, then hex() once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed, as 64 lower-case hex digits.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// A new random (version 4) UUID in lower-case hyphenated form, from the
// operating system's cryptographic generator.
std::string random_uuid();

}  // namespace zav_worker
