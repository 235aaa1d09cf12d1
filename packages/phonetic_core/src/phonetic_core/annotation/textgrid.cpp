#include "phonetic_core/annotation/textgrid.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "phonetic_core/mapped_reserve.h"
#include "phonetic_core/textgrid.h"

namespace phonetic_core::annotation {
namespace {

[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

constexpr char32_t kNoChar = 0xFFFFFFFF;

// The code point of the valid UTF-8 sequence at s[i] (checked beforehand),
// and its length in bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3FU); };
    if (b0 < 0xE0) {
        length = 2;
        return (static_cast<char32_t>(b0 & 0x1FU) << 6) | cont(1);
    }
    if (b0 < 0xF0) {
        length = 3;
        return (static_cast<char32_t>(b0 & 0x0FU) << 12) | (cont(1) << 6) | cont(2);
    }
    length = 4;
    return (static_cast<char32_t>(b0 & 0x07U) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// The number of code points of strict UTF-8 text (no overlong forms, no
// surrogates, nothing above U+10FFFF), or npos when the bytes are not such
// text.
std::size_t utf8_code_points(std::string_view s) {
    std::size_t count = 0;
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                count += 8;
                i += 8;
                continue;
            }
        }
        const auto b0 = static_cast<unsigned char>(s[i]);
        ++count;
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return std::string_view::npos;
        }
        if (i + length > n) return std::string_view::npos;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b1 < lo || b1 > hi) return std::string_view::npos;
        for (std::size_t k = 2; k < length; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < 0x80 || b > 0xBF) return std::string_view::npos;
        }
        i += length;
    }
    return count;
}

enum class Kind : std::uint8_t { string, number, exists };

// A string token points into the text between its quotes (still with doubled
// quotes when `escaped`); a number token carries its value (possibly not
// finite, which only reading it refuses).
struct Token {
    Kind kind;
    bool escaped = false;
    std::string_view view;
    double value = 0.0;
};

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

enum class Starts : std::uint8_t { nothing, string, mark, number, word, other_script };

constexpr std::array<Starts, 256> make_start_table() {
    std::array<Starts, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        if (c >= 0x80) {
            table[c] = Starts::other_script;
        } else if (ch == '"') {
            table[c] = Starts::string;
        } else if (ch == '<') {
            table[c] = Starts::mark;
        } else if (ch == '+' || ch == '-' || ch == '.' || is_ascii_digit(ch)) {
            table[c] = Starts::number;
        } else if (is_ascii_letter(ch) || ch == '_') {
            table[c] = Starts::word;
        }
    }
    return table;
}
constexpr std::array<Starts, 256> kStarts = make_start_table();

