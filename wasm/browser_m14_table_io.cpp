// The phonology table reader's outside formats in the browser, where there
// is no libzip, expat, FreeXL or ICU: a ZIP reader over our own inflate
// (RFC 1951) with the CRC-32 check, ZIP64 included, a small XML reader (elements,
// attributes, character data and references; no document type), a BIFF8
// reader (the compound file's sectors, the shared strings across CONTINUE
// records, labels, numbers, RK values and booleans; formulas and blank cells
// read as empty, as the service's reader leaves them) and strict UTF-8, UTF-16 and
// GB18030 decoders (GB18030 through the table tools/gb18030_table writes
// from ICU, so both builds decode alike).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "phonetic_core/crc32.h"
#include "phonetic_core/transcription/phonology/errors.h"
#include "phonetic_core/transcription/phonology/text.h"
#include "zav_worker/m14_table.h"
#include "zav_worker/m14_table_io.h"

namespace zav_worker::m14_table_io {
namespace {

#include "gb18030_table.inc"

using phonetic_core::transcription::phonology::PhonologyError;
using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void decode_failed() { throw PhonologyError("m14_decode_failed"); }

std::uint16_t u16(Bytes b, std::size_t at) {
    if (at + 2 > b.size()) decode_failed();
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32(Bytes b, std::size_t at) {
    if (at + 4 > b.size()) decode_failed();
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

Bytes slice(Bytes b, std::size_t at, std::size_t n) {
    if (at > b.size() || n > b.size() - at) decode_failed();
    return b.subspan(at, n);
}

void append_utf8(std::string& out, char32_t c) {
    out += phonetic_core::transcription::phonology::to_utf8(std::u32string(1, c));
}

// ---- inflate -------------------------------------------------------------------

using phonetic_core::crc32;

class BitReader {
public:
    explicit BitReader(Bytes in) : in_(in) {}
    std::uint32_t bits(int n) {
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i) value |= static_cast<std::uint32_t>(bit()) << i;
        return value;
    }
    int bit() {
        if (count_ == 0) {
            if (at_ >= in_.size()) decode_failed();
            buffer_ = in_[at_++];
            count_ = 8;
        }
        const int b = buffer_ & 1;
        buffer_ >>= 1;
        --count_;
        return b;
    }
    void align() { count_ = 0; }
    std::uint8_t byte() {
        if (at_ >= in_.size()) decode_failed();
        return in_[at_++];
    }

private:
    Bytes in_;
    std::size_t at_ = 0;
    unsigned buffer_ = 0;
    int count_ = 0;
};

// A canonical Huffman code: how many codes of each length, and the symbols
// in code order.
struct Huffman {
    std::array<std::uint16_t, 16> count{};
    std::vector<std::uint16_t> symbols;

    Huffman(const std::uint8_t* lengths, int n) {
        for (int s = 0; s < n; ++s) ++count[lengths[s]];
        count[0] = 0;
        int left = 1;
        for (int len = 1; len < 16; ++len) {
            left = left * 2 - count[len];
            if (left < 0) decode_failed();  // more codes than the lengths allow
        }
        std::array<std::uint16_t, 16> offset{};
        for (int len = 1; len < 15; ++len) offset[len + 1] = offset[len] + count[len];
        symbols.assign(static_cast<std::size_t>(n), 0);
        for (int s = 0; s < n; ++s)
            if (lengths[s] != 0) symbols[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }

    int decode(BitReader& in) const {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            code |= in.bit();
            const int n = count[len];
            if (code - first < n) return symbols[static_cast<std::size_t>(index + code - first)];
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        decode_failed();  // a code the table does not hold
    }
};

constexpr std::uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t DISTANCE_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                             33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A raw deflate stream expanded, stopping once `limit` bytes are out.
std::string inflate(Bytes in, std::uint64_t limit) {
    BitReader bits(in);
    std::string out;
    const auto full = [&] { return out.size() >= limit; };
    bool last = false;
    while (!last && !full()) {
        last = bits.bit() == 1;
        const std::uint32_t type = bits.bits(2);
        if (type == 0) {
            bits.align();
            const std::uint16_t len = static_cast<std::uint16_t>(bits.byte() | (bits.byte() << 8));
            const std::uint16_t nlen = static_cast<std::uint16_t>(bits.byte() | (bits.byte() << 8));
            if (len != static_cast<std::uint16_t>(~nlen)) decode_failed();
            for (std::uint16_t i = 0; i < len && !full(); ++i) out.push_back(static_cast<char>(bits.byte()));
            continue;
        }
        if (type == 3) decode_failed();
        std::uint8_t lengths[320];
        int literal_count = 288, distance_count = 30;
        if (type == 1) {
            for (int s = 0; s < 144; ++s) lengths[s] = 8;
            for (int s = 144; s < 256; ++s) lengths[s] = 9;
            for (int s = 256; s < 280; ++s) lengths[s] = 7;
            for (int s = 280; s < 288; ++s) lengths[s] = 8;
            for (int s = 0; s < 30; ++s) lengths[288 + s] = 5;
        } else {
            literal_count = static_cast<int>(bits.bits(5)) + 257;
            distance_count = static_cast<int>(bits.bits(5)) + 1;
            const int code_count = static_cast<int>(bits.bits(4)) + 4;
            if (literal_count > 286 || distance_count > 30) decode_failed();
            std::uint8_t code_lengths[19] = {};
            for (int i = 0; i < code_count; ++i) code_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(bits.bits(3));
            const Huffman code_code(code_lengths, 19);
            int at = 0;
            const int total = literal_count + distance_count;
            while (at < total) {
                const int symbol = code_code.decode(bits);
                if (symbol < 16) {
                    lengths[at++] = static_cast<std::uint8_t>(symbol);
                    continue;
                }
                std::uint8_t repeated = 0;
                int times = 0;
                if (symbol == 16) {
                    if (at == 0) decode_failed();
                    repeated = lengths[at - 1];
                    times = 3 + static_cast<int>(bits.bits(2));
                } else if (symbol == 17) {
                    times = 3 + static_cast<int>(bits.bits(3));
                } else {
                    times = 11 + static_cast<int>(bits.bits(7));
                }
                if (at + times > total) decode_failed();
                while (times-- > 0) lengths[at++] = repeated;
            }
            if (lengths[256] == 0) decode_failed();  // no end-of-block code
            // The distances follow the literals in `lengths`; move them to 288.
            std::memmove(lengths + 288, lengths + literal_count, static_cast<std::size_t>(distance_count));
        }
        const Huffman literals(lengths, literal_count);
        const Huffman distances(lengths + 288, distance_count);
        while (!full()) {
            const int symbol = literals.decode(bits);
            if (symbol < 256) {
                out.push_back(static_cast<char>(symbol));
                continue;
            }
            if (symbol == 256) break;
            const int l = symbol - 257;
            if (l >= 29) decode_failed();
            std::size_t length = LENGTH_BASE[l] + bits.bits(LENGTH_EXTRA[l]);
            const int d = distances.decode(bits);
            if (d >= 30) decode_failed();
            const std::size_t distance = DISTANCE_BASE[d] + bits.bits(DISTANCE_EXTRA[d]);
            if (distance > out.size()) decode_failed();
            while (length-- > 0 && !full()) out.push_back(out[out.size() - distance]);
        }
    }
    if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
    return out;
}

// ---- XML -----------------------------------------------------------------------

// Whether `text` is UTF-8 holding only characters XML allows.
bool xml_text_ok(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            ++i;
            continue;
        }
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
        if (extra < 0 || c > 0xF4) return false;
        if (i + static_cast<std::size_t>(extra) >= text.size()) return false;
        char32_t cp = c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto t = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        static constexpr char32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

class XmlReader {
public:
    XmlReader(const std::string& xml, XmlHandler& handler) : xml_(xml), handler_(handler) {}

    void run() {
        if (!xml_text_ok(xml_)) decode_failed();
        if (xml_.starts_with("\xEF\xBB\xBF")) at_ = 3;
        bool rooted = false;
        while (at_ < xml_.size()) {
            if (xml_[at_] != '<') {
                const std::size_t next = std::min(xml_.find('<', at_), xml_.size());
                const std::string_view raw(xml_.data() + at_, next - at_);
                at_ = next;
                if (open_.empty()) {
                    if (raw.find_first_not_of(" \t\r\n") != std::string_view::npos) decode_failed();
                    continue;
                }
                const std::string text = resolve(raw, false);
                if (!text.empty()) handler_.text(text);
                continue;
            }
            if (starts("<?")) {
                skip_past("?>");
            } else if (starts("<!--")) {
                skip_past("-->");
            } else if (starts("<![CDATA[")) {
                if (open_.empty()) decode_failed();
                const std::size_t begin = at_ + 9;
                skip_past("]]>");
                handler_.text(newlines(std::string_view(xml_.data() + begin, at_ - 3 - begin)));
            } else if (starts("<!")) {
                decode_failed();  // a document type or a declaration
            } else if (starts("</")) {
                at_ += 2;
                const std::string name = read_name();
                skip_space();
                expect('>');
                if (open_.empty() || open_.back() != name) decode_failed();
                open_.pop_back();
                handler_.end(name);
            } else {
                if (rooted && open_.empty()) decode_failed();  // a second root
                rooted = true;
                start_tag();
            }
        }
        if (!rooted || !open_.empty()) decode_failed();
    }

private:
    bool starts(std::string_view s) const { return std::string_view(xml_).substr(at_).starts_with(s); }
    void skip_past(std::string_view end) {
        const std::size_t found = xml_.find(end, at_);
        if (found == std::string::npos) decode_failed();
        at_ = found + end.size();
    }
    void skip_space() {
        while (at_ < xml_.size() && (xml_[at_] == ' ' || xml_[at_] == '\t' || xml_[at_] == '\r' || xml_[at_] == '\n'))
            ++at_;
    }
    void expect(char c) {
        if (at_ >= xml_.size() || xml_[at_] != c) decode_failed();
        ++at_;
    }
    std::string read_name() {
        const std::size_t begin = at_;
        while (at_ < xml_.size() && std::string_view(" \t\r\n/>=<\"'&").find(xml_[at_]) == std::string_view::npos) ++at_;
        if (at_ == begin) decode_failed();
        const auto first = static_cast<unsigned char>(xml_[begin]);
        if (std::isdigit(first) || first == '-' || first == '.') decode_failed();
        return xml_.substr(begin, at_ - begin);
    }

    void start_tag() {
        ++at_;
        const std::string name = read_name();
        std::vector<std::string> pairs;
        bool empty = false;
        while (true) {
            const std::size_t before = at_;
            skip_space();
            if (at_ >= xml_.size()) decode_failed();
            if (xml_[at_] == '>') {
                ++at_;
                break;
            }
            if (starts("/>")) {
                at_ += 2;
                empty = true;
                break;
            }
            if (at_ == before) decode_failed();  // attributes apart by white space
            std::string key = read_name();
            skip_space();
            expect('=');
            skip_space();
            if (at_ >= xml_.size() || (xml_[at_] != '"' && xml_[at_] != '\'')) decode_failed();
            const char quote = xml_[at_++];
            const std::size_t end = xml_.find(quote, at_);
            if (end == std::string::npos) decode_failed();
            const std::string_view raw(xml_.data() + at_, end - at_);
            if (raw.find('<') != std::string_view::npos) decode_failed();
            at_ = end + 1;
            for (std::size_t i = 0; i < pairs.size(); i += 2)
                if (pairs[i] == key) decode_failed();
            pairs.push_back(std::move(key));
            pairs.push_back(resolve(raw, true));
        }
        std::vector<const char*> attributes;
        for (const std::string& s : pairs) attributes.push_back(s.c_str());
        attributes.push_back(nullptr);
        open_.push_back(name);
        handler_.start(name, attributes.data());
        if (empty) {
            open_.pop_back();
            handler_.end(name);
        }
    }

    // Line ends as LF.
    static std::string newlines(std::string_view raw) {
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r') {
                out.push_back('\n');
                if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            } else {
                out.push_back(raw[i]);
            }
        }
        return out;
    }

    // References resolved; in an attribute value, white space as spaces.
    static std::string resolve(std::string_view raw, bool attribute) {
        const std::string text = newlines(raw);
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c != '&') {
                out.push_back(attribute && (c == '\t' || c == '\n') ? ' ' : c);
                continue;
            }
            const std::size_t semi = text.find(';', i);
            if (semi == std::string::npos) decode_failed();
            const std::string_view ref(text.data() + i + 1, semi - i - 1);
            i = semi;
            if (ref == "lt") out.push_back('<');
            else if (ref == "gt") out.push_back('>');
            else if (ref == "amp") out.push_back('&');
            else if (ref == "quot") out.push_back('"');
            else if (ref == "apos") out.push_back('\'');
            else if (ref.starts_with('#')) out += character(ref.substr(1));
            else decode_failed();  // no entity is declared
        }
        return out;
    }

