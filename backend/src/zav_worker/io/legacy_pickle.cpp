#include "zav_worker/io/legacy_pickle.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "zav_contracts/json_text.h"
#include "zav_worker/io/utf8.h"

namespace zav_worker::io {
namespace {

using ojson = nlohmann::ordered_json;

[[noreturn]] void bad() { throw FormatError(std::string(INVALID_LEGACY_PICKLE)); }
[[noreturn]] void refuse(const char* reason) { throw FormatError(reason); }

constexpr char NATIVE_ENDIAN = std::endian::native == std::endian::little ? '<' : '>';

// Opcodes of the pickle protocol, versions 0 to 5.
enum Op : std::uint8_t {
    MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I', BININT = 'J',
    BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P', BINPERSID = 'Q', REDUCE = 'R',
    STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U', UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a',
    BUILD = 'b', GLOBAL = 'c', DICT = 'd', EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h', INST = 'i',
    LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q', LONG_BINPUT = 'r',
    SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G', BINBYTES = 'B',
    SHORT_BINBYTES = 'C', PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85,
    TUPLE2 = 0x86, TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
    SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f, ADDITEMS = 0x90,
    FROZENSET = 0x91, NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95, BYTEARRAY8 = 0x96,
    NEXT_BUFFER = 0x97, READONLY_BUFFER = 0x98,
};

// A value on the reader's stack. Texts, bytes, symbols, containers, element
// types and arrays live in the reader's tables and are referred to by index,
// so that the memo can share them and the result walk can see sharing.
enum class Kind : std::uint8_t { none, boolean, integer, real, text, bytes, list, tuple, dict, symbol, dtype, array };
struct Val {
    Kind kind = Kind::none;
    bool flag = false;
    std::int64_t integer = 0;
    double real = 0.0;
    std::uint32_t ref = 0;
};

struct Container {
    Kind kind;
    std::vector<Val> items;  // a mapping: keys and values alternating
    std::unordered_set<std::string_view> keys;
};

std::size_t code_size(std::string_view code) { return static_cast<std::size_t>(code[1] - '0'); }

std::uint64_t load_unsigned(const std::uint8_t* p, std::size_t n, char endian) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = endian == '<' ? n - 1 - k : k;
        v = (v << 8) | p[at];
    }
    return v;
}

double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    if (exponent == 31) return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
    return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// One element as a value: doubles, integers, truth values. Unsigned 64-bit
// numbers above the signed range come back as `unsigned_value`.
struct Element {
    Kind kind;
    bool flag = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_value = 0;
    bool wide = false;
    double real = 0.0;
};

Element decode_element(const Dtype& dtype, const std::uint8_t* p) {
    const std::size_t n = dtype.item_size();
    const std::uint64_t bits = load_unsigned(p, n, dtype.endian);
    const char kind = dtype.code[0];
    Element e{Kind::integer};
    if (kind == 'f') {
        e.kind = Kind::real;
        if (n == 2) e.real = half_to_double(static_cast<std::uint16_t>(bits));
        else if (n == 4) e.real = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        else e.real = std::bit_cast<double>(bits);
    } else if (kind == 'b') {
        if (bits > 1) bad();
        e.kind = Kind::boolean;
        e.flag = bits == 1;
    } else if (kind == 'i') {
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        e.integer = static_cast<std::int64_t>(bits << shift) >> shift;
    } else if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        e.wide = true;
        e.unsigned_value = bits;
    } else {
        e.integer = static_cast<std::int64_t>(bits);
    }
    return e;
}

bool valid_dtype_code(std::string_view code) {
    if (code.size() != 2) return false;
    const char k = code[0], s = code[1];
    if (k == 'f') return s == '2' || s == '4' || s == '8';
    if (k == 'i' || k == 'u') return s == '1' || s == '2' || s == '4' || s == '8';
    return k == 'b' && s == '1';
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
}

