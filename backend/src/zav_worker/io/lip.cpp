/*
 * Turns lip recordings into JSON wire text and back, and converts legacy pickle files to the same
 * text. Writing runs from a record or tree through normalize into hand-built text, which is then
 * held to the bounds the reader applies. Reading checks the size, scans the raw bytes, converts
 * them to UTF-8, parses them, bounds the resulting tree and hands its data member to normalize.
 * That order matters, because the recursive parser relies on the depth scan having run first. Both
 * directions meet in normalize, so one set of rules decides what a valid recording is.
 */
#include "zav_worker/io/lip.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "zav_contracts/json_text.h"
#include "zav_worker/io/legacy_pickle.h"

namespace zav_worker::io {
namespace {

using ojson = nlohmann::ordered_json;

// The noreturn mark matters: StrictReader::value ends on this call without a return statement, and
// callers use a value straight after a check that calls it.
[[noreturn]] void format(const std::string& reason) { throw FormatError(reason); }

// Booleans have a type of their own in nlohmann::json, so true and false do not pass as samples,
// codes or offsets.
bool is_number(const ojson& v) { return v.is_number_integer() || v.is_number_unsigned() || v.is_number_float(); }

// Expects a value that passed is_number. Unsigned is tested before signed because the reader
// stores non-negative integers as uint64, and 2^63 read as int64 would turn negative. Integers
// above 2^53 may round: 9007199254740993 becomes 9007199254740992.
double to_double(const ojson& v) {
    if (v.is_number_float()) return v.get<double>();
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    return static_cast<double>(v.get<std::int64_t>());
}

// Depth and token bounds on the raw bytes, before any parsing.
void prescan(std::span<const std::uint8_t> bytes, const Limits& limits) {
    // Tokens are opening brackets, commas and colons, a cheap measure of how many values the
    // parser would build. {"a":[1,2]} has four of them: the brace, the colon, the square bracket
    // and one comma.
    const auto max_tokens = static_cast<std::uint64_t>(2 * limits.text_items());
    bool in_string = false;
    bool escaped = false;
    std::size_t depth = 0;
    std::uint64_t tokens = 0;
    for (std::uint8_t b : bytes) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (b == '\\') {
                escaped = true;
            } else if (b == '"') {
                in_string = false;
            }
        } else if (b == '"') {
            in_string = true;
        } else if (b == '[' || b == '{') {
            ++tokens;
            // Sixteen nested containers pass and the seventeenth opening is refused.
            if (++depth > LIP_MAX_DEPTH) throw LimitError("lip_structure_limit");
        } else if (b == ']' || b == '}') {
            // A surplus closing bracket is ignored here so that depth cannot wrap below zero; the
            // grammar itself is left to StrictReader.
            if (depth > 0) --depth;
        } else if (b == ',' || b == ':') {
            ++tokens;
        }
        if (tokens > max_tokens) throw LimitError("lip_item_limit");
    }
}

// Appends one code point as one to four bytes, with the top bits in the lead byte and six bits in
// each following byte. U+20AC takes the three-byte branch and gives E2 82 AC. Surrogates are
// refused, so callers must join a pair first; this is also what catches a low surrogate standing
// alone in UTF-16 input.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) format("Invalid UTF-16 or UTF-32 text");
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        format("Invalid UTF-16 or UTF-32 text");
    }
}