    static std::string character(std::string_view digits) {
        int base = 10;
        if (!digits.empty() && digits[0] == 'x') {
            base = 16;
            digits.remove_prefix(1);
        }
        if (digits.empty() || digits.size() > 8) decode_failed();
        char32_t cp = 0;
        for (char d : digits) {
            int v = -1;
            if (d >= '0' && d <= '9') v = d - '0';
            else if (base == 16 && d >= 'a' && d <= 'f') v = d - 'a' + 10;
            else if (base == 16 && d >= 'A' && d <= 'F') v = d - 'A' + 10;
            if (v < 0) decode_failed();
            cp = cp * static_cast<char32_t>(base) + static_cast<char32_t>(v);
        }
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) decode_failed();
        std::string out;
        append_utf8(out, cp);
        return out;
    }

    const std::string& xml_;
    XmlHandler& handler_;
    std::size_t at_ = 0;
    std::vector<std::string> open_;
};

// ---- the compound file of a workbook -------------------------------------------

constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFE;

class CompoundFile {
public:
    explicit CompoundFile(Bytes bytes) : bytes_(bytes) {
        static constexpr std::uint8_t SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        if (bytes.size() < 512 || std::memcmp(bytes.data(), SIGNATURE, 8) != 0) decode_failed();
        const std::uint16_t shift = u16(bytes, 30);
        if (shift != 9 && shift != 12) decode_failed();
        sector_ = std::size_t{1} << shift;
        if (u16(bytes, 32) != 6) decode_failed();
        const std::uint32_t fat_sectors = u32(bytes, 44);
        directory_start_ = u32(bytes, 48);
        mini_cutoff_ = u32(bytes, 56);
        mini_fat_start_ = u32(bytes, 60);
        std::uint32_t difat = u32(bytes, 68);
        std::vector<std::uint32_t> fat_at;
        for (std::size_t i = 0; i < 109 && fat_at.size() < fat_sectors; ++i) fat_at.push_back(u32(bytes, 76 + 4 * i));
        std::size_t guard = 0;
        while (fat_at.size() < fat_sectors) {
            if (difat >= END_OF_CHAIN || ++guard > sectors()) decode_failed();
            const Bytes s = sector(difat);
            for (std::size_t i = 0; i + 1 < sector_ / 4 && fat_at.size() < fat_sectors; ++i) fat_at.push_back(u32(s, 4 * i));
            difat = u32(s, sector_ - 4);
        }
        for (std::uint32_t at : fat_at) {
            const Bytes s = sector(at);
            for (std::size_t i = 0; i < sector_ / 4; ++i) fat_.push_back(u32(s, 4 * i));
        }
    }