// The Latin-1 bytes of UTF-8 text; nullopt when a character is beyond U+00FF.
std::optional<std::string> utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The body of protocol 0's STRING argument: a quoted Python 2 literal.
std::string unquote_string(std::string_view line) {
    if (line.size() < 2 || line.front() != line.back() || (line.front() != '\'' && line.front() != '"')) bad();
    const std::string_view body = line.substr(1, line.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            out.push_back(body[i]);
            continue;
        }
        if (++i >= body.size()) bad();
        const char c = body[i];
        switch (c) {
            case '\\': out.push_back('\\'); break;
            case '\'': out.push_back('\''); break;
            case '"': out.push_back('"'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'v': out.push_back('\v'); break;
            case 'x': {
                if (i + 2 >= body.size()) bad();
                const int hi = hex_digit(body[i + 1]), lo = hex_digit(body[i + 2]);
                if (hi < 0 || lo < 0) bad();
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    int v = 0, digits = 0;
                    while (digits < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7') {
                        v = v * 8 + (body[i] - '0');
                        ++i;
                        ++digits;
                    }
                    --i;
                    out.push_back(static_cast<char>(v & 0xFF));
                } else {
                    out.push_back('\\');
                    out.push_back(c);
                }
        }
    }
    return out;
}

// Protocol 0's UNICODE argument: raw-unicode-escape (\uXXXX, \UXXXXXXXX,
// every other byte a Latin-1 character).
std::string raw_unicode(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == 'u' || line[i + 1] == 'U')) {
            const std::size_t digits = line[i + 1] == 'u' ? 4 : 8;
            if (i + 2 + digits > line.size()) bad();
            std::uint32_t cp = 0;
            for (std::size_t k = 0; k < digits; ++k) {
                const int d = hex_digit(line[i + 2 + k]);
                if (d < 0) bad();
                cp = cp * 16 + static_cast<std::uint32_t>(d);
            }
            if (cp >= 0x110000 || (cp >= 0xD800 && cp < 0xE000)) bad();
            append_utf8(out, cp);
            i += 1 + digits;
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::int64_t parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) bad();
    return v;
}

class Reader {
public:
    Reader(std::span<const std::uint8_t> in, const Limits& limits)
        : in_(in), items_(static_cast<std::size_t>(limits.text_items())), samples_(limits.samples()) {}

