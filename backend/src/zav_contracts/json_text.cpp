/*
 * Turns nlohmann values into JSON text spelled as Python does, and guards the parser against deep
 * nesting. For writing, a Writer recurses over the value and appends every piece to one string,
 * handing text to append_string and floats to append_float. For reading, json_depth_overflow scans
 * the brackets first, and the parser runs only on text within the limit. Both directions count one
 * level per array or object, so text read at the default limit never fails on depth when written
 * from level 0. next_code_point is the one UTF-8 decoder, shared by the string writer and
 * utf8_length. No state outlives a call.
 */
#include "zav_contracts/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <span>
#include <system_error>
#include <vector>

namespace zav_worker {
namespace {

// Decodes one UTF-8 sequence at text[pos]; returns the code point and moves
// pos past it, or returns -1 (pos unspecified) for an invalid sequence.
std::int32_t next_code_point(std::string_view text, std::size_t& pos) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise turn negative and
    // fail the range and mask tests below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // The lead byte gives the number of continuation bytes, its own payload bits and the smallest
    // code point that needs this length. For C3 A9, extra is 1 and cp starts at 3; the second byte
    // adds 0x29, giving 3 * 64 + 41 = 233, U+00E9.
    std::size_t extra = 0;
    std::int32_t cp = 0;
    std::int32_t lowest = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, lowest = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above starts no sequence.
        return -1;
    }
    // The last continuation byte sits at pos + extra, so that index must lie inside the text
    // before the loop reads it.
    if (pos + extra >= text.size()) {
        return -1;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Well-formed bits are not enough: C0 80 decodes to 0, below its lowest of 0x80, and is
    // refused as overlong. Surrogates and values past U+10FFFF are refused here too.
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return -1;
    }
    pos += extra + 1;
    return cp;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += HEX_DIGITS[(unit >> shift) & 0xF];
    }
}