    // The stream of that name (ASCII, any case) in the root storage.
    std::string stream(std::string_view wanted) {
        const std::string directory = chain(fat_, directory_start_, [&](std::uint32_t s) { return sector(s); });
        const Bytes entries(reinterpret_cast<const std::uint8_t*>(directory.data()), directory.size());
        if (entries.size() < 128 || entries[66] != 5) decode_failed();  // the root entry first
        const std::uint32_t mini_start = u32(entries, 116);
        for (std::size_t at = 0; at + 128 <= entries.size(); at += 128) {
            if (entries[at + 66] != 2) continue;
            const std::uint16_t name_bytes = u16(entries, at + 64);
            if (name_bytes < 2 || name_bytes > 64 || std::size_t{name_bytes - 2u} / 2 != wanted.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < wanted.size() && same; ++i) {
                const std::uint16_t c = u16(entries, at + 2 * i);
                same = c < 0x80 && std::tolower(c) == std::tolower(static_cast<unsigned char>(wanted[i]));
            }
            if (!same) continue;
            const std::uint32_t start = u32(entries, at + 116);
            const std::size_t size = u32(entries, at + 120);
            std::string data;
            if (size < mini_cutoff_) {
                const std::string mini_stream = chain(fat_, mini_start, [&](std::uint32_t s) { return sector(s); });
                const std::string mini_fat_bytes = chain(fat_, mini_fat_start_, [&](std::uint32_t s) { return sector(s); });
                std::vector<std::uint32_t> mini_fat;
                const Bytes mf(reinterpret_cast<const std::uint8_t*>(mini_fat_bytes.data()), mini_fat_bytes.size());
                for (std::size_t i = 0; i + 4 <= mf.size(); i += 4) mini_fat.push_back(u32(mf, i));
                const Bytes ms(reinterpret_cast<const std::uint8_t*>(mini_stream.data()), mini_stream.size());
                data = chain(mini_fat, start, [&](std::uint32_t s) { return slice(ms, std::size_t{s} * 64, 64); });
            } else {
                data = chain(fat_, start, [&](std::uint32_t s) { return sector(s); });
            }
            if (data.size() < size) decode_failed();
            data.resize(size);
            return data;
        }
        decode_failed();
    }

private:
    std::size_t sectors() const { return bytes_.size() / sector_; }
    Bytes sector(std::uint32_t index) const { return slice(bytes_, (std::size_t{index} + 1) * sector_, sector_); }