    LegacyValue run();

private:
    // --- the byte stream -------------------------------------------------
    const std::uint8_t* take(std::uint64_t n) {
        if (n > in_.size() - pos_) bad();
        const std::uint8_t* p = in_.data() + pos_;
        pos_ += static_cast<std::size_t>(n);
        return p;
    }
    std::uint64_t u(std::size_t n) { return load_unsigned(take(n), n, '<'); }
    std::string_view line() {
        const std::size_t start = pos_;
        while (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
        if (pos_ >= in_.size()) bad();
        ++pos_;
        return {reinterpret_cast<const char*>(in_.data()) + start, pos_ - 1 - start};
    }
    std::string_view chunk(std::uint64_t n) { return {reinterpret_cast<const char*>(take(n)), static_cast<std::size_t>(n)}; }

    // --- values ----------------------------------------------------------
    Val pop() {
        if (stack_.empty()) bad();
        Val v = stack_.back();
        stack_.pop_back();
        return v;
    }
    Val& top() {
        if (stack_.empty()) bad();
        return stack_.back();
    }
    std::vector<Val> pop_mark() {
        if (marks_.empty()) refuse("Unmatched legacy mark");
        const std::size_t at = marks_.back();
        marks_.pop_back();
        if (at > stack_.size()) bad();
        std::vector<Val> items(stack_.begin() + static_cast<std::ptrdiff_t>(at), stack_.end());
        stack_.resize(at);
        return items;
    }
    Val text(std::string s, Kind kind = Kind::text) {
        texts_.push_back(std::move(s));
        sources_.emplace_back();
        taken_.push_back(false);
        return Val{kind, false, 0, 0.0, static_cast<std::uint32_t>(texts_.size() - 1)};
    }
    // Bytes read straight from the stream, which stays readable: an array
    // may take them over without a copy (take_text), and a later use reads
    // them again from the stream.
    Val stream_bytes(std::string_view chunk) {
        Val v = text(std::string(chunk), Kind::bytes);
        sources_.back() = chunk;
        return v;
    }
    Val utf8_text(std::string_view s) {
        if (!zav_worker::utf8_length(s)) bad();
        return text(std::string(s));
    }
    Val container(Kind kind, std::vector<Val> items = {}) {
        containers_.push_back(Container{kind, std::move(items), {}});
        return Val{kind, false, 0, 0.0, static_cast<std::uint32_t>(containers_.size() - 1)};
    }
    Val integer(std::int64_t v) { return Val{Kind::integer, false, v}; }
    Val boolean(bool v) { return Val{Kind::boolean, v}; }
    const std::string& text_of(const Val& v) const {
        if (taken_[v.ref]) {
            texts_[v.ref] = std::string(sources_[v.ref]);
            taken_[v.ref] = false;
        }
        return texts_[v.ref];
    }
    std::string take_text(const Val& v) {
        const std::string& s = text_of(v);
        if (sources_[v.ref].empty()) return s;
        taken_[v.ref] = true;
        return std::move(texts_[v.ref]);
    }
    bool is_text(const Val& v, std::string_view expected) const {
        return v.kind == Kind::text && text_of(v) == expected;
    }
    // An integer or a truth value equal to `expected`.
    static bool number_is(const Val& v, std::int64_t expected) {
        if (v.kind == Kind::boolean) return static_cast<std::int64_t>(v.flag) == expected;
        return v.kind == Kind::integer && v.integer == expected;
    }
    const std::vector<Val>* tuple_of(const Val& v) const {
        return v.kind == Kind::tuple ? &containers_[v.ref].items : nullptr;
    }

    void add_pairs(Val target, const std::vector<Val>& items) {
        if (target.kind != Kind::dict || items.size() % 2 != 0) refuse("Invalid legacy mapping");
        Container& dict = containers_[target.ref];
        for (std::size_t k = 0; k < items.size(); k += 2) {
            if (items[k].kind != Kind::text || dict.keys.contains(text_of(items[k]))) {
                refuse("Duplicate or non-text legacy key");
            }
            dict.keys.insert(text_of(items[k]));
            dict.items.push_back(items[k]);
            dict.items.push_back(items[k + 1]);
        }
    }
    void append(Val target, const std::vector<Val>& items) {
        if (target.kind != Kind::list) refuse("Invalid legacy list");
        std::vector<Val>& list = containers_[target.ref].items;
        if (items.size() > items_ - std::min(items_, list.size())) throw LimitError("legacy_list_budget");
        list.insert(list.end(), items.begin(), items.end());
    }

    void memo_put(std::uint64_t key) {
        if (key >= items_) throw LimitError("legacy_memo_budget");
        const Val value = top();
        if (!memo_.emplace(key, value).second) refuse("Repeated legacy memo");
    }
    void memo_get(std::uint64_t key) {
        if (key >= items_) throw LimitError("legacy_memo_budget");
        const auto it = memo_.find(key);
        if (it == memo_.end()) bad();
        stack_.push_back(it->second);
    }
    static std::uint64_t line_key(std::string_view line) {
        const std::int64_t key = parse_decimal(line);
        if (key < 0) bad();
        return static_cast<std::uint64_t>(key);
    }

    Val global(const Val& module, const Val& name) {
        if (module.kind != Kind::text || name.kind != Kind::text) refuse("Invalid symbolic global");
        const std::string& m = text_of(module);
        const std::string& n = text_of(name);
        const bool accepted =
            (m == "numpy" && (n == "dtype" || n == "ndarray")) || (m == "_codecs" && n == "encode") ||
            ((m == "numpy.core.multiarray" || m == "numpy._core.multiarray") && (n == "scalar" || n == "_reconstruct")) ||
            ((m == "numpy.core.numeric" || m == "numpy._core.numeric") && n == "_frombuffer");
        if (!accepted) refuse("Unsupported legacy global");
        return text(n, Kind::symbol);
    }

    Val new_array(Array array) {
        arrays_.push_back(std::move(array));
        return Val{Kind::array, false, 0, 0.0, static_cast<std::uint32_t>(arrays_.size() - 1)};
    }
    // Fills `array` from a shape, an element type and the data bytes.
    void build_array(Array& array, const Val& shape, const Val& dtype, const Val& data, char order) {
        const std::vector<Val>* dims = tuple_of(shape);
        if (!dims || dims->empty() || dims->size() > LEGACY_MAX_DIMENSIONS) refuse("Invalid array shape");
        std::vector<std::int64_t> extent;
        std::int64_t count = 1;
        for (const Val& d : *dims) {
            if (d.kind != Kind::integer || d.integer < 0) refuse("Invalid array shape");
            extent.push_back(d.integer);
        }
        bool over = false;
        if (std::find(extent.begin(), extent.end(), 0) != extent.end()) {
            count = 0;
        } else {
            for (std::int64_t d : extent) {
                if (count > samples_ / d) over = true;
                else count *= d;
            }
        }
        if (over || count > samples_ || array_total_ > samples_ - count) throw LimitError("legacy_array_budget");
        if (dtype.kind != Kind::dtype || data.kind != Kind::bytes) refuse("Invalid numeric array");
        Dtype type = dtypes_[dtype.ref];
        const std::string& raw = text_of(data);
        if (static_cast<std::uint64_t>(raw.size()) != static_cast<std::uint64_t>(count) * type.item_size()) {
            refuse("Invalid numeric array");
        }
        array_total_ += count;
        type.built = true;
        array.shape = std::move(extent);
        array.dtype = std::move(type);
        array.raw = take_text(data);
        array.order = order;
    }

    Val reduce(const Val& callable, const Val& args_value) {
        const std::vector<Val>* args = tuple_of(args_value);
        if (callable.kind != Kind::symbol || !args) refuse("Unsupported legacy reduce");
        const std::string& name = text_of(callable);
        const std::vector<Val>& a = *args;
        if (name == "dtype") {
            if (a.size() != 3 || a[0].kind != Kind::text || !number_is(a[1], 0) || !number_is(a[2], 1)) {
                refuse("Unsupported numeric dtype");
            }
            std::string_view code = text_of(a[0]);
            char endian = NATIVE_ENDIAN;
            if (!code.empty() && (code[0] == '<' || code[0] == '>' || code[0] == '=' || code[0] == '|')) {
                if (code[0] == '<' || code[0] == '>') endian = code[0];
                code.remove_prefix(1);
            }
            if (!valid_dtype_code(code)) refuse("Unsupported numeric dtype");
            dtypes_.push_back(Dtype{std::string(code), endian, false});
            return Val{Kind::dtype, false, 0, 0.0, static_cast<std::uint32_t>(dtypes_.size() - 1)};
        }
        if (name == "scalar") {
            if (a.size() != 2 || a[0].kind != Kind::dtype || a[1].kind != Kind::bytes) refuse("Invalid numeric scalar");
            const Dtype& type = dtypes_[a[0].ref];
            const std::string& raw = text_of(a[1]);
            if (raw.size() != type.item_size()) refuse("Invalid numeric scalar");
            const Element e = decode_element(type, reinterpret_cast<const std::uint8_t*>(raw.data()));
            if (e.wide) refuse("Invalid numeric scalar");
            return Val{e.kind, e.flag, e.integer, e.real};
        }
        if (name == "_reconstruct") {
            const std::vector<Val>* zero = a.size() == 3 ? tuple_of(a[1]) : nullptr;
            if (!zero || a[0].kind != Kind::symbol || text_of(a[0]) != "ndarray" || zero->size() != 1 ||
                !number_is((*zero)[0], 0) || a[2].kind != Kind::bytes || text_of(a[2]) != "b") {
                refuse("Unsupported array reconstruction");
            }
            return new_array(Array{});
        }
        if (name == "_frombuffer") {
            if (a.size() != 4 || !(is_text(a[3], "C") || is_text(a[3], "F"))) refuse("Unsupported array layout");
            Array array;
            build_array(array, a[2], a[1], a[0], text_of(a[3])[0]);
            return new_array(std::move(array));
        }
        if (name == "encode") {
            if (a.size() != 2 || a[0].kind != Kind::text || !is_text(a[1], "latin1")) refuse("Unsupported legacy reduce");
            auto bytes = utf8_to_latin1(text_of(a[0]));
            if (!bytes) bad();
            return text(std::move(*bytes), Kind::bytes);
        }
        refuse("Unsupported legacy reduce");
    }

    void build(const Val& target, const Val& state) {
        const std::vector<Val>* s = tuple_of(state);
        if (target.kind == Kind::dtype) {
            Dtype& type = dtypes_[target.ref];
            const bool order_ok = s && s->size() == 8 && (*s)[1].kind == Kind::text &&
                                  (text_of((*s)[1]) == "<" || text_of((*s)[1]) == ">" || text_of((*s)[1]) == "=" ||
                                   text_of((*s)[1]) == "|");
            if (!order_ok || type.built || !number_is((*s)[0], 3) || (*s)[2].kind != Kind::none ||
                (*s)[3].kind != Kind::none || (*s)[4].kind != Kind::none || !number_is((*s)[5], -1) ||
                !number_is((*s)[6], -1) || !number_is((*s)[7], 0)) {
                refuse("Unsupported dtype state");
            }
            const char order = text_of((*s)[1])[0];
            if (order == '<' || order == '>') type.endian = order;
            type.built = true;
            return;
        }
        if (target.kind == Kind::array) {
            Array& array = arrays_[target.ref];
            if (array.shape || !s || s->size() != 5 || !number_is((*s)[0], 1) || (*s)[3].kind != Kind::boolean) {
                refuse("Unsupported array state");
            }
            build_array(array, (*s)[1], (*s)[2], (*s)[4], (*s)[3].flag ? 'F' : 'C');
            return;
        }
        refuse("Unsupported legacy state");
    }

    void step(std::uint8_t op);
    LegacyValue result(const Val& v, std::size_t depth);

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::size_t items_;
    std::int64_t samples_;
    std::int64_t array_total_ = 0;
    bool stopped_ = false;
    std::vector<Val> stack_;
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint64_t, Val> memo_;
    mutable std::deque<std::string> texts_;
    std::deque<std::string_view> sources_;  // where in the stream a text was read, if read whole
    mutable std::vector<bool> taken_;       // handed to an array; sources_ has it again
    std::deque<Container> containers_;
    std::deque<Dtype> dtypes_;
    std::deque<Array> arrays_;
    std::vector<bool> seen_containers_;
    std::vector<bool> seen_arrays_;
    std::size_t nodes_ = 0;
};

void Reader::step(std::uint8_t op) {
    switch (op) {
        case PROTO:
            if (u(1) > 5) refuse("Unsupported pickle protocol");
            return;
        case FRAME:
            if (u(8) > in_.size() - pos_) refuse("Invalid pickle frame");
            return;
        case MARK: marks_.push_back(stack_.size()); return;
        case NONE: stack_.push_back(Val{}); return;
        case NEWTRUE: stack_.push_back(boolean(true)); return;
        case NEWFALSE: stack_.push_back(boolean(false)); return;
        case INT: {
            const std::string_view l = line();
            if (l == "00" || l == "01") stack_.push_back(boolean(l == "01"));
            else stack_.push_back(integer(parse_decimal(l)));
            return;
        }
        case LONG: {
            std::string_view l = line();
            if (!l.empty() && l.back() == 'L') l.remove_suffix(1);
            stack_.push_back(integer(parse_decimal(l)));
            return;
        }
        case BININT: stack_.push_back(integer(static_cast<std::int32_t>(static_cast<std::uint32_t>(u(4))))); return;
        case BININT1: stack_.push_back(integer(static_cast<std::int64_t>(u(1)))); return;
        case BININT2: stack_.push_back(integer(static_cast<std::int64_t>(u(2)))); return;
        case LONG1:
        case LONG4: {
            std::uint64_t n = op == LONG1 ? u(1) : u(4);
            if (op == LONG4 && n > 0x7FFFFFFFu) bad();
            const std::uint8_t* p = take(n);
            if (n == 0) {
                stack_.push_back(integer(0));
                return;
            }
            // Two's complement, little-endian; anything beyond 64 bits must
            // be the sign's extension.
            const bool negative = (p[n - 1] & 0x80) != 0;
            for (std::uint64_t k = 8; k < n; ++k) {
                if (p[k] != (negative ? 0xFF : 0x00)) bad();
            }
            const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(n, 8));
            std::uint64_t bits = load_unsigned(p, used, '<');
            if (used < 8 && negative) bits |= ~std::uint64_t{0} << (8 * used);
            const auto value = static_cast<std::int64_t>(bits);
            if (n > 8 && (value < 0) != negative) bad();
            stack_.push_back(integer(value));
            return;
        }
        case FLOAT: {
            const std::string_view l = line();
            double v = 0.0;
            const auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), v);
            if (ec != std::errc() || end != l.data() + l.size()) bad();
            stack_.push_back(Val{Kind::real, false, 0, v});
            return;
        }
        case BINFLOAT: stack_.push_back(Val{Kind::real, false, 0, std::bit_cast<double>(load_unsigned(take(8), 8, '>'))}); return;
        case STRING: stack_.push_back(text(latin1_to_utf8(unquote_string(line())))); return;
        case BINSTRING: {
            const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(u(4)));
            if (n < 0) bad();
            stack_.push_back(text(latin1_to_utf8(chunk(static_cast<std::uint64_t>(n)))));
            return;
        }
        case SHORT_BINSTRING: stack_.push_back(text(latin1_to_utf8(chunk(u(1))))); return;
        case UNICODE: stack_.push_back(text(raw_unicode(line()))); return;
        case BINUNICODE: stack_.push_back(utf8_text(chunk(u(4)))); return;
        case SHORT_BINUNICODE: stack_.push_back(utf8_text(chunk(u(1)))); return;
        case BINUNICODE8: stack_.push_back(utf8_text(chunk(u(8)))); return;
        case BINBYTES: stack_.push_back(stream_bytes(chunk(u(4)))); return;
        case SHORT_BINBYTES: stack_.push_back(stream_bytes(chunk(u(1)))); return;
        case BINBYTES8:
        case BYTEARRAY8: stack_.push_back(stream_bytes(chunk(u(8)))); return;
        case EMPTY_LIST: stack_.push_back(container(Kind::list)); return;
        case EMPTY_TUPLE: stack_.push_back(container(Kind::tuple)); return;
        case EMPTY_DICT: stack_.push_back(container(Kind::dict)); return;
        case LIST: {
            std::vector<Val> items = pop_mark();
            if (items.size() > items_) throw LimitError("legacy_list_budget");
            stack_.push_back(container(Kind::list, std::move(items)));
            return;
        }
        case TUPLE: stack_.push_back(container(Kind::tuple, pop_mark())); return;
        case TUPLE1:
        case TUPLE2:
        case TUPLE3: {
            const std::size_t n = op - TUPLE1 + 1;
            if (stack_.size() < n) bad();
            std::vector<Val> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
            stack_.resize(stack_.size() - n);
            stack_.push_back(container(Kind::tuple, std::move(items)));
            return;
        }
        case DICT: {
            const std::vector<Val> items = pop_mark();
            const Val dict = container(Kind::dict);
            add_pairs(dict, items);
            stack_.push_back(dict);
            return;
        }
        case APPEND: {
            const Val v = pop();
            append(top(), {v});
            return;
        }
        case APPENDS: {
            const std::vector<Val> items = pop_mark();
            append(top(), items);
            return;
        }
        case SETITEM: {
            const Val value = pop();
            const Val key = pop();
            add_pairs(top(), {key, value});
            return;
        }
        case SETITEMS: {
            const std::vector<Val> items = pop_mark();
            add_pairs(top(), items);
            return;
        }
        case PUT: memo_put(line_key(line())); return;
        case BINPUT: memo_put(u(1)); return;
        case LONG_BINPUT: memo_put(u(4)); return;
        case MEMOIZE: memo_put(memo_.size()); return;
        case GET: memo_get(line_key(line())); return;
        case BINGET: memo_get(u(1)); return;
        case LONG_BINGET: memo_get(u(4)); return;
        case GLOBAL: {
            const Val module = text(latin1_to_utf8(line()));
            const Val name = text(latin1_to_utf8(line()));
            stack_.push_back(global(module, name));
            return;
        }
        case STACK_GLOBAL: {
            const Val name = pop();
            const Val module = pop();
            stack_.push_back(global(module, name));
            return;
        }
        case REDUCE: {
            const Val args = pop();
            const Val callable = pop();
            stack_.push_back(reduce(callable, args));
            return;
        }
        case BUILD: {
            const Val state = pop();
            build(top(), state);
            return;
        }
        case STOP:
            if (!marks_.empty() || stack_.size() != 1 || pos_ != in_.size()) refuse("Incomplete or trailing pickle");
            stopped_ = true;
            return;
        case INST: case OBJ: case NEWOBJ: case NEWOBJ_EX: case EXT1: case EXT2: case EXT4: case PERSID:
        case BINPERSID: case POP: case POP_MARK: case DUP: case EMPTY_SET: case ADDITEMS: case FROZENSET:
        case NEXT_BUFFER: case READONLY_BUFFER:
            refuse("Unsupported legacy opcode");
        default: bad();
    }
}

