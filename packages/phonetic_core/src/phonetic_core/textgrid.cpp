#include "phonetic_core/textgrid.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "phonetic_core/mapped_reserve.h"

namespace phonetic_core {
namespace {

[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

enum class TokenKind : std::uint8_t { string, number, exists };

// A token points into the text: the number's characters, or the string's
// contents between its quotes (still with doubled quotes when `escaped`).
struct Token {
    TokenKind kind;
    bool escaped = false;
    std::string_view view;
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_word_start(char c) { return is_letter(c) || c == '_'; }
constexpr bool is_word_char(char c) { return is_word_start(c) || is_digit(c) || c == '?'; }

// What a character starts; most characters of the long form start nothing.
enum class Starts : std::uint8_t { nothing, string, mark, number, word };

constexpr std::array<Starts, 256> make_start_table() {
    std::array<Starts, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        if (ch == '"') {
            table[c] = Starts::string;
        } else if (ch == '<') {
            table[c] = Starts::mark;
        } else if (ch == '+' || ch == '-' || ch == '.' || is_digit(ch)) {
            table[c] = Starts::number;
        } else if (is_word_start(ch)) {
            table[c] = Starts::word;
        }
    }
    return table;
}
constexpr std::array<Starts, 256> kStarts = make_start_table();

std::size_t saturating_mul_add(std::size_t a, std::size_t b, std::size_t acc) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    if (b != 0 && a > (max - acc) / b) return max;
    return acc + a * b;
}

std::size_t token_budget(const TextGridLimits& limits) {
    std::size_t budget = TEXTGRID_TOKENS_OVERHEAD;
    budget = saturating_mul_add(limits.max_items, TEXTGRID_TOKENS_PER_ITEM, budget);
    return saturating_mul_add(limits.max_tiers, TEXTGRID_TOKENS_PER_TIER, budget);
}

// Code points of valid UTF-8: every byte that is not a continuation byte.
std::size_t count_chars(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

// The end of the longest number [+-]?(digits(.digits*)?|.digits)([eE][+-]?digits)?
// starting at i, or i itself when none matches there.
std::size_t match_number(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    std::size_t j = i;
    if (s[j] == '+' || s[j] == '-') ++j;
    const std::size_t int_start = j;
    while (j < n && is_digit(s[j])) ++j;
    if (j > int_start) {
        if (j < n && s[j] == '.') {
            ++j;
            while (j < n && is_digit(s[j])) ++j;
        }
    } else if (j + 1 < n && s[j] == '.' && is_digit(s[j + 1])) {
        j += 2;
        while (j < n && is_digit(s[j])) ++j;
    } else {
        return i;
    }
    if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < n && is_digit(s[k])) {
            while (k < n && is_digit(s[k])) ++k;
            j = k;
        }
    }
    return j;
}

// Cuts the text into tokens one at a time, so that no token list is held.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : s_(text) {}

    std::size_t remaining_chars() const { return s_.size() - i_; }