    template <class Read>
    std::string chain(const std::vector<std::uint32_t>& table, std::uint32_t start, Read read) const {
        std::string out;
        std::size_t steps = 0;
        for (std::uint32_t s = start; s != END_OF_CHAIN; s = table[s]) {
            if (s >= table.size() || ++steps > table.size()) decode_failed();  // outside, or a loop
            const Bytes b = read(s);
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
        return out;
    }

    Bytes bytes_;
    std::size_t sector_ = 512;
    std::uint32_t directory_start_ = 0;
    std::uint32_t mini_cutoff_ = 4096;
    std::uint32_t mini_fat_start_ = END_OF_CHAIN;
    std::vector<std::uint32_t> fat_;
};

// ---- BIFF8 records -------------------------------------------------------------

struct Record {
    std::uint16_t type = 0;
    Bytes data;
};

class Records {
public:
    explicit Records(Bytes stream) : stream_(stream) {}
    void seek(std::size_t at) {
        if (at > stream_.size()) decode_failed();
        at_ = at;
    }
    bool next(Record& r) {
        if (at_ + 4 > stream_.size()) return false;
        r.type = u16(stream_, at_);
        const std::uint16_t length = u16(stream_, at_ + 2);
        r.data = slice(stream_, at_ + 4, length);
        at_ += 4 + std::size_t{length};
        return true;
    }
    // The type of the record after the current one, without moving.
    std::uint16_t peek() const { return at_ + 2 <= stream_.size() ? u16(stream_, at_) : 0; }

private:
    Bytes stream_;
    std::size_t at_ = 0;
};

constexpr std::uint16_t BOF = 0x0809, END = 0x000A, BOUNDSHEET = 0x0085, SST = 0x00FC, CONTINUE = 0x003C,
                        DIMENSIONS = 0x0200, LABELSST = 0x00FD, LABEL = 0x0204, NUMBER = 0x0203, RK = 0x027E,
                        MULRK = 0x00BD, BOOLERR = 0x0205, XF = 0x00E0, FORMAT = 0x041E, DATEMODE = 0x0022;

// Characters of a BIFF8 string: one byte each (code points up to U+00FF)
// or UTF-16LE, as UTF-8.
class CharSink {
public:
    void add(std::uint16_t unit) {
        if (high_ != 0) {
            if (unit < 0xDC00 || unit > 0xDFFF) decode_failed();
            append_utf8(out_, 0x10000 + ((char32_t{high_} - 0xD800) << 10) + (unit - 0xDC00));
            high_ = 0;
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            high_ = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            decode_failed();
        } else {
            append_utf8(out_, unit);
        }
    }
    std::string take() {
        if (high_ != 0) decode_failed();
        return std::move(out_);
    }

private:
    std::string out_;
    std::uint16_t high_ = 0;
};

// The shared strings: the SST record and its CONTINUE records read as one,
// where a string's characters that cross into a CONTINUE record start
// there with a fresh option byte.
class SharedStrings {
public:
    explicit SharedStrings(std::vector<Bytes> parts) : parts_(std::move(parts)) {}

    std::vector<std::string> read() {
        byte();  // total count (4 bytes), then the unique count
        skip(3);
        const std::uint32_t unique = u8() | (u8() << 8) | (u8() << 16) | (std::uint32_t{u8()} << 24);
        std::vector<std::string> out;
        for (std::uint32_t i = 0; i < unique; ++i) {
            if (out.size() > M14_MAX_SOURCE_ROWS * M14_MAX_COLUMNS) decode_failed();
            const std::uint16_t chars = static_cast<std::uint16_t>(u8() | (u8() << 8));
            const std::uint8_t options = u8();
            std::uint16_t runs = 0;
            std::uint32_t extension = 0;
            if (options & 0x08) runs = static_cast<std::uint16_t>(u8() | (u8() << 8));
            if (options & 0x04) extension = u8() | (u8() << 8) | (u8() << 16) | (std::uint32_t{u8()} << 24);
            bool wide = options & 0x01;
            CharSink sink;
            for (std::uint16_t c = 0; c < chars; ++c) {
                if (at_end_of_part()) {
                    next_part();
                    wide = u8() & 0x01;
                }
                sink.add(wide ? static_cast<std::uint16_t>(u8() | (u8() << 8)) : u8());
            }
            skip(std::size_t{runs} * 4 + extension);
            out.push_back(sink.take());
        }
        return out;
    }

private:
    bool at_end_of_part() const { return part_ < parts_.size() && at_ >= parts_[part_].size(); }
    void next_part() {
        ++part_;
        at_ = 0;
        if (part_ >= parts_.size()) decode_failed();
    }
    std::uint8_t byte() {
        while (part_ < parts_.size() && at_ >= parts_[part_].size()) {
            ++part_;
            at_ = 0;
        }
        if (part_ >= parts_.size()) decode_failed();
        return parts_[part_][at_++];
    }
    std::uint8_t u8() { return byte(); }
    void skip(std::size_t n) {
        while (n-- > 0) byte();
    }

