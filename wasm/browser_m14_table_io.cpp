// The phonology table reader's outside formats in the browser, where there
// is no libzip, expat, FreeXL or ICU: a ZIP reader over our own inflate
// (RFC 1951) with the CRC-32 check, ZIP64 included, a small XML reader (elements,
// attributes, character data and references; no document type), the
// BIFF8 reader the service shares for formula results
// (zav_worker/m14_biff8.cpp) and strict UTF-8, UTF-16 and GB18030 decoders (GB18030 through the table tools/gb18030_table writes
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
#include "zav_worker/m14_biff8.h"
#include "zav_worker/m14_table.h"
#include "zav_worker/m14_table_io.h"

namespace zav_worker::m14_table_io {
namespace {

#include "gb18030_table.inc"

using phonetic_core::transcription::phonology::PhonologyError;
using Bytes = std::span<const std::uint8_t>;
using le::append_utf8;
using le::decode_failed;
using le::slice;
using le::u16;
using le::u32;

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
        m.entry.encrypted = (m.flags & 0x0001) != 0;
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

XlsSheet read_xls(std::span<const std::uint8_t> bytes, std::int64_t index) { return read_biff8(bytes, index); }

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
