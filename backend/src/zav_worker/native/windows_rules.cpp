/*
 * Turns argument vectors, paths and pipe names into the text forms Windows expects, and converts
 * between UTF-8 and wide text. The functions hold no state and call no system function, so a
 * caller supplies absolute paths and random digits itself. Path decisions rest on prefixes,
 * lengths and an ASCII test alone; nothing looks at the disk. Malformed text and invalid pipe
 * digits raise std::invalid_argument.
 */
#include "zav_worker/native/windows_rules.h"
#include "zav_worker/io/utf8.h"

#include <algorithm>
#include <stdexcept>

namespace zav_worker::native {

namespace {

constexpr std::wstring_view EXTENDED_PREFIX = L"\\\\?\\";
constexpr std::wstring_view DEVICE_PREFIX = L"\\\\.\\";
// This begins with EXTENDED_PREFIX, and both begin with UNC_PREFIX, so code that tells them apart
// must test the longer prefix first.
constexpr std::wstring_view EXTENDED_UNC_PREFIX = L"\\\\?\\UNC\\";
constexpr std::wstring_view UNC_PREFIX = L"\\\\";

// The folder part of a Windows path: everything before its last separator.
std::wstring_view parent_of(std::wstring_view path) {
    // Accepts both separators; C:\zav\zav.exe gives C:\zav, and a bare file name gives an empty
    // folder.
    const auto cut = path.find_last_of(L"\\/");
    return cut == std::wstring_view::npos ? std::wstring_view{} : path.substr(0, cut);
}

}  // namespace

std::wstring quote_argument(std::wstring_view argument) {
    // A double quote alone does not call for outer quotes: a"b becomes a\"b.
    const bool quoted = argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
    std::wstring out;
    out.reserve(argument.size() + 2);
    if (quoted) out.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            // Held back, because how many to write depends on the character that follows the run.
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Doubles the run and adds one backslash for the quote itself: one backslash before a
            // quote becomes three.
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(c);
        }
        backslashes = 0;
    }
    // Trailing backslashes stand as they are, doubled when a closing quote
    // follows them.
    out.append(quoted ? backslashes * 2 : backslashes, L'\\');
    if (quoted) out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) line.push_back(L' ');
        line += quote_argument(argv[i]);
    }
    return line;
}

bool starts_with_extended_prefix(std::wstring_view path) {
    return path.starts_with(EXTENDED_PREFIX) || path.starts_with(DEVICE_PREFIX);
}

bool is_ascii(std::wstring_view text) {
    // wchar_t is signed on some platforms; without the cast a negative value would pass as ASCII.
    // Empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) < 0x80; });
}

std::wstring extended_path(std::wstring_view absolute) {
    // Tested first, since an extended path also begins with two backslashes and would be taken for
    // a UNC path.
    if (absolute.starts_with(EXTENDED_PREFIX)) return std::wstring(absolute);
    if (absolute.starts_with(UNC_PREFIX)) {
        // \\server\share becomes \\?\UNC\server\share: the two leading backslashes are replaced,
        // not kept.
        return std::wstring(EXTENDED_UNC_PREFIX) + std::wstring(absolute.substr(UNC_PREFIX.size()));
    }
    return std::wstring(EXTENDED_PREFIX) + std::wstring(absolute);
}

std::wstring ordinary_path(std::wstring_view path) {
    // Must precede the plain prefix test, which would turn \\?\UNC\server\share into
    // UNC\server\share.
    if (path.starts_with(EXTENDED_UNC_PREFIX)) {
        return std::wstring(UNC_PREFIX) + std::wstring(path.substr(EXTENDED_UNC_PREFIX.size()));
    }
    if (path.starts_with(EXTENDED_PREFIX)) return std::wstring(path.substr(EXTENDED_PREFIX.size()));
    return std::wstring(path);
}

