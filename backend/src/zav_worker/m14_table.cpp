/*
 * Reads a spreadsheet, Word or delimited text table into rows of UTF-8 cells and picks the usable
 * phonology rows, recording why others were skipped. read_table checks size and extension, sends
 * the bytes to one format reader and then checks width and cells; inspect and load_v2 build on it,
 * while load has a narrower path of its own that partly uses the same readers. The readers fill a
 * shared TableRead whose records carry source row numbers. Budgets are tested while reading, so an
 * oversized input stops early. Library exceptions other than std::bad_alloc become
 * m14_decode_failed in guarded.
 */
#include "zav_worker/m14_table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "phonetic_core/transcription/phonology/errors.h"
#include "phonetic_core/transcription/phonology/text.h"
#include "zav_worker/m14_table_io.h"

namespace zav_worker {
namespace {

namespace ph = phonetic_core::transcription::phonology;
using ph::PhonologyError;
using ph::Text;

[[noreturn]] void fail(const char* code) { throw PhonologyError(code); }
[[noreturn]] void decode_failed() { fail("m14_decode_failed"); }

// Looks at the last path component, after either kind of slash, and lowers the case:
// "a.b/List.XLSX" gives ".xlsx". A name without a dot, or with its last dot in front such as
// ".csv", gives an empty text, which no accepted set holds.
std::string lower_extension(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

void first_checks(std::span<const std::uint8_t> bytes, std::string_view name, const std::set<std::string>& accepted) {
    if (bytes.empty()) fail("m14_empty_input");
    if (bytes.size() > M14_MAX_INPUT) fail("m14_input_budget");
    if (accepted.count(lower_extension(name)) == 0) fail("m14_unsupported_format");
}

// ---- ZIP packages ------------------------------------------------------------

class ZipPackage {
public:
    // The entry count and the sum of declared sizes must fit the budget before a member is read.
    // Declared sizes are only claims, so read checks the real ones again.
    explicit ZipPackage(std::span<const std::uint8_t> bytes) : archive_(bytes) {
        const std::size_t count = archive_.count();
        if (count > M14_MAX_ZIP_ENTRIES) fail("m14_expanded_budget");
        std::uint64_t declared = 0;
        for (std::size_t i = 0; i < count; ++i) {
            m14_table_io::ZipEntry entry = archive_.entry(i);
            declared += entry.size;
            if (declared > M14_MAX_EXPANDED_BYTES) fail("m14_expanded_budget");
            // emplace keeps the first of two entries with the same name. The name is copied here
            // because the next line moves it out of entry.
            members_.emplace(entry.name, std::make_pair(i, entry.size));
            order_.push_back(std::move(entry.name));
        }
    }

    bool has(const std::string& name) const { return members_.count(name) != 0; }
    const std::vector<std::string>& names() const { return order_; }

    // The member's bytes. At most its declared size is accepted, and all
    // members read together stay within the expanded budget, whatever the
    // headers claim.
    std::string read(const std::string& name) {
        auto cached = cache_.find(name);
        if (cached != cache_.end()) return cached->second;
        auto it = members_.find(name);
        if (it == members_.end()) decode_failed();
        const auto [index, declared] = it->second;
        // One read of the declared size and one byte more: a member that
        // inflates past what its header says is refused, whatever it holds.
        const std::uint64_t room = std::min<std::uint64_t>(declared, M14_MAX_EXPANDED_BYTES - inflated_) + 1;
        std::string out = archive_.read(index, room);
        // With a declared size of 100, 101 bytes are asked for; getting all 101 proves the header
        // wrong and fails here. The second test covers the case where the remaining budget, not
        // the header, was the smaller limit.
        if (out.size() > declared || inflated_ + out.size() > M14_MAX_EXPANDED_BYTES) fail("m14_expanded_budget");
        inflated_ += out.size();
        return out;
    }
    // Read once, kept for a second look (the formula scan reads every sheet).
    const std::string& read_kept(const std::string& name) {
        // The returned reference stays valid while the package lives, since std::map does not move
        // its nodes on insertion and nothing is erased.
        auto cached = cache_.find(name);
        if (cached != cache_.end()) return cached->second;
        return cache_.emplace(name, read(name)).first->second;
    }

private:
    m14_table_io::ZipArchive archive_;
    std::map<std::string, std::pair<std::size_t, std::uint64_t>> members_;
    std::vector<std::string> order_;
    std::map<std::string, std::string> cache_;
    std::uint64_t inflated_ = 0;
};

// ---- XML ---------------------------------------------------------------------

constexpr int MAX_XML_DEPTH = 64;

using XmlAttributes = m14_table_io::XmlAttributes;

// A bounded SAX pass over one XML text: no document type, no entities.
// Element names arrive without their namespace prefix.
class XmlPass : private m14_table_io::XmlHandler {
public:
    std::function<void(std::string_view, XmlAttributes)> on_start;
    std::function<void(std::string_view)> on_end;
    std::function<void(std::string_view)> on_text;

    void run(const std::string& xml) {
        depth_ = 0;
        m14_table_io::parse_xml(xml, *this);
    }

private:
    // Cuts at the last colon: "w:tbl" and "tbl" both arrive as "tbl", so the readers need not know
    // which prefix a document uses.
    static std::string_view local(std::string_view s) {
        const std::size_t sep = s.rfind(':');
        return sep == std::string_view::npos ? s : s.substr(sep + 1);
    }
    void start(std::string_view name, XmlAttributes attrs) override {
        // With 64 open elements allowed, the 65th nested one is refused before its handler runs.
        if (++depth_ > MAX_XML_DEPTH) decode_failed();
        if (on_start) on_start(local(name), attrs);
    }
    void end(std::string_view name) override {
        --depth_;
        if (on_end) on_end(local(name));
    }
    void text(std::string_view s) override {
        if (on_text) on_text(s);
    }

    int depth_ = 0;
};

// attrs is a flat array of name, value, name, value, ended by a null pointer, hence the step of
// two. Names are compared without their prefix, so "id" finds "r:id" but not "sheetId". A missing
// attribute and an empty one both come back as empty text.
std::string attribute(XmlAttributes attrs, std::string_view name) {
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        std::string_view key(attrs[i]);
        const std::size_t sep = key.rfind(':');
        if (sep != std::string_view::npos) key = key.substr(sep + 1);
        if (key == name) return attrs[i + 1];
    }
    return {};
}

// "<", an optional prefix of word characters and a colon, "f", then
// whitespace or ">".
bool holds_formula(std::string_view xml) {
    const auto word = [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; };
    for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
        std::size_t i = at + 1;
        std::size_t j = i;
        while (j < xml.size() && word(static_cast<unsigned char>(xml[j]))) ++j;
        // Steps over a prefix only when it has at least one character: "<x:f>" moves i to the "f",
        // while "<f>" leaves it in place.
        if (j < xml.size() && xml[j] == ':' && j > i) i = j + 1;
        if (i < xml.size() && xml[i] == 'f' && i + 1 < xml.size()) {
            // The character after "f" must end the name, or "<font>" would count as a formula.
            const char n = xml[i + 1];
            if (n == '>' || n == ' ' || n == '\t' || n == '\n' || n == '\r' || n == '\f' || n == '\v') return true;
        }
    }
    return false;
}

std::size_t column_index(std::string_view ref) {  // "BC12" -> 55 (1-based); 0 when none
    std::size_t col = 0;
    std::size_t i = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        // The letters are digits of a base 26 number that run from 1 to 26 without a zero: "Z" is
        // 26, "AA" is 1 * 26 + 1 = 27.
        col = col * 26 + static_cast<std::size_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        // Stops a long run of letters before col can overflow.
        if (col > 1'000'000) decode_failed();
        ++i;
    }
    return col;
}

