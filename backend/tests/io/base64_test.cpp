#include "zav_worker/io/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using zav_worker::io::base64_decode_strict;
using zav_worker::io::base64_encode;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Base64, EncodesTheStandardVectorsAndRoundTripsEveryLength) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(base64_encode(bytes_of(plain)), coded);
        EXPECT_EQ(base64_decode_strict(coded), bytes_of(plain)) << coded;
    }
    std::mt19937 rng(5);
    for (std::size_t n = 0; n < 300; ++n) {
        std::vector<std::uint8_t> data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(base64_decode_strict(base64_encode(data)), data) << n;
    }
}

TEST(Base64, StrictDecodingRefusesEveryOtherText) {
    for (const char* bad : {
             "Zm9v\n",     // white space
             "Zm9 v",      // a space inside
             "Zm9",        // not a multiple of four
             "Zm9vYg=",    // short padding
             "Zm=v",       // padding inside
             "Zg==Zg==",   // padding before the end
             "Z===",       // too much padding
             "Zh==",       // bits after the last byte
             "Zm9=",       // bits after the last two bytes
             "Zm9v-_8=",   // the URL alphabet
             "Zm9v\xff\xff\xff\xff",  // a byte outside the alphabet
         }) {
        EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
    }
}