// The text as UTF-8: a UTF-8 byte-order mark skipped; UTF-16 and UTF-32
// (by their byte-order mark, else by the zero bytes of the first four
// bytes as RFC 4627 describes) decoded.
std::string to_utf8(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    auto starts = [&](std::initializer_list<int> p) {
        // Without this test a payload shorter than the mark would be read past its end.
        if (n < p.size()) return false;
        std::size_t i = 0;
        for (int v : p) {
            if (b[i++] != v) return false;
        }
        return true;
    };
    int unit = 1;
    bool big = false;
    std::size_t skip = 0;
    // The four-byte marks are tried before the two-byte ones, because FF FE 00 00 also begins with
    // the UTF-16 mark FF FE and would otherwise be taken for UTF-16 followed by a zero unit.
    if (starts({0xEF, 0xBB, 0xBF})) {
        skip = 3;
    } else if (starts({0x00, 0x00, 0xFE, 0xFF})) {
        unit = 4, big = true, skip = 4;
    } else if (starts({0xFF, 0xFE, 0x00, 0x00})) {
        unit = 4, skip = 4;
    } else if (starts({0xFE, 0xFF})) {
        unit = 2, big = true, skip = 2;
    } else if (starts({0xFF, 0xFE})) {
        unit = 2, skip = 2;
    } else if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0) {
        // Without a mark, the place of the zero bytes around an ASCII first character decides. An
        // opening brace is 00 00 00 7B here, 7B 00 00 00 in little-endian UTF-32, 00 7B in
        // big-endian UTF-16 and 7B 00 in little-endian UTF-16. The UTF-32 patterns come first
        // since they also satisfy the UTF-16 tests.
        unit = 4, big = true;
    } else if (n >= 4 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
        unit = 4;
    } else if (n >= 2 && b[0] == 0) {
        unit = 2, big = true;
    } else if (n >= 2 && b[1] == 0) {
        unit = 2;
    }
    // UTF-8 is copied without validation at this point. StrictReader checks each finished string,
    // and outside strings its grammar accepts ASCII characters only.
    if (unit == 1) return std::string(reinterpret_cast<const char*>(b.data()) + skip, n - skip);
    // Once the length is a whole number of units, read can fetch a full unit at each offset the
    // loop visits.
    if ((n - skip) % static_cast<std::size_t>(unit) != 0) format("Truncated UTF-16 or UTF-32 text");
    std::string out;
    out.reserve(n);
    auto read = [&](std::size_t at) -> std::uint32_t {
        std::uint32_t v = 0;
        for (int k = 0; k < unit; ++k) {
            // The most significant byte is taken first in either order: for little-endian 7B 00
            // the loop reads 00, then 7B, giving 0x007B.
            const std::uint32_t byte = b[at + static_cast<std::size_t>(big ? k : unit - 1 - k)];
            v = (v << 8) | byte;
        }
        return v;
    };
    for (std::size_t i = skip; i < n; i += static_cast<std::size_t>(unit)) {
        std::uint32_t cp = read(i);
        if (unit == 2 && cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 2 >= n) format("Truncated UTF-16 text");
            const std::uint32_t lo = read(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) format("Invalid UTF-16 text");
            // Each half of a pair carries ten bits above 0x10000. D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600. The extra step of two on the next line then skips the low
            // half, which the loop would otherwise decode again.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        append_utf8(out, cp);
    }
    return out;
}

// A strict JSON reader of our own: duplicate keys and the literals NaN,
// Infinity and -Infinity are refused (nlohmann's DOM keeps the last
// duplicate), and a fraction or exponent beyond the double range reads as an
// infinity, as `normalize` expects. Recursion is bounded by the pre-scan's
// depth limit, which has run before.
class StrictReader {
public:
    // Keeps a view and no copy, so the text must outlive the reader.
    explicit StrictReader(std::string_view text) : s_(text) {}