bool equals_ignoring_ascii_case(std::string_view word, std::string_view lower) {
    if (word.size() != lower.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

class Lexer {
public:
    Lexer(std::string_view text, std::size_t cap) : s_(text), cap_(cap) {}

    // The next token, or false at the end of the text. Refuses as the
    // lexer does (strings, numbers, words, the token cap).
    bool next(Token& out) {
        static constexpr std::string_view kExists = "<exists>";
        produced_ = false;
        const std::size_t n = s_.size();
        std::size_t i = pos_;
        while (i < n && !produced_) {
            const Starts starts = kStarts[static_cast<unsigned char>(s_[i])];
            switch (starts) {
                case Starts::nothing:
                    ++i;
                    continue;
                case Starts::string:
                    i = read_string(i);
                    break;
                case Starts::mark:
                    if (s_.compare(i, kExists.size(), kExists) != 0) {
                        ++i;  // a "<" of no mark is punctuation
                        continue;
                    }
                    push({Kind::exists, false, s_.substr(i, kExists.size())});
                    i += kExists.size();
                    break;
                case Starts::number:
                    i = read_number(i);
                    break;
                case Starts::word:
                    i = read_word(i);
                    break;
                case Starts::other_script: {
                    std::size_t length = 0;
                    const char32_t c = decode_at(s_, i, length);
                    if (u_isalpha(static_cast<UChar32>(c))) {
                        i = read_word(i);
                    } else {
                        i += length;  // a byte-order mark, a non-break space, ...
                    }
                    break;
                }
            }
        }
        pos_ = i;
        if (produced_) out = token_;
        return produced_;
    }

    std::size_t remaining_chars() const { return s_.size() - pos_; }

private:
    void push(const Token& token) {
        if (++count_ > cap_) refuse("TextGrid token limit");
        token_ = token;
        produced_ = true;
    }

    std::size_t read_string(std::size_t open) {
        bool escaped = false;
        std::size_t j = open + 1;
        for (;;) {
            const std::size_t q = s_.find('"', j);
            if (q == std::string_view::npos) refuse("Unterminated TextGrid string");
            if (q + 1 < s_.size() && s_[q + 1] == '"') {
                escaped = true;
                j = q + 2;
                continue;
            }
            push({Kind::string, escaped, s_.substr(open + 1, q - open - 1)});
            return q + 1;
        }
    }

    // Whether a decimal digit of any script stands at j; its value and length.
    bool digit_at(std::size_t j, int& value, std::size_t& length) const {
        if (j >= s_.size()) return false;
        const char c = s_[j];
        if (is_ascii_digit(c)) {
            value = c - '0';
            length = 1;
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x80) return false;
        const char32_t cp = decode_at(s_, j, length);
        if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return false;
        value = u_charDigitValue(static_cast<UChar32>(cp));
        return value >= 0 && value <= 9;
    }

    // Digits from j on, appended to `ascii`; the position after them.
    std::size_t digits(std::size_t j, std::string& ascii, bool& foreign) const {
        int value = 0;
        std::size_t length = 0;
        while (digit_at(j, value, length)) {
            ascii.push_back(static_cast<char>('0' + value));
            if (length > 1) foreign = true;
            j += length;
        }
        return j;
    }

    // The end of an ASCII number [+-]?(d+(.d*)?|.d+)([eE][+-]?d+)? at `start`
    // when nothing after it could continue it (a digit of another script,
    // an exponent or a point), else npos.
    std::size_t plain_number_end(std::size_t start) const {
        const std::size_t n = s_.size();
        std::size_t j = start;
        if (s_[j] == '+' || s_[j] == '-') ++j;
        const std::size_t int_start = j;
        while (j < n && is_ascii_digit(s_[j])) ++j;
        if (j > int_start) {
            if (j < n && s_[j] == '.') {
                ++j;
                while (j < n && is_ascii_digit(s_[j])) ++j;
            }
        } else if (j + 1 < n && s_[j] == '.' && is_ascii_digit(s_[j + 1])) {
            j += 2;
            while (j < n && is_ascii_digit(s_[j])) ++j;
        } else {
            return std::string_view::npos;
        }
        if (j < n && (s_[j] == 'e' || s_[j] == 'E' || s_[j] == '.' || static_cast<unsigned char>(s_[j]) >= 0x80)) {
            return std::string_view::npos;
        }
        return j;
    }

    std::size_t read_number(std::size_t start) {
        if (const std::size_t end = plain_number_end(start); end != std::string_view::npos) {
            if (start > 0 && s_[start - 1] == '[') return end;
            const std::string_view text = s_.substr(start, end - start);
            push({Kind::number, false, text, textgrid_decimal_value(text)});
            return end;
        }
        std::string& ascii = scratch_;
        ascii.clear();
        bool foreign = false;
        std::size_t j = start;
        if (s_[j] == '+' || s_[j] == '-') ascii.push_back(s_[j++]);
        const std::size_t int_digits = ascii.size();
        j = digits(j, ascii, foreign);
        if (ascii.size() > int_digits) {
            if (j < s_.size() && s_[j] == '.') {
                ascii.push_back('.');
                j = digits(j + 1, ascii, foreign);
            }
        } else if (j < s_.size() && s_[j] == '.') {
            const std::size_t before = ascii.size();
            ascii.push_back('.');
            const std::size_t k = digits(j + 1, ascii, foreign);
            if (ascii.size() == before + 1) refuse("Invalid TextGrid number");
            j = k;
        } else {
            refuse("Invalid TextGrid number");
        }
        if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
            const std::size_t mantissa = ascii.size();
            const bool mantissa_foreign = foreign;
            ascii.push_back('e');
            std::size_t k = j + 1;
            if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ascii.push_back(s_[k++]);
            const std::size_t before = ascii.size();
            const std::size_t end = digits(k, ascii, foreign);
            if (ascii.size() > before) {
                j = end;
            } else {
                ascii.resize(mantissa);  // "1e" is the number 1 and the word e
                foreign = mantissa_foreign;
            }
        }
        // The "[n]" indices of the long form carry no data.
        if (start > 0 && s_[start - 1] == '[') return j;
        const std::string_view text = s_.substr(start, j - start);
        const double value = textgrid_decimal_value(foreign ? std::string_view(ascii) : text);
        push({Kind::number, false, text, value});
        return j;
    }

    // A word runs over letters and digits of any script, "_" and "?". Field
    // names give no token; non-finite spellings are refused.
    std::size_t read_word(std::size_t start) {
        const std::size_t n = s_.size();
        std::size_t j = start;
        while (j < n) {
            const char c = s_[j];
            if (is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '?') {
                ++j;
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x80) break;
            std::size_t length = 0;
            const auto cp = static_cast<UChar32>(decode_at(s_, j, length));
            if (!u_isalpha(cp) && u_charType(cp) != U_DECIMAL_DIGIT_NUMBER) break;
            j += length;
        }
        const std::string_view word = s_.substr(start, j - start);
        if (equals_ignoring_ascii_case(word, "nan") || equals_ignoring_ascii_case(word, "inf") ||
            equals_ignoring_ascii_case(word, "infinity")) {
            refuse("Nonfinite TextGrid number");
        }
        return j;
    }

    std::string_view s_;
    std::size_t cap_;
    std::size_t pos_ = 0;
    std::size_t count_ = 0;
    Token token_{Kind::exists, false, {}, 0.0};
    bool produced_ = false;
    std::string scratch_;
};

// A refusal of the structure. It waits until the rest of the text has been
// read by the lexer, whose refusals (and the token cap) come first.
struct StructureError {
    const char* text;
};

[[noreturn]] void structure(const char* text) { throw StructureError{text}; }

// The shortest texts of an interval ("0 1""") and of a point ("1""").
constexpr std::size_t kMinIntervalChars = 5;
constexpr std::size_t kMinPointChars = 3;

struct Span {
    double a;
    double b;
};

// Reads the document from the lexer's tokens in one pass, holding no token
// list.
class Reader {
public:
    explicit Reader(Lexer& lexer) : lexer_(lexer) {}

    TextGridDocument read(const DocumentLimits& limits) {
        const std::string file_type = string();
        if (file_type != "ooTextFile" && file_type != "ooTextFile short") structure("Invalid TextGrid header");
        if (string() != "TextGrid") structure("Invalid TextGrid header");
        TextGridDocument doc;
        const Span domain = span(nullptr);
        take(Kind::exists);
        const std::size_t tier_count = count(limits.max_tiers);
        if (domain.a < 0.0 || domain.b <= domain.a || tier_count == 0) structure("Invalid TextGrid domain");
        doc.xmin = domain.a;
        doc.xmax = domain.b;
        doc.tiers.reserve(tier_count);

        std::unordered_set<std::string> names;
        std::size_t total = 0;
        for (std::size_t t = 0; t < tier_count; ++t) {
            TextGridTier tier;
            const std::string tier_class = string();
            tier.name = string();
            const Span tier_span = span(&domain);
            tier.xmin = tier_span.a;
            tier.xmax = tier_span.b;
            const std::size_t items = count(limits.max_items - total);
            total += items;
            if (!names.insert(tier.name).second) structure("Duplicate TextGrid tier");
            // A declared count is no promise: reserve no more than the rest of
            // the text can fill.
            const std::size_t left = lexer_.remaining_chars();
            if (tier_class == "IntervalTier") {
                std::vector<TextGridInterval> intervals;
                intervals.reserve(std::min(items, left / kMinIntervalChars));
                map_reserved(intervals);
                double last = tier.xmin;
                for (std::size_t k = 0; k < items; ++k) {
                    const Span s = span(&tier_span);
                    std::string label = string();
                    if (s.a < last || !(s.b > s.a)) structure("Overlapping or empty TextGrid intervals");
                    last = s.b;
                    intervals.push_back({s.a, s.b, std::move(label)});
                }
                tier.items = std::move(intervals);
            } else if (tier_class == "TextTier") {
                std::vector<TextGridPoint> points;
                points.reserve(std::min(items, left / kMinPointChars));
                map_reserved(points);
                double last = tier.xmin;
                for (std::size_t k = 0; k < items; ++k) {
                    const double time = number();
                    std::string mark = string();
                    if (!(last <= time && time <= tier.xmax)) structure("Invalid TextGrid point");
                    last = time;
                    points.push_back({time, std::move(mark)});
                }
                tier.items = std::move(points);
            } else {
                structure("Unsupported TextGrid tier");
            }
            doc.tiers.push_back(std::move(tier));
        }
        Token extra{Kind::exists, false, {}, 0.0};
        if (lexer_.next(extra)) structure("Trailing TextGrid data");
        return doc;
    }

private:
    Token take(Kind kind) {
        Token token{Kind::exists, false, {}, 0.0};
        if (!lexer_.next(token) || token.kind != kind) structure("Malformed TextGrid structure");
        return token;
    }

    std::string string() {
        const Token token = take(Kind::string);
        if (!token.escaped) return std::string(token.view);
        std::string out;
        out.reserve(token.view.size());
        for (std::size_t i = 0; i < token.view.size(); ++i) {
            out.push_back(token.view[i]);
            if (token.view[i] == '"') ++i;  // the second of a doubled quote
        }
        return out;
    }

    double number() {
        const double value = take(Kind::number).value;
        if (!std::isfinite(value)) structure("Nonfinite TextGrid boundary");
        return value;
    }

    std::size_t count(std::size_t limit) {
        const double value = number();
        if (!(value >= 0.0) || value != std::floor(value) || value > static_cast<double>(limit) || value >= 0x1p63) {
            structure("TextGrid count limit");
        }
        return static_cast<std::size_t>(value);
    }

    Span span(const Span* parent) {
        const double a = number();
        const double b = number();
        if (!(a <= b) || (parent && (a < parent->a || b > parent->b))) structure("Invalid TextGrid range");
        return {a, b};
    }

    Lexer& lexer_;
};

std::size_t saturating_mul_add(std::size_t a, std::size_t b, std::size_t acc) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    if (b != 0 && a > (max - acc) / b) return max;
    return acc + a * b;
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    out.push_back('"');
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::size_t token_cap(const DocumentLimits& limits) {
    std::size_t cap = kTokensOverhead;
    cap = saturating_mul_add(limits.max_items, kTokensPerItem, cap);
    return saturating_mul_add(limits.max_tiers, kTokensPerTier, cap);
}

TextGridDocument parse_document(std::string_view text, const DocumentLimits& limits) {
    const std::size_t chars = utf8_code_points(text);
    if (chars == std::string_view::npos || chars > limits.max_chars) refuse("TextGrid text limit");
    Lexer lexer(text, token_cap(limits));
    Reader reader(lexer);
    try {
        return reader.read(limits);
    } catch (const StructureError& e) {
        for (Token rest{Kind::exists, false, {}, 0.0}; lexer.next(rest);) {
        }
        refuse(e.text);
    }
}

std::string praat_number(double value) {
    std::array<char, 64> buffer{};
    for (const int precision : {15, 16, 17}) {
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::general, precision);
        const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
        double back = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        if (back == value || precision == 17) return std::string(text);
    }
    return {};
}