    std::vector<Bytes> parts_;
    std::size_t part_ = 0;
    std::size_t at_ = 0;
};

// A string with a one-byte (short) or two-byte character count, then its
// option byte and characters, all in one record.
std::string record_string(Bytes data, std::size_t at, bool short_count) {
    const std::size_t chars = short_count ? slice(data, at, 1)[0] : u16(data, at);
    at += short_count ? 1 : 2;
    const bool wide = slice(data, at++, 1)[0] & 0x01;
    CharSink sink;
    for (std::size_t c = 0; c < chars; ++c) {
        sink.add(wide ? u16(data, at) : slice(data, at, 1)[0]);
        at += wide ? 2 : 1;
    }
    return sink.take();
}

void rk_value(std::uint32_t rk, XlsCell& cell) {
    const bool hundredths = rk & 0x01;
    if (rk & 0x02) {
        const auto whole = static_cast<std::int32_t>(rk) >> 2;
        if (hundredths) {
            cell.kind = XlsCell::Kind::real;
            cell.real = whole / 100.0;
        } else {
            cell.kind = XlsCell::Kind::integer;
            cell.integer = whole;
        }
        return;
    }
    const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    cell.kind = XlsCell::Kind::real;
    cell.real = hundredths ? value / 100.0 : value;
}

// Numbers under a date or time format read as calendar text, as the
// service's BIFF8 reader gives them: a format is a date when it holds an
// m (month) with a y or a d, a time when it holds an m (minutes) with an h
// or an s, and a date with its time when it holds y, m and d and an h or an
// s (letters of either case, wherever they stand).
enum class Calendar { none, date, time, date_time };

Calendar calendar_of(std::string_view format) {
    bool y = false, m = false, d = false, h = false, s = false;
    for (const char raw : format) {
        const char c = raw >= 'A' && raw <= 'Z' ? static_cast<char>(raw - 'A' + 'a') : raw;
        y |= c == 'y';
        m |= c == 'm';
        d |= c == 'd';
        h |= c == 'h';
        s |= c == 's';
    }
    if (!m) return Calendar::none;
    if (y && d && (h || s)) return Calendar::date_time;
    if (y || d) return Calendar::date;
    return h || s ? Calendar::time : Calendar::none;
}

// The built-in date and time formats a workbook need not write out.
std::string_view builtin_format(std::uint16_t id) {
    switch (id) {
        case 14: return "m/d/yy";
        case 15: return "d-mmm-yy";
        case 16: return "d-mmm";
        case 17: return "mmm-yy";
        case 18: return "h:mm AM/PM";
        case 19: return "h:mm:ss AM/PM";
        case 20: return "h:mm";
        case 21: return "h:mm:ss";
        case 22: return "m/d/yy h:mm";
        case 45: return "mm:ss";
        case 46: return "[h]:mm:ss";
        case 47: return "mm:ss.0";
        default: return {};
    }
}

// A double as the service's x86 build converts it: in range, truncated;
// otherwise (NaN included) the type's lowest value.
std::int32_t to_int32(double x) {
    return x >= -2147483648.0 && x < 2147483648.0 ? static_cast<std::int32_t>(x) : INT32_MIN;
}
std::int64_t to_int64(double x) {
    return x >= -9223372036854775808.0 && x < 9223372036854775808.0 ? static_cast<std::int64_t>(x) : INT64_MIN;
}

// The text of a serial day number: YYYY-MM-DD, HH:MM:SS or both, as the
// service's reader writes it. Days count from 1900-01-01 (day 1) or
// 1904-01-02 (day 1) in 32 bits; days before the first are the first;
// every fourth year is a leap year (1900 too); the day's fraction is
// rounded to the second without carrying into the next day, its count of
// seconds kept in 32 bits.
std::string calendar_text(double serial, Calendar kind, bool from_1904) {
    const std::int32_t whole = to_int32(std::floor(serial));
    char text[64];
    std::string out;
    if (kind != Calendar::time) {
        std::int64_t k = std::max<std::int32_t>(whole, 1) - (from_1904 ? 0 : 1);  // days after 1 January of a leap year
        std::int64_t year = (from_1904 ? 1904 : 1900) + 4 * (k / 1461);
        k %= 1461;
        for (int length = 366; k >= length; length = 365) {
            k -= length;
            ++year;
        }
        static constexpr int MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int month = 0;
        for (int length = 31; k >= length; length = MONTH_DAYS[month] + (month == 1 && year % 4 == 0 ? 1 : 0)) {
            k -= length;
            ++month;
        }
        std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(year), month + 1, static_cast<int>(k) + 1);
        out = text;
    }
    if (kind != Calendar::date) {
        const auto wide = static_cast<std::uint64_t>(to_int64(std::floor((serial - whole) * 86400.0 + 0.5)));
        const auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
        if (!out.empty()) out += ' ';
        out += text;
    }
    return out;
}

// The workbook's cell formats (XF records), as what their number formats
// make of a number.
struct CellFormats {
    std::map<std::uint16_t, std::string> formats;  // FORMAT records by id
    std::vector<std::uint16_t> format_of_xf;
    bool from_1904 = false;

    // The built-in date and time formats keep their meaning whatever a
    // FORMAT record of the same id says; any other id (the locale's own
    // built-in ids among them) reads as its FORMAT record, if any.
    Calendar calendar(std::uint16_t xf) const {
        if (xf >= format_of_xf.size()) return Calendar::none;
        const std::uint16_t id = format_of_xf[xf];
        if (const std::string_view builtin = builtin_format(id); !builtin.empty()) return calendar_of(builtin);
        const auto written = formats.find(id);
        return written != formats.end() ? calendar_of(written->second) : Calendar::none;
    }

    // A number cell under a date or time format becomes its text.
    void apply(std::uint16_t xf, XlsCell& cell) const {
        const Calendar kind = calendar(xf);
        if (kind == Calendar::none) return;
        const double value = cell.kind == XlsCell::Kind::integer ? static_cast<double>(cell.integer) : cell.real;
        cell.text = calendar_text(value, kind, from_1904);
        cell.kind = XlsCell::Kind::text;
    }
};