// Python's encode_basestring (ensure_ascii=False) and
// encode_basestring_ascii (ensure_ascii=True).
void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A run of printable ASCII other than the quote and the backslash
        // goes out as it is, in one piece.
        std::size_t plain = pos;
        // DEL (0x7F) ends the run as well, because it must be escaped when ensure_ascii is on.
        // Non-ASCII bytes end it so that they get decoded and checked.
        while (plain < text.size()) {
            const auto byte = static_cast<unsigned char>(text[plain]);
            if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') break;
            ++plain;
        }
        if (plain > pos) {
            out.append(text.data() + pos, plain - pos);
            pos = plain;
            continue;
        }
        // Kept because next_code_point moves pos; the bytes from start to pos are the whole
        // character, copied unchanged when no escape is needed.
        const std::size_t start = pos;
        const std::int32_t cp = next_code_point(text, pos);
        if (cp < 0) {
            throw JsonWriteError("Invalid UTF-8 text");
        }
        // These seven characters have a short escape in both modes. Each continue goes on with the
        // while loop, so the general case below is skipped.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        // Other control characters are escaped in both modes; DEL and everything above it only
        // with ensure_ascii.
        if (cp < 0x20 || (ensure_ascii && cp > 0x7E)) {
            if (cp >= 0x10000) {
                const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
                append_u_escape(out, 0xD800 | (v >> 10));
                append_u_escape(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_u_escape(out, static_cast<std::uint32_t>(cp));
            }
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    out += '"';
}

// Python's repr of a finite double, appended without temporary strings.
void append_float_repr(std::string& out, double value) {
    // The shortest round-trip digits in scientific form, e.g. "-1.2345e-05".
    char sci[32];
#ifndef __EMSCRIPTEN__
    const char* const sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
#else
    // The browser build's C++ library has no floating-point to_chars, and
    // its printf works in software long double (slow in WebAssembly): the
    // digits come from the Grisu2 of the JSON library instead, which always
    // reads back to the same double and is the shortest such text in all
    // but rare cases.
    char* w = sci;
    // signbit, not a comparison with zero, decides the sign, so that -0.0 keeps its minus.
    double magnitude = value;
    if (std::signbit(value)) {
        *w++ = '-';
        magnitude = -value;
    }
    // Zero is written by hand because grisu2 takes only positive finite values.
    if (magnitude == 0.0) {
        std::memcpy(w, "0e+00", 5);
        w += 5;
    } else {
        char shortest[32];
        int length = 0, decimal_exponent = 0;
        nlohmann::detail::dtoa_impl::grisu2(shortest, length, decimal_exponent, magnitude);
        // grisu2 returns an integer digit string and its power of ten, while the scientific form
        // has one digit before the point. For 1234.5 that is 12345 with exponent -1, so e = 5 - 1
        // - 1 = 3.
        const int e = length - 1 + decimal_exponent;
        *w++ = shortest[0];
        if (length > 1) {
            *w++ = '.';
            std::memcpy(w, shortest + 1, static_cast<std::size_t>(length - 1));
            w += length - 1;
        }
        *w++ = 'e';
        *w++ = e < 0 ? '-' : '+';
        // Writes at least two exponent digits and a third only from 100 on, the same shape
        // to_chars gives, so the code after the #endif can read either text.
        const int m = std::abs(e);
        if (m >= 100) *w++ = static_cast<char>('0' + m / 100);
        *w++ = static_cast<char>('0' + m / 10 % 10);
        *w++ = static_cast<char>('0' + m % 10);
    }
    const char* const sci_end = w;
#endif
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // Collects the digits without the point; a shortest double has at most 17 of them. From here
    // on the value is digits[0].digits[1]... times ten to the exponent.
    char digits[24];
    std::size_t n = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exponent = 0;
    // from_chars accepts a minus but no plus, so "e+" is skipped whole while for "e-" only the e
    // is, leaving the sign to be parsed.
    std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exponent);

    // repr switches to the exponent form below 1e-4 and from 1e16 on, with
    // a signed exponent of at least two digits.
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        char e_text[8];
        out.append(e_text, std::to_chars(e_text, e_text + sizeof e_text, magnitude).ptr);
    } else if (exponent < 0) {
        // The first digit stands at decimal place -exponent, with one zero fewer before it. For
        // 0.00012 the digits are 12 and the exponent -4, giving "0.", three zeros and "12".
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, n);
    } else {
        // whole is the number of digits before the point. 500 has the single digit 5 and whole 3,
        // so two zeros and ".0" follow; 1234.5 has whole 4, so the point goes after the fourth
        // digit.
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (n <= whole) {
            out.append(digits, n);
            out.append(whole - n, '0');
            out += ".0";
        } else {
            out.append(digits, whole);
            out += '.';
            out.append(digits + whole, n - whole);
        }
    }
}

// Handles non-finite values before append_float_repr, whose digit loop looks for an 'e' that "nan"
// and "inf" lack. The spellings are those of json.dumps and differ from the lower-case ones of
// python_float_repr.
void append_float(std::string& out, double value, bool allow_nan) {
    if (!std::isfinite(value)) {
        if (!allow_nan) {
            throw JsonWriteError("Out of range float values are not JSON compliant");
        }
        out += std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
        return;
    }
    append_float_repr(out, value);
}

// Writes one value tree into the caller's string. It is a template so that nlohmann::json and
// ordered_json share the same code, and it holds only references, so the style and the string must
// outlive it.
template <class Json>
class Writer {
public:
    Writer(const JsonStyle& style, std::string& out) : style_(style), out_(out) {}

