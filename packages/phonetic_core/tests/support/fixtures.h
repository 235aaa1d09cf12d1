#pragma once
// The outputs of reference programs the tests compare with, kept in the
// source tree under packages/phonetic_core/tests/fixtures/ (each folder's
// README says how its files were made).
#include <string>

namespace test_support {

// The fixtures folder of the source tree (ZAV_FIXTURES_DIR, set by the
// build). Fails the calling test (ADD_FAILURE) and returns "" when it is not
// a folder.
std::string fixtures_dir();

// The whole file as text; fails the calling test and returns "" when it
// cannot be read.
std::string read_text_file(const std::string& path);

}  // namespace test_support