    // The next token, or false at the end of the text.
    bool next(Token& token) {
        static constexpr std::string_view kExists = "<exists>";
        // A local position: the compiler cannot keep a member in a register
        // across character loads, which may alias it.
        const std::size_t n = s_.size();
        std::size_t i = i_;
        while (i < n) {
            const Starts starts = kStarts[static_cast<unsigned char>(s_[i])];
            if (starts == Starts::nothing) {
                ++i;
                continue;
            }
            if (starts == Starts::string) {
                token = read_string(i);
                return true;
            }
            if (starts == Starts::mark) {
                if (s_.compare(i, kExists.size(), kExists) != 0) {
                    ++i;  // a "<" of no mark is punctuation
                    continue;
                }
                token = {TokenKind::exists, false, s_.substr(i, kExists.size())};
                i_ = i + kExists.size();
                return true;
            }
            if (starts == Starts::number) {
                const std::size_t start = i;
                i = match_number(s_, start);
                if (i == start) refuse("Invalid TextGrid number");
                // The "[n]" indices of the long form carry no data.
                if (start > 0 && s_[start - 1] == '[') continue;
                token = {TokenKind::number, false, s_.substr(start, i - start)};
                i_ = i;
                return true;
            }
            // A word: field names are dropped, non-finite spellings refused.
            const std::size_t start = i;
            while (++i < n && is_word_char(s_[i])) {
            }
            const std::string_view word = s_.substr(start, i - start);
            if (word == "nan" || word == "inf" || word == "NaN" || word == "Infinity") {
                refuse("Nonfinite TextGrid number");
            }
        }
        i_ = n;
        return false;
    }

private:
    // The string whose opening quote is at `open`; moves past its closing
    // quote. Two quotes in a row stand for one.
    Token read_string(std::size_t open) {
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
            i_ = q + 1;
            return {TokenKind::string, escaped, s_.substr(open + 1, q - open - 1)};
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Whether a number text whose value lies outside the range of a double is too
// large (rather than too small): its decimal order of magnitude, the place of
// its first significant digit plus its exponent, is above 0.
bool overflows(std::string_view digits) {
    std::size_t i = 0;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) ++i;
    std::int64_t order = 0;
    bool found = false;
    for (; i < digits.size() && is_digit(digits[i]); ++i) {
        if (found) {
            ++order;
        } else if (digits[i] != '0') {
            found = true;
            order = 1;
        }
    }
    if (i < digits.size() && digits[i] == '.') {
        ++i;
        std::int64_t place = 0;
        for (; i < digits.size() && is_digit(digits[i]); ++i) {
            ++place;
            if (!found && digits[i] != '0') {
                found = true;
                order = 1 - place;
            }
        }
    }
    std::int64_t exponent = 0;
    if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
        ++i;
        const bool negative = i < digits.size() && digits[i] == '-';
        if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) ++i;
        constexpr std::int64_t kCap = std::int64_t{1} << 40;  // far beyond any double
        for (; i < digits.size() && is_digit(digits[i]); ++i) exponent = std::min(kCap, exponent * 10 + (digits[i] - '0'));
        if (negative) exponent = -exponent;
    }
    return found && order + exponent > 0;
}


}  // namespace

namespace {

// The powers of ten that a double holds exactly.
constexpr std::array<double, 23> kExactPowersOfTen{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The value of a plain decimal [+-]?digits[.digits] (no exponent) whose
// digits, read as one whole number, stay below 2^53 and whose fraction has
// at most 22 digits: that number and the power of ten are both exact
// doubles, so one correctly rounded division gives the correctly rounded
// value. False for anything else, which takes the general road.
bool exact_short_decimal(std::string_view text, double& value) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    std::uint64_t digits = 0;
    std::size_t count = 0;
    std::size_t fraction = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (!is_digit(c) || ++count > 19) return false;
        digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
        if (point) ++fraction;
    }
    if (count == 0 || digits > (std::uint64_t{1} << 53) || fraction >= kExactPowersOfTen.size()) return false;
    value = static_cast<double>(digits) / kExactPowersOfTen[fraction];
    if (negative) value = -value;
    return true;
}

}  // namespace

double textgrid_decimal_value(std::string_view text) {
    if (double value = 0.0; exact_short_decimal(text, value)) return value;
    std::string_view body = text;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        const bool negative = !body.empty() && body.front() == '-';
        value = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -value : value;
    }
    if (ec != std::errc() || ptr != body.data() + body.size()) refuse("Invalid TextGrid number");
    return value;
}

namespace {


// The shortest text of one interval: two one-digit numbers, a separator and
// an empty string ("0 1""").
constexpr std::size_t kMinIntervalChars = 5;

struct Range {
    double xmin;
    double xmax;
};

// A refusal of the structure. It waits until the rest of the text has been
// tokenised, because any token error or the token budget takes precedence.
struct StructureError {
    const char* text;
};

[[noreturn]] void refuse_structure(const char* text) { throw StructureError{text}; }

// Reads the grid from the token stream in one pass, holding no token list.
class Reader {
public:
    Reader(std::string_view text, std::size_t token_budget) : tokens_(text), budget_(token_budget) {}