    // depth counts the arrays and objects around the value; a container passes depth + 1 as its
    // own level. The stored number type decides the text: an integer 5 gives "5" and a float 5.0
    // gives "5.0", which hash differently.
    void write(const Json& value, std::size_t depth) {
        switch (value.type()) {
            case nlohmann::json::value_t::null: out_ += "null"; return;
            case nlohmann::json::value_t::boolean: out_ += value.template get<bool>() ? "true" : "false"; return;
            case nlohmann::json::value_t::number_integer:
                append_integer(value.template get<std::int64_t>());
                return;
            // Read as unsigned so that values above the int64 maximum are not turned negative.
            case nlohmann::json::value_t::number_unsigned:
                append_integer(value.template get<std::uint64_t>());
                return;
            case nlohmann::json::value_t::number_float:
                append_float(out_, value.template get<double>(), style_.allow_nan);
                return;
            case nlohmann::json::value_t::string:
                append_string(out_, value.template get_ref<const std::string&>(), style_.ensure_ascii);
                return;
            case nlohmann::json::value_t::array: write_array(value, depth + 1); return;
            case nlohmann::json::value_t::object: write_object(value, depth + 1); return;
            default: throw JsonWriteError("Value has no JSON text");
        }
    }

private:
    template <class Integer>
    void append_integer(Integer v) {
        char text[24];
        out_.append(text, std::to_chars(text, text + sizeof text, v).ptr);
    }

    // Runs before the opening bracket is written. A container at level 1000 passes and one at 1001
    // throws, which also bounds the recursion of write.
    void enter(std::size_t depth) const {
        if (depth > MAX_JSON_DEPTH) {
            throw JsonWriteError("JSON nesting too deep");
        }
    }

    // Python writes a newline and the indentation before each member and
    // before the closing bracket, and nothing between empty brackets.
    void break_line(std::size_t level) {
        if (style_.indent >= 0) {
            out_ += '\n';
            out_.append(level * static_cast<std::size_t>(style_.indent), ' ');
        }
    }

    // Writes the members between the brackets, each by `member`, with
    // Python's separators and line breaks.
    template <class Range, class Member>
    void write_container(const Range& members, char open, char close, std::size_t depth, Member&& member) {
        enter(depth);
        out_ += open;
        bool first = true;
        for (const auto& m : members) {
            if (!first) {
                // The separator comes before the line break, so an indented style whose item
                // separator is "," leaves no space at the line end.
                out_ += style_.item_separator;
            }
            first = false;
            break_line(depth);
            member(m);
        }
        // first is still true for an empty container, which then stays "[]" or "{}" even with
        // indentation. Otherwise the closing bracket goes one level further out than the members.
        if (!first) {
            break_line(depth - 1);
        }
        out_ += close;
    }

    void write_array(const Json& value, std::size_t depth) {
        write_container(value, '[', ']', depth, [&](const Json& item) { write(item, depth); });
    }

    void write_object(const Json& value, std::size_t depth) {
        // The members are put in order through pointers: on the stack for
        // objects of a few members (records), on the heap past that.
        using Member = typename Json::object_t::value_type;
        constexpr std::size_t STACK_MEMBERS = 16;
        const auto& object = value.template get_ref<const typename Json::object_t&>();
        std::array<const Member*, STACK_MEMBERS> on_stack{};
        std::vector<const Member*> on_heap;
        std::span<const Member*> members;
        if (object.size() <= STACK_MEMBERS) {
            members = std::span(on_stack.data(), object.size());
        } else {
            // Resized before the span is taken, because a later reallocation would leave the span
            // pointing at freed memory.
            on_heap.resize(object.size());
            members = std::span(on_heap);
        }
        std::size_t i = 0;
        for (const Member& member : object) members[i++] = &member;
        const auto by_key = [](const Member* a, const Member* b) { return a->first < b->first; };
        // An nlohmann::json object is a std::map already in key order, so this check spares it the
        // sort; an ordered_json object keeps insertion order and may need it. Only the pointers
        // move, never the value itself.
        if (style_.sort_keys && !std::is_sorted(members.begin(), members.end(), by_key)) {
            // std::string compares bytes as unsigned char, so UTF-8 byte order
            // is code point order, the order Python sorts by.
            std::stable_sort(members.begin(), members.end(), by_key);
        }
        write_container(members, '{', '}', depth, [&](const Member* member) {
            append_string(out_, member->first, style_.ensure_ascii);
            out_ += style_.key_separator;
            write(member->second, depth);
        });
    }