    // Meant for one call per reader, since the position is not reset. Trailing whitespace is
    // allowed, any other remainder is refused.
    ojson document() {
        ojson v = value();
        space();
        if (i_ != s_.size()) format("Extra data after the JSON value");
        return v;
    }

private:
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Moves the position only on a full match; near the end of the text substr returns fewer
    // characters and the comparison fails. No word boundary is checked: in "truex" the word true
    // is taken and the x is refused by whoever reads on.
    bool take(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    ojson value() {
        space();
        if (i_ >= s_.size()) format("Unexpected end of JSON");
        const char c = s_[i_];
        if (c == '{') return object();
        if (c == '[') return array();
        if (c == '"') return ojson(string());
        if (take("true")) return ojson(true);
        if (take("false")) return ojson(false);
        if (take("null")) return ojson(nullptr);
        // Tried before number(), so that -Infinity is reported as a nonstandard number and not as
        // a minus sign without digits.
        if (take("NaN") || take("Infinity") || take("-Infinity")) format("Nonstandard JSON number");
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        format("Unexpected character in JSON");
    }
    ojson object() {
        // The caller has already seen the opening brace. After a comma the loop insists on another
        // key, so a trailing comma as in {"a":1,} is refused.
        ++i_;
        ojson obj = ojson::object();
        space();
        if (take("}")) return obj;
        for (;;) {
            space();
            if (i_ >= s_.size() || s_[i_] != '"') format("Object key expected");
            std::string k = string();
            if (obj.contains(k)) format("Duplicate lip JSON key");
            space();
            if (!take(":")) format("':' expected");
            obj[std::move(k)] = value();
            space();
            if (take("}")) return obj;
            if (!take(",")) format("',' or '}' expected");
        }
    }
    ojson array() {
        ++i_;
        ojson arr = ojson::array();
        space();
        if (take("]")) return arr;
        for (;;) {
            arr.push_back(value());
            space();
            if (take("]")) return arr;
            if (!take(",")) format("',' or ']' expected");
        }
    }
    // Reads exactly four hex digits of either case, the first one most significant: 20AC gives
    // 0x20AC. The length is checked once in front, which is why the loop indexes without a test.
    unsigned hex4() {
        if (i_ + 4 > s_.size()) format("Truncated \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else format("Invalid \\u escape");
        }
        return v;
    }
    std::string string() {
        ++i_;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) format("Unterminated string");
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') break;
            if (c < 0x20) format("Control character in string");
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (i_ >= s_.size()) format("Unterminated string");
            const char e = s_[i_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    // A character above U+FFFF is written as two escapes. They are joined only if
                    // the second is a low surrogate; a high surrogate left without its partner is
                    // still in the surrogate range and is refused below.
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        const std::size_t keep = i_;
                        i_ += 2;
                        const unsigned lo = hex4();
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            i_ = keep;
                        }
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) format("Lone surrogate in string");
                    append_utf8(out, cp);
                    break;
                }
                default: format("Invalid escape");
            }
        }
        // Raw bytes from 0x80 up were copied as they came, so their validity is settled here, once
        // for the whole string and for keys as well as values.
        if (!utf8_length(out)) format("Invalid UTF-8 in string");
        return out;
    }
    // Scans the JSON number grammar first and converts afterwards, because strtod alone would also
    // accept forms such as hex or a bare leading point. Integers stay int64 or uint64, which
    // normalize needs to tell a nonfinite code from a fraction.
    ojson number() {
        const std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ - from;
        };
        const std::size_t int_start = i_;
        if (digits() == 0) format("Invalid number");
        // A single 0 is fine, as in 0.5 or -0; 007 is refused.
        if (s_[int_start] == '0' && i_ - int_start > 1) format("Leading zero in number");
        bool fractional = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (digits() == 0) format("Invalid number");
            fractional = true;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (digits() == 0) format("Invalid number");
            fractional = true;
        }
        // The strto functions need a terminated string, which a view into the text does not give.
        const std::string text(s_.substr(start, i_ - start));
        if (!fractional) {
            // strtoll and strtoull set errno on overflow but do not clear it, so a stale value
            // would look like an overflow. On a real one control falls through to strtod:
            // 18446744073709551616 is one past the uint64 range and becomes a double.
            errno = 0;
            char* end = nullptr;
            if (text[0] == '-') {
                const long long v = std::strtoll(text.c_str(), &end, 10);
                if (errno == 0) return ojson(static_cast<std::int64_t>(v));
            } else {
                const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
                if (errno == 0) return ojson(static_cast<std::uint64_t>(v));
            }
        }
        // strtod gives +-HUGE_VAL (an infinity) beyond the double range.
        return ojson(std::strtod(text.c_str(), nullptr));
    }

    std::string_view s_;
    // Does not pass s_.size(); substr would throw std::out_of_range if it did, so each advance
    // follows a bounds check or a matched character.
    std::size_t i_ = 0;
};

void append_number(std::string& out, double v) { out += python_float_repr(v); }

// The masked pair of one vector.
void append_vector(std::string& out, const std::vector<double>& v) {
    out += "{\"values\":[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        if (std::isfinite(v[i])) {
            append_number(out, v[i]);
        } else {
            out += "null";
        }
    }
    out += "],\"nonfinite\":[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back(std::isnan(v[i]) ? '1' : v[i] == INFINITY ? '2' : v[i] == -INFINITY ? '3' : '0');
    }
    out += "]}";
}