std::int64_t row_index(std::string_view ref) {
    std::size_t i = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) ++i;
    std::int64_t row = 0;
    const auto [p, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    if (ec != std::errc() || p != ref.data() + ref.size()) return 0;
    return row;
}

#ifndef __EMSCRIPTEN__
// All of `raw` as a double, in std::from_chars' grammar; false when it is
// not one or lies out of range.
bool read_double(std::string_view raw, double& v) {
    // from_chars takes no leading space or plus sign, and the end pointer test refuses trailing
    // characters: "1.5" reads, "1.5 " and "+1.5" do not.
    const auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    return ec == std::errc() && p == raw.data() + raw.size();
}

// The shortest text that reads back as `v`, as std::to_chars writes it.
std::string double_text(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}
#else
// The browser build's C++ library has neither floating-point from_chars nor
// to_chars: the same grammar and the same shortest text through the C
// library's correctly rounding strtod and printf.
bool read_double(std::string_view raw, double& v) {
    // The grammar is walked by hand first, because strtod alone would also take leading spaces, a
    // plus sign and hexadecimal. "inf" and "nan" are refused here; number_text returns such texts
    // unchanged either way.
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
        return i - from;
    };
    if (i < raw.size() && raw[i] == '-') ++i;
    std::size_t mantissa = digits();
    if (i < raw.size() && raw[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // At least one digit before or after the point is needed: "5." and ".5" pass, "." does not.
    if (mantissa == 0) return false;
    if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
        ++i;
        if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    if (i != raw.size()) return false;
    const std::string copy(raw);
    // strtod sets errno on a range error but does not clear it on success, so an older value would
    // be misread.
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    return errno != ERANGE || (v != 0 && std::isfinite(v));  // subnormal results are in range
}

std::string double_text(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    // The fewest significant digits that read back as `v`: printf's rounding
    // at each precision, or a neighbour of it one unit away in the last digit
    // (the shortest text need not be the correctly rounded one).
    const bool negative = std::signbit(v);
    const double magnitude = std::fabs(v);
    char buf[48];
    std::string digits;
    int exponent = 0;
    // Seventeen significant digits identify any finite double, so the loop ends with digits set.
    // For 0.1 the first round prints "1e-01", reads back equal and stops with digits "1" and
    // exponent -1.
    for (int precision = 1; precision <= 17 && digits.empty(); ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision - 1, magnitude);
        const std::string text(buf);
        const std::size_t e = text.find('e');
        std::string rounded = text.substr(0, e);
        rounded.erase(std::remove(rounded.begin(), rounded.end(), '.'), rounded.end());
        const int power = std::atoi(text.c_str() + e + 1);
        for (const int step : {0, 1, -1}) {
            std::string candidate = rounded;
            int at = static_cast<int>(candidate.size()) - 1;
            if (step == 1) {
                while (at >= 0 && candidate[static_cast<std::size_t>(at)] == '9') candidate[static_cast<std::size_t>(at--)] = '0';
                if (at < 0) continue;  // 99…9 + 1 has one digit more
                ++candidate[static_cast<std::size_t>(at)];
            } else if (step == -1) {
                while (at >= 0 && candidate[static_cast<std::size_t>(at)] == '0') candidate[static_cast<std::size_t>(at--)] = '9';
                // Taking one from "100" would give "099", which has one significant digit fewer,
                // so that candidate is passed over.
                if (at < 0 || (at == 0 && candidate[0] == '1' && candidate.size() > 1)) continue;
                --candidate[static_cast<std::size_t>(at)];
            }
            const std::string back = candidate.substr(0, 1) + "." + candidate.substr(1) + "e" + std::to_string(power);
            if (std::strtod(back.c_str(), nullptr) == magnitude) {
                digits = candidate;
                exponent = power;
                break;
            }
        }
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int n = static_cast<int>(digits.size());
    std::string scientific = digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" +
                             (exponent < 0 ? "-" : "+") + (std::abs(exponent) < 10 ? "0" : "") +
                             std::to_string(std::abs(exponent));
    std::string fixed;
    // The three branches place the point: digits "15" stand for 1500 with exponent 3, for 1.5 with
    // exponent 0 and for 0.015 with exponent -2.
    if (exponent >= n - 1) {
        std::snprintf(buf, sizeof buf, "%.0f", std::fabs(v));  // a whole number: its exact digits
        fixed = buf;
    } else if (exponent >= 0) {
        fixed = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
                digits.substr(static_cast<std::size_t>(exponent + 1));
    } else {
        fixed = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    // The shorter text wins and a tie goes to the fixed form: 100000 becomes "1e+05", 0.1 stays
    // "0.1". A whole number too long for buf is cut off by snprintf, but the scientific text is
    // then the shorter one and is used.
    return (negative ? "-" : "") + (scientific.size() < fixed.size() ? scientific : fixed);
}
#endif

// Whole numbers lose their point and exponent: "3.0" becomes "3", "1E2" becomes "100" and "-0"
// becomes "0". Text that is not a finite number comes back unchanged.
std::string number_text(std::string_view raw) {
    double v = 0;
    if (!read_double(raw, v) || !std::isfinite(v)) return std::string(raw);
    // Below 1e15 a whole double is exact and fits long long; larger ones go through double_text,
    // which writes 1e15 as "1e+15".
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        char buf[32];
        auto [end, e2] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        return std::string(buf, end);
    }
    return double_text(v);
}

// Resolves a relationship target against its base folder: "xl/" with "worksheets/sheet1.xml" gives
// "xl/worksheets/sheet1.xml", and with "../a.xml" gives "a.xml". A leading slash means the path is
// already counted from the package root, so just the slash goes.
std::string resolve_target(const std::string& base_dir, const std::string& target) {
    std::string t = target;
    if (!t.empty() && t[0] == '/') return t.substr(1);
    std::vector<std::string> parts;
    std::string path = base_dir + t;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            // Climbing above the package root is refused rather than ignored.
            if (parts.empty()) decode_failed();
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

void add_record(TableRead& table, std::int64_t row, std::vector<std::string> cells) {
    if (table.records.size() >= M14_MAX_SOURCE_ROWS) fail("m14_row_budget");
    table.records.push_back({row, std::move(cells)});
}

// ---- .xlsx ---------------------------------------------------------------------

void read_xlsx(std::span<const std::uint8_t> bytes, const M14TableOptions& options, TableRead& table) {
    ZipPackage zip(bytes);
    // The scan covers the whole worksheets folder, so a formula on a sheet that was not chosen
    // also refuses the workbook. read_kept saves the chosen sheet from being inflated and counted
    // again later.
    for (const std::string& name : zip.names())
        if (name.starts_with("xl/worksheets/") && name.ends_with(".xml") && holds_formula(zip.read_kept(name)))
            fail("m14_formula_input");
    std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
    {
        XmlPass pass;
        pass.on_start = [&](std::string_view element, XmlAttributes attrs) {
            // The order of the sheet elements is the order table_index counts in. "id" matches the
            // prefixed relationship id, not sheetId.
            if (element == "sheet") sheets.emplace_back(attribute(attrs, "name"), attribute(attrs, "id"));
        };
        pass.run(zip.read("xl/workbook.xml"));
    }
    std::map<std::string, std::string> targets;
    if (zip.has("xl/_rels/workbook.xml.rels")) {
        XmlPass pass;
        pass.on_start = [&](std::string_view element, XmlAttributes attrs) {
            if (element == "Relationship") targets[attribute(attrs, "Id")] = attribute(attrs, "Target");
        };
        pass.run(zip.read("xl/_rels/workbook.xml.rels"));
    }
    for (const auto& [sheet_name, id] : sheets) table.tables.push_back(sheet_name);
    if (options.table_index >= static_cast<std::int64_t>(sheets.size())) fail("m14_table_index");
    const auto target = targets.find(sheets[static_cast<std::size_t>(options.table_index)].second);
    // A sheet whose id has no relationship ends here, as does a package without the relationships
    // part.
    if (target == targets.end()) decode_failed();
    const std::string sheet_path = resolve_target("xl/", target->second);

    std::vector<std::string> shared;
    if (zip.has("xl/sharedStrings.xml")) {
        XmlPass pass;
        std::string current;
        bool in_t = false;
        int phonetic = 0;
        pass.on_start = [&](std::string_view e, XmlAttributes) {
            // A string item may hold several "t" runs; they are joined in current, which is why it
            // is emptied at "si" and not at "t". Text inside "rPh" is a phonetic reading aid and
            // not part of the string, so it is left out.
            if (e == "si") current.clear();
            if (e == "rPh") ++phonetic;
            if (e == "t" && phonetic == 0) in_t = true;
        };
        pass.on_end = [&](std::string_view e) {
            if (e == "t") in_t = false;
            if (e == "rPh") --phonetic;
            if (e == "si") {
                if (shared.size() >= M14_MAX_SOURCE_ROWS * M14_MAX_COLUMNS) decode_failed();
                shared.push_back(current);
            }
        };
        pass.on_text = [&](std::string_view s) {
            if (in_t) current += s;
        };
        pass.run(zip.read("xl/sharedStrings.xml"));
    }

    // Cells of the chosen sheet; the width is the declared one.
    std::size_t declared_width = 0;
    std::vector<std::vector<std::string>> rows;  // by row number - 1, cells by column - 1
    std::int64_t last_row = 0;
    {
        XmlPass pass;
        std::int64_t row = 0;
        std::size_t col = 0;
        std::string type;
        std::string value;
        bool in_value = false;
        bool in_cell = false;
        pass.on_start = [&](std::string_view e, XmlAttributes attrs) {
            if (e == "dimension") {
                const std::string ref = attribute(attrs, "ref");
                const std::size_t colon = ref.find(':');
                // For "A1:D20" the part after the colon gives 4; a single reference such as "A1"
                // is used whole.
                declared_width = column_index(colon == std::string::npos ? ref : ref.substr(colon + 1));
                if (declared_width > M14_MAX_COLUMNS) fail("m14_column_budget");
            } else if (e == "row") {
                const std::string r = attribute(attrs, "r");
                // "r" is optional: a row without it follows the previous one. Text that atoll
                // cannot read gives 0 and is refused below.
                row = r.empty() ? row + 1 : std::atoll(r.c_str());
                if (row <= 0) decode_failed();
                col = 0;
                if (row > static_cast<std::int64_t>(M14_MAX_SOURCE_ROWS)) fail("m14_row_budget");
                last_row = std::max(last_row, row);
            } else if (e == "c") {
                const std::string r = attribute(attrs, "r");
                // The same rule for cells: after "B2" a cell without "r" is column 3. A reference
                // without letters gives 0 and is refused.
                col = r.empty() ? col + 1 : column_index(r);
                if (col == 0) decode_failed();
                type = attribute(attrs, "t");
                value.clear();
                in_cell = true;
            } else if (in_cell && (e == "v" || e == "t")) {
                in_value = true;
            }
        };
        pass.on_end = [&](std::string_view e) {
            if (e == "v" || e == "t") in_value = false;
            if (e != "c") return;
            in_cell = false;
            std::string text;
            if (type == "s") {
                // A negative index turns into a huge size_t, so the single upper bound refuses it
                // too. An empty value is tested because atoll would read it as index 0.
                const auto index = static_cast<std::size_t>(std::atoll(value.c_str()));
                if (value.empty() || index >= shared.size()) decode_failed();
                text = shared[index];
            } else if (type == "inlineStr" || type == "str" || type == "e") {
                text = value;
            } else if (type == "b") {
                text = value == "1" ? "True" : "False";
            } else if (!value.empty()) {
                text = number_text(value);
            }
            if (col > M14_MAX_COLUMNS) fail("m14_column_budget");
            // A sheet may leave out rows, so the list grows to the row number and the gap stays as
            // empty rows.
            if (rows.size() < static_cast<std::size_t>(row)) rows.resize(static_cast<std::size_t>(row));
            auto& cells = rows[static_cast<std::size_t>(row - 1)];
            if (cells.size() < col) cells.resize(col);
            if (!text.empty()) cells[col - 1] = std::move(text);
        };
        pass.on_text = [&](std::string_view s) {
            if (in_value) {
                value += s;
                // A code point takes at most four bytes in UTF-8, so inline text cut at this
                // length still has more than M14_MAX_CELL code points and check_cell refuses it;
                // the cut just limits memory.
                if (value.size() > 4 * M14_MAX_CELL + 64) value.resize(4 * M14_MAX_CELL + 64);
            }
        };
        pass.run(zip.read_kept(sheet_path));
    }
    // The declared width may be wider or narrower than the cells; the larger counts, and each
    // record is padded to it.
    std::size_t width = declared_width;
    for (const auto& cells : rows) width = std::max(width, cells.size());
    if (width > M14_MAX_COLUMNS) fail("m14_column_budget");
    rows.resize(static_cast<std::size_t>(last_row));
    for (std::int64_t r = 1; r <= last_row; ++r) {
        std::vector<std::string>& cells = rows[static_cast<std::size_t>(r - 1)];
        cells.resize(width);
        add_record(table, r, std::move(cells));
    }
}

// ---- .docx ---------------------------------------------------------------------

void read_docx(std::span<const std::uint8_t> bytes, const M14TableOptions& options, TableRead& table) {
    ZipPackage zip(bytes);
    std::vector<std::vector<std::vector<std::string>>> tables;  // body-level tables only
    {
        XmlPass pass;
        int table_depth = 0;
        int cell_paragraphs = 0;
        bool in_text = false;
        std::vector<std::vector<std::string>>* current = nullptr;
        pass.on_start = [&](std::string_view e, XmlAttributes) {
            if (e == "tbl") {
                if (++table_depth == 1) {
                    tables.emplace_back();
                    // current is set again for each top-level table because growing tables may
                    // move the earlier ones.
                    current = &tables.back();
                }
            } else if (table_depth == 1 && e == "tr") {
                if (current->size() >= M14_MAX_SOURCE_ROWS) fail("m14_row_budget");
                current->emplace_back();
            } else if (table_depth == 1 && e == "tc") {
                current->back().emplace_back();
                cell_paragraphs = 0;
            } else if (table_depth >= 1 && e == "p" && current && !current->empty() && !current->back().empty()) {
                // The first paragraph begins the cell's text and later ones are set off by a line
                // break, so two paragraphs give two lines in one cell.
                if (table_depth == 1 && cell_paragraphs++ > 0) current->back().back() += "\n";
            } else if (e == "t" && table_depth >= 1) {
                in_text = true;
            } else if (e == "tab" && table_depth >= 1 && current && !current->empty() && !current->back().empty()) {
                current->back().back() += "\t";
            }
        };
        pass.on_end = [&](std::string_view e) {
            if (e == "tbl") --table_depth;
            if (e == "t") in_text = false;
        };
        pass.on_text = [&](std::string_view s) {
            if (in_text && table_depth == 1 && current && !current->empty() && !current->back().empty()) {
                std::string& cell = current->back().back();
                // Tested before the append, so a cell may pass the limit by one chunk. As in
                // read_xlsx, enough text is left for check_cell to refuse the cell.
                if (cell.size() < 4 * M14_MAX_CELL + 64) cell += s;
            }
        };
        pass.run(zip.read("word/document.xml"));
    }
    // The listed names count from 1 while table_index counts from 0: index 0 is the first name.
    for (std::size_t i = 0; i < tables.size(); ++i) table.tables.push_back("表格 " + std::to_string(i + 1));
    if (options.table_index >= static_cast<std::int64_t>(tables.size())) fail("m14_table_index");
    auto& rows = tables[static_cast<std::size_t>(options.table_index)];
    for (std::size_t r = 0; r < rows.size(); ++r) add_record(table, static_cast<std::int64_t>(r + 1), std::move(rows[r]));
}

// ---- .xls ----------------------------------------------------------------------

void read_xls(std::span<const std::uint8_t> bytes, const M14TableOptions& options, TableRead& table) {
    m14_table_io::XlsSheet sheet = m14_table_io::read_xls(bytes, options.table_index);
    table.tables = std::move(sheet.names);
    for (std::size_t r = 0; r < sheet.rows; ++r) {
        std::vector<std::string> cells(sheet.columns);
        for (std::size_t c = 0; c < sheet.columns; ++c) {
            // cells is one flat list, row after row: with 4 columns, r = 2 and c = 1 is entry 9.
            const m14_table_io::XlsCell& value = sheet.cells[r * sheet.columns + c];
            switch (value.kind) {
                case m14_table_io::XlsCell::Kind::integer: cells[c] = std::to_string(value.integer); break;
                case m14_table_io::XlsCell::Kind::real:
                    // number_text undoes the shortest form for whole numbers: 100000.0 is first
                    // "1e+05" and then "100000".
                    cells[c] = number_text(double_text(value.real));
                    break;
                case m14_table_io::XlsCell::Kind::text: cells[c] = value.text; break;
                case m14_table_io::XlsCell::Kind::empty: break;
            }
        }
        add_record(table, static_cast<std::int64_t>(r + 1), std::move(cells));
    }
}

// ---- text ----------------------------------------------------------------------

std::string decode_text(std::span<const std::uint8_t> bytes, const std::string& encoding) {
    std::string charset;
    std::size_t skip = 0;
    const bool bom8 = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
    std::string chosen = encoding;
    if (chosen == "auto") {
        // Only a UTF-16 mark switches auto away from UTF-8; GB18030 has to be chosen by name.
        const bool bom16 = bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF));
        chosen = bom16 ? "utf-16" : "utf-8-sig";
    }
    if (chosen == "utf-8-sig") {
        charset = "UTF-8";
        skip = bom8 ? 3 : 0;
    } else if (chosen == "utf-8") {
        charset = "UTF-8";
    } else if (chosen == "gb18030") {
        charset = "GB18030";
    } else if (chosen == "utf-16") {
        if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
            charset = "UTF-16BE";
            skip = 2;
        } else {
            // Without a mark, UTF-16 is read as little-endian.
            charset = "UTF-16LE";
            skip = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE ? 2 : 0;
        }
    } else {
        fail("m14_encoding");
    }
    const std::u16string utf16 = m14_table_io::to_utf16(bytes.subspan(skip), charset);
    // UTF-16 to UTF-8 (lone surrogates refused).
    std::u32string text;
    text.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) decode_failed();
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step of i passes
            // over the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            decode_failed();
        }
        text.push_back(c);
    }
    return ph::to_utf8(text);
}

