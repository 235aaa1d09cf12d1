#pragma once
// The outputs of reference programs kept beside the repository, in
// shared/fixtures/ next to the checkout (CI clones the repository with
// shared/ beside it; a git worktree one folder deeper finds it one level up).
#include <string>

namespace test_support {

// The fixtures folder: $ZAV_SHARED_DIR/fixtures when that variable is set,
// else the first shared/fixtures found beside the source tree or beside one
// of its parents. Fails the calling test (ADD_FAILURE) and returns "" when
// there is none.
std::string shared_fixtures_dir();

// The whole file as text; fails the calling test and returns "" when it
// cannot be read.
std::string read_text_file(const std::string& path);

}  // namespace test_support
