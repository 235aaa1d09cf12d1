// Native runtime entry points on a host without aliases: every path is used
// as it is, and the link refusal of checked_runtime still holds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "zav_worker/native_runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_worker;

TEST(NativeRuntimeHere, PathsAreUsedAsTheyAreAndLinksRefused) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zav-native-runtime-XXXXXX";
    const fs::path base = ::mkdtemp(pattern);
    // Both long and non-ASCII, the two traits for which the Windows rules ask for an alias; here
    // the path must still come back unchanged.
    const fs::path long_folder = base / (std::string(150, 'l') + "语音");
    fs::create_directories(long_folder);
    const fs::path program = long_folder / "python.exe";
    std::ofstream(program) << "";
    {
        // The inner scope ends both entries before the count of open ones is checked below.
        DirectoryEntry entry(long_folder);
        EXPECT_EQ(entry.path(), long_folder);
        EXPECT_FALSE(entry.owned());
        FrozenApplicationEntry frozen(program);
        EXPECT_EQ(frozen.path(), program);
    }
    EXPECT_EQ(runtime_entry(program), program);
    EXPECT_EQ(checked_runtime(program), program);
    EXPECT_EQ(registered_runtime_aliases(), 0u);
    EXPECT_EQ(open_runtime_entries(), 0u);

    // The link is a parent folder, not the program itself, so checking only the last path
    // component would miss it.
    fs::create_directory_symlink(long_folder, base / "linked");
    try {
        checked_runtime(base / "linked" / "python.exe");
        ADD_FAILURE() << "a linked runtime was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Reparse paths are not allowed");
    }
    fs::remove_all(base);
}

}  // namespace