// Scores a candidate by the largest number of lines that share one nonzero count of it, so
// regularity counts more than frequency. With comma counts 5, 1, 2 and semicolon counts 1, 1, 1
// over three lines, comma scores 1 and semicolon 3.
char32_t detect_delimiter(const Text& text, char32_t fallback) {
    const char32_t candidates[] = {U',', U';', U'\t', U'\uFF0C'};
    const Text sample = text.substr(0, M14_DELIMITER_SAMPLE);
    // Per line (outside quotes), how often each candidate occurs.
    std::vector<std::map<char32_t, std::size_t>> lines(1);
    bool quoted = false;
    for (char32_t c : sample) {
        if (c == U'"') quoted = !quoted;
        if (!quoted && (c == U'\n' || c == U'\r')) {
            if (!lines.back().empty()) lines.emplace_back();
            continue;
        }
        if (!quoted) ++lines.back()[c];
    }
    if (lines.back().empty()) lines.pop_back();
    char32_t best = 0;
    std::size_t best_score = 0;
    for (char32_t d : candidates) {
        std::map<std::size_t, std::size_t> counts;
        for (const auto& line : lines) {
            auto it = line.find(d);
            ++counts[it == line.end() ? 0 : it->second];
        }
        std::size_t score = 0;
        for (const auto& [count, lines_with] : counts)
            if (count > 0) score = std::max(score, lines_with);
        // The strict comparison lets the earlier candidate win a tie, comma first.
        if (score > best_score) {
            best = d;
            best_score = score;
        }
    }
    return best_score == 0 ? fallback : best;
}