    // With `point_tiers`, point tiers are read, checked and left out (their
    // names appended); without it they are refused.
    std::vector<models::Tier> read_grid(const TextGridLimits& limits, std::vector<std::string>* point_tiers) {
        const std::string file_type = string();
        if (file_type != "ooTextFile" && file_type != "ooTextFile short") refuse_structure("Invalid TextGrid header");
        if (string() != "TextGrid") refuse_structure("Invalid TextGrid header");
        const Range domain = range(nullptr);
        take(TokenKind::exists);
        const std::size_t tier_count = count(limits.max_tiers);

        std::vector<models::Tier> tiers;
        tiers.reserve(tier_count);
        std::size_t items = 0;
        for (std::size_t t = 0; t < tier_count; ++t) {
            const std::string tier_class = string();
            if (tier_class == "TextTier" && point_tiers != nullptr) {
                std::string name = string();
                const Range tier_range = range(&domain);
                const std::size_t point_count = count(limits.max_items - items);
                items += point_count;
                double previous = -std::numeric_limits<double>::infinity();
                for (std::size_t k = 0; k < point_count; ++k) {
                    const double at = number();
                    if (at < tier_range.xmin || at > tier_range.xmax || at <= previous) {
                        refuse_structure("Invalid TextGrid point");
                    }
                    previous = at;
                    take(TokenKind::string);
                }
                point_tiers->push_back(std::move(name));
                continue;
            }
            if (tier_class != "IntervalTier") refuse_structure("Only IntervalTier is supported");
            std::string name = string();
            const Range tier_range = range(&domain);
            const std::size_t interval_count = count(limits.max_items - items);
            items += interval_count;

            std::vector<models::Interval> intervals;
            // A declared count is no promise: reserve no more than the rest of
            // the text can fill (an interval takes at least five characters).
            intervals.reserve(std::min(interval_count, tokens_.remaining_chars() / kMinIntervalChars));
            map_reserved(intervals);
            double previous_end = tier_range.xmin;
            for (std::size_t k = 0; k < interval_count; ++k) {
                const Range r = range(&tier_range);
                if (r.xmin < previous_end) refuse_structure("Overlapping TextGrid intervals");
                previous_end = r.xmax;
                intervals.push_back({r.xmin, r.xmax, string()});
            }
            tiers.emplace_back(std::move(name), std::move(intervals));
        }
        if (drain() != 0) refuse_structure("Trailing TextGrid data");
        return tiers;
    }

    // Tokenises the rest of the text; returns how many tokens it held.
    std::size_t drain() {
        std::size_t rest = 0;
        for (Token token{}; pull(token);) ++rest;
        return rest;
    }

private:
    bool pull(Token& token) {
        if (!tokens_.next(token)) return false;
        if (++taken_ > budget_) refuse("TextGrid token limit");
        return true;
    }

    Token take(TokenKind kind) {
        Token token{};
        if (!pull(token) || token.kind != kind) refuse_structure("Malformed TextGrid structure");
        return token;
    }

    std::string string() {
        const Token token = take(TokenKind::string);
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
        const double value = textgrid_decimal_value(take(TokenKind::number).view);
        if (!std::isfinite(value)) refuse_structure("Nonfinite TextGrid boundary");
        return value;
    }

    std::size_t count(std::size_t limit) {
        const double value = number();
        if (value < 0.0 || value != std::floor(value) || value > static_cast<double>(limit) || value >= 0x1p64) {
            refuse_structure("TextGrid count limit");
        }
        return static_cast<std::size_t>(value);
    }

    Range range(const Range* parent) {
        const double a = number();
        const double b = number();
        if (!(a <= b) || (parent && (a < parent->xmin || b > parent->xmax))) {
            refuse_structure("Invalid TextGrid range");
        }
        return {a, b};
    }

    Tokenizer tokens_;
    std::size_t budget_;
    std::size_t taken_ = 0;
};

}  // namespace

namespace {

std::vector<models::Tier> read_textgrid(std::string_view text, const TextGridLimits& limits,
                                        std::vector<std::string>* point_tiers) {
    if (text.size() > limits.max_chars && count_chars(text) > limits.max_chars) refuse("TextGrid text limit");
    Reader reader(text, token_budget(limits));
    try {
        return reader.read_grid(limits, point_tiers);
    } catch (const StructureError& e) {
        reader.drain();  // a token error further on wins
        refuse(e.text);
    }
}

}  // namespace

std::vector<models::Tier> parse_textgrid(std::string_view text, const TextGridLimits& limits) {
    return read_textgrid(text, limits, nullptr);
}

TextGridTiers parse_textgrid_tiers(std::string_view text, const TextGridLimits& limits) {
    TextGridTiers out;
    out.tiers = read_textgrid(text, limits, &out.point_tiers);
    return out;
}

}  // namespace phonetic_core
