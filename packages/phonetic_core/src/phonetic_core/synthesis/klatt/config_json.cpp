/*
 * Converts configuration text to Json values and back. Parsing is a recursive descent over one
 * character view: a cursor shared by the parsing methods moves forward as each consumes its token,
 * and the first mistake throws with the cursor's offset. Writing walks the value recursively and
 * appends to a single string, with separators chosen by the caller. Numbers keep their kind in
 * both directions: whole numbers stay integers where 64 bits allow, and reals are printed in the
 * style of Python's repr, so they always carry a point or an exponent. The reader accepts NaN and
 * the infinities, but the writer refuses them.
 */
#include "phonetic_core/synthesis/klatt/config_json.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "phonetic_core/synthesis/klatt/input_parser.h"

namespace phonetic_core::synthesis::klatt {

namespace {

// One Reader serves one parse. Each parsing method expects the cursor on the first character of
// its token and leaves it just past the last one, so callers skip whitespace between tokens
// themselves.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Exactly one value may stand in the text, with whitespace around it. Empty text fails with
    // "unexpected end", and "1 2" fails with "extra data" at offset 2.
    Json document() {
        skip_ws();
        Json v = value(0);
        skip_ws();
        if (i_ != s_.size()) fail("extra data");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw ConfigParseError(std::string("invalid JSON: ") + what + " at offset " + std::to_string(i_));
    }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Moves the cursor only on a match, so value() can try one word after another from the same
    // position.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) == word) {
            i_ += word.size();
            return true;
        }
        return false;
    }
    Json value(std::size_t depth) {
        // Checked on entry to each value, scalars included, so the limit bounds the recursion and
        // with it the stack that hostile or broken nesting could use. The top value has depth 0,
        // and the 1 in "[[1]]" has depth 2.
        if (depth > MAX_CONFIG_JSON_DEPTH) fail("nesting too deep");
        if (i_ >= s_.size()) fail("unexpected end");
        const char c = s_[i_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') return Json(string());
        if (literal("true")) return Json(true);
        if (literal("false")) return Json(false);
        if (literal("null")) return Json(nullptr);
        if (literal("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        if (literal("Infinity")) return Json(std::numeric_limits<double>::infinity());
        // Must come before the number test: number() would take the minus sign and then fail on
        // the "I".
        if (literal("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("unexpected character");
    }
    Json object(std::size_t depth) {
        ++i_;
        Json obj = Json::object();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return obj;
        }
        while (true) {
            skip_ws();
            // Also reached after a comma, so a trailing comma as in {"a":1,} is refused here.
            if (i_ >= s_.size() || s_[i_] != '"') fail("expected a key");
            std::string key = string();
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != ':') fail("expected ':'");
            ++i_;
            skip_ws();
            // A repeated key overwrites the earlier value, so the last one in the text wins.
            obj[key] = value(depth + 1);
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                return obj;
            }
            fail("expected ',' or '}'");
        }
    }
    Json array(std::size_t depth) {
        ++i_;
        Json arr = Json::array();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return arr;
        }
        while (true) {
            skip_ws();
            // After a comma a value is required: in "[1,]" value() meets the bracket and fails.
            arr.push_back(value(depth + 1));
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return arr;
            }
            fail("expected ',' or ']'");
        }
    }
    unsigned hex4() {
        // Tested before the loop so that the four reads below stay inside the view.
        if (i_ + 4 > s_.size()) fail("short escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
            else fail("bad escape");
        }
        return v;
    }
    // Used for both keys and string values. Plain bytes and decoded escapes are gathered as UTF-8
    // in raw, which is checked as a whole once the closing quote is found.
    std::string string() {
        ++i_;
        std::u32string out;
        const std::size_t start = i_;
        std::string raw;
        while (true) {
            if (i_ >= s_.size()) fail("unterminated string");
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                break;
            }
            // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
            // negative there and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) fail("unterminated string");
                const char e = s_[i_++];
                switch (e) {
                    case '"': raw += '"'; break;
                    case '\\': raw += '\\'; break;
                    case '/': raw += '/'; break;
                    case 'b': raw += '\b'; break;
                    case 'f': raw += '\f'; break;
                    case 'n': raw += '\n'; break;
                    case 'r': raw += '\r'; break;
                    case 't': raw += '\t'; break;
                    case 'u': {
                        char32_t cp = hex4();
                        if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
                            const std::size_t save = i_;
                            i_ += 2;
                            const unsigned lo = hex4();
                            if (lo >= 0xDC00 && lo < 0xE000)
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            else
                                i_ = save;
                        }
                        // A lone surrogate has no UTF-8 form; such text is refused.
                        if (cp >= 0xD800 && cp < 0xE000) fail("lone surrogate");
                        raw += encode_utf8(std::u32string(1, cp));
                        break;
                    }
                    default: fail("bad escape");
                }
                continue;
            }
            raw += c;
            ++i_;
        }
        (void)start;
        if (!decode_utf8(raw)) fail("invalid UTF-8");
        return raw;
    }
    // Scans the JSON number grammar first and converts afterwards, so forms the conversion
    // functions would take, such as "1." or hexadecimal, never reach them whole. A leading zero
    // ends the integer part: "01" is read as 0 and the leftover 1 is refused by the caller.
    Json number() {
        const std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else {
            if (i_ >= s_.size() || !(s_[i_] >= '1' && s_[i_] <= '9')) fail("bad number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        bool real = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            real = true;
            ++i_;
            if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) fail("bad number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            real = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) fail("bad number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        // A copy, because strtod needs a terminated string and the view does not promise one.
        const std::string token(s_.substr(start, i_ - start));
        // Signed 64 bits are tried first, then unsigned, so only values above 9223372036854775807
        // become unsigned. A point or exponent makes the number real even when it is whole: "5" is
        // an integer, "5.0" a real.
        if (!real) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
            if (ec == std::errc() && p == token.data() + token.size()) return Json(v);
            std::uint64_t u = 0;
            auto [p2, ec2] = std::from_chars(token.data(), token.data() + token.size(), u);
            if (ec2 == std::errc() && p2 == token.data() + token.size()) return Json(u);
            // A whole number beyond 64 bits: kept as the nearest real, which
            // every range check of the configuration refuses anyway.
        }
        return Json(std::strtod(token.c_str(), nullptr));
    }

    // A view, not a copy: the text has to outlive the Reader.
    std::string_view s_;
    std::size_t i_ = 0;
};

