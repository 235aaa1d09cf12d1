#include "zav_worker/m14_biff8.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "phonetic_core/transcription/phonology/errors.h"
#include "phonetic_core/transcription/phonology/text.h"
#include "zav_worker/m14_table.h"

namespace zav_worker::m14_table_io {

using phonetic_core::transcription::phonology::PhonologyError;

namespace le {

void decode_failed() { throw PhonologyError("m14_decode_failed"); }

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

}  // namespace le

namespace {

using le::Bytes;
using le::append_utf8;
using le::decode_failed;
using le::slice;
using le::u16;
using le::u32;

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
                        MULRK = 0x00BD, BOOLERR = 0x0205, XF = 0x00E0, FORMAT = 0x041E, DATEMODE = 0x0022,
                        FORMULA = 0x0006, STRING = 0x0207;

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

// Strings in a record and its CONTINUE records read as one, where a
// string's characters that cross into a CONTINUE record start there with a
// fresh option byte: the shared strings (SST) and a formula's string result
// (STRING).
class ContinuedStrings {
public:
    explicit ContinuedStrings(std::vector<Bytes> parts) : parts_(std::move(parts)) {}

    // The SST record's strings.
    std::vector<std::string> shared() {
        byte();  // total count (4 bytes), then the unique count
        skip(3);
        const std::uint32_t unique = u8() | (u8() << 8) | (u8() << 16) | (std::uint32_t{u8()} << 24);
        std::vector<std::string> out;
        for (std::uint32_t i = 0; i < unique; ++i) {
            if (out.size() > M14_MAX_SOURCE_ROWS * M14_MAX_COLUMNS) decode_failed();
            out.push_back(string());
        }
        return out;
    }