double number_value(Bytes data, std::size_t at) {
    const Bytes b = slice(data, at, 8);
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[static_cast<std::size_t>(i)];
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

// ---- ZIP packages ----------------------------------------------------------------

struct ZipArchive::State {
    Bytes bytes;
    struct Member {
        ZipEntry entry;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t offset = 0;
    };
    std::vector<Member> members;
};

namespace {

std::uint64_t u64(Bytes b, std::size_t at) { return u32(b, at) | (std::uint64_t{u32(b, at + 4)} << 32); }

// The sizes and offset a ZIP64 extra field carries for a central directory
// entry: each present, in this order, only where the entry holds its
// 32-bit (or 16-bit disk) field's highest value. The disk number is read
// past, never used: only the end records tell whether an archive spans
// disks. An entry that needs none of them reads no field; one that needs
// a size or offset and has no field is damaged.
void read_zip64_extra(Bytes extra, std::uint64_t& size, std::uint64_t& compressed, std::uint64_t& offset, bool wide_disk) {
    const bool wide_size = size == 0xFFFFFFFFu, wide_compressed = compressed == 0xFFFFFFFFu, wide_offset = offset == 0xFFFFFFFFu;
    if (!wide_size && !wide_compressed && !wide_offset && !wide_disk) return;
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = u16(extra, at);
        const Bytes field = slice(extra, at + 4, u16(extra, at + 2));
        at += 4 + field.size();
        if (id != 0x0001) continue;
        std::size_t k = 0;
        if (wide_size) size = u64(field, std::exchange(k, k + 8));
        if (wide_compressed) compressed = u64(field, std::exchange(k, k + 8));
        if (wide_offset) offset = u64(field, std::exchange(k, k + 8));
        if (wide_disk) u32(field, k);
        return;
    }
    if (wide_size || wide_compressed || wide_offset) decode_failed();
}

}  // namespace

ZipArchive::ZipArchive(std::span<const std::uint8_t> bytes) : state_(std::make_unique<State>()) {
    state_->bytes = bytes;
    // The end record: the last signature within its comment's reach.
    if (bytes.size() < 22) decode_failed();
    std::size_t end = std::string::npos;
    const std::size_t lowest = bytes.size() > 22 + 0xFFFF ? bytes.size() - 22 - 0xFFFF : 0;
    for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;)
        if (u32(bytes, at) == 0x06054B50) {
            end = at;
            break;
        }
    if (end == std::string::npos) decode_failed();
    std::uint64_t count = 0, directory_size = 0, directory_at = 0;
    if (end >= 20 && u32(bytes, end - 20) == 0x07064B50) {
        // A ZIP64 archive: a locator just before the end record points at
        // the ZIP64 end record, which alone says where the directory is
        // (the end record's own fields are not read). The locator's disk
        // field is read as two 16-bit numbers, the disk count and the disk
        // holding the ZIP64 end record, either standing for the end
        // record's 32-bit one when at its highest; both must be disk 0.
        // The locator's count of disks is not read.
        const std::uint64_t record = u64(bytes, end - 12);
        if (record > end - 20 || end - 20 - record < 56 || u32(bytes, record) != 0x06064B50) decode_failed();
        std::uint32_t disks = u16(bytes, end - 16), record_disk = u16(bytes, end - 14);
        if (disks == 0xFFFF) disks = u32(bytes, record + 16);
        if (record_disk == 0xFFFF) record_disk = u32(bytes, record + 20);
        if (disks != 0 || record_disk != 0) decode_failed();  // archives across disks are not read
        count = u64(bytes, record + 32);
        if (u64(bytes, record + 24) != count) decode_failed();
        directory_size = u64(bytes, record + 40);
        directory_at = u64(bytes, record + 48);
    } else {
        count = u16(bytes, end + 10);
        directory_size = u32(bytes, end + 12);
        directory_at = u32(bytes, end + 16);
        // One disk only: disk 0 holding the whole directory.
        if (u32(bytes, end + 4) != 0 || count != u16(bytes, end + 8)) decode_failed();
        if (count == 0xFFFF || directory_at == 0xFFFFFFFFu || directory_size == 0xFFFFFFFFu) decode_failed();
    }
    // Each entry takes at least 46 bytes of the directory.
    if (directory_size > bytes.size() || count > directory_size / 46) decode_failed();
    const Bytes directory = slice(bytes, static_cast<std::size_t>(directory_at), static_cast<std::size_t>(directory_size));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (u32(directory, at) != 0x02014B50) decode_failed();
        State::Member m;
        m.flags = u16(directory, at + 8);
        m.method = u16(directory, at + 10);
        m.crc = u32(directory, at + 16);
        m.compressed = u32(directory, at + 20);
        m.entry.size = u32(directory, at + 24);
        const std::uint16_t name = u16(directory, at + 28);
        const std::uint16_t extra = u16(directory, at + 30);
        const std::uint16_t comment = u16(directory, at + 32);
        const std::uint16_t disk = u16(directory, at + 34);
        m.offset = u32(directory, at + 42);
        const Bytes n = slice(directory, at + 46, name);
        m.entry.name.assign(reinterpret_cast<const char*>(n.data()), n.size());
        read_zip64_extra(slice(directory, at + 46 + name, extra), m.entry.size, m.compressed, m.offset, disk == 0xFFFF);
        state_->members.push_back(std::move(m));
        at += 46 + std::size_t{name} + extra + comment;
    }
}

ZipArchive::~ZipArchive() = default;

std::size_t ZipArchive::count() const { return state_->members.size(); }

ZipEntry ZipArchive::entry(std::size_t index) const { return state_->members.at(index).entry; }