void write_string(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// item goes between elements or members, key between a member's name and its value; both are
// handed down unchanged, so every level is formatted alike.
void write_value(std::string& out, const Json& v, std::string_view item, std::string_view key) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // JSON has no notation for NaN or infinity, so such a value stops the whole write.
            if (!std::isfinite(v.get<double>())) throw std::invalid_argument("non-finite number in JSON text");
            out += number_text(v);
            break;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += item;
                first = false;
                write_value(out, e, item, key);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += item;
                first = false;
                write_string(out, k);
                out += key;
                write_value(out, e, item, key);
            }
            out += '}';
            break;
        }
        default: throw std::invalid_argument("value without JSON text");
    }
}

}  // namespace

Json parse_config_json(std::string_view text) { return Reader(text).document(); }

// Takes the shortest digits that read back as the same double, then lays them out again by decimal
// exponent. The scientific text is only an intermediate form.
std::string python_float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
#if defined(__EMSCRIPTEN__)
    // This C++ library has no floating-point to_chars: the shortest
    // scientific text that reads back as the value, correctly rounded.
    for (int digits = 0; digits < 17; ++digits) {
        // Tries 1 to 17 significant digits and stops at the first that round-trips; 17 are enough
        // for any double.
        std::snprintf(buf, sizeof buf, "%.*e", digits, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    std::string sci(buf);
#else
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // Built from the range because to_chars writes no terminating null.
    std::string sci(buf, end);
#endif
    // sci: [-]d[.ddd]e[+-]xx
    const bool neg = sci[0] == '-';
    const std::size_t epos = sci.find('e');
    std::string mant = sci.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
    const int exp = std::stoi(sci.substr(epos + 1));
    // The mantissa without its point: 1234.5 arrives as "1.2345e+03" and gives digits "12345" with
    // exp 3.
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    if (exp >= -5 && exp < 16) {
        // Python's repr uses positional form for 1e-4 <= |x| < 1e16.
        if (exp < -4) goto scientific;
        if (exp >= 0) {
            const auto int_len = static_cast<std::size_t>(exp + 1);
            // With no digits left for the fraction, zeros fill up the integer part and ".0" marks
            // the text as real: 1500.0 has digits "15" and int_len 4, giving "1500.0". Otherwise
            // the point is placed inside the digits, as in "1234.5".
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            // For 0.00012 the digits are "12" and exp is -4, so three zeros follow the point.
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
        return out;
    }
scientific:
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, so 0.00001 becomes "1e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
}

std::string number_text(const Json& v) {
    // is_number_integer() is also true for unsigned values, hence the second test: read as signed,
    // 18446744073709551615 would print as -1.
    if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    return python_float_repr(v.get<double>());
}

// The text is built in a local string, so when a value is refused the exception leaves the caller
// with no partial output.
std::string write_config_json(const Json& value, std::string_view item_separator, std::string_view key_separator) {
    std::string out;
    write_value(out, value, item_separator, key_separator);
    return out;
}

}  // namespace phonetic_core::synthesis::klatt