LegacyValue Reader::result(const Val& v, std::size_t depth) {
    if (depth > LEGACY_MAX_DEPTH || ++nodes_ > items_) throw LimitError("legacy_tree_budget");
    switch (v.kind) {
        case Kind::none: return {nullptr};
        case Kind::boolean: return {v.flag};
        case Kind::integer: return {v.integer};
        case Kind::real: return {v.real};
        case Kind::text: return {text_of(v)};
        case Kind::list:
        case Kind::tuple:
        case Kind::dict: {
            if (seen_containers_[v.ref]) refuse("Shared or cyclic legacy containers");
            seen_containers_[v.ref] = true;
            const std::vector<Val>& items = containers_[v.ref].items;
            if (v.kind == Kind::dict) {
                LegacyMap map;
                for (std::size_t k = 0; k < items.size(); k += 2) {
                    ++nodes_;  // the key
                    map.keys.push_back(text_of(items[k]));
                    map.values.push_back(result(items[k + 1], depth + 1));
                }
                return {std::move(map)};
            }
            std::vector<LegacyValue> out;
            out.reserve(items.size());
            for (const Val& item : items) out.push_back(result(item, depth + 1));
            if (v.kind == Kind::list) return {std::move(out)};
            return {LegacyTuple{std::move(out)}};
        }
        case Kind::array: {
            if (seen_arrays_[v.ref]) refuse("Shared or cyclic legacy containers");
            seen_arrays_[v.ref] = true;
            if (!arrays_[v.ref].shape) refuse("Incomplete array");
            // Each array is reached once (checked above): its bytes move out.
            return {std::move(arrays_[v.ref])};
        }
        default: refuse("Unsupported legacy value");
    }
}