// Maps a name from LIP_VECTORS to its member. Any name not matched above the last line lands on
// circularity, so callers must pass names from that list, and a name added there needs its own
// branch here.
std::optional<std::vector<double>>* vector_slot(LipData& d, std::string_view key) {
    if (key == "absolute_timestamps") return &d.absolute_timestamps;
    if (key == "relative_times") return &d.relative_times;
    if (key == "area") return &d.area;
    if (key == "outer_width") return &d.outer_width;
    if (key == "open") return &d.open;
    return &d.circularity;
}

const std::optional<std::vector<double>>& vector_of(const LipData& d, std::string_view key) {
    // The cast lets both accessors share one name table. Nothing is written through it, and the
    // result is const again.
    return *vector_slot(const_cast<LipData&>(d), key);
}

}  // namespace

std::int64_t lip_byte_limit(const Limits& limits) { return std::min(limits.input_bytes(), limits.text_bytes()); }

void bounded_tree(const ojson& tree, const Limits& limits) {
    const auto max_nodes = static_cast<std::uint64_t>(limits.text_items());
    // Walks with its own stack instead of recursion. It holds pointers into the tree, which must
    // stay unchanged meanwhile. The root has depth 0, so a leaf inside sixteen nested containers
    // has depth 16 and still passes, in line with the raw-byte scan.
    std::vector<std::pair<const ojson*, std::size_t>> stack{{&tree, 0}};
    std::uint64_t count = 0;
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        ++count;
        if (count > max_nodes || depth > LIP_MAX_DEPTH) throw LimitError("lip_structure_limit");
        if (node->is_object() || node->is_array()) {
            // Compares the children with what is left of the node budget before they are pushed,
            // so a huge container is refused without filling the stack. The subtraction cannot
            // wrap, because count was held to max_nodes just above.
            if (node->size() > max_nodes - count) throw LimitError("lip_item_limit");
            for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
        } else if (node->is_string()) {
            const auto length = utf8_length(node->get_ref<const std::string&>());
            if (!length) format("Unsupported lip value type");
            if (*length > static_cast<std::uint64_t>(limits.text_bytes())) throw LimitError("lip_string_limit");
        } else if (!node->is_null() && !node->is_boolean() && !is_number(*node)) {
            format("Unsupported lip value type");
        }
    }
}