// Strict delimited records: quoted fields may span lines; after a closing
// quote only the delimiter or a line end; a quote must be closed.
void read_delimited(const Text& text, char32_t delimiter, const M14TableOptions& options, TableRead& table) {
    std::size_t i = 0;
    // Counts physical lines, including breaks inside quotes, so a record's number is the line it
    // starts on.
    std::int64_t line = 1;
    const std::size_t n = text.size();
    const auto line_end = [&](std::size_t at) { return text[at] == U'\n' || text[at] == U'\r'; };
    const auto consume_line_end = [&]() {
        if (text[i] == U'\r' && i + 1 < n && text[i + 1] == U'\n') ++i;
        ++i;
        ++line;
    };
    while (i < n) {
        const std::int64_t begins = line;
        std::vector<std::string> cells;
        if (line_end(i)) {
            consume_line_end();
            if (table.records.size() >= M14_MAX_SOURCE_ROWS) fail("m14_row_budget");
            // A blank line is kept as a record without cells, so it still counts as a row.
            table.records.push_back({begins, {}});
            continue;
        }
        while (true) {
            Text field;
            // A quote opens a quoted field only as its first character; elsewhere it is ordinary
            // text, as in a"b.
            if (i < n && text[i] == U'"') {
                ++i;
                while (true) {
                    if (i >= n) decode_failed();  // unclosed quote
                    if (text[i] == U'"') {
                        // Two quotes inside a quoted field stand for one: "a""b" gives a"b.
                        if (i + 1 < n && text[i + 1] == U'"') {
                            field.push_back(U'"');
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    if (text[i] == U'\r' || text[i] == U'\n') {
                        if (text[i] == U'\r' && i + 1 < n && text[i + 1] == U'\n') {
                            field.push_back(U'\r');
                            ++i;
                        }
                        field.push_back(text[i]);
                        ++i;
                        ++line;
                        continue;
                    }
                    field.push_back(text[i++]);
                    if (field.size() > M14_MAX_CELL) fail("m14_invalid_cell");
                }
                if (i < n && text[i] != delimiter && !line_end(i)) decode_failed();
            } else {
                while (i < n && text[i] != delimiter && !line_end(i)) {
                    field.push_back(text[i++]);
                    if (field.size() > M14_MAX_CELL) fail("m14_invalid_cell");
                }
            }
            cells.push_back(ph::to_utf8(field));
            if (cells.size() > M14_MAX_COLUMNS) fail("m14_column_budget");
            if (i < n && text[i] == delimiter) {
                // After a delimiter the loop goes round even at the end of input, so "a," gives
                // two cells, the second empty.
                ++i;
                continue;
            }
            break;
        }
        const std::int64_t ends = line;
        if (i < n) consume_line_end();
        if (begins < options.start_row && ends >= options.start_row) fail("m14_start_inside_record");
        if (table.records.size() >= M14_MAX_SOURCE_ROWS) fail("m14_row_budget");
        table.records.push_back({begins, std::move(cells)});
    }
}

void read_text_table(std::span<const std::uint8_t> bytes, const std::string& ext, const M14TableOptions& options,
                     TableRead& table) {
    if (options.table_index != 0) fail("m14_table_index");
    table.tables.emplace_back(M14_TEXT_TABLE_NAME);
    static const std::set<std::string> encodings{"auto", "utf-8-sig", "utf-8", "gb18030", "utf-16"};
    if (encodings.count(options.encoding) == 0) fail("m14_encoding");
    static const std::map<std::string, char32_t> delimiters{
        {"tab", U'\t'}, {"comma", U','}, {"semicolon", U';'}, {"chinese_comma", U'\uFF0C'}, {"space", U' '}};
    if (options.delimiter != "auto" && delimiters.count(options.delimiter) == 0) fail("m14_delimiter");
    const Text text = ph::to_text(decode_text(bytes, options.encoding));
    char32_t delimiter = 0;
    // A chosen delimiter comes first, then the .tsv extension. Otherwise the text is sampled, and
    // the extension decides just the fallback: comma for .csv, tab for .txt.
    if (options.delimiter != "auto")
        delimiter = delimiters.at(options.delimiter);
    else if (ext == ".tsv")
        delimiter = U'\t';
    else
        delimiter = detect_delimiter(text, ext == ".csv" ? U',' : U'\t');
    read_delimited(text, delimiter, options, table);
}

// At most M14_MAX_CELL code points (counted on the UTF-8 bytes) and no
// control character other than tab, CR and LF.
void check_cell(std::string_view cell) {
    std::size_t points = 0;
    for (unsigned char c : cell) {
        // Counts the bytes that are not continuation bytes (10xxxxxx), one per code point: a
        // three-byte character adds 1.
        if ((c & 0xC0) != 0x80) ++points;
        if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') fail("m14_invalid_cell");
    }
    if (points > M14_MAX_CELL) fail("m14_invalid_cell");
}

void check_cells(const TableRead& table) {
    for (const TableRecord& record : table.records)
        for (const std::string& cell : record.cells) check_cell(cell);
}

// Lets coded errors and memory exhaustion through and gives other standard exceptions one code, so
// library errors do not reach the caller in their own type. The specific handlers must stand
// before the general one.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const PhonologyError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        decode_failed();
    }
}