std::string ZipArchive::read(std::size_t index, std::uint64_t limit) {
    const State::Member& m = state_->members.at(index);
    if (m.flags & 0x0001) decode_failed();  // encrypted
    const Bytes& bytes = state_->bytes;
    if (m.offset > bytes.size() || m.compressed > bytes.size()) decode_failed();
    const auto offset = static_cast<std::size_t>(m.offset);
    if (u32(bytes, offset) != 0x04034B50) decode_failed();
    const std::size_t data_at = offset + 30 + u16(bytes, offset + 26) + u16(bytes, offset + 28);
    const Bytes data = slice(bytes, data_at, static_cast<std::size_t>(m.compressed));
    std::string out;
    if (m.method == 0) {
        out.assign(reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), limit));
    } else if (m.method == 8) {
        out = inflate(data, limit);
    } else {
        decode_failed();
    }
    if (out.size() > m.entry.size) throw PhonologyError("m14_expanded_budget");
    // A member read whole is checked against its CRC-32.
    if (out.size() < limit && (out.size() != m.entry.size || crc32(out) != m.crc)) decode_failed();
    return out;
}

// ---- XML -----------------------------------------------------------------------

void parse_xml(const std::string& xml, XmlHandler& handler) { XmlReader(xml, handler).run(); }

// ---- .xls ----------------------------------------------------------------------

namespace {

// The cells of the sheet whose BOF record stands at `offset`: kept in `out`
// (within the row and column budgets) or, when `keep` is false, only
// checked, as every sheet of a workbook is when it opens.
//
// A DIMENSIONS record sets the sheet's size and starts it afresh (cells
// before it are dropped); a value after it outside that size damages the
// workbook. A sheet without one is as large as its values reach (at least
// one row and one column; a MULRK record reaching only as far as its
// first cell, the rest of it still bound to that size), and only the
// workbook's last sheet may go without one. Blank cells and formulas are
// not read at all.
void read_sheet(Records& records, std::size_t offset, bool last, const std::vector<std::string>& shared,
                const CellFormats& formats, XlsSheet& out, bool keep) {
    records.seek(offset);
    Record r;
    if (!records.next(r) || r.type != BOF) decode_failed();
    struct Placed {
        std::uint16_t row, column;
        XlsCell value;
    };
    std::vector<Placed> placed;
    bool sized = false;
    std::size_t rows = 0, columns = 0;
    std::size_t reach_rows = 1, reach_columns = 1;  // for a sheet without DIMENSIONS
    const auto cell = [&](std::uint16_t row, std::uint16_t column, bool reaches) -> XlsCell& {
        if (sized && (row >= rows || column >= columns)) decode_failed();
        if (!sized && reaches) {
            reach_rows = std::max<std::size_t>(reach_rows, std::size_t{row} + 1);
            reach_columns = std::max<std::size_t>(reach_columns, std::size_t{column} + 1);
        }
        placed.push_back({row, column, XlsCell{}});
        return placed.back().value;
    };
    while (true) {
        if (!records.next(r)) decode_failed();
        if (r.type == END) break;
        switch (r.type) {
            case DIMENSIONS:
                rows = u32(r.data, 4);
                columns = u16(r.data, 10);
                sized = true;
                placed.clear();
                break;
            case LABELSST: {
                XlsCell& c = cell(u16(r.data, 0), u16(r.data, 2), true);
                const std::uint32_t at = u32(r.data, 6);
                if (at >= shared.size()) decode_failed();
                c.kind = XlsCell::Kind::text;
                if (keep) c.text = shared[at];
                break;
            }
            case LABEL: {
                XlsCell& c = cell(u16(r.data, 0), u16(r.data, 2), true);
                c.kind = XlsCell::Kind::text;
                c.text = record_string(r.data, 6, false);
                break;
            }
            case NUMBER: {
                XlsCell& c = cell(u16(r.data, 0), u16(r.data, 2), true);
                c.kind = XlsCell::Kind::real;
                c.real = number_value(r.data, 6);
                formats.apply(u16(r.data, 4), c);
                break;
            }
            case RK: {
                XlsCell& c = cell(u16(r.data, 0), u16(r.data, 2), true);
                rk_value(u32(r.data, 6), c);
                formats.apply(u16(r.data, 4), c);
                break;
            }
            case BOOLERR: {
                // A boolean or an error code, as the number 1 when its byte
                // is not zero and 0 otherwise, under no format.
                XlsCell& c = cell(u16(r.data, 0), u16(r.data, 2), true);
                c.kind = XlsCell::Kind::integer;
                c.integer = slice(r.data, 6, 1)[0] != 0 ? 1 : 0;
                break;
            }
            case MULRK: {
                if (r.data.size() < 6 || (r.data.size() - 6) % 6 != 0) decode_failed();
                const std::uint16_t row = u16(r.data, 0);
                const std::uint16_t first = u16(r.data, 2);
                for (std::size_t k = 0; 4 + 6 * k + 6 <= r.data.size() - 2; ++k) {
                    XlsCell& c = cell(row, static_cast<std::uint16_t>(first + k), k == 0);
                    rk_value(u32(r.data, 4 + 6 * k + 2), c);
                    formats.apply(u16(r.data, 4 + 6 * k), c);
                }
                break;
            }
            default: break;
        }
        if (!keep && !placed.empty() && sized) placed.clear();  // checked as they came
    }
    if (!sized) {
        if (!last) decode_failed();
        rows = reach_rows;
        columns = reach_columns;
        for (const Placed& p : placed)
            if (p.row >= rows || p.column >= columns) decode_failed();
    }
    if (!keep) return;
    if (rows > M14_MAX_SOURCE_ROWS) throw PhonologyError("m14_row_budget");
    if (columns > M14_MAX_COLUMNS) throw PhonologyError("m14_column_budget");
    out.rows = rows;
    out.columns = columns;
    out.cells.assign(rows * columns, XlsCell{});
    for (Placed& p : placed) out.cells[std::size_t{p.row} * columns + p.column] = std::move(p.value);
}

}  // namespace

