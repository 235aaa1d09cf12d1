// Anonymous memory files: sealing makes a source immutable for its readers.
#include <unistd.h>

#include <gtest/gtest.h>

#include "zav_worker/native/anonymous_memory.h"

namespace {

using namespace zav_worker::native;

// Shows that sealing, not creation, makes a source immutable: it takes writes until then, and
// afterwards refuses writing, truncation and further seals while reads go on working.
TEST(MemoryFileTest, SealedSourcesRefuseChangesAndPlainFilesCannotBeSealed) {
    const int source = create("source", true);
    ASSERT_EQ(::write(source, "abcd", 4), 4);
    EXPECT_FALSE(sealed_immutable(source));
    seal(source, IMMUTABLE | SEAL_SEAL);
    EXPECT_TRUE(sealed_immutable(source));
    EXPECT_EQ(::write(source, "e", 1), -1);
    EXPECT_NE(::ftruncate(source, 0), 0);
    EXPECT_THROW(seal(source, SEAL_WRITE), std::system_error);  // sealed against more seals
    char back[4];
    EXPECT_EQ(::pread(source, back, 4, 0), 4);
    EXPECT_EQ(std::string(back, 4), "abcd");
    ::close(source);

    // Created without the second argument, so it accepts no seal and stays changeable.
    const int state = create("state");
    EXPECT_THROW(seal(state, SEAL_WRITE), std::system_error);
    EXPECT_FALSE(sealed_immutable(state));
    ::close(state);
    // A name with non-ASCII bytes is refused.
    EXPECT_THROW(create("\xc3\xa9t\xc3\xa9"), std::invalid_argument);
}

}  // namespace