    const JsonStyle& style_;
    std::string& out_;
};

template <class Json>
std::string write_any(const Json& value, const JsonStyle& style) {
    std::string out;
    Writer<Json>(style, out).write(value, 0);
    return out;
}

}  // namespace

std::string python_float_repr(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    std::string out;
    append_float_repr(out, value);
    return out;
}

// Counts characters, not bytes: a four-byte emoji counts as 1 and an empty text as 0. One invalid
// sequence anywhere gives nothing rather than a partial count.
std::optional<std::size_t> utf8_length(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (next_code_point(text, pos) < 0) {
            return std::nullopt;
        }
        ++count;
    }
    return count;
}

// A linear scan without recursion, so the depth of the input costs no stack. It does not check
// that brackets match in kind; that is left to the parser. With max_depth 2, the text [[[ gives
// offset 2, the third bracket.
std::optional<std::size_t> json_depth_overflow(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Without this skip, an escaped quote would seem to end the string and brackets in
                // the rest of it would be counted.
                ++i;  // the escaped character never ends the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_depth) return i;
                break;
            case ']':
            case '}':
                // An unbalanced close is the parser's to refuse.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

namespace {

// Both refusals, too deep and malformed, reach the caller in the same form: a parse_error, or a
// discarded value that the caller must test for when exceptions are off.
template <class J>
J read_any(std::string_view text, bool allow_exceptions, std::size_t max_depth) {
    if (const auto at = json_depth_overflow(text, max_depth)) {
        if (!allow_exceptions) return J(J::value_t::discarded);
        // nlohmann counts the bytes read, starting at 1, hence at + 1: a bracket at offset 1000 is
        // reported as byte 1001. The message holds the limit and no piece of the input.
        throw typename J::parse_error(J::parse_error::create(
            101, *at + 1, "JSON nested deeper than " + std::to_string(max_depth) + " levels", nullptr));
    }
    return J::parse(text, nullptr, allow_exceptions);
}

}  // namespace

nlohmann::json read_json(std::string_view text, bool allow_exceptions, std::size_t max_depth) {
    return read_any<nlohmann::json>(text, allow_exceptions, max_depth);
}

nlohmann::ordered_json read_ordered_json(std::string_view text, bool allow_exceptions, std::size_t max_depth) {
    return read_any<nlohmann::ordered_json>(text, allow_exceptions, max_depth);
}

// With depth 998 the value may add two more levels before MAX_JSON_DEPTH stops it. When a
// JsonWriteError is thrown, out keeps whatever was appended before it.
void append_json(std::string& out, const nlohmann::json& value, const JsonStyle& style, std::size_t depth) {
    Writer<nlohmann::json>(style, out).write(value, depth);
}
// sort_keys false shows its effect here: this type keeps insertion order, while an nlohmann::json
// value comes out sorted in either case because its map is.
void append_json(std::string& out, const nlohmann::ordered_json& value, const JsonStyle& style, std::size_t depth) {
    Writer<nlohmann::ordered_json>(style, out).write(value, depth);
}
// Only ensure_ascii of the style is used; separators, indentation and key order do not apply to a
// single string.
void append_json_string(std::string& out, std::string_view text, const JsonStyle& style) {
    append_string(out, text, style.ensure_ascii);
}

std::string write_json(const nlohmann::json& value, const JsonStyle& style) { return write_any(value, style); }
std::string write_json(const nlohmann::ordered_json& value, const JsonStyle& style) { return write_any(value, style); }
std::string canonical_json(const nlohmann::json& value) { return write_any(value, CANONICAL_JSON); }
// Gives the same text as the overload above for the same members, since the canonical style sorts
// the keys whatever order they were inserted in.
std::string canonical_json(const nlohmann::ordered_json& value) { return write_any(value, CANONICAL_JSON); }

}  // namespace zav_worker