LegacyValue Reader::run() {
    std::uint64_t opcodes = 0;
    while (!stopped_) {
        if (pos_ >= in_.size()) refuse("Incomplete pickle");
        if (++opcodes > 8 * static_cast<std::uint64_t>(items_) || stack_.size() > items_ || memo_.size() > items_ ||
            marks_.size() > LEGACY_MAX_MARKS) {
            throw LimitError("legacy_pickle_structure_budget");
        }
        step(in_[pos_++]);
    }
    seen_containers_.assign(containers_.size(), false);
    seen_arrays_.assign(arrays_.size(), false);
    return result(stack_.back(), 0);
}

// --- writer -------------------------------------------------------------

class Writer {
public:
    std::string out;

    void value(const LegacyValue& v) {
        std::visit([this](const auto& x) { write(x); }, v.value);
    }

private:
    void byte(std::uint8_t b) { out.push_back(static_cast<char>(b)); }
    void little(std::uint64_t v, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) byte(static_cast<std::uint8_t>(v >> (8 * k)));
    }
    void write(std::nullptr_t) { byte(NONE); }
    void write(bool b) { byte(b ? NEWTRUE : NEWFALSE); }
    void write(std::int64_t v) {
        if (v >= 0 && v < 256) {
            byte(BININT1);
            byte(static_cast<std::uint8_t>(v));
        } else if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
            byte(BININT);
            little(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
        } else {
            byte(LONG1);
            byte(8);
            little(static_cast<std::uint64_t>(v), 8);
        }
    }
    void write(double v) {
        byte(BINFLOAT);
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int k = 7; k >= 0; --k) byte(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    void write(const std::string& s) {
        if (s.size() < 256) {
            byte(SHORT_BINUNICODE);
            byte(static_cast<std::uint8_t>(s.size()));
        } else {
            byte(BINUNICODE8);
            little(s.size(), 8);
        }
        out += s;
    }
    void bytes(std::string_view s) {
        if (s.size() < 256) {
            byte(SHORT_BINBYTES);
            byte(static_cast<std::uint8_t>(s.size()));
        } else {
            byte(BINBYTES8);
            little(s.size(), 8);
        }
        out += s;
    }
    void global(const std::string& module, const std::string& name) {
        write(module);
        write(name);
        byte(STACK_GLOBAL);
    }
    void write(const LegacyList& list) {
        byte(EMPTY_LIST);
        for (std::size_t at = 0; at < list.size(); at += 1000) {
            byte(MARK);
            for (std::size_t k = at; k < std::min(list.size(), at + 1000); ++k) value(list[k]);
            byte(APPENDS);
        }
    }
    void write(const LegacyTuple& tuple) {
        if (tuple.items.empty()) {
            byte(EMPTY_TUPLE);
            return;
        }
        if (tuple.items.size() > 3) byte(MARK);
        for (const LegacyValue& item : tuple.items) value(item);
        byte(tuple.items.size() > 3 ? TUPLE : static_cast<std::uint8_t>(TUPLE1 + tuple.items.size() - 1));
    }
    void write(const LegacyMap& map) {
        byte(EMPTY_DICT);
        for (std::size_t at = 0; at < map.keys.size(); at += 1000) {
            byte(MARK);
            for (std::size_t k = at; k < std::min(map.keys.size(), at + 1000); ++k) {
                write(map.keys[k]);
                value(map.values[k]);
            }
            byte(SETITEMS);
        }
    }
    void write(const Array& array) {
        global("numpy.core.multiarray", "_reconstruct");
        global("numpy", "ndarray");
        write(std::int64_t{0});
        byte(TUPLE1);
        bytes("b");
        byte(TUPLE3);
        byte(REDUCE);
        byte(MARK);
        write(std::int64_t{1});
        byte(MARK);
        for (std::int64_t d : array.shape.value()) write(d);
        byte(TUPLE);
        global("numpy", "dtype");
        write(array.dtype.code);
        write(false);
        write(true);
        byte(TUPLE3);
        byte(REDUCE);
        byte(MARK);
        write(std::int64_t{3});
        write(std::string(1, array.dtype.item_size() == 1 ? '|' : array.dtype.endian));
        write(nullptr);
        write(nullptr);
        write(nullptr);
        write(std::int64_t{-1});
        write(std::int64_t{-1});
        write(std::int64_t{0});
        byte(TUPLE);
        byte(BUILD);
        write(array.order == 'F');
        bytes(array.raw);
        byte(TUPLE);
        byte(BUILD);
    }
};

}  // namespace