LipData normalize(const ojson& tree, const Limits& limits, bool wire) {
    bounded_tree(tree, limits);
    if (!tree.is_object()) format("Lip object required");
    LipData out;
    // Summed over all vectors, so the sample limit applies to the whole recording and not to each
    // vector by itself.
    std::uint64_t total = 0;
    for (std::string_view key : LIP_VECTORS) {
        const auto it = tree.find(std::string(key));
        // A missing vector leaves its optional unset, which differs from a vector that is present
        // and empty; lip_tree and encode_lip keep that difference.
        if (it == tree.end()) continue;
        std::vector<double> values;
        if (wire) {
            const ojson& member = *it;
            // Exactly the two members are accepted, so an extra one is an error here, whereas
            // unknown names beside the vectors themselves are passed over.
            if (!member.is_object() || member.size() != 2 || !member.contains("values") ||
                !member.contains("nonfinite")) {
                format("Masked lip vector required");
            }
            const ojson& vals = member["values"];
            const ojson& codes = member["nonfinite"];
            if (!vals.is_array() || !codes.is_array() || vals.size() != codes.size()) format("Invalid lip masks");
            total += vals.size();
            if (total > static_cast<std::uint64_t>(limits.samples())) throw LimitError("lip_sample_limit");
            values.reserve(vals.size());
            for (std::size_t i = 0; i < vals.size(); ++i) {
                const ojson& c = codes[i];
                if (!(c.is_number_integer() || c.is_number_unsigned())) format("Invalid lip nonfinite code");
                // Unsigned values above 3 become 4, which the next line refuses, so a number too
                // large for int64 is not converted. A float such as 1.0 has already been turned
                // away.
                const std::int64_t code = c.is_number_unsigned() && c.get<std::uint64_t>() > 3 ? 4 : c.get<std::int64_t>();
                if (code < 0 || code > 3) format("Invalid lip nonfinite code");
                const ojson& v = vals[i];
                if (code != 0) {
                    // Value and code must agree: a nonzero code goes with null, and code 0 with a
                    // finite number. A literal such as 1e400 is read as infinity and fails the
                    // finite test.
                    if (!v.is_null()) format("Nonfinite lip value must be null");
                    values.push_back(code == 1 ? std::numeric_limits<double>::quiet_NaN()
                                               : code == 2 ? INFINITY : -INFINITY);
                } else {
                    if (!is_number(v) || !std::isfinite(to_double(v))) format("Invalid finite lip value");
                    values.push_back(to_double(v));
                }
            }
        } else {
            if (!it->is_array()) format("Lip vector required");
            total += it->size();
            if (total > static_cast<std::uint64_t>(limits.samples())) throw LimitError("lip_sample_limit");
            values.reserve(it->size());
            for (const ojson& v : *it) {
                // NaN and infinities are welcome in the in-memory form, but null is not a number
                // and is refused.
                if (!is_number(v)) format("Numeric lip samples required");
                values.push_back(to_double(v));
            }
        }
        *vector_slot(out, key) = std::move(values);
    }
    // At least one of the two time vectors must hold a sample; being present but empty is not
    // enough.
    const bool timed = (out.absolute_timestamps && !out.absolute_timestamps->empty()) ||
                       (out.relative_times && !out.relative_times->empty());
    if (!timed) format("Lip time axis required");

    // Static so that the reference below stays valid. Absent metadata thus behaves like an empty
    // object, while metadata that is null or of another type is refused.
    static const ojson kEmpty = ojson::object();
    const auto mit = tree.find("metadata");
    const ojson& meta = mit == tree.end() ? kEmpty : *mit;
    if (!meta.is_object()) format("Lip metadata object required");
    auto text = [&](const char* key, std::optional<std::string>& slot) {
        const auto it = meta.find(key);
        if (it == meta.end()) return;
        // Unlike the numbers, a text entry may not be null. encode_lip depends on this: it
        // dereferences the text of each key present in the tree without testing it.
        if (!it->is_string()) format("Invalid lip alignment mode");
        const auto length = utf8_length(it->get_ref<const std::string&>());
        if (!length || *length > LIP_MAX_TEXT_CHARS) format("Invalid lip alignment mode");
        slot = it->get<std::string>();
    };
    // Missing and null both give an empty result. The flag decides about NaN and infinities: true
    // refuses them, as for the manual offset, and false treats them as unknown, as for the audio
    // anchor.
    auto number = [&](const char* key, bool keep_nonfinite_as_error) -> std::optional<double> {
        const auto it = meta.find(key);
        if (it == meta.end() || it->is_null()) return std::nullopt;
        if (!is_number(*it)) format("Invalid lip anchor or offset");
        const double v = to_double(*it);
        if (!std::isfinite(v)) {
            if (keep_nonfinite_as_error) format("Nonfinite lip offset");
            return std::nullopt;
        }
        return v;
    };
    out.metadata.audio_first_frame_time = number("audio_first_frame_time", false);
    out.metadata.lip_manual_offset = number("lip_manual_offset", true);
    text("time_alignment_mode", out.metadata.time_alignment_mode);
    text("source_backend", out.metadata.source_backend);
    text("source_status", out.metadata.source_status);
    return out;
}

// Unset vectors and metadata fields get no key, but the metadata object is present even when
// empty. Infinities and NaN stay as doubles, which normalize accepts with wire set to false.
ojson lip_tree(const LipData& data) {
    ojson tree = ojson::object();
    for (std::string_view key : LIP_VECTORS) {
        const auto& v = vector_of(data, key);
        if (!v) continue;
        ojson arr = ojson::array();
        arr.get_ref<ojson::array_t&>().reserve(v->size());
        for (double x : *v) arr.push_back(x);
        tree[std::string(key)] = std::move(arr);
    }
    ojson meta = ojson::object();
    const auto& m = data.metadata;
    if (m.audio_first_frame_time) meta["audio_first_frame_time"] = *m.audio_first_frame_time;
    if (m.lip_manual_offset) meta["lip_manual_offset"] = *m.lip_manual_offset;
    if (m.time_alignment_mode) meta["time_alignment_mode"] = *m.time_alignment_mode;
    if (m.source_backend) meta["source_backend"] = *m.source_backend;
    if (m.source_status) meta["source_status"] = *m.source_status;
    tree["metadata"] = std::move(meta);
    return tree;
}