XlsSheet read_xls(std::span<const std::uint8_t> bytes, std::int64_t index) {
    CompoundFile file(bytes);
    const std::string workbook = file.stream("Workbook");
    const Bytes stream(reinterpret_cast<const std::uint8_t*>(workbook.data()), workbook.size());
    Records records(stream);
    Record r;
    if (!records.next(r) || r.type != BOF || u16(r.data, 0) != 0x0600) decode_failed();  // BIFF8 only
    XlsSheet sheet;
    std::vector<std::uint32_t> offsets;
    std::vector<std::string> shared;
    CellFormats formats;
    while (true) {
        if (!records.next(r)) decode_failed();
        if (r.type == END) break;
        if (r.type == BOUNDSHEET) {
            offsets.push_back(u32(r.data, 0));
            sheet.names.push_back(record_string(r.data, 6, true));
        } else if (r.type == SST) {
            std::vector<Bytes> parts{r.data};
            while (records.peek() == CONTINUE) {
                records.next(r);
                parts.push_back(r.data);
            }
            shared = SharedStrings(std::move(parts)).read();
        } else if (r.type == XF) {
            formats.format_of_xf.push_back(u16(r.data, 2));
        } else if (r.type == FORMAT) {
            formats.formats[u16(r.data, 0)] = record_string(r.data, 2, false);
        } else if (r.type == DATEMODE) {
            formats.from_1904 = u16(r.data, 0) == 1;
        }
    }
    // A damaged cell in any sheet, chosen or not, is a damaged workbook.
    XlsSheet checked;
    const std::uint32_t last = offsets.empty() ? 0 : *std::max_element(offsets.begin(), offsets.end());
    for (const std::uint32_t offset : offsets) read_sheet(records, offset, offset == last, shared, formats, checked, false);
    if (index < 0 || index >= static_cast<std::int64_t>(offsets.size())) throw PhonologyError("m14_table_index");
    const std::uint32_t chosen = offsets[static_cast<std::size_t>(index)];
    read_sheet(records, chosen, chosen == last, shared, formats, sheet, true);
    return sheet;
}

// ---- text ----------------------------------------------------------------------

std::u16string to_utf16(std::span<const std::uint8_t> bytes, std::string_view charset) {
    std::u16string out;
    out.reserve(bytes.size());
    const auto put = [&](char32_t c) {
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    };
    const std::size_t n = bytes.size();
    if (charset == "UTF-8") {
        for (std::size_t i = 0; i < n;) {
            const std::uint8_t c = bytes[i];
            if (c < 0x80) {
                put(c);
                ++i;
                continue;
            }
            const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
            if (extra < 0 || c > 0xF4 || i + static_cast<std::size_t>(extra) >= n) decode_failed();
            char32_t cp = c & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k) {
                const std::uint8_t t = bytes[i + static_cast<std::size_t>(k)];
                if ((t & 0xC0) != 0x80) decode_failed();
                cp = (cp << 6) | (t & 0x3F);
            }
            static constexpr char32_t least[4] = {0, 0x80, 0x800, 0x10000};
            if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) decode_failed();
            put(cp);
            i += static_cast<std::size_t>(extra) + 1;
        }
    } else if (charset == "UTF-16LE" || charset == "UTF-16BE") {
        if (n % 2 != 0) decode_failed();
        const bool little = charset == "UTF-16LE";
        for (std::size_t i = 0; i < n; i += 2) {
            const auto unit = static_cast<char16_t>(little ? bytes[i] | (bytes[i + 1] << 8) : (bytes[i] << 8) | bytes[i + 1]);
            out.push_back(unit);
        }
        for (std::size_t i = 0; i < out.size(); ++i) {  // surrogates in pairs only
            if (out[i] >= 0xD800 && out[i] <= 0xDBFF) {
                if (i + 1 >= out.size() || out[i + 1] < 0xDC00 || out[i + 1] > 0xDFFF) decode_failed();
                ++i;
            } else if (out[i] >= 0xDC00 && out[i] <= 0xDFFF) {
                decode_failed();
            }
        }
    } else if (charset == "GB18030") {
        for (std::size_t i = 0; i < n;) {
            const std::uint8_t b = bytes[i];
            if (b < 0x80) {
                put(b);
                ++i;
                continue;
            }
            if (b >= 0x81 && b <= 0xFE && i + 1 < n) {
                const std::uint8_t b2 = bytes[i + 1];
                if (b2 >= 0x30 && b2 <= 0x39) {
                    if (i + 3 >= n) decode_failed();
                    const std::uint8_t b3 = bytes[i + 2], b4 = bytes[i + 3];
                    if (b3 < 0x81 || b3 > 0xFE || b4 < 0x30 || b4 > 0x39) decode_failed();
                    const unsigned number = (b - 0x81u) * 12600u + (b2 - 0x30u) * 1260u + (b3 - 0x81u) * 10u + (b4 - 0x30u);
                    const auto* run = std::upper_bound(std::begin(GB18030_FOUR), std::end(GB18030_FOUR), number,
                                                       [](unsigned v, const Gb18030Run& r) { return v < r.first; });
                    if (run == std::begin(GB18030_FOUR)) decode_failed();
                    --run;
                    if (number - run->first >= run->length) decode_failed();
                    put(run->code_point + (number - run->first));
                    i += 4;
                    continue;
                }
                if (b2 >= 0x40 && b2 <= 0xFE) {
                    const char16_t c = GB18030_TWO[(b - 0x81) * 191 + (b2 - 0x40)];
                    if (c == 0) decode_failed();
                    put(c);
                    i += 2;
                    continue;
                }
                decode_failed();
            }
            const char16_t c = GB18030_ONE[b - 0x80];
            if (c == 0) decode_failed();
            put(c);
            ++i;
        }
    } else {
        decode_failed();
    }
    return out;
}

}  // namespace zav_worker::m14_table_io