std::string write_document(const TextGridDocument& doc) {
    std::string out;
    auto line = [&](std::string_view indent, std::string_view field, const std::string& value) {
        out.append(indent).append(field).append(" = ").append(value).append(" \n");
    };
    auto quoted = [](std::string_view text) {
        std::string q;
        append_quoted(q, text);
        return q;
    };
    out.append("File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n");
    line("", "xmin", praat_number(doc.xmin));
    line("", "xmax", praat_number(doc.xmax));
    out.append("tiers? <exists> \n");
    line("", "size", std::to_string(doc.tiers.size()));
    out.append("item []: \n");
    for (std::size_t t = 0; t < doc.tiers.size(); ++t) {
        const TextGridTier& tier = doc.tiers[t];
        out.append("    item [").append(std::to_string(t + 1)).append("]:\n");
        line("        ", "class", quoted(tier.is_points() ? "TextTier" : "IntervalTier"));
        line("        ", "name", quoted(tier.name));
        line("        ", "xmin", praat_number(tier.xmin));
        line("        ", "xmax", praat_number(tier.xmax));
        if (tier.is_points()) {
            line("        ", "points: size", std::to_string(tier.points().size()));
            for (std::size_t k = 0; k < tier.points().size(); ++k) {
                const TextGridPoint& p = tier.points()[k];
                out.append("        points [").append(std::to_string(k + 1)).append("]:\n");
                line("            ", "number", praat_number(p.number));
                line("            ", "mark", quoted(p.mark));
            }
        } else {
            line("        ", "intervals: size", std::to_string(tier.intervals().size()));
            for (std::size_t k = 0; k < tier.intervals().size(); ++k) {
                const TextGridInterval& iv = tier.intervals()[k];
                out.append("        intervals [").append(std::to_string(k + 1)).append("]:\n");
                line("            ", "xmin", praat_number(iv.xmin));
                line("            ", "xmax", praat_number(iv.xmax));
                line("            ", "text", quoted(iv.text));
            }
        }
    }
    return out;
}

