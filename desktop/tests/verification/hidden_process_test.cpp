// What the verification checks make of the helper programs they start
// hidden on Windows, on every platform: their output bytes read as UTF-8,
// the probes' cleaned environment, their log and failure text.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zav_desktop/hidden_process.h"

namespace zav_desktop::hidden {
namespace {

TEST(HiddenProcess, OutputBytesThatAreNotUtf8AreReplaced) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE6\xB8\x85\xE7\x90\x86", "\xE6\xB8\x85\xE7\x90\x86"},  // 清理
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},                                 // truncated
        {"\xE6\xB8" "x", R + R + "x"},               // truncated inside
        {"\xC0\xAF", R + R},                         // overlong
        {"\xED\xA0\x80", R + R + R},                 // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},         // beyond U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // U+1F600
    };
    for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(HiddenProcess, TheProbesEnvironmentDropsTheRuntimesVariablesAndKeepsOnlyTheSystemFolderOnPath) {
    using Entries = std::vector<std::string>;
    struct Case {
        const char* name;
        Entries current, expected;
    };
    const Case cases[] = {
        {"the runtime's variables and PATH go, PATH is the system folder",
         {"PYTHONHOME=C:\\Py", "PATH=C:\\Py;C:\\Tools", "TEMP=C:\\T", "SystemRoot=C:\\Windows", "PYTHONPATH=C:\\lib"},
         {"PATH=C:\\Windows\\System32;C:\\Windows", "SystemRoot=C:\\Windows", "TEMP=C:\\T"}},
        // Windows names are not case-sensitive: "Path" is PATH.
        {"names in any case",
         {"Path=C:\\Users\\x\\bin", "PythonHome=C:\\Py", "pythonpath=x", "SYSTEMROOT=D:\\Win", "ZAV_EGG_PYTHON=C:\\pkg\\python.exe"},
         {"PATH=D:\\Win\\System32;D:\\Win", "SYSTEMROOT=D:\\Win", "ZAV_EGG_PYTHON=C:\\pkg\\python.exe"}},
        // Per-drive folders ("=C:=...") stay, first, as Windows sorts them;
        // a value may itself hold "=".
        {"drive entries and values with =",
         {"windir=C:\\Windows", "=C:=C:\\work", "SystemRoot=C:\\Windows\\", "A=b=c"},
         {"=C:=C:\\work", "A=b=c", "PATH=C:\\Windows\\System32;C:\\Windows\\", "SystemRoot=C:\\Windows\\", "windir=C:\\Windows"}},
    };
    for (const Case& c : cases) EXPECT_EQ(probe_environment(c.current), c.expected) << c.name;
    for (const Entries& without : {Entries{}, Entries{"PATH=C:\\x"}, Entries{"SystemRoot="}}) {
        EXPECT_THROW(probe_environment(without), std::runtime_error);
    }
}

TEST(HiddenProcess, AFailedProbeShowsTheLastCharactersOfItsErrorsWhole) {
    // 2,600 characters, each of three bytes: the failure keeps the last
    // 2,500 characters, never half of one.
    std::string errors;
    for (int i = 0; i < 2600; ++i) errors += i < 100 ? "\xE6\x97\xA9" : "\xE6\x99\x9A";  // 早 then 晚
    const std::string failure = probe_failure("egg", errors);
    EXPECT_EQ(failure, "egg: " + errors.substr(300));
    EXPECT_EQ(tail_characters("ab\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(tail_characters("short", 2500), "short");
    EXPECT_EQ(tail_characters("", 3), "");
    EXPECT_EQ(probe_log("out\n", "err"), "out\n\nerr");
}

}  // namespace
}  // namespace zav_desktop::hidden