bool is_tone_digit(char32_t c) {
    // Superscript 1, 2 and 3 sit apart from the other superscript digits in Unicode, hence the
    // separate tests.
    return (c >= U'0' && c <= U'9') || (c >= U'\uFF10' && c <= U'\uFF19') || c == U'\u2070' || c == U'\u00B9' ||
           c == U'\u00B2' || c == U'\u00B3' || (c >= U'\u2074' && c <= U'\u2079');
}

Text trim_ipa(const std::string& ipa) {
    Text t = ph::strip(ph::to_text(ipa));
    std::size_t b = 0;
    std::size_t e = t.size();
    while (b < e && (t[b] == U'[' || t[b] == U']' || t[b] == U'/')) ++b;
    while (e > b && (t[e - 1] == U'[' || t[e - 1] == U']' || t[e - 1] == U'/')) --e;
    // The second strip is for blanks inside the brackets: "[ ma55 ]" becomes " ma55 " and then
    // "ma55".
    return ph::strip(t.substr(b, e - b));
}

nlohmann::ordered_json reason(std::int64_t row, std::string_view text) {
    nlohmann::ordered_json r;
    r["row"] = row;
    r["reason"] = text;
    return r;
}

std::int64_t duplicates(const std::vector<ph::PhonologyInputRow>& rows) {
    std::set<std::tuple<std::string, std::string, std::string>> distinct;
    for (const auto& r : rows) distinct.emplace(r.character, r.ipa, r.note);
    // Counts the surplus copies: three equal rows and one other give 4 - 2 = 2.
    return static_cast<std::int64_t>(rows.size() - distinct.size());
}

}  // namespace