std::string decode_textgrid_bytes(std::string_view bytes) {
    const bool big = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
                     static_cast<unsigned char>(bytes[1]) == 0xFF;
    const bool little = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                        static_cast<unsigned char>(bytes[1]) == 0xFE;
    if (!big && !little) {
        if (utf8_code_points(bytes) == std::string_view::npos) refuse("TextGrid text limit");
        return std::string(bytes);
    }
    if (bytes.size() % 2 != 0) refuse("TextGrid text limit");
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(big ? (b0 << 8) | b1 : (b1 << 8) | b0);
    };
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xDC00 && c <= 0xDFFF) refuse("TextGrid text limit");
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 3 >= bytes.size()) refuse("TextGrid text limit");
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) refuse("TextGrid text limit");
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, c);
    }
    return out;
}

nlohmann::ordered_json document_json(const TextGridDocument& doc) {
    nlohmann::ordered_json tiers = nlohmann::ordered_json::array();
    for (const TextGridTier& tier : doc.tiers) {
        nlohmann::ordered_json t = {{"name", tier.name}, {"xmin", tier.xmin}, {"xmax", tier.xmax}};
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        if (tier.is_points()) {
            for (const TextGridPoint& p : tier.points()) items.push_back({{"number", p.number}, {"mark", p.mark}});
            t["points"] = std::move(items);
        } else {
            for (const TextGridInterval& iv : tier.intervals()) {
                items.push_back({{"xmin", iv.xmin}, {"xmax", iv.xmax}, {"text", iv.text}});
            }
            t["intervals"] = std::move(items);
        }
        tiers.push_back(std::move(t));
    }
    return {{"xmin", doc.xmin}, {"xmax", doc.xmax}, {"tiers", std::move(tiers)}};
}

}  // namespace phonetic_core::annotation