// Validates first and writes from the normalized record, so keys outside the two name lists are
// dropped and the output follows the order of those lists, not that of the input.
std::string encode_lip(const ojson& tree, const Limits& limits) {
    // An in-memory metadata entry that is present but null is kept as null.
    const LipData data = normalize(tree, limits, false);
    std::string out;
    std::uint64_t nodes = 3;  // the object, the schema text, data
    out += "{\"schema\":\"zav.lip/1\",\"data\":{";
    bool first = true;
    for (std::string_view key : LIP_VECTORS) {
        const auto& v = vector_of(data, key);
        if (!v) continue;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out += key;
        out += "\":";
        append_vector(out, *v);
        // A masked vector is an object and two arrays, plus a value and a code per sample. Two
        // samples make 3 + 4 = 7 nodes; with the outer 3 and an empty metadata object the tree has
        // 11.
        nodes += 3 + 2 * static_cast<std::uint64_t>(v->size());
    }
    if (!first) out.push_back(',');
    out += "\"metadata\":{";
    nodes += 1;
    const auto mit = tree.find("metadata");
    const ojson* meta_in = mit != tree.end() && mit->is_object() ? &*mit : nullptr;
    bool mfirst = true;
    auto sep = [&](std::string_view key) {
        if (!mfirst) out.push_back(',');
        mfirst = false;
        out.push_back('"');
        out += key;
        out += "\":";
        ++nodes;
    };
    const auto& m = data.metadata;
    for (std::string_view key : LIP_METADATA) {
        // Whether a key is written depends on the input tree, its value on the normalized record,
        // because an empty optional cannot tell null from missing. An anchor of NaN is present but
        // normalized to empty, and so is written as null.
        const bool present = meta_in && meta_in->contains(std::string(key));
        if (!present) continue;
        sep(key);
        std::optional<double> number;
        const std::optional<std::string>* text = nullptr;
        if (key == "audio_first_frame_time") number = m.audio_first_frame_time;
        else if (key == "lip_manual_offset") number = m.lip_manual_offset;
        else if (key == "time_alignment_mode") text = &m.time_alignment_mode;
        else if (key == "source_backend") text = &m.source_backend;
        else text = &m.source_status;
        if (text) {
            append_json_string(out, **text, COMPACT_JSON);
        } else if (number) {
            append_number(out, *number);
        } else {
            out += "null";
        }
    }
    out += "}}}";
    if (static_cast<std::int64_t>(out.size()) > lip_byte_limit(limits)) throw LimitError("lip_bytes_exceeded");
    // What decode_lip will check on these bytes: the token pre-scan and the
    // node count of the wire tree (about two nodes per sample, where the
    // in-memory input had one).
    prescan(as_bytes(out), limits);
    if (nodes > static_cast<std::uint64_t>(limits.text_items())) throw LimitError("lip_structure_limit");
    return out;
}

// Goes through lip_tree, so an unset metadata field is left out of the text and not written as
// null.
std::string encode_lip(const LipData& data, const Limits& limits) { return encode_lip(lip_tree(data), limits); }

LipData decode_lip(std::span<const std::uint8_t> payload, const Limits& limits) {
    // The cheapest test comes first, so an oversized payload is refused before its bytes are
    // scanned or copied.
    if (static_cast<std::int64_t>(payload.size()) > lip_byte_limit(limits)) throw LimitError("lip_bytes_exceeded");
    prescan(payload, limits);
    ojson tree;
    try {
        // A named variable, because the reader only views the text and a temporary would not be
        // available to it on the next line.
        const std::string text = to_utf8(payload);
        tree = StrictReader(text).document();
    } catch (const FormatError&) {
        std::throw_with_nested(FormatError(std::string(INVALID_LIP_JSON)));
    }
    bounded_tree(tree, limits);
    // The order of the tests matters: operator[] on a mutable object inserts a missing key, so
    // contains has to come before the schema is compared.
    if (!tree.is_object() || tree.size() != 2 || !tree.contains("schema") || !tree.contains("data") ||
        tree["schema"] != LIP_SCHEMA) {
        format("Unsupported lip schema");
    }
    return normalize(tree["data"], limits, true);
}

