// The run folders' outside clean-up as the harness reads it: the script's
// arguments, the receipt with and without a byte-order mark, the exit
// reason.
#include <gtest/gtest.h>

#include <stdexcept>

#include "zav_desktop/cleanup_receipt.h"

namespace zav_desktop::cleanup {
namespace {

TEST(CleanupReceipt, ArgumentsAndReceipts) {
    EXPECT_EQ(script_arguments("/r/scripts/cleanup_test_scratch.ps1", "/o/run 1"),
              (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "/r/scripts/cleanup_test_scratch.ps1",
                                        "-RunDirectory", "/o/run 1"}));
    struct Case {
        const char* bytes;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {R"({"status":"deleted"})", std::nullopt},
        {"\xEF\xBB\xBF{\"status\":\"deleted\"}", std::nullopt},
        {R"({"status":"retained","reason":"manifest mismatch: a.bin"})", "manifest mismatch: a.bin"},
        {"\xEF\xBB\xBF{\"status\":\"retained\"}", "Scratch retained"},
        {R"({"status":"kept","reason":""})", "Scratch retained"},
        {R"({"reason":"no status"})", "no status"},
    };
    for (const Case& c : cases) EXPECT_EQ(receipt_problem(c.bytes), c.problem) << c.bytes;
    for (const char* bad : {"", "[]", "\xEF\xBB\xBF", "{\"status\":"}) EXPECT_THROW(receipt_problem(bad), std::runtime_error) << bad;
    EXPECT_EQ(exit_reason(3, "\r\n  Access denied: scratch\\a.bin \r\n"), "Cleanup exited 3: Access denied: scratch\\a.bin");
    EXPECT_EQ(exit_reason(1, ""), "Cleanup exited 1: ");
}

}  // namespace
}  // namespace zav_desktop::cleanup