// A wrong type is marked invalid instead of thrown, so the code is raised by the function that
// needs the value, and an action that does not use it is not stopped. Missing keys keep the
// struct's defaults.
M14TableOptions m14_table_options(const nlohmann::json& config) {
    M14TableOptions o;
    if (!config.is_object()) return o;
    const auto whole = [](const nlohmann::json& v) { return v.is_number_integer() || v.is_number_unsigned(); };
    if (auto it = config.find("table_index"); it != config.end()) {
        if (whole(*it) && it->get<std::int64_t>() >= 0)
            o.table_index = it->get<std::int64_t>();
        else
            o.table_index_valid = false;
    }
    // "?" is a name that no encoding or delimiter has, so read_text_table reports the matching
    // code; the other formats do not look at it.
    if (auto it = config.find("encoding"); it != config.end()) o.encoding = it->is_string() ? it->get<std::string>() : "?";
    if (auto it = config.find("delimiter"); it != config.end()) o.delimiter = it->is_string() ? it->get<std::string>() : "?";
    if (auto it = config.find("start_row"); it != config.end()) {
        if (whole(*it))
            o.start_row = it->get<std::int64_t>();
        else
            o.start_row_valid = false;
    }
    for (const auto& [key, field] : {std::pair{"character_column", &o.character_column}, std::pair{"ipa_column", &o.ipa_column}}) {
        if (auto it = config.find(key); it != config.end()) {
            if (whole(*it))
                *field = it->get<std::int64_t>();
            else
                o.columns_valid = false;
        }
    }
    if (auto it = config.find("note_column"); it != config.end()) {
        // null means that there is no note column, while for the two columns above it counts as
        // invalid.
        if (it->is_null())
            o.note_column.reset();
        else if (whole(*it))
            o.note_column = it->get<std::int64_t>();
        else
            o.columns_valid = false;
    }
    return o;
}