std::size_t Dtype::item_size() const { return valid_dtype_code(code) ? code_size(code) : 0; }

std::int64_t Array::count() const {
    if (!shape) return 0;
    std::int64_t n = 1;
    for (std::int64_t d : *shape) n *= d;
    return n;
}

ojson Array::vector() const {
    if (!shape || shape->size() != 1) throw FormatError("Legacy vector must be one dimensional");
    const std::size_t size = dtype.item_size();
    const auto n = static_cast<std::size_t>((*shape)[0]);
    if (size == 0 || raw.size() != n * size) bad();
    ojson out = ojson::array();
    out.get_ref<ojson::array_t&>().reserve(n);
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
    for (std::size_t k = 0; k < n; ++k) {
        const Element e = decode_element(dtype, p + k * size);
        if (e.kind == Kind::real) out.push_back(e.real);
        else if (e.kind == Kind::boolean) out.push_back(e.flag);
        else if (e.wide) out.push_back(e.unsigned_value);
        else out.push_back(e.integer);
    }
    return out;
}

const LegacyValue* LegacyMap::find(std::string_view key) const {
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k] == key) return &values[k];
    }
    return nullptr;
}

LegacyValue* LegacyMap::find(std::string_view key) {
    return const_cast<LegacyValue*>(static_cast<const LegacyMap&>(*this).find(key));
}

LegacyValue read_numeric_pickle(std::span<const std::uint8_t> payload, const Limits& limits) {
    if (payload.empty() || static_cast<std::int64_t>(payload.size()) > limits.input_bytes()) {
        throw LimitError("legacy_pickle_input_budget");
    }
    try {
        Reader reader(payload, limits);
        return reader.run();
    } catch (const FormatError&) {
        throw;
    } catch (const LimitError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        bad();
    }
}

std::string write_numeric_pickle(const LegacyValue& tree) {
    Writer writer;
    writer.out.push_back(static_cast<char>(PROTO));
    writer.out.push_back(4);
    writer.value(tree);
    writer.out.push_back(static_cast<char>(STOP));
    return std::move(writer.out);
}

}  // namespace zav_worker::io