namespace {

// A legacy value as the encoder's in-memory tree; an array that is not a
// selected vector has no JSON form and becomes an empty object, which the
// encoder refuses wherever it matters.
ojson legacy_json(const LegacyValue& v) {
    // Each test returns as soon as its alternative matches. Lists and tuples both become JSON
    // arrays, and a key repeated in a map keeps its last value.
    if (std::holds_alternative<std::nullptr_t>(v.value)) return nullptr;
    if (const bool* b = std::get_if<bool>(&v.value)) return *b;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&v.value)) return *i;
    if (const double* d = std::get_if<double>(&v.value)) return *d;
    if (const std::string* s = std::get_if<std::string>(&v.value)) return *s;
    const std::vector<LegacyValue>* items = nullptr;
    if (const auto* list = std::get_if<LegacyList>(&v.value)) items = list;
    if (const auto* tuple = std::get_if<LegacyTuple>(&v.value)) items = &tuple->items;
    if (items) {
        ojson out = ojson::array();
        for (const LegacyValue& item : *items) out.push_back(legacy_json(item));
        return out;
    }
    if (const auto* map = std::get_if<LegacyMap>(&v.value)) {
        ojson out = ojson::object();
        for (std::size_t k = 0; k < map->keys.size(); ++k) out[map->keys[k]] = legacy_json(map->values[k]);
        return out;
    }
    return ojson::object();
}

}  // namespace

std::string convert_local_legacy_lip(std::span<const std::uint8_t> lip_file, const Limits& limits,
                                     std::optional<std::span<const std::uint8_t>> companion) {
    // The record and the values found in it are pointers into this tree, so it has to live until
    // the selection is built.
    const LegacyValue tree = read_numeric_pickle(lip_file, limits);
    const auto* record = std::get_if<LegacyMap>(&tree.value);
    if (!record) format("Legacy lip mapping required");
    ojson selection = ojson::object();
    for (std::string_view key : LIP_VECTORS) {
        const LegacyValue* value = record->find(key);
        if (!value) continue;
        // Numeric arrays are handled before legacy_json, which has no form for them. A plain list
        // of numbers takes the other branch and is checked sample by sample in normalize.
        if (const auto* array = std::get_if<Array>(&value->value)) {
            selection[std::string(key)] = array->vector();
        } else {
            selection[std::string(key)] = legacy_json(*value);
        }
    }
    ojson metadata = ojson::object();
    if (const LegacyValue* meta = record->find("metadata")) {
        const auto* map = std::get_if<LegacyMap>(&meta->value);
        if (!map) format("Invalid legacy metadata");
        for (std::string_view key : LIP_METADATA) {
            if (const LegacyValue* value = map->find(key)) metadata[std::string(key)] = legacy_json(*value);
        }
    }
    const auto anchor = metadata.find("audio_first_frame_time");
    // The companion is read only when the file gives no anchor or a null one, so an anchor in the
    // file takes precedence and a companion that is not needed cannot cause an error.
    if ((anchor == metadata.end() || anchor->is_null()) && companion) {
        const LegacyValue times = read_numeric_pickle(*companion, limits);
        const auto* map = std::get_if<LegacyMap>(&times.value);
        const LegacyValue* start = map ? map->find("start_time") : nullptr;
        // Starting from NaN folds several failures into the one test below: no mapping, no
        // start_time, a value that is not a number, or a number that is not finite. An integer 12
        // passes as 12.0.
        double value = std::numeric_limits<double>::quiet_NaN();
        if (start) {
            if (const std::int64_t* i = std::get_if<std::int64_t>(&start->value)) value = static_cast<double>(*i);
            if (const double* d = std::get_if<double>(&start->value)) value = *d;
        }
        if (!std::isfinite(value)) format("Invalid companion audio start");
        metadata["audio_first_frame_time"] = value;
    }
    selection["metadata"] = std::move(metadata);
    return encode_lip(selection, limits);
}

}  // namespace zav_worker::io
