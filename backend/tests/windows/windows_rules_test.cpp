// The platform-free rules of Windows children, tested on every host; the
// Windows behaviour itself runs under Wine (tools/wine).
#include <gtest/gtest.h>

#include "zav_worker/native/windows_rules.h"

namespace {

using namespace zav_worker::native;

// Quotes are added only for an empty argument, a space or a tab; a newline alone does not call for
// them. Backslashes are doubled only where a quote follows, including the closing one: "trailing\"
// stays as it is, while "trailing space\" ends in two backslashes before its closing quote, which
// would otherwise be read as an escaped one.
TEST(WindowsQuoting, FollowsTheCRuntimeRules) {
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"plain", L"plain"},
        {L"", L"\"\""},
        {L"a b", L"\"a b\""},
        {L"a\tb", L"\"a\tb\""},
        {L"a\"b", L"a\\\"b"},
        {L"a\\\"b", L"a\\\\\\\"b"},
        {L"back\\slash", L"back\\slash"},
        {L"trailing\\", L"trailing\\"},
        {L"trailing space\\", L"\"trailing space\\\\\""},
        {L"two space\\\\", L"\"two space\\\\\\\\\""},
        {L"\\\\server\\share", L"\\\\server\\share"},
        {L"new\nline", L"new\nline"},
        {L"语音 文件", L"\"语音 文件\""},
    };
    for (const auto& [argument, quoted] : cases) {
        EXPECT_EQ(quote_argument(argument), quoted) << narrow(argument);
    }
    // The empty argument has to appear as a pair of quotes, or the child would receive one
    // argument fewer.
    EXPECT_EQ(command_line({L"C:\\zav\\zav.exe", L"--zav-worker", L"", L"a b"}),
              L"C:\\zav\\zav.exe --zav-worker \"\" \"a b\"");
}

TEST(WindowsPaths, ExtendedAndOrdinaryForms) {
    EXPECT_EQ(extended_path(L"C:\\a\\b"), L"\\\\?\\C:\\a\\b");
    // A share's two leading backslashes give way to the UNC prefix instead of following it. A path
    // already extended stays as it is, so the call can be repeated.
    EXPECT_EQ(extended_path(L"\\\\server\\share\\x"), L"\\\\?\\UNC\\server\\share\\x");
    EXPECT_EQ(extended_path(L"\\\\?\\C:\\a"), L"\\\\?\\C:\\a");
    EXPECT_EQ(ordinary_path(L"\\\\?\\UNC\\server\\share\\x"), L"\\\\server\\share\\x");
    EXPECT_EQ(ordinary_path(L"\\\\?\\C:\\a"), L"C:\\a");
    EXPECT_EQ(ordinary_path(L"C:\\a"), L"C:\\a");
}

TEST(WindowsPaths, ApplicationNameTakesTheExtendedFormFrom260Characters) {
    const std::wstring short_path = L"C:\\" + std::wstring(255, L'a');  // 258 characters
    EXPECT_EQ(application_path(short_path, short_path), short_path);
    const std::wstring at_limit = L"C:\\" + std::wstring(257, L'a');  // 260
    EXPECT_EQ(application_path(at_limit, at_limit), L"\\\\?\\" + at_limit);
    const std::wstring relative = std::wstring(260, L'r');
    // The first argument is the path as given, the second its absolute form. The extended prefix
    // switches off the resolving of relative paths, so the long result is built from the second.
    EXPECT_EQ(application_path(relative, L"D:\\work\\" + relative), L"\\\\?\\D:\\work\\" + relative);
    const std::wstring unc = L"\\\\host\\share\\" + std::wstring(260, L'u');
    EXPECT_EQ(application_path(unc, unc), L"\\\\?\\UNC\\host\\share\\" + std::wstring(260, L'u'));
    const std::wstring device = L"\\\\.\\" + std::wstring(300, L'd');
    // A device path keeps its own prefix even at 304 characters.
    EXPECT_EQ(application_path(device, device), device);
}

TEST(WindowsPaths, AliasThresholds) {
    const std::wstring folder129 = L"C:\\" + std::wstring(126, L'a');
    ASSERT_EQ(folder129.size(), 129u);
    EXPECT_FALSE(folder_needs_alias(folder129));
    EXPECT_TRUE(folder_needs_alias(folder129 + L"b"));
    EXPECT_TRUE(folder_needs_alias(L"C:\\语音"));
    // The length limit applies to the folder alone: the whole path has 129 + 11 = 140 characters
    // and still needs no alias. Non-ASCII text counts in the file name too, as the last case
    // shows.
    EXPECT_FALSE(executable_needs_alias(folder129 + L"\\python.exe"));
    EXPECT_TRUE(executable_needs_alias(folder129 + L"b\\python.exe"));
    EXPECT_TRUE(executable_needs_alias(L"C:\\rt\\pythön.exe"));

    EXPECT_TRUE(usable_alias_base(L"C:\\Users\\a\\AppData\\Local\\Temp"));
    EXPECT_TRUE(usable_alias_base(L"C:\\" + std::wstring(77, L't')));   // 80
    EXPECT_FALSE(usable_alias_base(L"C:\\" + std::wstring(78, L't')));  // 81
    EXPECT_FALSE(usable_alias_base(L"C:\\Users\\José\\Temp"));
    // "C:\b" and "C:\a" are equally long and keep the order they were given in, so the caller's
    // preference decides ties.
    EXPECT_EQ(bases_shortest_first({L"C:\\long\\temp", L"C:\\b", L"C:\\a", L"C:\\Windows\\Temp"}),
              (std::vector<std::wstring>{L"C:\\b", L"C:\\a", L"C:\\long\\temp", L"C:\\Windows\\Temp"}));
}

TEST(WindowsPipes, NamesAndQuietErrors) {
    // The token must be exactly 32 lowercase hexadecimal digits; capitals and shorter tokens are
    // refused rather than adjusted.
    EXPECT_EQ(pipe_name(L"0123456789abcdef0123456789abcdef"), L"\\\\.\\pipe\\zav-m01-0123456789abcdef0123456789abcdef");
    EXPECT_THROW(pipe_name(L"0123456789ABCDEF0123456789abcdef"), std::invalid_argument);
    EXPECT_THROW(pipe_name(L"0123"), std::invalid_argument);
    for (std::uint32_t quiet : {109u, 232u, 233u, 536u}) EXPECT_TRUE(pipe_read_error_is_quiet(quiet));
    for (std::uint32_t loud : {0u, 5u, 6u, 234u}) EXPECT_FALSE(pipe_read_error_is_quiet(loud));
}

TEST(WideText, RoundTripsAndRefusesMalformedInput) {
    // The last text is a letter followed by a combining accent; it must come back byte for byte,
    // not merged into one character, since a changed name would no longer match the file.
    for (const std::string text : {"", "plain", "语音 files", "emoji \xF0\x9F\x98\x80", "e\xCC\x81"}) {
        EXPECT_EQ(narrow(widen(text)), text);
    }
    // Three UTF-8 bytes become a single wide character.
    EXPECT_EQ(widen("\xE8\xAF\xAD").size(), 1u);
    // Malformed bytes throw instead of turning into replacement characters, so two different bad
    // inputs cannot end up as the same text.
    for (const std::string bad : {"\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        EXPECT_THROW(widen(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