std::wstring application_path(std::wstring_view path, std::wstring_view absolute) {
    // The length tested is that of `path` as given, not of `absolute`: 259 characters stay as they
    // are, 260 switch to the extended form.
    if (path.size() < MAX_PLAIN_APPLICATION_PATH || starts_with_extended_prefix(path)) {
        return std::wstring(path);
    }
    return extended_path(absolute);
}

bool folder_needs_alias(std::wstring_view absolute_folder) {
    return !is_ascii(absolute_folder) || absolute_folder.size() >= ALIAS_FOLDER_LENGTH;
}

bool executable_needs_alias(std::wstring_view absolute_executable) {
    // Only the folder's length counts: a 120-character folder with a 40-character file name needs
    // no alias, a 130-character folder does.
    return !is_ascii(absolute_executable) || parent_of(absolute_executable).size() >= ALIAS_FOLDER_LENGTH;
}

bool usable_alias_base(std::wstring_view base) {
    return !base.empty() && is_ascii(base) && base.size() <= MAX_ALIAS_BASE_LENGTH;
}

std::vector<std::wstring> bases_shortest_first(std::vector<std::wstring> bases) {
    // The sort must be stable to keep bases of equal length in their given order.
    std::stable_sort(bases.begin(), bases.end(),
                     [](const std::wstring& a, const std::wstring& b) { return a.size() < b.size(); });
    return bases;
}

std::wstring pipe_name(std::wstring_view hex32) {
    const bool valid = hex32.size() == 32 && std::all_of(hex32.begin(), hex32.end(), [](wchar_t c) {
                           return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
                       });
    if (!valid) throw std::invalid_argument("pipe name needs 32 lower-case hex digits");
    return std::wstring(PIPE_NAME_PREFIX) + std::wstring(hex32);
}

bool pipe_read_error_is_quiet(std::uint32_t win32_error) {
    // A broken pipe is quiet here as well, because InputPipe::read reports it as the end of the
    // data instead of raising.
    return win32_error == ERROR_BROKEN_PIPE_CODE || win32_error == ERROR_NO_DATA_CODE ||
           win32_error == ERROR_PIPE_NOT_CONNECTED_CODE || win32_error == ERROR_PIPE_LISTENING_CODE;
}

std::wstring widen(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    const auto bad = [] { throw std::invalid_argument("malformed UTF-8"); };
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp = 0;
        std::size_t extra = 0;
        // The lead byte gives the sequence length and the first bits of the code point; a stray
        // continuation byte matches no branch and is refused.
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07;
            extra = 3;
        } else {
            bad();
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            // Catches a sequence cut off by the end of the text before the missing byte is read.
            if (i + k >= utf8.size()) bad();
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) bad();
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, values above the Unicode range and surrogates. The bytes C0 80
        // decode to 0 with one extra byte, and 0 is below the minimum of 0x80.
        if (cp < MIN_FOR_LENGTH[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) bad();
        i += extra + 1;
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                // Splits the code point into a surrogate pair: U+1F600 less 0x10000 is 0xF600,
                // which gives D83D and DE00.
                cp -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

std::string narrow(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        auto cp = static_cast<std::uint32_t>(wide[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i + 1 >= wide.size()) throw std::invalid_argument("malformed UTF-16");
                const auto low = static_cast<std::uint32_t>(wide[i + 1]) & 0xFFFF;
                if (low < 0xDC00 || low > 0xDFFF) throw std::invalid_argument("malformed UTF-16");
                // Reverses the split in widen: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                // Steps over the low half, which would otherwise be refused as a lone surrogate on
                // the next pass.
                ++i;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                throw std::invalid_argument("malformed UTF-16");
            }
        }
        // Matters where wchar_t is 32 bits wide; with 16-bit units the branch above has already
        // paired or refused each surrogate.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw std::invalid_argument("malformed wide text");
        io::append_utf8(out, cp);
    }
    return out;
}

}  // namespace zav_worker::native