TableRead read_table(std::span<const std::uint8_t> bytes, std::string_view name, const M14TableOptions& options) {
    first_checks(bytes, name, {".xlsx", ".xls", ".csv", ".tsv", ".txt", ".docx"});
    // A negative index must be refused here, because the .xlsx and .docx readers compare it just
    // with the upper end.
    if (!options.table_index_valid || options.table_index < 0) fail("m14_table_index");
    const std::string ext = lower_extension(name);
    return guarded([&] {
        TableRead table;
        if (ext == ".xlsx")
            read_xlsx(bytes, options, table);
        else if (ext == ".xls")
            read_xls(bytes, options, table);
        else if (ext == ".docx")
            read_docx(bytes, options, table);
        else
            read_text_table(bytes, ext, options, table);
        for (const TableRecord& r : table.records) table.width = std::max(table.width, r.cells.size());
        if (table.width > M14_MAX_COLUMNS) fail("m14_column_budget");
        check_cells(table);
        return table;
    });
}

nlohmann::ordered_json inspect(std::span<const std::uint8_t> bytes, std::string_view name,
                               const M14TableOptions& options) {
    M14TableOptions whole = options;
    const std::int64_t start = options.start_row_valid ? options.start_row : 2;
    // With start_row 1 no record can begin before it, so m14_start_inside_record cannot occur and
    // the table can be looked at whatever start row is set.
    whole.start_row = 1;
    const TableRead table = read_table(bytes, name, whole);
    nlohmann::ordered_json sample = nlohmann::ordered_json::array();
    std::size_t tail = 0;
    for (std::size_t i = 0; i < table.records.size(); ++i) {
        const TableRecord& r = table.records[i];
        // The first M14_SAMPLE_HEAD records are taken by position and do not use up the tail;
        // after them come up to M14_SAMPLE_TAIL records from the start row on. The empty branch
        // goes on to the push below.
        if (i < M14_SAMPLE_HEAD) {
        } else if (r.row >= start && tail < M14_SAMPLE_TAIL) {
            ++tail;
        } else {
            continue;
        }
        nlohmann::ordered_json item;
        item["row"] = r.row;
        item["cells"] = r.cells;
        sample.push_back(std::move(item));
    }
    nlohmann::ordered_json preview;
    preview["schema_version"] = M14_TABLE_SCHEMA;
    preview["tables"] = table.tables;
    preview["table_index"] = options.table_index;
    preview["column_count"] = table.width;
    preview["total_rows"] = table.records.size();
    preview["sample"] = std::move(sample);
    return preview;
}

M14Loaded load_v2(std::span<const std::uint8_t> bytes, std::string_view name, const M14TableOptions& options) {
    const TableRead table = read_table(bytes, name, options);
    if (!options.start_row_valid || options.start_row < 1 || options.start_row > static_cast<std::int64_t>(M14_MAX_SOURCE_ROWS))
        fail("m14_start_row");
    std::vector<std::int64_t> columns{options.character_column, options.ipa_column};
    if (options.note_column) columns.push_back(*options.note_column);
    // Also refuses one column chosen twice: columns 1, 2, 2 make a set of two against a list of
    // three.
    if (!options.columns_valid ||
        std::any_of(columns.begin(), columns.end(), [](std::int64_t c) { return c < 1 || c > static_cast<std::int64_t>(M14_MAX_COLUMNS); }) ||
        std::set<std::int64_t>(columns.begin(), columns.end()).size() != columns.size())
        fail("m14_column_selection");
    const auto width = static_cast<std::int64_t>(table.width);
    if (options.character_column > width || options.ipa_column > width) fail("m14_missing_columns");
    // A note column of 3 may lie outside the table, so a two-column table is accepted under that
    // choice; cell then returns an empty note.
    if (options.note_column && *options.note_column > width && *options.note_column != 3) fail("m14_missing_columns");

    const ph::PhonologyRules rules(ph::REVISION_2);
    M14Loaded out;
    nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    std::vector<std::int64_t> source_rows;
    const auto cell = [](const TableRecord& r, std::optional<std::int64_t> column) {
        // Records may be shorter than the table's width, as delimited text rows are not padded, so
        // a missing cell reads as empty.
        if (!column || *column > static_cast<std::int64_t>(r.cells.size())) return std::string();
        return r.cells[static_cast<std::size_t>(*column - 1)];
    };
    for (const TableRecord& record : table.records) {
        if (record.row < options.start_row) {
            skipped.push_back(reason(record.row, "数据开始行之前"));
            continue;
        }
        auto row = rules._parse_columns(
            {cell(record, options.character_column), cell(record, options.ipa_column), cell(record, options.note_column)});
        if (!row) {
            skipped.push_back(reason(record.row, "表头、空行或缺少字头 / IPA"));
            continue;
        }
        // The trimmed text serves the tests below; an accepted row keeps its ipa as parsed.
        const Text ipa = trim_ipa(row->ipa);
        // all_of is true on an empty text, hence the emptiness test in front. "55" is dropped,
        // since tone digits or stress marks alone name no sound.
        if (!ipa.empty() && std::all_of(ipa.begin(), ipa.end(), [](char32_t c) {
                return is_tone_digit(c) || c == U'\u02C8' || c == U'\u02CC';
            })) {
            skipped.push_back(reason(record.row, "只有调值或重音符号，缺少音段"));
            continue;
        }
        bool several = false;
        for (std::size_t i = 0; i < ipa.size(); ++i) {
            if (ph::is_space(ipa[i]) || ipa[i] == U'.') several = true;
            // A tone digit followed by something else ends a syllable: "ma55" is one, "ma55pa21"
            // is taken for several, as are texts with a space or a full stop inside.
            if (is_tone_digit(ipa[i]) && i + 1 < ipa.size() && !is_tone_digit(ipa[i + 1])) several = true;
        }
        if (several) {
            skipped.push_back(reason(record.row, "疑似多个音节，请将每个音节放在独立记录中"));
            continue;
        }
        // Unlike the tests above, this one warns and keeps the row.
        if (ipa.find(U'?') != Text::npos || ipa.find(U'\uFFFD') != Text::npos)
            warnings.push_back(reason(record.row, "含未知或替换符号，请核对原始 IPA"));
        out.rows.push_back(*row);
        // Runs parallel to out.rows: entry k is the source row of accepted row k.
        source_rows.push_back(record.row);
        if (out.rows.size() > M14_MAX_ROWS) fail("m14_row_budget");
    }
    if (out.rows.empty()) fail("m14_no_valid_rows");
    out.diagnostics["total_rows"] = table.records.size();
    out.diagnostics["accepted_rows"] = out.rows.size();
    out.diagnostics["skipped"] = std::move(skipped);
    out.diagnostics["duplicate_rows"] = duplicates(out.rows);
    out.diagnostics["source_rows"] = source_rows;
    out.diagnostics["warnings"] = std::move(warnings);
    return out;
}

