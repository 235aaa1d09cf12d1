#include "phonetic_core/dsp/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dsp = phonetic_core::dsp;

namespace {

constexpr std::size_t MB = std::size_t{1} << 20;

}  // namespace

// Sizes on either side of one huge page, where the alignment changes: every
// byte asked for is writable, and the start suits any vector load (a whole
// huge page from 2 MB on).
TEST(AllocateLarge, AlignedAndWritableOnEitherSideOfOneHugePage) {
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{63}, std::size_t{65}, 2 * MB - 1, 2 * MB,
                                    2 * MB + 1, 5 * MB + 3}) {
        SCOPED_TRACE(bytes);
        void* p = dsp::allocate_large(bytes);
        ASSERT_NE(p, nullptr);
        const auto address = reinterpret_cast<std::uintptr_t>(p);
        EXPECT_EQ(address % 64, 0u);
        if (bytes >= 2 * MB) {
            EXPECT_EQ(address % (2 * MB), 0u);
        }
        std::memset(p, 0x5a, bytes);
        EXPECT_EQ(static_cast<unsigned char*>(p)[bytes - 1], 0x5a);
        std::free(p);
    }
}

// The buffer is empty with its room already made: filling it up to that
// room moves nothing.
TEST(LargeBuffer, FillsWithinItsRoom) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, 3 * MB / sizeof(double) + 1}) {
        SCOPED_TRACE(n);
        std::vector<double> v = dsp::large_buffer(n);
        EXPECT_TRUE(v.empty());
        ASSERT_GE(v.capacity(), n);
        const double* start = v.data();
        for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<double>(i));
        EXPECT_EQ(v.data(), start);
        if (n > 0) {
            EXPECT_EQ(v.back(), static_cast<double>(n - 1));
        }
    }
}
