#include "zav_worker/mfa/logs.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include "zav_worker/mfa/components.h"

namespace zav_worker::mfa {
namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= bytes.size() && !(n == 2 && c < 0xc2) && !(n == 4 && c > 0xf4);
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
        if (ok && n == 3) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
        }
        if (ok && n == 4) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string redact(std::string_view input, const std::vector<std::string>& roots) {
    std::string text(input);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const std::string mark = i == 0 ? "<task>" : "<runtime>";
        std::string slashed = roots[i];
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        replace_all(text, roots[i], mark);
        replace_all(text, slashed, mark);
    }
    static const std::regex drive(R"([A-Za-z]:[\\/][^\n"']*)");
    text = std::regex_replace(text, drive, "<local-path>");
    static const std::regex secret(R"((password|token|secret|api_key)([ \t]*[:=][ \t]*)[^\s,;]*)", std::regex::icase);
    text = std::regex_replace(text, secret, "$1$2<redacted>");
    // The user part of a home folder, on Linux and on macOS alike.
    static const std::regex home(R"(/home/[^/\s"']+)");
    text = std::regex_replace(text, home, "/home/<user>");
    static const std::regex users(R"(/Users/[^/\s"']+)");
    text = std::regex_replace(text, users, "/Users/<user>");
    return text;
}

LogView read_log(const fs::path& root, const std::optional<fs::path>& runtime) {
    const fs::path file = no_links(root / LOG_FILE);
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return {};
    const auto size = fs::file_size(file, error);
    if (error) return {};
    std::ifstream in(file, std::ios::binary);
    const std::uint64_t shown = std::min<std::uint64_t>(size, LOG_TAIL_BYTES);
    in.seekg(static_cast<std::streamoff>(size - shown));
    std::string bytes(shown, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(shown));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    std::vector<std::string> roots{fs::absolute(root).string()};
    if (runtime) roots.push_back(fs::absolute(*runtime).string());
    return {redact(valid_utf8(bytes), roots), size > LOG_TAIL_BYTES};
}

}  // namespace zav_worker::mfa
