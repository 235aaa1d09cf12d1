#pragma once
// The table reader's contact with outside formats: ZIP packages, XML parts,
// BIFF8 workbooks and text encodings. The service reads them through
// libzip, expat, FreeXL and ICU (m14_table_io.cpp); the browser build,
// which has none of these, through readers of its own
// (wasm/browser_m14_table_io.cpp). Our BIFF8 reader (m14_biff8.cpp) is
// compiled by both: the browser reads whole sheets with it, the service the
// formula results FreeXL leaves out. The budgets and the table logic stay
// in m14_table.cpp, shared by both. Failures are PhonologyError codes.
//
//   ZipArchive zip(bytes);
//   for (std::size_t i = 0; i < zip.count(); ++i) zip.entry(i);   // name, declared size
//   std::string part = zip.read(0, limit);                         // at most limit bytes
//   parse_xml(part, handler);
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker::m14_table_io {

struct ZipEntry {
    std::string name;
    std::uint64_t size = 0;  // as the archive declares it
    bool encrypted = false;
};

class ZipArchive {
public:
    // m14_decode_failed when the bytes are not a readable ZIP archive.
    explicit ZipArchive(std::span<const std::uint8_t> bytes);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    std::size_t count() const;
    ZipEntry entry(std::size_t index) const;
    // The member's expanded bytes, stopping after `limit` of them (a caller
    // that wants to know whether there were more asks for one byte more).
    // A damaged member is m14_decode_failed; one whose data runs past its
    // header's sizes, m14_expanded_budget.
    std::string read(std::size_t index, std::uint64_t limit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Attribute names and values, in pairs, ended by a null pointer.
using XmlAttributes = const char* const*;

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    // Names arrive as written (with their namespace prefix).
    virtual void start(std::string_view name, XmlAttributes attributes) = 0;
    virtual void end(std::string_view name) = 0;
    // Character data, in pieces of any length, references resolved.
    virtual void text(std::string_view data) = 0;
};

// One pass over an XML text. A document type, an entity declaration or a
// text that is not well-formed is m14_decode_failed; whatever the handler
// throws ends the pass and is thrown on.
void parse_xml(const std::string& xml, XmlHandler& handler);

struct XlsCell {
    enum class Kind { empty, integer, real, text };
    Kind kind = Kind::empty;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;  // UTF-8
};

struct XlsSheet {
    std::vector<std::string> names;  // every sheet of the workbook
    std::size_t rows = 0;            // as the sheet declares them
    std::size_t columns = 0;
    std::vector<XlsCell> cells;      // rows × columns, row by row
};

// The sheet `index` of a BIFF8 workbook (.xls): m14_decode_failed for a
// damaged file (a value outside its sheet's declared size, in any sheet,
// among the damage), then m14_table_index when there is no such sheet, and
// m14_row_budget and m14_column_budget from the sheet's size. Blank cells
// read as empty; boolean and error cells as 1 or 0; formula cells as their
// cached results (see place_formula_results in m14_biff8.h).
XlsSheet read_xls(std::span<const std::uint8_t> bytes, std::int64_t index);

// Text in `charset` ("UTF-8", "UTF-16LE", "UTF-16BE" or "GB18030") as
// UTF-16; a byte sequence the charset does not map is m14_decode_failed.
std::u16string to_utf16(std::span<const std::uint8_t> bytes, std::string_view charset);

}  // namespace zav_worker::m14_table_io