// The loader for REVISION_1: no .docx, no choice of columns, text files read as UTF-8, and
// skip_first_row in place of a start row. In .txt and .tsv files quotes have no meaning, and more
// characters than CR and LF end a line.
M14Loaded load(std::span<const std::uint8_t> bytes, std::string_view name, bool skip_first_row) {
    first_checks(bytes, name, {".xlsx", ".xls", ".csv", ".txt", ".tsv"});
    const std::string ext = lower_extension(name);
    std::vector<std::vector<std::string>> rows;
    guarded([&] {
        if (ext == ".txt" || ext == ".tsv") {
            const Text text = ph::to_text(decode_text(bytes, "utf-8-sig"));
            Text line;
            const auto is_break = [](char32_t c) {
                return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1C || c == 0x1D || c == 0x1E ||
                       c == 0x85 || c == 0x2028 || c == 0x2029;
            };
            std::vector<Text> lines;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (is_break(text[i])) {
                    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
                    lines.push_back(std::move(line));
                    // A moved-from text is in an unspecified state, so it must be cleared before
                    // reuse.
                    line.clear();
                } else {
                    line.push_back(text[i]);
                }
            }
            // Text after the last break is a line of its own; a file that ends in a break gains no
            // extra empty row.
            if (!line.empty()) lines.push_back(std::move(line));
            for (const Text& l : lines) {
                const Text trimmed = ph::strip(l);
                std::vector<std::string> cells;
                Text cell;
                for (char32_t c : trimmed) {
                    // After two separators the rest stays together as the third cell: "a,b,c,d"
                    // gives "a", "b" and "c,d", so that cell may contain commas.
                    if (cells.size() < 2 && (c == U'\t' || c == U',' || c == U'\uFF0C')) {
                        cells.push_back(ph::to_utf8(cell));
                        cell.clear();
                    } else {
                        cell.push_back(c);
                    }
                }
                cells.push_back(ph::to_utf8(cell));
                rows.push_back(std::move(cells));
                if (rows.size() > M14_MAX_SOURCE_ROWS) fail("m14_row_budget");
            }
            return 0;
        }
        M14TableOptions options;
        options.encoding = "utf-8-sig";
        options.delimiter = "comma";
        options.start_row = 1;
        TableRead table;
        if (ext == ".xlsx")
            read_xlsx(bytes, options, table);
        else if (ext == ".xls")
            read_xls(bytes, options, table);
        else
            read_text_table(bytes, ".csv", options, table);
        std::size_t width = 0;
        for (auto& r : table.records) {
            if (ext == ".csv" && r.cells.empty()) continue;  // the table reader drops blank lines
            width = std::max(width, r.cells.size());
            r.cells.resize(std::max(r.cells.size(), width));
            rows.push_back(std::move(r.cells));
            if (rows.size() > M14_MAX_SOURCE_ROWS + 1) fail("m14_row_budget");
        }
        if (width < 2) fail("m14_missing_columns");
        if (width > M14_MAX_COLUMNS) fail("m14_column_budget");
        return 0;
    });

    const ph::PhonologyRules rules(ph::REVISION_1);
    M14Loaded out;
    nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
    std::int64_t read = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ++read;
        if (read > static_cast<std::int64_t>(M14_MAX_SOURCE_ROWS)) fail("m14_row_budget");
        // Cells are checked here since this path does not go through read_table. The check comes
        // before the first row is skipped, so a bad cell in the heading also refuses the file.
        for (const std::string& cell : rows[i]) check_cell(cell);
        const auto number = static_cast<std::int64_t>(i + 1);
        if (skip_first_row && number == 1) {
            skipped.push_back(reason(number, "首行"));
            continue;
        }
        auto row = rules._parse_columns(rows[i]);
        if (!row) {
            skipped.push_back(reason(number, "表头、空行或缺少字/音标"));
            continue;
        }
        out.rows.push_back(*row);
        if (out.rows.size() > M14_MAX_ROWS) fail("m14_row_budget");
    }
    if (out.rows.empty()) fail("m14_no_valid_rows");
    // Accepted and skipped rows add up to this number.
    out.diagnostics["total_rows"] = read;
    out.diagnostics["accepted_rows"] = out.rows.size();
    out.diagnostics["skipped"] = std::move(skipped);
    out.diagnostics["duplicate_rows"] = duplicates(out.rows);
    return out;
}

}  // namespace zav_worker