    // One string with a two-byte character count.
    std::string string() {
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
        return sink.take();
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


// ---- sheets --------------------------------------------------------------------

// The cells of the sheet whose BOF record stands at `offset`: kept in `out`
// (within the row and column budgets) or, when `keep` is false, only
// checked, as every sheet of a workbook is when it opens.
//
// A DIMENSIONS record sets the sheet's size and starts it afresh (cells
// before it are dropped); a value after it outside that size damages the
// workbook. A sheet without one is as large as its values reach (at least
// one row and one column; a MULRK record reaching only as far as its
// first cell, the rest of it still bound to that size), and only the
// workbook's last sheet may go without one. Blank cells are not read, and
// formulas not here: their cached results come from place_formula_results,
// over the chosen sheet only.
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


// The workbook's globals: its stream, its sheets' BOF offsets and names,
// the shared strings (when asked for) and the cell formats.
struct Workbook {
    std::string stream;
    std::vector<std::uint32_t> offsets;
    std::vector<std::string> names;
    std::vector<std::string> shared;
    CellFormats formats;

    Bytes bytes() const { return {reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()}; }
    std::uint32_t last() const { return offsets.empty() ? 0 : *std::max_element(offsets.begin(), offsets.end()); }
    std::uint32_t offset(std::int64_t index) const {
        if (index < 0 || index >= static_cast<std::int64_t>(offsets.size())) throw PhonologyError("m14_table_index");
        return offsets[static_cast<std::size_t>(index)];
    }
};

// Whether a workbook stream starts as BIFF8's does.
bool is_biff8(const std::string& stream) {
    const Bytes b(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
    return b.size() >= 8 && u16(b, 0) == BOF && u16(b, 4) == 0x0600;
}

Workbook open_workbook(std::string stream, bool with_shared) {
    Workbook book;
    book.stream = std::move(stream);
    Records records(book.bytes());
    Record r;
    if (!records.next(r) || r.type != BOF || u16(r.data, 0) != 0x0600) decode_failed();  // BIFF8 only
    while (true) {
        if (!records.next(r)) decode_failed();
        if (r.type == END) break;
        if (r.type == BOUNDSHEET) {
            book.offsets.push_back(u32(r.data, 0));
            book.names.push_back(record_string(r.data, 6, true));
        } else if (r.type == SST && with_shared) {
            std::vector<Bytes> parts{r.data};
            while (records.peek() == CONTINUE) {
                records.next(r);
                parts.push_back(r.data);
            }
            book.shared = ContinuedStrings(std::move(parts)).shared();
        } else if (r.type == XF) {
            book.formats.format_of_xf.push_back(u16(r.data, 2));
        } else if (r.type == FORMAT) {
            book.formats.formats[u16(r.data, 0)] = record_string(r.data, 2, false);
        } else if (r.type == DATEMODE) {
            book.formats.from_1904 = u16(r.data, 0) == 1;
        }
    }
    return book;
}

// The formula cells of the sheet whose BOF record stands at `offset`, with
// their cached results, into `sheet` (see place_formula_results).
void place_formulas(const Workbook& book, std::size_t offset, XlsSheet& sheet) {
    Records records(book.bytes());
    records.seek(offset);
    Record r;
    if (!records.next(r) || r.type != BOF) decode_failed();
    struct Placed {
        std::uint16_t row, column;
        XlsCell value;
    };
    std::vector<Placed> placed;
    bool sized = false;
    constexpr std::size_t NONE = SIZE_MAX;
    std::size_t awaiting = NONE;  // the formula whose string is in the next STRING record
    while (true) {
        if (!records.next(r)) decode_failed();
        if (r.type == END) break;
        if (r.type == DIMENSIONS) {
            sized = true;
            placed.clear();  // the sheet starts afresh, as for the other cells
            awaiting = NONE;
        } else if (r.type == FORMULA) {
            Placed p{u16(r.data, 0), u16(r.data, 2), XlsCell{}};
            const Bytes result = slice(r.data, 6, 8);
            awaiting = NONE;
            if (result[6] == 0xFF && result[7] == 0xFF) {
                // Not a number: the first byte says what the result is.
                if (result[0] == 0) {
                    awaiting = placed.size();  // a string
                } else if (result[0] == 1) {
                    p.value.kind = XlsCell::Kind::integer;  // a boolean
                    p.value.integer = result[2] != 0 ? 1 : 0;
                }  // an error or an empty string: empty
            } else {
                p.value.kind = XlsCell::Kind::real;
                p.value.real = number_value(r.data, 6);
                book.formats.apply(u16(r.data, 4), p.value);
            }
            placed.push_back(std::move(p));
        } else if (r.type == STRING && awaiting != NONE) {
            std::vector<Bytes> parts{r.data};
            while (records.peek() == CONTINUE) {
                records.next(r);
                parts.push_back(r.data);
            }
            XlsCell& cell = placed[awaiting].value;
            cell.kind = XlsCell::Kind::text;
            cell.text = ContinuedStrings(std::move(parts)).string();
            awaiting = NONE;
        }
    }
    if (!sized) {
        std::size_t rows = sheet.rows, columns = sheet.columns;
        for (const Placed& p : placed) {
            rows = std::max<std::size_t>(rows, std::size_t{p.row} + 1);
            columns = std::max<std::size_t>(columns, std::size_t{p.column} + 1);
        }
        if (rows > M14_MAX_SOURCE_ROWS) throw PhonologyError("m14_row_budget");
        if (columns > M14_MAX_COLUMNS) throw PhonologyError("m14_column_budget");
        if (rows != sheet.rows || columns != sheet.columns) {
            std::vector<XlsCell> grown(rows * columns);
            for (std::size_t i = 0; i < sheet.rows; ++i)
                for (std::size_t j = 0; j < sheet.columns; ++j)
                    grown[i * columns + j] = std::move(sheet.cells[i * sheet.columns + j]);
            sheet.cells = std::move(grown);
            sheet.rows = rows;
            sheet.columns = columns;
        }
    }
    for (Placed& p : placed) {
        if (p.row >= sheet.rows || p.column >= sheet.columns) decode_failed();
        sheet.cells[std::size_t{p.row} * sheet.columns + p.column] = std::move(p.value);
    }
}

}  // namespace

XlsSheet read_biff8(std::span<const std::uint8_t> bytes, std::int64_t index) {
    const Workbook book = open_workbook(CompoundFile(bytes).stream("Workbook"), true);
    Records records(book.bytes());
    XlsSheet sheet;
    sheet.names = book.names;
    // A damaged cell in any sheet, chosen or not, is a damaged workbook.
    XlsSheet checked;
    const std::uint32_t last = book.last();
    for (const std::uint32_t offset : book.offsets)
        read_sheet(records, offset, offset == last, book.shared, book.formats, checked, false);
    const std::uint32_t chosen = book.offset(index);
    read_sheet(records, chosen, chosen == last, book.shared, book.formats, sheet, true);
    place_formulas(book, chosen, sheet);
    return sheet;
}

void place_formula_results(std::span<const std::uint8_t> bytes, std::int64_t index, XlsSheet& sheet) {
    // Only BIFF8 workbooks are ours to read; an older one (a "Book" stream,
    // or another BIFF version) keeps what the other reader gave.
    std::string stream;
    try {
        stream = CompoundFile(bytes).stream("Workbook");
    } catch (const PhonologyError&) {
        return;
    }
    if (!is_biff8(stream)) return;
    const Workbook book = open_workbook(std::move(stream), false);
    place_formulas(book, book.offset(index), sheet);
}

}  // namespace zav_worker::m14_table_io
