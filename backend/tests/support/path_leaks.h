#pragma once
// Finds file-system paths of the machine in text a user receives: refusal
// bodies, reply lines, failure texts. A path here is an absolute POSIX path
// of at least two elements ("/tmp/x", "/srv/zav/root/a.pdf") that starts the
// text or follows a space, quote, colon (also the full-width "："), "=",
// "(" or "["; the service's own addresses under "/api/" are not paths.
//
//   EXPECT_EQ(test_support::absolute_paths(reply.body), std::vector<std::string>{}) << reply.body;
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline std::vector<std::string> absolute_paths(std::string_view text) {
    constexpr std::string_view FULL_WIDTH_COLON = "\xef\xbc\x9a";  // "："
    constexpr std::string_view BEFORE = " \t\r\n\"'=:([,{";
    constexpr std::string_view ENDS = " \t\r\n\"'),]}:";
    std::vector<std::string> found;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '/') continue;
        const bool starts = at == 0 || BEFORE.find(text[at - 1]) != std::string_view::npos ||
                            (at >= FULL_WIDTH_COLON.size() &&
                             text.substr(at - FULL_WIDTH_COLON.size(), FULL_WIDTH_COLON.size()) == FULL_WIDTH_COLON);
        if (!starts) continue;
        std::size_t end = at;
        while (end < text.size() && ENDS.find(text[end]) == std::string_view::npos) ++end;
        const std::string_view token = text.substr(at, end - at);
        const auto second = token.find('/', 1);
        const bool two_elements = second != std::string_view::npos && second > 1 && second + 1 < token.size();
        if (two_elements && !token.starts_with("/api/") && !token.starts_with("//")) found.emplace_back(token);
        at = end;
    }
    return found;
}

}  // namespace test_support
